#include "model/features/virtual_features.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

#include "model/features/virtual_search.h"
#include "model/model_record.h"
#include "model/run/eval_set.h"
#include "model/run/fit_inputs.h"
#include "platform/failure.h"
#include "tree/binning/binned_columns.h"
#include "tree/binning/binning.h"

namespace quorvel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::uint16_t virtual_code(const std::vector<double>& edges, double v) {
  return std::isfinite(v) ? numeric_code(edges, v) : kMissingCode;
}

// At most 31 edges at the k/32 quantiles of the finite values. With fewer than two finite
// values the single edge is that value (or 0.0 without any), so that a raw row equal to it
// routes as its training code does.
std::vector<double> virtual_edges(const std::vector<double>& values) {
  std::vector<double> finite;
  for (const double v : values)
    if (std::isfinite(v)) finite.push_back(v);
  if (finite.size() < 2) return {finite.empty() ? 0.0 : finite.front()};
  std::sort(finite.begin(), finite.end());
  const std::size_t m = finite.size();
  std::vector<double> edges;
  for (int k = 1; k <= 31; ++k) {
    const auto pos = static_cast<std::size_t>(static_cast<double>(k) * 0.03125 * static_cast<double>(m - 1));
    const double e = finite[std::min(m - 1, pos)];
    if (edges.empty() || edges.back() != e) edges.push_back(e);
  }
  return edges;
}

// The raw rows of the search's training or evaluation rows, one column per raw feature.
FeatureColumns columns_of(std::span<const double> x, std::size_t n_cols, std::span<const std::size_t> rows) {
  FeatureColumns out(n_cols, std::vector<double>(rows.size()));
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (std::size_t f = 0; f < n_cols; ++f) out[f][i] = x[rows[i] * n_cols + f];
  return out;
}

// Whether row i is in the search's hold-out: the upper half of a multiplicative hash of the
// seed and the row, divisible by 5.
bool held_out(std::uint64_t seed, std::uint64_t i) {
  const std::uint64_t h = seed + i * 0x5851F42D4C957F2Dull;
  return (h >> 32) % 5 == 0;
}

}  // namespace

std::vector<double> virtual_column_of_rows(const VirtualFeatureDef& def, std::span<const double> x,
                                           std::size_t n_rows, std::size_t n_cols) {
  check(x.size() >= n_rows * n_cols, "virtual feature rows shorter than n_rows * n_cols");
  std::vector<double> out(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) {
    const double v = eval_virtual_feature(def, x.data() + r * n_cols, n_cols);
    out[r] = std::isfinite(v) ? v : kNaN;
  }
  return out;
}

void register_virtual_feature(BinnedData& data, const VirtualFeatureDef& def, const std::vector<double>& values) {
  check(values.size() == data.n_rows, "virtual feature train_bins must have length n_rows");
  std::vector<double> edges = virtual_edges(values);
  data.drop_row_major_cache();
  if (data.virtual_first_id == kNoVirtualFeature) data.virtual_first_id = data.n_features;
  // Lookup columns describe the features they are aligned with; a virtual column gets an empty
  // one only when every earlier feature has one.
  const bool lookup_column = data.cll_is_categorical.size() == data.n_features;
  const std::size_t begin = data.bin_indices.size();
  std::uint32_t present = 0;
  for (const double v : values) {
    const std::uint16_t code = virtual_code(edges, v);
    data.bin_indices.push_back(code);
    present += code != kMissingCode ? 1 : 0;
  }
  const bool has_missing = present < data.n_rows;
  const std::size_t n_edges = edges.size();
  data.bin_edges.push_back(std::move(edges));
  data.is_categorical.push_back(false);
  data.feature_has_missing.push_back(has_missing);
  data.feature_non_missing_count.push_back(present);
  append_sparse_index_entry(data, data.bin_indices.data() + begin, data.n_rows, has_missing);
  if (lookup_column) {
    data.cll_is_categorical.push_back(false);
    data.cll_n_bins.push_back(std::max<std::size_t>(n_edges, 1));
    data.cll_hash_bins.insert(data.cll_hash_bins.end(), data.n_rows, 0);
  }
  data.virtual_defs.push_back(def);
  ++data.n_features;
}

void append_virtual_bins(const BinnedData& data, std::vector<std::uint16_t>& codes, std::span<const double> x,
                         std::size_t n_rows, std::size_t n_cols) {
  for (std::size_t d = 0; d < data.virtual_defs.size(); ++d) {
    const std::vector<double>& edges = at(data.bin_edges, data.virtual_first_id + d);
    const std::vector<double> values = virtual_column_of_rows(data.virtual_defs[d], x, n_rows, n_cols);
    codes.reserve(codes.size() + n_rows);
    for (const double v : values) codes.push_back(virtual_code(edges, v));
  }
}

void virtual_feature_stage(const QuorvelModel& model, BinnedData& data, EvalSet* eval, const FitInputs& in,
                           std::span<const double> raw, const InterruptPoll& interrupt) {
  const std::size_t n_rows = in.n_rows, n_raw = in.n_features;
  std::vector<std::size_t> numeric, categorical;
  for (std::size_t f = 0; f < n_raw; ++f)
    (f < model.cat_features.size() && model.cat_features[f] ? categorical : numeric).push_back(f);
  if ((model.task != "binary" && model.task != "regression") || numeric.empty() || n_rows == 0) return;
  check(raw.size() == n_rows * n_raw, "virtual features need the raw training rows");

  // The search reads the rows of positive weight alone (every row without sample_weight): a row
  // of weight 0 says nothing about its label. The labels are centred on their weighted mean.
  const std::span<const double> y = in.y_values();
  const std::vector<double>* weights = in.sample_weight ? &*in.sample_weight : nullptr;
  check(weights == nullptr || weights->size() >= n_rows, "virtual features: fewer weights than rows");
  const auto weighs = [&](std::size_t r) { return weights == nullptr || (*weights)[r] > 0.0; };
  double sum = 0.0, total = 0.0;
  std::size_t n_weighed = 0;
  for (std::size_t r = 0; r < n_rows; ++r) {
    if (!weighs(r)) continue;
    const double w = weights == nullptr ? 1.0 : (*weights)[r];
    sum += w * y[r];
    total += w;
    ++n_weighed;
  }
  if (n_weighed == 0) return;
  const double mean = weights == nullptr ? sum / static_cast<double>(y.size()) : sum / total;
  std::vector<double> residual(y.size());
  for (std::size_t r = 0; r < residual.size(); ++r) residual[r] = weighs(r) ? y[r] - mean : 0.0;

  LtsoSettings settings;
  settings.poll = [&interrupt] {
    if (interrupt && interrupt()) throw FitInterrupted{};
  };
  settings.max_accept = categorical.empty() ? ltso_env_unsigned("QUORVEL_LTSO_NUMERIC_MAX_ACCEPT", 3)
                                            : ltso_env_unsigned("QUORVEL_LTSO_MIXED_MAX_ACCEPT", 1);

  // The search's training and evaluation rows: all rows against the evaluation set, else a
  // hashed hold-out of the training rows when there are enough of both, else all rows alone.
  std::vector<std::size_t> fit_rows, eval_rows;
  FeatureColumns eval_columns;
  std::vector<double> eval_residual;
  bool has_eval = false;
  if (eval != nullptr && eval->raw.size() == eval->n_rows * n_raw) {
    std::vector<std::size_t> all(eval->n_rows);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    eval_columns = columns_of(eval->raw, n_raw, all);
    eval_residual.resize(eval->labels.size());
    for (std::size_t r = 0; r < eval_residual.size(); ++r) eval_residual[r] = eval->labels[r] - mean;
    has_eval = true;
  } else if (n_weighed >= 160) {
    for (std::size_t i = 0; i < n_rows; ++i)
      if (weighs(i)) (held_out(model.seed, i) ? eval_rows : fit_rows).push_back(i);
    if (fit_rows.size() >= 64 && eval_rows.size() >= 32) {
      eval_columns = columns_of(raw, n_raw, eval_rows);
      for (const std::size_t r : eval_rows) eval_residual.push_back(residual[r]);
      has_eval = true;
    } else {
      fit_rows.clear();
    }
  }
  if (fit_rows.empty()) {
    for (std::size_t i = 0; i < n_rows; ++i)
      if (weighs(i)) fit_rows.push_back(i);
  }
  if (fit_rows.size() != n_rows) {
    std::vector<double> fit_residual;
    fit_residual.reserve(fit_rows.size());
    for (const std::size_t r : fit_rows) fit_residual.push_back(residual[r]);
    residual = std::move(fit_residual);
  }
  std::vector<AcceptedVirtualFeature> accepted;
  {
    // Freed before registration: a copy of the raw rows, column by column.
    const FeatureColumns columns = columns_of(raw, n_raw, fit_rows);
    accepted = search_ltso_features(columns, numeric, categorical, residual, settings,
                                    has_eval ? &eval_columns : nullptr, has_eval ? &eval_residual : nullptr);
  }
  if (accepted.empty()) return;

  // Registered values are those prediction computes from a raw row, on every training row: the
  // search's own columns were winsorized (missing rows made 0.0) and may cover a hold-out only.
  const std::size_t lookup_columns = data.cll_is_categorical.size();
  for (const AcceptedVirtualFeature& a : accepted)
    register_virtual_feature(data, a.def, virtual_column_of_rows(a.def, raw, n_rows, n_raw));
  if (eval != nullptr) {
    append_virtual_bins(data, eval->codes, eval->raw, eval->n_rows, n_raw);
    if (!eval->cll_codes.empty() && eval->cll_codes.size() == lookup_columns * eval->n_rows &&
        data.cll_is_categorical.size() > lookup_columns)
      eval->cll_codes.insert(eval->cll_codes.end(), accepted.size() * eval->n_rows, 0);
  }
  if (ltso_env("QUORVEL_LTSO_DEBUG") == std::optional<std::string>("1"))
    std::fprintf(stderr, "[LTSO] registered %zu virtual features (raw %zu -> n_features %zu)\n", accepted.size(),
                 n_raw, data.n_features);
}

}  // namespace quorvel
