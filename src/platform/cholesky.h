#pragma once
// Dense Cholesky solves of small symmetric positive-definite systems A x = b (A row-major k x k,
// only its lower triangle and diagonal read).
#include <algorithm>
#include <cmath>
#include <cstddef>

namespace quorvel {

namespace detail {

// The factorisation and both substitutions for a compile-time K (KT > 0) or the runtime one.
template <std::size_t KT>
inline bool cholesky_kernel(std::size_t k_runtime, const double* a, const double* b, double* l, double* x) {
  const std::size_t k = KT == 0 ? k_runtime : KT;
  for (std::size_t i = 0; i < k; ++i) {
    double d = a[i * k + i];
    for (std::size_t j = 0; j < i; ++j) d -= l[i * k + j] * l[i * k + j];
    if (!(d > 1e-30)) {
      std::fill_n(x, k, 0.0);
      return false;
    }
    const double lii = std::sqrt(d);
    l[i * k + i] = lii;
    for (std::size_t r = i + 1; r < k; ++r) {
      double v = a[r * k + i];
      for (std::size_t j = 0; j < i; ++j) v -= l[r * k + j] * l[i * k + j];
      l[r * k + i] = v / lii;
    }
  }
  // Forward into x, then backward in place.
  for (std::size_t r = 0; r < k; ++r) {
    double v = b[r];
    for (std::size_t j = 0; j < r; ++j) v -= l[r * k + j] * x[j];
    x[r] = v / l[r * k + r];
  }
  for (std::size_t r = k; r-- > 0;) {
    double v = x[r];
    for (std::size_t j = r + 1; j < k; ++j) v -= l[j * k + r] * x[j];
    x[r] = v / l[r * k + r];
  }
  return true;
}

}  // namespace detail

// Solves A x = b with `l` (k x k) as the factor's storage; a pivot not above 1e-30 (or NaN) fails
// with x all zeros. Small k are unrolled at compile time; the arithmetic is the same for every k.
inline bool dense_cholesky_solve(std::size_t k, const double* a, const double* b, double* l, double* x) {
  switch (k) {
    case 3: return detail::cholesky_kernel<3>(k, a, b, l, x);
    case 4: return detail::cholesky_kernel<4>(k, a, b, l, x);
    case 5: return detail::cholesky_kernel<5>(k, a, b, l, x);
    case 6: return detail::cholesky_kernel<6>(k, a, b, l, x);
    case 7: return detail::cholesky_kernel<7>(k, a, b, l, x);
    case 8: return detail::cholesky_kernel<8>(k, a, b, l, x);
    default: return detail::cholesky_kernel<0>(k, a, b, l, x);
  }
}

}  // namespace quorvel
