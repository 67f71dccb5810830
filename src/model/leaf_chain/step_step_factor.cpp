/*
 * Scales the tree by its step factor when that is below 1 and n_rows is at least 100.
 */
#include "model/leaf_chain/leaf_steps.h"
#include "model/leaf_chain/tree_scaling.h"

namespace quorvel {

void leaf_step_step_factor(const LeafChainOptions& o, LeafChainTree& t) {
  if (t.step_factor < 1.0 && o.n_rows >= 100) scale_tree_outputs(t.tree, t.step_factor);
}

}  // namespace quorvel
