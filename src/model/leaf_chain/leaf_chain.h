#pragma once
// What happens to a grown tree before it joins the ensemble: leaf re-estimation steps, the
// member, decay and step-factor scalings, the step cap, the tree weight, then shrinkage and caps.
// The re-estimation, shrinkage and cap steps belong to the leaf refit subsystem; each has a
// named hook here that leaves the tree unchanged while its option is off.
#include <cstddef>
#include <cstdint>

#include "tree/decision_tree.h"

namespace quorvel {

// Multiplies every leaf output of the tree by f: node values, ramp, pair and quadratic slopes,
// and every cell and default of its categorical lookups.
void scale_tree_outputs(DecisionTree& tree, double f);

// Clamps every node value to [-cap, cap]; slopes and lookups are not changed, NaN stays NaN.
void cap_node_values(DecisionTree& tree, double cap);

struct TreeScaling {
  std::size_t members = 1;          // trees of the round (M)
  std::size_t round = 0;            // r
  std::uint64_t n_rounds = 0;
  double lr_decay = 1.0;
  double step_factor = 1.0;         // as it stood at the start of the round
  std::size_t n_rows = 0;
  double max_delta_step = 0.0;
  std::size_t dart_dropped = 0;     // trees dropped this round
  double dart_dropped_weight = 0.0; // sum of their weights
};

// Member scale, learning-rate decay, step factor and step cap, in that order; returns the tree
// weight (1, or W / (1 + k) after k dropped trees of total weight W).
double scale_and_weigh_tree(DecisionTree& tree, const TreeScaling& s);

}  // namespace quorvel
