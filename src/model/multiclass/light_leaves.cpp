#include "model/multiclass/light_leaves.h"

#include <cstdint>
#include <vector>

#include "model/leaf_chain/tree_scaling.h"
#include "platform/failure.h"
#include "tree/splits/split_gain.h"

namespace quorvel {

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// The nodes reached from the root, each after its parent, and every node's parent (kNone: the
// root and nodes not reached). Adding sums in reverse of this order gives every node its subtree.
struct Reach {
  std::vector<std::size_t> order, parent;
};

Reach reach_from_root(const DecisionTree& tree) {
  const std::size_t m = tree.size();
  Reach r{{}, std::vector<std::size_t>(m, kNone)};
  r.order.reserve(m);
  std::vector<std::size_t> stack{0};
  std::vector<std::uint8_t> seen(m, 0);
  while (!stack.empty()) {
    const std::size_t i = stack.back();
    stack.pop_back();
    if (seen[i]) continue;
    seen[i] = 1;
    r.order.push_back(i);
    if (tree.split_features[i] == kLeafFeature) continue;
    for (const std::size_t c : {static_cast<std::size_t>(tree.left_children[i]),
                                static_cast<std::size_t>(tree.right_children[i])}) {
      if (c >= m || seen[c]) continue;
      r.parent[c] = i;
      stack.push_back(c);
    }
  }
  return r;
}

}  // namespace

double class_leaf_floor(double min_child_weight) { return min_child_weight > 1e-10 ? min_child_weight : 1e-10; }

std::size_t hold_light_leaves(DecisionTree& tree, LeafSums& sums, double floor, double lambda,
                              const std::function<double(std::size_t, double, double, std::uint32_t)>& value) {
  const std::size_t m = tree.size();
  check(sums.grad.size() == m && sums.hess.size() == m && sums.count.size() == m && tree.values.size() >= m,
        "leaf sums of another tree");
  if (m < 2) return 0;
  // Every node's sums over its leaves, and its parent; children are reached from the root only.
  const auto [order, parent] = reach_from_root(tree);
  std::vector<double> g(m, 0.0), h(m, 0.0);
  std::vector<std::uint64_t> n(m, 0);
  for (const std::size_t i : order)
    if (tree.split_features[i] == kLeafFeature) {
      g[i] = sums.grad[i];
      h[i] = sums.hess[i];
      n[i] = sums.count[i];
    }
  // Children come after their parent in `order`: adding in reverse gives every node its subtree.
  for (std::size_t k = order.size(); k-- > 1;) {
    const std::size_t i = order[k], p = parent[i];
    g[p] += g[i];
    h[p] += h[i];
    n[p] += n[i];
  }
  const auto stands = [&](std::size_t i) { return h[i] + lambda >= floor; };
  std::size_t held = 0;
  for (const std::size_t l : order) {
    if (tree.split_features[l] != kLeafFeature || sums.count[l] == 0 || stands(l)) continue;
    std::size_t a = parent[l];
    while (a != kNone && !stands(a)) a = parent[a];
    if (a == kNone) continue;
    const std::uint32_t na = n[a] > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(n[a]);
    tree.values[l] = value(a, g[a], h[a], na);
    sums.grad[l] = g[a];
    sums.hess[l] = h[a];
    sums.count[l] = na;
    ++held;
  }
  return held;
}

std::size_t rest_flat_leaves(DecisionTree& tree, LeafSums& sums, std::span<const double> mass, double lambda) {
  const std::size_t m = tree.size();
  check(sums.grad.size() == m && sums.hess.size() == m && sums.count.size() == m && tree.values.size() >= m &&
            (mass.empty() || mass.size() == m),
        "leaf sums of another tree");
  if (!flat_rule_in_force(lambda)) return 0;
  std::size_t rested = 0;
  for (std::size_t l = 0; l < m; ++l) {
    if (tree.split_features[l] != kLeafFeature || sums.count[l] == 0) continue;
    const double w = mass.empty() ? static_cast<double>(sums.count[l]) : mass[l];
    if (!rests_flat(sums.hess[l], w, lambda)) continue;
    scale_leaf_outputs(tree, l, 0.0);
    tree.values[l] = 0.0;  // a value that was not finite too
    sums.grad[l] = 0.0;
    sums.hess[l] = 0.0;
    sums.count[l] = 0;
    ++rested;
  }
  return rested;
}

void rest_flat_inner_nodes(DecisionTree& tree, const LeafSums& grown, std::span<const double> mass, double lambda) {
  const std::size_t m = tree.size();
  check(grown.hess.size() == m && grown.count.size() == m && tree.values.size() >= m &&
            (mass.empty() || mass.size() == m),
        "leaf sums of another tree");
  if (m < 2 || !flat_rule_in_force(lambda)) return;
  // Every node's hessian and weight over its leaves: children are reached from the root only,
  // and adding them up in reverse order of reach gives every node its subtree.
  const auto [order, parent] = reach_from_root(tree);
  std::vector<double> h(m, 0.0), w(m, 0.0);
  for (const std::size_t i : order)
    if (tree.split_features[i] == kLeafFeature) {
      h[i] = grown.hess[i];
      w[i] = mass.empty() ? static_cast<double>(grown.count[i]) : mass[i];
    }
  for (std::size_t k = order.size(); k-- > 1;) {
    const std::size_t i = order[k];
    h[parent[i]] += h[i];
    w[parent[i]] += w[i];
  }
  for (const std::size_t i : order)
    if (tree.split_features[i] != kLeafFeature && w[i] > 0.0 && rests_flat(h[i], w[i], lambda)) tree.values[i] = 0.0;
}

}  // namespace quorvel
