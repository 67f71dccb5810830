/*
 * Turns a DecisionTree into a compact node array checked once, then computes leaf values for
 * row-major rows in groups. Both compile functions give up at the first failed check, so the steps
 * can read nodes and columns without bound checks. They also record the depth, which outputs hands
 * to a shared routine that steps full groups together and walks the other rows singly. One form
 * tests bin codes, the other compares raw values with the saved bin edges.
 */
#include "tree/walks/traversal_compiled.h"

#include <algorithm>

namespace quorvel {
namespace {

// values[leaf] of n consecutive rows (row stride n_cols). Trees no deeper than the limit walk
// groups of rows in lock step for `depth` steps (leaves step to themselves), so the rows' loads
// overlap and no branch depends on the data; the rest walk row by row.
template <class T, class Step, class Output>
void lock_step_outputs(std::size_t depth, const T* x, std::size_t n_cols, std::size_t n, double* out, Step step,
                       Output output, const std::vector<double>& values) {
  constexpr std::size_t kGroup = 8;
  constexpr std::size_t kMaxLockStepDepth = 12;
  std::size_t i = 0;
  if (depth <= kMaxLockStepDepth) {
    for (; i + kGroup <= n; i += kGroup) {
      std::uint32_t node[kGroup] = {};
      // The count must reach the longest root-to-leaf path: with fewer steps a row could stop on
      // an internal node, and that node's value would be written as its output.
      for (std::size_t d = 0; d < depth; ++d)
        for (std::size_t g = 0; g < kGroup; ++g) node[g] = step(node[g], x + (i + g) * n_cols);
      for (std::size_t g = 0; g < kGroup; ++g) out[i + g] = values[node[g]];
    }
  }
  // Takes the rows left after the last full group, or every row of a deep tree: with n = 20 and
  // depth 5, rows 0 to 15 go in two groups and 16 to 19 here.
  for (; i < n; ++i) out[i] = output(x + i * n_cols);
}

}  // namespace

std::optional<CompiledTree> CompiledTree::compile(const DecisionTree& tree, std::size_t n_cols) {
  const std::size_t n = tree.split_features.size();
  if (n == 0 || n > 0xFFFFFFFFu || tree.split_bins.size() < n || tree.values.size() < n ||
      tree.left_children.size() < n || tree.right_children.size() < n || tree.missing_goes_left.size() < n ||
      tree.is_cat_split.size() < n || tree.is_oblique_split.size() < n || tree.cat_left_masks.size() < n)
    return std::nullopt;
  CompiledTree ct;
  ct.nodes_.resize(n);
  ct.values_.assign(tree.values.begin(), tree.values.begin() + static_cast<std::ptrdiff_t>(n));
  // Borrowed, not copied: the source tree must outlive the compiled one and keep its masks in
  // place.
  ct.masks_ = &tree.cat_left_masks;
  for (std::size_t p = 0; p < n; ++p) {
    CompiledNode& nd = ct.nodes_[p];
    const std::uint32_t f = tree.split_features[p];
    if (f == kLeafFeature) {
      // A leaf steps to itself, so a lock-step walk may take more steps than the row's path.
      nd.flags = kLeaf;
      // The feature stays 0, so extra steps at a leaf still read column 0. It exists, as any
      // internal node needs n_cols above 0 and a lone leaf takes no steps.
      nd.child[0] = nd.child[1] = static_cast<std::uint32_t>(p);
      continue;
    }
    const std::uint32_t l = tree.left_children[p], r = tree.right_children[p];
    // Children after their parent rule out cycles, so walks end, and the depth pass below relies
    // on the same order.
    if (f >= n_cols || l <= p || l >= n || r <= p || r >= n) return std::nullopt;
    // Codes route alike under both bitset kinds; other kinds need the checked walks.
    const SplitKind kind = node_split_kind<kKindsWithoutScore>(tree, p, [](std::uint64_t) { return true; });
    if (kind != SplitKind::threshold && kind != SplitKind::category_set) return std::nullopt;
    nd.feature = f;
    nd.child[0] = l;
    nd.child[1] = r;
    nd.bin = tree.split_bins[p];
    nd.flags = static_cast<std::uint8_t>((tree.missing_goes_left[p] ? kMissingLeft : 0) |
                                         (kind == SplitKind::category_set ? kCategorical : 0));
  }
  // Children lie after their parents, so one forward pass gives every node's depth.
  std::vector<std::uint32_t> depth(n, 0);
  for (std::size_t p = 0; p < n; ++p) {
    if (ct.nodes_[p].flags & kLeaf) {
      ct.depth_ = std::max<std::size_t>(ct.depth_, depth[p]);
      continue;
    }
    // The maximum matters because the checks do not rule out a child shared by two parents.
    for (const std::uint32_t c : ct.nodes_[p].child) depth[c] = std::max(depth[c], depth[p] + 1);
  }
  return ct;
}

// n_cols must be no smaller than the one given to compile, since steps no longer check the feature
// against it.
void CompiledTree::outputs(const std::uint16_t* codes, std::size_t n_cols, std::size_t n, double* out) const {
  lock_step_outputs(
      depth_, codes, n_cols, n, out, [&](std::uint32_t node, const std::uint16_t* row) { return step(node, row); },
      [&](const std::uint16_t* row) { return output(row); }, values_);
}

std::optional<CompiledRawTree> CompiledRawTree::compile(const DecisionTree& tree, const BinnedData& binned,
                                                        std::size_t n_cols) {
  const std::size_t n = tree.split_features.size();
  if (n == 0 || n > 0xFFFFFFFFu || tree.split_bins.size() < n || tree.values.size() < n ||
      tree.left_children.size() < n || tree.right_children.size() < n || tree.missing_goes_left.size() < n ||
      tree.is_cat_split.size() < n || tree.is_oblique_split.size() < n)
    return std::nullopt;
  CompiledRawTree ct;
  ct.nodes_.resize(n);
  ct.leaf_.assign(n, 0);
  ct.values_.assign(tree.values.begin(), tree.values.begin() + static_cast<std::ptrdiff_t>(n));
  std::vector<std::uint32_t> depth(n, 0);
  for (std::size_t p = 0; p < n; ++p) {
    CompiledRawNode& nd = ct.nodes_[p];
    const std::uint32_t f = tree.split_features[p];
    if (f == kLeafFeature) {
      ct.leaf_[p] = 1;
      nd.child[0] = nd.child[1] = nd.missing_child = static_cast<std::uint32_t>(p);
      ct.depth_ = std::max<std::size_t>(ct.depth_, depth[p]);
      continue;
    }
    const std::uint32_t l = tree.left_children[p], r = tree.right_children[p];
    // The bin_edges bound must be tested before the edges are indexed below.
    if (f >= n_cols || l <= p || l >= n || r <= p || r >= n || f >= binned.bin_edges.size() ||
        (f < binned.is_categorical.size() && binned.is_categorical[f]) ||
        node_split_kind<kKindsWithoutScore>(tree, p, [](std::uint64_t) { return false; }) != SplitKind::threshold)
      return std::nullopt;
    const auto& edges = binned.bin_edges[f];
    const std::size_t b = tree.split_bins[p];
    nd.feature = f;
    nd.child[0] = l;
    nd.child[1] = r;
    // A NaN takes this child whatever its comparison with the threshold gave.
    nd.missing_child = tree.missing_goes_left[p] ? l : r;
    if (edges.empty()) {
      // Every value of a column without edges is coded missing.
      nd.child[0] = nd.child[1] = nd.missing_child;
    } else {
      // With edges {1, 2, 5} and b = 1, 2.0 goes left and 2.5 right; with b = 2 or more, every
      // value but NaN goes left, even 9.
      nd.threshold = threshold_edge(edges, b);
    }
    for (const std::uint32_t c : {l, r}) depth[c] = std::max(depth[c], depth[p] + 1);
  }
  return ct;
}

void CompiledRawTree::outputs(const double* x, std::size_t n_cols, std::size_t n, double* out) const {
  lock_step_outputs(
      depth_, x, n_cols, n, out, [&](std::uint32_t node, const double* row) { return step(node, row); },
      [&](const double* row) { return output(row); }, values_);
}

}  // namespace quorvel
