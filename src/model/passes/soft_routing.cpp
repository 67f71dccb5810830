#include "model/passes/soft_routing.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "model/leaf_chain/tree_scaling.h"
#include "model/model_record.h"
#include "model/passes/ensemble_scores.h"
#include "model/passes/refine_trees.h"
#include "model/predict/ensemble_eval.h"
#include "model/run/objectives.h"
#include "platform/failure.h"
#include "platform/parallel.h"
#include "tree/walks/traversal_soft.h"

namespace quorvel {
namespace {

constexpr std::size_t kRowChunk = 1024;
constexpr std::size_t kSequentialBelow = 4096;

double tree_weight(const QuorvelModel& m, std::size_t t) {
  return t < m.dart_tree_weights.size() ? m.dart_tree_weights[t] * m.learning_rate : m.learning_rate;
}

// The leaves every row reaches in one tree, chunk by chunk: the walk runs in parallel, the
// parts stay in row order.
struct TreeParts {
  std::vector<std::vector<SoftLeafPart>> chunks;
  std::vector<std::uint32_t> per_row;  // number of parts of each row

  void walk(const DecisionTree& tree, const PassRows& rows, double bw, std::span<const double> scales,
            StopPoints& stop) {
    const std::size_t n = rows.n_rows, a = rows.n_raw_cols;
    chunks.resize(chunk_count(n, kRowChunk));
    per_row.resize(n);
    parallel_chunks(
        n, kRowChunk,
        [&](std::size_t b, std::size_t e) {
          stop();
          std::vector<SoftLeafPart>& parts = chunks[b / kRowChunk];
          parts.clear();
          for (std::size_t r = b; r < e; ++r) {
            const std::size_t before = parts.size();
            (void)soft_leaf_parts(tree, rows.data, {rows.raw.data() + r * a, a}, bw, scales.data(), scales.size(),
                                  parts);
            per_row[r] = static_cast<std::uint32_t>(parts.size() - before);
          }
        },
        kSequentialBelow);
  }

  // f(r, parts of row r) for every row, in row order within each chunk; chunks in parallel.
  template <class F>
  void each_row(std::size_t n, F&& f) const {
    parallel_chunks(
        n, kRowChunk,
        [&](std::size_t b, std::size_t e) {
          const SoftLeafPart* p = chunks[b / kRowChunk].data();
          for (std::size_t r = b; r < e; ++r) {
            f(r, std::span<const SoftLeafPart>(p, per_row[r]));
            p += per_row[r];
          }
        },
        kSequentialBelow);
  }
};

double value_part(const DecisionTree& tree, std::span<const SoftLeafPart> parts) {
  double s = 0.0;
  for (const SoftLeafPart& q : parts) s += q.weight * tree.values[q.leaf];
  return s;
}

double soft_threshold(double g, double l1) {
  if (!(l1 > 0.0)) return g;
  if (g > l1) return g - l1;
  if (g < -l1) return g + l1;
  return 0.0;
}

// Rounded soft row mass, halves away from zero, within the range of u32.
std::uint32_t soft_count(double w) {
  const double r = std::round(w);
  if (!(r > 0.0)) return 0;
  if (r >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

// What a rejected candidate must give back: every tree's values and the node statistics the
// refit rewrote.
struct LeafSnapshot {
  std::vector<std::vector<double>> values, h_sum;
  std::vector<std::vector<std::uint32_t>> count;

  explicit LeafSnapshot(const std::vector<DecisionTree>& trees) {
    for (const DecisionTree& t : trees) {
      values.push_back(t.values);
      h_sum.push_back(t.node_h_sum);
      count.push_back(t.node_count);
    }
  }
  void restore(std::vector<DecisionTree>& trees) const {
    for (std::size_t t = 0; t < trees.size(); ++t) {
      trees[t].values = values[t];
      trees[t].node_h_sum = h_sum[t];
      trees[t].node_count = count[t];
    }
  }
};

}  // namespace

std::vector<double> feature_bin_widths(const std::vector<std::vector<double>>& bin_edges, std::size_t n) {
  std::vector<double> out(n, 1.0);
  for (std::size_t f = 0; f < n && f < bin_edges.size(); ++f) {
    const auto& e = bin_edges[f];
    if (e.size() >= 2 && e.back() - e.front() > 0) out[f] = (e.back() - e.front()) / static_cast<double>(e.size());
  }
  return out;
}

double soft_training_loss(const QuorvelModel& model, const PassRows& rows, std::span<const double> pred) {
  return pass_training_loss(model.task, rows.labels, pred, pass_row_weights(rows.sample_weight, rows.n_rows));
}

double refit_leaves_soft(QuorvelModel& model, const PassRows& rows, double bw, std::span<const double> scales) {
  check(rows.raw_rows_only(), "soft refit without the raw training rows");
  const std::size_t n = rows.n_rows, a = rows.n_raw_cols;
  check(rows.labels.size() >= n, "labels shorter than the training rows");
  check(!rows.init_score || rows.init_score->size() == n, "start scores differ from the training rows");
  check(!rows.sample_weight || rows.sample_weight->size() == n, "sample weights differ from the training rows");
  std::vector<DecisionTree>& trees = model.trees;
  std::vector<double> pred = rows.init_score ? *rows.init_score : std::vector<double>(n, model.base_score);
  // Every row through every tree, softly, before the first tree's turn: on large data seconds of
  // work, which a stop must not wait for.
  const InterruptPoll none;
  StopPoints stop(rows.interrupt != nullptr ? *rows.interrupt : none);
  parallel_chunks(
      n, kRowChunk,
      [&](std::size_t b, std::size_t e) {
        stop();
        for (std::size_t r = b; r < e; ++r) {
          const RawRow row{rows.raw.data() + r * a, a};
          for (std::size_t t = 0; t < trees.size(); ++t)
            pred[r] += tree_output_soft(trees[t], rows.data, row, bw, scales.data(), scales.size()) * tree_weight(model, t);
        }
      },
      kSequentialBelow);
  if (!(bw > 0.0)) return soft_training_loss(model, rows, pred);
  const ObjectiveSettings objective = objective_settings(model);
  const std::vector<double> labels(rows.labels.begin(), rows.labels.begin() + static_cast<std::ptrdiff_t>(n));
  // A tree of a round of M trees carries 1 / M of the round's step. The trees of a round are
  // refitted side by side, at the scores the round leaves: each solves for the contribution a
  // whole round's tree of its structure would take (its own, M times, replaced by the solve) and
  // keeps its share of it. A round of M equal trees so ends where the one tree of a round of one
  // does; refitted one after the other, each by the whole solve, the first would take the whole
  // step and the ridge would weigh a third of each member's value.
  const std::size_t per_round = static_cast<std::size_t>(std::max<std::uint64_t>(rows.trees_per_round, 1));
  const double share = member_share(per_round);
  const std::vector<double> weights = pass_row_weights(rows.sample_weight, n);
  std::vector<double> at(n), grad(n), hess(n), moved;
  std::vector<double> g_sum, h_sum, w_sum;
  TreeParts parts;
  const double cap = step_cap(model.max_delta_step, share);
  const std::uint64_t passes = std::max<std::uint64_t>(model.soft_leaf_passes, 1);
  for (std::uint64_t pass = 0; pass < passes; ++pass) {
    for (std::size_t first = 0; first < trees.size(); first += per_round) {
      const std::size_t end = std::min(trees.size(), first + per_round);
      if (per_round > 1) moved.assign(n, 0.0);
      for (std::size_t t = first; t < end; ++t) {
        rows.poll();
        DecisionTree& tree = trees[t];
        const double u = tree_weight(model, t);
        // A tree that does not count in the output has no value to fit.
        if (u == 0.0 || !std::isfinite(u)) continue;
        parts.walk(tree, rows, bw, scales, stop);
        // Only the leaf values leave the scores: ramp terms and undivided blends stay, so the
        // refitted value is what the rest of the output leaves to fit.
        parts.each_row(n, [&](std::size_t r, std::span<const SoftLeafPart> p) {
          at[r] = pred[r] - value_part(tree, p) * u / share;
        });
        compute_gradients(objective, labels, at, grad, hess, weights);
        weigh_rows(weights, grad, hess);
        const std::size_t nodes = tree.size();
        g_sum.assign(nodes, 0.0);
        h_sum.assign(nodes, 0.0);
        w_sum.assign(nodes, 0.0);
        // Summed on this thread in row order: the same sums on any number of threads.
        std::size_t r = 0;
        for (const auto& chunk : parts.chunks) {
          std::size_t i = 0;
          for (std::size_t stop = std::min(n, r + kRowChunk); r < stop; ++r)
            for (std::uint32_t j = 0; j < parts.per_row[r]; ++j, ++i) {
              const SoftLeafPart& q = chunk[i];
              g_sum[q.leaf] += grad[r] * q.weight;
              h_sum[q.leaf] += hess[r] * q.weight;
              w_sum[q.leaf] += q.weight;
            }
        }
        if (tree.node_h_sum.size() < nodes) tree.node_h_sum.resize(nodes, 0.0);
        if (tree.node_count.size() < nodes) tree.node_count.resize(nodes, 0);
        const std::vector<double> before = per_round > 1 ? tree.values : std::vector<double>{};
        for (std::size_t i = 0; i < nodes; ++i) {
          if (tree.split_features[i] != kLeafFeature || !(h_sum[i] > 0.0)) continue;
          const double mass = std::max(w_sum[i], 1e-9);
          // The step fits a whole round's contribution; the tree keeps its share, u times its
          // value, within the step cap as a grown leaf.
          tree.values[i] = capped_value(-soft_threshold(g_sum[i], model.l1_reg) /
                                            (h_sum[i] + std::max(10.0 / mass, 1.0) * model.lambda_reg) * share / u,
                                        cap);
          tree.node_h_sum[i] = h_sum[i];
          tree.node_count[i] = soft_count(mass);
        }
        if (per_round > 1) {
          // The round's scores move when all its trees are solved.
          parts.each_row(n, [&](std::size_t r, std::span<const SoftLeafPart> p) {
            double d = 0.0;
            for (const SoftLeafPart& q : p) d += q.weight * (tree.values[q.leaf] - before[q.leaf]);
            moved[r] += d * u;
          });
        } else {
          parts.each_row(n, [&](std::size_t r, std::span<const SoftLeafPart> p) { pred[r] = at[r] + value_part(tree, p) * u; });
        }
      }
      if (per_round > 1)
        for (std::size_t r = 0; r < n; ++r) pred[r] += moved[r];
    }
  }
  return soft_training_loss(model, rows, pred);
}

void choose_soft_bandwidth(QuorvelModel& model, const PassRows& rows) {
  const double setting = model.soft_leaf_bandwidth;
  if (setting == 0.0 || std::isnan(setting) || rows.n_rows == 0 || model.trees.empty() || !rows.raw_rows_only() ||
      (model.task != "regression" && model.task != "binary"))
    return;
  const std::vector<double> widths = feature_bin_widths(rows.data.bin_edges, rows.n_raw_cols);
  const std::vector<double> candidates =
      setting < 0.0 ? std::vector<double>{0.3, 0.5, 0.8, 1.2} : std::vector<double>{setting};
  const bool scored = rows.eval_ready();
  if (!scored && setting < 0.0) return;
  const auto loss_at = [&](double bw) {
    return ensemble_eval_loss(model, rows.data, rows.eval, rows.eval_init_score, bw, rows.n_raw_cols, widths,
                              rows.interrupt);
  };
  double best = scored ? loss_at(0.0) : std::numeric_limits<double>::infinity();
  double chosen = 0.0;
  bool last_kept = false;
  const LeafSnapshot saved(model.trees);
  // The weighted training loss of the trees as they are, routed hard: what a refit that is not
  // kept leaves. A refit whose training loss lies above it is not kept, whatever the evaluation
  // rows say (one Newton step a leaf from values fitted for hard routing can overshoot when the
  // ridge is small beside the rows' weights).
  const std::vector<double> begin =
      rows.init_score ? *rows.init_score : std::vector<double>(rows.n_rows, model.base_score);
  const double start =
      soft_training_loss(model, rows, training_scores(model, rows.data, begin, [&rows] { rows.poll(); }));
  for (const double bw : candidates) {
    saved.restore(model.trees);
    const double trained = refit_leaves_soft(model, rows, bw, widths);
    const double loss = !(trained <= start)  ? std::numeric_limits<double>::infinity()
                        : scored             ? loss_at(bw)
                                             : -std::numeric_limits<double>::infinity();
    last_kept = best > loss;
    if (last_kept) {
      best = loss;
      chosen = bw;
    }
  }
  // The refit is deterministic: when the last trial is the one kept, the trees already hold it.
  if (!last_kept) {
    saved.restore(model.trees);
    if (chosen > 0.0) refit_leaves_soft(model, rows, chosen, widths);
  }
  model.soft_predict_bandwidth = chosen;
}

void reset_soft_bandwidth_for_fit(QuorvelModel& model) {
  const double setting = model.soft_leaf_bandwidth;
  if (setting != 0.0 && !std::isnan(setting)) model.soft_predict_bandwidth = 0.0;
}

}  // namespace quorvel
