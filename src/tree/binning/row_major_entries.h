#pragma once
// What the row-by-row histogram kernels need of the codes, worked out once per matrix when its
// row-major copy is built: per feature, whether every code is one of its bins or a missing code
// of a feature that has them (the others are flagged, so the kernels need no test), and, when
// they fit a byte, per-row entries: for row r and feature f the code, or nb(f) for a missing
// code, so a slot position comes straight from one byte.
//
// A feature with 256 bins and missing values has 257 positions. Its entry holds codes 0-254 as
// they are and 255 for the missing code and for bin 255; bin 255 escapes: its cells are listed
// by row as the feature's index f. The kernels lay such a slot out with position 255 for the
// missing pair and 256 for bin 255, and undo what a bin-255 cell's byte adds at 255 (the pair is
// put back as it was before the row, so every sum still runs over its rows in list order). A row
// keeps up to kEscapeSlots of its escapes after its bytes (unused slots hold no_escape()), or
// overflow() in its first slot when it has more; the escapes of overflowing rows are listed in
// one index; every escape is also listed by row, for the kernels to find those of a stretch of
// ascending rows without reading the rows' slots. Escapes are used when few rows overflow;
// otherwise the kernels read the 16-bit copy (data needing more slots, such as 100k x 500 with 2%
// NaN, measured faster from it than with four).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "tree/histograms/scratch_allocator.h"

namespace quorvel {

struct BinnedData;

// The escape slots a row keeps.
inline constexpr std::size_t kEscapeSlots = 2;

struct RowMajorEntries {
  // On huge pages where the system grants them: the kernels read it at random rows.
  std::vector<std::uint8_t, HugePageAllocator<std::uint8_t>> entries;  // row r at r * row_bytes
  std::size_t row_bytes = 0;              // n_features, plus 2 * escape_slots
  std::size_t escape_slots = 0;           // kEscapeSlots when escapes are used, else 0
  std::vector<std::uint8_t> escaped;      // per feature: 1 when its bin 255 escapes
  std::vector<std::uint32_t> overflow_rows;    // rows with more escapes than slots, ascending
  std::vector<std::uint64_t> overflow_first;   // where each one's escapes start in overflow_codes (and its end)
  std::vector<std::uint16_t> overflow_codes;   // their escaped features, ascending per row
  std::vector<std::uint32_t> escape_rows;   // every escape's row, ascending
  std::vector<std::uint16_t> escape_codes;  // its feature
  std::vector<std::uint32_t> n_bins;      // per feature: nb(f) when built
  std::vector<std::uint8_t> bad_code;     // per feature: 1 when a code was neither a bin nor a missing code
  std::size_t n_rows = 0;
  std::size_t n_features = 0;

  bool has_escapes() const { return escape_slots > 0; }
  std::uint16_t no_escape() const { return static_cast<std::uint16_t>(n_features); }
  std::uint16_t overflow() const { return static_cast<std::uint16_t>(n_features + 1); }
  // Index in overflow_rows of an overflowing row, searched outward from `hint` (the kernels pass
  // the last one found: their rows mostly ascend).
  std::size_t find_overflow(std::uint32_t row, std::size_t hint) const;
};

// True when every feature's entries fit a byte: nb(f) <= 255, or nb(f) = 256 without missing values.
bool row_major_entries_fit(const BinnedData& binned);

// True when byte entries may stand for the codes, with escapes where a feature needs them (they
// are built only when few rows overflow their escape slots).
bool row_major_entries_may_fit(const BinnedData& binned);

// Where the builders of the row-major copies read one feature's codes over a stretch of rows
// [begin, end): a pointer p with p[r] the code of row r, into the column itself or into `scratch`
// (codes set aside are decoded there).
using CodeStretch = std::function<const std::uint16_t*(std::size_t feature, std::size_t begin, std::size_t end,
                                                       std::vector<std::uint16_t>& scratch)>;

// The stretches of `binned.bin_indices`.
CodeStretch column_code_stretch(const BinnedData& binned);

// The checks of the codes in `binned.bin_indices` (or those `codes` reads), and their entries when
// they fit a byte (with escapes when that pays).
RowMajorEntries build_row_major_entries(const BinnedData& binned);
// With `try_entries` false only the checks are built (no entries, no escapes): for a matrix whose
// entries were already tried and did not pay, so that trying again does not hold a second set of
// buffers beside the 16-bit copy.
RowMajorEntries build_row_major_entries(const BinnedData& binned, const CodeStretch& codes, bool try_entries = true);

// The record's checks are built and have its shape (they are rebuilt with the row-major copy).
bool has_row_major_checks(const BinnedData& binned);

}  // namespace quorvel
