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

// The partner draw under sample weights, checked by its properties on each case: a row of weight 0
// is nobody's partner (and pairs with itself), every other row's partner has the other label and a
// positive weight, and where each label's rows weigh alike the partners are the unweighted ones.
TEST(RankPartners, FollowTheSampleWeights) {
  struct Case {
    const char* name;
    std::vector<double> y, w;
    bool one_class;   // the positive-weight rows hold one label only
    bool unweighted;  // the partners are those drawn without weights
  };
  const Case cases[] = {
      {"no weights", {1, 0, 1, 0, 0, 1, 0}, {}, false, true},
      {"all ones", {1, 0, 1, 0, 0, 1, 0}, {1, 1, 1, 1, 1, 1, 1}, false, true},
      {"all 7.5", {1, 0, 1, 0, 0, 1, 0}, {7.5, 7.5, 7.5, 7.5, 7.5, 7.5, 7.5}, false, true},
      {"all 0.1", {1, 0, 1, 0, 0, 1, 0}, {0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1}, false, true},
      {"one weight per label", {1, 0, 1, 0, 0, 1, 0}, {3, 0.2, 3, 0.2, 0.2, 3, 0.2}, false, true},
      {"zeros", {1, 0, 1, 0, 0, 1, 0}, {0, 2, 1, 0, 3, 0.5, 0}, false, false},
      {"NaN counts as 0", {1, 0, 1, 0}, {kNaN, 1, 1, 2}, false, false},
      {"positives all weigh 0", {1, 0, 1, 0}, {0, 1, 0, 2}, true, false},
      {"every row weighs 0", {1, 0, 1, 0}, {0, 0, 0, 0}, true, false},
  };
  const std::vector<std::size_t> unweighted = rank_partners(Labels{1, 0, 1, 0, 0, 1, 0});
  for (const Case& c : cases) {
    const std::vector<std::size_t> partner = rank_partners(c.y, c.w);
    if (c.one_class) {
      EXPECT_TRUE(partner.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(partner.size(), c.y.size()) << c.name;
    if (c.unweighted) {
      EXPECT_EQ(partner, unweighted) << c.name;
    }
    const auto weight = [&](std::size_t i) { return c.w.empty() ? 1.0 : clean_weight(c.w[i]); };
    for (std::size_t i = 0; i < c.y.size(); ++i) {
      if (!(weight(i) > 0.0)) {
        EXPECT_EQ(partner[i], i) << c.name << " row " << i;
        continue;
      }
      const std::size_t j = partner[i];
      EXPECT_NE(c.y[i] > 0.5, c.y[j] > 0.5) << c.name << " row " << i;
      EXPECT_GT(weight(j), 0.0) << c.name << " row " << i;
    }
  }
}

// A row is drawn as a partner in proportion to its weight: a row of weight 2 as often as two
// copies of it. 12,000 positives draw among four negatives of weights 1 to 4.
TEST(RankPartners, DrawnInProportionToTheirWeight) {
  std::vector<double> y(12000, 1.0), w(12000, 1.0);
  const std::vector<double> neg_weights{1, 2, 3, 4};
  for (std::size_t k = 0; k < neg_weights.size(); ++k) {
    y[100 + k] = 0.0;
    w[100 + k] = neg_weights[k];
  }
  const std::vector<std::size_t> partner = rank_partners(y, w);
  ASSERT_EQ(partner.size(), y.size());
  std::vector<double> drawn(neg_weights.size(), 0.0);
  double positives = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    if (y[i] <= 0.5) continue;
    positives += 1.0;
    ASSERT_GE(partner[i], 100u);
    ASSERT_LT(partner[i], 104u);
    drawn[partner[i] - 100] += 1.0;
  }
  for (std::size_t k = 0; k < neg_weights.size(); ++k)
    EXPECT_NEAR(drawn[k] / positives, neg_weights[k] / 10.0, 0.01) << "weight " << neg_weights[k];
}

// Under weights a row of weight 0 has a gradient and hessian of exactly +0 whatever its label, and
// the other rows take their pairs against every positive-weight row of the other label, each
// partner weighing its weight: (W+ + W-) / 2 times the weighted mean over those partners.
TEST(Gradients, RankRowsOfWeightZeroGetPlusZero) {
  const std::vector<double> pred{0.3, -0.2, 1.0, 0.5, 0.1, -0.7};
  const std::vector<double> w{1, 0, 2, 0, 1, 3};
  for (const double flipped : {0.0, 1.0}) {
    const std::vector<double> y{1, flipped, 1, 1 - flipped, 0, 0};
    std::vector<double> g(6, kNaN), h(6, kNaN);
    compute_gradients(task("rank"), y, pred, g, h, w);
    const double wp = 3.0, wn = 4.0;
    for (std::size_t i = 0; i < 6; ++i) {
      if (w[i] == 0.0) {
        EXPECT_EQ(g[i], 0.0) << i;
        EXPECT_FALSE(std::signbit(g[i])) << i;
        EXPECT_EQ(h[i], 0.0) << i;
        EXPECT_FALSE(std::signbit(h[i])) << i;
        continue;
      }
      const bool positive = y[i] > 0.5;
      double want_g = 0.0, want_h = 0.0;
      for (std::size_t j = 0; j < 6; ++j) {
        if (w[j] == 0.0 || (y[j] > 0.5) == positive) continue;
        const double s = sig(positive ? pred[i] - pred[j] : pred[j] - pred[i]);
        want_g += w[j] * (positive ? s - 1.0 : 1.0 - s);
        want_h += w[j] * s * (1.0 - s);
      }
      const double f = (wp + wn) / 2.0 / (positive ? wp * wn : wn * wp);
      EXPECT_NEAR(g[i], want_g * f, 1e-15) << i;
      EXPECT_NEAR(h[i], want_h * f, 1e-15) << i;
    }
  }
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
    double pg = 0, cnt = 0;
    for (std::size_t j = 0; j < 5; ++j) {
      if ((y[j] > 0.5) == (y[i] > 0.5)) continue;
      const bool pos = y[i] > 0.5;
      const double o = sc((pos ? pred[i] - pred[j] : pred[j] - pred[i]) * t);
      pg += pos ? (o - 1) : (1 - o);
      cnt += 1;
    }
    pg = pg * t / cnt;
    // Each class's averaged terms count 5 / (2 x its rows), the pair term at its largest curvature
    // t^2 / 4 whatever the pairs' own.
    const double f = 5.0 / (2.0 * (5.0 - cnt));
    const double p = sc(pred[i]);
    EXPECT_NEAR(g[i], pg * f * 0.4 + (p - y[i]) * 0.6, 1e-12) << i;
    EXPECT_NEAR(h[i], t * t / 4.0 * f * 0.4 + p * (1 - p) * 0.6, 1e-12) << i;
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
    // The averaged terms of a class of m rows count 3001 / (2 m).
    const double f = 3001.0 / (2.0 * (3001.0 - static_cast<double>(cnt)));
    EXPECT_NEAR(g[i], pg / static_cast<double>(cnt) * f, 0.01) << i;
  }
}

// The rank-mix pairs weigh as their rows: a row of weight 2 counts as two copies of it and a row
// of weight 0 as no row at all, on the exact path and on the histogram path alike.
TEST(Gradients, RankMixPairsWeighAsTheirRows) {
  for (const int n : {9, 3001}) {
    ChaChaRng rng(11);
    std::vector<double> y, pred, w;
    for (int i = 0; i < n; ++i) {
      y.push_back(i % 3 == 0 ? 1.0 : 0.0);
      pred.push_back(rng.next_double() * 4 - 2);
      w.push_back(i % 4 == 1 ? 2.0 : i % 5 == 2 ? 0.0 : 1.0);
    }
    // The same rows written out: weight 2 twice, weight 0 left out; copy[k] is where row k went.
    std::vector<double> y2, pred2;
    std::vector<std::size_t> copy(y.size());
    for (std::size_t i = 0; i < y.size(); ++i) {
      copy[i] = y2.size();
      for (int c = 0; c < static_cast<int>(w[i]); ++c) {
        y2.push_back(y[i]);
        pred2.push_back(pred[i]);
      }
    }
    ObjectiveSettings s = task("binary");
    s.rank_mix_alpha = 0.7;
    std::vector<double> g(y.size()), h(y.size()), g2(y2.size()), h2(y2.size());
    compute_gradients(s, y, pred, g, h, w);
    compute_gradients(s, y2, pred2, g2, h2);
    for (std::size_t i = 0; i < y.size(); ++i) {
      if (w[i] == 0.0) {
        EXPECT_TRUE(g[i] == 0.0 && !std::signbit(g[i]) && h[i] == 0.0) << n << " " << i;
        continue;
      }
      // The histogram path bins the scores of the rows it has, so the two differ slightly there.
      const double tol = n > 100 ? 1e-2 : 1e-12;
      EXPECT_NEAR(g[i], g2[copy[i]], tol) << n << " " << i;
      EXPECT_NEAR(h[i], h2[copy[i]], tol) << n << " " << i;
    }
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

namespace quorvel {
namespace {

// The loss whose derivatives rank_pair_gradients gives: (W+ + W-) / 2 times the weighted mean of
// log(1 + exp(-(s+ - s-))) over every (positive, negative) pair.
double all_pairs_loss(const Labels& y, const std::vector<double>& s, const std::vector<double>& w) {
  double total = 0.0, wp = 0.0, wn = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) (y[i] > 0.5 ? wp : wn) += w[i];
  for (std::size_t i = 0; i < y.size(); ++i)
    for (std::size_t j = 0; j < y.size(); ++j)
      if (y[i] > 0.5 && y[j] <= 0.5) total += w[i] * w[j] * std::log1p(std::exp(-(s[i] - s[j])));
  return total / (wp * wn) * (wp + wn) / 2.0;
}

// Weighted "rank" rows: labels 1 with probability `positive`, scores uniform on [-spread, spread],
// weights in [0.5, 1.5) but 0 on every `zero_every`-th row from `zero_at`.
struct RankRows {
  Labels y;
  std::vector<double> s, w;
};
RankRows rank_rows(std::uint64_t seed, std::size_t n, double positive, double spread, std::size_t zero_every,
                   std::size_t zero_at) {
  ChaChaRng rng(seed);
  RankRows r{Labels(n), std::vector<double>(n), std::vector<double>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    r.y[i] = rng.next_double() < positive ? 1.0 : 0.0;
    r.s[i] = 2.0 * spread * rng.next_double() - spread;
    r.w[i] = i % zero_every == zero_at ? 0.0 : 0.5 + rng.next_double();
  }
  return r;
}

}  // namespace

// Up to 65,536 pairs the terms are exact: each row's weighted gradient is the derivative of the
// loss over every pair, and the gradients of every row sum to 0 (a shift of all scores costs
// nothing), whatever the class balance and the weights. A row of weight 0 gets +0.
TEST(Gradients, RankOverEveryPairIsTheDerivativeOfTheLoss) {
  const std::size_t n = 60;
  const auto [y, s, w] = rank_rows(17, n, 0.25, 2.0, 7, 3);
  std::vector<double> g(n), h(n);
  rank_pair_gradients(y, s, g, h, w);
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (w[i] == 0.0) {
      EXPECT_EQ(g[i], 0.0);
      EXPECT_EQ(h[i], 0.0);
      continue;
    }
    std::vector<double> up = s, down = s;
    up[i] += 1e-5;
    down[i] -= 1e-5;
    const double numeric = (all_pairs_loss(y, up, w) - all_pairs_loss(y, down, w)) / 2e-5;
    EXPECT_NEAR(w[i] * g[i], numeric, 1e-7) << "row " << i;
    EXPECT_GT(h[i], 0.0);
    sum += w[i] * g[i];
  }
  EXPECT_NEAR(sum, 0.0, 1e-12);
}

// Beyond 65,536 pairs the terms come from score histograms: close to the exact ones, and still
// summing to 0 over the rows.
TEST(Gradients, RankOverEveryPairBinnedKeepsShiftInvariance) {
  ChaChaRng rng(3);
  const std::size_t n = 1200;
  Labels y(n);
  std::vector<double> s(n);
  for (std::size_t i = 0; i < n; ++i) {
    y[i] = rng.next_double() < 0.4 ? 1.0 : 0.0;
    s[i] = 3.0 * rng.next_double() + (y[i] > 0.5 ? 1.0 : 0.0);
  }
  std::vector<double> g(n), h(n);
  rank_pair_gradients(y, s, g, h);
  double sum = 0.0, np = 0.0, nn = 0.0;
  for (std::size_t i = 0; i < n; ++i) (y[i] > 0.5 ? np : nn) += 1.0;
  for (const double v : g) sum += v;
  EXPECT_NEAR(sum, 0.0, 1e-9);
  for (std::size_t i = 0; i < n; i += 97) {
    double exact = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      if ((y[j] > 0.5) == (y[i] > 0.5)) continue;
      exact += y[i] > 0.5 ? sig(s[i] - s[j]) - 1.0 : sig(s[i] - s[j]);
    }
    exact *= (np + nn) / (2.0 * np * nn);
    EXPECT_NEAR(g[i], exact, 0.01 * (np + nn) / (2.0 * std::min(np, nn))) << "row " << i;
  }
}

// "rank" rounds step on every pair from the first: compute_gradients gives rank_pair_gradients'
// terms bit for bit, weights and rows of weight 0 included; with one class only, logistic per row.
TEST(Gradients, RankStepsOnEveryPair) {
  const std::size_t n = 80;
  const auto [y, s, w] = rank_rows(29, n, 0.3, 1.0, 9, 4);
  std::vector<double> pair_g(n), pair_h(n), g(n), h(n);
  rank_pair_gradients(y, s, pair_g, pair_h, w);
  compute_gradients(task("rank"), y, s, g, h, w);
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(g[i], pair_g[i]) << "row " << i;
    EXPECT_EQ(h[i], pair_h[i]) << "row " << i;
  }
  std::vector<double> g2(2), h2(2);
  compute_gradients(task("rank"), Labels{0, 0}, {0.0, 2.0}, g2, h2);
  EXPECT_NEAR(g2[1], sig(2.0), 1e-15);
}

}  // namespace quorvel
