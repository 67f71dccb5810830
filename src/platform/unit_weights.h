#pragma once
// Row weights in units of their mean positive weight, so that a weighted mass reads as a row
// count whatever the scale of the weights.
#include <cstddef>
#include <span>
#include <vector>

namespace quorvel {

// Each positive, finite weight divided by the mean of those weights (exactly 1 when those weights
// are all equal); every other weight becomes 0.
// Weights whose sum overflows are first scaled down by a power of 2, so any finite weights give
// their ratios, as the same weights 2^k times smaller do. Empty stays empty; all 0 when no weight is positive.
std::vector<double> unit_weights(std::span<const double> weights, std::size_t n_rows);

}  // namespace quorvel
