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
// Returns the number of leaves split.
std::uint64_t resplit_leaves(DecisionTree& tree, const BinnedData& binned, std::span<const double> grad,
                             std::span<const double> hess, const std::vector<std::vector<std::uint32_t>>& rows_by_node,
                             double lambda, double min_hess, double cat_smooth, std::span<const std::int8_t> monotone);

}  // namespace quorvel
