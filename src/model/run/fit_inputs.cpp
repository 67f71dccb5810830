/*
 * Checks the inputs of a fit one rule at a time and reports the first offending value or length as
 * a value error. validate_fit_inputs runs the length and shape checks, then passes to
 * check_fit_values for the values themselves. A Dataset goes through
 * check_fit_binned_values_finite and then check_fit_binned_values, which reuse the same
 * single-rule checks under "dataset" names. Nothing is stored between calls, but order matters:
 * some checks let NaN through because the finiteness check comes before them, and the order
 * decides which of several errors is reported.
 */
#include "model/run/fit_inputs.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "model/run/dataset.h"
#include "platform/number_text.h"
#include "platform/numeric.h"

namespace quorvel {
namespace {

std::string text(std::uint64_t v) { return std::to_string(v); }

}  // namespace

// For "multiclass", labels 0, 2, 1 over 3 rows give K = 3 and a length of 9. With rows = 1 the
// result is K itself, which is how check_eval_class_labels uses it.
std::uint64_t expected_score_length(const std::string& task, std::span<const double> labels, std::uint64_t rows) {
  if (task != "multiclass") return rows;
  std::uint64_t largest = 0;
  for (const double v : labels) largest = std::max(largest, saturating_cast<std::uint64_t>(v));
  // Both steps saturate, so a huge label gives a huge length rather than one that wraps round to a
  // small number a real vector could match.
  return saturating_mul(rows, saturating_add(largest, 1));
}

Result<void> check_labels_length(std::size_t y_len, std::size_t n_rows) {
  if (y_len != n_rows) return Error::value("y length (" + text(y_len) + ") must equal X rows (" + text(n_rows) + ")");
  return {};
}

Result<void> check_has_rows(std::string_view name, std::size_t n_rows) {
  if (n_rows == 0) return Error::value(std::string(name) + " must have at least one row");
  return {};
}

Result<void> check_class_count(const std::string& task, std::span<const double> labels) {
  if (task != "multiclass") return {};
  // K = 1 + the largest label (NaN and negatives count 0), so any label from kMaxClasses up (an
  // infinite one too) asks for too many classes.
  const auto beyond = std::find_if(labels.begin(), labels.end(),
                                   [](double v) { return v >= static_cast<double>(kMaxClasses); });
  // NaN compares false and passes here, as does 65535.5; check_fit_values refuses both later, the
  // first as not finite and the second as not a class index.
  if (beyond == labels.end()) return {};
  return Error::value("multiclass labels are class indices 0 to " + text(kMaxClasses - 1) + " (at most " +
                      text(kMaxClasses) + " classes are supported), found " + number_text(*beyond) + " at index " +
                      text(static_cast<std::uint64_t>(beyond - labels.begin())));
}

Result<void> check_class_labels(const std::string& task, std::span<const double> labels) {
  if (task != "multiclass") return {};
  // A fractional or negative label would be one class to the trees (truncated) and another to
  // the categorical encodings (rounded).
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const double v = labels[i];
    // The finiteness test is needed on its own: infinity is at least 0 and equals its own floor,
    // so the other two conditions would accept it.
    if (std::isfinite(v) && v >= 0 && v == std::floor(v)) continue;
    return Error::value("multiclass labels must be class indices 0, 1, ..., found " + number_text(v) +
                        " at index " + text(i));
  }
  return {};
}

Result<void> check_init_score_length(std::size_t len, std::uint64_t expected) {
  if (len != expected)
    return Error::value("init_score length (" + text(len) + ") must equal expected length (" + text(expected) + ")");
  return {};
}

Result<void> check_sample_weight_length(std::size_t len, std::size_t n_rows) {
  if (len != n_rows)
    return Error::value("sample_weight length (" + text(len) + ") must equal n_rows (" + text(n_rows) + ")");
  return {};
}

Result<void> check_eval_shape(std::size_t eval_cols, std::size_t n_features, std::size_t eval_y_len,
                              std::size_t eval_rows) {
  if (eval_cols != n_features)
    return Error::value("eval_x width (" + text(eval_cols) + ") must equal X width (" + text(n_features) + ")");
  if (eval_y_len != eval_rows)
    return Error::value("eval_y length (" + text(eval_y_len) + ") must equal eval_x rows (" + text(eval_rows) + ")");
  // With no rows every evaluation loss is undefined, and early stopping would keep no tree.
  return check_has_rows("eval_x", eval_rows);
}

Result<void> check_eval_init_score_has_eval(bool has_eval) {
  if (!has_eval) return Error::value("eval_init_score requires eval_x/eval_y");
  return {};
}

Result<void> check_eval_init_score_length(std::size_t len, std::uint64_t expected) {
  if (len != expected)
    return Error::value("eval_init_score length (" + text(len) + ") must equal expected length (" + text(expected) + ")");
  return {};
}

Result<void> check_finite(std::string_view name, std::span<const double> values) {
  const auto bad = std::find_if(values.begin(), values.end(), [](double v) { return !std::isfinite(v); });
  if (bad == values.end()) return {};
  const double v = *bad;
  const std::string shown = std::isnan(v) ? "nan" : (v > 0 ? "inf" : "-inf");
  return Error::value(std::string(name) + " must be finite, found " + shown + " at index " +
                      text(static_cast<std::uint64_t>(bad - values.begin())));
}

namespace {

// An absent optional input passes, while a present one is checked in full; an empty vector has
// nothing to refuse.
Result<void> check_finite_optional(std::string_view name, const std::optional<std::vector<double>>& values) {
  if (values) return check_finite(name, *values);
  return {};
}

}  // namespace

Result<void> check_fit_values_finite(const FitInputs& in) {
  // The order fixes the message: with a NaN in both y and sample_weight, the error names y.
  QV_TRY(check_finite("y", in.y_values()));
  QV_TRY(check_finite_optional("init_score", in.init_score));
  QV_TRY(check_finite_optional("sample_weight", in.sample_weight));
  if (in.eval) QV_TRY(check_finite("eval_y", in.eval->y));
  return check_finite_optional("eval_init_score", in.eval_init_score);
}

Result<void> check_fit_binned_values_finite(const Dataset& dataset, const std::optional<std::vector<double>>& init_score,
                                            const std::optional<std::vector<double>>& sample_weight) {
  QV_TRY(check_finite("dataset y", dataset.labels));
  if (dataset.eval) QV_TRY(check_finite("dataset eval_y", dataset.eval->labels));
  QV_TRY(check_finite_optional("init_score", init_score));
  return check_finite_optional("sample_weight", sample_weight);
}

Result<void> check_sample_weight_signs(const std::optional<std::vector<double>>& sample_weight) {
  if (!sample_weight) return {};
  // NaN is not below zero and would pass, so this relies on the finiteness check having run.
  // Negative zero passes too and counts as a zero weight.
  const auto bad = std::find_if(sample_weight->begin(), sample_weight->end(), [](double w) { return w < 0.0; });
  if (bad == sample_weight->end()) return {};
  return Error::value("sample_weight must not be negative, found " + number_text(*bad) + " at index " +
                      text(static_cast<std::uint64_t>(bad - sample_weight->begin())));
}

namespace {

// The one check of a task's label range: ValueError "<name> must hold <what>, found <value> at
// index <i>" for the first label `allowed` refuses.
template <class Allowed>
Result<void> check_label_range(std::string_view name, std::span<const double> labels, std::string_view what,
                               Allowed allowed) {
  // The search is for a label that fails `allowed`, not for one outside a range. The range tests
  // passed in are false for NaN, so NaN would be refused as well.
  const auto bad = std::find_if(labels.begin(), labels.end(), [&](double v) { return !allowed(v); });
  if (bad == labels.end()) return {};
  return Error::value(std::string(name) + " must hold " + std::string(what) + ", found " + number_text(*bad) +
                      " at index " + text(static_cast<std::uint64_t>(bad - labels.begin())));
}

// For "poisson" only, beside the binary check and in the same places: a label is a count or a
// rate, 0 or more. The start score is the log of the labels' mean, so negative labels trained a
// model that predicts 0 everywhere. ValueError "<name> must hold non-negative poisson labels,
// found <value> at index <i>" (after the finiteness checks, which refuse NaN and infinities).
Result<void> check_poisson_labels(const std::string& task, std::string_view name, std::span<const double> labels) {
  if (task != "poisson") return {};
  return check_label_range(name, labels, "non-negative poisson labels", [](double v) { return v >= 0.0; });
}

}  // namespace

Result<void> check_binary_labels(const std::string& task, std::string_view name, std::span<const double> labels) {
  if (task != "binary") return {};
  return check_label_range(name, labels, "binary labels in [0, 1]", [](double v) { return v >= 0.0 && v <= 1.0; });
}

namespace {

// Only the sign of `value` is used: check_infinite_columns passes 1.0 or -1.0,
// check_infinite_edges the infinite edge itself.
Error infinite_column(std::string_view name, std::size_t column, double value) {
  return Error::value(std::string(name) + " column " + text(column) + " holds only infinite values (" +
                      (value > 0 ? "inf" : "-inf") + ", missing values aside): give it a finite value or drop it");
}

}  // namespace

Result<void> check_infinite_columns(std::string_view name, std::span<const double> x, std::size_t n_rows,
                                    std::size_t n_cols, const std::vector<bool>& cat_features) {
  // Per column: what its non-missing values were so far.
  enum Seen : std::uint8_t { nothing, only_pos_inf, only_neg_inf, settled };
  std::vector<Seen> seen(n_cols, nothing);
  // `open` is the number of columns not yet settled. Each change to settled must lower it exactly
  // once, because the row scan stops when it reaches 0.
  std::size_t open = n_cols;
  // Categorical columns start out settled and so are never reported. The flags may be shorter than
  // the column count, or empty; a column without a flag is treated as numeric.
  for (std::size_t j = 0; j < n_cols; ++j)
    if (j < cat_features.size() && cat_features[j]) {
      seen[j] = settled;
      --open;
    }
  for (std::size_t r = 0; r < n_rows && open > 0; ++r) {
    const double* row = x.data() + r * n_cols;
    for (std::size_t j = 0; j < n_cols; ++j) {
      const double v = row[j];
      // Skipping settled columns keeps `open` from being lowered twice for one column. A missing
      // value says nothing about its column and leaves the state as it was.
      if (seen[j] == settled || std::isnan(v)) continue;
      const Seen now = std::isfinite(v) ? settled : (v > 0 ? only_pos_inf : only_neg_inf);
      if (seen[j] == nothing || seen[j] == now) {
        if (now == settled) --open;
        seen[j] = now;
      } else {  // both infinities: the edges are the largest finite magnitudes
        // A finite value after an infinity arrives here too: a column holding NaN, inf, 3 goes
        // from nothing to only_pos_inf to settled.
        seen[j] = settled;
        --open;
      }
    }
  }
  // Columns still in a single-infinity state are the faulty ones, and the lowest index is
  // reported. A column with only missing values stays at nothing and passes, as does each column
  // of a matrix without rows.
  for (std::size_t j = 0; j < n_cols; ++j)
    if (seen[j] == only_pos_inf || seen[j] == only_neg_inf)
      return infinite_column(name, j, seen[j] == only_pos_inf ? 1.0 : -1.0);
  return {};
}

Result<void> check_infinite_edges(std::string_view name, const std::vector<std::vector<double>>& bin_edges,
                                  std::size_t n_raw_cols) {
  // The bound is the smaller of the two counts, so edge lists beyond the raw columns are not
  // looked at and a shorter list is not read past its end. Edge lists {0.5, 2} and {inf} report
  // column 1.
  for (std::size_t j = 0; j < std::min(n_raw_cols, bin_edges.size()); ++j)
    for (const double e : bin_edges[j])
      if (std::isinf(e)) return infinite_column(name, j, e);
  return {};
}

Result<void> check_fit_binned_values(const std::string& task, const Dataset& dataset,
                                     const std::optional<std::vector<double>>& sample_weight) {
  QV_TRY(check_sample_weight_signs(sample_weight));
  QV_TRY(check_binary_labels(task, "dataset y", dataset.labels));
  QV_TRY(check_poisson_labels(task, "dataset y", dataset.labels));
  if (dataset.eval) QV_TRY(check_binary_labels(task, "dataset eval_y", dataset.eval->labels));
  if (dataset.eval) QV_TRY(check_poisson_labels(task, "dataset eval_y", dataset.eval->labels));
  // Reading the edges avoids another pass over the rows of the raw matrix.
  return check_infinite_edges("dataset x", dataset.binned.bin_edges, dataset.n_features_raw);
}

Result<void> check_eval_class_labels(const std::string& task, std::string_view name, std::span<const double> labels,
                                     std::span<const double> eval_labels) {
  if (task != "multiclass") return {};
  // K comes from the training labels alone: with training labels 0, 2, 1 it is 3, so evaluation
  // labels 3 and 2.5 are refused even if the evaluation rows agree among themselves.
  const std::uint64_t k = expected_score_length(task, labels, 1);
  for (std::size_t i = 0; i < eval_labels.size(); ++i) {
    const double v = eval_labels[i];
    // NaN fails the comparison with its own truncation; positive infinity passes that one but
    // fails the upper bound.
    if (v == std::trunc(v) && v >= 0.0 && v < static_cast<double>(k)) continue;
    return Error::value(std::string(name) + " label " + number_text(v) + " at index " + text(i) +
                        " is not a class of the training labels (integers 0 to " + text(k - 1) + ")");
  }
  return {};
}

Result<void> validate_fit_inputs(const std::string& task, const FitInputs& in,
                                 const std::vector<bool>& cat_features) {
  QV_TRY(check_labels_length(in.y_values().size(), in.n_rows));
  QV_TRY(check_has_rows("X", in.n_rows));
  // Bounding K comes before the start-score lengths, which multiply the row count by it.
  QV_TRY(check_class_count(task, in.y_values()));
  if (in.init_score)
    QV_TRY(check_init_score_length(in.init_score->size(), expected_score_length(task, in.y_values(), in.n_rows)));
  if (in.sample_weight) QV_TRY(check_sample_weight_length(in.sample_weight->size(), in.n_rows));
  if (in.eval) QV_TRY(check_eval_shape(in.eval->n_cols, in.n_features, in.eval->y.size(), in.eval->n_rows));
  if (in.eval_init_score) {
    // Must come before the length check, which reads the row count of in.eval and needs it to be
    // present.
    QV_TRY(check_eval_init_score_has_eval(in.eval.has_value()));
    QV_TRY(check_eval_init_score_length(in.eval_init_score->size(),
                                        expected_score_length(task, in.y_values(), in.eval->n_rows)));
  }
  // Values are looked at last, once labels, weights and evaluation rows are known to match their
  // matrices in length.
  return check_fit_values(task, in, cat_features);
}

Result<void> check_fit_values(const std::string& task, const FitInputs& in, const std::vector<bool>& cat_features) {
  // Finiteness goes first because the sign check after it does not catch NaN.
  QV_TRY(check_fit_values_finite(in));
  QV_TRY(check_sample_weight_signs(in.sample_weight));
  QV_TRY(check_class_labels(task, in.y_values()));
  QV_TRY(check_binary_labels(task, "y", in.y_values()));
  QV_TRY(check_poisson_labels(task, "y", in.y_values()));
  // The training labels have passed check_class_labels by now, so the K derived from them rests on
  // whole, non-negative labels.
  if (in.eval) QV_TRY(check_eval_class_labels(task, "eval_y", in.y_values(), in.eval->y));
  if (in.eval) QV_TRY(check_binary_labels(task, "eval_y", in.eval->y));
  if (in.eval) QV_TRY(check_poisson_labels(task, "eval_y", in.eval->y));
  // x gets no plain finiteness check: missing values are allowed, and so are infinities in a
  // column that also holds a finite value or both signs.
  return check_infinite_columns("x", in.x_values(), in.n_rows, in.n_features, cat_features);
}

// Counts classes without looking at the task, so the caller decides whether the labels are class
// indices. Labels 0, 2, 1 give 3; a lone -1 converts to class 0 and gives 1.
std::uint64_t class_count(std::span<const double> labels) {
  std::uint64_t largest = 0;
  for (const double v : labels) largest = std::max(largest, class_index(v));
  // Saturating keeps a label that converts to the largest 64-bit value from wrapping the count to
  // 0.
  return saturating_add(largest, 1);
}

}  // namespace quorvel
