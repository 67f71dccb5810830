/*
 * Widens a row-major matrix with the columns a model derives from its raw ones. Each family of
 * derived columns is built column by column, the families are joined in a fixed order, and the
 * result is copied row by row behind the raw cells. A separate count predicts how many columns are
 * added without building them, so the two have to change together.
 */
#include "model/features/augmented_matrix.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include "model/features/ordered_ctr.h"
#include "model/model_record.h"
#include "platform/failure.h"
#include "platform/numeric.h"

namespace quorvel {
namespace {

// One fixed bit pattern, so a missing input gives the same NaN whatever payload it carried.
constexpr double kQuietNan = std::bit_cast<double>(0x7FF8000000000000ull);

// Gives one column per pair, in the order of the pairs; cell combines the two raw values of a row.
template <class Cell>
Columns pair_columns(std::span<const double> x, std::size_t n_rows, std::size_t n_cols,
                     std::span<const std::array<std::uint64_t, 2>> pairs, Cell cell) {
  Columns out;
  out.reserve(pairs.size());
  for (const auto& [i, j] : pairs) {
    std::vector<double> column(n_rows);
    for (std::size_t r = 0; r < n_rows; ++r) column[r] = cell(at(x, r * n_cols + i), at(x, r * n_cols + j));
    out.push_back(std::move(column));
  }
  return out;
}

void append(Columns& to, Columns&& more) {
  for (auto& c : more) to.push_back(std::move(c));
}

}  // namespace

double interaction_product(double a, double b) noexcept {
  if (std::isnan(a) || std::isnan(b)) return kQuietNan;
  return a * b;
}

// Hashes two category codes into 0 to 255. For 3 and 5, 201 ^ 485 = 300, and the low byte is 44;
// swapped, they give 108, so the order within a pair matters. The multiplications are unsigned
// because they may wrap, which is undefined for signed integers.
double interaction_cross(double a, double b) noexcept {
  if (std::isnan(a) || std::isnan(b)) return kQuietNan;
  const auto ua = static_cast<std::uint64_t>(saturating_cast<std::int64_t>(a));
  const auto ub = static_cast<std::uint64_t>(saturating_cast<std::int64_t>(b));
  return static_cast<double>(((ua * 67u) ^ (ub * 97u)) & 0xFFu);
}

Columns product_columns(std::span<const double> x, std::size_t n_rows, std::size_t n_cols,
                        std::span<const std::array<std::uint64_t, 2>> pairs) {
  return pair_columns(x, n_rows, n_cols, pairs, interaction_product);
}

Columns cross_columns(std::span<const double> x, std::size_t n_rows, std::size_t n_cols,
                      std::span<const std::array<std::uint64_t, 2>> pairs) {
  return pair_columns(x, n_rows, n_cols, pairs, interaction_cross);
}

// The order of these appends fixes each column's index in the widened matrix. Trees refer to
// features by index, so reordering would make a fitted model read the wrong columns.
Columns engineered_columns(const QuorvelModel& model, std::span<const double> x, std::size_t n_rows,
                           std::size_t n_cols) {
  Columns out = product_columns(x, n_rows, n_cols, model.numeric_interaction_pairs);
  append(out, cross_columns(x, n_rows, n_cols, model.categorical_interaction_pairs));
  // The raw columns are coded by the training record's levels; a model without one holds no tables.
  static const BinnedData kNoRecord;
  append(out, apply_ordered_ctr(model, model.binned ? *model.binned : kNoRecord, x, n_rows, n_cols));
  append(out, apply_cfe_tables(model, x, n_rows, n_cols));
  append(out, apply_cfe_residual_tables(model, x, n_rows, n_cols));
  return out;
}

AugmentedMatrix augment_features(const QuorvelModel& model, std::span<const double> x, std::size_t n_rows,
                                 std::size_t n_cols) {
  check(x.size() >= n_rows * n_cols, "augment_features: matrix shorter than n_rows x n_cols");
  const Columns extra = engineered_columns(model, x, n_rows, n_cols);
  AugmentedMatrix m;
  // With nothing to add, the raw cells are copied as they are and the width stays n_cols.
  if (extra.empty()) {
    m.cells.assign(x.begin(), x.end());
    m.n_cols = n_cols;
    return m;
  }
  const std::size_t width = n_cols + extra.size();
  // The copy loop below indexes without bounds checks, so short columns have to be caught here.
  for (const auto& c : extra) check(c.size() >= n_rows, "augment_features: engineered column shorter than the rows");
  m.cells.resize(n_rows * width);
  // With 3 raw and 2 engineered columns the width is 5: row 2 starts at cell 10 and its engineered
  // values sit in cells 13 and 14.
  for (std::size_t r = 0; r < n_rows; ++r) {
    double* row = m.cells.data() + r * width;
    std::copy_n(x.data() + r * n_cols, n_cols, row);
    for (std::size_t e = 0; e < extra.size(); ++e) row[n_cols + e] = extra[e][r];
  }
  m.n_cols = width;
  return m;
}

std::size_t engineered_column_count(const QuorvelModel& model) {
  std::size_t n = model.numeric_interaction_pairs.size() + model.categorical_interaction_pairs.size() +
                  ordered_ctr_column_count(model);
  n += cfe_column_count(model);
  // Tables pair up with tuples, so the shorter list counts, plus one further column: 4 tables and
  // 3 tuples add 4. If either list is empty, nothing is added, not even the extra one.
  if (!model.cfe_resid_tables.empty() && !model.cfe_tuples.empty())
    n += std::min(model.cfe_resid_tables.size(), model.cfe_tuples.size()) + 1;
  return n;
}

}  // namespace quorvel
