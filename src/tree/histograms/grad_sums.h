#pragma once
// Gradient and hessian sums over a row list, of one output or of K (multi-output trees). The
// summation order is fixed (four lanes, then (s2 + s3) + (s0 + s1), then the tail in order, per
// output) because it sets the last bits of every leaf value; every grower and leaf refit uses
// this one kernel.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "platform/failure.h"

namespace quorvel {

struct GradHessSum {
  double grad = 0.0;
  double hess = 0.0;
  bool operator==(const GradHessSum&) const = default;
};

namespace grad_sums_detail {

// Four lanes of K running sums: on the stack for a compile-time K, on the heap otherwise.
template <std::size_t KT>
struct Lanes {
  explicit Lanes(std::size_t) {}
  double* data() { return v; }
  double v[4 * KT] = {};
};
template <>
struct Lanes<0> {
  explicit Lanes(std::size_t k) : v(4 * k, 0.0) {}
  double* data() { return v.data(); }
  std::vector<double> v;
};

}  // namespace grad_sums_detail

// Sums of K outputs over n positions: position i reads row row_at(i), output c of row r at
// c * stride + r of grad and hess (class-major). KT is K when it is a compile-time constant,
// else 0 and `k` says it. Every row must be below `limit`, which the caller has checked leaves
// each output's row inside the arrays. Writes g[c], h[c].
template <std::size_t KT, class RowAt>
void sum_outputs(std::size_t n, const RowAt& row_at, const double* grad, const double* hess, std::size_t limit,
                 std::size_t k_runtime, std::size_t stride, double* g, double* h) {
  const std::size_t k = KT == 0 ? k_runtime : KT;
  grad_sums_detail::Lanes<KT> gl(k), hl(k);
  double* lg = gl.data();
  double* lh = hl.data();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const std::size_t a = row_at(i), b = row_at(i + 1), c = row_at(i + 2), d = row_at(i + 3);
    if (a >= limit || b >= limit || c >= limit || d >= limit) [[unlikely]] {
      for (std::size_t j = i; j < i + 4; ++j)
        if (row_at(j) >= limit) fail_index(row_at(j), limit);
    }
    for (std::size_t o = 0; o < k; ++o) {
      const std::size_t off = o * stride;
      lg[o] += grad[off + a]; lh[o] += hess[off + a];
      lg[k + o] += grad[off + b]; lh[k + o] += hess[off + b];
      lg[2 * k + o] += grad[off + c]; lh[2 * k + o] += hess[off + c];
      lg[3 * k + o] += grad[off + d]; lh[3 * k + o] += hess[off + d];
    }
  }
  for (std::size_t o = 0; o < k; ++o) {
    g[o] = (lg[2 * k + o] + lg[3 * k + o]) + (lg[o] + lg[k + o]);
    h[o] = (lh[2 * k + o] + lh[3 * k + o]) + (lh[o] + lh[k + o]);
  }
  for (; i < n; ++i) {
    const std::size_t r = row_at(i);
    if (r >= limit) fail_index(r, limit);
    for (std::size_t o = 0; o < k; ++o) {
      g[o] += grad[o * stride + r];
      h[o] += hess[o * stride + r];
    }
  }
}

// The single-output sums: sum_outputs at K = 1.
inline GradHessSum sum_grad_hess(std::span<const double> grad, std::span<const double> hess,
                                 std::span<const std::uint32_t> rows) {
  const std::size_t limit = grad.size() < hess.size() ? grad.size() : hess.size();
  const std::uint32_t* r = rows.data();
  GradHessSum s;
  sum_outputs<1>(rows.size(), [r](std::size_t i) -> std::size_t { return r[i]; }, grad.data(), hess.data(), limit,
                 1, 0, &s.grad, &s.hess);
  return s;
}

}  // namespace quorvel
