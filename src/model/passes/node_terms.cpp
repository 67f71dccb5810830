/*
 * Per-node leaf terms lie in flat arrays with a fixed number of slots per node, so clearing a node
 * or adding nodes is index arithmetic on the tree's widths. Clearing clamps to each array's real
 * length, and growing reads the node count, so it must follow the appending of nodes.
 */
#include "model/passes/node_terms.h"

#include <algorithm>
#include <span>

#include "platform/numeric.h"

namespace quorvel {
namespace {

// Node i's slots of a per-node array with per_node slots a node (empty beyond the array's end).
template <class V>
auto node_slots(V& slopes, std::size_t i, std::size_t per_node) {
  // With 10 entries and 4 per node, node 2 gets entries 8 and 9, and node 3 an empty span.
  const std::size_t begin = per_node == 0 ? slopes.size() : std::min(saturating_mul(i, per_node), slopes.size());
  const std::size_t end = std::min(saturating_add(begin, per_node), slopes.size());
  return std::span(slopes).subspan(begin, end - begin);
}

void zero_slots(std::vector<double>& slopes, std::size_t i, std::size_t per_node) {
  const auto slots = node_slots(slopes, i, per_node);
  std::fill(slots.begin(), slots.end(), 0.0);
}

template <class T>
void grow_to(std::vector<T>& v, std::size_t n, T fill) {
  if (!v.empty() && v.size() < n) v.resize(n, fill);
}

}  // namespace

// Only slopes are reset; the feature entries keep their old values.
void clear_node_terms(DecisionTree& tree, std::size_t i) {
  zero_slots(tree.ramp_slopes, i, tree.ramp_k);
  zero_slots(tree.leaf_pair_slopes, i, 1);
  zero_slots(tree.quad_slopes, i, tree.quad_n_interactions);
}

void extend_term_arrays(DecisionTree& tree) {
  const std::size_t n = tree.size();
  grow_to(tree.ramp_slopes, saturating_mul(n, tree.ramp_k), 0.0);
  grow_to(tree.ramp_features, saturating_mul(n, tree.ramp_k), kNoFeature);
  grow_to(tree.leaf_pair_slopes, n, 0.0);
  // Each pair has one slope but two features: 5 nodes need 5 slopes and 10 features.
  grow_to(tree.leaf_pair_features, saturating_mul(n, 2), kNoFeature);
  grow_to(tree.quad_slopes, saturating_mul(n, tree.quad_n_interactions), 0.0);
}

}  // namespace quorvel
