/*
 * Turns the raw gain of a node's best split into the gain it is admitted with.
 * split_admission_gain sends the candidate through the plain or the adaptive policy, then may
 * still reject it by comparing its raw gain with what a search over shuffled gradients finds. Both
 * policies shrink the gain by how noisy the gradients are and how well two hashed halves of the
 * rows agree; the adaptive one also subtracts a complexity penalty, which gain collected along the
 * path makes cheaper. The pseudo-random partitions are seeded from node id, depth and seed, so
 * repeating a call repeats its result.
 */
#include "tree/splits/split_admission.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/failure.h"
#include "platform/random.h"
#include "tree/binning/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/histograms/grad_sums.h"
#include "tree/histograms/histogram.h"
#include "tree/splits/split_gain.h"
#include "tree/splits/split_search.h"

namespace quorvel {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// r' of one side: 1 for fewer than two rows, else from the squared mean over the mean square.
double side_reliability(const SideMoments& s, double power) {
  if (s.count < 2.0) return 1.0;
  const double mu = s.grad / s.count;
  // Rounding can push the variance of near-equal gradients slightly below zero, hence the clamp.
  const double v = std::fmax(s.grad_sq / s.count - mu * mu, 0.0);
  // Variance of the mean plus the squared mean. With count 4, grad 4 and grad_sq 8: mu is 1, v is
  // 1, d is 1.25, so at power 1 r is 0.8 and the result 2 * 0.8 - 0.64 = 0.96.
  const double d = v / s.count + mu * mu;
  // All-zero gradients give d = 0 and count as fully reliable, which avoids 0 / 0.
  double r = std::isfinite(d) && d > 1e-30 ? std::pow(std::fmin(mu * mu / d, 1.0), power) : 1.0;
  r = std::fmin(1.0, std::fmax(0.0, r));
  return std::fmin(1.0, std::fmax(0.0, 2.0 * r - r * r));
}

// One pass over the rows gathers the squared gradients and the left side's sums. A factor of 1.0,
// which leaves the gain as it is, stands for every case where no factor can be computed.
double variance_shrink(const AdmissionInput& in, const SplitCandidate& best) {
  const std::size_t n = in.rows.size();
  if (n < 8) return 1.0;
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
  // The right side is the node minus the left, so in.grad_sum and in.hess_sum must be the sums
  // over exactly in.rows.
  const SideMoments right{node.grad - left.grad, node.hess - left.hess, node.grad_sq - left.grad_sq,
                          node.count - left.count};
  return variance_shrink_factor(node, left, right, in.lambda_reg, in.l1_reg, in.min_child_hess, in.leaf_var_shrink)
      .value_or(1.0);
}

}  // namespace

// Ratio of the gain with each of its three terms weighted by side_reliability to the unweighted
// gain. nullopt means the inputs do not support a ratio, and the caller decides what that stands
// for.
std::optional<double> variance_shrink_factor(const SideMoments& node, const SideMoments& left,
                                             const SideMoments& right, double lambda_reg, double l1_reg,
                                             double min_child_hess, double power) {
  // The comparisons are negated so that a NaN count, hessian or power also ends here.
  if (!(node.count >= 8.0) || !(power > 0.0) || !(left.count >= 1.0) || !(right.count >= 1.0) ||
      !(left.hess >= min_child_hess) || !(right.hess >= min_child_hess))
    return std::nullopt;
  const double sl = soft_or_identity(left.grad, l1_reg), sr = soft_or_identity(right.grad, l1_reg),
               s = soft_or_identity(node.grad, l1_reg);
  const double tl = sl * sl / (left.hess + lambda_reg), tr = sr * sr / (right.hess + lambda_reg),
               tn = s * s / (node.hess + lambda_reg);
  const double base = 0.5 * (tl + tr - tn);
  // A tiny or negative base would make the ratio below meaningless or huge.
  if (!std::isfinite(base) || !(base > 1e-12)) return std::nullopt;
  const double shrunk = 0.5 * (side_reliability(right, power) * (sr * sr) / (right.hess + lambda_reg) +
                               side_reliability(left, power) * (sl * sl) / (left.hess + lambda_reg) -
                               side_reliability(node, power) * (s * s) / (node.hess + lambda_reg));
  if (!std::isfinite(shrunk)) return std::nullopt;
  // The ratio can exceed 1 when the node is less reliable than its sides: terms 4, 4 and 2 with
  // reliabilities 1, 1 and 0.5 give 3.5 / 3. The clamp keeps this a shrink, never a boost.
  return std::fmin(1.0, std::fmax(0.0, shrunk / base));
}

namespace {

enum class Kind { cat_pair, oblique, mask, numeric };

// Category sets and intervals share one rate; a kind not named here is charged as numeric.
Kind kind_of(const SplitCandidate& c) {
  if (c.kind == SplitKind::cat_pair) return Kind::cat_pair;
  if (c.kind == SplitKind::oblique) return Kind::oblique;
  if (c.kind == SplitKind::category_set || c.kind == SplitKind::interval) return Kind::mask;
  return Kind::numeric;
}

// 1 for an even split, small for a lopsided one.
double balance_product(double hl, double hr, double h) {
  // Halves give 0.5 * 4 * 0.5 = 1 and a 10/90 split gives 0.36. The floor of 1e-4 bounds the
  // inverse square root taken in split_penalty_scale at 100. h must be positive, which the callers
  // check first.
  const double r = std::fmin(1.0, std::fmax(1e-9, hr / h)), l = std::fmin(1.0, std::fmax(1e-9, hl / h));
  return std::fmin(1.0, std::fmax(1e-4, r * 4.0 * l));
}

// The node's part of the root hessian, in [1e-9, 1]. The root is raised to h when it is smaller,
// so an unset root of 0 yields a share of 1. NaN is handled apart because std::max would depend on
// the argument order.
double hessian_share(double h, double root_hess) {
  const double top = std::isnan(root_hess) || std::isnan(h) ? root_hess : std::max(root_hess, h);
  return std::fmin(1.0, std::fmax(1e-9, h / std::fmax(top, 1e-12)));
}

// The right side is derived from the node's totals. For gl = -3, hl = 2, g = 0, h = 4, lambda = 1
// and no l1 the result is 0.5 * (9/3 + 9/3 - 0) = 3.
double gain0(double gl, double hl, double g, double h, double lambda, double l1) {
  const double sl = soft_or_identity(gl, l1), sr = soft_or_identity(g - gl, l1), s = soft_or_identity(g, l1);
  return 0.5 * (sl * sl / (hl + lambda) + sr * sr / (h - hl + lambda) - s * s / (h + lambda));
}

// Left hessian of the candidate: its own when finite, else summed over the rows going left.
double left_hess_of(const AdmissionInput& in, const SplitCandidate& best) {
  if (std::isfinite(best.left_hess_sum)) return best.left_hess_sum;
  double hl = 0.0;
  for (std::uint32_t r : in.rows)
    if (split_goes_left(best, *in.binned, r)) hl += at(in.hess, r);
  return hl;
}

// Largest gain of a split along random partitions of the node's rows into 32 hash buckets:
// what chance alone achieves in this node.
double random_partition_null(const AdmissionInput& in) {
  const std::uint64_t n = in.rows.size();
  // The key mixes in the node's size and position, so different nodes generally get different
  // partitions while a rerun gets the same ones.
  std::uint64_t key = n * 0xBF58476D1CE4E5B9ULL ^ in.depth * 0x9FB21C651E98DF25ULL ^ in.node_id * 0xA24BAED4963EE407ULL ^
                      in.seed;
  double null = 0.0;
  // The second round flips the key to draw another partition; the larger gain of the two rounds
  // counts.
  for (int round = 0; round < 2; ++round, key ^= 0x9E3779B97F4A7C15ULL) {
    double bg[32] = {}, bh[32] = {};
    for (std::uint32_t r : in.rows) {
      const std::uint64_t x = (static_cast<std::uint64_t>(r) * 0xD6E8FD9D50D51735ULL) ^ key;
      const std::uint64_t y = ((x >> 33) ^ x) * 0xFF51AFD7ED558CCDULL;
      const std::uint64_t b = ((y >> 33) ^ y) % 32;
      bg[b] += at(in.grad, r);
      bh[b] += at(in.hess, r);
    }
    double gl = 0.0, hl = 0.0;
    // Buckets are scanned like the bins of a numeric feature. The last one is left out because a
    // prefix of all 32 would leave the right side empty.
    for (int k = 0; k < 31; ++k) {
      gl += bg[k];
      hl += bh[k];
      // Cuts that break the child hessian minimum are skipped, as no real split could use them. If
      // none remains the result is 0.
      if (!(hl >= in.min_child_hess) || !(in.hess_sum - hl >= in.min_child_hess)) continue;
      const double v = gain0(gl, hl, in.grad_sum, in.hess_sum, in.lambda_reg, in.l1_reg);
      if (std::isfinite(v) && v > null) null = v;
    }
  }
  return null;
}

// A split found on the node's rows with the gradients shuffled among them: the gain that
// structure-free gradients reach. 0 when nothing is found.
double signal_gate_null(const AdmissionInput& in) {
  // Gradients move between the node's rows while each hessian stays with its row, so both node
  // totals remain valid for the search.
  const std::uint64_t seed = in.depth * 0x2545F4914F6CDD1DULL ^ in.node_id * 0x517CC1B727220A95ULL ^ in.seed;
  std::vector<double> shuffled(in.rows.size());
  for (std::size_t i = 0; i < in.rows.size(); ++i) shuffled[i] = at(in.grad, in.rows[i]);
  ChaChaRng rng(seed);
  rng.partial_shuffle(std::span<double>(shuffled), shuffled.size());
  // The search indexes gradients by row id, so the whole array is copied and just the node's rows
  // are overwritten.
  std::vector<double> grad(in.grad.begin(), in.grad.end());
  for (std::size_t i = 0; i < in.rows.size(); ++i) grad[in.rows[i]] = shuffled[i];
  // One pair of buffers serves all candidates and therefore has to fit the one with the most bins.
  std::uint64_t bins = 1;
  for (std::uint64_t f : in.candidates) bins = std::max(bins, feature_bin_count(*in.binned, f));
  std::vector<double> sg(bins, 0.0), sh(bins, 0.0);
  NodeSearchParams sp;
  sp.feature.grad_sum = in.grad_sum;
  sp.feature.hess_sum = in.hess_sum;
  sp.feature.lambda_reg = in.lambda_reg;
  sp.feature.l1_reg = in.l1_reg;
  sp.feature.min_child_hess = in.min_child_hess;
  sp.feature.cat_rule.noise_charge = in.cat_noise_charge;
  sp.feature.cat_min_hess = sp.feature.cat_rule.node_floor(in.hess_sum, in.rows.size());
  sp.feature.node_seed = seed;
  const double null = find_best_split_rows(*in.binned, grad, in.hess, in.rows, in.candidates, sp, sg, sh).gain;
  return std::isfinite(null) ? std::fmax(null, 0.0) : 0.0;
}

double variance_factor_or_one(const AdmissionInput& in, const SplitCandidate& best, double gain) {
  return gain > 0.0 ? variance_shrink(in, best) : 1.0;
}

// Reductions run in a fixed order: variance shrink, deduction of the chance gain, half agreement,
// cross-fit blend. With split_pessimism at 0 only the first can apply.
double plain_policy(const AdmissionInput& in, const SplitCandidate& best, double gain) {
  double g = gain;
  if (in.leaf_var_shrink > 0.0 && gain > 0.0) g = gain * variance_shrink(in, best);
  const double pessimism = in.binned->split_pessimism;
  const std::size_t n = in.rows.size();
  const double h = in.hess_sum, mch = in.min_child_hess;
  double hl = 0.0, hr = 0.0;
  bool sides_known = false;
  if (g > 0.0 && pessimism > 0.0) {
    hl = left_hess_of(in, best);
    hr = h - hl;
    sides_known = std::isfinite(hl) && std::isfinite(hr);
  }
  double null = 0.0;
  // Below a hessian of twice the child minimum no partition could be admitted, so the two passes
  // over the rows are saved.
  if (g > 0.0 && pessimism > 0.0 && n >= 64 && 2.0 * mch <= h) {
    null = random_partition_null(in);
    if (null > 0.0 && std::isfinite(null)) {
      // With pessimism 0.1 half of the chance gain is deducted: g = 10 and null = 4 leave 8. For g
      // = 1 the deduction of 2 is capped at 0.8, so a positive gain stays positive here.
      const double d = std::fmin(5.0 * pessimism, 0.6) * null;
      g -= std::fmin(d, 0.8 * g);
    }
  }
  if (g > 0.0 && pessimism > 0.0 && sides_known && hl >= mch && hr >= mch) {
    // Lopsided means a smaller side of roughly 8% or less: 8/92 gives 0.294, while 10/90 gives
    // 0.36.
    const bool unbalanced = h > 0.0 ? balance_product(hl, hr, h) < 0.3 : true;
    bool stability;
    if (!unbalanced && in.depth <= 1 && kind_of(best) == Kind::numeric) {
      // Balanced numeric splits near the root skip the half checks unless chance alone reaches
      // more than a quarter of the raw gain.
      const double r = null / std::fmax(gain, 1e-12);
      g = half_sign_consistency_shrink(g, in, best, r > 0.25);
      stability = n >= 64 && r > 0.25;
    } else {
      g = half_sign_consistency_shrink(g, in, best, true);
      stability = n >= 64;
    }
    if (stability) {
      if (const auto t = cross_fit_half_gain(in, best)) {
        const double f = stability_blend_weight(in.depth, in.max_depth, h, in.root_hess, hl, hr, best);
        const double w = std::fmin(0.35, std::fmax(0.0, 1.5 * pessimism + 0.45 * f));
        // The outer minimum lets the cross-fit gain only lower g. With w = 0.33, t = 2 and g = 10
        // the result is 0.66 + 6.7 = 7.36; a t above g changes nothing.
        g = std::fmin(g, w * *t + (1.0 - w) * g);
      }
    }
  }
  return g;
}

// Unlike the plain policy, this one rejects a split outright when a side misses the hessian
// minimum, and it charges the penalty before any shrinking.
double adaptive_policy(const AdmissionInput& in, const SplitCandidate& best, double gain) {
  const double h = in.hess_sum, mch = in.min_child_hess;
  const double hl = left_hess_of(in, best), hr = h - hl;
  if (!std::isfinite(hl) || !std::isfinite(hr) || !(hl >= mch) || !(hr >= mch))
    return -std::numeric_limits<double>::infinity();
  const std::size_t n = in.rows.size();
  const double pen = split_penalty_scale(in.depth, in.max_depth, n, h, in.root_hess, in.candidates.size(), best, hl,
                                         hr, in.path_gain, in.binned->label_noise_unit);
  double g = gain - pen;
  if (in.leaf_var_shrink > 0.0 && g > 0.0) g *= variance_factor_or_one(in, best, gain);
  if (g > 0.0) {
    const bool unbalanced = h > 0.0 ? balance_product(hl, hr, h) < 0.25 : true;
    bool stability;
    // Near the root a balanced numeric split passes with just the penalty and the variance factor;
    // the half checks are for lopsided ones.
    if (in.depth <= 1 && kind_of(best) == Kind::numeric) {
      g = half_sign_consistency_shrink(g, in, best, unbalanced);
      if (g <= 0.0) return g;
      stability = n >= 48 && unbalanced;
    } else {
      g = half_sign_consistency_shrink(g, in, best, true);
      stability = g > 0.0 && n >= 48;
    }
    if (stability) {
      if (const auto t = cross_fit_half_gain(in, best)) {
        const double f = stability_blend_weight(in.depth, in.max_depth, h, in.root_hess, hl, hr, best);
        // g already has the penalty taken off, so it comes off the cross-fit gain too before the
        // two are blended.
        g = std::fmin(g, f * (*t - pen) + (1.0 - f) * g);
      }
    }
  }
  return g;
}

}  // namespace

double split_admission_gain(const AdmissionInput& in, const SplitCandidate& best) {
  const double gain = best.gain;
  if (!std::isfinite(gain)) return -kInf;
  double g = in.adaptive ? adaptive_policy(in, best, gain) : plain_policy(in, best, gain);
  // The gate runs last because it costs a full split search; a gain already reduced to zero or
  // below skips it.
  if (g > 0.0 && in.rows.size() >= 16 && in.binned->signal_gate > 0.0 && gain > 0.0 && !in.candidates.empty()) {
    // The raw gain is compared, not the reduced one, since the shuffled search returns a raw gain
    // too. With a gate of 1.0 and a null of 3, a gain of 2.5 is rejected and one of 3 passes.
    if (in.binned->signal_gate * signal_gate_null(in) > gain) return -kInf;
  }
  return g;
}

double split_penalty_scale(std::uint64_t depth, std::uint64_t max_depth, std::uint64_t n, double h,
                           double root_hess, std::uint64_t n_candidates, const SplitCandidate& best, double hl,
                           double hr, double path_gain, double unit) {
  double base = 0.0;
  // Without a depth limit, or with fewer than 3 rows, the base penalty is 0.
  if (max_depth != 0 && n >= 3 && h > 0.0 && std::isfinite(h)) {
    // Depth 1 of 4 gives o = 0.5 and a factor of 1.375 below; the deepest level reaches 2.5.
    const double o = std::fmin(1.0, static_cast<double>(depth + 1) / static_cast<double>(max_depth));
    double rate = 0.02;
    switch (kind_of(best)) {
      case Kind::cat_pair: rate = 0.044000000000000004; break;
      case Kind::oblique: rate = 0.036000000000000004; break;
      case Kind::mask: rate = 0.027000000000000003; break;
      case Kind::numeric: break;
    }
    // The charge grows with the logarithm of candidates and rows, both taken as at least 2 so that
    // the logarithms stay positive. A node with a quarter of the root hessian pays double.
    base = (1.5 * o * o + 1.0) *
           (0.35 * std::log(static_cast<double>(std::max<std::uint64_t>(n_candidates, 2))) +
            0.5 * std::log(static_cast<double>(std::max<std::uint64_t>(n, 2)))) *
           rate / std::sqrt(hessian_share(h, root_hess));
  }
  // An even split multiplies by 1, a 10/90 split by (1 / 0.6 - 1) * 0.25 + 1, about 1.17; a side
  // without hessian makes the factor infinite.
  const double balance = hr > 0.0 && h > 0.0 && hl > 0.0
                             ? (1.0 / std::sqrt(balance_product(hl, hr, h)) - 1.0) * 0.25 + 1.0
                             : std::numeric_limits<double>::infinity();
  double p = base * balance;
  if (p > 0.0 && std::isfinite(p)) {
    // Gain collected on the way down earns a discount, at most a division by 1.88 when m reaches
    // 4.
    const double m = std::fmin(4.0, std::fmax(0.0, path_gain));
    p = p / (0.22 * m + 1.0);
    // From depth 2 on, a path that has gained almost nothing pays more with each level: depth 4
    // gives 9 * 0.08 + 1 = 1.72.
    if (depth >= 2 && m < 0.15) {
      const double d = static_cast<double>(depth - 1);
      p = p * (d * d * 0.08 + 1.0);
    }
  }
  return p * unit;
}

// Returns an updated copy, leaving the caller's gains as they were, so sibling nodes can each
// continue from the same parent state.
PathGains update_path_gain_ema(const PathGains& gains, std::uint64_t key, double a, double pen) {
  PathGains out = gains;
  // The gain is measured in penalties on a log scale: a equal to pen gives ln 2, about 0.69. A
  // non-positive a or pen counts as 0, which makes existing entries decay.
  const double d = a > 0.0 && pen > 0.0 ? std::fmin(4.0, std::fmax(0.0, std::log1p(std::fmax(a / (pen + 1e-12), 0.0))))
                                        : 0.0;
  auto blend = [&](std::uint64_t k, double w_new) {
    for (auto& [kk, v] : out) {
      if (kk == k) {
        v = std::fmin(4.0, std::fmax(0.0, w_new * d + (1.0 - w_new) * v));
        return;
      }
    }
    // A key seen for the first time starts at the full d instead of being averaged with zero; a d
    // of 0 adds no entry.
    if (d > 0.0) out.emplace_back(k, d);
  };
  blend(key, 0.35);
  // The entry shared by all features moves more slowly than the feature's own.
  blend(kPathAllFeatures, 0.25);
  return out;
}

// Assigns rows to two halves by a hash and compares the left-minus-right leaf value in each. The
// gain is returned untouched when disabled, when the node is under 64 rows or when a half cannot
// be judged.
double half_sign_consistency_shrink(double g, const AdmissionInput& in, const SplitCandidate& best, bool enabled) {
  const double pessimism = in.binned->split_pessimism;
  if (!(g > 0.0) || !enabled || in.rows.size() < 64 || !(pessimism > 0.0)) return g;
  const std::uint64_t key = in.node_id * 0xD2B74407B1CE6E93ULL ^ in.depth * 0x94D049BB133111EBULL ^ in.seed;
  double sg[2] = {}, sh[2] = {}, lg[2] = {}, lh[2] = {};
  std::uint64_t count[2] = {};
  for (std::uint32_t r : in.rows) {
    const std::uint64_t x = static_cast<std::uint64_t>(r) * 0xD6E8FD9D50D51735ULL + key;
    const int half = static_cast<int>(((x >> 32) ^ x) & 1);
    const double gr = at(in.grad, r), hr = at(in.hess, r);
    sg[half] += gr, sh[half] += hr, ++count[half];
    if (split_goes_left(best, *in.binned, r)) lg[half] += gr, lh[half] += hr;
  }
  double d[2];
  for (int k = 0; k < 2; ++k) {
    // Each half must hold 16 rows and meet the child hessian minimum on both sides; otherwise the
    // disagreement could be mere sparsity.
    if (count[k] < 16 || !(lh[k] >= in.min_child_hess) || !(sh[k] - lh[k] >= in.min_child_hess)) return g;
    const double vl = -soft_or_identity(lg[k], in.l1_reg) / (lh[k] + in.lambda_reg);
    const double vr = -soft_or_identity(sg[k] - lg[k], in.l1_reg) / (sh[k] - lh[k] + in.lambda_reg);
    d[k] = vl - vr;
    if (!std::isfinite(vl) || !std::isfinite(vr) || !std::isfinite(d[k])) return g;
  }
  double c = 0.0;
  const double a0 = std::fabs(d[0]), a1 = std::fabs(d[1]);
  // Opposite directions, or a difference near zero, leave the agreement at 0; equal differences
  // give 1.
  if (a0 > 1e-15 && a1 > 1e-15 && (d[0] > 0.0) == (d[1] > 0.0)) c = std::fmin(1.0, std::fmin(a0, a1) / std::fmax(a0, a1));
  // With pessimism 0.1 the weight is 0.4, so differences of 2 and 1 agree to 0.5 and g is
  // multiplied by 0.8. The cap of 0.45 means this step alone cannot bring a positive gain to zero.
  const double w = std::fmin(0.45, 2.0 * pessimism + 0.2);
  return g * (1.0 - (1.0 - c) * w);
}

std::optional<double> cross_fit_half_gain(const AdmissionInput& in, const SplitCandidate& best) {
  if (in.rows.size() < 48) return std::nullopt;
  const std::uint64_t key = in.node_id * 0xBF58476D1CE4E5B9ULL ^ in.seed ^ in.depth * 0x9E3779B97F4A7C15ULL;
  std::vector<std::uint32_t> a, b;
  // The top bit of the hash, read as the sign, picks the half. The key is mixed differently from
  // the one in half_sign_consistency_shrink, so the two checks do not share their halves by
  // design.
  for (std::uint32_t r : in.rows)
    (static_cast<std::int64_t>(static_cast<std::uint64_t>(r) * 0xD6E8FD9D50D51735ULL + key) < 0 ? a : b).push_back(r);
  if (a.size() < 16 || b.size() < 16) return std::nullopt;
  const GradHessSum sb = sum_grad_hess(in.grad, in.hess, b);
  if (sb.hess < in.min_child_hess || in.hess_sum - sb.hess < in.min_child_hess) return std::nullopt;
  // The sums of a come from the node's totals, which saves a second pass.
  const double ga = in.grad_sum - sb.grad, ha = in.hess_sum - sb.hess;
  const double u = holdout_split_gain(*in.binned, in.grad, in.hess, a, b, ga, ha, sb.grad, sb.hess, best,
                                      in.lambda_reg, in.l1_reg, in.min_child_hess);
  // The same call with the halves swapped, so each half takes each role once; a non-finite result
  // from either direction discards both.
  const double v = holdout_split_gain(*in.binned, in.grad, in.hess, b, a, sb.grad, sb.hess, ga, ha, best,
                                      in.lambda_reg, in.l1_reg, in.min_child_hess);
  if (!std::isfinite(u) || !std::isfinite(v)) return std::nullopt;
  return u + v;
}

// Weight of the cross-fit gain, larger for lopsided, deep and small nodes and for richer split
// kinds. An even numeric split of the root at depth 0 of 5 gets 0.05 + 0.0225 = 0.0725.
double stability_blend_weight(std::uint64_t depth, std::uint64_t max_depth, double h, double root_hess, double hl,
                              double hr, const SplitCandidate& best) {
  const double hb = h > 0.0 ? std::sqrt(balance_product(hl, hr, h)) : 0.01;
  double rate = 0.0225;
  switch (kind_of(best)) {
    case Kind::cat_pair: rate = 0.11249999999999999; break;
    case Kind::oblique: rate = 0.0825; break;
    case Kind::mask: rate = 0.0525; break;
    case Kind::numeric: break;
  }
  // A depth limit of 0 is read as 1, which puts the share at its maximum.
  const double depth_share =
      std::fmin(1.0, static_cast<double>(depth + 1) / static_cast<double>(std::max<std::uint64_t>(max_depth, 1)));
  // The terms can add up to about 0.8, so the cap of 0.6 does bind and keeps part of the node's
  // own gain.
  return std::fmin(0.6, std::fmax(0.0, 0.2 * (1.0 - hb) + 0.25 * depth_share +
                                           0.25 * (1.0 - std::sqrt(hessian_share(h, root_hess))) + rate));
}

}  // namespace quorvel
