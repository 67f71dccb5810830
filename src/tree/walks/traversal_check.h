#pragma once
// Shape checks shared by the tree walks, and the per-tree properties the predictors decide by.
#include <cstddef>
#include <cstdint>

#include "platform/failure.h"
#include "tree/decision_tree.h"

namespace quorvel {

// The node count of a tree whose per-node routing arrays can all be read at every node
// without a further bound check; an empty or ragged tree is an internal failure.
inline std::size_t checked_node_count(const DecisionTree& tree) {
  const std::size_t n = tree.split_features.size();
  check(n > 0, "tree has no nodes");
  check(tree.split_bins.size() >= n && tree.values.size() >= n && tree.left_children.size() >= n &&
            tree.right_children.size() >= n && tree.missing_goes_left.size() >= n &&
            tree.is_oblique_split.size() >= n && tree.is_cat_split.size() >= n && tree.cat_left_masks.size() >= n,
        "tree node arrays shorter than split_features");
  return n;
}

// A child lies after its parent and within the tree; anything else (a cycle included) is an
// internal failure.
inline std::uint64_t checked_child(std::uint64_t node, std::uint64_t child, std::size_t n) {
  if (child <= node || child >= n) fail("tree child index out of range");
  return child;
}

// What kinds of nodes and leaves a tree holds, found in one pass over its arrays.
struct TreeKinds {
  bool oblique = false;    // an is_oblique_split entry set or an oblique feature in use
  bool cat_pair = false;   // a cat_pair_feat2 entry in use
  bool score = false;      // a split on the running score
  bool lookup = false;     // a leaf lookup
  bool terms = false;      // ramp, pair or quadratic slopes
  bool cat_split = false;  // a category bitset node

  // Only numeric, categorical and missing tests, no lookups and no leaf terms.
  bool plain_binned() const { return !oblique && !cat_pair && !score && !lookup && !terms; }
  // As plain_binned, and no categorical node either.
  bool plain_raw() const { return plain_binned() && !cat_split; }
  // Walkable on row-major codes (leaf terms and categorical nodes allowed).
  bool row_major_capable() const { return !oblique && !cat_pair && !score && !lookup; }
};

TreeKinds tree_kinds(const DecisionTree& tree);

}  // namespace quorvel
