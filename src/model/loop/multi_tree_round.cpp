#include "model/loop/multi_tree_round.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

#include "model/leaf_chain/leaf_cat_lookups.h"
#include "model/leaf_chain/leaf_refit_newton.h"
#include "model/leaf_chain/leaf_steps.h"
#include "model/leaf_chain/lookup_refit.h"
#include "model/leaf_chain/robust_refit.h"
#include "model/leaf_chain/stein_shrinkage.h"
#include "model/leaf_chain/tree_scaling.h"
#include "model/model_record.h"
#include "platform/failure.h"
#include "platform/numeric.h"
#include "platform/parallel.h"
#include "tree/growers/leaf_models.h"
#include "tree/binning/parked_codes.h"
#include "tree/walks/leaf_sums.h"
#include "tree/walks/log_mean_hold.h"

namespace quorvel {

MultiTreeSettings multi_tree_settings(const QuorvelModel& m) {
  MultiTreeSettings s;
  s.ncl_lambda = m.ncl_lambda;
  s.hetero_trees = m.hetero_trees;
  s.adaptive_root_anchor = m.adaptive_root_anchor;
  s.adaptive_root_anchor_penalty = m.adaptive_root_anchor_penalty;
  s.adaptive_feature_mask = m.adaptive_feature_mask;
  s.adaptive_feature_mask_penalty = m.adaptive_feature_mask_penalty;
  s.n_refine = m.n_refine;
  return s;
}

std::size_t ncl_member_count(std::span<const double> signals, std::size_t trees) {
  double s1 = 0.0, s2 = 0.0;
  for (const double score : signals) {
    const double s = score > 0.0 ? score : 0.0;
    if (s == 0.0 || std::isinf(s)) continue;
    s1 += s;
    s2 += s * s;
  }
  if (!(s1 > 0.0) || !(s2 > 0.0)) return 1;
  const double n_eff = std::min(static_cast<double>(signals.size()), std::max(1.0, s1 * s1 / s2));
  if (!(n_eff > 1.0)) return 1;
  const std::size_t m = std::min(saturating_cast<std::size_t>(std::floor(std::sqrt(n_eff / 2.0))), trees);
  return m == 0 ? 1 : m;
}

void blend_toward(double ncl_lambda, const std::vector<double>& g_new, const std::vector<double>& h_new,
                  std::vector<double>& g, std::vector<double>& h) {
  const double a = std::min(std::max(ncl_lambda, 0.0), 1.0);
  check(g_new.size() >= g.size() && h_new.size() >= h.size(), "blended gradients shorter than the round's");
  parallel_chunks(g.size(), 1 << 14, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      g[i] = (1.0 - a) * g[i] + a * g_new[i];
      h[i] = (1.0 - a) * h[i] + a * h_new[i];
    }
  });
}

RoundPlan plan_round(const FitContext& ctx, const RoundSettings& round, const BinnedData& data,
                     const std::vector<double>& split_g, const std::vector<double>& split_h,
                     const std::vector<double>& grad, const std::vector<double>& hess) {
  RoundPlan plan;
  plan.members = static_cast<std::size_t>(ctx.per_round);
  const std::size_t n = ctx.n_features;
  if (plan.members >= 2 && ctx.multi.ncl_lambda > 0.0 && n >= 2) {
    std::vector<double> signals(n);
    for (std::size_t f = 0; f < n; ++f)
      signals[f] = score_feature_signal(ctx.split_pessimism, data, f, split_g, split_h, round.lambda);
    plan.members = ncl_member_count(signals, plan.members);
  }
  plan.scale = plan.members >= 2 ? 1.0 / static_cast<double>(plan.members) : 1.0;
  plan.ncl = plan.members >= 2 && ctx.multi.ncl_lambda > 0.0;
  plan.parallel = plan.members >= 2 && ctx.bagging_temperature <= 0.0 && !plan.ncl;
  if (plan.parallel && ctx.cyclic_features && ctx.cyclic.adaptive_order && n > 0) {
    std::vector<double> signal(n);
    for (std::size_t f = 0; f < n; ++f)
      signal[f] = score_feature_signal(ctx.split_pessimism, data, f, grad, hess, round.lambda);
    plan.cyclic_order.resize(n);
    std::iota(plan.cyclic_order.begin(), plan.cyclic_order.end(), std::uint64_t{0});
    std::stable_sort(plan.cyclic_order.begin(), plan.cyclic_order.end(),
                     [&](std::uint64_t a, std::uint64_t b) { return total_less(signal[b], signal[a]); });
  }
  return plan;
}

namespace {

bool any_monotone(const GrowParams& p) {
  const auto& c = p.monotone_constraints;
  return std::any_of(c.begin(), c.end(), [](std::int8_t v) { return v != 0; });
}

// The member's grow policy, depth, lambda and extra-trees switch. Mixed policies take turns by
// member index when a round has at least three members: a plain tree, a shallower symmetric
// tree with twice the lambda, and a deeper randomised tree with half of it. Symmetric trees
// keep no monotone constraint, so under constraints the shallower member grows depth-wise.
double member_variant(const MemberRound& in, std::size_t m, TreeVariant& v) {
  const FitContext& ctx = in.ctx;
  const std::uint64_t depth = in.round.depth;
  v = TreeVariant{};
  v.depth = depth;
  v.policy = ctx.policy;
  v.named_depthwise = ctx.policy_named_depthwise;
  v.extra_trees = ctx.extra_trees;
  if (m == 0 && in.main_effect) {
    v.main_effect = true;
    v.policy = GrowPolicy::depthwise;
    v.named_depthwise = true;
    v.depth = std::max<std::uint64_t>(std::min<std::uint64_t>(depth, ctx.main_effect_depth), 1);
    v.extra_trees = false;
    return in.round.lambda;
  }
  if (!ctx.multi.hetero_trees || in.plan.members <= 2) return in.round.lambda;
  switch (m % 3) {
    case 0:
      v.policy = GrowPolicy::depthwise;
      v.named_depthwise = true;
      return in.round.lambda;
    case 1:
      v.policy = any_monotone(ctx.grower) ? GrowPolicy::depthwise : GrowPolicy::oblivious;
      v.named_depthwise = false;
      v.depth = std::max<std::uint64_t>(depth == 0 ? 0 : depth - 1, 2);
      v.extra_trees = false;
      return 2.0 * in.round.lambda;
    default:
      v.policy = GrowPolicy::depthwise;
      v.named_depthwise = true;
      v.depth = saturating_add(depth, 1);
      v.extra_trees = true;
      return 0.5 * in.round.lambda;
  }
}

// The member's features: the main-effect feature alone; under cyclic features one feature by
// member and round (the adaptive order's m-th when it has one) with its partner; else the
// per-tree mask from the member's own stream.
FeatureMaskBytes member_mask(const MemberRound& in, std::size_t m, const TreeVariant& v, ChaChaRng& rng) {
  const FitContext& ctx = in.ctx;
  const std::size_t n = ctx.n_features;
  FeatureMaskBytes mask;
  if (v.main_effect) {
    mask.assign(n, 0);
    if (*in.main_effect < n) mask[*in.main_effect] = 1;
    return mask;
  }
  if (!ctx.cyclic_features) return build_tree_feature_mask(in.round.masks, rng, n, in.round.r, m);
  mask.assign(n, 0);
  if (n == 0) return mask;
  const std::size_t f = in.plan.cyclic_order.size() > m
                            ? static_cast<std::size_t>(in.plan.cyclic_order[m])
                            : static_cast<std::size_t>((m + in.plan.members * in.round.r) % n);
  mask[f] = 1;
  if (ctx.cyclic.partner_features && v.depth >= 2) {
    const auto partner = cyclic_partner_check(in.data, f, in.grad, in.hess, in.round.lambda,
                                              ctx.cyclic.split_pessimism, ctx.cyclic.partner_min_pressure_ratio,
                                              ctx.cyclic.partner_bins);
    if (partner && *partner < n) mask[*partner] = 1;
  }
  return mask;
}

std::vector<std::uint64_t> row_bits(const RowIds& rows, std::size_t n_rows) {
  std::vector<std::uint64_t> bits((n_rows + 63) / 64, 0);
  for (const auto row : rows) at(bits, row / 64) |= std::uint64_t{1} << (row % 64);
  return bits;
}

// Every training row, where the member was fitted on part of them (a sample with replacement,
// held-out rows, a subsample) and so moves rows it was not fitted on; none otherwise, or where the
// codes are set aside (only the grower reads them, and such a fit samples every row).
RowIds every_row_when_fitted_on_part(const MemberRound& in, const TreeSample& s) {
  const std::size_t n = in.data.n_rows;
  const LeafChainOptions& o = in.ctx.leaf_chain.options;
  if (!o.sample_with_replacement && s.roles.held_out.empty() && s.fit_rows().size() == n) return {};
  if (codes_parked(in.data)) return {};
  RowIds all(n);
  std::iota(all.begin(), all.end(), std::uint32_t{0});
  return all;
}

// A "poisson" member's leaves, cells and slopes step up no further than the optimum of the rows
// it was fitted on, and when it was fitted on part of them, than that of every row it moves, and
// carry none of those past the largest label, as a tree of one per round is held
// (leaf_step_log_mean_bound): the members grow at the round's start scores and each carries its
// share of its own held step.
void hold_member_log_means(const MemberRound& in, const TreeSample& s, DecisionTree& tree) {
  const std::size_t n = in.data.n_rows;
  if (in.grad.size() < n || in.hess.size() < n) return;
  hold_log_mean_outputs(tree, in.data, s.fit_rows(), in.grad, in.hess, {}, {});
  const RowIds all = every_row_when_fitted_on_part(in, s);
  if (all.empty()) return;
  hold_log_mean_outputs(tree, in.data, all, in.grad, in.hess, {}, {});
  if (in.pred.size() >= n && in.labels.size() >= n)
    hold_log_mean_below_labels(tree, in.data, all, in.pred, in.labels, row_weights(in.weights),
                               in.ctx.learning_rate);
}

// A "binary" member held at its rows' optimum as a tree of one per round is
// (leaf_step_optimum_hold), at the scores the round's members grow from. True when a unit was held.
bool hold_member_at_optimum(const MemberRound& in, const TreeSample& s, const TreeWorkspace& ws, DecisionTree& tree) {
  const RowTermsAt terms = binary_row_terms(in.round.objective, in.labels, in.pred, in.weights);
  const std::size_t n = in.data.n_rows;
  if (!terms || in.labels.size() < n || in.pred.size() < n) return false;
  const bool held = hold_at_optimum(tree, in.data, s.fit_rows(), ws.leaf_ids, {}, terms);
  const RowIds all = every_row_when_fitted_on_part(in, s);
  return (!all.empty() && hold_at_optimum(tree, in.data, all, {}, {}, terms)) || held;
}

// Leaf values of a grown member: the round's own gradient where the tree grew on other vectors
// or rows, Stein shrinkage, the honest or robust re-estimation, leaf models or lookups, the
// sample bound (single-level Stein after it when it acts), the hold at the rows' optimum
// ("poisson", "binary"), then the member scale. True when a "binary" unit was held or a leaf
// was shrunk: the rows then take the stored values.
bool estimate_member_leaves(const MemberRound& in, const TreeSample& s, double lambda, const TreeWorkspace& ws,
                            DecisionTree& tree) {
  const FitContext& ctx = in.ctx;
  const LeafChainOptions& o = ctx.leaf_chain.options;
  const std::span<const std::uint32_t> ids(ws.leaf_ids);
  const RowIds& fit = s.fit_rows();
  const RowIds& held = s.roles.held_out;
  const bool stein_late = !ctx.honest && stein_after_sample_bound(o);
  bool shrunk = false;
  const double lookup_smooth = ctx.grower.cat_lookup_smooth;
  const bool oblivious = s.variant.policy == GrowPolicy::oblivious;
  // An arbitrated member's leaves are refitted on its held-out rows too.
  RowIds fit_and_held;
  if (s.roles.arbitrated) {
    fit_and_held = fit;
    fit_and_held.insert(fit_and_held.end(), held.begin(), held.end());
  }
  const RowIds& refit_rows = s.roles.arbitrated ? fit_and_held : fit;
  if (s.roles.arbitrated || in.other_vectors) {
    // A criterion's values are no steps on the loss: they are all replaced, by damped steps (the
    // chain's refit step says which inner nodes follow).
    const bool criterion = in.criterion_vectors;
    const double rate = criterion ? o.curvature_rate : 0.0;
    const LeafSums sums = leaf_sums(tree, in.data, refit_rows, in.grad, in.hess, ids);
    refit_on_round_gradient(tree, sums, lambda, ctx.l1_reg, rate, criterion,
                            criterion || (o.hierarchical_shrinkage > 0.0 && in.other_vectors));
    if (ctx.grower.flat_leaves) {
      TreeLeafSums refit(tree, in.data, refit_rows, in.grad, in.hess, ids, {});
      rest_flat_leaf_values(tree, refit, o.row_weights, lambda);
    }
    // Lookup cells the grower built on the other vectors follow their leaves (honest trees
    // re-estimate theirs on the held-out rows below).
    if (o.lookup_refit_smooth > 0.0 && !ctx.honest && !oblivious)
      refit_leaves_and_lookups(tree, in.data, in.grad, in.hess, refit_rows, lambda, o.lookup_refit_smooth,
                               o.min_child_weight, ids, rate);
  }
  // Shrunk after the refit, on the rows and the round's gradients it took, so that the shrinkage
  // acts on the values the member keeps.
  if (!ctx.honest && o.stein_leaves && !stein_late)
    shrunk = stein_shrink_tree(tree, in.data, in.grad, in.hess, refit_rows,
                               SteinOptions{.lambda = lambda, .clamp_noise = o.stein_clamp_noise,
                                            .by_levels = o.stein_levels, .monotone = o.monotone},
                               ids);
  RobustLeafOptions robust = o.robust;
  robust.lambda = lambda;
  bool leaf_models = false;
  if (ctx.honest) {
    refit_leaves_robust_counts(o, tree, in.data, in.grad, in.hess, held, in.labels, in.pred, in.start, robust, ids);
    if (o.leaf_models) {
      fit_leaf_models(tree, in.data, in.grad, in.hess, held.empty() ? fit : held,
                      leaf_model_settings_for(*o.leaf_models, in.data, lambda));
      leaf_models = true;
    } else if (lookup_smooth > 0.0 && !oblivious) {
      refit_leaves_and_lookups(tree, in.data, in.grad, in.hess, held, lambda, lookup_smooth, o.min_child_weight, ids);
    }
  } else {
    if (robust.any()) {
      robust.beta = 0.0;
      refit_leaves_robust_counts(o, tree, in.data, in.grad, in.hess, fit, in.labels, in.pred, in.start, robust, ids);
    }
    if (o.leaf_models) {
      fit_leaf_models(tree, in.data, in.grad, in.hess, fit, leaf_model_settings_for(*o.leaf_models, in.data, lambda));
      leaf_models = true;
    }
  }
  if (!leaf_models && oblivious && lookup_smooth > 0.0)
    fit_leaf_cat_lookups(tree, in.data, in.grad, in.hess, fit, lambda, o.gamma, o.min_child_weight, lookup_smooth);
  const bool sampled = o.sample_with_replacement || fit.size() != ctx.n_rows;
  if (o.sample_bound && sampled) bound_leaves_by_all_rows(tree, in.data, in.grad, in.hess, lambda, ids, leaf_models);
  if (stein_late) {
    SteinOptions so{.lambda = lambda, .clamp_noise = o.stein_clamp_noise, .by_levels = false, .monotone = o.monotone};
    if (sampled) so.pooled_limit = all_rows_newton_step(in.grad, in.hess, lambda);
    shrunk |= stein_shrink_tree(tree, in.data, in.grad, in.hess, fit, so, ids);
  }
  if (ctx.task == Task::poisson) hold_member_log_means(in, s, tree);
  const bool at_optimum = ctx.task == Task::binary && hold_member_at_optimum(in, s, ws, tree);
  if (in.plan.scale != 1.0) scale_tree_outputs(tree, in.plan.scale);
  return at_optimum || shrunk;
}

// One member, start to end, drawing only from its own stream: the mask, the row split's shuffle,
// the grower seed, in that order.
MemberTreeResult grow_member(const MemberRound& in, std::size_t m, std::uint64_t seed, RowIds sample,
                             TreeWorkspace& ws) {
  const FitContext& ctx = in.ctx;
  ChaChaRng rng(seed);
  TreeSample s;
  s.rows = std::move(sample);
  s.from_group = true;
  RoundSettings round = in.round;
  round.lambda = member_variant(in, m, s.variant);
  TreeVariant& v = s.variant;
  s.mask = member_mask(in, m, v, rng);
  // The members grow at the round's start scores, but prediction routes each one's score splits
  // by a score that holds the members before it: only the first may split on the running score.
  if (ctx.score_on && m > 0 && ctx.score_col < s.mask.size()) s.mask[ctx.score_col] = 0;
  const std::size_t n = s.rows.size();
  const Holdout hold = tree_holdout(ctx, v, in.data, n);
  v.mode = hold.mode;
  RowRoleSettings rs = ctx.roles;
  rs.holdout_fraction = hold.fraction;
  rs.arbitrate = !ctx.honest && hold.fraction > 0.0 && hold.mode != 0 && v.named_depthwise && n >= 32;
  rs.round = round.r;
  rs.member = m;
  split_row_roles_into(s.roles, rs, s.rows, ctx.n_rows, rng);
  const std::uint64_t grower_seed = rng.next_u64();
  GrownTree grown = grow_stage(ctx, round, in.data, s, in.split_g, in.split_h, grower_seed, ws, nullptr, in.anchors);
  const bool held = estimate_member_leaves(in, s, round.lambda, ws, grown.tree);

  MemberTreeResult out;
  out.held = held;
  out.tree = std::move(grown.tree);
  // Out-of-bag honest members and every member under ordered boosting keep their sample's bits.
  const bool out_of_bag = ctx.honest && ctx.roles.honest_fraction <= 0.0 && ctx.subsample_rate < 1.0;
  if (out_of_bag || (!ctx.honest && ctx.ordered_boost)) out.in_sample = row_bits(s.rows, ctx.n_rows);
  if (ctx.honest && !s.roles.held_out.empty()) out.rows = std::move(s.roles.held_out);
  else out.rows = s.fit_rows();
  out.sample = std::move(s.rows);
  return out;
}

}  // namespace

std::vector<MemberTreeResult> par_grow_round_trees(const MemberRound& in, std::size_t first,
                                                   std::span<const std::uint64_t> seeds, std::vector<RowIds> samples,
                                                   std::span<TreeWorkspace> workspaces) {
  const std::size_t count = seeds.size();
  check(samples.size() == count && workspaces.size() >= count && first + count <= in.plan.members,
        "member inputs differ from the member count");
  std::vector<MemberTreeResult> out(count);
  parallel_for_each_index(count, [&](std::size_t i) {
    out[i] = grow_member(in, first + i, seeds[i], std::move(samples[i]), workspaces[i]);
  });
  return out;
}

LeafChain member_merge_chain(const LeafChainOptions& o) {
  LeafChain chain{o, {leaf_step_lr_decay, leaf_step_step_factor, leaf_step_step_cap, leaf_step_tree_weight,
                      leaf_step_hierarchical_shrink, leaf_step_count_shrink, leaf_step_leaf_eb,
                      leaf_step_sibling_smooth, leaf_step_sign_confidence, leaf_step_decrement_cap}};
  if (o.lookup_gate) chain.steps.push_back(leaf_step_lookup_gate);
  return chain;
}

}  // namespace quorvel
