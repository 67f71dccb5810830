#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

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

}  // namespace
}  // namespace quorvel
