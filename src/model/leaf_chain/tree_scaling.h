#pragma once
// Scaling a tree's outputs, all of them or one leaf's, and the step cap of node values.
#include <cstddef>

#include "tree/decision_tree.h"

namespace quorvel {

// Multiplies every leaf output of the tree by f: node values, ramp, pair and quadratic slopes,
// and every cell and default of its categorical lookups.
void scale_tree_outputs(DecisionTree& tree, double f);

// The same for one leaf: its value, its slopes and its lookup cells.
void scale_leaf_outputs(DecisionTree& tree, std::size_t leaf, double f);

// One leaf's ramp, pair and quadratic slopes only.
void scale_leaf_slopes(DecisionTree& tree, std::size_t leaf, double f);

// Clamps every node value to [-cap, cap]; slopes and lookups are not changed, NaN stays NaN.
void cap_node_values(DecisionTree& tree, double cap);

}  // namespace quorvel
