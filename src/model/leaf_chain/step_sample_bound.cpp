#include "model/leaf_chain/leaf_refit_newton.h"
#include "model/leaf_chain/leaf_steps.h"

namespace quorvel {

void leaf_step_sample_bound(const LeafChainOptions& o, LeafChainTree& t) {
  if (t.data == nullptr || t.grad.size() < t.data->n_rows || t.hess.size() < t.data->n_rows) return;
  // A tree fitted on every row once already takes the Newton step of all of them, unless its
  // leaves were re-estimated on its held-out rows alone.
  if (!o.sample_with_replacement && t.held_out.empty() && t.fit_sums.rows().size() == t.data->n_rows) return;
  // Leaf models and experts, fitted on the sample too, are bounded whole. The step is that of
  // every row at its own weight, not at the weight the sample gave it.
  const bool unweighted = !t.unweighted_grad.empty() && !t.unweighted_hess.empty();
  bound_leaves_by_all_rows(t.tree, *t.data, unweighted ? t.unweighted_grad : t.grad,
                           unweighted ? t.unweighted_hess : t.hess, t.lambda, t.fit_sums.leaf_ids(),
                           o.leaf_models.has_value() || o.experts);
}

}  // namespace quorvel
