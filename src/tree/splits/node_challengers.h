#pragma once
// Searches that work on a whole node rather than one feature at a time: the categorical-pair and
// the oblique split. They run after a node's primary search, each may replace the node's best
// split by its own rule, and the depthwise grower runs them in the order of one table
// (node_challengers.cpp), so a further node-level search adds one row there.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "tree/growers/grow_inputs.h"
#include "tree/splits/split_candidate.h"
#include "tree/splits/split_search_feature.h"

namespace quorvel {

struct BinnedData;
struct NodeHistograms;

// A node's histograms together with their layout: slot e belongs to slot_features[e] (ascending).
struct SlottedHistograms {
  const NodeHistograms& set;
  std::span<const std::uint64_t> slot_features;
};

// One node as the node-level searches see it.
struct NodeChallengeInput {
  const BinnedData& binned;
  std::span<const double> grad;
  std::span<const double> hess;
  std::span<const std::uint32_t> rows;        // the node's rows, in the grower's order
  std::span<const std::uint64_t> candidates;  // the node's candidate features
  std::optional<SlottedHistograms> histograms;
  double grad_sum = 0.0;
  double hess_sum = 0.0;
  std::uint64_t depth = 0;
  std::uint64_t node_id = 0;
  double min_child_hess = 1e-10;
  const GrowParams& params;
  FeatureSearchParams search;  // the settings of the node's feature searches
};

// Runs every node-level search of the table, in order, on the node; each replaces `best` only by
// its own rule.
void challenge_node_split(const NodeChallengeInput& in, SplitCandidate& best);

// ---- Oblique splits ----

// The stored rule w_a * code_a + w_b * code_b <= threshold for the boundary d_u*u + d_v*v <= t on
// codes normalised to [-1, 1] (u = 2 code / (Q - 1) - 1), in f32.
struct ObliqueRule {
  float weight_a = 0.0f;
  float weight_b = 0.0f;
  float threshold = 0.0f;
};
ObliqueRule oblique_rule_on_codes(std::uint64_t bins_a, std::uint64_t bins_b, double d_u, double d_v, double t);

// Best split of the node along one weighted sum of the codes of two numeric features, searched on
// the (at most four) features whose bins explain most of the node's gradient. Features with a
// monotone constraint, categorical ones and `excluded` never take part. Gain -inf: none.
SplitCandidate find_best_oblique_split(const BinnedData& binned, std::span<const double> grad,
                                       std::span<const double> hess, std::span<const std::uint32_t> rows,
                                       std::span<const std::uint64_t> features, double g, double h,
                                       double lambda, double gamma, double min_child_hess,
                                       std::span<const std::int8_t> monotone,
                                       const std::optional<SlottedHistograms>& histograms,
                                       std::optional<std::uint64_t> excluded = std::nullopt);

// ---- Categorical-pair splits ----

// Best split of the node on the cells of two bucketed categorical features, accepted only when
// its gain beats gain_margin * best_gain (a non-positive best_gain: 0). Gain -inf: none. The
// cells are searched as the levels of one categorical column holding the pair crossed
// (search_category_set under `node`, the node's feature-search settings, its sums included): the
// category rule's floor, credibility, orderings and charge, the split's shrinks and the honest
// blend all as for a column's own category set, so a pair wins only by what such a set is worth.
// Each column's buckets follow its levels' credible means (credible_categories), so a column
// whose levels spread no more than noise is bucketed in code order. A pair is offered only where
// the cut of its cells and the child values each hash half of the node's rows gives lower the
// loss of the other half, the two summed.
SplitCandidate find_best_cat_pair_split(const BinnedData& binned, std::span<const double> grad,
                                        std::span<const double> hess, std::span<const std::uint32_t> rows,
                                        std::span<const std::uint64_t> features, const FeatureSearchParams& node,
                                        std::uint64_t depth, double best_gain, const CatPairParams& params);

// The stored form of a categorical-pair split whose left side holds the cells of `left` and the
// missing rows when missing_left (lh of the node's hessian h; missing_hess on rows missing a
// code), among the cells with rows, `present`, as multi_output_tree's pairs store it: the mask
// lists the lighter child's cells, so a cell or a category (kNoBucket) without rows in the node
// goes with the heavier child, as do missing and unseen values where the node had no missing rows.
// A single-output pair is searched as its crossed column and stored as a category set is.
struct OrientedCells {
  std::uint64_t mask = 0;
  bool missing_left = true;
};
OrientedCells orient_pair_cells(std::uint64_t left, std::uint64_t present, bool missing_left, double lh, double h,
                                double missing_hess);

// Bucket of the category at position l of L sorted present categories, with k buckets.
inline std::uint8_t cat_pair_bucket(std::uint64_t l, std::uint64_t n_present, std::uint64_t k) {
  const std::uint64_t b = n_present == 0 ? 0 : l * k / n_present;  // k <= 8 here: no overflow
  return static_cast<std::uint8_t>(k == 0 ? 0 : (b < k - 1 ? b : k - 1));
}

}  // namespace quorvel
