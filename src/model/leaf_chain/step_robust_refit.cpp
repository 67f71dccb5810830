#include "model/leaf_chain/leaf_steps.h"
#include "model/leaf_chain/robust_refit.h"

namespace quorvel {

void leaf_step_robust_refit(const LeafChainOptions& o, LeafChainTree& t) {
  if (!o.honest && !o.robust.any()) return;
  RobustLeafOptions r = o.robust;
  r.lambda = t.lambda;
  if (!o.honest) r.beta = 0.0;
  const TreeLeafSums& s = t.fit_sums;
  refit_leaves_robust(t.tree, s.data(), s.grad(), s.hess(), o.honest ? t.held_out : s.rows(), r, s.leaf_ids());
}

}  // namespace quorvel
