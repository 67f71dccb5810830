#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>
#include <random>
#include <tuple>
#include <vector>

#include "platform/failure.h"
#include "test_data.h"
#include "tree/binning/binned_data.h"
#include "tree/binning/binning.h"
#include "tree/splits/category_order.h"
#include "tree/histograms/histogram.h"
#include "tree/splits/split_gain.h"
#include "tree/splits/split_search.h"
#include "tree/splits/split_search_feature.h"

namespace quorvel {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(SplitGain, NewtonGainAndSoftThreshold) {
  // 0.5 * (GL^2/(HL+l) + GR^2/(HR+l) - G^2/(H+l)) - gamma, with S = soft threshold when l1 > 0.
  EXPECT_DOUBLE_EQ(newton_split_gain(-4, 2, 6, 2, 2, 4, 0, 0, 0), 0.5 * (8.0 + 18.0 - 1.0));
  EXPECT_DOUBLE_EQ(newton_split_gain(-4, 2, 6, 2, 2, 4, 1, 0.5, 0), 0.5 * (16.0 / 3 + 12.0 - 0.8) - 0.5);
  EXPECT_DOUBLE_EQ(newton_split_gain(-4, 2, 6, 2, 2, 4, 0, 0, 1), 0.5 * (9.0 / 2 + 25.0 / 2 - 1.0 / 4));
  EXPECT_EQ(soft_threshold(1.5, 2.0), 0.0);
  EXPECT_EQ(soft_threshold(-3.0, 2.0), -1.0);
  EXPECT_EQ(soft_threshold(3.0, 2.0), 1.0);
  EXPECT_EQ(apply_variance_term(1.0, 1, 1, 2, 0, 0.0), 1.0);
  EXPECT_DOUBLE_EQ(apply_variance_term(1.0, 1, 1, 2, 0, 2.0), 1.0 - (1.0 + 1.0 - 0.5));
}

TEST(SplitGain, PessimismShrink) {
  for (double g : {0.0, -1.0, kInf, kNaN}) {
    const double out = pessimism_shrink(g, 1, 1, 2, 1, 0.5, 10, 1.0);
    EXPECT_TRUE(out == g || (std::isnan(out) && std::isnan(g))) << g;
  }
  EXPECT_EQ(pessimism_shrink(3.0, 1, 1, 2, 1, 0.0, 10, 1.0), 3.0);
  // s = 0.5 ln 10, hmin = 2, v = 0.5 (1/3 + 1/5 - 1/7).
  const double s = 0.5 * std::log(10.0), v = 0.5 * (1.0 / 3 + 1.0 / 5 - 1.0 / 7);
  EXPECT_DOUBLE_EQ(pessimism_shrink(3.0, 2, 4, 6, 1, 0.5, 10, 1.0), 3.0 * 2 / (2 + s) - v * s);
  // The variance charge is taken in the label noise unit.
  EXPECT_DOUBLE_EQ(pessimism_shrink(3.0, 2, 4, 6, 1, 0.5, 10, 0.25), 3.0 * 2 / (2 + s) - v * s * 0.25);
  // A count below 2 costs as much as 2.
  EXPECT_EQ(pessimism_shrink(3.0, 2, 4, 6, 1, 0.5, 0, 1.0), pessimism_shrink(3.0, 2, 4, 6, 1, 0.5, 2, 1.0));
}

TEST(SplitGain, PessimismShrinkScalesWithTheLabels) {
  // Labels c times larger make the gain and the noise unit c^2 times larger (the hessians stay):
  // the shrunk gain is then c^2 times as large, whether the charge leaves it positive or not.
  for (const double c : {1e-3, 0.5, 3.0, 1e3})
    for (const double gain : {0.05, 0.4, 3.0})
      for (const double unit : {0.3, 1.0, 2.5}) {
        const double base = pessimism_shrink(gain, 2, 4, 6, 1, 0.5, 10, unit);
        EXPECT_NEAR(pessimism_shrink(gain * c * c, 2, 4, 6, 1, 0.5, 10, unit * c * c), c * c * base,
                    1e-13 * c * c * (std::fabs(base) + gain))
            << c << " " << gain << " " << unit;
        const double by = pessimism_shrink_by(gain, 3, 5, 8, 0.5, 1.7, unit);
        EXPECT_NEAR(pessimism_shrink_by(gain * c * c, 3, 5, 8, 0.5, 1.7, unit * c * c), c * c * by,
                    1e-13 * c * c * (std::fabs(by) + gain))
            << c << " " << gain << " " << unit;
      }
}

TEST(SplitGain, MissingMassPenalty) {
  EXPECT_EQ(missing_mass_penalty(10.0, 0.0, 1.0), 0.0);
  EXPECT_EQ(missing_mass_penalty(10.0, 10.0, 1.0), 0.0);  // every row missing
  // ln 2 log-likelihood units, made gain units by the dispersion, whatever the node's size.
  for (double h : {2.0, 10.0, 1e6})
    for (double dispersion : {0.0, 1.0, 1e-4, 250.0})
      EXPECT_DOUBLE_EQ(missing_mass_penalty(h, 1.0, dispersion), dispersion * std::log(2.0)) << h << " " << dispersion;
}

TEST(SplitGain, GradientDispersionIsTheCentredSpreadPerHessian) {
  std::mt19937_64 rng(3);
  std::normal_distribution<double> noise(0.0, 1.0);
  // A large mean, which a plain one-pass sum of squares would cancel.
  std::vector<double> grad(3 * 20000);
  for (double& g : grad) g = 1e4 + 2.0 * noise(rng);
  // Row counts below, at and above the sample size: a large node is read at a fixed stride.
  for (std::size_t n : {std::size_t{1}, std::size_t{7}, kDispersionSample, kDispersionSample + 1, std::size_t{20000}}) {
    std::vector<std::uint32_t> rows;
    for (std::uint32_t r = 0; rows.size() < n; r += 3) rows.push_back(r);
    double g_sum = 0.0;
    for (std::uint32_t r : rows) g_sum += grad[r];
    const std::size_t stride = (n + kDispersionSample - 1) / kDispersionSample;
    std::vector<double> read;
    for (std::size_t i = 0; i < n; i += stride) read.push_back(grad[rows[i]]);
    const double mean = std::accumulate(read.begin(), read.end(), 0.0) / static_cast<double>(read.size());
    double centred = 0.0;
    for (double g : read) centred += (g - mean) * (g - mean);
    const double h = 0.5 * static_cast<double>(n);
    const double want = centred / static_cast<double>(read.size()) * static_cast<double>(n) / h;
    const double d = gradient_dispersion(grad, rows, g_sum, h);
    EXPECT_NEAR(d, want, 1e-9 * want + 1e-12) << n;
    if (n > 1) {
      EXPECT_GT(d, 0.0) << n;
    }
    // Gradients c times larger spread c^2 times wider.
    std::vector<double> scaled(grad);
    for (double& g : scaled) g *= 0.01;
    EXPECT_NEAR(gradient_dispersion(scaled, rows, 0.01 * g_sum, h), 1e-4 * d, 1e-9 * 1e-4 * d + 1e-16) << n;
  }
  // No rows or no hessian mass: nothing to scale by.
  const std::vector<std::uint32_t> rows = {0, 1, 2};
  EXPECT_EQ(gradient_dispersion(grad, {}, 0.0, 1.0), 0.0);
  EXPECT_EQ(gradient_dispersion(grad, rows, 3e4, 0.0), 0.0);
}

TEST(SplitGain, ContrastPenalty) {
  SplitSettings s;
  s.n_features = 4;
  s.n_raw_features = 4;
  EXPECT_EQ(apply_split_contrast_penalty(s, 0, 5.0, -1, 1, 1, 1, 0, 0, 10), 5.0);  // switched off
  s.split_contrast_penalty = 0.1;
  EXPECT_EQ(apply_split_contrast_penalty(s, 0, 5.0, -1, 1, -1, 1, 0, 0, 10), 0.0);  // same child values
  EXPECT_EQ(apply_split_contrast_penalty(s, 0, -2.0, -1, 1, 1, 1, 0, 0, 10), -2.0);
  // v = 1/1 - (-1)/1 = 2, t = 4 / 2 = 2; bar = ln(40) * r.
  const double bar = std::log(40.0) * 0.1;
  EXPECT_DOUBLE_EQ(apply_split_contrast_penalty(s, 0, 5.0, -1, 1, 1, 1, 0, 0, 10), 5.0 * (1.0 - bar / 2.0));
  s.split_contrast_penalty = 1.0;  // bar = ln 40 above t = 2: no split
  EXPECT_EQ(apply_split_contrast_penalty(s, 0, 5.0, -1, 1, 1, 1, 0, 0, 10), 0.0);
  // An engineered column (index >= n_raw_features) is shrunk further.
  s.split_contrast_penalty = 0.1;
  s.n_features = 6;
  const double base = apply_split_contrast_penalty(s, 3, 5.0, -1, 1, 1, 1, 0, 0, 10);
  const double l = std::fmax(std::log(6.0), 1.0), strength = 0.01;  // m = 4, P = 12, P/2 = 6
  EXPECT_DOUBLE_EQ(apply_split_contrast_penalty(s, 4, 5.0, -1, 1, 1, 1, 0, 0, 10), base * 1.0 / (l * strength + 1.0));
}

TEST(LeafValue, LogMeanLeavesStepUpNoFurtherThanTheirOwnOptimum) {
  // One row of 124 counts at mu = 0.1 (g = mu - y, h = mu): the Newton value is about 59, the
  // leaf's own optimum log(124 / 0.1) = 7.12.
  const double g = 0.1 - 124.0, h = 0.1;
  const double newton = leaf_value(g, h, 1, 1.0, 0.0);
  EXPECT_GT(newton, 50.0);
  EXPECT_DOUBLE_EQ(bound_log_mean(newton, g, h), std::log(1240.0));
  // Where the ridge holds the value below the optimum it stays; down-steps are never held.
  const double ridged = leaf_value(-1.0, 1.0, 1, 1.0, 0.0);  // r = 2: 1 / 3 < log 2
  EXPECT_DOUBLE_EQ(bound_log_mean(ridged, -1.0, 1.0), ridged);
  const double down = leaf_value(0.9, 1.0, 1, 0.0, 0.0);  // r = 0.1: -0.9 above log 0.1
  EXPECT_DOUBLE_EQ(bound_log_mean(down, 0.9, 1.0), down);
  // The same rows at weight 1,000 give the same ceiling; a leaf without curvature has none, one
  // whose rows hold no counts takes no up-step (a value smoothed toward its parent, or fitted on
  // other rows, may be one), and a NaN stays NaN.
  EXPECT_DOUBLE_EQ(log_mean_ceiling(1000.0 * g, 1000.0 * h), std::log(1240.0));
  EXPECT_EQ(log_mean_ceiling(0.5, 0.5), -kInf);
  EXPECT_EQ(bound_log_mean(2.0, 0.5, 0.5), 0.0);
  EXPECT_EQ(bound_log_mean(-0.5, 0.5, 0.5), -0.5);
  EXPECT_EQ(log_mean_ceiling(-1.0, 0.0), kInf);
  EXPECT_TRUE(std::isnan(bound_log_mean(kNaN, g, h)));
}

TEST(LogMeanBound, ResolvedValueHeldFromWhereItsRowsStand) {
  // Rows at contribution c = 2 with g0 = h - Σy = 1 - 124 at h = 1: their optimum from the scores
  // without the contribution is 2 + log 124, whatever the expanded gradient g0 - h c says.
  const double h = 1.0, c = 2.0, g = (1.0 - 124.0) - h * c;
  EXPECT_DOUBLE_EQ(bound_log_mean_resolved(60.0, g, h, h * c), c + std::log(124.0));
  // Below the optimum, and any value not above c, it comes back bit for bit.
  EXPECT_EQ(bound_log_mean_resolved(3.1, g, h, h * c), 3.1);
  EXPECT_EQ(bound_log_mean_resolved(-5.0, g, h, h * c), -5.0);
  // Rows already past their optimum: no step up from where they stand.
  EXPECT_DOUBLE_EQ(bound_log_mean_resolved(9.0, (1.0 - 0.5) - h * c, h, h * c), c);
}

TEST(LeafValue, FormulaAndNonFiniteDenominators) {
  const double lambda = 1.0;
  // -soft(G, l1) / (H + (l/sqrt(n) + l)).
  EXPECT_DOUBLE_EQ(leaf_value(-3.0, 2.0, 4, lambda, 0.0), 3.0 / (2.0 + 1.5));
  EXPECT_EQ(leaf_value(1.5, 2.0, 4, lambda, 2.0), 0.0);
  EXPECT_DOUBLE_EQ(leaf_value(-3.0, 2.0, 4, lambda, 2.0), 1.0 / (2.0 + 1.5));
  const double zero_rows = leaf_value(0.0, 0.0, 0, lambda, 0.0);
  EXPECT_EQ(zero_rows, 0.0);
  EXPECT_TRUE(std::signbit(zero_rows));
  // A denominator of zero or a non-finite one gives 0.0, never inf or NaN.
  EXPECT_EQ(leaf_value(1.0, -2.0, 1, lambda, 0.0), 0.0);
  EXPECT_EQ(leaf_value(1.0, 0.0, 5, 0.0, 0.0), 0.0);
  EXPECT_EQ(leaf_value(1.0, kInf, 5, lambda, 0.0), 0.0);
  EXPECT_EQ(leaf_value(1.0, kNaN, 5, lambda, 0.0), 0.0);
  EXPECT_EQ(leaf_value(1.0, 1.0, 5, kInf, 0.0), 0.0);
}

// ---- the per-feature scan against a naive twin ----

struct Scored {
  double score;
  std::uint64_t threshold;
  bool missing_left;
  double lg, lh;
  std::uint64_t settle_at;  // position in the scan at which the score becomes final
  int settle_order;
};

// Naive twin of the numeric scan: list every admissible candidate of each side, score it from
// its successor in that side's list, then pick the first maximum in the order the scores settle.
SplitCandidate reference_numeric(const SplitSettings& s, const FeatureBinSums& b, const FeatureSearchParams& p,
                                 std::int8_t mono, bool offer_right_always) {
  const double gm = b.missing_grad, hm = b.missing_hess, gn = p.grad_sum - gm, hn = p.hess_sum - hm;
  const double pm = missing_mass_penalty(p.hess_sum, hm, p.grad_dispersion);
  const std::uint64_t key = gain_noise_key(p.node_seed, b.feature);
  const std::uint64_t cuts = b.bin_count - 1;
  const std::uint64_t count = std::max<std::uint64_t>(1, s.n_features) * cuts;
  auto raw = [&](double gl, double hl, double gr, double hr, std::uint64_t k) {
    double g = newton_split_gain(gl, hl, gr, hr, p.grad_sum, p.hess_sum, p.lambda_reg, p.gamma, p.l1_reg);
    g = apply_variance_term(g, hl, hr, p.hess_sum, p.lambda_reg, p.gain_penalty);
    g = pessimism_shrink(g, hl, hr, p.hess_sum, p.lambda_reg, s.split_pessimism, count, s.label_noise_unit);
    g = apply_split_contrast_penalty(s, b.feature, g, gl, hl, gr, hr, p.lambda_reg, p.l1_reg, cuts) - pm;
    if (p.noise > 0 && g > 0) g *= 1 + p.noise * gain_noise_unit(k);
    return g;
  };
  struct Cand { double g; std::uint64_t i; double lg, lh; };
  std::vector<Cand> sides[2];
  for (std::uint64_t i = 0; i + 1 < b.bin_count; ++i) {
    double yg = 0, yh = 0;
    for (std::uint64_t j = 0; j <= i; ++j) yg += b.grad[j], yh += b.hess[j];
    if (b.hess[i] == 0.0) continue;
    for (int side = 0; side < 2; ++side) {
      if (side == 1 && !offer_right_always && gm == 0.0 && hm == 0.0) continue;
      const double gl = side == 0 ? yg + gm : yg, hl = side == 0 ? yh + hm : yh;
      const double gr = side == 0 ? gn - yg : gn - yg + gm, hr = side == 0 ? hn - yh : hn - yh + hm;
      if (!(hl >= p.min_child_hess && hr >= p.min_child_hess)) continue;
      if (mono != 0) {
        const double wl = -gl / (hl + p.lambda_reg), wr = -gr / (hr + p.lambda_reg);
        if (!(mono > 0 ? wr >= wl : wl >= wr)) continue;
      }
      const double g = raw(gl, hl, gr, hr, key + 2 * i + side);
      if (std::isfinite(g)) sides[side].push_back({g, i, gl, hl});
    }
  }
  std::vector<Scored> scored;
  for (int side = 0; side < 2; ++side) {
    const auto& v = sides[side];
    for (std::size_t k = 0; k < v.size(); ++k) {
      const double q = v[k].g;
      double sc;
      std::uint64_t at = std::numeric_limits<std::uint64_t>::max();
      if (k + 1 == v.size()) {
        sc = q <= 0 ? q : 0.92 * q;
      } else {
        const double nx = v[k + 1].g;
        sc = q <= 0 ? q : (nx > 0 ? 0.75 * q + 0.25 * std::min(q, nx) : 0.75 * q);
        at = v[k + 1].i;
      }
      scored.push_back({sc, v[k].i, side == 0, v[k].lg, v[k].lh, at, side});
    }
  }
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    return std::tie(a.settle_at, a.settle_order) < std::tie(b.settle_at, b.settle_order);
  });
  SplitCandidate best;
  best.feature = b.feature;
  for (const Scored& x : scored) {
    if (std::isfinite(x.score) && x.score > best.gain) {
      best.gain = x.score;
      best.threshold_bin = static_cast<std::uint16_t>(x.threshold);
      best.missing_goes_left = x.missing_left;
      best.left_grad_sum = x.lg;
      best.left_hess_sum = x.lh;
    }
  }
  return best;
}

void expect_same_candidate(const SplitCandidate& got, const SplitCandidate& want, const std::string& what) {
  EXPECT_EQ(got.feature, want.feature) << what;
  if (std::isinf(want.gain)) {
    EXPECT_EQ(got.gain, want.gain) << what;
    return;
  }
  EXPECT_EQ(got.gain, want.gain) << what;
  EXPECT_EQ(got.threshold_bin, want.threshold_bin) << what;
  EXPECT_EQ(got.missing_goes_left, want.missing_goes_left) << what;
  EXPECT_EQ(got.kind, want.kind) << what;
  EXPECT_EQ(got.cat_left_mask, want.cat_left_mask) << what;
  EXPECT_EQ(got.left_grad_sum, want.left_grad_sum) << what;
  EXPECT_EQ(got.left_hess_sum, want.left_hess_sum) << what;
}

TEST(NumericScan, MatchesNaiveTwinUnderEverySetting) {
  std::mt19937_64 rng(99);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  struct Setting {
    double pessimism, contrast, l1, gain_penalty, noise, min_hess, missing;
    std::int8_t mono;
  };
  const Setting settings[] = {
      {0, 0, 0, 0, 0, 1e-10, 0, 0},   {0, 0, 0, 0, 0, 1e-10, 2.5, 0},  {0.3, 0, 0, 0, 0, 1e-10, 1.0, 0},
      {0, 0.05, 0.2, 0, 0, 0.5, 1.0, 0}, {0, 0, 0, 0.5, 0.4, 1e-10, 0, 0}, {0, 0, 0, 0, 0.7, 2.0, 1.5, 1},
      {0.1, 0.02, 0.1, 0.2, 0.3, 1.0, 0.8, -1}, {0, 0, 0, 0, 0, 3.0, 0, 0},
  };
  for (int trial = 0; trial < 40; ++trial) {
    for (std::size_t si = 0; si < std::size(settings); ++si) {
      const Setting& st = settings[si];
      const std::uint64_t nb = 2 + rng() % 40;
      std::vector<double> g(nb), h(nb);
      double gt = 0, ht = 0;
      for (std::uint64_t i = 0; i < nb; ++i) {
        g[i] = u(rng) * 3 + (i < nb / 2 ? 1.0 : -1.0) * (trial % 3);
        h[i] = rng() % 7 == 0 ? 0.0 : std::fabs(u(rng)) * 2;
        gt += g[i], ht += h[i];
      }
      SplitSettings s;
      s.split_pessimism = st.pessimism;
      s.split_contrast_penalty = st.contrast;
      s.n_features = 5;
      s.n_raw_features = 5;
      FeatureSearchParams p;
      p.grad_sum = gt + st.missing * 0.3;
      p.hess_sum = ht + st.missing;
      p.lambda_reg = 0.7;
      p.l1_reg = st.l1;
      p.gamma = 0.01;
      p.min_child_hess = st.min_hess;
      p.noise = st.noise;
      p.node_seed = rng();
      p.gain_penalty = st.gain_penalty;
      p.grad_dispersion = 0.05 + 2.0 * std::fabs(u(rng));
      const FeatureBinSums bins{3, nb, false, g, h, st.missing * 0.3, st.missing};
      const std::string what = "trial " + std::to_string(trial) + " setting " + std::to_string(si);
      for (BinSource src : {BinSource::rows, BinSource::histogram}) {
        const SplitCandidate got = find_best_split_in_bins(s, bins, p, st.mono, src);
        expect_same_candidate(got, reference_numeric(s, bins, p, st.mono, src == BinSource::rows), what);
      }
    }
  }
}

TEST(NumericScan, PlainShortcutAgreesWithGeneralScan) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  SplitSettings plain, general;
  general.cat_audit_strength = 1e-300;  // switches the shortcut off without touching numeric gains
  for (int trial = 0; trial < 200; ++trial) {
    const std::uint64_t nb = 2 + rng() % 30;
    std::vector<double> g(nb), h(nb);
    double gt = 0, ht = 0;
    for (std::uint64_t i = 0; i < nb; ++i) {
      g[i] = u(rng);
      h[i] = rng() % 5 == 0 ? 0.0 : std::fabs(u(rng));
      gt += g[i], ht += h[i];
    }
    FeatureSearchParams p;
    p.grad_sum = gt;
    p.hess_sum = ht;
    p.lambda_reg = trial % 2;
    p.min_child_hess = (trial % 4) * 0.5;
    const FeatureBinSums bins{0, nb, false, g, h, 0.0, 0.0};
    expect_same_candidate(find_best_split_in_bins(plain, bins, p, 0, BinSource::histogram),
                          find_best_split_in_bins(general, bins, p, 0, BinSource::histogram),
                          "trial " + std::to_string(trial));
  }
}

TEST(NumericScan, NeighbourScoringByHand) {
  SplitSettings s;
  FeatureSearchParams p;
  p.lambda_reg = 0.0;
  p.min_child_hess = 1e-10;
  {
    // One threshold: raw gain 0.5 * (4 + 4 - 0) = 4, reported with the end factor 0.92.
    const std::vector<double> g = {-2, 2}, h = {1, 1};
    p.grad_sum = 0, p.hess_sum = 2;
    const SplitCandidate c = find_best_split_in_bins(s, {0, 2, false, g, h, 0, 0}, p, 0, BinSource::histogram);
    EXPECT_DOUBLE_EQ(c.gain, 0.92 * 4.0);
    EXPECT_EQ(c.threshold_bin, 0);
    EXPECT_TRUE(c.missing_goes_left);
    EXPECT_EQ(c.left_grad_sum, -2.0);
    EXPECT_EQ(c.left_hess_sum, 1.0);
  }
  {
    // Thresholds 0 and 1 with raw gains 2 and 8: threshold 0 scores 0.75*2 + 0.25*2 = 2,
    // threshold 1 (last) scores 0.92 * 8.
    const std::vector<double> g = {-2, -2, 4}, h = {1, 1, 1};
    p.grad_sum = 0, p.hess_sum = 3;
    const double raw0 = 0.5 * (4.0 / 1 + 4.0 / 2), raw1 = 0.5 * (16.0 / 2 + 16.0 / 1);
    ASSERT_EQ(raw0, 3.0);
    ASSERT_EQ(raw1, 12.0);
    const SplitCandidate c = find_best_split_in_bins(s, {0, 3, false, g, h, 0, 0}, p, 0, BinSource::histogram);
    EXPECT_DOUBLE_EQ(c.gain, 0.92 * 12.0);
    EXPECT_EQ(c.threshold_bin, 1);
  }
  {
    // A peak between weaker neighbours: raw gains 2/3, 2 (threshold 1), 2/3; threshold 1 scores
    // 0.75 * 2 + 0.25 * 2/3, the last one only 0.92 * 2/3.
    const std::vector<double> g = {1, 1, -1, -1}, h = {1, 1, 1, 1};
    p.grad_sum = 0, p.hess_sum = 4;
    const SplitCandidate c = find_best_split_in_bins(s, {0, 4, false, g, h, 0, 0}, p, 0, BinSource::histogram);
    EXPECT_EQ(c.threshold_bin, 1);
    EXPECT_DOUBLE_EQ(c.gain, 0.75 * 2.0 + 0.25 * (2.0 / 3.0));
  }
}

TEST(NumericScan, AdmissibilityMonotoneAndEdges) {
  SplitSettings s;
  FeatureSearchParams p;
  p.lambda_reg = 1.0;
  p.grad_sum = 0, p.hess_sum = 2;
  const std::vector<double> g = {-2, 2}, h = {1, 1};
  // Child values: left 1, right -1 (decreasing).
  EXPECT_EQ(find_best_split_in_bins(s, {0, 2, false, g, h, 0, 0}, p, 1, BinSource::rows).gain, -kInf);
  EXPECT_GT(find_best_split_in_bins(s, {0, 2, false, g, h, 0, 0}, p, -1, BinSource::rows).gain, 0.0);
  // A child exactly at the floor is admissible, just below it is not.
  p.min_child_hess = 1.0;
  EXPECT_GT(find_best_split_in_bins(s, {0, 2, false, g, h, 0, 0}, p, 0, BinSource::rows).gain, 0.0);
  p.min_child_hess = 1.0 + 1e-12;
  EXPECT_EQ(find_best_split_in_bins(s, {0, 2, false, g, h, 0, 0}, p, 0, BinSource::rows).gain, -kInf);
  // One bin: nothing to split, the feature is kept on the empty candidate.
  const SplitCandidate one = find_best_split_in_bins(s, {7, 1, false, g, h, 0, 0}, p, 0, BinSource::rows);
  EXPECT_EQ(one.gain, -kInf);
  EXPECT_EQ(one.feature, 7u);
  EXPECT_TRUE(one.missing_goes_left);
  EXPECT_TRUE(std::isnan(one.left_grad_sum));
  // All rows in one bin: one side is empty.
  p.min_child_hess = 1e-10;
  const std::vector<double> g1 = {0, 3}, h1 = {0, 2};
  p.grad_sum = 3;
  EXPECT_EQ(find_best_split_in_bins(s, {0, 2, false, g1, h1, 0, 0}, p, 0, BinSource::rows).gain, -kInf);
  // Missing rows cost 0.5 ln(H + 1) on every candidate of the feature.
  p.grad_sum = 1.0, p.hess_sum = 3.0;
  const SplitCandidate with_missing = find_best_split_in_bins(s, {0, 2, false, g, h, 1.0, 1.0}, p, 0, BinSource::rows);
  // Missing left: GL = -1, HL = 2, GR = 2, HR = 1; missing right: GL = -2, HL = 1, GR = 3, HR = 2.
  const double left = newton_split_gain(-1, 2, 2, 1, 1, 3, 1.0, 0, 0) - 0.5 * std::log(4.0);
  const double right = newton_split_gain(-2, 1, 3, 2, 1, 3, 1.0, 0, 0) - 0.5 * std::log(4.0);
  ASSERT_GT(right, left);
  EXPECT_DOUBLE_EQ(with_missing.gain, 0.92 * right);
  EXPECT_FALSE(with_missing.missing_goes_left);
  EXPECT_EQ(with_missing.left_hess_sum, 1.0);
}

TEST(NumericScan, HistogramTwinKeepsMissingLeftWithoutMissingRows) {
  std::vector<double> g = {-1, 0.5, 1.5, -0.5, 0.7}, h = {1, 1, 1, 1, 1};
  SplitSettings s;
  FeatureSearchParams p;
  p.grad_sum = 1.2, p.hess_sum = 5, p.lambda_reg = 1, p.noise = 0.9;
  int right_from_rows = 0;
  for (std::uint64_t seed = 0; seed < 64; ++seed) {
    p.node_seed = seed;
    const FeatureBinSums bins{1, 5, false, g, h, 0, 0};
    EXPECT_TRUE(find_best_split_in_bins(s, bins, p, 0, BinSource::histogram).missing_goes_left);
    right_from_rows += find_best_split_in_bins(s, bins, p, 0, BinSource::rows).missing_goes_left ? 0 : 1;
  }
  EXPECT_GT(right_from_rows, 0);
}

TEST(GainNoise, NeverFlipsSignBelowOne) {
  for (std::uint64_t z : {0ULL, 1ULL, 0x8000000000000000ULL, 0xFFFFFFFFFFFFFFFFULL, 12345ULL}) {
    const double u = gain_noise_unit(z);
    EXPECT_GE(u, -1.0);
    EXPECT_LT(u, 1.0);
  }
  EXPECT_EQ(gain_noise_key(0, 5), 5 * 0x517CC1B727220A95ULL);
}

// ---- categorical ----

TEST(CategoricalScan, BestPrefixOfAnOrderingAndItsMask) {
  SplitSettings s;
  FeatureSearchParams p;
  p.lambda_reg = 0;
  p.grad_sum = -20, p.hess_sum = 40;
  // Categories 0 and 2 pull one way, 1 and 3 the other: {0, 2} goes left. Without missing rows
  // in the node, a missing value goes with the heavier child (right on a tie).
  const std::vector<double> g = {-40, 30, -40, 30}, h = {10, 10, 10, 10};
  const SplitCandidate c = find_best_split_in_bins(s, {2, 4, true, g, h, 0, 0}, p, 0, BinSource::histogram);
  EXPECT_EQ(c.kind, SplitKind::category_set);
  EXPECT_EQ(c.cat_left_mask, std::vector<std::uint64_t>{0b0101});
  EXPECT_DOUBLE_EQ(c.gain, 0.5 * (6400.0 / 20 + 3600.0 / 20 - 400.0 / 40));
  EXPECT_FALSE(c.missing_goes_left);
  EXPECT_EQ(c.left_grad_sum, -80.0);
  EXPECT_EQ(c.threshold_bin, 0);

  // Only one category with positive hessian: nothing to split.
  const std::vector<double> h1 = {0, 40, 0, 0};
  EXPECT_EQ(find_best_split_in_bins(s, {2, 4, true, g, h1, 0, 0}, p, 0, BinSource::histogram).gain, -kInf);

  // A category code beyond 64 makes a multi-word mask. Three of the five categories stand at +5,
  // so a category of no rows is read nearer the right child's +5 and the left set is stored.
  std::vector<double> gw(70, 0.0), hw(70, 0.0);
  gw[3] = -50, hw[3] = 10, gw[66] = -50, hw[66] = 10;
  for (const int c : {10, 11, 12}) gw[c] = 50, hw[c] = 10;
  p.grad_sum = 50, p.hess_sum = 50;
  const SplitCandidate w = find_best_split_in_bins(s, {2, 70, true, gw, hw, 0, 0}, p, 0, BinSource::histogram);
  ASSERT_EQ(w.cat_left_mask.size(), 2u);
  EXPECT_EQ(w.cat_left_mask[0], std::uint64_t{1} << 3);
  EXPECT_EQ(w.cat_left_mask[1], std::uint64_t{1} << 2);

  // The stored set is the side away from a category of no rows, read at the categories' credible
  // mean: three categories stand at +3 and two heavier ones at -4, so the mean lies on the lighter
  // side, {0, 2} is stored, and missing rows and their sums move with the side they were cut to.
  const std::vector<double> hh = {30, 10, 30, 10, 10}, gh = {-120, 30, -120, 30, 30};
  p.grad_sum = -150 + 5, p.hess_sum = 90 + 2;
  const SplitCandidate o = find_best_split_in_bins(s, {2, 5, true, gh, hh, 5, 2}, p, 0, BinSource::histogram);
  EXPECT_EQ(o.cat_left_mask, std::vector<std::uint64_t>{0b00101});
  EXPECT_GT(o.left_hess_sum, p.hess_sum - o.left_hess_sum);
  EXPECT_DOUBLE_EQ(o.left_hess_sum, o.missing_goes_left ? 62.0 : 60.0);

  // A category of less than 10 hessian takes no part: it goes with the complement of the set.
  const std::vector<double> gr = {-40, 30, -9, 30}, hr = {10, 10, 9, 10};
  p.grad_sum = 11, p.hess_sum = 39;
  const SplitCandidate rare = find_best_split_in_bins(s, {2, 4, true, gr, hr, 0, 0}, p, 0, BinSource::histogram);
  EXPECT_EQ(rare.cat_left_mask, std::vector<std::uint64_t>{0b0001});
}

// A histogram derived by subtraction leaves a category its child took whole a rounding remainder,
// not rows: the split is the one of a node that never held the category, which goes where a
// category of no rows goes (and codes unseen in training with it), not by the remainder's sign.
TEST(CategoricalScan, ARoundingRemainderIsNoCategoryOfTheNode) {
  SplitSettings s;
  FeatureSearchParams p;
  p.lambda_reg = 0;
  p.grad_sum = -180, p.hess_sum = 80;
  const std::vector<double> g = {-120, 30, -120, 30, 0}, h = {30, 10, 30, 10, 0};
  const SplitCandidate clean = find_best_split_in_bins(s, {2, 5, true, g, h, 0, 0}, p, 0, BinSource::histogram);
  ASSERT_EQ(clean.kind, SplitKind::category_set);
  for (const double remainder : {1.1e-16, 4.4e-16}) {
    std::vector<double> gr = g, hr = h;
    gr[4] = -2.0 * remainder, hr[4] = remainder;
    const SplitCandidate c = find_best_split_in_bins(s, {2, 5, true, gr, hr, 0, 0}, p, 0, BinSource::histogram);
    EXPECT_EQ(c.cat_left_mask, clean.cat_left_mask) << remainder;
    EXPECT_EQ(c.missing_goes_left, clean.missing_goes_left) << remainder;
    EXPECT_EQ(c.gain, clean.gain) << remainder;
  }
}

TEST(SelectCandidateThresholds, ShortListsAndThinning) {
  auto stats = [](std::size_t n, double h) {
    std::vector<CategoryStat> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = {i, std::sin(static_cast<double>(i)) * 3, h};
    return v;
  };
  EXPECT_TRUE(select_candidate_thresholds(stats(1, 1.0), 0).empty());
  for (auto [n, limit] : {std::pair<std::size_t, std::uint64_t>{32, 0}, {40, 40}, {50, 100}}) {
    const auto m = select_candidate_thresholds(stats(n, 1.0), limit);
    ASSERT_EQ(m.size(), n - 1);
    EXPECT_EQ(std::count(m.begin(), m.end(), true), static_cast<long>(n - 1)) << n;
  }
  const auto zero_h = select_candidate_thresholds(stats(100, 0.0), 0);
  EXPECT_EQ(std::count(zero_h.begin(), zero_h.end(), true), 99);

  const auto m = select_candidate_thresholds(stats(100, 1.0), 0);  // b = 64
  ASSERT_EQ(m.size(), 99u);
  EXPECT_TRUE(m[0]);
  EXPECT_TRUE(m[98]);
  // Quantile positions: the first p with p + 1 >= i * 100 / 64.
  for (int i = 1; i < 64; ++i) {
    const int p = static_cast<int>(std::ceil(i * 100.0 / 64.0)) - 1;
    EXPECT_TRUE(m[p]) << i;
  }
  const long set = std::count(m.begin(), m.end(), true);
  EXPECT_GE(set, 63);
  EXPECT_LE(set, 63 + 2 + 8 + 6);
  const auto few = select_candidate_thresholds(stats(100, 1.0), 1);  // b = 2: ends, median, boundaries
  const long few_set = std::count(few.begin(), few.end(), true);
  EXPECT_GE(few_set, 3);
  EXPECT_LE(few_set, 3 + 2 + 2);
  EXPECT_TRUE(few[49]);

  // Every neighbour contrast ties, and the prefix scores tie in mirrored pairs: the earlier
  // positions are picked (b = 2: two contrasts, two prefixes, the median and both ends).
  std::vector<CategoryStat> alternating(100);
  for (std::size_t i = 0; i < alternating.size(); ++i) alternating[i] = {i, i % 2 == 0 ? -1.0 : 1.0, 1.0};
  const auto ties = select_candidate_thresholds(alternating, 1);
  std::vector<std::size_t> picked;
  for (std::size_t p = 0; p < ties.size(); ++p)
    if (ties[p]) picked.push_back(p);
  EXPECT_EQ(picked, (std::vector<std::size_t>{0, 1, 49, 98}));
}

// The cuts a long ordering offers, worked out the plain way: hessian quantiles, both ends, the
// strongest neighbour contrasts and the best prefix scores, each ranked by (value, then the earlier
// position) over every position in turn.
std::vector<bool> plain_candidate_cuts(const std::vector<CategoryStat>& s, std::uint64_t limit) {
  const std::size_t n = s.size();
  std::vector<double> g(n), h(n);
  double gl = 0.0, hl = 0.0;
  for (std::size_t p = 0; p < n; ++p) g[p] = gl += s[p].grad_sum, h[p] = hl += s[p].hess_sum;
  const std::uint64_t b = limit == 0 ? std::min<std::uint64_t>(n, 64) : limit == 1 ? 2 : std::min<std::uint64_t>(limit, n);
  std::vector<bool> mask(n - 1, true);
  const double w = h[n - 1];
  if (n <= 32 || limit >= n || !(w > 1e-12) || !std::isfinite(w)) return mask;
  mask.assign(n - 1, false);
  for (std::uint64_t level = 1; level < b; ++level)
    for (std::size_t p = 0; p + 1 < n; ++p)
      if (h[p] >= static_cast<double>(level) * w / static_cast<double>(b)) {
        mask[p] = true;
        break;
      }
  mask[0] = mask[n - 2] = true;
  const auto pick = [&](std::vector<std::pair<double, std::size_t>> ranked, std::size_t k) {
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    for (std::size_t i = 0; i < std::min(k, ranked.size()); ++i) mask[ranked[i].second] = true;
  };
  std::vector<std::pair<double, std::size_t>> contrasts, scores;
  for (std::size_t p = 0; p + 1 < n; ++p) {
    const double m0 = s[p].grad_sum / (s[p].hess_sum + 1e-12), m1 = s[p + 1].grad_sum / (s[p + 1].hess_sum + 1e-12);
    const double hp = s[p].hess_sum, hq = s[p + 1].hess_sum;
    const double c = std::fabs(m1 - m0) * std::sqrt(std::fmax(0.0, hp * hq / (hp + hq + 1e-12)));
    if (std::isfinite(c)) contrasts.push_back({c, p});
    if (!(h[p] > 1e-12) || !(w - h[p] > 1e-12)) continue;
    const double gr = g[n - 1] - g[p];
    const double sc = g[p] * g[p] / (h[p] + 1e-12) + gr * gr / (w - h[p] + 1e-12) - g[n - 1] * g[n - 1] / (w + 1e-12);
    if (std::isfinite(sc)) scores.push_back({sc, p});
  }
  pick(contrasts, std::min<std::uint64_t>({8, n - 1, b / 3 >= 3 ? b / 3 : 2}));
  pick(scores, std::min<std::uint64_t>({6, n - 1, b / 4 >= 3 ? b / 4 : 2}));
  return mask;
}

// Long orderings as the searches build them (ascending means, a peak of prefix scores, crowds of
// tied values, levels of no hessian, huge and tiny sums), every limit: the same cuts as ranking
// each position in turn. The fast ranking skips blocks of positions that cannot reach the few best.
TEST(SelectCandidateThresholds, LongOrderingsPickWhatRankingEveryPositionPicks) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int trial = 0; trial < 400; ++trial) {
    const std::size_t n = 33 + static_cast<std::size_t>(u(rng) * 700);
    std::vector<CategoryStat> s(n);
    const int kind = trial % 4;
    for (std::size_t i = 0; i < n; ++i) {
      double hh = kind == 1 ? std::floor(u(rng) * 3) : 0.05 + u(rng) * (kind == 2 ? 1e6 : 20);
      double mean = static_cast<double>(i) / static_cast<double>(n) - 0.5 + 0.3 * (u(rng) - 0.5);
      if (kind == 3) mean = std::round(mean * 4) / 4;  // ties in crowds
      s[i] = {i, mean * hh, hh};
    }
    for (const std::uint64_t limit : {0ull, 1ull, 7ull, 40ull, 200ull}) {
      const std::vector<bool> fast = select_candidate_thresholds(s, limit);
      EXPECT_EQ(fast, plain_candidate_cuts(s, limit)) << "trial " << trial << " n " << n << " limit " << limit;
    }
  }
}

std::vector<std::uint64_t> codes_of(const std::vector<CategoryStat>& order) {
  std::vector<std::uint64_t> c;
  for (const auto& s : order) c.push_back(s.category);
  return c;
}

TEST(CategoryOrderings, DistinctOrdersByCase) {
  using V = std::vector<CategoryStat>;
  // Fewer than two orderable categories (a category of less than 10 hessian takes no place): none.
  EXPECT_TRUE(build_category_orderings(V{{4, 10.0, 10.0}}, 0.0, 1.0, 0).empty());
  EXPECT_TRUE(build_category_orderings(V{{0, 50.0, 10.0}, {1, -5.0, 9.0}}, 0.0, 1.0, 0).empty());
  // A search told a lower floor orders them.
  EXPECT_EQ(build_category_orderings(V{{0, 50.0, 10.0}, {1, -5.0, 9.0}}, 0.0, 1.0, 0, 1.0).size(), 2u);
  // k = 2: id and smoothed mean, never a credibility order.
  const auto two = build_category_orderings(V{{0, 50.0, 10.0}, {1, -50.0, 10.0}}, 0.0, 1.0, 0);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(codes_of(two[1]), (std::vector<std::uint64_t>{1, 0}));
  // Means rising with the codes: the smoothed-mean order equals the id order and is dropped.
  const V rising = {{0, -30.0, 10.0}, {1, -10.0, 10.0}, {2, 20.0, 10.0}, {3, 40.0, 10.0}};
  const auto r = build_category_orderings(rising, 0.0, 1.0, 0);
  for (std::size_t i = 1; i < r.size(); ++i) EXPECT_NE(codes_of(r[i]), codes_of(r[0]));
  // Every mean equal to the prior: no credibility order.
  const V flat = {{0, 20.0, 10.0}, {1, 40.0, 20.0}, {2, 60.0, 30.0}};
  EXPECT_EQ(build_category_orderings(flat, 2.0, 1.0, 0).size(), 1u);
  // Equal keys keep ascending category order.
  const V ties = {{0, 10.0, 10.0}, {1, -10.0, 10.0}, {2, 10.0, 10.0}, {3, -10.0, 10.0}};
  const auto t = build_category_orderings(ties, 0.0, 0.0, 0);
  ASSERT_GE(t.size(), 2u);
  EXPECT_EQ(codes_of(t[1]), (std::vector<std::uint64_t>{1, 3, 0, 2}));

  // More than 32 categories: the orderable ones (hessian 10 or more; every third here has 5) by
  // their ratio smoothed with weight 10 plus cat_smooth (1 here), ascending and descending.
  V wide;
  for (std::uint64_t c = 0; c < 100; ++c) wide.push_back({c, std::cos(c * 1.7) * (1 + c % 5) * 10, c % 3 == 0 ? 5.0 : 10.0 + c % 3});
  const auto w100 = build_category_orderings(wide, 0.0, 1.0, 40);
  ASSERT_EQ(w100.size(), 2u);
  V kept;
  for (const auto& c : wide)
    if (c.hess_sum >= 10.0) kept.push_back(c);
  stable_sort_by_key(kept, [](const CategoryStat& s) { return smoothed_mean_key(s, 0.0, 11.0); });
  EXPECT_EQ(codes_of(w100[0]), codes_of(kept));
  EXPECT_EQ(codes_of(w100[1]), codes_of(V(kept.rbegin(), kept.rend())));
  // At a floor of 5 every category takes part.
  const auto all = build_category_orderings(wide, 0.0, 1.0, 40, 5.0);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].size(), wide.size());
}

TEST(CategoryOrderings, KeyedSortOrdersByKeyThenPositionWithNaNLast) {
  // Short lists and lists long enough for the radix sort: keys drawn from a few values (ties),
  // both zeros (equal, so by position), negatives, infinities and NaNs; the result must be the
  // one order keyed_before defines.
  std::mt19937_64 rng(5);
  const double values[] = {-2.5, -1.0, -0.0, 0.0, 0.0, 1e-300, 3.0, 3.0, 7.25,
                           std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN()};
  for (const std::size_t n : {5u, 40u, 127u, 128u, 700u, 3000u}) {
    for (int round = 0; round < 4; ++round) {
      std::vector<std::pair<double, std::size_t>> keyed;
      for (std::size_t i = 0; i < n; ++i) {
        const double k = round == 3 ? std::ldexp(static_cast<double>(rng() % 1000) - 500.0, static_cast<int>(rng() % 40) - 20)
                                    : values[rng() % std::size(values)];
        keyed.push_back({k, 3 * i + 1});
      }
      auto expected = keyed;
      std::sort(expected.begin(), expected.end(), keyed_before);
      sort_keyed(keyed);
      ASSERT_EQ(keyed.size(), expected.size());
      for (std::size_t i = 0; i < n; ++i) {
        EXPECT_EQ(keyed[i].second, expected[i].second) << "n " << n << " at " << i;
        EXPECT_EQ(std::signbit(keyed[i].first), std::signbit(expected[i].first));
      }
    }
  }
}

TEST(CategoryOrderings, ManyLevelSmoothingIsTenPlusCatSmooth) {
  // Category 0 (ratio -1 on 10 hessian) comes first at weight 10 (-0.5 against -0.4), category 1
  // (-40 on 90) at weight 20 (-0.364 against -0.333); 31 more at the prior make the column one of
  // many levels. A cat_smooth of 10 or less must act too, not vanish under the rule's own 10.
  using V = std::vector<CategoryStat>;
  V stats = {{0, -10.0, 10.0}, {1, -40.0, 90.0}};
  for (std::uint64_t c = 2; c < 33; ++c) stats.push_back({c, 0.0, 10.0});
  const auto first = [&](double cat_smooth) { return build_category_orderings(stats, 0.0, cat_smooth, 0)[0][0].category; };
  EXPECT_EQ(first(0.0), 0u);
  EXPECT_EQ(first(-5.0), 0u);
  EXPECT_EQ(first(10.0), 1u);
  EXPECT_DOUBLE_EQ(many_level_smoothing(0.0), 10.0);
  EXPECT_DOUBLE_EQ(many_level_smoothing(4.0), 14.0);
}

TEST(CategoryFloor, CountsRowsAtTheNodesMeanCurvature) {
  // 3,000 rows of 0.25 hessian each ("binary" at p = 1/2): 10 rows hold 2.5; under squared error 10.
  EXPECT_DOUBLE_EQ(category_hess_floor(10.0, 750.0, 3000), 2.5);
  EXPECT_DOUBLE_EQ(category_hess_floor(10.0, 3000.0, 3000), 10.0);
  // The same rows under weights x 1000: the floor scales with them, so the same categories count.
  EXPECT_DOUBLE_EQ(category_hess_floor(10.0, 750.0e3, 3000), 2500.0);
  EXPECT_TRUE(orderable_hess(3.75, category_hess_floor(10.0, 750.0, 3000)));
  EXPECT_FALSE(orderable_hess(3.75, kCatMinRows));
  // No rows or no hessian: the floor as given.
  EXPECT_DOUBLE_EQ(category_hess_floor(10.0, 750.0, 0), 10.0);
  EXPECT_DOUBLE_EQ(category_hess_floor(10.0, 0.0, 3000), 10.0);
}

TEST(CategoryFloor, FewLevelsAsThinAsManyFallUnderTheManyLevelRule) {
  const auto stats = [](std::size_t k, double h) {
    std::vector<CategoryStat> out;
    for (std::size_t c = 0; c < k; ++c) out.push_back({c, 0.0, h});
    return out;
  };
  EXPECT_TRUE(many_level_rule(stats(33, 50.0), 40, kCatFewLevelMinHess));   // many levels, however full
  EXPECT_FALSE(many_level_rule(stats(30, 50.0), 30, kCatFewLevelMinHess));  // few, well filled
  EXPECT_TRUE(many_level_rule(stats(30, 3.0), 30, kCatFewLevelMinHess));    // few, none of 10 hessian
  // The thin tail of a column of many levels that a node holds alone keeps the few-level rule.
  EXPECT_FALSE(many_level_rule(stats(30, 3.0), 1000, kCatFewLevelMinHess));
  std::vector<CategoryStat> one_full = stats(30, 3.0);
  one_full[7].hess_sum = 10.0;
  EXPECT_FALSE(many_level_rule(one_full, 30, kCatFewLevelMinHess));
  EXPECT_FALSE(many_level_rule(stats(30, 3.0), 30, 0.0));  // told no floor (probe trees)
  // Few well-filled levels keep 10 of hessian beneath the rows floor; the many-level rule does not.
  EXPECT_DOUBLE_EQ(category_floor(false, 2.5, kCatFewLevelMinHess), 10.0);
  EXPECT_DOUBLE_EQ(category_floor(true, 2.5, kCatFewLevelMinHess), 2.5);
}

TEST(CategoryFloor, ManyLevelSetsAreChargedTheNoiseOfTheirCount) {
  EXPECT_DOUBLE_EQ(category_set_noise_gain(0, 1.0), 0.0);
  EXPECT_DOUBLE_EQ(category_set_noise_gain(1, 1.0), 0.0);
  EXPECT_DOUBLE_EQ(category_set_noise_gain(201, 2.0), 400.0 / std::numbers::pi);
  EXPECT_DOUBLE_EQ(category_set_noise_gain(50, 0.0), 0.0);
  // Categories whose ratios are pure noise (gradient sd sqrt(h): dispersion 1): charged, the best
  // cut of 200 sorted ones gains about nothing on average; uncharged, about the charge. Columns of
  // few levels are never charged.
  const auto mean_gain = [](std::size_t k, bool charge) {
    std::mt19937_64 rng(12345);
    std::normal_distribution<double> normal;
    double total = 0.0;
    const int trials = 40;
    for (int t = 0; t < trials; ++t) {
      std::vector<double> g(k), h(k, 4.0);
      double gs = 0.0;
      for (double& v : g) gs += (v = 2.0 * normal(rng));
      SplitSettings s;
      FeatureSearchParams p;
      p.lambda_reg = 0, p.grad_sum = gs, p.hess_sum = 4.0 * static_cast<double>(k), p.min_child_hess = 1.0;
      p.cat_min_hess = 1.0, p.cat_rule = CategoryRule{1.0, 1.0, charge, {}, {}}, p.grad_dispersion = 1.0;
      total += find_best_split_in_bins(s, {0, k, true, g, h, 0, 0}, p, 0, BinSource::histogram).gain;
    }
    return total / trials;
  };
  const double charge = category_set_noise_gain(200, 1.0);
  EXPECT_LT(std::fabs(mean_gain(200, true)), 0.2 * charge);
  EXPECT_GT(mean_gain(200, false), 0.7 * charge);
  EXPECT_NEAR(mean_gain(200, true), mean_gain(200, false) - charge, 1e-9 * charge);
  EXPECT_DOUBLE_EQ(mean_gain(20, true), mean_gain(20, false));
}

// 400 thin categories of 4 rows each, no effect or an effect of +-3 on their ratio, with their
// sums and row moments as a category-set search gathers them. Uneven: a fifth of the rows have a
// class probability near 0 or 1 (hessian 0.001) and a label gone the other way (gradient +-0.95),
// the rest hessian 0.25 and gradient +-0.5; even: every row hessian 0.25.
struct ThinColumn {
  std::vector<CategoryStat> stats;
  ThinRowMoments moments;
  LevelSpread column;  // the same rows read as a tree reads a column
};
ThinColumn thin_column(bool uneven, double effect) {
  std::mt19937_64 rng(7);
  const auto coin = [&rng] { return (rng() >> 11) & 1 ? 1.0 : -1.0; };
  const std::size_t k = 400, rows = 4;
  std::vector<double> g, h;
  std::vector<std::size_t> cat;
  for (std::size_t c = 0; c < k; ++c) {
    const double d = effect * coin();
    for (std::size_t r = 0; r < rows; ++r) {
      const bool light = uneven && rng() % 5 == 0;
      h.push_back(light ? 0.001 : 0.25);
      g.push_back((light ? 0.95 : 0.5) * coin() + d * h.back());
      cat.push_back(c);
    }
  }
  ThinColumn out;
  double gs = 0.0, hs = 0.0;
  for (std::size_t c = 0; c < k; ++c) out.stats.push_back({c, 0.0, 0.0});
  for (std::size_t i = 0; i < g.size(); ++i) {
    out.stats[cat[i]].grad_sum += g[i], out.stats[cat[i]].hess_sum += h[i];
    gs += g[i], hs += h[i];
  }
  const double m = gs / hs;
  out.moments.e2.assign(k, 0.0), out.moments.e4.assign(k, 0.0), out.moments.h2.assign(k, 0.0);
  for (std::size_t i = 0; i < g.size(); ++i) {
    const double e = g[i] - m * h[i];
    out.moments.e2[cat[i]] += e * e, out.moments.e4[cat[i]] += e * e * e * e, out.moments.h2[cat[i]] += h[i] * h[i];
  }
  std::vector<LevelMoments> levels;
  for (std::size_t c = 0; c < k; ++c)
    levels.push_back({out.stats[c].grad_sum - m * out.stats[c].hess_sum, out.stats[c].hess_sum, out.moments.e2[c],
                      out.moments.e4[c], out.moments.h2[c]});
  out.column = spread_from_levels(levels);
  return out;
}

// Whether credible_categories left every thin category at the pool's mean.
bool all_pooled(const std::vector<CategoryStat>& credible) {
  const double first = credible[0].grad_sum / credible[0].hess_sum;
  return std::all_of(credible.begin(), credible.end(), [first](const CategoryStat& s) {
    return std::fabs(s.grad_sum / s.hess_sum - first) <= 1e-9 * (std::fabs(first) + 1e-12);
  });
}

TEST(CredibleCategories, TheRowsTellNoiseThatFallsUnevenlyFromAnEffect) {
  const double floor = 10.0 * 0.25;  // above every category's hessian: all thin
  // No effect stays pooled, read on the node's rows, on the column's (rows not at hand) or both,
  // however unevenly the noise falls on the rows.
  for (const bool uneven : {false, true}) {
    const ThinColumn none = thin_column(uneven, 0.0);
    EXPECT_TRUE(all_pooled(credible_categories(none.stats, floor, &none.moments, nullptr))) << uneven;
    EXPECT_TRUE(all_pooled(credible_categories(none.stats, floor, nullptr, &none.column))) << uneven;
    EXPECT_TRUE(all_pooled(credible_categories(none.stats, floor, &none.moments, &none.column))) << uneven;
  }
  // An effect is ordered by in each reading; without a reading every thin category stands at the pool.
  const ThinColumn effect = thin_column(false, 3.0);
  EXPECT_FALSE(all_pooled(credible_categories(effect.stats, floor, &effect.moments, nullptr)));
  EXPECT_FALSE(all_pooled(credible_categories(effect.stats, floor, nullptr, &effect.column)));
  EXPECT_FALSE(all_pooled(credible_categories(effect.stats, floor, &effect.moments, &effect.column)));
  EXPECT_TRUE(all_pooled(credible_categories(effect.stats, floor, nullptr, nullptr)));
}

// A multi-output search reads its thin levels on the gradients projected on its direction: the
// moments are those of the projected rows about the thin pool's mean, and rows that do not give
// back the categories' sums (another node's) give none.
TEST(CredibleCategories, MultiOutputRowsAreReadAlongTheDirection) {
  const std::vector<std::uint16_t> codes = {0, 1, 0, 1, 2, 0};
  const std::vector<std::uint32_t> rows = {5, 0, 1, 2, 3};  // positions read codes[rows[j]]
  const std::vector<double> gg = {0.3, -0.2, 0.1, 0.4, -0.5, 0.2, 0.6, 0.1, -0.1, -0.3};
  const std::vector<double> hg = {0.2, 0.1, 0.25, 0.2, 0.1, 0.15, 0.2, 0.2, 0.3, 0.1};
  const std::vector<double> d = {0.8, -0.6};
  std::vector<double> pg(rows.size()), ph(rows.size());
  std::vector<CategoryStat> stats = {{0, 0.0, 0.0}, {1, 0.0, 0.0}};
  for (std::size_t j = 0; j < rows.size(); ++j) {
    pg[j] = d[0] * gg[2 * j] + d[1] * gg[2 * j + 1];
    ph[j] = hg[2 * j] + hg[2 * j + 1];
    stats[codes[rows[j]]].grad_sum += pg[j];
    stats[codes[rows[j]]].hess_sum += ph[j];
  }
  const double m = (stats[0].grad_sum + stats[1].grad_sum) / (stats[0].hess_sum + stats[1].hess_sum);
  std::vector<double> e2(2, 0.0), h2(2, 0.0);
  for (std::size_t j = 0; j < rows.size(); ++j) {
    const std::uint16_t c = codes[rows[j]];
    if (c > 1) continue;
    e2[c] += (pg[j] - m * ph[j]) * (pg[j] - m * ph[j]);
    h2[c] += ph[j] * ph[j];
  }
  const auto got = thin_row_moments(codes.data(), rows, gg, hg, d, stats, 10.0, 3);
  ASSERT_TRUE(got.has_value());
  for (std::size_t c = 0; c < 2; ++c) {
    EXPECT_NEAR(got->e2[c], e2[c], 1e-12);
    EXPECT_NEAR(got->h2[c], h2[c], 1e-12);
  }
  const std::vector<std::uint32_t> other = {0, 1, 2, 3, 4};
  EXPECT_FALSE(thin_row_moments(codes.data(), other, gg, hg, d, stats, 10.0, 3).has_value());
}

TEST(CategoryOrderings, CellKeyRejectsIndexBeyond63) {
  std::vector<double> s(64, 1.0), c(64, 2.0);
  EXPECT_DOUBLE_EQ(cell_mean_key(63, s, c, 0.5, 1.0), 1.5 / 3.0);
  EXPECT_THROW(cell_mean_key(64, s, c, 0.5, 1.0), InternalFailure);
}

// ---- node searches ----

struct Node {
  BinnedData binned;
  std::vector<double> grad, hess;
  std::vector<std::uint32_t> rows;
};

// Feature 0 and 2 are identical copies, 1 is informative elsewhere, 3.. are noise.
Node make_node(std::size_t n, std::size_t n_features, double missing_rate, std::uint64_t seed) {
  auto x = testing::random_matrix(n, n_features, seed, missing_rate, -10.0, 10.0, {false, false, false, true}, 12);
  for (std::size_t r = 0; r < n; ++r) x.at(r, 2) = x.at(r, 0);
  Node node;
  node.binned = build_binned_data(x.values.data(), n, n_features, 16, {false, false, false, true}, 0);
  node.grad = testing::random_vector(n, seed + 1);
  node.hess = testing::random_vector(n, seed + 2, 0.2, 1.0);
  for (std::size_t r = 0; r < n; ++r) {
    if (!std::isnan(x.at(r, 0))) node.grad[r] += x.at(r, 0) > 1.0 ? 2.0 : -1.0;
    if (!std::isnan(x.at(r, 1))) node.grad[r] += x.at(r, 1) > 0.0 ? 0.5 : -0.5;
  }
  for (std::uint32_t r = 0; r < n; ++r)
    if (r % 4 != 0) node.rows.push_back(r);
  return node;
}

NodeSearchParams params_for(const Node& node) {
  NodeSearchParams sp;
  for (std::uint32_t r : node.rows) sp.feature.grad_sum += node.grad[r], sp.feature.hess_sum += node.hess[r];
  sp.feature.lambda_reg = 1.0;
  sp.feature.min_child_hess = 1.0;
  // As the row search measures it; the histogram searches here get no rows to measure it on.
  sp.feature.grad_dispersion = gradient_dispersion(node.grad, node.rows, sp.feature.grad_sum, sp.feature.hess_sum);
  return sp;
}

std::uint64_t max_bins(const Node& node) {
  std::uint64_t stride = 1;
  for (std::uint64_t f = 0; f < node.binned.n_features; ++f) stride = std::max(stride, feature_bin_count(node.binned, f));
  return stride;
}

NodeHistograms histograms_for(const Node& node, const std::vector<std::uint64_t>& features) {
  HistogramPool pool = make_histogram_pool(features.size(), max_bins(node));
  NodeHistograms set = take_histograms(pool);
  build_node_histograms(node.binned, node.grad, node.hess, node.rows, features, set);
  return set;
}

TEST(NodeSearch, TiesGoToTheEarlierCandidateSequentialAndParallel) {
  const Node node = make_node(600, 6, 0.1, 3);
  const std::vector<std::uint64_t> slots = {0, 1, 2, 3, 4, 5};
  const NodeHistograms set = histograms_for(node, slots);
  const NodeSearchParams sp = params_for(node);
  for (const std::vector<std::uint64_t>& cands :
       {std::vector<std::uint64_t>{2, 0, 1}, {0, 2, 1}, {3, 2, 4, 0, 1}, {5, 0, 4, 2, 3}}) {
    const SplitCandidate c = find_best_split_histograms(set, slots, cands, node.binned, nullptr, sp, {});
    const std::uint64_t first_copy = *std::find_if(cands.begin(), cands.end(), [](auto f) { return f == 0 || f == 2; });
    EXPECT_EQ(c.feature, first_copy);
    std::vector<double> sg(max_bins(node)), sh(max_bins(node));
    const SplitCandidate r = find_best_split_rows(node.binned, node.grad, node.hess, node.rows, cands, sp, sg, sh);
    EXPECT_EQ(r.feature, first_copy);
    // The row route and the histogram route see the same bins and agree exactly.
    expect_same_candidate(c, r, "rows vs histograms");
  }
}

TEST(NodeSearch, RowsAndHistogramsAgreeWithMissingAndNoise) {
  const Node node = make_node(20000, 7, 0.3, 8);  // 15000 rows x 7 features: parallel row search
  const std::vector<std::uint64_t> slots = {0, 1, 2, 3, 4, 5, 6};
  const NodeHistograms set = histograms_for(node, slots);
  NodeSearchParams sp = params_for(node);
  sp.feature.noise = 0.3;
  sp.feature.node_seed = 77;
  sp.feature.l1_reg = 0.1;
  sp.feature.cat_smooth = 2.0;
  const std::vector<std::uint64_t> cands = {6, 5, 4, 3, 2, 1, 0};
  std::vector<double> sg(max_bins(node)), sh(max_bins(node));
  SplitCandidate h1, h8, r1, r8;
  tbb::task_arena(1).execute([&] {
    h1 = find_best_split_histograms(set, slots, cands, node.binned, nullptr, sp, {});
    r1 = find_best_split_rows(node.binned, node.grad, node.hess, node.rows, cands, sp, sg, sh);
  });
  tbb::task_arena(8).execute([&] {
    h8 = find_best_split_histograms(set, slots, cands, node.binned, nullptr, sp, {});
    r8 = find_best_split_rows(node.binned, node.grad, node.hess, node.rows, cands, sp, sg, sh);
  });
  expect_same_candidate(h1, r1, "rows vs histograms");
  expect_same_candidate(h1, h8, "histograms, 1 vs 8 threads");
  expect_same_candidate(r1, r8, "rows, 1 vs 8 threads");
  EXPECT_GT(h1.gain, 0.0);
}

TEST(NodeSearch, EmptyListsMissingSlotsAndWeights) {
  const Node node = make_node(600, 6, 0.0, 4);
  const std::vector<std::uint64_t> slots = {0, 1, 3};
  const NodeHistograms set = histograms_for(node, slots);
  const NodeSearchParams sp = params_for(node);
  const SplitCandidate none = find_best_split_histograms(set, slots, {}, node.binned, nullptr, sp, {});
  EXPECT_EQ(none.gain, -kInf);
  EXPECT_EQ(none.feature, 0u);
  // Feature 2 has no slot in this set and is skipped, so feature 0 wins.
  const std::vector<std::uint64_t> cands = {2, 0, 1};
  EXPECT_EQ(find_best_split_histograms(set, slots, cands, node.binned, nullptr, sp, {}).feature, 0u);

  const double g0 = find_best_split_histograms(set, slots, std::vector<std::uint64_t>{0}, node.binned, nullptr, sp, {}).gain;
  const double g1 = find_best_split_histograms(set, slots, std::vector<std::uint64_t>{1}, node.binned, nullptr, sp, {}).gain;
  ASSERT_GT(g0, g1);
  ASSERT_GT(g1, 0.0);
  // Weight feature 1 enough to win; the stored gain stays unweighted.
  const std::vector<double> weights = {1.0, 2.0 * g0 / g1};
  const SplitCandidate w = find_best_split_histograms(set, slots, cands, node.binned, nullptr, sp, weights);
  EXPECT_EQ(w.feature, 1u);
  EXPECT_EQ(w.gain, g1);
  // A zero weight still lets the first candidate with a finite weighted gain be kept.
  const std::vector<double> zero = {0.0};
  const SplitCandidate z =
      find_best_split_histograms(set, slots, std::vector<std::uint64_t>{0}, node.binned, nullptr, sp, zero);
  EXPECT_EQ(z.feature, 0u);
  EXPECT_EQ(z.gain, g0);
}

}  // namespace
}  // namespace quorvel
