/*
 * Shrinks each leaf by how far the gradients of its rows agree in sign. The rows are first routed
 * to their leaves in parallel, then a serial pass tallies signs and rows per leaf, and a last pass
 * turns each tally into a factor for the leaf's value and slopes. Gradient sizes play no part.
 */
#include <cmath>
#include <cstdint>
#include <vector>

#include "model/leaf_chain/leaf_post.h"
#include "model/leaf_chain/leaf_steps.h"
#include "platform/failure.h"
#include "platform/parallel.h"
#include "tree/walks/traversal.h"

namespace quorvel {
namespace {

// A leaf's value and slopes; its lookup cells are left as they are.
void scale_leaf_terms(DecisionTree& tree, std::size_t leaf, double f) {
  tree.values[leaf] *= f;
  const std::size_t k = tree.ramp_k;
  // Slopes lie in blocks of k per node; the size test also covers a tree that stores none.
  for (std::size_t j = leaf * k; j < (leaf + 1) * k && j < tree.ramp_slopes.size(); ++j) tree.ramp_slopes[j] *= f;
  if (leaf < tree.leaf_pair_slopes.size()) tree.leaf_pair_slopes[leaf] *= f;
  const std::size_t q = tree.quad_n_interactions;
  for (std::size_t j = leaf * q; j < (leaf + 1) * q && j < tree.quad_slopes.size(); ++j) tree.quad_slopes[j] *= f;
}

}  // namespace

std::vector<std::uint32_t> leaves_of_rows(const DecisionTree& tree, const BinnedData& data,
                                          std::span<const std::uint32_t> rows) {
  std::vector<std::uint32_t> leaf(rows.size());
  // Each chunk writes only its own slots, so the result does not depend on the threads.
  parallel_chunks(rows.size(), 4096, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) leaf[i] = leaf_index_binned(tree, data, rows[i]);
  });
  return leaf;
}

std::vector<std::uint32_t> leaves_of_first_rows(const DecisionTree& tree, const BinnedData& data, std::size_t n) {
  std::vector<std::uint32_t> leaf(n);
  parallel_chunks(n, 4096, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) leaf[i] = leaf_index_binned(tree, data, i);
  });
  return leaf;
}

void apply_sign_confidence(double gamma, DecisionTree& tree, const BinnedData& data, std::span<const double> grad,
                           std::size_t n_rows) {
  if (!(gamma > 0.0) || tree.values.empty()) return;
  // One score split anywhere leaves the whole tree unscaled.
  for (const auto f : tree.split_features)
    if (f == kScoreSplitFeature) return;
  check(tree.split_features.size() >= tree.values.size(), "split features shorter than the node values");
  const std::size_t n = tree.values.size();
  std::vector<std::int64_t> net(n, 0), count(n, 0);
  check(grad.size() >= n_rows, "gradients shorter than the rows");
  const std::vector<std::uint32_t> leaves = leaves_of_first_rows(tree, data, n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) {
    const std::uint32_t leaf = leaves[r];
    check(leaf < n, "leaf index outside the tree");
    const double g = grad[r];
    // A zero or NaN gradient adds nothing here but still counts as a row below, which lowers the
    // leaf's confidence.
    net[leaf] += g > 0.0 ? 1 : (g < 0.0 ? -1 : 0);
    count[leaf] += 1;
  }
  for (std::size_t i = 0; i < n; ++i) {
    // A leaf no row reaches keeps its value; its ratio would be 0 / 0.
    if (tree.split_features[i] != kLeafFeature || count[i] == 0) continue;
    // Six positive and two negative rows give 4 / 8 = 0.5, or 0.25 at gamma 2; an even split gives
    // 0 and silences the leaf.
    double c = static_cast<double>(net[i] < 0 ? -net[i] : net[i]) / static_cast<double>(count[i]);
    if (gamma != 1.0) c = std::pow(c, gamma);
    scale_leaf_terms(tree, i, c);
  }
}

void leaf_step_sign_confidence(const LeafChainOptions& o, LeafChainTree& t) {
  if (t.data != nullptr) apply_sign_confidence(o.sign_confidence_gamma, t.tree, *t.data, t.grad, o.n_rows);
}

}  // namespace quorvel
