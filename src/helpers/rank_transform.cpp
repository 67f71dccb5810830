#include "helpers/rank_transform.h"

#include <algorithm>
#include <cmath>
#include <numeric>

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
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Total order so NaN gradients sort to the ends instead of breaking the sort.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return total_less(g[a], g[b]); });
  const double centre = (static_cast<double>(n) + 1.0) / 2.0;
  std::size_t a = 0;
  while (a < n) {
    const double first = g[order[a]];
    std::size_t b = a;
    while (b + 1 < n && std::fabs(g[order[b + 1]] - first) < 1e-12) ++b;
    const double rank = (static_cast<double>(a) + static_cast<double>(b)) / 2.0 + 1.0;
    for (std::size_t k = a; k <= b; ++k) out[order[k]] = rank - centre;
    a = b + 1;
  }
  return std::make_pair(std::move(out), std::move(hess));
}

}  // namespace quorvel
