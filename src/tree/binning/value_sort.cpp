#include "tree/binning/value_sort.h"

#include <algorithm>

#include "platform/parallel.h"

namespace quorvel {

namespace {

constexpr std::size_t kRadixBelow = 256;

// Long arrays: the same digits, each pass counted and scattered by fixed chunks side by side.
// A key's place depends on its digit and on the keys before it, so the result is that of the
// sequential sort whatever the thread count.
constexpr std::size_t kParallelRadixFrom = std::size_t{1} << 21;
constexpr std::size_t kRadixChunk = std::size_t{1} << 18;

template <class Key>
Key* parallel_radix_sort(Key* keys, Key* tmp, std::size_t n) {
  constexpr int kBits = 11, kDigits = (8 * sizeof(Key) + kBits - 1) / kBits;
  constexpr std::size_t kBuckets = std::size_t{1} << kBits;
  const std::size_t chunks = chunk_count(n, kRadixChunk);
  std::vector<std::size_t> counts(chunks * kBuckets);
  for (int d = 0; d < kDigits; ++d) {
    const int shift = kBits * d;
    std::fill(counts.begin(), counts.end(), 0);
    parallel_chunks(n, kRadixChunk, [&](std::size_t b, std::size_t e) {
      std::size_t* c = counts.data() + (b / kRadixChunk) * kBuckets;
      for (std::size_t i = b; i < e; ++i) ++c[(keys[i] >> shift) & (kBuckets - 1)];
    });
    // Bucket by bucket, chunk by chunk: each chunk's first slot in every bucket.
    std::size_t sum = 0;
    bool shared = false;
    for (std::size_t bucket = 0; bucket < kBuckets && !shared; ++bucket) {
      std::size_t in_bucket = 0;
      for (std::size_t c = 0; c < chunks; ++c) {
        const std::size_t here = counts[c * kBuckets + bucket];
        counts[c * kBuckets + bucket] = sum;
        sum += here;
        in_bucket += here;
      }
      shared = in_bucket == n;
    }
    if (shared) continue;  // every key shares this digit
    parallel_chunks(n, kRadixChunk, [&](std::size_t b, std::size_t e) {
      std::size_t* next = counts.data() + (b / kRadixChunk) * kBuckets;
      for (std::size_t i = b; i < e; ++i) tmp[next[(keys[i] >> shift) & (kBuckets - 1)]++] = keys[i];
    });
    std::swap(keys, tmp);
  }
  return keys;
}

// LSD radix sort in 11-bit digits, each histogram small enough for L1; one counting pass for all
// digits, and a digit every key shares is skipped.
template <class Key>
Key* radix_sort(Key* keys, Key* tmp, std::size_t n) {
  if (n < kRadixBelow) {
    std::sort(keys, keys + n);
    return keys;
  }
  if (n >= kParallelRadixFrom) return parallel_radix_sort(keys, tmp, n);
  constexpr int kBits = 11, kDigits = (8 * sizeof(Key) + kBits - 1) / kBits;
  constexpr std::size_t kBuckets = std::size_t{1} << kBits;
  std::vector<std::size_t> counts(kDigits * kBuckets, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const Key k = keys[i];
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
  return keys;
}

}  // namespace

std::uint64_t* sort_order_keys(std::uint64_t* keys, std::uint64_t* tmp, std::size_t n) {
  return radix_sort(keys, tmp, n);
}

std::uint32_t* sort_order_keys(std::uint32_t* keys, std::uint32_t* tmp, std::size_t n) {
  return radix_sort(keys, tmp, n);
}

void sort_values_stable(std::vector<double>& v, std::vector<std::uint64_t>& scratch) {
  const std::size_t n = v.size();
  if (n < kRadixBelow) {
    std::stable_sort(v.begin(), v.end());
    return;
  }
  scratch.resize(2 * n);
  for (std::size_t i = 0; i < n; ++i) scratch[i] = order_key(v[i]);
  const std::uint64_t* keys = sort_order_keys(scratch.data(), scratch.data() + n, n);
  std::uint64_t* spare = keys == scratch.data() ? scratch.data() + n : scratch.data();

  // Zeros lost their sign in the keys: write them back in input order.
  std::size_t zeros = 0;
  for (std::size_t i = 0; i < n; ++i) zeros += v[i] == 0.0;
  std::size_t zero_at = n;
  if (zeros != 0) {
    zero_at = static_cast<std::size_t>(std::lower_bound(keys, keys + n, order_key(0.0)) - keys);
    std::size_t w = 0;
    for (std::size_t i = 0; i < n; ++i)
      if (v[i] == 0.0) spare[w++] = std::bit_cast<std::uint64_t>(v[i]);
  }
  for (std::size_t i = 0; i < n; ++i) v[i] = value_of_key(keys[i]);
  for (std::size_t j = 0; j < zeros; ++j) v[zero_at + j] = std::bit_cast<double>(spare[j]);
}

}  // namespace quorvel
