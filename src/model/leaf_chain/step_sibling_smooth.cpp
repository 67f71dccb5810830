#include <cmath>
#include <limits>

#include "model/leaf_chain/leaf_post.h"
#include "model/leaf_chain/leaf_steps.h"
#include "platform/failure.h"
#include "tree/walks/leaf_sums.h"
#include "tree/walks/traversal.h"

namespace quorvel {
namespace {

bool is_leaf(const DecisionTree& tree, std::size_t i) {
  return i < tree.split_features.size() && tree.split_features[i] == kLeafFeature;
}

// Moves every output of leaf i by d: its lookup's cells and default when it has one (its node
// value is then not its output), else its value.
void shift_leaf_output(DecisionTree& tree, std::size_t i, double d) {
  if (i < tree.cat_lookups.size() && tree.cat_lookups[i]) {
    for (double& v : tree.cat_lookups[i]->bin_values) v += d;
    tree.cat_lookups[i]->default_value += d;
    return;
  }
  tree.values[i] += d;
}

}  // namespace

void smooth_sibling_leaves(double strength, DecisionTree& tree, std::span<const double> mean_outputs) {
  if (!(strength > 0.0) || tree.values.empty()) return;
  const double w = strength / 2.0;
  const std::size_t n = tree.values.size();
  for (std::size_t i = 0; i < n && i < tree.split_features.size(); ++i) {
    if (tree.split_features[i] == kLeafFeature) continue;
    const std::size_t l = at(tree.left_children, i), r = at(tree.right_children, i);
    if (l >= n || r >= n || !is_leaf(tree, l) || !is_leaf(tree, r)) continue;
    if (!node_has_terms(tree, l) && !node_has_terms(tree, r)) {
      const double a = tree.values[l], b = tree.values[r];
      tree.values[l] = a + (b - a) * w;
      tree.values[r] = b + (a - b) * w;
      continue;
    }
    // A leaf model's slopes belong to its own columns and its value to those slopes: only the
    // two leaves' mean outputs mean the same thing, and each leaf moves as a whole by its share
    // of their gap.
    if (l >= mean_outputs.size() || r >= mean_outputs.size()) continue;
    const double a = mean_outputs[l], b = mean_outputs[r];
    if (!std::isfinite(a) || !std::isfinite(b)) continue;
    shift_leaf_output(tree, l, (b - a) * w);
    shift_leaf_output(tree, r, (a - b) * w);
  }
}

std::vector<double> leaf_mean_outputs(const DecisionTree& tree, const BinnedData& data,
                                      std::span<const std::uint32_t> rows, std::span<const double> hess,
                                      std::span<const std::uint32_t> leaf_ids) {
  const std::size_t nodes = tree.size();
  std::vector<double> mean(nodes, std::numeric_limits<double>::quiet_NaN());
  const LeafRowLists lists = leaf_row_lists(tree, data, rows, leaf_ids);
  for (std::size_t i = 0; i < nodes; ++i) {
    if (!is_leaf(tree, i)) continue;
    double ho = 0.0, h = 0.0;
    for (const std::uint32_t row : lists.of(i)) {
      const double hr = at(hess, row);
      if (!(hr > 0.0)) continue;
      ho += hr * leaf_output_binned(tree, data, i, row);
      h += hr;
    }
    if (h > 0.0 && std::isfinite(ho)) mean[i] = ho / h;
  }
  return mean;
}

void leaf_step_sibling_smooth(const LeafChainOptions& o, LeafChainTree& t) {
  if (!(o.sibling_smooth > 0.0)) return;
  bool terms = false;
  for (std::size_t i = 0; i < t.tree.size() && !terms; ++i) terms = is_leaf(t.tree, i) && node_has_terms(t.tree, i);
  std::vector<double> means;
  if (terms) {
    const TreeLeafSums& s = t.fit_sums;
    means = leaf_mean_outputs(t.tree, s.data(), s.rows(), s.hess(), s.leaf_ids());
  }
  smooth_sibling_leaves(o.sibling_smooth, t.tree, means);
}

}  // namespace quorvel
