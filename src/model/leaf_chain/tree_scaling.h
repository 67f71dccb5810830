#pragma once
// Scaling a tree's outputs, all of them or one leaf's, and the step cap of node values.
#include <cstddef>
#include <limits>

#include "tree/decision_tree.h"

namespace quorvel {

// Multiplies every leaf output of the tree by f: node values, ramp, pair and quadratic slopes,
// and every cell and default of its categorical lookups.
void scale_tree_outputs(DecisionTree& tree, double f);

// The same for one leaf: its value, its slopes and its lookup cells.
void scale_leaf_outputs(DecisionTree& tree, std::size_t leaf, double f);

// One leaf's ramp, pair and quadratic slopes only.
void scale_leaf_slopes(DecisionTree& tree, std::size_t leaf, double f);

// The bound max_delta_step puts on a stored node value, before the learning rate and the tree
// weight scale it: the option times the tree's share of its round (1 / M for a round of M trees)
// when positive, none (infinity) when off. The trees of a round together so move a score no
// further than the one tree of a one-tree round. Every pass that writes leaf values keeps to it,
// so that no refit moves a score further than a grown tree may.
inline double step_cap(double max_delta_step, double share = 1.0) {
  return max_delta_step > 0.0 ? max_delta_step * share : std::numeric_limits<double>::infinity();
}

// v clamped to [-cap, cap]; NaN stays NaN.
double capped_value(double v, double cap);

// Clamps every node value from node `first` on to [-cap, cap]; slopes and lookups are not
// changed, NaN stays NaN. Returns whether a value changed.
bool cap_node_values(DecisionTree& tree, double cap, std::size_t first = 0);

}  // namespace quorvel
