#include "model/leaf_chain/leaf_refit_newton.h"
#include "model/leaf_chain/leaf_steps.h"
#include "model/leaf_chain/lookup_refit.h"

namespace quorvel {

void leaf_step_true_gradient_refit(const LeafChainOptions& o, LeafChainTree& t) {
  if (!t.grown_on_other_vectors) return;
  TreeLeafSums& sums = t.refit_sums != nullptr ? *t.refit_sums : t.fit_sums;
  // A criterion's values are no steps on the loss: they are all replaced, by damped steps, the
  // inner nodes' too (pruned prediction reads them). Inner nodes grown on other vectors are
  // replaced when the hierarchical shrinkage pulls the leaves toward them; those of a tree that
  // only held rows out are Newton steps on the round's gradient already.
  const double rate = t.criterion_vectors ? o.curvature_rate : 0.0;
  refit_on_round_gradient(t.tree, sums.get(), t.lambda, o.l1_reg, rate, t.criterion_vectors,
                          t.criterion_vectors || (o.hierarchical_shrinkage > 0.0 && t.other_split_vectors));
  // The refitted leaves are steps as the grown ones were: one whose rows have lost their
  // curvature takes none.
  if (o.task != Task::regression && o.task != Task::other) rest_flat_leaf_values(t.tree, sums, o.row_weights, t.lambda);
  // The grower built its lookup cells from the same other vectors: they are re-estimated with
  // their leaves from the round's own (an honest tree does so on its held-out rows later).
  if (o.lookup_refit_smooth > 0.0 && !o.honest)
    refit_leaves_and_lookups(t.tree, sums.data(), sums.grad(), sums.hess(), sums.rows(), t.lambda,
                             o.lookup_refit_smooth, o.min_child_weight, sums.leaf_ids(), rate);
}

}  // namespace quorvel
