#include "tree/splits/split_search_pooled.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/failure.h"
#include "platform/parallel.h"
#include "tree/histograms/histogram.h"
#include "tree/splits/split_gain.h"

namespace quorvel {
namespace {

constexpr std::size_t kParallelFeatures = 4;

}  // namespace

double arbitrated_gain(double t, double h, std::uint8_t mode) {
  switch (mode) {
    case 1:
      return std::sqrt(t * h);
    case 2: {
      const double m = std::min(t, h);
      return std::isnan(m) ? t : m;
    }
    case 3:
      return (t + h) / 2.0;
    default:
      return t;
  }
}

SplitCandidate find_best_split_for_feature_pooled(std::uint64_t feature, const PooledSearchContext& ctx) {
  if (feature >= ctx.slot_of.size() || ctx.slot_of[feature] == kNoHistogramSlot) return SplitCandidate{};
  const std::uint32_t j = ctx.slot_of[feature];
  FeatureSearchParams p = ctx.feature;
  p.l1_reg = 0.0;
  p.interval_switch = false;
  const std::int8_t monotone = feature < ctx.monotone.size() ? ctx.monotone[feature] : 0;
  SplitCandidate c =
      find_best_split_for_feature_histograms(feature, ctx.binned, ctx.set.grad_slot(j), ctx.set.hess_slot(j),
                                             at(ctx.set.missing_grad, j), at(ctx.set.missing_hess, j), p, monotone);
  if (!(std::isfinite(c.gain) && c.gain > 0.0)) return SplitCandidate{};
  // The held-out rows can only score a rule they can route by code alone.
  if (c.kind != SplitKind::threshold && c.kind != SplitKind::category_set) return SplitCandidate{};
  const double t = std::max(c.gain, 0.0);
  double h = split_gain_on_rows(ctx.binned, ctx.grad, ctx.hess, ctx.held_rows, ctx.held_grad_sum, ctx.held_hess_sum,
                                c.feature, c.threshold_bin, c.missing_goes_left, c.kind == SplitKind::category_set,
                                c.cat_left_mask, p.lambda_reg, p.gamma, p.min_child_hess, p.gain_penalty);
  if (!(std::isfinite(h) && h > 0.0)) h = 0.0;
  c.gain = arbitrated_gain(t, h, ctx.mode);
  return c;
}

SplitCandidate par_best_split_pooled(std::span<const std::uint64_t> candidates, const PooledSearchContext& ctx) {
  std::vector<SplitCandidate> parts(candidates.size());
  const auto evaluate = [&](std::size_t i) { parts[i] = find_best_split_for_feature_pooled(candidates[i], ctx); };
  if (candidates.size() < kParallelFeatures) {
    for (std::size_t i = 0; i < candidates.size(); ++i) evaluate(i);
  } else {
    parallel_for_each_index(candidates.size(), evaluate);
  }
  // Keep-best in list order: a later candidate wins only when strictly better (a NaN never does).
  SplitCandidate best;
  for (SplitCandidate& c : parts)
    if (c.gain > best.gain) best = std::move(c);
  return best;
}

}  // namespace quorvel
