#include "model/leaf_chain/leaf_refit_newton.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "model/leaf_chain/tree_scaling.h"
#include "platform/failure.h"
#include "tree/walks/traversal.h"

namespace quorvel {

void refit_leaves_from_sums(DecisionTree& tree, const LeafSums& sums, double lambda, double beta, double l1) {
  const std::size_t nodes = tree.size();
  if (sums.grad.size() != nodes || sums.hess.size() != nodes || sums.count.size() != nodes)
    fail("leaf sums of another tree");
  if (tree.node_h_sum.size() < nodes) tree.node_h_sum.resize(nodes, 0.0);
  if (tree.node_count.size() < nodes) tree.node_count.resize(nodes, 0);
  for (std::size_t i = 0; i < nodes; ++i) {
    const double h = sums.hess[i];
    if (tree.split_features[i] != kLeafFeature || !(h > 0.0)) continue;
    double t = sums.grad[i];
    if (l1 > 0.0) t = t > l1 ? t - l1 : (t < -l1 ? t + l1 : 0.0);
    const double count = static_cast<double>(sums.count[i]);
    const double den = h + std::max(10.0 / count, 1.0) * lambda;
    // A zero or infinite denominator has no usable step: the leaf stays as it was.
    if (den == 0.0 || !std::isfinite(den)) continue;
    tree.node_h_sum[i] = h;
    tree.node_count[i] = sums.count[i];
    const double fresh = -t / den;
    if (beta > 0.0) {
      const double v = count / (beta + count);
      tree.values[i] = v * fresh + (1.0 - v) * tree.values[i];
    } else {
      tree.values[i] = fresh;
    }
  }
}

void refit_surrogate_leaves(DecisionTree& tree, const LeafSums& sums, double lambda, double l1, double rate) {
  const std::size_t nodes = tree.size();
  refit_leaves_from_sums(tree, sums, lambda, 0.0, l1);
  for (std::size_t i = 0; i < nodes; ++i) {
    if (tree.split_features[i] != kLeafFeature) continue;
    const double h = sums.hess[i];
    if (!(h > 0.0)) {
      tree.values[i] = 0.0;
      continue;
    }
    if (!(rate > 0.0)) continue;
    double t = sums.grad[i];
    if (l1 > 0.0) t = t > l1 ? t - l1 : (t < -l1 ? t + l1 : 0.0);
    const double den = h + std::max(10.0 / static_cast<double>(sums.count[i]), 1.0) * lambda;
    if (den == 0.0 || !std::isfinite(den)) continue;
    tree.values[i] = damped_newton_step(-t, den, rate);
  }
}

void refit_leaves_l1(DecisionTree& tree, const BinnedData& binned, const std::vector<double>& grad,
                     const std::vector<double>& hess, const std::vector<std::uint32_t>& rows, double lambda,
                     double beta, double l1) {
  refit_leaves_from_sums(tree, leaf_sums(tree, binned, rows, grad, hess), lambda, beta, l1);
}

namespace {

// Whether a leaf moves its rows by more than its value: a lookup table or a slope of its own.
bool has_leaf_terms(const DecisionTree& tree, std::size_t leaf) {
  if (leaf < tree.cat_lookups.size() && tree.cat_lookups[leaf]) return true;
  const auto any_slope = [](const std::vector<double>& v, std::size_t from, std::size_t k) {
    for (std::size_t j = from; j < from + k && j < v.size(); ++j)
      if (v[j] != 0.0) return true;
    return false;
  };
  return any_slope(tree.ramp_slopes, leaf * tree.ramp_k, tree.ramp_k) ||
         any_slope(tree.leaf_pair_slopes, leaf, 1) ||
         any_slope(tree.quad_slopes, leaf * tree.quad_n_interactions, tree.quad_n_interactions);
}

}  // namespace

void bound_leaves_by_all_rows(DecisionTree& tree, const BinnedData& binned, std::span<const double> grad,
                              std::span<const double> hess, double lambda, std::span<const std::uint32_t> leaf_ids) {
  const std::size_t n = binned.n_rows;
  if (grad.size() < n || hess.size() < n) fail("gradients shorter than the rows");
  std::vector<std::uint32_t> all(n);
  std::iota(all.begin(), all.end(), 0u);
  const std::span<const std::uint32_t> ids = leaf_ids.size() == n ? leaf_ids : std::span<const std::uint32_t>{};
  const LeafSums s = leaf_sums(tree, binned, all, grad.first(n), hess.first(n), ids);
  const std::size_t nodes = tree.size();
  // A leaf with terms moves each row by its own output: the hessian-weighted mean of those over
  // the leaf's rows is the step it takes, and all of its outputs are scaled together to bound it.
  std::vector<std::uint8_t> terms(nodes, 0);
  bool any_terms = false;
  for (std::size_t i = 0; i < nodes; ++i)
    if (tree.split_features[i] == kLeafFeature && has_leaf_terms(tree, i)) {
      terms[i] = 1;
      any_terms = true;
    }
  std::vector<double> moved(any_terms ? nodes : 0, 0.0);
  for (std::size_t r = 0; any_terms && r < n; ++r) {
    if (!(hess[r] > 0.0)) continue;
    const std::uint32_t known = ids.empty() ? 0xFFFFFFFFu : ids[r];
    const std::uint32_t leaf = known != 0xFFFFFFFFu ? known : leaf_index_binned(tree, binned, r);
    if (leaf < nodes && terms[leaf]) moved[leaf] += hess[r] * leaf_output_binned(tree, binned, leaf, r);
  }
  for (std::size_t i = 0; i < nodes; ++i) {
    if (tree.split_features[i] != kLeafFeature) continue;
    const double den = s.hess[i] + lambda;
    const double step = den > 0.0 && std::isfinite(den) && std::isfinite(s.grad[i]) ? -s.grad[i] / den : 0.0;
    const double lo = std::min(step, 0.0), hi = std::max(step, 0.0);
    if (terms[i]) {
      const double mean = s.hess[i] > 0.0 ? moved[i] / s.hess[i] : tree.values[i];
      if (!std::isfinite(mean) || (mean >= lo && mean <= hi)) continue;
      scale_leaf_outputs(tree, i, std::clamp(mean, lo, hi) / mean);
      continue;
    }
    const double v = tree.values[i];
    if (std::isnan(v)) continue;
    tree.values[i] = std::min(std::max(v, lo), hi);
  }
}

void shrink_leaves_by_count(DecisionTree& tree, double k) {
  if (!(k > 0.0) || tree.size() == 0) return;
  for (std::size_t i = 0; i < tree.size(); ++i) {
    if (tree.split_features[i] != kLeafFeature || i >= tree.node_count.size()) continue;
    const double n = static_cast<double>(tree.node_count[i]);
    if (!(n > 0.0)) continue;
    const double f = n / (k + n);
    if (f >= 0.999999) continue;
    scale_leaf_outputs(tree, i, f);
  }
}

void step_leaves_l1(DecisionTree& tree, const BinnedData& binned, const std::vector<double>& grad,
                    const std::vector<double>& hess, const std::vector<std::uint32_t>& rows, double lambda,
                    double l1, double count_shrink, double alpha, const StepFloor& floor) {
  const std::vector<double> old = tree.values;
  std::fill(tree.values.begin(), tree.values.end(), 0.0);
  LeafSums sums = leaf_sums(tree, binned, rows, grad, hess);
  // A leaf whose rows have lost their curvature has no Newton step: its gradient over a vanishing
  // hessian would send it anywhere, and rows on the flat side of the loss would be pushed on
  // without end.
  std::vector<double> mass;
  if (floor.curvature > 0.0) {
    if (floor.weights.empty()) {
      mass.assign(sums.count.begin(), sums.count.end());
    } else {
      const std::vector<double> w(floor.weights.begin(), floor.weights.end());
      mass = leaf_sums(tree, binned, rows, w, w).grad;
    }
  }
  const double bar = std::max(floor.min_hess, 1e-10);
  for (std::size_t i = 0; i < sums.hess.size(); ++i) {
    const bool flat = !mass.empty() && !(sums.hess[i] >= floor.curvature * mass[i]);
    if (!(sums.hess[i] >= bar) || flat) {
      sums.hess[i] = 0.0;
      sums.grad[i] = 0.0;
    }
  }
  refit_leaves_from_sums(tree, sums, lambda, 0.0, l1);
  if (count_shrink > 0.0) shrink_leaves_by_count(tree, count_shrink);
  const double a = alpha < 1.0 ? alpha : 1.0;
  for (std::size_t i = 0; i < tree.values.size(); ++i) tree.values[i] = old[i] + a * tree.values[i];
}

}  // namespace quorvel
