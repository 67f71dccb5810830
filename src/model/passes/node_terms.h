#pragma once
// Keeping a tree's leaf-term arrays in step with its nodes when a post-training pass turns a
// leaf into a split (re-splitting) or a split back into a leaf (pruning).
#include <cstddef>

#include "tree/decision_tree.h"

namespace quorvel {

// Zeroes node i's ramp, pair and quadratic slopes (entries the arrays do not hold are skipped),
// so that a node that changes kind carries no terms fitted for its old rows.
void clear_node_terms(DecisionTree& tree, std::size_t i);

// Extends every non-empty term array to the tree's node count: new slopes 0, new slots and pair
// features empty. An empty array stays empty (the tree has no terms of that kind).
void extend_term_arrays(DecisionTree& tree);

}  // namespace quorvel
