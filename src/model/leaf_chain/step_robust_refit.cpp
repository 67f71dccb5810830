#include <algorithm>
#include <cmath>
#include <vector>

#include "model/leaf_chain/leaf_steps.h"
#include "model/leaf_chain/robust_refit.h"

namespace quorvel {
namespace {

// The Poisson deviance of a count beyond which its score makes it implausible: about five
// standard deviations where counts are large, a chance below 1e-7 at any mean.
constexpr double kImplausibleDeviance = 25.0;

// 2 (y ln(y / mu) - (y - mu)) at mu = exp(score).
double poisson_deviance(double y, double score) {
  const double mu = std::exp(std::min(score, 700.0));
  if (!(y > 0.0)) return 2.0 * mu;
  return 2.0 * (y * (std::log(y) - score) - (y - mu));
}

}  // namespace

std::vector<std::uint32_t> robust_leaf_rows(const LeafChainOptions& o, std::span<const std::uint32_t> rows,
                                            std::span<const double> labels, std::span<const double> pred,
                                            std::span<const double> hess) {
  // A count its score makes implausible is what robust leaves are for: beyond squared error a
  // robust value is kept within the Newton step of its leaf's rows, and one such count (a label
  // recorded ten times over) sets that step alone.
  const bool filter = o.robust.any() && o.task == Task::poisson &&
                      std::all_of(rows.begin(), rows.end(),
                                  [&](std::uint32_t r) { return r < labels.size() && r < pred.size() && r < hess.size(); });
  if (!filter) return {rows.begin(), rows.end()};
  std::vector<std::uint32_t> kept;
  kept.reserve(rows.size());
  for (const std::uint32_t r : rows)
    if (!(hess[r] > 0.0) || !(poisson_deviance(labels[r], pred[r]) > kImplausibleDeviance)) kept.push_back(r);
  return kept;
}

void leaf_step_robust_refit(const LeafChainOptions& o, LeafChainTree& t) {
  if (!o.honest && !o.robust.any()) return;
  RobustLeafOptions r = o.robust;
  r.lambda = t.lambda;
  if (!o.honest) r.beta = 0.0;
  const TreeLeafSums& s = t.fit_sums;
  // A leaf whose rows are all left out keeps its grown value.
  const std::vector<std::uint32_t> rows = robust_leaf_rows(o, o.honest ? t.held_out : s.rows(), t.labels, t.pred, s.hess());
  refit_leaves_robust(t.tree, s.data(), s.grad(), s.hess(), rows, r, s.leaf_ids());
}

}  // namespace quorvel
