#pragma once
// Float-to-integer conversions that saturate (NaN gives 0) instead of the undefined behaviour
// of a plain cast, a total order on doubles for sorts, saturating integer arithmetic, and the
// damped Newton step of one value, and a softplus and a log-sum-exp that cannot overflow.
#include <algorithm>
#include <bit>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace quorvel {

// Truncates toward zero and clamps to I's range; NaN converts to 0.
template <std::integral I>
constexpr I saturating_cast(double x) noexcept {
  if (std::isnan(x)) return 0;
  constexpr double lo = static_cast<double>(std::numeric_limits<I>::min());
  // max + 1 is a power of two; for 64-bit types max rounds up to it already.
  constexpr double hi_excl = static_cast<double>(std::numeric_limits<I>::max()) + 1.0;
  if (x <= lo) return std::numeric_limits<I>::min();
  if (x >= hi_excl) return std::numeric_limits<I>::max();
  return static_cast<I>(x);
}

// Total order of IEEE doubles: -NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN.
constexpr std::int64_t total_order_key(double x) noexcept {
  auto bits = std::bit_cast<std::int64_t>(x);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}
constexpr bool total_less(double a, double b) noexcept { return total_order_key(a) < total_order_key(b); }
constexpr int total_cmp(double a, double b) noexcept {
  const auto ka = total_order_key(a), kb = total_order_key(b);
  return (ka > kb) - (ka < kb);
}

constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}
constexpr std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

// 2^k saturating at 2^63 instead of shifting by 64 or more.
constexpr std::uint64_t saturating_pow2(std::uint64_t k) noexcept {
  return k >= 63 ? (std::uint64_t{1} << 63) : (std::uint64_t{1} << k);
}

// The step of one value from its pull p = -G and curvature d = H (+ ridge) on a loss whose third
// derivative is at most `rate` times its second (logistic losses: 1; Poisson: 1; squared error:
// 0): sign(p) ln(1 + rate |p| / d) / rate, which minimises the loss's upper bound
// G x + d (e^(rate |x|) - rate |x| - 1) / rate^2, so it never raises the loss, and never exceeds
// the Newton step p / d, which it equals at rate 0. Where the curvature of the rows has collapsed
// (a leaf of confident misfits) the Newton step runs off without bound; this one grows as a log.
inline double damped_newton_step(double pull, double curvature, double rate) {
  if (!(rate > 0.0)) return pull / curvature;
  const double size = std::log1p(rate * std::abs(pull) / curvature) / rate;
  return pull < 0.0 ? -size : size;
}

// log(1 + e^x) without overflow for large |x|.
inline double softplus(double x) { return std::max(x, 0.0) + std::log1p(std::exp(-std::abs(x))); }

// log(sum over c < k of e^score(c)), each term shifted by the largest score so none overflows:
// the normaliser of a softmax.
template <class Score>
double log_sum_exp(std::size_t k, Score&& score) {
  double top = -std::numeric_limits<double>::infinity();
  for (std::size_t c = 0; c < k; ++c) top = std::max(top, static_cast<double>(score(c)));
  double sum = 0.0;
  for (std::size_t c = 0; c < k; ++c) sum += std::exp(score(c) - top);
  return top + std::log(sum);
}

}  // namespace quorvel
