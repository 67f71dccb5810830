#include "model/loop/boosting_loop.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "model/loop/early_stopping.h"
#include "model/loop/eval_metrics.h"
#include "model/loop/feature_masks.h"
#include "model/leaf_chain/leaf_chain.h"
#include "model/leaf_chain/leaf_refit_newton.h"
#include "model/loop/loop_settings.h"
#include "model/model_record.h"
#include "model/loop/objectives.h"
#include "model/loop/row_roles.h"
#include "model/loop/sampling.h"
#include "model/loop/schedules.h"
#include "platform/failure.h"
#include "platform/numeric.h"
#include "platform/parallel.h"
#include "platform/random.h"
#include "tree/walks/batch_update.h"
#include "tree/binning/binned_columns.h"
#include "tree/walks/traversal.h"
#include "tree/growers/grow_depthwise.h"
#include "tree/growers/grow_inputs.h"
#include "tree/binning/saved_edge_binning.h"

namespace quorvel {
namespace {

// Trees the loop reserves room for up front; more are appended as they come.
constexpr std::uint64_t kMaxTreeReservation = 1u << 16;

// The score column bins the running predictions so trees may split on them; it needs plain
// numeric depthwise trees and none of the options that post-process leaves.
bool score_column_enabled(const QuorvelModel& m, const BinnedData& data) {
  const bool any_categorical = std::any_of(data.is_categorical.begin(), data.is_categorical.end(), [](bool b) { return b; });
  return m.self_score_splits && m.task != "poisson" && m.grow_policy == "depthwise" && !any_categorical &&
         m.dart_rate <= 0.0 && m.refine_every == 0 && m.n_refine == 0 && m.n_leaf_splits == 0 &&
         m.sign_confidence_gamma <= 0.0 && !m.ramp && !m.leaf_linear && !m.adaptive_leaf_experts &&
         m.cat_lookup_smooth <= 0.0 && !m.sparse_oblique_splits && !m.interval_splits &&
         !(m.ordered_boost && m.subsample_rate < 1.0);
}

bool expert_admission_eligible(const QuorvelModel& m, const std::vector<bool>& is_categorical, std::size_t n_features) {
  if (!m.expert_leaf_admission || (m.task != "binary" && m.task != "regression")) return false;
  if (m.prob_avg || m.honest || m.leaf_linear || m.leaf_quadratic || m.ramp) return false;
  if (m.leaf_correction != 0 || m.cat_lookup_smooth > 0.0 || m.n_trees_per_round != 1) return false;
  for (std::size_t f = 0; f < n_features; ++f)
    if (f >= is_categorical.size() || !is_categorical[f]) return true;
  return false;
}

// The vertical prior's start value of one raw row (mean plus one effect per feature).
double vertical_prior_value(const VerticalPrior& prior, const double* row, std::size_t n_raw_cols) {
  double v = prior.mean;
  const std::size_t n = std::min(prior.edges.size(), prior.effects.size());
  for (std::size_t f = 0; f < n && f < n_raw_cols; ++f) {
    const auto& effects = prior.effects[f];
    if (effects.size() < 2) continue;
    const auto& edges = prior.edges[f];
    const double x = row[f];
    std::size_t b = edges.size() + 1;
    if (std::isfinite(x)) b = static_cast<std::size_t>(std::lower_bound(edges.begin(), edges.end(), x) - edges.begin());
    if (b < effects.size()) v += effects[b];
  }
  return v;
}

// Plain numeric splits on the score column become splits on the running score, keeping the
// column's edge as the threshold. Returns whether a node changed.
bool rewrite_score_splits(DecisionTree& tree, std::size_t score_col, const std::vector<double>& edges) {
  bool changed = false;
  for (std::size_t node = 0; node < tree.size(); ++node) {
    if (tree.split_features[node] != score_col) continue;
    if (tree.is_oblique_split[node] || tree.is_cat_split[node]) continue;
    if (node < tree.cat_pair_feat2.size() && tree.cat_pair_feat2[node] != kNoFeature) continue;
    const std::size_t b = tree.split_bins[node];
    if (b >= edges.size()) continue;
    tree.split_features[node] = kScoreSplitFeature;
    at(tree.oblique_thresholds, node) = static_cast<float>(edges[b]);
    changed = true;
  }
  return changed;
}

struct Loop {
  QuorvelModel& model;
  BinnedData& data;
  const std::vector<double>& y;
  std::size_t n_rows;
  std::uint64_t n_rounds;
  const EvalSet* eval;
  const std::vector<double>* sample_weight;

  std::vector<double> pred, eval_pred, grad, hess;
  ChaChaRng rng;
  std::vector<std::int8_t> monotone;
  bool score_on = false;
  std::size_t score_col = 0;
  std::uint64_t score_bins = 0;
  std::size_t n_feat = 0;
  std::uint64_t leaf_limit = 0;
  std::uint64_t per_round = 1;
  std::vector<double> m_grad, m_hess, second_moment;
  double count_prior = 0.0;
  bool plain_update = true;
  std::vector<std::uint32_t> leaf_ids;  // leaf of every fitted row of the newest tree
  std::size_t leaf_ids_nodes = 0;       // node count of that tree when it was grown
  mutable DepthwiseScratch grower_scratch;
  PhaseList phases;
  BinarySchedule saved;
  EarlyStopState stop;
  std::size_t ortho_a = 0, ortho_b = 0;
  double step_factor = 1.0;

  // Values of the current round.
  std::size_t r = 0;
  std::uint64_t depth = 0;
  double lambda = 0.0;
  bool split_transform_flag = false;
  std::optional<std::uint64_t> main_effect;
  std::optional<CyclicChooser> cyclic;
  std::optional<std::pair<std::vector<double>, std::vector<double>>> split_vectors;
  // A tree's sample and row roles, kept from tree to tree: row-sized buffers allocated afresh
  // every round fragment the heap around the trees and the resident size creeps up.
  RowIds sample_buf;
  RowRoles roles_buf;

  Loop(QuorvelModel& m, BinnedData& d, const std::vector<double>& labels, std::size_t rows, std::uint64_t rounds,
       const EvalSet* e, const std::vector<double>* weights)
      : model(m), data(d), y(labels), n_rows(rows), n_rounds(rounds), eval(e), sample_weight(weights), rng(m.seed) {}

  void refresh_score_column() {
    if (score_on) (void)upsert_numeric_column(data, true, score_col, pred, score_bins);
  }

  void gradients_at(const std::vector<double>& at_pred, std::vector<double>& g, std::vector<double>& h) {
    compute_gradients(objective_settings(model), y, at_pred, g, h);
  }

  void apply_weights(std::vector<double>& g, std::vector<double>& h) {
    if (sample_weight) apply_sample_weights(*sample_weight, g, h);
  }

  // Gradient modifiers after the round's gradients, in their fixed order.
  void modify_gradients() {
    apply_weights(grad, hess);
    if (model.grad_momentum > 0.0) apply_momentum(model.grad_momentum, r == 0, grad, hess, m_grad, m_hess);
    if (model.adam_beta2 > 0.0) apply_second_moment(model.adam_beta2, model.adam_eps, grad, hess, second_moment);
    if (model.ortho_alpha > 0.0 && r > 0) orthogonalise();
    if (model.grad_clip > 0.0) clip_gradients(model.grad_clip, grad);
  }

  // Removes from the gradient its per-leaf means under the previous round's trees.
  void orthogonalise() {
    if (ortho_b <= ortho_a) return;
    const double c = model.ortho_alpha / static_cast<double>(ortho_b - ortho_a);
    std::vector<std::uint32_t> leaf(n_rows);
    for (std::size_t t = ortho_a; t < ortho_b; ++t) {
      const DecisionTree& tree = at(model.trees, t);
      if (tree.size() < 2) continue;
      std::vector<double> sum(tree.size(), 0.0), cnt(tree.size(), 0.0);
      for (std::size_t i = 0; i < n_rows; ++i) {
        leaf[i] = leaf_index_binned(tree, data, i);
        sum[leaf[i]] += grad[i];
        cnt[leaf[i]] += 1.0;
      }
      for (std::size_t k = 0; k < sum.size(); ++k) sum[k] = cnt[k] > 0.0 ? sum[k] / cnt[k] : 0.0;
      for (std::size_t i = 0; i < n_rows; ++i) grad[i] -= c * sum[leaf[i]];
    }
  }

  void set_up(const std::vector<double>* init_score, const std::vector<double>* eval_init_score,
              std::span<const double> raw, std::size_t n_raw_cols, std::size_t n_features) {
    score_bins = std::min<std::uint64_t>(std::max<std::uint64_t>(n_rows / 4, 32), model.num_bins);
    pred = init_score ? *init_score : std::vector<double>(n_rows, model.base_score);
    check(pred.size() == n_rows, "initial scores differ from the row count");
    grad.assign(n_rows, 0.0);
    hess.assign(n_rows, 0.0);
    model.trees.reserve(model.trees.size() + std::min<std::uint64_t>(n_rounds, kMaxTreeReservation));
    model.dart_tree_weights.clear();

    leaf_limit = effective_leaf_limit(model.max_leaves, model.max_depth);
    n_feat = n_features;
    if (score_column_enabled(model, data)) {
      score_on = true;
      score_col = upsert_numeric_column(data, false, 0, pred, score_bins);
      n_feat = data.n_features;
    }
    if (eval) {
      const std::size_t en = eval->n_rows;
      if (eval_init_score) {
        eval_pred = eval_init_score->size() == en ? *eval_init_score : std::vector<double>(en, model.base_score);
      } else if (!model.vertical_prior.effects.empty() && eval->raw.size() == saturating_mul(en, n_raw_cols)) {
        eval_pred.resize(en);
        for (std::size_t i = 0; i < en; ++i)
          eval_pred[i] = vertical_prior_value(model.vertical_prior, eval->raw.data() + i * n_raw_cols, n_raw_cols);
      } else {
        eval_pred.assign(en, model.base_score);
      }
    }
    (void)raw;
    monotone.assign(model.monotone_constraints.begin(), model.monotone_constraints.end());
    if (monotone.size() < data.n_features) monotone.resize(data.n_features, 0);
    per_round = trees_per_round(model, n_feat);
    if (model.grad_momentum > 0.0) {
      m_grad.assign(n_rows, 0.0);
      m_hess.assign(n_rows, 0.0);
    }
    if (model.adam_beta2 > 0.0) second_moment.assign(n_rows, 0.0);
    if (model.ordered_boost && !model.prob_avg) {
      count_prior = model.task == "regression" || model.task == "poisson" ? 2.0
                    : model.task == "multiclass"                          ? 4.0
                                                                          : 3.0;
    }
    plain_update = model.task != "binary" || expert_admission_eligible(model, data.is_categorical, data.n_features);
    phases = parse_phase_schedule(model.phase_schedule, model.max_depth);
    saved = BinarySchedule{model.rank_mix_alpha, model.rank_mix_start_frac, model.binary_focus_gamma,
                           model.binary_focus_end_frac};
    prepare_row_major_kernels(data);
  }

  void round_schedules() {
    const auto w = round_loss_weights(saved, model.task == "binary", r, n_rounds);
    model.rank_mix_alpha = w.rank_mix_alpha;
    model.binary_focus_gamma = w.binary_focus_gamma;
    if (model.diversity_penalty > 0.0) {
      std::vector<const std::vector<std::uint32_t>*> splits;
      for (const auto& t : model.trees) splits.push_back(&t.split_features);
      model.feature_usage_ema = feature_usage_average(splits, n_feat, model.diversity_decay);
    }
    depth = round_depth(phases, model.max_depth, r, n_rounds);
    lambda = round_lambda(model.lambda_reg, model.lambda_schedule, r, n_rounds);
  }

  // The split criterion's vectors for depthwise trees, when they differ from the gradients.
  void round_split_vectors() {
    split_transform_flag = model.grow_policy == "depthwise" && model.split_criterion != "newton";
    split_vectors.reset();
    if (split_transform_flag) split_vectors = split_transform(model.split_criterion, model.task == "binary", y, grad);
  }

  DepthwiseParams grower_params(std::uint64_t seed, std::uint64_t tree_depth, bool main_effect,
                                const std::string& policy) const {
    DepthwiseParams p;
    p.lambda_reg = lambda;
    p.l1_reg = model.l1_reg;
    p.gamma = model.gamma;
    p.max_depth = tree_depth;
    p.min_child_weight = model.min_child_weight;
    p.colsample_bylevel = model.colsample_bylevel;
    p.seed = seed;
    p.random_strength = model.random_strength;
    p.cat_smooth = model.cat_smooth;
    p.cat_lookup_smooth = model.cat_lookup_smooth;
    p.monotone_constraints = monotone;
    p.gain_penalty = model.gain_penalty;
    p.extra_trees = main_effect ? false : model.extra_trees;
    p.lookahead_alpha = model.lookahead_alpha;
    p.leaf_models = model.adaptive_leaf_experts || model.leaf_linear || model.cat_lookup_smooth > 0.0;
    p.sparse_oblique_splits = main_effect ? false : model.sparse_oblique_splits;
    p.interval_splits = model.interval_splits;
    p.adaptive = policy == "adaptive";
    p.leaf_var_shrink = model.leaf_var_shrink;
    p.cat_pair = CatPairParams{model.jit_catpair_top_k, model.jit_catpair_min_node_rows,
                               model.jit_catpair_max_node_depth, model.jit_catpair_gain_margin,
                               model.jit_catpair_k_buckets, model.jit_catpair_enabled && !main_effect};
    p.thermal = model.thermal;
    p.thermal_n_exp = model.thermal_n_exp;
    p.thermal_depth_gamma = model.thermal_depth_gamma;
    return p;
  }

  // The grower for the tree's policy. The leaf-wise, oblivious and arbitrated growers are not
  // part of this build yet: their trees are grown depthwise, an arbitrated tree on its whole
  // sample (its held-out rows would only re-check the splits).
  DecisionTree grow_tree(const std::string& policy, const RowRoles& roles, const RowIds& sample,
                         const std::vector<double>& g, const std::vector<double>& h, const FeatureMaskBytes& mask,
                         const DepthwiseParams& params, std::uint8_t mode, bool extra,
                         std::span<std::uint32_t> ids) const {
    const bool arbitrated_grower = policy == "depthwise" && !roles.held_out.empty() && mode != 0 && !extra &&
                                   (model.honest || roles.arbitrated);
    if (arbitrated_grower && roles.arbitrated) return grow_tree_depthwise(data, g, h, sample, mask, params);
    DepthwiseExtras extras;
    if (model.honest && model.honest_arbitration && !roles.held_out.empty())
      extras.held_out_rows = std::span<const std::uint32_t>(roles.held_out);
    if (!model.feature_gain_prior.empty()) extras.feature_gain_prior = std::span<const double>(model.feature_gain_prior);
    return grow_tree_depthwise(data, g, h, roles.fit, mask, params, extras, ids, &grower_scratch);
  }

  // Tree m of round r grown one after the other (the single-tree stage). Returns false when
  // the cyclic choice ends the round before this tree.
  bool grow_sequential_tree(std::size_t m, std::size_t members, const std::vector<RowIds>* groups) {
    refresh_score_column();
    const bool goss = members == 1 && model.goss_top_rate > 0.0 && model.goss_other_rate > 0.0 &&
                      model.bagging_temperature <= 0.0 && !model.honest;
    RowIds& sample = sample_buf;
    if (goss) {
      GradientSampling gs{model.goss_top_rate, model.goss_other_rate, model.goss_mode, model.goss_anneal, model.lambda_reg};
      sample = gradient_based_sample(gs, rng, grad, hess, r, n_rounds);
    } else if (groups) {
      sample = at(*groups, m);
    } else {
      sample_rows_into(sample, model.subsample_rate, model.use_bootstrap, rng, n_rows);
    }
    // The main-effect tree (tree 0 of a round with a main-effect feature) splits on that feature
    // alone, depthwise and shallow.
    const bool main_tree = m == 0 && main_effect.has_value();
    FeatureMaskBytes mask;
    std::optional<std::uint64_t> anchor;
    if (main_tree) {
      mask.assign(n_feat, 0);
      if (*main_effect < n_feat) mask[*main_effect] = 1;
    } else if (cyclic) {
      auto choice = cyclic->choose(m, r, members);
      if (!choice) return false;
      mask = std::move(choice->mask);
      anchor = choice->anchor;
    } else {
      mask = build_tree_feature_mask(mask_settings(model), rng, n_feat, r, m);
    }
    const std::string policy = main_tree ? std::string("depthwise") : model.grow_policy;
    const std::uint64_t tree_depth =
        main_tree ? std::max<std::uint64_t>(std::min<std::uint64_t>(depth, model.main_effect_depth), 1) : depth;
    const bool extra = main_tree ? false : model.extra_trees;

    // Row roles: honest and arbitrated splits hold rows out, leaf experts take calibration rows.
    double fraction = 0.0;
    std::uint8_t mode = 0;
    if (model.split_audit_fraction > 0.0 && model.complement_debias_mode != 0) {
      fraction = model.split_audit_fraction;
      mode = model.complement_debias_mode;
    } else if (model.honest) {
      mode = model.complement_debias_mode;
    } else {
      if (policy == "depthwise" && sample.size() >= 256 && !extra)
        fraction = automatic_holdout_fraction(data.is_categorical, data.bin_edges, data.n_features, sample.size());
      mode = fraction > 0.0 ? 2 : 0;
    }
    RowRoleSettings rs;
    rs.honest = model.honest;
    rs.honest_fraction = model.honest_fraction;
    rs.subsample_rate = model.subsample_rate;
    rs.holdout_fraction = fraction;
    rs.arbitrate = !model.honest && fraction > 0.0 && mode != 0 && policy == "depthwise" && !extra && sample.size() >= 32;
    rs.calibration = expert_admission_eligible(model, data.is_categorical, data.n_features) &&
                     model.bagging_temperature <= 0.0 && !goss;
    rs.seed = model.seed;
    rs.round = r;
    rs.member = m;
    rs.expert_min_leaf = model.expert_min_leaf;
    rs.expert_min_cal = model.expert_min_cal;
    RowRoles& roles = roles_buf;
    split_row_roles_into(roles, rs, sample, n_rows, rng);
    RowIds& fit_rows = roles.fit;
    if (model.honest && model.honest_fraction <= 0.0 && model.subsample_rate < 1.0 && model.n_refine > 0) {
      std::vector<std::uint64_t> bits((n_rows + 63) / 64, 0);
      for (const auto row : sample) at(bits, row / 64) |= std::uint64_t{1} << (row % 64);
      model.tree_in_sample.push_back(std::move(bits));
    }
    if (model.bagging_temperature > 0.0) apply_bootstrap_weights(model.bagging_temperature, rng, fit_rows, grad, hess);

    // Split vectors: the criterion's transform of this tree's (possibly re-weighted) gradients.
    const std::vector<double>* split_g = &grad;
    const std::vector<double>* split_h = &hess;
    std::optional<std::pair<std::vector<double>, std::vector<double>>> tree_split;
    if (split_transform_flag && policy == "depthwise") {
      tree_split = split_transform(model.split_criterion, model.task == "binary", y, grad);
      if (tree_split) {
        split_g = &tree_split->first;
        split_h = &tree_split->second;
      }
    }
    const std::uint64_t seed = rng.next_u64();
    DepthwiseParams params = grower_params(seed, tree_depth, main_tree, policy);
    if (anchor) {
      params.anchor_root = true;
      params.anchor_feature = *anchor;
    }
    // Where the grower leaves each fitted row saves walking the new tree for the plain update;
    // rows it does not place are marked for a walk. When the tree is fitted on every row once,
    // the grower places them all and the marks would only be overwritten.
    const bool plain_roles = !roles.arbitrated && roles.held_out.empty() && roles.calibration.empty();
    const bool every_row_once =
        plain_roles && !goss && groups == nullptr && !model.use_bootstrap && fit_rows.size() == n_rows;
    leaf_ids.resize(n_rows);
    if (!every_row_once)
      parallel_chunks(n_rows, 1 << 16, [&](std::size_t b, std::size_t e) {
        std::fill(leaf_ids.begin() + b, leaf_ids.begin() + e, 0xFFFFFFFFu);
      });
    const std::span<std::uint32_t> ids = leaf_ids;
    grower_scratch.leaf_rows.clear();
    DecisionTree tree = grow_tree(policy, roles, sample, *split_g, *split_h, mask, params, mode, extra, ids);
    leaf_ids_nodes = tree.split_features.size();
    // The grower's leaves hold the fit rows; they are the sample's rows, in its order, when no
    // row was held out or set aside.
    const LeafRowGroups leaf_groups =
        plain_roles && fit_rows.size() == sample.size() ? grown_leaf_rows(grower_scratch) : LeafRowGroups{};

    // Leaf values from the round's own gradients when the splits were chosen on other vectors.
    if (split_transform_flag && policy == "depthwise")
      refit_leaves_l1(tree, data, grad, hess, fit_rows, lambda, 0.0, model.l1_reg);

    TreeScaling scaling;
    scaling.members = members;
    scaling.round = r;
    scaling.n_rounds = n_rounds;
    scaling.lr_decay = model.lr_decay;
    scaling.step_factor = step_factor;
    scaling.n_rows = n_rows;
    scaling.max_delta_step = model.max_delta_step;
    const double weight = scale_and_weigh_tree(tree, scaling);
    const double step = model.learning_rate * weight;
    if (count_prior > 0.0) shrink_leaves_by_count(tree, count_prior);
    update_predictions(tree, step, sample, leaf_groups);
    model.trees.push_back(std::move(tree));
    model.dart_tree_weights.push_back(weight);
    return true;
  }

  // Passes that re-fit the new tree's leaves against the predictions that already include it.
  void correct_leaves(DecisionTree& tree, double step) {
    std::vector<double> g(n_rows, 0.0), h(n_rows, 0.0);
    RowIds all(n_rows);
    std::iota(all.begin(), all.end(), 0u);
    for (std::uint64_t pass = 0; pass < model.leaf_correction; ++pass) {
      gradients_at(pred, g, h);
      apply_weights(g, h);
      add_tree_predictions_binned(tree, data, pred, -step);
      refit_leaves_l1(tree, data, g, h, all, lambda, 0.0, model.l1_reg);
      add_tree_predictions_binned(tree, data, pred, step);
    }
  }

  // Every refine_every rounds: each tree re-fitted in turn against the others (plain learning
  // rate, lambda_reg), moved refine_alpha of the way to its new values.
  void periodic_refinement() {
    const std::size_t trees = model.trees.size();
    for (std::size_t t = 0; t < trees; ++t) {
      DecisionTree& tree = model.trees[t];
      add_tree_predictions_binned(tree, data, pred, -model.learning_rate);
      gradients_at(pred, grad, hess);
      apply_weights(grad, hess);
      const std::vector<double> old = tree.values;
      RowIds all(n_rows);
      std::iota(all.begin(), all.end(), 0u);
      refit_leaves_l1(tree, data, grad, hess, all, model.lambda_reg, 0.0, model.l1_reg);
      if (count_prior > 0.0) shrink_leaves_by_count(tree, count_prior);
      if (model.refine_alpha < 1.0)
        for (std::size_t i = 0; i < tree.values.size(); ++i)
          tree.values[i] = old[i] + model.refine_alpha * (tree.values[i] - old[i]);
      add_tree_predictions_binned(tree, data, pred, model.learning_rate);
    }
  }

  void update_predictions(DecisionTree& tree, double step, const RowIds& sample, LeafRowGroups leaf_groups) {
    const bool ids_fit = leaf_ids.size() == pred.size() && leaf_ids_nodes == tree.split_features.size();
    const std::span<const std::uint32_t> ids = ids_fit ? std::span<const std::uint32_t>(leaf_ids) : std::span<const std::uint32_t>{};
    if (model.honest || plain_update) {
      add_tree_predictions_from_leaf_ids(tree, data, ids, pred, step);
    } else {
      add_tree_predictions_leave_one_out(tree, data, pred, step, grad, hess, lambda, count_prior, sample, ids,
                                         leaf_groups);
    }
    if (model.leaf_correction > 0) correct_leaves(tree, step);
    bool score_splits = false;
    if (score_on) score_splits = rewrite_score_splits(tree, score_col, at(data.bin_edges, score_col));
    if (eval) {
      check(eval_pred.size() >= eval->n_rows, "evaluation predictions shorter than the evaluation rows");
      const CodeMatrix codes{eval->codes.data(), eval->codes.size()};
      const CodeMatrix cll{eval->cll_codes.data(), eval->cll_codes.size()};
      if (score_splits) {
        add_tree_predictions_with_score(tree, codes, eval->n_rows, eval_pred, step, cll);
      } else {
        add_tree_predictions_bin_matrix(tree, codes, eval->n_rows, eval_pred, step, cll);
      }
    }
  }

  // Returns true when early stopping ends training after this round.
  bool run_round() {
    refresh_score_column();
    round_schedules();
    gradients_at(pred, grad, hess);
    modify_gradients();
    round_split_vectors();
    main_effect.reset();
    if (!model.cyclic_features && n_feat > 0 && model.main_effect_interval > 0 &&
        (r + 1) % model.main_effect_interval == 0) {
      const auto& sg = split_vectors ? split_vectors->first : grad;
      const auto& sh = split_vectors ? split_vectors->second : hess;
      main_effect = pick_dominant_feature(model.gamma, model.split_pessimism, data, sg, sh, lambda, score_on, score_col);
    }
    const std::size_t trees_before = model.trees.size();
    const std::size_t members = static_cast<std::size_t>(per_round);
    cyclic.reset();
    if (model.cyclic_features) cyclic.emplace(cyclic_settings(model), data, n_feat, grad, hess, lambda);
    if (members >= 2) {
      const GroupSampling gs{model.subsample_rate, model.use_bootstrap, model.antithetic_subtrees};
      const auto groups = sample_rows_for_group(gs, rng, n_rows, members);
      for (std::size_t m = 0; m < members; ++m)
        if (!grow_sequential_tree(m, members, &groups)) break;
    } else {
      (void)grow_sequential_tree(0, 1, nullptr);
    }
    if (eval) {
      const double loss = eval_loss(model.task, model.eval_metric, eval->labels, eval_pred, eval->n_rows);
      model.val_losses.push_back(loss);
      std::string lines;
      const bool stop = record_round_loss(this->stop, loss, r, model.trees.size(), model.early_stopping_rounds,
                                          model.verbose, lines);
      write_stderr(lines);
      if (stop) return true;
    }
    if (model.refine_every > 0 && (r + 1) % model.refine_every == 0) periodic_refinement();
    if (model.ortho_alpha > 0.0) {
      ortho_a = trees_before;
      ortho_b = model.trees.size();
    }
    return false;
  }

  void finish() {
    model.rank_mix_alpha = saved.rank_mix_alpha;
    model.binary_focus_gamma = saved.binary_focus_gamma;
    model.best_round = stop.best_tree_count;
    const std::size_t keep = trees_to_keep(model.trees.size(), stop.best_tree_count, eval != nullptr,
                                           model.early_stopping_rounds, model.keep_all_trees);
    if (keep < model.trees.size()) {
      model.trees.resize(keep);
      if (!model.tree_in_sample.empty() && model.tree_in_sample.size() >= keep) model.tree_in_sample.resize(keep);
    }
  }
};

}  // namespace

std::uint64_t effective_leaf_limit(std::uint64_t max_leaves, std::uint64_t max_depth) {
  return max_leaves != 0 ? max_leaves : saturating_pow2(max_depth);
}

std::uint64_t trees_per_round(const QuorvelModel& model, std::uint64_t n_features) {
  return count_trees_per_round(round_size_settings(model), n_features);
}

std::size_t input_column_count(const QuorvelModel& m, const BinnedData& data) {
  const bool score_column = m.task != "multiclass" && score_column_enabled(m, data);
  return score_column && data.n_raw_features > 0 ? data.n_raw_features - 1 : data.n_raw_features;
}

void train_single_output(QuorvelModel& model, BinnedData& data, const std::vector<double>& labels,
                         std::size_t n_rows, std::size_t n_features, std::uint64_t n_rounds, const EvalSet* eval,
                         std::span<const double> raw, std::size_t n_raw_cols,
                         const std::vector<double>* init_score, const std::vector<double>* eval_init_score,
                         const std::vector<double>* sample_weight) {
  check(labels.size() == n_rows, "labels differ from the row count");
  Loop loop(model, data, labels, n_rows, n_rounds, eval, sample_weight);
  loop.set_up(init_score, eval_init_score, raw, n_raw_cols, n_features);
  for (std::uint64_t r = 0; r < n_rounds; ++r) {
    loop.r = static_cast<std::size_t>(r);
    if (loop.run_round()) break;
  }
  loop.finish();
}

}  // namespace quorvel
