/*
 * Refits an honest tree's leaves and lookups on its held-out rows when smoothing is positive,
 * reusing the fit sums' gradients and leaf ids.
 */
#include "model/leaf_chain/leaf_steps.h"
#include "model/leaf_chain/lookup_refit.h"

namespace quorvel {

void leaf_step_honest_lookups(const LeafChainOptions& o, LeafChainTree& t) {
  if (!o.honest || !(o.lookup_refit_smooth > 0.0)) return;
  const TreeLeafSums& s = t.fit_sums;
  refit_leaves_and_lookups(t.tree, s.data(), s.grad(), s.hess(), t.held_out, t.lambda, o.lookup_refit_smooth,
                           o.min_child_weight, s.leaf_ids());
}

}  // namespace quorvel
