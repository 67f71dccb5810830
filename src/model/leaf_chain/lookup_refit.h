#pragma once
// Re-estimation of the leaves that hold a categorical lookup, and of every cell of the lookup,
// from a row list (an honest tree's held-out rows, or the rows of a tree whose grower built its
// cells on other vectors).
#include <cstdint>
#include <span>

#include "tree/binning/binned_data.h"
#include "tree/decision_tree.h"

namespace quorvel {

// For every node with a categorical lookup (the tree keeps one lookup entry per node): the value
// w = -G / (H + lambda + lambda / sqrt(n)) from its n listed rows (its current value without rows
// or hessian), then every cell with hessian at least `min_cell_hess` its own Newton value, shrunk
// toward w by `smooth` when that is positive; on a table of more than kCatFewLevels such cells, by
// the strength the node's cells show (read_cell_spread) where that is larger (all of them at w
// where the cells spread no more than noise). Other cells, and the default, take w. Nodes without
// a lookup or with a numeric one are left alone. A cell whose denominator is zero or not finite
// keeps w. With `rate` > 0 the leaf's and the cells' own values are the damped steps of
// damped_newton_step with that rate in place of the Newton steps.
void refit_leaves_and_lookups(DecisionTree& tree, const BinnedData& binned, std::span<const double> grad,
                              std::span<const double> hess, std::span<const std::uint32_t> rows, double lambda,
                              double smooth, double min_cell_hess, std::span<const std::uint32_t> leaf_ids = {},
                              double rate = 0.0);

}  // namespace quorvel
