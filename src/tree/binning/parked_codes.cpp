#include "tree/binning/parked_codes.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/failure.h"
#include "platform/numeric.h"
#include "platform/parallel.h"
#include "tree/histograms/histogram_row_major.h"

namespace quorvel {

namespace {

constexpr std::size_t kRowChunk = 16384;
constexpr std::uint8_t kWide = 255;  // the narrow byte of a code the row-major copy must resolve

bool has_missing(const BinnedData& b, std::size_t f) {
  return f < b.feature_has_missing.size() && b.feature_has_missing[f];
}

// Whether the row-major copy tells every narrow 255 apart: the 16-bit copy always; byte entries
// when no code was flagged (a flagged code's entry does not keep it).
bool resolvable(const BinnedData& b) {
  if (!has_row_major_copy(b)) return false;
  if (!b.row_major_bins.empty()) return true;
  const RowMajorEntries& e = b.row_major_entries;
  return std::none_of(e.bad_code.begin(), e.bad_code.end(), [](std::uint8_t x) { return x != 0; });
}

}  // namespace

bool park_column_codes(BinnedData& b) {
  const std::size_t n = b.n_rows, nf = b.n_features;
  if (codes_parked(b) || n == 0 || nf == 0 || b.bin_indices.size() != n * nf || !resolvable(b)) return false;
  decltype(b.narrow_codes) narrow;
  narrow.resize(n * nf);
  const std::uint16_t* codes = b.bin_indices.data();
  std::uint8_t* out = narrow.data();
  parallel_chunks(n * nf, kRowChunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) out[i] = static_cast<std::uint8_t>(std::min<std::uint16_t>(codes[i], kWide));
  });
  b.narrow_codes = std::move(narrow);
  std::vector<std::uint16_t>().swap(b.bin_indices);
  return true;
}

std::uint16_t parked_wide_code(const BinnedData& b, std::size_t f, std::uint32_t row) {
  const std::size_t nf = b.n_features;
  if (!b.row_major_bins.empty()) return b.row_major_bins[static_cast<std::size_t>(row) * nf + f];
  const RowMajorEntries& e = b.row_major_entries;
  const std::uint8_t* cells = e.entries.data() + static_cast<std::size_t>(row) * e.row_bytes;
  if (!e.escaped[f]) {
    // Every code of the feature is a bin or its missing code, whose entry is the bin count.
    const std::uint32_t v = cells[f];
    return v == e.n_bins[f] && has_missing(b, f) ? kMissingCode : static_cast<std::uint16_t>(v);
  }
  // An escaped feature's entry 255 is its bin 255 or its missing code, listed among the row's
  // escapes: in its slots, or in the index when the row overflows them.
  const auto missing = static_cast<std::uint16_t>(2 * f + 1);
  std::uint16_t slots[kEscapeSlots];
  std::memcpy(slots, cells + nf, sizeof(slots));
  if (slots[0] == e.overflow()) {
    const std::size_t first = e.overflow_first[e.find_overflow(row, 0)];
    for (std::size_t k = first; k < e.escape_rows.size() && e.escape_rows[k] == row; ++k)
      if (e.escape_codes[k] == missing) return kMissingCode;
    return 255;
  }
  for (const std::uint16_t s : slots)
    if (s == missing) return kMissingCode;
  return 255;
}

void unpark_column_codes(BinnedData& b) {
  if (!codes_parked(b)) return;
  const std::size_t n = b.n_rows, nf = b.n_features;
  check(b.narrow_codes.size() == n * nf, "parked codes: narrow copy does not match the matrix");
  // The cells whose code is not their narrow byte, per feature in row order, while the row-major
  // copy is still there to tell them.
  std::vector<std::vector<std::pair<std::uint32_t, std::uint16_t>>> wide(nf);
  parallel_for_each_index(nf, [&](std::size_t f) {
    const std::uint8_t* col = b.narrow_codes.data() + f * n;
    for (std::size_t r = 0; r < n; ++r) {
      if (col[r] != kWide) continue;
      const std::uint16_t c = parked_wide_code(b, f, static_cast<std::uint32_t>(r));
      if (c != kWide) wide[f].emplace_back(static_cast<std::uint32_t>(r), c);
    }
  });
  decltype(b.narrow_codes) kept;
  kept.swap(b.narrow_codes);
  b.drop_row_major_cache();
  std::vector<std::uint16_t> codes(n * nf);
  const std::uint8_t* narrow = kept.data();
  parallel_chunks(n * nf, kRowChunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) codes[i] = narrow[i];
  });
  parallel_for_each_index(nf, [&](std::size_t f) {
    std::uint16_t* col = codes.data() + f * n;
    for (const auto& [r, c] : wide[f]) col[r] = c;
  });
  b.bin_indices = std::move(codes);
}

}  // namespace quorvel
