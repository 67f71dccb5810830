#include "model/multiclass/ensemble_refits.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <numeric>

#include "model/leaf_chain/leaf_refit_newton.h"
#include "model/leaf_chain/tree_scaling.h"
#include "model/model_record.h"
#include "model/passes/ensemble_scores.h"
#include "model/passes/leaf_term_layout.h"
#include "model/passes/leaf_resplit.h"
#include "model/passes/post_training.h"
#include "model/passes/prune.h"
#include "model/passes/refine_trees.h"
#include "platform/numeric.h"
#include "platform/parallel.h"
#include "tree/splits/split_gain.h"
#include "tree/walks/traversal.h"
#include "platform/failure.h"
#include "tree/walks/batch_update.h"

namespace quorvel {
namespace {

// The passes can outlast the rounds: every loop over trees asks whether to stop.
void poll(const MulticlassRun& run) {
  if (run.interrupt != nullptr && *run.interrupt && (*run.interrupt)()) throw FitInterrupted{};
}

// The training loss of the class scores (class-major), the cross-entropy of the softmax summed
// over the rows, with the scores of class c read from `class_c` when it is not empty. A score
// that overflows the loss gives +inf.
double softmax_loss(const MulticlassRun& run, const std::vector<std::vector<double>>& scores, std::size_t c = 0,
                    std::span<const double> class_c = {}) {
  const auto score = [&](std::size_t j, std::size_t i) {
    return j == c && !class_c.empty() ? class_c[i] : scores[j][i];
  };
  const double total = parallel_reduce_ordered(
      run.n_rows, kPassRowChunk, 0.0,
      [&](std::size_t b, std::size_t e) {
        double s = 0.0;
        for (std::size_t i = b; i < e; ++i) {
          s += log_sum_exp(run.k, [&](std::size_t j) { return score(j, i); }) - score(run.row_class[i], i);
        }
        return s;
      },
      [](double a, double b) { return a + b; }, kPassSequentialRows);
  return std::isfinite(total) ? total : std::numeric_limits<double>::infinity();
}

// The step cap of a stored class tree's values: the leaf chain caps a class tree before its 1 / M
// member scale, so a tree of a round of M trees per class holds at most max_delta_step / M.
double class_step_cap(const MulticlassRun& run) { return step_cap(run.model.max_delta_step, run.tree_scale); }

// The leaf step of the refits: the damped Newton step (damped_newton_step) at the rate of the class
// loss, whose third derivative in a class score, p (1 - p) (1 - 2p), is at most its second. A leaf
// whose rows its class fits with near certainty but for a few (a nearly pure leaf) has a gradient
// of about one over a hessian that has all but vanished: its Newton step is some hundreds, and a
// refit taken at the scores the rounds have left pushes every row of the leaf there; this step
// grows as the log of the Newton step and never raises the class loss of the leaf's rows.
constexpr double kClassLossRate = 1.0;

// One periodic refit of a class tree: each leaf moves by alpha (at most 1) x the damped Newton
// step of its class's gradient over `rows`, taken at the scores that hold the tree, on the
// curvature floored at the grown one (floor_grown_curvature); a leaf below the hessian floor or
// without curvature (StepFloor: min_child_weight, the grown leaves' kLeafCurvature) takes none;
// with count_shrink, the step is shrunk by its rows' count before alpha.
void step_class_leaves(MulticlassRun& run, DecisionTree& tree, const std::vector<std::uint32_t>& rows, double alpha) {
  const QuorvelModel& m = run.model;
  floor_grown_curvature(tree, run.data, run.out.hess, run.ctx.grower.row_weights);
  step_leaves_l1(tree, run.data, run.out.grad, run.out.hess, rows, m.lambda_reg, 0.0, run.count_shrink, alpha,
                 StepFloor{m.min_child_weight, kLeafCurvature, run.ctx.grower.row_weights}, kClassLossRate);
}

// The backfit's move of every plain leaf as a damped Newton step of the class loss. `fits` holds
// each leaf's Newton move (value, slopes, hessian-weighted mean), whose outputs d over the leaf's
// rows minimise the loss's quadratic model along d at a factor of 1; along d the loss's third
// derivative is at most M = max |d| over the used rows times its second, so the damped step
// scales the move by log1p(M) / M (a constant leaf's value v becomes sign(v) log1p(|v|)). Slopes
// that a nearly singular solve sends far off are held with the value. A leaf whose used rows lack
// curvature (rests_flat under the ridge, as a grown leaf) takes no move.
void damp_class_moves(const MulticlassRun& run, const DecisionTree& tree, std::span<const std::uint32_t> ids,
                      std::span<const std::uint8_t> use, std::span<const double> h, const LeafTermSolver& terms,
                      std::vector<LeafTermFit>& fits) {
  std::vector<double> top(tree.size(), 0.0), hs(tree.size(), 0.0), count(tree.size(), 0.0);
  for (std::size_t r = 0; r < run.n_rows; ++r) {
    const std::uint32_t leaf = ids[r];
    if (!use[r] || !plain_leaf(tree, leaf)) continue;
    top[leaf] = std::max(top[leaf], std::fabs(terms.output(tree, leaf, fits[leaf], r)));
    hs[leaf] += h[r];
    count[leaf] += 1.0;
  }
  for (std::size_t i = 0; i < tree.size() && i < fits.size(); ++i) {
    if (tree.split_features[i] != kLeafFeature || !plain_leaf(tree, i)) continue;
    const bool flat = count[i] > 0.0 && rests_flat(hs[i], count[i], run.model.lambda_reg);
    const double m = top[i];
    const double factor = flat ? 0.0 : (m > 0.0 && std::isfinite(m) ? damped_newton_step(1.0, 1.0, m) : 1.0);
    if (factor == 1.0) continue;
    LeafTermFit& f = fits[i];
    f.value *= factor;
    f.mean *= factor;
    for (double& x : f.slopes) x *= factor;
    for (double& x : f.quad) x *= factor;
  }
}

}  // namespace

std::vector<std::vector<double>> class_scores(const MulticlassRun& run, const std::vector<std::vector<double>>& start) {
  std::vector<std::vector<double>> scores = start;
  for (std::size_t t = 0; t < run.model.trees.size(); ++t) {
    poll(run);
    add_tree_predictions_binned(run.model.trees[t], run.data, scores[run.class_of_tree(t)], tree_step(run.model, t));
  }
  return scores;
}

void periodic_class_refit(MulticlassRun& run) {
  QuorvelModel& m = run.model;
  std::vector<std::uint32_t> all(run.n_rows);
  std::iota(all.begin(), all.end(), 0u);
  // Each tree of a round of M trees per class carries 1 / M of the round's step (run.tree_scale).
  const double alpha = member_refit_alpha(m.refine_alpha, run.tree_scale);
  std::vector<double> old_values;
  for (std::size_t t = 0; t < m.trees.size(); ++t) {
    poll(run);
    DecisionTree& tree = m.trees[t];
    const std::size_t c = run.class_of_tree(t);
    const double s = tree_step(m, t);
    // The class gradient is taken at the scores that hold the tree (see step_leaves_l1).
    class_probabilities(run, run.scores, 1.0);
    fill_class_gradient(run, c, run.out.grad, run.out.hess);
    add_tree_predictions_binned(tree, run.data, run.scores[c], -s);
    old_values = tree.values;
    step_class_leaves(run, tree, all, alpha);
    cap_node_values(tree, class_step_cap(run), 0);
    add_tree_predictions_binned(tree, run.data, run.scores[c], s);
    // The fold tracks take the refit too, re-estimated on the other folds' rows, or the splits of
    // later rounds would be chosen at scores the refit has left behind.
    if (run.folds)
      run.folds->follow_refit(t, tree, old_values, run.data, run.out.grad, run.out.hess, c, m.lambda_reg, s, alpha,
                              kClassLossRate);
  }
}

void rebuild_eval_scores(MulticlassRun& run, const std::vector<std::vector<double>>& eval_start) {
  if (!run.eval) return;
  const QuorvelModel& m = run.model;
  const double s = m.learning_rate * m.multiclass_tree_lr_scale;
  const auto step = [&](std::size_t t) {
    return (t < m.dart_tree_weights.size() ? m.dart_tree_weights[t] : 1.0) * s;
  };
  check(eval_start.size() == run.k, "evaluation start scores of another class count");
  run.eval_scores = eval_start;
  const CodeMatrix codes{run.eval->codes.data(), run.eval->codes.size()};
  const CodeMatrix cll{run.eval->cll_codes.data(), run.eval->cll_codes.size()};
  for (std::size_t t = 0; t < m.trees.size(); ++t)
    add_tree_predictions_bin_matrix(m.trees[t], codes, run.eval->n_rows, run.eval_scores[run.class_of_tree(t)],
                                    step(t), cll);
}

void leaf_resplit_pass(MulticlassRun& run, const std::vector<std::vector<double>>& start, double bound,
                       std::span<const std::uint64_t> ceilings) {
  QuorvelModel& m = run.model;
  const auto step = [&](std::size_t t) { return tree_step(m, t); };
  std::vector<std::vector<double>> scores = class_scores(run, start);
  std::vector<double>& g = run.out.grad;
  std::vector<double>& h = run.out.hess;
  std::vector<double> trial(run.n_rows);
  std::vector<std::vector<std::uint32_t>> by_node;
  double current = softmax_loss(run, scores);
  for (std::size_t t = 0; t < m.trees.size(); ++t) {
    poll(run);
    DecisionTree& tree = m.trees[t];
    const std::size_t c = run.class_of_tree(t);
    // The split search and the new leaves see the gradient of the tree's contribution, expanded
    // at the scores that hold it; the new leaves are stored per unit of the tree's step.
    class_probabilities(run, scores, 1.0);
    const std::vector<double>& p = run.prob[c];
    for (std::size_t i = 0; i < run.n_rows; ++i) {
      g[i] = p[i] - (run.row_class[i] == c ? 1.0 : 0.0);
      const double hh = p[i] * (1.0 - p[i]);
      h[i] = hh > 1e-16 ? hh : 1e-16;
    }
    remove_expanded(tree, run.data, step(t), scores[c], std::span<double>(g).first(run.n_rows), h);
    by_node.assign(tree.size(), {});
    for (std::size_t i = 0; i < run.n_rows; ++i)
      at(by_node, leaf_index_binned(tree, run.data, i)).push_back(static_cast<std::uint32_t>(i));
    const std::size_t nodes = tree.size();
    const DecisionTree before = tree;
    const std::uint64_t budget = t < ceilings.size() ? resplit_budget(tree, ceilings[t]) : UINT64_MAX;
    // A tree's turn walks every row several times: the stop is asked between the walks too.
    poll(run);
    if (resplit_leaves(tree, run.data, g, h, by_node, m.lambda_reg, m.min_child_weight, m.cat_smooth,
                       m.monotone_constraints, budget, ResplitFlatRule{true, {}, step(t)}) > 0) {
      scale_new_leaves(tree, nodes, stored_per_contribution(step(t)));
      blend_new_leaves(tree, nodes, run.tree_scale);
      bound_new_leaves(tree, nodes, step(t), bound);
      cap_node_values(tree, class_step_cap(run), nodes);
      const auto loss = [&](const DecisionTree& candidate) {
        poll(run);
        std::copy(scores[c].begin(), scores[c].end(), trial.begin());
        add_tree_predictions_binned(candidate, run.data, trial, step(t));
        return softmax_loss(run, scores, c, trial);
      };
      current = keep_lowering_resplit(tree, before, nodes, current, loss);
    }
    add_tree_predictions_binned(tree, run.data, scores[c], step(t));
  }
}

void refine_trees_multiclass(MulticlassRun& run, const std::vector<std::vector<double>>& start,
                             std::uint64_t n_passes) {
  QuorvelModel& m = run.model;
  if (n_passes == 0 || m.trees.empty()) return;
  const std::size_t n = run.n_rows;
  check(run.k >= 1 && start.size() == run.k, "class start scores of another class count");
  // Before the scores: bringing a tree to the layout can drop slopes of features it has no slot for.
  const LeafTermLayout layout = prepare_leaf_term_layout(m, run.data, n, LeafTermUse::multiclass);
  const LeafTermSolver terms(layout, run.data);
  const LeafIdCache cache(m.trees, run.data, n, [&run] { poll(run); });
  const InSampleMarks marks(m, n);
  std::vector<std::vector<double>> scores = class_scores(run, start);
  std::vector<double>& g = run.out.grad;
  std::vector<double>& h = run.out.hess;
  std::vector<std::uint8_t> use(n);
  std::vector<LeafTermFit> fits;
  std::vector<std::uint32_t> scratch;
  // The passes of a call share the step: together they move each tree about as far as a boosting
  // round with its structure would, and settle the trees against each other rather than fit the
  // training rows further (the leaves were chosen on these rows). A refine_alpha above 1 counts as
  // 1, as for a single output.
  const double share = std::min(std::max(m.refine_alpha, 0.0), 1.0) / static_cast<double>(n_passes) * run.tree_scale;
  // The softmax loss of the scores as they stand: a tree's move is kept only as far as it does not
  // raise it (a Newton step at a learning_rate past 2 overshoots), so no pass leaves the model worse
  // on the training rows than it found it.
  double current = softmax_loss(run, scores);
  std::vector<double> held(n), trial(n);
  std::vector<LeafTermFit> solved;
  for (std::uint64_t p = 0; p < n_passes; ++p) {
    for (std::size_t t = 0; t < m.trees.size(); ++t) {
      poll(run);
      DecisionTree& tree = m.trees[t];
      const std::size_t c = run.class_of_tree(t);
      const std::span<const std::uint32_t> ids = cache.ids(t, scratch);
      const double step = tree_step(m, t);
      std::vector<double>& sc = scores[c];
      std::copy(sc.begin(), sc.end(), held.begin());
      // The gradient is taken at the scores that hold the tree: each leaf moves by the Newton step
      // a boosting round with the tree's structure would take there, entering at the tree's own
      // step (see step_leaves_l1; this pass has no line search to catch a full re-solve that
      // lands past the optimum).
      class_probabilities(run, scores, 1.0);
      const std::vector<double>& prob = run.prob[c];
      for (std::size_t r = 0; r < n; ++r) {
        g[r] = prob[r] - (run.row_class[r] == c ? 1.0 : 0.0);
        h[r] = std::max(prob[r] * (1.0 - prob[r]), 1e-16);
        use[r] = marks.marked(t, r) ? 0 : 1;
      }
      // Out goes each plain leaf's value and the terms the layout owns; lookup cells and kept terms
      // stay in the scores, as they stay in the tree.
      parallel_chunks(
          n, kPassRowChunk,
          [&](std::size_t b, std::size_t e) {
            for (std::size_t r = b; r < e; ++r)
              if (plain_leaf(tree, ids[r]))
                sc[r] -= step * (leaf_output_binned(tree, run.data, ids[r], r) -
                                 kept_leaf_terms(tree, ids[r], layout, run.data, r));
          },
          kPassSequentialRows);
      floor_grown_curvature(tree, ids, use, h);
      resolve_tree_leaves(tree, ids, use, g, h, layout, run.data, fits);
      damp_class_moves(run, tree, ids, use, h, terms, fits);
      // Each leaf's value and slopes move by the share of their solved step. The ordering of
      // constrained siblings then sees the leaves' new levels (a leaf's level taken from its
      // stored value, the intercept where it has slopes).
      for (std::size_t i = 0; i < tree.size(); ++i) {
        if (tree.split_features[i] != kLeafFeature || !plain_leaf(tree, i)) continue;
        LeafTermFit& f = fits[i];
        f.mean = tree.values[i] + share * f.mean;
        f.value = tree.values[i] + share * f.value;
        for (std::size_t j = 0; j < f.slopes.size(); ++j) {
          const std::size_t slot = i * layout.k + j;
          const double old = slot < tree.ramp_slopes.size() ? tree.ramp_slopes[slot] : 0.0;
          f.slopes[j] = old + share * f.slopes[j];
        }
      }
      order_constrained_leaves(tree, layout, fits);
      // The step cap after the ordering, which it keeps (the clamp is monotone), and before the
      // scores take the fits.
      const double cap = class_step_cap(run);
      for (std::size_t i = 0; i < tree.size(); ++i)
        if (tree.split_features[i] == kLeafFeature && plain_leaf(tree, i))
          fits[i].value = capped_value(fits[i].value, cap);
      // The move, then halves of it, until one does not raise the loss; a tree whose every try
      // does keeps its leaves. A part of the move keeps the ordering and the cap: both hold at
      // its two ends.
      solved = fits;
      bool moved = false;
      double part = 1.0;
      for (int attempt = 0; attempt < 12 && !moved; ++attempt, part *= 0.5) {
        for (std::size_t i = 0; i < tree.size(); ++i) {
          if (tree.split_features[i] != kLeafFeature || !plain_leaf(tree, i)) continue;
          const LeafTermFit& to = solved[i];
          LeafTermFit& f = fits[i];
          const double old = tree.values[i];
          f.value = capped_value(old + part * (to.value - old), cap);
          f.mean = old + part * (to.mean - old);
          for (std::size_t j = 0; j < f.slopes.size(); ++j) {
            const std::size_t slot = i * layout.k + j;
            const double was = slot < tree.ramp_slopes.size() ? tree.ramp_slopes[slot] : 0.0;
            f.slopes[j] = was + part * (to.slopes[j] - was);
          }
        }
        parallel_chunks(
            n, kPassRowChunk,
            [&](std::size_t b, std::size_t e) {
              for (std::size_t r = b; r < e; ++r)
                trial[r] = plain_leaf(tree, ids[r]) ? sc[r] + step * terms.output(tree, ids[r], fits[ids[r]], r)
                                                    : sc[r];
            },
            kPassSequentialRows);
        const double loss = softmax_loss(run, scores, c, trial);
        if (loss <= current) {
          current = loss;
          moved = true;
        }
      }
      if (!moved) {
        std::copy(held.begin(), held.end(), sc.begin());
        continue;
      }
      for (std::size_t i = 0; i < tree.size(); ++i)
        if (tree.split_features[i] == kLeafFeature && plain_leaf(tree, i)) store_leaf_terms(tree, i, fits[i], 1.0, layout);
      std::copy(trial.begin(), trial.end(), sc.begin());
    }
  }
}

void bound_class_trees(MulticlassRun& run, const std::vector<std::vector<double>>& start) {
  QuorvelModel& m = run.model;
  if (m.trees.empty() || run.n_rows == 0 || run.k == 0) return;
  check(start.size() >= run.k, "start scores missing a class");
  const std::size_t per_class = std::max<std::size_t>(1, static_cast<std::size_t>(m.multiclass_trees_per_class));
  const std::size_t round = per_class * run.k;
  std::vector<std::vector<double>> scores = start;
  std::vector<std::vector<double>> prob(run.k, std::vector<double>(run.n_rows, 0.0));
  std::vector<double> g(run.n_rows), h(run.n_rows);
  for (std::size_t t = 0; t < m.trees.size(); ++t) {
    poll(run);
    if (t % round == 0) class_probabilities(run, scores, 1.0, prob);
    const std::size_t c = run.class_of_tree(t);
    fill_class_gradient(run, prob, c, g, h);
    bound_leaves_by_all_rows(m.trees[t], run.data, g, h, m.lambda_reg, {}, true);
    add_tree_predictions_binned(m.trees[t], run.data, scores[c], tree_step(m, t));
  }
}

void after_training_passes(MulticlassRun& run) {
  QuorvelModel& m = run.model;
  // As for a single output: a pass and its backfit stay only when they do not raise the training
  // loss, and no new leaf moves a score further than a tree of the boosted model does.
  const double bound = m.n_leaf_splits > 0 ? largest_leaf_contribution(m) : 0.0;
  const std::vector<std::uint64_t> ceilings =
      m.n_leaf_splits > 0 ? resplit_leaf_ceilings(m.trees) : std::vector<std::uint64_t>{};
  for (std::uint64_t pass = 0; pass < m.n_leaf_splits; ++pass) {
    const double before = softmax_loss(run, class_scores(run, run.start));
    std::vector<DecisionTree> kept = m.trees;
    leaf_resplit_pass(run, run.start, bound, ceilings);
    refine_trees_multiclass(run, run.start, 1);
    if (!(softmax_loss(run, class_scores(run, run.start)) <= before)) {
      m.trees = std::move(kept);
      break;
    }
  }
  if (m.n_refine > 0) {
    refine_trees_multiclass(run, run.start, m.n_refine);
    // Multiclass training reads no row weights; each tree carries its share of a round.
    prune_trees(m, 1.0, 1.0, run.tree_scale);
  }
}

}  // namespace quorvel
