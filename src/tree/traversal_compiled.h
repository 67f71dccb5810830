#pragma once
// A compact, pre-validated copy of a tree whose internal nodes are all numeric or categorical
// tests, for the row-major prediction kernel: one 16-byte node per tree node, children and
// features checked once when compiled, so the walk itself reads without bound checks.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tree/decision_tree.h"
#include "tree/traversal.h"

namespace quorvel {

struct CompiledNode {
  std::uint32_t feature = 0;
  std::uint32_t left = 0;
  std::uint32_t right = 0;
  std::uint16_t bin = 0;
  std::uint8_t flags = 0;
};

class CompiledTree {
 public:
  static constexpr std::uint8_t kLeaf = 1, kMissingLeft = 2, kCategorical = 4;

  // Absent when the tree cannot be walked safely on rows of n_cols codes (a child out of order
  // or range, a feature at or beyond n_cols); callers then use the checked walks.
  static std::optional<CompiledTree> compile(const DecisionTree& tree, std::size_t n_cols);

  // values[leaf] for one row of row-major codes (at least n_cols of them).
  double output(const std::uint16_t* row_codes) const {
    std::uint32_t node = 0;
    const CompiledNode* nodes = nodes_.data();
    for (;;) {
      const CompiledNode& nd = nodes[node];
      if (nd.flags & kLeaf) return values_[node];
      const std::uint16_t c = row_codes[nd.feature];
      bool left;
      if (c == kMissingCode)
        left = (nd.flags & kMissingLeft) != 0;
      else if (nd.flags & kCategorical)
        left = cat_mask_goes_left((*masks_)[node], c);
      else
        left = c <= nd.bin;
      node = left ? nd.left : nd.right;
    }
  }

 private:
  std::vector<CompiledNode> nodes_;
  std::vector<double> values_;
  const std::vector<std::vector<std::uint64_t>>* masks_ = nullptr;
};

}  // namespace quorvel
