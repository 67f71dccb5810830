#pragma once
// Histogram entries of the row-major code copy, worked out once per matrix: for row r and
// feature f, the code when it is one of the feature's bins and nb(f) for a missing code, so the
// row-by-row histogram kernel indexes a slot straight from a byte, with no clamp and no test.
// Codes that are neither (a code beyond the bins, or 0xFFFF in a feature recorded without
// missing values) are found here, once, and flagged per feature.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvel {

struct BinnedData;

struct RowMajorEntries {
  std::vector<std::uint8_t> entries;      // row r, feature f at r * n_features + f
  std::vector<std::uint32_t> n_bins;      // per feature: nb(f) when built
  std::vector<std::uint8_t> bad_code;     // per feature: 1 when a code was neither a bin nor a missing code
  std::size_t n_rows = 0;
  std::size_t n_features = 0;
};

// True when every feature's entries fit a byte: nb(f) <= 255, or nb(f) = 256 without missing values.
bool row_major_entries_fit(const BinnedData& binned);

// The entries of the codes in `binned.bin_indices`; empty when they do not fit a byte.
RowMajorEntries build_row_major_entries(const BinnedData& binned);

// The record's entries are built and have its shape (they are rebuilt with the row-major copy).
bool has_row_major_entries(const BinnedData& binned);

}  // namespace quorvel
