#include "model/leaf_chain/leaf_steps.h"
#include "model/leaf_chain/tree_scaling.h"

namespace quorvel {

void leaf_step_step_cap(const LeafChainOptions& o, LeafChainTree& t) {
  if (o.max_delta_step > 0.0) cap_node_values(t.tree, o.max_delta_step);
}

}  // namespace quorvel
