/*
 * Picks a node's split by weighing each feature's gain on the fitting rows against the gain of the
 * same rule on held-out rows. The ordinary histogram search proposes one rule per feature, the
 * held-out histograms are summed along that rule to score it again, and the two gains are merged
 * by the context's mode. The best merged gain over the candidates then wins. Both histogram sets
 * must share one slot layout, because a single slot number reads them both.
 */
#include "tree/splits/split_search_pooled.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "platform/failure.h"
#include "platform/parallel.h"
#include "tree/histograms/histogram.h"
#include "tree/splits/split_gain.h"

namespace quorvel {
namespace {

constexpr std::size_t kParallelFeatures = 4;

}  // namespace

// With t = 4 and h = 1, mode 1 gives 2, mode 2 gives 1, mode 3 gives 2.5 and any other mode gives
// 4.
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

RuleSums rule_sums_from_histograms(const SplitCandidate& c, const BinnedData& binned, const NodeHistograms& set,
                                   std::uint32_t slot) {
  const std::span<const double> g = set.grad_slot(slot), h = set.hess_slot(slot);
  // Clipped to the shorter of the bin count and the slot, so neither a long mask nor a large
  // threshold reads past the sums.
  const std::uint64_t nb = std::min<std::uint64_t>(feature_bin_count(binned, c.feature), g.size());
  RuleSums s;
  if (c.kind == SplitKind::category_set) {
    // The mask's set bits in ascending code order; codes at or beyond the bins hold no rows.
    for (std::uint64_t w = 0; w < c.cat_left_mask.size() && w * 64 < nb; ++w)
      for (std::uint64_t bits = c.cat_left_mask[w]; bits != 0; bits &= bits - 1) {
        const std::uint64_t code = w * 64 + static_cast<std::uint64_t>(std::countr_zero(bits));
        // Bits come out in ascending order, so once one code is past the bins the rest of the word
        // is too. Bit 3 of word 1, for instance, is code 67.
        if (code >= nb) break;
        s.left.grad += g[code];
        s.left.hess += h[code];
      }
  } else {
    // The threshold bin itself goes left, so the loop includes it. With no bins, the guard stops
    // nb - 1 from wrapping and the loop adds nothing.
    const std::uint64_t last = std::min<std::uint64_t>(c.threshold_bin, nb == 0 ? 0 : nb - 1);
    for (std::uint64_t code = 0; code < nb && code <= last; ++code) {
      s.left.grad += g[code];
      s.left.hess += h[code];
    }
  }
  // Reported whichever side the missing rows take, while the left sums below gain them only when
  // the rule sends them left.
  s.missing_hess = at(set.missing_hess, slot);
  if (c.missing_goes_left) {
    s.left.grad += at(set.missing_grad, slot);
    s.left.hess += s.missing_hess;
  }
  return s;
}

// With a floor of 10, a held-out hessian of 20 and a fitting one of 100, the share is 0.2 and the
// floor becomes 2.
double held_out_child_floor(double min_child_hess, double held_hess, double fit_hess) {
  const double share = held_hess / fit_hess;
  if (!(share < 1.0)) return min_child_hess;  // also NaN: the floor as it is
  return std::max(min_child_hess * std::max(share, 0.0), 1e-10);
}

double held_out_gain(const SplitCandidate& c, std::uint32_t slot, const PooledSearchContext& ctx) {
  const HeldOutNode& held = ctx.held;
  if (held.set == nullptr || held.n_rows < 2) return -std::numeric_limits<double>::infinity();
  const FeatureSearchParams& p = ctx.feature;
  const RuleSums s = rule_sums_from_histograms(c, ctx.binned, *held.set, slot);
  return split_gain_of_sums(ctx.binned, c.feature, held.sums.grad, held.sums.hess, s.left.grad, s.left.hess,
                            s.missing_hess, held.dispersion, p.lambda_reg, p.gamma,
                            held_out_child_floor(p.min_child_hess, held.sums.hess, p.hess_sum), p.gain_penalty);
}

SplitCandidate find_best_split_for_feature_pooled(std::uint64_t feature, const PooledSearchContext& ctx) {
  if (feature >= ctx.slot_of.size() || ctx.slot_of[feature] == kNoHistogramSlot) return SplitCandidate{};
  const std::uint32_t j = ctx.slot_of[feature];
  FeatureSearchParams p = ctx.feature;
  // The held-out gain is computed without an L1 term, so the fitting gain drops it too and the two
  // stay comparable.
  p.l1_reg = 0.0;
  p.interval_switch = false;
  const std::int8_t monotone = feature < ctx.monotone.size() ? ctx.monotone[feature] : 0;
  SplitCandidate c =
      find_best_split_for_feature_histograms(feature, ctx.binned, ctx.set.grad_slot(j), ctx.set.hess_slot(j),
                                             at(ctx.set.missing_grad, j), at(ctx.set.missing_hess, j), p, monotone);
  // Written as a negated test so that a NaN gain is turned away along with infinite, zero and
  // negative ones.
  if (!(std::isfinite(c.gain) && c.gain > 0.0)) return SplitCandidate{};
  // The held-out rows can only score a rule they can route by code alone.
  if (c.kind != SplitKind::threshold && c.kind != SplitKind::category_set) return SplitCandidate{};
  const double t = std::max(c.gain, 0.0);
  double h = held_out_gain(c, j, ctx);
  // A rule that fails on the held-out rows is marked down, not dropped: modes 1 and 2 then give 0,
  // mode 3 gives t / 2, and the other modes still give t.
  if (!(std::isfinite(h) && h > 0.0)) h = 0.0;
  // Only the gain is replaced; the rule and its left sums remain those of the fitting rows.
  c.gain = arbitrated_gain(t, h, ctx.mode);
  return c;
}

SplitCandidate par_best_split_pooled(std::span<const std::uint64_t> candidates, const PooledSearchContext& ctx) {
  // Each evaluation writes just its own element, so the parallel loop needs no lock and the
  // results stay in list order however the threads finish.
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
