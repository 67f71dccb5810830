#pragma once
// The matrix the trees of a model index: each row's raw columns, then the engineered columns in
// the one order training appends them: products of numeric_interaction_pairs, crosses of
// categorical_interaction_pairs, ordered target statistics, fold evidence, residual fold
// evidence.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "model/features/fold_evidence.h"

namespace quorvel {

struct QuorvelModel;

struct AugmentedMatrix {
  std::vector<double> cells;  // row-major
  std::uint64_t n_cols = 0;
};

// x * y, NaN (the quiet NaN) when either is NaN.
double interaction_product(double a, double b) noexcept;
// Low 8 bits of (a' * 67) XOR (b' * 97) in wrapping int64 arithmetic, a' and b' truncated
// toward zero with saturation; NaN when either is NaN.
double interaction_cross(double a, double b) noexcept;

// One column per pair (i, j) of the row-major matrix x (n_rows x n_cols).
Columns product_columns(std::span<const double> x, std::size_t n_rows, std::size_t n_cols,
                        std::span<const std::array<std::uint64_t, 2>> pairs);
Columns cross_columns(std::span<const double> x, std::size_t n_rows, std::size_t n_cols,
                      std::span<const std::array<std::uint64_t, 2>> pairs);

// Every engineered column of the model for the rows of x, in the order above.
Columns engineered_columns(const QuorvelModel& model, std::span<const double> x, std::size_t n_rows,
                           std::size_t n_cols);

// x followed by the engineered columns; a copy of x when the model has none.
AugmentedMatrix augment_features(const QuorvelModel& model, std::span<const double> x, std::size_t n_rows,
                                 std::size_t n_cols);

// The number of engineered columns the model's tables give a non-empty matrix.
std::size_t engineered_column_count(const QuorvelModel& model);

}  // namespace quorvel
