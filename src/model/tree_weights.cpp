#include "model/tree_weights.h"

#include <algorithm>
#include <cmath>

#include "model/model_record.h"

namespace quorvel {

std::optional<TreeWeightFault> tree_weight_fault(const QuorvelModel& model, std::span<const double> weights,
                                                 double lowest) {
  for (std::size_t t = 0; t < weights.size(); ++t)
    if (!std::isfinite(weights[t]) || !(weights[t] >= lowest)) return TreeWeightFault{TreeWeightFault::Kind::value, t};
  // Prediction scales a tree by its weight times the learning rate (times the class scale for
  // multiclass trees); the bound adds every tree's largest value, whatever class it serves.
  const double scale = std::abs(model.task == "multiclass" ? model.learning_rate * model.multiclass_tree_lr_scale
                                                           : model.learning_rate);
  double reach = 0.0;
  for (std::size_t t = 0; t < std::min(weights.size(), model.trees.size()); ++t) {
    double largest = 0.0;
    for (const double v : model.trees[t].values) largest = std::max(largest, std::abs(v));
    reach += std::abs(weights[t]) * scale * largest;
    if (!std::isfinite(reach)) return TreeWeightFault{TreeWeightFault::Kind::overflow, t};
  }
  return std::nullopt;
}

double lowest_tree_weight(const QuorvelModel& model) {
  return model.corrective_block_refit ? -kMaxBlockMultiplier : 0.0;
}

}  // namespace quorvel
