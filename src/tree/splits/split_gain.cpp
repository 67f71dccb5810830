/*
 * Scores a split from sums of gradients and hessians, then lowers the score where the evidence is
 * thin. The row-based entry gathers left and missing sums in one pass, measures gradient spread if
 * rows are missing, and hands everything to the sum-based one, which applies the hessian floor,
 * variance charge, candidate-count shrink and missing charge in that order. The holdout path
 * instead takes child values from one row set and judges them on another. No state is kept between
 * calls, and a rejected split comes back as minus infinity, so it loses to any finite gain.
 */
#include "tree/splits/split_gain.h"

#include <cmath>
#include <limits>
#include <numbers>

#include "platform/numeric.h"
#include "platform/failure.h"
#include "tree/binning/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/histograms/histogram.h"
#include "tree/splits/split_route.h"

namespace quorvel {

SplitSettings split_settings_of(const BinnedData& binned) {
  SplitSettings s;
  s.split_pessimism = binned.split_pessimism;
  s.label_noise_unit = binned.label_noise_unit;
  s.cat_audit_strength = binned.cat_audit_strength;
  s.split_contrast_penalty = binned.split_contrast_penalty;
  s.signal_gate = binned.signal_gate;
  s.cat_prototype_bins = binned.cat_prototype_bins;
  s.n_features = binned.n_features;
  s.n_raw_features = binned.n_raw_features;
  return s;
}

double pessimism_shrink(double gain, double hl, double hr, double h, double lambda, double strength,
                        std::uint64_t count, double unit) {
  // The negated comparison also turns away a NaN strength, and a gain that is already zero or
  // negative passes through unchanged.
  if (!(strength > 0.0) || !std::isfinite(gain) || !(gain > 0.0)) return gain;
  // The count is floored at 2 because log(1) would make the cost zero and log(0) minus infinity.
  // With strength 0.1 and 1000 candidates the cost is 0.1 * 6.91 = 0.69.
  return pessimism_shrink_by(gain, hl, hr, h, lambda, strength * std::log(static_cast<double>(count < 2 ? 2 : count)),
                             unit);
}

double gradient_dispersion(std::span<const double> grad, std::span<const std::uint32_t> rows, double g, double h) {
  if (!(h > 0.0) || rows.empty()) return 0.0;
  const std::size_t n = rows.size();
  // A scale needs no more than a few thousand rows: large nodes are read at a fixed stride, so
  // the cost per node stays small and the result depends on the row list alone.
  const std::size_t stride = (n + kDispersionSample - 1) / kDispersionSample;
  // Deviations from the node's mean gradient keep the one-pass sum of squares from cancelling.
  const double shift = std::isfinite(g) ? g / static_cast<double>(n) : 0.0;
  double sum = 0.0, squares = 0.0;
  std::size_t m = 0;
  // A strided read misses the cache twice, at the row id and at its gradient: the ids are
  // fetched well ahead and the gradients of ids already fetched a little ahead.
  constexpr std::size_t kIdsAhead = 16, kGradAhead = 8;
  const std::uint32_t* const ids = rows.data();
  const std::size_t id_reach = kIdsAhead * stride, grad_reach = kGradAhead * stride;
  // m counts the rows actually read, which the averages below must use instead of n: 10000 rows
  // give a stride of 3 and 3334 reads.
  for (std::size_t i = 0; i < n; i += stride, ++m) {
    if (stride > 1) {
      if (i + id_reach < n) __builtin_prefetch(ids + i + id_reach);
      // The id is compared with the gradient count before an address is formed from it, so a bad
      // id is left for the real read below to deal with.
      if (i + grad_reach < n && ids[i + grad_reach] < grad.size()) __builtin_prefetch(grad.data() + ids[i + grad_reach]);
    }
    const double e = at(grad, ids[i]) - shift;
    sum += e;
    squares += e * e;
  }
  // A strided sample's mean can differ from the shift, so the leftover sum is corrected for here.
  // The clamp removes a tiny negative left by rounding.
  const double per_row = std::fmax(squares - sum * sum / static_cast<double>(m), 0.0) / static_cast<double>(m);
  // The per-row spread is scaled back to all n rows before dividing by the hessian. Gradients 1,
  // -1, 1, -1 with h = 4 give 1 per row and a result of 1.
  return per_row * static_cast<double>(n) / h;
}

bool any_feature_may_miss(const BinnedData& binned, std::span<const std::uint64_t> features) {
  for (const std::uint64_t f : features)
    if (f >= binned.feature_has_missing.size() || binned.feature_has_missing[f]) return true;
  return false;
}

// A feature beyond the flags counts as not categorical here, the opposite of the default in
// any_feature_may_miss.
bool any_feature_categorical(const BinnedData& binned, std::span<const std::uint64_t> features) {
  for (const std::uint64_t f : features)
    if (f < binned.is_categorical.size() && binned.is_categorical[f]) return true;
  return false;
}

double missing_mass_penalty(double h, double h_missing, double dispersion) {
  if (h_missing > 1e-12 && std::fmax(h - h_missing, 0.0) > 1e-12) return dispersion * std::numbers::ln2;
  return 0.0;
}

double apply_split_contrast_penalty(const SplitSettings& s, std::uint64_t feature, double gain, double gl,
                                    double hl, double gr, double hr, double lambda, double l1,
                                    std::uint64_t n_candidates) {
  const double r = s.split_contrast_penalty;
  if (r <= 0.0 || !(std::isfinite(gain) && gain > 0.0)) return gain;
  // Since a leaf's value is minus its gradient over its regularised hessian, this difference
  // equals the left child's value minus the right's.
  const double v = soft_or_identity(gr, l1) / (hr + lambda) - soft_or_identity(gl, l1) / (hl + lambda);
  if (!std::isfinite(v) || std::fabs(v) <= 1e-15) return 0.0;
  // The contrast over its variance, in units of the label noise: a "regression" fit on c * y sees
  // the same ratio as the fit on y.
  const double t = std::fmax(
      0.0, v * v / std::fmax(1.0 / std::fmax(hr + lambda, 1e-12) + 1.0 / std::fmax(hl + lambda, 1e-12), 1e-12)) /
                   s.label_noise_unit;
  // The search is treated as covering every feature with this many candidates each. The product
  // saturates, as a wrapped one would lower the bar.
  const std::uint64_t cuts = saturating_mul(s.n_features < 1 ? 1 : s.n_features, n_candidates);
  const double bar = std::fmax(std::log(static_cast<double>(cuts < 2 ? 2 : cuts)), 1.0) * r;
  // The gain vanishes at or below the bar and recovers smoothly above it. With 1000 cuts and r =
  // 0.5 the bar is 3.45, so t = 6.91 keeps half of the gain.
  if (bar >= t) return 0.0;
  const double shrunk = gain * std::fmin(std::fmax(1.0 - bar / t, 0.0), 1.0);
  if (shrunk <= 0.0) return shrunk;
  // Engineered and virtual columns were chosen among many candidate columns: shrink them more.
  if (s.n_raw_features <= feature && s.n_raw_features < s.n_features) {
    // Flooring m at 2 keeps m - 1 from reaching zero. Ten raw columns give 90 ordered pairs, so 45
    // unordered ones, whose log is 3.81.
    const std::uint64_t m = s.n_raw_features < 2 ? 2 : s.n_raw_features;
    const std::uint64_t pairs = saturating_mul(m, m - 1);
    const double strength = std::fmax(s.split_pessimism, 0.1 * r);
    if (strength <= 0.0) return shrunk;
    const std::uint64_t half = pairs / 2;
    const double l = std::fmax(std::log(static_cast<double>(half < 2 ? 2 : half)), 1.0);
    const double hmin = std::fmax(std::fmin(hl, hr), 0.0);
    // The smaller child's hessian sets how much survives: with l * strength = 0.19, a child of 10
    // keeps about 98% while a child of 0.19 keeps half.
    return shrunk * hmin / std::fmax(l * strength + hmin, 1e-12);
  }
  return shrunk;
}

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// Sums of grad/hess over the rows that go left (and the hessian of rows missing on the
// feature), one loop per rule so the inner loop does not branch on the kind; the tests are the
// pieces of the routing rule.
struct LeftSums {
  double grad = 0.0, hess = 0.0, missing_hess = 0.0;
};

template <bool kCategorical>
LeftSums left_sums(const std::uint16_t* column, std::span<const double> grad, std::span<const double> hess,
                   std::span<const std::uint32_t> rows, std::uint16_t threshold, bool missing_left,
                   const std::vector<std::uint64_t>& mask) {
  LeftSums s;
  for (std::uint32_t r : rows) {
    const double g = at(grad, r), h = at(hess, r);
    const std::uint16_t code = column[r];
    bool left;
    // Missing must be tested first, since its code is a marker and not a bin to compare or look
    // up. Its hessian is summed whichever side the row takes.
    if (code == kMissingCode) {
      s.missing_hess += h;
      left = missing_left;
    } else if constexpr (kCategorical) {
      left = cat_mask_goes_left(mask, code);
    } else {
      left = threshold_code_goes_left(code, threshold);
    }
    if (left) {
      s.grad += g;
      s.hess += h;
    }
  }
  return s;
}

}  // namespace

double split_gain_on_rows(const BinnedData& binned, std::span<const double> grad, std::span<const double> hess,
                          std::span<const std::uint32_t> rows, double g, double h, std::uint64_t feature,
                          std::uint16_t threshold_bin, bool missing_goes_left, bool is_categorical,
                          const std::vector<std::uint64_t>& cat_left_mask, double lambda, double gamma,
                          double min_child_hess, double gain_penalty) {
  if (rows.size() < 2 || min_child_hess > h) return kNegInf;
  if (feature >= binned.n_features || binned.bin_indices.size() < (feature + 1) * binned.n_rows)
    fail("feature outside the bin matrix");
  // left_sums indexes the column with no check of its own, so every row id has to be verified
  // before it runs.
  for (std::uint32_t r : rows)
    if (r >= binned.n_rows) fail_index(r, binned.n_rows);
  const std::uint16_t* column = binned.column(feature);
  const LeftSums s = is_categorical
                         ? left_sums<true>(column, grad, hess, rows, threshold_bin, missing_goes_left, cat_left_mask)
                         : left_sums<false>(column, grad, hess, rows, threshold_bin, missing_goes_left, cat_left_mask);
  // This costs another pass over the rows, so it is skipped when no missing hessian was found;
  // split_gain_of_sums then never reads the value.
  const double dispersion = s.missing_hess > 0.0 ? gradient_dispersion(grad, rows, g, h) : 0.0;
  return split_gain_of_sums(binned, feature, g, h, s.grad, s.hess, s.missing_hess, dispersion, lambda, gamma,
                            min_child_hess, gain_penalty);
}

double split_gain_of_sums(const BinnedData& binned, std::uint64_t feature, double g, double h, double gl, double hl,
                          double h_missing, double dispersion, double lambda, double gamma, double min_child_hess,
                          double gain_penalty) {
  // The right child's hessian is h - hl, so h and hl must come from the same rows. The node and
  // both children each have to reach the floor.
  if (min_child_hess > h || min_child_hess > hl || min_child_hess > h - hl) return kNegInf;
  const double gr = g - gl;
  // L1 plays no part in this gain. With g = 0, h = 20, gl = -10, hl = 10 and no lambda or gamma,
  // it is 0.5 * (10 + 10 - 0) = 10.
  double gain = 0.5 * (gr * gr / (lambda + h - hl) + gl * gl / (lambda + hl) - g * g / (lambda + h)) - gamma;
  if (gain_penalty > 0.0)
    gain -= 0.5 * gain_penalty * (1.0 / (lambda + (h - hl)) + 1.0 / (lambda + hl) - 1.0 / (lambda + h));
  const std::uint64_t nb = feature_bin_count(binned, feature);
  // A feature of nb bins has nb - 1 cut points, with at least one assumed. 256 bins and 20
  // features make 255 * 20 = 5100 candidates.
  const std::uint64_t count =
      saturating_mul(nb > 2 ? nb - 1 : 1, binned.n_features > 1 ? binned.n_features : 1);
  // Gamma and the variance charge must already be off, because the shrink acts on positive gains
  // alone. The missing charge follows it, so it is taken in full and can push the result below
  // zero.
  gain = pessimism_shrink(gain, hl, h - hl, h, lambda, binned.split_pessimism, count, binned.label_noise_unit);
  if (!(h_missing > 0.0)) return gain;
  return gain - missing_mass_penalty(h, h_missing, dispersion);
}

double holdout_split_gain(const BinnedData& binned, std::span<const double> grad, std::span<const double> hess,
                          std::span<const std::uint32_t> fit_rows, std::span<const std::uint32_t> est_rows,
                          double fit_g, double fit_h, double est_g, double est_h, const SplitCandidate& candidate,
                          double lambda, double l1, double min_child_hess) {
  if (est_rows.empty() || min_child_hess > fit_h) return kNegInf;
  double gl = 0.0, hl = 0.0;
  for (std::uint32_t r : fit_rows)
    if (split_goes_left(candidate, binned, r)) gl += at(grad, r), hl += at(hess, r);
  double eg = 0.0, eh = 0.0;
  for (std::uint32_t r : est_rows)
    if (split_goes_left(candidate, binned, r)) eg += at(grad, r), eh += at(hess, r);
  // The right children are found by subtraction, so the totals passed in must belong to exactly
  // these rows. Fit totals 0 and 20 with left sums -10 and 10 give child values 1 and -1 at lambda
  // 0 without L1; matching estimation sums score 10, while a left gradient of +10 there scores
  // -30.
  return holdout_gain_of_sums({fit_g, fit_h, gl, hl}, {est_g, est_h, eg, eh}, lambda, l1, min_child_hess);
}

}  // namespace quorvel

namespace quorvel {

// The flat-leaf rule compares a leaf's hessian with kLeafCurvature times this weight, so 50
// unweighted rows need a hessian of at least 0.05.
double rows_weight(std::span<const double> weights, std::span<const std::uint32_t> rows) {
  if (weights.empty()) return static_cast<double>(rows.size());
  double w = 0.0;
  for (const std::uint32_t r : rows) w += at(weights, r);
  return w;
}

}  // namespace quorvel
