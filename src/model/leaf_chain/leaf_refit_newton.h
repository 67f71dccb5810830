#pragma once
// Leaf re-estimation from per-leaf sums (a Newton step with L1 soft-thresholding and a ridge
// that grows for small leaves) and shrinkage of leaves by their row count.
#include <cstdint>
#include <vector>

#include "tree/binning/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/walks/leaf_sums.h"

namespace quorvel {

// Every leaf with a positive hessian sum H over its n rows gets
// -soft(G, l1) / (H + max(10 / n, 1) x lambda), blended with its old value by n / (beta + n)
// when beta > 0; its node_h_sum and node_count are written. Other leaves keep everything.
void refit_leaves_from_sums(DecisionTree& tree, const LeafSums& sums, double lambda, double beta, double l1);

// The same with the sums taken over the listed rows.
void refit_leaves_l1(DecisionTree& tree, const BinnedData& binned, const std::vector<double>& grad,
                     const std::vector<double>& hess, const std::vector<std::uint32_t>& rows, double lambda,
                     double beta, double l1);

// Each leaf of n > 0 rows scaled by n / (k + n) unless that factor is at least 0.999999.
void shrink_leaves_by_count(DecisionTree& tree, double k);

}  // namespace quorvel
