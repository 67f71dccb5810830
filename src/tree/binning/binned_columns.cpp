/*
 * Keeps a BinnedData consistent while its columns are appended or overwritten, and codes further
 * columns against existing edges. Codes are stored column after column, and the sparse index lists
 * the present rows of feature f between non_missing_offsets[f] and non_missing_offsets[f + 1].
 * Appending writes the codes first and then extends the index at its tail. Overwriting rebuilds
 * the whole index where missing values are involved, because a changed entry count shifts the
 * offsets of later features. Functions that change the codes also drop the row-major cache.
 */
#include "tree/binning/binned_columns.h"

#include <algorithm>
#include <cmath>

#include "platform/failure.h"
#include "platform/parallel.h"
#include "tree/binning/bin_search.h"
#include "tree/binning/binning.h"

namespace quorvel {

namespace {

// Appends the entries of one column of n codes when it has missing values and few enough
// present ones to be indexed.
void index_column(BinnedData& b, const std::uint16_t* codes, std::size_t n) {
  // Counted from the codes themselves, since the decision to index depends on how many rows are
  // present. With codes 3, missing, 5, a column that is kept appends rows 0 and 2 with values 3
  // and 5. Entries go at the tail, so columns must be indexed in feature order, and the caller
  // pushes the closing offset.
  const auto present = static_cast<std::uint64_t>(std::count_if(codes, codes + n, [](std::uint16_t c) {
    return c != kMissingCode;
  }));
  if (present == n || !keeps_sparse_entries(present, n)) return;
  for (std::size_t r = 0; r < n; ++r) {
    if (codes[r] == kMissingCode) continue;
    b.non_missing_row_indices.push_back(static_cast<std::uint32_t>(r));
    b.non_missing_bin_values.push_back(codes[r]);
  }
}

void rebuild_sparse_index_over(BinnedData& b, std::size_t n_columns) {
  b.non_missing_offsets.clear();
  b.non_missing_row_indices.clear();
  b.non_missing_bin_values.clear();
  b.non_missing_offsets.reserve(n_columns + 1);
  b.non_missing_offsets.push_back(0);
  // An offset is pushed even for a column that adds nothing, so the offsets number n_columns + 1.
  // Three columns with 0, 2 and 0 entries give 0, 0, 2, 2.
  for (std::size_t f = 0; f < n_columns; ++f) {
    if (f < b.feature_has_missing.size() && b.feature_has_missing[f] && b.n_rows > 0) {
      const std::size_t begin = f * b.n_rows;
      check(begin + b.n_rows <= b.bin_indices.size(), "rebuild_sparse_index: column beyond the code matrix");
      index_column(b, b.bin_indices.data() + begin, b.n_rows);
    }
    b.non_missing_offsets.push_back(b.non_missing_row_indices.size());
  }
}

void append_one(BinnedData& b, FeatureBins&& fb) {
  const std::size_t begin = b.bin_indices.size();
  b.bin_indices.insert(b.bin_indices.end(), fb.codes.begin(), fb.codes.end());
  b.bin_edges.push_back(std::move(fb.edges));
  b.is_categorical.push_back(false);
  b.feature_has_missing.push_back(fb.has_missing);
  b.feature_non_missing_count.push_back(fb.non_missing_count);
  // The pointer is formed after the insert, which may have reallocated bin_indices.
  append_sparse_index_entry(b, b.bin_indices.data() + begin, fb.codes.size(), fb.has_missing);
  ++b.n_features;
  ++b.n_raw_features;
}

}  // namespace

void append_numeric_columns(BinnedData& b, const std::vector<std::vector<double>>& columns, std::uint64_t bins,
                            const std::function<void()>& before_each) {
  // All lengths are checked before anything changes, so a wrong length is found while the data is
  // still as it was.
  for (const auto& column : columns)
    check(column.size() == b.n_rows, "append_numeric_columns: column length differs from n_rows");
  b.drop_row_major_cache();
  b.bin_indices.reserve(b.bin_indices.size() + columns.size() * b.n_rows);
  // Columns are binned a batch at a time, so that the codes held beside the data stay small when
  // there are thousands of columns.
  constexpr std::size_t kBatch = 64;
  // 150 columns run as batches of 64, 64 and 22.
  for (std::size_t first = 0; first < columns.size(); first += kBatch) {
    std::vector<FeatureBins> binned(std::min(kBatch, columns.size() - first));
    // Workers write only their own slot of binned. The shared BinnedData is extended afterwards on
    // the calling thread, in column order, so the new feature indices follow the order of the
    // input.
    parallel_for_each_index(binned.size(), [&](std::size_t j) {
      if (before_each) before_each();
      const std::vector<double>& column = columns[first + j];
      binned[j] = bin_numeric_values(column.data(), column.size(), bins);
    });
    for (FeatureBins& fb : binned) append_one(b, std::move(fb));
  }
}

std::size_t upsert_numeric_column(BinnedData& b, bool replace, std::size_t col, const std::vector<double>& values,
                                  std::uint64_t bins) {
  b.drop_row_major_cache();
  check(values.size() == b.n_rows, "upsert_numeric_column: values length differs from n_rows");
  FeatureBins fb = bin_numeric_values(values.data(), values.size(), bins);
  if (!replace) {
    // Read before append_one raises n_features; this is the new column's index.
    const std::size_t index = b.n_features;
    append_one(b, std::move(fb));
    return index;
  }
  check(col < b.n_features, "assertion failed: col < self.n_features");
  // Must be read before the flag is overwritten below, because it tells whether the index may
  // still hold entries for the old codes.
  const bool old_missing = col < b.feature_has_missing.size() && b.feature_has_missing[col];
  const std::size_t begin = col * b.n_rows;
  check(begin + b.n_rows <= b.bin_indices.size(), "upsert_numeric_column: column beyond the code matrix");
  std::copy(fb.codes.begin(), fb.codes.end(), b.bin_indices.begin() + static_cast<std::ptrdiff_t>(begin));
  at(b.bin_edges, col) = std::move(fb.edges);
  at(b.is_categorical, col) = false;
  if (col < b.feature_has_missing.size()) b.feature_has_missing[col] = fb.has_missing;
  if (col < b.feature_non_missing_count.size()) b.feature_non_missing_count[col] = fb.non_missing_count;
  // If neither the old nor the new column has missing values, its index range is empty both times
  // and the index stays valid. Otherwise old entries may be stale or new ones needed.
  if (fb.has_missing || old_missing) rebuild_sparse_index(b);
  return col;
}

void append_sparse_index_entry(BinnedData& b, const std::uint16_t* codes, std::size_t n, bool has_missing) {
  // No offsets means no index exists yet, so one is built for all columns. With 4 rows, 12 codes
  // and n_features still 2, columns is 3 and the new column is covered; returning here avoids
  // adding it twice. With zero rows the division is impossible, so n_features is used.
  if (b.non_missing_offsets.empty()) {
    // The new column is in bin_indices but not yet counted in n_features: index it as well.
    const std::size_t columns = b.n_rows == 0 ? b.n_features : b.bin_indices.size() / b.n_rows;
    rebuild_sparse_index_over(b, std::max(b.n_features, columns));
    return;
  }
  // Without missing values nothing is added and the previous offset is repeated, which marks an
  // empty range.
  if (has_missing) index_column(b, codes, n);
  b.non_missing_offsets.push_back(b.non_missing_row_indices.size());
}

void rebuild_sparse_index(BinnedData& b) { rebuild_sparse_index_over(b, b.n_features); }

BinnedData with_column_codes(const BinnedData& binned, std::size_t first,
                             const std::vector<std::vector<std::uint16_t>>& codes) {
  BinnedData b = binned;
  replace_column_codes(b, first, codes);
  return b;
}

void replace_column_codes(BinnedData& b, std::size_t first, const std::vector<std::vector<std::uint16_t>>& codes) {
  // Only codes, missing flags and counts are replaced. bin_edges and is_categorical stay as they
  // are, so the new codes have to fit the edges already stored.
  check(first + codes.size() <= b.n_features, "replace_column_codes: columns beyond the features");
  b.drop_row_major_cache();
  for (std::size_t j = 0; j < codes.size(); ++j) {
    const std::size_t f = first + j;
    check(codes[j].size() == b.n_rows, "replace_column_codes: column length differs from n_rows");
    std::copy(codes[j].begin(), codes[j].end(), b.bin_indices.begin() + static_cast<std::ptrdiff_t>(f * b.n_rows));
    const auto present = static_cast<std::size_t>(std::count_if(
        codes[j].begin(), codes[j].end(), [](std::uint16_t c) { return c != kMissingCode; }));
    if (f < b.feature_has_missing.size()) b.feature_has_missing[f] = present < b.n_rows;
    if (f < b.feature_non_missing_count.size())
      b.feature_non_missing_count[f] = static_cast<std::uint32_t>(present);
  }
  // Runs once after the loop, because the rebuild reads the missing flags set there.
  rebuild_sparse_index(b);
}

void append_column_codes_numeric(std::vector<std::uint16_t>& codes, std::size_t n_rows,
                                 const std::vector<std::vector<double>>& columns,
                                 const std::vector<std::vector<double>>& edges) {
  // Columns and edges are paired by position; surplus entries of the longer list are ignored.
  const std::size_t n = std::min(columns.size(), edges.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& column = columns[i];
    check(column.size() == n_rows, "append_column_codes_numeric: column length differs from n_rows");
    codes.reserve(codes.size() + n_rows);
    // NaN is tested first because the edge search would give it code 0. With edges 1, 2, 5 the
    // value 1.5 gets code 1, and 9 lies past the last edge and is clamped to code 2.
    for (const double x : column) codes.push_back(std::isnan(x) ? kMissingCode : numeric_code(edges[i], x));
  }
}

void append_column_codes_categorical(std::vector<std::uint16_t>& codes, std::size_t n_rows,
                                     const std::vector<std::vector<double>>& columns,
                                     const std::vector<std::vector<double>>& edges) {
  const std::size_t n = std::min(columns.size(), edges.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& column = columns[i];
    const auto& levels = edges[i];
    check(column.size() == n_rows, "append_column_codes_categorical: column length differs from n_rows");
    // The unkept-level code is the level count; it must not reach the missing code.
    check(levels.size() < kMissingCode, "append_column_codes_categorical: too many levels for u16 codes");
    const auto unkept = static_cast<std::uint16_t>(levels.size());
    codes.reserve(codes.size() + n_rows);
    for (const double x : column) {
      if (std::isnan(x)) {
        codes.push_back(kMissingCode);
        continue;
      }
      // The levels must be ascending for this search. It finds the first level not below x, so
      // equality has to be tested as well: with levels 2, 5, 9 the value 5 gets code 1, while 6
      // lands on 9, does not match and gets the unkept code 3.
      const auto j = static_cast<std::size_t>(lower_bound_index(levels.data(), levels.size(), x));
      codes.push_back(j < levels.size() && levels[j] == x ? static_cast<std::uint16_t>(j) : unkept);
    }
  }
}

}  // namespace quorvel
