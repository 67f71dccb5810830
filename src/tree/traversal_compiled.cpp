/*
 * Packs a tree's parallel arrays into one node array in a single pass, rejecting the whole tree at
 * the first bad node, so that output() can follow indices without checking them.
 */
#include "tree/traversal_compiled.h"

namespace quorvel {

std::optional<CompiledTree> CompiledTree::compile(const DecisionTree& tree, std::size_t n_cols) {
  const std::size_t n = tree.split_features.size();
  if (n == 0 || n > 0xFFFFFFFFu || tree.split_bins.size() < n || tree.values.size() < n ||
      tree.left_children.size() < n || tree.right_children.size() < n || tree.missing_goes_left.size() < n ||
      tree.is_cat_split.size() < n || tree.cat_left_masks.size() < n)
    return std::nullopt;
  CompiledTree ct;
  ct.nodes_.resize(n);
  ct.values_.assign(tree.values.begin(), tree.values.begin() + static_cast<std::ptrdiff_t>(n));
  // Borrowed, not copied: the tree must outlive the compiled one and its masks must stay in place.
  ct.masks_ = &tree.cat_left_masks;
  for (std::size_t p = 0; p < n; ++p) {
    CompiledNode& nd = ct.nodes_[p];
    const std::uint32_t f = tree.split_features[p];
    if (f == kLeafFeature) {
      nd.flags = kLeaf;
      continue;
    }
    const std::uint32_t l = tree.left_children[p], r = tree.right_children[p];
    // Children must come after their parent, so every step of a walk moves forward and it cannot
    // loop.
    if (f >= n_cols || l <= p || l >= n || r <= p || r >= n) return std::nullopt;
    nd.feature = f;
    nd.left = l;
    nd.right = r;
    nd.bin = tree.split_bins[p];
    nd.flags = static_cast<std::uint8_t>((tree.missing_goes_left[p] ? kMissingLeft : 0) |
                                         (tree.is_cat_split[p] ? kCategorical : 0));
  }
  return ct;
}

}  // namespace quorvel
