/*
 * Refreshes the gradients through the callback, then invalidates leaf sums built on the old ones.
 */
#include "model/leaf_chain/leaf_steps.h"

namespace quorvel {

void leaf_step_honest_gradients(const LeafChainOptions& o, LeafChainTree& t) {
  if (!o.honest_regradient || !t.regradient) return;
  t.regradient();
  t.fit_sums.invalidate();
}

}  // namespace quorvel
