#pragma once
// Joint re-weighting of the trees one round grew side by side: one multiplier per tree from a
// ridge-regularised Newton step on the predictions at the round's start, shrunk toward 1 and
// baked into the trees. Only a model record that carries a positive strength (a loaded model
// file) switches it on.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "model/loop/ordered_boost.h"
#include "model/loop/sampling.h"
#include "model/run/eval_set.h"
#include "tree/binning/binned_data.h"
#include "tree/decision_tree.h"

namespace quorvel {

struct QuorvelModel;

struct SiblingCorrection {
  double strength = 0.0;  // > 0 only when the gate holds
  bool binary = false;
  double cw0 = 1.0, cw1 = 1.0;
  double learning_rate = 0.3;
  double max_delta_step = 0.0;  // a multiplier leaves each tree within its share of the step cap
};

// Off unless the strength is positive, the fit has no DART, rounds grow at least 2 trees and the
// task is "binary" or "regression" without a Huber delta.
SiblingCorrection sibling_correction_settings(const QuorvelModel& model, std::uint64_t trees_per_round);

// Taken at the round's start.
struct SiblingSnapshot {
  bool pending = false;
  std::size_t t0 = 0;
  std::vector<double> p0, e0;
  std::vector<RowIds> in_sample;  // with ordered boosting, the samples of the round's trees
};

void take_sibling_snapshot(SiblingSnapshot& snap, std::size_t n_trees, const std::vector<double>& pred,
                           const std::vector<double>* eval_pred);

// At the round's end: fits and applies the multipliers when the round appended at least two
// trees. Returns whether the trees and predictions changed.
bool correct_sibling_block(const SiblingCorrection& s, SiblingSnapshot& snap, std::vector<DecisionTree>& trees,
                           const std::vector<double>& dart_weights, const BinnedData& data,
                           std::span<const double> labels, const EvalSet* eval, std::vector<double>& pred,
                           std::vector<double>& eval_pred, OrderedBoost* ordered);

}  // namespace quorvel
