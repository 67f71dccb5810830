/*
 * Answers which way a node's split is constrained by ruling out, in turn, each kind of split that
 * has no ordered threshold.
 */
#include "tree/monotone_order.h"

namespace quorvel {

std::int8_t split_direction(const DecisionTree& tree, std::size_t i, std::span<const std::int8_t> monotone) {
  if (monotone.empty() || i >= tree.size()) return 0;
  const std::uint32_t f = tree.split_features[i];
  if (f == kLeafFeature || f == kScoreSplitFeature || f >= monotone.size()) return 0;
  if ((i < tree.is_cat_split.size() && tree.is_cat_split[i]) ||
      (i < tree.is_oblique_split.size() && tree.is_oblique_split[i]))
    return 0;
  if (i < tree.cat_pair_feat2.size() && tree.cat_pair_feat2[i] != kNoFeature) return 0;
  // Just the sign counts: an entry of 5 gives 1.
  return monotone[f] > 0 ? std::int8_t{1} : (monotone[f] < 0 ? std::int8_t{-1} : std::int8_t{0});
}

}  // namespace quorvel
