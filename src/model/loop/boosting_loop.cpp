#include "model/loop/boosting_loop.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "model/leaf_chain/leaf_chain.h"
#include "model/loop/dart.h"
#include "model/loop/early_stopping.h"
#include "model/loop/fit_context.h"
#include "model/loop/loo_drift.h"
#include "model/loop/multi_tree_round.h"
#include "model/loop/ordered_boost.h"
#include "model/loop/residual_focus.h"
#include "model/loop/schedules.h"
#include "model/loop/sibling_correction.h"
#include "model/loop/stages.h"
#include "model/model_record.h"
#include "model/passes/ensemble_scores.h"
#include "model/passes/post_training.h"
#include "model/predict/row_predict.h"
#include "model/predict/score_column.h"
#include "model/run/objectives.h"
#include "platform/failure.h"
#include "platform/heap_trim.h"
#include "platform/numeric.h"
#include "platform/random.h"
#include "tree/splits/category_spread.h"
#include "tree/walks/column_contributions.h"
#include "tree/binning/binned_columns.h"
#include "tree/binning/parked_codes.h"
#include "tree/binning/saved_edge_binning.h"

namespace quorvel {

bool trees_read_codes_by_rows_alone(const QuorvelModel& m, const BinnedData& data) {
  static constexpr std::string_view kFree[] = {
      "max_depth", "learning_rate", "base_score",     "lambda_reg", "gamma",     "min_child_weight",
      "task",      "num_bins",      "seed",           "grow_policy", "max_leaves", "early_stopping_rounds",
      "eval_metric", "verbose",     "l1_reg",         "cat_features", "keep_all_trees"};
  const auto is_free = [](std::string_view name) {
    return std::find(std::begin(kFree), std::end(kFree), name) != std::end(kFree);
  };
  bool plain = true;
#define QV_OPTION_PLAIN(name, flags) plain = plain && (is_free(#name) || m.name == option_decl::name::field_default());
#define QV_FIXED_PLAIN(name, type, def, flags) plain = plain && m.name == type(def);
#define QV_STATE_ANY(name, type, def, flags)
  QV_MODEL_RECORD(QV_OPTION_PLAIN, QV_FIXED_PLAIN, QV_STATE_ANY)
#undef QV_OPTION_PLAIN
#undef QV_FIXED_PLAIN
#undef QV_STATE_ANY
  const bool sparse_walks = !data.non_missing_offsets.empty() && data.non_missing_offsets.back() > 0;
  const bool grower_reads_rows = m.grow_policy == "depthwise" || m.grow_policy == "leafwise";
  return plain && grower_reads_rows && m.task != "multiclass" && !sparse_walks && data.n_features >= 2;
}

namespace {

// Start values of the evaluation rows: their initial scores when they fit, else the vertical
// prior's value of each raw row when there is one, else base_score.
std::vector<double> eval_start(const QuorvelModel& model, const EvalSet* eval, const std::vector<double>* init,
                               std::size_t n_raw_cols) {
  if (!eval) return {};
  const std::size_t en = eval->n_rows;
  if (init) return init->size() == en ? *init : std::vector<double>(en, model.base_score);
  if (!model.vertical_prior.effects.empty() && eval->raw.size() == saturating_mul(en, n_raw_cols)) {
    std::vector<double> p(en);
    for (std::size_t i = 0; i < en; ++i)
      p[i] = vertical_prior_sum(model.vertical_prior, eval->raw.data() + i * n_raw_cols, n_raw_cols);
    return p;
  }
  return std::vector<double>(en, model.base_score);
}


// The loop of one output over the stages. The model record receives trees, weights, losses and
// the in-sample sets; its options are read once, into the context.
class SingleOutputLoop {
 public:
  SingleOutputLoop(QuorvelModel& model, BinnedData& data, std::span<const double> labels, const EvalSet* eval,
                   const std::vector<double>* weights, const InterruptPoll& interrupt)
      : model_(model), data_(data), y_(labels), eval_(eval), weights_(weights), interrupt_(interrupt),
        rng_(model.seed) {}

  void set_up(std::size_t n_rows, std::size_t n_features, std::uint64_t n_rounds, const std::vector<double>* init_score,
              const std::vector<double>* eval_init_score, std::size_t n_raw_cols) {
    std::vector<double> start = init_score ? *init_score : std::vector<double>(n_rows, model_.base_score);
    check(start.size() == n_rows, "initial scores differ from the row count");
    model_.dart_tree_weights.clear();
    std::optional<std::size_t> score_col;
    std::size_t n_feat = n_features;
    if (score_column_enabled(model_, data_)) {
      score_col = upsert_numeric_column(data_, false, 0, start, score_column_bins(model_, n_rows));
      n_feat = data_.n_features;
    }
    ctx_ = make_fit_context(model_, data_, n_rows, n_rounds, n_feat, score_col);
    ctx_.interrupt = &interrupt_;
    ctx_.grower.row_weights = row_weights();
    ctx_.leaf_chain.options.row_weights = row_weights();
    if (ctx_.per_round >= 2) merge_chain_ = member_merge_chain(ctx_.leaf_chain.options);
    // The post-training passes start where prediction starts, not at base_score alone.
    if (post_training_reads_start(model_)) train_start_ = start;
    const LeafChainOptions& chain_options = ctx_.leaf_chain.options;
    if (chain_options.task == Task::poisson && chain_options.robust.any()) robust_start_ = start;
    std::vector<double> eval_begin = eval_start(model_, eval_, eval_init_score, n_raw_cols);
    if (ctx_.refine_every > 0) {
      // A refinement changes trees already summed into the evaluation predictions; they are
      // rebuilt from here.
      eval_start_ = eval_begin;
      best_trees_ = BestRoundTrees(eval_ && ctx_.early_stopping_rounds != 0 && !ctx_.keep_all_trees);
    }
    // Before the round buffers are allocated: the row-major copy built, the codes set aside.
    const bool rows_alone = trees_read_codes_by_rows_alone(model_, data_);
    codes_set_aside_ = rows_alone && park_column_codes(data_);
    // Such a fit has nothing else read a tree's sample after the tree (no leaf step over its rows,
    // no ordered or sibling bookkeeping) and one tree a round.
    share_sample_rows_ = rows_alone && ctx_.per_round < 2;
    init_output_state(ctx_, std::move(start), std::move(eval_begin), out_);
    out_.folds = single_output_fold_tracks(model_, ctx_.ordered_boost, out_.pred);
    // Under fold ordering the training predictions take every tree's stored outputs: the
    // leave-one-out rule would have the leaf values chase predictions that never hold a row's
    // own share of any leaf, and the fit drifts away over many rounds.
    if (out_.folds) ctx_.plain_update = true;
    if (!ctx_.plain_update && !ctx_.honest) {
      const bool weighted = weights_ != nullptr && weights_->size() >= n_rows;
      out_.held_rows = loo_watch_rows(n_rows, [&](std::size_t i) { return weighted ? (*weights_)[i] : 1.0; });
      out_.held_back.assign(out_.held_rows.size(), 0.0);
      init_score_ = init_score;
    }
    prepare_row_major_kernels(data_);
    if (ctx_.ordered_boost) ordered_.emplace(make_ordered_boost(n_rows, model_.base_score));
    if (model_.dart_rate > 0.0)
      dart_.emplace(model_.dart_rate, ctx_.learning_rate, data_, n_rows, eval_,
                    eval_ && ctx_.early_stopping_rounds != 0 && !ctx_.keep_all_trees);
  }

  // Returns true when early stopping ends training after this round.
  bool run_round(std::size_t r) {
    refresh_score_column();
    round_ = round_settings(ctx_, r, model_.trees);
    if (ctx_.sibling.strength > 0.0)
      take_sibling_snapshot(sibling_, model_.trees.size(), out_.pred, eval_ ? &out_.eval_pred : nullptr);
    if (ordered_ && model_.trees.size() >= 2) {
      blend_predictions(*ordered_, r, ctx_.n_rounds, model_.trees.size(), model_.base_score, out_.pred);
      compute_gradients(round_.objective, y_, ordered_->blended, out_.grad, out_.hess, row_weights());
      apply_gradient_modifiers(ctx_, round_, weights_, out_);
    } else if (gradients_ready_) {
      apply_gradient_modifiers(ctx_, round_, weights_, out_);
    } else {
      round_gradients(ctx_, round_, y_, weights_, out_);
    }
    gradients_ready_ = false;
    // Orthogonalisation shapes the split vectors of the round's trees (not after a DART drop).
    ortho_on_ = ctx_.modifiers.ortho_alpha > 0.0 && r > 0 && ortho_b_ > ortho_a_;
    moment_on_ = ctx_.modifiers.adam_beta2 > 0.0 && ctx_.modifiers.moment_splits_only;
    // DART: the dropped trees leave the predictions and the gradients are taken again without
    // them; the other modifiers are not applied again.
    if (dart_ && dart_->drop(rng_, model_.trees, model_.dart_tree_weights, out_.pred) > 0) {
      if (watches_loo_drift()) drop_scores_.after_drop(out_.pred, out_.held_back, watched_rows());
      weighted_gradients(round_, y_, weights_, out_.pred, out_.grad, out_.hess);
      ortho_on_ = false;
      moment_on_ = false;
    }
    step_factor_ = ordered_ && ordered_->monitor_on ? ordered_->step_factor : 1.0;
    // Under fold ordering the trees choose their splits on the gradients at the rows' own-fold
    // predictions; their leaf values still come from the round's.
    if (out_.folds) fold_gradients(round_, y_, weights_, out_);
    // Residual focus re-weights the round's vectors, or copies that only choose the structure.
    if (!ctx_.focus.copies) {
      apply_residual_focus(ctx_.focus, out_.grad, out_.hess);
      if (out_.folds) apply_residual_focus(ctx_.focus, out_.fold_grad, out_.fold_hess);
    }
    const auto [shape_g, shape_h] = shape_vectors(round_moment_);
    std::vector<double> focus_g, focus_h;
    if (ctx_.focus.copies) {
      focus_g = shape_g;
      focus_h = shape_h;
      apply_residual_focus(ctx_.focus, focus_g, focus_h);
    }
    const std::vector<double>& focused_g = ctx_.focus.copies ? focus_g : shape_g;
    const std::vector<double>& choose_h = ctx_.focus.copies ? focus_h : shape_h;
    // The round-level readers of the split vectors: the main-effect pick, the member count and
    // parallel members, the cyclic order. A one-tree round's tree takes its own copy.
    std::optional<std::vector<double>> ortho_g;
    if (ctx_.per_round >= 2 || ctx_.main_effect_interval > 0 || ctx_.cyclic_features)
      ortho_g = orthogonal_split_gradient(focused_g, choose_h);
    const std::vector<double>& choose_g = ortho_g ? *ortho_g : focused_g;
    TreeSlot slot;
    slot.main_effect = main_effect_feature(ctx_, round_, data_, y_, weights_, choose_g, choose_h);
    const std::size_t trees_before = model_.trees.size();
    // A round of several trees splits on the round's split vectors: the member count of negative
    // correlation reads them, and parallel members grow on them.
    SplitVectors round_split;
    const bool reads_split = ctx_.multi.ncl_lambda > 0.0 || ctx_.bagging_temperature <= 0.0;
    if (ctx_.per_round >= 2 && ctx_.split_transform && reads_split)
      round_split = split_vectors(ctx_, y_, choose_g, choose_h, weights_);
    const std::vector<double>& split_g = round_split ? round_split->first : choose_g;
    const std::vector<double>& split_h = round_split ? round_split->second : choose_h;
    RoundPlan plan;
    if (ctx_.per_round >= 2) plan = plan_round(ctx_, round_, data_, split_g, split_h, shape_g, shape_h);
    if (plan.parallel) {
      grow_parallel_round(plan, slot.main_effect, split_g, split_h,
                          out_.folds || round_split.has_value() || ctx_.focus.copies || ortho_g.has_value() ||
                              moment_on_,
                          round_split.has_value());
    } else {
      grow_sequential_round(plan, slot, choose_g, choose_h);
    }
    if (dart_) {
      const bool measured = !drop_scores_.scores().empty();
      if (measured) drop_scores_.before_restore(out_.pred, watched_rows());
      dart_->restore(model_.trees, model_.dart_tree_weights, out_.pred, out_.eval_pred);
      if (measured) drop_scores_.after_restore(out_.pred, watched_rows());
    }
    if (sibling_.pending)
      (void)correct_sibling_block(ctx_.sibling, sibling_, model_.trees, model_.dart_tree_weights, data_, y_, eval_,
                                  out_.pred, out_.eval_pred, ordered_ ? &*ordered_ : nullptr);
    // The refinement runs before the evaluation, so that the round's loss is that of the trees
    // the round leaves.
    if (ctx_.refine_every > 0 && (r + 1) % ctx_.refine_every == 0) {
      best_trees_.keep_before_refit(stop_, model_.trees);
      grown_bound_ = largest_grown_contribution(model_.trees, model_.dart_tree_weights, ctx_.learning_rate,
                                                bound_scanned_, grown_bound_);
      bound_scanned_ = model_.trees.size();
      // Squared error's leaf optimum is one Newton step away and stays finite; the optimum of the
      // other losses in a leaf whose rows all lie on one side of it runs off to infinity as lambda
      // goes to 0, and a refit every few rounds would chase it without end.
      const bool bounded = ctx_.task != Task::regression && ctx_.task != Task::other;
      periodic_refinement(ctx_, round_, data_, y_, weights_, model_.trees, model_.dart_tree_weights, out_,
                          bounded ? grown_bound_ : std::numeric_limits<double>::infinity());
      if (eval_) rebuild_eval_predictions(ctx_, *eval_, model_.trees, model_.dart_tree_weights, eval_start_, out_);
      if (dart_) dart_->trees_changed(model_.trees);
    }
    watch_loo_drift();
    drop_scores_.clear();
    if (eval_ && evaluate_round(ctx_, *eval_, out_.eval_pred, r, model_.trees.size(), stop_, model_.val_losses))
      return true;
    if (eval_ && stop_.rounds_since_best == 0) {
      best_trees_.forget();
      if (dart_) dart_->best_round_reached(model_.trees.size());
    }
    if (ordered_)
      monitor_out_of_sample(*ordered_, ctx_.task == Task::binary || ctx_.task == Task::rank, y_, model_.trees.size(),
                            model_.base_score, row_weights());
    if (ctx_.modifiers.ortho_alpha > 0.0) {
      ortho_a_ = trees_before;
      ortho_b_ = model_.trees.size();
    }
    return false;
  }

  bool codes_set_aside() const { return codes_set_aside_; }

  // The round buffers (gradients, predictions, the grower's row lists and histograms): the
  // passes after training read none of them.
  void release_round_buffers() {
    out_ = OutputState{};
    sample_ = TreeSample{};
    ws_ = TreeWorkspace{};
    member_ws_.clear();
    member_ws_.shrink_to_fit();
  }

  void finish(const PassRows& rows, const PredictedEvidenceCodes* predicted) {
    model_.best_round = stop_.best_tree_count;
    if (ctx_.diversity_penalty > 0.0 && ctx_.n_rounds > 0) model_.feature_usage_ema = round_.masks.feature_usage_ema;
    const std::size_t keep = trees_to_keep(model_.trees.size(), stop_.best_tree_count, eval_ != nullptr,
                                           ctx_.early_stopping_rounds, ctx_.keep_all_trees);
    if (keep < model_.trees.size()) {
      model_.trees.resize(keep);
      if (!model_.tree_in_sample.empty() && model_.tree_in_sample.size() >= keep) model_.tree_in_sample.resize(keep);
      // The kept trees take the weights they had in the best round; later rounds shrank some.
      if (dart_) dart_->restore_best_weights(model_.dart_tree_weights);
    }
    best_trees_.restore(model_.trees);
    PassRows passes = rows;
    passes.trees_per_round = ctx_.per_round;
    if (predicted == nullptr) {
      run_post_training_passes(model_, passes, train_start_);
      return;
    }
    // The trees grew on the out-of-fold evidence values; every pass from here on reads the
    // training rows as prediction codes them, and first each tree is kept to a damped Newton
    // step of the rows prediction sends to its leaves.
    const BinnedData as_predicted = with_column_codes(rows.data, predicted->first, predicted->codes);
    PassRows read = PassRows{as_predicted, rows.labels, rows.n_rows, rows.raw, rows.n_raw_cols, rows.init_score,
                             rows.sample_weight, rows.eval, rows.eval_init_score, rows.interrupt,
                             ctx_.per_round};
    bound_trees_as_predicted(model_, read, train_start_);
    run_post_training_passes(model_, read, train_start_);
  }

 private:
  // Once the model's own training loss rises under the leave-one-out update, the training scores
  // take the model's and the later trees move them by their stored values (model/loop/loo_drift.h).
  void watch_loo_drift() {
    if (!watches_loo_drift()) return;
    if (!drop_scores_.scores().empty())
      loo_drift_.rescaled(binary_rows_loss(drop_scores_.scores(), y_, weights_, out_.held_rows));
    if (!loo_drift_.rose(binary_model_loss(out_.pred, out_.held_back, y_, weights_, out_.held_rows))) return;
    out_.held_back = {};
    out_.held_rows = {};
    // Every row's training score from the model: the start scores and each tree at its step.
    std::vector<double>& pred = out_.pred;
    if (init_score_ != nullptr && init_score_->size() == pred.size())
      std::copy(init_score_->begin(), init_score_->end(), pred.begin());
    else
      std::fill(pred.begin(), pred.end(), model_.base_score);
    pred = training_scores(model_, data_, pred, [&] {
      if (interrupt_ && interrupt_()) throw FitInterrupted{};
    });
    ctx_.plain_update = true;
    gradients_ready_ = false;  // taken at the training scores as they were
  }

  // Whether the leave-one-out drift watch reads the model's loss after this round.
  bool watches_loo_drift() const { return !out_.held_rows.empty() && out_.held_back.size() == out_.held_rows.size(); }
  // The rows whose scores a DART round's rescale is measured on: the drift watch's sample.
  std::span<const std::uint32_t> watched_rows() const {
    return watches_loo_drift() ? std::span<const std::uint32_t>(out_.held_rows) : std::span<const std::uint32_t>{};
  }

  // The sample weights as a span: empty when the fit has none.
  std::span<const double> row_weights() const {
    return weights_ ? std::span<const double>(*weights_) : std::span<const double>{};
  }

  // The vectors the trees choose their splits on: the out-of-fold gradients under fold ordering;
  // in a round of second-moment scaling, copies of those in `buffers` with each row's gradient and
  // hessian times its factor, the gradient clipped as the round's is.
  std::pair<const std::vector<double>&, const std::vector<double>&> shape_vectors(
      std::pair<std::vector<double>, std::vector<double>>& buffers) {
    const std::vector<double>& g = out_.folds ? out_.fold_grad : out_.grad;
    const std::vector<double>& h = out_.folds ? out_.fold_hess : out_.hess;
    if (!moment_on_) return {g, h};
    const std::vector<double>& f = out_.moment_factor;
    check(f.size() == g.size() && h.size() == g.size(), "second-moment factors differ from the rows");
    auto& [sg, sh] = buffers;
    sg.resize(g.size());
    sh.resize(h.size());
    for (std::size_t i = 0; i < g.size(); ++i) {
      sg[i] = g[i] * f[i];
      sh[i] = h[i] * f[i];
    }
    if (ctx_.modifiers.clip > 0.0) clip_gradients(ctx_.modifiers.clip, sg);
    return {sg, sh};
  }

  // The split gradient g with the previous round's fit taken out, in a round that orthogonalises;
  // clipped as the round's gradient is. Nothing when the round does not or no tree acted.
  std::optional<std::vector<double>> orthogonal_split_gradient(const std::vector<double>& g,
                                                               const std::vector<double>& h) const {
    std::optional<std::vector<double>> out;
    if (!ortho_on_) return out;
    out.emplace(g);
    const std::span<const DecisionTree> window(model_.trees.data() + ortho_a_, ortho_b_ - ortho_a_);
    if (!orthogonalise_gradient(ctx_.modifiers.ortho_alpha, data_, window, h, *out)) {
      out.reset();
      return out;
    }
    if (ctx_.modifiers.clip > 0.0) clip_gradients(ctx_.modifiers.clip, *out);
    return out;
  }

  void refresh_score_column() {
    if (ctx_.score_on) (void)upsert_numeric_column(data_, true, ctx_.score_col, out_.pred, ctx_.score_bins);
  }

  // The next round's row kernel when its gradients can be taken in this tree's update pass:
  // the round's last tree, and nothing between the update and the next round's gradients that
  // changes the predictions (sibling correction, refinement, ordered boosting, the score column,
  // a DART restore).
  std::optional<RowGradients> next_round_gradients(const TreeSlot& slot) const {
    const std::size_t r = round_.r;
    if (slot.members != 1 || r + 1 >= ctx_.n_rounds || ordered_ || ctx_.sibling.strength > 0.0 || ctx_.score_on)
      return std::nullopt;
    if (ctx_.refine_every > 0 && (r + 1) % ctx_.refine_every == 0) return std::nullopt;
    if (dart_ && dart_->dropped_count() > 0) return std::nullopt;  // the restore moves the predictions
    return row_gradients(round_objective(ctx_, r + 1));
  }

  // The trees of a round one after the other, each through the single-tree stage. Under
  // negative correlation each later tree grows on gradients blended toward those of the
  // ensemble that holds the trees before it.
  void grow_sequential_round(const RoundPlan& plan, TreeSlot& slot, const std::vector<double>& choose_g,
                             const std::vector<double>& choose_h) {
    slot.members = plan.members;
    std::optional<CyclicChooser> cyclic;
    if (ctx_.cyclic_features) {
      cyclic.emplace(ctx_.cyclic, data_, ctx_.n_features, choose_g, choose_h, round_.lambda);
      slot.cyclic = &*cyclic;
    }
    std::optional<NclFeatureChooser> ncl_features;
    const MultiTreeSettings& multi = ctx_.multi;
    if (plan.ncl && !ctx_.cyclic_features && (multi.adaptive_root_anchor || multi.adaptive_feature_mask)) {
      ncl_features.emplace(NclFeatureSettings{multi.adaptive_root_anchor, multi.adaptive_root_anchor_penalty,
                                              multi.adaptive_feature_mask, multi.adaptive_feature_mask_penalty,
                                              ctx_.split_pessimism},
                           ctx_.n_features);
      slot.ncl_features = &*ncl_features;
    }
    std::optional<RowGroupSampler> groups;
    if (slot.members >= 2) {
      groups.emplace(ctx_.groups, rng_, ctx_.n_rows, slot.members);
      slot.groups = &*groups;
    }
    std::vector<double> ncl_g, ncl_h;
    for (slot.member = 0; slot.member < slot.members; ++slot.member) {
      if (interrupt_ && interrupt_()) throw FitInterrupted{};
      if (!grow_one_tree(slot)) break;
      if (plan.ncl && slot.member + 1 < slot.members) {
        if (ncl_g.empty()) {
          ncl_g.resize(ctx_.n_rows);
          ncl_h.resize(ctx_.n_rows);
        }
        weighted_gradients(round_, y_, weights_, out_.pred, ncl_g, ncl_h);
        blend_toward(ctx_.multi.ncl_lambda, ncl_g, ncl_h, out_.grad, out_.hess);
      }
    }
  }

  // The members of a parallel round: samples and seeds drawn here in member order, the trees
  // grown side by side a batch at a time, then each merged in order (chain, prediction
  // updates, bookkeeping). The members read nothing a merge changes, so batches change nothing.
  // Under DART the members draw from a stream of their own, keyed by one draw of the training
  // stream as a one-tree round's grower seed is: the rounds later dropped do not hang on the
  // member count.
  void grow_parallel_round(const RoundPlan& plan, std::optional<std::uint64_t> main_effect,
                           const std::vector<double>& split_g, const std::vector<double>& split_h,
                           bool other_vectors, bool criterion_vectors) {
    const std::size_t members = plan.members;
    std::optional<ChaChaRng> own;
    if (dart_) own.emplace(rng_.next_u64());
    ChaChaRng& rng = own ? *own : rng_;
    RowGroupSampler groups(ctx_.groups, rng, ctx_.n_rows, members);
    std::vector<std::uint64_t> seeds(members);
    for (auto& seed : seeds) seed = rng.next_u64();
    member_ws_.resize(std::min(members, kMemberBatch));
    // The members take the categorical columns' credible steps as a tree of a round of one does,
    // each at its own root; the columns' first reading is made before they grow.
    read_round_anchors(split_g, split_h);
    const MemberRound in{ctx_,          round_,        data_,       plan,          split_g,          split_h,
                         out_.grad,     out_.hess,     main_effect, other_vectors, criterion_vectors,
                         y_,            out_.pred,     robust_start_, weights_,    &out_.anchors};
    const std::size_t before = model_.trees.size();
    for (std::size_t first = 0; first < members; first += kMemberBatch) {
      const std::size_t count = std::min(kMemberBatch, members - first);
      std::vector<RowIds> samples(count);
      for (auto& sample : samples) groups.next(sample);
      std::vector<MemberTreeResult> results =
          par_grow_round_trees(in, first, std::span<const std::uint64_t>(seeds).subspan(first, count),
                               std::move(samples), std::span<TreeWorkspace>(member_ws_.data(), count));
      for (std::size_t i = 0; i < count; ++i) merge_member(results[i], member_ws_[i], members, criterion_vectors);
    }
    // The members' moves of the levels join the anchors once the round is merged: every member read
    // them as the round began.
    for (std::size_t t = before; t < model_.trees.size(); ++t)
      add_column_contributions(model_.trees[t], data_, ctx_.learning_rate * model_.dart_tree_weights[t], out_.anchors,
                               true);
  }

  // The categorical columns' first reading over every row, on the split vectors the members grow on.
  void read_round_anchors(const std::vector<double>& split_g, const std::vector<double>& split_h) {
    std::vector<std::uint64_t> cats;
    for (std::uint64_t f = 0; f < data_.n_features && f < data_.is_categorical.size(); ++f)
      if (data_.is_categorical[f]) cats.push_back(f);
    if (cats.empty()) return;
    if (all_rows_.size() != ctx_.n_rows) {
      all_rows_.resize(ctx_.n_rows);
      std::iota(all_rows_.begin(), all_rows_.end(), std::uint32_t{0});
    }
    read_round_priors(data_, cats, split_g, split_h, all_rows_, out_.anchors);
  }

  // A parallel member joins the ensemble: the rest of the leaf chain, the prediction updates,
  // the in-sample bookkeeping, its weight and the tree. The interrupt poll is asked before each
  // member joins, as before every tree of the other rounds.
  void merge_member(MemberTreeResult& res, const TreeWorkspace& ws, std::size_t members, bool criterion_vectors) {
    if (interrupt_ && interrupt_()) throw FitInterrupted{};
    DecisionTree& tree = res.tree;
    TreeLeafSums sums(tree, data_, res.rows, out_.grad, out_.hess, ws.leaf_ids, LeafRowGroups{});
    LeafChainTree chain{tree, sums};
    fill_chain_state(chain, members);
    const double weight = run_leaf_chain(merge_chain_, chain);
    const double step = ctx_.learning_rate * weight;
    sample_.rows = std::move(res.rows);
    // The leave-one-out values are Newton steps re-estimated from the gradients: they take the
    // member's share of the round as its leaf values do, or a round of M trees moves M steps.
    sample_.member_scale = member_share(members);
    sample_.loo_scale = sample_.member_scale;
    sample_.stored_update = criterion_vectors || moment_on_ || res.held;
    (void)update_predictions_stage(ctx_, round_, data_, tree, step, sample_, ws, nullptr, y_, weights_, eval_, out_);
    const bool has_bits = !res.in_sample.empty();
    if (ctx_.multi.n_refine > 0 && has_bits) model_.tree_in_sample.push_back(std::move(res.in_sample));
    model_.dart_tree_weights.push_back(weight);
    if (ordered_ && has_bits) add_out_of_sample(*ordered_, tree, data_, res.sample, step);
    if (ordered_ && sibling_.pending) sibling_.in_sample.push_back(std::move(res.sample));
    model_.trees.push_back(std::move(tree));
    dart_tree_added(ws);
  }

  // One tree of the round, grown after the ones before it. False when the cyclic choice ends
  // the round before this tree.
  bool grow_one_tree(const TreeSlot& slot) {
    refresh_score_column();
    const bool folded = out_.folds.has_value();
    const TwinVectors twin = folded ? TwinVectors{&out_.fold_grad, &out_.fold_hess} : TwinVectors{};
    // The list the grower took last tree comes back for this draw: one list of every row
    // serves both the sample and the grower.
    if (sample_.rows_in_grower) {
      sample_.rows = std::move(ws_.scratch.rows);
      ws_.scratch.rows = RowIds{};
      sample_.rows_in_grower = false;
    }
    // Gradient-based sampling and bootstrap weights weigh the drawn rows in place; the bound of a
    // sampled tree's leaves is the Newton step of every row as it stands, and a "poisson" tree is
    // held at the optimum of every row at its own weight, so they read a copy taken before the draw.
    const bool unweighted_copy = (ctx_.leaf_chain.options.sample_bound || ctx_.task == Task::poisson) &&
                                 ((slot.members == 1 && ctx_.goss_on) || ctx_.bagging_temperature > 0.0);
    if (unweighted_copy) {
      unweighted_grad_.assign(out_.grad.begin(), out_.grad.end());
      unweighted_hess_.assign(out_.hess.begin(), out_.hess.end());
    }
    if (!draw_tree_sample(ctx_, round_, slot, data_, rng_, out_.grad, out_.hess, sample_, model_.tree_in_sample, twin))
      return false;
    // Every row in order, and nothing reads the sample's order after the tree: the grower takes
    // the list itself as its working list instead of a copy (on a tall matrix, a second list of
    // every row).
    if (share_sample_rows_ && sample_.plain_roles() && sample_.roles.fit_is_sample && !sample_.goss &&
        !sample_.from_group && !ctx_.use_bootstrap && sample_.rows.size() == ctx_.n_rows) {
      ws_.scratch.rows = std::move(sample_.rows);
      sample_.rows = RowIds{};
      sample_.rows_in_grower = true;
    }
    // Split vectors: the out-of-fold gradients under fold ordering, residual focus on fresh
    // copies when it shapes the structure only, then the criterion's transform of this tree's
    // (possibly re-weighted) gradients.
    const auto [shape_g, shape_h] = shape_vectors(tree_moment_);
    const bool transform = ctx_.split_transform && sample_.variant.named_depthwise;
    std::optional<std::pair<std::vector<double>, std::vector<double>>> focused;
    if (ctx_.focus.copies) {
      focused.emplace(shape_g, shape_h);
      apply_residual_focus(ctx_.focus, focused->first, focused->second);
    }
    const std::vector<double>& focused_g = focused ? focused->first : shape_g;
    const std::vector<double>& base_h = focused ? focused->second : shape_h;
    const std::optional<std::vector<double>> ortho_g = orthogonal_split_gradient(focused_g, base_h);
    const std::vector<double>& base_g = ortho_g ? *ortho_g : focused_g;
    const bool other_vectors = folded || transform || ctx_.focus.copies || ortho_g.has_value() || moment_on_;
    SplitVectors split;
    if (transform) split = split_vectors(ctx_, y_, base_g, base_h, weights_);
    const std::vector<double>& split_g = split ? split->first : base_g;
    const std::vector<double>& split_h = split ? split->second : base_h;
    const std::uint64_t seed = rng_.next_u64();
    GrownTree grown = grow_stage(ctx_, round_, data_, sample_, split_g, split_h, seed, ws_, &out_.anchors);
    DecisionTree& tree = grown.tree;
    if (sample_.rows_in_grower && grown.groups.leaves.empty()) {
      // No leaf lists to sum by: the sums read the rows in the sample's order.
      sample_.rows.resize(ctx_.n_rows);
      std::iota(sample_.rows.begin(), sample_.rows.end(), std::uint32_t{0});
      sample_.rows_in_grower = false;
    }
    using Rows = std::span<const std::uint32_t>;
    const Rows fit_rows = sample_.rows_in_grower ? Rows(ws_.scratch.rows) : Rows(sample_.fit_rows());

    // One set of leaf sums over the fit rows serves the chain and, when the fit rows are the
    // whole sample, the leave-one-out update.
    TreeLeafSums fit_sums(tree, data_, fit_rows, out_.grad, out_.hess, ws_.leaf_ids, grown.groups);
    const bool fit_is_sample = sample_.plain_roles() && sample_.fit_rows().size() == sample_.rows.size();
    // An arbitrated tree is fitted on part of its sample; its leaves and its leave-one-out
    // update take the whole sample, whose rows the grower placed in the leaf ids.
    const bool arbitrated = sample_.roles.arbitrated;
    std::optional<TreeLeafSums> sample_sums;
    if (arbitrated) sample_sums.emplace(tree, data_, sample_.rows, out_.grad, out_.hess, ws_.leaf_ids, LeafRowGroups{});
    LeafChainTree chain{tree, fit_sums};
    chain.grown_on_other_vectors = other_vectors || arbitrated;
    chain.other_split_vectors = other_vectors;
    chain.criterion_vectors = split.has_value();
    if (sample_sums) chain.refit_sums = &*sample_sums;
    fill_chain_state(chain, slot.members);
    if (unweighted_copy) {
      chain.unweighted_grad = unweighted_grad_;
      chain.unweighted_hess = unweighted_hess_;
    }
    chain.calibration = sample_.roles.calibration;
    chain.held_out = sample_.roles.held_out;
    if (ctx_.honest && ctx_.bagging_temperature > 0.0)
      chain.regradient = [this] { weighted_gradients(round_, y_, weights_, out_.pred, out_.grad, out_.hess); };
    const double weight = run_leaf_chain(ctx_.leaf_chain, chain);
    const double step = ctx_.learning_rate * weight;
    sample_.member_scale = member_share(slot.members);
    sample_.loo_scale = sample_.member_scale;
    sample_.stored_update = split.has_value() || moment_on_ || arbitrated || chain.held;
    const std::optional<RowGradients> next = next_round_gradients(slot);
    gradients_ready_ = update_predictions_stage(ctx_, round_, data_, tree, step, sample_, ws_,
                                                fit_is_sample ? &fit_sums : (sample_sums ? &*sample_sums : nullptr),
                                                y_, weights_, eval_, out_,
                                                next ? &*next : nullptr);
    add_column_contributions(tree, data_, step, out_.anchors);
    if (ordered_) add_out_of_sample(*ordered_, tree, data_, sample_.rows, step);
    if (ordered_ && sibling_.pending) sibling_.in_sample.push_back(sample_.rows);
    model_.trees.push_back(std::move(tree));
    model_.dart_tree_weights.push_back(weight);
    dart_tree_added(ws_);
    return true;
  }

  // What the leaf chain reads of the round and the loop's state: lambda, member count, round and
  // step factor, the DART drops that set a new tree's weight, the ensemble, the data, gradients,
  // predictions, labels and evaluation predictions.
  void fill_chain_state(LeafChainTree& chain, std::size_t members) const {
    chain.lambda = round_.lambda;
    chain.members = members;
    chain.round = round_.r;
    chain.step_factor = step_factor_;
    if (dart_) chain.dart_weight = dart_->new_tree_weight();
    chain.ensemble = model_.trees;
    chain.data = &data_;
    chain.grad = out_.grad;
    chain.hess = out_.hess;
    chain.pred = out_.pred;
    chain.labels = y_;
    chain.row_terms = binary_row_terms(round_.objective, y_, out_.pred, weights_);
    chain.start = robust_start_;
    if (weights_) chain.weights = *weights_;
    chain.eval = eval_;
    if (eval_) chain.eval_pred = out_.eval_pred;
  }

  // Tells the DART cache of the tree just appended and its round, with the leaf ids its grower
  // left in `ws`.
  void dart_tree_added(const TreeWorkspace& ws) {
    if (!dart_) return;
    const DecisionTree& added = model_.trees.back();
    const bool ids_fit = ws.leaf_ids.size() == ctx_.n_rows && ws.leaf_ids_nodes == added.split_features.size();
    using Ids = std::span<const std::uint32_t>;
    dart_->tree_added(added, round_.r, ids_fit ? Ids(ws.leaf_ids) : Ids{});
  }

  QuorvelModel& model_;
  BinnedData& data_;
  std::span<const double> y_;
  const EvalSet* eval_;
  const std::vector<double>* weights_;
  const InterruptPoll& interrupt_;
  ChaChaRng rng_;
  FitContext ctx_;
  OutputState out_;
  RoundSettings round_;
  EarlyStopState stop_;
  std::size_t ortho_a_ = 0, ortho_b_ = 0;
  bool ortho_on_ = false;  // this round's split vectors are orthogonalised against [ortho_a_, ortho_b_)
  // This round's split vectors take the second-moment factors: the round's readers from
  // round_moment_, each tree of a sequential round (after its sample's weights) from tree_moment_.
  bool moment_on_ = false;
  std::pair<std::vector<double>, std::vector<double>> round_moment_, tree_moment_;
  std::optional<OrderedBoost> ordered_;
  std::optional<DartRounds> dart_;
  SiblingSnapshot sibling_;
  // With refine_every only: the start values the evaluation predictions are rebuilt from after a
  // refinement, and the best round's trees as they were before a refinement changed them.
  std::vector<double> eval_start_;
  BestRoundTrees best_trees_;
  // With refine_every only: the largest leaf contribution of the trees as grown, over the first
  // bound_scanned_ trees (those a refinement has changed since are not read again).
  double grown_bound_ = 0.0;
  std::size_t bound_scanned_ = 0;
  std::vector<double> train_start_;  // the training start scores, kept for the post-training passes
  std::vector<double> robust_start_;  // the same, kept for robust "poisson" leaves
  double step_factor_ = 1.0;  // the ordered-boost step factor as it stood at the round's start
  bool gradients_ready_ = false;  // out_ holds this round's raw gradients, taken by the last update
  LooDriftWatch loo_drift_;
  // While the drift is watched: the initial scores the training scores started from (null:
  // base_score), which they take again with the trees when it fires.
  const std::vector<double>* init_score_ = nullptr;
  DropRescaleScores drop_scores_;  // a DART round's drop and restore, on the watched rows
  bool share_sample_rows_ = false;  // the grower may take a sample of every row as its list
  bool codes_set_aside_ = false;  // the trees read the row-major copy alone (tree/binning/parked_codes.h)
  // A tree's sample and the grower's buffers, kept from tree to tree: row-sized buffers
  // allocated afresh every round fragment the heap around the trees and the resident size
  // creeps up.
  TreeSample sample_;
  TreeWorkspace ws_;
  std::vector<double> unweighted_grad_, unweighted_hess_;  // the round's vectors before a sample's row weights
  std::vector<TreeWorkspace> member_ws_;  // one per member of a parallel round
  std::vector<std::uint32_t> all_rows_;    // every training row, for the round's anchored steps
  LeafChain merge_chain_;                 // what a parallel member passes as it joins
};

}  // namespace

void train_single_output(QuorvelModel& model, BinnedData& data, std::span<const double> labels,
                         std::size_t n_rows, std::size_t n_features, std::uint64_t n_rounds, const EvalSet* eval,
                         std::span<const double> raw, std::size_t n_raw_cols,
                         const std::vector<double>* init_score, const std::vector<double>* eval_init_score,
                         const std::vector<double>* sample_weight, const InterruptPoll& interrupt,
                         const PredictedEvidenceCodes* predicted) {
  check(labels.size() == n_rows, "labels differ from the row count");
  SingleOutputLoop loop(model, data, labels, eval, sample_weight, interrupt);
  loop.set_up(n_rows, n_features, n_rounds, init_score, eval_init_score, n_raw_cols);
  for (std::uint64_t r = 0; r < n_rounds; ++r)
    if (loop.run_round(static_cast<std::size_t>(r))) break;
  // Codes set aside while the trees grew come back before the passes after training, once the
  // round buffers are gone.
  if (loop.codes_set_aside()) {
    loop.release_round_buffers();
    return_free_heap_pages();
    unpark_column_codes(data);
  }
  loop.finish(PassRows{data, labels, n_rows, raw, n_raw_cols, init_score, sample_weight, eval, eval_init_score,
                       &interrupt},
              predicted);
}

}  // namespace quorvel
