/*
 * Computes the evaluation loss of a whole ensemble from raw feature values, adding up every tree
 * from the starting score instead of relying on running predictions. A positive bandwidth selects
 * the soft tree walk.
 */
#include "model/loop/ensemble_eval.h"

#include <limits>

#include "model/loop/eval_metrics.h"
#include "model/model_record.h"
#include "platform/numeric.h"
#include "tree/walks/traversal_raw.h"
#include "tree/walks/traversal_soft.h"

namespace quorvel {

double ensemble_eval_loss(const QuorvelModel& model, const BinnedData& data, const EvalSet* eval,
                          const std::vector<double>* eval_init_score, double bandwidth, std::size_t n_cols,
                          const std::vector<double>& scales) {
  // Missing or misshapen raw rows give infinity, which cannot win a comparison for the lowest
  // loss.
  if (!eval || eval->n_rows == 0 || eval->raw.size() != saturating_mul(eval->n_rows, n_cols))
    return std::numeric_limits<double>::infinity();
  const std::size_t n = eval->n_rows;
  // Per-row starting scores are used only when there is one for each row; otherwise every row
  // starts at the base score.
  std::vector<double> pred = (eval_init_score && eval_init_score->size() == n)
                                 ? *eval_init_score
                                 : std::vector<double>(n, model.base_score);
  for (std::size_t t = 0; t < model.trees.size(); ++t) {
    const DecisionTree& tree = model.trees[t];
    // A tree without a DART entry counts with weight 1, leaving just the learning rate.
    const double w = t < model.dart_tree_weights.size() ? model.dart_tree_weights[t] * model.learning_rate
                                                        : model.learning_rate;
    for (std::size_t i = 0; i < n; ++i) {
      const RawRow row{eval->raw.data() + i * n_cols, n_cols};
      const double out = bandwidth > 0.0 ? tree_output_soft(tree, data, row, bandwidth, scales.data(), scales.size())
                                         : tree_output_raw(tree, 0, data, row);
      pred[i] += w * out;
    }
  }
  return eval_loss(model.task, model.eval_metric, eval->labels, pred, n);
}

}  // namespace quorvel
