#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "model/feature_masks.h"
#include "model/sampling.h"

namespace quorvel {

TEST(SampleRows, CountsAndDrawOrder) {
  struct Case { double rate; bool repl; std::size_t n; std::size_t want; };
  const Case cases[] = {
      {1.0, false, 7, 7}, {2.0, false, 7, 7}, {0.5, false, 7, 3}, {0.0, false, 7, 0},
      {-1.0, false, 7, 0}, {std::numeric_limits<double>::quiet_NaN(), false, 7, 0},
      {1.0, true, 7, 7},  {0.5, true, 7, 3},  {0.3, true, 0, 0},
  };
  for (const auto& c : cases) {
    ChaChaRng rng(1);
    const auto s = sample_rows(c.rate, c.repl, rng, c.n);
    EXPECT_EQ(s.size(), c.want) << c.rate << " " << c.repl;
    for (const auto v : s) EXPECT_LT(v, c.n);
  }
  // Without replacement and k >= n: rows in order and no draw.
  ChaChaRng a(2), b(2);
  EXPECT_EQ(sample_rows(1.0, false, a, 4), (RowIds{0, 1, 2, 3}));
  EXPECT_EQ(a.next_u32(), b.next_u32());
  // k < n without replacement: forward partial Fisher-Yates over 0..n-1.
  ChaChaRng c(3), ref(3);
  const auto s = sample_rows(0.4, false, c, 10);
  RowIds ids(10);
  std::iota(ids.begin(), ids.end(), 0u);
  for (std::size_t i = 0; i < 4; ++i) std::swap(ids[i], ids[ref.uniform(i, 10)]);
  EXPECT_EQ(s, RowIds(ids.begin(), ids.begin() + 4));
  // With replacement: uniform draws in draw order.
  ChaChaRng d(4), ref2(4);
  const auto r = sample_rows(1.0, true, d, 5);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(r[i], ref2.uniform(0, 5));
}

TEST(SampleRows, AntitheticWindowsWrapAroundOneShuffle) {
  GroupSampling g;
  g.subsample_rate = 0.5;
  g.antithetic_subtrees = true;
  ChaChaRng rng(9), ref(9);
  const auto groups = sample_rows_for_group(g, rng, 10, 3);
  RowIds perm(10);
  std::iota(perm.begin(), perm.end(), 0u);
  ref.shuffle(std::span<std::uint32_t>(perm));
  ASSERT_EQ(groups.size(), 3u);
  for (std::size_t j = 0; j < 3; ++j) {
    const std::size_t start = 10 * j / 3;
    ASSERT_EQ(groups[j].size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(groups[j][i], perm[(start + i) % 10]);
  }
  g.antithetic_subtrees = false;
  EXPECT_EQ(sample_rows_for_group(g, rng, 10, 1).size(), 1u);
  EXPECT_EQ(sample_rows_for_group(g, rng, 10, 4).size(), 4u);
}

TEST(SampleRows, IndexSubset) {
  const std::vector<std::uint32_t> ids{10, 20, 30, 40};
  ChaChaRng rng(1);
  EXPECT_TRUE(sample_index_subset(false, rng, {}, 0.5).empty());
  EXPECT_EQ(sample_index_subset(false, rng, ids, 1.0), ids);
  EXPECT_EQ(sample_index_subset(false, rng, ids, 0.1).size(), 1u);  // at least one
  const auto half = sample_index_subset(false, rng, ids, 0.5);
  ASSERT_EQ(half.size(), 2u);
  EXPECT_NE(half[0], half[1]);
  EXPECT_EQ(sample_index_subset(true, rng, ids, 3.0).size(), 4u);  // min(k, len)
}

TEST(GradientSampling, TopRowsPlusReweightedRest) {
  std::vector<double> g{0.1, -5.0, 0.2, 3.0, 0.0, 0.05, -0.3, 0.4, 0.01, 2.0};
  std::vector<double> h(10, 1.0);
  const auto g0 = g;
  GradientSampling s;
  s.top_rate = 0.2;
  s.other_rate = 0.3;
  s.mode = "classic";
  ChaChaRng rng(4);
  const auto sample = gradient_based_sample(s, rng, g, h, 0, 10);
  ASSERT_EQ(sample.size(), 5u);
  EXPECT_EQ(sample[0], 1u);  // |-5|
  EXPECT_EQ(sample[1], 3u);  // |3|
  const double w = (1 - 0.2) / 0.3;
  for (std::size_t k = 2; k < 5; ++k) {
    const auto row = sample[k];
    EXPECT_NE(row, 1u);
    EXPECT_NE(row, 3u);
    EXPECT_DOUBLE_EQ(g[row], g0[row] * w);
    EXPECT_DOUBLE_EQ(h[row], w);
  }
  EXPECT_EQ(g[1], -5.0);
}

TEST(GradientSampling, BootstrapWeightsPerListedRow) {
  std::vector<double> g(3, 1.0), h(3, 1.0);
  ChaChaRng rng(6), ref(6);
  apply_bootstrap_weights(2.0, rng, {0, 2, 2}, g, h);
  const double w0 = std::max(0.001, -2.0 * std::log(std::max(ref.next_double(), 1e-300)));
  const double w1 = std::max(0.001, -2.0 * std::log(std::max(ref.next_double(), 1e-300)));
  const double w2 = std::max(0.001, -2.0 * std::log(std::max(ref.next_double(), 1e-300)));
  EXPECT_DOUBLE_EQ(g[0], w0);
  EXPECT_DOUBLE_EQ(h[2], w1 * w2);
  EXPECT_EQ(g[1], 1.0);
}

TEST(FeatureMasks, ColumnSamplingCounts) {
  struct Case { double c; std::size_t n, ones; };
  const Case cases[] = {{0.25, 10, 2}, {0.01, 10, 1}, {1.0, 10, 10}, {0.5, 0, 0}, {0.5, 3, 1}};
  for (const auto& c : cases) {
    MaskSettings s;
    s.colsample_bytree = c.c;
    ChaChaRng rng(1);
    const auto m = column_sample_mask(s, rng, c.n);
    ASSERT_EQ(m.size(), c.n);
    EXPECT_EQ(static_cast<std::size_t>(std::count(m.begin(), m.end(), 1)), c.ones) << c.c;
  }
  MaskSettings all;
  ChaChaRng a(5), b(5);
  (void)column_sample_mask(all, a, 10);
  EXPECT_EQ(a.next_u32(), b.next_u32());  // no draw at colsample 1
}

TEST(FeatureMasks, ViewGroupsRotatePerTree) {
  MaskSettings s;
  s.feature_view_groups = {0, 1, 1, 2, 2};
  ChaChaRng rng(1);
  EXPECT_EQ(build_tree_feature_mask(s, rng, 5, 0, 0), (FeatureMaskBytes{1, 1, 1, 0, 0}));
  EXPECT_EQ(build_tree_feature_mask(s, rng, 5, 1, 0), (FeatureMaskBytes{1, 0, 0, 1, 1}));
  EXPECT_EQ(build_tree_feature_mask(s, rng, 5, 2, 0), (FeatureMaskBytes{1, 1, 1, 0, 0}));
  s.colsample_bytree = 0.3;  // k = 1 of 3 candidates; the other kind is then forced in
  for (std::size_t r = 0; r < 20; ++r) {
    const auto m = build_tree_feature_mask(s, rng, 5, r, 0);
    EXPECT_EQ(m[0], 1);
    EXPECT_EQ(std::count(m.begin(), m.end(), 1), 2);
  }
  s.feature_view_groups = {0, 0, 0, 0, 0};
  s.colsample_bytree = 1.0;
  EXPECT_EQ(build_tree_feature_mask(s, rng, 5, 0, 0), FeatureMaskBytes(5, 1));
}

TEST(FeatureMasks, DominantFeatureRule) {
  using P = std::vector<std::pair<std::uint64_t, double>>;
  EXPECT_EQ(find_dominant_feature(0, P{{0, 5.0}, {1, 1.0}, {2, 1.0}}, false, 0), 0u);
  P many{{0, 1.5}, {1, 1.0}};
  for (std::uint64_t i = 2; i < 20; ++i) many.emplace_back(i, 0.1);
  EXPECT_EQ(find_dominant_feature(0, many, false, 0), 0u);
  EXPECT_FALSE(find_dominant_feature(0, P{{0, 1.0}, {1, 0.99}}, false, 0));
  EXPECT_EQ(find_dominant_feature(0, P{{3, 0.5}}, false, 0), 3u);
  EXPECT_FALSE(find_dominant_feature(1.0, P{{3, 0.5}}, false, 0));
  EXPECT_EQ(find_dominant_feature(0, P{{0, 5.0}, {1, 1.0}}, true, 0), 1u);
  EXPECT_EQ(find_dominant_feature(0, P{{4, 2.0}, {1, 2.0}, {7, 0.1}}, false, 0), std::nullopt);  // ratio 1
}

TEST(FeatureMasks, UsageAverageWeightsRecentTreesMore) {
  const std::uint32_t leaf = 0xFFFFFFFFu, score = 0xFFFFFFFEu;
  const std::vector<std::uint32_t> t0{0, 0, leaf, leaf}, t1{1, leaf, leaf}, t2{0, score, 1, leaf};
  const auto ema = feature_usage_average({&t0, &t1, &t2}, 3, 0.9);
  EXPECT_NEAR(ema[0], 0.081 + 0.1, 1e-12);  // counted once in tree 0
  EXPECT_NEAR(ema[1], 0.09 + 0.1, 1e-12);
  EXPECT_EQ(ema[2], 0.0);
}

TEST(FeatureMasks, TreesPerRound) {
  RoundSizeSettings s;
  EXPECT_EQ(count_trees_per_round(s, 10), 1u);
  s.n_trees_per_round = 0;
  EXPECT_EQ(count_trees_per_round(s, 10), 1u);
  s.cyclic_features = true;
  s.cyclic_max_features_per_round = 3;
  s.adaptive_cyclic_order = true;
  s.cyclic_feature_reuse = true;
  s.cyclic_revisit_trees = 40;
  EXPECT_EQ(count_trees_per_round(s, 10), 19u);
  s.cyclic_max_features_per_round = 12;
  EXPECT_EQ(count_trees_per_round(s, 10), 26u);
  s.cyclic_feature_reuse = false;
  EXPECT_EQ(count_trees_per_round(s, 0), 1u);
}

}  // namespace quorvel
