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

void leaf_step_robust_refit(const LeafChainOptions& o, LeafChainTree& t) {
  if (!o.honest && !o.robust.any()) return;
  RobustLeafOptions r = o.robust;
  r.lambda = t.lambda;
  if (!o.honest) r.beta = 0.0;
  const TreeLeafSums& s = t.fit_sums;
  std::span<const std::uint32_t> rows = o.honest ? t.held_out : s.rows();
  // A count its score makes implausible is what robust leaves are for: beyond squared error a
  // robust value is kept within the Newton step of its leaf's rows, and one such count (a label
  // recorded ten times over) sets that step alone. The leaf is re-estimated on the other rows; a
  // leaf of such counts only keeps its grown value.
  std::vector<std::uint32_t> plausible;
  if (o.robust.any() && o.task == Task::poisson && t.data != nullptr && t.labels.size() >= t.data->n_rows &&
      t.pred.size() >= t.data->n_rows) {
    plausible.reserve(rows.size());
    for (const std::uint32_t row : rows)
      if (row < t.data->n_rows && !(poisson_deviance(t.labels[row], t.pred[row]) > kImplausibleDeviance))
        plausible.push_back(row);
    rows = plausible;
  }
  refit_leaves_robust(t.tree, s.data(), s.grad(), s.hess(), rows, r, s.leaf_ids());
}

}  // namespace quorvel
