/*
 * Builds a training dataset from arguments it takes over, and optionally attaches an evaluation
 * set coded with the training bins. dataset_new runs dataset_build first, then the pairing test,
 * then dataset_attach_eval, which needs the edges, categorical flags and unkept levels the build
 * left in d.binned. Bad labels, flags or evaluation shapes come back as Result errors, while a
 * flat matrix of the wrong size goes to check.
 */
#include "model/run/dataset.h"

#include <string>
#include <utility>

#include "model/run/fit_inputs.h"
#include "platform/page_buffer.h"
#include "tree/binning/binning.h"
#include "tree/binning/saved_edge_binning.h"

namespace quorvel {

std::uint64_t dataset_bin_count(std::uint64_t num_bins, std::uint64_t n_rows) {
  return effective_bin_count(num_bins, n_rows);
}

// Negative values and NaN both become 0.
double dataset_split_pessimism(double value) { return value > 0.0 ? value : 0.0; }

Result<Dataset> dataset_build(DatasetArgs args) {
  check(args.x.size() == args.n_rows * args.n_features,
        "dataset_build: x holds n_rows * n_features values");
  QV_TRY(check_labels_length(args.y.size(), args.n_rows));
  if (!args.cat_features.empty() && args.cat_features.size() != args.n_features)
    return Error::value("cat_features length (" + std::to_string(args.cat_features.size()) +
                        ") must equal X width (" + std::to_string(args.n_features) + ")");

  Dataset d;
  d.n_rows = args.n_rows;
  d.n_features_raw = args.n_features;
  d.num_bins = args.num_bins;
  d.max_cat_bins = args.max_cat_bins;
  d.labels = std::move(args.y);
  d.raw = std::move(args.x);
  // An empty list means no categorical column; it is expanded to one flag per column because the
  // binning here and of the evaluation set takes the stored flags.
  d.cat_features = args.cat_features.empty() ? std::vector<bool>(args.n_features, false)
                                             : std::move(args.cat_features);
  // Reads the matrix through d.raw, since args.x has been moved from by now.
  d.binned = build_binned_data(d.raw.data(), args.n_rows, args.n_features,
                               dataset_bin_count(d.num_bins, d.n_rows), d.cat_features, d.max_cat_bins);
  d.binned.split_pessimism = dataset_split_pessimism(args.split_pessimism);
  return d;
}

Result<void> check_eval_pairing(bool eval_x_given, bool eval_y_given) {
  if (eval_x_given != eval_y_given) return Error::value("eval_x and eval_y must be provided together");
  return {};
}

Result<void> dataset_attach_eval(Dataset& d, EvalMatrix eval_x, std::vector<double> eval_y) {
  check(eval_x.values.size() == eval_x.n_rows * eval_x.n_cols,
        "dataset_attach_eval: eval_x holds n_rows * n_cols values");
  // The shape is tested before anything is stored, so a failure leaves d.eval as it was.
  QV_TRY(check_eval_shape(eval_x.n_cols, d.n_features_raw, eval_y.size(), eval_x.n_rows));
  EvalSet eval;
  eval.n_rows = eval_x.n_rows;
  // Values of levels the category cap left out get the same code as in training; categories never
  // seen in training are missing.
  const UnkeptLevels& unkept = unkept_level_features(d.binned);
  const BinnedData& b = d.binned;
  eval.codes = bin_matrix_columns(eval_x.values.data(), eval_x.n_rows, eval_x.n_cols, b.bin_edges, b.is_categorical,
                                  unkept);
  eval.cll_codes = bin_cll_codes(eval_x.values.data(), eval_x.n_rows, eval_x.n_cols, d.cat_features,
                                 b.is_categorical, b.bin_edges, unkept);
  release_zero_pages(eval.cll_codes.data(), eval.cll_codes.size());  // the columns without lookup codes
  eval.labels = std::move(eval_y);
  // The move has to follow both binning calls, which read eval_x.values.
  eval.raw = std::move(eval_x.values);
  d.eval = std::move(eval);
  return {};
}

Result<Dataset> dataset_new(DatasetArgs args, std::optional<EvalMatrix> eval_x, std::optional<std::vector<double>> eval_y) {
  auto built = dataset_build(std::move(args));
  if (!built.ok()) return std::move(built).error();
  Dataset d = std::move(built).value();
  // Only eval_x is tested on the next line, so this check is what makes dereferencing eval_y valid
  // there. Errors from the build are reported before a pairing error.
  QV_TRY(check_eval_pairing(eval_x.has_value(), eval_y.has_value()));
  if (eval_x) QV_TRY(dataset_attach_eval(d, std::move(*eval_x), std::move(*eval_y)));
  return d;
}

std::uint64_t dataset_n_rows(const Dataset& d) { return d.n_rows; }
std::uint64_t dataset_n_features(const Dataset& d) { return d.binned.n_features; }
std::uint64_t dataset_n_features_raw(const Dataset& d) { return d.n_features_raw; }
bool dataset_has_eval(const Dataset& d) { return d.eval.has_value(); }

}  // namespace quorvel
