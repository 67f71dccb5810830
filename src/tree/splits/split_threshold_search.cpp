// Threshold splits of a numeric feature: a scan over the bins in order, each boundary tried
// with the missing rows on either side.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/numeric.h"
#include "tree/splits/split_gain.h"
#include "tree/splits/split_threshold_search.h"

namespace quorvel {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMaxFinite = std::numeric_limits<double>::max();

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

// The unregularised numeric scan, one candidate at a time: no missing rows, no jitter, no penalties.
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

// The plain-gain scan, in passes over the whole feature rather than candidate by candidate, with
// the same bits and the same winner as the straightforward scan:
//  1. the running sums in bin order;
//  2. per missing side, every candidate's gain and whether it is admissible, in loops without
//     branches or calls that the compiler vectorises (the same IEEE operations per lane);
//  3. per side, the admissible candidates packed in bin order: each one's score comes from its
//     successor's gain, so the scores are worked out in one more vectorised loop;
//  4. the winner: the highest score, ties to the candidate whose score the straightforward scan
//     settles first (at its successor's bin, the missing-left side before the missing-right one;
//     the last of each side at the end, missing-left first).
// Whether a gain is positive flips from bin to bin on a feature without signal, so candidate-by-
// candidate scoring mispredicts its branches; here only the running maximum branches.

// What the gains are worked out from: the missing rows' sums, the present rows' totals, the
// regularisers, the parent's term and the hessian floor.
struct GainTerms {
  double gm, hm, gn, hn, lambda, parent, gamma, penalty, mch;
};

enum class Side { missing_left, missing_right, no_missing };

// The gains of one missing side and whether each candidate is admissible (1) or not (0: an empty
// bin, a side below the hessian floor, or a gain that is not finite), from the running sums.
// kNoMissing is the histogram route's shortcut: the left sums taken as they are, no penalty, and
// the left side alone checked against the floor (the right side stops the scan instead).
template <Side kSide>
[[gnu::always_inline]] inline void side_gains(const double* cum_g, const double* cum_h, const double* bh,
                                              std::uint64_t n, const GainTerms& t, double* gain, double* ok) {
  for (std::uint64_t k = 0; k < n; ++k) {
    double lg, lh, rg, rh;
    if constexpr (kSide == Side::missing_left) {
      lg = cum_g[k] + t.gm, lh = cum_h[k] + t.hm, rg = t.gn - cum_g[k], rh = t.hn - cum_h[k];
    } else {
      lg = cum_g[k], lh = cum_h[k], rg = t.gn - cum_g[k], rh = t.hn - cum_h[k];
      if constexpr (kSide == Side::missing_right) rg = rg + t.gm, rh = rh + t.hm;
    }
    const double split = newton_term(lg, lh, t.lambda, 0.0) + newton_term(rg, rh, t.lambda, 0.0);
    if constexpr (kSide == Side::no_missing) {
      const double g = 0.5 * (split - t.parent) - t.gamma;
      gain[k] = g;
      ok[k] = (bh[k] != 0.0) & !(lh < t.mch) & (std::fabs(g) <= kMaxFinite) ? 1.0 : 0.0;
    } else {
      const double g = 0.5 * (split - t.parent) - t.gamma - t.penalty;
      gain[k] = g;
      ok[k] = (bh[k] != 0.0) & (lh >= t.mch) & (rh >= t.mch) & (std::fabs(g) <= kMaxFinite) ? 1.0 : 0.0;
    }
  }
}

// On x86-64 the gain loops are also built for AVX and picked by the processor at load time. Each
// width does the same IEEE operations per lane (no contraction), so every clone gives the same bits.
#if defined(__x86_64__) && defined(__GLIBC__)
#define QV_SCAN_CLONES __attribute__((target_clones("avx", "default")))
#else
#define QV_SCAN_CLONES
#endif

QV_SCAN_CLONES void side_gains_missing_left(const double* cum_g, const double* cum_h, const double* bh, std::uint64_t n,
                                            const GainTerms& t, double* gain, double* ok) {
  side_gains<Side::missing_left>(cum_g, cum_h, bh, n, t, gain, ok);
}
QV_SCAN_CLONES void side_gains_missing_right(const double* cum_g, const double* cum_h, const double* bh,
                                             std::uint64_t n, const GainTerms& t, double* gain, double* ok) {
  side_gains<Side::missing_right>(cum_g, cum_h, bh, n, t, gain, ok);
}
QV_SCAN_CLONES void side_gains_plain(const double* cum_g, const double* cum_h, const double* bh, std::uint64_t n,
                                     const GainTerms& t, double* gain, double* ok) {
  side_gains<Side::no_missing>(cum_g, cum_h, bh, n, t, gain, ok);
}

// The sequence score of gain a from its successor's gain g (ThresholdSequence's arithmetic), for
// a double or a vector of them: the selects are written on whole values, so a vector takes no
// branch. Every operation is the scalar one per lane, so the same bits.
template <class T>
[[gnu::always_inline]] inline T sequence_score(T a, T g) {
  const T lower = 0.75 * a;
  const T both = lower + 0.25 * (g < a ? g : a);  // std::min(a, g)
  const T next = g > 0.0 ? both : lower;
  return a <= 0.0 ? a : next;
}

using Doubles2 = double __attribute__((vector_size(16)));

// The sequence scores of n packed gains q: from the successor's gain, the last one alone.
void sequence_scores(const double* q, std::uint64_t n, double* score) {
  std::uint64_t j = 0;
  for (; j + 2 < n; j += 2) {
    Doubles2 a, g;
    std::memcpy(&a, q + j, sizeof a);
    std::memcpy(&g, q + j + 1, sizeof g);
    const Doubles2 s = sequence_score(a, g);
    std::memcpy(score + j, &s, sizeof s);
  }
  for (; j + 1 < n; ++j) score[j] = sequence_score(q[j], q[j + 1]);
  if (n > 0) score[n - 1] = q[n - 1] <= 0.0 ? q[n - 1] : 0.92 * q[n - 1];
}

// The working arrays of one feature's scan: on the stack up to the usual bin count (a scan
// is short, so reaching thread-local storage would cost more than it saves), on the heap beyond.
class ScanScratch {
 public:
  static constexpr std::uint64_t kOnStack = 256;
  explicit ScanScratch(std::uint64_t n) {
    double* base = stack_;
    at = stack_at_;
    std::uint64_t cap = kOnStack;
    if (n > kOnStack) {
      heap_.resize(6 * n);
      heap_at_.resize(n);
      base = heap_.data();
      at = heap_at_.data();
      cap = n;
    }
    cum_g = base, cum_h = base + cap, gain = base + 2 * cap, ok = base + 3 * cap;
    packed = base + 4 * cap, score = base + 5 * cap;
  }
  ScanScratch(const ScanScratch&) = delete;
  ScanScratch& operator=(const ScanScratch&) = delete;

  double *cum_g, *cum_h, *gain, *ok, *packed, *score;
  std::uint32_t* at;

 private:
  double stack_[6 * kOnStack];
  std::uint32_t stack_at_[kOnStack];
  std::vector<double> heap_;
  std::vector<std::uint32_t> heap_at_;
};

// One side's best: its highest score and the bin of the candidate that first reaches it, with
// the bin at which that score settles (kSettledLast for the side's last candidate).
constexpr std::uint64_t kSettledLast = std::numeric_limits<std::uint64_t>::max();
struct SideBest {
  double score = -kInf;
  std::uint32_t bin = 0;
  std::uint64_t settles_at = kSettledLast;
};

// Packs the admissible candidates of one side in bin order, scores them and finds the side's
// first highest score.
SideBest best_of_side(const double* gain, const double* ok, std::uint64_t n, ScanScratch& w) {
  double* q = w.packed;
  std::uint32_t* at = w.at;
  std::uint64_t m = 0;
  for (std::uint64_t k = 0; k < n; ++k) {
    q[m] = gain[k];
    at[m] = static_cast<std::uint32_t>(k);
    m += ok[k] != 0.0 ? 1 : 0;
  }
  SideBest side;
  if (m == 0) return side;
  double* score = w.score;
  sequence_scores(q, m, score);
  std::uint64_t first = 0;
  double top = score[0];
  for (std::uint64_t j = 1; j < m; ++j)
    if (score[j] > top) top = score[j], first = j;
  side.score = top;
  side.bin = at[first];
  side.settles_at = first + 1 < m ? at[first + 1] : kSettledLast;
  return side;
}

template <bool kNoMissing>
NumericBest passes_plain_scan(const FeatureBinSums& bins, const FeatureSearchParams& p, std::int8_t monotone,
                              bool offer_right, const PlainGain& gain) {
  const double gm = bins.missing_grad, hm = bins.missing_hess;
  const double gn = p.grad_sum - gm, hn = p.hess_sum - hm;
  const double mch = p.min_child_hess, lambda = p.lambda_reg;
  const GainTerms terms{gm, hm, gn, hn, lambda, gain.parent, gain.gamma, gain.missing_penalty, mch};
  const double* gb = bins.grad.data();
  const double* hb = bins.hess.data();
  NumericBest best;
  if (bins.bin_count < 2) return best;
  std::uint64_t n = bins.bin_count - 1;  // thresholds 0 .. B - 2
  ScanScratch w(n);
  double* cum_g = w.cum_g;
  double* cum_h = w.cum_h;
  double yg = 0.0, yh = 0.0;
  for (std::uint64_t k = 0; k < n; ++k) {
    yg += gb[k];
    yh += hb[k];
    cum_g[k] = yg;
    cum_h[k] = yh;
  }
  if constexpr (kNoMissing) {
    // The straightforward scan stops at the first populated bin whose right side is below the floor.
    for (std::uint64_t k = 0; k < n; ++k)
      if (hb[k] != 0.0 && hn - cum_h[k] < mch) {
        n = k;
        break;
      }
  }
  // The winner over both sides: the higher score, ties to the one settled first.
  const auto take = [&](const SideBest& side, bool missing_left) {
    if (!(side.score > best.score)) return;
    const double lg = cum_g[side.bin], lh = cum_h[side.bin];
    const bool shifted = !kNoMissing && missing_left;
    best = {side.score, static_cast<std::uint16_t>(side.bin), missing_left, shifted ? lg + gm : lg,
            shifted ? lh + hm : lh};
  };
  const auto monotone_filter = [&](double* ok, bool missing_left) {
    if (monotone == 0) return;
    for (std::uint64_t k = 0; k < n; ++k) {
      if (ok[k] == 0.0) continue;
      const bool fits = missing_left ? monotone_ok(monotone, cum_g[k] + gm, cum_h[k] + hm, gn - cum_g[k],
                                                   hn - cum_h[k], lambda)
                                     : monotone_ok(monotone, cum_g[k], cum_h[k], gn - cum_g[k] + gm,
                                                   hn - cum_h[k] + hm, lambda);
      if (!fits) ok[k] = 0.0;
    }
  };
  double* g = w.gain;
  double* ok = w.ok;
  if constexpr (kNoMissing) {
    side_gains_plain(cum_g, cum_h, hb, n, terms, g, ok);
    take(best_of_side(g, ok, n, w), true);
    return best;
  } else {
    side_gains_missing_left(cum_g, cum_h, hb, n, terms, g, ok);
    monotone_filter(ok, true);
    const SideBest left = best_of_side(g, ok, n, w);
    if (!offer_right) {
      take(left, true);
      return best;
    }
    side_gains_missing_right(cum_g, cum_h, hb, n, terms, g, ok);
    monotone_filter(ok, false);
    const SideBest right = best_of_side(g, ok, n, w);
    // On equal scores the missing-left candidate settles first at the same bin or at the end.
    const bool left_first = left.score > right.score ||
                            (left.score == right.score && left.settles_at <= right.settles_at);
    if (left_first) {
      take(left, true);
      take(right, false);
    } else {
      take(right, false);
      take(left, true);
    }
    return best;
  }
}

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

// A feature the plain shortcut does not cover: the plain gain in passes (kPasses) or stepwise,
// the scorer's full gain stepwise.
template <bool kPasses>
NumericBest numeric_scan(const SplitSettings& s, const FeatureBinSums& bins, const FeatureSearchParams& p,
                         std::int8_t monotone, BinSource source, const CandidateScorer& scorer, std::uint64_t key) {
  if (plain_gain_applies(scorer, s.split_pessimism)) {
    const FeatureSearchParams& q = scorer.p;
    const double parent = newton_term(q.grad_sum, q.hess_sum, q.lambda_reg, 0.0);
    const PlainGain gain{parent, q.lambda_reg, q.gamma, scorer.missing_penalty};
    if constexpr (kPasses) {
      const bool offer_right = source == BinSource::rows || bins.missing_grad != 0.0 || bins.missing_hess != 0.0;
      return passes_plain_scan<false>(bins, p, monotone, offer_right, gain);
    } else {
      return numeric_scan(bins, p, monotone, source, key, gain);
    }
  }
  const Shrink shrink{s.split_pessimism, saturating_mul(std::max<std::uint64_t>(1, s.n_features), bins.bin_count - 1),
                      s.label_noise_unit};
  return numeric_scan(bins, p, monotone, source, key, ScorerGain{scorer, shrink, bins.bin_count - 1});
}

template <bool kPasses>
SplitCandidate threshold_search(const KindSearch& s) {
  if (s.source == BinSource::histogram && plain_shortcut_applies(s.settings, s.bins, s.p, s.monotone)) {
    if constexpr (kPasses) {
      const FeatureSearchParams& p = s.p;
      const PlainGain gain{newton_term(p.grad_sum, p.hess_sum, p.lambda_reg, 0.0), p.lambda_reg, p.gamma, 0.0};
      return numeric_result(s.bins.feature, passes_plain_scan<true>(s.bins, p, 0, false, gain));
    } else {
      return numeric_result(s.bins.feature, plain_numeric_scan(s.bins, s.p));
    }
  }
  return numeric_result(s.bins.feature,
                        numeric_scan<kPasses>(s.settings, s.bins, s.p, s.monotone, s.source, s.scorer, s.key));
}

}  // namespace

// Below this many bins the passes' set-up costs more than the stepwise scan's branches.
constexpr std::uint64_t kPassesFromBins = 32;

SplitCandidate search_threshold(const KindSearch& s) {
  return s.bins.bin_count >= kPassesFromBins ? threshold_search<true>(s) : threshold_search<false>(s);
}

SplitCandidate search_threshold_in_passes(const KindSearch& s) { return threshold_search<true>(s); }

SplitCandidate search_threshold_stepwise(const KindSearch& s) { return threshold_search<false>(s); }

}  // namespace quorvel
