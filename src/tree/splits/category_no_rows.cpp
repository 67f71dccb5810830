#include "tree/splits/category_no_rows.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace quorvel {

namespace {

bool usable(const CategoryStat& s) {
  return s.hess_sum > 0.0 && std::isfinite(s.grad_sum) && std::isfinite(s.hess_sum);
}

// The credibility weights of a node's categories: tau2 their spread beyond `noise` (per unit of
// hessian), measured from the sums (Buhlmann-Straub); 0 where they show none, and then a category
// weighs by its hessian.
struct NoRowWeights {
  double tau2 = 0.0, noise = 1.0;
  double weight(double h) const { return tau2 > 0.0 ? tau2 * h / (tau2 * h + noise) : h; }
};

NoRowWeights no_row_weights(std::span<const CategoryStat> stats, double noise) {
  NoRowWeights out;
  double g = 0.0, h = 0.0, h2 = 0.0;
  std::size_t k = 0;
  for (const CategoryStat& s : stats)
    if (usable(s)) {
      g += s.grad_sum;
      h += s.hess_sum;
      h2 += s.hess_sum * s.hess_sum;
      ++k;
    }
  if (k < 2 || !(h > 0.0) || !(noise > 0.0) || !std::isfinite(noise)) return out;
  const double mean = g / h;
  double between = 0.0;
  for (const CategoryStat& s : stats)
    if (usable(s)) {
      const double d = s.grad_sum / s.hess_sum - mean;
      between += s.hess_sum * d * d;
    }
  // The categories' spread beyond what noise gives k ratios of these hessians.
  const double spread_mass = h - h2 / h;
  if (!(spread_mass > 0.0)) return out;
  const double tau2 = (between - static_cast<double>(k - 1) * noise) / spread_mass;
  if (tau2 > 0.0 && std::isfinite(tau2)) out.tau2 = tau2, out.noise = noise;
  return out;
}

bool listed(const OrientedSet& set, std::uint64_t c) {
  const std::uint64_t word = c / 64;
  return word < set.mask.size() && ((set.mask[word] >> (c % 64)) & 1u) != 0;
}

// Stores the other side of `set` (categories of `present`): what the mask does not list goes right.
void store_other_side(OrientedSet& set, std::span<const std::uint64_t> present, double g, double h) {
  std::vector<std::uint64_t> others;
  for (const std::uint64_t c : present)
    if (!listed(set, c)) others.push_back(c);
  set.mask = category_mask(others);
  set.missing_left = !set.missing_left;
  set.left_grad = g - set.left_grad;
  set.left_hess = h - set.left_hess;
}

// Squared distances of the two sides' credible means from a category of no rows, for one output:
// `stats` the node's categories, the missing rows (mg, mh) one more on their side.
struct SideDistances {
  double left = 0.0, right = 0.0;
};
SideDistances side_distances(const OrientedSet& set, std::span<const CategoryStat> stats, double mg, double mh,
                             double noise) {
  const NoRowWeights w = no_row_weights(stats, noise);
  double all_w = 0.0, all_wm = 0.0, left_w = 0.0, left_wm = 0.0, right_w = 0.0, right_wm = 0.0;
  for (const CategoryStat& s : stats) {
    if (!usable(s)) continue;
    const double z = w.weight(s.hess_sum), m = s.grad_sum / s.hess_sum;
    all_w += z, all_wm += z * m;
    (listed(set, s.category) ? left_w : right_w) += z;
    (listed(set, s.category) ? left_wm : right_wm) += z * m;
  }
  if (mh > 0.0 && std::isfinite(mg)) {
    const double z = w.weight(mh);
    (set.missing_left ? left_w : right_w) += z;
    (set.missing_left ? left_wm : right_wm) += z * (mg / mh);
  }
  SideDistances d;
  if (!(all_w > 0.0)) return d;
  const double mean = all_wm / all_w;
  const auto dist = [&](double sw, double swm) {
    if (!(sw > 0.0)) return std::numeric_limits<double>::infinity();
    const double e = swm / sw - mean;
    return e * e;
  };
  d.left = dist(left_w, left_wm);
  d.right = dist(right_w, right_wm);
  return d;
}

}  // namespace

double no_row_noise(std::span<const CategoryStat> stats, double dispersion, double node_hess, double row_hess) {
  const double noise = category_noise(stats, dispersion, node_hess, row_hess);
  return std::isfinite(noise) ? noise : dispersion;
}

void orient_no_row_side(OrientedSet& set, std::span<const CategoryStat> stats, double noise, double g, double h,
                        double missing_hess) {
  double present_g = 0.0;
  for (const CategoryStat& s : stats) present_g += s.grad_sum;
  const SideDistances d = side_distances(set, stats, g - present_g, missing_hess, noise);
  const double lh = set.left_hess, rh = h - set.left_hess;
  if (d.left < d.right || (d.left == d.right && lh > rh)) {
    std::vector<std::uint64_t> present;
    for (const CategoryStat& s : stats) present.push_back(s.category);
    store_other_side(set, present, g, h);
  }
  // No missing rows here: missing values are no evidence either, and go as unseen codes do.
  if (!(missing_hess > 0.0)) set.missing_left = false;
}

void orient_no_row_side_outputs(OrientedSet& set, std::span<const std::uint64_t> present, std::size_t k,
                                std::span<const double> grad_hist, std::span<const double> hess_hist,
                                std::span<const double> missing_grad, std::span<const double> missing_hess) {
  double to_left = 0.0, to_right = 0.0, left_h = 0.0, right_h = 0.0, missing_h = 0.0;
  std::vector<CategoryStat> stats;
  for (std::size_t c = 0; c < k; ++c) {
    stats.clear();
    for (const std::uint64_t b : present) {
      const double hb = hess_hist[b * k + c];
      if (hb > 0.0) stats.push_back({b, grad_hist[b * k + c], hb});
      (listed(set, b) ? left_h : right_h) += hb;
    }
    const double mg = c < missing_grad.size() ? missing_grad[c] : 0.0;
    const double mh = c < missing_hess.size() ? missing_hess[c] : 0.0;
    missing_h += mh;
    (set.missing_left ? left_h : right_h) += mh;
    const SideDistances d = side_distances(set, stats, mg, mh, 1.0);
    to_left += d.left;
    to_right += d.right;
  }
  if (to_left < to_right || (to_left == to_right && left_h > right_h))
    store_other_side(set, present, 0.0, left_h + right_h);
  if (!(missing_h > 0.0)) set.missing_left = false;
}

}  // namespace quorvel
