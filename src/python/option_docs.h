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
        "Shrinkage of every tree: each round adds learning_rate times its trees' outputs to the "
        "scores. At most 1000 in magnitude (ValueError beyond); a negative value is accepted but "
        "steps away from the fit."},
    OptionDoc{"max_depth",
        "Depth limit of every tree (the root is depth 0; phase_schedule may set another for some "
        "rounds). 0 gives one-leaf trees, a constant model, under every grow_policy, even "
        "\"leafwise\" with max_leaves set: it does not mean \"no limit\". With max_leaves 0 it also "
        "sets the leaf limit of \"leafwise\" and \"trunk1_balanced\" trees to 2**max_depth."},
    OptionDoc{"subsample_rate",
        "Share of the training rows each tree is fitted on, drawn anew for every tree (without "
        "replacement, or with it under use_bootstrap). 1 or more: all rows; 0 or below: every tree "
        "is empty and the model stays at its start score. Gradient-based sampling (goss_top_rate and "
        "goss_other_rate both > 0) takes its place in rounds of one tree."},
    OptionDoc{"base_score",
        "Start score of every row, kept only for \"rank\". The other tasks start from their labels "
        "and overwrite it at fit: \"regression\" with the (weighted) label mean, \"binary\" with the "
        "logit of the positive rate, \"poisson\" with the log of the label mean; \"multiclass\" "
        "starts each class from its log frequency. An init_score given to fit replaces the start "
        "score."},
    OptionDoc{"vertical_init",
        "\"regression\" and \"binary\" only: start every row from an additive prior of one step "
        "function per numeric column (categorical columns take no part), fitted by "
        "vertical_init_cycles backfitting cycles before the first tree; it is saved in the model and "
        "added back at prediction. Does nothing for the other tasks and when fit is given an "
        "init_score."},
    OptionDoc{"vertical_init_cycles",
        "Backfitting cycles over the columns when fitting the vertical_init prior, taken in [1, 8] "
        "(0 counts as 1, more than 8 as 8). Does nothing without vertical_init."},
    OptionDoc{"lambda_reg",
        "L2 weight on leaf values: a leaf's value is about -G / (H + lambda_reg) for its gradient "
        "sum G and hessian sum H, and every split gain is computed with it, so larger values give "
        "smaller, smoother steps. At least 0 (ValueError below); lambda_schedule raises it over the "
        "rounds."},
    OptionDoc{"gamma",
        "Charge on every split: a split is made only when its loss reduction exceeds gamma, so "
        "larger values give smaller trees. It also raises the threshold of the pruning after "
        "n_refine. At least 0 (ValueError below)."},
    OptionDoc{"min_child_weight",
        "Smallest hessian sum a child of a split may have (the row count for \"regression\", the sum "
        "of p(1 - p) for \"binary\"); a node below it is not split. 0 or below: any non-empty child."},
    OptionDoc{"colsample_bytree",
        "Share of the features each tree may split on, drawn anew for every tree (at least one "
        "feature). 1 or more: every feature."},
    OptionDoc{"task",
        "The loss: \"regression\" (squared error, or Huber with huber_delta), \"binary\" (log-loss "
        "on labels in [0, 1]; predictions are log-odds margins), \"poisson\" (log link, non-negative "
        "labels; predict returns exp(score)), \"rank\" (logistic loss of rows labelled above 0.5 "
        "against rows at or below it), \"multiclass\" (softmax over K = 1 + the largest label "
        "classes; predict returns K scores per row). Any other value: ValueError."},
    OptionDoc{"num_bins",
        "Histogram bins per numeric column; a fit uses min(num_bins, max(32, rows // 4)), so under "
        "132 rows at most 32. 0 or 1 leave the numeric columns nothing to split on (categorical "
        "columns keep their levels). fit_binned requires it to equal the QuorvelDataset's num_bins."},
    OptionDoc{"seed",
        "Seed of every random choice of a fit (row and column samples, split noise, shuffles, DART): "
        "the same seed, data and options give the same model whatever the thread count. None means "
        "0."},
    OptionDoc{"grow_policy",
        "How trees grow: \"depthwise\" (every node down to max_depth), \"leafwise\" (the most "
        "valuable leaf first, up to max_leaves leaves), \"trunk1_balanced\" (leaf-wise, preferring "
        "splits that divide a node evenly; it differs from \"leafwise\" only when the leaf limit "
        "stops the tree), \"oblivious\" (every level splits all its nodes by one rule), \"adaptive\" "
        "(depth-wise, with a split admission that adapts along each path). Any other value: "
        "ValueError. \"leafwise\" and \"trunk1_balanced\" do nothing for the multi_output_tree trees "
        "of \"multiclass\"."},
    OptionDoc{"max_leaves",
        "Leaf limit of \"leafwise\" and \"trunk1_balanced\" trees (max_depth still applies); 0: "
        "2**max_depth. Does nothing under the other grow policies and for the multi_output_tree "
        "trees of \"multiclass\"."},
    OptionDoc{"n_refine",
        "Backfitting passes after training: each moves every tree's leaves toward their re-solve "
        "against the rest of the ensemble (damped by learning_rate and refine_alpha, shared among "
        "the passes); then splits that no longer pay are pruned, by a bar that rises with gamma and "
        "split_pessimism. Also fits the leaf_linear terms. 0: off; at most 100 (ValueError beyond)."},
    OptionDoc{"n_leaf_splits",
        "Re-split passes after training (before n_refine): each splits every leaf of every tree once "
        "more where that pays on the training rows and re-solves the trees. It fits the training "
        "rows harder and can overfit: on 2,000 noisy rows one pass raised held-out loss by 37-86 % "
        "and two passes to 1.36-1.86 times plain, across the tasks. Keep it small and check it on an "
        "evaluation set. 0: off; at most 32 (ValueError beyond)."},
    OptionDoc{"refine_every",
        "Every refine_every rounds during training, each tree in turn takes a step (refine_alpha) of "
        "its leaves toward their re-solve at the current predictions. 0: never."},
    OptionDoc{"early_stopping_rounds",
        "Stop when the evaluation loss (eval_metric) has not improved for this many rounds, and cut "
        "the model back to the trees of the best round (unless keep_all_trees). 0: neither. Does "
        "nothing without an evaluation set (eval_x and eval_y, or the QuorvelDataset's for "
        "fit_binned)."},
    OptionDoc{"eval_metric",
        "Evaluation loss for early stopping, the progress lines and the choices the passes make on "
        "the evaluation set. \"auto\": the task's loss (log-loss for \"binary\", \"rank\" and "
        "\"multiclass\", mean Poisson deviance for \"poisson\", mean squared error for "
        "\"regression\"). \"auc\", \"1-auc\" or \"roc_auc\" (in any letter case): 1 - AUC for "
        "\"binary\" and \"rank\", and the same as \"auto\" for the other tasks. Any other value: "
        "ValueError."},
    OptionDoc{"verbose",
        "v > 0: with an evaluation set, print a progress line (round, evaluation loss, best loss, "
        "best tree count) to standard error in the first round, every v-th round and when training "
        "stops early. 0, or no evaluation set: silent."},
    OptionDoc{"l1_reg",
        "L1 threshold on leaf values: a leaf's gradient sum is pulled toward 0 by l1_reg before its "
        "value is solved, so leaves of weak signal become 0. 0 or below: off. Does nothing for "
        "\"multiclass\" with \"depthwise\" or \"adaptive\" trees or with multi_output_tree (its "
        "per-class \"leafwise\", \"trunk1_balanced\" and \"oblivious\" trees use it)."},
    OptionDoc{"refine_alpha",
        "Damping of the refits: each n_refine pass moves a tree by learning_rate * refine_alpha "
        "shared among the passes, each refine_every refit by refine_alpha of its step, and the "
        "\"multiclass\" n_leaf_splits passes use it too. 0 leaves the trees as they are; values "
        "above 1 count as 1, except in the \"multiclass\" n_refine passes, which take them as given. "
        "At least 0 (ValueError below). Does nothing without those passes."},
    OptionDoc{"honest",
        "Each tree chooses its splits on part of its rows and estimates its leaf values on the rest "
        "(honest_fraction of them, or the rows outside its sample when honest_fraction <= 0 and "
        "subsample_rate < 1), so leaf values are not fitted to the noise the splits chose. Turns "
        "gradient-based sampling and stein_leaves off."},
    OptionDoc{"honest_fraction",
        "Share of each tree's rows held out for its leaf values under honest, taken in [0.1, 0.9]. 0 "
        "or below with subsample_rate < 1: the rows outside the tree's sample instead (with "
        "subsample_rate 1 it counts as 0.1). Does nothing without honest."},
    OptionDoc{"honest_arbitration",
        "With honest, the held-out rows also vet every split of \"depthwise\" and \"adaptive\" "
        "trees. Does nothing without honest, under the other grow policies and for \"multiclass\"."},
    OptionDoc{"feature_gain_prior",
        "One weight per feature: the split search compares w[f] * gain when choosing a node's best "
        "split, so a weight above 1 favours a column and below 1 holds it back (features beyond the "
        "list weigh 1; [] is off). \"depthwise\" and \"adaptive\" trees of single-output tasks only: "
        "does nothing under the other grow policies and for \"multiclass\"."},
    OptionDoc{"thermal",
        "> 0 replaces random_strength by a split noise that fades with a node's rows n and depth d: "
        "min(thermal * sqrt(2 ln(64 K)) * thermal_depth_gamma**d / n**thermal_n_exp, 3), K the "
        "node's candidate features. 0: off; negative values count as 0. \"depthwise\" and "
        "\"adaptive\" trees of single-output tasks only: does nothing under the other grow policies "
        "and for \"multiclass\"."},
    OptionDoc{"stein_leaves",
        "Shrinks the leaf values of every new tree toward the tree's pooled value by a James-Stein "
        "factor that weighs their spread against the gradients' noise. Does nothing for trees grown "
        "with held-out rows (honest)."},
    OptionDoc{"stein_levels",
        "With stein_leaves, shrink every parent-to-child step by a factor per band of depths and "
        "rebuild each leaf from its path, instead of shrinking all leaves toward one value. Does "
        "nothing without stein_leaves."},
    OptionDoc{"thermal_n_exp",
        "Exponent of a node's row count in the thermal noise scale (larger: the noise fades faster "
        "with rows). Does nothing without thermal > 0."},
    OptionDoc{"thermal_depth_gamma",
        "Factor per depth level of the thermal noise scale (below 1: less noise deeper down). Does "
        "nothing without thermal > 0."},
    OptionDoc{"colsample_bylevel",
        "Share of the tree's features offered to each node, drawn anew per node (at least one "
        "feature). 1 or more: all. Does nothing for \"oblivious\" trees."},
    OptionDoc{"n_trees_per_round",
        "Trees per round (per class for \"multiclass\"), each from its own row sample and seed and "
        "scaled to 1/n of the round's step, so that a round moves the model about as far as one "
        "tree. 0 counts as 1; at most 65536 (ValueError beyond). cyclic_features sets the count "
        "itself, and ncl_lambda may lower it (below 8 columns with split signal a round grows one "
        "tree)."},
    OptionDoc{"cat_features",
        "One flag per raw column; True marks a categorical column, whose values are category codes "
        "that splits group instead of ordering (see max_cat_bins, cat_smooth). Missing flags count "
        "as False and flags beyond the columns are ignored. A category unseen in training goes the "
        "missing way at prediction. fit_binned uses the QuorvelDataset's flags (a non-empty list "
        "must equal them)."},
    OptionDoc{"grad_clip",
        "> 0: every row's gradient is clipped to [-grad_clip, grad_clip] each round (hessians "
        "unchanged). 0 or below: off. Does nothing for \"multiclass\"."},
    OptionDoc{"random_strength",
        "Amplitude of the random jitter on split gains: a candidate's gain is multiplied by 1 + "
        "random_strength * u with u in [-1, 1) (reproducible from seed), so near-equal splits are "
        "chosen at random. 0 or below: off. Does nothing for \"oblivious\" trees; thermal > 0 "
        "replaces it where thermal acts."},
    OptionDoc{"bagging_temperature",
        "> 0: the rows of every tree get random weights max(0.001, -T ln u) (T this value, u "
        "uniform) on their gradients and hessians, a Bayesian bootstrap; it turns gradient-based "
        "sampling off and grows the trees of a round one after the other. 0 or below: off. Does "
        "nothing for \"multiclass\"."},
    OptionDoc{"huber_delta",
        "\"regression\" only: > 0 trains the Huber loss with this threshold on the residual; < 0 "
        "with an adaptive threshold, 1.345 times the residuals' robust spread (1.4826 * MAD), "
        "recomputed every round; 0: squared error. Does nothing for the other tasks."},
    OptionDoc{"cat_smooth",
        "Smoothing weight of the category orderings a categorical split searches: each category's "
        "gradient mean is pulled toward the node's mean, as (G + m * w) / (H + w). 0: no smoothing "
        "(the multi_output_tree trees of \"multiclass\" then use 10). Does nothing without "
        "categorical columns and for \"oblivious\" trees."},
    OptionDoc{"cat_lookup_smooth",
        "> 0: a leaf may carry a table of values by category of one categorical column (a lookup), "
        "its cells smoothed toward the leaf value with this weight, so that a leaf's output varies "
        "by category without a deeper tree. 0 or below: off. Does nothing without categorical "
        "columns."},
    OptionDoc{"monotone_constraints",
        "One entry per raw column: > 0 non-decreasing, < 0 non-increasing, 0 (or beyond the list) "
        "none. A split on a constrained column admits only thresholds whose two children run the "
        "constraint's way; deeper nodes are not bounded, so predictions can still move against it. A "
        "fit refuses (ValueError) a constraint on a categorical column or beyond the training width, "
        "with \"oblivious\", with \"multiclass\" multi_output_tree, and with leaf_linear or "
        "leaf_quadratic terms that n_refine or n_leaf_splits refit."},
    OptionDoc{"max_cat_bins",
        "Per categorical column, keep the max_cat_bins most frequent levels and pool the rest (and "
        "non-integer values) into one bin; 0: keep every level (up to 65535). Pooling loses what the "
        "pooled levels say: with 16 on a 40-level column of evenly spread levels, held-out MSE rose "
        "from 0.90 to 1.25, worse than treating the codes as numbers. Does nothing without "
        "categorical columns; fit_binned requires it to equal the QuorvelDataset's."},
    OptionDoc{"leaf_linear",
        "Gives the leaves linear terms in the numeric features, fitted by the n_refine or "
        "n_leaf_splits passes; with an evaluation set they are dropped again when they do not lower "
        "its loss. Without those passes it changes nothing."},
    OptionDoc{"leaf_quadratic",
        "With leaf_linear, adds pairwise product terms of the numeric features to the leaves' linear "
        "terms. Does nothing without leaf_linear, without n_refine or n_leaf_splits, and for "
        "\"multiclass\"."},
    OptionDoc{"leaf_correction",
        "Passes per new tree: after a tree is added, its leaf values are solved again over all "
        "training rows at the updated predictions (the tree's own contribution taken out), this many "
        "times. 0: off; at most 4096. Does nothing for \"multiclass\"."},
    OptionDoc{"grad_momentum",
        "Momentum beta, clamped to [0, 0.99]: from the second round on, every row's gradient and "
        "hessian become (1 - beta) times this round's plus beta times the last round's (so a moving "
        "average over rounds). 0: off. Does nothing for \"multiclass\"."},
    OptionDoc{"gain_penalty",
        "c > 0 lowers every split's gain by 0.5 * c * (1/(HL + lambda) + 1/(HR + lambda) - 1/(H + "
        "lambda)), HL and HR the children's hessian sums and H the node's: a variance charge that "
        "weighs most on splits with a small child. 0: off; negative values count as 0. extra_trees' "
        "random splits do not take it."},
    OptionDoc{"split_pessimism",
        "Makes the split search sceptical of gains that the many thresholds searched could reach by "
        "chance: it shrinks each gain by a factor growing with the columns and bins searched and, in "
        "nodes of 64 rows or more, checks a split on random halves of the rows. It also raises the "
        "pruning threshold after n_refine. 0: off; negative values count as 0. fit_binned uses the "
        "model's value, not the QuorvelDataset's."},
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
