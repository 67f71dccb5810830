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
        "scores. A smaller value takes smaller steps and needs more rounds for the same fit. At "
        "most 1000 in magnitude (ValueError beyond); a negative value is accepted but steps away "
        "from the fit. A \"multiclass\" round is cut back where it would raise the training loss "
        "(docs/mechanisms.md, \"Multiclass round bound\")."},
    OptionDoc{"max_depth",
        "Depth limit of every tree (the root is depth 0); deeper trees fit more interactions and "
        "more noise. 0 gives one-leaf trees, a constant model, under every grow_policy: it does "
        "not mean \"no limit\". With max_leaves 0 it also sets the leaf limit of \"leafwise\" and "
        "\"trunk1_balanced\" trees to 2**max_depth. Oblivious trees stop at depth 16 whatever a "
        "deeper limit asks; phase_schedule may set another depth for some rounds."},
    OptionDoc{"subsample_rate",
        "Share of the training rows each tree is fitted on, drawn anew for every tree (without "
        "replacement, or with it under use_bootstrap); below 1 the trees differ and fit less "
        "noise. Clamped to [0, 1]; 0: every tree is empty and the model stays at its start score. "
        "Gradient-based sampling (goss_top_rate and goss_other_rate both > 0) takes its place in "
        "rounds of one tree. Except for \"regression\", a sampled tree's leaves are bounded by all "
        "the rows they reach (docs/mechanisms.md, \"Leaves of sampled trees\")."},
    OptionDoc{"base_score",
        "Start score of every row, kept only for \"rank\". The other tasks start from their labels "
        "and overwrite it at fit: \"regression\" with the (weighted) label mean, \"binary\" with "
        "the logit of the positive rate, \"poisson\" with the log of the label mean, "
        "\"multiclass\" each class with its log frequency. An init_score given to fit replaces the "
        "start score."},
    OptionDoc{"vertical_init",
        "\"regression\" and \"binary\" only: before the first tree, fit an additive prior of one "
        "step function per numeric column (vertical_init_cycles backfitting cycles) and start "
        "every row from it; it is saved in the model and added back at prediction. Categorical "
        "columns take no part; sample weights act by their ratios. Does nothing for the other "
        "tasks and when fit is given an init_score."},
    OptionDoc{"vertical_init_cycles",
        "Backfitting cycles over the columns when fitting the vertical_init prior. Clamped to [1, "
        "8]. Does nothing without vertical_init."},
    OptionDoc{"lambda_reg",
        "L2 penalty on leaf values: larger values give smaller, smoother leaf steps and lower "
        "split gains; it weighs most on leaves of few rows. At least 0 (ValueError below); "
        "lambda_schedule raises it over the rounds. Below 0.001, a leaf of almost no hessian takes "
        "no step (but in \"regression\"). It also sets how much of its own term a row takes out of "
        "its leaf in the leave-one-out training scores of \"binary\" and \"multiclass\". Details: "
        "docs/mechanisms.md, \"Leaf values and the ridge\" and \"Leave-one-out training scores\"."},
    OptionDoc{"gamma",
        "Smallest loss reduction a split must exceed, so larger values give smaller trees; it also "
        "raises the pruning threshold after n_refine. At least 0 (ValueError below). For "
        "\"regression\" the reduction is in the labels' units squared, so the same gamma prunes "
        "more on labels of smaller scale."},
    OptionDoc{"min_child_weight",
        "Smallest hessian sum a child of a split may have (the row count for \"regression\", the "
        "sum of p(1 - p) for \"binary\"; with sample_weight, each row's hessian times its weight "
        "over the mean positive weight); raise it to keep leaves off a few rows. 0 or below: any "
        "non-empty child. Where a tree re-scores its splits on held-out rows, a held-out side "
        "needs only the floor times the node's held-out hessian over its fitting rows' hessian, "
        "when that ratio is below 1."},
    OptionDoc{"colsample_bytree",
        "Share of the features each tree may split on, drawn anew for every tree (at least one "
        "feature); below 1 the trees differ. Clamped to [0, 1]; 1: every feature."},
    OptionDoc{"task",
        "The loss: \"regression\" (squared error, or Huber with huber_delta), \"binary\" (log-loss "
        "on labels in [0, 1]; predictions are log-odds margins), \"poisson\" (log link, "
        "non-negative labels; predict returns exp(score)), \"rank\" (logistic loss of the score "
        "difference of every pair of a row labelled above 0.5 and a row at or below it: rows above "
        "0.5 learn to score higher), \"multiclass\" (softmax over K = 1 + the largest label "
        "classes; predict returns K scores per row). The names are case-sensitive: any other "
        "value, \"Binary\" included, is refused (ValueError). Leaf steps and pair weights: "
        "docs/mechanisms.md, \"Poisson leaves\" and \"The rank loss\"."},
    OptionDoc{"num_bins",
        "Histogram bins per numeric column: more bins give finer thresholds, fewer a coarser fit. "
        "A fit uses min(num_bins, max(32, rows // 4)), so under 132 rows at most 32. 0 or 1 leave "
        "the numeric columns nothing to split on (categorical columns keep their levels). Edges "
        "sit at quantiles, with more edges in a heavy tail (docs/mechanisms.md, \"Bin edges\"). "
        "fit_binned requires it to equal the QuorvelDataset's num_bins."},
    OptionDoc{"seed",
        "Seed of every random choice of a fit (row and column samples, split noise, shuffles, "
        "DART): the same seed, data and options give the same model whatever the thread count. "
        "None means 0. A default \"rank\" fit draws nothing, so it gives the same predictions for "
        "every seed."},
    OptionDoc{"grow_policy",
        "How trees grow: \"depthwise\" (every node down to max_depth), \"leafwise\" (the most "
        "valuable leaf first, up to max_leaves leaves), \"trunk1_balanced\" (leaf-wise, preferring "
        "even splits; it differs from \"leafwise\" only when the leaf limit stops the tree), "
        "\"oblivious\" (one rule per level, complete trees of at most 16 levels), \"adaptive\" "
        "(depth-wise, with a split admission that adapts along each path). The names are "
        "case-sensitive: any other value is refused (ValueError). \"leafwise\" and "
        "\"trunk1_balanced\" do nothing for the multi_output_tree trees of \"multiclass\"."},
    OptionDoc{"max_leaves",
        "Leaf limit of \"leafwise\" and \"trunk1_balanced\" trees (max_depth still applies); 0: "
        "2**max_depth. Does nothing under the other grow policies and for the multi_output_tree "
        "trees of \"multiclass\"."},
    OptionDoc{"n_refine",
        "Backfitting passes after training: each moves every tree's leaves toward their re-solve "
        "against the rest of the ensemble (damped by learning_rate and refine_alpha), then prunes "
        "the splits that no longer pay, by a bar that rises with gamma and split_pessimism; it "
        "also fits the leaf_linear terms. It fits the training rows harder: check it on an "
        "evaluation set. 0: off; at most 100 (ValueError beyond). \"multiclass\" passes never "
        "raise the training loss (docs/mechanisms.md, \"Refit passes\")."},
    OptionDoc{"n_leaf_splits",
        "Re-split passes after training (before n_refine): each splits every leaf of every tree "
        "once more where that pays on the training rows and re-solves the trees. It fits the "
        "training rows harder and can overfit: keep it small and check it on an evaluation set. 0: "
        "off; at most 32 (ValueError beyond). An oblivious tree stays within the 65,536 leaves of "
        "a full one."},
    OptionDoc{"refine_every",
        "Every refine_every rounds during training, each tree in turn takes a Newton step of its "
        "leaves on the task's loss at the current predictions, with the round's lambda_reg, damped "
        "by learning_rate and refine_alpha. It fits the training rows hardest of the refit passes: "
        "check it on an evaluation set. 0: never. Steps beyond \"regression\" are damped and "
        "leaves of little hessian hold (docs/mechanisms.md, \"Refit passes\")."},
    OptionDoc{"early_stopping_rounds",
        "Stop when the evaluation loss (eval_metric) has not improved for this many rounds, and "
        "cut the model back to the trees of the best round (unless keep_all_trees). 0: neither. "
        "Does nothing without an evaluation set (eval_x and eval_y, or the QuorvelDataset's for "
        "fit_binned)."},
    OptionDoc{"eval_metric",
        "Evaluation loss for early stopping, the progress lines and the choices the passes make on "
        "the evaluation set. \"auto\": the task's loss (log-loss for \"binary\" and "
        "\"multiclass\", mean Poisson deviance for \"poisson\", mean squared error for "
        "\"regression\", the mean pair loss for \"rank\", see docs/mechanisms.md, \"The rank "
        "loss\"). \"auc\", \"1-auc\" or \"roc_auc\" (in any letter case): 1 - AUC for \"binary\" "
        "and \"rank\", the same as \"auto\" for the other tasks. Any other value: ValueError."},
    OptionDoc{"verbose",
        "v > 0: with an evaluation set, print a progress line (round, evaluation loss, best loss, "
        "best tree count) to standard error in the first round, every v-th round and when training "
        "stops early. 0, or no evaluation set: silent."},
    OptionDoc{"l1_reg",
        "L1 threshold on leaf values: a leaf's gradient sum is pulled toward 0 by l1_reg before "
        "its value is solved, so leaves of weak signal become 0. 0 or below: off. Does nothing for "
        "\"multiclass\" with \"depthwise\" or \"adaptive\" trees or with multi_output_tree (its "
        "per-class \"leafwise\", \"trunk1_balanced\" and \"oblivious\" trees use it)."},
    OptionDoc{"refine_alpha",
        "Damping of the refits: each n_refine pass moves a tree by learning_rate * refine_alpha "
        "shared among the passes, each refine_every refit by refine_alpha of its step, and the "
        "\"multiclass\" n_leaf_splits passes use it too. 0 keeps the leaves' values, though "
        "n_refine still prunes and n_leaf_splits still splits; a finite value above 1 trains and "
        "is stored as 1. At least 0 (ValueError below). Does nothing without those passes."},
    OptionDoc{"honest",
        "Each tree chooses its splits on part of its rows and estimates its leaf values on the "
        "rest (honest_fraction of them, or the rows outside its sample when honest_fraction <= 0 "
        "and subsample_rate < 1), so leaf values are not fitted to the noise the splits chose; for "
        "noisy labels. Turns gradient-based sampling and stein_leaves off. Leaf bounds: "
        "docs/mechanisms.md, \"Leaves of sampled trees\"."},
    OptionDoc{"honest_fraction",
        "Share of each tree's rows held out for its leaf values under honest: a value above 0 is "
        "clamped to [0.1, 0.9], one of 0 or below becomes 0. 0 with subsample_rate < 1: the rows "
        "outside the tree's sample instead (with subsample_rate 1 it counts as 0.1). Does nothing "
        "without honest."},
    OptionDoc{"honest_arbitration",
        "With honest, the held-out rows also vet every split of \"depthwise\" and \"adaptive\" "
        "trees. Does nothing without honest, under the other grow policies and for \"multiclass\"."},
    OptionDoc{"feature_gain_prior",
        "One weight per feature: the split search compares w[f] * gain when choosing a node's best "
        "split, so a weight above 1 favours a column and below 1 holds it back (features beyond "
        "the list weigh 1; [] is off). \"depthwise\" and \"adaptive\" trees of single-output tasks "
        "only: does nothing under the other grow policies and for \"multiclass\"."},
    OptionDoc{"thermal",
        "> 0 replaces random_strength by a split noise that fades with a node's rows n and depth "
        "d: min(thermal * sqrt(2 ln(64 K)) * thermal_depth_gamma**d / n**thermal_n_exp, 3), K the "
        "node's candidate features. 0: off; negative values count as 0. \"depthwise\" and "
        "\"adaptive\" trees of single-output tasks only: does nothing under the other grow "
        "policies and for \"multiclass\"."},
    OptionDoc{"stein_leaves",
        "Shrinks the leaf values of every new tree toward the tree's pooled value by a James-Stein "
        "factor that weighs their spread against the gradients' noise, for trees of many small, "
        "noisy leaves. Does nothing for trees grown with held-out rows (honest). With a row "
        "sample, see docs/mechanisms.md, \"Leaves of sampled trees\"."},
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
        "feature). Clamped to [0, 1]; 1: all. Does nothing for \"oblivious\" trees."},
    OptionDoc{"n_trees_per_round",
        "Trees per round (per class for \"multiclass\"), each from its own row sample and seed and "
        "scaled to 1/n of the round's step, so a round moves the model about as far as one tree. 0 "
        "counts as 1; at most 65536 (ValueError beyond). The trees differ only by what is drawn "
        "for each (rows, features, split noise), by hetero_trees or by ncl_lambda: at the defaults "
        "they come out alike. cyclic_features sets the count itself, and ncl_lambda may lower it."},
    OptionDoc{"cat_features",
        "One flag per raw column; True marks a categorical column, whose values are category codes "
        "that splits group into sets instead of ordering: use it for codes without an order. "
        "Missing flags count as False and flags beyond the columns are ignored. fit_binned uses "
        "the QuorvelDataset's flags (a non-empty list must equal them). How the sets are chosen, "
        "and where missing and unseen codes go: docs/mechanisms.md, \"Categorical splits\"; see "
        "also max_cat_bins and cat_smooth."},
    OptionDoc{"grad_clip",
        "> 0: every row's gradient is clipped to [-grad_clip, grad_clip] each round (hessians "
        "unchanged), against rows of gross gradients. 0 or below: off. Does nothing for "
        "\"multiclass\"."},
    OptionDoc{"random_strength",
        "Amplitude of the random jitter on split gains: a candidate's gain is multiplied by 1 + "
        "random_strength * u with u in [-1, 1) (reproducible from seed), so near-equal splits are "
        "chosen at random. 0 or below: off. Does nothing for \"oblivious\" trees; thermal > 0 "
        "replaces it where thermal acts."},
    OptionDoc{"bagging_temperature",
        "> 0: the rows of every tree get random weights max(0.001, -T ln u) (T this value, u "
        "uniform) on their gradients and hessians, a Bayesian bootstrap; it turns gradient-based "
        "sampling off and grows the trees of a round one after the other. 0 or below: off. At most "
        "1e6 (ValueError beyond). Does nothing for \"multiclass\"."},
    OptionDoc{"huber_delta",
        "\"regression\" only: > 0 trains the Huber loss with this threshold on the residual, "
        "against outlying labels; < 0 with an adaptive threshold, 1.345 times the residuals' "
        "robust spread (1.4826 * MAD), recomputed every round; 0: squared error. Does nothing for "
        "the other tasks."},
    OptionDoc{"cat_smooth",
        "Smoothing weight of the category orderings a categorical split searches: each category's "
        "gradient mean is pulled toward the node's mean, as (G + m * w) / (H + w), so small "
        "categories say less. 0: no smoothing (the multi_output_tree trees of \"multiclass\" then "
        "use 10). Category-pair splits order categories by it too. Does nothing without "
        "categorical columns and for \"oblivious\" trees. Its place in the category rule: "
        "docs/mechanisms.md, \"Categorical splits\"."},
    OptionDoc{"cat_lookup_smooth",
        "> 0: a leaf may carry a table of values by category of one categorical column (a lookup), "
        "its cells smoothed toward the leaf value with this weight, so a leaf's output varies by "
        "category without a deeper tree; for columns of many levels with effects of their own. 0 "
        "or below: off. Does nothing without categorical columns. How tables of many categories "
        "are smoothed and charged: docs/mechanisms.md, \"Leaf lookup tables\"."},
    OptionDoc{"monotone_constraints",
        "One entry per raw column: > 0 non-decreasing, < 0 non-increasing, 0 (or beyond the list) "
        "none. A split on a constrained column admits only thresholds whose two children run the "
        "constraint's way; deeper nodes are not bounded, so predictions can still move against it. "
        "A fit refuses (ValueError) a constraint on a categorical column or beyond the training "
        "width, with \"oblivious\", with \"multiclass\" multi_output_tree, and with leaf_linear or "
        "leaf_quadratic terms that n_refine or n_leaf_splits refit."},
    OptionDoc{"max_cat_bins",
        "Per categorical column, keep the max_cat_bins most frequent levels and pool the rest (and "
        "non-integer values) into one bin, one category to the splits; 0: keep every level (up to "
        "65535). Pooling loses what the pooled levels say: use it only to bound the levels of a "
        "very wide column. Does nothing without categorical columns; fit_binned requires it to "
        "equal the QuorvelDataset's."},
    OptionDoc{"leaf_linear",
        "Gives the leaves linear terms in the numeric features, fitted by the n_refine or "
        "n_leaf_splits passes; without those passes it changes nothing. With an evaluation set the "
        "slopes are set back to 0 where that does not raise its loss by more than 0.05 % (or one "
        "swapped pair of an AUC metric), the leaves keeping the values fitted with them."},
    OptionDoc{"leaf_quadratic",
        "With leaf_linear, adds pairwise product terms of the numeric features to the leaves' "
        "linear terms. Does nothing without leaf_linear, without n_refine or n_leaf_splits, and "
        "for \"multiclass\"."},
    OptionDoc{"leaf_correction",
        "Passes per new tree: after a tree is added, its leaf values (with adaptive_leaf_experts, "
        "their leaf models too) are solved again over all training rows at the updated "
        "predictions, this many times, each kept between 0 and the leaf's Newton step at the "
        "predictions without the tree. 0: off; at most 128 (ValueError beyond). Does nothing for "
        "\"multiclass\"."},
    OptionDoc{"grad_momentum",
        "Momentum beta, clamped to [0, 0.99]: from the second round on, every row's gradient and "
        "hessian become (1 - beta) times this round's plus beta times the last round's (so a "
        "moving average over rounds). 0: off. Does nothing for \"multiclass\"."},
    OptionDoc{"gain_penalty",
        "c > 0 lowers every split's gain by 0.5 * c * (1/(HL + lambda) + 1/(HR + lambda) - 1/(H + "
        "lambda)), HL and HR the children's hessian sums and H the node's: a variance charge that "
        "weighs most on splits with a small child. 0: off; negative values count as 0. "
        "extra_trees' random splits do not take it."},
    OptionDoc{"split_pessimism",
        "Makes the split search sceptical of gains that the many thresholds searched could reach "
        "by chance, for wide or noisy data: it shrinks each gain by a factor growing with the "
        "columns and bins searched and, in nodes of 64 rows or more, checks a split on random "
        "halves of the rows. It also raises the pruning threshold after n_refine. 0: off; negative "
        "values count as 0. The charge is in the gain's units, so a \"regression\" fit on c * y is "
        "c times the fit on y. fit_binned uses the model's value, not the QuorvelDataset's."},
    OptionDoc{"cat_audit_strength",
        "Shrinks the gain of every split on a categorical column by a penalty that grows with the "
        "log of the number of cut points the category search tried, so a column of many levels "
        "must explain more to win a split. The penalty is in the gain's units, so a \"regression\" "
        "fit on c * y is c times the fit on y. Negative values count as 0 (off). Does nothing "
        "without categorical columns (cat_features)."},
    OptionDoc{"split_contrast_penalty",
        "Scores a split 0 unless the squared difference of its two children's Newton values, over "
        "its variance, exceeds split_contrast_penalty times max(1, ln(columns * cut points "
        "scanned)), and shrinks the gain of the splits above that bar (those on engineered columns "
        "further). Negative values count as 0 (off). Acts for every task and grow policy; for "
        "\"regression\" the ratio is in units of the labels' variance, so a fit on c * y is c "
        "times the fit on y."},
    OptionDoc{"signal_gate",
        "Permutation test of each split: the node's search runs again on shuffled gradients, and "
        "the split is refused (the node stays a leaf; an \"oblivious\" tree stops growing) when "
        "signal_gate times that null gain exceeds the real gain. 1 is a plain test, larger values "
        "are stricter; nodes of fewer than 16 rows are not tested. Negative values count as 0 "
        "(off)."},
    OptionDoc{"supervised_bins",
        "Bins the numeric columns finer first (up to 4 times the final bin count, at most 512) and "
        "then merges adjacent bins back to the final count, choosing the merges that best separate "
        "the training target (the rows weighed by sample_weight); categorical columns are left as "
        "they are. No effect when the finer count would not exceed the final one (65 rows or fewer "
        "at the default num_bins) and under fit_binned, which keeps the dataset's bins."},
    OptionDoc{"fold_ordered",
        "2 or more: the trees choose their splits on gradients of out-of-fold predictions over "
        "that many folds (1 counts as 2, above 16 as 16), while leaf values and predictions come "
        "from the training scores. 0: off. Off also below 4 * fold_ordered rows, with dart_rate, "
        "ncl_lambda or ordered boosting, and for \"multiclass\" with multi_output_tree or "
        "multiclass_pair_sequence."},
    OptionDoc{"cat_fold_evidence",
        "Adds numeric columns of out-of-fold target evidence (smoothed label means over the rows "
        "weighed by sample_weight; class shares for \"multiclass\") for the categorical columns "
        "and their best pairs, triples and quadruples (the cfe_ options), saved in the model and "
        "rebuilt from the raw columns at prediction; for labels carried by combinations of "
        "categorical columns. Needs cat_features and 40 rows or more; fit_binned refuses it "
        "(ValueError). How the trees use and are bounded by these columns: docs/mechanisms.md, "
        "\"Fold evidence columns\"."},
    OptionDoc{"cfe_max_pairs",
        "The most pairs of categorical columns (drawn from the 12 with the strongest evidence) "
        "that get an evidence column of their own under cat_fold_evidence; only pairs whose "
        "evidence scores above 0 are kept. 0: no pairs; at most 64 (larger values become 64). Does "
        "nothing without cat_fold_evidence."},
    OptionDoc{"cfe_max_triples",
        "As cfe_max_pairs, for triples of categorical columns drawn from the 6 with the strongest "
        "evidence (needs 3 such columns). 0: no triples; at most 64 (larger values become 64). "
        "Does nothing without cat_fold_evidence."},
    OptionDoc{"cfe_max_quads",
        "As cfe_max_pairs, for quadruples of categorical columns drawn from the 6 with the "
        "strongest evidence (needs 4 such columns). 0: no quadruples; at most 64 (larger values "
        "become 64). Does nothing without cat_fold_evidence."},
    OptionDoc{"cfe_smooth",
        "Smoothing of the cat_fold_evidence columns: a category's label mean is pulled toward the "
        "overall mean as if cfe_smooth more rows held the overall mean, so rare categories and "
        "combinations say less. Floored at 1e-6. Does nothing without cat_fold_evidence."},
    OptionDoc{"cfe_demote_raw",
        "Under cat_fold_evidence, once evidence columns were fitted, reduces every raw categorical "
        "column of cfe_demote_min_card levels or more to a single bin, so the trees split on its "
        "evidence instead of its levels; False keeps the raw columns as they are. Does nothing "
        "without cat_fold_evidence."},
    OptionDoc{"cfe_demote_min_card",
        "The level count from which cfe_demote_raw reduces a raw categorical column to one bin: a "
        "column of this many levels or more (of the levels max_cat_bins keeps) is reduced, one of "
        "fewer keeps its levels. At least 2 (smaller values become 2). Does nothing without "
        "cat_fold_evidence and cfe_demote_raw."},
    OptionDoc{"self_score_splits",
        "Adds each row's running prediction as a column the trees may split on; prediction follows "
        "such splits on the row's running score. The trees feed on the training rows' own scores "
        "and can overfit: check it on an evaluation set. Only \"regression\", \"binary\" and "
        "\"rank\", \"depthwise\" trees and no categorical column (a column flagged in cat_features "
        "counts); off with dart_rate, refine_every, n_refine, n_leaf_splits, leaf_linear, "
        "adaptive_leaf_experts, cat_lookup_smooth, sparse_oblique_splits, interval_splits, "
        "sign_confidence_gamma or ordered_boost with subsample_rate < 1. In a round of several "
        "trees from the same scores, only the first splits on the score."},
    OptionDoc{"hetero_trees",
        "In rounds of 3 or more side-by-side trees, the members take turns: a \"depthwise\" tree, "
        "an \"oblivious\" tree one level shallower with twice lambda_reg (\"depthwise\" under "
        "monotone constraints), and a \"depthwise\" extra-trees tree one level deeper with half "
        "lambda_reg. Does nothing in rounds of ncl_lambda or bagging_temperature, and for "
        "\"multiclass\" without multi_output_tree."},
    OptionDoc{"dart_rate",
        "DART: every round drops each earlier round (all its trees) with this probability and fits "
        "the new trees against the rest; with k rounds dropped, the new round's trees weigh 1/(k + "
        "learning_rate) and the dropped ones are scaled by k/(k + learning_rate), weights that "
        "prediction and early stopping use. As the rounds add up, each drops more of them and its "
        "trees weigh less, so the fit slows. Clamped to [0, 0.9]; 0: off. Does nothing for "
        "\"multiclass\"; turns off fold_ordered, self_score_splits and corrective_block_refit."},
    OptionDoc{"max_delta_step",
        "Clamps every tree's leaf values to [-max_delta_step, max_delta_step] before the learning "
        "rate scales them, so one tree moves a score by at most learning_rate * max_delta_step; "
        "for leaves of little curvature that would take huge steps. In rounds of k trees (per "
        "class for \"multiclass\") each tree is clamped to max_delta_step / k; the refit passes "
        "keep the bound. leaf_linear terms, and lookups without adaptive_leaf_experts, are not "
        "clamped. Negative values count as 0 (off). Acts for every task."},
    OptionDoc{"main_effect_interval",
        "Every main_effect_interval-th round grows its first tree on one column alone: the column "
        "whose split signal on the round's gradients clearly leads the others (no such tree when "
        "none does), \"depthwise\" at main_effect_depth whatever grow_policy says. 0: off. Does "
        "nothing with cyclic_features."},
    OptionDoc{"main_effect_depth",
        "Depth of the one-column trees of main_effect_interval, at most the round's depth "
        "(max_depth, or phase_schedule's): a value above it trains as that depth but is saved as "
        "given. 0 becomes 1; at most 4 (larger values become 4). Does nothing without "
        "main_effect_interval."},
    OptionDoc{"cyclic_features",
        "Each round grows one tree per column (or cyclic_max_features_per_round trees), each "
        "allowed to split on a single column, taking the columns in turn (in order of signal with "
        "adaptive_cyclic_order); the round's trees share its step. One-column trees fit "
        "interactions poorly: for data of mostly additive effects, checked on an evaluation set. "
        "Replaces column sampling and main_effect_interval. Does nothing for \"multiclass\". In "
        "\"binary\" each tree moves the training scores by its leaf values, with no leave-one-out "
        "update."},
    OptionDoc{"cyclic_max_features_per_round",
        "With cyclic_features, the number of one-column trees a round grows, the next round going "
        "on with the next columns; 0, or more than the column count, means every column. Does "
        "nothing without cyclic_features."},
    OptionDoc{"auto_interactions",
        "Adds product columns of pairs of numeric columns: pairs that small probe trees split on "
        "one below the other, and pairs whose product correlates with the labels better than "
        "either factor (the rows weighed by sample_weight); at most max_interaction_features of "
        "them, rebuilt from the raw columns at prediction. Needs 2 or more numeric columns; "
        "fit_binned refuses it (ValueError)."},
    OptionDoc{"auto_cat_interactions",
        "Adds hashed crosses of pairs of categorical columns that small probe trees split on one "
        "below the other, at most min(max_interaction_features, 8) of them, rebuilt from the raw "
        "columns at prediction; the crosses are categorical columns. Needs 2 or more categorical "
        "columns; does nothing for \"regression\" and \"poisson\"; fit_binned refuses it "
        "(ValueError)."},
    OptionDoc{"max_interaction_features",
        "The most pair columns auto_interactions adds, and the most categorical crosses "
        "auto_cat_interactions adds (never more than 8); 0 becomes 10. Does nothing without "
        "auto_interactions or auto_cat_interactions."},
    OptionDoc{"lambda_schedule",
        "Raises lambda_reg over the rounds: round r of n (from 0) uses lambda_reg * (1 + "
        "lambda_schedule * r / (n - 1)), so later trees are shrunk harder. Negative values count "
        "as 0 (off); needs 2 or more rounds. Does nothing for \"multiclass\"."},
    OptionDoc{"use_bootstrap",
        "Draws each tree's rows with replacement (n_rows * subsample_rate draws, so some rows "
        "appear several times and others not at all) instead of without; acts even at "
        "subsample_rate 1. Gradient-based sampling (goss_top_rate, goss_other_rate) replaces it "
        "where it applies. Its trees' leaves are bounded as subsample_rate says."},
    OptionDoc{"extra_trees",
        "Randomised splits: each node tries at most three random thresholds per column (three "
        "random cut points along a smoothed category order for categorical columns) instead of "
        "scanning them all, and keeps the best, for trees that differ and fit less noise. Turns "
        "off sparse_oblique_splits and complement_debias_mode; does nothing for the "
        "multi_output_tree trees of \"multiclass\". Categorical cuts: docs/mechanisms.md, "
        "\"Categorical splits\"."},
    OptionDoc{"label_smooth",
        "\"multiclass\" only: trains toward the smoothed class targets (1 - label_smooth) * "
        "one-hot + label_smooth / K instead of the one-hot labels, which keeps class scores from "
        "growing without bound on separable classes. Clamped to [0, 0.5]. Other tasks ignore it "
        "(\"binary\" predictions at 0.5 are bit-identical to 0)."},
    OptionDoc{"multi_output_tree",
        "\"multiclass\" only: each tree of a round is grown once from the gradients of all K "
        "classes and stored as K class trees that share its splits, each with its own leaf values. "
        "Under it grow_policy \"leafwise\" and \"trunk1_balanced\", max_leaves, extra_trees, "
        "sparse_oblique_splits and fold_ordered do nothing, and monotone_constraints are refused. "
        "Other tasks ignore it."},
    OptionDoc{"multiclass_pair_sequence",
        "\"multiclass\" with n_trees_per_round 1: every round grows one tree for the two classes "
        "the model confuses most, adding its output to the first class and subtracting it from the "
        "second (stored as K trees, so tree t still serves class t mod K). Does nothing with "
        "multi_output_tree or honest, and for other tasks."},
    OptionDoc{"complement_debias_mode",
        "With honest: 1, 2 or 3 has each \"depthwise\" tree choose its splits by the geometric "
        "mean (1), the minimum (2) or the mean (3) of a split's gain on the fitting rows and on "
        "the held-out rows; 0: off; above 3 counts as 3. Does nothing without honest, under the "
        "other grow policies, with extra_trees and for \"multiclass\"."},
    OptionDoc{"phase_schedule",
        "Tree depth by phase of training: comma-separated \"fraction:depth\" entries, e.g. "
        "\"0.3:2,0.7:4\"; round r of n (from 1) takes the depth of the first entry whose fraction "
        "is at least r/n (\"full\" means max_depth), and rounds after the last fraction take "
        "max_depth. A fraction is a number of at least 0 (inf covers every round, as 1 does); a "
        "schedule with any other item, or a blank one (a trailing comma, or white space alone), is "
        "refused. Empty: off. Does nothing for \"multiclass\"."},
    OptionDoc{"ncl_lambda",
        "Negative correlation in rounds of several trees: the members grow one after another, each "
        "on gradients that count the earlier members' output against it, so they fit different "
        "parts of the signal. Outside \"multiclass\" a round has at most floor(sqrt(n_eff / 2)) "
        "members, n_eff the effective number of columns with split signal, so below 8 such columns "
        "every round grows one tree. Negative values count as 0 (off). The blend and the "
        "\"multiclass\" form: docs/mechanisms.md, \"Negative correlation\"."},
    OptionDoc{"adaptive_cyclic_order",
        "With cyclic_features, each round takes the columns in order of their split signal on the "
        "round's gradients, strongest first, instead of in fixed rotation. Does nothing without "
        "cyclic_features and for \"multiclass\"."},
    OptionDoc{"cyclic_partner_features",
        "With cyclic_features, a cyclic tree of depth 2 or more may also split on the numeric "
        "column whose interaction with its own column (on a cyclic_partner_bins grid) gains most, "
        "if more than cyclic_partner_min_pressure_ratio times that column's signal; the root "
        "splits on its own column. Categorical columns take no partner. Does nothing without "
        "cyclic_features and for \"multiclass\"."},
    OptionDoc{"cyclic_partner_min_pressure_ratio",
        "The bar for a partner of cyclic_partner_features: its interaction gain must exceed this "
        "times the cyclic column's own split signal. Clamped to [0, 10]; 0 takes the best partner "
        "with any positive interaction gain. Does nothing without cyclic_partner_features."},
    OptionDoc{"cyclic_partner_bins",
        "The cells per column of the grid on which cyclic_partner_features measures a pair's "
        "interaction. Clamped to [2, 32]. Does nothing without cyclic_partner_features."},
    OptionDoc{"cyclic_feature_reuse",
        "With cyclic_features and adaptive_cyclic_order, each round grows cyclic_revisit_trees "
        "more one-column trees after its pass over the columns, each on the column of strongest "
        "signal, discounted by the times the round revisited it before. Does nothing without both "
        "options and for \"multiclass\"."},
    OptionDoc{"cyclic_revisit_trees",
        "The number of revisiting trees cyclic_feature_reuse adds to each round, at most 16 "
        "(larger values become 16); 0 means one per tree of the round (n_trees_per_round), again "
        "no more than 16, and is saved as 0. Does nothing without cyclic_features, "
        "adaptive_cyclic_order and cyclic_feature_reuse."},
    OptionDoc{"adaptive_root_anchor",
        "In rounds of ncl_lambda, roots each member's tree on the column of strongest split signal "
        "on its gradients, discounted by the times the column anchored an earlier member, so the "
        "members lean on different columns. Does nothing without ncl_lambda > 0 and rounds of 2 or "
        "more members, with cyclic_features and for \"multiclass\"."},
    OptionDoc{"sparse_oblique_splits",
        "Lets a node of 16 rows or more split on a weighted sum of two numeric columns' bin codes "
        "when that beats its best one-column split (pairs from the node's four strongest columns; "
        "never a monotone-constrained column). Does nothing for \"oblivious\" trees, with "
        "extra_trees, in main-effect trees and for the multi_output_tree trees of \"multiclass\"."},
    OptionDoc{"interval_splits",
        "Lets a split send one contiguous range of a numeric column's bins one way and the bins "
        "around it the other (a bump no threshold isolates), when that gains 1.5 times the best "
        "threshold split. At the root of \"depthwise\" and \"adaptive\" trees, at every node of "
        "\"leafwise\" and \"trunk1_balanced\" ones; never in \"oblivious\" or multi_output_tree "
        "trees, nor on categorical or monotone-constrained columns."},
    OptionDoc{"adam_beta2",
        "Adam-style scaling: each row keeps a running mean of its squared gradient (decay "
        "adam_beta2), and its gradient and hessian are scaled so that rows of persistently large "
        "gradients weigh less, against gross labels. For \"regression\" the trees grow and solve "
        "their leaves on the scaled vectors; for \"binary\", \"poisson\" and \"rank\" only their "
        "splits use them. Clamped to [0, 0.9999]; 0: off. Not in a round where dart_rate drops "
        "trees; does nothing for \"multiclass\". The scale: docs/mechanisms.md, \"Adam scaling\"."},
    OptionDoc{"adam_eps",
        "The constant added to each row's root mean squared gradient in the scaling of adam_beta2; "
        "larger values damp the scaling. Floored at 1e-12. Does nothing without adam_beta2 > 0."},
    OptionDoc{"ortho_alpha",
        "From the second round on, the trees choose their splits on a gradient from which each row "
        "loses ortho_alpha / k times its hessian times the gradient-to-hessian ratio of the leaf "
        "it reaches in each of the previous round's k trees, so the new trees look for what the "
        "last round left. The leaf values stay Newton steps on the round's own gradient. Clamped "
        "to [0, 2]; 0: off. Not in a round where dart_rate drops trees; does nothing for "
        "\"multiclass\"."},
    OptionDoc{"split_criterion",
        "What \"depthwise\" trees choose their splits on: \"newton\" (the gradients and hessians), "
        "\"rank\" (the centred ranks of the gradients), \"sign\" (their signs) or \"auc\" "
        "(\"binary\": each label minus the mean label; other tasks: the gradients). Other than "
        "\"newton\", the leaves are then refitted on the gradients by Newton steps. The names are "
        "case-sensitive: any other value is refused (ValueError). Does nothing under other grow "
        "policies and for \"multiclass\". Weights and leaf steps: docs/mechanisms.md, \"Split "
        "criteria\"."},
    OptionDoc{"rank_mix_alpha",
        "\"binary\" only: trains on alpha times a pairwise ranking loss (the logistic loss of "
        "every positive-negative pair's score difference over rank_pair_temperature) plus (1 - "
        "alpha) times log-loss, for a better ranking (AUC). Clamped to [0, 1]; 0: off. Other tasks "
        "ignore it. Its weighting and curvature: docs/mechanisms.md, \"Pair ranking term\"."},
    OptionDoc{"rank_mix_start_frac",
        "With rank_mix_alpha, the share of the rounds trained on log-loss alone before the ranking "
        "term starts (0.5: only the second half of the rounds mix it in). Clamped to [0, 1]. Does "
        "nothing without rank_mix_alpha > 0 and outside \"binary\"."},
    OptionDoc{"rank_pair_temperature",
        "Temperature of the pairwise term of rank_mix_alpha: each pair's score difference is "
        "divided by it, so smaller values concentrate the term on pairs that are misordered or "
        "nearly tied. Clamped to [0.05, 20]. Does nothing without rank_mix_alpha > 0 and outside "
        "\"binary\"."},
    OptionDoc{"binary_focus_gamma",
        "\"binary\" only: focal weighting: each row's gradient and hessian are multiplied by "
        "(2q)^binary_focus_gamma, q being the predicted probability of the wrong label, so rows "
        "already predicted well weigh less and misclassified ones more (binary_focus_end_frac ends "
        "it early). Clamped to [0, 4]; 0: off. Other tasks ignore it."},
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
        "Largest factor residual focus gives a row's gradient (and hessian). Clamped to [1, 8] (1: "
        "focus changes nothing). Needs residual_focus_alpha > 0; \"regression\" and \"binary\" "
        "only."},
    OptionDoc{"residual_focus_mode",
        "Where residual focus acts: \"full\" re-weights the round's gradients for everything "
        "(sampling, splits, leaf values); \"split\", \"structure\", \"split_only\" and "
        "\"structure_only\" (all alike) use them only to choose the tree's splits and fit its leaf "
        "values on the plain ones; \"\" acts as \"full\". Other values, and other letter cases, "
        "are refused (ValueError). Needs residual_focus_alpha > 0; \"regression\" and \"binary\" "
        "only."},
    OptionDoc{"residual_focus_hessian_mode",
        "How residual focus scales a row's hessian: \"equal\" by the gradient's factor; \"raw\", "
        "\"none\" or \"gradient_only\" not at all; \"true\" or \"curvature\" by the derivative of "
        "the focused gradient, 1 + alpha * (phi + l * phi'), capped at residual_focus_max_scale; "
        "\"\" acts as \"equal\". Other values, and other letter cases, are refused (ValueError). "
        "Needs residual_focus_alpha > 0; \"regression\" and \"binary\" only."},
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
        "Robust leaf values, against outlying labels: each new leaf is re-estimated from its rows "
        "without this share of them with the largest |gradient| (leaves of fewer than 10 rows keep "
        "all). Clamped to [0, 0.49]; 0: off. Ignored when leaf_mad_clip, leaf_median, "
        "leaf_median_blend or leaf_adaptive_blend_kappa is set. Does nothing for \"multiclass\" "
        "without multi_output_tree. Bounds and \"poisson\" counts: docs/mechanisms.md, \"Robust "
        "leaf values\"."},
    OptionDoc{"leaf_median",
        "Robust leaf values: each new leaf takes the hessian-weighted median of its rows' Newton "
        "steps -g/h instead of their mean (still shrunk by lambda_reg). Ignored when leaf_mad_clip "
        "> 0. Does nothing for \"multiclass\" without multi_output_tree. Bounds and \"poisson\" "
        "counts: docs/mechanisms.md, \"Robust leaf values\"."},
    OptionDoc{"leaf_median_blend",
        "Robust leaf values: each new leaf blends the median of its rows' Newton steps (this "
        "weight) with the ordinary Newton value (the rest). Clamped to [0, 1]; 0: off; "
        "leaf_median=True acts as 1. Ignored when leaf_mad_clip > 0. Does nothing for "
        "\"multiclass\" without multi_output_tree. Bounds and \"poisson\" counts: "
        "docs/mechanisms.md, \"Robust leaf values\"."},
    OptionDoc{"leaf_mad_clip",
        "Robust leaf values: in each new leaf of at least 8 rows, the rows' Newton steps are "
        "clipped to the median +/- leaf_mad_clip robust standard deviations (1.4826 x MAD) before "
        "they are summed. Values below 0 count as 0 (off). Takes precedence over the other robust "
        "leaf options. Does nothing for \"multiclass\" without multi_output_tree. Bounds and "
        "\"poisson\" counts: docs/mechanisms.md, \"Robust leaf values\"."},
    OptionDoc{"leaf_adaptive_blend_kappa",
        "Robust leaf values: in each new leaf of at least 8 rows the Newton value moves toward the "
        "median of the rows' steps by the weight z^2 / (kappa^2 + z^2), z its distance from the "
        "median in robust standard deviations (smaller kappa: more median). Values below 0 count "
        "as 0 (off). Ignored when leaf_mad_clip, leaf_median or leaf_median_blend is set; "
        "overrides leaf_trim_pct. Does nothing for \"multiclass\" without multi_output_tree. "
        "Bounds: docs/mechanisms.md, \"Robust leaf values\"."},
    OptionDoc{"ordered_boost",
        "With subsample_rate < 1, each round's gradients are taken at a blend of each row's "
        "prediction and its estimate from the trees that did not sample it, and from 100 rows "
        "later trees are scaled down (to 0.25 at least) when that out-of-sample loss stalls. With "
        "or without subsampling, every new leaf is also shrunk by n / (n + k), n its rows (k = 2 "
        "\"regression\" and \"poisson\", 3 \"binary\" and \"rank\", 4 \"multiclass\")."},
    OptionDoc{"goss_top_rate",
        "Gradient-based sampling, to fit each tree on fewer rows: each tree takes this share of "
        "the rows with the largest g^2 / (h + lambda_reg) plus a random goss_other_rate share of "
        "the others, whose gradients and hessians are scaled by (1 - top) / other; it takes the "
        "place of subsample_rate. Clamped to [0, 0.99]; needs both rates > 0. Does nothing for "
        "\"multiclass\", in rounds of several trees (n_trees_per_round >= 2), with honest and with "
        "bagging_temperature > 0."},
    OptionDoc{"goss_other_rate",
        "Share of the remaining rows that gradient-based sampling draws at random for each tree, "
        "their gradients and hessians scaled by (1 - goss_top_rate) / goss_other_rate. Clamped to "
        "[0, 0.99]; needs both rates > 0 and has the limits of goss_top_rate."},
    OptionDoc{"keep_all_trees",
        "With an evaluation set and early_stopping_rounds > 0, keep every tree grown until "
        "training stopped instead of cutting the model back to its best round; best_tree_count() "
        "still reports the best round's tree count. Changes nothing without early stopping."},
    OptionDoc{"corrective_block_refit",
        "After training, divide the trees into corrective_blocks blocks of consecutive trees and "
        "fit one multiplier per block (ridge least squares for \"regression\", ridge logistic "
        "regression for \"binary\", pulled toward 1, within [-5, 5]), stored as tree weights; "
        "multipliers that fit the weighted training rows worse than the plain sum, or that the "
        "evaluation set or the corrective_audit_fraction audit does not confirm, are dropped. Does "
        "nothing for \"poisson\", \"rank\", \"multiclass\", below 16 trees, with dart_rate > 0 and "
        "for models that keep jit_ltso_enabled features."},
    OptionDoc{"corrective_blocks",
        "Number of blocks of consecutive trees that corrective_block_refit gives a multiplier each "
        "(at most the tree count). 0 counts as 1; at most 256 (larger values become 256). Needs "
        "corrective_block_refit."},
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
        "the trees so far (under \"regression\" over the labels' variance, so a fit on c * y is c "
        "times the fit on y); where b is 0 the factor is 0.1, not 0. All tasks."},
    OptionDoc{"leaf_eb_min_trees",
        "Trees the model must hold before leaf_eb scales the new ones. At least 5 (smaller values "
        "become 5). Needs leaf_eb."},
    OptionDoc{"leaf_eb_scale",
        "Multiplier of the node-value variance b in leaf_eb's factor b / (1 + b): larger values "
        "shrink less. Values below 0 count as 0, which scales every tree by 0.1. Needs leaf_eb."},
    OptionDoc{"leaf_sibling_smooth",
        "Pulls the two leaves of every split whose children are both leaves toward each other: "
        "each moves leaf_sibling_smooth / 2 of the way to the other's value (a leaf with a lookup "
        "table or slopes keeps their shape and moves all its outputs together, by that share of "
        "the gap between the two leaves' mean outputs). Clamped to [0, 0.5]; 0: off. All tasks."},
    OptionDoc{"hierarchical_shrinkage",
        "Shrinks every node of each new tree toward its (already shrunk) parent by n / (n + c / (1 "
        "+ z)), c this strength, n the node's rows and z its deviation from the parent in standard "
        "errors (at most 12): small, noisy nodes move most. Values below 0 count as 0 (off). All "
        "tasks. Trees refitted on other vectors than they grew on: docs/mechanisms.md, "
        "\"Hierarchical shrinkage\"."},
    OptionDoc{"multiclass_coupled_leaves",
        "\"multiclass\" with multi_output_tree, up to 64 classes: give each node that the tree's "
        "rows reach the K values of one joint Newton step with the full K x K softmax hessian of "
        "those rows, whose size newton_decrement_cap (or 1 when that is 0) caps; from 3 classes, "
        "also score the tree's splits with that hessian. Does nothing otherwise."},
    OptionDoc{"class_weights",
        "Per-class weights of the loss, for unbalanced classes. \"binary\": entries 0 and 1 weigh "
        "the rows of label 0 and 1 (gradients, hessians and the start score); an entry that is not "
        "> 0 counts as 1, a list of fewer than 2 entries does nothing. \"multiclass\": class c's "
        "rows weigh class_weights[c], used only when the list has exactly K entries; a negative "
        "entry is refused (ValueError). Every entry at most 1e6 (ValueError beyond). Does nothing "
        "for the other tasks."},
    OptionDoc{"adaptive_leaf_experts",
        "After a tree is grown, give each of its leaves of 2 rows or more the best small model its "
        "rows support: a linear ramp in up to two features' bin codes (with a pair term) or, with "
        "cat_lookup_smooth > 0, a lookup table over categories; with an evaluation set, a tree's "
        "lookups are kept only when they lower the evaluation loss. All tasks; max_delta_step "
        "holds the models at every bin code. Bounds beyond \"regression\": docs/mechanisms.md, "
        "\"Leaf models\"."},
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
        "Passes of the category offsets of cat_offset_smooth, each adding to the last. At most 4 "
        "(larger values become 4); 0: off, so set both options. \"binary\" only."},
    OptionDoc{"expert_leaf_admission",
        "\"regression\" and \"binary\": each round holds a hashed quarter of its rows out, grows "
        "the tree on the rest and gives a leaf a linear model in up to two numeric columns when "
        "the held-out rows show it lowers the loss clearly; beyond \"regression\" its trees are "
        "bounded as subsample_rate says. Needs n_trees_per_round = 1 and a numeric column; does "
        "nothing with adaptive_leaf_experts, honest, leaf_linear, leaf_quadratic, leaf_correction "
        "> 0, cat_lookup_smooth > 0 or bagging_temperature > 0."},
    OptionDoc{"expert_min_leaf",
        "Fit rows a leaf needs before expert_leaf_admission tries a model on it, and that a "
        "round's fit part needs before the round holds rows out at all (12 held-out rows are "
        "needed too). Needs expert_leaf_admission."},
    OptionDoc{"newton_decrement_cap",
        "Above 0, caps the value of every node of each new tree at newton_decrement_cap / sqrt(H + "
        "lambda_reg), H the node's hessian sum (its leaf terms and lookups scaled alike), so nodes "
        "of little hessian step less; with multiclass_coupled_leaves it also caps the joint class "
        "step (at 1 when 0). It holds every step back. Values below 0 count as 0 (off). All tasks."},
    OptionDoc{"lookahead_alpha",
        "Depth-wise trees rank each node's candidate splits by ln(gain + 1) plus lookahead_alpha "
        "times a bonus for the best split one level below, instead of by gain alone (gains over "
        "the labels' variance under \"regression\", so a fit on c * y is c times the fit on y). "
        "Clamped to [0, 2]; 0: off. Does nothing for \"leafwise\", \"trunk1_balanced\" and "
        "\"oblivious\", for multi_output_tree trees and in the arbitrated \"depthwise\" trees of "
        "categorical fits."},
    OptionDoc{"sign_confidence_gamma",
        "\"binary\" only: scales each leaf of a new tree by c^gamma, c being the share by which "
        "the majority gradient sign outnumbers the other among the training rows reaching it (1: "
        "all agree, 0: evenly split), so leaves whose rows disagree in direction shrink toward 0. "
        "Clamped to [0, 5]; 0: off."},
    OptionDoc{"soft_predict_bandwidth",
        "Above 0, predict() routes each row softly through every numeric split: a logistic weight "
        "of width bandwidth times the column's mean bin width sends it partly to both children "
        "(lookups and quadratic leaf terms are then not used; ramp and pair terms are). Clamped to "
        "[0, 5] (set_soft_predict_bandwidth clamps to [0, 10]); the other prediction methods "
        "ignore it. A fit with soft_leaf_bandwidth set overwrites it."},
    OptionDoc{"soft_leaf_bandwidth",
        "After training, refit every leaf for soft routing at this bandwidth and set "
        "soft_predict_bandwidth to it. > 0: that bandwidth, kept with an evaluation set only when "
        "its loss there beats hard routing; < 0: the best of 0.3, 0.5, 0.8, 1.2 on the evaluation "
        "set, nothing without one. A refit that raises the weighted training loss is never kept. "
        "Clamped to [-1, 5]. \"regression\" and \"binary\" only; no refit when the fit added "
        "engineered columns. Where no refit is kept, the leaves stay as they were and "
        "soft_predict_bandwidth is set to 0."},
    OptionDoc{"soft_leaf_passes",
        "Backfitting passes of the soft-routing leaf refit of soft_leaf_bandwidth. 0 becomes 1; at "
        "most 6 (larger values become 6). Needs soft_leaf_bandwidth != 0."},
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
        "Offers nodes a split on a pair of categorical columns, for effects carried by the "
        "combination of two columns: the jit_catpair_top_k best categorical columns of the node "
        "are paired, each one's categories grouped into jit_catpair_k_buckets buckets, and the "
        "pair's cells sent left or right. Needs two categorical columns. Does nothing with "
        "grow_policy \"oblivious\" (but for the multi_output_tree trees of \"multiclass\") and in "
        "arbitrated \"depthwise\" trees. Buckets, cells and gain: docs/mechanisms.md, "
        "\"Category-pair splits\"."},
    OptionDoc{"jit_catpair_top_k",
        "How many of a node's best categorical columns are paired (every pair among them) for a "
        "categorical-pair split. At least 2 (smaller values become 2). Needs jit_catpair_enabled."},
    OptionDoc{"jit_catpair_k_buckets",
        "Buckets each column's categories are grouped into, by their own ordering, for a "
        "categorical-pair split, so a pair has at most k x k cells. Clamped to [2, 8]. Needs "
        "jit_catpair_enabled."},
    OptionDoc{"jit_catpair_min_node_rows",
        "Smallest node, in rows, searched for a categorical-pair split. At least 16 (smaller "
        "values become 16). Needs jit_catpair_enabled."},
    OptionDoc{"jit_catpair_max_node_depth",
        "Deepest node searched for a categorical-pair split (the root is 0, so 0 searches the root "
        "only). Needs jit_catpair_enabled."},
    OptionDoc{"jit_catpair_gain_margin",
        "A categorical-pair split replaces the node's best split only when its gain exceeds this "
        "factor times that split's (and that split is not oblique). Floored at 1 (smaller values "
        "become 1). Needs jit_catpair_enabled."},
    OptionDoc{"jit_ltso_enabled",
        "\"regression\" and \"binary\" with a numeric column among two or more: before training, "
        "search synthesized features of the raw columns (hinges, ratios, differences, gated "
        "values, sign products, per-category means and spreads) and keep the few (3, or 1 with a "
        "categorical column) that improve a one-split fit on the evaluation set, or on a hashed "
        "fifth of the training rows without one (rows of sample weight 0 left out); prediction "
        "rebuilds them from the raw rows. fit_binned refuses it (ValueError). See Environment."},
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
