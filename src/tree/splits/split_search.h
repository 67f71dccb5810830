#pragma once
// Best split of a node over a list of candidate features: each feature is evaluated (from
// the node's histograms or from its rows), and the results are reduced keeping the strictly
// better one, so the first feature in list order with the maximal gain wins, sequentially and
// in parallel alike.
#include <cstdint>
#include <span>

#include "tree/splits/split_candidate.h"
#include "tree/splits/split_search_feature.h"

namespace quorvel {

struct BinnedData;
struct NodeHistograms;

// A node's rows with the round's gradients; what the honest re-check of a split reads.
struct NodeRows {
  std::span<const double> grad;
  std::span<const double> hess;
  std::span<const std::uint32_t> rows;
};

// Per-node search settings: the per-feature settings plus the monotone constraints (one per
// feature; a feature beyond the list is unconstrained).
struct NodeSearchParams {
  FeatureSearchParams feature;
  std::span<const std::int8_t> monotone;
};

// From the node's histogram set, built over `slot_features`. A candidate without a slot is
// skipped unless it cannot split (feature_can_split) and weighs below 0: it then takes part
// with no split, as if searched. `rows` (may be null) enables the honest re-check. `weights` (may be empty): per-feature
// gain weights; a candidate wins when weight * gain is strictly larger, the stored gain stays
// unweighted.
SplitCandidate find_best_split_histograms(const NodeHistograms& set, std::span<const std::uint64_t> slot_features,
                                          std::span<const std::uint64_t> candidates, const BinnedData& binned,
                                          const NodeRows* rows, const NodeSearchParams& params,
                                          std::span<const double> weights);

// From the node's rows; the sequential path reuses the caller's scratch histograms (at least
// as long as the largest bin count).
SplitCandidate find_best_split_rows(const BinnedData& binned, std::span<const double> grad,
                                    std::span<const double> hess, std::span<const std::uint32_t> rows,
                                    std::span<const std::uint64_t> features, const NodeSearchParams& params,
                                    std::span<double> scratch_grad, std::span<double> scratch_hess);

}  // namespace quorvel
