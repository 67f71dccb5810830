#pragma once
// Tree records as parallel per-node arrays. Node 0 is the root; splitting a node appends its two
// children, left then right. A split feature of kLeafFeature marks a leaf, kScoreSplitFeature a
// split on the row's running score.
//
// Integer widths: std::uint64_t fields hold 64-bit words (bitsets, cell masks); std::size_t
// fields hold counts and strides. Both are the same type here, so the model file tells them
// apart by field name where its messages differ.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/fields.h"
#include "tree/cat_lookup.h"
#include "tree/splits/split_candidate.h"

namespace quorvel {

struct BinnedData;

inline constexpr std::uint32_t kLeafFeature = 0xFFFFFFFFu;
inline constexpr std::uint32_t kScoreSplitFeature = 0xFFFFFFFEu;

// The tree under construction: the per-node arrays of DecisionTree without the leaf terms.
struct TreeNodes {
  std::vector<std::uint32_t> split_features;
  std::vector<std::uint16_t> split_bins;
  std::vector<double> values;
  std::vector<std::uint32_t> left_children;
  std::vector<std::uint32_t> right_children;
  std::vector<bool> missing_goes_left;
  std::vector<bool> is_oblique_split;
  std::vector<bool> is_cat_split;
  std::vector<std::vector<std::uint64_t>> cat_left_masks;
  std::vector<std::uint32_t> oblique_features;  // two per node
  std::vector<float> oblique_weights;           // two per node
  std::vector<float> oblique_thresholds;
  std::vector<std::optional<CatLookup>> cat_lookups;
  std::vector<double> node_h_sum;
  std::vector<std::uint32_t> node_count;
  std::vector<std::uint32_t> cat_pair_feat2;
  std::vector<std::vector<std::uint8_t>> cat_pair_bucket_map_a;
  std::vector<std::vector<std::uint8_t>> cat_pair_bucket_map_b;
  std::vector<std::uint64_t> cat_pair_cell_mask;
  std::vector<std::uint8_t> cat_pair_k_buckets;

  std::size_t size() const noexcept { return split_features.size(); }

  static constexpr auto fields() {
    using T = TreeNodes;
    return std::make_tuple(
        QV_FIELD(T, split_features), QV_FIELD(T, split_bins), QV_FIELD(T, values), QV_FIELD(T, left_children),
        QV_FIELD(T, right_children), QV_FIELD(T, missing_goes_left), QV_FIELD(T, is_oblique_split),
        QV_FIELD(T, is_cat_split), QV_FIELD(T, cat_left_masks), QV_FIELD(T, oblique_features),
        QV_FIELD(T, oblique_weights), QV_FIELD(T, oblique_thresholds), QV_FIELD(T, cat_lookups),
        QV_FIELD(T, node_h_sum), QV_FIELD(T, node_count), QV_FIELD(T, cat_pair_feat2),
        QV_FIELD(T, cat_pair_bucket_map_a), QV_FIELD(T, cat_pair_bucket_map_b), QV_FIELD(T, cat_pair_cell_mask),
        QV_FIELD(T, cat_pair_k_buckets));
  }
  bool operator==(const TreeNodes&) const = default;
};

// One trained tree; 28 serialized fields in file order.
struct DecisionTree {
  std::vector<std::uint32_t> split_features;
  std::vector<std::uint16_t> split_bins;
  std::vector<double> values;
  std::vector<std::uint32_t> left_children;
  std::vector<std::uint32_t> right_children;
  std::vector<bool> missing_goes_left;
  std::vector<bool> is_oblique_split;
  std::vector<bool> is_cat_split;
  std::vector<std::vector<std::uint64_t>> cat_left_masks;
  std::vector<std::uint32_t> oblique_features;  // two per node
  std::vector<float> oblique_weights;           // two per node
  std::vector<float> oblique_thresholds;
  std::vector<std::optional<CatLookup>> cat_lookups;
  std::vector<double> ramp_slopes;            // ramp_k per node, or empty
  std::vector<std::uint32_t> ramp_features;   // ramp_k per node, or empty
  std::size_t ramp_k = 1;
  std::vector<double> leaf_pair_slopes;       // one per node, or empty
  std::vector<std::uint32_t> leaf_pair_features;  // two per node, or empty
  std::vector<double> quad_slopes;            // quad_n_interactions per node, or empty
  std::vector<std::pair<std::size_t, std::size_t>> quad_pairs;
  std::size_t quad_n_interactions = 0;
  std::vector<double> node_h_sum;
  std::vector<std::uint32_t> node_count;
  std::vector<std::uint32_t> cat_pair_feat2;
  std::vector<std::vector<std::uint8_t>> cat_pair_bucket_map_a;
  std::vector<std::vector<std::uint8_t>> cat_pair_bucket_map_b;
  std::vector<std::uint64_t> cat_pair_cell_mask;
  std::vector<std::uint8_t> cat_pair_k_buckets;

  std::size_t size() const noexcept { return split_features.size(); }

  static constexpr auto fields() {
    using T = DecisionTree;
    return std::make_tuple(
        QV_FIELD(T, split_features), QV_FIELD(T, split_bins), QV_FIELD(T, values), QV_FIELD(T, left_children),
        QV_FIELD(T, right_children), QV_FIELD(T, missing_goes_left), QV_FIELD(T, is_oblique_split),
        QV_FIELD(T, is_cat_split), QV_FIELD(T, cat_left_masks, Encoding::u64), QV_FIELD(T, oblique_features),
        QV_FIELD(T, oblique_weights), QV_FIELD(T, oblique_thresholds), QV_FIELD(T, cat_lookups),
        QV_FIELD(T, ramp_slopes), QV_FIELD(T, ramp_features), QV_FIELD(T, ramp_k), QV_FIELD(T, leaf_pair_slopes),
        QV_FIELD(T, leaf_pair_features), QV_FIELD(T, quad_slopes), QV_FIELD(T, quad_pairs),
        QV_FIELD(T, quad_n_interactions), QV_FIELD(T, node_h_sum), QV_FIELD(T, node_count),
        QV_FIELD(T, cat_pair_feat2), QV_FIELD(T, cat_pair_bucket_map_a), QV_FIELD(T, cat_pair_bucket_map_b),
        QV_FIELD(T, cat_pair_cell_mask, Encoding::u64), QV_FIELD(T, cat_pair_k_buckets));
  }
  bool operator==(const DecisionTree&) const = default;
};

// Deep copy: every list, lookup and bucket map.
inline DecisionTree clone_decision_tree(const DecisionTree& t) { return t; }

// An empty TreeNodes with room for n nodes (2n for the two-per-node arrays).
TreeNodes tree_nodes_with_capacity(std::size_t n);

// Appends a leaf with every default (leaf mark, missing left, no lookup, ...) to the per-node
// arrays of a TreeNodes or a DecisionTree (its leaf-term arrays untouched); returns its id.
template <class Nodes>
std::size_t push_leaf_node(Nodes& t) {
  const std::size_t id = t.split_features.size();
  t.split_features.push_back(kLeafFeature);
  t.split_bins.push_back(0);
  t.values.push_back(0.0);
  t.left_children.push_back(0);
  t.right_children.push_back(0);
  t.missing_goes_left.push_back(true);
  t.is_oblique_split.push_back(false);
  t.is_cat_split.push_back(false);
  t.cat_left_masks.emplace_back();
  t.oblique_features.push_back(kNoFeature);
  t.oblique_features.push_back(kNoFeature);
  t.oblique_weights.push_back(0.0f);
  t.oblique_weights.push_back(0.0f);
  t.oblique_thresholds.push_back(0.0f);
  t.cat_lookups.emplace_back();
  t.node_h_sum.push_back(0.0);
  t.node_count.push_back(0);
  t.cat_pair_feat2.push_back(kNoFeature);
  t.cat_pair_bucket_map_a.emplace_back();
  t.cat_pair_bucket_map_b.emplace_back();
  t.cat_pair_cell_mask.push_back(0);
  t.cat_pair_k_buckets.push_back(0);
  return id;
}

// Makes node pos internal: pushes two leaves (left, right) and writes the split's fields on pos.
std::pair<std::size_t, std::size_t> set_node_split(TreeNodes& nodes, std::size_t pos, std::uint32_t feature,
                                                   std::uint16_t bin, double value, bool missing_goes_left,
                                                   bool is_oblique, std::pair<std::uint32_t, std::uint32_t> oblique_features,
                                                   std::pair<float, float> oblique_weights, float oblique_threshold,
                                                   bool is_cat, std::vector<std::uint64_t> cat_left_mask);

// Makes node pos internal with the candidate's rule; value is the node's own value.
std::pair<std::size_t, std::size_t> apply_split_candidate(TreeNodes& nodes, std::size_t pos,
                                                          SplitCandidate candidate, double value);

// Moves a finished TreeNodes into a DecisionTree with empty leaf terms, ramp_k 1, no interactions.
DecisionTree into_decision_tree(TreeNodes&& nodes);

// Whether a binned training row goes left under the candidate's rule (the routing rule of
// tree/splits/split_route.h, read from the binned matrix).
bool split_goes_left(const SplitCandidate& candidate, const BinnedData& binned, std::size_t row);

// The bitset rule: code c goes left when word c/64 exists and bit c%64 is set.
inline bool cat_mask_goes_left(const std::vector<std::uint64_t>& mask, std::uint64_t code) noexcept {
  const std::uint64_t word = code / 64;
  return word < mask.size() && ((mask[word] >> (code % 64)) & 1u) != 0;
}

}  // namespace quorvel
