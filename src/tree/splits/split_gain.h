#pragma once
// Gain of a split and the penalties that make it more pessimistic where evidence is thin.
// Every split search scores its candidates with these; all are pure functions on f64.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace quorvel {

struct BinnedData;
struct SplitCandidate;

// Split-search settings that travel with the binned matrix, read once per node.
struct SplitSettings {
  double split_pessimism = 0.0;
  double label_noise_unit = 1.0;
  double cat_audit_strength = 0.0;
  double split_contrast_penalty = 0.0;
  double signal_gate = 0.0;
  std::uint64_t cat_prototype_bins = 0;
  std::uint64_t n_features = 0;
  std::uint64_t n_raw_features = 0;
};

SplitSettings split_settings_of(const BinnedData& binned);

// x shrunk toward 0 by a: x - a above a, x + a below -a, else 0.
inline double soft_threshold(double x, double a) {
  if (x > a) return x - a;
  if (x < -a) return x + a;
  return 0.0;
}

// soft_threshold when a > 0, x unchanged otherwise.
inline double soft_or_identity(double x, double a) { return a > 0.0 ? soft_threshold(x, a) : x; }

// The gain and holdout kernels take K outputs (multi-output trees: one per class) as arrays of K
// sums, K a template parameter for small counts (0: read the runtime `k`). They are built from
// the per-output terms the single-output gain uses, summed over the outputs from output 0's term,
// so at K = 1 each gives exactly the single-output value.

// One output's Newton score s^2 / (h + lambda), s = g shrunk by l1.
inline double newton_term(double g, double h, double lambda, double l1) {
  const double s = soft_or_identity(g, l1);
  return s * s / (h + lambda);
}

// One output's variance term 1/(hl + lambda) + 1/(hr + lambda) - 1/(h + lambda).
inline double variance_term(double hl, double hr, double h, double lambda) {
  return 1.0 / (hl + lambda) + 1.0 / (hr + lambda) - 1.0 / (h + lambda);
}

// Second-order gain of a split with L2 (lambda), split cost (gamma) and L1 (l1) regularisers.
inline double newton_split_gain(double gl, double hl, double gr, double hr, double g, double h,
                                double lambda, double gamma, double l1) {
  return 0.5 * (newton_term(gl, hl, lambda, l1) + newton_term(gr, hr, lambda, l1) - newton_term(g, h, lambda, l1)) -
         gamma;
}

// Lowers the gain by the variance term of coefficient c (only when c > 0).
inline double apply_variance_term(double gain, double hl, double hr, double h, double lambda, double c) {
  if (c > 0.0) gain -= 0.5 * c * variance_term(hl, hr, h, lambda);
  return gain;
}

// Newton score of a node of K outputs: newton_term summed over the outputs.
template <std::size_t KT = 1>
double newton_score(const double* g, const double* h, std::size_t k, double lambda, double l1) {
  const std::size_t n = KT == 0 ? k : KT;
  double sum = newton_term(g[0], h[0], lambda, l1);
  for (std::size_t c = 1; c < n; ++c) sum += newton_term(g[c], h[c], lambda, l1);
  return sum;
}

// Second-order gain of a split of K outputs from its children's sums and the parent's score
// (newton_score), with split cost gamma: per output the left term plus the right term, summed.
template <std::size_t KT = 1>
double newton_split_gain_of(const double* gl, const double* hl, const double* gr, const double* hr,
                            double parent_score, std::size_t k, double lambda, double gamma, double l1) {
  const std::size_t n = KT == 0 ? k : KT;
  double sum = newton_term(gl[0], hl[0], lambda, l1) + newton_term(gr[0], hr[0], lambda, l1);
  for (std::size_t c = 1; c < n; ++c)
    sum += newton_term(gl[c], hl[c], lambda, l1) + newton_term(gr[c], hr[c], lambda, l1);
  return 0.5 * (sum - parent_score) - gamma;
}

// variance_term summed over K outputs.
template <std::size_t KT = 1>
double newton_variance(const double* hl, const double* hr, const double* h, std::size_t k, double lambda) {
  const std::size_t n = KT == 0 ? k : KT;
  double sum = variance_term(hl[0], hr[0], h[0], lambda);
  for (std::size_t c = 1; c < n; ++c) sum += variance_term(hl[c], hr[c], h[c], lambda);
  return sum;
}

// Shrinks a positive finite gain by the number of cut points it was chosen from. `unit` is the
// label noise unit of the fit (BinnedData::label_noise_unit): the variance term v is in units of
// 1/H, the gain in G^2/H, so the charge v x cost is taken in units of the gradients' spread.
double pessimism_shrink(double gain, double hl, double hr, double h, double lambda, double strength,
                        std::uint64_t count, double unit);

// The same shrink for a cost s already worked out (strength times the log of the count): hl, hr
// and h are hessian totals, over the outputs of a multi-output split.
inline double pessimism_shrink_by(double gain, double hl, double hr, double h, double lambda, double s,
                                  double unit) {
  if (!std::isfinite(gain) || !(gain > 0.0)) return gain;
  const double hmin = std::fmax(std::fmin(hl, hr), 0.0);
  const double v = std::fmax(0.0, 0.5 * (1.0 / std::fmax(hl + lambda, 1e-12) + 1.0 / std::fmax(hr + lambda, 1e-12) -
                                         1.0 / std::fmax(h + lambda, 1e-12)));
  return gain * hmin / std::fmax(hmin + s, 1e-12) - v * s * unit;
}

// Spread of a node's gradients per unit of hessian: the rows' squared deviations from their mean
// gradient, summed and divided by H (0 when H is not positive or there are no rows). About 1 for a
// calibrated log-loss, the residual variance for squared error: a cost in log-likelihood units
// times this is a cost in the gain's units. Nodes above kDispersionSample rows are measured on
// every k-th row of the list. `g` (the rows' gradient total) only centres the sums.
inline constexpr std::size_t kDispersionSample = 4096;
double gradient_dispersion(std::span<const double> grad, std::span<const std::uint32_t> rows, double g, double h);

// Whether any listed feature may hold missing codes (a feature beyond the flags counts as one):
// only then does a node search need its dispersion.
bool any_feature_may_miss(const BinnedData& binned, std::span<const std::uint64_t> features);
// Whether any listed feature is categorical: a node search then needs its dispersion too when
// category-set gains are charged in its units (category_set_noise_gain).
bool any_feature_categorical(const BinnedData& binned, std::span<const std::uint64_t> features);

// Cost of a feature with missing rows in the node, 0 unless both the missing and the present part
// hold hessian mass. Such a feature offers every cut twice (missing rows left or right), and
// doubling the candidates raises the best gain that noise alone reaches by about ln 2
// log-likelihood units; the node's gradient dispersion turns that into the gain's units. A fixed
// cost weighs on splits with little evidence and leaves strong ones alone, and stated in the
// gain's own units it leaves a fit on c * y equal to c times the fit on y.
double missing_mass_penalty(double h, double h_missing, double dispersion);

// Penalises splits whose child values differ by less than chance would give among
// n_features * n_candidates cut points; also shrinks engineered and virtual columns.
double apply_split_contrast_penalty(const SplitSettings& s, std::uint64_t feature, double gain, double gl,
                                    double hl, double gr, double hr, double lambda, double l1,
                                    std::uint64_t n_candidates);

// Value of a leaf with gradient sum g, hessian sum h and n rows. A zero or non-finite
// denominator gives 0.0 rather than an infinite or NaN leaf.
inline double leaf_value(double g, double h, std::uint64_t n, double lambda, double l1) {
  const double reg = lambda / std::sqrt(static_cast<double>(n < 1 ? 1 : n)) + lambda;
  const double denom = h + reg;
  if (denom == 0.0 || !std::isfinite(denom)) return 0.0;
  return -soft_or_identity(g, l1) / denom;
}

// The ceiling of a leaf of a log-mean score ("poisson"): its own optimum log(Σw·y / Σw·μ),
// written with that task's sums (g = Σw(μ − y), h = Σw·μ) as log(1 − g/h). The Newton step from
// r = Σw·y / Σw·μ is r − 1, far past log r where a leaf's rows hold many more counts than the
// score predicts (124 counts at μ = 0.1: a step of about 59 against an optimum of 7.1), and the
// later trees pull back only the rows they fit on. +inf when the leaf holds no curvature: it then
// has no up-step to bound. -inf when its rows hold no counts: any up-step passes their optimum (a
// value smoothed toward a parent, or fitted on other rows, can still be one).
inline double log_mean_ceiling(double g, double h) {
  if (!(h > 0.0)) return std::numeric_limits<double>::infinity();
  const double r = 1.0 - g / h;
  if (!std::isfinite(r)) return std::numeric_limits<double>::infinity();
  return r > 0.0 ? std::log(r) : -std::numeric_limits<double>::infinity();
}

// A log-mean leaf's value `v` held at its ceiling: no leaf steps up past its own optimum, and the
// ridge still acts below it. The value is held before the learning rate shrinks it: held at the
// optimum over the step the scores take instead, every up-step of a leaf of few counts stays
// 1 / learning_rate times its optimum and held-out deviance rises (bench/bench_poisson.py). Only
// up-steps are held: a down-step's Newton value r - 1 already stops short of log r. A NaN stays NaN.
inline double bound_log_mean(double v, double g, double h) {
  if (!(v > 0.0)) return v;
  const double c = log_mean_ceiling(g, h);
  return v > c ? (c > 0.0 ? c : 0.0) : v;
}

// bound_log_mean for a value re-solved after training: `v` replaces a contribution whose rows'
// hessian-weighted mean is `c` (`s` = Σh·c), from gradients expanded back to the scores without it
// (`g` = Σ(g₀ − h·c), g₀ taken at the scores that hold it). Held as a grown leaf is: v − c, the
// step from where the rows stand, goes up no further than their optimum log(1 − g₀/h), with
// Σg₀ = g + s. A value the bound leaves alone comes back bit for bit.
inline double bound_log_mean_resolved(double v, double g, double h, double s) {
  const double c = h > 0.0 ? s / h : 0.0;
  const double held = bound_log_mean(v - c, g + s, h);
  return held == v - c || !std::isfinite(c) ? v : c + held;
}

// The hessian per unit of row weight (weights in units of their mean, a row 1 without them) below
// which a leaf has no Newton step: its gradient over a vanishing hessian would send it anywhere,
// and rows on the flat side of the loss would be pushed on without end. A logistic row's
// p (1 - p) is 1e-3 at a margin of about 6.9.
inline constexpr double kLeafCurvature = 1e-3;

// Whether a hessian sum `h` over rows of weight `w` lacks that curvature (a NaN sum does).
inline bool lacks_curvature(double h, double w) { return !(h >= kLeafCurvature * w); }

// The rule of the grown leaves: under a ridge `lambda` below kLeafCurvature, a leaf whose
// hessian sum `h` lacks curvature for its rows' weight `w` takes no step. A larger ridge bounds
// the step itself, and the leaf keeps its Newton value.
inline bool flat_rule_in_force(double lambda) { return lambda < kLeafCurvature; }
inline bool rests_flat(double h, double w, double lambda) {
  return flat_rule_in_force(lambda) && lacks_curvature(h, w);
}

// The weight of `rows` that the rule reads: the sum of `weights` over them (by row id, checked),
// or their count when `weights` is empty.
double rows_weight(std::span<const double> weights, std::span<const std::uint32_t> rows);

// Gain of a fixed split rule recomputed on a set of rows (G, H: their sums); -inf when a child
// is below the hessian floor. Follows the order of the scans without the contrast penalty.
double split_gain_on_rows(const BinnedData& binned, std::span<const double> grad, std::span<const double> hess,
                          std::span<const std::uint32_t> rows, double g, double h, std::uint64_t feature,
                          std::uint16_t threshold_bin, bool missing_goes_left, bool is_categorical,
                          const std::vector<std::uint64_t>& cat_left_mask, double lambda, double gamma,
                          double min_child_hess, double gain_penalty);

// The same gain from sums already taken: G, H of the rows, GL, HL of those the rule sends left,
// Hmiss of those missing on the feature, and the rows' gradient_dispersion (read only when
// Hmiss > 0). The caller checks the row count (fewer than two rows: -inf).
double split_gain_of_sums(const BinnedData& binned, std::uint64_t feature, double g, double h, double gl, double hl,
                          double h_missing, double dispersion, double lambda, double gamma, double min_child_hess,
                          double gain_penalty);

// Loss reduction of a fixed split on rows that did not choose it: child values estimated on
// fit_rows, loss measured on est_rows. -inf when it cannot be evaluated; may be negative.
double holdout_split_gain(const BinnedData& binned, std::span<const double> grad, std::span<const double> hess,
                          std::span<const std::uint32_t> fit_rows, std::span<const std::uint32_t> est_rows,
                          double fit_g, double fit_h, double est_g, double est_h, const SplitCandidate& candidate,
                          double lambda, double l1, double min_child_hess);

// Sums over a set of rows and over those of them a split sends left.
struct RowSetSums {
  double grad = 0.0;
  double hess = 0.0;
  double left_grad = 0.0;
  double left_hess = 0.0;
};

// K-output sums over a set of rows and over those of them a split sends left: output c at [c].
struct OutputSetSums {
  const double* grad;
  const double* hess;
  const double* left_grad;
  const double* left_hess;
};

// Holdout loss reduction of a split of K outputs: child values from the fit rows' sums, loss
// reduction on the estimation rows' sums. -inf when the fit rows' hessian totals (whole, left,
// right, over the outputs) are below min_child_hess or a value is not finite.
template <std::size_t KT = 1>
double holdout_gain_of_output_sums(const OutputSetSums& fit, const OutputSetSums& est, std::size_t k, double lambda,
                                   double l1, double min_child_hess) {
  constexpr double kNegInf = -std::numeric_limits<double>::infinity();
  const std::size_t n = KT == 0 ? k : KT;
  double h = fit.hess[0], hl = fit.left_hess[0], hr = fit.hess[0] - fit.left_hess[0];
  for (std::size_t c = 1; c < n; ++c) {
    h += fit.hess[c];
    hl += fit.left_hess[c];
    hr += fit.hess[c] - fit.left_hess[c];
  }
  if (min_child_hess > h) return kNegInf;
  if (min_child_hess > hl || min_child_hess > hr) return kNegInf;
  const auto loss = [](double w, double g, double hh) { return g * w + 0.5 * hh * (w * w); };
  double parent = 0.0, children = 0.0;
  for (std::size_t c = 0; c < n; ++c) {
    const double wp = -soft_or_identity(fit.grad[c], l1) / (fit.hess[c] + lambda);
    const double wl = -soft_or_identity(fit.left_grad[c], l1) / (fit.left_hess[c] + lambda);
    const double wr = -soft_or_identity(fit.grad[c] - fit.left_grad[c], l1) / (fit.hess[c] - fit.left_hess[c] + lambda);
    if (!std::isfinite(wp) || !std::isfinite(wl) || !std::isfinite(wr)) return kNegInf;
    const double p = loss(wp, est.grad[c], est.hess[c]);
    const double ch = loss(wr, est.grad[c] - est.left_grad[c], est.hess[c] - est.left_hess[c]) +
                      loss(wl, est.left_grad[c], est.left_hess[c]);
    parent = c == 0 ? p : parent + p;
    children = c == 0 ? ch : children + ch;
  }
  return parent - children;
}

// holdout_split_gain from the sums it reads: child values from the fit rows' sums, loss reduction
// on the estimation rows' sums (est_rows non-empty).
inline double holdout_gain_of_sums(const RowSetSums& fit, const RowSetSums& est, double lambda, double l1,
                                   double min_child_hess) {
  return holdout_gain_of_output_sums<1>({&fit.grad, &fit.hess, &fit.left_grad, &fit.left_hess},
                                        {&est.grad, &est.hess, &est.left_grad, &est.left_hess}, 1, lambda, l1,
                                        min_child_hess);
}

}  // namespace quorvel
