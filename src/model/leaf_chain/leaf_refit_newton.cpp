#include "model/leaf_chain/leaf_refit_newton.h"

#include <algorithm>

#include "model/leaf_chain/leaf_chain.h"
#include "platform/failure.h"
#include "tree/walks/traversal.h"

namespace quorvel {
namespace {

// Scales one leaf's output: its value, slopes and lookup cells.
void scale_leaf(DecisionTree& tree, std::size_t leaf, double f) {
  tree.values[leaf] *= f;
  if (!tree.ramp_slopes.empty()) {
    const std::size_t k = tree.ramp_k;
    for (std::size_t j = leaf * k; j < (leaf + 1) * k && j < tree.ramp_slopes.size(); ++j) tree.ramp_slopes[j] *= f;
  }
  if (leaf < tree.leaf_pair_slopes.size()) tree.leaf_pair_slopes[leaf] *= f;
  if (tree.quad_n_interactions > 0) {
    const std::size_t q = tree.quad_n_interactions;
    for (std::size_t j = leaf * q; j < (leaf + 1) * q && j < tree.quad_slopes.size(); ++j) tree.quad_slopes[j] *= f;
  }
  if (leaf < tree.cat_lookups.size() && tree.cat_lookups[leaf]) {
    for (auto& v : tree.cat_lookups[leaf]->bin_values) v *= f;
    tree.cat_lookups[leaf]->default_value *= f;
  }
}

}  // namespace

void refit_leaves_l1(DecisionTree& tree, const BinnedData& binned, const std::vector<double>& grad,
                     const std::vector<double>& hess, const std::vector<std::uint32_t>& rows, double lambda,
                     double beta, double l1) {
  const std::size_t nodes = tree.size();
  std::vector<double> g(nodes, 0.0), h(nodes, 0.0);
  std::vector<std::uint32_t> n(nodes, 0);
  for (const std::uint32_t r : rows) {
    const std::uint32_t leaf = leaf_index_binned(tree, binned, r);
    g[leaf] += at(grad, r);
    h[leaf] += at(hess, r);
    n[leaf] += 1;
  }
  if (tree.node_h_sum.size() < nodes) tree.node_h_sum.resize(nodes, 0.0);
  if (tree.node_count.size() < nodes) tree.node_count.resize(nodes, 0);
  for (std::size_t i = 0; i < nodes; ++i) {
    if (tree.split_features[i] != kLeafFeature || !(h[i] > 0.0)) continue;
    double t = g[i];
    if (l1 > 0.0) t = t > l1 ? t - l1 : (t < -l1 ? t + l1 : 0.0);
    tree.node_h_sum[i] = h[i];
    tree.node_count[i] = n[i];
    const double count = static_cast<double>(n[i]);
    const double fresh = -t / (h[i] + std::max(10.0 / count, 1.0) * lambda);
    if (beta > 0.0) {
      const double v = count / (beta + count);
      tree.values[i] = v * fresh + (1.0 - v) * tree.values[i];
    } else {
      tree.values[i] = fresh;
    }
  }
}

void shrink_leaves_by_count(DecisionTree& tree, double k) {
  if (!(k > 0.0) || tree.size() == 0) return;
  for (std::size_t i = 0; i < tree.size(); ++i) {
    if (tree.split_features[i] != kLeafFeature || i >= tree.node_count.size()) continue;
    const double n = static_cast<double>(tree.node_count[i]);
    if (!(n > 0.0)) continue;
    const double f = n / (k + n);
    if (f >= 0.999999) continue;
    scale_leaf(tree, i, f);
  }
}

}  // namespace quorvel
