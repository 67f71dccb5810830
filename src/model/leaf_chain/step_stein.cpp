#include <cmath>

#include "model/leaf_chain/leaf_steps.h"
#include "model/leaf_chain/stein_shrinkage.h"

namespace quorvel {

void leaf_step_stein(const LeafChainOptions& o, LeafChainTree& t) {
  if (!o.stein_leaves || o.honest) return;
  // The rows the leaves were refitted on, when the tree was grown on part of them.
  const TreeLeafSums& s = t.grown_on_other_vectors && t.refit_sums != nullptr ? *t.refit_sums : t.fit_sums;
  // Shrunk leaves are no Newton steps of their rows: the rows take the stored values.
  t.held |= stein_shrink_tree(t.tree, s.data(), s.grad(), s.hess(), s.rows(),
                              SteinOptions{.lambda = t.lambda, .clamp_noise = o.stein_clamp_noise,
                                           .by_levels = o.stein_levels, .monotone = o.monotone},
                              s.leaf_ids(), s.groups());
}

void leaf_step_stein_after_bound(const LeafChainOptions& o, LeafChainTree& t) {
  if (!o.stein_leaves || o.honest) return;
  const TreeLeafSums& s = t.fit_sums;
  SteinOptions so{.lambda = t.lambda, .clamp_noise = o.stein_clamp_noise, .by_levels = false, .monotone = o.monotone};
  // As the sample bound tells a tree fitted on a sample: its pooled value moves every row too.
  const bool sampled = t.data != nullptr && t.grad.size() >= t.data->n_rows && t.hess.size() >= t.data->n_rows &&
                       (o.sample_with_replacement || !t.held_out.empty() || s.rows().size() != t.data->n_rows);
  if (sampled) so.pooled_limit = all_rows_newton_step(t.grad.first(t.data->n_rows), t.hess.first(t.data->n_rows), t.lambda);
  t.held |= stein_shrink_tree(t.tree, s.data(), s.grad(), s.hess(), s.rows(), so, s.leaf_ids(), s.groups());
}

}  // namespace quorvel
