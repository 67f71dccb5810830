#pragma once
// The passes that reshape and refit a finished single-output ensemble, after the round loop and
// its truncation to the best round: leaf re-splitting, backfitting and pruning, then the
// categorical offsets.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <vector>

#include "model/model_record.h"
#include "model/passes/pass_rows.h"
#include "tree/binning/binned_data.h"

namespace quorvel {

// Whether any pass that reads the training start scores runs with these options.
bool post_training_reads_start(const QuorvelModel& model);

// For trees grown on columns whose training values differ from those prediction gives the same
// rows (the out-of-fold fold evidence): each tree in turn, at the scores of the trees before it
// as `rows.data` routes the rows (the codes prediction gives them), keeps every leaf between 0 and
// the Newton step of the rows that reach it there (bound_leaves_by_all_rows; a leaf with terms or
// a lookup scaled as a whole), each row weighed by its sample weight. A leaf fitted to a few rows
// whose fold values set them apart would otherwise move every row prediction sends it, whatever
// their labels.
void bound_trees_as_predicted(QuorvelModel& model, const PassRows& rows, std::span<const double> start);

// "poisson": each tree in turn, at the scores of the trees before it, carries no training row up
// past the largest label of the rows of positive weight (hold_log_mean_below_labels, at the tree's
// step), as no grown tree does: a pass that re-solves or merges leaves (pruning gives a merged
// leaf its children's mean) can lift a row near its count by a value its neighbours earned. A model whose training predictions
// overflow is left as it is, for the fit to refuse.
void hold_trees_below_labels(QuorvelModel& model, const PassRows& rows, std::span<const double> start);

// In this order: n_leaf_splits re-split passes, each followed by one refinement pass; with
// n_refine > 0, n_refine refinement passes and the pruning of every tree; the linear-term check;
// after any of the passes, the "poisson" hold below the largest label; the soft-routing bandwidth; the categorical offsets (which always rewrite cat_offset_maps).
// `start` holds the training rows' start scores as prediction builds them (initial scores,
// vertical prior or base_score); it may be empty when post_training_reads_start is false.
void run_post_training_passes(QuorvelModel& model, const PassRows& rows, std::span<const double> start);

// One re-split pass over every tree, in order: the task's gradients, times the row weights
// (pass_row_weights; empty weighs every row 1), are taken at the scores that hold the tree and
// expanded there (remove_expanded), every leaf with rows is offered one more split on them
// (resplit_leaves), the new leaves hold their contribution per unit of the tree's step, moved
// from the split leaf's value by `share` (blend_new_leaves) and bounded by `bound`
// (bound_new_leaves) and by `share` of the step cap, and the tree's new output goes back in as
// far as it lowers the weighted training loss (pass_training_loss; keep_lowering_resplit). Tree t
// keeps within ceilings[t] leaves (resplit_leaf_ceilings, read before the first pass; empty: no
// ceiling). `poll` is called before every tree, and between the walks over the rows of a tree's
// turn.
void leaf_resplit_pass(QuorvelModel& model, const BinnedData& data, std::span<const double> labels,
                       std::span<const double> start, const std::function<void()>& poll = {},
                       std::span<const double> weights = {}, double share = 1.0,
                       double bound = std::numeric_limits<double>::infinity(),
                       std::span<const std::uint64_t> ceilings = {});

// The largest contribution |tree_step x value| of a leaf of the model: how far one tree of the
// boosted model moves a score. The re-split passes keep their new leaves within it.
double largest_leaf_contribution(const QuorvelModel& model);

// Every node value from `first` on (the leaves a re-split appended) taken into
// [-bound / |step|, bound / |step|]: no new leaf moves a score further than `bound`. Nothing for a
// step of 0 or a bound that is not finite. A leaf solved from a hessian sum near zero (rows the
// model already fits with confidence, or a ridge of 0) would otherwise move by a near-infinite step.
void bound_new_leaves(DecisionTree& tree, std::size_t first, double step, double bound);

// What a re-split of one tree keeps: `tree` holds the split tree (its new leaves from `first` on,
// at their full move from the split leaf's value), `before` the tree as it was, and `loss` the
// training loss of the model with a given version of the tree in it. The new leaves are tried at
// their full move and at 1/2, 1/4 and 1/8 of it (blend_new_leaves); the first version whose loss
// is no higher than `base` (the model's loss with `before`) stays, and when none is, the tree goes
// back to `before`. Returns the loss of the tree kept. The losses of a convex task are convex in
// the move, so a smaller move is tried only where the larger one went past the optimum.
double keep_lowering_resplit(DecisionTree& tree, const DecisionTree& before, std::size_t first, double base,
                             const std::function<double(const DecisionTree&)>& loss);

// A tree of a round of M trees carries 1 / M of the round's step (member_share): the leaves a
// re-split appended from node `first` on (solved as a whole contribution) become their parent's
// value plus `share` of the way from it to their solved value. Nothing when share >= 1.
void blend_new_leaves(DecisionTree& tree, std::size_t first, double share);

}  // namespace quorvel
