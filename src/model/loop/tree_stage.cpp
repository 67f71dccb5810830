// The tree stage: a tree's sample (rows, roles, mask, variant) and its grower.
#include <algorithm>
#include <span>

#include "model/loop/stages.h"
#include "platform/failure.h"
#include "platform/parallel.h"
#include "tree/growers/grow_tree.h"

namespace quorvel {
namespace {

GrowParams tree_params(const FitContext& ctx, const RoundSettings& round, const TreeSample& s,
                            std::uint64_t seed) {
  const TreeVariant& v = s.variant;
  GrowParams p = ctx.grower;
  p.lambda_reg = round.lambda;
  p.max_depth = v.depth;
  p.seed = seed;
  if (!ctx.depthwise_l1 && (v.policy == GrowPolicy::depthwise || v.policy == GrowPolicy::adaptive)) p.l1_reg = 0.0;
  p.extra_trees = v.extra_trees;
  p.sparse_oblique_splits = v.main_effect ? false : p.sparse_oblique_splits;
  p.cat_pair.enabled = p.cat_pair.enabled && !v.main_effect;
  if (ctx.score_on) p.score_feature = ctx.score_col;
  if (s.anchor) {
    p.anchor_root = true;
    p.anchor_feature = *s.anchor;
  }
  return p;
}

}  // namespace

Holdout tree_holdout(const FitContext& ctx, const TreeVariant& v, const BinnedData& data, std::size_t n_sample) {
  Holdout h;
  if (ctx.split_audit_fraction > 0.0 && ctx.complement_debias_mode != 0) {
    h.fraction = ctx.split_audit_fraction;
    h.mode = ctx.complement_debias_mode;
  } else if (ctx.honest) {
    h.mode = ctx.complement_debias_mode;
  } else {
    if (ctx.held_out_split_checks && v.named_depthwise && n_sample >= 256)
      h.fraction = automatic_holdout_fraction(data.is_categorical, data.bin_edges, data.n_features, n_sample);
    h.mode = h.fraction > 0.0 ? 2 : 0;
  }
  return h;
}

bool draw_tree_sample(const FitContext& ctx, const RoundSettings& round, const TreeSlot& slot, const BinnedData& data,
                      ChaChaRng& rng, std::vector<double>& g, std::vector<double>& h, TreeSample& out,
                      std::vector<std::vector<std::uint64_t>>& in_sample, TwinVectors twin) {
  // Row sample.
  out.goss = slot.members == 1 && ctx.goss_on;
  out.from_group = slot.groups != nullptr;
  RowIds& rows = out.rows;
  if (out.goss) {
    rows = gradient_based_sample(ctx.goss, rng, g, h, round.r, static_cast<std::size_t>(ctx.n_rounds), twin);
  } else if (slot.groups) {
    slot.groups->next(rows);
  } else {
    sample_rows_into(rows, ctx.subsample_rate, ctx.use_bootstrap, rng, ctx.n_rows);
  }
  // Variant and mask. The main-effect tree (tree 0 of a round with a main-effect feature) splits
  // on that feature alone, depthwise and shallow.
  const bool main_tree = slot.member == 0 && slot.main_effect.has_value();
  TreeVariant& v = out.variant;
  v.main_effect = main_tree;
  v.policy = main_tree ? GrowPolicy::depthwise : ctx.policy;
  v.named_depthwise = main_tree || ctx.policy_named_depthwise;
  v.depth = main_tree ? std::max<std::uint64_t>(std::min<std::uint64_t>(round.depth, ctx.main_effect_depth), 1)
                      : round.depth;
  v.extra_trees = main_tree ? false : ctx.extra_trees;
  out.anchor.reset();
  if (main_tree) {
    out.mask.assign(ctx.n_features, 0);
    if (*slot.main_effect < ctx.n_features) out.mask[*slot.main_effect] = 1;
  } else if (slot.cyclic) {
    auto choice = slot.cyclic->choose(slot.member, round.r, slot.members);
    if (!choice) return false;
    out.mask = std::move(choice->mask);
    out.anchor = choice->anchor;
  } else if (slot.ncl_features) {
    slot.ncl_features->choose(data, g, h, round.lambda, round.masks, rng, round.r, slot.member, out.mask, out.anchor);
  } else {
    out.mask = build_tree_feature_mask(round.masks, rng, ctx.n_features, round.r, slot.member);
  }
  // Row roles: honest and arbitrated splits hold rows out, leaf experts take calibration rows.
  const Holdout hold = tree_holdout(ctx, v, data, rows.size());
  v.mode = hold.mode;
  RowRoleSettings rs = ctx.roles;
  rs.holdout_fraction = hold.fraction;
  rs.arbitrate = !ctx.honest && hold.fraction > 0.0 && hold.mode != 0 && v.named_depthwise &&
                 rows.size() >= 32;
  rs.calibration = ctx.expert_eligible && ctx.bagging_temperature <= 0.0 && !out.goss;
  rs.round = round.r;
  rs.member = slot.member;
  split_row_roles_into(out.roles, rs, rows, ctx.n_rows, rng);
  if (ctx.keep_in_sample) {
    std::vector<std::uint64_t> bits((ctx.n_rows + 63) / 64, 0);
    for (const auto row : rows) at(bits, row / 64) |= std::uint64_t{1} << (row % 64);
    in_sample.push_back(std::move(bits));
  }
  if (ctx.bagging_temperature > 0.0)
    apply_bootstrap_weights(ctx.bagging_temperature, rng, out.fit_rows(), g, h, twin);
  return true;
}

GrownTree grow_stage(const FitContext& ctx, const RoundSettings& round, const BinnedData& data,
                     const TreeSample& sample, std::span<const double> split_g, std::span<const double> split_h,
                     std::uint64_t seed, TreeWorkspace& ws, LevelAnchors* anchors,
                     const LevelAnchors* shared_anchors) {
  GrowParams params = tree_params(ctx, round, sample, seed);
  const RowRoles& roles = sample.roles;
  const TreeVariant& v = sample.variant;
  // Where the grower leaves each fitted row saves walking the new tree for the plain update;
  // rows it does not place are marked for a walk. When the tree is fitted on every row once,
  // the grower places them all and the marks would only be overwritten.
  const bool plain_roles = sample.plain_roles();
  using Rows = std::span<const std::uint32_t>;
  const Rows fit_rows = sample.rows_in_grower ? Rows(ws.scratch.rows) : Rows(sample.fit_rows());
  const bool every_row_once = plain_roles && !sample.goss && !sample.from_group && !ctx.use_bootstrap &&
                              fit_rows.size() == ctx.n_rows;
  ws.leaf_ids.resize(ctx.n_rows);
  if (!every_row_once)
    parallel_chunks(ctx.n_rows, 1 << 16, [&](std::size_t b, std::size_t e) {
      std::fill(ws.leaf_ids.begin() + b, ws.leaf_ids.begin() + e, 0xFFFFFFFFu);
    });
  ws.scratch.leaf_rows.clear();
  GrownTree grown;
  // The grow policy picks the grower; a depthwise tree with held-out rows and a mode (the
  // arbitrated split, or an honest tree under complement_debias_mode) has them arbitrate its
  // splits. Its grower places the held-out rows in the leaf ids too.
  const bool arbitrated_grower = v.named_depthwise && !roles.held_out.empty() && v.mode != 0 &&
                                 (ctx.honest || roles.arbitrated);
  GrowPolicy policy = v.policy;
  GrowExtras extras;
  if (arbitrated_grower) {
    policy = GrowPolicy::arbitrated;
    params.arbitration_mode = v.mode;
    extras.held_out_rows = std::span<const std::uint32_t>(roles.held_out);
  } else {
    if (ctx.honest && ctx.honest_arbitration && !roles.held_out.empty())
      extras.held_out_rows = std::span<const std::uint32_t>(roles.held_out);
    if (!ctx.feature_gain_prior.empty()) extras.feature_gain_prior = std::span<const double>(ctx.feature_gain_prior);
  }
  if (anchors != nullptr) {
    anchors->columns.clear();
    extras.level_anchors = anchors;
  } else {
    extras.shared_anchors = shared_anchors;
  }
  grown.tree = grow_tree_by_policy(
      policy, GrowRequest{data, split_g, split_h, fit_rows, sample.mask, params, extras, ws.leaf_ids, &ws.scratch});
  ws.leaf_ids_nodes = grown.tree.split_features.size();
  // The grower's leaves hold the fit rows; they are the sample's rows, in its order, when no
  // row was held out or set aside.
  if (plain_roles && (sample.rows_in_grower || sample.fit_rows().size() == sample.rows.size())) {
    grown.groups = grown_leaf_rows(ws.scratch);
    grown.groups.every_row_once = every_row_once;
  }
  return grown;
}

}  // namespace quorvel
