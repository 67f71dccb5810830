#include "model/leaf_chain/leaf_steps.h"

namespace quorvel {

void leaf_step_tree_weight(const LeafChainOptions&, LeafChainTree& t) {
  t.weight = t.dart_dropped >= 1 ? t.dart_dropped_weight / (1.0 + static_cast<double>(t.dart_dropped)) : 1.0;
}

}  // namespace quorvel
