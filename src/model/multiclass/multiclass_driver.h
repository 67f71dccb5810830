#pragma once
// Training of the "multiclass" task: K class score columns boosted together, one tree per class
// (or several) every round, with evaluation, early stopping and truncation by whole rounds.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "model/loop/boosting_loop.h"
#include "model/run/eval_set.h"
#include "tree/binning/binned_data.h"

namespace quorvel {

struct QuorvelModel;

// Trains in place. Before the call `trees` and `tree_in_sample` are empty and
// `class_base_scores` holds the start scores. Sets n_classes, the class layout fields, the
// trees (tree t serves class (t / trees per class) mod K) with weight 1.0 each, best_round and
// feature_usage_ema, and appends one loss per round to val_losses. `init_score` (n_rows x K,
// row-major) and `eval_init_score` (eval rows x K) replace the start scores when their length
// fits and are ignored otherwise. `predicted`: the codes prediction gives the training rows in
// the fold-evidence columns; the n_leaf_splits and n_refine passes read the rows with them.
// Failures inside are internal failures.
void train_multiclass(QuorvelModel& model, BinnedData& data, std::span<const double> labels, std::size_t n_rows,
                      std::size_t n_features, std::uint64_t n_rounds, const EvalSet* eval,
                      const std::vector<double>* init_score, const std::vector<double>* eval_init_score,
                      const InterruptPoll& interrupt = {}, const PredictedEvidenceCodes* predicted = nullptr);

}  // namespace quorvel
