#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "model/loop/rank_partner_drift.h"
#include "model/run/pairwise_loss.h"

namespace quorvel {
namespace {

// Naive twin: the weighted mean of log(1 + exp(s- - s+)) over every (positive, negative) pair.
double naive_pair_loss(const std::vector<double>& s, const std::vector<double>& y, const std::vector<double>& w) {
  double num = 0.0, den = 0.0;
  for (std::size_t i = 0; i < s.size(); ++i)
    for (std::size_t j = 0; j < s.size(); ++j)
      if (y[i] > 0.5 && y[j] <= 0.5 && w[i] > 0.0 && w[j] > 0.0) {
        num += w[i] * w[j] * std::log1p(std::exp(s[j] - s[i]));
        den += w[i] * w[j];
      }
  return num / den;
}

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

}  // namespace

TEST(RankPartnerDrift, ModelLossIsThePairLossOfEveryRowUpToTheWatchedRows) {
  const Rows r = rows(600, 3);
  const std::vector<double> ones(r.s.size(), 1.0);
  EXPECT_NEAR(rank_model_loss(r.s, r.y, &r.w), naive_pair_loss(r.s, r.y, r.w), 1e-12);
  EXPECT_NEAR(rank_model_loss(r.s, r.y, nullptr), naive_pair_loss(r.s, r.y, ones), 1e-12);
  // One class only: no pair, nothing to watch.
  const std::vector<double> negatives(r.s.size(), 0.0);
  EXPECT_TRUE(std::isnan(rank_model_loss(r.s, negatives, nullptr)));
}

// Beyond kRankWatchRows rows, the loss of an even stride of them, with their weights.
TEST(RankPartnerDrift, ModelLossReadsAnEvenStrideOfManyRows) {
  const std::size_t n = 3 * kRankWatchRows + 5;
  const Rows r = rows(n, 8);
  Rows every4;
  for (std::size_t i = 0; i < n; i += 4) {
    every4.s.push_back(r.s[i]);
    every4.y.push_back(r.y[i]);
    every4.w.push_back(r.w[i]);
  }
  EXPECT_LE(every4.s.size(), kRankWatchRows);
  EXPECT_EQ(rank_model_loss(r.s, r.y, &r.w), pairwise_logistic_loss(every4.y, every4.s, every4.w, every4.s.size()));
  EXPECT_EQ(rank_model_loss(r.s, r.y, nullptr), pairwise_logistic_loss(every4.y, every4.s, {}, every4.s.size()));
}

}  // namespace quorvel
