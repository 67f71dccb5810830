#pragma once
// The one way a boosting loop grows a tree: the grow policy picks the grower (its expansion order
// over the node toolkit) from one table.
#include "tree/decision_tree.h"
#include "tree/growers/grow_policy.h"
#include "tree/growers/node_toolkit.h"

namespace quorvel {

DecisionTree grow_tree_by_policy(GrowPolicy policy, const GrowRequest& request);

}  // namespace quorvel
