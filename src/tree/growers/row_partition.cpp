#include "tree/growers/row_partition.h"

#include <algorithm>

#include "platform/failure.h"
#include "platform/parallel.h"
#include "tree/binning/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/splits/split_route.h"

namespace quorvel {

namespace {

constexpr std::size_t kPartitionChunk = 16384;

// One chunk of the partition: the chunk's left rows go to the front of `out` in incoming order,
// its right rows to the back of `out` in reverse order; returns the number of left rows.
template <class GoesLeft>
std::size_t split_chunk(const std::uint32_t* in, std::size_t n, std::uint32_t* out, GoesLeft&& goes_left) {
  std::size_t l = 0, back = n - 1;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t row = in[i];
    const bool go_left = goes_left(i, row);
    // Both slots are written and only one index moves: no branch on the side. Until the last
    // row, l <= back, so neither write lands on a row already placed.
    out[l] = row;
    out[back] = row;
    l += go_left;
    back -= !go_left;
  }
  return l;
}

// Splits the chunks of `in` into `sorted` by a rule on the candidate's column alone (a bin
// threshold, a category set or a bin interval), read straight from the column with prefetching
// instead of asking split_goes_left row by row; `goes_left(code)` decides the present codes.
// Each chunk's left count lands in offsets[chunk + 1].
template <class CodeGoesLeft>
void split_chunks_by_column(const std::uint32_t* in, std::size_t n, std::uint32_t* sorted,
                            std::vector<std::size_t>& offsets, const SplitCandidate& c, const BinnedData& binned,
                            CodeGoesLeft&& goes_left) {
  if (c.feature >= binned.n_features || binned.bin_indices.size() < (c.feature + 1) * binned.n_rows)
    fail("split feature outside the bin matrix");
  const std::uint16_t* column = binned.column(c.feature);
  const bool missing_left = c.missing_goes_left;
  const std::size_t n_rows = binned.n_rows;
  parallel_chunks(
      n, kPartitionChunk,
      [&](std::size_t lo, std::size_t hi) {
        const std::uint32_t* part = in + lo;
        const std::size_t len = hi - lo;
        offsets[lo / kPartitionChunk + 1] = split_chunk(part, len, sorted + lo, [&](std::size_t i, std::uint32_t r) {
          if (i + 32 < len) __builtin_prefetch(column + part[i + 32]);
          if (r >= n_rows) fail_index(r, n_rows);
          const std::uint16_t code = column[r];
          return code == kMissingCode ? missing_left : goes_left(code);
        });
      },
      kPartitionChunk);
}

}  // namespace

std::size_t partition_rows(std::span<std::uint32_t> rows, const SplitCandidate& c, const BinnedData& binned,
                           std::span<std::uint32_t> buffer, std::vector<std::size_t>& offsets) {
  // Each fixed chunk of rows sorts itself into its stretch of the buffer, left rows first and
  // right rows reversed at the back (a pure function of the rows, in parallel); a prefix sum over
  // the chunks' left counts then gives every chunk its two places in the result, and the rows
  // are copied there. Left rows, then right rows, each in their incoming order: the layout
  // depends on the sides alone.
  const std::size_t n = rows.size();
  if (buffer.size() < n) fail("partition buffer shorter than the rows");
  const std::size_t chunks = chunk_count(n, kPartitionChunk);
  offsets.assign(chunks + 1, 0);
  std::uint32_t* sorted = buffer.data();
  const std::uint32_t* in = rows.data();
  if (c.kind == SplitKind::threshold) {
    const std::uint16_t threshold = c.threshold_bin;
    split_chunks_by_column(in, n, sorted, offsets, c, binned,
                           [threshold](std::uint16_t code) { return threshold_code_goes_left(code, threshold); });
  } else if (c.kind == SplitKind::category_set || c.kind == SplitKind::interval) {
    // A category set and an interval route a present code alike: by its bit in the mask.
    const std::vector<std::uint64_t>& mask = c.cat_left_mask;
    split_chunks_by_column(in, n, sorted, offsets, c, binned,
                           [&mask](std::uint16_t code) { return cat_mask_goes_left(mask, code); });
  } else {
    parallel_chunks(
        n, kPartitionChunk,
        [&](std::size_t lo, std::size_t hi) {
          offsets[lo / kPartitionChunk + 1] = split_chunk(
              in + lo, hi - lo, sorted + lo, [&](std::size_t, std::uint32_t r) { return split_goes_left(c, binned, r); });
        },
        kPartitionChunk);
  }
  for (std::size_t ch = 0; ch < chunks; ++ch) offsets[ch + 1] += offsets[ch];
  const std::size_t m = offsets[chunks];
  std::uint32_t* out = rows.data();
  parallel_chunks(
      n, kPartitionChunk,
      [&](std::size_t lo, std::size_t hi) {
        const std::size_t ch = lo / kPartitionChunk;
        const std::size_t before = offsets[ch], k = offsets[ch + 1] - before;
        std::copy(sorted + lo, sorted + lo + k, out + before);
        std::reverse_copy(sorted + lo + k, sorted + hi, out + m + (lo - before));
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
