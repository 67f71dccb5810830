#include "platform/unit_weights.h"

#include <algorithm>
#include <cmath>

namespace quorvel {

std::vector<double> unit_weights(std::span<const double> weights, std::size_t n_rows) {
  if (weights.empty()) return {};
  const auto usable = [](double w) { return w > 0.0 && std::isfinite(w); };
  double total = 0.0;
  std::size_t positive = 0;
  for (std::size_t r = 0; r < n_rows; ++r)
    if (usable(weights[r])) {
      total += weights[r];
      ++positive;
    }
  std::vector<double> out(n_rows, 0.0);
  if (positive == 0) return out;
  // Equal weights are no weights: each usable row weighs exactly 1, not the quotient of its
  // weight by a rounded mean, which can fall an ulp short of 1 (and a one-row child under a
  // min_child_weight of 1).
  double first = 0.0;
  for (std::size_t r = 0; r < n_rows && first == 0.0; ++r)
    if (usable(weights[r])) first = weights[r];
  bool equal = true;
  for (std::size_t r = 0; r < n_rows && equal; ++r) equal = !usable(weights[r]) || weights[r] == first;
  if (equal) {
    for (std::size_t r = 0; r < n_rows; ++r) out[r] = usable(weights[r]) ? 1.0 : 0.0;
    return out;
  }
  const double count = static_cast<double>(positive);
  if (std::isfinite(total)) {
    const double unit = total / count;
    for (std::size_t r = 0; r < n_rows; ++r) out[r] = usable(weights[r]) ? weights[r] / unit : 0.0;
    return out;
  }
  // Weights whose sum overflows are first scaled by the power of 2 that brings the largest below
  // 1: their sum is then at most the row count, and, a power of 2 being exact, the units are those
  // the weights 2^k times smaller give (but for a weight that the scaling takes below the normal
  // floats, some 1e-308 of the largest, which keeps fewer bits).
  double largest = 0.0;
  for (std::size_t r = 0; r < n_rows; ++r)
    if (usable(weights[r])) largest = std::max(largest, weights[r]);
  int exponent = 0;
  std::frexp(largest, &exponent);
  const double scale = std::ldexp(1.0, -exponent);
  double scaled_total = 0.0;
  for (std::size_t r = 0; r < n_rows; ++r)
    if (usable(weights[r])) scaled_total += weights[r] * scale;
  const double unit = scaled_total / count;
  for (std::size_t r = 0; r < n_rows; ++r) out[r] = usable(weights[r]) ? weights[r] * scale / unit : 0.0;
  return out;
}

}  // namespace quorvel
