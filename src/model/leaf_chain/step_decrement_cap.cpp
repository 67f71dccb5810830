/*
 * Holds node values to a limit that tightens as their hessian grows, scaling down those beyond it.
 */
#include <cmath>

#include "model/leaf_chain/leaf_post.h"
#include "model/leaf_chain/leaf_steps.h"
#include "model/leaf_chain/tree_scaling.h"

namespace quorvel {

void cap_leaf_values(double lambda, double cap, DecisionTree& tree) {
  if (!(cap > 0.0)) return;
  for (std::size_t i = 0; i < tree.values.size(); ++i) {
    const double h = i < tree.node_h_sum.size() ? tree.node_h_sum[i] : 0.0;
    if (!(h + lambda > 1e-12)) continue;
    // With cap 1, h 3 and lambda 1 the limit is 0.5, so a value of -2 is scaled by 0.25.
    const double c = cap / std::sqrt(h + lambda);
    const double v = std::fabs(tree.values[i]);
    if (c > 0.0 && v > c) scale_leaf_outputs(tree, i, c / v);
  }
}

void leaf_step_decrement_cap(const LeafChainOptions& o, LeafChainTree& t) {
  cap_leaf_values(o.lambda_reg, o.newton_decrement_cap, t.tree);
}

}  // namespace quorvel
