#pragma once
// The single-output boosting loop ("regression", "binary", "poisson", "rank"): set-up, then per
// round schedules, gradients and their modifiers, row and feature sampling, tree growing, the
// leaf post-processing chain, prediction updates, evaluation and early stopping; then the end
// of training (best tree count, truncation). The stages themselves are in stages.h.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "model/features/evidence_stages.h"
#include "model/run/eval_set.h"
#include "model/run/interrupt.h"
#include "tree/binning/binned_data.h"

namespace quorvel {

struct QuorvelModel;

// Whether the trees of a fit read the column codes only where the row-major copy (with a narrow
// column copy for the partitions) can stand in for them: every setting at its default but those
// listed, which bring no other reader of the codes (leaf models, lookups, other split kinds, the
// score column, DART and the passes after training do), no feature walked through the sparse
// index, two features or more. Categorical features are read alike, the held-out rows of their
// arbitrated splits too (their histograms and partitions read the row-major copy).
bool trees_read_codes_by_rows_alone(const QuorvelModel& m, const BinnedData& data);

// Appends trees to model.trees (weights to dart_tree_weights), losses to val_losses, sets
// best_round; may add the score column to `data` and builds its row-major copy. Optional inputs
// are null when absent. `predicted`: the codes prediction gives the training rows in the
// fold-evidence columns, which the trees grew on out-of-fold values; the passes after the rounds
// then read the rows with them (bound_trees_as_predicted first). Failures inside are internal
// failures.
void train_single_output(QuorvelModel& model, BinnedData& data, std::span<const double> labels,
                         std::size_t n_rows, std::size_t n_features, std::uint64_t n_rounds, const EvalSet* eval,
                         std::span<const double> raw, std::size_t n_raw_cols,
                         const std::vector<double>* init_score, const std::vector<double>* eval_init_score,
                         const std::vector<double>* sample_weight, const InterruptPoll& interrupt = {},
                         const PredictedEvidenceCodes* predicted = nullptr);

}  // namespace quorvel
