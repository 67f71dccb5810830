#include "model/leaf_chain/leaf_steps.h"
#include "model/leaf_chain/stein_shrinkage.h"

namespace quorvel {

void leaf_step_stein(const LeafChainOptions& o, LeafChainTree& t) {
  if (!o.stein_leaves || o.honest) return;
  const TreeLeafSums& s = t.fit_sums;
  stein_shrink_tree(t.tree, s.data(), s.grad(), s.hess(), s.rows(),
                    SteinOptions{t.lambda, o.stein_clamp_noise, o.stein_levels}, s.leaf_ids());
}

}  // namespace quorvel
