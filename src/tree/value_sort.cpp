#include "tree/value_sort.h"

#include <algorithm>
#include <bit>
#include <cstddef>

namespace quorvel {

namespace {

constexpr std::uint64_t kSign = std::uint64_t{1} << 63;

// Unsigned key whose order is the numeric order; both zeros map to the key of +0.0.
inline std::uint64_t order_key(double x) noexcept {
  const std::uint64_t bits = x == 0.0 ? 0 : std::bit_cast<std::uint64_t>(x);
  return (bits & kSign) ? ~bits : (bits | kSign);
}

inline double from_key(std::uint64_t k) noexcept {
  return std::bit_cast<double>((k & kSign) ? (k ^ kSign) : ~k);
}

constexpr std::size_t kRadixBelow = 256;

}  // namespace

void sort_values_stable(std::vector<double>& v, std::vector<std::uint64_t>& scratch) {
  const std::size_t n = v.size();
  if (n < kRadixBelow) {
    std::stable_sort(v.begin(), v.end());
    return;
  }
  scratch.resize(2 * n);
  std::uint64_t* keys = scratch.data();
  std::uint64_t* tmp = scratch.data() + n;
  for (std::size_t i = 0; i < n; ++i) keys[i] = order_key(v[i]);

  // 11-bit digits: six passes, each histogram small enough for L1. One counting pass for all.
  constexpr int kBits = 11, kDigits = 6;
  constexpr std::size_t kBuckets = std::size_t{1} << kBits;
  std::vector<std::size_t> counts(kDigits * kBuckets, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t k = keys[i];
    for (int d = 0; d < kDigits; ++d) ++counts[d * kBuckets + ((k >> (kBits * d)) & (kBuckets - 1))];
  }
  for (int d = 0; d < kDigits; ++d) {
    std::size_t* c = counts.data() + d * kBuckets;
    if (std::find(c, c + kBuckets, n) != c + kBuckets) continue;  // every key shares this digit
    std::size_t sum = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) {
      const std::size_t here = c[b];
      c[b] = sum;
      sum += here;
    }
    const int shift = kBits * d;
    for (std::size_t i = 0; i < n; ++i) tmp[c[(keys[i] >> shift) & (kBuckets - 1)]++] = keys[i];
    std::swap(keys, tmp);
  }

  // Zeros lost their sign in the keys: write them back in input order.
  std::size_t zeros = 0;
  for (std::size_t i = 0; i < n; ++i) zeros += v[i] == 0.0;
  std::size_t zero_at = n;
  if (zeros != 0) {
    const std::uint64_t zero_key = order_key(0.0);
    zero_at = static_cast<std::size_t>(std::lower_bound(keys, keys + n, zero_key) - keys);
    std::size_t w = zero_at;
    for (std::size_t i = 0; i < n; ++i)
      if (v[i] == 0.0) tmp[w++ - zero_at] = std::bit_cast<std::uint64_t>(v[i]);
  }
  for (std::size_t i = 0; i < n; ++i) v[i] = from_key(keys[i]);
  for (std::size_t j = 0; j < zeros; ++j) v[zero_at + j] = std::bit_cast<double>(tmp[j]);
}

}  // namespace quorvel
