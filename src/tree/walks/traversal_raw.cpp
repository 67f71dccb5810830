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

template <bool kScore>
double raw_output(const DecisionTree& tree, std::uint64_t node, const BinnedData& binned, RawRow row, double score,
                  unsigned nesting) {
  constexpr SplitKinds kinds = kScore ? kAllKinds : kKindsWithoutScore;
  const std::size_t n = checked_node_count(tree);
  if (node >= n) fail_index(node, n);
  const RawReader read{binned, row, score};
  for (;;) {
    if (tree.split_features[node] == kLeafFeature) return leaf_output_raw(tree, node, binned, row);
    const Route r = route_node<kinds>(tree, node, read);
    if (r == Route::unseen || r == Route::undecided) {
      const auto w = blend_weights(tree, node);
      if (!w) return tree.values[node];
      const std::uint64_t l = checked_child(node, tree.left_children[node], n);
      const std::uint64_t rc = checked_child(node, tree.right_children[node], n);
      check(nesting < kMaxBlendNesting, "blends nested too deeply");
      const double out_l = raw_output<kScore>(tree, l, binned, row, score, nesting + 1);
      const double out_r = raw_output<kScore>(tree, rc, binned, row, score, nesting + 1);
      return out_r * w->second + out_l * w->first;
    }
    node = checked_child(node, route_child(tree, node, r), n);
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

std::uint32_t RawReader::code(std::uint64_t f) const {
  const double v = value(f);
  if (std::isnan(v)) return kMissingCode;
  const auto c = raw_code(edges(f), v);
  return c && *c < kMissingCode ? static_cast<std::uint32_t>(*c) : kMissingCode;
}

namespace {

// Kept levels and the levels the category cap folded code as binned rows do; `unseen` is what a
// value never seen in training gets.
std::uint32_t raw_category(const BinnedData& binned, std::uint64_t f, double v, std::uint32_t unseen) {
  if (std::isnan(v)) return kMissingCode;
  const auto c = match_category(binned, f, v);
  return c && *c < kMissingCode ? static_cast<std::uint32_t>(*c) : unseen;
}

}  // namespace

// A category never seen in training is missing, as in the binned walks.
std::uint32_t RawReader::category(std::uint64_t f) const { return raw_category(binned, f, value(f), kMissingCode); }

// An undecided pair cell blends in the blended walks.
std::uint32_t RawReader::pair_category(std::uint64_t f) const {
  if (f >= row.len) fail_index(f, row.len);
  return raw_category(binned, f, row.x[f], kUnseenCategory);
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
    if (f == kNoFeature) continue;
    // Read as the splits read it: a ramp may lie on a virtual feature.
    const double v = raw_feature_value(binned, f, row);
    if (std::isnan(v)) continue;
    const auto code = raw_code(at(binned.bin_edges, f), v);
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
    if (a != kNoFeature && b != kNoFeature && (a < row.len || a >= binned.virtual_first_id) &&
        (b < row.len || b >= binned.virtual_first_id)) {
      const auto ca = raw_code(at(binned.bin_edges, a), raw_feature_value(binned, a, row));
      const auto cb = raw_code(at(binned.bin_edges, b), raw_feature_value(binned, b, row));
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
      const double va = raw_feature_value(binned, a, row), vb = raw_feature_value(binned, b, row);
      if (std::isnan(va) || std::isnan(vb)) continue;
      const double ca = static_cast<double>(raw_code(at(binned.bin_edges, a), va).value_or(0));
      const double cb = static_cast<double>(raw_code(at(binned.bin_edges, b), vb).value_or(0));
      quad += cb * (ca * tree.quad_slopes[i * n + m]);
    }
  }
  return ((ramp + tree.values[i]) + pair) + quad;
}

double tree_output_raw_plain(const DecisionTree& tree, const BinnedData& binned, RawRow row) {
  const std::size_t n = checked_node_count(tree);
  const RawReader read{binned, row};
  std::uint64_t node = 0;
  while (tree.split_features[node] != kLeafFeature)
    node = checked_child(node, route_child(tree, node, route_node<kThresholdOnly>(tree, node, read)), n);
  return tree.values[node];
}

bool mark_score_feature_splits(DecisionTree& tree, std::uint32_t feature, const std::vector<double>& edges) {
  bool changed = false;
  const std::size_t n = tree.split_features.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (tree.split_features[i] != feature || at(tree.is_oblique_split, i) || at(tree.is_cat_split, i) ||
        (i < tree.cat_pair_feat2.size() && tree.cat_pair_feat2[i] != kNoFeature))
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
  const RawReader read{binned, row};
  std::uint64_t node = 0;
  while (tree.split_features[node] != kLeafFeature) {
    const Route r = route_node<kKindsWithoutScore>(tree, node, read);
    // Leaf numbers are never blended: an unseen category goes right.
    node = checked_child(node, route_child(tree, node, r == Route::unseen ? Route::right : r), n);
  }
  return static_cast<std::uint32_t>(node);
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
