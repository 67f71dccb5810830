/*
 * Adjusts a split's gain for noise and for the number of candidates tried, and computes leaf
 * values, all from gradient and hessian sums. The functions share no state: the contrast penalty
 * reads its settings from a SplitSettings copied out of the binned data, the others take plain
 * numbers. Both shrinking functions hand back a gain that is not positive or not finite unchanged,
 * while the missing-mass penalty returns an amount, not an adjusted gain.
 */
#include "tree/split_gain.h"

#include <cmath>

#include "platform/numeric.h"
#include "tree/binned_data.h"

namespace quorvel {

SplitSettings split_settings_of(const BinnedData& binned) {
  SplitSettings s;
  s.split_pessimism = binned.split_pessimism;
  s.cat_audit_strength = binned.cat_audit_strength;
  s.split_contrast_penalty = binned.split_contrast_penalty;
  s.signal_gate = binned.signal_gate;
  s.cat_prototype_bins = binned.cat_prototype_bins;
  s.n_features = binned.n_features;
  s.n_raw_features = binned.n_raw_features;
  return s;
}

double pessimism_shrink(double gain, double hl, double hr, double h, double lambda, double strength,
                        std::uint64_t count) {
  if (!(strength > 0.0) || !std::isfinite(gain) || !(gain > 0.0)) return gain;
  const double s = strength * std::log(static_cast<double>(count < 2 ? 2 : count));
  const double hmin = std::fmax(std::fmin(hl, hr), 0.0);
  const double v = std::fmax(0.0, 0.5 * (1.0 / std::fmax(hl + lambda, 1e-12) + 1.0 / std::fmax(hr + lambda, 1e-12) -
                                         1.0 / std::fmax(h + lambda, 1e-12)));
  // The lighter child sets the scaling: hmin 30 with s 10 keeps 3/4 of the gain. The subtracted
  // term can turn the result negative.
  return gain * hmin / std::fmax(hmin + s, 1e-12) - v * s;
}

double missing_mass_penalty(double h, double h_missing) {
  if (h_missing > 1e-12 && std::fmax(h - h_missing, 0.0) > 1e-12) return 0.5 * std::log(std::fmax(h, 0.0) + 1.0);
  return 0.0;
}

double apply_split_contrast_penalty(const SplitSettings& s, std::uint64_t feature, double gain, double gl,
                                    double hl, double gr, double hr, double lambda, double l1,
                                    std::uint64_t n_candidates) {
  const double r = s.split_contrast_penalty;
  if (r <= 0.0 || !(std::isfinite(gain) && gain > 0.0)) return gain;
  const double v = soft_or_identity(gr, l1) / (hr + lambda) - soft_or_identity(gl, l1) / (hl + lambda);
  if (!std::isfinite(v) || std::fabs(v) <= 1e-15) return 0.0;
  // Squared difference of the side values over the sum of their inverse regularized hessians, so
  // thin sides need a larger difference.
  const double t = std::fmax(
      0.0, v * v / std::fmax(1.0 / std::fmax(hr + lambda, 1e-12) + 1.0 / std::fmax(hl + lambda, 1e-12), 1e-12));
  const std::uint64_t cuts = saturating_mul(s.n_features < 1 ? 1 : s.n_features, n_candidates);
  const double bar = std::fmax(std::log(static_cast<double>(cuts < 2 ? 2 : cuts)), 1.0) * r;
  if (bar >= t) return 0.0;
  // With t 10 and bar 4, 0.6 of the gain remains.
  const double shrunk = gain * std::fmin(std::fmax(1.0 - bar / t, 0.0), 1.0);
  if (shrunk <= 0.0) return shrunk;
  // Engineered and virtual columns were chosen among many candidate columns: shrink them more.
  if (s.n_raw_features <= feature && s.n_raw_features < s.n_features) {
    // At least 2, so m - 1 cannot wrap and the pair count stays positive.
    const std::uint64_t m = s.n_raw_features < 2 ? 2 : s.n_raw_features;
    const std::uint64_t pairs = saturating_mul(m, m - 1);
    const double strength = std::fmax(s.split_pessimism, 0.1 * r);
    if (strength <= 0.0) return shrunk;
    const std::uint64_t half = pairs / 2;
    const double l = std::fmax(std::log(static_cast<double>(half < 2 ? 2 : half)), 1.0);
    const double hmin = std::fmax(std::fmin(hl, hr), 0.0);
    return shrunk * hmin / std::fmax(l * strength + hmin, 1e-12);
  }
  return shrunk;
}

double leaf_value(double g, double h, std::uint64_t n, double lambda, double l1) {
  // Small leaves are regularized more: lambda 1 gives 2 for one row, 1.5 for four.
  const double reg = lambda / std::sqrt(static_cast<double>(n < 1 ? 1 : n)) + lambda;
  const double denom = h + reg;
  if (denom == 0.0 || !std::isfinite(denom)) return 0.0;
  return -soft_or_identity(g, l1) / denom;
}

}  // namespace quorvel
