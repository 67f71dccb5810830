// The step bound of a "multiclass" round: the K class leaves of a round each take a Newton step on
// their own diagonal of the softmax hessian and move together, so at a large learning rate, or
// with little ridge, they can overshoot together and the loss climb round after round. A round is
// kept only as far as it does not raise the training loss of the model it leaves.
#include <algorithm>
#include <cmath>
#include <limits>

#include "model/model_record.h"
#include "model/multiclass/multiclass_run.h"
#include "model/passes/ensemble_scores.h"
#include "platform/failure.h"
#include "platform/numeric.h"
#include "platform/parallel.h"
#include "tree/walks/batch_update.h"

namespace quorvel {
namespace {

// A round's move is halved at most this many times; then the round's trees weigh 0.
constexpr int kMaxHalvings = 30;

// `to` = `from` + f (`moved` - `from`), class by class.
void blend(const std::vector<std::vector<double>>& from, const std::vector<std::vector<double>>& moved, double f,
           std::vector<std::vector<double>>& to) {
  for (std::size_t c = 0; c < from.size(); ++c)
    for (std::size_t r = 0; r < from[c].size(); ++r) to[c][r] = from[c][r] + f * (moved[c][r] - from[c][r]);
}

}  // namespace

double trained_class_loss(const MulticlassRun& run, const std::vector<std::vector<double>>& scores) {
  const std::size_t k = run.k;
  check(scores.size() >= k, "class scores missing a class");
  const double inv_t = 1.0 / run.temperature;
  const double total = parallel_reduce_ordered(
      run.n_rows, kPassRowChunk, 0.0,
      [&](std::size_t b, std::size_t e) {
        double s = 0.0;
        for (std::size_t i = b; i < e; ++i) {
          const double log_sum = log_sum_exp(k, [&](std::size_t c) { return scores[c][i] * inv_t; });
          const std::size_t y = run.row_class[i];
          double row = 0.0;
          for (std::size_t c = 0; c < k; ++c) {
            const double t = class_target(run, y, c);
            if (t != 0.0) row += t * (log_sum - scores[c][i] * inv_t);
          }
          s += class_weight(run, y) * row;
        }
        return s;
      },
      [](double a, double b) { return a + b; }, kPassSequentialRows);
  // NaN and overflow alike count as a loss no round may reach.
  return std::isfinite(total) ? total : std::numeric_limits<double>::infinity();
}

void bound_round_step(MulticlassRun& run, std::size_t first_tree, const std::vector<std::vector<double>>& before,
                      const std::vector<std::vector<double>>& eval_before, RoundBoundState& state) {
  QuorvelModel& m = run.model;
  check(m.dart_tree_weights.size() == m.trees.size(), "class trees without their weights");
  std::vector<std::vector<double>> moved = state.held;
  for (std::size_t t = first_tree; t < m.trees.size(); ++t)
    add_tree_predictions_binned(m.trees[t], run.data, moved[run.class_of_tree(t)], tree_step(m, t));
  double next = trained_class_loss(run, moved);
  state.full_step_loss = next;
  state.refused = false;
  if (next <= state.loss) {
    state.held = std::move(moved);
    state.loss = next;
    return;
  }
  double f = 1.0;
  std::vector<std::vector<double>> trial = state.held;
  for (int i = 0; i < kMaxHalvings && !(next <= state.loss); ++i) {
    f *= 0.5;
    blend(state.held, moved, f, trial);
    next = trained_class_loss(run, trial);
  }
  if (!(next <= state.loss)) {
    f = 0.0;
    state.refused = true;
    trial = state.held;
    next = state.loss;
  }
  for (std::size_t t = first_tree; t < m.trees.size(); ++t) m.dart_tree_weights[t] *= f;
  // The round's move of the training and evaluation scores shrinks with its trees.
  blend(before, run.scores, f, run.scores);
  if (run.eval) blend(eval_before, run.eval_scores, f, run.eval_scores);
  if (run.buckets)
    run.buckets->rebuild(m.trees, m.dart_tree_weights, run.data, run.members, run.ctx.learning_rate);
  state.held = std::move(trial);
  state.loss = next;
}

}  // namespace quorvel
