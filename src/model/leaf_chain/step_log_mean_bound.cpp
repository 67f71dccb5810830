#include <cmath>

#include "model/leaf_chain/leaf_steps.h"
#include "tree/splits/split_gain.h"

namespace quorvel {

void leaf_step_log_mean_bound(const LeafChainOptions& o, LeafChainTree& t) {
  if (o.task != Task::poisson) return;
  // After every re-estimation: whichever rows and vectors set a leaf, it steps up no further than
  // the optimum of the rows it was fitted on, with the round's own gradients.
  const LeafSums& s = t.fit_sums.get();
  DecisionTree& tree = t.tree;
  for (std::size_t i = 0; i < tree.size() && i < s.grad.size(); ++i)
    if (tree.split_features[i] == kLeafFeature)
      tree.values[i] = bound_log_mean(tree.values[i], s.grad[i], s.hess[i]);
}

}  // namespace quorvel
