#pragma once
// What `fit` hands the training driver, and the checks of those inputs that do not involve
// Python types. Every check returns the ValueError `fit` raises; the binding layer runs the
// type checks of its own in between, in the documented order.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/numeric.h"
#include "platform/result.h"

namespace quorvel {

struct Dataset;

// Raw evaluation rows, present only when both eval_x and eval_y were given.
struct RawEvalInput {
  std::vector<double> x;  // row-major, n_rows x n_cols, unless x_view is set
  std::size_t n_rows = 0;
  std::size_t n_cols = 0;
  std::vector<double> y;
  // The caller's rows read in place (same layout), kept alive by the caller for the whole fit.
  const double* x_view = nullptr;

  const double* x_data() const { return x_view != nullptr ? x_view : x.data(); }
};

struct FitInputs {
  std::vector<double> x;  // row-major, n_rows x n_features, unless x_view is set
  std::size_t n_rows = 0;
  std::size_t n_features = 0;
  std::vector<double> y;  // unless y_view is set
  // The caller's rows read in place (same layout), kept alive by the caller for the whole fit;
  // no copy is made of a large matrix that the fit only reads.
  const double* x_view = nullptr;
  // The caller's labels read in place the same way: on a tall matrix a copy is as large as a
  // column of gradients.
  std::optional<std::span<const double>> y_view;
  std::uint64_t n_rounds = 0;
  std::optional<RawEvalInput> eval;
  std::optional<std::vector<double>> init_score;
  // Passed on even without an evaluation set, so the check below can refuse it.
  std::optional<std::vector<double>> eval_init_score;
  std::optional<std::vector<double>> sample_weight;

  const double* x_data() const { return x_view != nullptr ? x_view : x.data(); }
  std::span<const double> x_values() const { return {x_data(), n_rows * n_features}; }
  std::span<const double> y_values() const { return y_view ? *y_view : std::span<const double>(y); }
};

// Expected length of an initial-score vector for `rows` rows: rows, or rows x K for
// "multiclass" with K = 1 + the largest label (NaN and negatives count 0), saturating at 2^64 - 1.
std::uint64_t expected_score_length(const std::string& task, std::span<const double> labels, std::uint64_t rows);

// Largest class count a "multiclass" fit accepts: K = 1 + the largest label sizes per-class
// buffers, so an absurd label must be refused rather than exhaust memory.
inline constexpr std::uint64_t kMaxClasses = 1 << 16;

// In the order `fit` runs them.
Result<void> check_labels_length(std::size_t y_len, std::size_t n_rows);
// Training on no rows would leave every leaf and start score undefined (a model that predicts
// NaN and cannot be saved): ValueError "<name> must have at least one row".
Result<void> check_has_rows(std::string_view name, std::size_t n_rows);
// For "multiclass" only, after the labels are known: K must not exceed kMaxClasses. ValueError
// "multiclass labels are class indices 0 to 65535 (at most 65536 classes are supported), found
// <label> at index <i>" for the first label from 65536 up.
Result<void> check_class_count(const std::string& task, std::span<const double> labels);
// For "multiclass" only, after every other input check: each label must be a class index (a
// finite non-negative integer), so that the trees and the categorical encodings see one class.
Result<void> check_class_labels(const std::string& task, std::span<const double> labels);
Result<void> check_init_score_length(std::size_t len, std::uint64_t expected);
Result<void> check_sample_weight_length(std::size_t len, std::size_t n_rows);
Result<void> check_eval_shape(std::size_t eval_cols, std::size_t n_features, std::size_t eval_y_len,
                              std::size_t eval_rows);
Result<void> check_eval_init_score_has_eval(bool has_eval);
Result<void> check_eval_init_score_length(std::size_t len, std::uint64_t expected);

// One NaN or infinite label, weight or start score would make every prediction NaN (or, in
// eval_y, stop the fit at once), so such values are refused after the length checks and before
// anything is trained: ValueError "<name> must be finite, found <value> at index <i>".
Result<void> check_finite(std::string_view name, std::span<const double> values);
// fit: y, init_score, sample_weight, then eval_y (with an evaluation set) and eval_init_score.
Result<void> check_fit_values_finite(const FitInputs& in);
// fit_binned: the dataset's y and eval_y (named "dataset y" and "dataset eval_y"), init_score and
// sample_weight.
Result<void> check_fit_binned_values_finite(const Dataset& dataset, const std::optional<std::vector<double>>& init_score,
                                            const std::optional<std::vector<double>>& sample_weight);

// Weights weigh a row's gradient, its share of a leaf and of the start score; a negative one
// would push the fit away from its label. ValueError "sample_weight must not be negative, found
// <value> at index <i>" for the first one below zero (run after the finiteness checks).
Result<void> check_sample_weight_signs(const std::optional<std::vector<double>>& sample_weight);

// For "binary" only: a label is 0, 1 or a probability between them. The gradients read the label
// as it is, so 2 or -1 (or 1e300) would train margins that run off without bound. ValueError
// "<name> must hold binary labels in [0, 1], found <value> at index <i>" (run after the
// finiteness checks, on y and on the evaluation labels, which enter the binary evaluation loss).
Result<void> check_binary_labels(const std::string& task, std::string_view name, std::span<const double> labels);

// A numeric column whose values are all +inf (or all -inf), missing values aside, has only an
// infinite bin edge, which no model file can hold. ValueError "<name> column <j> holds only
// infinite values (<inf or -inf>, missing values aside): give it a finite value or drop it"
// for the first such column. Categorical columns hold an infinity as their largest finite level.
// Looks at the rows only until every column has shown a finite value (the first row, as a rule).
Result<void> check_infinite_columns(std::string_view name, std::span<const double> x, std::size_t n_rows,
                                    std::size_t n_cols, const std::vector<bool>& cat_features);
// The same for a dataset's columns, read off the edges its binning gave them.
Result<void> check_infinite_edges(std::string_view name, const std::vector<std::vector<double>>& bin_edges,
                                  std::size_t n_raw_cols);

// fit_binned, after its finiteness checks: the signs of sample_weight, the binary or poisson labels of the
// dataset's y and eval_y ("dataset y", "dataset eval_y"), then its columns ("dataset x").
Result<void> check_fit_binned_values(const std::string& task, const Dataset& dataset,
                                     const std::optional<std::vector<double>>& sample_weight);

// For "multiclass" only: every evaluation label must be a class of the training labels, an
// integer from 0 to K - 1 (K = 1 + the largest training label); a larger or fractional one has
// no class score to be measured against. ValueError "<name> label <v> at index <i> is not a
// class of the training labels (integers 0 to K - 1)".
Result<void> check_eval_class_labels(const std::string& task, std::string_view name, std::span<const double> labels,
                                     std::span<const double> eval_labels);

// Every check above in order, for inputs whose Python types were already accepted (the column
// check with `cat_features` as the model's categorical flags).
Result<void> validate_fit_inputs(const std::string& task, const FitInputs& in,
                                 const std::vector<bool>& cat_features = {});

// The checks of the values once the lengths and shapes hold, the last part of validate_fit_inputs:
// finiteness, the signs of the weights, the class, binary or poisson labels of y and eval_y, the columns.
Result<void> check_fit_values(const std::string& task, const FitInputs& in, const std::vector<bool>& cat_features);

// Class index of a label: the label converted with saturation, so a negative label or NaN is
// class 0 and a fraction is truncated toward zero.
inline std::uint64_t class_index(double label) noexcept { return saturating_cast<std::uint64_t>(label); }

// K = 1 + the largest class index of the labels; 1 without labels.
std::uint64_t class_count(std::span<const double> labels);

}  // namespace quorvel
