/*
 * Chooses a node's split by what it makes possible one level down as well as by its own gain. The
 * split passed in competes with the best split found on other candidate features. For each
 * contender the node's rows are partitioned, both children are scored by a further split search or
 * a leaf-model fit, and that score is blended with the logarithm of the split's gain. The context
 * is only read, so the result is the split left in the caller's candidate.
 */
#include "tree/growers/lookahead.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "tree/binning/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/growers/leaf_models.h"
#include "tree/growers/row_partition.h"
#include "tree/histograms/grad_sums.h"
#include "tree/splits/split_search.h"

namespace quorvel {
namespace {

bool positive_finite(double x) { return x > 0.0 && std::isfinite(x); }

// Also serves the node itself in look_ahead, so the sums and row count must belong to the rows
// being searched: the categorical hessian floor is derived from both.
NodeSearchParams child_search(const LookaheadContext& ctx, GradHessSum sums, std::size_t n_rows, double noise,
                              std::uint64_t seed, bool interval) {
  NodeSearchParams sp;
  FeatureSearchParams& fp = sp.feature;
  fp.grad_sum = sums.grad;
  fp.hess_sum = sums.hess;
  fp.lambda_reg = ctx.lambda_reg;
  fp.l1_reg = ctx.l1_reg;
  fp.gamma = ctx.gamma;
  fp.min_child_hess = ctx.min_child_hess;
  fp.noise = noise;
  fp.node_seed = seed;
  fp.cat_smooth = ctx.cat_smooth;
  fp.cat_rule = ctx.cat_rule;
  fp.cat_min_hess = ctx.cat_rule.node_floor(sums.hess, n_rows);
  fp.gain_penalty = ctx.gain_penalty;
  fp.interval_switch = interval;
  sp.monotone = ctx.monotone;
  return sp;
}

// The best leaf model's gain of one child, floored at 0.
double child_model_gain(const LookaheadContext& ctx, std::span<const std::uint32_t> rows, GradHessSum sums) {
  const double n = static_cast<double>(std::max<std::size_t>(rows.size(), 1));
  // The ridge is strengthened by lambda / sqrt(n), which matters most in small children. With grad
  // sum -6, hess sum 4.5, lambda 1 and 4 rows, this is 6 / (0.5 + 5.5) = 1.
  const double v = -sums.grad / (ctx.lambda_reg / std::sqrt(n) + (sums.hess + ctx.lambda_reg));
  const LeafRowsInput in{.binned = ctx.binned,
                         .grad = ctx.grad,
                         .hess = ctx.hess,
                         .rows = rows,
                         .grad_sum = sums.grad,
                         .hess_sum = sums.hess,
                         .value = v,
                         .lambda_reg = ctx.lambda_reg,
                         .gamma = ctx.gamma,
                         .min_child_weight = ctx.min_child_hess,
                         .cat_lookup_smooth = ctx.cat_lookup_smooth,
                         .skip_feature = ctx.skip_feature};
  const LeafModelFit fit = fit_best_leaf_model(in);
  if (fit.kind == LeafModelKind::none) return 0.0;
  return std::fmax(fit.gain, 0.0);
}

}  // namespace

double lookahead_score(const LookaheadContext& ctx, const SplitCandidate& cand) {
  if (!positive_finite(cand.gain)) return 0.0;
  // Partitioning reorders its list, so it works on a copy; the two child spans point into this
  // vector.
  std::vector<std::uint32_t> rows(ctx.rows.begin(), ctx.rows.end());
  const std::size_t nl = partition_rows(rows, cand, ctx.binned);
  const std::size_t n = rows.size();
  if (nl == 0 || nl == n) return 0.0;
  const std::span<const std::uint32_t> left(rows.data(), nl), right(rows.data() + nl, n - nl);
  GradHessSum l{cand.left_grad_sum, cand.left_hess_sum};
  // A candidate may arrive without finite left sums; they are then summed from the rows, since the
  // right child is derived by subtraction.
  if (!std::isfinite(l.grad) || !std::isfinite(l.hess)) l = sum_grad_hess(ctx.grad, ctx.hess, left);
  const GradHessSum r{ctx.grad_sum - l.grad, ctx.hess_sum - l.hess};
  if (l.hess < ctx.min_child_hess || r.hess < ctx.min_child_hess) return 0.0;
  // With leaf models both children's gains add up, whereas the split search below counts only the
  // better child.
  if (ctx.leaf_models) return child_model_gain(ctx, left, l) + child_model_gain(ctx, right, r);
  std::vector<double> sg(ctx.max_bins), sh(ctx.max_bins);
  const auto child_value = [&](std::span<const std::uint32_t> child, GradHessSum sums, std::uint64_t offset) {
    if (child.size() < 2) return 0.0;
    // Children are searched without noise or interval splits, each under its own seed offset.
    const SplitCandidate c = find_best_split_rows(ctx.binned, ctx.grad, ctx.hess, child, ctx.candidates,
                                                  child_search(ctx, sums, child.size(), 0.0, ctx.alt_seed_base + offset, false),
                                                  sg, sh);
    return std::isfinite(c.gain) ? std::fmax(c.gain, 0.0) : 0.0;
  };
  const double a = child_value(left, l, 101);
  const double b = child_value(right, r, 202);
  return std::max(a, b);
}

// A split without a positive finite gain gets minus infinity, so any contender with a real
// priority beats it.
double node_split_priority(const LookaheadContext& ctx, const SplitCandidate& cand, double lookahead) {
  if (!positive_finite(cand.gain)) return -std::numeric_limits<double>::infinity();
  const double H = ctx.hess_sum;
  double hl = cand.left_hess_sum;
  if (!std::isfinite(hl)) {
    hl = 0.0;
    for (const std::uint32_t r : ctx.rows)
      if (split_goes_left(cand, ctx.binned, r)) hl += ctx.hess[r];
  }
  const double hr = H - hl;
  double e = 0.0;
  if (std::isfinite(hl) && std::isfinite(hr)) {
    e = std::min(hl, hr);
    if (std::isnan(e)) e = hl;
  }
  const double share = std::min(1.0, std::max(1e-9, H / std::max(ctx.root_hess, 1e-12)));
  // Runs from 0 for a one-sided split to 1 for an even one: hessians of 2 and 6 give 2 * 2/8 =
  // 0.5.
  const double balance = H > 0.0 ? 2.0 * std::min(0.5, std::max(0.0, e / H)) : 0.0;
  const double depth_fraction =
      std::min(1.0, static_cast<double>(ctx.depth + 1) / static_cast<double>(std::max<std::uint64_t>(ctx.max_depth, 1)));
  const double k = static_cast<double>(std::max<std::size_t>(ctx.candidates.size(), 2));
  // Gains count in units of the fit's label noise, so that the 1 under the logarithms means the
  // same for labels of any scale.
  const double unit = ctx.binned.label_noise_unit;
  // Lopsided splits cost more deep in the tree and in nodes holding little of the root's hessian.
  // Balance 0.5, depth fraction 0.5 and share 0.25 cost 0.53 * 0.5 * 0.5 / 0.5 = 0.265.
  double bonus = std::log(std::max(lookahead, 0.0) / unit + 1.0) -
                 0.53 * std::max(0.0, 1.0 - balance) * depth_fraction / std::sqrt(share) -
                 0.23 * std::log(k) / 4.174387269895637;
  // The floor lets the penalties use up the look-ahead credit but not eat into the split's own
  // gain term.
  bonus = std::isnan(bonus) ? 0.0 : std::max(0.0, bonus);
  return bonus * ctx.lookahead_alpha + std::log(cand.gain / unit + 1.0);
}

void look_ahead(const LookaheadContext& ctx, double noise, bool allow_interval, SplitCandidate& best) {
  double p_best = node_split_priority(ctx, best, lookahead_score(ctx, best));
  std::vector<double> sg(ctx.max_bins), sh(ctx.max_bins);
  const GradHessSum sums{ctx.grad_sum, ctx.hess_sum};
  for (const std::uint64_t f : ctx.candidates) {
    if (f == best.feature) continue;
    // Depends on the feature id, not its position, so reordering the candidates leaves each
    // feature's seed unchanged.
    const std::uint64_t seed = f * 17 + ctx.alt_seed_base + 7;
    std::fill(sg.begin(), sg.end(), 0.0);
    std::fill(sh.begin(), sh.end(), 0.0);
    const std::uint64_t one[1] = {f};
    SplitCandidate alt =
        find_best_split_rows(ctx.binned, ctx.grad, ctx.hess, ctx.rows, one,
                             child_search(ctx, sums, ctx.rows.size(), noise, seed, allow_interval), sg, sh);
    if (!positive_finite(alt.gain)) continue;
    const double p = node_split_priority(ctx, alt, lookahead_score(ctx, alt));
    // Strict comparison: on a tie the earlier choice stays.
    if (p > p_best) {
      best = std::move(alt);
      p_best = p;
    }
  }
}

}  // namespace quorvel
