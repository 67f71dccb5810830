#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "model/run/objectives.h"
#include "platform/failure.h"
#include "platform/random.h"

namespace quorvel {
namespace {

// Labels as the fit holds them (the objectives read them through a span).
using Labels = std::vector<double>;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

ObjectiveSettings task(const char* t) {
  ObjectiveSettings s;
  s.task = parse_task(t);
  return s;
}

double sig(double x) { return 1.0 / (1.0 + std::exp(-x)); }

}  // namespace

TEST(StartScore, TableOfTasks) {
  struct Case {
    const char* task; std::vector<double> y; std::vector<double> weights; std::vector<double> class_weights; double want;
  };
  const Case cases[] = {
      {"regression", {1, 2, 3, 10}, {}, {}, 4.0},
      {"regression", {1, 5, 7, 3}, {1, 0, kNaN, 1}, {}, 2.0},
      {"regression", {1, 5, 7, 3}, {0, 0, 0, 0}, {}, 4.0},
      {"binary", {0, 0, 0, 1}, {}, {}, std::log(1.0 / 3.0)},
      {"binary", {0, 0, 0, 1}, {}, {1, 3}, 0.0},
      {"binary", {0, 0, 0, 1}, {}, {2.0}, std::log(1.0 / 3.0)},
      {"binary", {0, 0, 0, 1}, {3, 1, 1, 1}, {1, 5}, std::log(5.0 / 5.0)},
      {"binary", {0, 0}, {}, {}, std::log(1e-6 / (1 - 1e-6))},
      {"binary", {1, 1}, {}, {}, std::log(0.999999 / (1 - 0.999999))},
      {"binary", {0, 2}, {}, {}, std::log(0.999999 / (1 - 0.999999))},
      {"poisson", {0, 0, 0}, {}, {}, std::log(1e-6)},
      {"poisson", {1, 2, 3, 6}, {}, {}, std::log(3.0)},
  };
  for (const auto& c : cases) {
    const auto s = start_score_from_labels(c.task, c.class_weights, c.y, c.y.size(), c.weights.empty() ? nullptr : &c.weights);
    ASSERT_TRUE(s.base_score.has_value()) << c.task;
    EXPECT_NEAR(*s.base_score, c.want, 1e-12) << c.task << " y0=" << c.y[0];
    ASSERT_TRUE(s.class_base_scores.has_value());
    EXPECT_TRUE(s.class_base_scores->empty());
  }
}

TEST(StartScore, MulticlassCentredLogFrequenciesAndRankUntouched) {
  const auto s = start_score_from_labels("multiclass", {}, Labels{0, 0, 1, 2}, 4, nullptr);
  EXPECT_FALSE(s.base_score.has_value());
  ASSERT_TRUE(s.class_base_scores.has_value());
  const double p0 = std::log(3.0 / 7), p1 = std::log(2.0 / 7), m = (p0 + 2 * p1) / 3;
  ASSERT_EQ(s.class_base_scores->size(), 3u);
  EXPECT_NEAR((*s.class_base_scores)[0], p0 - m, 1e-12);
  EXPECT_NEAR((*s.class_base_scores)[2], p1 - m, 1e-12);
  EXPECT_EQ(start_score_from_labels("multiclass", {}, Labels{0.9, 1.7}, 2, nullptr).class_base_scores->size(), 2u);
  EXPECT_EQ(start_score_from_labels("multiclass", {}, Labels{-3, kNaN}, 2, nullptr).class_base_scores->size(), 1u);
  const auto r = start_score_from_labels("rank", {}, Labels{0, 1}, 2, nullptr);
  EXPECT_FALSE(r.base_score || r.class_base_scores);
  // Fewer weights than rows is an internal failure, not a read past the end.
  const std::vector<double> short_w{1.0};
  EXPECT_THROW((void)start_score_from_labels("regression", {}, Labels{1, 2}, 2, &short_w), InternalFailure);
}

TEST(Gradients, RegressionSquaredAndHuber) {
  struct Case { double delta, pred, y, g, h; };
  const Case cases[] = {
      {0.0, 3.0, 1.0, 2.0, 1.0},   {1.0, 5.0, 1.0, 1.0, 0.25}, {1.0, -3.0, 1.0, -1.0, 0.25},
      {1.0, 1.5, 1.0, 0.5, 1.0},   {-1.0, 4.0, 0.0, 4.0, 1.0},  // adaptive with one row: squared error
  };
  for (const auto& c : cases) {
    ObjectiveSettings s = task("regression");
    s.huber_delta = c.delta;
    std::vector<double> g(1), h(1);
    compute_gradients(s, Labels{c.y}, {c.pred}, g, h);
    EXPECT_DOUBLE_EQ(g[0], c.g) << c.delta << " " << c.pred;
    EXPECT_DOUBLE_EQ(h[0], c.h);
  }
  ObjectiveSettings s = task("regression");
  s.huber_delta = 1.0;
  std::vector<double> g(1), h(1);
  compute_gradients(s, Labels{kNaN}, {0.0}, g, h);
  EXPECT_TRUE(std::isnan(g[0]) && std::isnan(h[0]));
}

TEST(Gradients, AdaptiveHuberThresholdFromMad) {
  // Residuals 0, 1, 2, 3, 100: median 2, deviations 2 1 0 1 98 -> MAD 1.
  const std::vector<double> y(5, 0.0), pred{0, 1, 2, 3, 100};
  EXPECT_NEAR(adaptive_huber_delta(y, pred), 1.345 * 1.4826, 1e-12);
  EXPECT_EQ(adaptive_huber_delta(Labels{0, 0, 0}, {1, 2, 3}), 0.0);
  // Even count: means of middle values. Residuals 1,2,3,5 -> median 2.5; deviations 1.5 .5 .5 2.5 -> 1.0
  EXPECT_NEAR(adaptive_huber_delta(Labels{0, 0, 0, 0}, {1, 2, 3, 5}), 1.345 * 1.4826, 1e-12);
}

TEST(Gradients, BinaryPointwiseWithClassAndFocalWeights) {
  struct Case { std::vector<double> cw; double gamma; double y, pred, weight; };
  const double p9 = std::log(9.0);  // sigmoid = 0.9
  const Case cases[] = {
      {{}, 0.0, 1.0, 0.0, 1.0},
      {{2.0}, 0.0, 1.0, 0.0, 1.0},
      {{0.0, 3.0}, 0.0, 1.0, 0.0, 3.0},
      {{0.0, 3.0}, 0.0, 0.0, 0.0, 1.0},
      {{}, 2.0, 1.0, p9, 0.04},
      {{}, 2.0, 0.0, p9, 3.24},
  };
  for (const auto& c : cases) {
    ObjectiveSettings s = task("binary");
    s.class_weights = c.cw;
    s.binary_focus_gamma = c.gamma;
    std::vector<double> g(1), h(1);
    compute_gradients(s, Labels{c.y}, {c.pred}, g, h);
    const double p = sig(c.pred);
    EXPECT_NEAR(g[0], (p - c.y) * c.weight, 1e-12);
    EXPECT_NEAR(h[0], p * (1 - p) * c.weight, 1e-12);
  }
  std::vector<double> g(1), h(1);
  compute_gradients(task("binary"), Labels{1.0}, {800.0}, g, h);
  EXPECT_EQ(h[0], 1e-16);
}

TEST(Gradients, RankPairsEachRowWithHashedPartner) {
  const std::vector<double> y{1, 0, 1, 0, 0}, pred{0.3, -0.2, 1.0, 0.5, 0.1};
  std::vector<double> g(5), h(5);
  compute_gradients(task("rank"), y, pred, g, h);
  const std::vector<std::size_t> pos{0, 2}, neg{1, 3, 4};
  for (std::size_t i = 0; i < 5; ++i) {
    const bool positive = y[i] > 0.5;
    const auto& other = positive ? neg : pos;
    const std::size_t j = other[(i * 0x9E3779B1ULL) % other.size()];
    const double s = sig(pred[i] - pred[j]);
    EXPECT_NEAR(g[i], positive ? s - 1 : s, 1e-15) << i;
    EXPECT_NEAR(h[i], s * (1 - s), 1e-15);
  }
  // One class only: pointwise logistic.
  compute_gradients(task("rank"), Labels{0, 0}, {0.0, 2.0}, g, h);
  EXPECT_NEAR(g[1], sig(2.0), 1e-15);
}

TEST(Gradients, PoissonCapsTheMean) {
  std::vector<double> g(2), h(2);
  compute_gradients(task("poisson"), Labels{3.0, 0.0}, {40.0, 0.0}, g, h);
  EXPECT_EQ(g[0], 1e15 - 3.0);
  EXPECT_EQ(h[0], 1e15);
  EXPECT_EQ(g[1], 1.0);
}

TEST(Gradients, UnknownTaskIsSquaredErrorAndShortBuffersFail) {
  std::vector<double> g(2), h(2);
  compute_gradients(task("multiclass"), Labels{1.0, 2.0}, {0.5, 0.5}, g, h);
  EXPECT_EQ(g[1], -1.5);
  std::vector<double> short_g(1);
  EXPECT_THROW(compute_gradients(task("regression"), Labels{1.0, 2.0}, {0.5, 0.5}, short_g, h), InternalFailure);
  EXPECT_THROW(compute_gradients(task("poisson"), Labels{1.0, 2.0}, {0.5}, g, h), InternalFailure);
}

// Naive rank-mix terms: average over the opposite class of the pair loss derivatives.
TEST(Gradients, RankMixExactPairsMatchNaiveAverage) {
  ObjectiveSettings s = task("binary");
  s.rank_mix_alpha = 0.4;
  s.rank_pair_temperature = 0.5;  // T = 2
  const std::vector<double> y{1, 0, 0, 1, 0}, pred{0.2, 0.4, -1.0, 2.0, 0.0};
  std::vector<double> g(5), h(5);
  compute_gradients(s, y, pred, g, h);
  const double t = 2.0;
  auto sc = [](double x) { return x > 50 ? 1.0 : 1.0 / (1.0 + std::exp(-std::max(x, -50.0))); };
  for (std::size_t i = 0; i < 5; ++i) {
    double pg = 0, ph = 0, cnt = 0;
    for (std::size_t j = 0; j < 5; ++j) {
      if ((y[j] > 0.5) == (y[i] > 0.5)) continue;
      const bool pos = y[i] > 0.5;
      const double o = sc((pos ? pred[i] - pred[j] : pred[j] - pred[i]) * t);
      pg += pos ? (o - 1) : (1 - o);
      ph += o * (1 - o);
      cnt += 1;
    }
    pg = pg * t / cnt;
    ph = ph * t * t / cnt;
    const double p = sc(pred[i]);
    EXPECT_NEAR(g[i], pg * 0.4 + (p - y[i]) * 0.6, 1e-12) << i;
    EXPECT_NEAR(h[i], ph * 0.4 + p * (1 - p) * 0.6, 1e-12) << i;
  }
}

TEST(Gradients, RankMixHistogramApproximatesExactPairs) {
  // 1000 x 2001 pairs take the histogram path; compare with the exact formula on the same data.
  ChaChaRng rng(5);
  std::vector<double> y, pred;
  for (int i = 0; i < 3001; ++i) {
    y.push_back(i < 1000 ? 1.0 : 0.0);
    pred.push_back(rng.next_double() * 4 - 2 + (i < 1000 ? 0.5 : 0.0));
  }
  ObjectiveSettings s = task("binary");
  s.rank_mix_alpha = 1.0;
  std::vector<double> g(y.size()), h(y.size());
  compute_gradients(s, y, pred, g, h);
  for (const std::size_t i : {0u, 500u, 1500u, 3000u}) {
    double pg = 0;
    std::size_t cnt = 0;
    for (std::size_t j = 0; j < y.size(); ++j) {
      if ((y[j] > 0.5) == (y[i] > 0.5)) continue;
      const double o = sig(y[i] > 0.5 ? pred[i] - pred[j] : pred[j] - pred[i]);
      pg += y[i] > 0.5 ? o - 1 : 1 - o;
      ++cnt;
    }
    EXPECT_NEAR(g[i], pg / static_cast<double>(cnt), 0.01) << i;
  }
}

TEST(Gradients, ParallelChunksGiveTheSameResultAsOneChunk) {
  std::vector<double> y(5000), pred(5000);
  ChaChaRng rng(8);
  for (std::size_t i = 0; i < y.size(); ++i) {
    y[i] = rng.next_double() > 0.5 ? 1.0 : 0.0;
    pred[i] = rng.next_double() * 6 - 3;
  }
  ObjectiveSettings s = task("binary");
  std::vector<double> g(5000), h(5000);
  compute_gradients(s, y, pred, g, h);
  for (std::size_t i = 0; i < y.size(); i += 997) {
    std::vector<double> g1(1), h1(1);
    compute_gradients(s, Labels{y[i]}, {pred[i]}, g1, h1);
    EXPECT_EQ(g[i], g1[0]);
    EXPECT_EQ(h[i], h1[0]);
  }
}

}  // namespace quorvel

namespace quorvel {

TEST(Task, ParsedOnceFromItsName) {
  const std::pair<const char*, Task> cases[] = {
      {"regression", Task::regression}, {"binary", Task::binary}, {"poisson", Task::poisson},
      {"rank", Task::rank}, {"multiclass", Task::multiclass}, {"Binary", Task::other}, {"", Task::other},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(parse_task(name), want) << name;
  // A task no loss knows trains as squared error on the raw labels.
  std::vector<double> g(2), h(2);
  ObjectiveSettings s;
  s.task = Task::other;
  compute_gradients(s, Labels{1.0, 2.0}, {0.5, 0.5}, g, h);
  EXPECT_EQ(g, (std::vector<double>{-0.5, -1.5}));
  EXPECT_EQ(h, (std::vector<double>{1.0, 1.0}));
}

}  // namespace quorvel
