#pragma once
// Bottom-up pruning: two sibling leaves whose values do not differ significantly, given the
// hessian mass behind each, are merged into their parent, which becomes a leaf of their
// hessian-weighted mean value. Merges propagate upward, so a whole subtree can collapse.
#include <cstddef>

#include "model/model_record.h"
#include "tree/decision_tree.h"

namespace quorvel {

// Prunes the subtree of `node` in place (children before parents, left before right; an
// explicit stack, so any depth is fine). Siblings merge when both hessian sums are positive,
// both values finite and (vL - vR)^2 / max(1/(lambda + hL) + 1/(lambda + hR), 1e-12) <= theta.
// A merged node loses its rule, lookup and leaf terms; the former children stay unreferenced.
// Returns whether `node` is a leaf afterwards.
bool prune_tree(DecisionTree& tree, std::size_t node, double lambda, double theta);

// Every tree with nodes pruned from its root with lambda = max(lambda_reg, 1e-12) and
// theta = min(max(gamma, 0) + 4 x split_pessimism + 0.75, 4).
void prune_trees(QuorvelModel& model);

}  // namespace quorvel
