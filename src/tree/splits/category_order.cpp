#include "tree/splits/category_order.h"

#include <cmath>
#include <limits>

#include "platform/failure.h"

namespace quorvel {

double credibility_mean_key(const CategoryStat& s, double prior_mean, double tau2) {
  const double h = std::fmax(s.hess_sum, 1e-12);
  return prior_mean + (s.grad_sum / h - prior_mean) * (tau2 * h) / (tau2 * h + 1.0);
}

double z_score_key(const CategoryStat& s, double prior_mean, double d) {
  return (s.grad_sum - s.hess_sum * prior_mean) / std::sqrt(s.hess_sum + d);
}

double cell_mean_key(std::uint64_t i, std::span<const double> grad_sums, std::span<const double> hess_sums,
                     double node_mean, double weight) {
  if (i >= 64) fail_index(i, 64);
  return (at(grad_sums, i) + node_mean * weight) / (at(hess_sums, i) + weight);
}

namespace {

bool same_categories(const std::vector<CategoryStat>& a, const std::vector<CategoryStat>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].category != b[i].category) return false;
  return true;
}

void append_distinct(std::vector<std::vector<CategoryStat>>& result, std::vector<CategoryStat>&& order) {
  for (const auto& existing : result)
    if (same_categories(existing, order)) return;
  result.push_back(std::move(order));
}

}  // namespace

std::vector<std::vector<CategoryStat>> build_category_orderings(std::span<const CategoryStat> stats,
                                                                double prior_mean, double smoothing,
                                                                std::uint64_t prototype_limit) {
  const std::size_t k = stats.size();
  const std::vector<CategoryStat> input(stats.begin(), stats.end());
  std::vector<std::vector<CategoryStat>> result;

  if (k <= 32) {
    std::vector<CategoryStat> by_id = input;
    std::stable_sort(by_id.begin(), by_id.end(),
                     [](const CategoryStat& a, const CategoryStat& b) { return a.category < b.category; });
    append_distinct(result, std::move(by_id));
  }
  {
    std::vector<CategoryStat> order = input;
    stable_sort_by_key(order, [&](const CategoryStat& s) { return smoothed_mean_key(s, prior_mean, smoothing); });
    append_distinct(result, std::move(order));
  }
  if (k >= 3) {
    double h_total = 0.0, s1 = 0.0, s2 = 0.0;
    for (const CategoryStat& s : input) h_total += s.hess_sum;
    for (const CategoryStat& s : input) {
      const double h = std::fmax(s.hess_sum, 1e-12), hp = std::fmax(s.hess_sum, 0.0);
      const double dev = s.grad_sum / h - prior_mean;
      s1 += hp * dev * dev;
      s2 += hp / h;
    }
    const double denom = std::fmax(h_total, 1e-12);
    // Spread of the category means around the prior minus the spread expected from noise.
    const double tau2 = std::fmax(0.0, s1 / denom - s2 / denom);
    if (tau2 != std::numeric_limits<double>::infinity() && tau2 > 1e-12) {
      std::vector<CategoryStat> order = input;
      stable_sort_by_key(order, [&](const CategoryStat& s) { return credibility_mean_key(s, prior_mean, tau2); });
      append_distinct(result, std::move(order));
    }
  }
  if (prototype_limit != 0 && k > std::max<std::uint64_t>(32, prototype_limit)) {
    std::vector<CategoryStat> plain = input;
    stable_sort_by_key(plain, [](const CategoryStat& s) { return plain_mean_key(s); });
    append_distinct(result, std::move(plain));
    std::vector<CategoryStat> z = input;
    const double d = std::fmax(smoothing, 1.0);
    stable_sort_by_key(z, [&](const CategoryStat& s) { return z_score_key(s, prior_mean, d); });
    append_distinct(result, std::move(z));
  }
  return result;
}

}  // namespace quorvel
