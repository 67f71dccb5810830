#include "tree/splits/category_no_rows.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace quorvel {

double no_row_category_mean(std::span<const CategoryStat> stats, double noise) {
  double g = 0.0, h = 0.0, h2 = 0.0;
  std::size_t k = 0;
  for (const CategoryStat& s : stats)
    if (s.hess_sum > 0.0 && std::isfinite(s.grad_sum) && std::isfinite(s.hess_sum)) {
      g += s.grad_sum;
      h += s.hess_sum;
      h2 += s.hess_sum * s.hess_sum;
      ++k;
    }
  if (!(h > 0.0)) return 0.0;
  const double mean = g / h;
  if (k < 2 || !(noise > 0.0) || !std::isfinite(noise)) return mean;
  double between = 0.0;
  for (const CategoryStat& s : stats)
    if (s.hess_sum > 0.0 && std::isfinite(s.grad_sum) && std::isfinite(s.hess_sum)) {
      const double d = s.grad_sum / s.hess_sum - mean;
      between += s.hess_sum * d * d;
    }
  // The categories' spread beyond what noise gives k ratios of these hessians.
  const double spread_mass = h - h2 / h;
  if (!(spread_mass > 0.0)) return mean;
  const double tau2 = (between - static_cast<double>(k - 1) * noise) / spread_mass;
  if (!(tau2 > 0.0) || !std::isfinite(tau2)) return mean;
  double zg = 0.0, z = 0.0;
  for (const CategoryStat& s : stats)
    if (s.hess_sum > 0.0 && std::isfinite(s.grad_sum) && std::isfinite(s.hess_sum)) {
      const double w = tau2 * s.hess_sum / (tau2 * s.hess_sum + noise);
      zg += w * (s.grad_sum / s.hess_sum);
      z += w;
    }
  return z > 0.0 && std::isfinite(zg / z) ? zg / z : mean;
}

double no_row_noise(std::span<const CategoryStat> stats, double dispersion, double node_hess, double row_hess) {
  const double noise = category_noise(stats, dispersion, node_hess, row_hess);
  return std::isfinite(noise) ? noise : dispersion;
}

bool no_row_category_goes_left(double mean, double lg, double lh, double rg, double rh) {
  if (!(lh > 0.0)) return false;
  if (!(rh > 0.0)) return true;
  const double dl = std::fabs(lg / lh - mean), dr = std::fabs(rg / rh - mean);
  if (dl < dr) return true;
  if (dr < dl) return false;
  return lh > rh;
}

void orient_no_row_side(OrientedSet& set, std::span<const CategoryStat> stats, double noise, double g, double h,
                        double missing_hess) {
  const double lg = set.left_grad, lh = set.left_hess;
  const double mean = no_row_category_mean(stats, noise);
  if (no_row_category_goes_left(mean, lg, lh, g - lg, h - lh)) {
    // Store the other side's set: what the mask does not list goes right.
    std::vector<std::uint64_t> others;
    for (const CategoryStat& s : stats) {
      const std::uint64_t c = s.category;
      const std::uint64_t word = c / 64;
      const bool listed = word < set.mask.size() && ((set.mask[word] >> (c % 64)) & 1u) != 0;
      if (!listed) others.push_back(c);
    }
    std::uint64_t top = 0;
    for (const std::uint64_t c : others) top = std::max(top, c);
    set.mask.assign(static_cast<std::size_t>(top / 64) + 1, 0);
    for (const std::uint64_t c : others) set.mask[c / 64] |= std::uint64_t{1} << (c % 64);
    set.missing_left = !set.missing_left;
    set.left_grad = g - lg;
    set.left_hess = h - lh;
  }
  // No missing rows here: missing values are no evidence either, and go as unseen codes do.
  if (!(missing_hess > 0.0)) set.missing_left = false;
}

}  // namespace quorvel
