#include "model/leaf_chain/leaf_shrinkage.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "model/leaf_chain/tree_scaling.h"
#include "platform/failure.h"
#include "tree/walks/leaf_sums.h"

namespace quorvel {
namespace {

// The leaf's slopes scaled by f, its lookup cells x moved to (x - old) f + fresh.
void move_leaf_terms(DecisionTree& tree, std::size_t leaf, double old, double fresh, double f) {
  if (leaf < tree.cat_lookups.size() && tree.cat_lookups[leaf]) {
    CatLookup& lookup = *tree.cat_lookups[leaf];
    for (double& x : lookup.bin_values) x = (x - old) * f + fresh;
    lookup.default_value = (lookup.default_value - old) * f + fresh;
  }
  scale_leaf_slopes(tree, leaf, f);
}

}  // namespace

void shrink_hierarchical(DecisionTree& tree, std::size_t node, double parent_value, double c, double unit) {
  const std::size_t n_nodes = tree.values.size();
  std::vector<std::pair<std::size_t, double>> stack = {{node, parent_value}};
  while (!stack.empty()) {
    const auto [a, p] = stack.back();
    stack.pop_back();
    if (a >= n_nodes) continue;  // a child beyond the values ends its branch
    const double v = tree.values[a];
    const double n = a < tree.node_count.size() ? static_cast<double>(tree.node_count[a]) : 0.0;
    const double h = a < tree.node_h_sum.size() ? std::max(tree.node_h_sum[a], 0.0) : 0.0;
    double f = 1.0, fresh = v;
    if (a != 0) {
      if (n > 0.0) {
        const double z = std::sqrt(std::max(h, n / 4.0) * (v - p) * (v - p) / unit);
        f = n / (c / (1.0 + std::min(z, 12.0)) + n);
      } else {
        f = 0.0;
      }
      fresh = p + (v - p) * f;
    }
    tree.values[a] = fresh;
    if (at(tree.split_features, a) != kLeafFeature) {
      const std::size_t left = at(tree.left_children, a), right = at(tree.right_children, a);
      // Children lie after their parent; anything else would walk in circles.
      if ((left < n_nodes && left <= a) || (right < n_nodes && right <= a)) fail("child before its parent");
      stack.emplace_back(right, fresh);
      stack.emplace_back(left, fresh);  // popped first: left subtree, then right
    } else {
      move_leaf_terms(tree, a, v, fresh, f);
    }
  }
}

void shrink_leaves_by_snr(DecisionTree& tree, const BinnedData& binned, std::span<const double> x,
                          std::span<const std::uint32_t> rows, double power) {
  if (!(power > 0.0)) return;
  if (x.size() < binned.n_rows) fail("index out of range");
  // The shared per-leaf sums with the squares in place of the hessian: S, Q and N per leaf.
  std::vector<double> sq(binned.n_rows);
  for (std::size_t r = 0; r < sq.size(); ++r) sq[r] = x[r] * x[r];
  const LeafSums s = leaf_sums(tree, binned, rows, x, sq);
  for (std::size_t i = 0; i < tree.size(); ++i) {
    if (tree.split_features[i] != kLeafFeature || s.count[i] < 2) continue;
    const double cnt = static_cast<double>(s.count[i]);
    const double mean = s.grad[i] / cnt;
    const double m2 = mean * mean;
    const double var = std::max(s.hess[i] / cnt - m2, 0.0);
    const double d = var / cnt + m2;
    const double ratio = d > 1e-30 ? std::min(1.0, m2 / d) : 1.0;
    tree.values[i] *= std::pow(ratio, power);
  }
}

}  // namespace quorvel
