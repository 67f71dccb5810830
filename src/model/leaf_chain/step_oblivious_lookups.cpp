/*
 * Passes the tree and its fit rows' gradients and hessians to the lookup fit; a smoothing of zero,
 * below zero or NaN skips it.
 */
#include "model/leaf_chain/leaf_cat_lookups.h"
#include "model/leaf_chain/leaf_steps.h"

namespace quorvel {

void leaf_step_oblivious_lookups(const LeafChainOptions& o, LeafChainTree& t) {
  if (!(o.oblivious_lookup_smooth > 0.0)) return;
  const TreeLeafSums& s = t.fit_sums;
  fit_leaf_cat_lookups(t.tree, s.data(), s.grad(), s.hess(), s.rows(), t.lambda, o.gamma, o.min_child_weight,
                       o.oblivious_lookup_smooth);
}

}  // namespace quorvel
