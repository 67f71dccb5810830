#pragma once
// Leaf re-estimation that resists outlying rows: each leaf's per-row Newton steps combined
// through a hessian-weighted median, clipped around it by a scaled median absolute deviation,
// blended with it adaptively, or with the largest gradients trimmed.
#include <cstdint>
#include <span>

#include "tree/binning/binned_data.h"
#include "tree/decision_tree.h"

namespace quorvel {

struct RobustLeafOptions {
  double lambda = 0.0;        // L2 regularisation
  double beta = 0.0;          // blend with the old value by n / (beta + n) when > 0
  double trim = 0.0;          // fraction of rows trimmed by |gradient|
  bool median = false;        // the full median step
  double median_blend = 0.0;  // weight of the median step (capped at 1)
  double mad_clip = 0.0;      // clip width in robust standard deviations
  double kappa = 0.0;         // > 0: adaptive median blend; < 0: the plain refit
  // The per-row steps -g/h are not residuals (every loss but squared error and Huber): their
  // median or trimmed mean is no step on the loss, so a robust value is kept between 0 and the
  // leaf's Newton step over the same rows, a damped Newton step.
  bool newton_bound = false;
  // Whether any robust mode is asked for (else the plain Newton refit applies).
  bool any() const {
    return trim > 0.0 || median || median_blend > 0.0 || mad_clip > 0.0 || kappa != 0.0;
  }
};

// Re-estimates every leaf from the listed rows with the mode the options select, in this order
// of precedence: clipped Newton (mad_clip > 0), median blend (median or median_blend > 0),
// adaptive blend (kappa > 0), trimmed Newton (trim > 0 and kappa = 0), else the plain Newton
// refit with L1 threshold 0. Under newton_bound the robust value is clamped to [0, t] (or
// [t, 0]) for t the leaf's Newton step -G / (H + ridge) over the rows the mode sums (all the
// leaf's rows for the trimmed mode). A refitted leaf gets its value, node_h_sum and node_count
// (the rows that reach it); a leaf without usable rows, or whose denominator is zero or not
// finite, keeps all three. `leaf_ids` as for leaf_sums.
void refit_leaves_robust(DecisionTree& tree, const BinnedData& binned, std::span<const double> grad,
                         std::span<const double> hess, std::span<const std::uint32_t> rows,
                         const RobustLeafOptions& o, std::span<const std::uint32_t> leaf_ids = {});

}  // namespace quorvel
