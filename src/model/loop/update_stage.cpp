// Prediction updates after a tree has passed its leaf chain.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "model/leaf_chain/leaf_refit_newton.h"
#include "model/leaf_chain/leaf_shrinkage.h"
#include "model/leaf_chain/leaf_steps.h"
#include "model/leaf_chain/tree_scaling.h"
#include "model/loop/stages.h"
#include "platform/failure.h"
#include "tree/splits/split_gain.h"
#include "tree/walks/batch_update.h"
#include "tree/walks/log_mean_hold.h"
#include "tree/walks/traversal.h"
#include "tree/walks/traversal_raw.h"

namespace quorvel {
namespace {

// Every leaf's Newton step (times `share`) from `pred`, the scores without the tree, as the
// correction passes take theirs: 0 for a leaf whose rows carry no hessian there.
// `g` and `h` are left holding the gradients there.
std::vector<double> leaf_steps_without_tree(const FitContext& ctx, const RoundSettings& round,
                                            const BinnedData& data, const DecisionTree& tree, double share,
                                            std::span<const double> labels, const std::vector<double>* weights,
                                            const std::vector<double>& pred, const RowIds& all,
                                            std::vector<double>& g, std::vector<double>& h) {
  g.assign(ctx.n_rows, 0.0);
  h.assign(ctx.n_rows, 0.0);
  weighted_gradients(round, labels, weights, pred, g, h);
  DecisionTree steps = tree;
  for (std::size_t i = 0; i < steps.size(); ++i)
    if (steps.split_features[i] == kLeafFeature) steps.values[i] = 0.0;
  refit_leaves_l1(steps, data, g, h, all, round.lambda, 0.0, ctx.l1_reg);
  // A "poisson" leaf's step goes up no further than its optimum from there, and carries no row past
  // the largest label, as a grown leaf's.
  if (ctx.task == Task::poisson) {
    hold_log_mean_outputs(steps, data, all, g, h, {}, {});
    hold_log_mean_below_labels(steps, data, all, pred, labels, row_weights(weights), ctx.learning_rate);
  }
  for (double& v : steps.values) v *= share;
  return std::move(steps.values);
}

// Passes that re-fit the new tree's leaves against the predictions that already include it.
// The re-fitted values are whole Newton steps: a member of a round of several takes its share
// of them, as its grown values did. A re-fitted value is the step from the scores with the tree
// in, but it replaces the tree's value and so enters the scores from where they stood without
// it. Each is therefore kept between 0 and the leaf's Newton step from there (its share of it):
// where the tree overshot a leaf's optimum the refit points back past that start, and at a
// learning rate where the loss's curvature changes fast over the overshoot (a Poisson leaf of a
// few counts) the passes would swing the leaf from side to side, each swing wider.
void correct_leaves(const FitContext& ctx, const RoundSettings& round, const BinnedData& data, DecisionTree& tree,
                    double step, double share, std::span<const double> labels, const std::vector<double>* weights,
                    OutputState& out) {
  std::vector<double> g(ctx.n_rows, 0.0), h(ctx.n_rows, 0.0);
  RowIds all(ctx.n_rows);
  std::iota(all.begin(), all.end(), 0u);
  std::vector<double> bound, g0, h0;
  for (std::uint64_t pass = 0; pass < ctx.leaf_correction; ++pass) {
    // The pass count is the caller's and unbounded: a stop is asked for here, not only between trees.
    if (ctx.interrupt && *ctx.interrupt && (*ctx.interrupt)()) throw FitInterrupted{};
    weighted_gradients(round, labels, weights, out.pred, g, h);
    add_tree_predictions_binned(tree, data, out.pred, -step);
    if (pass == 0) bound = leaf_steps_without_tree(ctx, round, data, tree, share, labels, weights, out.pred, all, g0, h0);
    refit_leaves_l1(tree, data, g, h, all, round.lambda, 0.0, ctx.l1_reg);
    // A leaf model's constant and slopes are one fit: the refitted constant alone, beside the
    // old slopes, is no step of the leaf. Every leaf model is refitted with it.
    const auto& leaf_models = ctx.leaf_chain.options.leaf_models;
    if (leaf_models) fit_leaf_models(tree, data, g, h, all, leaf_model_settings_for(*leaf_models, data, round.lambda));
    if (share < 1.0) scale_tree_outputs(tree, share);
    for (std::size_t i = 0; i < tree.size() && i < bound.size(); ++i) {
      const double v = tree.values[i], b = bound[i];
      if (tree.split_features[i] != kLeafFeature || std::isnan(v)) continue;
      if (!(v * b > 0.0)) {
        if (v != 0.0) scale_leaf_outputs(tree, i, 0.0);
      } else if (std::abs(v) > std::abs(b)) {
        scale_leaf_outputs(tree, i, b / v);
      }
    }
    // A leaf model's node value is its output at code 0, not its rows' mean: a "poisson" leaf with
    // slopes or cells is held by its rows' outputs, at their optimum from the scores without the
    // tree, as a grown one.
    if (ctx.task == Task::poisson && leaf_models) {
      hold_log_mean_outputs(tree, data, all, g0, h0, {}, {});
      hold_log_mean_below_labels(tree, data, all, out.pred, labels, row_weights(weights), ctx.learning_rate);
    }
    // Within the member's share of the step cap, as the grown values were.
    cap_node_values(tree, step_cap(ctx.leaf_chain.options.max_delta_step, share));
    if (ctx.leaf_var_shrink > 0.0) shrink_leaves_by_snr(tree, data, out.grad, all, ctx.leaf_var_shrink);
    add_tree_predictions_binned(tree, data, out.pred, step);
  }
}

}  // namespace

bool update_predictions_stage(const FitContext& ctx, const RoundSettings& round, BinnedData& data, DecisionTree& tree,
                              double step, const TreeSample& sample, const TreeWorkspace& ws,
                              TreeLeafSums* sample_sums, std::span<const double> labels,
                              const std::vector<double>* weights, const EvalSet* eval, OutputState& out,
                              const RowGradients* next_gradients) {
  bool next_ready = false;
  const bool ids_fit = ws.leaf_ids.size() == out.pred.size() && ws.leaf_ids_nodes == tree.split_features.size();
  const std::span<const std::uint32_t> ids =
      ids_fit ? std::span<const std::uint32_t>(ws.leaf_ids) : std::span<const std::uint32_t>{};
  // The next round's gradients of a chunk are taken as soon as its predictions are final, while
  // its rows are in cache; nothing after this pass changes the predictions then. Not under fold
  // ordering: the track's update below still reads this round's gradients.
  const std::size_t n = out.pred.size();
  const auto take_next = [&](bool allowed) {
    next_ready = allowed && next_gradients != nullptr && ctx.leaf_correction == 0 && !out.folds &&
                 labels.size() == n && out.grad.size() == n && out.hess.size() == n;
    RowChunkHook next;
    if (next_ready)
      next = [&](std::size_t b, std::size_t e) {
        next_gradients->fill(labels.data(), out.pred.data(), out.grad.data(), out.hess.data(), b, e);
      };
    return next;
  };
  // Without a ridge to stand in for a row's curvature, a leave-one-out row gets the other rows'
  // bare step (unbounded where they hold little curvature) or a step without its own gradient
  // (far from the leaf's where that gradient dominates): its training score leaves the model's
  // and the leaves fitted at it diverge. A row leaves its leaf only as far as the ridge stands in
  // for its curvature; at lambda_reg 0 the training scores take the leaves' Newton steps, and so
  // they do wherever the grown leaves' flat rule is in force: a row taken out of a leaf that rule
  // holds at 0 would get the other rows' unbounded step.
  const bool flat_rule = ctx.grower.flat_leaves && flat_rule_in_force(round.lambda);
  const double removable = flat_rule ? 0.0 : round.lambda;
  if (ctx.honest || ctx.plain_update || sample.stored_update) {
    add_tree_predictions_from_leaf_ids(tree, data, ids, out.pred, step, take_next(!ctx.honest));
  } else {
    // The model moves every row by the stored value; what the row's training score did not take
    // of it is held back, for the drift watch (model/loop/loo_drift.h), in the same pass.
    const HeldBackRows held = out.held_back.size() == out.held_rows.size()
                                  ? HeldBackRows{out.held_rows, out.held_back}
                                  : HeldBackRows{};
    if (sample_sums != nullptr) {
      const RowChunkHook next = take_next(true);
      add_tree_predictions_leave_one_out(tree, data, out.pred, step, out.grad, out.hess, round.lambda,
                                         ctx.count_prior, sample_sums->get(), ids, sample.loo_scale, next, removable,
                                         held);
    } else {
      add_tree_predictions_leave_one_out(tree, data, out.pred, step, out.grad, out.hess, round.lambda,
                                         ctx.count_prior, sample.rows, ids, LeafRowGroups{}, sample.loo_scale,
                                         removable, held);
    }
  }
  // The track takes the tree as the predictions do: at its share of the round too, which its
  // leaf values carry but the Newton values re-estimated from the gradients do not.
  if (out.folds) out.folds->advance(tree, data, ids, out.grad, out.hess, 0, round.lambda, step * sample.member_scale);
  if (ctx.leaf_correction > 0) correct_leaves(ctx, round, data, tree, step, sample.member_scale, labels, weights, out);
  bool score_splits = false;
  if (ctx.score_on)
    score_splits = mark_score_feature_splits(tree, static_cast<std::uint32_t>(ctx.score_col),
                                             at(data.bin_edges, ctx.score_col));
  if (eval) {
    check(out.eval_pred.size() >= eval->n_rows, "evaluation predictions shorter than the evaluation rows");
    const CodeMatrix codes{eval->codes.data(), eval->codes.size()};
    const CodeMatrix cll{eval->cll_codes.data(), eval->cll_codes.size()};
    if (score_splits) {
      add_tree_predictions_with_score(tree, codes, eval->n_rows, out.eval_pred, step, cll);
    } else {
      add_tree_predictions_bin_matrix(tree, codes, eval->n_rows, out.eval_pred, step, cll);
    }
  }
  return next_ready;
}

}  // namespace quorvel
