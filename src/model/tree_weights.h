#pragma once
// The rule every per-tree weight obeys, shared by set_tree_weights and the model-file checks, so
// that a file cannot hold a weight the setter refuses (nor the setter store one a file cannot).
#include <cstddef>
#include <optional>
#include <span>

namespace quorvel {

struct QuorvelModel;

// The corrective block refit gives each block of trees a multiplier in [-5, 5] (a block that
// hurts may be reversed); the weights it writes are those multipliers.
inline constexpr double kMaxBlockMultiplier = 5.0;

struct TreeWeightFault {
  enum class Kind {
    // Not finite, or below the lowest weight allowed.
    value,
    // Finite, but the trees weighted up to this one can add up beyond the largest float: the
    // sum over the trees of |weight| x |learning rate| x the tree's largest |node value|
    // overflows, so a prediction may be infinite.
    overflow,
  };
  Kind kind;
  std::size_t index;
};

// The first weight of `weights` (one per tree of `model`, in order; entries beyond the trees are
// checked for their value only) that breaks the rule, or none.
std::optional<TreeWeightFault> tree_weight_fault(const QuorvelModel& model, std::span<const double> weights,
                                                 double lowest);

// The lowest weight a model's own training can write: 0, or -kMaxBlockMultiplier when its options
// run the corrective block refit.
double lowest_tree_weight(const QuorvelModel& model);

}  // namespace quorvel
