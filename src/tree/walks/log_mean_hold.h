#pragma once
// A log-mean ("poisson") tree's outputs held at their rows' own optimum: every unit that gives
// rows one value (a leaf, a lookup cell) or a value about a constant (a leaf with slopes) steps up
// no further than log(1 - G/H) of the rows it holds (bound_log_mean in tree/splits/split_gain.h).
#include <cstdint>
#include <span>

#include "tree/binning/binned_data.h"
#include "tree/decision_tree.h"

namespace quorvel {

// Holds every leaf of `tree` at the optimum of the listed rows it holds, with gradients `grad`
// and hessians `hess` taken at the scores the tree steps from (weights already in them):
// - a plain leaf: its value, from its rows' sums;
// - a lookup cell: its value, from the rows that read it; a cell no listed row reads, and the
//   table's default, from the leaf's rows;
// - a leaf with slopes: the hessian-weighted mean of its rows' outputs, by moving its constant.
// Down-steps are left alone. A tree of plain leaves walks no row when `leaf_grad` / `leaf_hess`
// (per node, over the same rows) give its sums; empty, every leaf is summed from its rows.
void hold_log_mean_outputs(DecisionTree& tree, const BinnedData& data, std::span<const std::uint32_t> rows,
                           std::span<const double> grad, std::span<const double> hess,
                           std::span<const double> leaf_grad, std::span<const double> leaf_hess);

}  // namespace quorvel
