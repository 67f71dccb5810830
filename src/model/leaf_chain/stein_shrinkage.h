#pragma once
// James-Stein shrinkage of a fresh tree's leaves: toward the tree's pooled Newton value, or, by
// depth bands, of every parent-to-child step of the Newton values from the root.
#include <cstdint>
#include <limits>
#include <span>

#include "tree/binning/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/growers/leaf_rows.h"

namespace quorvel {

struct SteinOptions {
  double lambda = 0.0;
  bool clamp_noise = false;  // noise variance held to [0.02, 2] (every task but regression)
  bool by_levels = false;    // the depth-band mode
  // Finite: the single level's pooled value is kept between 0 and this (the Newton step of every
  // training row, for a tree fitted on a sample whose leaves are bounded by their own rows').
  double pooled_limit = std::numeric_limits<double>::quiet_NaN();
  // The fit's monotone constraints by feature: sibling leaves of a split they order stay in order.
  std::span<const std::int8_t> monotone;
};

// Shrinks the leaf values from the gradients and hessians of the listed rows (the rows the tree
// was fitted on). Single level: with k >= 4 leaves holding hessian, each such leaf moves toward
// the pooled value by 1 - u, u = max(0, 1 - (k - 3) sigma^2 / spread). Depth bands: each leaf
// with hessian is damped by the ratio of the root's Newton value plus the Newton steps down its
// path, each shrunk by the factor of its band of depths, to its own Newton value. sigma^2 is the
// hessian-weighted variance of the rows' gradients around their leaf's fit. Each leaf keeps a
// damped form of its value: between 0 and the value it had; two sibling leaves of a split the
// monotone constraints order that the damping put out of order take their hessian-weighted mean,
// which lies between 0 and each grown value (grown in order, they share a sign). `leaf_ids` and
// `groups` as for
// leaf_sums. True when a leaf value changed: the leaves are then no Newton steps of their rows.
bool stein_shrink_tree(DecisionTree& tree, const BinnedData& binned, std::span<const double> grad,
                       std::span<const double> hess, std::span<const std::uint32_t> rows, const SteinOptions& o,
                       std::span<const std::uint32_t> leaf_ids = {}, LeafRowGroups groups = {});

// -sum(grad) / (sum(hess) + lambda) over every row; 0 when that denominator is not positive and
// finite.
double all_rows_newton_step(std::span<const double> grad, std::span<const double> hess, double lambda);

}  // namespace quorvel
