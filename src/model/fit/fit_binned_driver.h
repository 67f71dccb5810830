#pragma once
// Training on a pre-binned dataset: the checks that tie the model's options to the dataset, the
// copies a run owns (the dataset itself never changes, so one dataset serves many fits), and the
// driver, which skips binning and every engineered column.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "model/loop/boosting_loop.h"
#include "model/model_record.h"
#include "model/run/dataset.h"
#include "model/run/eval_set.h"
#include "platform/result.h"
#include "tree/binning/binned_data.h"

namespace quorvel {

// What the driver trains on: a copy of the bins (training may change them, and the model keeps
// them), the rest read from the dataset.
struct FitBinnedInputs {
  BinnedData binned;  // the dataset's bins with the model's split settings
  // The categorical flags the model trains with and keeps: the dataset's (a model's own flags, when
  // it has any, are equal to them by check_fit_binned_binning).
  std::vector<bool> cat_features;
  const std::vector<double>* labels = nullptr;  // the dataset's, read in place
  std::span<const double> raw;  // the dataset's rows, read in place: the dataset outlives the run
  const EvalSet* eval = nullptr;  // the dataset's, read in place; null without one
  std::size_t n_rows = 0;
  std::size_t n_features_raw = 0;
  std::uint64_t n_rounds = 0;
  std::optional<std::vector<double>> init_score;
  std::optional<std::vector<double>> sample_weight;
};

// The checks and copies in the order fit_binned runs them; the binding layer runs its type
// checks of init_score and sample_weight right before their length checks.
// Options that build columns from raw values cannot reuse cached bins.
Result<void> check_fit_binned_options(const QuorvelModel& model);
// num_bins, max_cat_bins (as requested) and, unless the model has none, cat_features.
Result<void> check_fit_binned_binning(const QuorvelModel& model, const Dataset& dataset);
// Copies the dataset's bins (split settings overwritten with the model's) and categorical flags,
// and refers to its labels, raw matrix and evaluation set (the dataset outlives the run and is
// never changed). The model itself is not touched: a call refused by a later check leaves it as
// it was.
FitBinnedInputs copy_fit_binned_inputs(const QuorvelModel& model, const Dataset& dataset, std::uint64_t n_rounds);
// Lengths: rows (rows x classes for "multiclass", classes from the dataset's labels), and rows.
Result<void> check_fit_binned_init_score(const QuorvelModel& model, const Dataset& dataset, std::size_t len);
Result<void> check_fit_binned_sample_weight(const Dataset& dataset, std::size_t len);

// Every step above, for arguments whose types were accepted; the model is only read.
Result<FitBinnedInputs> prepare_fit_binned(const QuorvelModel& model, const Dataset& dataset, std::uint64_t n_rounds,
                                           std::optional<std::vector<double>> init_score,
                                           std::optional<std::vector<double>> sample_weight);

// Clears everything a fit on pre-binned data rebuilds (trees, losses, prior, engineered tables);
// `binned` is left for the end of the run.
void clear_binned_fit_state(QuorvelModel& model);

// The driver: runs on the call's worker pool and reports no errors (a failure inside is an
// internal failure). Starts by taking the inputs' categorical flags and ends by storing the bins,
// as training left them, in `model.binned`.
// `interrupt` is asked between trees whether to stop (FitInterrupted is thrown then).
void fit_from_binned(QuorvelModel& model, FitBinnedInputs in, const InterruptPoll& interrupt = {});

}  // namespace quorvel
