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
        "Shrinks the gain of every split on a categorical column by a penalty that grows with the log "
        "of the number of cut points the category search tried, so a column of many levels must "
        "explain more to win a split. Negative values count as 0 (off). Does nothing without "
        "categorical columns (cat_features)."},
    OptionDoc{"split_contrast_penalty",
        "Scores a split 0 unless the squared difference of its two children's Newton values, divided "
        "by its variance, exceeds split_contrast_penalty times max(1, ln(columns * cut points "
        "scanned)), and shrinks the gain of the splits above that bar (those on engineered columns "
        "further). Negative values count as 0 (off). Acts for every task and grow policy."},
    OptionDoc{"signal_gate",
        "Permutation test of each split: the node's search runs again on shuffled gradients, and the "
        "split is refused (the node stays a leaf; an \"oblivious\" tree stops growing) when signal_gate "
        "times that null gain exceeds the real gain. 1 is a plain test, larger values are stricter; "
        "nodes of fewer than 16 rows are not tested. Negative values count as 0 (off)."},
    OptionDoc{"supervised_bins",
        "Bins the numeric columns finer first (up to 4 times the final bin count, at most 512) and "
        "then merges adjacent bins back to the final count, choosing the merges that best separate "
        "the training target; categorical columns are left as they are. No effect when the finer "
        "count would not exceed the final one (65 rows or fewer at the default num_bins) and under "
        "fit_binned, which keeps the dataset's bins."},
    OptionDoc{"fold_ordered",
        "2 or more: the trees choose their splits on gradients of out-of-fold predictions over that "
        "many folds (1 counts as 2, above 16 as 16), while leaf values and predictions come from the "
        "training scores. 0: off. Off also below 4 * fold_ordered rows, with dart_rate, ncl_lambda or "
        "ordered boosting, and for \"multiclass\" with multi_output_tree or multiclass_pair_sequence."},
    OptionDoc{"cat_fold_evidence",
        "Adds numeric columns of out-of-fold target evidence (smoothed label means; class shares for "
        "\"multiclass\") for the categorical columns and their best pairs, triples and quadruples (the "
        "cfe_ options), saved in the model and rebuilt from the raw columns at prediction. Needs "
        "cat_features and 40 rows or more; fit_binned refuses it (ValueError)."},
    OptionDoc{"cfe_max_pairs",
        "The most pairs of categorical columns (drawn from the 12 with the strongest evidence) that "
        "get an evidence column of their own under cat_fold_evidence; only pairs whose evidence "
        "scores above 0 are kept. 0: no pairs; at most 64 (larger values become 64). Does nothing "
        "without cat_fold_evidence."},
    OptionDoc{"cfe_max_triples",
        "As cfe_max_pairs, for triples of categorical columns drawn from the 6 with the strongest "
        "evidence (needs 3 such columns). 0: no triples; at most 64. Does nothing without "
        "cat_fold_evidence."},
    OptionDoc{"cfe_max_quads",
        "As cfe_max_pairs, for quadruples of categorical columns drawn from the 6 with the strongest "
        "evidence (needs 4 such columns). 0: no quadruples; at most 64. Does nothing without "
        "cat_fold_evidence."},
    OptionDoc{"cfe_smooth",
        "Smoothing of the cat_fold_evidence columns: a category's label mean is pulled toward the "
        "overall mean as if cfe_smooth more rows held the overall mean, so rare categories and "
        "combinations say less. Floored at 1e-6. Does nothing without cat_fold_evidence."},
    OptionDoc{"cfe_demote_raw",
        "Under cat_fold_evidence, once evidence columns were fitted, reduces every raw categorical "
        "column of more than cfe_demote_min_card levels to a single bin, so the trees split on its "
        "evidence instead of its levels; False keeps the raw columns as they are. Does nothing "
        "without cat_fold_evidence."},
    OptionDoc{"cfe_demote_min_card",
        "The level count (category bins) above which cfe_demote_raw reduces a raw categorical column "
        "to one bin. At least 2 (smaller values become 2). Does nothing without cat_fold_evidence and "
        "cfe_demote_raw."},
    OptionDoc{"self_score_splits",
        "Adds each row's running prediction as a column the trees may split on; prediction follows "
        "such splits on the row's running score. Only \"regression\", \"binary\" and \"rank\", \"depthwise\" "
        "trees and no categorical column; off with dart_rate, refine_every, n_refine, n_leaf_splits, "
        "leaf_linear, adaptive_leaf_experts, cat_lookup_smooth, sparse_oblique_splits, "
        "interval_splits, sign_confidence_gamma or ordered boosting."},
    OptionDoc{"hetero_trees",
        "In rounds of 3 or more side-by-side trees, the members take turns: a \"depthwise\" tree, an "
        "\"oblivious\" tree one level shallower with twice lambda_reg (\"depthwise\" under monotone "
        "constraints), and a \"depthwise\" extra-trees tree one level deeper with half lambda_reg. Does "
        "nothing in rounds of ncl_lambda or bagging_temperature, and for \"multiclass\" without "
        "multi_output_tree."},
    OptionDoc{"dart_rate",
        "DART: every round drops each earlier tree with this probability and fits the new trees "
        "against the rest; with k trees dropped, the new trees weigh 1/(k+1) and the dropped ones are "
        "scaled by k/(k+1), weights that prediction and early stopping use. Clamped to [0, 0.9]; 0: "
        "off. Does nothing for \"multiclass\"; turns off fold_ordered, self_score_splits and "
        "corrective_block_refit."},
    OptionDoc{"max_delta_step",
        "Clamps every tree's leaf values to [-max_delta_step, max_delta_step] before the learning "
        "rate scales them, so one tree moves a score by at most learning_rate * max_delta_step (leaf "
        "linear terms and lookups are not clamped). Negative values count as 0 (off). Acts for every "
        "task."},
    OptionDoc{"main_effect_interval",
        "Every main_effect_interval-th round grows its first tree on one column alone: the column "
        "whose split signal on the round's gradients clearly leads the others (no such tree when none "
        "does), \"depthwise\" at main_effect_depth whatever grow_policy says. 0: off. Does nothing with "
        "cyclic_features."},
    OptionDoc{"main_effect_depth",
        "Depth of the one-column trees of main_effect_interval, at most max_depth. 0 counts as 1; at "
        "most 4 (larger values become 4). Does nothing without main_effect_interval."},
    OptionDoc{"cyclic_features",
        "Each round grows one tree per column (or cyclic_max_features_per_round trees), each allowed "
        "to split on a single column, taking the columns in turn (in order of signal with "
        "adaptive_cyclic_order); the round's trees share its step. Replaces column sampling and "
        "main_effect_interval. Does nothing for \"multiclass\"."},
    OptionDoc{"cyclic_max_features_per_round",
        "With cyclic_features, the number of one-column trees a round grows, the next round going on "
        "with the next columns; 0, or more than the column count, means every column. Does nothing "
        "without cyclic_features."},
    OptionDoc{"auto_interactions",
        "Adds product columns of pairs of numeric columns: pairs that small probe trees split on one "
        "below the other, and pairs whose product correlates with the labels better than either "
        "factor; at most max_interaction_features of them, rebuilt from the raw columns at "
        "prediction. Needs 2 or more numeric columns; fit_binned refuses it (ValueError)."},
    OptionDoc{"auto_cat_interactions",
        "Adds hashed crosses of pairs of categorical columns that small probe trees split on one "
        "below the other, at most min(max_interaction_features, 8) of them, rebuilt from the raw "
        "columns at prediction. Needs 2 or more categorical columns; does nothing for \"regression\" "
        "and \"poisson\"; fit_binned refuses it (ValueError)."},
    OptionDoc{"max_interaction_features",
        "The most pair columns auto_interactions adds (the categorical crosses of "
        "auto_cat_interactions: at most 8 whatever this says); 0 means 10. Does nothing without "
        "auto_interactions or auto_cat_interactions."},
    OptionDoc{"lambda_schedule",
        "Raises lambda_reg over the rounds: round r of n (from 0) uses lambda_reg * (1 + "
        "lambda_schedule * r / (n - 1)), so later trees are shrunk harder. Negative values count as 0 "
        "(off); needs 2 or more rounds. Does nothing for \"multiclass\"."},
    OptionDoc{"use_bootstrap",
        "Draws each tree's rows with replacement (n_rows * subsample_rate draws, so some rows appear "
        "several times and others not at all) instead of without; acts even at subsample_rate 1. "
        "Gradient-based sampling (goss_top_rate, goss_other_rate) replaces it where it applies."},
    OptionDoc{"extra_trees",
        "Randomised splits: each node tries at most three random thresholds per column (three random "
        "cut points along a smoothed category order for categorical columns) instead of scanning them "
        "all, and keeps the best. Turns off sparse_oblique_splits and complement_debias_mode; does "
        "nothing for the multi_output_tree trees of \"multiclass\"."},
    OptionDoc{"label_smooth",
        "\"multiclass\" only: trains toward the smoothed class targets (1 - label_smooth) * one-hot + "
        "label_smooth / K instead of the one-hot labels, which keeps class scores from growing "
        "without bound on separable classes. Clamped to [0, 0.5]. Other tasks ignore it (\"binary\" "
        "predictions at 0.5 are bit-identical to 0)."},
    OptionDoc{"multi_output_tree",
        "\"multiclass\" only: each tree of a round is grown once from the gradients of all K classes "
        "and stored as K class trees that share its splits, each with its own leaf values. Under it "
        "grow_policy \"leafwise\" and \"trunk1_balanced\", max_leaves, extra_trees, sparse_oblique_splits "
        "and fold_ordered do nothing, and monotone_constraints are refused. Other tasks ignore it."},
    OptionDoc{"multiclass_pair_sequence",
        "\"multiclass\" with n_trees_per_round 1: every round grows one tree for the two classes the "
        "model confuses most, adding its output to the first class and subtracting it from the second "
        "(stored as K trees, so tree t still serves class t mod K). Does nothing with "
        "multi_output_tree or honest, and for other tasks."},
    OptionDoc{"complement_debias_mode",
        "With honest: 1, 2 or 3 has each \"depthwise\" tree choose its splits by the geometric mean "
        "(1), the minimum (2) or the mean (3) of a split's gain on the fitting rows and on the "
        "held-out rows; 0: off; above 3 counts as 3. Does nothing without honest, under the other "
        "grow policies, with extra_trees and for \"multiclass\"."},
    OptionDoc{"phase_schedule",
        "Tree depth by phase of training: comma-separated \"fraction:depth\" entries, e.g. "
        "\"0.3:2,0.7:4\"; round r of n (from 1) takes the depth of the first entry whose fraction is at "
        "least r/n (\"full\" means max_depth), and rounds after the last fraction take max_depth. "
        "Empty: off. Does nothing for \"multiclass\"."},
    OptionDoc{"ncl_lambda",
        "Negative correlation in rounds of several trees: the members grow one after another, each on "
        "gradients that count the earlier members' output against it (blended by ncl_lambda, at most "
        "1, toward the ensemble's; \"multiclass\": raised by ncl_lambda times that output). Outside "
        "\"multiclass\" a round has at most floor(sqrt(n_eff / 2)) members, n_eff the effective number "
        "of columns with split signal: below 8 such columns every round grows a single tree. Negative "
        "values count as 0 (off)."},
    OptionDoc{"adaptive_cyclic_order",
        "With cyclic_features, each round takes the columns in order of their split signal on the "
        "round's gradients, strongest first, instead of in fixed rotation. Does nothing without "
        "cyclic_features and for \"multiclass\"."},
    OptionDoc{"cyclic_partner_features",
        "With cyclic_features, a cyclic tree of depth 2 or more may also split on the numeric column "
        "whose interaction with its own column (on a cyclic_partner_bins grid) gains most, if more "
        "than cyclic_partner_min_pressure_ratio times that column's signal; the root splits on its "
        "own column. Categorical columns take no partner. Does nothing without cyclic_features and "
        "for \"multiclass\"."},
    OptionDoc{"cyclic_partner_min_pressure_ratio",
        "The bar for a partner of cyclic_partner_features: its interaction gain must exceed this "
        "times the cyclic column's own split signal. Clamped to [0, 10]; 0 takes the best partner "
        "with any positive interaction gain. Does nothing without cyclic_partner_features."},
    OptionDoc{"cyclic_partner_bins",
        "The cells per column of the grid on which cyclic_partner_features measures a pair's "
        "interaction. Clamped to [2, 32]. Does nothing without cyclic_partner_features."},
    OptionDoc{"cyclic_feature_reuse",
        "With cyclic_features and adaptive_cyclic_order, each round grows cyclic_revisit_trees more "
        "one-column trees after its pass over the columns, each on the column of strongest signal, "
        "discounted by the times the round revisited it before. Does nothing without both options and "
        "for \"multiclass\"."},
    OptionDoc{"cyclic_revisit_trees",
        "The number of revisiting trees cyclic_feature_reuse adds to each round, at most 16; 0 means "
        "n_trees_per_round. Does nothing without cyclic_features, adaptive_cyclic_order and "
        "cyclic_feature_reuse."},
    OptionDoc{"adaptive_root_anchor",
        "In rounds of ncl_lambda, roots each member's tree on the column of strongest split signal on "
        "its gradients, discounted by the times the column anchored an earlier member, so the members "
        "lean on different columns. Does nothing without ncl_lambda > 0 and rounds of 2 or more "
        "members, with cyclic_features and for \"multiclass\"."},
    OptionDoc{"sparse_oblique_splits",
        "Lets a node of 16 rows or more split on a weighted sum of two numeric columns' bin codes "
        "when that beats its best one-column split (pairs from the node's four strongest columns; "
        "never a monotone-constrained column). Does nothing for \"oblivious\" trees, with extra_trees, "
        "in main-effect trees and for the multi_output_tree trees of \"multiclass\"."},
    OptionDoc{"interval_splits",
        "Lets a split send one contiguous range of a numeric column's bins one way and the bins "
        "around it the other (a bump no threshold isolates), when that gains 1.5 times the best "
        "threshold split. At the root of \"depthwise\" and \"adaptive\" trees, at every node of "
        "\"leafwise\" and \"trunk1_balanced\" ones; never in \"oblivious\" or multi_output_tree trees, nor "
        "on categorical or monotone-constrained columns."},
    OptionDoc{"adam_beta2",
        "Adam-style scaling: each row keeps a running mean of its squared gradient (decay "
        "adam_beta2), and its gradient and hessian are multiplied by the root of the mean over rows "
        "of those averages divided by (adam_eps + the root of its own), so rows with persistently "
        "large gradients weigh less. Clamped to [0, 0.9999]; 0: off. Does nothing for \"multiclass\"."},
    OptionDoc{"adam_eps",
        "The constant added to each row's root mean squared gradient in the scaling of adam_beta2; "
        "larger values damp the scaling. Floored at 1e-12. Does nothing without adam_beta2 > 0."},
    OptionDoc{"ortho_alpha",
        "From the second round on, subtracts from each row's gradient ortho_alpha / k times the mean "
        "gradient of the leaf it reaches in each of the previous round's k trees, so the new trees "
        "look for what the last round left. Clamped to [0, 2]; 0: off. Does nothing for \"multiclass\"."},
    OptionDoc{"split_criterion",
        "What \"depthwise\" trees choose their splits on: \"newton\" (the gradients and hessians), \"rank\" "
        "(the centred ranks of the gradients), \"sign\" (their signs) or \"auc\" (\"binary\": each label "
        "minus the mean label; other tasks: the gradients); other than \"newton\", the leaf values are "
        "then refitted by a Newton step. Does nothing under other grow policies and for \"multiclass\"."},
    OptionDoc{"rank_mix_alpha",
        "\"binary\" only: trains on alpha times a pairwise ranking loss (the logistic loss of every "
        "positive-negative pair's score difference over rank_pair_temperature) plus (1 - alpha) times "
        "log-loss, for a better ranking (AUC). Clamped to [0, 1]; 0: off. Other tasks ignore it."},
    OptionDoc{"rank_mix_start_frac",
        "With rank_mix_alpha, the share of the rounds trained on log-loss alone before the ranking "
        "term starts (0.5: only the second half of the rounds mix it in). Clamped to [0, 1]. Does "
        "nothing without rank_mix_alpha > 0 and outside \"binary\"."},
    OptionDoc{"rank_pair_temperature",
        "Temperature of the pairwise term of rank_mix_alpha: each pair's score difference is divided "
        "by it, so smaller values concentrate the term on pairs that are misordered or nearly tied. "
        "Clamped to [0.05, 20]. Does nothing without rank_mix_alpha > 0 and outside \"binary\"."},
    OptionDoc{"binary_focus_gamma",
        "\"binary\" only: focal weighting: each row's gradient and hessian are multiplied by "
        "(2q)^binary_focus_gamma, q being the predicted probability of the wrong label, so rows "
        "already predicted well weigh less and misclassified ones more (binary_focus_end_frac ends it "
        "early). Clamped to [0, 4]; 0: off. Other tasks ignore it."},
    OptionDoc{"binary_focus_end_frac",
        ""},
    OptionDoc{"residual_focus_alpha",
        ""},
    OptionDoc{"residual_focus_max_scale",
        ""},
    OptionDoc{"residual_focus_mode",
        ""},
    OptionDoc{"residual_focus_hessian_mode",
        ""},
    OptionDoc{"residual_focus_redescend_tau",
        ""},
    OptionDoc{"feature_view_groups",
        ""},
    OptionDoc{"leaf_trim_pct",
        ""},
    OptionDoc{"leaf_median",
        ""},
    OptionDoc{"leaf_median_blend",
        ""},
    OptionDoc{"leaf_mad_clip",
        ""},
    OptionDoc{"leaf_adaptive_blend_kappa",
        ""},
    OptionDoc{"ordered_boost",
        ""},
    OptionDoc{"goss_top_rate",
        ""},
    OptionDoc{"goss_other_rate",
        ""},
    OptionDoc{"keep_all_trees",
        ""},
    OptionDoc{"corrective_block_refit",
        ""},
    OptionDoc{"corrective_blocks",
        ""},
    OptionDoc{"corrective_lambda",
        ""},
    OptionDoc{"corrective_blend",
        ""},
    OptionDoc{"corrective_audit_fraction",
        ""},
    OptionDoc{"leaf_eb",
        ""},
    OptionDoc{"leaf_eb_min_trees",
        ""},
    OptionDoc{"leaf_eb_scale",
        ""},
    OptionDoc{"leaf_sibling_smooth",
        ""},
    OptionDoc{"hierarchical_shrinkage",
        ""},
    OptionDoc{"multiclass_coupled_leaves",
        ""},
    OptionDoc{"class_weights",
        ""},
    OptionDoc{"adaptive_leaf_experts",
        ""},
    OptionDoc{"adaptive_cat_lookup_smooth",
        ""},
    OptionDoc{"cat_offset_smooth",
        ""},
    OptionDoc{"cat_offset_passes",
        ""},
    OptionDoc{"expert_leaf_admission",
        ""},
    OptionDoc{"expert_min_leaf",
        ""},
    OptionDoc{"newton_decrement_cap",
        ""},
    OptionDoc{"lookahead_alpha",
        ""},
    OptionDoc{"sign_confidence_gamma",
        ""},
    OptionDoc{"soft_predict_bandwidth",
        ""},
    OptionDoc{"soft_leaf_bandwidth",
        ""},
    OptionDoc{"soft_leaf_passes",
        ""},
    OptionDoc{"leaf_var_shrink",
        ""},
    OptionDoc{"jensen_train_temp",
        ""},
    OptionDoc{"jit_catpair_enabled",
        ""},
    OptionDoc{"jit_catpair_top_k",
        ""},
    OptionDoc{"jit_catpair_k_buckets",
        ""},
    OptionDoc{"jit_catpair_min_node_rows",
        ""},
    OptionDoc{"jit_catpair_max_node_depth",
        ""},
    OptionDoc{"jit_catpair_gain_margin",
        ""},
    OptionDoc{"jit_ltso_enabled",
        ""},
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
inline constexpr std::string_view kEnvironmentDoc = "";

// "Parameters\n----------\n<name> : <type>, default <default>\n    <text>..." for every option in
// signature order (numpydoc), then the environment variables: the tail of the class docstring.
std::string options_reference();

}  // namespace quorvel::python
