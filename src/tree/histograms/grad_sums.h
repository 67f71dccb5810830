#pragma once
// Gradient and hessian sums over a row list. The summation order is fixed (four lanes, then
// (s2 + s3) + (s0 + s1), then the tail in order) because it sets the last bits of every leaf
// value; every grower and leaf refit uses this one kernel.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "platform/failure.h"

namespace quorvel {

struct GradHessSum {
  double grad = 0.0;
  double hess = 0.0;
  bool operator==(const GradHessSum&) const = default;
};

inline GradHessSum sum_grad_hess(std::span<const double> grad, std::span<const double> hess,
                                 std::span<const std::uint32_t> rows) {
  const std::size_t limit = grad.size() < hess.size() ? grad.size() : hess.size();
  const std::size_t n = rows.size();
  const std::uint32_t* r = rows.data();
  double g0 = 0.0, g1 = 0.0, g2 = 0.0, g3 = 0.0;
  double h0 = 0.0, h1 = 0.0, h2 = 0.0, h3 = 0.0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const std::uint32_t a = r[i], b = r[i + 1], c = r[i + 2], d = r[i + 3];
    if (a >= limit || b >= limit || c >= limit || d >= limit) [[unlikely]] {
      for (std::size_t k = i; k < i + 4; ++k)
        if (r[k] >= limit) fail_index(r[k], limit);
    }
    g0 += grad[a]; h0 += hess[a];
    g1 += grad[b]; h1 += hess[b];
    g2 += grad[c]; h2 += hess[c];
    g3 += grad[d]; h3 += hess[d];
  }
  double g = (g2 + g3) + (g0 + g1);
  double h = (h2 + h3) + (h0 + h1);
  for (; i < n; ++i) {
    if (r[i] >= limit) fail_index(r[i], limit);
    g += grad[r[i]];
    h += hess[r[i]];
  }
  return {g, h};
}

}  // namespace quorvel
