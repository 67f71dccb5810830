#pragma once
// Per-leaf lookup tables of symmetric trees: each leaf reached by at least two rows may take a
// table of values by the categories of one categorical feature, the one whose categories split
// the leaf's rows with the largest gain (on more than kCatFewLevels categories, the gain kept once
// its cells are shrunk), charged gamma per square root of the categories used.
#include <cstdint>
#include <span>

#include "tree/binning/binned_data.h"
#include "tree/decision_tree.h"

namespace quorvel {

// A category takes part when its rows' hessian sum is positive and not below min_child_weight;
// its cell is the Newton value of its rows, pulled toward the leaf value with weight `smooth` (on
// more than kCatFewLevels categories, the strength the leaf's cells show, read_cell_spread, where
// larger).
// Cells of other categories hold the leaf value. Leaves without a table keep what they had.
void fit_leaf_cat_lookups(DecisionTree& tree, const BinnedData& binned, std::span<const double> grad,
                          std::span<const double> hess, std::span<const std::uint32_t> rows, double lambda,
                          double gamma, double min_child_weight, double smooth);

}  // namespace quorvel
