/*
 * Runs the depthwise grower's optional steps around a node's best split, reading everything
 * through a const toolkit. The look-ahead step copies the node's sums and settings into a context
 * and lets look_ahead() change the best split in place. The two lookup functions share one path:
 * screen() picks and scores a table, then build() turns its cells into the leaf. They differ only
 * in that a split node's table must first beat the split's gain.
 */
#include "tree/growers/node_leaf_steps.h"

#include <cmath>

#include "tree/growers/leaf_lookup_search.h"
#include "tree/growers/lookahead.h"

namespace quorvel {
namespace {

std::optional<LookupCells> screen(const NodeToolkit& kit, const GrowNode& node) {
  const GrowParams& p = kit.params();
  // Written as a negated comparison so that a NaN strength also turns lookup leaves off.
  if (!(p.cat_lookup_smooth > 0.0)) return std::nullopt;
  // Every category takes part; on a column of many levels a thin one is pulled toward the node's
  // value by the strength the node's cells show, and the table is scored by the gain it keeps so.
  return screen_shrunk_lookup(kit.binned(), kit.grad(), kit.hess(), kit.rows(node.rows), p.lambda_reg, p.gamma,
                              p.min_child_weight, p.cat_lookup_smooth, p.score_feature);
}

// Smooths with the strength the screening settled on, held in the cells, so the table matches the
// gain it was scored by.
CatLookup build(const NodeToolkit& kit, const LookupCells& cells, double value) {
  const GrowParams& p = kit.params();
  return build_cat_lookup(cells, value, cells.smoothing, p.lambda_reg, p.min_child_weight);
}

}  // namespace

void look_ahead_step(const NodeToolkit& kit, const GrowNode& node, std::span<const std::uint64_t> candidates,
                     bool allow_interval, SplitCandidate& best) {
  const GrowParams& p = kit.params();
  // With max_depth 6, a node at depth 4 goes on (5 < 6) and one at depth 5 returns. A NaN gain
  // returns too.
  if (!(p.lookahead_alpha > 0.0) || node.depth + 1 >= p.max_depth || candidates.size() < 2 ||
      node.rows.size() < 16 || !(best.gain > 0.0))
    return;
  LookaheadContext ctx{.binned = kit.binned(), .grad = kit.grad(), .hess = kit.hess(), .rows = kit.rows(node.rows)};
  ctx.grad_sum = node.sums.grad;
  ctx.hess_sum = node.sums.hess;
  ctx.min_child_hess = kit.min_child_hess();
  ctx.leaf_models = p.leaf_models;
  ctx.lambda_reg = p.lambda_reg;
  ctx.l1_reg = p.l1_reg;
  ctx.gamma = p.gamma;
  ctx.cat_lookup_smooth = p.cat_lookup_smooth;
  ctx.max_bins = kit.max_bins();
  ctx.candidates = candidates;
  // Unsigned and free to wrap: id 5, depth 2 and seed 42 give 5 + 62 + 42 = 109.
  ctx.alt_seed_base = node.id + 31 * node.depth + p.seed;
  ctx.cat_smooth = p.cat_smooth;
  ctx.cat_rule = kit.category_rule(node);
  ctx.monotone = p.monotone_constraints;
  ctx.gain_penalty = p.gain_penalty;
  ctx.root_hess = kit.root_hess();
  ctx.depth = node.depth;
  ctx.max_depth = p.max_depth;
  ctx.lookahead_alpha = p.lookahead_alpha;
  ctx.skip_feature = p.score_feature;
  look_ahead(ctx, p.random_strength, allow_interval, best);
}

std::optional<CatLookup> split_node_lookup(const NodeToolkit& kit, const GrowNode& node, double value,
                                           double best_gain) {
  const std::optional<LookupCells> cells = screen(kit, node);
  // fmax turns a NaN or -infinity best gain into a bar of 0. The comparison is strict, so on a tie
  // the split stays.
  if (!cells || !(cells->gain > std::fmax(best_gain, 0.0))) return std::nullopt;
  return build(kit, *cells, value);
}

std::optional<CatLookup> stopped_node_lookup(const NodeToolkit& kit, const GrowNode& node, double value) {
  const std::optional<LookupCells> cells = screen(kit, node);
  if (!cells) return std::nullopt;
  return build(kit, *cells, value);
}

}  // namespace quorvel
