#pragma once
// Bottom-up pruning: two sibling leaves whose values do not differ significantly, given the
// hessian mass behind each, are merged into their parent, which becomes a leaf of their
// hessian-weighted mean value. Merges propagate upward, so a whole subtree can collapse.
#include <cstddef>
#include <cstdint>
#include <span>

#include "model/model_record.h"
#include "tree/binning/binned_data.h"
#include "tree/decision_tree.h"

namespace quorvel {

// Prunes the subtree of `node` in place (children before parents, left before right; an
// explicit stack, so any depth is fine). Siblings merge when neither has a lookup or a non-zero
// leaf term (node_has_terms), both hessian sums are positive, both values finite and
// (vL - vR)^2 / max(1/(lambda + hL) + 1/(lambda + hR), 1e-12) <= theta, and the merged leaf stays
// in order with a sibling leaf under a split the monotone constraints order (monotone_order.h).
// A merged node loses its rule, lookup and leaf terms; the former children stay unreferenced.
// Returns whether `node` is a leaf afterwards.
bool prune_tree(DecisionTree& tree, std::size_t node, double lambda, double theta,
                std::span<const std::int8_t> monotone = {});

// Every tree with nodes pruned from its root with lambda = max(lambda_reg, 1e-12),
// theta = min(max(gamma, 0) + 4 x split_pessimism + 0.75, 4) x noise_variance and the model's
// monotone constraints.
void prune_trees(QuorvelModel& model, double noise_variance = 1.0);

// The variance of a row's label around its score, in which the statistic's hessian sums count:
// 1 where the hessian is the loss's information ("binary", "poisson", "rank", "multiclass"); for
// squared error the mean squared residual of the training rows (start plus the trees, as
// prediction weighs them), so that merging does not depend on the units of the labels.
double pruning_noise_variance(const QuorvelModel& model, const BinnedData& data, std::span<const double> labels,
                              std::span<const double> start);

}  // namespace quorvel
