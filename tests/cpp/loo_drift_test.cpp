#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "model/loop/loo_drift.h"

namespace quorvel {
namespace {

// Naive twins of the model-loss kernels, over rows enough for several chunks.
double naive_binary(const std::vector<double>& p, const std::vector<double>& held, const std::vector<double>& y,
                    const std::vector<double>& w) {
  double num = 0.0, den = 0.0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const double z = p[i] + held[i];
    const double prob = 1.0 / (1.0 + std::exp(-z));
    num += w[i] * -(y[i] * std::log(prob) + (1.0 - y[i]) * std::log(1.0 - prob));
    den += w[i];
  }
  return num / den;
}

TEST(LooDrift, BinaryLossIsTheWeightedLogLossOfTheScoresPlusWhatWasHeldBack) {
  const std::size_t n = 40000;
  std::mt19937_64 rng(5);
  std::normal_distribution<double> normal;
  std::vector<double> p(n), held(n), y(n), w(n);
  for (std::size_t i = 0; i < n; ++i) {
    p[i] = 2.0 * normal(rng);
    held[i] = 0.5 * normal(rng);
    y[i] = static_cast<double>(rng() % 2);
    w[i] = i % 7 == 0 ? 0.0 : 1.0 + static_cast<double>(rng() % 5);
  }
  EXPECT_NEAR(binary_model_loss(p, held, y, &w), naive_binary(p, held, y, w), 1e-9);
  const std::vector<double> none(n, 0.0), ones(n, 1.0);
  EXPECT_NEAR(binary_model_loss(p, {}, y, nullptr), naive_binary(p, none, y, ones), 1e-9);
  // Far scores neither overflow nor lose the loss of a confident wrong row.
  const std::vector<double> far{800.0, -800.0}, labels{0.0, 0.0};
  EXPECT_DOUBLE_EQ(binary_model_loss(far, {}, labels, nullptr), 400.0);
}

TEST(LooDrift, MulticlassLossIsTheClassWeightedSoftmaxLoss) {
  const std::size_t n = 20000, k = 3;
  std::mt19937_64 rng(9);
  std::normal_distribution<double> normal;
  std::vector<std::vector<double>> s(k, std::vector<double>(n)), held(k, std::vector<double>(n));
  std::vector<std::uint32_t> cls(n);
  for (std::size_t i = 0; i < n; ++i) {
    cls[i] = static_cast<std::uint32_t>(rng() % k);
    for (std::size_t c = 0; c < k; ++c) {
      s[c][i] = normal(rng);
      held[c][i] = 0.3 * normal(rng);
    }
  }
  const std::vector<double> cw{1.0, 4.0, 0.5};
  double num = 0.0, den = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    double sum = 0.0;
    for (std::size_t c = 0; c < k; ++c) sum += std::exp(s[c][i] + held[c][i]);
    num += cw[cls[i]] * -std::log(std::exp(s[cls[i]][i] + held[cls[i]][i]) / sum);
    den += cw[cls[i]];
  }
  EXPECT_NEAR(multiclass_model_loss(s, held, cls, cw), num / den, 1e-9);
  // Nothing held back: the scores alone.
  const double alone = multiclass_model_loss(s, {}, cls, {});
  EXPECT_NEAR(alone, multiclass_model_loss(s, std::vector<std::vector<double>>(k, std::vector<double>(n, 0.0)), cls,
                                           {}),
              1e-12);
  EXPECT_NE(alone, multiclass_model_loss(s, held, cls, {}));
}

TEST(LooDrift, TheWatchTripsOnARiseBeyondTheToleranceOfTheBestLossOnly) {
  LooDriftWatch watch;
  EXPECT_FALSE(watch.rose(1.0));
  EXPECT_FALSE(watch.rose(0.5));
  EXPECT_FALSE(watch.rose(0.5 * (1.0 + 0.5 * LooDriftWatch::kTolerance)));  // wobble
  EXPECT_FALSE(watch.rose(std::nan("")));
  EXPECT_TRUE(watch.rose(0.5 * (1.0 + 2.0 * LooDriftWatch::kTolerance)));
}

TEST(LooDrift, TakingWhatWasHeldBackMovesTheScoresToTheModelsAndEmptiesIt) {
  std::vector<double> pred{1.0, -2.0, 0.5}, held{0.25, 1.0, -0.5};
  take_held_back(pred, held);
  EXPECT_EQ(pred, (std::vector<double>{1.25, -1.0, 0.0}));
  EXPECT_TRUE(held.empty());
}

}  // namespace
}  // namespace quorvel
