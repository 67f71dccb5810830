#include "model/leaf_chain/leaf_chain.h"

#include <algorithm>
#include <cmath>

namespace quorvel {

void scale_tree_outputs(DecisionTree& tree, double f) {
  for (auto& v : tree.values) v *= f;
  for (auto& v : tree.ramp_slopes) v *= f;
  for (auto& v : tree.leaf_pair_slopes) v *= f;
  for (auto& v : tree.quad_slopes) v *= f;
  for (auto& lookup : tree.cat_lookups) {
    if (!lookup) continue;
    for (auto& v : lookup->bin_values) v *= f;
    lookup->default_value *= f;
  }
}

void cap_node_values(DecisionTree& tree, double cap) {
  for (auto& v : tree.values)
    if (!std::isnan(v)) v = std::min(cap, std::max(-cap, v));
}

double scale_and_weigh_tree(DecisionTree& tree, const TreeScaling& s) {
  if (s.members >= 2) scale_tree_outputs(tree, 1.0 / static_cast<double>(s.members));
  if (s.n_rounds >= 2 && s.lr_decay < 1.0) {
    const double progress = static_cast<double>(s.round) / static_cast<double>(s.n_rounds - 1);
    scale_tree_outputs(tree, 1.0 - (1.0 - s.lr_decay) * progress);
  }
  if (s.step_factor < 1.0 && s.n_rows >= 100) scale_tree_outputs(tree, s.step_factor);
  if (s.max_delta_step > 0.0) cap_node_values(tree, s.max_delta_step);
  if (s.dart_dropped >= 1) return s.dart_dropped_weight / (1.0 + static_cast<double>(s.dart_dropped));
  return 1.0;
}

}  // namespace quorvel
