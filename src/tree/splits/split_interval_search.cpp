// Interval splits of a numeric feature: a contiguous range of inner bins goes left, the rest
// right. One threshold cannot isolate a bump whose two outer sides behave alike; this proposes a
// few ranges around the strongest bumps of the residuals, keeps those that really look like one
// and scores them. The result is a bitset rule over bin codes, so routing needs no new rule.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "platform/failure.h"
#include "platform/numeric.h"
#include "tree/binning/binned_data.h"
#include "tree/splits/split_kind_search.h"

namespace quorvel {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::uint64_t kWindow = 4;  // each bound of a seed range moves by at most this many bins

struct Range {
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  bool operator==(const Range&) const = default;
};

// Largest-sum (sign +1) or smallest-sum (sign -1) contiguous range of r over bins 1 .. nb - 2;
// a new extreme must be strictly better. Absent when the sum is not finite or not of that sign.
std::optional<Range> extreme_range(const std::vector<double>& r, std::uint64_t nb, double sign) {
  double run = 0.0, best = -kInf;
  std::uint64_t start = 1;
  Range found;
  for (std::uint64_t b = 1; b + 1 < nb; ++b) {
    if (b == 1 || !(sign * run > 0.0)) {
      run = r[b];
      start = b;
    } else {
      run += r[b];
    }
    if (sign * run > best) {
      best = sign * run;
      found = {start, b};
    }
  }
  if (!std::isfinite(best) || !(best > 0.0)) return std::nullopt;
  return found;
}

}  // namespace

SplitCandidate find_best_interval_split(const SplitSettings& s, const FeatureBinSums& bins,
                                        const FeatureSearchParams& p) {
  const std::uint64_t nb = bins.bin_count;
  if (bins.categorical || nb <= 3) return SplitCandidate{};
  if (bins.grad.size() < nb || bins.hess.size() < nb) fail("histogram slot shorter than the feature's bins");
  const double g_all = p.grad_sum, h_all = p.hess_sum, lambda = p.lambda_reg, l1 = p.l1_reg;
  const double gm = bins.missing_grad, hm = bins.missing_hess;
  const double gnm = g_all - gm, hnm = h_all - hm;
  const double mean = hnm > 1e-12 ? gnm / hnm : 0.0;
  std::vector<double> resid(nb);
  for (std::uint64_t b = 0; b < nb; ++b) resid[b] = bins.grad[b] - mean * bins.hess[b];

  std::vector<Range> seeds;
  if (const auto up = extreme_range(resid, nb, 1.0)) seeds.push_back(*up);
  if (const auto down = extreme_range(resid, nb, -1.0); down && (seeds.empty() || !(*down == seeds[0])))
    seeds.push_back(*down);
  if (seeds.empty()) return SplitCandidate{};

  std::vector<Range> pairs;
  const std::uint64_t last_inner = nb - 2;
  for (const Range& seed : seeds) {
    const std::uint64_t lo_from = std::max<std::uint64_t>(saturating_sub(seed.lo, kWindow), 1);
    const std::uint64_t lo_to = std::min(seed.lo + kWindow, last_inner);
    for (std::uint64_t lo = lo_from; lo <= lo_to; ++lo) {
      const std::uint64_t hi_from = std::max({saturating_sub(seed.hi, kWindow), std::uint64_t{1}, lo});
      const std::uint64_t hi_to = std::min(seed.hi + kWindow, last_inner);
      for (std::uint64_t hi = hi_from; hi <= hi_to; ++hi)
        if (std::find(pairs.begin(), pairs.end(), Range{lo, hi}) == pairs.end()) pairs.push_back({lo, hi});
    }
  }
  if (pairs.empty()) return SplitCandidate{};

  std::vector<double> pg(nb + 1, 0.0), ph(nb + 1, 0.0);
  for (std::uint64_t b = 0; b < nb; ++b) {
    pg[b + 1] = pg[b] + bins.grad[b];
    ph[b + 1] = ph[b] + bins.hess[b];
  }
  const std::uint64_t n_cuts =
      std::max<std::uint64_t>(saturating_mul(nb, std::max<std::uint64_t>(pairs.size(), 2)), 2);
  const std::uint64_t shrink_count = saturating_mul(std::max<std::uint64_t>(s.n_features, 1), n_cuts);
  const double mch = p.min_child_hess;
  const auto floor_of = [&](double share, double mass) {
    const double m = std::max(mch, share * (mass > 0.0 ? mass : 0.0));
    return std::isnan(m) || std::isnan(mass) ? mch : m;
  };
  const double mh_out = floor_of(0.1, h_all), mh_in = floor_of(0.06, hnm);
  const auto sq = [&](double g, double h) {
    const double t = soft_or_identity(g, l1);
    return t * t / (h + lambda);
  };
  const auto value = [&](double g, double h) { return soft_or_identity(g, l1) / (h + lambda); };
  const double missing_penalty = missing_mass_penalty(h_all, hm, p.grad_dispersion);
  const std::uint64_t key = gain_noise_key(p.node_seed, bins.feature);

  double best_gain = -kInf;
  Range best_range;
  int best_dir = 0;
  double best_lg = 0.0, best_lh = 0.0;
  for (const Range& pr : pairs) {
    const double g_in = pg[pr.hi + 1] - pg[pr.lo], h_in = ph[pr.hi + 1] - ph[pr.lo];
    const double g_below = pg[pr.lo], h_below = ph[pr.lo];
    const double g_above = pg[nb] - pg[pr.hi + 1], h_above = ph[nb] - ph[pr.hi + 1];
    const double g_out = gnm - g_in, h_out = hnm - h_in;
    // Shape: a real inner range with both outer sides on the same side of the mean, alike
    // enough that splitting the outside further would add little.
    if (!(h_in > 1e-12) || !(h_below >= mh_in) || !(h_above >= mh_in)) continue;
    if (!((g_below - mean * h_below) * (g_above - mean * h_above) > 0.0)) continue;
    if (!(h_out > 1e-12)) continue;
    const double c1 = std::fabs(value(g_out, h_out) - value(g_in, h_in));
    if (!(c1 > 1e-12)) continue;
    const double c2 = std::fabs(value(g_above, h_above) - value(g_below, h_below));
    if (!(c2 <= 0.7 * c1 + 1e-12)) continue;
    const double two = sq(g_in, h_in) + sq(g_out, h_out);
    const double three = sq(g_below, h_below) + sq(g_in, h_in) + sq(g_above, h_above);
    const double extra = std::max(three - two, 0.0), base = std::max(two - sq(gnm, hnm), 0.0);
    if (!(extra <= 0.2 * base + 1e-12)) continue;

    // Direction 0: missing rows on the out side; direction 1: on the in side.
    for (int dir = 0; dir < 2; ++dir) {
      const double g1 = dir ? g_in + gm : g_in, h1 = dir ? h_in + hm : h_in;
      const double g2 = dir ? g_out : g_out + gm, h2 = dir ? h_out : h_out + hm;
      if (!(h1 >= mh_out) || !(h2 >= mh_out)) continue;
      double g = newton_split_gain(g1, h1, g2, h2, g_all, h_all, lambda, p.gamma, l1);
      g = apply_variance_term(g, h1, h2, h_all, lambda, p.gain_penalty);
      g = pessimism_shrink(g, h1, h2, h_all, lambda, s.split_pessimism, shrink_count, s.label_noise_unit);
      g = apply_split_contrast_penalty(s, bins.feature, g, g1, h1, g2, h2, lambda, l1, n_cuts);
      g -= missing_penalty;
      if (p.noise > 0.0 && g > 0.0) {
        const std::uint64_t z = static_cast<std::uint64_t>(dir) + key + 2 * (pr.lo * nb + pr.hi);
        g *= 1.0 + p.noise * gain_noise_unit(z);
      }
      if (std::isfinite(g) && g > best_gain) {
        best_gain = g;
        best_range = pr;
        best_dir = dir;
        best_lg = g1;
        best_lh = h1;
      }
    }
  }
  if (best_gain == -kInf) return SplitCandidate{};
  SplitCandidate c = empty_candidate(bins.feature);
  c.gain = best_gain;
  c.kind = SplitKind::interval;
  c.missing_goes_left = best_dir == 1;
  c.cat_left_mask.assign(best_range.hi / 64 + 1, 0);
  for (std::uint64_t b = best_range.lo; b <= best_range.hi; ++b) c.cat_left_mask[b / 64] |= std::uint64_t{1} << (b % 64);
  c.left_grad_sum = best_lg;
  c.left_hess_sum = best_lh;
  return c;
}

bool interval_applies(const KindSearch& s) { return !s.bins.categorical && s.p.interval_switch && s.monotone == 0; }

SplitCandidate search_interval(const KindSearch& s) { return find_best_interval_split(s.settings, s.bins, s.p); }

bool interval_replaces(const SplitCandidate& found, const SplitCandidate& best) {
  const double bar = best.gain > 0.0 ? best.gain : 0.0;
  return found.gain > bar * 1.5 + 1e-12;
}

}  // namespace quorvel
