/*
 * Replaces gradients by their signs or by ranks centred on zero, so that their order counts and
 * their size does not. The rank route sorts row indices by key, then walks the sorted list one
 * group of ties at a time, carrying the weight already passed.
 */
#include "helpers/rank_transform.h"

#include <algorithm>
#include <cmath>

#include "platform/numeric.h"

namespace quorvel {

std::optional<std::pair<std::vector<double>, std::vector<double>>> rank_transform(
    const std::vector<double>& g, std::string_view criterion) {
  const std::size_t n = g.size();
  if (n == 0 || (criterion != "rank" && criterion != "sign")) return std::nullopt;
  std::vector<double> out(n), hess(n, 1.0);
  if (criterion == "sign") {
    for (std::size_t i = 0; i < n; ++i) out[i] = g[i] > 1e-12 ? 1.0 : (g[i] < -1e-12 ? -1.0 : 0.0);
    return std::make_pair(std::move(out), std::move(hess));
  }
  // The unit hessians double as the weights, so each row counts as 1.
  out = weighted_centred_ranks(g, hess);
  return std::make_pair(std::move(out), std::move(hess));
}

std::vector<double> weighted_centred_ranks(const std::vector<double>& key, const std::vector<double>& weight) {
  const std::size_t n = std::min(key.size(), weight.size());
  std::vector<double> out(n, 0.0);
  std::vector<std::size_t> order;
  order.reserve(n);
  double total = 0.0;
  for (std::size_t i = 0; i < n; ++i)
    if (weight[i] > 0.0 && std::isfinite(weight[i])) {
      order.push_back(i);
      total += weight[i];
    }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return total_less(key[a], key[b]); });
  double below = 0.0;
  std::size_t a = 0;
  while (a < order.size()) {
    // Ties are measured from the group's first key, not from the neighbour, so a chain of tiny
    // steps cannot stretch a group.
    const double first = key[order[a]];
    std::size_t b = a;
    double tied = weight[order[a]];
    while (b + 1 < order.size() && std::fabs(key[order[b + 1]] - first) < 1e-12) tied += weight[order[++b]];
    // Keys 1, 2, 2, 5 with unit weights have total 4 and get -1.5, 0, 0, 1.5.
    const double rank = below + tied / 2.0 - total / 2.0;
    for (std::size_t k = a; k <= b; ++k) out[order[k]] = rank;
    below += tied;
    a = b + 1;
  }
  return out;
}

}  // namespace quorvel
