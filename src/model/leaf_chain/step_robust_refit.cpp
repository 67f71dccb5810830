#include <algorithm>
#include <cmath>
#include <vector>

#include "model/leaf_chain/leaf_steps.h"
#include "model/leaf_chain/robust_refit.h"
#include "tree/walks/leaf_sums.h"

namespace quorvel {
namespace {

// The Poisson deviance of a count beyond which its score makes it implausible: about five
// standard deviations where counts are large, a chance below 1e-7 at any mean.
constexpr double kImplausibleDeviance = 25.0;

// Whether count y lies implausibly far above exp(score): a Poisson deviance
// 2 (y ln(y / mu) - (y - mu)) above the cut-off, on the high side.
bool implausibly_high(double y, double score) {
  if (!(y > 0.0) || !(std::log(y) > score)) return false;
  const double mu = std::exp(std::min(score, 700.0));
  return 2.0 * (y * (std::log(y) - score) - (y - mu)) > kImplausibleDeviance;
}

}  // namespace

std::vector<std::uint32_t> robust_leaf_rows(const LeafChainOptions& o, std::span<const std::uint32_t> rows,
                                            std::span<const double> labels, std::span<const double> pred,
                                            std::span<const double> start, std::span<const double> hess) {
  // A gross count is what robust leaves are for: beyond squared error a robust value is kept
  // within the Newton step of its leaf's rows, and one count recorded ten times over sets that
  // step alone. Only counts far above both the score and the start score are left out. A score
  // far above its count is the model's fault, not the label's: left out, the rows a leaf
  // overshot were never pulled back, and their neighbours went with them. And judged by the
  // score alone the set feeds on itself: leaves re-estimated without their larger counts sink,
  // which makes more ordinary counts implausible.
  const bool filter = o.robust.any() && o.task == Task::poisson &&
                      std::all_of(rows.begin(), rows.end(), [&](std::uint32_t r) {
                        return r < labels.size() && r < pred.size() && r < start.size() && r < hess.size();
                      });
  if (!filter) return {rows.begin(), rows.end()};
  std::vector<std::uint32_t> kept;
  kept.reserve(rows.size());
  for (const std::uint32_t r : rows)
    if (!(hess[r] > 0.0) || !implausibly_high(labels[r], pred[r]) || !implausibly_high(labels[r], start[r]))
      kept.push_back(r);
  return kept;
}

void refit_leaves_robust_counts(const LeafChainOptions& o, DecisionTree& tree, const BinnedData& binned,
                                std::span<const double> grad, std::span<const double> hess,
                                std::span<const std::uint32_t> rows, std::span<const double> labels,
                                std::span<const double> pred, std::span<const double> start,
                                const RobustLeafOptions& r, std::span<const std::uint32_t> leaf_ids) {
  const std::vector<std::uint32_t> kept = robust_leaf_rows(o, rows, labels, pred, start, hess);
  refit_leaves_robust(tree, binned, grad, hess, kept, r, leaf_ids);
  if (kept.size() == rows.size()) return;
  // A leaf whose weighted rows are all gross counts takes the Newton step of the rows it keeps,
  // none: 0. Kept at its grown value it chased them, and the rows beside them it also reached
  // without a count to hold them went far beyond every count.
  const LeafSums all = leaf_sums(tree, binned, rows, grad, hess, leaf_ids);
  const LeafSums left = leaf_sums(tree, binned, kept, grad, hess, leaf_ids);
  for (std::size_t i = 0; i < tree.size() && i < all.hess.size() && i < left.hess.size(); ++i)
    if (tree.split_features[i] == kLeafFeature && all.hess[i] > 0.0 && !(left.hess[i] > 0.0)) tree.values[i] = 0.0;
}

void leaf_step_robust_refit(const LeafChainOptions& o, LeafChainTree& t) {
  if (!o.honest && !o.robust.any()) return;
  RobustLeafOptions r = o.robust;
  r.lambda = t.lambda;
  if (!o.honest) r.beta = 0.0;
  const TreeLeafSums& s = t.fit_sums;
  refit_leaves_robust_counts(o, t.tree, s.data(), s.grad(), s.hess(), o.honest ? t.held_out : s.rows(), t.labels, t.pred,
                             t.start, r, s.leaf_ids());
}

}  // namespace quorvel
