#include "model/leaf_chain/leaf_refit_newton.h"
#include "model/leaf_chain/leaf_steps.h"

namespace quorvel {

void leaf_step_true_gradient_refit(const LeafChainOptions& o, LeafChainTree& t) {
  if (!t.grown_on_other_vectors) return;
  TreeLeafSums& sums = t.refit_sums != nullptr ? *t.refit_sums : t.fit_sums;
  refit_leaves_from_sums(t.tree, sums.get(), t.lambda, 0.0, o.l1_reg);
}

}  // namespace quorvel
