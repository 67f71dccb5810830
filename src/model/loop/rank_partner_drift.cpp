/*
 * Measures how well scores rank positives above negatives, on pairs that stay the same for the
 * life of the object. The constructor picks the rows and lays them out by class; loss then walks
 * that layout and derives each row's partners from a hash, so no pair list is stored and losses
 * from different rounds can be compared.
 */
#include "model/loop/rank_partner_drift.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "model/run/objectives.h"
#include "platform/numeric.h"
#include "platform/parallel.h"
#include "platform/random.h"

namespace quorvel {
namespace {

constexpr std::size_t kLossChunk = 1 << 12;

struct WeightedSum {
  double loss = 0.0, weight = 0.0;
};

}  // namespace

RankPairSample::RankPairSample(std::span<const double> labels, const std::vector<double>* weights) {
  const std::size_t n = labels.size();
  // A weight vector shorter than the labels is ignored, and every row then weighs 1.
  const bool weighted = weights != nullptr && weights->size() >= n;
  // Rounded up so the watch never exceeds its row limit: 8192 rows give stride 1, 8193 give stride
  // 2 and 4097 rows looked at.
  const std::size_t stride = std::max<std::size_t>((n + kRankWatchRows - 1) / kRankWatchRows, 1);
  std::vector<std::size_t> neg;
  std::vector<double> w_neg;
  for (std::size_t i = 0; i < n; i += stride) {
    const double w = weighted ? clean_weight((*weights)[i]) : 1.0;
    if (!(w > 0.0)) continue;
    if (labels[i] > 0.5) {
      rows_.push_back(i);
      weights_.push_back(w);
    } else {
      neg.push_back(i);
      w_neg.push_back(w);
    }
  }
  // From here on a place below n_pos_ means a positive row, and each class is one unbroken range.
  n_pos_ = rows_.size();
  rows_.insert(rows_.end(), neg.begin(), neg.end());
  weights_.insert(weights_.end(), w_neg.begin(), w_neg.end());
}

std::size_t RankPairSample::draw(std::size_t place, std::size_t k, std::size_t others) noexcept {
  // Each (place, k) pair gives a distinct hash input, as k stays below kRankWatchPartners. others
  // must not be zero; loss returns before drawing if a class is empty.
  const std::uint64_t h = splitmix64_mix(static_cast<std::uint64_t>(place) * kRankWatchPartners + k);
  return static_cast<std::size_t>(h % others);
}

double RankPairSample::loss(std::span<const double> pred) const {
  const std::size_t n_neg = rows_.size() - n_pos_;
  if (n_pos_ == 0 || n_neg == 0) return std::numeric_limits<double>::quiet_NaN();
  const auto map = [&](std::size_t b, std::size_t e) {
    WeightedSum s;
    for (std::size_t t = b; t < e; ++t) {
      const bool pos = t < n_pos_;
      const std::size_t others = pos ? n_neg : n_pos_, first = pos ? n_pos_ : 0;
      for (std::size_t k = 0; k < kRankWatchPartners; ++k) {
        // With 3 positives and 5 negatives, place 1 draws from places 3 to 7 and place 4 from
        // places 0 to 2.
        const std::size_t u = first + draw(t, k, others);
        const double w = weights_[t] * weights_[u];
        // The gap is the positive's score minus the negative's whichever side drew, so a pair
        // drawn from both sides counts twice with the same sign.
        const double gap = pos ? pred[rows_[t]] - pred[rows_[u]] : pred[rows_[u]] - pred[rows_[t]];
        s.loss += w * softplus(-gap);
        s.weight += w;
      }
    }
    return s;
  };
  const auto add = [](WeightedSum a, WeightedSum b) { return WeightedSum{a.loss + b.loss, a.weight + b.weight}; };
  const WeightedSum total = parallel_reduce_ordered(rows_.size(), kLossChunk, WeightedSum{}, map, add);
  return total.weight > 0.0 ? total.loss / total.weight : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace quorvel
