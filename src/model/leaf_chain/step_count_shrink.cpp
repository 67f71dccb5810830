/*
 * Hands the tree to the count-based leaf shrinkage only when the count prior is positive.
 */
#include "model/leaf_chain/leaf_refit_newton.h"
#include "model/leaf_chain/leaf_steps.h"

namespace quorvel {

void leaf_step_count_shrink(const LeafChainOptions& o, LeafChainTree& t) {
  if (o.count_prior > 0.0) shrink_leaves_by_count(t.tree, o.count_prior);
}

}  // namespace quorvel
