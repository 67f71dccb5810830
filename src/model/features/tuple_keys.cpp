/*
 * Reduces the chosen columns of a row to one 64-bit hash that serves as its group key. Each value
 * is rounded to an integer and folded into a running state, so the order of the columns matters,
 * and 2.4 and 2 give the same key. hash_tuple_keys checks the columns and the matrix size once,
 * since tuple_key itself indexes the row unchecked.
 */
#include "model/features/tuple_keys.h"

#include <cmath>
#include <limits>

#include "platform/failure.h"

namespace quorvel {
namespace {

constexpr std::uint64_t kSeed = 0x517CC1B7ull;
constexpr std::uint64_t kEmptyTupleKey = 0x28BE60DBull;
constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;

// Rounded half away from zero, then saturated to int64; the upper bound is the largest double
// below 2^63, so 2^63 itself saturates instead of overflowing the conversion.
std::int64_t rounded_component(double v) noexcept {
  const double r = std::round(v);
  if (r > 9223372036854774784.0) return std::numeric_limits<std::int64_t>::max();
  if (r < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

}  // namespace

std::uint64_t tuple_key(const double* row, std::span<const std::uint64_t> cols) noexcept {
  if (cols.empty()) return kEmptyTupleKey;
  std::uint64_t h = kSeed;
  for (const std::uint64_t c : cols) {
    const double v = row[c];
    if (!std::isfinite(v)) return kMissingTupleKey;
    h ^= static_cast<std::uint64_t>(rounded_component(v)) * kGolden;
    h ^= h >> 30;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 27;
    h *= 0x94D049BB133111EBull;
    h ^= h >> 31;
  }
  // The shift clears the top bit, the one kMissingTupleKey has set.
  return h >> 1;
}

std::vector<std::uint64_t> hash_tuple_keys(std::span<const double> x, std::size_t n_rows, std::size_t n_features,
                                           std::span<const std::uint64_t> cols) {
  for (const std::uint64_t c : cols)
    if (c >= n_features) fail_index(c, n_features);
  // Dividing avoids the overflow that n_rows * n_features could reach; the zero test guards the
  // division.
  check(n_rows == 0 || x.size() / n_rows >= n_features, "tuple keys: matrix shorter than n_rows x n_features");
  std::vector<std::uint64_t> keys(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) keys[r] = tuple_key(x.data() + r * n_features, cols);
  return keys;
}

}  // namespace quorvel
