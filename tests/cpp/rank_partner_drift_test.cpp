#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "model/loop/rank_partner_drift.h"
#include "model/run/pairwise_loss.h"

namespace quorvel {
namespace {

struct Rows {
  std::vector<double> s, y, w;
};

Rows rows(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal;
  Rows r{std::vector<double>(n), std::vector<double>(n), std::vector<double>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    r.y[i] = static_cast<double>(rng() % 3 == 0);
    r.s[i] = 1.5 * normal(rng) + r.y[i];
    r.w[i] = i % 11 == 2 ? 0.0 : 0.5 + static_cast<double>(rng() % 4);
  }
  return r;
}

// Naive twin of the sampled pair loss: the watched rows (positive weight, every `stride`-th row),
// positives first, each against its drawn rows of the other class.
double naive_sampled(const Rows& r, const std::vector<double>* weights, std::size_t stride) {
  std::vector<std::size_t> pos, neg;
  for (std::size_t i = 0; i < r.s.size(); i += stride) {
    if (weights && !((*weights)[i] > 0.0)) continue;
    (r.y[i] > 0.5 ? pos : neg).push_back(i);
  }
  std::vector<std::size_t> watched = pos;
  watched.insert(watched.end(), neg.begin(), neg.end());
  double num = 0.0, den = 0.0;
  for (std::size_t t = 0; t < watched.size(); ++t) {
    const bool is_pos = t < pos.size();
    const std::vector<std::size_t>& other = is_pos ? neg : pos;
    for (std::size_t k = 0; k < kRankWatchPartners; ++k) {
      const std::size_t i = watched[t], j = other[RankPairSample::draw(t, k, other.size())];
      const double w = weights ? (*weights)[i] * (*weights)[j] : 1.0;
      const double gap = is_pos ? r.s[i] - r.s[j] : r.s[j] - r.s[i];
      num += w * std::log1p(std::exp(-gap));
      den += w;
    }
  }
  return num / den;
}

}  // namespace

TEST(RankPartnerDrift, SampledPairLossMatchesItsNaiveTwinAndTheLossOfEveryPair) {
  const Rows r = rows(6000, 3);
  const RankPairSample weighted(r.y, &r.w), plain(r.y, nullptr);
  EXPECT_NEAR(weighted.loss(r.s), naive_sampled(r, &r.w, 1), 1e-12);
  EXPECT_NEAR(plain.loss(r.s), naive_sampled(r, nullptr, 1), 1e-12);
  // A sample of 12,000 pairs reads the loss of every pair to within a few percent.
  EXPECT_NEAR(weighted.loss(r.s), pairwise_logistic_loss(r.y, r.s, r.w, r.s.size()), 0.03 * weighted.loss(r.s));
  EXPECT_NEAR(plain.loss(r.s), pairwise_logistic_loss(r.y, r.s, {}, r.s.size()), 0.03 * plain.loss(r.s));
  // One class only: no pair, nothing to watch.
  const std::vector<double> negatives(r.s.size(), 0.0);
  EXPECT_TRUE(std::isnan(RankPairSample(negatives, nullptr).loss(r.s)));
}

// Beyond kRankWatchRows rows, the watch reads an even stride of them.
TEST(RankPartnerDrift, ManyRowsAreReadOnAnEvenStride) {
  const std::size_t n = 2 * kRankWatchRows + 5;
  const Rows r = rows(n, 8);
  EXPECT_NEAR(RankPairSample(r.y, &r.w).loss(r.s), naive_sampled(r, &r.w, 3), 1e-12);
}

}  // namespace quorvel
