#include "tree/binning/parked_codes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/failure.h"
#include "platform/parallel.h"
#include "tree/binning/saved_edge_binning.h"
#include "tree/histograms/histogram_row_major.h"

namespace quorvel {

namespace {

constexpr std::size_t kChunk = 16384;
constexpr std::uint8_t kWide = 255;  // the narrow byte of a code the narrow copy cannot hold

// Per feature, the cells whose code is not their narrow byte, as (row, code) in row order.
using WideCells = std::vector<std::vector<std::pair<std::uint32_t, std::uint16_t>>>;

bool has_missing(const BinnedData& b, std::size_t f) {
  return f < b.feature_has_missing.size() && b.feature_has_missing[f];
}

// The narrow bytes of the codes and the cells they do not hold.
WideCells narrow_copy(BinnedData& b) {
  const std::size_t n = b.n_rows, nf = b.n_features;
  decltype(b.narrow_codes) narrow;
  narrow.resize(n * nf);
  WideCells wide(nf);
  const std::uint16_t* codes = b.bin_indices.data();
  std::uint8_t* out = narrow.data();
  parallel_for_each_index(nf, [&](std::size_t f) {
    const std::uint16_t* col = codes + f * n;
    std::uint8_t* dst = out + f * n;
    for (std::size_t r = 0; r < n; ++r) {
      const std::uint16_t c = col[r];
      dst[r] = static_cast<std::uint8_t>(std::min<std::uint16_t>(c, kWide));
      if (c > kWide) wide[f].emplace_back(static_cast<std::uint32_t>(r), c);
    }
  });
  b.narrow_codes = std::move(narrow);
  return wide;
}

// The stretches of the codes decoded from the narrow copy and its wide cells.
CodeStretch narrow_stretch(const BinnedData& b, const WideCells& wide) {
  return [&b, &wide](std::size_t f, std::size_t begin, std::size_t end, std::vector<std::uint16_t>& scratch) {
    scratch.resize(end - begin);
    const std::uint8_t* col = b.narrow_codes.data() + f * b.n_rows;
    for (std::size_t r = begin; r < end; ++r) scratch[r - begin] = col[r];
    const auto& cells = wide[f];
    auto it = std::lower_bound(cells.begin(), cells.end(), std::pair<std::uint32_t, std::uint16_t>{
                                                               static_cast<std::uint32_t>(begin), 0});
    for (; it != cells.end() && it->first < end; ++it) scratch[it->first - begin] = it->second;
    return static_cast<const std::uint16_t*>(scratch.data()) - begin;
  };
}

void free_narrow(BinnedData& b) { decltype(b.narrow_codes)().swap(b.narrow_codes); }

// Gives the whole pages of [p, p + bytes) back to the system; they are not read again.
void release_pages(std::uint8_t* p, std::size_t bytes) noexcept {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = (begin + page - 1) / page * page, last = (begin + bytes) / page * page;
  if (first < last) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

// The 16-bit codes back from the narrow copy and its wide cells; the narrow copy freed, each
// column's pages as soon as it is read, so the two are not both whole at once.
void restore_from_narrow(BinnedData& b, const WideCells& wide) {
  const std::size_t n = b.n_rows, nf = b.n_features;
  std::vector<std::uint16_t> codes;
  codes.reserve(n * nf);
  codes.resize(n * nf);
  std::uint8_t* narrow = b.narrow_codes.data();
  parallel_for_each_index(nf, [&](std::size_t f) {
    std::uint16_t* col = codes.data() + f * n;
    const std::uint8_t* src = narrow + f * n;
    for (std::size_t r = 0; r < n; ++r) col[r] = src[r];
    for (const auto& [r, c] : wide[f]) col[r] = c;
    release_pages(narrow + f * n, n);
  });
  b.bin_indices = std::move(codes);
  free_narrow(b);
}

}  // namespace

bool park_column_codes(BinnedData& b) {
  const std::size_t n = b.n_rows, nf = b.n_features;
  if (b.codes_set_aside || n == 0 || nf == 0 || b.bin_indices.size() != n * nf) {
    prepare_row_major_kernels(b);
    return false;
  }
  b.drop_row_major_cache();
  const WideCells wide = narrow_copy(b);
  std::vector<std::uint16_t>().swap(b.bin_indices);
  prepare_row_major_kernels(b, narrow_stretch(b, wide));
  const RowMajorEntries& e = b.row_major_entries;
  if (!b.row_major_bins.empty()) {
    // The 16-bit copy holds every code: the partitions read it.
    free_narrow(b);
  } else if (!has_row_major_copy(b) ||
             std::any_of(e.bad_code.begin(), e.bad_code.end(), [](std::uint8_t x) { return x != 0; })) {
    // A flagged code's entry does not keep it: the codes stay.
    restore_from_narrow(b, wide);
    return false;
  }
  b.codes_set_aside = true;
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
    return kWide;
  }
  for (const std::uint16_t s : slots)
    if (s == missing) return kMissingCode;
  return kWide;
}

void unpark_column_codes(BinnedData& b) {
  if (!b.codes_set_aside) return;
  const std::size_t n = b.n_rows, nf = b.n_features;
  if (b.narrow_codes.empty()) {
    // From the 16-bit row-major copy.
    std::vector<std::uint16_t> codes(n * nf);
    const std::uint16_t* rows = b.row_major_bins.data();
    parallel_chunks(n, kChunk, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t f = 0; f < nf; ++f)
        for (std::size_t r = lo; r < hi; ++r) codes[f * n + r] = rows[r * nf + f];
    });
    b.codes_set_aside = false;
    b.drop_row_major_cache();
    b.bin_indices = std::move(codes);
    return;
  }
  check(b.narrow_codes.size() == n * nf, "set-aside codes: narrow copy does not match the matrix");
  // The cells the narrow copy does not hold, while the row-major copy is there to tell them.
  WideCells wide(nf);
  parallel_for_each_index(nf, [&](std::size_t f) {
    const std::uint8_t* col = b.narrow_codes.data() + f * n;
    for (std::size_t r = 0; r < n; ++r) {
      if (col[r] != kWide) continue;
      const std::uint16_t c = parked_wide_code(b, f, static_cast<std::uint32_t>(r));
      if (c != kWide) wide[f].emplace_back(static_cast<std::uint32_t>(r), c);
    }
  });
  b.codes_set_aside = false;
  b.drop_row_major_cache();
  restore_from_narrow(b, wide);
}

}  // namespace quorvel
