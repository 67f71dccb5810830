#include "model/fit/fit_driver.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "model/features/augmented_matrix.h"
#include "model/features/evidence_stages.h"
#include "model/features/interactions.h"
#include "model/features/ordered_ctr.h"
#include "model/features/virtual_features.h"
#include "model/fit/vertical_init.h"
#include "model/loop/boosting_loop.h"
#include "model/model_record.h"
#include "model/multiclass/multiclass_driver.h"
#include "model/passes/cat_offsets.h"
#include "model/passes/corrective_refit.h"
#include "model/passes/ensemble_scores.h"
#include "model/passes/soft_routing.h"
#include "model/run/objectives.h"
#include "platform/failure.h"
#include "platform/unit_weights.h"
#include "tree/binning/binned_columns.h"
#include "tree/binning/binning.h"
#include "tree/binning/saved_edge_binning.h"
#include "tree/binning/supervised_rebinning.h"

namespace quorvel {
namespace {

// Merges the finer initial bins back to nb bins per numeric feature, against the labels.
void supervised_rebinning_stage(const QuorvelModel& m, BinnedData& data, const FitInputs& in, std::uint64_t nb) {
  if (m.num_bins < 4 || data.n_rows == 0) return;
  const bool multiclass = m.task == "multiclass";
  const double* weights = in.sample_weight && !multiclass ? in.sample_weight->data() : nullptr;
  const RebinTargets targets = supervised_rebin_targets(in.y_values().data(), in.n_rows, multiclass, weights);
  supervised_rebin(data, nb, targets);
}

// Fits the ordered target statistics into the model and appends their training columns with
// `nb` bins; returns the new columns' edges (empty when none were kept). The rows weigh as
// `weights` says (empty: all 1; see fit_ordered_ctr).
std::vector<std::vector<double>> ordered_target_statistics_stage(QuorvelModel& model, BinnedData& data,
                                                                 std::span<const double> x, std::size_t n_rows,
                                                                 std::size_t n_raw, std::span<const double> y,
                                                                 std::span<const double> weights, std::uint64_t nb,
                                                                 const InterruptPoll& interrupt) {
  const Columns columns = fit_ordered_ctr(model, x, y, n_rows, n_raw, weights, interrupt);
  if (columns.empty()) return {};
  return append_engineered_columns(data, columns, nb, interrupt);
}

// Per-row start values of the vertical initialisation; none when it keeps no prior.
std::optional<std::vector<double>> vertical_initialisation_stage(QuorvelModel& model, std::span<const double> raw,
                                                                 const FitInputs& in) {
  return fit_vertical_prior(model, raw, in.y_values(), in.n_rows, in.n_features,
                            in.sample_weight ? &*in.sample_weight : nullptr);
}

// The evaluation rows enter the check with their initial scores, as prediction would be given them.
void corrective_block_refit_stage(QuorvelModel& model, const BinnedData& data, std::span<const double> raw,
                                  const FitInputs& in, const std::vector<double>* start, const EvalSet* eval,
                                  const InterruptPoll& interrupt) {
  if (!model.corrective_block_refit) return;
  CorrectiveEvalRows rows;
  if (eval) {
    rows.raw = eval->raw;
    rows.labels = eval->labels;
    rows.n_rows = eval->n_rows;
    rows.init_score = in.eval_init_score ? &*in.eval_init_score : nullptr;
  }
  run_corrective_block_refit(model, data, raw, in.n_rows, in.n_features, in.y_values(), start,
                             in.sample_weight ? &*in.sample_weight : nullptr, eval ? &rows : nullptr, &interrupt);
}

// The multiclass trainer takes the caller's initial scores as given (n_rows x K); the start
// vector of the single-output tasks plays no part.
void multiclass_training_stage(QuorvelModel& model, BinnedData& data, const FitInputs& in, const EvalSet* eval,
                               const InterruptPoll& interrupt, const PredictedEvidenceCodes* predicted) {
  train_multiclass(model, data, in.y_values(), in.n_rows, data.n_features, in.n_rounds, eval,
                   in.init_score ? &*in.init_score : nullptr, in.eval_init_score ? &*in.eval_init_score : nullptr,
                   interrupt, predicted);
}

// Whether a consumer reads the raw evaluation rows after they were coded: the evaluation start
// scores of a vertical prior (either task that fits one), the corrective block refit's check,
// the linear-term check and the soft-routing bandwidth choice.
bool keeps_raw_eval(const QuorvelModel& m, bool has_init_score) {
  const bool prior_task = m.task == "regression" || m.task == "binary";
  return m.auto_interactions || m.jit_ltso_enabled || (m.vertical_init && prior_task && !has_init_score) ||
         (m.corrective_block_refit && prior_task) || m.leaf_linear || m.soft_leaf_bandwidth != 0.0;
}

// Whether a stage after binning reads the raw training rows: every stage that does must be
// listed here, since a copy of the rows the driver owns is dropped right after binning otherwise.
bool reads_raw_rows_after_binning(const QuorvelModel& m, bool has_init_score) {
  return m.auto_interactions || m.auto_cat_interactions || m.ordered_ctr || m.cat_fold_evidence ||
         m.cfe_residual_rounds > 0 || m.jit_ltso_enabled || (m.vertical_init && !has_init_score) ||
         m.corrective_block_refit || learns_cat_offsets(m) || m.soft_leaf_bandwidth != 0.0;
}

// Cross columns of evaluation rows coded as prediction codes them (the saved-edge rule of raw
// categorical columns too): a cross value training never saw is missing, so the evaluation loss
// is that of the predictions the model will make.
void append_cross_codes(std::vector<std::uint16_t>& codes, const Columns& crosses,
                        const std::vector<std::vector<double>>& levels) {
  for (std::size_t i = 0; i < std::min(crosses.size(), levels.size()); ++i)
    for (const double v : crosses[i]) codes.push_back(saved_edge_code(levels[i], true, nullptr, v));
}

// Frees a buffer now rather than when the inputs die.
void release(std::vector<double>& v) { std::vector<double>().swap(v); }

}  // namespace

void in_unit_weights(const QuorvelModel& model, std::optional<std::vector<double>>& sample_weight,
                     std::size_t n_rows) {
  if (sample_weight && model.task != "multiclass") *sample_weight = unit_weights(*sample_weight, n_rows);
}

double label_noise_unit(std::string_view task, std::span<const double> labels, std::span<const double> weights) {
  if (parse_task(task) != Task::regression) return 1.0;
  const auto weight = [&](std::size_t r) { return weights.empty() ? 1.0 : r < weights.size() ? weights[r] : 0.0; };
  double mass = 0.0, sum = 0.0;
  for (std::size_t r = 0; r < labels.size(); ++r)
    if (const double w = weight(r); w > 0.0) mass += w, sum += w * labels[r];
  if (!(mass > 0.0)) return 1.0;
  // Deviations from the mean, in a second pass: a one-pass sum of squares cancels for labels far
  // from 0.
  const double mean = sum / mass;
  double squares = 0.0;
  for (std::size_t r = 0; r < labels.size(); ++r)
    if (const double w = weight(r); w > 0.0) squares += w * (labels[r] - mean) * (labels[r] - mean);
  const double unit = squares / mass;
  return unit > 0.0 && std::isfinite(unit) ? unit : 1.0;
}

void apply_start_score(QuorvelModel& model, std::span<const double> labels, std::size_t n_rows,
                       const std::vector<double>* sample_weight) {
  StartScore s = start_score_from_labels(model.task, model.class_weights, labels, n_rows, sample_weight);
  if (s.base_score) model.base_score = *s.base_score;
  if (s.class_base_scores) model.class_base_scores = std::move(*s.class_base_scores);
}

EvalSet prepare_eval_set(const QuorvelModel& model, const BinnedData& data, const RawEvalInput& eval,
                         bool keep_raw, const EngineeredEdges& engineered) {
  EvalSet set;
  set.n_rows = eval.n_rows;
  set.labels = eval.y;
  const std::size_t n_raw = eval.n_cols;
  check(data.bin_edges.size() >= n_raw && data.is_categorical.size() >= n_raw,
        "evaluation width exceeds the training columns");
  const std::vector<std::vector<double>> edges(data.bin_edges.begin(), data.bin_edges.begin() + n_raw);
  const std::vector<bool> categorical(data.is_categorical.begin(), data.is_categorical.begin() + n_raw);
  check(eval.x_view != nullptr || eval.x.size() == eval.n_rows * n_raw, "evaluation rows hold n_rows * n_cols values");
  const double* x = eval.x_data();
  set.codes = bin_matrix_columns(x, eval.n_rows, n_raw, edges, categorical, unkept_level_features(data));
  // The engineered columns of the evaluation rows, rebuilt from what training stored and coded
  // with the training columns' edges, in the training order.
  const std::span<const double> rows(x, eval.n_rows * n_raw);
  if (!model.numeric_interaction_pairs.empty())
    append_column_codes_numeric(set.codes, eval.n_rows,
                                product_columns(rows, eval.n_rows, n_raw, model.numeric_interaction_pairs),
                                model.numeric_interaction_edges);
  Columns crosses;
  if (!model.categorical_interaction_pairs.empty()) {
    crosses = cross_columns(rows, eval.n_rows, n_raw, model.categorical_interaction_pairs);
    append_cross_codes(set.codes, crosses, model.categorical_interaction_edges);
  }
  if (!engineered.ordered_ctr.empty())
    append_column_codes_numeric(set.codes, eval.n_rows, apply_ordered_ctr(model, data, rows, eval.n_rows, n_raw),
                                engineered.ordered_ctr);
  if (!engineered.fold_evidence.empty())
    append_column_codes_numeric(set.codes, eval.n_rows, apply_cfe_tables(model, rows, eval.n_rows, n_raw),
                                engineered.fold_evidence);
  if (!engineered.residual.empty())
    append_column_codes_numeric(set.codes, eval.n_rows, apply_cfe_residual_tables(model, rows, eval.n_rows, n_raw),
                                engineered.residual);
  if (model.cat_lookup_smooth > 0.0) {
    set.cll_codes = bin_cll_codes(x, eval.n_rows, n_raw, model.cat_features, categorical, edges,
                                  unkept_level_features(data));
    append_column_codes_categorical(set.cll_codes, eval.n_rows, crosses, model.categorical_interaction_edges);
  }
  if (keep_raw) set.raw.assign(x, x + eval.n_rows * n_raw);
  return set;
}

void run_fit_driver(QuorvelModel& model, FitInputs& in, const InterruptPoll& interrupt) {
  const std::size_t n_rows = in.n_rows, n_raw = in.n_features;
  in_unit_weights(model, in.sample_weight, n_rows);
  // 1-2. Binning, finer first when the bins are merged against the labels afterwards.
  const std::uint64_t nb = effective_bin_count(model.num_bins, n_rows);
  const std::uint64_t b0 = model.supervised_bins ? supervised_prebin_count(model.num_bins, n_rows) : nb;
  check(in.x_view != nullptr || in.x.size() == n_rows * n_raw, "training rows hold n_rows * n_features values");
  BinnedData data = build_binned_data(in.x_data(), n_rows, n_raw, b0, model.cat_features, model.max_cat_bins);
  const bool raw_kept = reads_raw_rows_after_binning(model, in.init_score.has_value());
  if (!raw_kept) release(in.x);
  const std::span<const double> raw = raw_kept ? in.x_values() : std::span<const double>{};
  if (model.supervised_bins && b0 > nb) supervised_rebinning_stage(model, data, in, nb);
  const std::span<const double> y(in.y_values());
  // "multiclass" reads no sample weight.
  const std::span<const double> weights = in.sample_weight && model.task != "multiclass"
                                              ? std::span<const double>(*in.sample_weight)
                                              : std::span<const double>();
  // 3. Split settings travel with the data, and the label noise unit their charges are taken in.
  copy_split_settings(model, data);
  data.label_noise_unit = label_noise_unit(model.task, y, weights);
  // 4. A refit never keeps the engineered columns of an earlier fit.
  clear_engineered_columns(model);
  // 5-9. Engineered columns, appended after the raw ones in the order prediction rebuilds them.
  if (model.auto_interactions || model.auto_cat_interactions)
    discover_interactions(model, data, raw, n_rows, n_raw, y, weights, in.n_rounds, nb);
  EngineeredEdges edges;
  edges.ordered_ctr = ordered_target_statistics_stage(model, data, raw, n_rows, n_raw, y, weights, nb, interrupt);
  PredictedEvidenceCodes predicted;
  edges.fold_evidence = fold_evidence_stage(model, data, raw, n_rows, n_raw, y, weights, nb, interrupt, &predicted);
  demote_raw_categoricals(model, data, n_raw);
  edges.residual = residual_rounds_stage(model, data, raw, n_rows, n_raw, y, weights, nb, interrupt);
  // 10. Evaluation set.
  std::optional<EvalSet> eval;
  if (in.eval) {
    eval = prepare_eval_set(model, data, *in.eval, keeps_raw_eval(model, in.init_score.has_value()), edges);
    release(in.eval->x);
  }
  // 11. Virtual features.
  if (model.jit_ltso_enabled && n_raw >= 2) virtual_feature_stage(model, data, eval ? &*eval : nullptr, in, raw, interrupt);
  // 12. Reset the trained state; a second fit starts from an empty history.
  model.n_features = data.n_features;
  reset_trained_state(model);
  reset_soft_bandwidth_for_fit(model);
  // 13. Start score from the labels.
  apply_start_score(model, in.y_values(), n_rows, in.sample_weight ? &*in.sample_weight : nullptr);
  // 14. Start vector: the initial scores as given (read in place), else the vertical initialisation's.
  std::optional<std::vector<double>> vertical_start;
  if (!in.init_score) {
    vertical_start = vertical_initialisation_stage(model, raw, in);
  } else {
    model.vertical_prior = VerticalPrior{};
  }
  const std::vector<double>* start = in.init_score ? &*in.init_score : vertical_start ? &*vertical_start : nullptr;
  // 15. Training.
  const EvalSet* eval_ptr = eval ? &*eval : nullptr;
  if (model.task == "multiclass") {
    multiclass_training_stage(model, data, in, eval_ptr, interrupt, predicted.codes.empty() ? nullptr : &predicted);
  } else {
    const std::size_t n_features = data.n_features;
    train_single_output(model, data, in.y_values(), n_rows, n_features, in.n_rounds, eval_ptr, raw, n_raw,
                        start, in.eval_init_score ? &*in.eval_init_score : nullptr,
                        in.sample_weight ? &*in.sample_weight : nullptr, interrupt,
                        predicted.codes.empty() ? nullptr : &predicted);
    corrective_block_refit_stage(model, data, raw, in, start, eval_ptr, interrupt);
  }
  // 16. The binned training data is stored last: from here on the model counts as trained.
  data.drop_row_major_cache();
  model.binned = std::move(data);
}

Result<void> fit_from_raw(QuorvelModel& model, FitInputs inputs) {
  QV_TRY(validate_fit_inputs(model.task, inputs, model.cat_features));
  QV_TRY(check_cat_offset_values(model, inputs.x_values(), inputs.n_rows, inputs.n_features));
  QV_TRY(check_model_options(model));  // a loaded file may hold values the constructor refuses
  // Recorded only once every check has passed: a refused call leaves the model as it was.
  model.n_features = inputs.n_features;
  run_fit_driver(model, inputs);
  return {};
}

namespace {

// The largest score a row can reach when every tree outputs its leaf values alone (no leaf terms,
// no lookups): the largest start score plus each tree's largest step x leaf value. None when a
// tree has terms or lookups, whose outputs depend on the row.
std::optional<double> plain_score_bound(const QuorvelModel& model, std::span<const double> start) {
  double bound = start.empty() ? model.base_score : *std::max_element(start.begin(), start.end());
  for (std::size_t t = 0; t < model.trees.size(); ++t) {
    const DecisionTree& tree = model.trees[t];
    if (!tree.ramp_slopes.empty() || !tree.leaf_pair_slopes.empty() || !tree.quad_slopes.empty()) return std::nullopt;
    for (const auto& lookup : tree.cat_lookups)
      if (lookup) return std::nullopt;
    const double step = tree_step(model, t);
    double top = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < tree.split_features.size(); ++i)
      if (tree.split_features[i] == kLeafFeature) top = std::max(top, step * tree.values[i]);
    if (top > -std::numeric_limits<double>::infinity()) bound += top;
  }
  return bound;
}

}  // namespace

std::optional<OverflowingScore> first_overflowing_prediction(const QuorvelModel& model,
                                                             const std::vector<double>* init_score,
                                                             const InterruptPoll& interrupt) {
  if (parse_task(model.task) != Task::poisson || !model.binned) return std::nullopt;
  const std::size_t n = model.binned->n_rows;
  const bool given = init_score && init_score->size() == n;
  // The bound settles the common case without a walk over the rows: exp is finite well beyond 700.
  if (const auto bound = plain_score_bound(model, given ? std::span<const double>(*init_score) : std::span<const double>());
      bound && *bound <= 700.0)
    return std::nullopt;
  const std::vector<double> base = given ? std::vector<double>{} : std::vector<double>(n, model.base_score);
  const auto poll = [&interrupt] {
    if (interrupt && interrupt()) throw FitInterrupted{};
  };
  const std::vector<double> scores = training_scores(
      model, *model.binned, given ? std::span<const double>(*init_score) : std::span<const double>(base), poll);
  for (std::size_t i = 0; i < scores.size(); ++i)
    if (!std::isfinite(std::exp(scores[i]))) return OverflowingScore{i, scores[i]};
  return std::nullopt;
}

}  // namespace quorvel
