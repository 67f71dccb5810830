// Threshold splits of a numeric feature: a scan over the bins in order, each boundary tried
// with the missing rows on either side.
#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/numeric.h"
#include "tree/splits/split_gain.h"
#include "tree/splits/split_kind_search.h"

namespace quorvel {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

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
  const double parent = newton_term(g_node, h_node, lambda, 0.0);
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
    const double g = 0.5 * (newton_term(yg, yh, lambda, 0.0) + newton_term(gr, hr, lambda, 0.0) - parent) - p.gamma;
    seq.offer(best, g, static_cast<std::uint16_t>(i), yg, yh);
  }
  seq.settle(best);
  return best;
}

// The scorer's gain when none of its extra terms applies (no L1, variance term, shrink, contrast
// penalty or jitter): the Newton gain less the missing-mass penalty, inlined with the parent's
// term computed once. Each value is the same arithmetic as CandidateScorer::gain, so the same bits.
struct PlainGain {
  double parent, lambda, gamma, missing_penalty;
  double operator()(double gl, double hl, double gr, double hr, std::uint64_t) const {
    return 0.5 * (newton_term(gl, hl, lambda, 0.0) + newton_term(gr, hr, lambda, 0.0) - parent) - gamma -
           missing_penalty;
  }
};

struct ScorerGain {
  const CandidateScorer& scorer;
  const Shrink& shrink;
  std::uint64_t cuts;
  double operator()(double gl, double hl, double gr, double hr, std::uint64_t key) const {
    return scorer.gain(gl, hl, gr, hr, cuts, &shrink, 1, key);
  }
};

bool plain_gain_applies(const CandidateScorer& c, double split_pessimism) {
  return !(c.p.l1_reg > 0.0) && !(c.p.noise > 0.0) && !(c.p.gain_penalty > 0.0) && !(split_pessimism > 0.0) &&
         c.settings.split_contrast_penalty <= 0.0;
}

template <class Gain>
NumericBest numeric_scan(const FeatureBinSums& bins, const FeatureSearchParams& p, std::int8_t monotone,
                         BinSource source, std::uint64_t key, const Gain& gain) {
  const double gm = bins.missing_grad, hm = bins.missing_hess;
  const double gn = p.grad_sum - gm, hn = p.hess_sum - hm;
  const double mch = p.min_child_hess, lambda = p.lambda_reg;
  const std::uint64_t b = bins.bin_count;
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
        left_seq.offer(best, gain(gl, hl, gr, hr, key + 2 * i), thr, gl, hl);
    }
    if (offer_right) {
      const double gl = yg, hl = yh, gr = gn - yg + gm, hr = hn - yh + hm;
      if (hl >= mch && hr >= mch && monotone_ok(monotone, gl, hl, gr, hr, lambda))
        right_seq.offer(best, gain(gl, hl, gr, hr, key + 2 * i + 1), thr, gl, hl);
    }
  }
  left_seq.settle(best);
  right_seq.settle(best);
  return best;
}

NumericBest numeric_scan(const SplitSettings& s, const FeatureBinSums& bins, const FeatureSearchParams& p,
                         std::int8_t monotone, BinSource source, const CandidateScorer& scorer, std::uint64_t key) {
  if (plain_gain_applies(scorer, s.split_pessimism)) {
    const FeatureSearchParams& q = scorer.p;
    const double parent = newton_term(q.grad_sum, q.hess_sum, q.lambda_reg, 0.0);
    return numeric_scan(bins, p, monotone, source, key, PlainGain{parent, q.lambda_reg, q.gamma, scorer.missing_penalty});
  }
  const Shrink shrink{s.split_pessimism, saturating_mul(std::max<std::uint64_t>(1, s.n_features), bins.bin_count - 1)};
  return numeric_scan(bins, p, monotone, source, key, ScorerGain{scorer, shrink, bins.bin_count - 1});
}

}  // namespace

SplitCandidate search_threshold(const KindSearch& s) {
  if (s.source == BinSource::histogram && plain_shortcut_applies(s.settings, s.bins, s.p, s.monotone))
    return numeric_result(s.bins.feature, plain_numeric_scan(s.bins, s.p));
  return numeric_result(s.bins.feature, numeric_scan(s.settings, s.bins, s.p, s.monotone, s.source, s.scorer, s.key));
}

}  // namespace quorvel
