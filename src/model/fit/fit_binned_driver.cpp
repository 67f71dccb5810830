/*
 * Trains a model on bins that a dataset already holds. prepare_fit_binned runs the checks and
 * gathers a FitBinnedInputs, which owns its bins, flags, start scores and weights but points into
 * the dataset for labels, raw rows and the evaluation set. The model is only read during that
 * stage, so a refused call leaves an earlier fit in place. fit_from_binned then consumes the
 * inputs: it clears the old fit, settles weights and start scores, trains by task, and hands the
 * bins to the model last.
 */
#include "model/fit/fit_binned_driver.h"

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "model/fit/fit_driver.h"
#include "model/fit/vertical_init.h"
#include "model/loop/boosting_loop.h"
#include "model/multiclass/multiclass_driver.h"
#include "model/passes/corrective_refit.h"
#include "model/passes/soft_routing.h"
#include "model/run/fit_inputs.h"
#include "model/run/objectives.h"
#include "platform/failure.h"
#include "tree/binning/binning.h"

namespace quorvel {

Result<void> check_fit_binned_options(const QuorvelModel& model) {
  if (model.auto_interactions || model.auto_cat_interactions || model.ordered_ctr || model.jit_ltso_enabled)
    return Error::value(
        "fit_binned cannot reuse cached bins when auto_interactions, auto_cat_interactions, ordered_ctr, or "
        "jit_ltso_enabled are active; use normal fit() for those configs");
  // Its evidence tables are built from the raw rows when they are binned.
  if (model.cat_fold_evidence)
    return Error::value(
        "fit_binned cannot reuse cached bins when cat_fold_evidence is active; use normal fit() for that config");
  return {};
}

Result<void> check_fit_binned_binning(const QuorvelModel& model, const Dataset& dataset) {
  if (model.num_bins != dataset.num_bins)
    return Error::value("model num_bins (" + std::to_string(model.num_bins) + ") must match QuorvelDataset num_bins (" +
                        std::to_string(dataset.num_bins) + ")");
  if (model.max_cat_bins != dataset.max_cat_bins)
    return Error::value("model max_cat_bins (" + std::to_string(model.max_cat_bins) +
                        ") must match QuorvelDataset max_cat_bins (" + std::to_string(dataset.max_cat_bins) + ")");
  // An empty list accepts the dataset's flags, but a list of nothing but false is still compared:
  // {false, false} against an empty dataset list is refused because the sizes differ.
  if (!model.cat_features.empty() && model.cat_features != dataset.cat_features)
    return Error::value("model cat_features must match QuorvelDataset cat_features");
  return {};
}

FitBinnedInputs copy_fit_binned_inputs(const QuorvelModel& model, const Dataset& dataset, std::uint64_t n_rounds) {
  FitBinnedInputs in;
  in.binned = copy_binned_record(dataset.binned);
  // Has to follow the bin copy, which would otherwise put the dataset's own split settings back.
  copy_split_settings(model, in.binned);
  in.raw = dataset.raw_values();
  in.labels = &dataset.labels;
  // A model built without categorical flags takes the dataset's.
  in.cat_features = dataset.cat_features;
  // Points at the value inside the dataset's optional, so that optional must not be reset or
  // reassigned during the run.
  in.eval = dataset.eval ? &*dataset.eval : nullptr;
  in.n_rows = dataset.n_rows;
  in.n_features_raw = dataset.n_features_raw;
  in.n_rounds = n_rounds;
  return in;
}

Result<void> check_fit_binned_init_score(const QuorvelModel& model, const Dataset& dataset, std::size_t len) {
  // For example, 100 rows with 3 classes need 300 scores under "multiclass" and 100 under the
  // other tasks.
  return check_init_score_length(len, expected_score_length(model.task, dataset.labels, dataset.n_rows));
}

Result<void> check_fit_binned_sample_weight(const Dataset& dataset, std::size_t len) {
  return check_sample_weight_length(len, dataset.n_rows);
}

Result<FitBinnedInputs> prepare_fit_binned(const QuorvelModel& model, const Dataset& dataset, std::uint64_t n_rounds,
                                           std::optional<std::vector<double>> init_score,
                                           std::optional<std::vector<double>> sample_weight) {
  QV_TRY(check_fit_binned_options(model));
  QV_TRY(check_fit_binned_binning(model, dataset));
  // An empty dataset is refused here, before the bins are copied.
  QV_TRY(check_has_rows("dataset X", dataset.n_rows));
  FitBinnedInputs in = copy_fit_binned_inputs(model, dataset, n_rounds);
  if (init_score) QV_TRY(check_fit_binned_init_score(model, dataset, init_score->size()));
  if (sample_weight) QV_TRY(check_fit_binned_sample_weight(dataset, sample_weight->size()));
  if (dataset.eval) QV_TRY(check_eval_class_labels(model.task, "dataset eval_y", dataset.labels, dataset.eval->labels));
  QV_TRY(check_fit_binned_values(model.task, dataset, sample_weight));
  QV_TRY(check_model_options(model));  // a loaded file may hold values the constructor refuses
  // The moves come after every check, because a moved-from optional still reports a value: a
  // length check placed below would see an emptied vector.
  in.init_score = std::move(init_score);
  in.sample_weight = std::move(sample_weight);
  return in;
}

void clear_binned_fit_state(QuorvelModel& model) {
  // Only the prior's edges and effects go here; its mean stays.
  const double prior_mean = model.vertical_prior.mean;
  clear_engineered_columns(model);
  reset_trained_state(model);
  reset_soft_bandwidth_for_fit(model);
  // The mean was read before the resets and is written back after them, so it survives whatever
  // they do to the prior.
  model.vertical_prior.mean = prior_mean;
}

void fit_from_binned(QuorvelModel& model, FitBinnedInputs in, const InterruptPoll& interrupt) {
  model.n_features = in.binned.n_features;
  model.cat_features = std::move(in.cat_features);
  clear_binned_fit_state(model);
  check(in.labels != nullptr, "fit_from_binned: no labels");
  const std::vector<double>& labels = *in.labels;
  in_unit_weights(model, in.sample_weight, in.n_rows);
  // Taken once in_unit_weights has had the optional, so everything below sees the weights as that
  // call left them. Null means an unweighted fit, which label_noise_unit receives as an empty
  // span.
  const std::vector<double>* weights = in.sample_weight ? &*in.sample_weight : nullptr;
  // The label noise unit, from the labels and the weights as the fit reads them.
  in.binned.label_noise_unit =
      label_noise_unit(model.task, labels, weights ? std::span<const double>(*weights) : std::span<const double>());
  apply_start_score(model, labels, in.n_rows, weights);

  // The initial scores are the start vector as given (read in place), else the vertical
  // initialisation's.
  std::optional<std::vector<double>> vertical_start;
  // Given scores take the place of the prior, so the model must not keep edges or effects that
  // training did not start from.
  if (in.init_score) {
    model.vertical_prior.edges.clear();
    model.vertical_prior.effects.clear();
  } else {
    vertical_start = fit_vertical_prior(model, in.raw, labels, in.n_rows, in.n_features_raw, weights);
  }
  // Null when the caller gave no scores and the vertical initialisation returned none. Otherwise
  // it points into `in` or `vertical_start`, both of which live until the function returns.
  const std::vector<double>* start = in.init_score ? &*in.init_score : vertical_start ? &*vertical_start : nullptr;

  if (model.task == "multiclass") {
    // The pre-binned fit has no evaluation start scores; the multiclass trainer takes the
    // caller's initial scores (n_rows x K) as given.
    train_multiclass(model, in.binned, labels, in.n_rows, in.binned.n_features, in.n_rounds, in.eval,
                     in.init_score ? &*in.init_score : nullptr, nullptr, interrupt);
  } else {
    const std::size_t n_features = in.binned.n_features;
    train_single_output(model, in.binned, labels, in.n_rows, n_features, in.n_rounds, in.eval, in.raw,
                        in.n_features_raw, start, nullptr, weights, interrupt);
    // Runs on the finished single-output model with the same bins, start scores and weights as the
    // boosting. `rows` lives only for this block, and null is passed in its place without an
    // evaluation set.
    if (model.corrective_block_refit) {
      CorrectiveEvalRows rows;
      if (in.eval) {
        rows.raw = in.eval->raw;
        rows.labels = in.eval->labels;
        rows.n_rows = in.eval->n_rows;
      }
      run_corrective_block_refit(model, in.binned, in.raw, in.n_rows, in.n_features_raw, labels, start, weights,
                                 in.eval ? &rows : nullptr, &interrupt);
    }
  }

  // The cache is dropped before the move so that the model does not keep it. These two lines are
  // reached only when training returns normally; an interrupt thrown from it skips them.
  in.binned.drop_row_major_cache();
  model.binned = std::move(in.binned);
}

}  // namespace quorvel
