#include "tree/walks/traversal_raw.h"

#include <algorithm>
#include <limits>

#include "platform/failure.h"
#include "tree/binning/saved_edge_binning.h"
#include "tree/cat_lookup.h"
#include "tree/walks/traversal_check.h"
#include "tree/walks/traversal_virtual.h"

namespace quorvel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Raw bin code of a value (first edge >= x, clamped), absent for NaN or an empty edge list.
std::optional<std::uint64_t> raw_code(const std::vector<double>& edges, double x) {
  return bin_index_for_value(edges, x);
}

double row_at(RawRow row, std::uint64_t f) {
  if (f >= row.len) fail_index(f, row.len);
  return row.x[f];
}

template <bool kScore>
double raw_output(const DecisionTree& tree, std::uint64_t node, const BinnedData& binned, RawRow row, double score,
                  unsigned nesting) {
  const std::size_t n = checked_node_count(tree);
  if (node >= n) fail_index(node, n);
  for (;;) {
    const std::uint32_t f = tree.split_features[node];
    std::uint32_t next;
    if (kScore && f == kScoreSplitFeature) {
      if (std::isfinite(score))
        next = score <= static_cast<double>(at(tree.oblique_thresholds, node)) ? tree.left_children[node]
                                                                                : tree.right_children[node];
      else
        next = missing_child(tree, node);
    } else if (f == kLeafFeature) {
      return leaf_output_raw(tree, node, binned, row);
    } else {
      const RawRoute r = route_raw(tree, node, binned, row);
      if (r.kind == RawRoute::go) {
        next = r.child;
      } else if (r.kind == RawRoute::threshold) {
        next = r.value > r.edge ? tree.right_children[node] : tree.left_children[node];
      } else {
        const auto w = blend_weights(tree, node);
        if (!w) return tree.values[node];
        const std::uint64_t l = checked_child(node, tree.left_children[node], n);
        const std::uint64_t rc = checked_child(node, tree.right_children[node], n);
        check(nesting < kMaxBlendNesting, "blends nested too deeply");
        const double out_l = raw_output<kScore>(tree, l, binned, row, score, nesting + 1);
        const double out_r = raw_output<kScore>(tree, rc, binned, row, score, nesting + 1);
        return out_r * w->second + out_l * w->first;
      }
    }
    node = checked_child(node, next, n);
  }
}

}  // namespace

double raw_feature_value(const BinnedData& binned, std::uint64_t f, RawRow row) {
  if (f < binned.virtual_first_id) return f < row.len ? row.x[f] : kNaN;
  const std::uint64_t j = f - binned.virtual_first_id;
  if (j >= binned.virtual_defs.size()) return kNaN;
  return virtual_feature_value(binned, j, row.x, row.len);
}

std::optional<std::uint64_t> match_category(const BinnedData& binned, std::uint64_t f, double v) {
  const std::uint16_t code = category_code(binned, f, v);
  if (code == kMissingCode) return std::nullopt;
  return code;
}

RawRoute route_raw(const DecisionTree& tree, std::uint64_t p, const BinnedData& binned, RawRow row) {
  const auto go = [](std::uint32_t child) { return RawRoute{RawRoute::go, child, 0.0, 0.0}; };
  const auto left = tree.left_children[p], right = tree.right_children[p];
  if (tree.is_oblique_split[p]) {
    const auto x = oblique_projection_raw(tree, p, binned.bin_edges, row);
    if (!x) return go(missing_child(tree, p));
    return go(*x <= static_cast<double>(at(tree.oblique_thresholds, p)) ? left : right);
  }
  const std::uint32_t f = tree.split_features[p];
  const double v = raw_feature_value(binned, f, row);
  if (std::isnan(v)) return go(missing_child(tree, p));
  if (is_cat_pair_node(tree, p)) {
    switch (cat_pair_goes_left_raw(tree, p, binned, row)) {
      case CatPairRoute::Left: return go(left);
      case CatPairRoute::Right: return go(right);
      default: return RawRoute{RawRoute::blend, 0, 0.0, 0.0};
    }
  }
  const auto& edges = at(binned.bin_edges, f);
  if (tree.is_cat_split[p]) {
    // A category never seen in training is coded missing, as in the binned walks.
    const auto c = match_category(binned, f, v);
    if (!c) return go(missing_child(tree, p));
    return go(cat_mask_goes_left(tree.cat_left_masks[p], *c) ? left : right);
  }
  const std::uint64_t b = tree.split_bins[p];
  if (b >= edges.size()) return go(left);
  return RawRoute{RawRoute::threshold, 0, v, edges[b]};
}

std::optional<std::pair<double, double>> blend_weights(const DecisionTree& tree, std::uint64_t p) {
  const std::uint64_t l = tree.left_children[p], r = tree.right_children[p];
  const double cl = l < tree.node_count.size() ? static_cast<double>(tree.node_count[l]) : 0.0;
  const double cr = r < tree.node_count.size() ? static_cast<double>(tree.node_count[r]) : 0.0;
  if (cl + cr > 0) return std::pair{cl / (cl + cr), cr / (cl + cr)};
  const auto positive = [](double h) { return h > 0 ? h : 0.0; };
  const double hl = l < tree.node_h_sum.size() ? positive(tree.node_h_sum[l]) : 0.0;
  const double hr = r < tree.node_h_sum.size() ? positive(tree.node_h_sum[r]) : 0.0;
  if (hl + hr > 0) return std::pair{hl / (hl + hr), hr / (hl + hr)};
  return std::nullopt;
}

double tree_output_raw(const DecisionTree& tree, std::uint64_t node, const BinnedData& binned, RawRow row) {
  return raw_output<false>(tree, node, binned, row, 0.0, 0);
}

double tree_output_raw_with_score(const DecisionTree& tree, std::uint64_t node, const BinnedData& binned, RawRow row,
                                  double score) {
  return raw_output<true>(tree, node, binned, row, score, 0);
}

double leaf_ramp_sum_raw(const DecisionTree& tree, std::uint64_t i, const BinnedData& binned, RawRow row) {
  double sum = 0.0;
  const std::uint64_t k = tree.ramp_k;
  if (tree.ramp_slopes.empty() || k == 0) return sum;
  for (std::uint64_t s = 0; s < k; ++s) {
    std::uint64_t slot;
    if (__builtin_mul_overflow(i, k, &slot) || __builtin_add_overflow(slot, s, &slot) ||
        slot >= tree.ramp_features.size())
      break;
    const std::uint32_t f = tree.ramp_features[slot];
    if (f == kNoFeature || f >= row.len || std::isnan(row.x[f])) continue;
    const auto code = raw_code(at(binned.bin_edges, f), row.x[f]);
    if (!code) continue;
    sum += static_cast<double>(*code) * at(tree.ramp_slopes, slot);
  }
  return sum;
}

double leaf_output_raw(const DecisionTree& tree, std::uint64_t i, const BinnedData& binned, RawRow row) {
  const auto& lookup = at(tree.cat_lookups, i);
  if (lookup) return lookup_value_raw(*lookup, binned, row.x, row.len);
  const double ramp = leaf_ramp_sum_raw(tree, i, binned, row);
  double pair = 0.0;
  if (i < tree.leaf_pair_slopes.size() && 2 * i + 1 < tree.leaf_pair_features.size()) {
    const std::uint32_t a = tree.leaf_pair_features[2 * i], b = tree.leaf_pair_features[2 * i + 1];
    if (a != kNoFeature && b != kNoFeature && a < row.len && b < row.len) {
      const auto ca = raw_code(at(binned.bin_edges, a), row.x[a]);
      const auto cb = raw_code(at(binned.bin_edges, b), row.x[b]);
      if (ca && cb) pair = static_cast<double>(*cb) * (static_cast<double>(*ca) * tree.leaf_pair_slopes[i]);
    }
  }
  double quad = 0.0;
  const std::uint64_t n = tree.quad_n_interactions;
  std::uint64_t need;
  if (!tree.quad_slopes.empty() && n > 0 && !__builtin_mul_overflow(i + 1, n, &need) &&
      tree.quad_slopes.size() >= need) {
    for (std::uint64_t m = 0; m < n; ++m) {
      const auto& [a, b] = at(tree.quad_pairs, m);
      if (a >= row.len || b >= row.len || std::isnan(row.x[a]) || std::isnan(row.x[b])) continue;
      const double ca = static_cast<double>(raw_code(at(binned.bin_edges, a), row.x[a]).value_or(0));
      const double cb = static_cast<double>(raw_code(at(binned.bin_edges, b), row.x[b]).value_or(0));
      quad += cb * (ca * tree.quad_slopes[i * n + m]);
    }
  }
  return ((ramp + tree.values[i]) + pair) + quad;
}

std::optional<double> oblique_projection_raw(const DecisionTree& tree, std::uint64_t p,
                                             const std::vector<std::vector<double>>& bin_edges, RawRow row) {
  const std::uint64_t ia = 2 * p, ib = 2 * p + 1;
  if (ib >= tree.oblique_features.size() || ib >= tree.oblique_weights.size()) return std::nullopt;
  const std::uint32_t a = tree.oblique_features[ia], b = tree.oblique_features[ib];
  if (a == kNoFeature || a >= row.len) return std::nullopt;
  const auto ca = raw_code(at(bin_edges, a), row.x[a]);
  if (!ca) return std::nullopt;
  const double x = static_cast<double>(*ca) * static_cast<double>(tree.oblique_weights[ia]);
  if (b == kNoFeature) return x;
  if (b >= row.len) return std::nullopt;
  const auto cb = raw_code(at(bin_edges, b), row.x[b]);
  if (!cb) return std::nullopt;
  return x + static_cast<double>(*cb) * static_cast<double>(tree.oblique_weights[ib]);
}

CatPairRoute cat_pair_goes_left_raw(const DecisionTree& tree, std::uint64_t p, const BinnedData& binned,
                                    RawRow row) {
  const std::uint32_t a = at(tree.split_features, p), b = at(tree.cat_pair_feat2, p);
  const double va = row_at(row, a);
  if (std::isnan(va)) return CatPairRoute::Undecided;
  const auto ca = match_category(binned, a, va);
  if (!ca) return CatPairRoute::Undecided;
  const double vb = row_at(row, b);
  if (std::isnan(vb)) return CatPairRoute::Undecided;
  const auto cb = match_category(binned, b, vb);
  if (!cb) return CatPairRoute::Undecided;
  return cat_pair_cell_route(tree, p, *ca, *cb);
}

double tree_output_raw_plain(const DecisionTree& tree, const BinnedData& binned, RawRow row) {
  const std::size_t n = checked_node_count(tree);
  std::uint64_t node = 0;
  for (;;) {
    const std::uint32_t f = tree.split_features[node];
    if (f == kLeafFeature) return tree.values[node];
    const double v = raw_feature_value(binned, f, row);
    std::uint32_t next;
    if (std::isnan(v)) {
      next = missing_child(tree, node);
    } else {
      const auto& edges = at(binned.bin_edges, f);
      const std::uint64_t b = tree.split_bins[node];
      next = (b < edges.size() && v > edges[b]) ? tree.right_children[node] : tree.left_children[node];
    }
    node = checked_child(node, next, n);
  }
}

bool mark_score_feature_splits(DecisionTree& tree, std::uint32_t feature, const std::vector<double>& edges) {
  bool changed = false;
  const std::size_t n = tree.split_features.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (tree.split_features[i] != feature || at(tree.is_oblique_split, i) || at(tree.is_cat_split, i) ||
        is_cat_pair_node(tree, i))
      continue;
    const std::uint64_t b = at(tree.split_bins, i);
    if (b >= edges.size()) continue;
    tree.split_features[i] = kScoreSplitFeature;
    at(tree.oblique_thresholds, i) = static_cast<float>(edges[b]);
    changed = true;
  }
  return changed;
}

std::uint32_t leaf_index_raw(const DecisionTree& tree, const BinnedData& binned, RawRow row) {
  const std::size_t n = checked_node_count(tree);
  std::uint64_t node = 0;
  for (;;) {
    const std::uint32_t f = tree.split_features[node];
    if (f == kLeafFeature) return static_cast<std::uint32_t>(node);
    const auto left = tree.left_children[node], right = tree.right_children[node];
    std::uint32_t next;
    if (tree.is_oblique_split[node]) {
      const auto x = oblique_projection_raw(tree, node, binned.bin_edges, row);
      next = !x ? missing_child(tree, node)
                : (*x <= static_cast<double>(at(tree.oblique_thresholds, node)) ? left : right);
    } else if (is_cat_pair_node(tree, node)) {
      switch (cat_pair_goes_left_raw(tree, node, binned, row)) {
        case CatPairRoute::Left: next = left; break;
        case CatPairRoute::Right: next = right; break;
        default: next = missing_child(tree, node); break;
      }
    } else {
      const double v = raw_feature_value(binned, f, row);
      if (std::isnan(v)) {
        next = missing_child(tree, node);
      } else {
        const auto& edges = at(binned.bin_edges, f);
        if (tree.is_cat_split[node]) {
          const auto c = match_category(binned, f, v);
          next = !c ? missing_child(tree, node) : cat_mask_goes_left(tree.cat_left_masks[node], *c) ? left : right;
        } else {
          const std::uint64_t b = tree.split_bins[node];
          next = (b < edges.size() && v > edges[b]) ? right : left;
        }
      }
    }
    node = checked_child(node, next, n);
  }
}

std::vector<std::uint32_t> par_leaf_indices_raw(const std::vector<DecisionTree>& trees, const BinnedData& binned,
                                                const double* x, std::size_t n_cols, std::size_t begin,
                                                std::size_t end) {
  std::vector<std::uint32_t> out;
  out.reserve((end - begin) * trees.size());
  for (std::size_t r = begin; r < end; ++r) {
    const RawRow row{x + r * n_cols, n_cols};
    for (const auto& tree : trees) out.push_back(leaf_index_raw(tree, binned, row));
  }
  return out;
}

}  // namespace quorvel
