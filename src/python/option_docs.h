#pragma once
// What each constructor option does, as help(QuorvelModel) and docs/options.md show it: one entry per
// option, in signature order (the compiler checks the names against the option list). The type and
// the default come from the option list itself; the text says what the option does, its range or
// ceiling, and where it does nothing.
#include <array>
#include <string>
#include <string_view>

#include "model/options.h"

namespace quorvel::python {

struct OptionDoc {
  std::string_view name;
  std::string_view text;
};

// clang-format off
inline constexpr std::array kOptionDocs = {
    OptionDoc{"learning_rate",
        ""},
    OptionDoc{"max_depth",
        ""},
    OptionDoc{"subsample_rate",
        ""},
    OptionDoc{"base_score",
        ""},
    OptionDoc{"vertical_init",
        ""},
    OptionDoc{"vertical_init_cycles",
        ""},
    OptionDoc{"lambda_reg",
        ""},
    OptionDoc{"gamma",
        ""},
    OptionDoc{"min_child_weight",
        ""},
    OptionDoc{"colsample_bytree",
        ""},
    OptionDoc{"task",
        ""},
    OptionDoc{"num_bins",
        ""},
    OptionDoc{"seed",
        ""},
    OptionDoc{"grow_policy",
        ""},
    OptionDoc{"max_leaves",
        ""},
    OptionDoc{"n_refine",
        ""},
    OptionDoc{"n_leaf_splits",
        ""},
    OptionDoc{"refine_every",
        ""},
    OptionDoc{"early_stopping_rounds",
        ""},
    OptionDoc{"eval_metric",
        ""},
    OptionDoc{"verbose",
        ""},
    OptionDoc{"l1_reg",
        ""},
    OptionDoc{"refine_alpha",
        ""},
    OptionDoc{"honest",
        ""},
    OptionDoc{"honest_fraction",
        ""},
    OptionDoc{"honest_arbitration",
        ""},
    OptionDoc{"feature_gain_prior",
        ""},
    OptionDoc{"thermal",
        ""},
    OptionDoc{"stein_leaves",
        ""},
    OptionDoc{"stein_levels",
        ""},
    OptionDoc{"thermal_n_exp",
        ""},
    OptionDoc{"thermal_depth_gamma",
        ""},
    OptionDoc{"colsample_bylevel",
        ""},
    OptionDoc{"n_trees_per_round",
        ""},
    OptionDoc{"cat_features",
        ""},
    OptionDoc{"grad_clip",
        ""},
    OptionDoc{"random_strength",
        ""},
    OptionDoc{"bagging_temperature",
        ""},
    OptionDoc{"huber_delta",
        ""},
    OptionDoc{"cat_smooth",
        ""},
    OptionDoc{"cat_lookup_smooth",
        ""},
    OptionDoc{"monotone_constraints",
        ""},
    OptionDoc{"max_cat_bins",
        ""},
    OptionDoc{"leaf_linear",
        ""},
    OptionDoc{"leaf_quadratic",
        ""},
    OptionDoc{"leaf_correction",
        ""},
    OptionDoc{"grad_momentum",
        ""},
    OptionDoc{"gain_penalty",
        ""},
    OptionDoc{"split_pessimism",
        ""},
    OptionDoc{"cat_audit_strength",
        ""},
    OptionDoc{"split_contrast_penalty",
        ""},
    OptionDoc{"signal_gate",
        ""},
    OptionDoc{"supervised_bins",
        ""},
    OptionDoc{"fold_ordered",
        ""},
    OptionDoc{"cat_fold_evidence",
        ""},
    OptionDoc{"cfe_max_pairs",
        ""},
    OptionDoc{"cfe_max_triples",
        ""},
    OptionDoc{"cfe_max_quads",
        ""},
    OptionDoc{"cfe_smooth",
        ""},
    OptionDoc{"cfe_demote_raw",
        ""},
    OptionDoc{"cfe_demote_min_card",
        ""},
    OptionDoc{"self_score_splits",
        ""},
    OptionDoc{"hetero_trees",
        ""},
    OptionDoc{"dart_rate",
        ""},
    OptionDoc{"max_delta_step",
        ""},
    OptionDoc{"main_effect_interval",
        ""},
    OptionDoc{"main_effect_depth",
        ""},
    OptionDoc{"cyclic_features",
        ""},
    OptionDoc{"cyclic_max_features_per_round",
        ""},
    OptionDoc{"auto_interactions",
        ""},
    OptionDoc{"auto_cat_interactions",
        ""},
    OptionDoc{"max_interaction_features",
        ""},
    OptionDoc{"lambda_schedule",
        ""},
    OptionDoc{"use_bootstrap",
        ""},
    OptionDoc{"extra_trees",
        ""},
    OptionDoc{"label_smooth",
        ""},
    OptionDoc{"multi_output_tree",
        ""},
    OptionDoc{"multiclass_pair_sequence",
        ""},
    OptionDoc{"complement_debias_mode",
        ""},
    OptionDoc{"phase_schedule",
        ""},
    OptionDoc{"ncl_lambda",
        ""},
    OptionDoc{"adaptive_cyclic_order",
        ""},
    OptionDoc{"cyclic_partner_features",
        ""},
    OptionDoc{"cyclic_partner_min_pressure_ratio",
        ""},
    OptionDoc{"cyclic_partner_bins",
        ""},
    OptionDoc{"cyclic_feature_reuse",
        ""},
    OptionDoc{"cyclic_revisit_trees",
        ""},
    OptionDoc{"adaptive_root_anchor",
        ""},
    OptionDoc{"sparse_oblique_splits",
        ""},
    OptionDoc{"interval_splits",
        ""},
    OptionDoc{"adam_beta2",
        ""},
    OptionDoc{"adam_eps",
        ""},
    OptionDoc{"ortho_alpha",
        ""},
    OptionDoc{"split_criterion",
        ""},
    OptionDoc{"rank_mix_alpha",
        ""},
    OptionDoc{"rank_mix_start_frac",
        ""},
    OptionDoc{"rank_pair_temperature",
        ""},
    OptionDoc{"binary_focus_gamma",
        ""},
    OptionDoc{"binary_focus_end_frac",
        "Share of the rounds in which the focal weighting of binary_focus_gamma applies: with 0.3, "
        "the rounds in the first 30 % of the run use it and the later ones train plain log loss; 0 "
        "keeps it in every round. Clamped to [0, 1]. Acts only for \"binary\" with "
        "binary_focus_gamma > 0."},
    OptionDoc{"residual_focus_alpha",
        "Strength of residual focus: every round multiplies each row's gradient and hessian by "
        "min(1 + alpha * l / (1 + l), residual_focus_max_scale), l being the row's |gradient| over "
        "the round's median |gradient| (at most 50), so the next tree attends to the rows the "
        "model still gets wrong. Clamped to [0, 4]; 0: off. \"regression\" and \"binary\" only."},
    OptionDoc{"residual_focus_max_scale",
        "Largest factor residual focus gives a row's gradient (and hessian). Floored at 1 (1: "
        "focus changes nothing), at most 8. Needs residual_focus_alpha > 0; \"regression\" and "
        "\"binary\" only."},
    OptionDoc{"residual_focus_mode",
        "Where residual focus acts: \"full\" re-weights the round's gradients for everything "
        "(sampling, splits, leaf values); \"split\", \"structure\", \"split_only\" and "
        "\"structure_only\" (all alike) use the re-weighted gradients only to choose the tree's "
        "splits and fit its leaf values on the plain ones. Other values are refused (ValueError). "
        "Needs residual_focus_alpha > 0; \"regression\" and \"binary\" only."},
    OptionDoc{"residual_focus_hessian_mode",
        "How residual focus scales a row's hessian: \"equal\" by the gradient's factor; \"raw\", "
        "\"none\" or \"gradient_only\" not at all; \"true\" or \"curvature\" by the derivative of the "
        "focused gradient, 1 + alpha * (phi + l * phi'), capped at residual_focus_max_scale. Other "
        "values are refused (ValueError). Needs residual_focus_alpha > 0; \"regression\" and "
        "\"binary\" only."},
    OptionDoc{"residual_focus_redescend_tau",
        "Above 0, residual focus lets the weight fall again for extreme rows: its focus curve is "
        "multiplied by tau / (tau + l), l the row's |gradient| over the median, so outliers weigh "
        "less than moderately wrong rows (smaller tau: stronger). Values below 0 count as 0 (off). "
        "Needs residual_focus_alpha > 0; \"regression\" and \"binary\" only."},
    OptionDoc{"feature_view_groups",
        "Views of the columns, one integer per column: 0 = shared, g >= 1 = member of view g. Tree "
        "m of round r may split only on the shared columns and those of view ((m + "
        "n_trees_per_round * r) mod V) + 1, V the largest group (colsample_bytree samples within "
        "them). A list of another length, or a tree whose view or shared set is empty, gets plain "
        "column sampling. All tasks."},
    OptionDoc{"leaf_trim_pct",
        "Robust leaf values: each new leaf is re-estimated from its rows without this share of "
        "them with the largest |gradient| (leaves of fewer than 10 rows keep all). Clamped to [0, "
        "0.49]; 0: off. Ignored when leaf_mad_clip, leaf_median, leaf_median_blend or "
        "leaf_adaptive_blend_kappa is set. Does nothing for \"multiclass\" without multi_output_tree."},
    OptionDoc{"leaf_median",
        "Robust leaf values: each new leaf takes the hessian-weighted median of its rows' Newton "
        "steps -g/h instead of their mean (still shrunk by lambda_reg). Ignored when leaf_mad_clip "
        "> 0. Does nothing for \"multiclass\" without multi_output_tree."},
    OptionDoc{"leaf_median_blend",
        "Robust leaf values: each new leaf blends the median of its rows' Newton steps (this "
        "weight) with the ordinary Newton value (the rest). Clamped to [0, 1]; 0: off; "
        "leaf_median=True acts as 1. Ignored when leaf_mad_clip > 0. Does nothing for "
        "\"multiclass\" without multi_output_tree."},
    OptionDoc{"leaf_mad_clip",
        "Robust leaf values: in each new leaf of at least 8 rows, the rows' Newton steps are "
        "clipped to the median +/- leaf_mad_clip robust standard deviations (1.4826 x MAD) before "
        "they are summed. Values below 0 count as 0 (off). Takes precedence over the other robust "
        "leaf options. Does nothing for \"multiclass\" without multi_output_tree."},
    OptionDoc{"leaf_adaptive_blend_kappa",
        "Robust leaf values: in each new leaf of at least 8 rows the Newton value moves toward the "
        "median of the rows' steps by the weight z^2 / (kappa^2 + z^2), z its distance from the "
        "median in robust standard deviations (smaller kappa: more median). Values below 0 count "
        "as 0 (off). Ignored when leaf_mad_clip, leaf_median or leaf_median_blend is set; "
        "overrides leaf_trim_pct. Does nothing for \"multiclass\" without multi_output_tree."},
    OptionDoc{"ordered_boost",
        "With subsample_rate < 1, each round's gradients are taken at a blend of each row's "
        "prediction and its estimate from the trees that did not sample it, and from 100 rows "
        "later trees are scaled down (to 0.25 at least) when that out-of-sample loss stalls. With "
        "or without subsampling, every new leaf is also shrunk by n / (n + k), n its rows (k = 2 "
        "\"regression\" and \"poisson\", 3 \"binary\" and \"rank\", 4 \"multiclass\")."},
    OptionDoc{"goss_top_rate",
        "Gradient-based sampling: each tree is fitted on this share of the rows with the largest "
        "g^2 / (h + lambda_reg) plus a random goss_other_rate share of the others, whose gradients "
        "and hessians are scaled by (1 - top) / other; it takes the place of subsample_rate. "
        "Clamped to [0, 0.99]; needs both rates > 0. Does nothing for \"multiclass\", in rounds of "
        "several trees (n_trees_per_round >= 2), with honest and with bagging_temperature > 0."},
    OptionDoc{"goss_other_rate",
        "Share of the remaining rows that gradient-based sampling draws at random for each tree, "
        "their gradients and hessians scaled by (1 - goss_top_rate) / goss_other_rate. Clamped to "
        "[0, 0.99]; needs both rates > 0 and has the limits of goss_top_rate."},
    OptionDoc{"keep_all_trees",
        "With an evaluation set and early_stopping_rounds > 0, keep every tree grown until "
        "training stopped instead of cutting the model back to its best round; best_round still "
        "reports the best tree count. Changes nothing without early stopping."},
    OptionDoc{"corrective_block_refit",
        "After training, divide the trees into corrective_blocks blocks of consecutive trees and "
        "fit one multiplier per block (ridge least squares for \"regression\", ridge logistic "
        "regression for \"binary\", pulled toward 1, within [-5, 5]), stored as tree weights; "
        "multipliers that the evaluation set or the corrective_audit_fraction audit does not "
        "confirm are dropped. Does nothing for \"poisson\", \"rank\", \"multiclass\", below 16 trees, "
        "with dart_rate > 0 and for models that keep jit_ltso_enabled features."},
    OptionDoc{"corrective_blocks",
        "Number of blocks of consecutive trees that corrective_block_refit gives a multiplier each "
        "(at most the tree count). 0 counts as 1; at most 256. Needs corrective_block_refit."},
    OptionDoc{"corrective_lambda",
        "Ridge strength of corrective_block_refit, relative to the blocks' summed curvature over "
        "the training rows; it pulls every multiplier toward 1, the plain sum, so small values let "
        "the multipliers follow the training rows closely. Values below 0 count as 0. Needs "
        "corrective_block_refit."},
    OptionDoc{"corrective_blend",
        "How far the multipliers of corrective_block_refit move from 1: each becomes 1 + "
        "corrective_blend x (fitted - 1). Clamped to [0, 1]; 0: no correction. Needs "
        "corrective_block_refit."},
    OptionDoc{"corrective_audit_fraction",
        "Above 0, corrective_block_refit first cross-validates its multipliers on the training "
        "rows in round(1 / fraction) folds (2 to 10) and keeps them only when they lower the "
        "held-out loss by more than a penalty per block; needs at least 80 rows and 24 a fold. "
        "Clamped to [0, 0.5]; 0: no audit (an evaluation set is checked either way). Needs "
        "corrective_block_refit."},
    OptionDoc{"leaf_eb",
        "Empirical-Bayes shrinkage: once the model holds leaf_eb_min_trees trees, every new tree "
        "is scaled by b / (1 + b), b being leaf_eb_scale times the variance of all node values of "
        "the trees so far (0.1 when b is 0). All tasks."},
    OptionDoc{"leaf_eb_min_trees",
        "Trees the model must hold before leaf_eb scales the new ones. At least 5 (smaller values "
        "become 5). Needs leaf_eb."},
    OptionDoc{"leaf_eb_scale",
        "Multiplier of the node-value variance b in leaf_eb's factor b / (1 + b): larger values "
        "shrink less. Values below 0 count as 0, which scales every tree by 0.1. Needs leaf_eb."},
    OptionDoc{"leaf_sibling_smooth",
        "Pulls the two leaves of every split whose children are both leaves toward each other: "
        "each moves leaf_sibling_smooth / 2 of the way to the other's value (leaf terms alike). "
        "Clamped to [0, 0.5]; 0: off. All tasks."},
    OptionDoc{"hierarchical_shrinkage",
        "Shrinks every node of each new tree toward its (already shrunk) parent by n / (n + c / (1 "
        "+ z)), with c this strength, n the node's rows and z its deviation from the parent in "
        "standard errors (at most 12): small, noisy nodes move most. Values below 0 count as 0 "
        "(off). All tasks."},
    OptionDoc{"multiclass_coupled_leaves",
        "\"multiclass\" with multi_output_tree, from 3 to 64 classes: score the tree's splits with "
        "the full K x K softmax hessian of the rows and give every node the K values of one joint "
        "Newton step, whose size newton_decrement_cap (or 1 when that is 0) caps. Does nothing "
        "otherwise."},
    OptionDoc{"class_weights",
        "Per-class weights of the loss. \"binary\": entries 0 and 1 weigh the rows of label 0 and 1 "
        "(gradients, hessians and the start score); an entry that is not > 0 counts as 1, a list "
        "of fewer than 2 entries does nothing. \"multiclass\": class c's rows weigh "
        "class_weights[c], used only when the list has exactly K entries. Does nothing for the "
        "other tasks."},
    OptionDoc{"adaptive_leaf_experts",
        "After a tree is grown, give each of its leaves of 2 rows or more the best small model its "
        "rows support: a linear ramp in up to two features' bin codes (with a pair term) or, with "
        "cat_lookup_smooth > 0, a lookup table over categories; with an evaluation set, a tree's "
        "lookups are kept only when they lower the evaluation loss. All tasks."},
    OptionDoc{"adaptive_cat_lookup_smooth",
        "Estimate the smoothing of each leaf lookup table from the spread of its cells (empirical "
        "Bayes, between max(cat_lookup_smooth / 4, 1) and min(250 x cat_lookup_smooth, 5000)) "
        "instead of using cat_lookup_smooth itself. Needs adaptive_leaf_experts and "
        "cat_lookup_smooth > 0; does nothing for the multi_output_tree trees of \"multiclass\"."},
    OptionDoc{"cat_offset_smooth",
        "\"binary\" only: after training, learn an additive margin offset per category of each "
        "categorical column, -G / (H + cat_offset_smooth) over its rows (within [-2, 2]), in "
        "cat_offset_passes passes; prediction adds them. Needs both options > 0 and cat_features; "
        "the categories must be whole numbers (ValueError). Values below 0 count as 0 (off)."},
    OptionDoc{"cat_offset_passes",
        "Passes of the category offsets of cat_offset_smooth, each adding to the last. At most 4; "
        "0: off, so set both options. \"binary\" only."},
    OptionDoc{"expert_leaf_admission",
        "\"regression\" and \"binary\": each round holds a hashed quarter of its rows out, grows the "
        "tree on the rest and gives a leaf a linear model in up to two numeric columns when the "
        "held-out rows show it lowers the loss clearly. Needs n_trees_per_round = 1 and a numeric "
        "column; does nothing with honest, leaf_linear, leaf_quadratic, leaf_correction > 0, "
        "cat_lookup_smooth > 0 or bagging_temperature > 0."},
    OptionDoc{"expert_min_leaf",
        "Fit rows a leaf needs before expert_leaf_admission tries a model on it, and that a "
        "round's fit part needs before the round holds rows out at all (12 held-out rows are "
        "needed too). Needs expert_leaf_admission."},
    OptionDoc{"newton_decrement_cap",
        "Above 0, caps the value of every node of each new tree at newton_decrement_cap / sqrt(H + "
        "lambda_reg), H the node's hessian sum (its leaf terms and lookups scaled alike); with "
        "multiclass_coupled_leaves it also caps the joint class step (at 1 when 0). Values below 0 "
        "count as 0 (off). All tasks."},
    OptionDoc{"lookahead_alpha",
        "Depth-wise trees rank each node's candidate splits by ln(gain + 1) plus lookahead_alpha "
        "times a bonus for the best split one level below, instead of by gain alone. Clamped to "
        "[0, 2]; 0: off. Does nothing for \"leafwise\", \"trunk1_balanced\" and \"oblivious\", for "
        "multi_output_tree trees and in the arbitrated \"depthwise\" trees of categorical fits."},
    OptionDoc{"sign_confidence_gamma",
        "\"binary\" only: scales each leaf of a new tree by c^gamma, c being the share by which the "
        "majority gradient sign outnumbers the other among the training rows reaching it (1: all "
        "agree, 0: evenly split), so leaves whose rows disagree in direction shrink toward 0. Clamped "
        "to [0, 5]; 0: off."},
    OptionDoc{"soft_predict_bandwidth",
        "Above 0, predict() routes each row softly through every numeric split: a logistic weight "
        "of width bandwidth times the column's mean bin width sends it partly to both children "
        "(lookups, pair and quadratic leaf terms are then not used). Clamped to [0, 5] "
        "(set_soft_predict_bandwidth takes up to 10); the other prediction methods ignore it. A "
        "fit with soft_leaf_bandwidth set overwrites it."},
    OptionDoc{"soft_leaf_bandwidth",
        "After training, refit every leaf for soft routing at this bandwidth and set "
        "soft_predict_bandwidth to it. > 0: that bandwidth, kept with an evaluation set only when "
        "its loss there beats hard routing (without one, held-out log-loss was measured at 1.21 x "
        "plain); < 0: the best of 0.3, 0.5, 0.8, 1.2 on the evaluation set, nothing without one. "
        "Clamped to [-1, 5]. \"regression\" and \"binary\" only; nothing when the fit added engineered "
        "columns."},
    OptionDoc{"soft_leaf_passes",
        "Backfitting passes of the soft-routing leaf refit of soft_leaf_bandwidth. 0 counts as 1; "
        "at most 6. Needs soft_leaf_bandwidth != 0."},
    OptionDoc{"leaf_var_shrink",
        "Discounts a split's gain by how noisy its children's gradients are: each side's term is "
        "weighted by its reliability min(mean^2 / (variance / n + mean^2), 1)^leaf_var_shrink, so "
        "splits into noisy children win less. Clamped to [0, 5]; 0: off. Does nothing for "
        "\"multiclass\" and in the arbitrated \"depthwise\" trees of categorical fits."},
    OptionDoc{"jensen_train_temp",
        "\"multiclass\" only: temperature of the softmax that turns the class scores into the "
        "probabilities the gradients are taken at (scores divided by it); above 1 flattens them. "
        "Clamped to [0.5, 5]. Prediction is unaffected."},
    OptionDoc{"jit_catpair_enabled",
        "Offer nodes a split on a pair of categorical columns: the jit_catpair_top_k best "
        "categorical columns of the node are paired, each one's categories grouped into "
        "jit_catpair_k_buckets buckets, and the cells sent left or right. Needs two categorical "
        "columns. Does nothing with grow_policy \"oblivious\" (but for the multi_output_tree trees "
        "of \"multiclass\") and in arbitrated \"depthwise\" trees."},
    OptionDoc{"jit_catpair_top_k",
        "How many of a node's best categorical columns are paired (every pair among them) for a "
        "categorical-pair split. At least 2. Needs jit_catpair_enabled."},
    OptionDoc{"jit_catpair_k_buckets",
        "Buckets each column's categories are grouped into, by their own ordering, for a "
        "categorical-pair split, so a pair has at most k x k cells. Clamped to [2, 8]. Needs "
        "jit_catpair_enabled."},
    OptionDoc{"jit_catpair_min_node_rows",
        "Smallest node, in rows, searched for a categorical-pair split. At least 16. Needs "
        "jit_catpair_enabled."},
    OptionDoc{"jit_catpair_max_node_depth",
        "Deepest node searched for a categorical-pair split (the root is 0, so 0 searches the root "
        "only). Needs jit_catpair_enabled."},
    OptionDoc{"jit_catpair_gain_margin",
        "A categorical-pair split replaces the node's best split only when its gain exceeds this "
        "factor times that split's (and that split is not oblique). At least 1. Needs "
        "jit_catpair_enabled."},
    OptionDoc{"jit_ltso_enabled",
        "\"regression\" and \"binary\" with a numeric column among two or more: before training, "
        "search synthesized features of the raw columns (hinges, ratios, differences, gated "
        "values, sign products, per-category means and spreads) and keep the few (3, or 1 with a "
        "categorical column) that improve a one-split fit on the evaluation set, or on a hashed "
        "fifth of the training rows without one; prediction rebuilds them from the raw rows. "
        "fit_binned refuses it (ValueError). See Environment."},
};
// clang-format on

static_assert(kOptionDocs.size() == kModelOptions.size(), "one entry per option");
static_assert(
    [] {
      for (std::size_t i = 0; i < kOptionDocs.size(); ++i)
        if (kOptionDocs[i].name != kModelOptions[i].name) return false;
      return true;
    }(),
    "the entries name the options in signature order");

// The QUORVEL_* environment variables read by training, as the reference lists them after the options.
inline constexpr std::string_view kEnvironmentDoc =
    "Read by training at every fit (QUORVEL_SPARSE_BLOCKS once per process); a value that is not "
    "valid UTF-8 counts as unset.\n"
    "QUORVEL_LTSO_NUMERIC_MAX_ACCEPT: how many synthesized features jit_ltso_enabled may keep when "
    "every column is numeric (default 3; 0 keeps none). Anything but an unsigned decimal integer "
    "(an optional leading \"+\") counts as unset.\n"
    "QUORVEL_LTSO_MIXED_MAX_ACCEPT: the same when a column is categorical (default 1; parsed "
    "alike).\n"
    "QUORVEL_LTSO_DEBUG: exactly \"1\" reports the synthesized-feature search on standard error "
    "(default off; any other value: off).\n"
    "QUORVEL_LTSO_ALLOW_NO_EVAL: exactly \"1\" lets the search run on all training rows when it has "
    "no evaluation rows (no evaluation set and too few rows for a hashed hold-out, under about "
    "160); otherwise nothing is searched then (default off).\n"
    "QUORVEL_LTSO_WALSH: \"0\", \"false\" or \"off\" (any case) drops the sign-product candidates from "
    "the search (default on; any other value: on).\n"
    "QUORVEL_LTSO_WALSH_ONLY: any value but \"0\", \"false\" or \"off\" (any case), the empty one "
    "included, searches sign products only (default off).\n"
    "QUORVEL_LTSO_WALSH_PAIR_BEAM: how many sign products of two columns are tried (default 32; 0 "
    "counts as 1; parsed as the MAX_ACCEPT variables).\n"
    "QUORVEL_LTSO_WALSH_TRIPLE_BEAM: how many sign products of three columns are tried (default "
    "16; 0: none; parsed alike).\n"
    "QUORVEL_LTSO_WALSH_NULL_MULT: with WALSH_ONLY, the factor on the chance-level evaluation gain "
    "a candidate must beat (default 2.5; floored at 1, \"nan\" gives 1; a value that is not a plain "
    "decimal number counts as unset).\n"
    "QUORVEL_LTSO_WALSH_MAX_ACCEPT: with WALSH_ONLY, how many sign products may be kept (default "
    "1; 0 counts as 1; parsed as the MAX_ACCEPT variables).\n"
    "QUORVEL_SPARSE_BLOCKS: any value but \"0\" or \"false\" (any case), the empty one included, "
    "builds the histograms of mostly-missing columns from their non-missing cells, a speed switch "
    "(default off).\n"
    "QRV_DEBUG_FOB: when set, \"multiclass\" fits print fold-ordering diagnostics (\"[fob-debug] "
    "...\") on standard error.\n";

// "Parameters\n----------\n<name> : <type>, default <default>\n    <text>..." for every option in
// signature order (numpydoc), then the environment variables: the tail of the class docstring.
std::string options_reference();

}  // namespace quorvel::python
