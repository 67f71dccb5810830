#pragma once
// The body of `fit`: checks the inputs (the checks that do not involve Python types), then bins
// the raw matrix, prepares the evaluation set, resets the trained state, fixes the start score
// and trains. Any failure after the checks is an internal failure.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "model/loop/boosting_loop.h"
#include "model/run/eval_set.h"
#include "model/run/fit_inputs.h"
#include "model/run/interrupt.h"
#include "platform/result.h"
#include "tree/binning/binned_data.h"

namespace quorvel {

struct QuorvelModel;

// Checks the inputs, then records the width of x in model.n_features and trains; a refused call
// leaves the model untouched.
Result<void> fit_from_raw(QuorvelModel& model, FitInputs inputs);

// The driver after the checks; inputs must be consistent (lengths as validate_fit_inputs wants).
// `interrupt` is asked between trees whether to stop (FitInterrupted is thrown then).
void run_fit_driver(QuorvelModel& model, FitInputs& inputs, const InterruptPoll& interrupt = {});

// Puts the sample weights in units of their mean positive weight, so that scaling every weight
// changes nothing: lambda_reg, min_child_weight, gamma and max_delta_step then keep their meaning
// (a hessian sum reads as rows) whatever the weights' scale. "multiclass" reads no weights.
void in_unit_weights(const QuorvelModel& model, std::optional<std::vector<double>>& sample_weight,
                     std::size_t n_rows);

// The label noise unit of a fit (BinnedData::label_noise_unit): under "regression" the variance
// of the labels about their mean, each row weighing its weight (1 when `weights` is empty; rows of
// weight 0 not at all), so that the constants stated for unit label noise scale with the labels
// as the gains do; 1 for every other task, whose hessian is the loss's information, and wherever
// the variance is not positive and finite.
double label_noise_unit(std::string_view task, std::span<const double> labels, std::span<const double> weights);

// Sets base_score (or class_base_scores for "multiclass") from the labels; other tasks keep theirs.
void apply_start_score(QuorvelModel& model, std::span<const double> labels, std::size_t n_rows,
                       const std::vector<double>* sample_weight);

// Evaluation rows coded column for column with the training data (raw columns with the
// training edges, then the engineered columns rebuilt from the model's tables and coded with the
// edges of their training columns), their lookup codes when leaf lookups are on, and the raw
// matrix when kept.
EvalSet prepare_eval_set(const QuorvelModel& model, const BinnedData& data, const RawEvalInput& eval,
                         bool keep_raw, const EngineeredEdges& engineered = {});

// "poisson" predicts exp(score), which is infinite from a score of about 709.78 on. After a
// "poisson" fit: the first training row (of the model's binned data) whose score, as prediction
// builds it from `init_score` (else base_score) and the trees, has no finite exp, with that
// score; none for any other task, an untrained model, or when every row's prediction is finite.
// `interrupt`, when given, is asked before every tree of the walk (FitInterrupted when it says
// stop).
struct OverflowingScore {
  std::size_t row = 0;
  double score = 0.0;
};
std::optional<OverflowingScore> first_overflowing_prediction(const QuorvelModel& model,
                                                             const std::vector<double>* init_score,
                                                             const InterruptPoll& interrupt = {});

}  // namespace quorvel
