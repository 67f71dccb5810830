#pragma once
// Refits that revisit every stored class tree in turn: each tree is taken out of the scores,
// its class's gradients are computed from the rest of the ensemble and its leaves fitted again.
#include "model/multiclass/multiclass_run.h"

namespace quorvel {

// Every refine_every rounds: each stored tree, in order, refitted against the training scores
// of all the others (label smoothing and class weights as in training), blended with its old
// values by refine_alpha, shrunk by row count when the run shrinks class trees; the training
// scores follow each tree's change. The evaluation scores keep the old contributions until
// rebuild_eval_scores.
void periodic_class_refit(MulticlassRun& run);

// After a refit, with an evaluation set: the evaluation scores rebuilt from their start scores
// (class-major) and the trees as they now are, each adding learning_rate x
// multiclass_tree_lr_scale x its weight x its output to its class, as prediction does.
void rebuild_eval_scores(MulticlassRun& run, const std::vector<std::vector<double>>& eval_start);

// After training, once per n_leaf_splits: every stored tree in order gets its leaves split again
// (resplit_leaves) on the plain softmax gradient of its class (no label smoothing, no class
// weights), computed from the scores of all the other trees. The scores start where prediction
// starts, at `start` (class-major: the initial scores when given, else the class base scores),
// and every tree adds learning_rate x trees' scale x its weight x its output.
void leaf_resplit_pass(MulticlassRun& run, const std::vector<std::vector<double>>& start);

// n_passes backfitting passes over every stored tree, in order: each plain leaf's value and the
// terms of the leaf-term layout (linear-leaf terms only, LeafTermUse::multiclass) are taken out of
// its class's scores (which start at `start` and weigh each tree as prediction does), re-solved
// with resolve_tree_leaves on the plain softmax gradient over the rows not marked in-sample for
// the tree, blended with the old value and slopes by refine_alpha, and put back. Lookup cells and
// the terms the layout does not own stay as they are and stay in the scores.
void refine_trees_multiclass(MulticlassRun& run, const std::vector<std::vector<double>>& start,
                             std::uint64_t n_passes);

// After the loop and its truncation: n_leaf_splits re-split passes, each followed by one
// backfitting pass; with n_refine > 0, n_refine backfitting passes and the pruning of every tree.
void after_training_passes(MulticlassRun& run);

}  // namespace quorvel
