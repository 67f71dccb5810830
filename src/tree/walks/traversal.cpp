#include "tree/walks/traversal.h"

#include <cmath>

#include "platform/failure.h"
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

template <class Code>
CatPairRoute cat_pair_route(const DecisionTree& tree, std::uint64_t p, const Code& code) {
  const std::uint32_t fa = at(tree.split_features, p);
  const std::uint32_t fb = at(tree.cat_pair_feat2, p);
  const std::uint16_t ca = code(fa);
  const std::uint16_t cb = code(fb);
  if (ca == kMissingCode || cb == kMissingCode) return CatPairRoute::Undecided;
  return cat_pair_cell_route(tree, p, ca, cb);
}

enum class Walk { full, with_score, plain };

// Node number of the leaf the row reaches.
template <Walk kind, class Code>
std::uint64_t walk_to_leaf(const DecisionTree& tree, const Code& code, double score) {
  const std::size_t n = checked_node_count(tree);
  std::uint64_t node = 0;
  for (;;) {
    const std::uint32_t f = tree.split_features[node];
    std::uint32_t next;
    if (kind == Walk::with_score && f == kScoreSplitFeature) {
      if (std::isfinite(score))
        next = score <= static_cast<double>(at(tree.oblique_thresholds, node)) ? tree.left_children[node]
                                                                                : tree.right_children[node];
      else
        next = missing_child(tree, node);
    } else if (f == kLeafFeature) {
      return node;
    } else if (kind != Walk::plain && tree.is_oblique_split[node]) {
      next = missing_child(tree, node);
      const std::uint64_t ia = 2 * node, ib = 2 * node + 1;
      if (ib < tree.oblique_features.size() && ib < tree.oblique_weights.size()) {
        const std::uint32_t a = tree.oblique_features[ia], b = tree.oblique_features[ib];
        if (a != kNoFeature) {
          const std::uint16_t ca = code(a);
          if (ca != kMissingCode) {
            double x = static_cast<double>(ca) * static_cast<double>(tree.oblique_weights[ia]);
            bool decided = true;
            if (b != kNoFeature) {
              const std::uint16_t cb = code(b);
              if (cb == kMissingCode)
                decided = false;
              else
                x = x + static_cast<double>(cb) * static_cast<double>(tree.oblique_weights[ib]);
            }
            if (decided)
              next = x <= static_cast<double>(at(tree.oblique_thresholds, node)) ? tree.left_children[node]
                                                                                  : tree.right_children[node];
          }
        }
      }
    } else if (kind != Walk::plain && is_cat_pair_node(tree, node)) {
      switch (cat_pair_route(tree, node, code)) {
        case CatPairRoute::Left: next = tree.left_children[node]; break;
        case CatPairRoute::Right: next = tree.right_children[node]; break;
        default: next = missing_child(tree, node); break;
      }
    } else {
      const std::uint16_t c = code(f);
      if (c == kMissingCode)
        next = missing_child(tree, node);
      else if (tree.is_cat_split[node])
        next = cat_mask_goes_left(tree.cat_left_masks[node], c) ? tree.left_children[node] : tree.right_children[node];
      else
        next = c <= tree.split_bins[node] ? tree.left_children[node] : tree.right_children[node];
    }
    node = checked_child(node, next, n);
  }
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

CatPairRoute cat_pair_cell_route(const DecisionTree& tree, std::uint64_t p, std::uint64_t code_a,
                                 std::uint64_t code_b) {
  const auto& map_a = at(tree.cat_pair_bucket_map_a, p);
  const auto& map_b = at(tree.cat_pair_bucket_map_b, p);
  if (code_a >= map_a.size() || code_b >= map_b.size()) return CatPairRoute::Undecided;
  const std::uint64_t k = at(tree.cat_pair_k_buckets, p);
  if (k == 0) return CatPairRoute::Undecided;
  const std::uint64_t cell = k * map_a[code_a] + map_b[code_b];
  if (cell > 63) return CatPairRoute::Undecided;
  return ((at(tree.cat_pair_cell_mask, p) >> cell) & 1u) ? CatPairRoute::Left : CatPairRoute::Right;
}

std::uint32_t leaf_index_binned(const DecisionTree& tree, const BinnedData& binned, std::uint64_t row) {
  return static_cast<std::uint32_t>(
      walk_to_leaf<Walk::full>(tree, ColumnMajorRow{bin_codes_of(binned), binned.n_rows, row}, 0.0));
}

double tree_output_binned(const DecisionTree& tree, const BinnedData& binned, std::uint64_t row) {
  const CodeMatrix codes = bin_codes_of(binned);
  const std::uint64_t leaf = walk_to_leaf<Walk::full>(tree, ColumnMajorRow{codes, binned.n_rows, row}, 0.0);
  const auto& lookup = at(tree.cat_lookups, leaf);
  if (lookup)
    return lookup_value_binned(*lookup, codes.data, codes.len, binned.cll_hash_bins.data(),
                               binned.cll_hash_bins.size(), binned.n_rows, row);
  return eval_leaf_terms(tree, leaf, codes.data, codes.len, binned.n_rows, row) + at(tree.values, leaf);
}

double tree_output_bin_matrix(const DecisionTree& tree, CodeMatrix codes, std::uint64_t stride, std::uint64_t row,
                              CodeMatrix cll_codes) {
  const std::uint64_t leaf = walk_to_leaf<Walk::full>(tree, ColumnMajorRow{codes, stride, row}, 0.0);
  return bin_matrix_output(tree, leaf, codes, stride, row, cll_codes);
}

double tree_output_bin_matrix_with_score(const DecisionTree& tree, CodeMatrix codes, std::uint64_t stride,
                                         std::uint64_t row, CodeMatrix cll_codes, double score) {
  const std::uint64_t leaf = walk_to_leaf<Walk::with_score>(tree, ColumnMajorRow{codes, stride, row}, score);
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
  return tree.values[walk_to_leaf<Walk::plain>(tree, ColumnMajorRow{codes, stride, row}, 0.0)];
}

double tree_output_row_major_plain(const DecisionTree& tree, CodeMatrix codes, std::uint64_t n_cols,
                                   std::uint64_t row) {
  return tree.values[walk_to_leaf<Walk::plain>(tree, RowMajorRow{codes, n_cols, row}, 0.0)];
}

double tree_output_row_major(const DecisionTree& tree, CodeMatrix codes, std::uint64_t n_cols, std::uint64_t row) {
  const std::uint64_t leaf = walk_to_leaf<Walk::plain>(tree, RowMajorRow{codes, n_cols, row}, 0.0);
  return tree.values[leaf] + eval_leaf_terms_row_major(tree, leaf, codes.data, codes.len, n_cols, row);
}

}  // namespace quorvel
