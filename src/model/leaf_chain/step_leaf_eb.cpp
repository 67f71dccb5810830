/*
 * Scales a tree by b / (1 + b), where b is the variance of the ensemble's finite node values times
 * a scale over a noise unit: the less those values spread, the stronger the shrink.
 */
#include <cmath>

#include "model/leaf_chain/leaf_post.h"
#include "model/leaf_chain/leaf_steps.h"
#include "model/leaf_chain/tree_scaling.h"

namespace quorvel {

double leaf_eb_factor(const LeafEbSettings& s, std::span<const DecisionTree> ensemble, double unit) {
  std::size_t n = 0;
  double s1 = 0.0, s2 = 0.0;
  for (const DecisionTree& t : ensemble)
    for (const double v : t.values)
      if (std::isfinite(v)) {
        ++n;
        s1 += v;
        s2 += v * v;
      }
  if (n < 4) return 1.0;
  const double mean = s1 / static_cast<double>(n);
  const double var = s2 / static_cast<double>(n) - mean * mean;
  // Rounding can push the variance below zero, hence the floor. Variance 0.5, scale 2 and unit 1
  // give b = 1 and a factor of 0.5.
  const double b = (var > 0.0 ? var : 0.0) * s.scale / unit;
  // A spread of nothing says every tree agrees on nothing worth keeping: a strong shrink, not 0.
  if (b < 1e-12) return 0.1;
  return b / (1.0 + b);
}

void apply_leaf_eb(const LeafEbSettings& s, std::span<const DecisionTree> ensemble, DecisionTree& tree, double unit) {
  if (!s.on || ensemble.size() < s.min_trees) return;
  const double f = leaf_eb_factor(s, ensemble, unit);
  if (std::fabs(f - 1.0) < 1e-9) return;
  scale_tree_outputs(tree, f);
}

void leaf_step_leaf_eb(const LeafChainOptions& o, LeafChainTree& t) {
  apply_leaf_eb(o.leaf_eb, t.ensemble, t.tree, chain_noise_unit(t));
}

}  // namespace quorvel
