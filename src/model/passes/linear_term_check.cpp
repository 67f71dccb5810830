/*
 * Measures the evaluation loss of a finished model with its leaf slopes, sets them to zero,
 * measures again and keeps whichever state the comparison favours. The slopes are changed in the
 * model itself, so they are copied first and moved back when removing them costs too much.
 */
#include "model/passes/linear_term_check.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <vector>

#include "model/model_record.h"
#include "model/predict/ensemble_eval.h"

namespace quorvel {
namespace {

bool auc_metric(const std::string& metric) {
  std::string m = metric;
  std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return m == "auc" || m == "roc_auc" || m == "1-auc";
}

// The loss change that counts as no change: one swapped pair of an AUC, else a relative 5e-4.
double tolerance(const QuorvelModel& model, const EvalSet& eval, double loss_without) {
  if (model.task == "binary" && auc_metric(model.eval_metric)) {
    const std::size_t n = std::min(eval.n_rows, eval.labels.size());
    const double pos = static_cast<double>(std::count_if(eval.labels.begin(), eval.labels.begin() + static_cast<std::ptrdiff_t>(n),
                                                         [](double y) { return y > 0.5; }));
    const double neg = std::max(static_cast<double>(eval.n_rows) - pos, 0.0);
    // With 40 positive and 60 negative labels this is 1 / 2400. With one class only, the product
    // is 0 and the tolerance becomes 1.
    return 1.0 / std::max(pos * neg, 1.0);
  }
  // A loss of 0.4 allows 0.0002; the floor keeps the tolerance above 0 for a zero loss.
  return std::max(std::abs(loss_without), 1e-12) * 5e-4;
}

struct TermSlopes {
  std::vector<double> ramp, pair, quad;
};

}  // namespace

void check_linear_terms(QuorvelModel& model, const PassRows& rows) {
  if (!model.leaf_linear || !rows.raw_columns_only() || !rows.eval_ready()) return;
  if (std::none_of(model.trees.begin(), model.trees.end(), [](const DecisionTree& t) { return !t.ramp_slopes.empty(); }))
    return;
  const std::vector<double> widths = feature_bin_widths(rows.data.bin_edges, rows.n_raw_cols);
  // Reads the model's current slopes on each call, so the same call gives both losses.
  const auto loss = [&] {
    return ensemble_eval_loss(model, rows.data, rows.eval, rows.eval_init_score, 0.0, rows.n_raw_cols, widths,
                              rows.interrupt);
  };
  const double with_terms = loss();
  if (!std::isfinite(with_terms)) return;
  std::vector<TermSlopes> kept;
  kept.reserve(model.trees.size());
  for (DecisionTree& t : model.trees) {
    // The copy must precede the fills, which destroy the slopes.
    kept.push_back({t.ramp_slopes, t.leaf_pair_slopes, t.quad_slopes});
    std::fill(t.ramp_slopes.begin(), t.ramp_slopes.end(), 0.0);
    std::fill(t.leaf_pair_slopes.begin(), t.leaf_pair_slopes.end(), 0.0);
    std::fill(t.quad_slopes.begin(), t.quad_slopes.end(), 0.0);
  }
  const double without = loss();
  // Returning here leaves the slopes at zero; a loss that is not finite falls through to the
  // restore.
  if (std::isfinite(without) && without <= with_terms + tolerance(model, *rows.eval, without)) return;
  for (std::size_t i = 0; i < model.trees.size(); ++i) {
    DecisionTree& t = model.trees[i];
    t.ramp_slopes = std::move(kept[i].ramp);
    t.leaf_pair_slopes = std::move(kept[i].pair);
    t.quad_slopes = std::move(kept[i].quad);
  }
}

}  // namespace quorvel
