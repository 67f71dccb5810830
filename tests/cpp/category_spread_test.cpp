#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "tree/growers/node_toolkit.h"
#include "tree/splits/category_order.h"
#include "tree/splits/category_spread.h"

namespace quorvel {
namespace {

// Unit-hessian rows of `levels` categories of `rows` rows each: gradient effect[c] + noise of sd
// `noise_sd`, moments taken against their pooled mean.
std::vector<LevelMoments> levels_of(std::size_t levels, std::size_t rows, double effect_sd, double noise_sd,
                                    std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> z(0.0, 1.0);
  std::vector<std::vector<double>> g(levels);
  double total = 0.0;
  for (auto& level : g) {
    const double effect = effect_sd * z(rng);
    for (std::size_t r = 0; r < rows; ++r) level.push_back(effect + noise_sd * z(rng)), total += level.back();
  }
  const double m = total / static_cast<double>(levels * rows);
  std::vector<LevelMoments> out(levels);
  for (std::size_t c = 0; c < levels; ++c)
    for (const double gi : g[c]) {
      const double e = gi - m;
      out[c].e += e, out[c].h += 1.0, out[c].e2 += e * e, out[c].e4 += e * e * e * e, out[c].h2 += 1.0;
    }
  return out;
}

TEST(CategorySpread, PairsOfTwoRowsReadAnEffectAndTheNoise) {
  // 2,000 levels of two rows: the pairs alone tell an effect of sd 1 from noise of sd 0.7.
  const LevelSpread s = spread_from_levels(levels_of(2000, 2, 1.0, 0.7, 1));
  EXPECT_TRUE(s.read);
  EXPECT_NEAR(s.tau2, 1.0, 0.2);
  EXPECT_NEAR(s.noise, 0.49, 0.05);
}

TEST(CategorySpread, NoEffectReadsNoSpreadOnAnySeed) {
  // Only a spread beyond kSpreadZ standard errors counts: a column of no effect, searched in many
  // nodes, reads none in any of them.
  for (std::uint64_t seed = 0; seed < 200; ++seed) {
    const LevelSpread s = spread_from_levels(levels_of(40, 3, 0.0, 1.0, seed));
    EXPECT_EQ(s.tau2, 0.0) << seed;
  }
}

TEST(CategorySpread, LevelsOfOneRowShowNothing) {
  const LevelSpread s = spread_from_levels(levels_of(500, 1, 1.0, 0.5, 3));
  EXPECT_FALSE(s.read);
  EXPECT_EQ(s.tau2, 0.0);
}

TEST(CategorySpread, NoiseIsReadUnderAnyHessian) {
  // Rows of hessian 0.25 whose gradients carry noise of variance noise * h, as "binary" rows do at
  // p = 0.5: the noise per unit of hessian is read at its value, not at the 0 a reading fit only
  // for unit hessians gave (every thin level then took its raw mean).
  std::mt19937_64 rng(5);
  std::normal_distribution<double> z(0.0, 1.0);
  const double h = 0.25, noise = 1.0;
  std::vector<LevelMoments> levels(3000);
  for (LevelMoments& l : levels) {
    const double effect = 0.8 * z(rng);
    for (int r = 0; r < 2; ++r) {
      const double e = h * effect + std::sqrt(noise * h) * z(rng);
      l.e += e, l.h += h, l.e2 += e * e, l.e4 += e * e * e * e, l.h2 += h * h;
    }
  }
  const LevelSpread s = spread_from_levels(levels);
  EXPECT_NEAR(s.noise, noise, 0.1 * noise);
}

// A column of `levels` levels of `rows` unit-hessian rows each, fitted level by level: each round
// moves a level's score by -eta times its anchored step, as a tree cutting every level apart would.
// Returns the levels' scores and their raw label means.
struct AnchoredFit {
  std::vector<double> score, raw;
};
AnchoredFit fit_anchored(std::size_t levels, double rows, double eta, std::size_t rounds) {
  std::mt19937_64 rng(9);
  std::normal_distribution<double> z(0.0, 1.0);
  AnchoredFit fit;
  for (std::size_t c = 0; c < levels; ++c) fit.raw.push_back(z(rng) + z(rng) / std::sqrt(rows));
  fit.score.assign(levels, 0.0);
  LevelAnchors a;
  a.prior = {1.0};
  a.tracked = {std::vector<std::uint8_t>(levels, 1)};
  a.rows = {std::vector<double>(levels, rows)};
  a.own = {std::vector<double>(levels, 0.0)};
  std::vector<double> g(levels), h(levels, rows);
  for (std::size_t r = 0; r < rounds; ++r) {
    for (std::size_t c = 0; c < levels; ++c) {
      g[c] = rows * (fit.score[c] - fit.raw[c]);  // squared error's gradient over the level's rows
      a.own[0][c] = rows * fit.score[c];           // its rows' contributions so far
    }
    const AnchoredColumn col = anchored_steps(a, 0, 1.0, g, h);
    for (std::size_t c = 0; c < levels; ++c) fit.score[c] -= eta * col.step[c];
  }
  return fit;
}

TEST(CategorySpread, AnchoredStepsStopAtTheCredibleValueAtAnyLearningRate) {
  // Spread 1 and noise 1: a level of 5 rows is worth 5 / 6 of its raw mean. Read in-sample, the
  // pairs stopped such a fit at 0.59 of it under a learning rate below 1.
  for (const double eta : {0.1, 0.3, 1.0}) {
    const AnchoredFit fit = fit_anchored(2000, 5.0, eta, 400);
    double slope_num = 0.0, slope_den = 0.0, mean_raw = 0.0;
    for (std::size_t c = 0; c < fit.raw.size(); ++c) mean_raw += fit.raw[c] / static_cast<double>(fit.raw.size());
    for (std::size_t c = 0; c < fit.raw.size(); ++c) {
      slope_num += (fit.score[c]) * (fit.raw[c] - mean_raw);
      slope_den += (fit.raw[c] - mean_raw) * (fit.raw[c] - mean_raw);
    }
    EXPECT_NEAR(slope_num / slope_den, 5.0 / 6.0, 0.03) << eta;
  }
}

TEST(CategorySpread, ALevelMovedPastItsCredibleValueIsSettled) {
  // Levels of 4 rows, spread 1 and noise 1 (credible share 4 / 5): two fitted all the way to their
  // raw means take no further step; two untouched take their credible share of it.
  LevelAnchors a;
  a.prior = {1.0};
  a.tracked = {{1, 1, 1, 1}};
  a.rows = {{4.0, 4.0, 4.0, 4.0}};
  const std::vector<double> raw = {2.0, -2.0, 1.0, -1.0}, score = {2.0, -2.0, 0.0, 0.0};
  a.own = {{0.0, 0.0, 0.0, 0.0}};
  std::vector<double> g(4), h(4, 4.0);
  for (std::size_t c = 0; c < 4; ++c) g[c] = 4.0 * (score[c] - raw[c]), a.own[0][c] = 4.0 * score[c];
  const AnchoredColumn col = anchored_steps(a, 0, 1.0, g, h);
  EXPECT_EQ(col.step[0], 0.0);
  EXPECT_EQ(col.step[1], 0.0);
  EXPECT_NEAR(col.step[2], -0.8, 1e-12);  // a step of -0.8 on the gradient: the score goes up by 0.8
  EXPECT_NEAR(col.step[3], 0.8, 1e-12);
  EXPECT_TRUE(col.holds(2, 4.0));
  EXPECT_FALSE(col.holds(2, 2.0));  // half the level's rows: the node's own reading stands
}

}  // namespace
TEST(CategorySpread, AnchoredStepsAreTakenAtTheRootAndBelowCutsOnTheirOwnColumnOnly) {
  // Columns 2 and 3 anchored. A node below a cut on another column may hold every row of a level
  // of one row, but it reads its share of the column itself: no column's steps there.
  std::vector<AnchoredColumn> anchors(4);
  anchors[2].step = anchors[3].step = {0.5};
  anchors[2].hess = anchors[3].hess = {1.0};
  CategoryRule rule;
  rule.anchors = anchors;
  const auto steps_at = [&](const GrowNode& node) {
    CategoryRule at = rule;
    at.anchored_column = node.anchored_column;
    return std::vector<bool>{at.anchor(2) != nullptr, at.anchor(3) != nullptr};
  };
  const GrowNode root;
  const GrowNode own = child_node(root, {0, 4}, 1, {}, 2);
  const GrowNode own_again = child_node(own, {0, 2}, 3, {}, 2);
  const GrowNode other = child_node(own, {2, 4}, 4, {}, 0);
  const GrowNode other_first = child_node(root, {4, 8}, 2, {}, 0);
  const GrowNode then_own = child_node(other_first, {4, 6}, 5, {}, 2);
  EXPECT_EQ(steps_at(root), (std::vector<bool>{true, true}));
  EXPECT_EQ(steps_at(own), (std::vector<bool>{true, false}));
  EXPECT_EQ(steps_at(own_again), (std::vector<bool>{true, false}));
  EXPECT_EQ(steps_at(other), (std::vector<bool>{false, false}));
  EXPECT_EQ(steps_at(other_first), (std::vector<bool>{false, false}));
  EXPECT_EQ(steps_at(then_own), (std::vector<bool>{false, false}));
  // The random cuts of extra_trees read the same rule.
  EXPECT_EQ(node_anchor(anchors, own.anchored_column, 2), &anchors[2]);
  EXPECT_EQ(node_anchor(anchors, own.anchored_column, 3), nullptr);
}

namespace {

// The mean a new level of column 0 is expected at: the followed levels' means, each weighed by its
// credibility h / (h + lambda).
double expected_level_mean(const LevelAnchors& a, const std::vector<double>& g, const std::vector<double>& h,
                           double lambda) {
  double zm = 0.0, z = 0.0;
  for (std::size_t c = 0; c < g.size(); ++c)
    if (a.tracked[0][c] != kNotFollowed) {
      const double w = h[c] / (h[c] + lambda);
      zm += w * g[c] / h[c];
      z += w;
    }
  return zm / z;
}

}  // namespace

TEST(CategorySpread, AnchoredStepsMeasureALevelFromWhereANewLevelIsExpected) {
  // One heavy level of mean 1 beside five thin ones near -1 (lambda 2). Its rows dominate the pooled
  // mean, which left it a step of about 0.02; a new level is expected nearer the thin ones.
  LevelAnchors a;
  a.prior = {0.5};
  const double noise = 1.0, lambda = noise / a.prior[0];
  a.tracked = {{kFollowedFull, kFollowedThin, kFollowedThin, kFollowedThin, kFollowedThin, kFollowedThin}};
  const std::vector<double> mean = {1.0, -0.8, -1.2, -1.0, -0.9, -1.1};
  const std::vector<double> h = {1000.0, 2.0, 2.0, 2.0, 2.0, 2.0};
  a.rows = {h};
  a.own = {{0.0, 0.4, -0.2, 0.0, 0.2, 0.1}};
  std::vector<double> g(h.size());
  for (std::size_t c = 0; c < g.size(); ++c) g[c] = mean[c] * h[c];
  const AnchoredColumn col = anchored_steps(a, 0, noise, g, h);
  ASSERT_EQ(col.step.size(), h.size());

  const double m = expected_level_mean(a, g, h, lambda);
  double d = 0.0, n = 0.0;
  for (std::size_t c = 1; c < h.size(); ++c) d += a.own[0][c], n += a.rows[0][c];
  EXPECT_NEAR(col.step[0], (g[0] - m * h[0]) / (h[0] + lambda), 1e-12);
  for (std::size_t c = 1; c < h.size(); ++c) {
    const double e = g[c] - m * h[c];
    EXPECT_NEAR(col.step[c], (e + lambda * (a.own[0][c] / a.rows[0][c] - d / n)) / (h[c] + lambda), 1e-12) << c;
    EXPECT_LT(col.step[c], 0.0) << c;  // below the expected mean, and not settled
  }
  // The heavy level steps by most of its gap to the thin levels, not the ~0 the pooled mean gave.
  EXPECT_GT(col.step[0], 1.0);
}

TEST(CategorySpread, AFullyFollowedLevelStepsByItsExcessWhateverItsRowsHold) {
  // Level 0 is followed but never walked: its step is E / (H + lambda) however far `own` says the
  // fit has moved it. Level 5 is not followed: no step, and its mean of 30 no part of the reference.
  LevelAnchors a;
  a.prior = {0.5};
  const double noise = 1.0, lambda = noise / a.prior[0];
  a.tracked = {{kFollowedFull, kFollowedThin, kFollowedThin, kFollowedThin, kFollowedThin, kNotFollowed}};
  const std::vector<double> mean = {1.0, -0.4, 0.1, -0.2, 0.3, 30.0};
  const std::vector<double> h = {40.0, 3.0, 3.0, 3.0, 3.0, 20.0};
  a.rows = {h};
  a.own = {{0.0, 0.3, -0.6, 0.0, 0.9, 0.0}};
  std::vector<double> g(h.size());
  for (std::size_t c = 0; c < g.size(); ++c) g[c] = mean[c] * h[c];
  const AnchoredColumn col = anchored_steps(a, 0, noise, g, h);
  ASSERT_EQ(col.step.size(), h.size());

  const double m = expected_level_mean(a, g, h, lambda);
  EXPECT_NEAR(col.step[0], (g[0] - m * h[0]) / (h[0] + lambda), 1e-12);
  EXPECT_GT(col.step[0], 0.0);
  EXPECT_EQ(col.step[5], 0.0);
  EXPECT_EQ(col.hess[5], 0.0);

  // Contributions that would settle a walked level (moved 250 below its rows' mean) change no
  // step: neither level 0's nor, through the walked levels' mean contribution, the thin ones'.
  LevelAnchors moved = a;
  moved.own[0][0] = -250.0 * h[0];
  const AnchoredColumn again = anchored_steps(moved, 0, noise, g, h);
  ASSERT_EQ(again.step.size(), h.size());
  for (std::size_t c = 0; c < h.size(); ++c) EXPECT_EQ(again.step[c], col.step[c]) << c;
}

}  // namespace
