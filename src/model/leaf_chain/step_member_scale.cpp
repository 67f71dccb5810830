/*
 * Scales a tree by 1 / M when its round has M trees, two or more.
 */
#include "model/leaf_chain/leaf_steps.h"
#include "model/leaf_chain/tree_scaling.h"

namespace quorvel {

void leaf_step_member_scale(const LeafChainOptions&, LeafChainTree& t) {
  if (t.members >= 2) scale_tree_outputs(t.tree, 1.0 / static_cast<double>(t.members));
}

}  // namespace quorvel
