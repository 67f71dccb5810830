#include "model/leaf_chain/leaf_steps.h"
#include "tree/walks/log_mean_hold.h"

namespace quorvel {

void leaf_step_log_mean_bound(const LeafChainOptions& o, LeafChainTree& t) {
  if (o.task != Task::poisson) return;
  // After every re-estimation: whichever rows and vectors set a leaf, its lookup cells or its
  // slopes, it steps up no further than the optimum of the rows it was fitted on, with the round's
  // own gradients.
  const LeafSums& s = t.fit_sums.get();
  hold_log_mean_outputs(t.tree, t.fit_sums.data(), t.fit_sums.rows(), t.fit_sums.grad(), t.fit_sums.hess(), s.grad,
                        s.hess);
}

}  // namespace quorvel
