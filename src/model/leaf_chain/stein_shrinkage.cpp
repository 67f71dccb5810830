#include "model/leaf_chain/stein_shrinkage.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/failure.h"
#include "tree/walks/leaf_sums.h"

namespace quorvel {
namespace {

// Hessian-weighted variance of the gradients around each row's leaf fit G / H (without lambda),
// over rows whose leaf holds hessian.
double noise_variance(const LeafRowLists& lists, std::span<const double> grad, std::span<const double> hess,
                      const std::vector<double>& g, const std::vector<double>& h, bool clamp) {
  double e2 = 0.0, w = 0.0;
  for (std::size_t l = 0; l + 1 < lists.start.size(); ++l) {
    if (!(h[l] > 0.0)) continue;
    const double fit = g[l] / h[l];
    for (const std::uint32_t r : lists.of(l)) {
      const double e = grad[r] - fit * hess[r];
      e2 += e * e;
      w += hess[r];
    }
  }
  const double s2 = e2 / std::max(w, 1e-12);
  return clamp ? std::min(2.0, std::max(0.02, s2)) : std::max(s2, 1e-12);
}

double newton_value(double g, double h, double lambda) { return h > 0.0 ? -g / (h + lambda) : 0.0; }

void single_level(DecisionTree& tree, const std::vector<double>& g, const std::vector<double>& h, double lambda,
                  double sigma2, double pooled_limit) {
  std::size_t k = 0;
  double sg = 0.0, sh = 0.0, q = 0.0;
  for (std::size_t j = 0; j < tree.size(); ++j) {
    if (tree.split_features[j] != kLeafFeature || !(h[j] > 0.0)) continue;
    ++k;
    sg += g[j];
    sh += h[j] + lambda;
    q += g[j] * g[j] / (h[j] + lambda);
  }
  if (k < 4) return;
  const double shp = std::max(sh, 1e-12);
  const double spread = std::max(q - sg * sg / shp, 0.0);
  double pooled = -sg / shp;
  if (std::isfinite(pooled_limit)) pooled = std::clamp(pooled, std::min(pooled_limit, 0.0), std::max(pooled_limit, 0.0));
  const double u = std::max(0.0, 1.0 - static_cast<double>(k - 3) * sigma2 / std::max(spread, 1e-12));
  if (!(u < 1.0)) return;
  for (std::size_t j = 0; j < tree.size(); ++j)
    if (tree.split_features[j] == kLeafFeature && h[j] > 0.0) tree.values[j] = u * tree.values[j] + (1.0 - u) * pooled;
}

void depth_bands(DecisionTree& tree, std::vector<double>& g, std::vector<double>& h, double lambda, double sigma2) {
  const std::size_t n = tree.size();
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> depth(n, 0), parent(n, kNone);
  std::vector<std::uint8_t> reached(n, 0);
  std::vector<std::size_t> order;  // reached nodes, each after its parent
  std::vector<std::size_t> stack = {0};
  std::size_t deepest = 0;
  while (!stack.empty()) {
    const std::size_t a = stack.back();
    stack.pop_back();
    if (reached[a]) fail("node reached twice");
    reached[a] = 1;
    order.push_back(a);
    deepest = std::max(deepest, depth[a]);
    if (tree.split_features[a] == kLeafFeature) continue;
    for (const std::size_t ch : {std::size_t{at(tree.left_children, a)}, std::size_t{at(tree.right_children, a)}}) {
      if (ch >= n) continue;
      parent[ch] = a;
      depth[ch] = depth[a] + 1;
      stack.push_back(ch);
    }
  }
  // Sums of every node over the rows that pass it: each node adds into its parent, deepest first.
  for (auto it = order.rbegin(); it != order.rend(); ++it)
    if (parent[*it] != kNone) {
      g[parent[*it]] += g[*it];
      h[parent[*it]] += h[*it];
    }
  std::vector<std::vector<std::size_t>> at_depth(deepest + 1);
  for (const std::size_t a : order) at_depth[depth[a]].push_back(a);
  std::vector<double> newton(n, 0.0);
  for (const std::size_t a : order) newton[a] = newton_value(g[a], h[a], lambda);
  // Bands of consecutive depths holding at least six counted steps (or the rest of the tree).
  std::vector<double> factor(deepest + 1, 1.0);
  for (std::size_t s = 1; s <= deepest;) {
    std::size_t d = s, counted = 0;
    double sum = 0.0;
    for (;;) {
      for (const std::size_t a : at_depth[d]) {
        if (parent[a] == kNone || !(h[a] > 0.0)) continue;
        const double delta = newton[a] - newton[parent[a]];
        sum += delta * delta * (h[a] + lambda);
        ++counted;
      }
      if (d + 1 > deepest || counted >= 6) break;
      ++d;
    }
    const double f = counted <= 2 ? 1.0
                                  : std::max(0.0, 1.0 - static_cast<double>(counted - 2) * sigma2 / std::max(sum, 1e-12));
    for (std::size_t e = s; e <= d; ++e) factor[e] = f;
    s = d + 1;
  }
  // Rebuilt from the root; parents come before their children in `order`.
  std::vector<double> rebuilt(n, 0.0);
  for (const std::size_t a : order)
    rebuilt[a] = parent[a] == kNone ? newton[a]
                                    : rebuilt[parent[a]] + factor[depth[a]] * (newton[a] - newton[parent[a]]);
  for (const std::size_t a : order)
    if (tree.split_features[a] == kLeafFeature && h[a] > 0.0) tree.values[a] = rebuilt[a];
}

}  // namespace

double all_rows_newton_step(std::span<const double> grad, std::span<const double> hess, double lambda) {
  double g = 0.0, h = 0.0;
  for (std::size_t i = 0; i < grad.size() && i < hess.size(); ++i) {
    g += grad[i];
    h += hess[i];
  }
  const double den = h + lambda;
  return den > 0.0 && std::isfinite(den) && std::isfinite(g) ? -g / den : 0.0;
}

void stein_shrink_tree(DecisionTree& tree, const BinnedData& binned, std::span<const double> grad,
                       std::span<const double> hess, std::span<const std::uint32_t> rows, const SteinOptions& o,
                       std::span<const std::uint32_t> leaf_ids) {
  if (rows.empty() || tree.size() == 0 || (o.by_levels && tree.size() < 4)) return;
  if (grad.size() < binned.n_rows || hess.size() < binned.n_rows) fail("index out of range");
  const LeafRowLists lists = leaf_row_lists(tree, binned, rows, leaf_ids);
  std::vector<double> g(tree.size(), 0.0), h(tree.size(), 0.0);
  for (std::size_t l = 0; l < tree.size(); ++l)
    for (const std::uint32_t r : lists.of(l)) {
      g[l] += grad[r];
      h[l] += hess[r];
    }
  const double sigma2 = noise_variance(lists, grad, hess, g, h, o.clamp_noise);
  if (o.by_levels) {
    depth_bands(tree, g, h, o.lambda, sigma2);
  } else {
    single_level(tree, g, h, o.lambda, sigma2, o.pooled_limit);
  }
}

}  // namespace quorvel
