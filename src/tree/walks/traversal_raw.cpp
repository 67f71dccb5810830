/*
 * Sends a raw row down a tree and works out the value of the leaf it lands in. A walk checks the
 * node count once, then lets a RawReader answer each split test until it meets kLeafFeature, and
 * every step goes through checked_child. The leaf's output is either its category lookup or its
 * value plus ramp, pair and quad terms, and these terms multiply slopes by bin codes, not by raw
 * values. Apart from the walks, mark_score_feature_splits edits a tree in place so that chosen
 * nodes test the running score.
 */
#include "tree/walks/traversal_raw.h"

#include <algorithm>
#include <cmath>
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

// Leaf a raw row reaches from `node`, testing the split kinds in `kinds`.
template <SplitKinds kinds>
std::uint64_t raw_leaf(const DecisionTree& tree, std::uint64_t node, const RawReader& read) {
  const std::size_t n = checked_node_count(tree);
  // The start node comes from the caller and has not passed checked_child, so it needs its own
  // bound check before split_features is indexed.
  if (node >= n) fail_index(node, n);
  while (tree.split_features[node] != kLeafFeature)
    node = checked_child(node, route_child(tree, node, route_node<kinds>(tree, node, read)), n);
  return node;
}

}  // namespace

double raw_feature_value(const BinnedData& binned, std::uint64_t f, RawRow row) {
  // With virtual_first_id 5 and a row of 3 values, feature 4 gives NaN and feature 6 reads
  // definition 1.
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
  // A code that reached kMissingCode would read as the missing marker, so it is folded into it, as
  // is the absent code of an empty edge list.
  return c && *c < kMissingCode ? static_cast<std::uint32_t>(*c) : kMissingCode;
}

// Kept levels and the levels the category cap folded code as binned rows do; a category never
// seen in training is missing, as binning codes it.
std::uint32_t RawReader::category(std::uint64_t f) const { return category_code(binned, f, value(f)); }

double tree_output_raw(const DecisionTree& tree, std::uint64_t node, const BinnedData& binned, RawRow row) {
  return leaf_output_raw(tree, raw_leaf<kKindsWithoutScore>(tree, node, RawReader{binned, row}), binned, row);
}

double tree_output_raw_with_score(const DecisionTree& tree, std::uint64_t node, const BinnedData& binned, RawRow row,
                                  double score) {
  return leaf_output_raw(tree, raw_leaf<kAllKinds>(tree, node, RawReader{binned, row, score}), binned, row);
}

double leaf_ramp_sum_raw(const DecisionTree& tree, std::uint64_t i, const BinnedData& binned, RawRow row) {
  double sum = 0.0;
  const std::uint64_t k = tree.ramp_k;
  if (tree.ramp_slopes.empty() || k == 0) return sum;
  for (std::uint64_t s = 0; s < k; ++s) {
    std::uint64_t slot;
    // Leaf 2 with k = 3 owns slots 6, 7 and 8. The overflow tests come before the bound test
    // because a wrapped product could look like a valid slot; later slots are only larger, so the
    // loop ends.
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
    // Code 4 with slope 0.5 adds 2.0. The slope goes through at() because only ramp_features was
    // bounded above.
    sum += static_cast<double>(*code) * at(tree.ramp_slopes, slot);
  }
  return sum;
}

double leaf_pair_term_raw(const DecisionTree& tree, std::uint64_t i, const BinnedData& binned, RawRow row) {
  double pair = 0.0;
  if (i < tree.leaf_pair_slopes.size() && 2 * i + 1 < tree.leaf_pair_features.size()) {
    const std::uint32_t a = tree.leaf_pair_features[2 * i], b = tree.leaf_pair_features[2 * i + 1];
    // An id between the row's length and virtual_first_id has no value, so the term stays 0 before
    // its edges are looked up.
    if (a != kNoFeature && b != kNoFeature && (a < row.len || a >= binned.virtual_first_id) &&
        (b < row.len || b >= binned.virtual_first_id)) {
      const auto ca = raw_code(at(binned.bin_edges, a), raw_feature_value(binned, a, row));
      const auto cb = raw_code(at(binned.bin_edges, b), raw_feature_value(binned, b, row));
      if (ca && cb) pair = static_cast<double>(*cb) * (static_cast<double>(*ca) * tree.leaf_pair_slopes[i]);
    }
  }
  return pair;
}

double leaf_output_raw(const DecisionTree& tree, std::uint64_t i, const BinnedData& binned, RawRow row) {
  const auto& lookup = at(tree.cat_lookups, i);
  // A lookup replaces the whole output: neither the node's value nor any slope term is added to
  // it.
  if (lookup) return lookup_value_raw(*lookup, binned, row.x, row.len);
  const double ramp = leaf_ramp_sum_raw(tree, i, binned, row);
  const double pair = leaf_pair_term_raw(tree, i, binned, row);
  double quad = 0.0;
  const std::uint64_t n = tree.quad_n_interactions;
  std::uint64_t need;
  // Leaf i uses slopes i * n to i * n + n - 1, so having (i + 1) * n of them makes the unchecked
  // index below valid.
  if (!tree.quad_slopes.empty() && n > 0 && !__builtin_mul_overflow(i + 1, n, &need) &&
      tree.quad_slopes.size() >= need) {
    for (std::uint64_t m = 0; m < n; ++m) {
      const auto& [a, b] = at(tree.quad_pairs, m);
      const double va = raw_feature_value(binned, a, row), vb = raw_feature_value(binned, b, row);
      if (std::isnan(va) || std::isnan(vb)) continue;
      // A NaN drops the interaction above, while a column without edges gets code 0, which makes
      // the product 0.
      const double ca = static_cast<double>(raw_code(at(binned.bin_edges, a), va).value_or(0));
      const double cb = static_cast<double>(raw_code(at(binned.bin_edges, b), vb).value_or(0));
      quad += cb * (ca * tree.quad_slopes[i * n + m]);
    }
  }
  // Floating-point addition is not associative, so regrouping these terms can change the last bits
  // of the result.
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

namespace {

// The smallest float not below x. An edge is the score of training rows, which take the edge's
// bin and go left; the nearest float may lie below it and send all of them right.
float float_not_below(double x) {
  const float f = static_cast<float>(x);
  // For 0.7 the nearest float is about 0.69999999, below x, so the next float up, about
  // 0.70000005, is returned. The negated test also returns a NaN unchanged.
  if (!(static_cast<double>(f) < x)) return f;
  return std::nextafter(f, std::numeric_limits<float>::infinity());
}

}  // namespace

bool mark_score_feature_splits(DecisionTree& tree, std::uint32_t feature, const std::vector<double>& edges) {
  bool changed = false;
  const std::size_t n = tree.split_features.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (tree.split_features[i] != feature || at(tree.is_oblique_split, i) || at(tree.is_cat_split, i) ||
        (i < tree.cat_pair_feat2.size() && tree.cat_pair_feat2[i] != kNoFeature))
      continue;
    const std::uint64_t b = at(tree.split_bins, i);
    // With 3 edges, bin 2 takes the last edge; bin 3 has no edge to turn into a threshold, so the
    // node stays as it was.
    if (b >= edges.size()) continue;
    tree.split_features[i] = kScoreSplitFeature;
    at(tree.oblique_thresholds, i) = float_not_below(edges[b]);
    changed = true;
  }
  return changed;
}

std::uint32_t leaf_index_raw(const DecisionTree& tree, const BinnedData& binned, RawRow row) {
  return static_cast<std::uint32_t>(raw_leaf<kKindsWithoutScore>(tree, 0, RawReader{binned, row}));
}

std::vector<std::uint32_t> par_leaf_indices_raw(const std::vector<DecisionTree>& trees, const BinnedData& binned,
                                                const double* x, std::size_t n_cols, std::size_t begin,
                                                std::size_t end) {
  std::vector<std::uint32_t> out;
  // begin must not exceed end: the difference is unsigned and would wrap to a huge reservation.
  out.reserve((end - begin) * trees.size());
  for (std::size_t r = begin; r < end; ++r) {
    const RawRow row{x + r * n_cols, n_cols};
    // Trees form the inner loop, which gives the row-major layout: with begin 4 and 2 trees, row 5
    // fills entries 2 and 3.
    for (const auto& tree : trees) out.push_back(leaf_index_raw(tree, binned, row));
  }
  return out;
}

}  // namespace quorvel
