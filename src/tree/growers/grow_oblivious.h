#pragma once
// The symmetric ("oblivious") grower: every level of the tree applies one split, the same feature,
// threshold (or category set) and missing direction for each of its nodes, chosen to maximise the
// summed gain over the level. Nodes that hold no rows stay leaves of value 0.0 instead of being
// split into empty children, so a deep tree costs memory for its rows, not for 2^depth nodes.
#include "tree/decision_tree.h"
#include "tree/growers/node_toolkit.h"

namespace quorvel {

// Grows one tree (see GrowRequest); reads lambda_reg, l1_reg, gamma, max_depth, min_child_weight,
// gain_penalty, extra_trees, seed and leaf_var_shrink of the params, and the matrix's
// signal_gate.
DecisionTree grow_tree_oblivious(const GrowRequest& request);

}  // namespace quorvel
