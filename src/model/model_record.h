#pragma once
// The model record: the whole configuration (every constructor option plus fixed internal
// settings) and the whole trained state of one model. Its field list is declared once, in
// the order the model file writes the fields.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// Flags of a record field (combined with |; 0 for none).
namespace record_field {
enum Flag : unsigned {
  absent = 1,           // a model file may leave it out; it then reads as the zero of its kind
  absent_true = 2 | 1,  // ... and, a bool, reads as true
  engineered = 4,       // an engineered-column table: emptied by every fit before its feature stages
  trained = 8,          // trained state emptied by every fit before training
  u64_words = 16,       // written as u64 words (a seed, bit sets): reading errors name "u64"
};
enum class Role : unsigned char { option, fixed, state };
constexpr Encoding encoding_of(unsigned flags) { return (flags & u64_words) ? Encoding::u64 : Encoding::natural; }
}  // namespace record_field

// Every field of the model record, once, in the order the model file writes them:
//   OPTION(name, flags)                 a constructor option: type, default and normalisation
//                                       come from QV_MODEL_OPTIONS (options.h)
//   FIXED(name, type, default, flags)   a fixed internal setting: the constructor always
//                                       stores the default; only a model file brings another
//   STATE(name, type, default, flags)   trained state: the default is the untrained value
// Members, defaults, the file's field table, the fields a file may leave out and the resets
// of a fit are all generated from this list. A field is added by one row here (and, for an
// option, one row in QV_MODEL_OPTIONS).
#define QV_MODEL_RECORD(OPTION, FIXED, STATE) \
  OPTION(max_depth, 0)                                                                     \
  OPTION(learning_rate, 0)                                                                 \
  OPTION(subsample_rate, 0)                                                                \
  OPTION(base_score, 0)                                                                    \
  STATE(class_base_scores, std::vector<double>, {}, 0)                                     \
  OPTION(vertical_init, absent)                                                            \
  OPTION(vertical_init_cycles, absent)                                                     \
  STATE(vertical_prior, VerticalPrior, {}, absent | trained)                               \
  OPTION(lambda_reg, 0)                                                                    \
  OPTION(gamma, 0)                                                                         \
  OPTION(min_child_weight, 0)                                                              \
  OPTION(colsample_bytree, 0)                                                              \
  OPTION(task, 0)                                                                          \
  OPTION(num_bins, 0)                                                                      \
  OPTION(seed, u64_words)                                                                  \
  OPTION(grow_policy, 0)                                                                   \
  OPTION(max_leaves, 0)                                                                    \
  OPTION(n_refine, 0)                                                                      \
  OPTION(n_leaf_splits, 0)                                                                 \
  OPTION(refine_every, 0)                                                                  \
  OPTION(early_stopping_rounds, 0)                                                         \
  OPTION(eval_metric, 0)                                                                   \
  OPTION(verbose, absent)                                                                  \
  OPTION(l1_reg, 0)                                                                        \
  OPTION(refine_alpha, 0)                                                                  \
  OPTION(honest, 0)                                                                        \
  OPTION(honest_fraction, 0)                                                               \
  OPTION(honest_arbitration, 0)                                                            \
  OPTION(feature_gain_prior, 0)                                                            \
  OPTION(thermal, 0)                                                                       \
  OPTION(thermal_n_exp, 0)                                                                 \
  OPTION(thermal_depth_gamma, 0)                                                           \
  OPTION(stein_leaves, 0)                                                                  \
  OPTION(stein_levels, 0)                                                                  \
  FIXED(split_audit_fraction, double, 0.0, absent)                                         \
  OPTION(colsample_bylevel, 0)                                                             \
  FIXED(lr_decay, double, 1.0, 0)                                                          \
  OPTION(n_trees_per_round, 0)                                                             \
  OPTION(cat_features, 0)                                                                  \
  OPTION(grad_clip, 0)                                                                     \
  OPTION(random_strength, 0)                                                               \
  OPTION(bagging_temperature, 0)                                                           \
  OPTION(huber_delta, 0)                                                                   \
  OPTION(cat_smooth, 0)                                                                    \
  OPTION(cat_lookup_smooth, 0)                                                             \
  OPTION(monotone_constraints, 0)                                                          \
  OPTION(max_cat_bins, 0)                                                                  \
  FIXED(ramp, bool, false, 0)                                                              \
  FIXED(ramp_lambda, double, 10.0, 0)                                                      \
  FIXED(ramp_k, std::uint64_t, 1, 0)                                                       \
  OPTION(leaf_linear, 0)                                                                   \
  OPTION(leaf_quadratic, 0)                                                                \
  OPTION(leaf_correction, 0)                                                               \
  OPTION(grad_momentum, 0)                                                                 \
  OPTION(gain_penalty, 0)                                                                  \
  OPTION(split_pessimism, 0)                                                               \
  FIXED(cat_prototype_bins, std::uint64_t, 0, absent)                                      \
  OPTION(cat_audit_strength, absent)                                                       \
  OPTION(split_contrast_penalty, absent)                                                   \
  OPTION(signal_gate, absent)                                                              \
  OPTION(supervised_bins, absent)                                                          \
  OPTION(fold_ordered, absent)                                                             \
  OPTION(cat_fold_evidence, absent)                                                        \
  FIXED(cfe_folds, std::uint64_t, 5, absent)                                               \
  OPTION(cfe_max_pairs, absent)                                                            \
  OPTION(cfe_max_triples, absent)                                                          \
  OPTION(cfe_max_quads, absent)                                                            \
  FIXED(cfe_dual_prior, bool, false, absent)                                               \
  OPTION(cfe_smooth, absent)                                                               \
  FIXED(cfe_counter, bool, false, absent_true)                                             \
  FIXED(cfe_aggmax, bool, true, absent_true)                                               \
  OPTION(cfe_demote_raw, absent)                                                           \
  OPTION(cfe_demote_min_card, absent)                                                      \
  STATE(cfe_tuples, std::vector<std::vector<std::uint64_t>>, {}, absent | engineered)      \
  STATE(cfe_tables, std::vector<CfeTable>, {}, absent | engineered)                        \
  STATE(cfe_prior, std::vector<double>, {}, absent | engineered)                           \
  FIXED(cfe_residual_rounds, std::uint64_t, 0, absent)                                     \
  STATE(cfe_resid_tables, std::vector<CfeTable>, {}, absent | engineered)                  \
  STATE(cfe_resid_prior, double, 0.0, absent | engineered)                                 \
  STATE(cfe_n_out, std::uint64_t, 0, absent | engineered)                                  \
  OPTION(self_score_splits, 0)                                                             \
  OPTION(hetero_trees, 0)                                                                  \
  OPTION(dart_rate, 0)                                                                     \
  OPTION(max_delta_step, 0)                                                                \
  OPTION(main_effect_interval, absent)                                                     \
  OPTION(main_effect_depth, absent)                                                        \
  OPTION(cyclic_features, 0)                                                               \
  OPTION(cyclic_max_features_per_round, 0)                                                 \
  OPTION(auto_interactions, 0)                                                             \
  OPTION(auto_cat_interactions, 0)                                                         \
  OPTION(max_interaction_features, 0)                                                      \
  OPTION(lambda_schedule, 0)                                                               \
  OPTION(use_bootstrap, 0)                                                                 \
  OPTION(extra_trees, 0)                                                                   \
  OPTION(label_smooth, 0)                                                                  \
  OPTION(multi_output_tree, 0)                                                             \
  OPTION(multiclass_pair_sequence, absent)                                                 \
  FIXED(prob_avg, bool, false, 0)                                                          \
  FIXED(honest_tau, double, 0.0, 0)                                                        \
  OPTION(complement_debias_mode, 0)                                                        \
  OPTION(phase_schedule, 0)                                                                \
  OPTION(ncl_lambda, 0)                                                                    \
  OPTION(adaptive_cyclic_order, 0)                                                         \
  OPTION(cyclic_partner_features, 0)                                                       \
  OPTION(cyclic_partner_min_pressure_ratio, 0)                                             \
  OPTION(cyclic_partner_bins, 0)                                                           \
  OPTION(cyclic_feature_reuse, 0)                                                          \
  OPTION(cyclic_revisit_trees, 0)                                                          \
  FIXED(cyclic_revisit_min_pressure_ratio, double, 0.0, 0)                                 \
  FIXED(adaptive_feature_mask, bool, false, 0)                                             \
  FIXED(adaptive_feature_mask_penalty, double, 0.5, 0)                                     \
  OPTION(adaptive_root_anchor, 0)                                                          \
  FIXED(adaptive_root_anchor_penalty, double, 0.5, 0)                                      \
  OPTION(sparse_oblique_splits, 0)                                                         \
  OPTION(interval_splits, 0)                                                               \
  FIXED(sibling_block_correction, double, 0.0, 0)                                          \
  OPTION(adam_beta2, 0)                                                                    \
  OPTION(adam_eps, 0)                                                                      \
  OPTION(ortho_alpha, 0)                                                                   \
  OPTION(split_criterion, 0)                                                               \
  OPTION(rank_mix_alpha, 0)                                                                \
  OPTION(rank_mix_start_frac, 0)                                                           \
  OPTION(rank_pair_temperature, 0)                                                         \
  OPTION(binary_focus_gamma, 0)                                                            \
  OPTION(binary_focus_end_frac, 0)                                                         \
  OPTION(residual_focus_alpha, absent)                                                     \
  OPTION(residual_focus_max_scale, absent)                                                 \
  OPTION(residual_focus_mode, absent)                                                      \
  OPTION(residual_focus_hessian_mode, absent)                                              \
  OPTION(residual_focus_redescend_tau, absent)                                             \
  OPTION(feature_view_groups, 0)                                                           \
  OPTION(leaf_trim_pct, 0)                                                                 \
  OPTION(leaf_median, 0)                                                                   \
  OPTION(leaf_median_blend, 0)                                                             \
  OPTION(leaf_mad_clip, 0)                                                                 \
  OPTION(leaf_adaptive_blend_kappa, 0)                                                     \
  OPTION(ordered_boost, 0)                                                                 \
  FIXED(ordered_n_buckets, std::uint64_t, 4, 0)                                            \
  OPTION(goss_top_rate, 0)                                                                 \
  OPTION(goss_other_rate, 0)                                                               \
  FIXED(goss_mode, std::string, "newton", 0)                                               \
  FIXED(goss_anneal, double, 0.0, 0)                                                       \
  OPTION(keep_all_trees, 0)                                                                \
  OPTION(corrective_block_refit, 0)                                                        \
  OPTION(corrective_blocks, 0)                                                             \
  OPTION(corrective_lambda, 0)                                                             \
  OPTION(corrective_blend, 0)                                                              \
  FIXED(corrective_min_trees, std::uint64_t, 16, 0)                                        \
  OPTION(corrective_audit_fraction, 0)                                                     \
  FIXED(corrective_min_rel_improve, double, 0.0, 0)                                        \
  OPTION(leaf_eb, 0)                                                                       \
  OPTION(leaf_eb_min_trees, 0)                                                             \
  OPTION(leaf_eb_scale, 0)                                                                 \
  OPTION(leaf_sibling_smooth, 0)                                                           \
  OPTION(hierarchical_shrinkage, 0)                                                        \
  OPTION(multiclass_coupled_leaves, 0)                                                     \
  FIXED(multiclass_joint_cll, bool, false, 0)                                              \
  OPTION(class_weights, 0)                                                                 \
  OPTION(adaptive_leaf_experts, 0)                                                         \
  OPTION(adaptive_cat_lookup_smooth, 0)                                                    \
  OPTION(cat_offset_smooth, 0)                                                             \
  OPTION(cat_offset_passes, 0)                                                             \
  STATE(cat_offset_maps, std::vector<CtrMap>, {}, trained)                                 \
  FIXED(ordered_ctr, bool, false, 0)                                                       \
  FIXED(ordered_ctr_top_features, std::uint64_t, 16, 0)                                    \
  FIXED(ordered_ctr_smooth, double, 30.0, 0)                                               \
  FIXED(ordered_ctr_permutations, std::uint64_t, 1, 0)                                     \
  FIXED(ordered_ctr_min_count, std::uint64_t, 2, 0)                                        \
  STATE(ordered_ctr_features, std::vector<std::uint64_t>, {}, engineered)                  \
  STATE(ordered_ctr_prior, double, 0.0, engineered)                                        \
  STATE(ordered_ctr_priors, std::vector<double>, {}, absent | engineered)                  \
  STATE(ordered_ctr_maps, std::vector<CtrMap>, {}, engineered)                             \
  STATE(ordered_ctr_count_maps, std::vector<CtrMap>, {}, engineered)                       \
  STATE(ordered_ctr_pair_features, std::vector<U64Pair>, {}, engineered)                   \
  STATE(ordered_ctr_pair_maps, std::vector<CtrMap>, {}, engineered)                        \
  STATE(ordered_ctr_pair_count_maps, std::vector<CtrMap>, {}, engineered)                  \
  STATE(ordered_ctr_triple_features, std::vector<U64Triple>, {}, engineered)               \
  STATE(ordered_ctr_triple_maps, std::vector<CtrMap>, {}, engineered)                      \
  STATE(ordered_ctr_triple_count_maps, std::vector<CtrMap>, {}, engineered)                \
  FIXED(cat_tuple_lookups, bool, false, 0)                                                 \
  FIXED(cat_tuple_max_order, std::uint64_t, 3, 0)                                          \
  FIXED(cat_tuple_top_features, std::uint64_t, 5, 0)                                       \
  FIXED(cat_tuple_hash_bins, std::uint64_t, 128, 0)                                        \
  FIXED(cat_tuple_min_leaf, std::uint64_t, 64, 0)                                          \
  FIXED(cat_tuple_gain_margin, double, 0.05, 0)                                            \
  OPTION(expert_leaf_admission, 0)                                                         \
  FIXED(expert_max_terms, std::uint64_t, 2, 0)                                             \
  OPTION(expert_min_leaf, 0)                                                               \
  FIXED(expert_min_cal, std::uint64_t, 12, 0)                                              \
  FIXED(expert_ridge_lambda, double, 25.0, 0)                                              \
  FIXED(expert_alpha_max, double, 1.0, 0)                                                  \
  FIXED(expert_param_penalty, double, 0.0001, 0)                                           \
  FIXED(expert_se_multiplier, double, 0.5, 0)                                              \
  FIXED(expert_epsilon, double, 1e-5, 0)                                                   \
  FIXED(expert_shadow_trials, std::uint64_t, 0, 0)                                         \
  FIXED(antithetic_subtrees, bool, false, 0)                                               \
  OPTION(newton_decrement_cap, 0)                                                          \
  OPTION(lookahead_alpha, 0)                                                               \
  OPTION(sign_confidence_gamma, 0)                                                         \
  OPTION(soft_predict_bandwidth, 0)                                                        \
  OPTION(soft_leaf_bandwidth, 0)                                                           \
  OPTION(soft_leaf_passes, 0)                                                              \
  OPTION(leaf_var_shrink, 0)                                                               \
  OPTION(jensen_train_temp, 0)                                                             \
  FIXED(diversity_penalty, double, 0.0, 0)                                                 \
  FIXED(diversity_decay, double, 0.9, 0)                                                   \
  STATE(feature_usage_ema, std::vector<double>, {}, trained)                               \
  OPTION(jit_catpair_enabled, 0)                                                           \
  OPTION(jit_catpair_top_k, 0)                                                             \
  OPTION(jit_catpair_k_buckets, 0)                                                         \
  OPTION(jit_catpair_min_node_rows, 0)                                                     \
  OPTION(jit_catpair_max_node_depth, 0)                                                    \
  OPTION(jit_catpair_gain_margin, 0)                                                       \
  OPTION(jit_ltso_enabled, 0)                                                              \
  STATE(val_losses, std::vector<double>, {}, trained)                                      \
  STATE(best_round, std::uint64_t, 0, trained)                                             \
  STATE(trees, std::vector<DecisionTree>, {}, trained)                                     \
  STATE(dart_tree_weights, std::vector<double>, {}, trained)                               \
  STATE(binned, std::optional<BinnedData>, {}, 0) /* none: the untrained mark */           \
  STATE(n_features, std::uint64_t, 0, 0)                                                   \
  STATE(n_classes, std::uint64_t, 0, trained)                                              \
  STATE(multiclass_trees_per_class, std::uint64_t, 1, trained)                             \
  STATE(multiclass_tree_lr_scale, double, 1.0, trained)                                    \
  STATE(tree_in_sample, std::vector<std::vector<std::uint64_t>>, {}, trained | u64_words)  \
  STATE(numeric_interaction_pairs, std::vector<U64Pair>, {}, engineered)                   \
  STATE(numeric_interaction_edges, std::vector<std::vector<double>>, {}, engineered)       \
  STATE(categorical_interaction_pairs, std::vector<U64Pair>, {}, engineered)               \
  STATE(categorical_interaction_edges, std::vector<std::vector<double>>, {}, engineered)   \
  STATE(sumdiff_pairs, std::vector<U64Pair>, {}, engineered)                               \
  STATE(sumdiff_edges, std::vector<std::vector<double>>, {}, engineered)

struct QuorvelModel {
#define QV_OPTION_FIELD(name, flags) option_decl::name::field_type name = option_decl::name::field_default();
#define QV_PLAIN_FIELD(name, type, def, flags) type name = def;
  QV_MODEL_RECORD(QV_OPTION_FIELD, QV_PLAIN_FIELD, QV_PLAIN_FIELD)
#undef QV_OPTION_FIELD
#undef QV_PLAIN_FIELD

  static constexpr auto fields();
  bool operator==(const QuorvelModel&) const = default;
};

constexpr auto QuorvelModel::fields() {
  using namespace record_field;  // the flag names of the rows
#define QV_OPTION_ENTRY(name, flags) , QV_FIELD(QuorvelModel, name, encoding_of(flags))
#define QV_PLAIN_ENTRY(name, type, def, flags) , QV_FIELD(QuorvelModel, name, encoding_of(flags))
  return field_list(QV_DROP_FIRST(QV_MODEL_RECORD(QV_OPTION_ENTRY, QV_PLAIN_ENTRY, QV_PLAIN_ENTRY)));
#undef QV_OPTION_ENTRY
#undef QV_PLAIN_ENTRY
}

// (name, role, flags) of every field in file order.
struct RecordFieldRow {
  std::string_view name;
  record_field::Role role;
  unsigned flags;
};
namespace record_field {
#define QV_OPTION_ROW(name, flags) RecordFieldRow{#name, Role::option, (flags)},
#define QV_FIXED_ROW(name, type, def, flags) RecordFieldRow{#name, Role::fixed, (flags)},
#define QV_STATE_ROW(name, type, def, flags) RecordFieldRow{#name, Role::state, (flags)},
inline constexpr std::array kModelRecordRows = {QV_MODEL_RECORD(QV_OPTION_ROW, QV_FIXED_ROW, QV_STATE_ROW)};
#undef QV_OPTION_ROW
#undef QV_FIXED_ROW
#undef QV_STATE_ROW
// How many fields have every flag of `flags`.
constexpr std::size_t count_flagged(unsigned flags) {
  std::size_t n = 0;
  for (const auto& row : kModelRecordRows) n += (row.flags & flags) == flags;
  return n;
}
}  // namespace record_field
using record_field::kModelRecordRows;

// The record constructor: stores the options with their normalisations, the fixed settings
// and an empty trained state. Cannot fail.
QuorvelModel new_model_record(ModelOptions options);

// Every option a record holds, checked as the constructor checks it (no NaN, finite, within its
// bounds, a string among its values): the first failure in signature order, with the
// constructor's ValueError; then the fixed string settings against kStringSettingRules. A fit checks its model's options again, since a model file may hold
// values the constructor refuses (and keeps loading and predicting with them).
Result<void> check_model_options(const QuorvelModel& model);

// The rules that tie an option to another, which the constructor checks once every option is
// converted and a fit checks with check_model_options: the floors of kOptionTaskFloors under
// their task ("multiclass" weighs a class's rows by its entry of class_weights as given, so a
// negative entry would push those rows' scores away from their class). ValueError
// "class_weights must be at least 0 for \"multiclass\", found <value> at index <i> (...)".
Result<void> check_option_combinations(const QuorvelModel& model);

// The first option a record holds beyond a ceiling of kOptionBounds (but those marked
// files_beyond_load, which a fit refuses), as the model-file checks word a field: "<name> is <value>, expected at most <limit>[ in magnitude]"; none when there is none.
std::optional<std::string> option_ceiling_inconsistency(const QuorvelModel& model);

// The options of a record read from a model file, normalised as the constructor normalises them,
// so that a loaded model trains as the model built with the same values does. A record the
// constructor built is left as it was. `soft_predict_bandwidth`, which training and
// set_soft_predict_bandwidth also write, keeps the setter's range instead of the constructor's,
// so that a saved model predicts as before.
void normalise_loaded_options(QuorvelModel& model);

// The resets of a fit, each to the values of a new record: the engineered-column tables
// (fields flagged `engineered`) before the feature stages, the rest of the trained state
// (flagged `trained`) before training.
void clear_engineered_columns(QuorvelModel& m);
void reset_trained_state(QuorvelModel& m);

// The five split settings travel with the binned data; a fit uses the model's own values.
void copy_split_settings(const QuorvelModel& m, BinnedData& data);

// ---- Queries (read-only) ----
struct TreeShape {
  std::uint64_t leaves = 0;
  std::uint64_t internal = 0;
  bool operator==(const TreeShape&) const = default;
};
using OpCounts = std::array<std::uint64_t, 5>;

// The tree weights prediction applies, one per tree: an early-stopped fit's record also keeps the
// weights of the rounds after the best one, which no prediction reads. Empty when none are set.
std::vector<double> applied_tree_weights(const QuorvelModel& m);

// Every query below reads only the nodes a row can reach (reachable_nodes): a file written before
// pruning removed them may hold others.
// (leaves, internal nodes) of each tree.
std::vector<TreeShape> tree_info(const QuorvelModel& m);
// How many split nodes use each feature; max(n_features, 1) entries.
std::vector<double> feature_split_counts(const QuorvelModel& m);
// (threshold, categorical on categorical features, categorical on other features, oblique,
// categorical pair); all zero for an untrained model.
OpCounts split_op_counts(const QuorvelModel& m);
// (single, pair, triple, numeric, total table entries) over the leaf lookups.
OpCounts lookup_op_counts(const QuorvelModel& m);

// ---- Tree weights ----
// The rule every per-tree weight obeys, shared by set_tree_weights and the model-file checks, so
// that a file cannot hold a weight the setter refuses (nor the setter store one a file cannot).

// The corrective block refit gives each block of trees a multiplier in [-5, 5] (a block that
// hurts may be reversed); the weights it writes are those multipliers.
inline constexpr double kMaxBlockMultiplier = 5.0;

struct TreeWeightFault {
  enum class Kind {
    // Not finite, or below the lowest weight allowed.
    value,
    // Finite, but the trees weighted up to this one can add up beyond the largest float: the
    // sum over the trees of |weight| x |learning rate| x the tree's largest |node value|
    // overflows, so a prediction may be infinite.
    overflow,
  };
  Kind kind;
  std::size_t index;
};

// The first weight of `weights` (one per tree of `model`, in order) that breaks the rule, or none.
// Entries beyond the trees are checked alike, each counted as weighing the largest tree.
std::optional<TreeWeightFault> tree_weight_fault(const QuorvelModel& model, std::span<const double> weights,
                                                 double lowest);

// The lowest weight a model's own training can write: 0, or -kMaxBlockMultiplier when its options
// run the corrective block refit.
double lowest_tree_weight(const QuorvelModel& model);

// ---- Edits ----
// One weight per tree (or none), under the rule of tree_weight_fault with the model's
// lowest_tree_weight: ValueError "tree weights must be finite and non-negative", or "... and at
// least -5 (...)" for a model whose options run the corrective block refit.
Result<void> set_tree_weights(QuorvelModel& m, std::vector<double> weights);
// All entries or none: a refused call (an index out of range, a node that is no leaf, a NaN or
// infinite delta, a sum that overflows: ValueError "delta at index <i> overflows node <n> of
// tree <t>: <value> + <delta> is not finite"; corrected leaves whose weighted trees add up
// beyond the largest float, as tree_weight_fault reads them: ValueError "delta: the corrected
// leaves would make the weighted trees reach beyond the largest float ...") leaves every value as
// it was. A node no row reaches is not a leaf.
Result<void> add_leaf_corrections(QuorvelModel& m, const std::vector<std::uint32_t>& tree_idx,
                                  const std::vector<std::uint32_t>& node_idx, const std::vector<double>& delta);
// Clamped to [0, kSoftPredictBandwidthMax]; NaN is kept (prediction reads it as no bandwidth).
inline constexpr double kSoftPredictBandwidthMax = 10.0;
void set_soft_predict_bandwidth(QuorvelModel& m, double bw);

}  // namespace quorvel
