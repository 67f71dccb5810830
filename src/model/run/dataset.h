#pragma once
// A training matrix binned once and kept for many fit_binned calls: a copy of the raw matrix and
// of the labels, their bins, the categorical flags the bins were built with and an optional
// evaluation set coded with the same edges. Immutable once built; fit_binned copies the bins and
// labels it trains on and reads the rest in place.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "model/run/eval_set.h"
#include "platform/result.h"
#include "tree/binning/binned_data.h"

namespace quorvel {

struct Dataset {
  std::vector<double> raw;  // row-major, n_rows x n_features_raw
  std::vector<double> labels;
  BinnedData binned;               // split_pessimism set, the other split settings 0
  std::vector<bool> cat_features;  // one flag per raw column (all false when none were given)
  std::optional<EvalSet> eval;     // codes and lookup codes from the training edges
  std::uint64_t n_rows = 0;
  std::uint64_t n_features_raw = 0;
  std::uint64_t num_bins = 256;    // as requested, not the effective bin count
  std::uint64_t max_cat_bins = 0;  // as requested

  std::span<const double> raw_values() const { return raw; }
};

// The constructor's arguments once their Python types were accepted.
struct DatasetArgs {
  std::vector<double> x;  // row-major, n_rows x n_features
  std::size_t n_rows = 0;
  std::size_t n_features = 0;
  std::vector<double> y;
  std::vector<bool> cat_features;  // empty: every column numeric
  std::uint64_t num_bins = 256;
  std::uint64_t max_cat_bins = 0;
  double split_pessimism = 0.0;
};

// eval_x as given: row-major, n_rows x n_cols.
struct EvalMatrix {
  std::vector<double> values;
  std::size_t n_rows = 0;
  std::size_t n_cols = 0;
};

// Bins for `n_rows` rows: min(num_bins, max(32, n_rows / 4)), at most 65535 (codes are u16).
std::uint64_t dataset_bin_count(std::uint64_t num_bins, std::uint64_t n_rows);

// The stored split pessimism: max(value, 0) with NaN and -0.0 giving 0.0.
double dataset_split_pessimism(double value);

// The constructor in three steps, so that the binding layer can run its type checks of
// eval_x / eval_y where they belong (between the second and third step):
// 1. checks y and cat_features against x, then bins x (on the process-wide pool);
Result<Dataset> dataset_build(DatasetArgs args);
// 2. refuses exactly one of eval_x / eval_y (run after binning);
Result<void> check_eval_pairing(bool eval_x_given, bool eval_y_given);
// 3. checks the evaluation shape and codes it with the dataset's edges.
Result<void> dataset_attach_eval(Dataset& d, EvalMatrix eval_x, std::vector<double> eval_y);

// The whole constructor for inputs whose types were accepted: the steps above in order.
Result<Dataset> dataset_new(DatasetArgs args, std::optional<EvalMatrix> eval_x = std::nullopt,
                            std::optional<std::vector<double>> eval_y = std::nullopt);

// The read-only properties.
std::uint64_t dataset_n_rows(const Dataset& d);
std::uint64_t dataset_n_features(const Dataset& d);  // features of the binned matrix
std::uint64_t dataset_n_features_raw(const Dataset& d);
bool dataset_has_eval(const Dataset& d);

}  // namespace quorvel
