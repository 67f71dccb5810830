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
        "steps away from the fit. For \"multiclass\" a round's trees are kept only as far as they "
        "do not raise the training loss (the class cross-entropy, with jensen_train_temp, "
        "label_smooth and class_weights, of the scores the model gives the training rows): where "
        "they would, the round's tree weights (tree_weights()) are halved until it holds, at most 30 "
        "times, then 0. The K class leaves each take a Newton step on their own class's curvature "
        "and move together, so at learning rate 1 with little ridge they overshoot together; with "
        "the bound no round raises that loss at any learning rate (the ten-class generator of "
        "tests/python/test_long_fit_steps.py at 3,000 rows of 4 normal columns and data seed 0, "
        "lambda_reg 0, learning rate 1, 15 rounds: training loss 0.24, where keeping every round "
        "whole gives 46, against the constant's 2.2)."
        " A smaller value needs more rounds: on the soundness bench, 0.1 fitted \"regression\" worse than the default, held-out loss 1.10-1.19 times "
        "the default's."},
    OptionDoc{"max_depth",
        "Depth limit of every tree (the root is depth 0; phase_schedule may set another for some "
        "rounds). 0 gives one-leaf trees, a constant model, under every grow_policy, even "
        "\"leafwise\" with max_leaves set: it does not mean \"no limit\". With max_leaves 0 it also "
        "sets the leaf limit of \"leafwise\" and \"trunk1_balanced\" trees to 2**max_depth. "
        "Oblivious trees (grow_policy \"oblivious\", their multi_output_tree form, the oblivious "
        "members of hetero_trees) stop at depth 16, 65,536 leaves, whatever a deeper limit asks: "
        "their every level doubles the leaves."
        " On the soundness bench, a shallower or a deeper tree "
        "fitted \"regression\" worse than the default: held-out loss 1.10-1.42 times the default's at"
        " depth 2, 1.15-1.44 at depth 10."},
    OptionDoc{"subsample_rate",
        "Share of the training rows each tree is fitted on, drawn anew for every tree (without "
        "replacement, or with it under use_bootstrap). Clamped to [0, 1]; 1: all rows; 0: every tree "
        "is empty and the model stays at its start score. Gradient-based sampling (goss_top_rate and "
        "goss_other_rate both > 0) takes its place in rounds of one tree. Except for \"regression\", "
        "each leaf of a tree fitted on a sample (use_bootstrap and gradient-based sampling included, "
        "honest trees too) keeps a value between 0 and the Newton step of all the training rows it "
        "reaches, each at its own weight (not the one the sample gave it) and at the score training "
        "holds for it (a leave-one-out one where lambda_reg says so), as they all move by it (not "
        "the bucket trees of ordered_boost with multi_output_tree); a leaf with a lookup table or "
        "slopes has all its outputs scaled together until their hessian-weighted mean over those "
        "rows lies there. With stein_leaves (and no leaf models) the bounded leaves are then shrunk "
        "toward a pooled value between 0 and the Newton step of every training row."},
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
        "added back at prediction. Sample weights act on the prior by their ratios: scaling them all "
        "leaves it as it is, and a row of weight 0 plays no part. Does nothing for the other tasks and when fit "
        "is given an init_score."},
    OptionDoc{"vertical_init_cycles",
        "Backfitting cycles over the columns when fitting the vertical_init prior, clamped to "
        "[1, 8] (0 becomes 1, more than 8 becomes 8). Does nothing without vertical_init."},
    OptionDoc{"lambda_reg",
        "L2 weight on leaf values: a grown leaf's value is -G / (H + lambda_reg x (1 + 1 / sqrt(n))) "
        "for its gradient sum G (less l1_reg toward 0), hessian sum H and n rows, so the ridge is "
        "larger on small leaves (a one-row \"regression\" leaf at lambda_reg 1 takes a third of "
        "its residual, not half); a tree whose leaves are re-solved on the round's own gradient after "
        "it grew on other vectors (adam_beta2 beyond \"regression\", for one) takes -G / (H + "
        "lambda_reg x max(10 / n, 1)). Every split gain is computed with it, so larger values give "
        "smaller, smoother steps. At least 0 (ValueError below); lambda_schedule raises it over the "
        "rounds. Where a tree moves the training scores by leave-one-out values (\"binary\" and "
        "\"multiclass\" by default, but not a tree whose splits held-out rows arbitrated: the "
        "training scores take its leaf values, which other steps than a Newton step on the sums "
        "may have set), a row takes out of its leaf at most lambda_reg of its hessian "
        "and the same share of its gradient: a row of more curvature moves nearer its leaf's "
        "value, and at 0 every row moves by its leaf's value. Once the model's own training loss "
        "(its predictions on the training rows, weighted as training weighs them; read on the rows of positive "
        "weight, an even stride of at most 65,536 of them on more rows) ends a round more than 0.1 % above its "
        "lowest so far (with dart_rate, less what the rounds' rescales of their dropped trees did to it), as where copies of a row or rows of one category level share leaves with "
        "rows of other labels and lean against each other's labels, the training scores take the "
        "model's and every later tree moves them by its leaf values. Below 0.001 (0 included), except for "
        "\"regression\", a leaf whose hessian sum is below 0.001 per unit of its rows' weight (rows "
        "counted as min_child_weight counts them, and for \"multiclass\" by class_weights over their "
        "mean; 1 each without weights) takes no step, since its gradient over a vanishing hessian "
        "would send it anywhere: as grown, in every grow_policy and in multi_output_tree's class "
        "leaves, its value is 0 (values re-estimated later, by honest, the robust leaf options, "
        "leaf models or leaf_correction, and multiclass_coupled_leaves' values are not held so); a "
        "leaf n_leaf_splits adds keeps the value of the leaf it splits (rows weighed as that pass "
        "weighs them), and a plain leaf the n_refine passes re-solve so takes 0 (for \"multiclass\", "
        "keeps its value). From 0.001 up the ridge "
        "bounds the step and no leaf is held so (refine_every holds its refits so at every value)."},
    OptionDoc{"gamma",
        "Charge on every split: a split is made only when its loss reduction exceeds gamma, so "
        "larger values give smaller trees. It also raises the threshold of the pruning after "
        "n_refine. At least 0 (ValueError below)."
        " For \"regression\" the loss reduction is in the labels' units squared, so the same gamma "
        "prunes more on labels of smaller scale: on the soundness bench, 0.5 gave held-out loss 1.35-1.79 times the default's (the other tasks: within "
        "1.20)."},
    OptionDoc{"min_child_weight",
        "Smallest hessian sum a child of a split may have (the row count for \"regression\", the sum "
        "of p(1 - p) for \"binary\"; with sample_weight, each row's hessian times its weight over the "
        "mean positive weight); a node below it is not split. 0 or below: any non-empty child; with "
        "lambda_reg below 0.001 a leaf of less than 0.001 hessian per unit of its rows' weight "
        "still takes no step (see lambda_reg). Where a tree re-scores its splits on held-out rows "
        "(complement_debias_mode, the arbitrated \"depthwise\" trees of categorical fits), a held-out "
        "side needs only the floor times the node's held-out hessian over its fitting rows' hessian, "
        "when that ratio is below 1."},
    OptionDoc{"colsample_bytree",
        "Share of the features each tree may split on, drawn anew for every tree (at least one "
        "feature). Clamped to [0, 1]; 1: every feature."
        " On the soundness bench, 0.5 fitted \"regression\" "
        "worse than 1: held-out loss 1.09-1.25 times plain."},
    OptionDoc{"task",
        "The loss: \"regression\" (squared error, or Huber with huber_delta), \"binary\" (log-loss "
        "on labels in [0, 1]; predictions are log-odds margins), \"poisson\" (log link, non-negative "
        "labels; predict returns exp(score); no leaf steps up past its own optimum, the log of the "
        "sum of w * y over the sum of w * exp(score) of the rows it is fitted on and, for a tree "
        "fitted on part of the rows (a sample, bootstrap or bagging weights, honest or re-checked "
        "splits), of every training row it moves at its own weight: a larger Newton "
        "value is held there before the learning rate scales it, while down-steps and values the "
        "ridge keeps below it are unchanged, and rows of no counts take no up-step; held so are "
        "the values of every grower, the leaves the leaf chain re-estimates (honest trees "
        "included), each member of an n_trees_per_round round, the bound of each leaf_correction "
        "pass, the leaves n_refine re-solves and the leaves n_leaf_splits adds; each lookup "
        "cell is held from the rows that read it (a cell no row reads, and the default, from its "
        "leaf's rows), a leaf with slopes holds the mean of its rows' steps there, and a leaf "
        "model's output at every code stays within the largest log(1 + sum of |gradient| over sum "
        "of hessian) over the tree's leaves, or the largest leaf value held at its own optimum "
        "when larger), \"rank\" (logistic loss of rows labelled above 0.5 "
        "against rows at or below it, over every such pair of rows of positive sample_weight, each "
        "pair weighing the product of their sample_weight; a row of weight 0 is in no pair: every "
        "round takes the exact gradient and hessian of (W+ + W-) / 2 times the weighted mean of "
        "log(1 + exp(s- - s+)) over the pairs (W+, W-: the two labels' summed sample_weight), and "
        "each leaf a damped Newton step on it; the gradients sum to 0, so no tree moves every score "
        "alike, and the rows of a rare label weigh by the pairs they are in; beyond 65,536 pairs "
        "the scores are read at the centres of 256 bins over their range (held within 8 standard "
        "deviations of their mean) for this; with one label "
        "only, each row takes the logistic loss of its own label), \"multiclass\" (softmax over K = 1 + the largest label "
        "classes; predict returns K scores per row). The names are case-sensitive: any other value, "
        "\"Binary\" included, is refused (ValueError)."},
    OptionDoc{"num_bins",
        "Histogram bins per numeric column; a fit uses min(num_bins, max(32, rows // 4)), so under "
        "132 rows at most 32. 0 or 1 leave the numeric columns nothing to split on (categorical "
        "columns keep their levels). fit_binned requires it to equal the QuorvelDataset's num_bins."
        " Edges sit at quantiles of a column's values, except in a heavy tail: with b >= 32 bins of "
        "r >= 8 rows, an outermost bin whose span exceeds 1.5 * (ln r + 0.58) / ln(b // 16 + 1) times "
        "that of the b // 16 bins next to it (1.88 at 5,000 rows and 256 bins) takes b // 16 more "
        "edges from the other bins, so there are never more than b: half give its outermost rows a "
        "bin each, the rest cut its other rows evenly, each midway to the next value. Of 400 columns "
        "of 5,000 rows the upper tail took them on 81% of Student-t(3) columns, 69% of log-normal, "
        "9% of exponential and 0.5% of normal ones. On bench/bench_poisson.py's 5,000-row Student-t "
        "counts the default \"poisson\" fit's held-out deviance went from 1.40 and 1.43 times "
        "xgboost's to 0.30 and 0.87."
        " On the soundness bench, 8 bins fitted worse than the "
        "default: held-out loss 1.40-1.55 times the default's for \"regression\", 1.18-1.45 for "
        "\"rank\"."},
    OptionDoc{"seed",
        "Seed of every random choice of a fit (row and column samples, split noise, shuffles, DART): "
        "the same seed, data and options give the same model whatever the thread count. None means "
        "0. A default \"rank\" fit draws nothing (its rounds take every pair, and the partners of "
        "its n_refine pass are fixed by the rows' positions among the rows), so it gives the same "
        "predictions for every seed."},
    OptionDoc{"grow_policy",
        "How trees grow: \"depthwise\" (every node down to max_depth), \"leafwise\" (the most "
        "valuable leaf first, up to max_leaves leaves), \"trunk1_balanced\" (leaf-wise, preferring "
        "splits that divide a node evenly; it differs from \"leafwise\" only when the leaf limit "
        "stops the tree), \"oblivious\" (every level splits all its nodes by one rule, so the tree is "
        "complete: at most 16 levels, whatever max_depth), \"adaptive\" "
        "(depth-wise, with a split admission that adapts along each path). The names are "
        "case-sensitive: any other value is refused (ValueError). \"leafwise\" and \"trunk1_balanced\" do nothing for the multi_output_tree trees "
        "of \"multiclass\"."
        " \"adaptive\"'s penalty is stated for labels of unit variance and scaled by the labels' "
        "variance under \"regression\", so a fit on c * y is c times the fit on y. On the soundness "
        "bench, \"adaptive\" gave \"regression\" held-out loss 1.08-1.25 times \"depthwise\"'s "
        "(five data seeds)."},
    OptionDoc{"max_leaves",
        "Leaf limit of \"leafwise\" and \"trunk1_balanced\" trees (max_depth still applies); 0: "
        "2**max_depth. Does nothing under the other grow policies and for the multi_output_tree "
        "trees of \"multiclass\"."},
    OptionDoc{"n_refine",
        "Backfitting passes after training: each moves every tree's leaves toward their re-solve "
        "against the rest of the ensemble (damped by learning_rate and refine_alpha, shared among "
        "the passes); then splits that no longer pay are pruned, by a bar that rises with gamma and "
        "split_pessimism. \"multiclass\" moves each leaf by the damped Newton step of its class's "
        "softmax loss (its Newton move, slopes included, scaled by log(1 + M) / M, M its largest "
        "output over the rows), taken over a hessian no smaller than the one the leaf's rows had "
        "when the tree was grown (per row); below lambda_reg 0.001 a leaf whose rows hold less "
        "hessian than 0.001 per row does not move. It keeps a tree's move, or 1/2, 1/4, ... of it, "
        "only where it does not raise the training softmax loss, so no pass raises that loss. Also fits the "
        "leaf_linear terms. 0: off; at most 100 (ValueError beyond)."},
    OptionDoc{"n_leaf_splits",
        "Re-split passes after training (before n_refine): each splits every leaf of every tree once "
        "more where that pays on the training rows and re-solves the trees. It fits the training "
        "rows harder and can overfit. Held-out loss over plain's, on 2,000 noisy training rows (28 "
        "columns, label noise of sd 0.5), 10,000 held-out rows, 60 rounds, depth 6, learning_rate "
        "0.3, range over seeds 1-5: one pass 1.00-1.01 (\"regression\"), 1.21-1.28 (\"binary\"), 1.09-1.11 "
        "(\"multiclass\"); two passes 0.99-1.00, 1.21-1.28, 1.12-1.15. Keep it small and check it "
        "on an evaluation set. A symmetric tree (one rule per level, as grow_policy \"oblivious\" grows "
        "them) stays within the 65,536 leaves of a full oblivious tree: a pass splits only as many "
        "of its leaves as leave it within that, those of the largest gains. 0: off; at most 32 "
        "(ValueError beyond)."
        " On the soundness bench, one pass gave held-out loss "
        "1.36-1.39 times plain for \"binary\", 1.42-1.50 for \"poisson\", 1.22-1.24 for "
        "\"multiclass\", 1.15-1.21 for \"rank\" and 0.98-1.00 for \"regression\"."},
    OptionDoc{"refine_every",
        "Every refine_every rounds during training, each tree in turn takes a Newton step of its leaves "
        "on the task's own loss at the current predictions (\"rank\": over every pair of rows of "
        "different label; \"binary\": log-loss without binary_focus_gamma and rank_mix_alpha), with "
        "the round's lambda_reg, damped by learning_rate and refine_alpha; \"binary\", \"rank\", "
        "\"poisson\" and \"multiclass\" (losses whose third derivative is at most their second) take "
        "the damped Newton step sign(v) log(1 + |v|) of each leaf's Newton value v, over a hessian no "
        "smaller than the one the leaf's rows had when the tree was grown (per row), so that the rows "
        "of a nearly pure leaf are not pushed on into certainty (\"regression\" keeps the Newton "
        "step: its optimum is one step away). A leaf whose hessian sum is "
        "below min_child_weight, or (except \"regression\") below 0.001 per unit of its rows' weight "
        "(the rule of the grown leaves under lambda_reg, here at every lambda_reg), takes none; in "
        "\"binary\", \"poisson\" and \"rank\" no leaf then moves a score further than "
        "the largest leaf of a tree as grown. 0: never. It fits the training rows hardest of the passes: on 2,000 noisy "
        "rows and 60 rounds, refine_every=5 took training loss to nearly 0 and raised held-out loss "
        "1.22-1.27 times plain for \"regression\", 1.26-1.34 for \"binary\" and 1.25-1.30 for "
        "\"multiclass\" (1.24-1.27 at learning_rate 0.1); check it on an evaluation set."
        " On the soundness bench, refine_every=3 gave held-out "
        "loss 1.45-1.56 times plain for \"multiclass\", 1.32-1.42 for \"poisson\", 1.17-1.32 for "
        "\"binary\", 1.26-1.31 for \"rank\" and 1.03-1.19 for \"regression\"."},
    OptionDoc{"early_stopping_rounds",
        "Stop when the evaluation loss (eval_metric) has not improved for this many rounds, and cut "
        "the model back to the trees of the best round (unless keep_all_trees). 0: neither. Does "
        "nothing without an evaluation set (eval_x and eval_y, or the QuorvelDataset's for "
        "fit_binned)."},
    OptionDoc{"eval_metric",
        "Evaluation loss for early stopping, the progress lines and the choices the passes make on "
        "the evaluation set. \"auto\": the task's loss (log-loss for \"binary\" and "
        "\"multiclass\", mean Poisson deviance for \"poisson\", mean squared error for "
        "\"regression\"; for \"rank\" the mean over every pair of a positive and a negative "
        "evaluation row, label above 0.5 or not as training reads it, of log(1 + exp(score of the "
        "negative - score of the positive)), which a shift of every score leaves alone; with every "
        "evaluation label on one side (no pair), the log-loss of the labels so read). \"auc\", \"1-auc\" or \"roc_auc\" (in any letter case): 1 - AUC for "
        "\"binary\" and \"rank\", and the same as \"auto\" for the other tasks. Any other value: "
        "ValueError."
        " On the soundness bench's mixed data (bench/bench_soundness.py --singles --data mixed --seed S, S = 0-4: categorical columns of 30 and 80 levels beside numeric ones, 2,000 rows), \"auc\" with early_stopping_rounds 3 gave held-out loss (the task's own) 1.09-1.27 times plain for \"rank\" and 1.00-1.18 for \"binary\" (early_stopping_rounds 3 alone: 1.00-1.14 and 1.00-1.07)."},
    OptionDoc{"verbose",
        "v > 0: with an evaluation set, print a progress line (round, evaluation loss, best loss, "
        "best tree count) to standard error in the first round, every v-th round and when training "
        "stops early. 0, or no evaluation set: silent."},
    OptionDoc{"l1_reg",
        "L1 threshold on leaf values: a leaf's gradient sum is pulled toward 0 by l1_reg before its "
        "value is solved, so leaves of weak signal become 0. 0 or below: off. Does nothing for "
        "\"multiclass\" with \"depthwise\" or \"adaptive\" trees or with multi_output_tree (its "
        "per-class \"leafwise\", \"trunk1_balanced\" and \"oblivious\" trees use it)."
        " On the soundness bench, 0.5 gave \"regression\" "
        "held-out loss 0.85-0.96 times plain."},
    OptionDoc{"refine_alpha",
        "Damping of the refits: each n_refine pass moves a tree by learning_rate * refine_alpha shared "
        "among the passes, each refine_every refit by refine_alpha of its step, and the \"multiclass\" "
        "n_leaf_splits passes use it too. 0 makes those moves zero, so the leaves keep their values, but "
        "the pruning after n_refine still runs (and n_leaf_splits still splits leaves); a finite value above 1 "
        "trains and is stored as 1. At least 0 (ValueError below). Does nothing without those passes."},
    OptionDoc{"honest",
        "Each tree chooses its splits on part of its rows and estimates its leaf values on the rest "
        "(honest_fraction of them, or the rows outside its sample when honest_fraction <= 0 and "
        "subsample_rate < 1), so leaf values are not fitted to the noise the splits chose. Turns "
        "gradient-based sampling and stein_leaves off. Except for \"regression\", each leaf stays "
        "between 0 and the Newton step of all the training rows it reaches (as under subsample_rate): "
        "a leaf of a few held-out rows with little hessian would otherwise move them all far."},
    OptionDoc{"honest_fraction",
        "Share of each tree's rows held out for its leaf values under honest: a value above 0 is "
        "clamped to [0.1, 0.9], one of 0 or below becomes 0. 0 with subsample_rate < 1: the rows "
        "outside the tree's sample instead (with subsample_rate 1 it counts as 0.1). Does nothing "
        "without honest."
        " On the soundness bench's mixed data (bench/bench_soundness.py --singles --data mixed --seed S, S = 0-4: categorical columns of 30 and 80 levels beside numeric ones, 2,000 rows), 0.3 with honest gave held-out loss 1.21-1.38 times plain for \"regression\"."},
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
        "factor that weighs their spread against the gradients' noise. Beyond \"regression\", a tree "
        "fitted on a row sample is shrunk after its leaves are kept within the Newton step of their "
        "training rows (see subsample_rate), toward a pooled value kept between 0 and the Newton step "
        "of all the training rows; with stein_levels, adaptive_leaf_experts or "
        "expert_leaf_admission its leaves are shrunk first and bounded after. Does nothing for trees "
        "grown with held-out rows (honest)."},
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
        "scaled to 1/n of the round's step, so that a round moves the model about as far as one "
        "tree. 0 counts as 1; at most 65536 (ValueError beyond). cyclic_features sets the count "
        "itself, and ncl_lambda may lower it (below 8 columns with split signal a round grows one "
        "tree). At the defaults the trees of a round grow from the same rows, gradients and "
        "features and come out alike (multi_output_tree's too), each with 1/n of the step; what "
        "is drawn for each tree sets them apart: rows (subsample_rate, use_bootstrap, "
        "bagging_temperature), features (colsample_bytree, colsample_bylevel) or split noise "
        "(random_strength, extra_trees), as far as each acts on the task and tree kind; hetero_trees "
        "and ncl_lambda set them apart too."},
    OptionDoc{"cat_features",
        "One flag per raw column; True marks a categorical column, whose values are category codes "
        "that splits group instead of ordering (see max_cat_bins, cat_smooth). Missing flags count "
        "as False and flags beyond the columns are ignored. A category unseen in training goes the "
        "missing way at prediction. Category-set splits follow one rule in every grower, "
        "multi_output_tree and fit_binned: a category takes no part in the orderings of the others, and "
        "goes with the complement of their sets, when its hessian sum in the node is below that of 10 of the node's "
        "rows at their mean hessian (10 unweighted rows for \"regression\", the same count under "
        "any task or scale of sample_weight) or, where 32 or fewer categories of the column have "
        "rows in the node, below 10 (5 of hessian over a level of an \"oblivious\" tree, whose "
        "totals sum all its nodes; multi_output_tree levels keep 10 of hessian). The node searches "
        "make one exception: a column of 32 levels or fewer none of whose categories holds 10 of "
        "hessian in the node is as thin there as one of many, and is ordered as one. Where more "
        "than 32 categories of the column have rows in the node (an \"oblivious\" level), or in "
        "that exception, the others are "
        "ordered by their gradient ratio smoothed toward the node's mean with weight 10 plus "
        "cat_smooth (max(lambda_reg, 10) for \"oblivious\") and a set is taken from either end of "
        "that order; under every task but \"regression\" such a set's gain is charged (k - 1) / pi "
        "times the node's gradient dispersion, k the categories ordered, the gain noise alone "
        "reaches on the best cut of k sorted categories (not for \"oblivious\" levels and "
        "multi_output_tree). Where the categories under the floor hold the node (fewer than two "
        "others reach it, and they hold a quarter of its hessian or more, or together as much as the "
        "floor), the searches add one "
        "ordering of every category: a thin category's gradient sum is pulled toward the mean of the "
        "thin ones pooled by tau2 * h / (tau2 * h + s2), s2 the node's gradient dispersion less the "
        "spread between the column's categories and tau2 the thin means' spread beyond s2, counted "
        "only past 3 standard deviations of the spread noise gives, where their weight at their mean "
        "hessian reaches 0.5 and where they hold 3 rows each on average; that ordering's cuts are "
        "scored on those sums and charged as one more category, and none splits the pool. Thin "
        "categories of no real spread all stand at their pooled mean, so a well-filled level is "
        "split off a thin tail; thin levels of a real effect are ordered by it (\"oblivious\" "
        "levels, multi_output_tree and extra_trees take the pooled form only). A split stores its lighter "
        "child's categories (by hessian), so a category without rows in the node goes with the "
        "heavier child, as do missing and unseen values where the node had no missing rows; "
        "extra_trees' random cuts follow the same rule, and the cells of category-pair splits are "
        "stored the same way. "
        "fit_binned uses the QuorvelDataset's flags (a non-empty list must equal them)."},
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
        "sampling off and grows the trees of a round one after the other. 0 or below: off. At most "
        "1e6 (ValueError beyond; a model file beyond it still loads and predicts, and a fit refuses "
        "it). Does nothing for \"multiclass\"."},
    OptionDoc{"huber_delta",
        "\"regression\" only: > 0 trains the Huber loss with this threshold on the residual; < 0 "
        "with an adaptive threshold, 1.345 times the residuals' robust spread (1.4826 * MAD), "
        "recomputed every round; 0: squared error. Does nothing for the other tasks."},
    OptionDoc{"cat_smooth",
        "Smoothing weight of the category orderings a categorical split searches: each category's "
        "gradient mean is pulled toward the node's mean, as (G + m * w) / (H + w). 0: no smoothing "
        "(the multi_output_tree trees of \"multiclass\" then use 10). Where more than 32 categories "
        "have rows in a node the weight is 10 plus cat_smooth where cat_smooth is positive (10 "
        "otherwise), so any positive value smooths more than the default (the rule of "
        "cat_features). The categories so ordered already hold 10 rows' hessian or more (thin ones, "
        "where the rule orders them, take their credible mean unsmoothed), so on such "
        "columns the default does most of the smoothing's work: on the purpose data of 300 to "
        "2,000 levels, 10 changed held-out loss by 4.3 % or less. Category-pair splits order a "
        "column's categories for their buckets by the same weights (jit_catpair_enabled). Does "
        "nothing without "
        "categorical columns and for \"oblivious\" trees."},
    OptionDoc{"cat_lookup_smooth",
        "> 0: a leaf may carry a table of values by category of one categorical column (a lookup), "
        "its cells smoothed toward the leaf value with this weight, so that a leaf's output varies "
        "by category without a deeper tree. A table of more than 32 categories at a node (a column of "
        "many levels, most of them thin) pulls each cell by this weight or by the strength the node's "
        "cells show where that is larger (their noise over the spread of their true values, in hessian: "
        "a category of a few rows stays near the node's value, a full one takes about its own Newton "
        "step, and no table is kept where the cells spread no more than noise), and is charged its "
        "cells' noise gain before it is weighed against the node's best split; a node whose split is "
        "then refused (the split admission, or an honest tree's held-out rows) ends as a leaf with that "
        "table. 0 or "
        "below: off. The "
        "splits still follow the category-set rule of cat_features. Does nothing without categorical "
        "columns."
        " Beside 600 Zipf-distributed levels, each with its own slope on a numeric column (3,000 rows, three data seeds, bench/bench_cat_options_many.py), held-out loss was 0.70-0.75 times plain for \"regression\", 0.94-0.95 for \"binary\" and \"poisson\", 0.89-0.94 for \"rank\" and 0.90-0.95 for \"multiclass\"."
        " On the soundness bench's mixed data (bench/bench_soundness.py --singles --data mixed --seed S, S = 0-4: categorical columns of 30 and 80 levels beside numeric ones, 2,000 rows), held-out loss was 1.90-2.04 times plain for \"regression\", 1.20-1.32 for \"binary\" and 1.46-1.51 for \"rank\": a lookup whose gain beats a node's best split ends the node, and a root lookup, mostly on the 30-level column (a table of few categories), took the place of 38-46 of 60 trees' splits."},
    OptionDoc{"monotone_constraints",
        "One entry per raw column: > 0 non-decreasing, < 0 non-increasing, 0 (or beyond the list) "
        "none. A split on a constrained column admits only thresholds whose two children run the "
        "constraint's way; deeper nodes are not bounded, so predictions can still move against it. A "
        "fit refuses (ValueError) a constraint on a categorical column or beyond the training width, "
        "with \"oblivious\", with \"multiclass\" multi_output_tree, and with leaf_linear or "
        "leaf_quadratic terms that n_refine or n_leaf_splits refit."
        " Constraints the data do not follow cost fit: on the soundness bench, [1, 0, -1, 0, 0, 0] (a sine and an interaction) gave held-out loss 2.40-2.45 "
        "times plain for \"regression\", 1.73-2.00 for \"rank\" and 1.31-1.44 for \"binary\"."},
    OptionDoc{"max_cat_bins",
        "Per categorical column, keep the max_cat_bins most frequent levels and pool the rest (and "
        "non-integer values) into one bin; 0: keep every level (up to 65535). Pooling loses what the "
        "pooled levels say: with 16 on a 40-level column of evenly spread levels, held-out MSE rose "
        "from 0.90 to 1.25, worse than treating the codes as numbers. The pooled bin is one category "
        "to the splits' rule (cat_features). That rule already keeps levels of fewer than 10 rows "
        "in a node out of its category sets but where they hold the node (cat_features), so pooling pays only where the levels beyond "
        "the kept ones hold enough rows to be ordered: on the purpose data (6 levels with effects, "
        "40 of about 30 rows each without, 3,000 rows) 8 gave held-out loss 0.98-1.00 times the "
        "plain fit's for \"regression\" and 0.99-1.02 for \"poisson\" (five data seeds), while "
        "where the rest were rare (a few rows each) it gave 0.95-1.06. Does nothing without "
        "categorical columns; fit_binned requires it to equal the QuorvelDataset's."},
    OptionDoc{"leaf_linear",
        "Gives the leaves linear terms in the numeric features, fitted by the n_refine or n_leaf_splits "
        "passes; with an evaluation set their slopes are set back to 0 when that does not raise its loss "
        "by more than 0.05 % (or one swapped pair of an AUC metric), the leaves keeping the values fitted "
        "with them. The check compares the same leaves with and without slopes, not the fit without "
        "leaf_linear, which can have the lower evaluation loss. Without those passes it changes nothing."},
    OptionDoc{"leaf_quadratic",
        "With leaf_linear, adds pairwise product terms of the numeric features to the leaves' linear "
        "terms. Does nothing without leaf_linear, without n_refine or n_leaf_splits, and for "
        "\"multiclass\"."},
    OptionDoc{"leaf_correction",
        "Passes per new tree: after a tree is added, its leaf values (with adaptive_leaf_experts, "
        "their leaf models too) are solved again over all training rows at the updated predictions "
        "(the tree's own contribution taken out), this many times; each solved value is kept "
        "between 0 and the leaf's Newton step at the training predictions without the tree (a leaf "
        "model scaled with it; for \"poisson\" that step held at the leaf's own optimum, as a grown "
        "leaf's, and a leaf model held by its rows' outputs there). 0: off; at most 128 (ValueError beyond). Does nothing for "
        "\"multiclass\"."},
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
        "pruning threshold after n_refine. The charge is stated in the gain's units, so a "
        "\"regression\" fit on c * y is c times the fit on y. 0: off; negative values count as 0. "
        "fit_binned uses the model's value, not the QuorvelDataset's."
        " On the soundness bench's mixed data (bench/bench_soundness.py --singles --data mixed --seed S, S = 0-4: categorical columns of 30 and 80 levels beside numeric ones, 2,000 rows), 1 gave held-out loss 1.24-1.48 times plain for \"rank\"."},
    OptionDoc{"cat_audit_strength",
        "Shrinks the gain of every split on a categorical column by a penalty that grows with the log "
        "of the number of cut points the category search tried, so a column of many levels must "
        "explain more to win a split. It acts on top of the category-set rule of cat_features: the "
        "cut points counted are those among the categories the rule orders (10 rows' hessian or "
        "more in the node); the thin levels add nothing to that count, and where they hold the node "
        "the rule's one ordering of every category counts its own cut points. On the purpose data of categorical columns "
        "without effect (200 levels on 800 rows; 500 and 2,000 levels on 1,500 rows), 1 changed "
        "held-out loss by 3.2 % or less (five data seeds). Like split_pessimism's, the penalty is "
        "stated in the gain's units, so a \"regression\" fit on c * y is c times the fit on y. "
        "Negative values count as 0 (off). Does nothing without "
        "categorical columns (cat_features)."},
    OptionDoc{"split_contrast_penalty",
        "Scores a split 0 unless the squared difference of its two children's Newton values, divided "
        "by its variance, exceeds split_contrast_penalty times max(1, ln(columns * cut points "
        "scanned)), and shrinks the gain of the splits above that bar (those on engineered columns "
        "further). Negative values count as 0 (off). Acts for every task and grow policy."
        " For \"regression\" that ratio is taken in units of the labels' variance, so a fit on c * y "
        "is c times the fit on y. On the soundness bench, 0.5 gave held-out loss 1.85-2.22 times "
        "plain for \"regression\" and 1.29-1.60 for \"rank\" (five data seeds)."},
    OptionDoc{"signal_gate",
        "Permutation test of each split: the node's search runs again on shuffled gradients, and the "
        "split is refused (the node stays a leaf; an \"oblivious\" tree stops growing) when signal_gate "
        "times that null gain exceeds the real gain. 1 is a plain test, larger values are stricter; "
        "nodes of fewer than 16 rows are not tested. Negative values count as 0 (off)."
        " On the soundness bench, 0.5 gave \"regression\" "
        "held-out loss 1.10-1.41 times plain."},
    OptionDoc{"supervised_bins",
        "Bins the numeric columns finer first (up to 4 times the final bin count, at most 512) and "
        "then merges adjacent bins back to the final count, choosing the merges that best separate "
        "the training target (the rows weighed by sample_weight); categorical columns are left as "
        "they are. No effect when the finer count would not exceed the final one (65 rows or fewer "
        "at the default num_bins) and under fit_binned, which keeps the dataset's bins."},
    OptionDoc{"fold_ordered",
        "2 or more: the trees choose their splits on gradients of out-of-fold predictions over that "
        "many folds (1 counts as 2, above 16 as 16), while leaf values and predictions come from the "
        "training scores. 0: off. Off also below 4 * fold_ordered rows, with dart_rate, ncl_lambda or "
        "ordered boosting, and for \"multiclass\" with multi_output_tree or multiclass_pair_sequence."
        " On the soundness bench, 3 gave held-out loss 0.80-1.44 times plain for \"regression\", swinging with the data seed, and 0.94-1.03 for the other tasks (five data seeds)."},
    OptionDoc{"cat_fold_evidence",
        "Splits on the raw categorical columns still follow the category-set rule of cat_features: "
        "where a node leaves a raw column's levels under the rule's floor (10 rows) each, that column is cut "
        "there only by their credible sums, pooled where they show no real spread, beside the evidence columns. On the purpose data (a pair of 20-level columns "
        "carrying the label, 3,000 rows, \"regression\"), held-out MSE was 0.17 against 0.26 with "
        "every raw column reduced to one bin (cfe_demote_min_card 2) and 0.37 without "
        "cat_fold_evidence (three data seeds). Adds numeric columns of out-of-fold target evidence (smoothed label means over the rows "
        "weighed by sample_weight, where a row of weight 0 adds nothing; class shares for "
        "\"multiclass\") for the categorical columns and their best pairs, triples and quadruples (the "
        "cfe_ options), saved in the model and rebuilt from the raw columns at prediction from the "
        "full tables. The trees grow on the training rows' out-of-fold values (quantile bins); "
        "after the rounds, each tree's leaves are kept between 0 and the Newton step of the "
        "training rows that prediction sends them (for \"multiclass\", of the tree's class), and "
        "the n_leaf_splits and n_refine passes read the training rows as prediction does. Needs "
        "cat_features and 40 rows "
        "or more; fit_binned refuses it (ValueError)."},
    OptionDoc{"cfe_max_pairs",
        "The most pairs of categorical columns (drawn from the 12 with the strongest evidence) that "
        "get an evidence column of their own under cat_fold_evidence; only pairs whose evidence "
        "scores above 0 are kept. 0: no pairs; at most 64 (larger values become 64). Does nothing "
        "without cat_fold_evidence."
        " On the soundness bench's mixed data (bench/bench_soundness.py --singles --data mixed --seed S, S = 0-4: categorical columns of 30 and 80 levels beside numeric ones, 2,000 rows), cat_fold_evidence with this option gave held-out loss 1.36-1.72 times plain for \"regression\"."},
    OptionDoc{"cfe_max_triples",
        "As cfe_max_pairs, for triples of categorical columns drawn from the 6 with the strongest "
        "evidence (needs 3 such columns). 0: no triples; at most 64 (larger values become 64). Does "
        "nothing without "
        "cat_fold_evidence."
        " On the soundness bench's mixed data (bench/bench_soundness.py --singles --data mixed --seed S, S = 0-4: categorical columns of 30 and 80 levels beside numeric ones, 2,000 rows), cat_fold_evidence with this option (which does nothing there: two categorical columns) gave held-out loss 1.36-1.72 times plain for \"regression\"."},
    OptionDoc{"cfe_max_quads",
        "As cfe_max_pairs, for quadruples of categorical columns drawn from the 6 with the strongest "
        "evidence (needs 4 such columns). 0: no quadruples; at most 64 (larger values become 64). "
        "Does nothing without "
        "cat_fold_evidence."
        " On the soundness bench's mixed data (bench/bench_soundness.py --singles --data mixed --seed S, S = 0-4: categorical columns of 30 and 80 levels beside numeric ones, 2,000 rows), cat_fold_evidence with this option (which does nothing there: two categorical columns) gave held-out loss 1.36-1.72 times plain for \"regression\"."},
    OptionDoc{"cfe_smooth",
        "Smoothing of the cat_fold_evidence columns: a category's label mean is pulled toward the "
        "overall mean as if cfe_smooth more rows held the overall mean, so rare categories and "
        "combinations say less. Floored at 1e-6. Does nothing without cat_fold_evidence."
        " On the soundness bench's mixed data (bench/bench_soundness.py --singles --data mixed --seed S, S = 0-4: categorical columns of 30 and 80 levels beside numeric ones, 2,000 rows), cat_fold_evidence with this option gave held-out loss 1.35-1.62 times plain for \"regression\"."},
    OptionDoc{"cfe_demote_raw",
        "Under cat_fold_evidence, once evidence columns were fitted, reduces every raw categorical "
        "column of cfe_demote_min_card levels or more to a single bin, so the trees split on its "
        "evidence instead of its levels; False keeps the raw columns as they are. The category-set "
        "rule of cat_features already leaves out a raw column's levels of fewer than 10 rows in a "
        "node but where they hold it, yet its well-filled levels are still searched: on the purpose data (a pair of "
        "20-level columns carrying the label beside columns of 500 and 3,000 levels without "
        "effect, 3,000 rows), reducing those two gave held-out loss 0.77-0.94 times keeping them "
        "for \"regression\" and 0.98-1.04 for the other tasks (five data seeds). Does nothing "
        "without cat_fold_evidence."},
    OptionDoc{"cfe_demote_min_card",
        "The level count from which cfe_demote_raw reduces a raw categorical column to one bin: a "
        "column of this many levels or more (of the levels max_cat_bins keeps) is reduced, one of "
        "fewer keeps its levels. At least 2 (smaller values become 2). Does nothing without "
        "cat_fold_evidence and cfe_demote_raw."
        " On the soundness bench's mixed data (bench/bench_soundness.py --singles --data mixed --seed S, S = 0-4: categorical columns of 30 and 80 levels beside numeric ones, 2,000 rows), cat_fold_evidence with this option at 4 (which does nothing there, without cfe_demote_raw) gave held-out loss 1.34-1.68 times plain for \"regression\"."},
    OptionDoc{"self_score_splits",
        "Adds each row's running prediction as a column the trees may split on; prediction follows "
        "such splits on the row's running score. Only \"regression\", \"binary\" and \"rank\", \"depthwise\" "
        "trees and no categorical column (a column flagged in cat_features counts, also where "
        "cat_fold_evidence demotes it); off with dart_rate, refine_every, n_refine, n_leaf_splits, "
        "leaf_linear, adaptive_leaf_experts, cat_lookup_smooth, sparse_oblique_splits, "
        "interval_splits, sign_confidence_gamma or ordered_boost with subsample_rate < 1. Where a "
        "round grows several trees from the same scores (n_trees_per_round > 1 without bagging_temperature or "
        "ncl_lambda), only its first tree splits on the score. The trees feed on the training rows' own "
        "scores and can overfit: with bench/bench_option_heldout.py self_score_splits=True (5,000 "
        "training and 5,000 held-out rows of 6 numeric columns, 100 rounds, data seeds 0-2, the other "
        "options at their defaults), held-out loss was 1.37-1.43 times plain for \"regression\", "
        "5.9-6.2 times for \"binary\" and 4.1-4.5 times for \"rank\" (1.50-1.60, 3.0-3.2 and 2.8-3.0 "
        "times, adding learning_rate=0.1 to both fits); check it on an evaluation set."},
    OptionDoc{"hetero_trees",
        "In rounds of 3 or more side-by-side trees, the members take turns: a \"depthwise\" tree, an "
        "\"oblivious\" tree one level shallower with twice lambda_reg (\"depthwise\" under monotone "
        "constraints), and a \"depthwise\" extra-trees tree one level deeper with half lambda_reg. Does "
        "nothing in rounds of ncl_lambda or bagging_temperature, and for \"multiclass\" without "
        "multi_output_tree."},
    OptionDoc{"dart_rate",
        "DART: every round drops each earlier round (all its trees) with this probability and fits "
        "the new trees against the rest; with k rounds dropped, the new round's trees weigh "
        "1/(k + learning_rate) and the dropped ones are scaled by k/(k + learning_rate), weights "
        "that prediction and early stopping use. Clamped to [0, 0.9]; 0: "
        "off. Does nothing for \"multiclass\"; turns off fold_ordered, self_score_splits and "
        "corrective_block_refit. The loss rise that ends the \"binary\" leave-one-out update "
        "(lambda_reg) leaves out what a round's drop and "
        "rescale of the dropped trees did to the model's loss (measured as the loss of the model "
        "without the round's new trees): a round that drops many rounds can raise that loss past "
        "0.1 % by the rescale alone."
        " As the rounds add up, each round drops more of them and its trees weigh less, so the fit "
        "slows: on the soundness bench, 0.2 left \"regression\" a "
        "training loss 2.9-3.7 times plain's and a held-out loss 1.54-1.67 times."},
    OptionDoc{"max_delta_step",
        "Clamps every tree's leaf values to [-max_delta_step, max_delta_step] before the learning "
        "rate scales them, so one tree moves a score by at most learning_rate * max_delta_step "
        "(leaf_linear terms, and lookups without adaptive_leaf_experts, are not clamped; the leaf "
        "models of adaptive_leaf_experts and expert_leaf_admission are held to it at every bin "
        "code). In rounds of k trees (n_trees_per_round, or k "
        "trees per class for \"multiclass\") each tree is clamped to max_delta_step / k, so a whole "
        "round moves a score no further than one tree of a round of one; the passes that refit "
        "leaves keep to the same bound. Negative values count as 0 (off). Acts for every task."},
    OptionDoc{"main_effect_interval",
        "Every main_effect_interval-th round grows its first tree on one column alone: the column "
        "whose split signal on the round's gradients clearly leads the others (no such tree when none "
        "does), \"depthwise\" at main_effect_depth whatever grow_policy says. 0: off. Does nothing with "
        "cyclic_features."},
    OptionDoc{"main_effect_depth",
        "Depth of the one-column trees of main_effect_interval, at most the round's depth (max_depth, "
        "or phase_schedule's): a value above it trains as that depth but is saved as given, since "
        "it depends on those options. 0 becomes 1; at most 4 (larger values become 4). Does "
        "nothing without main_effect_interval."},
    OptionDoc{"cyclic_features",
        "Each round grows one tree per column (or cyclic_max_features_per_round trees), each allowed "
        "to split on a single column, taking the columns in turn (in order of signal with "
        "adaptive_cyclic_order); the round's trees share its step. Replaces column sampling and "
        "main_effect_interval. Does nothing for \"multiclass\". In \"binary\" each tree moves the "
        "training scores by its leaf values, with no leave-one-out update, so that every tree fits "
        "the model's own scores. One-column trees fit interactions poorly: with "
        "bench/bench_option_heldout.py cyclic_features=True (5,000 training and 5,000 held-out rows of "
        "6 numeric columns with an interaction, 100 rounds, data seeds 0-2, the other options at their "
        "defaults), held-out loss was 3.45-3.80 times plain for \"regression\", 1.88-2.14 for "
        "\"rank\", 1.32-1.41 for \"binary\" and 1.06-1.09 for \"poisson\"; check it on an "
        "evaluation set."
        " On the soundness bench, held-out loss was 2.09-2.19 "
        "times plain for \"regression\", 1.42-1.75 for \"rank\" and 1.18-1.27 for \"binary\"."},
    OptionDoc{"cyclic_max_features_per_round",
        "With cyclic_features, the number of one-column trees a round grows, the next round going on "
        "with the next columns; 0, or more than the column count, means every column. Does nothing "
        "without cyclic_features."
        " Its held-out loss on the soundness bench is about that of cyclic_features (see there)."},
    OptionDoc{"auto_interactions",
        "Adds product columns of pairs of numeric columns: pairs that small probe trees split on one "
        "below the other, and pairs whose product correlates with the labels better than either "
        "factor (the probe and the correlations weigh the rows by sample_weight); at most max_interaction_features of them, rebuilt from the raw columns at "
        "prediction. Needs 2 or more numeric columns; fit_binned refuses it (ValueError)."},
    OptionDoc{"auto_cat_interactions",
        "Adds hashed crosses of pairs of categorical columns that small probe trees split on one "
        "below the other, at most min(max_interaction_features, 8) of them, rebuilt from the raw "
        "columns at prediction; the crosses are categorical columns whose splits follow the "
        "category-set rule of cat_features. Needs 2 or more categorical columns; does nothing for \"regression\" "
        "and \"poisson\"; fit_binned refuses it (ValueError)."},
    OptionDoc{"max_interaction_features",
        "The most pair columns auto_interactions adds, and the most categorical crosses "
        "auto_cat_interactions adds (never more than 8); 0 becomes 10. Does nothing without "
        "auto_interactions or auto_cat_interactions."},
    OptionDoc{"lambda_schedule",
        "Raises lambda_reg over the rounds: round r of n (from 0) uses lambda_reg * (1 + "
        "lambda_schedule * r / (n - 1)), so later trees are shrunk harder. Negative values count as 0 "
        "(off); needs 2 or more rounds. Does nothing for \"multiclass\"."},
    OptionDoc{"use_bootstrap",
        "Draws each tree's rows with replacement (n_rows * subsample_rate draws, so some rows appear "
        "several times and others not at all) instead of without; acts even at subsample_rate 1. "
        "Gradient-based sampling (goss_top_rate, goss_other_rate) replaces it where it applies. The "
        "leaves of such trees are bounded as subsample_rate's entry says."},
    OptionDoc{"extra_trees",
        "Randomised splits: each node tries at most three random thresholds per column (three random "
        "cut points along a smoothed category order for categorical columns) instead of scanning them "
        "all, and keeps the best. A categorical cut follows the category-set rule of cat_features: "
        "a category below the hessian floor takes no part (it goes with the side the cut leaves), "
        "and the cut stores its lighter side, so a category without rows in the node goes with the "
        "heavier child, as do missing and unseen values where the node had no missing rows. Turns off sparse_oblique_splits and complement_debias_mode; does "
        "nothing for the multi_output_tree trees of \"multiclass\"."
        " On the soundness bench's mixed data (bench/bench_soundness.py --singles --data mixed --seed S, S = 0-4: categorical columns of 30 and 80 levels beside numeric ones, 2,000 rows), held-out loss was 1.37-1.48 times plain for \"regression\" and 1.10-1.24 for \"rank\"."},
    OptionDoc{"label_smooth",
        "\"multiclass\" only: trains toward the smoothed class targets (1 - label_smooth) * one-hot + "
        "label_smooth / K instead of the one-hot labels, which keeps class scores from growing "
        "without bound on separable classes. Clamped to [0, 0.5]. A class whose probability has gone "
        "to 0 on a leaf's rows still has a gradient of about -label_smooth / K per row there but "
        "almost no hessian: with lambda_reg below 0.001 a leaf whose hessian is below 0.001 per row "
        "takes no step (see lambda_reg). "
        "Other tasks ignore it (\"binary\" predictions at 0.5 are bit-identical to 0)."},
    OptionDoc{"multi_output_tree",
        "\"multiclass\" only: each tree of a round is grown once from the gradients of all K classes "
        "and stored as K class trees that share its splits, each with its own leaf values. Under it "
        "grow_policy \"leafwise\" and \"trunk1_balanced\", max_leaves, extra_trees, sparse_oblique_splits "
        "and fold_ordered do nothing, and monotone_constraints are refused. Other tasks ignore it."},
    OptionDoc{"multiclass_pair_sequence",
        "\"multiclass\" with n_trees_per_round 1: every round grows one tree for the two classes the "
        "model confuses most, adding its output to the first class and subtracting it from the second "
        "(stored as K trees, so tree t still serves class t mod K). Does nothing with "
        "multi_output_tree or honest, and for other tasks."
        " On the soundness bench, held-out loss was 1.15-1.16 times plain for \"multiclass\". On the soundness bench's mixed data (bench/bench_soundness.py --singles --data mixed --seed S, S = 0-4: categorical columns of 30 and 80 levels beside numeric ones, 2,000 rows), it was 1.15-1.27."},
    OptionDoc{"complement_debias_mode",
        "With honest: 1, 2 or 3 has each \"depthwise\" tree choose its splits by the geometric mean "
        "(1), the minimum (2) or the mean (3) of a split's gain on the fitting rows and on the "
        "held-out rows; 0: off; above 3 counts as 3. Does nothing without honest, under the other "
        "grow policies, with extra_trees and for \"multiclass\"."},
    OptionDoc{"phase_schedule",
        "Tree depth by phase of training: comma-separated \"fraction:depth\" entries, e.g. "
        "\"0.3:2,0.7:4\"; round r of n (from 1) takes the depth of the first entry whose fraction is at "
        "least r/n (\"full\" means max_depth), and rounds after the last fraction take max_depth. "
        "A fraction is a number of at least 0 (inf, or a number beyond the largest float, covers "
        "every round, as 1 does); a schedule with any other item, or with a blank one (a trailing "
        "comma, or white space alone), is refused. Empty: off. Does nothing for \"multiclass\"."},
    OptionDoc{"ncl_lambda",
        "Negative correlation in rounds of several trees: the members grow one after another, each on "
        "gradients that count the earlier members' output against it (blended by min(ncl_lambda, 1) "
        "toward the ensemble's; \"multiclass\": raised by ncl_lambda / n_trees_per_round times that "
        "output, so values above 1 are stored as given, and only to choose the splits: the leaves stay "
        "Newton steps on the class gradient; with multi_output_tree the raised gradient only damps "
        "each class leaf toward 0). Outside "
        "\"multiclass\" a round has at most floor(sqrt(n_eff / 2)) members, n_eff the effective number "
        "of columns with split signal: below 8 such columns every round grows a single tree. Negative "
        "values count as 0 (off)."},
    OptionDoc{"adaptive_cyclic_order",
        "With cyclic_features, each round takes the columns in order of their split signal on the "
        "round's gradients, strongest first, instead of in fixed rotation. Does nothing without "
        "cyclic_features and for \"multiclass\"."
        " Its held-out loss on the soundness bench is about that of cyclic_features (see there)."},
    OptionDoc{"cyclic_partner_features",
        "With cyclic_features, a cyclic tree of depth 2 or more may also split on the numeric column "
        "whose interaction with its own column (on a cyclic_partner_bins grid) gains most, if more "
        "than cyclic_partner_min_pressure_ratio times that column's signal; the root splits on its "
        "own column. Categorical columns take no partner. Does nothing without cyclic_features and "
        "for \"multiclass\"."
        " On the soundness bench's mixed data (bench/bench_soundness.py --singles --data mixed --seed S, S = 0-4: categorical columns of 30 and 80 levels beside numeric ones, 2,000 rows), with cyclic_features it gave held-out loss 1.06-1.21 times plain for \"rank\", 1.10-1.18 for \"binary\" and 0.68-0.82 for \"regression\" (cyclic_features alone: 1.36-1.53, 1.21-1.30 and 1.80-1.99)."},
    OptionDoc{"cyclic_partner_min_pressure_ratio",
        "The bar for a partner of cyclic_partner_features: its interaction gain must exceed this "
        "times the cyclic column's own split signal. Clamped to [0, 10]; 0 takes the best partner "
        "with any positive interaction gain. Does nothing without cyclic_partner_features."
        " On the soundness bench's mixed data (bench/bench_soundness.py --singles --data mixed --seed S, S = 0-4: categorical columns of 30 and 80 levels beside numeric ones, 2,000 rows), 0.5 with cyclic_partner_features gave held-out loss 1.11-1.21 times plain for \"rank\", 1.10-1.18 for \"binary\" and 0.69-0.87 for \"regression\"."},
    OptionDoc{"cyclic_partner_bins",
        "The cells per column of the grid on which cyclic_partner_features measures a pair's "
        "interaction. Clamped to [2, 32]. Does nothing without cyclic_partner_features."
        " On the soundness bench's mixed data (bench/bench_soundness.py --singles --data mixed --seed S, S = 0-4: categorical columns of 30 and 80 levels beside numeric ones, 2,000 rows), 4 with cyclic_partner_features gave held-out loss 1.06-1.20 times plain for \"rank\", 1.10-1.18 for \"binary\" and 0.73-0.86 for \"regression\"."},
    OptionDoc{"cyclic_feature_reuse",
        "With cyclic_features and adaptive_cyclic_order, each round grows cyclic_revisit_trees more "
        "one-column trees after its pass over the columns, each on the column of strongest signal, "
        "discounted by the times the round revisited it before. Does nothing without both options and "
        "for \"multiclass\"."
        " Its held-out loss on the soundness bench is about that of cyclic_features (see there)."},
    OptionDoc{"cyclic_revisit_trees",
        "The number of revisiting trees cyclic_feature_reuse adds to each round, at most 16 (larger "
        "values become 16); 0 means one per tree of the round (n_trees_per_round), again no more than "
        "16, and is saved as 0, since it depends on n_trees_per_round. Does nothing without cyclic_features, adaptive_cyclic_order and cyclic_feature_reuse."
        " Its held-out loss on the soundness bench is about that of cyclic_features (see there)."},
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
        "large gradients weigh less. Once a row's mean is its own squared gradient, its scaled "
        "gradient is about its sign times that root, much as under split_criterion \"sign\". For "
        "\"regression\" the trees are grown and their leaves solved on the scaled vectors, which "
        "damps the pull of gross labels; for \"binary\", \"poisson\" and \"rank\" the trees choose "
        "their splits on them and the leaf values stay Newton steps on the round's own gradient (a "
        "leaf stepped on the scaled gradient walks toward its majority label every round; for "
        "\"poisson\" the scaled leaves, even held at their own optimum, beat plain on gross counts "
        "but over 600 rounds on 300 rows drove scores to 10 times the plain fit's and held-out "
        "deviance to 3.6 times). Clamped to "
        "[0, 0.9999]; 0: off. Not in a round where dart_rate drops trees; does nothing for "
        "\"multiclass\". On the soundness bench, 0.9 gave held-out loss 1.19-1.27 times plain for "
        "\"binary\", 1.27-1.50 for \"rank\" and 0.95-0.97 for \"regression\"."},
    OptionDoc{"adam_eps",
        "The constant added to each row's root mean squared gradient in the scaling of adam_beta2; "
        "larger values damp the scaling. Floored at 1e-12. Does nothing without adam_beta2 > 0."
        " On the soundness bench, 1e-3 with adam_beta2 0.9 gave "
        "held-out loss 1.21-1.27 times plain for \"binary\" and 1.26-1.50 for \"rank\"."},
    OptionDoc{"ortho_alpha",
        "From the second round on, the trees choose their splits on a gradient from which each row "
        "loses ortho_alpha / k times its hessian times the gradient-to-hessian ratio of the leaf it "
        "reaches in each of the previous round's k trees, so the new trees look for what the last "
        "round left; a row of weight 0 loses nothing, and weights scaled alike shift alike. The leaf "
        "values stay Newton steps on the round's own gradient. Clamped to [0, 2]; 0: off. Not in a "
        "round where dart_rate drops trees; does nothing for \"multiclass\"."},
    OptionDoc{"split_criterion",
        "What \"depthwise\" trees choose their splits on: \"newton\" (the gradients and hessians), \"rank\" "
        "(the centred ranks of the gradients), \"sign\" (their signs), both over the rows of positive "
        "sample_weight and weighed by it, or \"auc\" (\"binary\": each label "
        "minus the mean label, both weighed by sample_weight; other tasks: the gradients); other than "
        "\"newton\", the leaf values and lookup cells (cat_lookup_smooth) are then refitted on the "
        "gradients by Newton steps, -G / (H + lambda_reg x max(10 / n, 1)) for a leaf of n rows, "
        "damped for every task but \"regression\" so that they never pass that step and grow only "
        "as its log where the rows' curvature has collapsed, and a leaf whose rows all weigh 0 takes "
        "no step; \"auc\" outside \"binary\" splits on the gradients themselves, and its leaves take "
        "these steps undamped. The names are case-sensitive: "
        "any other value is refused (ValueError). Does nothing under other grow policies and for "
        "\"multiclass\"."
        " In \"binary\" and \"rank\" the sign of a row's gradient is set by its label, so \"sign\" "
        "(and \"auc\" in \"binary\") finds the same splits every round and only the leaf values "
        "follow the fit: on the soundness bench, held-out loss "
        "was 1.41-1.46 times plain with \"sign\" and 1.41-1.45 with \"auc\" for \"binary\", 1.88-2.10"
        " with \"sign\" and 1.14-1.30 with \"rank\" for \"rank\"."},
    OptionDoc{"rank_mix_alpha",
        "\"binary\" only: trains on alpha times a pairwise ranking loss (the logistic loss of every "
        "positive-negative pair's score difference over rank_pair_temperature) plus (1 - alpha) times "
        "log-loss, for a better ranking (AUC). Clamped to [0, 1]; 0: off. Other tasks ignore it. "
        "The pair term is one loss: the mean pair loss times half the rows' summed weight, so each "
        "row's term, its pairs averaged over the other class, counts (wp + wn) / (2 w) with w its "
        "class's summed weight (wp, wn); a shift of every score leaves it unchanged. Its curvature "
        "is taken at its largest, 1 / (4 rank_pair_temperature^2), that of a tied pair: the pair "
        "loss has no finite minimum once the training pairs are separated, and a separated pair's "
        "own Newton step would not fade; at the bound it fades with its gradient, and long fits stay "
        "below the constant model (3,000 rows of 4 normal columns, 1.8 % positives, depth 3, alpha "
        "0.5: training log-loss 0.048 at 30 rounds and 0.017 at 600 instead of 0.24 and 5.4, "
        "against the constant's 0.090)."},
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
        "focus changes nothing). Needs residual_focus_alpha > 0; \"regression\" and "
        "\"binary\" only."},
    OptionDoc{"residual_focus_mode",
        "Where residual focus acts: \"full\" re-weights the round's gradients for everything "
        "(sampling, splits, leaf values); \"split\", \"structure\", \"split_only\" and "
        "\"structure_only\" (all alike) use the re-weighted gradients only to choose the tree's "
        "splits and fit its leaf values on the plain ones; \"\" (what a model file without the option "
        "holds) acts as \"full\". Other values, and other letter cases, are refused (ValueError). "
        "Needs residual_focus_alpha > 0; \"regression\" and \"binary\" only."},
    OptionDoc{"residual_focus_hessian_mode",
        "How residual focus scales a row's hessian: \"equal\" by the gradient's factor; \"raw\", "
        "\"none\" or \"gradient_only\" not at all; \"true\" or \"curvature\" by the derivative of the "
        "focused gradient, 1 + alpha * (phi + l * phi'), capped at residual_focus_max_scale; \"\" (what a "
        "model file without the option holds) acts as \"equal\". Other values, and other letter "
        "cases, are refused (ValueError). Needs residual_focus_alpha > 0; \"regression\" and "
        "\"binary\" only."
        " On the soundness bench's mixed data (bench/bench_soundness.py --singles --data mixed --seed S, S = 0-4: categorical columns of 30 and 80 levels beside numeric ones, 2,000 rows), \"raw\" with residual_focus_alpha 1 gave held-out loss 1.02-1.30 times plain for \"regression\" and 0.99-1.04 for \"binary\"."},
    OptionDoc{"residual_focus_redescend_tau",
        "Above 0, residual focus lets the weight fall again for extreme rows: its focus curve is "
        "multiplied by tau / (tau + l), l the row's |gradient| over the median, so outliers weigh "
        "less than moderately wrong rows (smaller tau: stronger). Values below 0 count as 0 (off). "
        "Needs residual_focus_alpha > 0; \"regression\" and \"binary\" only."
        " On the soundness bench, 2 with residual_focus_alpha 1 "
        "gave \"regression\" held-out loss 0.90-1.07 times plain."},
    OptionDoc{"feature_view_groups",
        "Views of the columns, one integer per column: 0 = shared, g >= 1 = member of view g. Tree "
        "m of round r may split only on the shared columns and those of view ((m + "
        "n_trees_per_round * r) mod V) + 1, V the largest group (colsample_bytree samples within "
        "them). A list of another length, or a tree whose view or shared set is empty, gets plain "
        "column sampling. All tasks."
        " On the soundness bench, [0, 0, 1, 1, 2, 2] gave "
        "\"regression\" held-out loss 1.01-1.06 times plain."},
    OptionDoc{"leaf_trim_pct",
        "Robust leaf values: each new leaf is re-estimated from its rows without this share of "
        "them with the largest |gradient| (leaves of fewer than 10 rows keep all). Clamped to [0, "
        "0.49]; 0: off. Ignored when leaf_mad_clip, leaf_median, leaf_median_blend or "
        "leaf_adaptive_blend_kappa is set. Beyond \"regression\" the value is kept between 0 and the "
        "leaf's Newton value -G/(H + lambda_reg) over all its rows. "
        "\"poisson\" leaves are re-estimated without the counts far above both their score and their "
        "start score (a Poisson deviance above 25 from each), and bounded by the Newton value of the "
        "other rows; a leaf whose rows of weight above 0 are all such counts takes no step. "
        "Does nothing for \"multiclass\" without multi_output_tree."},
    OptionDoc{"leaf_median",
        "Robust leaf values: each new leaf takes the hessian-weighted median of its rows' Newton "
        "steps -g/h instead of their mean (still shrunk by lambda_reg). Beyond \"regression\", where "
        "-g/h is no residual, the value is kept between 0 and the leaf's Newton value. "
        "\"poisson\" leaves are re-estimated without the counts far above both their score and their "
        "start score (a Poisson deviance above 25 from each), and bounded by the Newton value of the "
        "other rows; a leaf whose rows of weight above 0 are all such counts takes no step. "
        "Ignored when leaf_mad_clip > 0. Does nothing for \"multiclass\" without multi_output_tree."},
    OptionDoc{"leaf_median_blend",
        "Robust leaf values: each new leaf blends the median of its rows' Newton steps (this "
        "weight) with the ordinary Newton value (the rest). Clamped to [0, 1]; 0: off; "
        "leaf_median=True acts as 1. Beyond \"regression\" the value is kept between 0 and the "
        "ordinary Newton value. "
        "\"poisson\" leaves are re-estimated without the counts far above both their score and their "
        "start score (a Poisson deviance above 25 from each), and bounded by the Newton value of the "
        "other rows; a leaf whose rows of weight above 0 are all such counts takes no step. "
        "Ignored when leaf_mad_clip > 0. Does nothing for \"multiclass\" without multi_output_tree."},
    OptionDoc{"leaf_mad_clip",
        "Robust leaf values: in each new leaf of at least 8 rows, the rows' Newton steps are "
        "clipped to the median +/- leaf_mad_clip robust standard deviations (1.4826 x MAD) before "
        "they are summed; beyond \"regression\" the value is kept between 0 and the leaf's Newton "
        "value. "
        "\"poisson\" leaves are re-estimated without the counts far above both their score and their "
        "start score (a Poisson deviance above 25 from each), and bounded by the Newton value of the "
        "other rows; a leaf whose rows of weight above 0 are all such counts takes no step. "
        "Values below 0 count as 0 (off). Takes precedence over the other robust leaf "
        "options. Does nothing for \"multiclass\" without multi_output_tree."},
    OptionDoc{"leaf_adaptive_blend_kappa",
        "Robust leaf values: in each new leaf of at least 8 rows the Newton value moves toward the "
        "median of the rows' steps by the weight z^2 / (kappa^2 + z^2), z its distance from the "
        "median in robust standard deviations (smaller kappa: more median); beyond \"regression\" "
        "the value is kept between 0 and the Newton value. "
        "\"poisson\" leaves are re-estimated without the counts far above both their score and their "
        "start score (a Poisson deviance above 25 from each), and bounded by the Newton value of the "
        "other rows; a leaf whose rows of weight above 0 are all such counts takes no step. "
        "Values below 0 count as 0 (off). Ignored "
        "when leaf_mad_clip, leaf_median or leaf_median_blend is set; "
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
        "several trees (n_trees_per_round >= 2), with honest and with bagging_temperature > 0."
        " On the soundness bench's mixed data (bench/bench_soundness.py --singles --data mixed --seed S, S = 0-4: categorical columns of 30 and 80 levels beside numeric ones, 2,000 rows), the representative rates gave held-out loss 1.08-1.63 times plain for \"regression\"."},
    OptionDoc{"goss_other_rate",
        "Share of the remaining rows that gradient-based sampling draws at random for each tree, "
        "their gradients and hessians scaled by (1 - goss_top_rate) / goss_other_rate. Clamped to "
        "[0, 0.99]; needs both rates > 0 and has the limits of goss_top_rate."
        " On the soundness bench's mixed data (bench/bench_soundness.py --singles --data mixed --seed S, S = 0-4: categorical columns of 30 and 80 levels beside numeric ones, 2,000 rows), the representative rates gave held-out loss 1.40-1.83 times plain for \"regression\"."},
    OptionDoc{"keep_all_trees",
        "With an evaluation set and early_stopping_rounds > 0, keep every tree grown until "
        "training stopped instead of cutting the model back to its best round; best_tree_count() "
        "still reports the best round's tree count. Changes nothing without early stopping."},
    OptionDoc{"corrective_block_refit",
        "After training, divide the trees into corrective_blocks blocks of consecutive trees and "
        "fit one multiplier per block (ridge least squares for \"regression\", ridge logistic "
        "regression for \"binary\", pulled toward 1, within [-5, 5]; the rows weighed by "
        "sample_weight), stored as tree weights; multipliers that fit the weighted training rows "
        "worse than the plain sum, or that the evaluation set or the corrective_audit_fraction "
        "audit does not confirm, are dropped. Does nothing for \"poisson\", \"rank\", \"multiclass\", below 16 trees, "
        "with dart_rate > 0 and for models that keep jit_ltso_enabled features."},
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
        "the trees so far, divided under \"regression\" by the labels' variance, so that a fit on "
        "c * y is c times the fit on y; where b is 0 the factor is 0.1, not 0. All tasks. On the "
        "soundness bench, held-out loss was 1.28-1.48 times plain for \"regression\" (five data "
        "seeds)."},
    OptionDoc{"leaf_eb_min_trees",
        "Trees the model must hold before leaf_eb scales the new ones. At least 5 (smaller values "
        "become 5). Needs leaf_eb."
        " On the soundness bench, 5 (leaf_eb on) gave "
        "\"regression\" held-out loss 1.60-1.90 times plain (five data seeds)."},
    OptionDoc{"leaf_eb_scale",
        "Multiplier of the node-value variance b in leaf_eb's factor b / (1 + b): larger values "
        "shrink less. Values below 0 count as 0, which scales every tree by 0.1. Needs leaf_eb."
        " On the soundness bench, 3 (leaf_eb on) gave "
        "\"regression\" held-out loss 1.08-1.20 times plain (five data seeds)."},
    OptionDoc{"leaf_sibling_smooth",
        "Pulls the two leaves of every split whose children are both leaves toward each other: "
        "each moves leaf_sibling_smooth / 2 of the way to the other's value. When either has a "
        "lookup table or slopes, each keeps its table's "
        "shape and its slopes, which belong to its own columns, and moves all its outputs together "
        "by that share of the gap between the two leaves' hessian-weighted mean outputs over their "
        "rows. "
        "Clamped to [0, 0.5]; 0: off. All tasks."},
    OptionDoc{"hierarchical_shrinkage",
        "Shrinks every node of each new tree toward its (already shrunk) parent by n / (n + c / (1 "
        "+ z)), with c this strength, n the node's rows and z its deviation from the parent in "
        "standard errors (at most 12; under \"regression\" in units of the labels' standard "
        "deviation, so that a fit on c * y is c times the fit on y): small, noisy nodes move most. "
        "A tree grown on other vectors "
        "than the round's gradients (split_criterion other than \"newton\", fold_ordered, ortho_alpha, "
        "\"multiclass\" ncl_lambda, multi_output_tree) and refitted on them has its inner nodes "
        "refitted with its leaves, so that the leaves move toward steps on the task's own loss. "
        "\"multiclass\": the "
        "class scores that training reads take the shrunk leaves, not leave-one-out values. Values "
        "below 0 count as 0 (off). All tasks."},
    OptionDoc{"multiclass_coupled_leaves",
        "\"multiclass\" with multi_output_tree, up to 64 classes: give each node that the tree's "
        "rows reach the K values of one joint Newton step with the full K x K softmax hessian of those "
        "rows, whose size newton_decrement_cap (or 1 when that is 0) caps, two classes included; "
        "from 3 classes, also score the tree's splits with that hessian. Does nothing otherwise."},
    OptionDoc{"class_weights",
        "Per-class weights of the loss. \"binary\": entries 0 and 1 weigh the rows of label 0 and 1 "
        "(gradients, hessians and the start score); an entry that is not > 0 counts as 1, a list "
        "of fewer than 2 entries does nothing. \"multiclass\": class c's rows weigh "
        "class_weights[c], used only when the list has exactly K entries; a negative entry is refused "
        "(ValueError). Every entry at most 1e6 (ValueError beyond; a model file beyond it still loads "
        "and predicts, and a fit refuses it). Does nothing for the other tasks."},
    OptionDoc{"adaptive_leaf_experts",
        "After a tree is grown, give each of its leaves of 2 rows or more the best small model its "
        "rows support: a linear ramp in up to two features' bin codes (with a pair term) or, with "
        "cat_lookup_smooth > 0, a lookup table over categories; with an evaluation set, a tree's "
        "lookups are kept only when they lower the evaluation loss. Beyond \"regression\" each "
        "leaf's model is damped toward its leaf's value until its output at every bin code, and "
        "each lookup cell, lies within the largest step a leaf of the tree would take were all its "
        "rows to pull one way, sum |g| / (H + lambda_reg) over its rows (or the largest |value| of "
        "the tree's leaves, when that is larger; for \"poisson\" both held at their rows' optimum, "
        "see task); with "
        "max_delta_step > 0, on every task, until they lie within max_delta_step. Except for "
        "\"regression\", a tree fitted on a row sample scales each leaf's model as a whole, by a "
        "factor in [0, 1], toward the Newton step along its outputs of all the training rows the "
        "leaf reaches (as subsample_rate says of plain leaves). A leaf the grower ended with a "
        "lookup table (cat_lookup_smooth) keeps that table unless its model fits the leaf's rows "
        "better, by the sum of g o + h o^2 / 2 of their outputs o. All tasks."},
    OptionDoc{"adaptive_cat_lookup_smooth",
        "Estimate the smoothing of each leaf lookup table from the spread of its cells (empirical "
        "Bayes, between max(cat_lookup_smooth / 4, 1) and min(250 x cat_lookup_smooth, 5000)) "
        "instead of using cat_lookup_smooth itself. Needs adaptive_leaf_experts and "
        "cat_lookup_smooth > 0; does nothing for the multi_output_tree trees of \"multiclass\"."
        " On the soundness bench's mixed data (bench/bench_soundness.py --singles --data mixed --seed S, S = 0-4: categorical columns of 30 and 80 levels beside numeric ones, 2,000 rows), held-out loss was 1.93-2.10 times plain for \"regression\" and 1.37-1.50 for \"rank\" with cat_lookup_smooth 3 and without adaptive_leaf_experts, where this option does nothing: cat_lookup_smooth's own figures."},
    OptionDoc{"cat_offset_smooth",
        "\"binary\" only: after training, learn an additive margin offset per category of each "
        "categorical column, -G / (H + cat_offset_smooth) over its rows (within [-2, 2]), in "
        "cat_offset_passes passes; prediction adds them. Needs both options > 0 and cat_features; "
        "the categories must be whole numbers (ValueError). Values below 0 count as 0 (off). The "
        "trees' category-set splits follow the rule of cat_features."},
    OptionDoc{"cat_offset_passes",
        "Passes of the category offsets of cat_offset_smooth, each adding to the last. At most 4 "
        "(larger values become 4); 0: off, so set both options. \"binary\" only."},
    OptionDoc{"expert_leaf_admission",
        "\"regression\" and \"binary\": each round holds a hashed quarter of its rows out, grows the "
        "tree on the rest and gives a leaf a linear model in up to two numeric columns when the "
        "held-out rows show it lowers the loss clearly; beyond \"regression\" its trees are bounded "
        "as subsample_rate says of trees fitted on a sample. Needs n_trees_per_round = 1 and a numeric "
        "column; does nothing with adaptive_leaf_experts, honest, leaf_linear, leaf_quadratic, "
        "leaf_correction > 0, cat_lookup_smooth > 0 or bagging_temperature > 0."},
    OptionDoc{"expert_min_leaf",
        "Fit rows a leaf needs before expert_leaf_admission tries a model on it, and that a "
        "round's fit part needs before the round holds rows out at all (12 held-out rows are "
        "needed too). Needs expert_leaf_admission."},
    OptionDoc{"newton_decrement_cap",
        "Above 0, caps the value of every node of each new tree at newton_decrement_cap / sqrt(H + "
        "lambda_reg), H the node's hessian sum (its leaf terms and lookups scaled alike); with "
        "multiclass_coupled_leaves it also caps the joint class step (at 1 when 0). Values below 0 "
        "count as 0 (off). All tasks. It holds every step back: at 0.5, on the soundness bench, held-out loss was 1.80-1.94 times plain for \"regression\","
        " 1.30-1.45 for \"binary\", 1.28-1.51 for \"rank\" and 1.25-1.30 for \"multiclass\"."},
    OptionDoc{"lookahead_alpha",
        "Depth-wise trees rank each node's candidate splits by ln(gain + 1) plus lookahead_alpha "
        "times a bonus for the best split one level below, instead of by gain alone (gains "
        "divided by the labels' variance under \"regression\", so that a fit on c * y is c times "
        "the fit on y). Clamped to "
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
        "(lookups and quadratic leaf terms are then not used; ramp and pair terms are). Clamped to "
        "[0, 5] "
        "(set_soft_predict_bandwidth clamps to [0, 10]); the other prediction methods ignore it. A "
        "fit with soft_leaf_bandwidth set overwrites it."},
    OptionDoc{"soft_leaf_bandwidth",
        "After training, refit every leaf for soft routing at this bandwidth and set "
        "soft_predict_bandwidth to it. > 0: that bandwidth, kept with an evaluation set only when "
        "its loss there beats hard routing (without one, \"binary\" at 0.5 measured held-out "
        "log-loss 1.24-1.30 times plain's on 2,000 noisy rows, 60 rounds, depth 6, seeds 1-5); < 0: the best of 0.3, 0.5, 0.8, 1.2 on the evaluation set, nothing without one. A "
        "refit that raises the weighted training loss is never kept, with or without an evaluation "
        "set. Clamped to [-1, 5]. \"regression\" and \"binary\" only; no refit when the fit added "
        "engineered columns. Wherever no refit is kept, the leaves stay as they were and the fit sets "
        "soft_predict_bandwidth to 0."},
    OptionDoc{"soft_leaf_passes",
        "Backfitting passes of the soft-routing leaf refit of soft_leaf_bandwidth. 0 becomes 1; "
        "at most 6 (larger values become 6). Needs soft_leaf_bandwidth != 0."},
    OptionDoc{"leaf_var_shrink",
        "Discounts a split's gain by how noisy its children's gradients are: each side's term is "
        "weighted by its reliability min(mean^2 / (variance / n + mean^2), 1)^leaf_var_shrink, so "
        "splits into noisy children win less. Clamped to [0, 5]; 0: off. Does nothing for "
        "\"multiclass\" and in the arbitrated \"depthwise\" trees of categorical fits."},
    OptionDoc{"jensen_train_temp",
        "\"multiclass\" only: temperature of the softmax that turns the class scores into the "
        "probabilities the gradients are taken at (scores divided by it); above 1 flattens them. "
        "Clamped to [0.5, 5]. Prediction is unaffected. At 2, on the soundness bench, held-out loss was 1.20-1.27 times plain."},
    OptionDoc{"jit_catpair_enabled",
        "Offer nodes a split on a pair of categorical columns: the jit_catpair_top_k best "
        "categorical columns of the node are paired, each one's categories grouped into "
        "jit_catpair_k_buckets buckets, and the cells sent left or right. Needs two categorical "
        "columns. Does nothing with grow_policy \"oblivious\" (but for the multi_output_tree trees "
        "of \"multiclass\") and in arbitrated \"depthwise\" trees. Each column's buckets are runs of nearly "
        "equal counts of categories along an order of every category with rows in the node, by "
        "its ratio smoothed toward the node's mean with weight cat_smooth (1 in \"oblivious\" "
        "trees; multi_output_tree: along the node's class direction). On a column of more than 32 "
        "such categories they are ordered as the category-set rule of cat_features orders them "
        "(weight 10 plus that), and a category of less than 10 hessian (over the classes for "
        "multi_output_tree; too few rows for its ratio to mean anything) sits at the node's mean, "
        "among the middle buckets. The cells are stored as category sets are: the split keeps the "
        "lighter child's cells, so a cell without rows in the node, and a category without rows "
        "there, go with the heavier child, as do missing and unseen values where the node had no "
        "missing rows. Under every task but \"regression\" a pair's gain is charged as a category "
        "set's is, (k - 1) / pi times the node's gradient dispersion for its k cells with rows "
        "(not in multi_output_tree trees, whose category sets are not charged either)."},
    OptionDoc{"jit_catpair_top_k",
        "How many of a node's best categorical columns are paired (every pair among them) for a "
        "categorical-pair split. At least 2 (smaller values become 2). Needs jit_catpair_enabled."},
    OptionDoc{"jit_catpair_k_buckets",
        "Buckets each column's categories are grouped into, by their own ordering, for a "
        "categorical-pair split, so a pair has at most k x k cells. Clamped to [2, 8]. Needs "
        "jit_catpair_enabled."},
    OptionDoc{"jit_catpair_min_node_rows",
        "Smallest node, in rows, searched for a categorical-pair split. At least 16 (smaller values "
        "become 16). Needs "
        "jit_catpair_enabled."},
    OptionDoc{"jit_catpair_max_node_depth",
        "Deepest node searched for a categorical-pair split (the root is 0, so 0 searches the root "
        "only). Needs jit_catpair_enabled."},
    OptionDoc{"jit_catpair_gain_margin",
        "A categorical-pair split replaces the node's best split only when its gain exceeds this "
        "factor times that split's (and that split is not oblique). Floored at 1 (smaller values "
        "become 1). Needs "
        "jit_catpair_enabled."},
    OptionDoc{"jit_ltso_enabled",
        "\"regression\" and \"binary\" with a numeric column among two or more: before training, "
        "search synthesized features of the raw columns (hinges, ratios, differences, gated "
        "values, sign products, per-category means and spreads) and keep the few (3, or 1 with a "
        "categorical column) that improve a one-split fit on the evaluation set, or on a hashed "
        "fifth of the training rows without one (rows of sample weight 0 are left out); "
        "prediction rebuilds them from the raw rows. "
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
