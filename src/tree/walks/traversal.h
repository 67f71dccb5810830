#pragma once
// Walks of one binned row through a DecisionTree: over a BinnedData, over a separate
// column-major code matrix (optionally with the row's running score for score splits), and the
// reduced walks for plain trees on column-major and row-major codes.
//
// Every walk checks each index it reads (node, child, code cell); a violated bound is an
// InternalFailure. Children must lie after their parent, so a walk always ends.
#include <cstddef>
#include <cstdint>

#include "tree/binning/binned_data.h"
#include "tree/decision_tree.h"

namespace quorvel {

enum class CatPairRoute { Right, Left, Undecided };

// A code matrix with its element count.
struct CodeMatrix {
  const std::uint16_t* data = nullptr;
  std::size_t len = 0;
};

std::uint32_t leaf_index_binned(const DecisionTree& tree, const BinnedData& binned, std::uint64_t row);
double tree_output_binned(const DecisionTree& tree, const BinnedData& binned, std::uint64_t row);

// codes: column-major, stride = its row count. cll_codes may be empty: categorical lookups then
// read their codes from `codes`.
double tree_output_bin_matrix(const DecisionTree& tree, CodeMatrix codes, std::uint64_t stride, std::uint64_t row,
                              CodeMatrix cll_codes);
double tree_output_bin_matrix_with_score(const DecisionTree& tree, CodeMatrix codes, std::uint64_t stride,
                                         std::uint64_t row, CodeMatrix cll_codes, double score);

CatPairRoute cat_pair_goes_left_binned(const DecisionTree& tree, std::uint64_t node, const BinnedData& binned,
                                       std::uint64_t row);
CatPairRoute cat_pair_goes_left_bin_matrix(const DecisionTree& tree, std::uint64_t node, CodeMatrix codes,
                                           std::uint64_t stride, std::uint64_t row);

// Reduced walks (numeric, categorical and missing tests only) for trees without oblique,
// categorical-pair or score splits and without lookups; the plain ones answer values[leaf].
double tree_output_bin_matrix_plain(const DecisionTree& tree, CodeMatrix codes, std::uint64_t stride,
                                    std::uint64_t row);
double tree_output_row_major_plain(const DecisionTree& tree, CodeMatrix codes, std::uint64_t n_cols,
                                   std::uint64_t row);
// values[leaf] plus the leaf terms on the row-major codes.
double tree_output_row_major(const DecisionTree& tree, CodeMatrix codes, std::uint64_t n_cols, std::uint64_t row);

// The names the training pipeline uses for the two plain walks.
inline double tree_output_bin_matrix_simple(const DecisionTree& tree, CodeMatrix codes, std::uint64_t stride,
                                            std::uint64_t row) {
  return tree_output_bin_matrix_plain(tree, codes, stride, row);
}
inline double tree_output_row_major_simple(const DecisionTree& tree, CodeMatrix codes, std::uint64_t n_cols,
                                           std::uint64_t row) {
  return tree_output_row_major_plain(tree, codes, n_cols, row);
}

// The cell rule of a categorical-pair node on two codes (shared by the binned and raw tests).
CatPairRoute cat_pair_cell_route(const DecisionTree& tree, std::uint64_t node, std::uint64_t code_a,
                                 std::uint64_t code_b);

// The child a row takes when its tested value is missing or cannot be decided.
inline std::uint32_t missing_child(const DecisionTree& tree, std::uint64_t node) {
  return tree.missing_goes_left[node] ? tree.left_children[node] : tree.right_children[node];
}

// Whether node p is a categorical-pair node.
inline bool is_cat_pair_node(const DecisionTree& tree, std::uint64_t node) {
  return node < tree.cat_pair_feat2.size() && tree.cat_pair_feat2[node] != kNoFeature;
}

}  // namespace quorvel
