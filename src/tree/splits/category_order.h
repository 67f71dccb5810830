#pragma once
// Orders of a node's categories by statistics of their gradient and hessian sums. Categorical
// split searches try only the prefixes of these orders instead of every subset.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "tree/splits/split_candidate.h"

namespace quorvel {

// Ordering keys, each used ascending.
inline double smoothed_mean_key(const CategoryStat& s, double prior_mean, double weight) {
  return (s.grad_sum + prior_mean * weight) / (s.hess_sum + weight);
}
inline double plain_mean_key(const CategoryStat& s) { return s.grad_sum / (s.hess_sum + 1e-12); }
double credibility_mean_key(const CategoryStat& s, double prior_mean, double tau2);
double z_score_key(const CategoryStat& s, double prior_mean, double d);
inline double prior10_mean_key(const CategoryStat& s, double prior_mean) {
  return (s.grad_sum + 10.0 * prior_mean) / (s.hess_sum + 10.0);
}
// Key of cell i (below 64) of per-cell gradient and hessian sums.
double cell_mean_key(std::uint64_t i, std::span<const double> grad_sums, std::span<const double> hess_sums,
                     double node_mean, double weight);

// Stable ascending sort of `stats` by key(stat); equal keys keep their input order and NaN
// keys go last.
template <class Key>
void stable_sort_by_key(std::vector<CategoryStat>& stats, Key&& key) {
  std::vector<std::pair<double, std::size_t>> keyed(stats.size());
  for (std::size_t i = 0; i < stats.size(); ++i) keyed[i] = {key(stats[i]), i};
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (std::isnan(a.first)) return false;
    if (std::isnan(b.first)) return true;
    return a.first < b.first;
  });
  std::vector<CategoryStat> sorted(stats.size());
  for (std::size_t i = 0; i < keyed.size(); ++i) sorted[i] = stats[keyed[i].second];
  stats = std::move(sorted);
}

// Up to five distinct candidate orders of the node's categories (input: ascending category,
// positive hessian sums).
std::vector<std::vector<CategoryStat>> build_category_orderings(std::span<const CategoryStat> stats,
                                                                double prior_mean, double smoothing,
                                                                std::uint64_t prototype_limit);

}  // namespace quorvel
