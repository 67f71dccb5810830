#include "model/run/pairwise_loss.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <numeric>
#include <vector>

#include "platform/failure.h"
#include "platform/numeric.h"

namespace quorvel {
namespace {

// Bins are unit intervals of the (shifted) score. Bins more than kFar apart hold pairs more than
// kFar - 1 = 40 apart, whose loss log(1 + e^-d) is e^-d to within e^-40 / 2 of itself.
constexpr int kFar = 41;
// Terms of the expansion of a near pair's loss in t = (offset of the positive in its bin) -
// (offset of the negative in its bin), |t| < 1: the loss is analytic within pi of every real
// gap, so the terms fall like pi^-k and the 41st is below 1e-20.
constexpr int kTerms = 40;
// A bin pair with at most this many row pairs is summed pair by pair: cheaper than its
// (kTerms + 1)(kTerms + 2) / 2 products.
constexpr double kDirectPairs = 16.0;
// A side of a bin (its positives or its negatives) keeps the moments of its offsets only from this
// many rows: scores spread one or two to a bin would otherwise cost kTerms + 1 doubles a row, and
// the few rows of a side are cheap to take pair by pair against any bin.
constexpr double kMomentRows = 4.0;
constexpr std::size_t kNoMoments = static_cast<std::size_t>(-1);

// The loss of a pair at gap d = s_pos - s_neg, at a complex point.
std::complex<double> pair_loss(std::complex<double> d) {
  const std::complex<double> x = -d;
  return x.real() > 0.0 ? x + std::log(1.0 + std::exp(-x)) : std::log(1.0 + std::exp(x));
}

// For each bin gap g in [-(kFar - 1), kFar - 1] the matrix T[m][q] (m + q <= kTerms) with
// sum over pairs of w_p w_n loss = sum_{m,q} U_m T[m][q] V_q, U_m and V_q the moments of the
// positives' and negatives' offsets: T[m][q] = c_{m+q} binom(m+q, m) (-1)^q, c_k the Taylor
// coefficients of the loss at g. The coefficients come from Cauchy's integral on a circle of
// radius 2 (inside the singularities at +-i pi), evaluated by the trapezoid rule, whose error
// falls like (2 / pi)^points.
class ExpansionTable {
 public:
  static constexpr int kGaps = 2 * (kFar - 1) + 1;
  static constexpr int kSide = kTerms + 1;

  ExpansionTable() : t_(static_cast<std::size_t>(kGaps) * kSide * kSide, 0.0) {
    constexpr int points = 128;
    constexpr double radius = 2.0;
    std::array<std::array<double, kSide>, kSide> binom{};
    for (int k = 0; k <= kTerms; ++k) {
      binom[k][0] = binom[k][k] = 1.0;
      for (int m = 1; m < k; ++m) binom[k][m] = binom[k - 1][m - 1] + binom[k - 1][m];
    }
    std::vector<std::complex<double>> f(points), turn(points);
    for (int p = 0; p < points; ++p)
      turn[p] = std::polar(1.0, 2.0 * std::numbers::pi * static_cast<double>(p) / points);
    for (int gi = 0; gi < kGaps; ++gi) {
      const double g = static_cast<double>(gi - (kFar - 1));
      for (int p = 0; p < points; ++p) f[p] = pair_loss(g + radius * turn[p]);
      for (int k = 0; k <= kTerms; ++k) {
        std::complex<double> sum = 0.0;
        for (int p = 0; p < points; ++p) sum += f[p] * std::conj(turn[(static_cast<long>(p) * k) % points]);
        const double c = sum.real() / points / std::pow(radius, k);
        for (int m = 0; m <= k; ++m) at(gi, m, k - m) = c * binom[k][m] * ((k - m) % 2 == 0 ? 1.0 : -1.0);
      }
    }
  }

  const double* gap(int g) const {
    return t_.data() + static_cast<std::size_t>(g + (kFar - 1)) * kSide * kSide;
  }

 private:
  double& at(int gi, int m, int q) { return t_[(static_cast<std::size_t>(gi) * kSide + m) * kSide + q]; }
  std::vector<double> t_;
};

const ExpansionTable& expansion_table() {
  static const ExpansionTable table;
  return table;
}

struct Row {
  double x, w;
  bool pos;
};

// One unit bin: its floor, its rows [begin, end) in score order, its positives and negatives,
// and where the moments of their offsets from the bin's centre start (kNoMoments: none kept).
struct Bin {
  double key;
  std::size_t begin, end;
  double n_pos = 0.0, n_neg = 0.0;
  std::size_t u = kNoMoments, v = kNoMoments;
};

}  // namespace

double pairwise_logistic_loss(std::span<const double> y, std::span<const double> scores,
                              std::span<const double> weights, std::size_t n) {
  if (n > y.size()) fail_index(n - 1, y.size());
  if (n > scores.size()) fail_index(n - 1, scores.size());
  if (!weights.empty() && n > weights.size()) fail_index(n - 1, weights.size());
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<Row> rows;
  rows.reserve(n);
  double w_pos = 0.0, w_neg = 0.0;
  bool nan_score = false, pos_low = false, neg_high = false;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = weights.empty() ? 1.0 : weights[i];
    if (!(w > 0.0)) continue;
    const bool pos = y[i] > 0.5;
    (pos ? w_pos : w_neg) += w;
    const double s = scores[i];
    nan_score |= std::isnan(s);
    pos_low |= pos && s == -inf;
    neg_high |= !pos && s == inf;
    // A positive at +inf or a negative at -inf loses nothing against a finite score.
    if (std::isfinite(s)) rows.push_back({s, w, pos});
  }
  if (!(w_pos > 0.0 && w_neg > 0.0) || nan_score) return nan;
  if (pos_low || neg_high) return inf;
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return total_less(a.x, b.x); });
  if (rows.empty()) return 0.0;
  // The loss reads only differences: centring the scores keeps the sums of the far pairs small.
  const double centre = rows[rows.size() / 2].x;
  std::vector<Bin> bins;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].x -= centre;
    const double key = std::floor(rows[i].x);
    if (bins.empty() || bins.back().key != key) bins.push_back({key, i, i});
    Bin& b = bins.back();
    b.end = i + 1;
    (rows[i].pos ? b.n_pos : b.n_neg) += 1.0;
  }
  std::vector<double> moments;
  for (Bin& b : bins)
    for (const bool pos : {true, false}) {
      if ((pos ? b.n_pos : b.n_neg) < kMomentRows) continue;
      (pos ? b.u : b.v) = moments.size();
      moments.resize(moments.size() + kTerms + 1, 0.0);
      double* mom = moments.data() + (pos ? b.u : b.v);
      for (std::size_t i = b.begin; i < b.end; ++i) {
        if (rows[i].pos != pos) continue;
        const double off = rows[i].x - (b.key + 0.5);
        double p = rows[i].w;
        for (int m = 0; m <= kTerms; ++m, p *= off) mom[m] += p;
      }
    }
  const ExpansionTable& table = expansion_table();
  double total = 0.0;
  // Near pairs: bins at most kFar - 1 apart.
  for (std::size_t a = 0, lo = 0; a < bins.size(); ++a) {
    const Bin& pa = bins[a];
    if (pa.n_pos == 0.0) continue;
    while (bins[lo].key < pa.key - (kFar - 1)) ++lo;
    for (std::size_t b = lo; b < bins.size() && bins[b].key <= pa.key + (kFar - 1); ++b) {
      const Bin& nb = bins[b];
      if (nb.n_neg == 0.0) continue;
      if (pa.n_pos * nb.n_neg <= kDirectPairs || pa.u == kNoMoments || nb.v == kNoMoments) {
        for (std::size_t i = pa.begin; i < pa.end; ++i) {
          if (!rows[i].pos) continue;
          double s = 0.0;
          for (std::size_t j = nb.begin; j < nb.end; ++j)
            if (!rows[j].pos) s += rows[j].w * softplus(rows[j].x - rows[i].x);
          total += rows[i].w * s;
        }
        continue;
      }
      const double* t = table.gap(static_cast<int>(pa.key - nb.key));
      const double* u = moments.data() + pa.u;
      const double* v = moments.data() + nb.v;
      double s = 0.0;
      for (int m = 0; m <= kTerms; ++m) {
        const double* tm = t + m * ExpansionTable::kSide;
        double inner = 0.0;
        for (int q = 0; q + m <= kTerms; ++q) inner += tm[q] * v[q];
        s += u[m] * inner;
      }
      total += s;
    }
  }
  // Far pairs, a negative far below a positive: e^(x_n - x_p), the negatives' sum kept relative
  // to the highest score it holds.
  {
    double sum = 0.0, ref = -inf;
    std::size_t b = 0;
    for (const Bin& pa : bins) {
      for (; b < bins.size() && bins[b].key <= pa.key - kFar; ++b)
        for (std::size_t j = bins[b].begin; j < bins[b].end; ++j) {
          if (rows[j].pos) continue;
          if (rows[j].x > ref) {
            sum = ref == -inf ? 0.0 : sum * std::exp(ref - rows[j].x);
            ref = rows[j].x;
          }
          sum += rows[j].w * std::exp(rows[j].x - ref);
        }
      if (sum == 0.0) continue;
      for (std::size_t i = pa.begin; i < pa.end; ++i)
        if (rows[i].pos) total += rows[i].w * sum * std::exp(ref - rows[i].x);
    }
  }
  // Far pairs, a negative far above a positive: (x_n - x_p) + e^(x_p - x_n).
  {
    double sum_w = 0.0, sum_wx = 0.0, sum = 0.0, ref = inf;
    std::size_t b = bins.size();
    for (std::size_t a = bins.size(); a-- > 0;) {
      const Bin& pa = bins[a];
      for (; b > 0 && bins[b - 1].key >= pa.key + kFar; --b)
        for (std::size_t j = bins[b - 1].end; j-- > bins[b - 1].begin;) {
          if (rows[j].pos) continue;
          if (rows[j].x < ref) {
            sum = ref == inf ? 0.0 : sum * std::exp(rows[j].x - ref);
            ref = rows[j].x;
          }
          sum += rows[j].w * std::exp(ref - rows[j].x);
          sum_w += rows[j].w;
          sum_wx += rows[j].w * rows[j].x;
        }
      if (sum_w == 0.0) continue;
      for (std::size_t i = pa.begin; i < pa.end; ++i)
        if (rows[i].pos)
          total += rows[i].w * ((sum_wx - rows[i].x * sum_w) + sum * std::exp(rows[i].x - ref));
    }
  }
  return total / (w_pos * w_neg);
}

}  // namespace quorvel
