#pragma once
// Leaf re-estimation from per-leaf sums (a Newton step with L1 soft-thresholding and a ridge
// that grows for small leaves) and shrinkage of leaves by their row count.
#include <cstdint>
#include <span>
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

// A tree fitted on a sample of the rows moves every row it routes by its leaf values. Each leaf
// value is kept between 0 and the Newton step -G / (H + lambda) of all the rows reaching the leaf
// (G, H: sums of grad and hess over every row of `binned`; `leaf_ids` as for leaf_sums): a few
// sampled rows of small hessian can ask for a step far beyond what the leaf's other rows bear.
// Only node values of leaves change.
void bound_leaves_by_all_rows(DecisionTree& tree, const BinnedData& binned, std::span<const double> grad,
                              std::span<const double> hess, double lambda, std::span<const std::uint32_t> leaf_ids);

// Each leaf of n > 0 rows scaled by n / (k + n) unless that factor is at least 0.999999.
void shrink_leaves_by_count(DecisionTree& tree, double k);

// A refit of a tree in the middle of training: every leaf reached by `rows` moves by the Newton
// step a boosting round with the tree's structure would take from `grad` and `hess`, taken at
// scores that hold the tree (refit_leaves_l1 from zero over `rows` with lambda and l1, then
// shrink_leaves_by_count with count_shrink when that is above 0), times `alpha` when alpha < 1
// (a NaN alpha scales nothing). The step enters the scores at the tree's own step, as that
// round's tree would: the tree keeps what it carries, whatever its step and however far the
// start scores lie from the labels, and the step is damped as the rounds' steps are (a full
// Newton step from where a loss is flat, as it is early in a fit, lands far past the optimum).
void step_leaves_l1(DecisionTree& tree, const BinnedData& binned, const std::vector<double>& grad,
                    const std::vector<double>& hess, const std::vector<std::uint32_t>& rows, double lambda,
                    double l1, double count_shrink, double alpha);

}  // namespace quorvel
