#pragma once
// Lower bound of a value in ascending edges without data-dependent branches: binning calls it
// once per cell, where a mispredicted branch per step would dominate the cost.
#include <cstddef>

namespace quorvel {

// Index of the first edge e[i] with x <= e[i]; m when there is none. NaN gives 0: callers test it first.
inline std::size_t lower_bound_index(const double* e, std::size_t m, double x) noexcept {
  if (m == 0) return 0;
  const double* base = e;
  std::size_t len = m;
  while (len > 1) {
    const std::size_t half = len / 2;
    // A mask instead of a conditional: compilers otherwise emit an unpredictable branch here.
    base += half & (std::size_t{0} - static_cast<std::size_t>(base[half - 1] < x));
    len -= half;
  }
  return static_cast<std::size_t>(base - e) + (*base < x ? 1 : 0);
}

}  // namespace quorvel
