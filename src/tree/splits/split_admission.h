#pragma once
// The gain a grower admits for a node's best split, after penalties and audits. A result that
// is not positive makes the node a leaf.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tree/splits/split_candidate.h"

namespace quorvel {

struct BinnedData;

// What the admission check reads of one node.
struct AdmissionInput {
  bool adaptive = false;
  const BinnedData* binned = nullptr;
  std::span<const double> grad;
  std::span<const double> hess;
  std::span<const std::uint32_t> rows;   // the node's rows
  double grad_sum = 0.0;                 // G
  double hess_sum = 0.0;                 // H
  double lambda_reg = 0.0;
  double l1_reg = 0.0;
  double min_child_hess = 1e-10;
  std::uint64_t depth = 0;
  std::uint64_t max_depth = 0;
  double root_hess = 0.0;
  std::span<const std::uint64_t> candidates;
  std::uint64_t seed = 0;
  std::uint64_t node_id = 0;
  double path_gain = 0.0;
  double leaf_var_shrink = 0.0;
  bool cat_noise_charge = false;  // the node searches' category-set charge, for the null search too
};

double split_admission_gain(const AdmissionInput& in, const SplitCandidate& best);

// Gradient sum, hessian sum, sum of squared gradients and row count of one side of a split.
struct SideMoments {
  double grad = 0.0;
  double hess = 0.0;
  double grad_sq = 0.0;
  double count = 0.0;
};

// Factor in [0, 1] by which noisy children shrink a split's gain: each side's mean gradient is
// weighed by how reliably it differs from zero. Absent when it cannot be evaluated.
std::optional<double> variance_shrink_factor(const SideMoments& node, const SideMoments& left,
                                             const SideMoments& right, double lambda_reg, double l1_reg,
                                             double min_child_hess, double power);

// Per-path memory of the adaptive policy: (feature, value) pairs; the key below holds the value
// over every split of the path.
using PathGains = std::vector<std::pair<std::uint64_t, double>>;
inline constexpr std::uint64_t kPathAllFeatures = 0xFFFFFFFFFFFFFFFFULL;

// Penalty of the adaptive policy: grows with depth, rows and features, with the split kind and
// with imbalance; shrinks along paths whose earlier splits on the feature paid off. Stated for
// unit label noise and returned times `unit`, the binned data's label_noise_unit, so that it is in
// the gain's units.
double split_penalty_scale(std::uint64_t depth, std::uint64_t max_depth, std::uint64_t n, double h,
                           double root_hess, std::uint64_t n_candidates, const SplitCandidate& best, double hl,
                           double hr, double path_gain, double unit);

// The children's path memory after a split of admitted gain a and penalty pen on `key`.
PathGains update_path_gain_ema(const PathGains& gains, std::uint64_t key, double a, double pen);

// Shrinks g when the two hash halves of the node's rows disagree on the direction of the split.
double half_sign_consistency_shrink(double g, const AdmissionInput& in, const SplitCandidate& best, bool enabled);

// Cross-fitted loss reduction of the split on two hash halves of the node's rows (sum of both
// directions); absent when it cannot be evaluated.
std::optional<double> cross_fit_half_gain(const AdmissionInput& in, const SplitCandidate& best);

// Weight in [0, 0.6] given to the cross-fitted gain: more for deep, lopsided, small nodes.
double stability_blend_weight(std::uint64_t depth, std::uint64_t max_depth, double h, double root_hess, double hl,
                              double hr, const SplitCandidate& best);

}  // namespace quorvel
