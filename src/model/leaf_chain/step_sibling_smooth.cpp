#include "model/leaf_chain/leaf_post.h"
#include "model/leaf_chain/leaf_steps.h"
#include "platform/failure.h"

namespace quorvel {
namespace {

// Blends entry j of block l with entry j of block r, when both blocks lie inside `v`.
void blend_blocks(std::vector<double>& v, std::size_t k, std::size_t l, std::size_t r, double w) {
  if (k == 0 || (l + 1) * k > v.size() || (r + 1) * k > v.size()) return;
  for (std::size_t j = 0; j < k; ++j) {
    const double a = v[l * k + j], b = v[r * k + j];
    v[l * k + j] = a + (b - a) * w;
    v[r * k + j] = b + (a - b) * w;
  }
}

}  // namespace

void smooth_sibling_leaves(double strength, DecisionTree& tree) {
  if (!(strength > 0.0) || tree.values.empty()) return;
  const double w = strength / 2.0;
  const std::size_t n = tree.values.size();
  const auto is_leaf = [&](std::size_t i) { return i < tree.split_features.size() && tree.split_features[i] == kLeafFeature; };
  for (std::size_t i = 0; i < n && i < tree.split_features.size(); ++i) {
    if (tree.split_features[i] == kLeafFeature) continue;
    const std::size_t l = at(tree.left_children, i), r = at(tree.right_children, i);
    if (l >= n || r >= n || !is_leaf(l) || !is_leaf(r)) continue;
    blend_blocks(tree.values, 1, l, r, w);
    blend_blocks(tree.ramp_slopes, tree.ramp_k, l, r, w);
    blend_blocks(tree.leaf_pair_slopes, 1, l, r, w);
    blend_blocks(tree.quad_slopes, tree.quad_n_interactions, l, r, w);
  }
}

void leaf_step_sibling_smooth(const LeafChainOptions& o, LeafChainTree& t) {
  smooth_sibling_leaves(o.sibling_smooth, t.tree);
}

}  // namespace quorvel
