#pragma once
// How far a node's categories spread beyond noise, read from the rows that share a category. A
// search then pulls each category toward the pool by tau2 h / (tau2 h + noise): a category of a few
// rows is credited with what its rows show for certain, whatever the node's count of rows a
// category, and one of a single row, which shows nothing, stands at the pool.
#include <cmath>
#include <cstddef>
#include <limits>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvel {

// Sums over one category's rows, e = g - m h against the categories' pooled mean m.
struct LevelMoments {
  double e = 0.0, h = 0.0, e2 = 0.0, e4 = 0.0, h2 = 0.0;
};

inline constexpr double kNoNoise = std::numeric_limits<double>::infinity();  // a noise that pools every thin category
// Standard errors of the pairs' spread that a spread must pass to be credited.
inline constexpr double kSpreadZ = 4.0;

struct LevelSpread {
  bool read = false;   // whether any category held two rows
  double tau2 = 0.0;   // spread of the categories' means beyond noise, per unit of hessian squared
  double noise = 0.0;  // the rows' noise per unit of hessian, read inside the categories
  double noise_dof = 0.0;  // the rows' degrees of freedom behind `noise`: rows less categories
  // The noise the reading shows for certain as an upper bound: kSpreadZ standard errors above it.
  double noise_bound() const {
    return noise_dof > 0.0 ? noise * (1.0 + kSpreadZ * std::sqrt(2.0 / noise_dof)) : kNoNoise;
  }
};

// The reading of column `feature` in `columns` (by feature id); null where it was not read.
inline const LevelSpread* column_reading(std::span<const LevelSpread> columns, std::uint64_t feature) {
  return feature < columns.size() && columns[feature].read ? &columns[feature] : nullptr;
}

// The pairs of rows that share a category carry its effect: the sum over categories of
// (E^2 - sum e^2) / H is tau2 times the sum of (H - sum h^2 / H) on average, noise leaving it at 0
// however unevenly it falls on the rows, and the variance of those pair terms is
// 2 sum((e2^2 - e4) / H^2). Only what the pairs show beyond kSpreadZ of their standard errors is
// credited, so categories of no effect read no spread; without pairs (a row a category) none.
LevelSpread spread_from_levels(std::span<const LevelMoments> levels);

struct BinnedData;

// The tree's reading of each categorical column of `features` (indexed by feature id; other entries
// unread) over `rows`, at most kSpreadRows of them taken at an even stride: the noise a node weighs
// its thin categories against, read where many pairs make it steady.
inline constexpr std::size_t kSpreadRows = 65536;
std::vector<LevelSpread> column_spreads(const BinnedData& b, std::span<const std::uint64_t> features,
                                        std::span<const double> grad, std::span<const double> hess,
                                        std::span<const std::uint32_t> rows);

}  // namespace quorvel
