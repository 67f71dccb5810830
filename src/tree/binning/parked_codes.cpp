#include "tree/binning/parked_codes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/failure.h"
#include "platform/parallel.h"
#include "tree/binning/saved_edge_binning.h"
#include "tree/histograms/histogram_row_major.h"

namespace quorvel {

namespace {

constexpr std::size_t kChunk = 16384;

// Per feature, the cells the narrow copy cannot hold (a code above 255 other than the missing
// code), as (row, code) in row order.
using WideCells = std::vector<std::vector<std::pair<std::uint32_t, std::uint16_t>>>;

// The narrow bytes and missing bits of the codes, and the cells they cannot hold.
WideCells narrow_copy(BinnedData& b) {
  const std::size_t n = b.n_rows, nf = b.n_features, words = missing_bit_words(n);
  decltype(b.narrow_codes) narrow;
  narrow.resize(n * nf);
  std::vector<std::uint64_t> missing(words * nf, 0);
  WideCells wide(nf);
  const std::uint16_t* codes = b.bin_indices.data();
  parallel_for_each_index(nf, [&](std::size_t f) {
    const std::uint16_t* col = codes + f * n;
    std::uint8_t* dst = narrow.data() + f * n;
    std::uint64_t* bits = missing.data() + f * words;
    for (std::size_t r = 0; r < n; ++r) {
      const std::uint16_t c = col[r];
      dst[r] = static_cast<std::uint8_t>(std::min<std::uint16_t>(c, 255));
      if (c == kMissingCode) bits[r >> 6] |= std::uint64_t{1} << (r & 63);
      else if (c > 255) wide[f].emplace_back(static_cast<std::uint32_t>(r), c);
    }
  });
  b.narrow_codes = std::move(narrow);
  b.narrow_missing = std::move(missing);
  return wide;
}

// The stretches of the codes decoded from the narrow copy and its wide cells.
CodeStretch narrow_stretch(const BinnedData& b, const WideCells& wide) {
  return [&b, &wide](std::size_t f, std::size_t begin, std::size_t end, std::vector<std::uint16_t>& scratch) {
    scratch.resize(end - begin);
    const std::uint8_t* col = b.narrow_codes.data() + f * b.n_rows;
    const std::uint64_t* bits = parked_missing_bits(b, f);
    for (std::size_t r = begin; r < end; ++r) scratch[r - begin] = widened_code(col[r], bits, static_cast<std::uint32_t>(r));
    const auto& cells = wide[f];
    auto it = std::lower_bound(cells.begin(), cells.end(),
                               std::pair<std::uint32_t, std::uint16_t>{static_cast<std::uint32_t>(begin), 0});
    for (; it != cells.end() && it->first < end; ++it) scratch[it->first - begin] = it->second;
    return static_cast<const std::uint16_t*>(scratch.data()) - begin;
  };
}

void free_narrow(BinnedData& b) {
  decltype(b.narrow_codes)().swap(b.narrow_codes);
  std::vector<std::uint64_t>().swap(b.narrow_missing);
}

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
  std::vector<std::uint16_t> codes(n * nf);
  std::uint8_t* narrow = b.narrow_codes.data();
  parallel_for_each_index(nf, [&](std::size_t f) {
    std::uint16_t* col = codes.data() + f * n;
    const std::uint8_t* src = narrow + f * n;
    const std::uint64_t* bits = parked_missing_bits(b, f);
    for (std::size_t r = 0; r < n; ++r) col[r] = widened_code(src[r], bits, static_cast<std::uint32_t>(r));
    if (f < wide.size())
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
  if (!b.row_major_bins.empty()) {
    // The 16-bit copy holds every code: the partitions read it.
    free_narrow(b);
  } else if (!has_row_major_copy(b) ||
             std::any_of(wide.begin(), wide.end(), [](const auto& cells) { return !cells.empty(); })) {
    restore_from_narrow(b, wide);
    return false;
  }
  b.codes_set_aside = true;
  return true;
}

void unpark_column_codes(BinnedData& b) {
  if (!b.codes_set_aside) return;
  const std::size_t n = b.n_rows, nf = b.n_features;
  b.codes_set_aside = false;
  if (b.narrow_codes.empty()) {
    // From the 16-bit row-major copy.
    std::vector<std::uint16_t> codes(n * nf);
    const std::uint16_t* rows = b.row_major_bins.data();
    parallel_chunks(n, kChunk, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t f = 0; f < nf; ++f)
        for (std::size_t r = lo; r < hi; ++r) codes[f * n + r] = rows[r * nf + f];
    });
    b.drop_row_major_cache();
    b.bin_indices = std::move(codes);
    return;
  }
  check(b.narrow_codes.size() == n * nf && b.narrow_missing.size() == missing_bit_words(n) * nf,
        "set-aside codes: narrow copy does not match the matrix");
  b.drop_row_major_cache();
  restore_from_narrow(b, {});
}

}  // namespace quorvel
