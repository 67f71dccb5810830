#pragma once
// Shrinkage of a finished tree toward its ancestors (by each node's support) and of its leaves
// toward zero by the signal-to-noise ratio of per-row values.
#include <cstdint>
#include <span>

#include "tree/binning/binned_data.h"
#include "tree/decision_tree.h"

namespace quorvel {

// Pulls every node of the subtree at `node` toward its parent's already shrunk value: a node of
// n rows and hessian mass H deviating by d from its parent keeps the fraction
// n / (c / (1 + min(z, 12)) + n) of d, z = sqrt(max(H, n / 4) d^2 / unit) (unit: the fit's label
// noise unit, so that z counts standard errors for labels of any scale); a node without rows takes
// its parent's value, the root keeps its own. A leaf's lookup cells move with its value and its slopes
// scale by the same fraction. `parent_value` is ignored for the root. Walks with its own stack:
// a leaf-wise tree can be thousands of levels deep.
void shrink_hierarchical(DecisionTree& tree, std::size_t node, double parent_value, double c, double unit);

// Each leaf reached by at least two listed rows scales its value by ratio^power, ratio =
// min(1, m^2 / (var / N + m^2)) for the mean m and variance var of the rows' values x. Nothing
// when power <= 0.
void shrink_leaves_by_snr(DecisionTree& tree, const BinnedData& binned, std::span<const double> x,
                          std::span<const std::uint32_t> rows, double power);

}  // namespace quorvel
