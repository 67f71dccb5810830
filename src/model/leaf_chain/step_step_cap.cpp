#include "model/leaf_chain/leaf_steps.h"
#include "model/leaf_chain/tree_scaling.h"

namespace quorvel {

void leaf_step_step_cap(const LeafChainOptions& o, LeafChainTree& t) {
  // A class tree takes its 1 / M member scale after the cap; every other member of a round of M
  // trees has taken it already, and is held to its share of the cap.
  const double share = !o.class_tree && t.members >= 2 ? 1.0 / static_cast<double>(t.members) : 1.0;
  if (o.max_delta_step > 0.0) cap_node_values(t.tree, step_cap(o.max_delta_step, share));
}

}  // namespace quorvel
