#pragma once
// Refits that revisit every stored class tree in turn: each tree is taken out of the scores,
// its class's gradients are computed from the rest of the ensemble and its leaves fitted again.
#include <cstdint>
#include <limits>
#include <span>

#include "model/multiclass/multiclass_run.h"

namespace quorvel {

// The class scores prediction gives the training rows: `start` (class-major) and every stored
// tree at its step; a Ctrl-C between trees stops it (FitInterrupted).
std::vector<std::vector<double>> class_scores(const MulticlassRun& run, const std::vector<std::vector<double>>& start);

// Every refine_every rounds: each stored tree, in order, takes a step of its leaves
// (step_leaves_l1) on its class's gradient at the training scores that hold it (label smoothing
// and class weights as in training), shrunk by row count when the run shrinks class trees and
// scaled by refine_alpha; the training scores follow each tree's change. The evaluation scores
// keep the old contributions until rebuild_eval_scores.
void periodic_class_refit(MulticlassRun& run);

// After a refit, with an evaluation set: the evaluation scores rebuilt from their start scores
// (class-major) and the trees as they now are, each adding learning_rate x
// multiclass_tree_lr_scale x its weight x its output to its class, as prediction does.
void rebuild_eval_scores(MulticlassRun& run, const std::vector<std::vector<double>>& eval_start);

// After training, once per n_leaf_splits: every stored tree in order gets its leaves split again
// (resplit_leaves) on the plain softmax gradient of its class (no label smoothing, no class
// weights), expanded at the scores that hold the tree (remove_expanded); the new leaves hold their
// contribution per unit of the tree's step. The scores start where prediction starts, at `start`
// (class-major: the initial scores when given, else the class base scores), and every tree adds
// learning_rate x trees' scale x its weight x its output. No new leaf moves a score further than
// `bound` (bound_new_leaves), and each tree keeps its split only as far as it lowers the softmax
// cross-entropy of the training rows (keep_lowering_resplit). Tree t keeps within ceilings[t]
// leaves (resplit_leaf_ceilings; empty: no ceiling).
void leaf_resplit_pass(MulticlassRun& run, const std::vector<std::vector<double>>& start,
                       double bound = std::numeric_limits<double>::infinity(),
                       std::span<const std::uint64_t> ceilings = {});

// n_passes backfitting passes over every stored tree, in order: each plain leaf's value and the
// terms of the leaf-term layout (linear-leaf terms only, LeafTermUse::multiclass) move by
// refine_alpha (taken in [0, 1]) / n_passes times the Newton step resolve_tree_leaves solves from the plain softmax
// gradient of the tree's class at the scores that hold it (which start at `start` and weigh each
// tree as prediction does), over the rows not marked in-sample for the tree; the step enters at the
// tree's own step, as in step_leaves_l1, so that the passes of a call together move each tree about
// as far as a boosting round with its structure would. A move that would raise the softmax loss of
// the training rows is halved until it does not (at most 11 times; then the tree keeps its leaves),
// so no pass raises that loss. Lookup cells and the terms the layout does not own stay as they
// are and stay in the scores.
void refine_trees_multiclass(MulticlassRun& run, const std::vector<std::vector<double>>& start,
                             std::uint64_t n_passes);

// Each stored tree in order keeps every leaf between 0 and the Newton step of its class's
// gradient over the training rows `run.data` sends the leaf (bound_leaves_by_all_rows; a leaf
// whose output varies with the row is scaled whole). The gradients are those of the softmax of
// the class scores that start at `start` (class-major) and take every earlier tree as prediction
// does, taken once per round of K x trees-per-class trees as training takes them (label smoothing
// and class weights as in training).
void bound_class_trees(MulticlassRun& run, const std::vector<std::vector<double>>& start);

// After the loop and its truncation: n_leaf_splits re-split passes, each followed by one
// backfitting pass; with n_refine > 0, n_refine backfitting passes and the pruning of every tree.
void after_training_passes(MulticlassRun& run);

}  // namespace quorvel
