/*
 * Chooses, one tree at a time, which features the tree may split on and, if asked, the one feature
 * its root is anchored to. choose scores every feature on the gradients it is given, then divides
 * each score by a factor that grows with how often the feature was picked before. The anchor and
 * the mask keep separate counts, which last as long as the object, so the result depends on the
 * order of calls.
 */
#include "model/loop/ncl_features.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "platform/numeric.h"

namespace quorvel {

NclFeatureChooser::NclFeatureChooser(const NclFeatureSettings& s, std::size_t n_features) : s_(s), n_(n_features) {
  if (s_.root_anchor) anchor_counts_.assign(n_, 0);
  if (s_.adaptive_mask) mask_counts_.assign(n_, 0);
}

void NclFeatureChooser::choose(const BinnedData& data, const std::vector<double>& g, const std::vector<double>& h,
                               double lambda, const MaskSettings& masks, ChaChaRng& rng, std::size_t r,
                               std::size_t m, FeatureMaskBytes& mask, std::optional<std::uint64_t>& anchor) {
  anchor.reset();
  std::vector<double> signal(n_, 0.0);
  if (s_.root_anchor || s_.adaptive_mask)
    for (std::size_t f = 0; f < n_; ++f) signal[f] = score_feature_signal(s_.split_pessimism, data, f, g, h, lambda);
  if (s_.root_anchor) {
    // The anchor that each earlier anchoring of a feature discounts: the strongest feature the
    // round has not leaned on yet, unless another still stands clearly above it.
    double best = 0.0;
    const std::size_t limit = std::min(n_, anchor_counts_.size());
    for (std::size_t f = 0; f < limit; ++f) {
      const double s = signal[f];
      // A feature whose signal is zero, negative or not finite can't be the anchor; if that rules
      // out all of them, anchor stays empty and no count moves.
      if (!(s > 0.0) || !std::isfinite(s)) continue;
      // With penalty 0.5 and signals 10 and 8, the first tree anchors the 10; the second sees 10 /
      // 1.5 = 6.67 against 8 and moves on; the third sees 6.67 against 5.33 and returns.
      const double key = s / (1.0 + s_.root_anchor_penalty * static_cast<double>(anchor_counts_[f]));
      if (!anchor || key > best) {
        best = key;
        anchor = f;
      }
    }
    if (anchor) ++anchor_counts_[*anchor];
  }
  if (s_.adaptive_mask) {
    const double rate = std::min(1.0, std::max(0.0, masks.colsample_bytree));
    // Rounds up and keeps at least one feature: a rate of 0.3 over 7 features gives ceil(2.1) = 3.
    const std::size_t k = std::min<std::size_t>(
        n_, std::max<std::uint64_t>(saturating_cast<std::uint64_t>(std::ceil(rate * static_cast<double>(n_))), 1));
    std::vector<double> key(n_);
    for (std::size_t j = 0; j < n_; ++j) {
      const double c = j < mask_counts_.size() ? static_cast<double>(mask_counts_[j]) : 0.0;
      key[j] = signal[j] / (1.0 + c * s_.mask_penalty);
    }
    std::vector<std::size_t> order(n_);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // The swapped arguments sort by falling key, and the stable sort leaves equal keys in feature
    // order, so ties resolve the same way each time.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return total_less(key[b], key[a]); });
    mask.assign(n_, 0);
    for (std::size_t i = 0; i < k; ++i) {
      mask[order[i]] = 1;
      if (order[i] < mask_counts_.size()) ++mask_counts_[order[i]];
    }
  } else {
    // Only this branch hands rng on; the adaptive mask draws no random numbers.
    mask = build_tree_feature_mask(masks, rng, n_, r, m);
  }
  // The anchor is added after the top k are taken, so the mask can hold k + 1 features, and this
  // addition is not counted in mask_counts_.
  if (anchor && *anchor < mask.size()) mask[*anchor] = 1;
}

}  // namespace quorvel
