#include "tree/splits/split_search_feature.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "platform/failure.h"
#include "platform/numeric.h"
#include "tree/binning/binned_data.h"
#include "tree/histograms/histogram.h"
#include "tree/histograms/histogram_kernels.h"

namespace quorvel {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Shrink {
  double strength;
  std::uint64_t count;
};

// Scores candidates of one feature: Newton gain, variance term, shrinks, contrast penalty,
// missing-mass penalty, then the jitter.
struct CandidateScorer {
  const SplitSettings& settings;
  const FeatureSearchParams& p;
  std::uint64_t feature;
  double missing_penalty;

  double gain(double gl, double hl, double gr, double hr, std::uint64_t n_cuts, const Shrink* shrinks,
              std::size_t n_shrinks, std::uint64_t key) const {
    const double g_node = p.grad_sum, h_node = p.hess_sum, lambda = p.lambda_reg;
    double g = newton_split_gain(gl, hl, gr, hr, g_node, h_node, lambda, p.gamma, p.l1_reg);
    g = apply_variance_term(g, hl, hr, h_node, lambda, p.gain_penalty);
    for (std::size_t s = 0; s < n_shrinks; ++s)
      g = pessimism_shrink(g, hl, hr, h_node, lambda, shrinks[s].strength, shrinks[s].count);
    g = apply_split_contrast_penalty(settings, feature, g, gl, hl, gr, hr, lambda, p.l1_reg, n_cuts);
    g -= missing_penalty;
    if (p.noise > 0.0 && g > 0.0) g *= 1.0 + p.noise * gain_noise_unit(key);
    return g;
  }
};

bool monotone_ok(std::int8_t c, double gl, double hl, double gr, double hr, double lambda) {
  if (c == 0) return true;
  const double wl = -gl / (hl + lambda), wr = -gr / (hr + lambda);
  return c > 0 ? wr >= wl : wl >= wr;
}

// The threshold scan keeps, per missing side, one pending candidate: its score is settled when
// the next finite candidate of the same side arrives (0.75 of its gain plus 0.25 of the smaller
// of the two), or at the end (0.92 of its gain). A lone spike between weak neighbours scores less.
struct NumericBest {
  double score = -kInf;
  std::uint16_t threshold = 0;
  bool missing_left = true;
  double left_grad = kNaN, left_hess = kNaN;
};

struct Pending {
  bool has = false;
  double gain = 0.0;
  std::uint16_t threshold = 0;
  double left_grad = 0.0, left_hess = 0.0;
};

struct ThresholdSequence {
  Pending pending;
  bool missing_left;

  void offer(NumericBest& best, double g, std::uint16_t threshold, double lg, double lh) {
    if (!std::isfinite(g)) return;
    if (pending.has) {
      const double q = pending.gain;
      const double score = q <= 0.0 ? q : (g > 0.0 ? 0.75 * q + 0.25 * std::min(q, g) : 0.75 * q);
      keep(best, score);
    }
    pending = {true, g, threshold, lg, lh};
  }
  void settle(NumericBest& best) {
    if (!pending.has) return;
    const double q = pending.gain;
    keep(best, q <= 0.0 ? q : 0.92 * q);
    pending.has = false;
  }
  void keep(NumericBest& best, double score) const {
    if (std::isfinite(score) && score > best.score)
      best = {score, pending.threshold, missing_left, pending.left_grad, pending.left_hess};
  }
};

SplitCandidate empty_candidate(std::uint64_t feature) {
  SplitCandidate c;
  c.feature = feature;
  return c;
}

SplitCandidate numeric_result(std::uint64_t feature, const NumericBest& best) {
  SplitCandidate c = empty_candidate(feature);
  c.gain = best.score;
  c.threshold_bin = best.threshold;
  c.missing_goes_left = best.missing_left;
  c.left_grad_sum = best.left_grad;
  c.left_hess_sum = best.left_hess;
  return c;
}

bool plain_shortcut_applies(const SplitSettings& s, const FeatureBinSums& bins, const FeatureSearchParams& p,
                            std::int8_t monotone) {
  return bins.missing_grad == 0.0 && bins.missing_hess == 0.0 && p.l1_reg == 0.0 && p.noise <= 0.0 &&
         p.gain_penalty <= 0.0 && monotone == 0 && !p.interval_switch && s.split_pessimism <= 0.0 &&
         s.split_contrast_penalty <= 0.0 && s.cat_audit_strength <= 0.0;
}

// The unregularised numeric scan: no missing rows, no jitter, no penalties.
NumericBest plain_numeric_scan(const FeatureBinSums& bins, const FeatureSearchParams& p) {
  const double g_node = p.grad_sum, h_node = p.hess_sum, lambda = p.lambda_reg, mch = p.min_child_hess;
  const double parent = g_node * g_node / (h_node + lambda);
  const double* gb = bins.grad.data();
  const double* hb = bins.hess.data();
  NumericBest best;
  ThresholdSequence seq{{}, true};
  double yg = 0.0, yh = 0.0;
  const std::uint64_t last = bins.bin_count - 1;
  for (std::uint64_t i = 0; i < last; ++i) {
    yg += gb[i];
    yh += hb[i];
    if (hb[i] == 0.0) continue;
    const double hr = h_node - yh;
    if (hr < mch) break;
    if (yh < mch) continue;
    const double gr = g_node - yg;
    const double g = 0.5 * (yg * yg / (yh + lambda) + gr * gr / (hr + lambda) - parent) - p.gamma;
    seq.offer(best, g, static_cast<std::uint16_t>(i), yg, yh);
  }
  seq.settle(best);
  return best;
}

NumericBest numeric_scan(const SplitSettings& s, const FeatureBinSums& bins, const FeatureSearchParams& p,
                         std::int8_t monotone, BinSource source, const CandidateScorer& scorer, std::uint64_t key) {
  const double gm = bins.missing_grad, hm = bins.missing_hess;
  const double gn = p.grad_sum - gm, hn = p.hess_sum - hm;
  const double mch = p.min_child_hess, lambda = p.lambda_reg;
  const std::uint64_t b = bins.bin_count;
  const Shrink shrink{s.split_pessimism, saturating_mul(std::max<std::uint64_t>(1, s.n_features), b - 1)};
  const bool offer_right = source == BinSource::rows || gm != 0.0 || hm != 0.0;
  const double* gb = bins.grad.data();
  const double* hb = bins.hess.data();
  NumericBest best;
  ThresholdSequence left_seq{{}, true}, right_seq{{}, false};
  double yg = 0.0, yh = 0.0;
  for (std::uint64_t i = 0; i + 1 < b; ++i) {
    yg += gb[i];
    yh += hb[i];
    if (hb[i] == 0.0) continue;
    const auto thr = static_cast<std::uint16_t>(i);
    {
      const double gl = yg + gm, hl = yh + hm, gr = gn - yg, hr = hn - yh;
      if (hl >= mch && hr >= mch && monotone_ok(monotone, gl, hl, gr, hr, lambda))
        left_seq.offer(best, scorer.gain(gl, hl, gr, hr, b - 1, &shrink, 1, key + 2 * i), thr, gl, hl);
    }
    if (offer_right) {
      const double gl = yg, hl = yh, gr = gn - yg + gm, hr = hn - yh + hm;
      if (hl >= mch && hr >= mch && monotone_ok(monotone, gl, hl, gr, hr, lambda))
        right_seq.offer(best, scorer.gain(gl, hl, gr, hr, b - 1, &shrink, 1, key + 2 * i + 1), thr, gl, hl);
    }
  }
  left_seq.settle(best);
  right_seq.settle(best);
  return best;
}

SplitCandidate categorical_scan(const SplitSettings& s, const FeatureBinSums& bins, const FeatureSearchParams& p,
                                const CandidateScorer& scorer, std::uint64_t key) {
  const double gm = bins.missing_grad, hm = bins.missing_hess;
  const double gn = p.grad_sum - gm, hn = p.hess_sum - hm;
  const double mch = p.min_child_hess;
  std::vector<CategoryStat> stats;
  for (std::uint64_t c = 0; c < bins.bin_count; ++c)
    if (bins.hess[c] > 0.0) stats.push_back({c, bins.grad[c], bins.hess[c]});
  SplitCandidate result = empty_candidate(bins.feature);
  if (stats.size() < 2) return result;

  const double prior = hn > 1e-10 ? gn / hn : 0.0;
  const auto orderings = build_category_orderings(stats, prior, p.cat_smooth, s.cat_prototype_bins);
  double best_gain = -kInf;
  std::size_t best_order = 0, best_pos = 0;
  bool best_left = true;
  double best_lg = kNaN, best_lh = kNaN;
  for (std::size_t o = 0; o < orderings.size(); ++o) {
    const auto& order = orderings[o];
    const std::vector<bool> mask = select_candidate_thresholds(order, s.cat_prototype_bins);
    std::uint64_t n_set = 0;
    for (bool m : mask) n_set += m ? 1 : 0;
    const std::uint64_t cuts = std::max<std::uint64_t>(1, n_set);
    const Shrink shrinks[2] = {
        {s.split_pessimism, saturating_mul(std::max<std::uint64_t>(1, s.n_features), cuts)},
        {s.cat_audit_strength, n_set}};
    double yg = 0.0, yh = 0.0;
    for (std::size_t pos = 0; pos + 1 < order.size(); ++pos) {
      yg += order[pos].grad_sum;
      yh += order[pos].hess_sum;
      if (!mask[pos]) continue;
      const std::uint64_t k = key + 2 * static_cast<std::uint64_t>(pos);
      {
        const double gl = yg + gm, hl = yh + hm, gr = gn - yg, hr = hn - yh;
        if (hl >= mch && hr >= mch) {
          const double g = scorer.gain(gl, hl, gr, hr, cuts, shrinks, 2, k);
          if (std::isfinite(g) && g > best_gain) {
            best_gain = g, best_order = o, best_pos = pos, best_left = true, best_lg = gl, best_lh = hl;
          }
        }
      }
      {
        const double gl = yg, hl = yh, gr = gn - yg + gm, hr = hn - yh + hm;
        if (hl >= mch && hr >= mch) {
          const double g = scorer.gain(gl, hl, gr, hr, cuts, shrinks, 2, k + 1);
          if (std::isfinite(g) && g > best_gain) {
            best_gain = g, best_order = o, best_pos = pos, best_left = false, best_lg = gl, best_lh = hl;
          }
        }
      }
    }
  }
  if (!(best_gain > -kInf)) return result;
  const auto& order = orderings[best_order];
  std::uint64_t max_cat = 0;
  for (std::size_t i = 0; i <= best_pos; ++i) max_cat = std::max(max_cat, order[i].category);
  std::vector<std::uint64_t> words(max_cat / 64 + 1, 0);
  for (std::size_t i = 0; i <= best_pos; ++i) words[order[i].category / 64] |= std::uint64_t{1} << (order[i].category % 64);
  result.gain = best_gain;
  result.kind = SplitKind::category_set;
  result.threshold_bin = 0;
  result.missing_goes_left = best_left;
  result.left_grad_sum = best_lg;
  result.left_hess_sum = best_lh;
  result.cat_left_mask = std::move(words);
  return result;
}

// Up to `take` positions of the largest finite scores, ties keeping the earlier position.
void set_top_positions(std::vector<bool>& mask, std::vector<std::pair<double, std::size_t>>& scored,
                       std::size_t take) {
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = 0; i < scored.size() && i < take; ++i) mask[scored[i].second] = true;
}

}  // namespace

std::uint64_t gain_noise_key(std::uint64_t node_seed, std::uint64_t feature) {
  return (node_seed * 0x9E3779B97F4A7C15ULL + feature) * 0x517CC1B727220A95ULL;
}

double gain_noise_unit(std::uint64_t z) {
  const std::uint64_t t = (z ^ (z >> 32)) * 0xBF58476D1CE4E5B9ULL;
  const std::uint64_t mixed = t ^ (t >> 32);
  return static_cast<double>(static_cast<std::int64_t>(mixed)) * 0x1p-63;
}

std::vector<bool> select_candidate_thresholds(std::span<const CategoryStat> stats, std::uint64_t limit) {
  const std::size_t n = stats.size();
  if (n < 2) return {};
  const std::uint64_t b = limit == 0 ? std::min<std::uint64_t>(n, 64) : limit == 1 ? 2 : std::min<std::uint64_t>(limit, n);
  std::vector<bool> mask(n - 1, true);
  if (n <= 32 || limit >= n) return mask;
  double w = 0.0;
  for (const CategoryStat& s : stats) w += s.hess_sum;
  if (!(w > 1e-12) || !std::isfinite(w)) return mask;

  std::fill(mask.begin(), mask.end(), false);
  // Hessian quantiles.
  double cum = 0.0;
  std::uint64_t level = 1;
  for (std::size_t p = 0; p + 1 < n; ++p) {
    cum += stats[p].hess_sum;
    while (level < b && cum >= static_cast<double>(level) * w / static_cast<double>(b)) {
      mask[p] = true;
      ++level;
    }
  }
  mask[0] = true;
  mask[n - 2] = true;
  // Strongest contrasts between neighbouring categories.
  auto mean = [&](std::size_t i) { return stats[i].grad_sum / (stats[i].hess_sum + 1e-12); };
  std::vector<std::pair<double, std::size_t>> scored;
  scored.reserve(n - 1);
  for (std::size_t p = 0; p + 1 < n; ++p) {
    const double hp = stats[p].hess_sum, hq = stats[p + 1].hess_sum;
    const double c = std::fabs(mean(p + 1) - mean(p)) * std::sqrt(std::fmax(0.0, hp * hq / (hp + hq + 1e-12)));
    if (std::isfinite(c)) scored.push_back({c, p});
  }
  const std::uint64_t k3 = b / 3 >= 3 ? b / 3 : 2;
  set_top_positions(mask, scored, std::min<std::uint64_t>({8, n - 1, k3}));
  // Best split scores of the prefixes.
  double g_total = 0.0;
  for (const CategoryStat& s : stats) g_total += s.grad_sum;
  scored.clear();
  double gl = 0.0, hl = 0.0;
  for (std::size_t p = 0; p + 1 < n; ++p) {
    gl += stats[p].grad_sum;
    hl += stats[p].hess_sum;
    if (!(hl > 1e-12) || !(w - hl > 1e-12)) continue;
    const double gr = g_total - gl;
    const double sc = gl * gl / (hl + 1e-12) + gr * gr / (w - hl + 1e-12) - g_total * g_total / (w + 1e-12);
    if (std::isfinite(sc)) scored.push_back({sc, p});
  }
  const std::uint64_t k4 = b / 4 >= 3 ? b / 4 : 2;
  set_top_positions(mask, scored, std::min<std::uint64_t>({6, n - 1, k4}));
  return mask;
}

SplitCandidate find_best_split_in_bins(const SplitSettings& settings, const FeatureBinSums& bins,
                                       const FeatureSearchParams& p, std::int8_t monotone, BinSource source) {
  const std::uint64_t b = bins.bin_count;
  if (b < 2) return empty_candidate(bins.feature);
  const std::uint64_t needed = bins.categorical ? b : b - 1;
  if (bins.grad.size() < needed || bins.hess.size() < needed) fail("histogram slot shorter than the feature's bins");

  if (!bins.categorical && source == BinSource::histogram && plain_shortcut_applies(settings, bins, p, monotone))
    return numeric_result(bins.feature, plain_numeric_scan(bins, p));

  const CandidateScorer scorer{settings, p, bins.feature, missing_mass_penalty(p.hess_sum, bins.missing_hess)};
  const std::uint64_t key = gain_noise_key(p.node_seed, bins.feature);
  if (bins.categorical) return categorical_scan(settings, bins, p, scorer, key);

  SplitCandidate best = numeric_result(bins.feature, numeric_scan(settings, bins, p, monotone, source, scorer, key));
  if (p.interval_switch && monotone == 0) {
    // Bin-interval splits plug in here: an interval candidate replaces the threshold split
    // when its gain exceeds max(threshold gain, 0) * 1.5 + 1e-12.
  }
  return best;
}

SplitCandidate find_best_split_for_feature_histograms(std::uint64_t feature, const BinnedData& binned,
                                                      std::span<const double> grad_bins,
                                                      std::span<const double> hess_bins, double missing_grad,
                                                      double missing_hess, const FeatureSearchParams& p,
                                                      std::int8_t monotone) {
  const FeatureBinSums bins{feature, feature_bin_count(binned, feature), static_cast<bool>(at(binned.is_categorical, feature)),
                         grad_bins, hess_bins, missing_grad, missing_hess};
  return find_best_split_in_bins(split_settings_of(binned), bins, p, monotone, BinSource::histogram);
}

SplitCandidate find_best_split_for_feature_rows(const BinnedData& binned, std::uint64_t feature,
                                                std::span<const double> grad, std::span<const double> hess,
                                                std::span<const std::uint32_t> rows, const FeatureSearchParams& p,
                                                std::span<double> scratch_grad, std::span<double> scratch_hess,
                                                std::int8_t monotone) {
  const std::uint64_t b = feature_bin_count(binned, feature);
  if (b < 2) return empty_candidate(feature);
  const bool categorical = at(binned.is_categorical, feature);
  if (scratch_grad.size() < b || scratch_hess.size() < b) fail("scratch histogram shorter than the feature's bins");
  const std::uint64_t begin = saturating_mul(feature, binned.n_rows);
  if (begin > binned.bin_indices.size() || binned.bin_indices.size() - begin < binned.n_rows)
    fail("feature column outside the bin matrix");
  const std::span<const std::uint16_t> column(binned.bin_indices.data() + begin, binned.n_rows);
  std::span<double> gs = scratch_grad.first(b), hs = scratch_hess.first(b);
  std::fill(gs.begin(), gs.end(), 0.0);
  std::fill(hs.begin(), hs.end(), 0.0);
  GradHessSum missing;
  const bool may_miss = feature >= binned.feature_has_missing.size() || binned.feature_has_missing[feature];
  if (may_miss)
    missing = accumulate_bins_with_missing(column, rows, grad, hess, gs, hs, {});
  else
    accumulate_bins(column, rows, grad, hess, gs, hs);
  const FeatureBinSums bins{feature, b, categorical, gs, hs, missing.grad, missing.hess};
  return find_best_split_in_bins(split_settings_of(binned), bins, p, monotone, BinSource::rows);
}

}  // namespace quorvel
