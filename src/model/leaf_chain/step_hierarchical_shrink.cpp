/*
 * Runs hierarchical shrinkage from node 0 with that node's value, if the strength is positive and
 * the tree nonempty.
 */
#include "model/leaf_chain/leaf_shrinkage.h"
#include "model/leaf_chain/leaf_steps.h"

namespace quorvel {

void leaf_step_hierarchical_shrink(const LeafChainOptions& o, LeafChainTree& t) {
  if (o.hierarchical_shrinkage > 0.0 && !t.tree.values.empty())
    shrink_hierarchical(t.tree, 0, t.tree.values[0], o.hierarchical_shrinkage, chain_noise_unit(t));
}

}  // namespace quorvel
