#pragma once
// The extra output of a leaf (ramp, pair and quadratic terms) on one row of a code matrix.
#include <cstddef>
#include <cstdint>

#include "tree/decision_tree.h"

namespace quorvel {

// Leaf terms on a column-major code matrix (code of feature f in row r at r + f * stride).
// 0.0 for a tree without leaf terms; missing codes and features beyond the matrix add nothing.
double eval_leaf_terms(const DecisionTree& tree, std::uint64_t leaf, const std::uint16_t* codes,
                       std::size_t codes_len, std::uint64_t stride, std::uint64_t row);

// The same terms on a row-major code matrix (code of feature f in row r at r * n_cols + f).
double eval_leaf_terms_row_major(const DecisionTree& tree, std::uint64_t leaf, const std::uint16_t* codes,
                                 std::size_t codes_len, std::uint64_t n_cols, std::uint64_t row);

}  // namespace quorvel
