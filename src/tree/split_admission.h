#pragma once
// The gain a grower admits for a node's best split, after penalties and audits. A result that
// is not positive makes the node a leaf.
#include <cstdint>
#include <optional>
#include <span>

#include "tree/split_candidate.h"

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

}  // namespace quorvel
