/*
 * Turns the listed columns of each row into one int64 key, using one of three loops.
 * column_tuple_keys checks its arguments, converts the column numbers to byte offsets once, then
 * picks the loop from the column count and hash_bins. All three loops pass cells through cell_key
 * first, so 1.2 and 1.9 count as the same value. No state outlives a call, which lets keys from
 * separate calls be compared.
 */
#include "pcf/column_tuple_keys.h"

#include <vector>

#include "platform/failure.h"

namespace quorvel {

namespace {

constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ULL;
constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
constexpr std::uint64_t kBucketSeed = 2655435764ULL;
constexpr std::uint64_t kBucketStep = 2654435761ULL;

// Rows are addressed from the origin each time: with negative strides a running pointer would
// step outside the array after the last row.
const std::byte* row_start(const MatrixView& x, std::size_t r) noexcept {
  return x.origin + static_cast<std::ptrdiff_t>(r) * x.row_stride;
}

void single_column(const MatrixView& x, std::ptrdiff_t offset, std::span<std::int64_t> keys) {
  for (std::size_t r = 0; r < x.rows; ++r) {
    double v;
    std::memcpy(&v, row_start(x, r) + offset, sizeof v);
    keys[r] = cell_key(v);
  }
}

void full_tuple_hash(const MatrixView& x, std::span<const std::ptrdiff_t> offsets, std::span<std::int64_t> keys) {
  std::vector<std::uint64_t> scratch(offsets.size());  // one converted value per listed column, reused
  for (std::size_t r = 0; r < x.rows; ++r) {
    const std::byte* row = row_start(x, r);
    for (std::size_t j = 0; j < offsets.size(); ++j) {
      double v;
      std::memcpy(&v, row + offsets[j], sizeof v);
      scratch[j] = static_cast<std::uint64_t>(cell_key(v));
    }
    std::uint64_t h = kFnvOffset;
    std::uint64_t p = kGolden;
    for (const std::uint64_t k : scratch) {
      // p differs at each position, so the same values in another column order, (1, 2) against (2,
      // 1), feed different words into the hash.
      const std::uint64_t m = splitmix64(p ^ k);
      h = splitmix64((h ^ m) * kFnvPrime);
      p += kGolden;
    }
    // Clearing the top bit keeps the key non-negative once it is signed.
    keys[r] = static_cast<std::int64_t>(h & 0x7fffffffffffffffULL);
  }
}

void bucket_hash(const MatrixView& x, std::span<const std::ptrdiff_t> offsets, std::int64_t hash_bins,
                 std::span<std::int64_t> keys) {
  for (std::size_t r = 0; r < x.rows; ++r) {
    const std::byte* row = row_start(x, r);
    std::uint64_t acc = 0;
    std::uint64_t s = kBucketSeed;
    for (const std::ptrdiff_t off : offsets) {
      double v;
      std::memcpy(&v, row + off, sizeof v);
      // The multiplier s changes with position; with a constant one, XOR would cancel two equal
      // cells and ignore column order.
      acc ^= static_cast<std::uint64_t>(cell_key(v)) * s;
      s += kBucketStep;
    }
    // Truncating remainder of the signed accumulator, moved into [0, hash_bins).
    std::int64_t rem = static_cast<std::int64_t>(acc) % hash_bins;
    // With 5 bins, an accumulator of -7 leaves -2, which becomes bucket 3.
    if (rem < 0) rem += hash_bins;
    keys[r] = rem;
  }
}

}  // namespace

void column_tuple_keys(const MatrixView& x, std::span<const std::uint64_t> cols, std::int64_t hash_bins,
                       std::span<std::int64_t> keys) {
  check(!cols.empty(), "empty column list");
  check(hash_bins >= 0, "negative hash_bins");
  check(keys.size() == x.rows, "key buffer length differs from the row count");
  std::vector<std::ptrdiff_t> offsets;
  offsets.reserve(cols.size());
  for (const std::uint64_t c : cols) {
    if (c >= x.n_features) fail_index(c, x.n_features);
    offsets.push_back(static_cast<std::ptrdiff_t>(c) * x.col_stride);
  }
  if (x.rows == 0) return;
  if (cols.size() == 1) {
    single_column(x, offsets[0], keys);
  } else if (hash_bins == 0) {
    full_tuple_hash(x, offsets, keys);
  } else {
    // hash_bins is at least 1 here, so the remainder never divides by zero.
    bucket_hash(x, offsets, hash_bins, keys);
  }
}

}  // namespace quorvel
