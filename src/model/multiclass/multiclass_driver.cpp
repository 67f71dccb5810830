#include "model/multiclass/multiclass_driver.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "model/loop/early_stopping.h"
#include "model/model_record.h"
#include "model/multiclass/ensemble_refits.h"
#include "model/multiclass/multiclass_run.h"
#include "model/passes/ensemble_scores.h"
#include "platform/failure.h"
#include "platform/unit_weights.h"
#include "tree/binning/binned_columns.h"
#include "tree/binning/saved_edge_binning.h"

namespace quorvel {
namespace {

// More trees than this are not reserved up front; the vector grows as rounds append.
constexpr std::size_t kTreeReserveCap = 1 << 16;
constexpr std::uint64_t kMaxClassCount = 1 << 16;

// Class-major start scores into `s` (K columns of `rows`): `init` (row-major, rows x K) when its
// length fits, else the class base scores for every row when there are K of them, else zeros.
void fill_start_scores(const std::vector<double>* init, const std::vector<double>& base, std::size_t rows,
                       std::size_t k, std::vector<std::vector<double>>& s) {
  s.resize(k);
  for (auto& column : s) column.assign(rows, 0.0);
  if (init) {
    if (init->size() == rows * k)
      for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < k; ++c) s[c][r] = (*init)[r * k + c];
  } else if (rows > 0 && base.size() == k) {
    for (std::size_t c = 0; c < k; ++c) std::fill(s[c].begin(), s[c].end(), base[c]);
  }
}

std::vector<std::vector<double>> start_scores(const std::vector<double>* init, const std::vector<double>& base,
                                              std::size_t rows, std::size_t k) {
  std::vector<std::vector<double>> s;
  fill_start_scores(init, base, rows, k, s);
  return s;
}

// The fit context of the class trees: the options the multiclass trainer reads and none of the
// single-output loop's own (its gradient modifiers, sampling schemes, split criteria, held-out
// split checks, schedules and leaf corrections).
FitContext class_tree_context(const QuorvelModel& m, const BinnedData& data, std::size_t n_rows,
                              std::uint64_t n_rounds, std::size_t n_features, std::size_t k, std::size_t members,
                              double count_shrink, bool folded) {
  FitContext c = make_fit_context(m, data, n_rows, n_rounds, n_features, std::nullopt);
  c.per_round = members;
  c.n_classes = k;
  // Under fold ordering the class scores take every tree's stored outputs (see the single-output
  // loop), and so they do under leaf experts, whose ramps store their intercept as the leaf value,
  // and under hierarchical shrinkage, which moves each leaf toward its parent where the
  // leave-one-out values (Newton steps of the leaf's other rows) would not follow: the class
  // scores would drift from the model's, and at lambda_reg 0 a row they call certain and wrong
  // gets a leaf of its own of any size. Otherwise the leave-one-out rule.
  c.plain_update = folded || m.adaptive_leaf_experts || m.hierarchical_shrinkage > 0.0;
  c.expert_eligible = false;
  c.count_prior = count_shrink;
  c.split_transform = false;
  c.phases.clear();
  c.lambda_schedule = 0.0;
  c.modifiers = GradientModifiers{};
  c.feature_gain_prior.clear();
  c.cyclic_features = false;
  c.goss_on = false;
  c.bagging_temperature = 0.0;
  c.held_out_split_checks = false;
  c.complement_debias_mode = 0;  // no class tree is arbitrated
  c.leaf_correction = 0;
  // Class trees grow without the variance shrink of the admission check, the thermal noise and
  // held-out split checks of the single-output trees; the leaf-wise and oblivious ones keep the
  // L1 term, the depth-wise ones (main-effect trees included) take none.
  const GrowParams plain;
  c.depthwise_l1 = false;
  c.grower.leaf_var_shrink = plain.leaf_var_shrink;
  c.grower.thermal = plain.thermal;
  c.grower.thermal_n_exp = plain.thermal_n_exp;
  c.grower.thermal_depth_gamma = plain.thermal_depth_gamma;
  c.honest_arbitration = false;
  // Under fold ordering the trees grow on the gradients at the fold tracks and take their leaf
  // values from the round's.
  // Negative correlation shifts the split gradient of a class's later members.
  const bool ncl = members >= 2 && m.ncl_lambda > 0.0;
  LeafChainOptions chain = leaf_chain_options(m, folded || ncl, count_shrink, n_rounds, n_rows);
  chain.class_tree = true;
  c.leaf_chain = build_leaf_chain(chain);
  return c;
}

void set_up(MulticlassRun& run, std::size_t n_rows, std::size_t n_features, std::uint64_t n_rounds,
            const std::vector<double>* init_score, const std::vector<double>* eval_init_score) {
  QuorvelModel& m = run.model;
  check(run.labels.size() >= n_rows, "labels shorter than the rows");
  const std::uint64_t k = class_count(std::span<const double>(run.labels.data(), n_rows));
  check(k <= kMaxClassCount, "class count beyond what the trainer supports");
  run.k = static_cast<std::size_t>(k);
  run.n_rows = n_rows;
  run.n_features = n_features;
  run.n_rounds = n_rounds;
  m.n_classes = k;
  run.row_class.resize(n_rows);
  for (std::size_t i = 0; i < n_rows; ++i) run.row_class[i] = static_cast<std::uint32_t>(class_index(run.labels[i]));

  run.scores = start_scores(init_score, m.class_base_scores, n_rows, run.k);
  if (m.n_leaf_splits > 0 || m.n_refine > 0) run.start = run.scores;
  run.prob.assign(run.k, std::vector<double>(n_rows, 0.0));
  run.members = static_cast<std::size_t>(std::max<std::uint64_t>(1, m.n_trees_per_round));
  m.multiclass_trees_per_class = run.members;
  m.multiclass_tree_lr_scale = 1.0;
  // Ordered multi-output boosting: every round grows the members once per bucket, and prediction
  // averages the buckets.
  if (n_rows >= 2 && m.ordered_boost && m.multi_output_tree && !m.prob_avg && !m.honest) {
    run.buckets.emplace(n_rows, m.ordered_n_buckets, run.k, m.seed + 9001, m.class_base_scores);
    m.multiclass_trees_per_class = run.buckets->count() * run.members;
    m.multiclass_tree_lr_scale = 1.0 / static_cast<double>(run.buckets->count());
  }
  const std::uint64_t per_round = saturating_mul(k, m.multiclass_trees_per_class);
  m.trees.reserve(m.trees.size() + static_cast<std::size_t>(std::min<std::uint64_t>(
                                       saturating_mul(per_round, n_rounds), kTreeReserveCap)));
  m.dart_tree_weights.clear();
  if (run.eval) {
    const std::size_t en = run.eval->n_rows;
    if (eval_init_score && eval_init_score->size() != en * run.k)
      run.eval_scores.assign(run.k, std::vector<double>(en, 0.0));
    else
      run.eval_scores = start_scores(eval_init_score, m.class_base_scores, en, run.k);
  }
  run.tree_scale = run.members >= 2 ? 1.0 / static_cast<double>(run.members) : 1.0;
  run.count_shrink = m.ordered_boost && !m.prob_avg ? 4.0 : 0.0;
  run.temperature = m.jensen_train_temp;
  run.label_smooth = m.label_smooth;
  if (m.class_weights.size() == run.k) run.class_weights = m.class_weights;

  // Confused-pair rounds never advance fold tracks, so with them the tracks would keep every
  // round's probabilities at the start scores: fold ordering is off for a run of pair rounds.
  // It is off under negative correlation too, whose own rule shifts the later members'
  // gradients (as for the single-output tasks).
  const bool fold_off = pair_round_applies(run) || !(m.ncl_lambda <= 0.0);
  const std::size_t folds = fold_off ? 0 : fold_count(m.fold_ordered, n_rows, m.multi_output_tree);
  run.ctx = class_tree_context(m, run.data, n_rows, n_rounds, n_features, run.k, run.members, run.count_shrink,
                               folds > 0);
  if (!run.class_weights.empty()) {
    std::vector<double> w(n_rows);
    for (std::size_t i = 0; i < n_rows; ++i) w[i] = class_weight(run, run.row_class[i]);
    run.row_units = unit_weights(w, n_rows);
  }
  // The ordered buckets' rounds keep their own scores; the other paths' class trees may take the
  // leave-one-out update, whose drift is watched.
  if (!run.ctx.plain_update && !run.ctx.honest && !run.buckets) {
    run.out.held_rows = loo_watch_rows(n_rows, [&](std::size_t i) { return class_weight(run, run.row_class[i]); });
    run.held_back.assign(run.k, std::vector<double>(run.out.held_rows.size(), 0.0));
  }
  run.ctx.grower.row_weights = run.row_units;
  run.ctx.leaf_chain.options.row_weights = run.row_units;
  run.out.grad.assign(n_rows, 0.0);
  run.out.hess.assign(n_rows, 0.0);
  if (env_present("QRV_DEBUG_FOB")) {
    const auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
    write_stderr("[fob-debug] fold_ordered=" + std::to_string(m.fold_ordered) +
                 " multi_output=" + flag(m.multi_output_tree) + " ordered_multi=" + flag(run.buckets.has_value()) +
                 " n_rows=" + std::to_string(n_rows) + " -> use_fob=" + flag(folds > 0) +
                 " fob_f=" + std::to_string(folds) + "\n");
  }
  if (folds > 0) run.folds.emplace(folds, m.seed + 77177, run.scores, m.refine_every > 0);
  prepare_row_major_kernels(run.data);
}

// Once the model's own training loss rises under the leave-one-out update, the class scores take
// the model's, rebuilt from the start scores and every class tree at its step, and the later
// trees move them by their stored values (model/loop/loo_drift.h). Where the round step is
// bounded (`bound` not null), the model's loss never rises: a drift shows as a round whose full
// step would raise it, or as a round the bound keeps nothing of. The training scores then move
// back to where they were and the next round grows the same trees again, so such a round sets
// the update aside at once, however little its full step would have raised the loss.
void watch_loo_drift(MulticlassRun& run, const std::vector<double>* init_score, const RoundBoundState* bound) {
  if (run.held_back.empty()) return;
  const double loss =
      bound != nullptr
          ? bound->full_step_loss
          : multiclass_model_loss(run.scores, run.held_back, run.row_class, run.class_weights, run.out.held_rows);
  const bool rose = run.loo_drift.rose(loss);
  if (!rose && !(bound != nullptr && bound->refused)) return;
  run.held_back = {};
  run.out.held_back = {};
  run.out.held_rows = {};
  run.scores = class_scores(run, start_scores(init_score, run.model.class_base_scores, run.n_rows, run.k));
  run.ctx.plain_update = true;
}

// The evaluation scores row-major (rows x K), as the class log-loss reads them.
void eval_rows(const MulticlassRun& run, std::vector<double>& out) {
  const std::size_t en = run.eval->n_rows;
  out.resize(en * run.k);
  for (std::size_t c = 0; c < run.k; ++c)
    for (std::size_t r = 0; r < en; ++r) out[r * run.k + c] = run.eval_scores[c][r];
}

}  // namespace

void train_multiclass(QuorvelModel& model, BinnedData& data, std::span<const double> labels, std::size_t n_rows,
                      std::size_t n_features, std::uint64_t n_rounds, const EvalSet* eval,
                      const std::vector<double>* init_score, const std::vector<double>* eval_init_score,
                      const InterruptPoll& interrupt, const PredictedEvidenceCodes* predicted) {
  MulticlassRun run(model, data, labels, eval, model.seed);
  run.interrupt = &interrupt;
  set_up(run, n_rows, n_features, n_rounds, init_score, eval_init_score);
  if (predicted != nullptr && run.start.empty()) run.start = run.scores;
  EarlyStopState stop;
  BestRoundTrees best_trees(eval && run.ctx.early_stopping_rounds != 0 && !run.ctx.keep_all_trees);
  std::vector<double> eval_matrix;
  // The model's own scores of the training rows, from which every round's step is bounded; a model
  // that averages class probabilities is not a sum of scores and takes no bound.
  const bool bounded = !model.prob_avg;
  const std::vector<std::vector<double>> start = bounded ? run.scores : std::vector<std::vector<double>>{};
  RoundBoundState bound;
  if (bounded) {
    bound.held = start;
    bound.loss = trained_class_loss(run, bound.held);
  }
  std::vector<std::vector<double>> before, eval_before;
  for (std::uint64_t r = 0; r < n_rounds; ++r) {
    run.round = round_settings(run.ctx, static_cast<std::size_t>(r), model.trees);
    class_probabilities(run,
                        run.buckets ? run.buckets->ordered_scores() : run.scores,
                        run.temperature);
    const std::size_t first_tree = model.trees.size();
    if (bounded) {
      before = run.scores;
      if (eval) eval_before = run.eval_scores;
    }
    if (run.buckets) {
      ordered_multi_output_round(run);
    } else if (model.multi_output_tree) {
      multi_output_round(run);
    } else if (pair_round_applies(run)) {
      confused_pair_round(run);
    } else {
      per_class_round(run);
    }
    if (bounded) bound_round_step(run, first_tree, before, eval_before, bound);
    // The refit runs before the evaluation, so that the round's loss is that of the trees the
    // round leaves; the evaluation scores are rebuilt from their start as prediction builds them.
    if (model.refine_every != 0 && (r + 1) % model.refine_every == 0) {
      best_trees.keep_before_refit(stop, model.trees);
      periodic_class_refit(run);
      // The buckets' gradients judge the refitted trees, as the training scores do.
      if (run.buckets)
        run.buckets->rebuild(model.trees, model.dart_tree_weights, data, run.members, run.ctx.learning_rate);
      if (eval) rebuild_eval_scores(run, start_scores(eval_init_score, model.class_base_scores, eval->n_rows, run.k));
      if (bounded) {
        bound.held = class_scores(run, start);
        bound.loss = trained_class_loss(run, bound.held);
      }
    }
    watch_loo_drift(run, init_score, bounded ? &bound : nullptr);
    if (eval) {
      eval_rows(run, eval_matrix);
      if (evaluate_round(run.ctx, *eval, eval_matrix, static_cast<std::size_t>(r), model.trees.size(), stop,
                         model.val_losses))
        break;
      if (stop.rounds_since_best == 0) best_trees.forget();
    }
  }
  model.best_round = stop.best_tree_count;
  if (run.ctx.diversity_penalty > 0.0 && n_rounds > 0) model.feature_usage_ema = run.round.masks.feature_usage_ema;
  const std::size_t keep = trees_to_keep(model.trees.size(), stop.best_tree_count, eval != nullptr,
                                         run.ctx.early_stopping_rounds, run.ctx.keep_all_trees);
  if (keep < model.trees.size()) {
    model.trees.resize(keep);
    if (!model.tree_in_sample.empty() && model.tree_in_sample.size() >= keep) model.tree_in_sample.resize(keep);
  }
  best_trees.restore(model.trees);
  // The trees grew on the out-of-fold evidence values; every pass from here on reads the training
  // rows as prediction codes them, first keeping each class tree to a damped Newton step of the
  // rows prediction sends its leaves, and the training codes come back after.
  if (predicted == nullptr) {
    after_training_passes(run);
    return;
  }
  std::vector<std::vector<std::uint16_t>> trained;
  for (std::size_t j = 0; j < predicted->codes.size(); ++j)
    trained.emplace_back(data.column(predicted->first + j), data.column(predicted->first + j) + data.n_rows);
  replace_column_codes(data, predicted->first, predicted->codes);
  bound_class_trees(run, run.start);
  after_training_passes(run);
  replace_column_codes(data, predicted->first, trained);
}

}  // namespace quorvel
