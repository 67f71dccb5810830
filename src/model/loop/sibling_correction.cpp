/*
 * Rescales the trees of one boosting round jointly, giving each a multiplier fitted by a small
 * ridge-regularised linear system. A snapshot taken before the round holds the tree count and
 * predictions. The correction reads the trees appended since then, solves for their multipliers,
 * and rebuilds predictions from the snapshot before scaling the trees themselves. Every early exit
 * comes before the first write to predictions or trees, so a false return leaves both as they
 * were.
 */
#include "model/loop/sibling_correction.h"

#include <algorithm>
#include <cmath>

#include "model/leaf_chain/tree_scaling.h"
#include "model/model_record.h"
#include "platform/failure.h"
#include "tree/walks/traversal.h"

namespace quorvel {

SiblingCorrection sibling_correction_settings(const QuorvelModel& m, std::uint64_t trees_per_round) {
  SiblingCorrection s;
  const bool task_ok = m.task == "binary" || (m.task == "regression" && m.huber_delta <= 0.0);
  if (!(m.sibling_block_correction > 0.0) || m.dart_rate > 0.0 || trees_per_round < 2 || !task_ok) return s;
  s.strength = m.sibling_block_correction;
  s.binary = m.task == "binary";
  s.learning_rate = m.learning_rate;
  s.max_delta_step = m.max_delta_step;
  if (m.class_weights.size() >= 2) {
    // A zero, negative or non-finite class weight counts as 1.
    const auto ok = [](double w) { return std::isfinite(w) && w > 0.0 ? w : 1.0; };
    s.cw0 = ok(m.class_weights[0]);
    s.cw1 = ok(m.class_weights[1]);
  }
  return s;
}

void take_sibling_snapshot(SiblingSnapshot& snap, std::size_t n_trees, const std::vector<double>& pred,
                           const std::vector<double>* eval_pred) {
  snap.pending = true;
  snap.t0 = n_trees;
  snap.p0 = pred;
  snap.e0.clear();
  if (eval_pred && !eval_pred->empty()) snap.e0 = *eval_pred;
  // Only emptied here: with ordered boosting, the correction needs one entry per tree of the
  // round, in tree order, and gives up if the count differs.
  snap.in_sample.clear();
}

bool correct_sibling_block(const SiblingCorrection& s, SiblingSnapshot& snap, std::vector<DecisionTree>& trees,
                           const std::vector<double>& dart_weights, const BinnedData& data,
                           std::span<const double> labels, const EvalSet* eval, std::vector<double>& pred,
                           std::vector<double>& eval_pred, OrderedBoost* ordered) {
  if (!snap.pending || trees.size() <= snap.t0 + 1) return false;
  snap.pending = false;
  const std::size_t n = pred.size(), k = trees.size() - snap.t0;
  if (n == 0 || n != snap.p0.size()) return false;
  if (ordered && (ordered->sum.size() != n || snap.in_sample.size() != k)) return false;
  std::vector<double> w(k);
  std::vector<std::vector<double>> c(k, std::vector<double>(n));
  for (std::size_t t = 0; t < k; ++t) {
    const std::size_t idx = snap.t0 + t;
    w[t] = idx < dart_weights.size() ? dart_weights[idx] : 1.0;
    // Contribution of tree t to row i at multiplier 1, kept because the system, the new
    // predictions and the ordered sums all reuse it.
    for (std::size_t i = 0; i < n; ++i) c[t][i] = s.learning_rate * w[t] * tree_output_binned(trees[idx], data, i);
  }
  // Normal equations of the Newton step at the round's starting predictions.
  std::vector<double> a(k * k, 0.0), b(k, 0.0);
  const double inv_n = 1.0 / static_cast<double>(n);
  for (std::size_t i = 0; i < n; ++i) {
    double resid, curv;
    if (s.binary) {
      const double p0 = snap.p0[i];
      const double p = p0 > 50.0 ? 1.0 : 1.0 / (1.0 + std::exp(-std::max(p0, -50.0)));
      // The floor keeps curvature above zero where the sigmoid saturates.
      const double q = std::max(p * (1.0 - p), 1e-16);
      const double cw = at(labels, i) > 0.5 ? s.cw1 : s.cw0;
      resid = cw * (at(labels, i) - p);
      curv = q * cw;
    } else {
      resid = at(labels, i) - snap.p0[i];
      curv = 1.0;
    }
    for (std::size_t t = 0; t < k; ++t) {
      b[t] += inv_n * resid * c[t][i];
      // Only the upper triangle is summed, as the matrix is symmetric; the lower half is mirrored
      // afterwards.
      for (std::size_t u = t; u < k; ++u) a[t * k + u] += inv_n * curv * c[t][i] * c[u][i];
    }
  }
  for (std::size_t t = 0; t < k; ++t)
    for (std::size_t u = 0; u < t; ++u) a[t * k + u] = a[u * k + t];
  double m = 0.0;
  for (std::size_t t = 0; t < k; ++t) m += a[t * k + t];
  m /= static_cast<double>(k);
  // A mean diagonal this small means the trees barely move any row, so there is nothing to fit.
  if (!std::isfinite(m) || !(m > 1e-18)) return false;
  // A ridge that pulls every multiplier toward 1.
  const double r = 1e-12 + 0.15 * m;
  // Adding r to both sides penalises the distance from 1, not from 0. For an uncoupled tree with a
  // = 1, b = 3 and m = 1, r is 0.15 and the multiplier drops from 3 to 3.15 / 1.15, about 2.74.
  for (std::size_t t = 0; t < k; ++t) {
    a[t * k + t] += r;
    b[t] += r;
  }
  // Gaussian elimination with partial pivoting.
  for (std::size_t col = 0; col < k; ++col) {
    std::size_t piv = col;
    for (std::size_t j = col + 1; j < k; ++j)
      if (std::fabs(a[j * k + col]) > std::fabs(a[piv * k + col])) piv = j;
    const double best = std::fabs(a[piv * k + col]);
    if (!std::isfinite(best) || best <= 1e-18) return false;
    if (piv != col) {
      for (std::size_t l = 0; l < k; ++l) std::swap(a[col * k + l], a[piv * k + l]);
      std::swap(b[col], b[piv]);
    }
    for (std::size_t j = col + 1; j < k; ++j) {
      const double f = a[j * k + col] / a[col * k + col];
      if (f == 0.0) continue;
      a[j * k + col] = 0.0;
      for (std::size_t l = col + 1; l < k; ++l) a[j * k + l] -= f * a[col * k + l];
      b[j] -= f * b[col];
    }
  }
  std::vector<double> beta(k);
  // Back substitution from the last row, since each multiplier needs those after it.
  for (std::size_t kk = k; kk-- > 0;) {
    double v = b[kk];
    for (std::size_t l = kk + 1; l < k; ++l) v -= a[kk * k + l] * beta[l];
    beta[kk] = v / a[kk * k + kk];
    if (!std::isfinite(beta[kk])) return false;
  }
  const double shrink = std::min(std::max(s.strength, 0.0), 1.0);
  // A multiplier above 1 takes no node value past the tree's share of the step cap, so the round
  // together moves a score no further than a one-tree round may.
  const double cap = step_cap(s.max_delta_step, 1.0 / static_cast<double>(k));
  bool moved = false;
  for (std::size_t t = 0; t < k; ++t) {
    double& v = beta[t];
    // Clamps to [0, 2.5], then moves only the shrink fraction away from 1: a solved 3 at strength
    // 0.5 gives 1 + 0.5 x 1.5 = 1.75.
    v = 1.0 + shrink * (std::min(std::max(v, 0.0), 2.5) - 1.0);
    double largest = 0.0;
    for (const double x : trees[snap.t0 + t].values)
      if (std::isfinite(x)) largest = std::max(largest, std::fabs(x));
    // With largest 0.5 and cap 0.6, 1.75 becomes 1.2. A tree already past the cap stays at 1 and
    // is not reduced.
    if (v > 1.0 && v * largest > cap) v = std::max(1.0, cap / largest);
    if (std::fabs(v - 1.0) > 1e-4) moved = true;
  }
  if (!moved) return false;
  pred = snap.p0;
  for (std::size_t t = 0; t < k; ++t)
    for (std::size_t i = 0; i < n; ++i) pred[i] += beta[t] * c[t][i];
  if (eval && !snap.e0.empty() && snap.e0.size() >= eval->n_rows && eval_pred.size() >= eval->n_rows) {
    std::copy(snap.e0.begin(), snap.e0.begin() + static_cast<std::ptrdiff_t>(eval->n_rows), eval_pred.begin());
    const CodeMatrix codes{eval->codes.data(), eval->codes.size()};
    const CodeMatrix cll{eval->cll_codes.data(), eval->cll_codes.size()};
    for (std::size_t t = 0; t < k; ++t)
      for (std::size_t e = 0; e < eval->n_rows; ++e)
        eval_pred[e] += beta[t] * w[t] * s.learning_rate *
                        tree_output_bin_matrix(trees[snap.t0 + t], codes, eval->n_rows, e, cll);
  }
  if (ordered) {
    std::vector<std::uint8_t> seen(n);
    for (std::size_t t = 0; t < k; ++t) {
      std::fill(seen.begin(), seen.end(), 0);
      for (const auto row : snap.in_sample[t]) at(seen, row) = 1;
      for (std::size_t i = 0; i < n; ++i) {
        if (seen[i]) continue;
        // Swaps c for beta x c in the sums of rows outside the tree's sample: c = 0.2 and beta =
        // 1.5 add 0.1 here and 1.25 x 0.04 = 0.05 to the squares.
        ordered->sum[i] += (beta[t] - 1.0) * c[t][i];
        ordered->sum_sq[i] += (beta[t] * beta[t] - 1.0) * c[t][i] * c[t][i];
      }
    }
  }
  // Must come last: the evaluation rebuild reads the unscaled outputs and applies beta itself, so
  // scaling earlier would count it twice.
  for (std::size_t t = 0; t < k; ++t) scale_tree_outputs(trees[snap.t0 + t], beta[t]);
  return true;
}

}  // namespace quorvel
