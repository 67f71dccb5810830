/*
 * Holds the user-facing help text as compile-time data: a table with one prose entry per
 * constructor option, and a block of text on the environment variables. The texts are string
 * literals seen through string_view, so nothing is allocated or built at start-up. The array takes
 * its length from its entries, and the static assertions after it compare length and names with
 * kModelOptions, so a new, renamed or moved option stops the build until the table follows.
 * options_reference then pairs the two lists by index and wraps the prose, so the line breaks
 * between the literals do not show in the output.
 */
#pragma once
// What each constructor option does, as help(QuorvelModel) and docs/options.md show it: one entry per
// option, in signature order (the compiler checks the names against the option list). The type and
// the default come from the option list itself; the text says what the option does and when to use
// it, then its range, where it does nothing and the options it interacts with. How a mechanism
// works belongs in docs/mechanisms.md, which an entry names by section; measured figures belong in
// the bench results, not here.
#include <array>
#include <string>
#include <string_view>

#include "model/options.h"

namespace quorvel::python {

// One table entry. Both views point at string literals, which live as long as the program, so
// entries can be copied freely. The name is there for the compile-time comparison, while the
// printed name comes from the option list. The text is written as adjacent literals that the
// compiler joins without adding anything, so a piece that ends between two words needs its
// trailing space. A newline in it would start a new paragraph when the text is wrapped.
struct OptionDoc {
  std::string_view name;
  std::string_view text;
};

// clang-format off
inline constexpr std::array kOptionDocs = {
    OptionDoc{"learning_rate",
        "Shrinkage of every tree: each round adds learning_rate times its trees' outputs; smaller "
        "steps need more rounds. At most 1000 in magnitude (ValueError beyond); a negative value "
        "steps away from the fit. \"multiclass\" rounds are cut back where they would raise the "
        "training loss (docs/mechanisms.md, \"Multiclass round bound\")."},
    OptionDoc{"max_depth",
        "Depth limit of every tree (the root is depth 0); deeper trees fit more interactions. 0 "
        "gives one-leaf trees, a constant model, not \"no limit\". With max_leaves 0 it sets the "
        "leaf limit of \"leafwise\" and \"trunk1_balanced\" trees to 2**max_depth. Oblivious trees "
        "stop at depth 16, 65,536 leaves; phase_schedule may set other depths."},
    OptionDoc{"subsample_rate",
        "Share of the training rows each tree is fitted on, drawn anew per tree (with replacement "
        "under use_bootstrap), to decorrelate the trees. Clamped to [0, 1]; 0: every tree is "
        "empty. Gradient-based sampling replaces it in rounds of one tree. Leaf bounds: "
        "docs/mechanisms.md, \"Leaves of sampled trees\"."},
    OptionDoc{"base_score",
        "Start score of every row, kept only for \"rank\"; the other tasks start from their labels "
        "(the weighted label mean, the logit of the positive rate, the log of the label mean, each "
        "class's log frequency). An init_score given to fit replaces it."},
    OptionDoc{"vertical_init",
        "\"regression\" and \"binary\": before the first tree, fit an additive prior of one step "
        "function per numeric column and start every row from it (saved, and added back at "
        "prediction). Does nothing for the other tasks and when fit is given an init_score."},
    OptionDoc{"vertical_init_cycles",
        "Backfitting cycles over the columns when fitting the vertical_init prior. Clamped to [1, "
        "8]."},
    OptionDoc{"lambda_reg",
        "L2 penalty on leaf values: larger values give smaller, smoother steps, most on leaves of "
        "few rows. At least 0 (ValueError below); lambda_schedule raises it over the rounds. Below "
        "0.001 a leaf of almost no hessian takes no step (but in \"regression\"). It also sets "
        "\"binary\" and \"multiclass\" leave-one-out training scores. See docs/mechanisms.md, "
        "\"Leaf values and the ridge\" and \"Leave-one-out training scores\"."},
    OptionDoc{"gamma",
        "Smallest loss reduction a split must exceed: larger values give smaller trees. It also "
        "raises the pruning bar after n_refine. At least 0 (ValueError below). In \"regression\" "
        "it is in the labels' units squared."},
    OptionDoc{"min_child_weight",
        "Smallest hessian sum of a split's child (the row count in \"regression\", the sum of p(1 "
        "- p) in \"binary\"; with sample_weight, each hessian times its weight over the mean "
        "positive weight): raise it to keep leaves off a few rows. 0 or below: any non-empty "
        "child. Held-out sides: docs/mechanisms.md, \"Held-out split checks\"."},
    OptionDoc{"colsample_bytree",
        "Share of the features each tree may split on, drawn anew per tree (at least one). Clamped "
        "to [0, 1]; 1: every feature."},
    OptionDoc{"task",
        "The loss: \"regression\" (squared error, or Huber with huber_delta), \"binary\" "
        "(log-loss, labels in [0, 1], log-odds predictions), \"poisson\" (log link, non-negative "
        "labels; predict returns exp(score)), \"rank\" (pairwise logistic loss: rows labelled "
        "above 0.5 learn to score above the others), \"multiclass\" (softmax over 1 + the largest "
        "label classes; K scores per row). Any other value: ValueError (case-sensitive). No "
        "\"binary\" or \"poisson\" leaf steps past its rows' optimum. See docs/mechanisms.md, "
        "\"The rank loss\", \"Poisson leaves\" and \"Binary leaves\"."},
    OptionDoc{"num_bins",
        "Histogram bins per numeric column: more bins, finer thresholds. A fit uses min(num_bins, "
        "max(32, rows // 4)), so under 132 rows at most 32; 0 or 1 leave numeric columns nothing "
        "to split on. fit_binned requires the QuorvelDataset's value. Edges: docs/mechanisms.md, "
        "\"Bin edges\"."},
    OptionDoc{"seed",
        "Seed of every random choice of a fit: the same seed, data and options give the same model "
        "whatever the thread count. None means 0. A default \"rank\" fit draws nothing, so every "
        "seed gives it the same predictions."},
    OptionDoc{"grow_policy",
        "\"depthwise\" (every node down to max_depth), \"leafwise\" (the best leaf first, up to "
        "max_leaves), \"trunk1_balanced\" (leaf-wise, preferring even splits), \"oblivious\" (one "
        "rule per level, at most 16 levels) or \"adaptive\" (depth-wise, admitting splits "
        "adaptively along each path). Any other value: ValueError (case-sensitive). "
        "multi_output_tree ignores \"leafwise\" and \"trunk1_balanced\"."},
    OptionDoc{"max_leaves",
        "Leaf limit of \"leafwise\" and \"trunk1_balanced\" trees (max_depth still applies); 0: "
        "2**max_depth. Does nothing under the other grow policies and for multi_output_tree trees."},
    OptionDoc{"n_refine",
        "Backfitting passes after training: each moves every tree's leaves toward their re-solve "
        "against the rest of the ensemble (damped by learning_rate and refine_alpha; under "
        "stein_leaves the re-solve of constant leaves is shrunk as the fit's trees were), then "
        "prunes splits that no longer pay; it also fits leaf_linear terms. Check it on an evaluation set. "
        "0: off; at most 100 (ValueError beyond). See docs/mechanisms.md, \"Refit passes\"."},
    OptionDoc{"n_leaf_splits",
        "Re-split passes after training (before n_refine): each splits every leaf once more where "
        "that pays on the training rows and re-solves the trees (shrunk as the fit's trees were "
        "under stein_leaves). Can overfit: keep it small, check it on an evaluation set. 0: off; at "
        "most 32 (ValueError beyond)."},
    OptionDoc{"refine_every",
        "Every refine_every rounds, each tree takes a damped Newton step of its leaves on the "
        "task's loss at the current predictions (learning_rate, refine_alpha). The hardest-fitting "
        "refit: check it on an evaluation set. 0: never. See docs/mechanisms.md, \"Refit passes\"."},
    OptionDoc{"early_stopping_rounds",
        "Stop when the evaluation loss (eval_metric) has not improved for this many rounds, and "
        "keep the best round's trees (unless keep_all_trees). 0: off. Needs an evaluation set "
        "(eval_x and eval_y, or the QuorvelDataset's for fit_binned)."},
    OptionDoc{"eval_metric",
        "Evaluation loss for early stopping, progress lines and the passes' choices. \"auto\": the "
        "task's loss (squared error, log-loss, Poisson deviance, the \"rank\" pair loss). \"auc\", "
        "\"1-auc\" or \"roc_auc\" (any case): 1 - AUC for \"binary\" and \"rank\", \"auto\" "
        "otherwise. Any other value: ValueError."},
    OptionDoc{"verbose",
        "v > 0: with an evaluation set, print a progress line (round, evaluation loss, best loss, "
        "best tree count) to standard error in the first round, every v-th round and at an early "
        "stop. 0: silent."},
    OptionDoc{"l1_reg",
        "L1 threshold on leaf values: a leaf's gradient sum is pulled toward 0 by l1_reg before "
        "its value is solved, so leaves of weak signal become 0. 0 or below: off. \"multiclass\" "
        "uses it only in per-class \"leafwise\", \"trunk1_balanced\" and \"oblivious\" trees."},
    OptionDoc{"refine_alpha",
        "Damping of the refits of n_refine, refine_every and \"multiclass\" n_leaf_splits: each "
        "moves by refine_alpha of its step. 0 keeps the leaves' values (n_refine still prunes); a "
        "finite value above 1 is stored as 1. At least 0 (ValueError below)."},
    OptionDoc{"honest",
        "Each tree chooses its splits on part of its rows and estimates its leaf values on the "
        "rest (honest_fraction), so leaf values do not fit the noise the splits chose; for noisy "
        "labels; with adaptive_leaf_experts its lookups and leaf models come from the held-out "
        "rows too. Under \"poisson\", no training row an honest tree moves ends past the largest "
        "label of the training rows of positive sample weight. Turns gradient-based sampling and "
        "stein_leaves off. Leaf bounds: "
        "docs/mechanisms.md, \"Leaves of sampled trees\"."},
    OptionDoc{"honest_fraction",
        "Share of each tree's rows held out for its leaf values under honest: above 0 it is "
        "clamped to [0.1, 0.9]; 0 or below becomes 0, which takes the rows outside the tree's "
        "sample (subsample_rate < 1), else counts as 0.1."},
    OptionDoc{"honest_arbitration",
        "With honest, the held-out rows also vet every split of \"depthwise\" and \"adaptive\" "
        "trees. Not for \"multiclass\"."},
    OptionDoc{"feature_gain_prior",
        "One weight per feature multiplying its split gains: above 1 favours a column, below 1 "
        "holds it back (features beyond the list weigh 1; [] is off). \"depthwise\" and "
        "\"adaptive\" trees only; not for \"multiclass\"."},
    OptionDoc{"thermal",
        "> 0 replaces random_strength by a split noise fading with a node's rows n and depth d: "
        "min(thermal * sqrt(2 ln(64 K)) * thermal_depth_gamma**d / n**thermal_n_exp, 3), K the "
        "candidate features. Negative values count as 0 (off). \"depthwise\" and \"adaptive\" "
        "trees only; not for \"multiclass\"."},
    OptionDoc{"stein_leaves",
        "Shrinks each new tree's leaves by a James-Stein factor that weighs their spread against "
        "the gradients' noise, so that leaves fitted to noise step less: by bands of depths with "
        "stein_levels (the default), else toward the tree's pooled value. The noise is the tree's, "
        "pooled over its leaves: a leaf whose own rows carry less is damped as much (a level of "
        "noiseless labels beside noisy thin levels can stop short of its label). Each leaf keeps a "
        "damped form of its value, between 0 and that value; two sibling leaves of a "
        "monotone-constrained split that the damping crosses take their hessian-weighted mean. "
        "The re-solved constant "
        "leaves of n_refine and n_leaf_splits are shrunk alike, and each class tree of a "
        "multi_output_tree round on its own class's gradients (not with ordered_boost). A leaf "
        "that holds a categorical lookup (cat_lookup_smooth) answers from its table, whose cells "
        "it does not shrink. Does nothing for honest trees."},
    OptionDoc{"stein_levels",
        "With stein_leaves, shrink every parent-to-child Newton step by a factor per band of depths "
        "and damp each leaf by the ratio of its rebuilt path to its own Newton step; False: one "
        "factor toward the tree's pooled value for all leaves."},
    OptionDoc{"thermal_n_exp",
        "Exponent of a node's row count in the thermal noise scale (larger: the noise fades faster "
        "with rows)."},
    OptionDoc{"thermal_depth_gamma",
        "Factor per depth level of the thermal noise scale (below 1: less noise deeper down)."},
    OptionDoc{"colsample_bylevel",
        "Share of the tree's features offered to each node, drawn anew per node (at least one). "
        "Clamped to [0, 1]; 1: all. Not for \"oblivious\" trees."},
    OptionDoc{"n_trees_per_round",
        "Trees per round (per class for \"multiclass\"), each scaled to 1/n of the round's step. 0 "
        "counts as 1; at most 65536 (ValueError beyond). At the defaults the trees come out alike: "
        "sampling, split noise, hetero_trees or ncl_lambda set them apart. cyclic_features sets "
        "the count; ncl_lambda may lower it."},
    OptionDoc{"cat_features",
        "One flag per raw column; True marks a categorical column, whose codes the splits group "
        "into sets instead of ordering. Missing flags count as False, extra ones are ignored. "
        "fit_binned takes the QuorvelDataset's flags (a non-empty list must equal them). A thin "
        "level counts at its mean pulled toward the thin levels' pooled mean by tau2 h / (tau2 h "
        "+ noise), both read from the rows that share a level: a level of one row, or of a "
        "column without effect, stands at the pool. Over the rounds every grower learns each "
        "thin level up to that value; multi_output_tree trees read it on each node's own rows "
        "only, and learn less of it. A code unseen in training goes with "
        "the node's missing rows, or, where it held none, where a level without rows goes: "
        "beside a thin tail, with the tail. Which levels are thin (in a node, under 10 rows at "
        "its mean hessian, or 10 of hessian where it holds 32 levels or fewer; every level where "
        "a node takes a column's own steps and holds over 32 of its levels) and what each grower "
        "does: docs/mechanisms.md, \"Categorical splits\"."},
    OptionDoc{"grad_clip",
        "> 0: every row's gradient is clipped to [-grad_clip, grad_clip] each round (hessians "
        "unchanged), against gross gradients. 0 or below: off. Not for \"multiclass\"."},
    OptionDoc{"random_strength",
        "Random jitter on split gains: each candidate's gain is multiplied by 1 + random_strength "
        "* u, u uniform in [-1, 1), so near-equal splits are chosen at random. 0 or below: off. "
        "Not for \"oblivious\" trees; thermal replaces it where it acts."},
    OptionDoc{"bagging_temperature",
        "> 0: every tree's rows get random weights max(0.001, -T ln u) (u uniform) on their "
        "gradients and hessians, a Bayesian bootstrap; turns gradient-based sampling off. 0 or "
        "below: off. At most 1e6 (ValueError beyond). Not for \"multiclass\"."},
    OptionDoc{"huber_delta",
        "\"regression\" only: > 0 trains the Huber loss with this threshold, against outlying "
        "labels; < 0 an adaptive threshold, 1.345 times the residuals' 1.4826 * MAD, each round; "
        "0: squared error."},
    OptionDoc{"cat_smooth",
        "Smoothing of the category orderings a categorical split searches: each category's "
        "gradient mean is pulled toward the node's as (G + m * w) / (H + w), so small categories "
        "say less. 0: none (multi_output_tree trees use 10). Not for \"oblivious\" trees, nor where a "
        "node stands every category of a column at its credible step (cat_features): no category "
        "is ordered by its own mean there. See docs/mechanisms.md, \"Categorical splits\"."},
    OptionDoc{"cat_lookup_smooth",
        "> 0: a leaf may carry a table of values by category of one categorical column, its cells "
        "smoothed toward the leaf value with this weight; for many-level columns with effects of "
        "their own. Its tables are not shrunk with their leaves (stein_leaves): under \"poisson\" "
        "and \"regression\" they go on fitting the training rows after a fit without them would "
        "have stopped, so a long fit's held-out loss can rise again. 0 or below: off. See "
        "docs/mechanisms.md, \"Leaf lookup tables\"."},
    OptionDoc{"monotone_constraints",
        "One entry per raw column: > 0 non-decreasing, < 0 non-increasing, 0 (or beyond the list) "
        "none. A split on a constrained column keeps its children in that order; deeper nodes are "
        "not bounded, so predictions can still move against it. ValueError on a categorical column "
        "or beyond the training width, with \"oblivious\", multi_output_tree, or leaf_linear or "
        "leaf_quadratic terms that n_refine or n_leaf_splits refit."},
    OptionDoc{"max_cat_bins",
        "Keep the max_cat_bins most frequent levels of each categorical column and pool the rest "
        "into one category, to bound very wide columns; the pooled levels lose what they say. 0: "
        "every level (up to 65535). fit_binned requires the QuorvelDataset's value."},
    OptionDoc{"leaf_linear",
        "Gives the leaves linear terms in the numeric features, fitted by n_refine or "
        "n_leaf_splits (without them it changes nothing). With an evaluation set, slopes are "
        "dropped where that raises its loss by 0.05 % or less."},
    OptionDoc{"leaf_quadratic",
        "With leaf_linear, adds pairwise product terms of the numeric features to the leaves' "
        "linear terms. Not for \"multiclass\"."},
    OptionDoc{"leaf_correction",
        "Re-solves each new tree's leaf values (and adaptive_leaf_experts' models) this many times "
        "over all training rows at the updated predictions, each kept between 0 and the leaf's "
        "Newton step without the tree. 0: off; at most 128 (ValueError beyond). Not for "
        "\"multiclass\"."},
    OptionDoc{"grad_momentum",
        "Momentum beta, clamped to [0, 0.99]: each row's gradient and hessian become (1 - beta) "
        "times this round's plus beta times the last round's. 0: off. Not for \"multiclass\"."},
    OptionDoc{"gain_penalty",
        "c > 0 lowers every split's gain by 0.5 * c * (1/(HL + lambda) + 1/(HR + lambda) - 1/(H + "
        "lambda)) (children's and node's hessian sums), weighing most on splits with a small "
        "child. Negative values count as 0 (off). Not for extra_trees' random splits."},
    OptionDoc{"split_pessimism",
        "Makes the split search sceptical of gains that its many thresholds could reach by chance: "
        "each gain shrinks with the columns and bins searched, nodes of 64 rows or more check a "
        "split on random halves of the rows, and n_refine prunes harder. Negative values count as "
        "0 (off). fit_binned takes the model's value."},
    OptionDoc{"cat_audit_strength",
        "Shrinks the gain of every categorical split by a penalty growing with the log of the cut "
        "points its search tried, so many-level columns must explain more. Negative values count "
        "as 0 (off)."},
    OptionDoc{"split_contrast_penalty",
        "Scores a split 0 unless the squared difference of its children's Newton values over its "
        "variance exceeds split_contrast_penalty times max(1, ln(columns * cut points scanned)), "
        "and shrinks the gains above that bar. Negative values count as 0 (off). All tasks."},
    OptionDoc{"signal_gate",
        "Permutation test of each split: the node's search reruns on shuffled gradients and the "
        "split is refused when signal_gate times that null gain exceeds the real gain. 1: a plain "
        "test; larger: stricter; nodes under 16 rows are not tested. Negative values count as 0 "
        "(off)."},
    OptionDoc{"supervised_bins",
        "Bins the numeric columns up to 4 times finer (at most 512 bins), then merges adjacent "
        "bins back to the final count where that best separates the target. No effect where the "
        "finer count would not exceed the final one, and under fit_binned."},
    OptionDoc{"fold_ordered",
        "2 or more: the trees choose their splits on gradients of out-of-fold predictions over "
        "that many folds (at most 16), leaf values staying on the training scores. 0: off. Off "
        "below 4 * fold_ordered rows, with dart_rate, ncl_lambda or ordered_boost on a sample, and "
        "with multi_output_tree or multiclass_pair_sequence."},
    OptionDoc{"cat_fold_evidence",
        "Adds numeric columns of out-of-fold target evidence (smoothed label means, class shares "
        "for \"multiclass\") for the categorical columns and their best pairs, triples and "
        "quadruples; for labels carried by combinations of columns. Needs cat_features and 40 rows "
        "or more; fit_binned refuses it (ValueError). See docs/mechanisms.md, \"Fold evidence "
        "columns\"."},
    OptionDoc{"cfe_max_pairs",
        "The most pairs of categorical columns (from the 12 of strongest evidence) given an "
        "evidence column under cat_fold_evidence, of those scoring above 0. At most 64 (larger "
        "values become 64); 0: none."},
    OptionDoc{"cfe_max_triples",
        "As cfe_max_pairs, for triples from the 6 columns of strongest evidence. At most 64 "
        "(larger values become 64); 0: none."},
    OptionDoc{"cfe_max_quads",
        "As cfe_max_pairs, for quadruples from the 6 columns of strongest evidence. At most 64 "
        "(larger values become 64); 0: none."},
    OptionDoc{"cfe_smooth",
        "Smoothing of the cat_fold_evidence columns: a category's label mean is pulled toward the "
        "overall mean as if cfe_smooth more rows held it, so rare categories say less. Floored at "
        "1e-6."},
    OptionDoc{"cfe_demote_raw",
        "Under cat_fold_evidence, reduces every raw categorical column of cfe_demote_min_card "
        "levels or more to one bin, so the trees split on its evidence instead; False keeps the "
        "raw columns."},
    OptionDoc{"cfe_demote_min_card",
        "The level count from which cfe_demote_raw reduces a raw categorical column to one bin: a "
        "column of this many levels or more (of the levels max_cat_bins keeps) is reduced, one of "
        "fewer keeps its levels. At least 2 (smaller values become 2)."},
    OptionDoc{"self_score_splits",
        "Adds each row's running prediction as a column the trees may split on; can overfit, so "
        "check it on an evaluation set. Only \"regression\", \"binary\" and \"rank\", "
        "\"depthwise\", no column in cat_features; off with dart_rate, refine_every, n_refine, "
        "n_leaf_splits, leaf_linear, adaptive_leaf_experts, cat_lookup_smooth, "
        "sparse_oblique_splits, interval_splits, sign_confidence_gamma or ordered_boost on a "
        "sample. See docs/mechanisms.md, \"Self-score splits\"."},
    OptionDoc{"hetero_trees",
        "In rounds of 3 or more trees, the members take turns: \"depthwise\"; \"oblivious\" one "
        "level shallower at twice lambda_reg (\"depthwise\" under monotone constraints); "
        "extra-trees one level deeper at half lambda_reg. Not with ncl_lambda or "
        "bagging_temperature, nor \"multiclass\" without multi_output_tree."},
    OptionDoc{"dart_rate",
        "DART: every round drops each earlier round with this probability and fits its trees "
        "against the rest; with k dropped, the new trees weigh 1/(k + learning_rate), the dropped "
        "ones k/(k + learning_rate). The fit slows as rounds add up. Clamped to [0, 0.9]; 0: off. "
        "Not for \"multiclass\"; turns off fold_ordered, self_score_splits and "
        "corrective_block_refit."},
    OptionDoc{"max_delta_step",
        "Clamps every tree's leaf values to [-max_delta_step, max_delta_step] before the learning "
        "rate (max_delta_step / k in a round of k trees), for leaves of little curvature that "
        "would step far. Not leaf_linear terms, nor lookups without adaptive_leaf_experts. "
        "Negative values count as 0 (off). All tasks."},
    OptionDoc{"main_effect_interval",
        "Every main_effect_interval-th round grows its first tree, \"depthwise\" at "
        "main_effect_depth, on the one column whose split signal clearly leads (none when no "
        "column does). 0: off. Not with cyclic_features."},
    OptionDoc{"main_effect_depth",
        "Depth of the one-column trees of main_effect_interval, at most the round's depth. At most "
        "4 (larger values become 4); 0 becomes 1."},
    OptionDoc{"cyclic_features",
        "Each round grows one tree per column (or cyclic_max_features_per_round trees), each "
        "splitting on a single column, sharing the round's step. One-column trees fit interactions "
        "poorly: for mostly additive effects. Replaces column sampling and main_effect_interval. "
        "Not for \"multiclass\"."},
    OptionDoc{"cyclic_max_features_per_round",
        "With cyclic_features, the one-column trees a round grows, the next round going on with "
        "the next columns; 0, or more than the columns: every column."},
    OptionDoc{"auto_interactions",
        "Adds products of pairs of numeric columns that probe trees split one below the other, or "
        "whose product correlates with the labels better than either factor; at most "
        "max_interaction_features, rebuilt at prediction. Needs 2 numeric columns; fit_binned "
        "refuses it (ValueError)."},
    OptionDoc{"auto_cat_interactions",
        "Adds hashed crosses, as categorical columns, of pairs of categorical columns that probe "
        "trees split one below the other; at most min(max_interaction_features, 8). Needs 2 "
        "categorical columns; not for \"regression\" and \"poisson\"; fit_binned refuses it "
        "(ValueError)."},
    OptionDoc{"max_interaction_features",
        "The most columns auto_interactions adds, and the most crosses auto_cat_interactions adds "
        "(no more than 8); 0 becomes 10."},
    OptionDoc{"lambda_schedule",
        "Raises lambda_reg over the rounds: round r of n (from 0) uses lambda_reg * (1 + "
        "lambda_schedule * r / (n - 1)), shrinking later trees harder. Negative values count as 0 "
        "(off). Not for \"multiclass\"."},
    OptionDoc{"use_bootstrap",
        "Draws each tree's rows with replacement (n_rows * subsample_rate draws) instead of "
        "without, even at subsample_rate 1. Gradient-based sampling replaces it where it applies."},
    OptionDoc{"extra_trees",
        "Randomised splits: each node tries up to three random thresholds per numeric column, "
        "beside each categorical column's searched category-set split, and keeps the best, to "
        "decorrelate the trees. Where held-out rows check splits, drawn ones are checked too. "
        "Turns off sparse_oblique_splits; ignored by multi_output_tree."},
    OptionDoc{"label_smooth",
        "\"multiclass\" only: trains toward (1 - label_smooth) * one-hot + label_smooth / K, which "
        "keeps class scores from growing without bound on separable classes. Clamped to [0, 0.5]."},
    OptionDoc{"multi_output_tree",
        "\"multiclass\" only: each tree is grown once from all K classes' gradients and stored as "
        "K class trees sharing its splits. Under it \"leafwise\", \"trunk1_balanced\", max_leaves, "
        "extra_trees, sparse_oblique_splits and fold_ordered do nothing and monotone_constraints "
        "are refused."},
    OptionDoc{"multiclass_pair_sequence",
        "\"multiclass\" with n_trees_per_round 1: every round grows one tree for the two classes "
        "the model confuses most, added to the first and subtracted from the second. Not with "
        "multi_output_tree or honest."},
    OptionDoc{"complement_debias_mode",
        "With honest, \"depthwise\" trees choose splits by the geometric mean (1), the minimum (2) "
        "or the mean (3) of a split's gain on the fitting and held-out rows; 0: off; above 3 "
        "counts as 3. Not for \"multiclass\"."},
    OptionDoc{"phase_schedule",
        "Tree depth by phase: \"fraction:depth\" entries separated by commas, e.g. "
        "\"0.3:2,0.7:4\"; round r of n takes the depth of the first entry whose fraction is at "
        "least r/n (\"full\": max_depth), later rounds max_depth. A malformed or blank entry: "
        "ValueError. Empty: off. Not for \"multiclass\"."},
    OptionDoc{"ncl_lambda",
        "Negative correlation in rounds of several trees: each member grows on gradients that "
        "count the earlier members' output against it, so they fit different parts of the signal. "
        "Outside \"multiclass\" a round has at most floor(sqrt(n_eff / 2)) members, n_eff the "
        "effective count of columns with split signal. Negative values count as 0 (off). See "
        "docs/mechanisms.md, \"Negative correlation\"."},
    OptionDoc{"adaptive_cyclic_order",
        "With cyclic_features, each round takes the columns strongest split signal first instead "
        "of in fixed rotation. Not for \"multiclass\"."},
    OptionDoc{"cyclic_partner_features",
        "With cyclic_features, a cyclic tree of depth 2 or more may also split on the numeric "
        "column whose interaction with its own (on a cyclic_partner_bins grid) gains most, beyond "
        "cyclic_partner_min_pressure_ratio times its own signal. Not for \"multiclass\"."},
    OptionDoc{"cyclic_partner_min_pressure_ratio",
        "The bar of cyclic_partner_features: a partner's interaction gain must exceed this times "
        "the cyclic column's own signal. Clamped to [0, 10]; 0: any positive gain."},
    OptionDoc{"cyclic_partner_bins",
        "Cells per column of the grid on which cyclic_partner_features measures a pair's "
        "interaction. Clamped to [2, 32]."},
    OptionDoc{"cyclic_feature_reuse",
        "With cyclic_features and adaptive_cyclic_order, each round adds cyclic_revisit_trees "
        "one-column trees on the columns of strongest signal, discounted by earlier revisits. Not "
        "for \"multiclass\"."},
    OptionDoc{"cyclic_revisit_trees",
        "Revisiting trees cyclic_feature_reuse adds to each round. At most 16 (larger values "
        "become 16); 0: one per tree of the round, again no more than 16."},
    OptionDoc{"adaptive_root_anchor",
        "In rounds of ncl_lambda (2 or more members), roots each member's tree on the column of "
        "strongest signal, discounted by the times it anchored earlier members, so members lean on "
        "different columns. Not with cyclic_features, nor for \"multiclass\"."},
    OptionDoc{"sparse_oblique_splits",
        "Lets a node of 16 rows or more split on a weighted sum of two numeric columns' bin codes "
        "(of its four strongest, none monotone-constrained) when that beats its best split. Not "
        "for \"oblivious\" or multi_output_tree trees, extra_trees or main-effect trees."},
    OptionDoc{"interval_splits",
        "Lets a split send one range of a numeric column's bins one way and the rest the other (a "
        "bump) when that gains 1.5 times the best threshold: at the root of \"depthwise\" and "
        "\"adaptive\" trees, every node of \"leafwise\" and \"trunk1_balanced\" ones. Not in "
        "\"oblivious\" or multi_output_tree trees, nor on monotone-constrained columns."},
    OptionDoc{"adam_beta2",
        "Adam-style scaling: each row keeps a running mean of its squared gradient (decay "
        "adam_beta2), and rows of persistently large gradients weigh less, against gross labels. "
        "Clamped to [0, 0.9999]; 0: off. Not in rounds where dart_rate drops trees, nor for "
        "\"multiclass\". See docs/mechanisms.md, \"Adam scaling\"."},
    OptionDoc{"adam_eps",
        "Constant added to each row's root mean squared gradient in adam_beta2's scaling; larger "
        "values damp it. Floored at 1e-12."},
    OptionDoc{"ortho_alpha",
        "From the second round on, the trees choose splits on a gradient from which each row loses "
        "ortho_alpha times its hessian times the mean gradient-to-hessian ratio of its leaves in "
        "the previous round's trees, looking for what that round left; leaf values stay Newton "
        "steps. Clamped to [0, 2]; 0: off. Not in rounds where dart_rate drops trees, nor for "
        "\"multiclass\"."},
    OptionDoc{"split_criterion",
        "What \"depthwise\" trees choose splits on: \"newton\" (gradients and hessians), \"rank\" "
        "(the rows' Newton steps ranked by hessian weight, times their hessians), \"sign\" (the "
        "gradients' signs) or \"auc\" (\"binary\": labels less their mean); other than "
        "\"newton\", leaves are refitted by Newton steps. Any other "
        "value: ValueError. Not for \"multiclass\". See docs/mechanisms.md, \"Split criteria\"."},
    OptionDoc{"rank_mix_alpha",
        "\"binary\" only: trains on alpha times a pairwise ranking loss (positive-negative score "
        "differences over rank_pair_temperature) plus (1 - alpha) times log-loss, for a better "
        "AUC. Clamped to [0, 1]; 0: off. See docs/mechanisms.md, \"Pair ranking term\"."},
    OptionDoc{"rank_mix_start_frac",
        "With rank_mix_alpha, the share of the rounds trained on log-loss alone before the ranking "
        "term starts. Clamped to [0, 1]."},
    OptionDoc{"rank_pair_temperature",
        "Temperature of rank_mix_alpha's pair term: smaller values concentrate it on misordered or "
        "nearly tied pairs. Clamped to [0.05, 20]."},
    OptionDoc{"binary_focus_gamma",
        "\"binary\" only: focal weighting: each row's gradient and hessian are multiplied by "
        "(2q)^binary_focus_gamma, q the predicted probability of the wrong label, so "
        "well-predicted rows weigh less. Clamped to [0, 4]; 0: off."},
    OptionDoc{"binary_focus_end_frac",
        "Share of the rounds, from the first, that use binary_focus_gamma's weighting (0.3: the "
        "first 30 %); 0: every round. Clamped to [0, 1]."},
    OptionDoc{"residual_focus_alpha",
        "\"regression\" and \"binary\": each round multiplies each row's gradient and hessian by "
        "min(1 + alpha * l / (1 + l), residual_focus_max_scale), l its |gradient| over the median "
        "(at most 50), so trees attend to rows still fitted badly. Clamped to [0, 4]; 0: off."},
    OptionDoc{"residual_focus_max_scale",
        "Largest factor residual focus gives a row. Clamped to [1, 8] (1: no focus)."},
    OptionDoc{"residual_focus_mode",
        "Where residual focus acts: \"full\" (or \"\") everywhere; \"split\", \"structure\", "
        "\"split_only\" or \"structure_only\" (alike) only in choosing the splits, the leaves "
        "fitting the plain gradients. Other values or letter cases: ValueError."},
    OptionDoc{"residual_focus_hessian_mode",
        "How residual focus scales a row's hessian: \"equal\" (or \"\") by the gradient's factor; "
        "\"raw\", \"none\" or \"gradient_only\" not at all; \"true\" or \"curvature\" by the "
        "focused gradient's derivative, capped at residual_focus_max_scale. Other values or letter "
        "cases: ValueError."},
    OptionDoc{"residual_focus_redescend_tau",
        "Above 0, residual focus multiplies its curve by tau / (tau + l) (l as in "
        "residual_focus_alpha), so outliers weigh less than moderately wrong rows; smaller tau is "
        "stronger. Negative values count as 0 (off)."},
    OptionDoc{"feature_view_groups",
        "One integer per column: 0 shared, g >= 1 in view g. Tree m of round r may split only on "
        "the shared columns and view ((m + n_trees_per_round * r) mod V) + 1, V the largest g. A "
        "list of another length, or an empty view, gets plain column sampling."},
    OptionDoc{"leaf_trim_pct",
        "Robust leaves against outlying labels: each new leaf is re-estimated without this share "
        "of its rows of largest |gradient| (leaves under 10 rows keep all). Clamped to [0, 0.49]; "
        "0: off. Yields to the other robust leaf options. Not for \"multiclass\" without "
        "multi_output_tree. See docs/mechanisms.md, \"Robust leaf values\"."},
    OptionDoc{"leaf_median",
        "Robust leaves: each new leaf takes the hessian-weighted median of its rows' Newton steps "
        "instead of their mean (still shrunk by lambda_reg). Yields to leaf_mad_clip. Not for "
        "\"multiclass\" without multi_output_tree. See docs/mechanisms.md, \"Robust leaf values\"."},
    OptionDoc{"leaf_median_blend",
        "Robust leaves: each new leaf blends the median of its rows' Newton steps (this weight) "
        "with the Newton value. Clamped to [0, 1]; 0: off; leaf_median acts as 1. Yields to "
        "leaf_mad_clip. Not for \"multiclass\" without multi_output_tree. See docs/mechanisms.md, "
        "\"Robust leaf values\"."},
    OptionDoc{"leaf_mad_clip",
        "Robust leaves: in each new leaf of 8 rows or more, the rows' Newton steps are clipped to "
        "the median +/- leaf_mad_clip times 1.4826 MAD before summing. Negative values count as 0 "
        "(off). Takes precedence over the other robust leaf options. Not for \"multiclass\" "
        "without multi_output_tree. See docs/mechanisms.md, \"Robust leaf values\"."},
    OptionDoc{"leaf_adaptive_blend_kappa",
        "Robust leaves: in each new leaf of 8 rows or more, the Newton value moves toward the "
        "rows' median step by z^2 / (kappa^2 + z^2), z its distance in robust deviations. Negative "
        "values count as 0 (off). Yields to leaf_mad_clip, leaf_median and leaf_median_blend; "
        "overrides leaf_trim_pct. Not for \"multiclass\" without multi_output_tree. See "
        "docs/mechanisms.md, \"Robust leaf values\"."},
    OptionDoc{"ordered_boost",
        "With subsample_rate < 1, gradients are taken at a blend of each row's prediction and its "
        "out-of-sample estimate, and later trees are scaled down (to 0.25 at least) when that loss "
        "stalls. Every new leaf is shrunk by n / (n + k), n its rows (k: 2 \"regression\" and "
        "\"poisson\", 3 \"binary\" and \"rank\", 4 \"multiclass\")."},
    OptionDoc{"goss_top_rate",
        "Gradient-based sampling: each tree takes this share of the rows of largest g^2 / (h + "
        "lambda_reg) plus a random goss_other_rate share of the rest, scaled up. Clamped to [0, "
        "0.99]; needs both rates > 0. Not for \"multiclass\", n_trees_per_round >= 2, honest or "
        "bagging_temperature > 0."},
    OptionDoc{"goss_other_rate",
        "Share of the other rows gradient-based sampling draws for each tree, their gradients and "
        "hessians scaled by (1 - goss_top_rate) / goss_other_rate. Clamped to [0, 0.99]."},
    OptionDoc{"keep_all_trees",
        "With early stopping, keep every tree grown instead of cutting back to the best round; "
        "best_tree_count() still reports the best round's count."},
    OptionDoc{"corrective_block_refit",
        "After training, fit one multiplier per block of consecutive trees (a ridge fit pulled "
        "toward 1, within [-5, 5]), dropped where they fit the training rows worse than the plain "
        "sum or the evaluation set or the corrective_audit_fraction audit does not confirm them. "
        "\"regression\" and \"binary\"; not below 16 trees, with dart_rate > 0 or kept "
        "jit_ltso_enabled features."},
    OptionDoc{"corrective_blocks",
        "Blocks of consecutive trees corrective_block_refit gives a multiplier (no more than the "
        "trees). At most 256 (larger values become 256); 0 counts as 1."},
    OptionDoc{"corrective_lambda",
        "Ridge of corrective_block_refit, relative to the blocks' curvature, pulling every "
        "multiplier toward 1; small values follow the training rows closely. Negative values count "
        "as 0."},
    OptionDoc{"corrective_blend",
        "Moves corrective_block_refit's multipliers to 1 + corrective_blend x (fitted - 1). "
        "Clamped to [0, 1]; 0: no correction."},
    OptionDoc{"corrective_audit_fraction",
        "Above 0, corrective_block_refit cross-validates its multipliers in round(1 / fraction) "
        "folds (2 to 10) and keeps them only when they lower the held-out loss beyond a penalty "
        "per block (80 rows and 24 a fold needed). Clamped to [0, 0.5]; 0: no audit."},
    OptionDoc{"leaf_eb",
        "Empirical-Bayes shrinkage: once the model holds leaf_eb_min_trees trees, every new tree "
        "is scaled by b / (1 + b), b being leaf_eb_scale times the variance of the node values so "
        "far (over the labels' variance in \"regression\"); 0.1 where b is 0."},
    OptionDoc{"leaf_eb_min_trees",
        "Trees the model must hold before leaf_eb scales new ones. At least 5 (smaller values "
        "become 5)."},
    OptionDoc{"leaf_eb_scale",
        "Multiplier of the node-value variance b in leaf_eb's factor b / (1 + b): larger values "
        "shrink less; Negative values count as 0, which scales every tree by 0.1."},
    OptionDoc{"leaf_sibling_smooth",
        "Pulls the two leaves of every split whose children are both leaves toward each other, "
        "each leaf_sibling_smooth / 2 of the gap (tables and slopes move as a whole). Clamped to "
        "[0, 0.5]; 0: off."},
    OptionDoc{"hierarchical_shrinkage",
        "Shrinks every node of each new tree toward its shrunk parent by n / (n + c / (1 + z)), c "
        "this strength, n the node's rows and z its deviation from the parent in standard errors "
        "(at most 12): small, noisy nodes move most. Negative values count as 0 (off). See "
        "docs/mechanisms.md, \"Hierarchical shrinkage\"."},
    OptionDoc{"multiclass_coupled_leaves",
        "\"multiclass\" with multi_output_tree, up to 64 classes (two classes included): each node "
        "takes one joint Newton step with the full K x K softmax hessian, its size capped by "
        "newton_decrement_cap (1 when 0); from 3 classes that hessian also scores the splits."},
    OptionDoc{"class_weights",
        "Per-class loss weights, for unbalanced classes. \"binary\": entries 0 and 1 weigh labels "
        "0 and 1 (an entry not > 0 counts as 1; fewer entries do nothing). \"multiclass\": class c "
        "weighs entry c, with exactly K entries; a negative entry: ValueError. Each at most 1e6 "
        "(ValueError beyond). Other tasks ignore it."},
    OptionDoc{"adaptive_leaf_experts",
        "After a tree is grown, give each leaf of 2 rows or more the best small model its rows "
        "support: a linear ramp in up to two features' bin codes or, with cat_lookup_smooth, a "
        "lookup table (kept with an evaluation set only when it lowers that loss). Rows of "
        "sample weight 0 do not count toward the rows a model needs. Bounds: "
        "docs/mechanisms.md, \"Leaf models\"."},
    OptionDoc{"adaptive_cat_lookup_smooth",
        "Estimates each leaf table's smoothing from the spread of its cells (empirical Bayes, "
        "between max(cat_lookup_smooth / 4, 1) and min(250 x cat_lookup_smooth, 5000)). Needs "
        "adaptive_leaf_experts and cat_lookup_smooth > 0; not for multi_output_tree trees."},
    OptionDoc{"cat_offset_smooth",
        "\"binary\" only: after training, learns an additive margin offset per category of each "
        "categorical column, -G / (H + cat_offset_smooth) within [-2, 2], in cat_offset_passes "
        "passes. Needs both > 0 (negative values count as 0); categories must be whole numbers "
        "(ValueError)."},
    OptionDoc{"cat_offset_passes",
        "Passes of cat_offset_smooth's offsets, each adding to the last. At most 4 (larger values "
        "become 4); 0: off."},
    OptionDoc{"expert_leaf_admission",
        "\"regression\" and \"binary\": each round grows its tree on three quarters of its rows "
        "and gives a leaf a linear model in up to two numeric columns where the held-out quarter "
        "shows it clearly lowers the loss; rows of sample weight 0 neither fit nor judge a "
        "leaf's model. Needs n_trees_per_round 1 and a numeric column; not "
        "with adaptive_leaf_experts, honest, leaf_linear, leaf_quadratic, leaf_correction, "
        "cat_lookup_smooth or bagging_temperature."},
    OptionDoc{"expert_min_leaf",
        "Fit rows a leaf needs before expert_leaf_admission tries a model on it, and a round's fit "
        "part before it holds rows out (with 12 held-out rows)."},
    OptionDoc{"newton_decrement_cap",
        "Above 0, caps every node of each new tree at newton_decrement_cap / sqrt(H + lambda_reg), "
        "H its hessian sum (its leaf terms and lookups scaled alike); with "
        "multiclass_coupled_leaves it caps the joint class step. Negative values count as 0 (off)."},
    OptionDoc{"lookahead_alpha",
        "Depth-wise trees rank a node's splits by ln(gain + 1) plus lookahead_alpha times a bonus "
        "for the best split one level below. Clamped to [0, 2]; 0: off. Not in \"leafwise\", "
        "\"trunk1_balanced\", \"oblivious\", multi_output_tree or arbitrated \"depthwise\" trees."},
    OptionDoc{"sign_confidence_gamma",
        "\"binary\" only: scales each new leaf by c^gamma, c the margin by which its rows' "
        "majority gradient sign outnumbers the other (1: all agree), so leaves of mixed direction "
        "shrink. Clamped to [0, 5]; 0: off."},
    OptionDoc{"soft_predict_bandwidth",
        "Above 0, predict() routes rows softly through numeric splits, a logistic weight this many "
        "mean bin widths wide sending each partly down both sides (lookups and quadratic terms "
        "unused). Clamped to [0, 5] (set_soft_predict_bandwidth: [0, 10]); other prediction "
        "methods ignore it."},
    OptionDoc{"soft_leaf_bandwidth",
        "After training, refits the leaves for soft routing and sets soft_predict_bandwidth: > 0 "
        "at this bandwidth (with an evaluation set, only if it beats hard routing there), < 0 the "
        "best of 0.3, 0.5, 0.8, 1.2 on the evaluation set (none without one). Never kept where it "
        "raises the training loss (then soft_predict_bandwidth is 0). Clamped to [-1, 5]. "
        "\"regression\" and \"binary\"; not with engineered columns."},
    OptionDoc{"soft_leaf_passes",
        "Backfitting passes of soft_leaf_bandwidth's refit. At most 6 (larger values become 6); 0 "
        "becomes 1."},
    OptionDoc{"leaf_var_shrink",
        "Discounts each side of a split's gain by its reliability min(mean^2 / (variance / n + "
        "mean^2), 1)^leaf_var_shrink, so splits into noisy children win less. Clamped to [0, 5]; "
        "0: off. Not for \"multiclass\" nor in arbitrated \"depthwise\" trees."},
    OptionDoc{"jensen_train_temp",
        "\"multiclass\" only: temperature of the softmax the training gradients are taken at; "
        "above 1 flattens the probabilities. Prediction is unaffected. Clamped to [0.5, 5]."},
    OptionDoc{"jit_catpair_enabled",
        "Offers nodes a split on a pair of categorical columns, for effects carried by their "
        "combination: the jit_catpair_top_k best categorical columns are paired, each one's "
        "categories grouped into jit_catpair_k_buckets buckets by their credible means, and the "
        "cells searched as one crossed categorical column, offered only where they pay on rows "
        "the cut was not fitted on. "
        "Not in \"oblivious\" (but multi_output_tree) or arbitrated \"depthwise\" trees. See "
        "docs/mechanisms.md, \"Category-pair splits\"."},
    OptionDoc{"jit_catpair_top_k",
        "How many of a node's best categorical columns are paired for a categorical-pair split. At "
        "least 2 (smaller values become 2)."},
    OptionDoc{"jit_catpair_k_buckets",
        "Buckets each column's categories are grouped into for a categorical-pair split: runs of "
        "nearly equal counts of categories along their credible means, categories at one mean in an "
        "order drawn for the node (at most k x k cells). Clamped to [2, 8]."},
    OptionDoc{"jit_catpair_min_node_rows",
        "Smallest node, in rows, searched for a categorical-pair split. At least 16 (smaller "
        "values become 16)."},
    OptionDoc{"jit_catpair_max_node_depth",
        "Deepest node searched for a categorical-pair split (0: the root only)."},
    OptionDoc{"jit_catpair_gain_margin",
        "A categorical-pair split replaces a node's best split only when its gain is more than "
        "this factor times that split's. Floored at 1 (smaller values become 1)."},
    OptionDoc{"jit_ltso_enabled",
        "\"regression\" and \"binary\" with a numeric column among two or more: before training, "
        "searches synthesized features (hinges, ratios, differences, gated values, sign products, "
        "per-category statistics) and keeps the few (3, or 1 with a categorical column) that "
        "improve a one-split fit on held-out rows, rebuilt at prediction. fit_binned refuses it "
        "(ValueError). See Environment."},
};
// clang-format on

static_assert(kOptionDocs.size() == kModelOptions.size(), "one entry per option");
// The size check alone would let two swapped entries through, and each would then be printed under
// the other's name, type and default. Comparing names position by position turns that into a
// compile error: with the first two entries exchanged, index 0 would hold "max_depth" against
// "learning_rate" and the assertion would fail. The lambda is called on the spot and evaluated by
// the compiler, so the check costs nothing at run time.
static_assert(
    [] {
      // The bound is the number of documented entries. If the option list were shorter, indexing
      // past its end would itself be an error in a constant expression, beside the failure of the
      // size check above.
      for (std::size_t i = 0; i < kOptionDocs.size(); ++i)
        if (kOptionDocs[i].name != kModelOptions[i].name) return false;
      // Reached only when no position differs. The assertion's message does not say which entry is
      // wrong, so after a failure compare the two lists from the top for the first name that
      // differs.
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
