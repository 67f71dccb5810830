#include "tree/walks/traversal.h"

#include <cmath>

#include "platform/failure.h"
#include "tree/binning/parked_codes.h"
#include "tree/cat_lookup.h"
#include "tree/leaf_terms.h"
#include "tree/walks/traversal_check.h"

namespace quorvel {
namespace {

// Code of feature f of one row in a column-major matrix. A row beyond the stride would read
// another feature's column, so it fails like a cell beyond the matrix.
struct ColumnMajorRow {
  CodeMatrix m;
  std::uint64_t stride;
  std::uint64_t row;
  std::uint16_t operator()(std::uint64_t f) const {
    std::uint64_t i;
    if (row >= stride || __builtin_mul_overflow(f, stride, &i) || __builtin_add_overflow(i, row, &i) || i >= m.len)
      fail("code index beyond the code matrix");
    return m.data[i];
  }
};

// Code of feature f of one row in a row-major matrix; a feature beyond the row would read the
// next row's codes, so it fails like a cell beyond the matrix.
struct RowMajorRow {
  CodeMatrix m;
  std::uint64_t n_cols;
  std::uint64_t row;
  std::uint16_t operator()(std::uint64_t f) const {
    std::uint64_t i;
    if (f >= n_cols || __builtin_mul_overflow(row, n_cols, &i) || __builtin_add_overflow(i, f, &i) || i >= m.len)
      fail("code index beyond the code matrix");
    return m.data[i];
  }
};

// Code of feature f of one row while a fit has set the column codes aside: the narrow copy or the
// row-major one, as the partitions read them.
struct ParkedRow {
  const BinnedData& b;
  std::uint64_t row;
  std::uint16_t operator()(std::uint64_t f) const {
    const std::size_t have = b.narrow_codes.empty() ? b.row_major_bins.size() : b.narrow_codes.size();
    if (f >= b.n_features || row >= b.n_rows || have < b.n_features * b.n_rows)
      fail("code index beyond the code matrix");
    return parked_code(b, f, static_cast<std::uint32_t>(row));
  }
};

CatPairRoute cat_pair_route_of(Route r) {
  if (r == Route::left) return CatPairRoute::Left;
  if (r == Route::right) return CatPairRoute::Right;
  return CatPairRoute::Undecided;
}

template <class Code>
CatPairRoute cat_pair_route(const DecisionTree& tree, std::uint64_t p, const Code& code) {
  check(p < tree.split_features.size(), "node beyond the tree");
  return cat_pair_route_of(route_kind<SplitKind::cat_pair>(NodeRule{tree, p}, CodeReader{code}));
}

// The leaf node a reader reaches from `node` of a tree of n nodes.
template <SplitKinds kinds, class Reader>
std::uint64_t walk_from(const DecisionTree& tree, const Reader& read, std::uint64_t node, std::size_t n) {
  while (tree.split_features[node] != kLeafFeature)
    node = checked_child(node, route_child(tree, node, route_node<kinds>(tree, node, read)), n);
  return node;
}

// Node number of the leaf the row reaches, testing the split kinds in `kinds`. A code walk places
// every row it reads (cells outside a categorical pair take the missing direction).
template <SplitKinds kinds, class Code>
std::uint64_t walk_to_leaf(const DecisionTree& tree, const Code& code, double score) {
  return walk_from<kinds>(tree, CodeReader{code, score}, 0, checked_node_count(tree));
}

double bin_matrix_output(const DecisionTree& tree, std::uint64_t leaf, CodeMatrix codes, std::uint64_t stride,
                         std::uint64_t row, CodeMatrix cll_codes) {
  const auto& lookup = at(tree.cat_lookups, leaf);
  if (lookup) {
    const CodeMatrix cll = cll_codes.len == 0 ? codes : cll_codes;
    return lookup_value_binned(*lookup, codes.data, codes.len, cll.data, cll.len, stride, row);
  }
  return at(tree.values, leaf) + eval_leaf_terms(tree, leaf, codes.data, codes.len, stride, row);
}

CodeMatrix bin_codes_of(const BinnedData& binned) { return {binned.bin_indices.data(), binned.bin_indices.size()}; }

}  // namespace

std::uint32_t leaf_index_binned(const DecisionTree& tree, const BinnedData& binned, std::uint64_t row) {
  if (codes_parked(binned))
    return static_cast<std::uint32_t>(walk_to_leaf<kKindsWithoutScore>(tree, ParkedRow{binned, row}, 0.0));
  return static_cast<std::uint32_t>(
      walk_to_leaf<kKindsWithoutScore>(tree, ColumnMajorRow{bin_codes_of(binned), binned.n_rows, row}, 0.0));
}

namespace {

// A row's codes with one feature's read as unseen (kMissingCode, as a category training never saw is
// coded).
template <class Code>
struct UnseenFeatureRow {
  Code codes;
  std::uint64_t unseen;
  std::uint16_t operator()(std::uint64_t f) const {
    return f == unseen ? static_cast<std::uint16_t>(kMissingCode) : codes(f);
  }
};

// The leaves of a row and of the row with feature `unseen` unseen, in one walk up to where the
// two part.
template <class Code>
LeafPair walk_to_leaf_pair(const DecisionTree& tree, const Code& code, std::uint64_t unseen) {
  constexpr SplitKinds kinds = kKindsWithoutScore;
  const std::size_t n = checked_node_count(tree);
  const CodeReader read{code, 0.0};
  const CodeReader masked{UnseenFeatureRow<Code>{code, unseen}, 0.0};
  std::uint64_t node = 0;
  while (tree.split_features[node] != kLeafFeature) {
    const std::uint64_t next = checked_child(node, route_child(tree, node, route_node<kinds>(tree, node, read)), n);
    if (node_reads_feature(tree, node, unseen)) {
      const std::uint64_t other =
          checked_child(node, route_child(tree, node, route_node<kinds>(tree, node, masked)), n);
      if (other != next)
        return {static_cast<std::uint32_t>(walk_from<kinds>(tree, read, next, n)),
                static_cast<std::uint32_t>(walk_from<kinds>(tree, masked, other, n))};
    }
    node = next;
  }
  return {static_cast<std::uint32_t>(node), static_cast<std::uint32_t>(node)};
}

}  // namespace

bool node_reads_feature(const DecisionTree& tree, std::uint64_t p, std::uint64_t f) {
  if (p >= tree.split_features.size() || tree.split_features[p] == kLeafFeature) return false;
  if (tree.split_features[p] == f) return true;
  if (p < tree.cat_pair_feat2.size() && tree.cat_pair_feat2[p] == f) return true;
  if (p < tree.is_oblique_split.size() && tree.is_oblique_split[p] && 2 * p + 1 < tree.oblique_features.size())
    return tree.oblique_features[2 * p] == f || tree.oblique_features[2 * p + 1] == f;
  return false;
}

LeafPair leaves_binned_unseen(const DecisionTree& tree, const BinnedData& binned, std::uint64_t row,
                              std::uint64_t unseen) {
  if (codes_parked(binned)) return walk_to_leaf_pair(tree, ParkedRow{binned, row}, unseen);
  return walk_to_leaf_pair(tree, ColumnMajorRow{bin_codes_of(binned), binned.n_rows, row}, unseen);
}

double tree_output_binned(const DecisionTree& tree, const BinnedData& binned, std::uint64_t row) {
  return leaf_output_binned(tree, binned, leaf_index_binned(tree, binned, row), row);
}

double leaf_output_binned(const DecisionTree& tree, const BinnedData& binned, std::uint64_t leaf, std::uint64_t row) {
  const CodeMatrix codes = bin_codes_of(binned);
  const auto& lookup = at(tree.cat_lookups, leaf);
  if (lookup)
    return lookup_value_binned(*lookup, codes.data, codes.len, binned.cll_hash_bins.data(),
                               binned.cll_hash_bins.size(), binned.n_rows, row);
  return eval_leaf_terms(tree, leaf, codes.data, codes.len, binned.n_rows, row) + at(tree.values, leaf);
}

double tree_output_bin_matrix(const DecisionTree& tree, CodeMatrix codes, std::uint64_t stride, std::uint64_t row,
                              CodeMatrix cll_codes) {
  const std::uint64_t leaf = walk_to_leaf<kKindsWithoutScore>(tree, ColumnMajorRow{codes, stride, row}, 0.0);
  return bin_matrix_output(tree, leaf, codes, stride, row, cll_codes);
}

double tree_output_bin_matrix_with_score(const DecisionTree& tree, CodeMatrix codes, std::uint64_t stride,
                                         std::uint64_t row, CodeMatrix cll_codes, double score) {
  const std::uint64_t leaf = walk_to_leaf<kAllKinds>(tree, ColumnMajorRow{codes, stride, row}, score);
  return bin_matrix_output(tree, leaf, codes, stride, row, cll_codes);
}

CatPairRoute cat_pair_goes_left_binned(const DecisionTree& tree, std::uint64_t node, const BinnedData& binned,
                                       std::uint64_t row) {
  return cat_pair_route(tree, node, ColumnMajorRow{bin_codes_of(binned), binned.n_rows, row});
}

CatPairRoute cat_pair_goes_left_bin_matrix(const DecisionTree& tree, std::uint64_t node, CodeMatrix codes,
                                           std::uint64_t stride, std::uint64_t row) {
  return cat_pair_route(tree, node, ColumnMajorRow{codes, stride, row});
}

double tree_output_bin_matrix_plain(const DecisionTree& tree, CodeMatrix codes, std::uint64_t stride,
                                    std::uint64_t row) {
  return tree.values[walk_to_leaf<kPlainKinds>(tree, ColumnMajorRow{codes, stride, row}, 0.0)];
}

double tree_output_row_major_plain(const DecisionTree& tree, CodeMatrix codes, std::uint64_t n_cols,
                                   std::uint64_t row) {
  return tree.values[walk_to_leaf<kPlainKinds>(tree, RowMajorRow{codes, n_cols, row}, 0.0)];
}

double tree_output_row_major(const DecisionTree& tree, CodeMatrix codes, std::uint64_t n_cols, std::uint64_t row) {
  const std::uint64_t leaf = walk_to_leaf<kPlainKinds>(tree, RowMajorRow{codes, n_cols, row}, 0.0);
  return tree.values[leaf] + eval_leaf_terms_row_major(tree, leaf, codes.data, codes.len, n_cols, row);
}

}  // namespace quorvel
