#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "model/loop/loo_drift.h"

namespace quorvel {
namespace {

std::vector<std::uint32_t> every_row(std::size_t n) {
  std::vector<std::uint32_t> rows(n);
  std::iota(rows.begin(), rows.end(), 0u);
  return rows;
}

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
  const std::vector<std::uint32_t> all = every_row(n);
  EXPECT_NEAR(binary_model_loss(p, held, y, &w, all), naive_binary(p, held, y, w), 1e-9);
  const std::vector<double> none(n, 0.0), ones(n, 1.0);
  EXPECT_NEAR(binary_model_loss(p, {}, y, nullptr, all), naive_binary(p, none, y, ones), 1e-9);
  // Far scores neither overflow nor lose the loss of a confident wrong row.
  const std::vector<double> far{800.0, -800.0}, labels{0.0, 0.0};
  EXPECT_DOUBLE_EQ(binary_model_loss(far, {}, labels, nullptr, every_row(2)), 400.0);
  // Over a list of rows: the loss of those rows alone, whether their scores are read from the
  // rows (what was held back given in list order) or given in list order.
  std::vector<std::uint32_t> some;
  std::vector<double> ps, hs, ys, ws, zs;
  for (std::uint32_t i = 3; i < n; i += 11) {
    some.push_back(i);
    ps.push_back(p[i]);
    hs.push_back(held[i]);
    ys.push_back(y[i]);
    ws.push_back(w[i]);
    zs.push_back(p[i] + held[i]);
  }
  EXPECT_NEAR(binary_model_loss(p, hs, y, &w, some), naive_binary(ps, hs, ys, ws), 1e-9);
  EXPECT_EQ(binary_rows_loss(zs, y, &w, some), binary_model_loss(p, hs, y, &w, some));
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
  const std::vector<std::uint32_t> all = every_row(n);
  EXPECT_NEAR(multiclass_model_loss(s, held, cls, cw, all), num / den, 1e-9);
  // Nothing held back: the scores alone.
  const double alone = multiclass_model_loss(s, {}, cls, {}, all);
  EXPECT_NEAR(alone,
              multiclass_model_loss(s, std::vector<std::vector<double>>(k, std::vector<double>(n, 0.0)), cls, {}, all),
              1e-12);
  EXPECT_NE(alone, multiclass_model_loss(s, held, cls, {}, all));
}

TEST(LooDrift, TheWatchTripsOnARiseBeyondTheToleranceOfTheBestLossOnly) {
  LooDriftWatch watch;
  EXPECT_FALSE(watch.rose(1.0));
  EXPECT_FALSE(watch.rose(0.5));
  EXPECT_FALSE(watch.rose(0.5 * (1.0 + 0.5 * LooDriftWatch::kTolerance)));  // wobble
  EXPECT_FALSE(watch.rose(std::nan("")));
  EXPECT_TRUE(watch.rose(0.5 * (1.0 + 2.0 * LooDriftWatch::kTolerance)));
}

// A DART round that drops many rounds shrinks them, and the loss can rise by more than the
// tolerance from that alone while the new trees lower it: the watch reads only what the trees
// added do, and a rise they bring still trips it.
TEST(LooDrift, TheWatchDoesNotCountWhatADartRescaleDoesToTheLoss) {
  LooDriftWatch watch;
  EXPECT_FALSE(watch.rose(0.5));
  watch.rescaled(0.503);              // the drop and restore alone: +0.6 %
  EXPECT_FALSE(watch.rose(0.502));    // the new trees took 0.001 off
  watch.rescaled(std::nan(""));       // not read
  EXPECT_FALSE(watch.rose(0.5015));   // a plain round's descent
  watch.rescaled(0.5005);             // a rescale that lowered the loss is not a descent of the trees either
  EXPECT_FALSE(watch.rose(0.5003));
  EXPECT_TRUE(watch.rose(0.5003 + 2.0 * LooDriftWatch::kTolerance * 0.5));  // the trees' own rise
}

TEST(LooDrift, TheWatchedRowsAreEveryRowOfPositiveWeightOrAnEvenStrideOfThem) {
  const auto weight = [](std::size_t i) { return i % 3 == 0 ? 0.0 : 1.0; };
  const std::vector<std::uint32_t> few = loo_watch_rows(30, weight);
  EXPECT_EQ(few.size(), 20u);
  for (const std::uint32_t i : few) EXPECT_NE(i % 3, 0u);
  const std::size_t n = 3 * kLooWatchRows + 17;
  const std::vector<std::uint32_t> many = loo_watch_rows(n, weight);
  EXPECT_LE(many.size(), kLooWatchRows);
  EXPECT_GE(many.size(), kLooWatchRows / 2);
  for (std::size_t j = 0; j < many.size(); ++j) {
    EXPECT_NE(many[j] % 3, 0u);
    if (j > 0) {
      EXPECT_GT(many[j], many[j - 1]);
      EXPECT_LE(many[j] - many[j - 1], 5u);  // every third row of positive weight
    }
  }
  EXPECT_GT(many.back(), n - 10);  // spread over all the rows
}

}  // namespace
}  // namespace quorvel
