/*
 * Scores an evaluation set by filling one RowPredictInputs with views of the model, the raw rows
 * and the scales, running predict_row over the rows in parallel chunks, and passing the margins to
 * eval_loss. The Poisson and class fields keep their defaults, so no exponential is applied and
 * the walk is single-output. The views own nothing: model, data, eval and scales must stay alive
 * and unchanged until the loop ends.
 */
#include "model/predict/ensemble_eval.h"

#include <limits>

#include "model/model_record.h"
#include "model/predict/row_predict.h"
#include "model/run/eval_metrics.h"
#include "platform/numeric.h"
#include "platform/parallel.h"

namespace quorvel {

double ensemble_eval_loss(const QuorvelModel& model, const BinnedData& data, const EvalSet* eval,
                          const std::vector<double>* eval_init_score, double bandwidth, std::size_t n_cols,
                          const std::vector<double>& scales, const InterruptPoll* interrupt) {
  // The size must match exactly, since the walks read raw at r * n_cols without a further check.
  if (!eval || eval->n_rows == 0 || eval->raw.size() != saturating_mul(eval->n_rows, n_cols))
    return std::numeric_limits<double>::infinity();
  const std::size_t n = eval->n_rows;
  // The per-row operations of predict on the raw rows, so the loss is that of the predictions.
  RowPredictInputs in;
  in.tree_x = eval->raw.data();
  in.tree_width = n_cols;
  in.raw_x = eval->raw.data();
  in.raw_width = n_cols;
  in.n_rows = n;
  in.binned = &data;
  in.trees = model.trees;
  in.kinds.reserve(model.trees.size());
  // predict_row indexes kinds by tree number, so there must be one entry per tree, in the same
  // order.
  for (const DecisionTree& tree : model.trees) in.kinds.push_back(tree_kinds(tree));
  in.tree_weights = model.dart_tree_weights;
  in.scale = model.learning_rate;
  in.base_score = model.base_score;
  if (eval_init_score && eval_init_score->size() == n) {
    in.init_score = eval_init_score->data();
    in.init_len = n;
  }
  in.vertical_prior = &model.vertical_prior;
  in.cat_offset_maps = model.cat_offset_maps;
  in.binary_offsets = model.task == "binary";
  // A negative or NaN bandwidth fails the comparison and becomes 0, which selects the hard walks.
  in.bandwidth = bandwidth > 0.0 ? bandwidth : 0.0;
  in.soft_scales = scales;
  std::vector<double> pred(n);
  // Every row through every tree, softly at a bandwidth: on large sets longer than a stop may wait.
  const InterruptPoll none;
  StopPoints stop(interrupt != nullptr ? *interrupt : none);
  // Each chunk writes only its own entries of pred, so the chunks need no lock.
  parallel_chunks(
      n, 1024,
      [&](std::size_t b, std::size_t e) {
        stop();
        for (std::size_t r = b; r < e; ++r) pred[r] = predict_row(in, r);
      },
      4096);
  return eval_loss(model.task, model.eval_metric, eval->labels, pred, n);
}

}  // namespace quorvel
