#pragma once
// The arbitrated depthwise grower: nodes numbered depth first like the default grower's (and, like
// it, expanded a whole depth at a time when that cannot change the tree), but every candidate split
// is found on the tree's fitting rows and scored again on a second, held-out list of rows of the
// same node; an arbitration mode combines the two gains before the node's best split is chosen.
// Both row lists are partitioned down the tree. No L1 term, look-ahead, admission checks,
// oblique, interval or categorical-pair splits; column sampling, monotone constraints and lookup
// leaves as in the default grower.
#include <cstdint>

#include "tree/decision_tree.h"
#include "tree/growers/node_toolkit.h"

namespace quorvel {

// Grows one tree from the request's rows (the fitting rows) and extras.held_out_rows, under
// params.arbitration_mode (1 geometric mean, 2 minimum, 3 mean, other: the fitting gain alone).
// Without held-out rows or with mode 0 it grows the default depthwise tree
// (no L1 term, no refinement of that grower). Leaf ids, when asked for, are written for the
// fitting and the held-out rows.
DecisionTree grow_tree_depthwise_arbitrated(const GrowRequest& request);

// The same tree, expanded strictly one node at a time. The default expansion works a whole depth
// at a time unless the feature sample is drawn per node; tests hold the two equal.
DecisionTree grow_tree_depthwise_arbitrated_node_by_node(const GrowRequest& request);

// Value of a node with fitting sums g, h over n rows: -g / (lambda / sqrt(max(1, n)) + (lambda + h)),
// 0.0 when that denominator is zero or not finite.
double arbitrated_node_value(double g, double h, std::uint64_t n, double lambda);

}  // namespace quorvel
