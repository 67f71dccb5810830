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

// Holds every unit of `tree` so that no listed row it steps up is carried past the largest of
// `labels` (the fit's counts) over the rows of positive weight (`weights`, the sample weights;
// empty: every row weighs 1): row i, at score pred[i] and moved by `rate` times the unit's output
// (the learning rate: the tree moves its rows by that part of its values), ends at most at
// log(max label) unless it does not go up. A row of weight 0 takes no part in the fit, so its
// label sets no ceiling; its score is held as any row's the tree moves but its fit did not weigh.
// A unit held at the optimum of all its rows together can still carry one of them that far: a row
// already near its count, among rows far below theirs, takes their step too (a split grown on
// other rows, as an honest tree's are, or one that could not part them keeps them in one leaf).
// - a plain leaf, a lookup cell: its value, at most (log(max label) − max pred) / rate over its
//   rows (0 when a row is past the ceiling already); a cell no listed row reads, and the table's
//   default, from the leaf's rows;
// - a leaf with slopes: its constant moves down as far as its rows' moves need.
// Nothing is walked when no listed row can reach the ceiling. A row's leaf comes from `leaf_ids`
// (as leaf_sums reads them) or a walk; with the column codes set aside only leaves with
// `leaf_ids` given and no cells or slopes are held.
void hold_log_mean_below_labels(DecisionTree& tree, const BinnedData& data, std::span<const std::uint32_t> rows,
                                std::span<const double> pred, std::span<const double> labels,
                                std::span<const double> weights, double rate,
                                std::span<const std::uint32_t> leaf_ids = {});

}  // namespace quorvel
