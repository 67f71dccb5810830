// The confused-pair round: one tree on the pairwise gradient of the two classes the model
// confuses most, added to the first class's scores and taken from the second's.
#include <limits>
#include <utility>

#include "model/leaf_chain/tree_scaling.h"
#include "model/model_record.h"
#include "model/multiclass/multiclass_run.h"
#include "platform/failure.h"
#include "platform/parallel.h"

namespace quorvel {
namespace {

// The pair (a, b), a < b, of largest confusion: each class's probability mass on the other's
// rows, per row of the class. The first maximum wins; (0, 1) when no pair scores.
std::pair<std::size_t, std::size_t> most_confused_pair(const MulticlassRun& run) {
  const std::size_t k = run.k;
  std::vector<double> count(k, 1e-12), conf(k * k, 0.0);
  for (std::size_t i = 0; i < run.n_rows; ++i) {
    const std::size_t y = run.row_class[i];
    if (y >= k) continue;
    count[y] += 1.0;
    for (std::size_t c = 0; c < k; ++c)
      if (c != y) conf[y * k + c] += run.prob[c][i];
  }
  double best = -std::numeric_limits<double>::infinity();
  std::pair<std::size_t, std::size_t> pair{0, 1};
  for (std::size_t a = 0; a < k; ++a)
    for (std::size_t b = a + 1; b < k; ++b) {
      const double s = conf[a * k + b] / std::max(count[a], 1.0) + conf[b * k + a] / std::max(count[b], 1.0);
      if (s > best) {
        best = s;
        pair = {a, b};
      }
    }
  return pair;
}

}  // namespace

bool pair_round_applies(const MulticlassRun& run) {
  return run.model.multiclass_pair_sequence && !run.model.multi_output_tree && run.members == 1 && run.k >= 2 &&
         !run.model.honest;
}

void confused_pair_round(MulticlassRun& run) {
  const auto [a, b] = most_confused_pair(run);
  const std::vector<double>& pa = run.prob[a];
  const std::vector<double>& pb = run.prob[b];
  std::vector<double>& g = run.out.grad;
  std::vector<double>& h = run.out.hess;
  parallel_chunks(run.n_rows, 1 << 14, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const std::size_t y = run.row_class[i];
      const double w = class_weight(run, y);
      g[i] = w * ((pa[i] - class_target(run, y, a)) - (pb[i] - class_target(run, y, b)));
      const double d = pa[i] - pb[i];
      const double hh = w * (pa[i] + pb[i] - d * d);
      h[i] = hh > 1e-16 ? hh : 1e-16;
    }
  });
  // The tree's moves are collected on zeroed columns, then added to class a and taken from b.
  run.out.pred.assign(run.n_rows, 0.0);
  if (run.eval) run.out.eval_pred.assign(run.eval->n_rows, 0.0);
  const bool watched = !run.held_back.empty();
  if (watched) run.out.held_back.assign(run.out.held_rows.size(), 0.0);
  const std::optional<std::uint64_t> main_effect =
      main_effect_feature(run.ctx, run.round, run.data, run.labels, nullptr, g, h);
  DecisionTree tree = grow_class_tree(run, 0, nullptr, main_effect, false);
  const auto move_pair = [](const std::vector<double>& delta, std::vector<double>& sa, std::vector<double>& sb) {
    parallel_chunks(delta.size(), 1 << 14, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) {
        sa[i] += delta[i];
        sb[i] -= delta[i];
      }
    });
  };
  move_pair(run.out.pred, run.scores[a], run.scores[b]);
  if (run.eval) move_pair(run.out.eval_pred, run.eval_scores[a], run.eval_scores[b]);
  if (watched) {
    move_pair(run.out.held_back, run.held_back[a], run.held_back[b]);
    run.out.held_back.clear();
  }
  for (std::size_t c = 0; c < run.k; ++c) {
    DecisionTree copy = tree;
    if (c == b) scale_tree_outputs(copy, -1.0);
    else if (c != a) scale_tree_outputs(copy, 0.0);
    store_class_tree(run, std::move(copy));
  }
}

}  // namespace quorvel
