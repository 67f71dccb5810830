// The round-level stages: settings, gradients and their modifiers, the main-effect feature,
// periodic refinement with the evaluation predictions rebuilt after it, and the evaluation.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "model/leaf_chain/leaf_refit_newton.h"
#include "model/leaf_chain/tree_scaling.h"
#include "model/loop/schedules.h"
#include "model/loop/stages.h"
#include "model/passes/ensemble_scores.h"
#include "model/run/eval_metrics.h"
#include "platform/failure.h"
#include "tree/walks/batch_update.h"
#include "tree/walks/leaf_sums.h"
#include "tree/walks/traversal.h"

namespace quorvel {
namespace {

double tree_weight(std::span<const double> weights, std::size_t t) { return t < weights.size() ? weights[t] : 1.0; }

}  // namespace

bool orthogonalise_gradient(double alpha, const BinnedData& data, std::span<const DecisionTree> window,
                            const std::vector<double>& hess, std::vector<double>& grad) {
  const std::size_t n_rows = grad.size();
  check(hess.size() >= n_rows, "hessian shorter than the gradient");
  bool changed = false;
  if (window.empty() || !(alpha > 0.0)) return changed;
  const double c = alpha / static_cast<double>(window.size());
  std::vector<std::uint32_t> leaf(n_rows);
  RowIds all(n_rows);
  std::iota(all.begin(), all.end(), 0u);
  for (const DecisionTree& tree : window) {
    if (tree.size() < 2) continue;
    for (std::size_t i = 0; i < n_rows; ++i) leaf[i] = leaf_index_binned(tree, data, i);
    const LeafSums sums = leaf_sums(tree, data, all, grad, hess, leaf);
    // Per node the gradient per unit of hessian: a row takes it times its own hessian, so a row
    // without hessian takes nothing and the shift scales with the weights as the gradient does.
    std::vector<double> ratio(tree.size(), 0.0);
    for (std::size_t k = 0; k < ratio.size(); ++k)
      if (sums.hess[k] > 0.0 && std::isfinite(sums.hess[k])) ratio[k] = sums.grad[k] / sums.hess[k];
    for (std::size_t i = 0; i < n_rows; ++i) grad[i] -= c * (hess[i] * ratio[leaf[i]]);
    changed = true;
  }
  return changed;
}

void init_output_state(const FitContext& ctx, std::vector<double> start, std::vector<double> eval_start,
                       OutputState& out) {
  check(start.size() == ctx.n_rows, "initial scores differ from the row count");
  out.pred = std::move(start);
  out.eval_pred = std::move(eval_start);
  out.grad.assign(ctx.n_rows, 0.0);
  out.hess.assign(ctx.n_rows, 0.0);
  if (ctx.modifiers.momentum > 0.0) {
    out.m_grad.assign(ctx.n_rows, 0.0);
    out.m_hess.assign(ctx.n_rows, 0.0);
  }
  if (ctx.modifiers.adam_beta2 > 0.0) out.second_moment.assign(ctx.n_rows, 0.0);
}

ObjectiveSettings round_objective(const FitContext& ctx, std::size_t r) {
  const auto w = round_loss_weights(ctx.schedule, ctx.task == Task::binary, r, static_cast<std::size_t>(ctx.n_rounds));
  ObjectiveSettings o = ctx.objective;
  o.rank_mix_alpha = w.rank_mix_alpha;
  o.binary_focus_gamma = w.binary_focus_gamma;
  return o;
}

RoundSettings round_settings(const FitContext& ctx, std::size_t r, const std::vector<DecisionTree>& trees) {
  RoundSettings s;
  s.r = r;
  const std::size_t n_rounds = static_cast<std::size_t>(ctx.n_rounds);
  s.objective = round_objective(ctx, r);
  s.masks = ctx.masks;
  if (ctx.diversity_penalty > 0.0) {
    std::vector<const std::vector<std::uint32_t>*> splits;
    splits.reserve(trees.size());
    for (const auto& t : trees) splits.push_back(&t.split_features);
    s.masks.feature_usage_ema = feature_usage_average(splits, ctx.n_features, ctx.diversity_decay);
  }
  s.depth = round_depth(ctx.phases, ctx.max_depth, r, n_rounds);
  s.lambda = round_lambda(ctx.lambda_reg, ctx.lambda_schedule, r, n_rounds);
  return s;
}

void weighted_gradients(const RoundSettings& round, std::span<const double> labels,
                        const std::vector<double>* weights, const std::vector<double>& pred, std::vector<double>& g,
                        std::vector<double>& h) {
  compute_gradients(round.objective, labels, pred, g, h, row_weights(weights));
  if (weights) apply_sample_weights(*weights, g, h);
}

void apply_gradient_modifiers(const FitContext& ctx, const RoundSettings& round, const std::vector<double>* weights,
                              OutputState& out) {
  if (weights) apply_sample_weights(*weights, out.grad, out.hess);
  const GradientModifiers& m = ctx.modifiers;
  if (m.momentum > 0.0) apply_momentum(m.momentum, round.r == 0, out.grad, out.hess, out.m_grad, out.m_hess);
  if (m.adam_beta2 > 0.0) {
    second_moment_factors(m.adam_beta2, m.adam_eps, out.grad, out.second_moment, out.moment_factor);
    if (!m.moment_splits_only)
      for (std::size_t i = 0; i < out.grad.size(); ++i) {
        out.grad[i] *= out.moment_factor[i];
        out.hess[i] *= out.moment_factor[i];
      }
  }
  if (m.clip > 0.0) clip_gradients(m.clip, out.grad);
}

void round_gradients(const FitContext& ctx, const RoundSettings& round, std::span<const double> labels,
                     const std::vector<double>* weights, OutputState& out) {
  compute_gradients(round.objective, labels, out.pred, out.grad, out.hess, row_weights(weights));
  apply_gradient_modifiers(ctx, round, weights, out);
}

void fold_gradients(const RoundSettings& round, std::span<const double> labels, const std::vector<double>* weights,
                    OutputState& out) {
  check(out.folds.has_value(), "fold gradients without fold tracks");
  out.fold_grad.resize(labels.size());
  out.fold_hess.resize(labels.size());
  weighted_gradients(round, labels, weights, out.folds->tracks().front(), out.fold_grad, out.fold_hess);
}

SplitVectors split_vectors(const FitContext& ctx, std::span<const double> labels, const std::vector<double>& grad,
                           const std::vector<double>& hess, const std::vector<double>* weights) {
  if (!ctx.split_transform) return std::nullopt;
  return split_transform(ctx.split_criterion, ctx.task == Task::binary, labels, grad, hess, weights);
}

std::optional<std::uint64_t> main_effect_feature(const FitContext& ctx, const RoundSettings& round,
                                                 const BinnedData& data, std::span<const double> labels,
                                                 const std::vector<double>* weights, const std::vector<double>& grad,
                                                 const std::vector<double>& hess) {
  if (ctx.cyclic_features || ctx.n_features == 0 || ctx.main_effect_interval == 0 ||
      (round.r + 1) % ctx.main_effect_interval != 0)
    return std::nullopt;
  const SplitVectors split = split_vectors(ctx, labels, grad, hess, weights);
  const auto& sg = split ? split->first : grad;
  const auto& sh = split ? split->second : hess;
  return pick_dominant_feature(ctx.gamma, ctx.split_pessimism, data, sg, sh, round.lambda, ctx.score_on,
                               ctx.score_col);
}

namespace {
// The gradients a refit steps on: those of the task's own loss at `pred`, weighted as the rounds
// weigh theirs. "rank" takes every pair of rows of different class, as its rounds do;
// "binary" leaves out the focal factor and the rank mix, which shape the rounds' gradients
// without being those of a loss.
void refit_gradients(const FitContext& ctx, const RoundSettings& round, std::span<const double> labels,
                     const std::vector<double>* weights, const std::vector<double>& pred, std::vector<double>& g,
                     std::vector<double>& h) {
  if (ctx.task == Task::rank) {
    rank_pair_gradients(labels, pred, g, h, row_weights(weights));
  } else {
    ObjectiveSettings own = round.objective;
    own.binary_focus_gamma = 0.0;
    own.rank_mix_alpha = 0.0;
    compute_gradients(own, labels, pred, g, h, row_weights(weights));
  }
  if (weights) apply_sample_weights(*weights, g, h);
}

// The rate of the damped steps the refit's leaves take: the refit steps on the task's own loss
// (refit_gradients), whose third derivative is at most its second for the logistic losses of
// "binary" and "rank" and the exp(s) of "poisson". A leaf whose rows the rounds have fitted with
// near certainty but for a few has a gradient over a vanishing hessian: its Newton step is some
// hundreds, while the damped one grows as its log and never raises the loss of the leaf's rows.
// Squared error has its optimum one Newton step away.
double refit_loss_rate(Task task) {
  return task == Task::binary || task == Task::rank || task == Task::poisson ? 1.0 : 0.0;
}

// Keeps every leaf's contribution (step x value) within `bound`; the slopes and lookups of a
// clamped leaf shrink with its value.
void bound_leaf_contributions(DecisionTree& tree, double step, double bound) {
  if (!(std::fabs(step) > 0.0) || !std::isfinite(bound)) return;
  const double limit = bound / std::fabs(step);
  for (std::size_t v = 0; v < tree.size() && v < tree.values.size(); ++v) {
    if (tree.split_features[v] != kLeafFeature) continue;
    const double a = std::fabs(tree.values[v]);
    if (a > limit) scale_leaf_outputs(tree, v, limit / a);
  }
}
}  // namespace

void periodic_refinement(const FitContext& ctx, const RoundSettings& round, const BinnedData& data,
                         std::span<const double> labels, const std::vector<double>* weights,
                         std::vector<DecisionTree>& trees, std::span<const double> tree_weights, OutputState& out,
                         double bound) {
  RowIds all(ctx.n_rows);
  std::iota(all.begin(), all.end(), 0u);
  const double alpha = member_refit_alpha(ctx.refine_alpha, member_share(ctx.per_round));
  const StepFloor floor{ctx.grower.min_child_weight, ctx.grower.flat_leaves ? kLeafCurvature : 0.0,
                        row_weights(weights)};
  const double rate = refit_loss_rate(ctx.task);
  std::vector<double> old_values;
  for (std::size_t t = 0; t < trees.size(); ++t) {
    if (ctx.interrupt && *ctx.interrupt && (*ctx.interrupt)()) throw FitInterrupted{};
    DecisionTree& tree = trees[t];
    // The tree leaves and re-enters the predictions at the step it has in them; its gradients are
    // taken at the predictions that hold it (see step_leaves_l1).
    const double step = ctx.learning_rate * tree_weight(tree_weights, t);
    refit_gradients(ctx, round, labels, weights, out.pred, out.grad, out.hess);
    add_tree_predictions_binned(tree, data, out.pred, -step);
    if (out.folds) old_values = tree.values;
    if (rate > 0.0) floor_grown_curvature(tree, data, out.hess, floor.weights);
    step_leaves_l1(tree, data, out.grad, out.hess, all, round.lambda, ctx.l1_reg, ctx.count_prior, alpha, floor,
                   rate);
    bound_leaf_contributions(tree, step, bound);
    cap_node_values(tree, step_cap(ctx.leaf_chain.options.max_delta_step, member_share(ctx.per_round)));
    add_tree_predictions_binned(tree, data, out.pred, step);
    // The fold tracks take the refit too, re-estimated on the other folds' rows, or the splits of
    // later rounds would be chosen at scores the refit has left behind.
    if (out.folds)
      out.folds->follow_refit(t, tree, old_values, data, out.grad, out.hess, 0, round.lambda, step, alpha, rate);
  }
}

double largest_grown_contribution(std::span<const DecisionTree> trees, std::span<const double> tree_weights,
                                  double learning_rate, std::size_t first, double bound) {
  for (std::size_t t = first; t < trees.size(); ++t) {
    const DecisionTree& tree = trees[t];
    const double step = std::fabs(learning_rate * tree_weight(tree_weights, t));
    for (std::size_t v = 0; v < tree.size() && v < tree.values.size(); ++v)
      if (tree.split_features[v] == kLeafFeature && std::isfinite(tree.values[v]))
        bound = std::max(bound, step * std::fabs(tree.values[v]));
  }
  return bound;
}

void rebuild_eval_predictions(const FitContext& ctx, const EvalSet& eval, std::span<const DecisionTree> trees,
                              std::span<const double> tree_weights, const std::vector<double>& eval_start,
                              OutputState& out) {
  check(eval_start.size() == eval.n_rows && out.eval_pred.size() == eval.n_rows,
        "evaluation start scores differ from the evaluation rows");
  std::copy(eval_start.begin(), eval_start.end(), out.eval_pred.begin());
  const CodeMatrix codes{eval.codes.data(), eval.codes.size()};
  const CodeMatrix cll{eval.cll_codes.data(), eval.cll_codes.size()};
  for (std::size_t t = 0; t < trees.size(); ++t)
    add_tree_predictions_bin_matrix(trees[t], codes, eval.n_rows, out.eval_pred,
                                    ctx.learning_rate * tree_weight(tree_weights, t), cll);
}

void BestRoundTrees::keep_before_refit(const EarlyStopState& stop, const std::vector<DecisionTree>& trees) {
  if (!on_ || !trees_.empty() || stop.best_tree_count == 0) return;
  check(stop.best_tree_count <= trees.size(), "best tree count beyond the trees");
  trees_.assign(trees.begin(), trees.begin() + static_cast<std::ptrdiff_t>(stop.best_tree_count));
}

void BestRoundTrees::restore(std::vector<DecisionTree>& trees) {
  if (trees_.empty()) return;
  check(trees_.size() == trees.size(), "kept best trees differ from the truncated ensemble");
  std::move(trees_.begin(), trees_.end(), trees.begin());
  trees_.clear();
}

bool evaluate_round(const FitContext& ctx, const EvalSet& eval, const std::vector<double>& eval_pred, std::size_t r,
                    std::size_t n_trees, EarlyStopState& stop, std::vector<double>& val_losses) {
  const bool classes = ctx.task == Task::multiclass;
  const double loss = classes ? multiclass_eval_logloss(eval.labels, eval_pred, eval.n_rows, ctx.n_classes)
                              : eval_loss(ctx.task, ctx.eval_auc, eval.labels, eval_pred, eval.n_rows);
  val_losses.push_back(loss);
  std::string lines;
  const bool done = record_round_loss(stop, loss, r, n_trees, ctx.early_stopping_rounds, ctx.verbose, lines,
                                      classes ? "logloss" : "loss");
  write_stderr(lines);
  return done;
}

}  // namespace quorvel
