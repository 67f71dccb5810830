#pragma once
// One int64 key per row from a tuple of columns of a float64 matrix. Keys are a pure function of
// the cell values, the column list and hash_bins (no seed), so keys made in separate calls, for
// fit rows and for apply rows, agree.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "platform/numeric.h"

namespace quorvel {

// A float64 matrix read in place through its byte strides, which may be negative, zero or not
// multiples of 8 (a field of a packed record array), so cells are read unaligned.
struct MatrixView {
  const std::byte* origin = nullptr;  // element (0, 0)
  std::size_t rows = 0;
  std::size_t n_features = 0;
  std::ptrdiff_t row_stride = 0;  // bytes
  std::ptrdiff_t col_stride = 0;  // bytes

  double cell(std::size_t r, std::size_t c) const noexcept {
    double v;
    std::memcpy(&v, origin + static_cast<std::ptrdiff_t>(r) * row_stride + static_cast<std::ptrdiff_t>(c) * col_stride,
                sizeof v);
    return v;
  }
};

// A cell as a key component: its integer part, NaN as 0, out-of-range values at the int64 limits.
constexpr std::int64_t cell_key(double x) noexcept { return saturating_cast<std::int64_t>(x); }

// The value splitmix64 returns from state x.
constexpr std::uint64_t splitmix64(std::uint64_t x) noexcept {
  std::uint64_t z = x + 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Fills keys (x.rows entries) by the mode the column count and hash_bins choose: one column gives
// its converted value whatever hash_bins is; two or more give a 63-bit tuple hash (hash_bins 0)
// or a bucket in [0, hash_bins). The caller guarantees a non-empty column list below n_features
// and hash_bins >= 0; a breach is an internal failure.
void column_tuple_keys(const MatrixView& x, std::span<const std::uint64_t> cols, std::int64_t hash_bins,
                       std::span<std::int64_t> keys);

}  // namespace quorvel
