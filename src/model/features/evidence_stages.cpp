/*
 * Runs the training-side steps that turn categorical columns into target evidence, each working on
 * the binned training data and changing it in place. fold_evidence_stage fits tuples and tables
 * into the model and appends their out-of-fold columns; the other two stages do nothing unless
 * tuples are in the model. demote_raw_categoricals collapses wide raw columns, and
 * residual_rounds_stage boosts small trees per fold, then encodes what they leave unexplained
 * under the same tuples. New columns go to the end of the data, so the order of the stages fixes
 * the feature numbers.
 */
#include "model/features/evidence_stages.h"

#include <algorithm>
#include <cmath>

#include "model/features/fold_evidence.h"
#include "model/features/key_groups.h"
#include "model/features/tuple_keys.h"
#include "model/model_record.h"
#include "platform/failure.h"
#include "platform/parallel.h"
#include "platform/unit_weights.h"
#include "tree/binning/binned_columns.h"
#include "tree/binning/binning.h"
#include "tree/growers/grow_depthwise.h"
#include "tree/walks/batch_update.h"

namespace quorvel {
namespace {

// Differs from the offset fold evidence adds to the same model seed, so the residual rounds
// shuffle the rows into folds of their own.
constexpr std::uint64_t kResidualSeedOffset = 53218;
constexpr std::size_t kMinResidualRows = 80;
constexpr double kResidualRate = 0.3;

// An index past the end counts as not flagged, so a flag vector shorter than the feature count can
// be asked about appended columns.
bool flagged(const std::vector<bool>& flags, std::size_t f) { return f < flags.size() && flags[f]; }

double weight_of(std::span<const double> weights, std::size_t r) { return weights.empty() ? 1.0 : weights[r]; }

// Both tails are cut at 30: above it the result is the constant, below -30 it is 1 / (1 + e^30),
// about 9.4e-14. The probability therefore stays strictly between 0 and 1.
double clamped_logistic(double f) {
  if (f > 30) return 0.9999999999999065;
  return 1.0 / (1.0 + std::exp(-std::max(f, -30.0)));
}

// Out-of-fold predictions of a depth-3 boosting run of `rounds` trees per fold.
std::vector<double> out_of_fold_predictions(const QuorvelModel& m, const BinnedData& data, std::span<const double> y,
                                            std::span<const double> weights, std::size_t n_rows,
                                            const std::vector<std::uint8_t>& fold,
                                            std::size_t n_folds, double start, const InterruptPoll& interrupt) {
  const bool binary = m.task == "binary";
  std::vector<std::uint8_t> mask(data.n_features, 1);
  // Columns that demotion counts as too wide are hidden from these trees. Appended columns lie
  // past the categorical flags and stay usable.
  for (std::size_t f = 0; f < data.n_features; ++f)
    if (flagged(m.cat_features, f) && demotion_cardinality(data, f) > m.cfe_demote_min_card) mask[f] = 0;
  GrowParams params;
  // The rounds regularise with at least 1, even when the model asks for less.
  params.lambda_reg = std::max(m.lambda_reg, 1.0);
  params.gamma = 0.0;
  params.max_depth = 3;
  params.min_child_weight = 1.0;
  std::vector<double> oof(n_rows, start), pred(n_rows), g(n_rows), h(n_rows);
  std::vector<std::uint32_t> rows;
  for (std::size_t v = 0; v < n_folds; ++v) {
    // The trees of fold v grow on the rows of the other folds only, so the predictions kept for
    // fold v come from trees that did not see its labels.
    rows.clear();
    for (std::size_t r = 0; r < n_rows; ++r)
      if (fold[r] != v) rows.push_back(static_cast<std::uint32_t>(r));
    // Each fold restarts from the common start value; carrying predictions over would let trees
    // grown on this fold's own rows reach it.
    std::fill(pred.begin(), pred.end(), start);
    for (std::uint64_t w = 0; w < m.cfe_residual_rounds; ++w) {
      if (interrupt && interrupt()) throw FitInterrupted{};
      for (std::size_t i = 0; i < n_rows; ++i) {
        const double wi = weight_of(weights, i);
        if (!(wi > 0.0)) {  // a weightless row's label is never read
          g[i] = h[i] = 0.0;
        } else if (binary) {
          const double p = clamped_logistic(pred[i]);
          g[i] = wi * (p - y[i]);
          // The floor keeps the hessian of a row with positive weight above zero when p is close
          // to 0 or 1.
          h[i] = wi * std::max(p * (1.0 - p), 1e-6);
        } else {
          g[i] = wi * (pred[i] - y[i]);
          h[i] = wi;
        }
      }
      // Round 0 uses the model seed itself. The seed depends on the round but not on the fold.
      params.seed = m.seed ^ (w * 0x9e3779b9ull);
      const DecisionTree tree = grow_tree_depthwise(data, g, h, rows, mask, params);
      // Updates every row, the held-out ones too; their values are what is collected into oof once
      // the rounds of this fold end.
      add_tree_predictions_binned(tree, data, pred, kResidualRate);
    }
    for (std::size_t r = 0; r < n_rows; ++r)
      if (fold[r] == v) oof[r] = pred[r];
  }
  return oof;
}

}  // namespace

std::vector<std::vector<double>> append_engineered_columns(BinnedData& data,
                                                           const std::vector<std::vector<double>>& columns,
                                                           std::uint64_t nb, const InterruptPoll& interrupt) {
  // Read before the append, which raises n_features; the edges from this index on belong to the
  // new columns.
  const std::size_t first = data.n_features;
  StopPoints stop(interrupt);
  append_numeric_columns(data, columns, nb, [&stop] { stop(); });
  return {data.bin_edges.begin() + static_cast<std::ptrdiff_t>(first), data.bin_edges.end()};
}

std::vector<std::vector<double>> fold_evidence_stage(QuorvelModel& model, BinnedData& data, std::span<const double> x,
                                                     std::size_t n_rows, std::size_t n_raw, std::span<const double> y,
                                                     std::span<const double> weights, std::uint64_t nb,
                                                     const InterruptPoll& interrupt,
                                                     PredictedEvidenceCodes* predicted) {
  // Cleared before any return, so a caller's old codes do not survive when no columns are built.
  if (predicted != nullptr) *predicted = PredictedEvidenceCodes{};
  const Columns columns = fit_cat_fold_evidence(model, x, n_rows, n_raw, y, weights, interrupt);
  if (columns.empty()) return {};
  const std::size_t first = data.n_features;
  std::vector<std::vector<double>> edges = append_engineered_columns(data, columns, nb, interrupt);
  if (predicted == nullptr) return edges;
  // The trees learn from the out-of-fold values, kept apart by quantile edges; prediction reads
  // every row, a training row too, from the full tables. The passes that refit the trees after
  // the rounds read the training rows as prediction will.
  const Columns seen = apply_cfe_tables(model, x, n_rows, n_raw, interrupt);
  // Codes pair column j of prediction with edge list j of training; when the counts differ, no
  // such pairing exists and predicted stays empty.
  if (seen.size() != edges.size()) return edges;
  predicted->first = first;
  predicted->codes.resize(seen.size());
  StopPoints stop(interrupt);
  parallel_for_each_index(seen.size(), [&](std::size_t j) {
    stop();
    std::vector<std::uint16_t>& codes = predicted->codes[j];
    codes.resize(n_rows);
    // Prediction's values are cut at the training edges, so a code means the same interval in
    // both; NaN takes the missing code.
    for (std::size_t r = 0; r < n_rows; ++r)
      codes[r] = std::isnan(seen[j][r]) ? kMissingCode : numeric_code(edges[j], seen[j][r]);
  });
  stop();
  return edges;
}

std::size_t demotion_cardinality(const BinnedData& data, std::size_t f) {
  return at(data.bin_edges, f).size() + (flagged(data.is_categorical, f) ? 1 : 0);
}

void demote_raw_categoricals(QuorvelModel& model, BinnedData& data, std::size_t n_raw) {
  // Without tuples no evidence column stands in for the raw ones, so they keep their levels.
  if (!model.cfe_demote_raw || model.cfe_tuples.empty()) return;
  bool demoted_any = false;
  for (std::size_t f = 0; f < n_raw; ++f) {
    if (!flagged(model.cat_features, f)) continue;
    // Such a column is demoted whatever its level count. Otherwise the count must exceed the
    // limit: 200 edges on a categorical column make 201 levels, demoted at a limit of 200 but not
    // at 201.
    const bool lookup_only = flagged(data.cll_is_categorical, f) && !flagged(data.is_categorical, f);
    if (!(demotion_cardinality(data, f) > model.cfe_demote_min_card || lookup_only)) continue;
    // Codes are stored column by column, n_rows for each feature. Missing codes are kept, so a
    // split can still tell present rows from missing ones.
    std::uint16_t* codes = data.bin_indices.data() + f * data.n_rows;
    for (std::size_t r = 0; r < data.n_rows; ++r)
      if (codes[r] != kMissingCode) codes[r] = 0;
    // The list of non-missing entries holds a second copy of the codes and has to change with the
    // first, or the two would disagree about the bins.
    if (f + 1 < data.non_missing_offsets.size())
      for (std::size_t i = data.non_missing_offsets[f]; i < data.non_missing_offsets[f + 1]; ++i)
        if (data.non_missing_bin_values[i] != kMissingCode) data.non_missing_bin_values[i] = 0;
    if (f < data.cll_is_categorical.size()) data.cll_is_categorical[f] = false;
    data.bin_edges[f] = {0.0};
    // Coded as a numeric column with the single edge 0.0, every present value of new rows lands
    // in bin 0 as the training rows do; as a categorical column they would be unseen levels.
    if (f < data.is_categorical.size()) data.is_categorical[f] = false;
    demoted_any = true;
  }
  // The row-major cache may have been built from the old codes, so it has to go once a column has
  // changed.
  if (demoted_any) data.drop_row_major_cache();
}

std::vector<std::vector<double>> residual_rounds_stage(QuorvelModel& m, BinnedData& data, std::span<const double> x,
                                                       std::size_t n_rows, std::size_t n_raw,
                                                       std::span<const double> y, std::span<const double> weights,
                                                       std::uint64_t nb, const InterruptPoll& interrupt) {
  // Cleared ahead of the early returns, so a refit that skips the rounds leaves no tables from an
  // earlier one.
  m.cfe_resid_tables.clear();
  m.cfe_resid_prior = 0.0;
  if (m.cfe_residual_rounds == 0 || m.cfe_tuples.empty() || n_rows < kMinResidualRows ||
      (m.task != "regression" && m.task != "binary"))
    return {};
  const bool binary = m.task == "binary";
  check(weights.empty() || weights.size() >= n_rows, "residual rounds: fewer weights than rows");
  const std::vector<double> units = unit_weights(weights, n_rows);
  const std::span<const double> w(units);
  double mean = 0.0, weight_sum = 0.0;
  for (std::size_t i = 0; i < n_rows; ++i) {
    // Skipping the row, rather than multiplying by zero, keeps a NaN label of a weightless row out
    // of the mean.
    if (!(weight_of(w, i) > 0.0)) continue;
    mean += weight_of(w, i) * y[i];
    weight_sum += weight_of(w, i);
  }
  if (!(weight_sum > 0.0)) return {};
  mean = w.empty() ? mean / static_cast<double>(n_rows) : mean / weight_sum;
  double start = mean;
  if (binary) {
    // Keeps the starting log-odds finite when all labels agree: a mean of 1 becomes 0.999999 and
    // starts at about 13.8.
    const double p = std::min(std::max(mean, 1e-6), 0.999999);
    start = std::log(p / (1.0 - p));
  }
  const std::size_t n_folds = evidence_fold_count(m.cfe_folds, n_rows);
  const std::vector<std::uint8_t> fold = shuffled_folds(n_rows, n_folds, m.seed + kResidualSeedOffset);
  const std::vector<double> oof = out_of_fold_predictions(m, data, y, w, n_rows, fold, n_folds, start, interrupt);
  std::vector<double> residual(n_rows, 0.0);
  double rho = 0.0;
  for (std::size_t i = 0; i < n_rows; ++i) {
    if (!(weight_of(w, i) > 0.0)) continue;
    // The residual is on the scale of the label: binary scores pass through the logistic first.
    // Rows without weight keep 0.
    residual[i] = y[i] - (binary ? clamped_logistic(oof[i]) : oof[i]);
    rho += weight_of(w, i) * residual[i];
  }
  rho = w.empty() ? rho / static_cast<double>(n_rows) : rho / weight_sum;
  // The mean residual is the prior toward which small groups shrink. It is stored because
  // prediction needs the same value to encode from the tables.
  m.cfe_resid_prior = rho;
  const double s = evidence_smoothing(m.cfe_smooth);

  Columns columns;
  std::vector<double> total(n_rows, 0.0);
  for (const auto& tuple : m.cfe_tuples) {
    KeyGroups groups = group_keys(hash_tuple_keys(x, n_rows, n_raw, tuple));
    const std::size_t G = groups.keys.size();
    std::vector<double> count(G, 0.0), sum(G, 0.0), fold_count(G * n_folds, 0.0), fold_sum(G * n_folds, 0.0);
    for (std::size_t r = 0; r < n_rows; ++r) {
      const std::uint32_t g = groups.group_of_row[r];
      if (g == kNoGroup) continue;
      const double wr = weight_of(w, r);
      count[g] += wr;
      sum[g] += wr * residual[r];
      fold_count[g * n_folds + fold[r]] += wr;
      fold_sum[g * n_folds + fold[r]] += wr * residual[r];
    }
    std::vector<double> column(n_rows, 0.0);
    for (std::size_t r = 0; r < n_rows; ++r) {
      const std::uint32_t g = groups.group_of_row[r];
      if (g == kNoGroup) continue;
      // A row's cell is the group total less the share of the row's own fold, which takes out its
      // own residual. With 10 rows in the group, 3 of them in this fold, n is 7.
      const double n = count[g] - fold_count[g * n_folds + fold[r]];
      const double sv = sum[g] - fold_sum[g * n_folds + fold[r]];
      column[r] = encode_residual_cell(n, sv, rho, s);
      total[r] += column[r];
    }
    // The table keeps the totals over all folds, for prediction; only the training column is
    // out-of-fold. The moves come last because the loops above still read these vectors.
    m.cfe_resid_tables.emplace_back(std::move(groups.keys), std::move(count), std::move(sum), 1);
    columns.push_back(std::move(column));
  }
  // Must match the divisor in apply_cfe_residual_tables, or the sum column would be scaled
  // differently in training and prediction. Four tuples divide by about 2.72.
  const double divisor = std::pow(static_cast<double>(m.cfe_tuples.size()), 0.723);
  for (double& v : total) v = v / divisor + rho;
  // The sum column goes last, after one column per tuple, the order apply_cfe_residual_tables also
  // returns.
  columns.push_back(std::move(total));
  return append_engineered_columns(data, columns, nb, interrupt);
}

}  // namespace quorvel
