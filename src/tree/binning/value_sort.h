#pragma once
// Sorting doubles through order-preserving u64 keys (LSD radix, linear time).
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvel {

inline constexpr std::uint64_t kKeySign = std::uint64_t{1} << 63;

// Unsigned key whose order is the numeric order of non-NaN doubles; both zeros map to the key
// of +0.0. Every other non-NaN value decodes back to itself with value_of_key.
inline std::uint64_t order_key(double x) noexcept {
  const std::uint64_t bits = x == 0.0 ? 0 : std::bit_cast<std::uint64_t>(x);
  return (bits & kKeySign) ? ~bits : (bits | kKeySign);
}

inline double value_of_key(std::uint64_t k) noexcept {
  return std::bit_cast<double>((k & kKeySign) ? (k ^ kKeySign) : ~k);
}

// Sorts the n keys ascending, with tmp (n entries) as scratch; returns the array holding the
// result (keys or tmp). The 32-bit form sorts the top halves of keys.
std::uint64_t* sort_order_keys(std::uint64_t* keys, std::uint64_t* tmp, std::size_t n);
std::uint32_t* sort_order_keys(std::uint32_t* keys, std::uint32_t* tmp, std::size_t n);

// Sorts v ascending by `<`; equal values keep their input order. v must hold no NaN.
// `scratch` is reused between calls to avoid reallocation.
void sort_values_stable(std::vector<double>& v, std::vector<std::uint64_t>& scratch);

}  // namespace quorvel
