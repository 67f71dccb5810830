#include "model/passes/post_training.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <utility>

#include "model/leaf_chain/leaf_refit_newton.h"
#include "model/leaf_chain/tree_scaling.h"
#include "model/passes/cat_offsets.h"
#include "model/passes/ensemble_scores.h"
#include "model/passes/leaf_resplit.h"
#include "model/passes/linear_term_check.h"
#include "model/passes/prune.h"
#include "model/passes/refine_trees.h"
#include "model/passes/soft_routing.h"
#include "model/run/objectives.h"
#include "platform/failure.h"
#include "platform/parallel.h"
#include "tree/walks/log_mean_hold.h"
#include "tree/walks/traversal.h"

namespace quorvel {

bool post_training_reads_start(const QuorvelModel& model) {
  return model.n_leaf_splits > 0 || model.n_refine > 0 || learns_cat_offsets(model) || !model.cfe_tuples.empty();
}

void bound_trees_as_predicted(QuorvelModel& model, const PassRows& rows, std::span<const double> start) {
  const std::size_t n = rows.n_rows;
  if (model.trees.empty() || n == 0) return;
  check(start.size() == n, "start scores differ from the row count");
  check(rows.labels.size() >= n, "labels shorter than the rows");
  const std::span<const double> y = rows.labels.first(n);
  const std::vector<double> weights = pass_row_weights(rows.sample_weight, n);
  const ObjectiveSettings objective = objective_settings(model);
  std::vector<double> scores(start.begin(), start.end()), g(n), h(n);
  for (std::size_t t = 0; t < model.trees.size(); ++t) {
    rows.poll();
    DecisionTree& tree = model.trees[t];
    compute_gradients(objective, y, scores, g, h, weights);
    weigh_rows(weights, g, h);
    // The leaves whose values carry terms or lookups are bounded as a whole.
    bound_leaves_by_all_rows(tree, rows.data, g, h, model.lambda_reg, {}, true);
    const double step = tree_step(model, t);
    parallel_chunks(
        n, kPassRowChunk,
        [&](std::size_t b, std::size_t e) {
          for (std::size_t i = b; i < e; ++i) scores[i] += step * tree_output_binned(tree, rows.data, i);
        },
        kPassSequentialRows);
  }
}

void hold_trees_below_labels(QuorvelModel& model, const PassRows& rows, std::span<const double> start) {
  const std::size_t n = rows.n_rows;
  if (parse_task(model.task) != Task::poisson || model.trees.empty() || n == 0 || start.size() != n) return;
  check(rows.labels.size() >= n, "labels shorter than the rows");
  const std::span<const double> y = rows.labels.first(n);
  const std::vector<double> weights = pass_row_weights(rows.sample_weight, n);
  const std::function<void()> poll = [&rows] { rows.poll(); };
  // A fit whose predictions overflowed is refused as it stands, not repaired here.
  for (const double s : training_scores(model, rows.data, start, poll))
    if (!std::isfinite(std::exp(s))) return;
  std::vector<std::uint32_t> all(n);
  std::iota(all.begin(), all.end(), std::uint32_t{0});
  std::vector<double> scores(start.begin(), start.end());
  for (std::size_t t = 0; t < model.trees.size(); ++t) {
    rows.poll();
    DecisionTree& tree = model.trees[t];
    const double step = tree_step(model, t);
    hold_log_mean_below_labels(tree, rows.data, all, scores, y, weights, step);
    parallel_chunks(
        n, kPassRowChunk,
        [&](std::size_t b, std::size_t e) {
          for (std::size_t i = b; i < e; ++i) scores[i] += step * tree_output_binned(tree, rows.data, i);
        },
        kPassSequentialRows);
  }
}

void blend_new_leaves(DecisionTree& tree, std::size_t first, double share) {
  if (!(share < 1.0)) return;
  for (std::size_t v = 0; v < first && v < tree.size(); ++v) {
    if (tree.split_features[v] == kLeafFeature) continue;
    const std::size_t l = tree.left_children[v], r = tree.right_children[v];
    if (l < first || l >= tree.size() || r >= tree.size()) continue;
    // The split leaf keeps its value as a split node: the level its rows had.
    const double old = tree.values[v];
    for (const std::size_t c : {l, r}) tree.values[c] = old + share * (tree.values[c] - old);
  }
}

double largest_leaf_contribution(const QuorvelModel& model) {
  double largest = 0.0;
  for (std::size_t t = 0; t < model.trees.size(); ++t) {
    const DecisionTree& tree = model.trees[t];
    const double step = std::fabs(tree_step(model, t));
    for (std::size_t v = 0; v < tree.size(); ++v)
      if (tree.split_features[v] == kLeafFeature && std::isfinite(tree.values[v]))
        largest = std::max(largest, step * std::fabs(tree.values[v]));
  }
  return largest;
}

void bound_new_leaves(DecisionTree& tree, std::size_t first, double step, double bound) {
  if (!(std::fabs(step) > 0.0) || !std::isfinite(bound)) return;
  const double limit = bound / std::fabs(step);
  for (std::size_t v = first; v < tree.size(); ++v) tree.values[v] = std::min(std::max(tree.values[v], -limit), limit);
}

double keep_lowering_resplit(DecisionTree& tree, const DecisionTree& before, std::size_t first, double base,
                             const std::function<double(const DecisionTree&)>& loss) {
  const DecisionTree full = tree;
  for (const double part : {1.0, 0.5, 0.25, 0.125}) {
    if (part < 1.0) {
      tree = full;
      blend_new_leaves(tree, first, part);
    }
    const double l = loss(tree);
    if (l <= base) return l;
  }
  tree = before;
  return base;
}

void leaf_resplit_pass(QuorvelModel& model, const BinnedData& data, std::span<const double> labels,
                       std::span<const double> start, const std::function<void()>& poll,
                       std::span<const double> weights, double share, double bound,
                       std::span<const std::uint64_t> ceilings) {
  const std::size_t n = start.size();
  check(labels.size() >= n, "labels shorter than the rows");
  std::vector<double> scores = training_scores(model, data, start, poll);
  const std::vector<double> y(labels.begin(), labels.begin() + static_cast<std::ptrdiff_t>(n));
  const ObjectiveSettings objective = objective_settings(model);
  std::vector<double> g(n), h(n), out(n), trial(n);
  std::vector<std::uint32_t> leaf(n);
  // One list per node id, allocated once and emptied (not freed) for every tree.
  std::vector<std::vector<std::uint32_t>> by_node;
  double current = pass_training_loss(model.task, y, scores, weights);
  const Task task = parse_task(model.task);
  ResplitFlatRule flat{task != Task::regression && task != Task::other, weights};
  flat.log_mean = task == Task::poisson;
  for (std::size_t t = 0; t < model.trees.size(); ++t) {
    if (poll) poll();
    DecisionTree& tree = model.trees[t];
    const double step = tree_step(model, t);
    flat.step = step;
    // The split search and the new leaves see the gradient of the tree's contribution, expanded
    // at the scores that hold it (see stored_per_contribution); the new leaves are stored per unit
    // of the tree's step.
    compute_gradients(objective, y, scores, g, h, weights);
    weigh_rows(weights, g, h);
    parallel_chunks(
        n, kPassRowChunk,
        [&](std::size_t b, std::size_t e) {
          for (std::size_t i = b; i < e; ++i) {
            leaf[i] = leaf_index_binned(tree, data, i);
            out[i] = leaf_output_binned(tree, data, leaf[i], i);
            const double c0 = step * out[i];
            g[i] -= h[i] * c0;
            scores[i] -= c0;
          }
        },
        kPassSequentialRows);
    if (by_node.size() < tree.size()) by_node.resize(tree.size());
    for (std::size_t v = 0; v < tree.size(); ++v) by_node[v].clear();
    for (std::size_t i = 0; i < n; ++i) by_node[leaf[i]].push_back(static_cast<std::uint32_t>(i));
    const std::size_t nodes = tree.size();
    const DecisionTree before = tree;
    const std::uint64_t budget = t < ceilings.size() ? resplit_budget(tree, ceilings[t]) : UINT64_MAX;
    // A tree's turn walks every row several times: the stop is asked between the walks too.
    if (poll) poll();
    if (resplit_leaves(tree, data, g, h, by_node, model.lambda_reg, model.min_child_weight, model.cat_smooth,
                       model.monotone_constraints, budget, flat) > 0) {
      scale_new_leaves(tree, nodes, stored_per_contribution(step));
      blend_new_leaves(tree, nodes, share);
      bound_new_leaves(tree, nodes, step, bound);
      // The split leaf's value keeps to the tree's share of the step cap already; a blend toward
      // it keeps the new leaves' to it too.
      cap_node_values(tree, step_cap(model.max_delta_step, share), nodes);
      // Rows of leaves that were not split keep their output.
      const auto loss = [&](const DecisionTree& candidate) {
        if (poll) poll();
        parallel_chunks(
            n, kPassRowChunk,
            [&](std::size_t b, std::size_t e) {
              for (std::size_t i = b; i < e; ++i)
                trial[i] = scores[i] + step * (candidate.split_features[leaf[i]] != kLeafFeature
                                                   ? tree_output_binned(candidate, data, i)
                                                   : out[i]);
            },
            kPassSequentialRows);
        return pass_training_loss(model.task, y, trial, weights);
      };
      current = keep_lowering_resplit(tree, before, nodes, current, loss);
      if (tree.size() > nodes)
        parallel_chunks(
            n, kPassRowChunk,
            [&](std::size_t b, std::size_t e) {
              for (std::size_t i = b; i < e; ++i)
                if (tree.split_features[leaf[i]] != kLeafFeature) out[i] = tree_output_binned(tree, data, i);
            },
            kPassSequentialRows);
    }
    for (std::size_t i = 0; i < n; ++i) scores[i] += step * out[i];
  }
}

void run_post_training_passes(QuorvelModel& model, const PassRows& rows, std::span<const double> start) {
  const std::span<const double> labels = std::span<const double>(rows.labels).first(rows.n_rows);
  const std::function<void()> poll = [&rows] { rows.poll(); };
  // The refits see the rows as the rounds did: weighted, and each tree by its share of a round.
  const std::vector<double> weights =
      model.n_leaf_splits > 0 || model.n_refine > 0 ? pass_row_weights(rows.sample_weight, rows.n_rows)
                                                    : std::vector<double>{};
  RefineOptions refine;
  refine.weights = weights;
  refine.member_share = member_share(rows.trees_per_round);
  refine.poll = poll;
  // 1. Re-split passes, each followed by one backfitting pass.
  // A pass and its backfit stay only when together they do not raise the weighted training loss;
  // the next pass would then start from the same model and do the same, so the passes end there.
  // No new leaf moves a score further than a tree of the boosted model does.
  const double bound = model.n_leaf_splits > 0 ? largest_leaf_contribution(model) : 0.0;
  const std::vector<std::uint64_t> ceilings =
      model.n_leaf_splits > 0 ? resplit_leaf_ceilings(model.trees) : std::vector<std::uint64_t>{};
  const auto training_loss = [&] {
    return pass_training_loss(model.task, labels, training_scores(model, rows.data, start, poll), weights);
  };
  for (std::uint64_t p = 0; p < model.n_leaf_splits; ++p) {
    const double before = training_loss();
    std::vector<DecisionTree> kept = model.trees;
    leaf_resplit_pass(model, rows.data, labels, start, poll, weights, refine.member_share, bound, ceilings);
    refine_trees(model, rows.data, labels, start, rows.n_rows, 1, refine);
    if (!(training_loss() <= before)) {
      model.trees = std::move(kept);
      break;
    }
  }
  // 2. Backfitting, damped (a full re-solve of every tree fits the training rows' noise), and pruning.
  if (model.n_refine > 0) {
    refine.damped = true;
    refine_trees(model, rows.data, labels, start, rows.n_rows, model.n_refine, refine);
    prune_trees(model, pruning_noise_variance(model, rows.data, labels, start, weights, poll),
                mean_positive_weight(weights), refine.member_share);
  }
  // 3. Whether the linear leaf terms stay, 4. the soft-routing bandwidth.
  check_linear_terms(model, rows);
  if (model.n_leaf_splits > 0 || model.n_refine > 0) hold_trees_below_labels(model, rows, start);
  choose_soft_bandwidth(model, rows);
  // 5. Categorical offsets, on the margins of the trees as the passes left them.
  learn_cat_offset_maps(model, rows.data, labels, start, rows.raw, rows.n_raw_cols, rows.sample_weight, poll);
}

}  // namespace quorvel
