#include "model/loop/fit_context.h"

#include <algorithm>

#include "model/loop/loop_settings.h"
#include "model/model_record.h"
#include "model/predict/score_column.h"
#include "model/run/eval_metrics.h"
#include "platform/numeric.h"

namespace quorvel {

bool expert_admission_eligible(const QuorvelModel& m, const std::vector<bool>& is_categorical, std::size_t n_features) {
  const Task task = parse_task(m.task);
  if (!m.expert_leaf_admission || (task != Task::binary && task != Task::regression)) return false;
  // Admission replaces plain leaf values: trees whose leaves carry leaf models are not for it.
  if (m.prob_avg || m.honest || m.leaf_linear || m.leaf_quadratic || m.ramp || m.adaptive_leaf_experts) return false;
  if (m.leaf_correction != 0 || m.cat_lookup_smooth > 0.0 || m.n_trees_per_round != 1) return false;
  for (std::size_t f = 0; f < n_features; ++f)
    if (f >= is_categorical.size() || !is_categorical[f]) return true;
  return false;
}

std::uint64_t trees_per_round(const QuorvelModel& model, std::uint64_t n_features) {
  return count_trees_per_round(round_size_settings(model), n_features);
}

namespace {

GrowParams base_grower_params(const QuorvelModel& m) {
  GrowParams p;
  p.lambda_reg = m.lambda_reg;
  p.l1_reg = m.l1_reg;
  p.gamma = m.gamma;
  p.max_depth = m.max_depth;
  p.min_child_weight = m.min_child_weight;
  p.colsample_bylevel = m.colsample_bylevel;
  p.random_strength = m.random_strength;
  p.cat_smooth = m.cat_smooth;
  p.cat_rule.noise_charge = parse_task(m.task) != Task::regression;
  p.cat_lookup_smooth = m.cat_lookup_smooth;
  p.gain_penalty = m.gain_penalty;
  p.extra_trees = m.extra_trees;
  p.lookahead_alpha = m.lookahead_alpha;
  p.leaf_models = m.adaptive_leaf_experts || m.leaf_linear || m.cat_lookup_smooth > 0.0;
  p.sparse_oblique_splits = m.sparse_oblique_splits;
  p.interval_splits = m.interval_splits;
  p.leaf_var_shrink = m.leaf_var_shrink;
  p.cat_pair = CatPairParams{m.jit_catpair_top_k, m.jit_catpair_min_node_rows, m.jit_catpair_max_node_depth,
                             m.jit_catpair_gain_margin, m.jit_catpair_k_buckets, m.jit_catpair_enabled};
  p.thermal = m.thermal;
  p.thermal_n_exp = m.thermal_n_exp;
  p.thermal_depth_gamma = m.thermal_depth_gamma;
  p.max_leaves = m.max_leaves != 0 ? m.max_leaves : saturating_pow2(m.max_depth);
  p.leaf_experts = m.adaptive_leaf_experts;
  return p;
}

}  // namespace

FitContext make_fit_context(const QuorvelModel& m, const BinnedData& data, std::size_t n_rows, std::uint64_t n_rounds,
                            std::size_t n_features, std::optional<std::size_t> score_col) {
  FitContext c;
  c.task = parse_task(m.task);
  c.policy = parse_grow_policy(m.grow_policy);
  c.policy_named_depthwise = m.grow_policy == "depthwise";
  c.n_rows = n_rows;
  c.n_rounds = n_rounds;
  c.n_features = n_features;
  c.score_bins = score_column_bins(m, n_rows);
  c.score_on = score_col.has_value();
  c.score_col = score_col.value_or(0);
  c.per_round = trees_per_round(m, n_features);
  c.multi = multi_tree_settings(m);
  c.sibling = sibling_correction_settings(m, c.per_round);

  c.expert_eligible = expert_admission_eligible(m, data.is_categorical, data.n_features);
  // A tree that splits on the running score routes by the score prediction will sum: the column
  // must hold that score, not the leave-one-out one. A leaf expert's ramp stores its intercept
  // as the leaf value, which the leave-one-out value would replace. Trees of one feature each
  // cut it into small leaves whose leave-one-out values move the rows away from the model's own
  // scores round after round: the gradients, and every leaf value taken from them, must be
  // those of the model.
  c.plain_update = c.task != Task::binary || c.expert_eligible || c.score_on || m.adaptive_leaf_experts ||
                   m.cyclic_features;
  if (m.ordered_boost && !m.prob_avg) {
    c.count_prior = c.task == Task::regression || c.task == Task::poisson ? 2.0
                    : c.task == Task::multiclass                          ? 4.0
                                                                          : 3.0;
  }
  c.split_transform = c.policy_named_depthwise && m.split_criterion != "newton";
  c.split_criterion = m.split_criterion;

  c.objective = objective_settings(m);
  c.schedule = BinarySchedule{m.rank_mix_alpha, m.rank_mix_start_frac, m.binary_focus_gamma, m.binary_focus_end_frac};
  c.phases = parse_phase_schedule(m.phase_schedule, m.max_depth);
  c.max_depth = m.max_depth;
  c.lambda_reg = m.lambda_reg;
  c.lambda_schedule = m.lambda_schedule;
  c.learning_rate = m.learning_rate;
  c.l1_reg = m.l1_reg;
  c.gamma = m.gamma;
  c.split_pessimism = m.split_pessimism;
  c.modifiers = GradientModifiers{m.grad_momentum, m.adam_beta2, m.adam_eps, c.task != Task::regression,
                                  m.ortho_alpha, m.grad_clip};
  c.focus = residual_focus_settings(m);
  c.ordered_boost = m.ordered_boost && m.subsample_rate < 1.0;
  c.base_score = m.base_score;

  c.grower = base_grower_params(m);
  // Squared error has the same curvature everywhere; the other losses flatten where their rows
  // are fitted (or wrong) beyond doubt.
  c.grower.flat_leaves = c.task != Task::regression && c.task != Task::other;
  c.grower.log_mean = c.task == Task::poisson;
  c.grower.score_feature = score_col;
  c.grower.monotone_constraints.assign(m.monotone_constraints.begin(), m.monotone_constraints.end());
  if (c.grower.monotone_constraints.size() < data.n_features) c.grower.monotone_constraints.resize(data.n_features, 0);
  c.feature_gain_prior = m.feature_gain_prior;
  c.masks = mask_settings(m);
  c.masks.feature_usage_ema.clear();  // the loop's own average, recomputed per round
  c.diversity_penalty = m.diversity_penalty;
  c.diversity_decay = m.diversity_decay;
  c.cyclic_features = m.cyclic_features;
  c.cyclic = cyclic_settings(m);
  c.main_effect_interval = m.main_effect_interval;
  c.main_effect_depth = m.main_effect_depth;
  c.extra_trees = m.extra_trees;

  c.goss = GradientSampling{m.goss_top_rate, m.goss_other_rate, m.goss_mode, m.goss_anneal, m.lambda_reg};
  c.goss_on = m.goss_top_rate > 0.0 && m.goss_other_rate > 0.0 && m.bagging_temperature <= 0.0 && !m.honest;
  c.groups = GroupSampling{m.subsample_rate, m.use_bootstrap, m.antithetic_subtrees};
  c.subsample_rate = m.subsample_rate;
  c.use_bootstrap = m.use_bootstrap;
  c.bagging_temperature = m.bagging_temperature;
  c.roles.honest = m.honest;
  c.roles.honest_fraction = m.honest_fraction;
  c.roles.subsample_rate = m.subsample_rate;
  c.roles.seed = m.seed;
  c.roles.expert_min_leaf = m.expert_min_leaf;
  c.roles.expert_min_cal = m.expert_min_cal;
  c.honest = m.honest;
  c.honest_arbitration = m.honest_arbitration;
  c.keep_in_sample = m.honest && m.honest_fraction <= 0.0 && m.subsample_rate < 1.0 && m.n_refine > 0;
  c.split_audit_fraction = m.split_audit_fraction;
  c.complement_debias_mode = m.complement_debias_mode;

  // A tree grown on vectors other than the round's own (fold tracks, orthogonalised or focused
  // gradients, a criterion's transform), or whose splits held-out rows arbitrated, takes its
  // leaves from the round's own gradients: which trees do is known only per tree. An honest tree
  // too, before its held-out rows re-estimate the leaves they reach; the others would keep values
  // in the other vectors' units.
  LeafChainOptions chain = leaf_chain_options(m, true, c.count_prior, n_rounds, n_rows);
  chain.experts = c.expert_eligible;
  // Expert admission fits each tree on the rows its calibration quarter leaves: a row sample.
  if (chain.experts && c.task != Task::regression) chain.sample_bound = true;
  chain.expert.n_features = score_col.value_or(data.n_features);  // never an expert on the score column
  c.leaf_chain = build_leaf_chain(chain);
  c.leaf_correction = m.leaf_correction;
  c.leaf_var_shrink = m.leaf_var_shrink;
  c.refine_every = m.refine_every;
  c.refine_alpha = m.refine_alpha;

  c.eval_auc = is_auc_metric(m.eval_metric);
  c.early_stopping_rounds = m.early_stopping_rounds;
  c.verbose = m.verbose;
  c.keep_all_trees = m.keep_all_trees;
  return c;
}

}  // namespace quorvel
