/*
 * Multiplies the stored outputs of a tree or of one leaf in place, and clamps node values to a
 * cap. Value, slopes and lookup cells take the same factor, so an output changes in size but not
 * in shape. Scaling twice compounds, while capping twice at one cap changes nothing more.
 */
#include "model/leaf_chain/tree_scaling.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvel {

void scale_tree_outputs(DecisionTree& tree, double f) {
  for (auto& v : tree.values) v *= f;
  for (auto& v : tree.ramp_slopes) v *= f;
  for (auto& v : tree.leaf_pair_slopes) v *= f;
  for (auto& v : tree.quad_slopes) v *= f;
  for (auto& lookup : tree.cat_lookups) {
    // Nodes without a lookup hold an empty entry.
    if (!lookup) continue;
    for (auto& v : lookup->bin_values) v *= f;
    lookup->default_value *= f;
  }
}

void scale_leaf_slopes(DecisionTree& tree, std::size_t leaf, double f) {
  if (!tree.ramp_slopes.empty()) {
    const std::size_t k = tree.ramp_k;
    for (std::size_t j = leaf * k; j < (leaf + 1) * k && j < tree.ramp_slopes.size(); ++j) tree.ramp_slopes[j] *= f;
  }
  if (leaf < tree.leaf_pair_slopes.size()) tree.leaf_pair_slopes[leaf] *= f;
  if (tree.quad_n_interactions > 0) {
    const std::size_t q = tree.quad_n_interactions;
    for (std::size_t j = leaf * q; j < (leaf + 1) * q && j < tree.quad_slopes.size(); ++j) tree.quad_slopes[j] *= f;
  }
}

// The leaf must be a valid node index: its value is written without a bounds test.
void scale_leaf_outputs(DecisionTree& tree, std::size_t leaf, double f) {
  tree.values[leaf] *= f;
  scale_leaf_slopes(tree, leaf, f);
  if (leaf < tree.cat_lookups.size() && tree.cat_lookups[leaf]) {
    for (auto& v : tree.cat_lookups[leaf]->bin_values) v *= f;
    tree.cat_lookups[leaf]->default_value *= f;
  }
}

// Without the NaN test, std::max would return -cap for NaN and hide it as an ordinary value.
double capped_value(double v, double cap) { return std::isnan(v) ? v : std::min(cap, std::max(-cap, v)); }

bool cap_node_values(DecisionTree& tree, double cap, std::size_t first) {
  bool changed = false;
  // An infinite cap, or a NaN one, ends here with nothing changed.
  if (!(cap < std::numeric_limits<double>::infinity())) return changed;
  for (std::size_t i = first; i < tree.values.size(); ++i) {
    double& v = tree.values[i];
    if (std::isnan(v) || std::fabs(v) <= cap) continue;
    v = capped_value(v, cap);
    changed = true;
  }
  return changed;
}

}  // namespace quorvel
