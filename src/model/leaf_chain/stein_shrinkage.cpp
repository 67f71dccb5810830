#include "model/leaf_chain/stein_shrinkage.h"

#include <algorithm>
#include <cmath>
#include <bit>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/failure.h"
#include "platform/parallel.h"
#include "tree/monotone_order.h"
#include "tree/walks/leaf_sums.h"

namespace quorvel {
namespace {

// Per node sums of g, h, g^2, g h and h^2 over the listed rows.
struct Moments {
  std::vector<double> g, h, gg, gh, hh;
  explicit Moments(std::size_t m) : g(m, 0.0), h(m, 0.0), gg(m, 0.0), gh(m, 0.0), hh(m, 0.0) {}
  void add(std::size_t l, double gr, double he) {
    g[l] += gr;
    h[l] += he;
    gg[l] += gr * gr;
    gh[l] += gr * he;
    hh[l] += he * he;
  }
};

// Hessian-weighted variance of the gradients around each row's leaf fit G / H (without lambda),
// over rows whose leaf holds hessian, from the leaves' sums of g^2, g h and h^2.
double noise_variance(const Moments& mo, bool clamp) {
  double e2 = 0.0, w = 0.0, second = 0.0;
  for (std::size_t l = 0; l < mo.g.size(); ++l) {
    if (!(mo.h[l] > 0.0)) continue;
    const double fit = mo.g[l] / mo.h[l];
    e2 += std::max(mo.gg[l] - 2.0 * fit * mo.gh[l] + fit * fit * mo.hh[l], 0.0);
    second += mo.gg[l];
    w += mo.h[l];
  }
  if (!(w > 0.0)) return 0.0;
  const double s2 = e2 / w;
  // The floor that keeps exact fits apart is relative to the gradients' own size, so that labels
  // in any unit shrink alike.
  return clamp ? std::min(2.0, std::max(0.02, s2)) : std::max(s2, 1e-12 * second / w);
}

// A leaf keeps a damped form of the value it was grown with: between 0 and that value.
double damped(double grown, double shrunk) { return std::clamp(shrunk, std::min(grown, 0.0), std::max(grown, 0.0)); }

// Writes `to` into `value`; true when that changed its bits.
bool set_value(double& value, double to) {
  const bool changed = std::bit_cast<std::uint64_t>(value) != std::bit_cast<std::uint64_t>(to);
  value = to;
  return changed;
}

// From the grower's leaf groups, one task per leaf summing its rows in list order; false (nothing
// written) when the groups do not tile the list with distinct leaves of the tree.
bool moments_from_groups(const DecisionTree& tree, LeafRowGroups groups, std::size_t k, std::span<const double> grad,
                         std::span<const double> hess, Moments& mo) {
  const std::optional<std::vector<LeafRowRange>> tiling = tiling_leaf_groups(tree, groups, k);
  if (!tiling) return false;
  const std::vector<LeafRowRange>& leaves = *tiling;
  std::vector<std::uint8_t> bad(leaves.size(), 0);
  parallel_for_each_index(leaves.size(), [&](std::size_t i) {
    const LeafRowRange& l = leaves[i];
    // Summed in locals: leaves of neighbouring node ids share cache lines of the outputs.
    double g = 0.0, h = 0.0, gg = 0.0, gh = 0.0, hh = 0.0;
    for (std::uint64_t j = l.start; j < l.end; ++j) {
      const std::uint32_t r = groups.rows[j];
      if (r >= grad.size() || r >= hess.size()) {
        bad[i] = 1;
        return;
      }
      g += grad[r];
      h += hess[r];
      gg += grad[r] * grad[r];
      gh += grad[r] * hess[r];
      hh += hess[r] * hess[r];
    }
    mo.g[l.node] = g;
    mo.h[l.node] = h;
    mo.gg[l.node] = gg;
    mo.gh[l.node] = gh;
    mo.hh[l.node] = hh;
  });
  if (std::find(bad.begin(), bad.end(), 1) != bad.end()) fail("index out of range");
  return true;
}

double newton_value(double g, double h, double lambda) { return h > 0.0 ? -g / (h + lambda) : 0.0; }

bool single_level(DecisionTree& tree, const std::vector<double>& g, const std::vector<double>& h, double lambda,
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
  if (k < 4) return false;
  const double shp = std::max(sh, 1e-12);
  const double spread = std::max(q - sg * sg / shp, 0.0);
  double pooled = -sg / shp;
  if (std::isfinite(pooled_limit)) pooled = std::clamp(pooled, std::min(pooled_limit, 0.0), std::max(pooled_limit, 0.0));
  const double u = spread > 0.0 ? std::max(0.0, 1.0 - static_cast<double>(k - 3) * sigma2 / spread)
                                : (sigma2 > 0.0 ? 0.0 : 1.0);
  if (!(u < 1.0)) return false;
  bool changed = false;
  for (std::size_t j = 0; j < tree.size(); ++j)
    if (tree.split_features[j] == kLeafFeature && h[j] > 0.0)
      changed |= set_value(tree.values[j], damped(tree.values[j], u * tree.values[j] + (1.0 - u) * pooled));
  return changed;
}

bool depth_bands(DecisionTree& tree, std::vector<double>& g, std::vector<double>& h, double lambda, double sigma2) {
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
                     : sum > 0.0  ? std::max(0.0, 1.0 - static_cast<double>(counted - 2) * sigma2 / sum)
                                  : (sigma2 > 0.0 ? 0.0 : 1.0);
    for (std::size_t e = s; e <= d; ++e) factor[e] = f;
    s = d + 1;
  }
  // Rebuilt from the root; parents come before their children in `order`.
  std::vector<double> rebuilt(n, 0.0);
  for (const std::size_t a : order)
    rebuilt[a] = parent[a] == kNone ? newton[a]
                                    : rebuilt[parent[a]] + factor[depth[a]] * (newton[a] - newton[parent[a]]);
  bool changed = false;
  for (const std::size_t a : order)
    if (tree.split_features[a] == kLeafFeature && h[a] > 0.0) {
      // The path's shrinkage of the leaf's Newton value, as a damping of the value it was grown with.
      const double f = newton[a] != 0.0 ? rebuilt[a] / newton[a] : 0.0;
      changed |= set_value(tree.values[a], tree.values[a] * (std::isfinite(f) ? std::clamp(f, 0.0, 1.0) : 0.0));
    }
  return changed;
}

// Puts back in order the sibling leaves of every split the constraints order: the growers keep
// them in order on their grown values, and a damping of each by its own factor can cross them.
bool keep_monotone_order(DecisionTree& tree, const std::vector<double>& h, std::span<const std::int8_t> monotone) {
  bool changed = false;
  for (std::size_t i = 0; i < tree.size(); ++i) {
    const std::int8_t direction = split_direction(tree, i, monotone);
    if (direction == 0) continue;
    const std::size_t l = tree.left_children[i], r = tree.right_children[i];
    if (l >= tree.size() || r >= tree.size() || tree.split_features[l] != kLeafFeature ||
        tree.split_features[r] != kLeafFeature || in_order(direction, tree.values[l], tree.values[r]))
      continue;
    const double w = h[l] + h[r];
    if (!(w > 0.0)) continue;
    const double pooled = (tree.values[l] * h[l] + tree.values[r] * h[r]) / w;
    changed |= set_value(tree.values[l], pooled);
    changed |= set_value(tree.values[r], pooled);
  }
  return changed;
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

bool stein_shrink_tree(DecisionTree& tree, const BinnedData& binned, std::span<const double> grad,
                       std::span<const double> hess, std::span<const std::uint32_t> rows, const SteinOptions& o,
                       std::span<const std::uint32_t> leaf_ids, LeafRowGroups groups) {
  if (rows.empty() || tree.size() == 0 || (o.by_levels && tree.size() < 4)) return false;
  if (grad.size() < binned.n_rows || hess.size() < binned.n_rows) fail("index out of range");
  Moments mo(tree.size());
  if (!moments_from_groups(tree, groups, rows.size(), grad, hess, mo)) {
    const LeafRowLists lists = leaf_row_lists(tree, binned, rows, leaf_ids);
    for (std::size_t l = 0; l < tree.size(); ++l)
      for (const std::uint32_t r : lists.of(l)) mo.add(l, grad[r], hess[r]);
  }
  const double sigma2 = noise_variance(mo, o.clamp_noise);
  const bool changed = o.by_levels ? depth_bands(tree, mo.g, mo.h, o.lambda, sigma2)
                                   : single_level(tree, mo.g, mo.h, o.lambda, sigma2, o.pooled_limit);
  // depth_bands sums children into their parents only: the leaves keep their own hessian sums.
  return keep_monotone_order(tree, mo.h, o.monotone) || changed;
}

}  // namespace quorvel
