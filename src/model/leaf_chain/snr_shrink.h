#pragma once
// Shrinking a tree's leaves by the signal-to-noise ratio of per-row values in each leaf.
#include <cstdint>
#include <span>

#include "tree/binning/binned_data.h"
#include "tree/decision_tree.h"

namespace quorvel {

// Each leaf with at least 2 listed rows times (m^2 / (var / N + m^2))^power, m and var the mean
// and spread of x over its rows; only the value, not its terms or lookup. Nothing when power <= 0.
void shrink_leaves_by_snr(DecisionTree& tree, const BinnedData& data, std::span<const double> x,
                          std::span<const std::uint32_t> rows, double power);

}  // namespace quorvel
