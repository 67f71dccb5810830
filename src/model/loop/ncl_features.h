#pragma once
// The feature choices of the trees of a negative-correlation round: a root anchor that moves
// away from features already anchored this round, and a top-k mask by signal that does the same
// for the features already offered.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "model/loop/feature_masks.h"
#include "platform/random.h"

namespace quorvel {

struct BinnedData;

struct NclFeatureSettings {
  bool root_anchor = false;
  double root_anchor_penalty = 0.5;
  bool adaptive_mask = false;
  double mask_penalty = 0.5;
  double split_pessimism = 0.0;
};

// One round's state; built at the start of a negative-correlation round whose trees are not
// cyclic, and asked once per tree in order.
class NclFeatureChooser {
 public:
  NclFeatureChooser(const NclFeatureSettings& s, std::size_t n_features);

  // The mask and root anchor of tree m of round r. Signals come from g and h (the round's
  // vectors as they stand before the tree) with the round lambda; without the adaptive mask the
  // tree takes build_tree_feature_mask from `rng`. The anchor, when one is chosen, is in the mask.
  void choose(const BinnedData& data, const std::vector<double>& g, const std::vector<double>& h, double lambda,
              const MaskSettings& masks, ChaChaRng& rng, std::size_t r, std::size_t m, FeatureMaskBytes& mask,
              std::optional<std::uint64_t>& anchor);

 private:
  NclFeatureSettings s_;
  std::size_t n_;
  std::vector<std::uint64_t> anchor_counts_, mask_counts_;
};

}  // namespace quorvel
