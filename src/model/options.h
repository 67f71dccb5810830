#pragma once
// The constructor options of a model, declared once. Every option has a name, a kind (what
// the Python constructor accepts and the C++ type it is stored as), a default and the
// normalisation the record constructor applies. The list order is the constructor's
// signature order. From this list come: the option struct with its defaults, one declaration
// per option (option_decl::<name>: its types, default and normalisation), the record's option
// members and the record constructor's normalisations (model_record.h/.cpp), the Python
// constructor's matching and conversions and the class's text signature
// (python/model_options.cpp).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/result.h"
#include "tree/growers/grow_policy.h"

namespace quorvel {

enum class OptionKind {
  f64,        // float
  u64,        // non-negative integer below 2^64
  u8,         // integer 0..255
  opt_u64,    // None or a u64
  flag,       // bool (Python bool or NumPy bool scalar)
  string,     // str
  f64_list,   // sequence of floats
  u32_list,   // sequence of integers 0..2^32-1
  i8_list,    // sequence of integers -128..127
  flag_list,  // sequence of flags
};

template <OptionKind K> struct OptionTypeOf;
template <> struct OptionTypeOf<OptionKind::f64> { using type = double; };
template <> struct OptionTypeOf<OptionKind::u64> { using type = std::uint64_t; };
template <> struct OptionTypeOf<OptionKind::u8> { using type = std::uint8_t; };
template <> struct OptionTypeOf<OptionKind::opt_u64> { using type = std::optional<std::uint64_t>; };
template <> struct OptionTypeOf<OptionKind::flag> { using type = bool; };
template <> struct OptionTypeOf<OptionKind::string> { using type = std::string; };
template <> struct OptionTypeOf<OptionKind::f64_list> { using type = std::vector<double>; };
template <> struct OptionTypeOf<OptionKind::u32_list> { using type = std::vector<std::uint32_t>; };
template <> struct OptionTypeOf<OptionKind::i8_list> { using type = std::vector<std::int8_t>; };
template <> struct OptionTypeOf<OptionKind::flag_list> { using type = std::vector<bool>; };
template <OptionKind K> using option_type_t = typename OptionTypeOf<K>::type;
// The record stores every option as given except an optional integer, which it stores plain.
template <OptionKind K>
using option_field_t = std::conditional_t<K == OptionKind::opt_u64, std::uint64_t, option_type_t<K>>;

// Normalisations applied by the record constructor (and to the options of a loaded file): a value
// that trains as another is stored as that one, so that a saved model says what it trained with.
// Integer rules act on unsigned values; `floor` turns NaN into the floor, `clamp` keeps NaN.
namespace norm {
struct Keep {
  template <class T> T operator()(T v) const { return v; }
};
struct Floor {
  double c;
  double operator()(double v) const { return v > c ? v : c; }
};
// A finite value above c becomes c; NaN, infinities (refused as not finite) and values below stay
// as they are (a floor of kOptionBounds may refuse them).
struct Ceiling {
  double c;
  double operator()(double v) const { return v > c && v < std::numeric_limits<double>::infinity() ? c : v; }
};
struct Clamp {
  double lo, hi;
  double operator()(double v) const { return v < lo ? lo : (v > hi ? hi : v); }
};
struct AtLeast {
  std::uint64_t c;
  template <class T> T operator()(T v) const { return v < c ? static_cast<T>(c) : v; }
};
struct AtMost {
  std::uint64_t c;
  template <class T> T operator()(T v) const { return v > c ? static_cast<T>(c) : v; }
};
struct Between {
  std::uint64_t lo, hi;
  template <class T> T operator()(T v) const { return AtMost{hi}(AtLeast{lo}(v)); }
};
// 1 fold is no fold ordering at all: it becomes 2; more than 16 folds become 16.
struct FoldOrdered {
  std::uint64_t operator()(std::uint64_t v) const { return v == 1 ? 2 : (v > 16 ? 16 : v); }
};
// 0 becomes 1, then at most `hi`.
struct NonZeroAtMost {
  std::uint64_t hi;
  std::uint64_t operator()(std::uint64_t v) const { return v == 0 ? 1 : (v > hi ? hi : v); }
};
// 0 stands for `v`.
struct ZeroBecomes {
  std::uint64_t v;
  std::uint64_t operator()(std::uint64_t x) const { return x == 0 ? v : x; }
};
// Floor 1, then at most 8 (NaN becomes 1).
struct FocusScale {
  double operator()(double v) const { return std::min(Floor{1.0}(v), 8.0); }
};
// 0 or below: 0 (the rows outside the tree's sample, where there are any); above 0, within
// [0.1, 0.9].
struct HonestFraction {
  double operator()(double v) const { return v > 0.0 ? Clamp{0.1, 0.9}(v) : (v < 0.0 ? 0.0 : v); }
};
struct Seed {
  std::uint64_t operator()(std::optional<std::uint64_t> v) const { return v.value_or(0); }
};
inline constexpr Keep keep{};
}  // namespace norm

// X(name, kind, default, normalisation), in constructor signature order.
#define QV_MODEL_OPTIONS(X)                                                   \
  X(learning_rate, f64, 0.3, norm::keep)                                      \
  X(max_depth, u64, 6, norm::keep)                                            \
  X(subsample_rate, f64, 1.0, (norm::Clamp{0.0, 1.0}))                        \
  X(base_score, f64, 0.0, norm::keep)                                         \
  X(vertical_init, flag, false, norm::keep)                                   \
  X(vertical_init_cycles, u64, 2, (norm::Between{1, 8}))                      \
  X(lambda_reg, f64, 1.0, norm::keep)                                         \
  X(gamma, f64, 0.0, norm::keep)                                              \
  X(min_child_weight, f64, 1.0, norm::keep)                                   \
  X(colsample_bytree, f64, 1.0, (norm::Clamp{0.0, 1.0}))                      \
  X(task, string, "regression", norm::keep)                                   \
  X(num_bins, u64, 256, norm::keep)                                           \
  X(seed, opt_u64, std::nullopt, norm::Seed{})                                \
  X(grow_policy, string, "depthwise", norm::keep)                             \
  X(max_leaves, u64, 0, norm::keep)                                           \
  X(n_refine, u64, 0, norm::keep)                                             \
  X(n_leaf_splits, u64, 0, norm::keep)                                        \
  X(refine_every, u64, 0, norm::keep)                                         \
  X(early_stopping_rounds, u64, 0, norm::keep)                                \
  X(eval_metric, string, "auto", norm::keep)                                  \
  X(verbose, u64, 0, norm::keep)                                              \
  X(l1_reg, f64, 0.0, norm::keep)                                             \
  X(refine_alpha, f64, 1.0, norm::Ceiling{1.0})                               \
  X(honest, flag, false, norm::keep)                                          \
  X(honest_fraction, f64, 0.5, norm::HonestFraction{})                        \
  X(honest_arbitration, flag, false, norm::keep)                              \
  X(feature_gain_prior, f64_list, {}, norm::keep)                             \
  X(thermal, f64, 0.0, norm::Floor{0.0})                                      \
  X(stein_leaves, flag, true, norm::keep)                                     \
  X(stein_levels, flag, true, norm::keep)                                     \
  X(thermal_n_exp, f64, 0.5, norm::keep)                                      \
  X(thermal_depth_gamma, f64, 1.0, norm::keep)                                \
  X(colsample_bylevel, f64, 1.0, (norm::Clamp{0.0, 1.0}))                     \
  X(n_trees_per_round, u64, 1, norm::AtLeast{1})                              \
  X(cat_features, flag_list, {}, norm::keep)                                  \
  X(grad_clip, f64, 0.0, norm::keep)                                          \
  X(random_strength, f64, 0.0, norm::keep)                                    \
  X(bagging_temperature, f64, 0.0, norm::keep)                                \
  X(huber_delta, f64, 0.0, norm::keep)                                        \
  X(cat_smooth, f64, 0.0, norm::keep)                                         \
  X(cat_lookup_smooth, f64, 0.0, norm::keep)                                  \
  X(monotone_constraints, i8_list, {}, norm::keep)                            \
  X(max_cat_bins, u64, 0, norm::keep)                                         \
  X(leaf_linear, flag, false, norm::keep)                                     \
  X(leaf_quadratic, flag, false, norm::keep)                                  \
  X(leaf_correction, u64, 0, norm::keep)                                      \
  X(grad_momentum, f64, 0.0, (norm::Clamp{0.0, 0.99}))                        \
  X(gain_penalty, f64, 0.0, norm::Floor{0.0})                                 \
  X(split_pessimism, f64, 0.0, norm::Floor{0.0})                              \
  X(cat_audit_strength, f64, 0.0, norm::Floor{0.0})                           \
  X(split_contrast_penalty, f64, 0.0, norm::Floor{0.0})                       \
  X(signal_gate, f64, 0.0, norm::Floor{0.0})                                  \
  X(supervised_bins, flag, false, norm::keep)                                 \
  X(fold_ordered, u64, 0, norm::FoldOrdered{})                                \
  X(cat_fold_evidence, flag, false, norm::keep)                               \
  X(cfe_max_pairs, u64, 12, norm::AtMost{64})                                 \
  X(cfe_max_triples, u64, 8, norm::AtMost{64})                                \
  X(cfe_max_quads, u64, 6, norm::AtMost{64})                                  \
  X(cfe_smooth, f64, 20.0, norm::Floor{1e-6})                                 \
  X(cfe_demote_raw, flag, true, norm::keep)                                   \
  X(cfe_demote_min_card, u64, 64, norm::AtLeast{2})                           \
  X(self_score_splits, flag, false, norm::keep)                               \
  X(hetero_trees, flag, false, norm::keep)                                    \
  X(dart_rate, f64, 0.0, (norm::Clamp{0.0, 0.9}))                             \
  X(max_delta_step, f64, 0.0, norm::Floor{0.0})                               \
  X(main_effect_interval, u64, 0, norm::keep)                                 \
  X(main_effect_depth, u64, 1, norm::NonZeroAtMost{4})                        \
  X(cyclic_features, flag, false, norm::keep)                                 \
  X(cyclic_max_features_per_round, u64, 0, norm::keep)                        \
  X(auto_interactions, flag, false, norm::keep)                               \
  X(auto_cat_interactions, flag, false, norm::keep)                           \
  X(max_interaction_features, u64, 20, norm::ZeroBecomes{10})                 \
  X(lambda_schedule, f64, 0.0, norm::Floor{0.0})                              \
  X(use_bootstrap, flag, false, norm::keep)                                   \
  X(extra_trees, flag, false, norm::keep)                                     \
  X(label_smooth, f64, 0.0, (norm::Clamp{0.0, 0.5}))                          \
  X(multi_output_tree, flag, false, norm::keep)                               \
  X(multiclass_pair_sequence, flag, false, norm::keep)                        \
  X(complement_debias_mode, u8, 0, norm::AtMost{3})                           \
  X(phase_schedule, string, "", norm::keep)                                   \
  X(ncl_lambda, f64, 0.0, norm::Floor{0.0})                                   \
  X(adaptive_cyclic_order, flag, false, norm::keep)                           \
  X(cyclic_partner_features, flag, false, norm::keep)                         \
  X(cyclic_partner_min_pressure_ratio, f64, 0.0, (norm::Clamp{0.0, 10.0}))    \
  X(cyclic_partner_bins, u64, 8, (norm::Between{2, 32}))                      \
  X(cyclic_feature_reuse, flag, false, norm::keep)                            \
  X(cyclic_revisit_trees, u64, 0, norm::AtMost{16})                           \
  X(adaptive_root_anchor, flag, false, norm::keep)                            \
  X(sparse_oblique_splits, flag, false, norm::keep)                           \
  X(interval_splits, flag, false, norm::keep)                                 \
  X(adam_beta2, f64, 0.0, (norm::Clamp{0.0, 0.9999}))                         \
  X(adam_eps, f64, 1e-8, norm::Floor{1e-12})                                  \
  X(ortho_alpha, f64, 0.0, (norm::Clamp{0.0, 2.0}))                           \
  X(split_criterion, string, "newton", norm::keep)                            \
  X(rank_mix_alpha, f64, 0.0, (norm::Clamp{0.0, 1.0}))                        \
  X(rank_mix_start_frac, f64, 0.0, (norm::Clamp{0.0, 1.0}))                   \
  X(rank_pair_temperature, f64, 1.0, (norm::Clamp{0.05, 20.0}))               \
  X(binary_focus_gamma, f64, 0.0, (norm::Clamp{0.0, 4.0}))                    \
  X(binary_focus_end_frac, f64, 0.0, (norm::Clamp{0.0, 1.0}))                 \
  X(residual_focus_alpha, f64, 0.0, (norm::Clamp{0.0, 4.0}))                  \
  X(residual_focus_max_scale, f64, 2.0, norm::FocusScale{})                   \
  X(residual_focus_mode, string, "full", norm::keep)                          \
  X(residual_focus_hessian_mode, string, "equal", norm::keep)                 \
  X(residual_focus_redescend_tau, f64, 0.0, norm::Floor{0.0})                 \
  X(feature_view_groups, u32_list, {}, norm::keep)                            \
  X(leaf_trim_pct, f64, 0.0, (norm::Clamp{0.0, 0.49}))                        \
  X(leaf_median, flag, false, norm::keep)                                     \
  X(leaf_median_blend, f64, 0.0, (norm::Clamp{0.0, 1.0}))                     \
  X(leaf_mad_clip, f64, 0.0, norm::Floor{0.0})                                \
  X(leaf_adaptive_blend_kappa, f64, 0.0, norm::Floor{0.0})                    \
  X(ordered_boost, flag, false, norm::keep)                                   \
  X(goss_top_rate, f64, 0.0, (norm::Clamp{0.0, 0.99}))                        \
  X(goss_other_rate, f64, 0.0, (norm::Clamp{0.0, 0.99}))                      \
  X(keep_all_trees, flag, false, norm::keep)                                  \
  X(corrective_block_refit, flag, false, norm::keep)                          \
  X(corrective_blocks, u64, 16, norm::NonZeroAtMost{256})                     \
  X(corrective_lambda, f64, 1.0, norm::Floor{0.0})                            \
  X(corrective_blend, f64, 1.0, (norm::Clamp{0.0, 1.0}))                      \
  X(corrective_audit_fraction, f64, 0.0, (norm::Clamp{0.0, 0.5}))             \
  X(leaf_eb, flag, false, norm::keep)                                         \
  X(leaf_eb_min_trees, u64, 10, norm::AtLeast{5})                             \
  X(leaf_eb_scale, f64, 1.0, norm::Floor{0.0})                                \
  X(leaf_sibling_smooth, f64, 0.0, (norm::Clamp{0.0, 0.5}))                   \
  X(hierarchical_shrinkage, f64, 0.0, norm::Floor{0.0})                       \
  X(multiclass_coupled_leaves, flag, false, norm::keep)                       \
  X(class_weights, f64_list, {}, norm::keep)                                  \
  X(adaptive_leaf_experts, flag, false, norm::keep)                           \
  X(adaptive_cat_lookup_smooth, flag, false, norm::keep)                      \
  X(cat_offset_smooth, f64, 0.0, norm::Floor{0.0})                            \
  X(cat_offset_passes, u64, 0, norm::AtMost{4})                               \
  X(expert_leaf_admission, flag, false, norm::keep)                           \
  X(expert_min_leaf, u64, 64, norm::keep)                                     \
  X(newton_decrement_cap, f64, 0.0, norm::Floor{0.0})                         \
  X(lookahead_alpha, f64, 0.0, (norm::Clamp{0.0, 2.0}))                       \
  X(sign_confidence_gamma, f64, 0.0, (norm::Clamp{0.0, 5.0}))                 \
  X(soft_predict_bandwidth, f64, 0.0, (norm::Clamp{0.0, 5.0}))                \
  X(soft_leaf_bandwidth, f64, 0.0, (norm::Clamp{-1.0, 5.0}))                  \
  X(soft_leaf_passes, u64, 1, norm::NonZeroAtMost{6})                         \
  X(leaf_var_shrink, f64, 0.0, (norm::Clamp{0.0, 5.0}))                       \
  X(jensen_train_temp, f64, 1.0, (norm::Clamp{0.5, 5.0}))                     \
  X(jit_catpair_enabled, flag, false, norm::keep)                             \
  X(jit_catpair_top_k, u64, 4, norm::AtLeast{2})                              \
  X(jit_catpair_k_buckets, u8, 8, (norm::Between{2, 8}))                      \
  X(jit_catpair_min_node_rows, u64, 512, norm::AtLeast{16})                   \
  X(jit_catpair_max_node_depth, u64, 2, norm::keep)                           \
  X(jit_catpair_gain_margin, f64, 1.05, norm::Floor{1.0})                     \
  X(jit_ltso_enabled, flag, false, norm::keep)

// NaN names no value: it is refused for every float option and every item of a float list,
// whatever the option's normalisation would make of it. Infinite values are judged by what the
// record would store: a floor takes -inf to the floor and a clamp takes the infinities to its
// bounds, while an infinity the record would keep is refused (it turns predictions into NaN, or
// switches a stage on or off by accident, and a model holding one could not be saved).
// ValueError "<name> must be finite, found <value>", with " at index <i>" for an item of a list.
Result<void> check_option_not_nan(std::string_view name, double given);
Result<void> check_option_not_nan(std::string_view name, const std::vector<double>& given);
Result<void> check_option_finite(std::string_view name, double stored);
Result<void> check_option_finite(std::string_view name, const std::vector<double>& stored);
// Every other kind holds no float.
template <class T>
Result<void> check_option_not_nan(std::string_view, const T&) {
  return {};
}
template <class T>
Result<void> check_option_finite(std::string_view, const T&) {
  return {};
}

// The values of the string options: every stage that reads one compares it with these names, and
// a name no stage knows used to train silently as the default (a typo became a wrong model), so
// any other value is refused. `phase_schedule` is a list of items, checked by its grammar.
enum class StringRule {
  exact,        // one of the names, as written
  any_case,     // one of the names in any ASCII letter case (the reader lower-cases the value)
  phase_items,  // comma-separated "fraction:depth" items (model/phase_schedule.h)
};
struct StringOptionRule {
  std::string_view name;
  StringRule rule;
  std::span<const std::string_view> values;
};
namespace string_option_values {
inline constexpr std::string_view task[] = {"regression", "binary", "poisson", "rank", "multiclass"};
inline constexpr std::string_view grow_policy[] = {"depthwise", "leafwise", "trunk1_balanced", "oblivious",
                                                   "adaptive"};
// "auto" is the task's own loss; the other three are 1 - AUC.
inline constexpr std::string_view eval_metric[] = {"auto", "auc", "1-auc", "roc_auc"};
// "auc" acts for "binary"; the others turn the gradients into ranks or signs.
inline constexpr std::string_view split_criterion[] = {"newton", "rank", "sign", "auc"};
// The four structure modes behave alike. The empty string is what a model file without the
// field holds, and acts as the default.
inline constexpr std::string_view residual_focus_mode[] = {"full", "split", "structure", "split_only",
                                                           "structure_only", ""};
inline constexpr std::string_view residual_focus_hessian_mode[] = {"equal", "raw", "none", "gradient_only",
                                                                   "true", "curvature", ""};
// Gradient-based sampling scores rows by g^2 / (h + lambda), or by |g| under "classic".
inline constexpr std::string_view goss_mode[] = {"newton", "classic"};
}  // namespace string_option_values
inline constexpr std::array kStringOptionRules = {
    StringOptionRule{"task", StringRule::exact, string_option_values::task},
    StringOptionRule{"grow_policy", StringRule::exact, string_option_values::grow_policy},
    StringOptionRule{"eval_metric", StringRule::any_case, string_option_values::eval_metric},
    StringOptionRule{"phase_schedule", StringRule::phase_items, {}},
    StringOptionRule{"split_criterion", StringRule::exact, string_option_values::split_criterion},
    StringOptionRule{"residual_focus_mode", StringRule::exact, string_option_values::residual_focus_mode},
    StringOptionRule{"residual_focus_hessian_mode", StringRule::exact,
                     string_option_values::residual_focus_hessian_mode},
};
// The same rule for the string settings of the model record that no constructor keyword sets
// (the constructor stores the first value; only a model file brings another), checked by a fit.
inline constexpr std::array kStringSettingRules = {
    StringOptionRule{"goss_mode", StringRule::exact, string_option_values::goss_mode},
};
// Either table's rule for `name`: ValueError `<name> must be one of "a", "b", found "<value>"` (" in any letter case" after the
// list where that holds); for the schedule `phase_schedule must be comma-separated
// "fraction:depth" items (fraction a number of at least 0, depth a whole number or "full"), found
// "<value>" (item "<item>")`.
Result<void> check_option_string(std::string_view name, const std::string& value);
// Every other kind is no string.
template <class T>
Result<void> check_option_string(std::string_view, const T&) {
  return {};
}

// Options whose finite values still have a largest one worth training with, or a smallest one
// with a meaning, and why: a value beyond it is refused rather than left to train a model that
// overflows, runs until killed or quietly undoes itself. This table is the one place that says
// which options are bounded; the constructor, a fit and the model-file reader all apply it.
enum class BoundSide {
  at_most,       // a ceiling: the value is at most `limit`
  magnitude,     // a ceiling on a float's magnitude: |value| is at most `limit`
  at_least,      // a floor: the value is at least `limit`
};
struct OptionBound {
  std::string_view name;
  BoundSide side;
  double limit;
  std::string_view why;
  // A ceiling added after files holding larger values were written: such a file still loads and
  // predicts, and only a fit refuses the value (as every floor is handled).
  bool files_beyond_load = false;
  constexpr bool ceiling() const { return side != BoundSide::at_least; }
};
inline constexpr std::array kOptionBounds = {
    // A step beyond 2 already overshoots the Newton step of a squared error; 1000 still leaves room
    // for leaves that lambda_reg or the averaging of a round shrinks hard.
    OptionBound{"learning_rate", BoundSide::magnitude, 1e3, "a larger step overflows the scores within a few rounds"},
    // The trees of a round share its step (1/n each) and every one of them is kept.
    OptionBound{"n_trees_per_round", BoundSide::at_most, 65536.0,
                "the trees of a round share its step, so more only cost memory"},
    // Each pass re-solves every tree over every row; the damped passes together move a tree about
    // as far as one round does, so more passes only cut the same move finer.
    OptionBound{"n_refine", BoundSide::at_most, 100.0,
                "each pass re-solves every tree, and more passes only cut the same move finer"},
    // Each pass searches a new split under every leaf of every tree and backfits them all, about
    // the work of the whole boosting run; 32 levels more halve any leaf down to single rows.
    OptionBound{"n_leaf_splits", BoundSide::at_most, 32.0,
                "each pass splits every leaf of every tree once more and backfits them all"},
    // Each pass refits the new tree's leaves over every row. The passes settle geometrically, at
    // about the learning rate per pass: predictions stop changing (beyond rounding) from 64 passes
    // at the default 0.3 and from 128 at 0.7, and a learning rate of 1 or more never settles.
    OptionBound{"leaf_correction", BoundSide::at_most, 128.0,
                "each pass refits the new tree over every row, and the passes have settled well before"},
    // A negative L2 weight can cancel a leaf's hessian (a division by zero or a step of the wrong sign).
    OptionBound{"lambda_reg", BoundSide::at_least, 0.0, "a negative weight can cancel a leaf's hessian"},
    // A split's gain is charged gamma; a negative charge pays for splits that gain nothing.
    OptionBound{"gamma", BoundSide::at_least, 0.0, "a negative charge pays for splits that gain nothing"},
    // The backfit's damping: a negative share of the move has no meaning.
    OptionBound{"refine_alpha", BoundSide::at_least, 0.0, "it is the share of the backfit's move a tree takes"},
    // Each entry multiplies its class's gradients, hessians and losses, which are summed over
    // every row: [1e308, 1e308] overflowed the start score and the evaluation loss. The weights act
    // by their ratios to each other and to lambda_reg, which a million covers.
    OptionBound{"class_weights", BoundSide::at_most, 1e6,
                "it multiplies its class's gradients and losses, and far larger weights overflow their sums", true},
    // The Bayesian bootstrap multiplies every row's gradient and hessian by about this much (up to
    // some 40 times it), and the trees sum them over every row: about 1e305 overflowed those sums.
    // A larger temperature only scales the random weights, which a million covers.
    OptionBound{"bagging_temperature", BoundSide::at_most, 1e6,
                "it multiplies every row's gradient and hessian, and far larger values overflow their sums", true},
};
// Ceilings that act where they apply instead of refusing the value: the option keeps what it was
// given, which other stages take as it is, and the stages named (`where`) act as if it were the
// ceiling. Like kOptionBounds, the one place that says so; help() lists them from here.
struct OptionClamp {
  std::string_view name;
  std::uint64_t limit;
  std::string_view where;
  std::string_view why;
};
inline constexpr std::array kOptionClamps = {
    // max_depth=20 is a sound limit for "depthwise" trees and loaded files hold such values, so
    // the oblivious growers stop at their ceiling rather than the constructor refusing it.
    OptionClamp{"max_depth", kMaxObliviousDepth, "oblivious trees",
                "every level doubles their leaves, whatever the data"},
};

// Floors that one task holds an option to, where that task reads the value as given and other
// tasks read it otherwise or not at all ("binary" takes a class weight that is not > 0 as 1, and
// "multiclass" ignores a list whose length is not its class count, which the constructor does not
// know yet). The constructor checks them once every option is converted, a fit again (a model
// file may hold such a value, and loads and predicts); help() lists them from here.
struct OptionTaskFloor {
  std::string_view option;
  std::string_view task;
  double limit;
  std::string_view why;
};
inline constexpr std::array kOptionTaskFloors = {
    OptionTaskFloor{"class_weights", "multiclass", 0.0,
                    "a class's rows weigh by it, and a negative weight pushes their scores away from their class"},
};

// ValueError "<name> must be at most <limit>[ in magnitude], found <value> (<why>)" for a ceiling,
// "<name> must be at least <limit>, found <value> (<why>)" for a floor. A NaN breaks no bound
// (check_option_finite refuses it first).
Result<void> check_option_bounds(std::string_view name, double stored);
Result<void> check_option_bounds(std::string_view name, std::uint64_t stored);
// Each item of a float list, the message ending its value with " at index <i>".
Result<void> check_option_bounds(std::string_view name, const std::vector<double>& stored);
// Other kinds have no bounds.
template <class T>
Result<void> check_option_bounds(std::string_view, const T&) {
  return {};
}

// One declaration per option, named after it: what the constructor accepts (value_type), what
// the record stores (field_type), the default and the normalisation. field_default() is the
// value a new record holds; check() refuses a value the constructor must not store, and
// check_stored() a stored value a fit must not train with (the same rules, on what a record holds).
namespace option_decl {
#define QV_OPTION_DECL(name, kind, def, nrm)                                          \
  struct name {                                                                       \
    using value_type = option_type_t<OptionKind::kind>;                               \
    using field_type = option_field_t<OptionKind::kind>;                              \
    static value_type default_value() { return def; }                                 \
    static field_type normalise(value_type v) { return nrm(std::move(v)); }           \
    static field_type field_default() { return normalise(default_value()); }          \
    static Result<void> check(const value_type& v) {                                  \
      QV_TRY(check_option_not_nan(#name, v));                                         \
      QV_TRY(check_option_finite(#name, normalise(v)));                               \
      QV_TRY(check_option_bounds(#name, normalise(v)));                               \
      return check_option_string(#name, v);                                           \
    }                                                                                 \
    static Result<void> check_stored(const field_type& v) {                           \
      QV_TRY(check_option_not_nan(#name, v));                                         \
      QV_TRY(check_option_finite(#name, v));                                          \
      QV_TRY(check_option_bounds(#name, v));                                          \
      return check_option_string(#name, v);                                           \
    }                                                                                 \
  };
QV_MODEL_OPTIONS(QV_OPTION_DECL)
#undef QV_OPTION_DECL
}  // namespace option_decl

// The option values as the constructor hands them to the record constructor, defaults filled.
struct ModelOptions {
#define QV_OPTION_MEMBER(name, kind, def, nrm) option_decl::name::value_type name = option_decl::name::default_value();
  QV_MODEL_OPTIONS(QV_OPTION_MEMBER)
#undef QV_OPTION_MEMBER
};

struct OptionInfo {
  std::string_view name;
  OptionKind kind;
  std::string_view default_token;  // the default as written in the list above
};

inline constexpr std::array kModelOptions = {
#define QV_OPTION_INFO(name, kind, def, nrm) OptionInfo{#name, OptionKind::kind, #def},
    QV_MODEL_OPTIONS(QV_OPTION_INFO)
#undef QV_OPTION_INFO
};
static_assert(kModelOptions.size() == 147);
static_assert(
    [] {
      for (const auto& b : kOptionBounds)
        if (std::none_of(kModelOptions.begin(), kModelOptions.end(), [&](const OptionInfo& o) {
              return o.name == b.name && (o.kind == OptionKind::f64 || o.kind == OptionKind::f64_list ||
                                          (o.kind == OptionKind::u64 && b.side == BoundSide::at_most));
            }))
          return false;
      return true;
    }(),
    "every bound names a float option or float list, or an integer option with a ceiling");
static_assert(
    [] {
      for (const auto& c : kOptionClamps)
        if (std::none_of(kModelOptions.begin(), kModelOptions.end(),
                         [&](const OptionInfo& o) { return o.name == c.name && o.kind == OptionKind::u64; }))
          return false;
      return true;
    }(),
    "every clamp names an integer option");
static_assert(
    [] {
      for (const auto& f : kOptionTaskFloors)
        if (std::none_of(kModelOptions.begin(), kModelOptions.end(), [&](const OptionInfo& o) {
              return o.name == f.option && (o.kind == OptionKind::f64 || o.kind == OptionKind::f64_list);
            }))
          return false;
      return true;
    }(),
    "every task floor names a float option or float list");
static_assert(
    [] {
      for (const auto& o : kModelOptions) {
        if (o.kind != OptionKind::string) continue;
        if (std::count_if(kStringOptionRules.begin(), kStringOptionRules.end(),
                          [&](const StringOptionRule& r) { return r.name == o.name; }) != 1)
          return false;
      }
      return kStringOptionRules.size() ==
             static_cast<std::size_t>(std::count_if(kModelOptions.begin(), kModelOptions.end(), [](const OptionInfo& o) {
               return o.kind == OptionKind::string;
             }));
    }(),
    "every string option has exactly one rule, and every rule names a string option");

// The ceiling of `name` that a stored value breaks, as the model-file checks word a field (a
// ceiling marked files_beyond_load is left to a fit):
// "<name> is <value>, expected at most <limit>[ in magnitude]"; none when it breaks none.
// Floors are left to a fit: files written before the floors existed hold values below them, and
// refusing those files would stop them predicting too.
std::optional<std::string> option_ceiling_breach(std::string_view name, double stored);
std::optional<std::string> option_ceiling_breach(std::string_view name, std::uint64_t stored);
std::optional<std::string> option_ceiling_breach(std::string_view name, const std::vector<double>& stored);
template <class T>
std::optional<std::string> option_ceiling_breach(std::string_view, const T&) {
  return std::nullopt;
}

// The default as a Python literal that inspect.signature() reads back: numbers as written,
// True/False, None for an absent optional, 'text' for strings and [...] for lists.
std::string option_default_text(const OptionInfo& info);

// "QuorvelModel(learning_rate=0.3, max_depth=6, ...)": the constructor's text signature.
std::string model_text_signature();

}  // namespace quorvel
