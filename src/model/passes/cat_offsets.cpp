/*
 * Checks category values and learns a margin correction per category for binary models. The
 * learner takes the ensemble's margins from training_scores, then handles one categorical column
 * at a time: it sums gradient and curvature per category, turns them into a bounded step and adds
 * that step to the margins. Later columns and passes therefore correct only what earlier ones
 * left. The learner silently skips values that the check reports as errors, so the check has to
 * run first for the caller to hear of them.
 */
#include "model/passes/cat_offsets.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "model/passes/ensemble_scores.h"
#include "model/predict/row_predict.h"
#include "platform/failure.h"
#include "platform/number_text.h"

namespace quorvel {
namespace {

// The categorical raw columns, ascending.
std::vector<std::size_t> categorical_columns(const std::vector<bool>& cat_features, std::size_t n_raw_cols) {
  std::vector<std::size_t> cols;
  for (std::size_t c = 0; c < std::min(cat_features.size(), n_raw_cols); ++c)
    if (cat_features[c]) cols.push_back(c);
  return cols;
}

}  // namespace

bool learns_cat_offsets(const QuorvelModel& model) {
  return model.task == "binary" && model.cat_offset_smooth > 0.0 && model.cat_offset_passes > 0;
}

Result<void> check_cat_offset_values(const QuorvelModel& model, const std::vector<bool>& cat_features,
                                     std::span<const double> raw, std::size_t n_rows, std::size_t n_cols) {
  if (!learns_cat_offsets(model) || raw.size() < n_rows * n_cols) return {};
  for (const std::size_t c : categorical_columns(cat_features, n_cols))
    for (std::size_t r = 0; r < n_rows; ++r) {
      const double x = raw[r * n_cols + c];
      // Non-finite values pass the check; only a finite value that cannot serve as a category key
      // is an error.
      if (!std::isfinite(x) || is_offset_category(x)) continue;
      return Error::value("cat_offset_smooth needs integer category values; categorical column " + std::to_string(c) +
                          " holds " + number_text(x) + " at row " + std::to_string(r));
    }
  return {};
}

Result<void> check_cat_offset_values(const QuorvelModel& model, std::span<const double> raw, std::size_t n_rows,
                                     std::size_t n_cols) {
  return check_cat_offset_values(model, model.cat_features, raw, n_rows, n_cols);
}

void learn_cat_offset_maps(QuorvelModel& model, const BinnedData& data, std::span<const double> labels,
                           std::span<const double> start, std::span<const double> raw, std::size_t n_raw_cols,
                           const std::vector<double>* sample_weight, const std::function<void()>& poll) {
  // Cleared before the early returns, so a model that learns no offsets keeps no stale maps.
  model.cat_offset_maps.clear();
  const std::size_t n_rows = start.size();
  if (!learns_cat_offsets(model) || n_raw_cols == 0 || n_rows == 0) return;
  const std::vector<std::size_t> cols = categorical_columns(model.cat_features, n_raw_cols);
  if (cols.empty()) return;
  check(raw.size() >= n_rows * n_raw_cols && labels.size() >= n_rows, "category offsets without the raw rows");
  check(!sample_weight || sample_weight->size() >= n_rows, "sample weights shorter than the rows");
  std::vector<double> margin = training_scores(model, data, start, poll);
  // Sized by raw column, not by categorical column, so a map is found by its column number; the
  // others stay empty.
  model.cat_offset_maps.assign(n_raw_cols, CtrMap{});
  const double smooth = std::max(model.cat_offset_smooth, 0.0);
  const std::uint64_t passes = std::min<std::uint64_t>(model.cat_offset_passes, 4);
  std::unordered_map<std::int64_t, std::pair<double, double>> acc;
  CtrMap found;
  for (std::uint64_t p = 0; p < passes; ++p) {
    for (const std::size_t c : cols) {
      if (poll) poll();
      acc.clear();
      for (std::size_t i = 0; i < n_rows; ++i) {
        const double x = raw[i * n_raw_cols + c];
        if (!is_offset_category(x)) continue;
        // The bounds keep exp finite and prob strictly between 0 and 1.
        const double s = std::max(margin[i], -35.0);
        const double prob = s > 35.0 ? 0.9999999999999993 : 1.0 / (1.0 + std::exp(-s));
        double g = prob - labels[i];
        double h = std::max(prob * (1.0 - prob), 1e-12);
        if (sample_weight) {
          const double w = (*sample_weight)[i];
          // A negative or non-finite weight counts as 0, and a category whose rows all weigh 0 is
          // dropped below.
          const double k = std::isfinite(w) ? std::max(w, 0.0) : 0.0;
          g *= k;
          h *= k;
        }
        auto& e = acc[static_cast<std::int64_t>(x)];
        e.first += g;
        e.second += h;
      }
      found.clear();
      found.reserve(acc.size());
      CtrMap& map = model.cat_offset_maps[c];
      for (const auto& [key, gh] : acc) {
        if (!(gh.second > 0.0)) continue;
        // Ten unweighted rows at margin 0 with eight labels of 1 give G = 5 - 8 = -3 and H = 2.5;
        // with smooth 1 the offset is 3 / 3.5, about 0.857.
        const double offset = std::clamp(-gh.first / (gh.second + smooth), -2.0, 2.0);
        if (!(std::fabs(offset) > 1e-12)) continue;
        // The map accumulates over passes, so four steps clamped to 2 can total 8; found keeps
        // this step alone, since the margins already hold the earlier ones.
        map[key] += offset;
        found[key] = offset;
      }
      if (found.empty()) continue;
      for (std::size_t i = 0; i < n_rows; ++i) {
        const double x = raw[i * n_raw_cols + c];
        if (!is_offset_category(x)) continue;
        const auto it = found.find(static_cast<std::int64_t>(x));
        if (it != found.end()) margin[i] += it->second;
      }
    }
  }
}

}  // namespace quorvel
