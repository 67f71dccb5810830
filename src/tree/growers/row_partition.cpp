#include "tree/growers/row_partition.h"

#include <algorithm>
#include <limits>

#include "platform/failure.h"
#include "platform/parallel.h"
#include "tree/binning/binned_data.h"
#include "tree/binning/parked_codes.h"
#include "tree/decision_tree.h"
#include "tree/splits/split_route.h"

namespace quorvel {

namespace {

constexpr std::size_t kPartitionChunk = 16384;
// Rows ahead whose code is fetched early: the codes of a deep node's rows lie far apart.
constexpr std::size_t kPrefetchAhead = 32;

// The codes up to which a split's table tells codes apart; every code beyond goes right (above a
// threshold, beyond a category mask).
std::uint32_t distinct_codes(const SplitCandidate& c) {
  constexpr std::uint32_t kAll = kMissingCode;  // every present code
  if (c.kind == SplitKind::threshold) return std::min<std::uint32_t>(c.threshold_bin + 1u, kAll);
  return static_cast<std::uint32_t>(std::min<std::size_t>(c.cat_left_mask.size() * 64, kAll));
}

// One chunk of the partition, in place: its left rows to the front of `rows` (the l-th left row
// lands at or before its own slot, already read), its right rows to the front of `right`, both in
// incoming order; returns the number of left rows.
template <class GoesLeft>
std::size_t split_chunk(std::uint32_t* rows, std::size_t n, std::uint32_t* right, GoesLeft&& goes_left) {
  std::size_t l = 0, r = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t row = rows[i];
    const bool go_left = goes_left(i, row);
    // Both slots are written and only one index moves: no branch on the side.
    rows[l] = row;
    right[r] = row;
    l += go_left;
    r += !go_left;
  }
  return l;
}

// Splits the chunks of `rows` with the right rows into the same places of `buffer`; each chunk's
// left count lands in offsets[chunk + 1]. A split decided by its feature's code reads that code
// straight from the column (with prefetching): a threshold compares it, a category set or an
// interval looks its side up in the split's table. Other kinds ask split_goes_left row by row.
void split_chunks(std::uint32_t* rows, std::size_t n, std::uint32_t* buffer, std::vector<std::size_t>& offsets,
                  const SplitCandidate& c, const BinnedData& binned) {
  if (!CodeSides::covers(c)) {
    parallel_chunks(
        n, kPartitionChunk,
        [&](std::size_t lo, std::size_t hi) {
          offsets[lo / kPartitionChunk + 1] = split_chunk(
              rows + lo, hi - lo, buffer + lo, [&](std::size_t, std::uint32_t r) { return split_goes_left(c, binned, r); });
        },
        kPartitionChunk);
    return;
  }
  const std::size_t f = c.feature, n_rows = binned.n_rows, n_features = binned.n_features;
  // Set-aside codes are read from their narrow copy and missing bits, or from the 16-bit
  // row-major copy when that is the one built.
  const bool parked = codes_parked(binned);
  const bool narrow = parked && !binned.narrow_codes.empty();
  const std::size_t have = !parked ? binned.bin_indices.size()
                           : narrow ? binned.narrow_codes.size()
                                    : binned.row_major_bins.size();
  if (f >= n_features || have < (parked && !narrow ? n_features : f + 1) * n_rows)
    fail("split feature outside the bin matrix");
  const auto by_code_of = [&](const auto* codes, std::size_t stride, auto&& code_of, auto&& code_goes_left) {
    parallel_chunks(
        n, kPartitionChunk,
        [&](std::size_t lo, std::size_t hi) {
          std::uint32_t* part = rows + lo;
          const std::size_t len = hi - lo;
          offsets[lo / kPartitionChunk + 1] = split_chunk(part, len, buffer + lo, [&](std::size_t i, std::uint32_t r) {
            if (i + kPrefetchAhead < len) __builtin_prefetch(codes + part[i + kPrefetchAhead] * stride);
            if (r >= n_rows) fail_index(r, n_rows);
            return code_goes_left(code_of(codes[r * stride], r));
          });
        },
        kPartitionChunk);
  };
  const auto by_code = [&](auto&& code_goes_left) {
    if (narrow) {
      const std::uint64_t* missing_bits = parked_missing_bits(binned, f);
      const auto widened = [missing_bits](std::uint8_t b, std::uint32_t r) { return widened_code(b, missing_bits, r); };
      by_code_of(binned.narrow_codes.data() + f * n_rows, 1, widened, code_goes_left);
    } else {
      const auto as_is = [](std::uint16_t code, std::uint32_t) { return code; };
      if (parked)
        by_code_of(binned.row_major_bins.data() + f, n_features, as_is, code_goes_left);
      else
        by_code_of(binned.column(f), 1, as_is, code_goes_left);
    }
  };
  if (c.kind == SplitKind::threshold) {
    // The threshold piece of the rule itself: a compare beats a table look-up here.
    const std::uint16_t bin = c.threshold_bin;
    const bool missing_left = c.missing_goes_left;
    by_code([=](std::uint16_t code) { return code == kMissingCode ? missing_left : threshold_code_goes_left(code, bin); });
  } else {
    const CodeSides table(c);
    const std::uint8_t* sides = table.data();
    const std::uint32_t last = table.last();
    by_code([=](std::uint16_t code) { return sides[CodeSides::slot(code, last)] != 0; });
  }
}

}  // namespace

bool CodeSides::covers(const SplitCandidate& c) noexcept {
  return c.kind == SplitKind::threshold || c.kind == SplitKind::category_set || c.kind == SplitKind::interval;
}

CodeSides::CodeSides(const SplitCandidate& c) {
  check(covers(c), "code sides of a split not decided by one code");
  const std::uint32_t k = distinct_codes(c);
  last_ = k + 1;
  sides_.resize(static_cast<std::size_t>(last_) + 1);
  sides_[0] = candidate_code_goes_left(c, kMissingCode);
  // Slot s holds code s - 1; the last slot holds code k, and with it every code beyond.
  for (std::uint32_t s = 1; s <= last_; ++s)
    sides_[s] = candidate_code_goes_left(c, static_cast<std::uint16_t>(std::min<std::uint32_t>(s - 1, kMissingCode - 1)));
}

std::size_t partition_rows(std::span<std::uint32_t> rows, const SplitCandidate& c, const BinnedData& binned,
                           std::span<std::uint32_t> buffer, std::vector<std::size_t>& offsets) {
  // One pass over the rows: each fixed chunk keeps its left rows at its front and puts its right
  // rows in its stretch of the buffer (a pure function of the rows, in parallel). A prefix sum
  // over the chunks' left counts gives every chunk its two places in the result: the left rows
  // move toward the front chunk by chunk, then the right rows come from the buffer behind them.
  // Left rows, then right rows, each in their incoming order: the layout depends on the sides
  // alone.
  const std::size_t n = rows.size();
  if (buffer.size() < n) fail("partition buffer shorter than the rows");
  const std::size_t chunks = chunk_count(n, kPartitionChunk);
  offsets.assign(chunks + 1, 0);
  std::uint32_t* out = rows.data();
  std::uint32_t* right = buffer.data();
  split_chunks(out, n, right, offsets, c, binned);
  for (std::size_t ch = 0; ch < chunks; ++ch) offsets[ch + 1] += offsets[ch];
  const std::size_t m = offsets[chunks];
  // In chunk order: a chunk's left rows land at or before their own places and after those of
  // the chunks before it, so no row that has yet to move is overwritten.
  for (std::size_t ch = 1; ch < chunks; ++ch) {
    const std::size_t lo = ch * kPartitionChunk, before = offsets[ch];
    if (before != lo) std::copy(out + lo, out + lo + (offsets[ch + 1] - before), out + before);
  }
  parallel_chunks(
      n, kPartitionChunk,
      [&](std::size_t lo, std::size_t hi) {
        const std::size_t ch = lo / kPartitionChunk;
        const std::size_t before = offsets[ch], k = offsets[ch + 1] - before;
        std::copy(right + lo, right + lo + (hi - lo - k), out + m + (lo - before));
      },
      kPartitionChunk);
  return m;
}

std::size_t partition_rows(std::span<std::uint32_t> rows, const SplitCandidate& c, const BinnedData& binned,
                           PartitionScratch& scratch) {
  scratch.moved.resize(rows.size());
  return partition_rows(rows, c, binned, scratch.moved, scratch.offsets);
}

std::size_t partition_rows(std::span<std::uint32_t> rows, const SplitCandidate& c, const BinnedData& binned) {
  PartitionScratch scratch;
  return partition_rows(rows, c, binned, scratch);
}

}  // namespace quorvel
