#pragma once
// Bottom-up pruning: two sibling leaves whose values do not differ significantly, given the
// hessian mass behind each, are merged into their parent, which becomes a leaf of their
// hessian-weighted mean value. Merges propagate upward, so a whole subtree can collapse.
#include <cstddef>
#include <cstdint>
#include <functional>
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
// hL and hR count in units of `weight_unit` (the mean row weight of a weighted fit, 1 otherwise;
// a value that is not positive and finite counts as 1), so that the test does not depend on the
// scale of the weights; the merged node's node_h_sum stays in the trees' own units. vL and vR
// are read divided by `member_share` (the tree's share of its round, member_share; a value that
// is not positive and finite counts as 1): a member of a round of M trees stores 1 / M of the
// values its leaves were solved for, and would otherwise merge M^2 times as easily.
// Returns whether `node` is a leaf afterwards.
bool prune_tree(DecisionTree& tree, std::size_t node, double lambda, double theta,
                std::span<const std::int8_t> monotone = {}, double weight_unit = 1.0, double member_share = 1.0);

// Every tree with nodes pruned from its root with lambda = max(lambda_reg, 1e-12),
// theta = min(max(gamma, 0) + 4 x split_pessimism + 0.75, 4) x noise_variance and the model's
// monotone constraints; hessian sums in units of weight_unit, values per member_share (prune_tree).
// The nodes a merge left unreferenced are then removed (drop_unreachable_nodes).
void prune_trees(QuorvelModel& model, double noise_variance = 1.0, double weight_unit = 1.0,
                 double member_share = 1.0);

// The variance of a row's label around its score, in which the statistic's hessian sums count:
// 1 where the hessian is the loss's information ("binary", "poisson", "rank", "multiclass"); for
// squared error the mean squared residual of the training rows (start plus the trees, as
// prediction weighs them), so that merging does not depend on the units of the labels; with row
// weights (pass_row_weights, empty for none) their weighted mean. `poll`, when given, is called
// before every tree of the walk.
double pruning_noise_variance(const QuorvelModel& model, const BinnedData& data, std::span<const double> labels,
                              std::span<const double> start, std::span<const double> weights = {},
                              const std::function<void()>& poll = {});

}  // namespace quorvel
