#pragma once
// A compact, pre-validated copy of a tree whose internal nodes are all numeric or categorical
// tests, for the row-major prediction kernel: one 16-byte node per tree node, children and
// features checked once when compiled, so the walk itself reads without bound checks.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tree/binning/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/splits/split_route.h"
#include "tree/walks/traversal.h"

namespace quorvel {

struct CompiledNode {
  std::uint32_t feature = 0;
  std::uint32_t child[2] = {0, 0};  // left, right: indexed by "goes right" without a branch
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
    while (!(nodes_[node].flags & kLeaf)) node = step(node, row_codes);
    return values_[node];
  }

  // values[leaf] of n consecutive rows (row stride n_cols) into out[0 .. n). Shallow trees walk
  // groups of rows in lock step, a fixed number of steps with leaves pointing at themselves, so
  // the rows' loads overlap and no branch depends on the data.
  void outputs(const std::uint16_t* codes, std::size_t n_cols, std::size_t n, double* out) const;

 private:
  std::uint32_t step(std::uint32_t node, const std::uint16_t* row_codes) const {
    const CompiledNode& nd = nodes_[node];
    const unsigned c = row_codes[nd.feature];
    const unsigned missing = c == kMissingCode;
    const unsigned missing_right = (nd.flags & kMissingLeft) == 0;
    unsigned present_right;
    if (nd.flags & kCategorical) [[unlikely]]
      present_right = !cat_mask_goes_left((*masks_)[node], c);
    else
      present_right = !threshold_code_goes_left(static_cast<std::uint16_t>(c), nd.bin);
    return nd.child[(missing & missing_right) | (~missing & 1u & present_right)];
  }

 private:
  std::vector<CompiledNode> nodes_;
  std::vector<double> values_;
  const std::vector<std::vector<std::uint64_t>>* masks_ = nullptr;
  std::size_t depth_ = 0;  // longest root-to-leaf path
};

// A tree of numeric threshold nodes on columns binned as numeric, compiled against the saved
// edges so it walks raw values and reaches the leaf its binned codes would reach: code <= b
// holds exactly when x <= edges[b] for b below the last edge, and always for b at or beyond it
// (codes are clamped to the last edge; threshold_edge). The matrix then needs no binning at all.
struct CompiledRawNode {
  double threshold = 0.0;           // non-missing x <= threshold goes left
  std::uint32_t feature = 0;
  std::uint32_t child[2] = {0, 0};  // left, right
  std::uint32_t missing_child = 0;
};

class CompiledRawTree {
 public:
  // Absent when some internal node is not a plain numeric split, reads a feature at or beyond
  // n_cols or a column binned as categorical, or the tree is malformed.
  static std::optional<CompiledRawTree> compile(const DecisionTree& tree, const BinnedData& binned,
                                                std::size_t n_cols);

  double output(const double* row) const {
    std::uint32_t node = 0;
    while (!leaf_[node]) node = step(node, row);
    return values_[node];
  }

  // values[leaf] of n consecutive rows (row stride n_cols) into out[0 .. n), in lock step for
  // shallow trees as CompiledTree does.
  void outputs(const double* x, std::size_t n_cols, std::size_t n, double* out) const;

 private:
  std::uint32_t step(std::uint32_t node, const double* row) const {
    const CompiledRawNode& nd = nodes_[node];
    const double v = row[nd.feature];
    const std::uint32_t hard = nd.child[!(v <= nd.threshold)];
    return v != v ? nd.missing_child : hard;
  }

  std::vector<CompiledRawNode> nodes_;
  std::vector<std::uint8_t> leaf_;
  std::vector<double> values_;
  std::size_t depth_ = 0;
};

}  // namespace quorvel
