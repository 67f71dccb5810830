#include "model/run/objectives.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "model/model_record.h"
#include "platform/failure.h"
#include "platform/numeric.h"
#include "platform/parallel.h"
#include "platform/random.h"

namespace quorvel {
namespace {

constexpr std::size_t kParallelRows = 4096;
constexpr std::size_t kRowChunk = 1024;
constexpr double kMinHess = 1e-16;
// Up to this many (positive, negative) pairs the all-pairs rank terms are summed pair by pair.
constexpr std::uint64_t kExactRankPairs = 65536;

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }
double sigmoid_clamped(double x) { return x > 50.0 ? 1.0 : 1.0 / (1.0 + std::exp(-std::max(x, -50.0))); }

double median_of(std::vector<double>& v) {
  const std::size_t n = v.size();
  std::sort(v.begin(), v.end());
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

double focal_weight(double base, double gamma, bool positive, double p) {
  if (!(gamma > 0.0)) return base;
  const double q = positive ? 1.0 - p : p;
  return base * std::pow(2.0 * std::min(std::max(q, 0.0), 1.0), gamma);
}

// With one class only there is no pair: each row of positive weight takes the logistic terms of
// its own label, a row of weight 0 an exact +0.
template <class WeightOf>
void one_class_rank_terms(std::span<const double> y, const std::vector<double>& pred, std::vector<double>& grad,
                          std::vector<double>& hess, const WeightOf& w_of) {
  for (std::size_t i = 0; i < y.size(); ++i) {
    if (!(w_of(i) > 0.0)) {
      grad[i] = 0.0;
      hess[i] = 0.0;
      continue;
    }
    const double p = sigmoid(pred[i]);
    grad[i] = p - y[i];
    hess[i] = std::max(p * (1.0 - p), kMinHess);
  }
}

// Pairwise gradient pg and hessian ph of -log sigmoid(T (s+ - s-)), averaged over the opposite
// class, over every (positive, negative) pair; each partner counts by its weight w (wp, wn: the
// classes' summed weights), so that with equal weights this is the plain average.
template <class Weight>
void exact_pair_terms(const std::vector<double>& pred, const std::vector<std::size_t>& pos,
                      const std::vector<std::size_t>& neg, double wp, double wn, double t, Weight w_of,
                      std::vector<double>& pg, std::vector<double>& ph) {
  for (const std::size_t i : pos) {
    const double wi = w_of(i);
    double a = 0.0, b = 0.0;
    for (const std::size_t j : neg) {
      const double wj = w_of(j);
      const double o = sigmoid_clamped((pred[i] - pred[j]) * t);
      const double w = std::max(o * (1.0 - o), kMinHess);
      pg[j] += wi * (1.0 - o);
      ph[j] += wi * w;
      a += wj * (o - 1.0);
      b += wj * w;
    }
    pg[i] = a * t / wn;
    ph[i] = std::max(b * t * t / wn, kMinHess);
  }
  for (const std::size_t j : neg) {
    pg[j] = pg[j] * t / wp;
    ph[j] = std::max(ph[j] * t * t / wp, kMinHess);
  }
}

// The span the pair histograms bin scores over: that of the finite scores `visit` hands over, held
// within 8 standard deviations of their mean; [-1, 1] without finite scores, mean +- 1 when they
// are all alike.
template <class Visit>
std::pair<double, double> pair_score_range(Visit visit) {
  double lo = std::numeric_limits<double>::infinity(), hi = -lo, sum = 0.0, sum2 = 0.0;
  std::size_t finite = 0;
  visit([&](double v) {
    if (!std::isfinite(v)) return;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
    sum += v;
    sum2 += v * v;
    ++finite;
  });
  if (finite == 0) {
    lo = -1.0;
    hi = 1.0;
  } else {
    const double m = sum / static_cast<double>(finite);
    const double sd = std::sqrt(std::max(sum2 / static_cast<double>(finite) - m * m, 0.0));
    if (std::isfinite(sd) && sd > 1e-12) {
      lo = std::max(lo, m - 8.0 * sd);
      hi = std::min(hi, m + 8.0 * sd);
    }
    if (!std::isfinite(lo) || !std::isfinite(hi) || hi <= lo + 1e-12) {
      lo = m - 1.0;
      hi = m + 1.0;
    }
  }
  return {lo, hi};
}

// The terms of exact_pair_terms from 256-bin score histograms of the two classes, linear in the
// rows: the scores of the positive-weight rows are binned over their range (held within 8 standard
// deviations of their mean), and a row takes the terms of its bin's centre against every bin of the
// other class. Bin centres lie a whole number of bin widths apart, so one table of the logistic over
// the 511 offsets serves every pair of bins. The binned terms keep the loss's invariance to a shift
// of every score: their weighted sum is 0.
template <class Weight>
void binned_pair_terms(const std::vector<double>& pred, const std::vector<std::size_t>& pos,
                       const std::vector<std::size_t>& neg, double wp, double wn, double t, Weight w_of,
                       std::vector<double>& pg, std::vector<double>& ph) {
  constexpr std::size_t kBins = 256;
  const auto [lo, hi] = pair_score_range([&](auto&& take) {
    for (const auto* rows : {&pos, &neg})
      for (const std::size_t i : *rows) take(pred[i]);
  });
  const double width = (hi - lo) / static_cast<double>(kBins - 1);
  const auto bin_of = [&](double v) -> std::size_t {
    if (std::isnan(v)) return kBins / 2;
    const double r = std::round((std::min(std::max(v, lo), hi) - lo) / width);
    return static_cast<std::size_t>(std::min(std::max(r, 0.0), static_cast<double>(kBins - 1)));
  };
  std::vector<double> pos_w(kBins, 0.0), neg_w(kBins, 0.0);
  for (const std::size_t i : pos) pos_w[bin_of(pred[i])] += w_of(i);
  for (const std::size_t j : neg) neg_w[bin_of(pred[j])] += w_of(j);
  // s[d + 255] = sigmoid(T d width), the chance a score d bins above another wins their pair.
  std::vector<double> s(2 * kBins - 1), v(2 * kBins - 1);
  for (std::size_t k = 0; k < s.size(); ++k) {
    const double d = (static_cast<double>(k) - static_cast<double>(kBins - 1)) * width;
    s[k] = sigmoid(d * t);
    v[k] = std::max(s[k] * (1.0 - s[k]), kMinHess);
  }
  std::vector<double> pos_g(kBins), pos_h(kBins), neg_g(kBins), neg_h(kBins);
  for (std::size_t b = 0; b < kBins; ++b) {
    double sn = 0.0, hn = 0.0, sp = 0.0, hp = 0.0;
    for (std::size_t q = 0; q < kBins; ++q) {
      const std::size_t k = b + (kBins - 1) - q;  // offset b - q
      if (neg_w[q] != 0.0) {
        sn += neg_w[q] * (1.0 - s[k]);
        hn += neg_w[q] * v[k];
      }
      if (pos_w[q] != 0.0) {
        sp += pos_w[q] * (1.0 - s[(2 * kBins - 2) - k]);
        hp += pos_w[q] * v[k];
      }
    }
    pos_g[b] = -sn * t / wn;
    pos_h[b] = std::max(hn * t * t / wn, kMinHess);
    neg_g[b] = sp * t / wp;
    neg_h[b] = std::max(hp * t * t / wp, kMinHess);
  }
  for (const std::size_t i : pos) {
    const std::size_t b = bin_of(pred[i]);
    pg[i] = pos_g[b];
    ph[i] = pos_h[b];
  }
  for (const std::size_t j : neg) {
    const std::size_t b = bin_of(pred[j]);
    pg[j] = neg_g[b];
    ph[j] = neg_h[b];
  }
}

void binary_gradients(const ObjectiveSettings& s, std::span<const double> y, const std::vector<double>& pred,
                      std::vector<double>& grad, std::vector<double>& hess, std::span<const double> weights) {
  const std::size_t n = y.size();
  const ClassWeights cw = binary_class_weights(s.class_weights);
  const double gamma = s.binary_focus_gamma, alpha = s.rank_mix_alpha;
  // The pairs weigh as their rows do; a row of weight 0 is in no pair.
  const auto w_of = [&](std::size_t i) { return weights.empty() ? 1.0 : clean_weight(weights[i]); };
  std::vector<std::size_t> pos, neg;
  double wp = 0.0, wn = 0.0;
  if (alpha > 0.0) {
    for (std::size_t i = 0; i < n; ++i) {
      const double w = w_of(i);
      if (!(w > 0.0)) continue;
      (y[i] > 0.5 ? pos : neg).push_back(i);
      (y[i] > 0.5 ? wp : wn) += w;
    }
  }
  if (!(alpha > 0.0) || pos.empty() || neg.empty()) {
    const RowGradients rows{Task::binary, cw, gamma, 0.0};
    parallel_chunks(
        n, kRowChunk,
        [&](std::size_t b, std::size_t e) { rows.fill(y.data(), pred.data(), grad.data(), hess.data(), b, e); },
        kParallelRows);
    return;
  }
  const double t = 1.0 / std::max(s.rank_pair_temperature, 0.05);
  std::vector<double> pg(n, 0.0), ph(n, 0.0);
  const std::uint64_t pairs = saturating_mul(pos.size(), neg.size());
  if (pairs <= 2000000) {
    exact_pair_terms(pred, pos, neg, wp, wn, t, w_of, pg, ph);
  } else {
    binned_pair_terms(pred, pos, neg, wp, wn, t, w_of, pg, ph);
  }
  // The averaged terms of a class weigh (wp + wn) / (2 w_class) each, as in rank_pair_gradients, so
  // that they are the derivatives of one loss, half the rows' weight times the mean pair loss: its
  // gradients weighed by the rows' weights sum to 0, and a shift of every score leaves it as it is. Averaged per
  // row alone, the rare class's pairs would weigh as much as the common class's and push every
  // score the same way, round after round, past anything the log-loss term could hold.
  const double fp = (wp + wn) / (2.0 * wp), fn = (wp + wn) / (2.0 * wn);
  // The pair term takes its largest curvature, T^2 / 4 (that of a tied pair), not its own: once a
  // row's pairs are separated their gradient and curvature fade together, so its own Newton step
  // would stay about 1 / T every round and push the scores apart without end, the pair loss
  // having no finite minimum. At the bound its steps fade with its gradient.
  const double pair_curvature = t * t / 4.0;
  for (std::size_t i = 0; i < n; ++i) {
    const bool positive = y[i] > 0.5;
    const double p = sigmoid_clamped(pred[i]);
    const double w = focal_weight(positive ? cw.w1 : cw.w0, gamma, positive, p);
    if (!(w_of(i) > 0.0)) {
      // Its own weight of 0 takes it out of the sums; an exact +0 leaves no trace of its label.
      grad[i] = 0.0;
      hess[i] = 0.0;
      continue;
    }
    const double f = positive ? fp : fn;
    grad[i] = (pg[i] * f * alpha + (p - y[i]) * (1.0 - alpha)) * w;
    hess[i] = w * std::max(pair_curvature * f * alpha + std::max(p * (1.0 - p), kMinHess) * (1.0 - alpha), kMinHess);
  }
}

void regression_gradients(const ObjectiveSettings& s, std::span<const double> y,
                          const std::vector<double>& pred, std::vector<double>& grad, std::vector<double>& hess) {
  const std::size_t n = y.size();
  double delta = s.huber_delta;
  if (delta < 0.0) delta = adaptive_huber_delta(y, pred);
  const RowGradients rows{Task::regression, {}, 0.0, delta};
  parallel_chunks(
      n, kRowChunk,
      [&](std::size_t b, std::size_t e) { rows.fill(y.data(), pred.data(), grad.data(), hess.data(), b, e); },
      kParallelRows);
}

}  // namespace

std::vector<std::size_t> rank_partners(std::span<const double> y, std::span<const double> weights) {
  const std::size_t n = y.size();
  check(weights.empty() || weights.size() >= n, "row weights shorter than the labels");
  // Each class's positive-weight rows, the running sums of their weights, and whether these are
  // all equal (then the slot alone names the row, as without weights).
  struct Class {
    std::vector<std::size_t> rows;
    std::vector<double> upto;
    bool equal = true;
  } pos, neg;
  const auto weight = [&](std::size_t i) { return weights.empty() ? 1.0 : clean_weight(weights[i]); };
  for (std::size_t i = 0; i < n; ++i) {
    const double w = weight(i);
    if (!(w > 0.0)) continue;
    Class& c = y[i] > 0.5 ? pos : neg;
    c.equal = c.equal && (c.rows.empty() || w == weight(c.rows.front()));
    c.rows.push_back(i);
    c.upto.push_back((c.upto.empty() ? 0.0 : c.upto.back()) + w);
  }
  if (pos.rows.empty() || neg.rows.empty()) return {};
  std::vector<std::size_t> partner(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!(weight(i) > 0.0)) {
      partner[i] = i;
      continue;
    }
    const Class& other = y[i] > 0.5 ? neg : pos;
    const std::size_t m = other.rows.size();
    const std::size_t q = static_cast<std::size_t>((static_cast<std::uint64_t>(i) * 0x9E3779B1ULL) % m);
    std::size_t k = q;
    if (!other.equal) {
      // A point in slot q of the summed weight, at a fraction of the slot hashed from the row:
      // uniform over the whole weight, so each row is drawn in proportion to its share.
      const double f = (static_cast<double>(splitmix64_mix(i) >> 11) + 0.5) * 0x1p-53;
      const double point = (static_cast<double>(q) + f) / static_cast<double>(m) * other.upto.back();
      k = static_cast<std::size_t>(std::upper_bound(other.upto.begin(), other.upto.end(), point) - other.upto.begin());
      k = std::min(k, m - 1);
    }
    partner[i] = other.rows[k];
  }
  return partner;
}

void rank_pair_gradients(std::span<const double> y, const std::vector<double>& pred, std::vector<double>& grad,
                         std::vector<double>& hess, std::span<const double> weights) {
  const std::size_t n = y.size();
  if (n == 0) return;
  if (pred.size() < n) fail_index(pred.size(), pred.size());
  if (grad.size() < n) fail_index(grad.size(), grad.size());
  if (hess.size() < n) fail_index(hess.size(), hess.size());
  check(weights.empty() || weights.size() >= n, "row weights shorter than the labels");
  const auto w_of = [&](std::size_t i) { return weights.empty() ? 1.0 : clean_weight(weights[i]); };
  std::vector<std::size_t> pos, neg;
  double wp = 0.0, wn = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = w_of(i);
    if (!(w > 0.0)) continue;
    (y[i] > 0.5 ? pos : neg).push_back(i);
    (y[i] > 0.5 ? wp : wn) += w;
  }
  if (pos.empty() || neg.empty() || !std::isfinite(wp + wn)) {
    // One class only: the loss is logistic per row, as in training.
    return one_class_rank_terms(y, pred, grad, hess, w_of);
  }
  // pg, ph: each row's derivatives averaged over the other class (weighted), as in the rank mix
  // of "binary"; the factor below turns them into the derivatives of one loss.
  std::vector<double> pg(n, 0.0), ph(n, 0.0);
  if (saturating_mul(pos.size(), neg.size()) <= kExactRankPairs) {
    exact_pair_terms(pred, pos, neg, wp, wn, 1.0, w_of, pg, ph);
  } else {
    binned_pair_terms(pred, pos, neg, wp, wn, 1.0, w_of, pg, ph);
  }
  const double fp = (wp + wn) / (2.0 * wp), fn = (wp + wn) / (2.0 * wn);
  for (std::size_t i = 0; i < n; ++i) {
    if (!(w_of(i) > 0.0)) {
      grad[i] = 0.0;
      hess[i] = 0.0;
      continue;
    }
    const double f = y[i] > 0.5 ? fp : fn;
    grad[i] = pg[i] * f;
    hess[i] = std::max(ph[i] * f, kMinHess);
  }
}

ClassWeights binary_class_weights(const std::vector<double>& class_weights) {
  ClassWeights cw;
  if (class_weights.size() >= 2) {
    auto clean = [](double w) { return (std::isfinite(w) && w > 0.0) ? w : 1.0; };
    cw.w0 = clean(class_weights[0]);
    cw.w1 = clean(class_weights[1]);
  }
  return cw;
}

double adaptive_huber_delta(std::span<const double> y, const std::vector<double>& pred) {
  const std::size_t m = std::min(pred.size(), y.size());
  const std::size_t k = std::max<std::size_t>((m + 16383) / 16384, 1);
  std::vector<double> r;
  r.reserve(std::min<std::size_t>(m, 16384));
  for (std::size_t i = 0; i < m; i += k) {
    const double v = pred[i] - y[i];
    if (std::isfinite(v)) r.push_back(v);
  }
  if (r.size() <= 3) return 0.0;
  const double med = median_of(r);
  for (auto& v : r) v = std::fabs(v - med);
  const double s = 1.4826 * median_of(r);
  return (std::isfinite(s) && s > 1e-12) ? 1.345 * s : 0.0;
}

namespace {

// On x86-64 the row loop below is also built for AVX2 and picked by the processor at load time;
// each width does the same IEEE operations per lane (no contraction), so every clone gives the
// same bits.
#if defined(__x86_64__) && defined(__GLIBC__)
#define QV_ROW_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QV_ROW_CLONES
#endif

// Binary rows without focal weighting, from e[i] = exp(-pred[i]): what sigmoid and the class
// weight make of it, in a loop without calls that the compiler vectorises.
QV_ROW_CLONES void binary_rows_from_exp(const double* y, const double* e, double w0, double w1, double* grad,
                                        double* hess, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const double p = 1.0 / (1.0 + e[i]);
    const double w = y[i] > 0.5 ? w1 : w0;
    grad[i] = (p - y[i]) * w;
    hess[i] = std::max(p * (1.0 - p), kMinHess) * w;
  }
}

}  // namespace

void RowGradients::fill(const double* y, const double* pred, double* grad, double* hess, std::size_t b,
                        std::size_t e) const {
  if (task == Task::binary && !(focus_gamma > 0.0)) {
    // The exponentials one block at a time, then the rest of the block's arithmetic vectorised.
    constexpr std::size_t kBlock = 512;
    double ex[kBlock];
    for (std::size_t lo = b; lo < e; lo += kBlock) {
      const std::size_t hi = std::min(e, lo + kBlock);
      for (std::size_t i = lo; i < hi; ++i) ex[i - lo] = std::exp(-pred[i]);
      binary_rows_from_exp(y + lo, ex, cw.w0, cw.w1, grad + lo, hess + lo, hi - lo);
    }
    return;
  }
  if (task == Task::binary) {
    for (std::size_t i = b; i < e; ++i) {
      const bool positive = y[i] > 0.5;
      const double p = sigmoid(pred[i]);
      const double w = focal_weight(positive ? cw.w1 : cw.w0, focus_gamma, positive, p);
      grad[i] = (p - y[i]) * w;
      hess[i] = std::max(p * (1.0 - p), kMinHess) * w;
    }
    return;
  }
  for (std::size_t i = b; i < e; ++i) {
    const double r = pred[i] - y[i];
    if (!(huber_delta > 0.0)) {
      grad[i] = r;
      hess[i] = 1.0;
    } else if (std::fabs(r) <= huber_delta) {
      grad[i] = r;
      hess[i] = 1.0;
    } else {
      grad[i] = std::isnan(r) ? r : std::copysign(huber_delta, r);
      hess[i] = huber_delta / std::fabs(r);
    }
  }
}

std::optional<RowGradients> row_gradients(const ObjectiveSettings& s) {
  if (s.task == Task::binary && !(s.rank_mix_alpha > 0.0))
    return RowGradients{Task::binary, binary_class_weights(s.class_weights), s.binary_focus_gamma, 0.0};
  // The adaptive Huber threshold is taken from all rows' residuals.
  if (s.task == Task::regression && !(s.huber_delta < 0.0))
    return RowGradients{Task::regression, {}, 0.0, s.huber_delta};
  return std::nullopt;
}

void compute_gradients(const ObjectiveSettings& s, std::span<const double> y, const std::vector<double>& pred,
                       std::vector<double>& grad, std::vector<double>& hess, std::span<const double> weights) {
  const std::size_t n = y.size();
  if (n == 0) return;
  // Reading or writing past any of these is an internal failure, checked once up front.
  if (pred.size() < n) fail_index(pred.size(), pred.size());
  if (grad.size() < n) fail_index(grad.size(), grad.size());
  if (hess.size() < n) fail_index(hess.size(), hess.size());
  if (s.task == Task::rank) return rank_pair_gradients(y, pred, grad, hess, weights);
  if (s.task == Task::binary) return binary_gradients(s, y, pred, grad, hess, weights);
  if (s.task == Task::poisson) {
    for (std::size_t i = 0; i < n; ++i) {
      const double mu = std::min(std::exp(pred[i]), 1e15);
      grad[i] = mu - y[i];
      hess[i] = std::max(mu, kMinHess);
    }
    return;
  }
  if (s.task == Task::regression) return regression_gradients(s, y, pred, grad, hess);
  for (std::size_t i = 0; i < n; ++i) {
    grad[i] = pred[i] - y[i];
    hess[i] = 1.0;
  }
}

StartScore start_score_from_labels(const std::string& task, const std::vector<double>& class_weights,
                                   std::span<const double> y, std::size_t n,
                                   const std::vector<double>* sample_weight) {
  StartScore out;
  const bool single = task == "regression" || task == "binary" || task == "poisson";
  if (single) {
    double total = 0.0;
    for (const double v : y) total += v;
    double m = total / static_cast<double>(n);
    if (sample_weight) {
      double sw = 0.0, swy = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        const double w = clean_weight(at(*sample_weight, i));
        sw += w;
        swy += w * at(y, i);
      }
      if (sw > 0.0) m = swy / sw;
    }
    if (task == "regression") {
      out.base_score = m;
    } else if (task == "binary") {
      if (class_weights.size() >= 2) {
        const ClassWeights cw = binary_class_weights(class_weights);
        double pmass = 0.0, nmass = 0.0;
        if (sample_weight) {
          for (std::size_t i = 0; i < n; ++i) {
            const double w = clean_weight(at(*sample_weight, i));
            (at(y, i) > 0.5 ? pmass : nmass) += w;
          }
        } else {
          std::size_t p = 0;
          for (const double v : y) p += v > 0.5;
          pmass = static_cast<double>(p);
          nmass = static_cast<double>(n) - pmass;
        }
        const double denom = cw.w0 * nmass + cw.w1 * pmass;
        if (denom > 0.0) m = cw.w1 * pmass / denom;
      }
      const double p = std::min(std::max(m, 1e-6), 0.999999);
      out.base_score = std::log(p / (1.0 - p));
    } else {
      out.base_score = std::log(std::max(m, 1e-6));
    }
    out.class_base_scores = std::vector<double>{};
    return out;
  }
  if (task == "multiclass") {
    std::uint64_t largest = 0;
    for (const double v : y) largest = std::max(largest, saturating_cast<std::uint64_t>(v));
    const std::size_t k = static_cast<std::size_t>(saturating_add(largest, 1));
    std::vector<double> counts(k, 1.0);
    for (const double v : y) counts[saturating_cast<std::uint64_t>(v)] += 1.0;
    std::vector<double> prior(k);
    double mean = 0.0;
    for (std::size_t c = 0; c < k; ++c) {
      prior[c] = std::log(counts[c] / (static_cast<double>(n) + static_cast<double>(k)));
      mean += prior[c];
    }
    mean /= static_cast<double>(k);
    for (auto& v : prior) v -= mean;
    out.class_base_scores = std::move(prior);
  }
  return out;
}

ObjectiveSettings objective_settings(const QuorvelModel& m) {
  ObjectiveSettings s;
  s.task = parse_task(m.task);
  s.class_weights = m.class_weights;
  s.binary_focus_gamma = m.binary_focus_gamma;
  s.rank_mix_alpha = m.rank_mix_alpha;
  s.rank_pair_temperature = m.rank_pair_temperature;
  s.huber_delta = m.huber_delta;
  return s;
}

}  // namespace quorvel
