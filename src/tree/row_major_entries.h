#pragma once
// What the row-by-row histogram kernels need of the codes, worked out once per matrix when its
// row-major copy is built: per feature, whether every code is one of its bins or a missing code
// of a feature that has them (the others are flagged, so the kernels need no test), and, when
// they fit a byte, per-row entries: for row r and feature f the code, or nb(f) for a missing
// code, so a slot position comes straight from one byte.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tree/scratch_allocator.h"

namespace quorvel {

struct BinnedData;

struct RowMajorEntries {
  std::vector<std::uint8_t, ScratchAllocator<std::uint8_t>> entries;  // row r, feature f at r * n_features + f
  std::vector<std::uint32_t> n_bins;      // per feature: nb(f) when built
  std::vector<std::uint8_t> bad_code;     // per feature: 1 when a code was neither a bin nor a missing code
  std::size_t n_rows = 0;
  std::size_t n_features = 0;
};

// True when every feature's entries fit a byte: nb(f) <= 255, or nb(f) = 256 without missing values.
bool row_major_entries_fit(const BinnedData& binned);

// The checks of the codes in `binned.bin_indices`, and their entries when they fit a byte.
RowMajorEntries build_row_major_entries(const BinnedData& binned);

// The record's checks are built and have its shape (they are rebuilt with the row-major copy).
bool has_row_major_checks(const BinnedData& binned);

}  // namespace quorvel
