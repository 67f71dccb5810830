#include "tree/splits/category_spread.h"

#include <cmath>

#include "platform/parallel.h"
#include "tree/binning/binned_data.h"
#include "tree/binning/parked_codes.h"

namespace quorvel {

LevelSpread spread_from_levels(std::span<const LevelMoments> levels) {
  double pairs = 0.0, mass = 0.0, within = 0.0, pair_var = 0.0, dof = 0.0;
  for (const LevelMoments& l : levels) {
    if (!(l.h > 0.0)) continue;
    const double own = l.h - l.h2 / l.h;  // 0 for a category of one row
    if (!(own > 1e-12 * l.h)) continue;
    pairs += (l.e * l.e - l.e2) / l.h;
    mass += own;
    within += l.e2 - l.e * l.e / l.h;
    dof += l.h * l.h / l.h2 - 1.0;
    pair_var += 2.0 * std::fmax(l.e2 * l.e2 - l.e4, 0.0) / (l.h * l.h);
  }
  LevelSpread out;
  out.read = mass > 0.0;
  if (!(mass > 0.0) || !std::isfinite(pairs) || !std::isfinite(within) || !std::isfinite(pair_var)) return out;
  out.noise = std::fmax(within / mass, 0.0);
  out.noise_dof = std::fmax(dof, 0.0);
  out.tau2 = std::fmax(pairs - kSpreadZ * std::sqrt(pair_var), 0.0) / mass;
  return out;
}

std::vector<LevelSpread> column_spreads(const BinnedData& b, std::span<const std::uint64_t> features,
                                        std::span<const double> grad, std::span<const double> hess,
                                        std::span<const std::uint32_t> rows) {
  std::vector<LevelSpread> out(b.n_features);
  std::vector<std::uint64_t> cats;
  for (const std::uint64_t f : features)
    if (f < b.n_features && f < b.is_categorical.size() && b.is_categorical[f] && f < b.bin_edges.size() &&
        (codes_parked(b) || b.bin_indices.size() >= (f + 1) * b.n_rows))
      cats.push_back(f);
  if (cats.empty()) return out;
  const std::size_t n = b.n_rows;
  std::vector<std::uint32_t> taken;
  const std::size_t stride = rows.size() > kSpreadRows ? (rows.size() + kSpreadRows - 1) / kSpreadRows : 1;
  taken.reserve(rows.size() / stride + 1);
  for (std::size_t i = 0; i < rows.size(); i += stride) {
    const std::uint32_t r = rows[i];
    if (r >= n || r >= grad.size() || r >= hess.size()) return out;
    taken.push_back(r);
  }
  // Columns side by side; each column's sums run in row order, so the reading is the same for any
  // count of threads.
  parallel_for_each_index(cats.size(), [&](std::size_t j) {
    const std::uint64_t f = cats[j];
    const std::size_t n_levels = b.bin_edges[f].size() + 1;
    const bool parked = codes_parked(b);
    const auto code_of = [&](std::uint32_t r) -> std::size_t {
      return parked ? parked_code(b, f, r) : b.bin_indices[f * n + r];
    };
    double g = 0.0, h = 0.0;
    for (const std::uint32_t r : taken)
      if (code_of(r) < n_levels) g += grad[r], h += hess[r];
    if (!(h > 0.0)) return;
    const double m = g / h;
    std::vector<LevelMoments> levels(n_levels);
    for (const std::uint32_t r : taken) {
      const std::size_t c = code_of(r);
      if (c >= n_levels) continue;
      const double hi = hess[r], e = grad[r] - m * hi;
      LevelMoments& l = levels[c];
      l.e += e;
      l.h += hi;
      l.e2 += e * e;
      l.e4 += e * e * e * e;
      l.h2 += hi * hi;
    }
    out[f] = spread_from_levels(levels);
  });
  return out;
}

}  // namespace quorvel
