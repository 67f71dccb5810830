/*
 * Turns per-leaf sums of gradient and hessian into node values, and bounds, shrinks or zeroes
 * values that a tree already holds. The refits build on refit_leaves_from_sums: some replace its
 * values by damped steps, refit_inner_nodes carries the leaf sums up toward the root, and
 * step_leaves_l1 runs it from zeroed values and adds the result to the old ones. They share the
 * tree's values, node_h_sum and node_count, so shrinkage by count must follow the refit whose
 * counts it is to use. floor_grown_curvature changes hessians and not the tree, so it has to run
 * before the sums that are to see them. Tests written as !(x > 0) send NaN down the same branch as
 * zero.
 */
#include "model/leaf_chain/leaf_refit_newton.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "model/leaf_chain/leaf_chain.h"
#include "model/leaf_chain/tree_scaling.h"
#include "platform/failure.h"
#include "platform/parallel.h"
#include "tree/walks/traversal.h"

namespace quorvel {

void refit_leaves_from_sums(DecisionTree& tree, const LeafSums& sums, double lambda, double beta, double l1) {
  const std::size_t nodes = tree.size();
  if (sums.grad.size() != nodes || sums.hess.size() != nodes || sums.count.size() != nodes)
    fail("leaf sums of another tree");
  // A tree may come without masses or counts, or with short ones; new entries start at 0 and only
  // refitted leaves fill them.
  if (tree.node_h_sum.size() < nodes) tree.node_h_sum.resize(nodes, 0.0);
  if (tree.node_count.size() < nodes) tree.node_count.resize(nodes, 0);
  for (std::size_t i = 0; i < nodes; ++i) {
    const double h = sums.hess[i];
    if (tree.split_features[i] != kLeafFeature || !(h > 0.0)) continue;
    double t = sums.grad[i];
    // Soft threshold: with l1 = 1 a sum of 3 counts as 2, and one of -0.5 as 0, which makes the
    // fresh value 0.
    if (l1 > 0.0) t = t > l1 ? t - l1 : (t < -l1 ? t + l1 : 0.0);
    const double count = static_cast<double>(sums.count[i]);
    // Below 10 rows the ridge grows: 4 rows with lambda 2 add 2.5 x 2 = 5 to h, while 10 rows or
    // more add just 2. A count of 0 makes the term infinite or NaN, which the next test catches.
    const double den = h + std::max(10.0 / count, 1.0) * lambda;
    // A zero or infinite denominator has no usable step: the leaf stays as it was.
    if (den == 0.0 || !std::isfinite(den)) continue;
    tree.node_h_sum[i] = h;
    tree.node_count[i] = sums.count[i];
    const double fresh = -t / den;
    if (beta > 0.0) {
      // With beta = 10 a leaf of 30 rows takes 0.75 of the fresh step and keeps 0.25 of its old
      // value.
      const double v = count / (beta + count);
      tree.values[i] = v * fresh + (1.0 - v) * tree.values[i];
    } else {
      tree.values[i] = fresh;
    }
  }
}

void refit_surrogate_leaves(DecisionTree& tree, const LeafSums& sums, double lambda, double l1, double rate) {
  const std::size_t nodes = tree.size();
  // This call checks the sizes of the sums, writes masses and counts and sets the undamped values.
  // The loop below relies on those checks and then changes values only.
  refit_leaves_from_sums(tree, sums, lambda, 0.0, l1);
  for (std::size_t i = 0; i < nodes; ++i) {
    if (tree.split_features[i] != kLeafFeature) continue;
    const double h = sums.hess[i];
    // The call above skipped this leaf, so it still holds the criterion's value, which has to be
    // cleared here.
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

void refit_inner_nodes(DecisionTree& tree, const LeafSums& sums, double lambda, double l1, double rate,
                       bool surrogate) {
  const std::size_t m = tree.size();
  if (sums.grad.size() != m || sums.hess.size() != m || sums.count.size() != m) fail("leaf sums of another tree");
  if (tree.node_h_sum.size() < m) tree.node_h_sum.resize(m, 0.0);
  if (tree.node_count.size() < m) tree.node_count.resize(m, 0);
  // Working copies: the leaf entries are the starting point, inner entries are overwritten on the
  // way up, and the caller's sums stay as they are.
  std::vector<double> g = sums.grad, h = sums.hess;
  std::vector<std::uint64_t> n(sums.count.begin(), sums.count.end());
  // Children lie after their parent: from the last node back, every child is summed before it.
  for (std::size_t i = m; i-- > 0;) {
    if (tree.split_features[i] == kLeafFeature) continue;
    const std::size_t l = tree.left_children[i], r = tree.right_children[i];
    // The backward pass is right only if both children have larger indices; otherwise a parent
    // would add up entries not yet summed.
    if (l >= m || r >= m || l <= i || r <= i) fail("child before its parent");
    g[i] = g[l] + g[r];
    h[i] = h[l] + h[r];
    n[i] = saturating_add(n[l], n[r]);
    // The sums above are stored before this exit, so the parent still gets this node's share. The
    // count test also keeps 10 / count finite.
    if (!(h[i] > 0.0) || n[i] == 0) {
      if (surrogate) tree.values[i] = 0.0;
      continue;
    }
    double t = g[i];
    if (l1 > 0.0) t = t > l1 ? t - l1 : (t < -l1 ? t + l1 : 0.0);
    const double count = static_cast<double>(n[i]);
    const double den = h[i] + std::max(10.0 / count, 1.0) * lambda;
    if (den == 0.0 || !std::isfinite(den)) continue;
    // Children with G 3 and -1, H 4 and 2, and 6 and 14 rows give G = 2, H = 6, n = 20; with
    // lambda 1, l1 0 and rate 0 the node takes -2 / 7.
    tree.values[i] = damped_newton_step(-t, den, rate);
    tree.node_h_sum[i] = h[i];
    // Counts are added in 64 bits and capped here, so a huge total becomes the largest 32-bit
    // value and does not wrap to a small one.
    tree.node_count[i] = static_cast<std::uint32_t>(std::min<std::uint64_t>(n[i], 0xFFFFFFFFu));
  }
}

void refit_on_round_gradient(DecisionTree& tree, const LeafSums& sums, double lambda, double l1, double rate,
                             bool criterion, bool inner) {
  if (criterion)
    refit_surrogate_leaves(tree, sums, lambda, l1, rate);
  else
    refit_leaves_from_sums(tree, sums, lambda, 0.0, l1);
  // Without a criterion the leaves took undamped steps, so the inner nodes get rate 0 to match
  // them. The leaves' sums serve both calls.
  if (inner) refit_inner_nodes(tree, sums, lambda, l1, criterion ? rate : 0.0, criterion);
}

void refit_leaves_l1(DecisionTree& tree, const BinnedData& binned, const std::vector<double>& grad,
                     const std::vector<double>& hess, const std::vector<std::uint32_t>& rows, double lambda,
                     double beta, double l1) {
  refit_leaves_from_sums(tree, leaf_sums(tree, binned, rows, grad, hess), lambda, beta, l1);
}

namespace {

// Scales every leaf flagged in `whole` by its factor of bound_leaves_by_all_rows, over rows 0..n-1.
void bound_whole_leaves(DecisionTree& tree, const BinnedData& binned, std::span<const double> grad,
                        std::span<const double> hess, double lambda, std::span<const std::uint32_t> leaf_ids,
                        const std::vector<char>& whole) {
  const std::size_t n = binned.n_rows, nodes = tree.size();
  std::vector<std::uint32_t> leaf(n);
  std::vector<double> out(n, 0.0);
  // Each row writes only its own slots of `leaf` and `out`, so the chunks need no lock. The sums
  // below run serially in row order, which keeps their rounding independent of how the chunks were
  // scheduled.
  parallel_chunks(n, 4096, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) {
      // As leaf_sums reads the ids: a row without one is routed.
      const std::uint32_t id = r < leaf_ids.size() ? leaf_ids[r] : 0xFFFFFFFFu;
      leaf[r] = id == 0xFFFFFFFFu ? leaf_index_binned(tree, binned, r) : id;
      if (leaf[r] < nodes && whole[leaf[r]]) out[r] = leaf_output_binned(tree, binned, leaf[r], r);
    }
  });
  std::vector<double> go(nodes, 0.0), hoo(nodes, 0.0), oo(nodes, 0.0);
  std::vector<std::uint64_t> count(nodes, 0);
  for (std::size_t r = 0; r < n; ++r) {
    const std::uint32_t l = leaf[r];
    if (l >= nodes || !whole[l]) continue;
    const double o = out[r];
    go[l] += grad[r] * o;
    hoo[l] += hess[r] * o * o;
    oo[l] += o * o;
    ++count[l];
  }
  for (std::size_t i = 0; i < nodes; ++i) {
    if (!whole[i] || count[i] == 0) continue;
    // The ridge uses the mean squared output so that a constant leaf gets the plain bound: output
    // 0.5 on 4 rows with G = -1, H = 3, lambda = 1 gives 0.5 / (0.75 + 0.25) = 0.5, hence output
    // 0.25, equal to 1 / (3 + 1).
    const double den = hoo[i] + lambda * oo[i] / static_cast<double>(count[i]);
    const double step = den > 0.0 && std::isfinite(den) && std::isfinite(go[i]) ? -go[i] / den : 0.0;
    // A step against the leaf's own direction, or one without a usable denominator, gives 0 and
    // silences the leaf; a factor of 1 or more leaves it unchanged, so outputs never grow here.
    const double f = std::min(std::max(step, 0.0), 1.0);
    if (f < 1.0) scale_leaf_outputs(tree, i, f);
  }
}

}  // namespace

void bound_leaves_by_all_rows(DecisionTree& tree, const BinnedData& binned, std::span<const double> grad,
                              std::span<const double> hess, double lambda, std::span<const std::uint32_t> leaf_ids,
                              bool whole_models) {
  const std::size_t n = binned.n_rows;
  if (grad.size() < n || hess.size() < n) fail("gradients shorter than the rows");
  std::vector<char> whole(tree.size(), 0);
  bool any_whole = false;
  if (whole_models)
    for (std::size_t i = 0; i < tree.size(); ++i)
      if (tree.split_features[i] == kLeafFeature && node_has_terms(tree, i)) {
        whole[i] = 1;
        any_whole = true;
      }
  // Ids that do not match the row count are dropped as a whole, and the rows are routed through
  // the tree.
  const std::span<const std::uint32_t> ids = leaf_ids.size() == n ? leaf_ids : std::span<const std::uint32_t>{};
  if (any_whole) bound_whole_leaves(tree, binned, grad, hess, lambda, ids, whole);
  std::vector<std::uint32_t> all(n);
  std::iota(all.begin(), all.end(), 0u);
  const LeafSums s = leaf_sums(tree, binned, all, grad.first(n), hess.first(n), ids);
  for (std::size_t i = 0; i < tree.size(); ++i) {
    if (tree.split_features[i] != kLeafFeature || whole[i]) continue;
    const double den = s.hess[i] + lambda;
    const double step = den > 0.0 && std::isfinite(den) && std::isfinite(s.grad[i]) ? -s.grad[i] / den : 0.0;
    const double v = tree.values[i];
    if (std::isnan(v)) continue;
    // With step -0.4 a value of -1 becomes -0.4, 0.3 becomes 0, and -0.2 stays. A constant leaf
    // that no row reaches has step 0, so its value becomes 0.
    tree.values[i] = std::min(std::max(v, std::min(step, 0.0)), std::max(step, 0.0));
  }
}

void shrink_leaves_by_count(DecisionTree& tree, double k) {
  if (!(k > 0.0) || tree.size() == 0) return;
  for (std::size_t i = 0; i < tree.size(); ++i) {
    if (tree.split_features[i] != kLeafFeature || i >= tree.node_count.size()) continue;
    const double n = static_cast<double>(tree.node_count[i]);
    if (!(n > 0.0)) continue;
    // With k = 20 a leaf of 60 rows keeps 60 / 80 = 0.75 of its outputs.
    const double f = n / (k + n);
    if (f >= 0.999999) continue;
    scale_leaf_outputs(tree, i, f);
  }
}

void step_leaves_l1(DecisionTree& tree, const BinnedData& binned, const std::vector<double>& grad,
                    const std::vector<double>& hess, const std::vector<std::uint32_t>& rows, double lambda,
                    double l1, double count_shrink, double alpha, const StepFloor& floor, double rate) {
  const std::vector<double> old = tree.values;
  // The hessian masses stay those the tree was grown on, in every node: the refit's, taken at
  // later scores, would sit beside its internal nodes' and its skipped leaves' older masses, and
  // whatever weighs the nodes by them (pruning, the path-blended walk) would weigh unlike with
  // unlike; at scores that fit the rows well they are also far smaller.
  const std::vector<double> grown_mass = tree.node_h_sum;
  // Inner nodes and leaves the refit skips stay at 0 from here on, so the final addition gives
  // them back their old values.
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
      // Passing the weights as gradients makes the gradient sum of each leaf the total weight of
      // its rows.
      mass = leaf_sums(tree, binned, rows, w, w).grad;
    }
  }
  const double bar = std::max(floor.min_hess, 1e-10);
  for (std::size_t i = 0; i < sums.hess.size(); ++i) {
    // With a curvature floor of 0.001, a leaf of 500 rows of weight 1 needs a hessian sum of at
    // least 0.5.
    const bool flat = !mass.empty() && !(sums.hess[i] >= floor.curvature * mass[i]);
    if (!(sums.hess[i] >= bar) || flat) {
      // A zero hessian is the refit's signal to skip a leaf, so its step remains 0.
      sums.hess[i] = 0.0;
      sums.grad[i] = 0.0;
    }
  }
  refit_leaves_from_sums(tree, sums, lambda, 0.0, l1);
  // Only the masses are put back. The row counts remain those of this refit, and the count
  // shrinkage below reads them.
  tree.node_h_sum = grown_mass;
  // From zero, each leaf holds its Newton step v, the ratio of its pull to its curvature.
  if (rate > 0.0)
    for (std::size_t i = 0; i < tree.size(); ++i)
      if (tree.split_features[i] == kLeafFeature && std::isfinite(tree.values[i]))
        tree.values[i] = damped_newton_step(tree.values[i], 1.0, rate);
  if (count_shrink > 0.0) shrink_leaves_by_count(tree, count_shrink);
  const double a = alpha < 1.0 ? alpha : 1.0;
  // A leaf at 0.5 with step 0.2 and alpha 0.5 ends at 0.6.
  for (std::size_t i = 0; i < tree.values.size(); ++i) tree.values[i] = old[i] + a * tree.values[i];
}

void floor_grown_curvature(const DecisionTree& tree, std::span<const std::uint32_t> ids,
                           std::span<const std::uint8_t> use, std::vector<double>& h,
                           std::span<const double> weights) {
  const std::size_t nodes = tree.size();
  std::vector<double> hs(nodes, 0.0), count(nodes, 0.0), mass(nodes, 0.0), scale(nodes, 1.0);
  for (std::size_t r = 0; r < ids.size(); ++r) {
    if ((!use.empty() && !use[r]) || ids[r] >= nodes) continue;
    hs[ids[r]] += h[r];
    count[ids[r]] += 1.0;
    mass[ids[r]] += r < weights.size() ? weights[r] : 1.0;
  }
  bool any = false;
  for (std::size_t i = 0; i < nodes && i < tree.node_h_sum.size() && i < tree.node_count.size(); ++i) {
    // A leaf that lacks curvature is left out: scaling it up would give it a step that the
    // flat-leaf rule is there to deny.
    if (tree.split_features[i] != kLeafFeature || tree.node_count[i] == 0 || lacks_curvature(hs[i], mass[i])) continue;
    // A grown mass of 50 over 200 rows is 0.25 per row; if 100 rows now sum to 5, the target is 25
    // and their hessians are multiplied by 5.
    const double grown = tree.node_h_sum[i] / static_cast<double>(tree.node_count[i]) * count[i];
    if (std::isfinite(grown) && hs[i] < grown) {
      scale[i] = grown / hs[i];
      any = true;
    }
  }
  if (!any) return;
  for (std::size_t r = 0; r < ids.size(); ++r)
    if (ids[r] < nodes) h[r] *= scale[ids[r]];
}

void floor_grown_curvature(const DecisionTree& tree, const BinnedData& binned, std::vector<double>& h,
                           std::span<const double> weights) {
  std::vector<std::uint32_t> ids(binned.n_rows);
  parallel_chunks(binned.n_rows, 4096, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) ids[r] = leaf_index_binned(tree, binned, r);
  });
  // The empty `use` makes every row count toward its leaf's sums.
  floor_grown_curvature(tree, ids, {}, h, weights);
}

void rest_flat_leaf_values(DecisionTree& tree, TreeLeafSums& sums, std::span<const double> weights, double lambda) {
  // Tested first, so no sums are requested when the rule does not apply.
  if (!flat_rule_in_force(lambda)) return;
  const LeafSums& s = sums.get();
  std::vector<double> mass;
  // Summed over the same rows and leaf ids as the hessians, so both totals of a leaf describe the
  // same rows.
  if (!weights.empty()) mass = leaf_sums(tree, sums.data(), sums.rows(), weights, weights, sums.leaf_ids()).grad;
  for (std::size_t i = 0; i < tree.size() && i < s.hess.size(); ++i) {
    if (tree.split_features[i] != kLeafFeature || s.count[i] == 0) continue;
    const double w = mass.empty() ? static_cast<double>(s.count[i]) : mass[i];
    if (!rests_flat(s.hess[i], w, lambda)) continue;
    scale_leaf_outputs(tree, i, 0.0);
    tree.values[i] = 0.0;  // a value that was not finite too
  }
}

}  // namespace quorvel
