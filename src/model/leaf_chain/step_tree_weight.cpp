/*
 * Makes the DART weight the tree's weight, leaving its stored outputs unscaled.
 */
#include "model/leaf_chain/leaf_steps.h"

namespace quorvel {

void leaf_step_tree_weight(const LeafChainOptions&, LeafChainTree& t) {
  t.weight = t.dart_weight;
}

}  // namespace quorvel
