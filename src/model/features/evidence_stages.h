#pragma once
// The categorical evidence stages of `fit` after interaction discovery: the fold-evidence
// columns, the demotion of raw categorical columns they summarise, and the residual rounds (a
// small out-of-fold boosting run whose residuals are encoded per fold-evidence tuple).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "model/run/interrupt.h"

namespace quorvel {

struct QuorvelModel;
struct BinnedData;

// Appends engineered training columns to `data` with `nb` bins and returns their edges;
// `interrupt` is asked before each column is binned.
std::vector<std::vector<double>> append_engineered_columns(BinnedData& data,
                                                           const std::vector<std::vector<double>>& columns,
                                                           std::uint64_t nb, const InterruptPoll& interrupt);

// The codes prediction gives the training rows in the fold-evidence columns: features first,
// first + 1, ... of the training data, one column of n_rows codes each. Empty without columns.
struct PredictedEvidenceCodes {
  std::size_t first = 0;
  std::vector<std::vector<std::uint16_t>> codes;
};

// Fits the fold evidence into the model and appends its training columns (out-of-fold values)
// to `data` with `nb` quantile bins; returns the new columns' edges (empty when none were
// built). When `predicted` is given it receives the codes of the values prediction gives the
// same rows (the full tables), with the same edges. The rows weigh as `weights` says (empty: all
// 1; see fit_cat_fold_evidence). `interrupt` is asked while the columns are built, whose time
// grows with the rows.
std::vector<std::vector<double>> fold_evidence_stage(QuorvelModel& model, BinnedData& data, std::span<const double> x,
                                                     std::size_t n_rows, std::size_t n_raw, std::span<const double> y,
                                                     std::span<const double> weights, std::uint64_t nb,
                                                     const InterruptPoll& interrupt = {},
                                                     PredictedEvidenceCodes* predicted = nullptr);

// Level count of feature f as the demotion sees it: its edges, plus one for a categorical column.
std::size_t demotion_cardinality(const BinnedData& data, std::size_t f);

// With cfe_demote_raw and fitted tuples: every raw categorical column with more than
// cfe_demote_min_card levels (or lookup-categorical but binned numerically) is reduced to one bin
// for its present rows, keeping its missing rows.
void demote_raw_categoricals(QuorvelModel& model, BinnedData& data, std::size_t n_raw);

// Empties the residual tables, then (cfe_residual_rounds > 0, tuples fitted, at least 80 rows,
// "regression" or "binary") builds them and appends one residual column per tuple and their sum
// column with `nb` bins; returns the new columns' edges. The rows weigh as `weights` says (empty:
// all 1; a row of weight 0 adds nothing to the rounds, the prior or the tables). The round count
// comes from the model file and has no bound: `interrupt` is asked before every round.
std::vector<std::vector<double>> residual_rounds_stage(QuorvelModel& model, BinnedData& data,
                                                       std::span<const double> x, std::size_t n_rows,
                                                       std::size_t n_raw, std::span<const double> y,
                                                       std::span<const double> weights, std::uint64_t nb,
                                                       const InterruptPoll& interrupt = {});

}  // namespace quorvel
