#include "model/passes/leaf_resplit.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "model/passes/node_terms.h"
#include "platform/failure.h"
#include "tree/growers/grow_policy.h"
#include "tree/histograms/grad_sums.h"
#include "tree/monotone_order.h"
#include "tree/splits/split_gain.h"
#include "tree/splits/split_search.h"

namespace quorvel {
namespace {

// Writes the candidate's rule on leaf v, whose children are `left` and `left + 1`.
void write_split(DecisionTree& t, std::size_t v, const SplitCandidate& c, std::size_t left) {
  t.split_features[v] = static_cast<std::uint32_t>(c.feature);
  t.split_bins[v] = c.threshold_bin;
  t.missing_goes_left[v] = c.missing_goes_left;
  t.is_oblique_split[v] = c.kind == SplitKind::oblique;
  t.is_cat_split[v] = c.kind == SplitKind::category_set || c.kind == SplitKind::interval;
  at(t.oblique_features, 2 * v) = c.oblique_feature_a;
  at(t.oblique_features, 2 * v + 1) = c.oblique_feature_b;
  at(t.oblique_weights, 2 * v) = c.oblique_weight_a;
  at(t.oblique_weights, 2 * v + 1) = c.oblique_weight_b;
  t.oblique_thresholds[v] = c.oblique_threshold;
  t.cat_left_masks[v] = c.cat_left_mask;
  t.left_children[v] = static_cast<std::uint32_t>(left);
  t.right_children[v] = static_cast<std::uint32_t>(left + 1);
  t.cat_lookups[v].reset();
  t.cat_pair_feat2[v] = kNoFeature;
  t.cat_pair_bucket_map_a[v].clear();
  t.cat_pair_bucket_map_b[v].clear();
  t.cat_pair_cell_mask[v] = 0;
  t.cat_pair_k_buckets[v] = 0;
}

}  // namespace

std::uint64_t resplit_leaves(DecisionTree& tree, const BinnedData& binned, std::span<const double> grad,
                             std::span<const double> hess, const std::vector<std::vector<std::uint32_t>>& rows_by_node,
                             double lambda, double min_hess, double cat_smooth,
                             std::span<const std::int8_t> monotone, std::uint64_t max_splits,
                             const ResplitFlatRule& flat) {
  if (max_splits == 0) return 0;
  std::vector<std::size_t> leaves;
  for (std::size_t v = 0; v < tree.size() && v < rows_by_node.size(); ++v)
    if (tree.split_features[v] == kLeafFeature && rows_by_node[v].size() > 1) leaves.push_back(v);
  if (leaves.empty()) return 0;
  // The per-node sums may be absent on a loaded tree; they are written for every node split.
  if (tree.node_h_sum.size() < tree.size()) tree.node_h_sum.resize(tree.size(), 0.0);
  if (tree.node_count.size() < tree.size()) tree.node_count.resize(tree.size(), 0);

  std::vector<std::uint64_t> features(binned.n_features);
  std::iota(features.begin(), features.end(), std::uint64_t{0});
  std::size_t bins = 1;
  for (std::size_t f = 0; f < binned.n_features; ++f) {
    const std::size_t edges = at(binned.bin_edges, f).size();
    bins = std::max(bins, at(binned.is_categorical, f) ? edges + 1 : edges);
  }
  std::vector<double> scratch_g(bins, 0.0), scratch_h(bins, 0.0);
  const double floor = std::max(min_hess, 1e-10);
  // Every leaf's split is searched first (the search reads the rows, not the tree), then taken in
  // node order.
  struct Found {
    std::size_t leaf;
    double hess;
    SplitCandidate split;
  };
  std::vector<Found> found;
  for (const std::size_t v : leaves) {
    const std::vector<std::uint32_t>& rows = rows_by_node[v];
    const GradHessSum total = sum_grad_hess(grad, hess, rows);
    if (total.hess < floor) continue;
    NodeSearchParams params;
    params.feature.grad_sum = total.grad;
    params.feature.hess_sum = total.hess;
    params.feature.lambda_reg = lambda;
    params.feature.min_child_hess = floor;
    params.feature.cat_smooth = cat_smooth;
    params.feature.cat_rule.noise_charge = flat.on;
    params.feature.cat_min_hess = params.feature.cat_rule.node_floor(total.hess, rows.size());
    params.monotone = monotone;
    SplitCandidate c = find_best_split_rows(binned, grad, hess, rows, features, params, scratch_g, scratch_h);
    if (!(c.gain > 0.0) || !std::isfinite(c.gain)) continue;
    found.push_back(Found{v, total.hess, std::move(c)});
  }
  if (found.size() > max_splits) {
    // The best max_splits by gain, back in node order.
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.split.gain > b.split.gain; });
    found.resize(static_cast<std::size_t>(max_splits));
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.leaf < b.leaf; });
  }
  std::uint64_t splits = 0;
  std::vector<std::uint32_t> left_rows, right_rows;
  for (const Found& f : found) {
    const std::size_t v = f.leaf;
    const std::vector<std::uint32_t>& rows = rows_by_node[v];
    const SplitCandidate& c = f.split;
    const std::size_t left = push_leaf_node(tree);
    push_leaf_node(tree);
    write_split(tree, v, c, left);
    // The leaf's terms were fitted for all its rows; as a split node they would come back to
    // life if pruning later merged it again.
    clear_node_terms(tree, v);
    left_rows.clear();
    right_rows.clear();
    for (const std::uint32_t r : rows) {
      check(r < binned.n_rows, "row id beyond the binned rows");
      (split_goes_left(c, binned, r) ? left_rows : right_rows).push_back(r);
    }
    // The children's hessian masses share out the leaf's own, the mass it was grown on, in the
    // proportion of theirs at the scores of this pass: beside the tree's other nodes, which keep
    // their grown masses, masses at these later (better fitted, flatter) scores would weigh unlike
    // with unlike wherever nodes are weighed by them (pruning, the path-blended walk).
    const double grown = tree.node_h_sum[v];
    const double scale = grown > 0.0 && std::isfinite(grown) && f.hess > 0.0 ? grown / f.hess : 1.0;
    // A child without curvature for its rows' weight would step its gradient over a vanishing
    // hessian: toward the flat side of the loss without end, pass after pass. It keeps the split
    // leaf's value instead (0 would take back the step the leaf made when grown).
    const auto rests_flat_child = [&](double h, const std::vector<std::uint32_t>& child) {
      if (!flat.on || !flat_rule_in_force(lambda)) return false;
      return rests_flat(h, rows_weight(flat.weights, child), lambda);
    };
    const double kept = tree.values[v] * flat.step;
    // Each child's value and the weight it carries in a pooled value.
    const auto set_child = [&](std::size_t id, const std::vector<std::uint32_t>& child) {
      const GradHessSum s = sum_grad_hess(grad, hess, child);
      const double n = static_cast<double>(std::max<std::size_t>(child.size(), 1));
      const double w = lambda / std::sqrt(n) + s.hess + lambda;
      tree.node_h_sum[id] = s.hess * scale;
      tree.node_count[id] = static_cast<std::uint32_t>(child.size());
      tree.values[id] = rests_flat_child(s.hess, child) ? kept : -s.grad / w;
      // The split leaf's contribution `kept` stands in the expanded gradients of its rows.
      if (flat.log_mean) tree.values[id] = bound_log_mean_resolved(tree.values[id], s.grad, s.hess, s.hess * kept);
      return w;
    };
    const double wl = set_child(left, left_rows), wr = set_child(left + 1, right_rows);
    // The search ordered the children's Newton values; the shrinkage by row count can swap them
    // back, and then both take their pooled value.
    double& vl = tree.values[left];
    double& vr = tree.values[left + 1];
    if (!in_order(split_direction(tree, v, monotone), vl, vr) && wl + wr > 0.0) vl = vr = (vl * wl + vr * wr) / (wl + wr);
    if (!(scale != 1.0)) tree.node_h_sum[v] = f.hess;
    tree.node_count[v] = static_cast<std::uint32_t>(rows.size());
    ++splits;
  }
  // New leaves carry no terms; the arrays keep one entry per node so the tree stays loadable.
  if (splits > 0) extend_term_arrays(tree);
  return splits;
}

std::uint64_t resplit_leaf_ceiling(const DecisionTree& tree) {
  constexpr std::uint64_t kNone = UINT64_MAX;
  const std::size_t n = tree.size();
  if (n == 0) return kNone;
  // Level by level: a level is all leaves (the last) or all split nodes sharing one rule.
  std::vector<std::size_t> level{0}, next;
  while (true) {
    const auto is_leaf = [&](std::size_t v) { return tree.split_features[v] == kLeafFeature; };
    const std::size_t leaves = static_cast<std::size_t>(std::count_if(level.begin(), level.end(), is_leaf));
    if (leaves == level.size()) break;
    if (leaves != 0) return kNone;
    const std::size_t a = level.front();
    next.clear();
    for (const std::size_t v : level) {
      if (tree.split_features[v] != tree.split_features[a] || tree.split_bins[v] != tree.split_bins[a] ||
          tree.missing_goes_left[v] != tree.missing_goes_left[a] || tree.is_cat_split[v] != tree.is_cat_split[a] ||
          tree.is_oblique_split[v] != tree.is_oblique_split[a] || tree.cat_left_masks[v] != tree.cat_left_masks[a])
        return kNone;
      const std::size_t l = tree.left_children[v], r = tree.right_children[v];
      if (l >= n || r >= n || l <= v || r <= v) return kNone;
      next.push_back(l);
      next.push_back(r);
    }
    level.swap(next);
    if (level.size() > n) return kNone;  // children shared between nodes: no tree a grower makes
  }
  return std::uint64_t{1} << kMaxObliviousDepth;
}

std::vector<std::uint64_t> resplit_leaf_ceilings(std::span<const DecisionTree> trees) {
  std::vector<std::uint64_t> out(trees.size());
  for (std::size_t t = 0; t < trees.size(); ++t) out[t] = resplit_leaf_ceiling(trees[t]);
  return out;
}

std::uint64_t resplit_budget(const DecisionTree& tree, std::uint64_t ceiling) {
  if (ceiling == UINT64_MAX) return ceiling;
  std::uint64_t leaves = 0;
  for (const std::uint32_t f : tree.split_features) leaves += f == kLeafFeature ? 1 : 0;
  return leaves < ceiling ? ceiling - leaves : 0;
}

}  // namespace quorvel
