#pragma once
// Gain of a split and the penalties that make it more pessimistic where evidence is thin.
// Every split search scores its candidates with these; all are pure functions on f64.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvel {

struct BinnedData;
struct SplitCandidate;

// Split-search settings that travel with the binned matrix, read once per node.
struct SplitSettings {
  double split_pessimism = 0.0;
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

// Second-order gain of a split with L2 (lambda), split cost (gamma) and L1 (l1) regularisers.
inline double newton_split_gain(double gl, double hl, double gr, double hr, double g, double h,
                                double lambda, double gamma, double l1) {
  const double sl = soft_or_identity(gl, l1), sr = soft_or_identity(gr, l1), s = soft_or_identity(g, l1);
  return 0.5 * (sl * sl / (hl + lambda) + sr * sr / (hr + lambda) - s * s / (h + lambda)) - gamma;
}

// Lowers the gain by the variance term of coefficient c (only when c > 0).
inline double apply_variance_term(double gain, double hl, double hr, double h, double lambda, double c) {
  if (c > 0.0) gain -= 0.5 * c * (1.0 / (hl + lambda) + 1.0 / (hr + lambda) - 1.0 / (h + lambda));
  return gain;
}

// Shrinks a positive finite gain by the number of cut points it was chosen from.
double pessimism_shrink(double gain, double hl, double hr, double h, double lambda, double strength,
                        std::uint64_t count);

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
double leaf_value(double g, double h, std::uint64_t n, double lambda, double l1);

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

// holdout_split_gain from the sums it reads: child values from the fit rows' sums, loss reduction
// on the estimation rows' sums (est_rows non-empty).
double holdout_gain_of_sums(const RowSetSums& fit, const RowSetSums& est, double lambda, double l1,
                            double min_child_hess);

}  // namespace quorvel
