#pragma once
// The steps of the leaf post-processing chain, one file each, in chain order.
#include "model/leaf_chain/leaf_chain.h"

namespace quorvel {

// Stein shrinkage of a tree that is not honest, on its fit rows.
void leaf_step_stein(const LeafChainOptions& o, LeafChainTree& t);
// Whether single-level Stein shrinkage comes after the sample bound: shrunk first, a leaf's pull
// toward the pooled value was cut back to its own rows' Newton step. Not with leaf models or
// experts, whose slopes the values belong to.
inline bool stein_after_sample_bound(const LeafChainOptions& o) {
  return o.stein_leaves && !o.honest && o.sample_bound && !o.stein_levels && !o.leaf_models && !o.experts;
}
// The same shrinkage of the bounded leaves, toward a pooled value kept between 0 and the Newton
// step of every training row when the tree was fitted on a sample.
void leaf_step_stein_after_bound(const LeafChainOptions& o, LeafChainTree& t);
// Leaf values from the round's own gradients when the splits were chosen on other vectors.
void leaf_step_true_gradient_refit(const LeafChainOptions& o, LeafChainTree& t);
// An honest tree with bootstrap weights: the round's gradients afresh, without those weights.
void leaf_step_honest_gradients(const LeafChainOptions& o, LeafChainTree& t);
// Honest trees re-estimated on their held-out rows; others on their fit rows when a robust
// option is on.
void leaf_step_robust_refit(const LeafChainOptions& o, LeafChainTree& t);
// The rows a robust "poisson" leaf is re-estimated on: those of `rows` whose count the score or
// the start score makes plausible (a Poisson deviance of at most 25 from exp(pred) or from
// exp(start)), and those without hessian (of weight 0, whose labels count for nothing). All of
// them for any other task, without robust options, or when labels, scores, start scores or
// hessians do not cover the rows.
std::vector<std::uint32_t> robust_leaf_rows(const LeafChainOptions& o, std::span<const std::uint32_t> rows,
                                            std::span<const double> labels, std::span<const double> pred,
                                            std::span<const double> start, std::span<const double> hess);
// refit_leaves_robust on those rows of `rows`; a leaf whose rows of `rows` carry hessian but whose
// kept rows carry none takes the value 0.
void refit_leaves_robust_counts(const LeafChainOptions& o, DecisionTree& tree, const BinnedData& binned,
                                std::span<const double> grad, std::span<const double> hess,
                                std::span<const std::uint32_t> rows, std::span<const double> labels,
                                std::span<const double> pred, std::span<const double> start,
                                const RobustLeafOptions& r, std::span<const std::uint32_t> leaf_ids);
// An honest tree's categorical lookups and their leaves, on the held-out rows.
void leaf_step_honest_lookups(const LeafChainOptions& o, LeafChainTree& t);
// Every leaf's best leaf model (ramp, ramp with pair term or lookup) over the fit rows; an
// honest tree's over its held-out rows when it has them.
void leaf_step_leaf_models(const LeafChainOptions& o, LeafChainTree& t);
// The leaf-model settings of a fit with adaptive_leaf_experts, none without.
std::optional<LeafModelSettings> leaf_model_settings(const QuorvelModel& model);
// The settings of one refit on `data` with the round's lambda: the tuple tables need two lookup
// columns with at least two codes.
LeafModelSettings leaf_model_settings_for(const LeafModelSettings& s, const BinnedData& data, double lambda);
// Symmetric trees without leaf models: a lookup table per leaf on its best categorical feature.
void leaf_step_oblivious_lookups(const LeafChainOptions& o, LeafChainTree& t);
// Linear experts in leaves where the calibration rows gain from them.
void leaf_step_expert_admission(const LeafChainOptions& o, LeafChainTree& t);
// A tree fitted on a row sample: each leaf within the Newton step of all the rows it reaches.
void leaf_step_sample_bound(const LeafChainOptions& o, LeafChainTree& t);
// "poisson": every leaf, lookup cell and leaf with slopes held at its own optimum over the fit
// rows (hold_log_mean_outputs); a tree fitted on part of the rows also over every row it moves,
// none of which it carries past the largest label (hold_log_mean_below_labels).
void leaf_step_log_mean_bound(const LeafChainOptions& o, LeafChainTree& t);
// "binary": every leaf, lookup cell and leaf with slopes held at its own optimum over the fit
// rows, and over every training row when fitted on part of them (hold_at_optimum along
// LeafChainTree::row_terms).
void leaf_step_optimum_hold(const LeafChainOptions& o, LeafChainTree& t);
// 1 / M for a round of M >= 2 trees.
void leaf_step_member_scale(const LeafChainOptions& o, LeafChainTree& t);
// 1 - (1 - lr_decay) x r / (n_rounds - 1) when n_rounds >= 2 and lr_decay < 1.
void leaf_step_lr_decay(const LeafChainOptions& o, LeafChainTree& t);
// The round's step factor when below 1 and the fit has at least 100 rows.
void leaf_step_step_factor(const LeafChainOptions& o, LeafChainTree& t);
// Node values clamped to [-max_delta_step, max_delta_step] when max_delta_step > 0; a member of
// a round of M trees that has taken its 1 / M scale already (every tree but a class tree), to
// M times less.
void leaf_step_step_cap(const LeafChainOptions& o, LeafChainTree& t);
// The tree weight: 1, or W / (1 + k) after k dropped trees of total weight W.
void leaf_step_tree_weight(const LeafChainOptions& o, LeafChainTree& t);
// Every node pulled toward its parent when hierarchical_shrinkage > 0.
void leaf_step_hierarchical_shrink(const LeafChainOptions& o, LeafChainTree& t);
// Leaves shrunk by n / (count prior + n) when the count prior is positive.
void leaf_step_count_shrink(const LeafChainOptions& o, LeafChainTree& t);
// The empirical-Bayes scale from the spread of the ensemble's node values.
void leaf_step_leaf_eb(const LeafChainOptions& o, LeafChainTree& t);
// Sibling leaves pulled toward each other.
void leaf_step_sibling_smooth(const LeafChainOptions& o, LeafChainTree& t);
// Leaves scaled by how much their rows' gradient signs agree ("binary").
void leaf_step_sign_confidence(const LeafChainOptions& o, LeafChainTree& t);
// Node values capped at cap / sqrt(H + lambda_reg).
void leaf_step_decrement_cap(const LeafChainOptions& o, LeafChainTree& t);
// Drops the tree's lookups unless they lower the evaluation loss by a margin.
void leaf_step_lookup_gate(const LeafChainOptions& o, LeafChainTree& t);

}  // namespace quorvel
