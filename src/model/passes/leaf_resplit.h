#pragma once
// Growing a finished tree by one more level where the data supports it: every leaf that holds at
// least two rows gets a fresh split search on its own rows.
#include <cstdint>
#include <span>
#include <vector>

#include "tree/binning/binned_data.h"
#include "tree/decision_tree.h"

namespace quorvel {

// `rows_by_node` holds the rows reaching each node id (lists of internal nodes are ignored).
// Leaves with more than one row and a hessian sum of at least max(min_hess, 1e-10) are searched
// on every feature (lambda, that floor for each child, cat_smooth; nothing else); a split of
// positive finite gain turns the leaf into a split node (its value kept, its lookup dropped)
// with two new leaves appended, left first, valued -G / (lambda / sqrt(n) + H + lambda) over
// their rows: a full leaf value, not a change of the old one. The split leaf's own terms are
// cleared and the new leaves get none (non-empty term arrays are extended with zero slopes).
// New leaves are not searched in the same call. A split on a feature the monotone list
// constrains is taken only with its children in the constraint's order, as the growers take it.
// At most `max_splits` leaves are split: when more have a split, those of the largest gains (the
// lower node id first among equal gains). With `flat` on, a new leaf whose hessian sum rests flat
// for its rows' weight (rests_flat under `lambda`) takes no step: it keeps the split leaf's value,
// as a contribution (that value times `flat.step`), so its rows stay where they were.
// Returns the number of leaves split.
struct ResplitFlatRule {
  bool on = false;                  // the task's loss flattens (every task but squared error)
  std::span<const double> weights;  // the weights the hessians carry, by row id (empty: 1 each)
  double step = 1.0;                // the contribution of one unit of a stored value (the tree's step)
  bool log_mean = false;            // a log-mean score ("poisson"): children held by bound_log_mean_resolved
};
std::uint64_t resplit_leaves(DecisionTree& tree, const BinnedData& binned, std::span<const double> grad,
                             std::span<const double> hess, const std::vector<std::vector<std::uint32_t>>& rows_by_node,
                             double lambda, double min_hess, double cat_smooth, std::span<const std::int8_t> monotone,
                             std::uint64_t max_splits = UINT64_MAX, const ResplitFlatRule& flat = {});

// The most leaves the re-split passes may leave a tree with, read before the first pass: for a
// tree the symmetric grower could have grown (complete, one rule per level), the oblivious
// ceiling of 2^kMaxObliviousDepth = 65,536 leaves, since every level of such a tree doubles its
// leaves whatever the data; none (UINT64_MAX) for any other tree.
std::uint64_t resplit_leaf_ceiling(const DecisionTree& tree);
std::vector<std::uint64_t> resplit_leaf_ceilings(std::span<const DecisionTree> trees);

// How many leaves a pass may split in a tree of this ceiling (resplit_leaf_ceiling) without
// taking it past the ceiling: each split turns one leaf into two.
std::uint64_t resplit_budget(const DecisionTree& tree, std::uint64_t ceiling);

}  // namespace quorvel
