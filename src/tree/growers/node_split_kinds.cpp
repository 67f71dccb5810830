/*
 * Finds a node's split by random draws, and re-tests interval splits on a subset of the node's
 * rows. Both random searches start from the same parameters and seed, draw cuts for numeric
 * features and leave categorical ones to a regular search. The arbitrated one goes feature by
 * feature, because each drawn split's gain is combined with its held-out gain before features are
 * compared. The audit runs on a split already found: it searches again without intervals, measures
 * both splits on a hashed half of the rows and may overwrite the best one.
 */
#include "tree/growers/node_split_kinds.h"

#include <cmath>

#include "tree/binning/binned_data.h"
#include "tree/histograms/grad_sums.h"
#include "tree/splits/split_gain.h"
#include "tree/splits/split_random_search.h"
#include "tree/splits/split_search_pooled.h"

namespace quorvel {

namespace {

// The hash keeps about half the rows, so a node of 96 is expected to yield about 48. Below either
// limit the split stands unaudited.
constexpr std::uint64_t kAuditMinNodeRows = 96;
constexpr std::size_t kAuditMinRows = 48;

// A feature past the end of the flag list counts as numeric.
bool is_categorical(const NodeToolkit& kit, std::uint64_t f) {
  return f < kit.binned().is_categorical.size() && kit.binned().is_categorical[f];
}

RandomSplitParams random_split_params(const NodeToolkit& kit, const GrowNode& node) {
  const GrowParams& p = kit.params();
  RandomSplitParams rp;
  rp.grad_sum = node.sums.grad;
  rp.hess_sum = node.sums.hess;
  rp.lambda_reg = p.lambda_reg;
  rp.gamma = p.gamma;
  rp.min_child_hess = kit.min_child_hess();
  // Id 5, seed 42 and depth 2 give 49. The arbitrated search offsets this base per feature.
  rp.node_seed = node.id + p.seed + node.depth;
  rp.monotone = p.monotone_constraints;
  rp.cat_min_hess = p.cat_rule.node_floor(node.sums.hess, node.rows.size());
  rp.cat_few_min_hess = p.cat_rule.few_min_hess;
  const CategoryRule rule = kit.category_rule(node);
  rp.cat_columns = rule.columns;
  rp.cat_anchors = rule.anchors;
  rp.cat_anchored_column = rule.anchored_column;
  return rp;
}

}  // namespace

SplitCandidate find_random_node_split(const NodeToolkit& kit, const GrowNode& node,
                                      std::span<const std::uint64_t> candidates, std::vector<double>& scratch_grad,
                                      std::vector<double>& scratch_hess) {
  scratch_grad.resize(kit.max_bins());
  scratch_hess.resize(kit.max_bins());
  std::vector<std::uint64_t> numeric, categorical;
  // Both lists keep the candidates' order.
  for (const std::uint64_t f : candidates) (is_categorical(kit, f) ? categorical : numeric).push_back(f);
  SplitCandidate best = find_best_random_split(kit.binned(), kit.grad(), kit.hess(), kit.rows(node.rows), numeric,
                                               random_split_params(kit, node), scratch_grad, scratch_hess);
  if (categorical.empty()) return best;
  NodeSearch search;
  search.noise = kit.params().random_strength;
  search.seed = kit.params().seed + node.depth;
  SplitCandidate searched = kit.find_best_split(node, categorical, search);
  // A tie keeps the drawn split, and a non-finite searched gain cannot replace it.
  if (std::isfinite(searched.gain) && searched.gain > best.gain) best = std::move(searched);
  return best;
}

SplitCandidate find_random_arbitrated_split(const NodeToolkit& kit, const GrowNode& node,
                                            std::span<const std::uint64_t> candidates,
                                            const PooledSearchContext& ctx) {
  RandomSplitParams rp = random_split_params(kit, node);
  const std::uint64_t node_seed = rp.node_seed;
  std::vector<double> scratch_grad(kit.max_bins()), scratch_hess(kit.max_bins());
  SplitCandidate best;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::uint64_t f = candidates[i];
    // The held-out gain is looked up by histogram slot, so a feature without one cannot be judged
    // and is passed over.
    if (f >= ctx.slot_of.size() || ctx.slot_of[f] == kNoHistogramSlot) continue;
    if (is_categorical(kit, f)) {
      // This gain comes back already arbitrated by the pooled search, so it is compared as it is.
      SplitCandidate c = find_best_split_for_feature_pooled(f, ctx);
      if (std::isfinite(c.gain) && c.gain > best.gain) best = std::move(c);
      continue;
    }
    // Each feature is drawn alone, so its position joins the seed to keep the features' draws apart.
    rp.node_seed = node_seed + i * 0x9E3779B97F4A7C15ULL;
    SplitCandidate c = find_best_random_split(kit.binned(), kit.grad(), kit.hess(), kit.rows(node.rows),
                                              candidates.subspan(i, 1), rp, scratch_grad, scratch_hess);
    // Drops a draw with no positive finite gain before the held-out rows are consulted.
    if (!(std::isfinite(c.gain) && c.gain > 0.0)) continue;
    double h = held_out_gain(c, ctx.slot_of[f], ctx);
    // A negative, NaN or infinite held-out gain enters the combination as 0; the mode then decides
    // what is left of the fitting gain.
    if (!(std::isfinite(h) && h > 0.0)) h = 0.0;
    c.gain = arbitrated_gain(c.gain, h, ctx.mode);
    if (c.gain > best.gain) best = std::move(c);
  }
  return best;
}

void audit_interval_split(const NodeToolkit& kit, const GrowNode& node, std::span<const std::uint64_t> candidates,
                          const NodeSearch& search, SplitCandidate& best) {
  const BinnedData& binned = kit.binned();
  // A category set on a numeric column is audited like an interval; a feature past the end of the
  // flag list is not.
  const bool mask_on_numeric = (best.kind == SplitKind::interval || best.kind == SplitKind::category_set) &&
                               best.feature < binned.is_categorical.size() && !binned.is_categorical[best.feature];
  const std::uint64_t n = node.rows.size();
  if (!mask_on_numeric || !search.interval || n < kAuditMinNodeRows || !std::isfinite(best.gain) || !(best.gain > 0.0))
    return;
  const GrowParams& p = kit.params();
  // Keeps the caller's seed and weights; only the interval switch and the noise differ.
  NodeSearch plain = search;
  plain.interval = false;
  plain.noise = p.random_strength;
  SplitCandidate alt = kit.find_best_split(node, candidates, plain);
  // Without a usable rival, or with an oblique or category-pair one, the interval split stays as
  // it is.
  if (!std::isfinite(alt.gain) || !(alt.gain > 0.0) || alt.kind == SplitKind::oblique ||
      alt.kind == SplitKind::cat_pair)
    return;
  const std::span<const std::uint32_t> rows = kit.rows(node.rows);
  // Node id, seed and depth enter the key, so the same row can fall on different sides in
  // different nodes, while a repeated run picks the same half.
  const std::uint64_t key =
      (node.id * 0xBF58476D1CE4E5B9ULL) ^ p.seed ^ (node.depth * 0x9E3779B97F4A7C15ULL);
  std::vector<std::uint32_t> audit;
  audit.reserve(rows.size() / 2 + 1);
  // The sum wraps modulo 2^64, and a row is taken when the top bit is clear. The test depends on
  // the row id alone, so a row listed twice lands on the same side both times.
  for (std::uint32_t r : rows)
    if (static_cast<std::uint64_t>(r) * 0xD6E8FD9D50D51735ULL + key < (std::uint64_t{1} << 63)) audit.push_back(r);
  if (audit.size() < kAuditMinRows || audit.size() >= n) return;
  const GradHessSum a = sum_grad_hess(kit.grad(), kit.hess(), audit);
  const double g = node.sums.grad, h = node.sums.hess, lambda = p.lambda_reg, l1 = p.l1_reg;
  const double mch = kit.min_child_hess();
  const double g_int =
      holdout_split_gain(binned, kit.grad(), kit.hess(), rows, audit, g, h, a.grad, a.hess, best, lambda, l1, mch);
  const double g_alt =
      holdout_split_gain(binned, kit.grad(), kit.hess(), rows, audit, g, h, a.grad, a.hess, alt, lambda, l1, mch);
  const double bar = g_alt > 0.0 ? g_alt : 0.0;  // a NaN counts as 0
  // With a rival gain of 2.0 the interval split needs more than 2.3: at 2.2 it is replaced, at 2.4
  // it stays. With a rival at or below 0 it must still exceed 1e-12, so a zero gain loses.
  if (!std::isfinite(g_int) || g_int <= 1.15 * bar + 1e-12) best = std::move(alt);
}

}  // namespace quorvel
