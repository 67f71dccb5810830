#include "model/multiclass/ensemble_refits.h"

#include <numeric>

#include "model/leaf_chain/leaf_refit_newton.h"
#include "model/model_record.h"
#include "platform/failure.h"
#include "tree/walks/batch_update.h"

namespace quorvel {

void periodic_class_refit(MulticlassRun& run) {
  QuorvelModel& m = run.model;
  const double s = m.learning_rate * m.multiclass_tree_lr_scale;
  std::vector<std::uint32_t> all(run.n_rows);
  std::iota(all.begin(), all.end(), 0u);
  std::vector<double> old;
  for (std::size_t t = 0; t < m.trees.size(); ++t) {
    DecisionTree& tree = m.trees[t];
    const std::size_t c = run.class_of_tree(t);
    add_tree_predictions_binned(tree, run.data, run.scores[c], -s);
    class_probabilities(run, run.scores, 1.0);
    fill_class_gradient(run, c, run.out.grad, run.out.hess);
    old = tree.values;
    refit_leaves_l1(tree, run.data, run.out.grad, run.out.hess, all, m.lambda_reg, 0.0, 0.0);
    if (run.count_shrink > 0.0) shrink_leaves_by_count(tree, run.count_shrink);
    if (m.refine_alpha < 1.0)
      for (std::size_t i = 0; i < tree.values.size(); ++i) tree.values[i] = old[i] + m.refine_alpha * (tree.values[i] - old[i]);
    add_tree_predictions_binned(tree, run.data, run.scores[c], s);
  }
}

}  // namespace quorvel
