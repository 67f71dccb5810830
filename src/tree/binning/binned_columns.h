#pragma once
// Growing a BinnedData after it was built: engineered numeric columns appended, a running-score
// column replaced every round, the sparse index kept consistent; and coding engineered columns
// of another row set into a plain column-major code matrix.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "tree/binning/binned_data.h"

namespace quorvel {

// Appends each column (n_rows values) as a numeric feature binned with `bins` quantile edges.
// The columns are binned side by side; `before_each` (may be empty) runs before each column's
// binning, on the worker that bins it, and what it throws ends the append part way (the caller
// then drops the data).
void append_numeric_columns(BinnedData& binned, const std::vector<std::vector<double>>& columns, std::uint64_t bins,
                            const std::function<void()>& before_each = {});

// Appends `values` as a new numeric feature (returns its index) or, with replace, overwrites
// feature col (returns col). Empties the row-major copy.
std::size_t upsert_numeric_column(BinnedData& binned, bool replace, std::size_t col, const std::vector<double>& values,
                                  std::uint64_t bins);

// Adds the sparse-index part of a column just appended to bin_indices (its n codes).
void append_sparse_index_entry(BinnedData& binned, const std::uint16_t* codes, std::size_t n, bool has_missing);

// Recomputes the sparse index from bin_indices and feature_has_missing.
void rebuild_sparse_index(BinnedData& binned);

// Features first, first + 1, ... of `binned` take `codes` (n_rows each) instead of their own: the
// same rows as another reader codes them. The sparse index and the missing flags follow the new
// codes; the row-major copy is dropped.
void replace_column_codes(BinnedData& binned, std::size_t first, const std::vector<std::vector<std::uint16_t>>& codes);
// The same on a copy of `binned`.
BinnedData with_column_codes(const BinnedData& binned, std::size_t first,
                             const std::vector<std::vector<std::uint16_t>>& codes);

// Codes column i with edges[i] (numeric rule; empty edges give 0) and appends it to `codes`.
void append_column_codes_numeric(std::vector<std::uint16_t>& codes, std::size_t n_rows,
                                 const std::vector<std::vector<double>>& columns,
                                 const std::vector<std::vector<double>>& edges);

// As above with the categorical rule: a value that is no level gets len(levels).
void append_column_codes_categorical(std::vector<std::uint16_t>& codes, std::size_t n_rows,
                                     const std::vector<std::vector<double>>& columns,
                                     const std::vector<std::vector<double>>& edges);

}  // namespace quorvel
