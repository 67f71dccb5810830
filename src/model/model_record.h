#pragma once
// The model record: the whole configuration (every constructor option plus fixed internal
// settings) and the whole trained state of one model. Its field list is declared once, in
// the order the model file writes the fields.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "model/encoding_tables.h"
#include "model/options.h"
#include "model/vertical_prior.h"
#include "platform/fields.h"
#include "platform/result.h"
#include "tree/binning/binned_data.h"
#include "tree/decision_tree.h"

namespace quorvel {

using U64Pair = std::array<std::uint64_t, 2>;
using U64Triple = std::array<std::uint64_t, 3>;

struct QuorvelModel {
  // Options carry their constructor defaults; the record constructor normalises them.
  // Fields marked "fixed" are not options: only a model file can bring other values.
  std::uint64_t max_depth = 6;
  double learning_rate = 0.3;
  double subsample_rate = 1.0;
  double base_score = 0.0;
  std::vector<double> class_base_scores;
  bool vertical_init = false;
  std::uint64_t vertical_init_cycles = 2;
  VerticalPrior vertical_prior{};
  double lambda_reg = 1.0;
  double gamma = 0.0;
  double min_child_weight = 1.0;
  double colsample_bytree = 1.0;
  std::string task = "regression";
  std::uint64_t num_bins = 256;
  std::uint64_t seed = 0;
  std::string grow_policy = "depthwise";
  std::uint64_t max_leaves = 0;
  std::uint64_t n_refine = 0;
  std::uint64_t n_leaf_splits = 0;
  std::uint64_t refine_every = 0;
  std::uint64_t early_stopping_rounds = 0;
  std::string eval_metric = "auto";
  std::uint64_t verbose = 0;
  double l1_reg = 0.0;
  double refine_alpha = 1.0;
  bool honest = false;
  double honest_fraction = 0.5;
  bool honest_arbitration = false;
  std::vector<double> feature_gain_prior;
  double thermal = 0.0;
  double thermal_n_exp = 0.5;
  double thermal_depth_gamma = 1.0;
  bool stein_leaves = false;
  bool stein_levels = false;
  double split_audit_fraction = 0.0;  // fixed
  double colsample_bylevel = 1.0;
  double lr_decay = 1.0;  // fixed
  std::uint64_t n_trees_per_round = 1;
  std::vector<bool> cat_features;
  double grad_clip = 0.0;
  double random_strength = 0.0;
  double bagging_temperature = 0.0;
  double huber_delta = 0.0;
  double cat_smooth = 0.0;
  double cat_lookup_smooth = 0.0;
  std::vector<std::int8_t> monotone_constraints;
  std::uint64_t max_cat_bins = 0;
  bool ramp = false;           // fixed
  double ramp_lambda = 10.0;   // fixed
  std::uint64_t ramp_k = 1;    // fixed
  bool leaf_linear = false;
  bool leaf_quadratic = false;
  std::uint64_t leaf_correction = 0;
  double grad_momentum = 0.0;
  double gain_penalty = 0.0;
  double split_pessimism = 0.0;
  std::uint64_t cat_prototype_bins = 0;  // fixed
  double cat_audit_strength = 0.0;
  double split_contrast_penalty = 0.0;
  double signal_gate = 0.0;
  bool supervised_bins = false;
  std::uint64_t fold_ordered = 0;
  bool cat_fold_evidence = false;
  std::uint64_t cfe_folds = 5;  // fixed
  std::uint64_t cfe_max_pairs = 12;
  std::uint64_t cfe_max_triples = 8;
  std::uint64_t cfe_max_quads = 6;
  bool cfe_dual_prior = false;  // fixed
  double cfe_smooth = 20.0;
  bool cfe_counter = false;  // fixed
  bool cfe_aggmax = true;    // fixed
  bool cfe_demote_raw = true;
  std::uint64_t cfe_demote_min_card = 64;
  std::vector<std::vector<std::uint64_t>> cfe_tuples;
  std::vector<CfeTable> cfe_tables;
  std::vector<double> cfe_prior;
  std::uint64_t cfe_residual_rounds = 0;  // fixed
  std::vector<CfeTable> cfe_resid_tables;
  double cfe_resid_prior = 0.0;
  std::uint64_t cfe_n_out = 0;
  bool self_score_splits = false;
  bool hetero_trees = false;
  double dart_rate = 0.0;
  double max_delta_step = 0.0;
  std::uint64_t main_effect_interval = 0;
  std::uint64_t main_effect_depth = 1;
  bool cyclic_features = false;
  std::uint64_t cyclic_max_features_per_round = 0;
  bool auto_interactions = false;
  bool auto_cat_interactions = false;
  std::uint64_t max_interaction_features = 20;
  double lambda_schedule = 0.0;
  bool use_bootstrap = false;
  bool extra_trees = false;
  double label_smooth = 0.0;
  bool multi_output_tree = false;
  bool multiclass_pair_sequence = false;
  bool prob_avg = false;     // fixed
  double honest_tau = 0.0;   // fixed
  std::uint8_t complement_debias_mode = 0;
  std::string phase_schedule;
  double ncl_lambda = 0.0;
  bool adaptive_cyclic_order = false;
  bool cyclic_partner_features = false;
  double cyclic_partner_min_pressure_ratio = 0.0;
  std::uint64_t cyclic_partner_bins = 8;
  bool cyclic_feature_reuse = false;
  std::uint64_t cyclic_revisit_trees = 0;
  double cyclic_revisit_min_pressure_ratio = 0.0;  // fixed
  bool adaptive_feature_mask = false;              // fixed
  double adaptive_feature_mask_penalty = 0.5;      // fixed
  bool adaptive_root_anchor = false;
  double adaptive_root_anchor_penalty = 0.5;  // fixed
  bool sparse_oblique_splits = false;
  bool interval_splits = false;
  double sibling_block_correction = 0.0;  // fixed
  double adam_beta2 = 0.0;
  double adam_eps = 1e-8;
  double ortho_alpha = 0.0;
  std::string split_criterion = "newton";
  double rank_mix_alpha = 0.0;
  double rank_mix_start_frac = 0.0;
  double rank_pair_temperature = 1.0;
  double binary_focus_gamma = 0.0;
  double binary_focus_end_frac = 0.0;
  double residual_focus_alpha = 0.0;
  double residual_focus_max_scale = 2.0;
  std::string residual_focus_mode = "full";
  std::string residual_focus_hessian_mode = "equal";
  double residual_focus_redescend_tau = 0.0;
  std::vector<std::uint32_t> feature_view_groups;
  double leaf_trim_pct = 0.0;
  bool leaf_median = false;
  double leaf_median_blend = 0.0;
  double leaf_mad_clip = 0.0;
  double leaf_adaptive_blend_kappa = 0.0;
  bool ordered_boost = false;
  std::uint64_t ordered_n_buckets = 4;  // fixed
  double goss_top_rate = 0.0;
  double goss_other_rate = 0.0;
  std::string goss_mode = "newton";  // fixed
  double goss_anneal = 0.0;          // fixed
  bool keep_all_trees = false;
  bool corrective_block_refit = false;
  std::uint64_t corrective_blocks = 16;
  double corrective_lambda = 1.0;
  double corrective_blend = 1.0;
  std::uint64_t corrective_min_trees = 16;  // fixed
  double corrective_audit_fraction = 0.0;
  double corrective_min_rel_improve = 0.0;  // fixed
  bool leaf_eb = false;
  std::uint64_t leaf_eb_min_trees = 10;
  double leaf_eb_scale = 1.0;
  double leaf_sibling_smooth = 0.0;
  double hierarchical_shrinkage = 0.0;
  bool multiclass_coupled_leaves = false;
  bool multiclass_joint_cll = false;  // fixed
  std::vector<double> class_weights;
  bool adaptive_leaf_experts = false;
  bool adaptive_cat_lookup_smooth = false;
  double cat_offset_smooth = 0.0;
  std::uint64_t cat_offset_passes = 0;
  std::vector<CtrMap> cat_offset_maps;
  bool ordered_ctr = false;                        // fixed
  std::uint64_t ordered_ctr_top_features = 16;     // fixed
  double ordered_ctr_smooth = 30.0;                // fixed
  std::uint64_t ordered_ctr_permutations = 1;      // fixed
  std::uint64_t ordered_ctr_min_count = 2;         // fixed
  std::vector<std::uint64_t> ordered_ctr_features;
  double ordered_ctr_prior = 0.0;
  std::vector<double> ordered_ctr_priors;
  std::vector<CtrMap> ordered_ctr_maps;
  std::vector<CtrMap> ordered_ctr_count_maps;
  std::vector<U64Pair> ordered_ctr_pair_features;
  std::vector<CtrMap> ordered_ctr_pair_maps;
  std::vector<CtrMap> ordered_ctr_pair_count_maps;
  std::vector<U64Triple> ordered_ctr_triple_features;
  std::vector<CtrMap> ordered_ctr_triple_maps;
  std::vector<CtrMap> ordered_ctr_triple_count_maps;
  bool cat_tuple_lookups = false;              // fixed
  std::uint64_t cat_tuple_max_order = 3;       // fixed
  std::uint64_t cat_tuple_top_features = 5;    // fixed
  std::uint64_t cat_tuple_hash_bins = 128;     // fixed
  std::uint64_t cat_tuple_min_leaf = 64;       // fixed
  double cat_tuple_gain_margin = 0.05;         // fixed
  bool expert_leaf_admission = false;
  std::uint64_t expert_max_terms = 2;  // fixed
  std::uint64_t expert_min_leaf = 64;
  std::uint64_t expert_min_cal = 12;        // fixed
  double expert_ridge_lambda = 25.0;        // fixed
  double expert_alpha_max = 1.0;            // fixed
  double expert_param_penalty = 0.0001;     // fixed
  double expert_se_multiplier = 0.5;        // fixed
  double expert_epsilon = 1e-5;             // fixed
  std::uint64_t expert_shadow_trials = 0;   // fixed
  bool antithetic_subtrees = false;         // fixed
  double newton_decrement_cap = 0.0;
  double lookahead_alpha = 0.0;
  double sign_confidence_gamma = 0.0;
  double soft_predict_bandwidth = 0.0;
  double soft_leaf_bandwidth = 0.0;
  std::uint64_t soft_leaf_passes = 1;
  double leaf_var_shrink = 0.0;
  double jensen_train_temp = 1.0;
  double diversity_penalty = 0.0;  // fixed
  double diversity_decay = 0.9;    // fixed
  std::vector<double> feature_usage_ema;
  bool jit_catpair_enabled = false;
  std::uint64_t jit_catpair_top_k = 4;
  std::uint8_t jit_catpair_k_buckets = 8;
  std::uint64_t jit_catpair_min_node_rows = 512;
  std::uint64_t jit_catpair_max_node_depth = 2;
  double jit_catpair_gain_margin = 1.05;
  bool jit_ltso_enabled = false;
  // Trained state.
  std::vector<double> val_losses;
  std::uint64_t best_round = 0;
  std::vector<DecisionTree> trees;
  std::vector<double> dart_tree_weights;
  std::optional<BinnedData> binned;  // absent until a fit stores it: the untrained mark
  std::uint64_t n_features = 0;
  std::uint64_t n_classes = 0;
  std::uint64_t multiclass_trees_per_class = 1;
  double multiclass_tree_lr_scale = 1.0;
  std::vector<std::vector<std::uint64_t>> tree_in_sample;
  std::vector<U64Pair> numeric_interaction_pairs;
  std::vector<std::vector<double>> numeric_interaction_edges;
  std::vector<U64Pair> categorical_interaction_pairs;
  std::vector<std::vector<double>> categorical_interaction_edges;
  std::vector<U64Pair> sumdiff_pairs;
  std::vector<std::vector<double>> sumdiff_edges;

  static constexpr auto fields();
  bool operator==(const QuorvelModel&) const = default;
};

#define QV_M(name) QV_FIELD(QuorvelModel, name)
constexpr auto QuorvelModel::fields() {
  return std::make_tuple(
      QV_M(max_depth), QV_M(learning_rate), QV_M(subsample_rate), QV_M(base_score), QV_M(class_base_scores),
      QV_M(vertical_init), QV_M(vertical_init_cycles), QV_M(vertical_prior), QV_M(lambda_reg), QV_M(gamma),
      QV_M(min_child_weight), QV_M(colsample_bytree), QV_M(task), QV_M(num_bins), QV_FIELD(QuorvelModel, seed, Encoding::u64),
      QV_M(grow_policy), QV_M(max_leaves), QV_M(n_refine), QV_M(n_leaf_splits), QV_M(refine_every),
      QV_M(early_stopping_rounds), QV_M(eval_metric), QV_M(verbose), QV_M(l1_reg), QV_M(refine_alpha),
      QV_M(honest), QV_M(honest_fraction), QV_M(honest_arbitration), QV_M(feature_gain_prior), QV_M(thermal),
      QV_M(thermal_n_exp), QV_M(thermal_depth_gamma), QV_M(stein_leaves), QV_M(stein_levels),
      QV_M(split_audit_fraction), QV_M(colsample_bylevel), QV_M(lr_decay), QV_M(n_trees_per_round),
      QV_M(cat_features), QV_M(grad_clip), QV_M(random_strength), QV_M(bagging_temperature),
      QV_M(huber_delta), QV_M(cat_smooth), QV_M(cat_lookup_smooth), QV_M(monotone_constraints),
      QV_M(max_cat_bins), QV_M(ramp), QV_M(ramp_lambda), QV_M(ramp_k), QV_M(leaf_linear),
      QV_M(leaf_quadratic), QV_M(leaf_correction), QV_M(grad_momentum), QV_M(gain_penalty),
      QV_M(split_pessimism), QV_M(cat_prototype_bins), QV_M(cat_audit_strength),
      QV_M(split_contrast_penalty), QV_M(signal_gate), QV_M(supervised_bins), QV_M(fold_ordered),
      QV_M(cat_fold_evidence), QV_M(cfe_folds), QV_M(cfe_max_pairs), QV_M(cfe_max_triples),
      QV_M(cfe_max_quads), QV_M(cfe_dual_prior), QV_M(cfe_smooth), QV_M(cfe_counter), QV_M(cfe_aggmax),
      QV_M(cfe_demote_raw), QV_M(cfe_demote_min_card), QV_M(cfe_tuples), QV_M(cfe_tables), QV_M(cfe_prior),
      QV_M(cfe_residual_rounds), QV_M(cfe_resid_tables), QV_M(cfe_resid_prior), QV_M(cfe_n_out),
      QV_M(self_score_splits), QV_M(hetero_trees), QV_M(dart_rate), QV_M(max_delta_step),
      QV_M(main_effect_interval), QV_M(main_effect_depth), QV_M(cyclic_features),
      QV_M(cyclic_max_features_per_round), QV_M(auto_interactions), QV_M(auto_cat_interactions),
      QV_M(max_interaction_features), QV_M(lambda_schedule), QV_M(use_bootstrap), QV_M(extra_trees),
      QV_M(label_smooth), QV_M(multi_output_tree), QV_M(multiclass_pair_sequence), QV_M(prob_avg),
      QV_M(honest_tau), QV_M(complement_debias_mode), QV_M(phase_schedule), QV_M(ncl_lambda),
      QV_M(adaptive_cyclic_order), QV_M(cyclic_partner_features), QV_M(cyclic_partner_min_pressure_ratio),
      QV_M(cyclic_partner_bins), QV_M(cyclic_feature_reuse), QV_M(cyclic_revisit_trees),
      QV_M(cyclic_revisit_min_pressure_ratio), QV_M(adaptive_feature_mask),
      QV_M(adaptive_feature_mask_penalty), QV_M(adaptive_root_anchor), QV_M(adaptive_root_anchor_penalty),
      QV_M(sparse_oblique_splits), QV_M(interval_splits), QV_M(sibling_block_correction), QV_M(adam_beta2),
      QV_M(adam_eps), QV_M(ortho_alpha), QV_M(split_criterion), QV_M(rank_mix_alpha),
      QV_M(rank_mix_start_frac), QV_M(rank_pair_temperature), QV_M(binary_focus_gamma),
      QV_M(binary_focus_end_frac), QV_M(residual_focus_alpha), QV_M(residual_focus_max_scale),
      QV_M(residual_focus_mode), QV_M(residual_focus_hessian_mode), QV_M(residual_focus_redescend_tau),
      QV_M(feature_view_groups), QV_M(leaf_trim_pct), QV_M(leaf_median), QV_M(leaf_median_blend),
      QV_M(leaf_mad_clip), QV_M(leaf_adaptive_blend_kappa), QV_M(ordered_boost), QV_M(ordered_n_buckets),
      QV_M(goss_top_rate), QV_M(goss_other_rate), QV_M(goss_mode), QV_M(goss_anneal), QV_M(keep_all_trees),
      QV_M(corrective_block_refit), QV_M(corrective_blocks), QV_M(corrective_lambda), QV_M(corrective_blend),
      QV_M(corrective_min_trees), QV_M(corrective_audit_fraction), QV_M(corrective_min_rel_improve),
      QV_M(leaf_eb), QV_M(leaf_eb_min_trees), QV_M(leaf_eb_scale), QV_M(leaf_sibling_smooth),
      QV_M(hierarchical_shrinkage), QV_M(multiclass_coupled_leaves), QV_M(multiclass_joint_cll),
      QV_M(class_weights), QV_M(adaptive_leaf_experts), QV_M(adaptive_cat_lookup_smooth),
      QV_M(cat_offset_smooth), QV_M(cat_offset_passes), QV_M(cat_offset_maps), QV_M(ordered_ctr),
      QV_M(ordered_ctr_top_features), QV_M(ordered_ctr_smooth), QV_M(ordered_ctr_permutations),
      QV_M(ordered_ctr_min_count), QV_M(ordered_ctr_features), QV_M(ordered_ctr_prior),
      QV_M(ordered_ctr_priors), QV_M(ordered_ctr_maps), QV_M(ordered_ctr_count_maps),
      QV_M(ordered_ctr_pair_features), QV_M(ordered_ctr_pair_maps), QV_M(ordered_ctr_pair_count_maps),
      QV_M(ordered_ctr_triple_features), QV_M(ordered_ctr_triple_maps), QV_M(ordered_ctr_triple_count_maps),
      QV_M(cat_tuple_lookups), QV_M(cat_tuple_max_order), QV_M(cat_tuple_top_features),
      QV_M(cat_tuple_hash_bins), QV_M(cat_tuple_min_leaf), QV_M(cat_tuple_gain_margin),
      QV_M(expert_leaf_admission), QV_M(expert_max_terms), QV_M(expert_min_leaf), QV_M(expert_min_cal),
      QV_M(expert_ridge_lambda), QV_M(expert_alpha_max), QV_M(expert_param_penalty),
      QV_M(expert_se_multiplier), QV_M(expert_epsilon), QV_M(expert_shadow_trials),
      QV_M(antithetic_subtrees), QV_M(newton_decrement_cap), QV_M(lookahead_alpha),
      QV_M(sign_confidence_gamma), QV_M(soft_predict_bandwidth), QV_M(soft_leaf_bandwidth),
      QV_M(soft_leaf_passes), QV_M(leaf_var_shrink), QV_M(jensen_train_temp), QV_M(diversity_penalty),
      QV_M(diversity_decay), QV_M(feature_usage_ema), QV_M(jit_catpair_enabled), QV_M(jit_catpair_top_k),
      QV_M(jit_catpair_k_buckets), QV_M(jit_catpair_min_node_rows), QV_M(jit_catpair_max_node_depth),
      QV_M(jit_catpair_gain_margin), QV_M(jit_ltso_enabled), QV_M(val_losses), QV_M(best_round),
      QV_M(trees), QV_M(dart_tree_weights), QV_M(binned), QV_M(n_features), QV_M(n_classes),
      QV_M(multiclass_trees_per_class), QV_M(multiclass_tree_lr_scale), QV_FIELD(QuorvelModel, tree_in_sample, Encoding::u64),
      QV_M(numeric_interaction_pairs), QV_M(numeric_interaction_edges), QV_M(categorical_interaction_pairs),
      QV_M(categorical_interaction_edges), QV_M(sumdiff_pairs), QV_M(sumdiff_edges));
}
#undef QV_M

// The record constructor: stores the options with their normalisations, the fixed settings
// and an empty trained state. Cannot fail.
QuorvelModel new_model_record(ModelOptions options);

// The five split settings travel with the binned data; a fit uses the model's own values.
void copy_split_settings(const QuorvelModel& m, BinnedData& data);

// ---- Queries (read-only) ----
struct TreeShape {
  std::uint64_t leaves = 0;
  std::uint64_t internal = 0;
  bool operator==(const TreeShape&) const = default;
};
using OpCounts = std::array<std::uint64_t, 5>;

std::vector<TreeShape> tree_info(const QuorvelModel& m);
// How many split nodes use each feature; max(n_features, 1) entries.
std::vector<double> feature_split_counts(const QuorvelModel& m);
// (threshold, categorical on categorical features, categorical on other features, oblique,
// categorical pair); all zero for an untrained model.
OpCounts split_op_counts(const QuorvelModel& m);
// (single, pair, triple, numeric, total table entries) over the leaf lookups.
OpCounts lookup_op_counts(const QuorvelModel& m);

// ---- Edits ----
Result<void> set_tree_weights(QuorvelModel& m, std::vector<double> weights);
// Applied one entry at a time: on an error the entries before it stay applied.
Result<void> add_leaf_corrections(QuorvelModel& m, const std::vector<std::uint32_t>& tree_idx,
                                  const std::vector<std::uint32_t>& node_idx, const std::vector<double>& delta);
void set_soft_predict_bandwidth(QuorvelModel& m, double bw);

}  // namespace quorvel
