#pragma once
// The symmetric ("oblivious") grower: every level of the tree applies one split, the same feature,
// threshold (or category set) and missing direction for each of its nodes, chosen to maximise the
// summed gain over the level. Nodes that hold no rows take the level's rule too, at no search
// cost, into children of value 0.0: the tree is complete, so it grows at most kMaxObliviousDepth
// levels (grow_policy.h), whatever max_depth asks.
#include "tree/decision_tree.h"
#include "tree/growers/node_toolkit.h"

namespace quorvel {

// Grows one tree (see GrowRequest); reads lambda_reg, l1_reg, gamma, max_depth (at most
// kMaxObliviousDepth of it), min_child_weight, gain_penalty, extra_trees, seed and
// leaf_var_shrink of the params, and the matrix's signal_gate.
DecisionTree grow_tree_oblivious(const GrowRequest& request);

}  // namespace quorvel
