/*
 * Turns a candidate's gain into the gain used for admission, scaling it down when the gradients
 * behind it are noisy. One pass over the node's rows gathers the left child's moments, and the
 * right child's follow by subtraction. The factor is the gain recomputed with each term weighted
 * by its reliability, divided by the plain gain; where it cannot be computed, 1 is used.
 */
#include "tree/split_admission.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/failure.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/split_gain.h"

namespace quorvel {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// r' of one side: 1 for fewer than two rows, else from the squared mean over the mean square.
double side_reliability(const SideMoments& s, double power) {
  if (s.count < 2.0) return 1.0;
  const double mu = s.grad / s.count;
  // Rounding can push the difference slightly below zero, which a variance must not be.
  const double v = std::fmax(s.grad_sq / s.count - mu * mu, 0.0);
  const double d = v / s.count + mu * mu;
  // Gradients 1 and 3 give mu = 2, v = 1 and d = 0.5 + 4 = 4.5, so r = 4 / 4.5 = 0.889 at power 1.
  // A tiny or non-finite d counts as fully reliable.
  double r = std::isfinite(d) && d > 1e-30 ? std::pow(std::fmin(mu * mu / d, 1.0), power) : 1.0;
  r = std::fmin(1.0, std::fmax(0.0, r));
  // This equals 1 - (1 - r)^2, which lifts 0.889 to 0.988 and keeps 0 and 1 in place.
  return std::fmin(1.0, std::fmax(0.0, 2.0 * r - r * r));
}

double variance_shrink(const AdmissionInput& in, const SplitCandidate& best) {
  const std::size_t n = in.rows.size();
  if (n < 8) return 1.0;
  // The gradient and hessian sums come from the input and must cover exactly in.rows, or the
  // subtraction for the right side is off.
  SideMoments node{in.grad_sum, in.hess_sum, 0.0, static_cast<double>(n)}, left;
  for (std::uint32_t r : in.rows) {
    const double g = at(in.grad, r);
    node.grad_sq += g * g;
    if (split_goes_left(best, *in.binned, r)) {
      left.grad += g;
      left.hess += at(in.hess, r);
      left.grad_sq += g * g;
      left.count += 1.0;
    }
  }
  const SideMoments right{node.grad - left.grad, node.hess - left.hess, node.grad_sq - left.grad_sq,
                          node.count - left.count};
  return variance_shrink_factor(node, left, right, in.lambda_reg, in.l1_reg, in.min_child_hess, in.leaf_var_shrink)
      .value_or(1.0);
}

}  // namespace

std::optional<double> variance_shrink_factor(const SideMoments& node, const SideMoments& left,
                                             const SideMoments& right, double lambda_reg, double l1_reg,
                                             double min_child_hess, double power) {
  // The comparisons are negated so that a NaN also ends here.
  if (!(node.count >= 8.0) || !(power > 0.0) || !(left.count >= 1.0) || !(right.count >= 1.0) ||
      !(left.hess >= min_child_hess) || !(right.hess >= min_child_hess))
    return std::nullopt;
  const double sl = soft_or_identity(left.grad, l1_reg), sr = soft_or_identity(right.grad, l1_reg),
               s = soft_or_identity(node.grad, l1_reg);
  const double tl = sl * sl / (left.hess + lambda_reg), tr = sr * sr / (right.hess + lambda_reg),
               tn = s * s / (node.hess + lambda_reg);
  const double base = 0.5 * (tl + tr - tn);
  if (!std::isfinite(base) || !(base > 1e-12)) return std::nullopt;
  const double shrunk = 0.5 * (side_reliability(right, power) * (sr * sr) / (right.hess + lambda_reg) +
                               side_reliability(left, power) * (sl * sl) / (left.hess + lambda_reg) -
                               side_reliability(node, power) * (s * s) / (node.hess + lambda_reg));
  if (!std::isfinite(shrunk)) return std::nullopt;
  // Terms 4 and 4 against a node term of 2 give base 3; reliabilities 0.5, 0.5 and 0.9 give 1.1, a
  // factor of 0.37. The clamp matters because the node term is subtracted: if it shrinks more than
  // the children's, the ratio can exceed 1.
  return std::fmin(1.0, std::fmax(0.0, shrunk / base));
}

double split_admission_gain(const AdmissionInput& in, const SplitCandidate& best) {
  const double gain = best.gain;
  // Negative infinity compares below every finite gain, whereas a NaN would make comparisons
  // false.
  if (!std::isfinite(gain)) return -kInf;
  double g = gain;
  if (in.adaptive) {
    // The adaptive policy's depth- and path-aware penalty plugs in here; until then it admits
    // like the plain policy.
  }
  // The factor is at most 1, so a positive gain never grows; zero and negative gains skip the pass
  // over the rows.
  if (in.leaf_var_shrink > 0.0 && gain > 0.0) g = gain * variance_shrink(in, best);
  const double pessimism = in.binned->split_pessimism;
  if (g > 0.0 && pessimism > 0.0) {
    // The random-partition null test and the hash-half checks plug in here.
  }
  if (g > 0.0 && in.rows.size() >= 16 && in.binned->signal_gate > 0.0 && gain > 0.0) {
    // The permutation null test of the signal gate plugs in here.
  }
  return g;
}

}  // namespace quorvel
