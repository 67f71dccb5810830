/*
 * Checks the choices made around growing a tree: which rows it samples, how sampled rows are
 * reweighted, which rows are held out or kept for calibration, and which features it may split on.
 * Where draws matter, the tests run two ChaChaRng from one seed. One goes through the function,
 * the other through a hand-written reference, and comparing results or the next word shows whether
 * both took the same draws in the same order. A draw added, dropped or moved in the sampling code
 * therefore fails here even when the sample still looks plausible. The feature tests build small
 * BinnedData tables whose gains can be summed by hand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include <tbb/task_arena.h>

#include "model/loop/feature_masks.h"
#include "model/loop/sampling.h"
#include "platform/failure.h"

namespace quorvel {

TEST(SampleRows, CountsAndDrawOrder) {
  struct Case { double rate; bool repl; std::size_t n; std::size_t want; };
  // The count is rate x n rounded down, so 0.5 of 7 rows gives 3. Without replacement it is capped
  // at n, so rate 2.0 still gives 7, while zero, negative and NaN rates give an empty sample. No
  // rows give an empty sample with replacement too.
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
  // Step i swaps position i with one drawn from i to 9, so the first four places are final after
  // four draws. The reference must take the same bounds in the same order, since each draw depends
  // on the generator's position.
  for (std::size_t i = 0; i < 4; ++i) std::swap(ids[i], ids[ref.uniform(i, 10)]);
  EXPECT_EQ(s, RowIds(ids.begin(), ids.begin() + 4));
  // With replacement: uniform draws in draw order.
  ChaChaRng d(4), ref2(4);
  const auto r = sample_rows(1.0, true, d, 5);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(r[i], ref2.uniform(0, 5));
}

// One shuffle serves the whole group, and each tree reads a window of it that starts a third
// further on. With 10 rows, 3 trees and windows of 5, the starts are 0, 3 and 6.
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
    // The modulo matters for the last window: it starts at 6 and reads positions 6, 7, 8, 9 and
    // then 0.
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
  // 0.1 x 4 rounds down to 0, which is raised to 1 so that a non-empty list yields a non-empty
  // subset.
  EXPECT_EQ(sample_index_subset(false, rng, ids, 0.1).size(), 1u);  // at least one
  const auto half = sample_index_subset(false, rng, ids, 0.5);
  ASSERT_EQ(half.size(), 2u);
  // Drawn without replacement, the two ids must come from different positions. The ids in the list
  // are distinct, so comparing values is enough.
  EXPECT_NE(half[0], half[1]);
  EXPECT_EQ(sample_index_subset(true, rng, ids, 3.0).size(), 4u);  // min(k, len)
}

TEST(GradientSampling, TopRowsPlusReweightedRest) {
  std::vector<double> g{0.1, -5.0, 0.2, 3.0, 0.0, 0.05, -0.3, 0.4, 0.01, 2.0};
  std::vector<double> h(10, 1.0);
  // The sampler rescales g and h in place, so the original gradients must be copied before the
  // call to compare against.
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
    // Hessians start at 1, so a drawn row must hold exactly w. A row scaled twice would hold w
    // squared and fail.
    EXPECT_DOUBLE_EQ(h[row], w);
  }
  EXPECT_EQ(g[1], -5.0);
}

TEST(GradientSampling, BootstrapWeightsPerListedRow) {
  std::vector<double> g(3, 1.0), h(3, 1.0);
  ChaChaRng rng(6), ref(6);
  // Each list entry takes one draw and multiplies both the gradient and the hessian of its row.
  // Row 2 is listed twice and so collects w1 x w2, while row 1 is not listed and keeps its value.
  apply_bootstrap_weights(2.0, rng, {0, 2, 2}, g, h);
  // The inner floor of 1e-300 keeps the logarithm finite when the draw is 0. The outer floor of
  // 0.001 keeps the weight above zero when the draw is close to 1.
  const double w0 = std::max(0.001, -2.0 * std::log(std::max(ref.next_double(), 1e-300)));
  const double w1 = std::max(0.001, -2.0 * std::log(std::max(ref.next_double(), 1e-300)));
  const double w2 = std::max(0.001, -2.0 * std::log(std::max(ref.next_double(), 1e-300)));
  EXPECT_DOUBLE_EQ(g[0], w0);
  EXPECT_DOUBLE_EQ(h[2], w1 * w2);
  EXPECT_EQ(g[1], 1.0);
}

TEST(FeatureMasks, ColumnSamplingCounts) {
  struct Case { double c; std::size_t n, ones; };
  // The number of kept columns is rounded down but is at least one when there are columns: 0.25 of
  // 10 gives 2, 0.01 of 10 gives 1 and 0.5 of 3 gives 1. Zero columns give an empty mask.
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
  // Columns of group 0 are in every tree's mask, while groups 1 and 2 take turns: trees 0 and 2
  // see group 1 and tree 1 sees group 2.
  s.feature_view_groups = {0, 1, 1, 2, 2};
  ChaChaRng rng(1);
  EXPECT_EQ(build_tree_feature_mask(s, rng, 5, 0, 0), (FeatureMaskBytes{1, 1, 1, 0, 0}));
  EXPECT_EQ(build_tree_feature_mask(s, rng, 5, 1, 0), (FeatureMaskBytes{1, 0, 0, 1, 1}));
  EXPECT_EQ(build_tree_feature_mask(s, rng, 5, 2, 0), (FeatureMaskBytes{1, 1, 1, 0, 0}));
  s.colsample_bytree = 0.3;  // k = 1 of 3 candidates; the other kind is then forced in
  for (std::size_t r = 0; r < 20; ++r) {
    const auto m = build_tree_feature_mask(s, rng, 5, r, 0);
    EXPECT_EQ(m[0], 1);
    // One column is sampled from column 0 and the two of the current view. If it is column 0, a
    // view column is added, and if it is a view column, column 0 is added, so the mask holds two
    // either way.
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
  // Eighteen small scores join the list, and a leader at 1.5 times the runner-up still counts as
  // dominant. A lead of 1.0 over 0.99, checked next, does not.
  for (std::uint64_t i = 2; i < 20; ++i) many.emplace_back(i, 0.1);
  EXPECT_EQ(find_dominant_feature(0, many, false, 0), 0u);
  EXPECT_FALSE(find_dominant_feature(0, P{{0, 1.0}, {1, 0.99}}, false, 0));
  EXPECT_EQ(find_dominant_feature(0, P{{3, 0.5}}, false, 0), 3u);
  EXPECT_FALSE(find_dominant_feature(1.0, P{{3, 0.5}}, false, 0));
  // Feature 0 has by far the best score, but the last two arguments leave it out of the contest,
  // so feature 1 wins as the sole candidate.
  EXPECT_EQ(find_dominant_feature(0, P{{0, 5.0}, {1, 1.0}}, true, 0), 1u);
  EXPECT_EQ(find_dominant_feature(0, P{{4, 2.0}, {1, 2.0}, {7, 0.1}}, false, 0), std::nullopt);  // ratio 1
}

TEST(FeatureMasks, UsageAverageWeightsRecentTreesMore) {
  // Both markers lie far beyond the 3 features, so nodes carrying them must be skipped rather than
  // used as an index into the averages.
  const std::uint32_t leaf = 0xFFFFFFFFu, score = 0xFFFFFFFEu;
  const std::vector<std::uint32_t> t0{0, 0, leaf, leaf}, t1{1, leaf, leaf}, t2{0, score, 1, leaf};
  const auto ema = feature_usage_average({&t0, &t1, &t2}, 3, 0.9);
  // Each tree multiplies the average by 0.9 and adds 0.1 if it uses the feature. Feature 0 goes
  // 0.1, 0.09, 0.081 + 0.1 over the three trees. Feature 1 misses the first tree and ends at 0.09
  // + 0.1.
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
  // 19 is the 3 features of the round plus 16 further trees, although 40 revisit trees are set.
  // With 12 features asked for, the count is held to the 10 that exist, and the same 16 give 26.
  EXPECT_EQ(count_trees_per_round(s, 10), 19u);
  s.cyclic_max_features_per_round = 12;
  EXPECT_EQ(count_trees_per_round(s, 10), 26u);
  s.cyclic_feature_reuse = false;
  EXPECT_EQ(count_trees_per_round(s, 0), 1u);
}

}  // namespace quorvel

#include "tree/binning/binned_data.h"

namespace quorvel {
namespace {

BinnedData one_feature(std::vector<std::uint16_t> codes) {
  BinnedData d;
  // The row count is read before the codes are moved out; in the other order it would be taken
  // from a moved-from vector.
  d.n_rows = codes.size();
  d.n_features = 1;
  d.bin_indices = std::move(codes);
  return d;
}

}  // namespace

TEST(FeatureSignal, GainOverBinsAgainstHandSums) {
  // Bins: 0 -> g {1, 1}, 1 -> g {-2}, missing skipped. Unit hessians, lambda 1.
  const BinnedData d = one_feature({0, 0, 1, 0xFFFF});
  const std::vector<double> g{1, 1, -2, 50}, h{1, 1, 1, 1};
  // Each bin adds G squared / (H + lambda), and the same term for all counted rows is subtracted.
  // Bin 0 gives 4 / 3, bin 1 gives 4 / 2 and the whole gives 0 / 4, about 3.33 in all. The
  // gradient of 50 on the missing row would change this sum if it were counted.
  const double want = 4.0 / 3.0 + 4.0 / 2.0 - 0.0 / 4.0;
  EXPECT_NEAR(score_feature_signal(0.0, d, 0, g, h, 1.0), want, 1e-12);
  EXPECT_EQ(score_feature_signal(0.0, d, 1, g, h, 1.0), 0.0);                     // beyond the features
  EXPECT_EQ(score_feature_signal(0.0, one_feature({3, 3, 3}), 0, g, h, 1.0), 0.0);  // gain not positive
  // Codes above 4096 are ignored.
  EXPECT_EQ(score_feature_signal(0.0, one_feature({5000, 0, 0}), 0, {9, 1, 1}, {1, 1, 1}, 1.0), 0.0);
  // Fewer than 64 rows: no stability discount whatever the pessimism.
  EXPECT_NEAR(score_feature_signal(0.5, d, 0, g, h, 1.0), want, 1e-12);
}

// Code 0 always has gradient -1 and code 1 has +1, so the plain gain is large: 2 x 10000 / 101,
// about 198. With 200 rows the data is past the 64-row limit below which pessimism has no effect.
// The check allows equality, so it fixes the direction of the discount and not its size.
TEST(FeatureSignal, PessimismDiscountsUnstableGains) {
  std::vector<std::uint16_t> codes(200);
  std::vector<double> g(200), h(200, 1.0);
  for (std::size_t i = 0; i < 200; ++i) {
    codes[i] = static_cast<std::uint16_t>(i % 2);
    g[i] = i % 2 ? 1.0 : -1.0;
  }
  const BinnedData d = one_feature(codes);
  const double plain = score_feature_signal(0.0, d, 0, g, h, 1.0);
  const double pessimistic = score_feature_signal(0.3, d, 0, g, h, 1.0);
  EXPECT_GT(plain, 0.0);
  EXPECT_LE(pessimistic, plain);
  const auto dom = pick_dominant_feature(0.0, 0.0, d, g, h, 1.0, false, 0);
  ASSERT_TRUE(dom.has_value());
  EXPECT_EQ(*dom, 0u);
  // Leaving out the table's one feature leaves no candidate, so the answer is empty rather than
  // feature 0.
  EXPECT_FALSE(pick_dominant_feature(0.0, 0.0, d, g, h, 1.0, true, 0).has_value());
}

}  // namespace quorvel

#include "model/loop/row_roles.h"

namespace quorvel {

TEST(RowRoles, HonestSplits) {
  RowIds sample(101);
  std::iota(sample.begin(), sample.end(), 0u);
  struct Case { double fraction, subsample; std::size_t fit, held; };
  // Fractions 0.05 and 0.95 would leave about 5 of the 101 rows on the smaller side, but that side
  // gets 10. A fraction of 0 at subsample rate 1.0 also holds out 10, because no rows are left
  // unsampled to use instead.
  const Case cases[] = {{0.5, 1.0, 50, 51}, {0.05, 1.0, 91, 10}, {0.95, 1.0, 10, 91}, {0.0, 1.0, 91, 10}};
  for (const auto& c : cases) {
    RowRoleSettings s;
    s.honest = true;
    s.honest_fraction = c.fraction;
    s.subsample_rate = c.subsample;
    ChaChaRng rng(1);
    const auto roles = split_row_roles(s, sample, 101, rng);
    EXPECT_EQ(roles.fit.size(), c.fit) << c.fraction;
    EXPECT_EQ(roles.held_out.size(), c.held) << c.fraction;
    RowIds all = roles.fit;
    all.insert(all.end(), roles.held_out.begin(), roles.held_out.end());
    // The two lists need not be in row order, so they are sorted together. Equality with the
    // sample then proves that no row is lost, repeated or given both roles.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, sample);
  }
  // Out-of-bag: the rows not sampled, ascending, and no draw.
  RowRoleSettings oob;
  oob.honest = true;
  oob.honest_fraction = 0.0;
  oob.subsample_rate = 0.8;
  ChaChaRng a(2), b(2);
  const auto roles = split_row_roles(oob, {4, 1, 3}, 6, a);
  // The fit list keeps the sample in its given order, unsorted, while the held-out rows come out
  // ascending.
  EXPECT_EQ(roles.fit, (RowIds{4, 1, 3}));
  EXPECT_EQ(roles.held_out, (RowIds{0, 2, 5}));
  EXPECT_EQ(a.next_u32(), b.next_u32());
}

TEST(RowRoles, ArbitratedHoldAndCalibration) {
  RowIds sample(40);
  std::iota(sample.begin(), sample.end(), 0u);
  RowRoleSettings s;
  s.arbitrate = true;
  s.holdout_fraction = 0.1;
  ChaChaRng rng(3);
  const auto roles = split_row_roles(s, sample, 40, rng);
  EXPECT_TRUE(roles.arbitrated);
  EXPECT_EQ(roles.held_out.size(), 8u);  // round(4) raised to 8
  RowIds big(2000);
  std::iota(big.begin(), big.end(), 0u);
  RowRoleSettings cal;
  cal.calibration = true;
  cal.seed = 7;
  cal.round = 3;
  ChaChaRng r2(1);
  const auto c1 = split_row_roles(cal, big, 2000, r2);
  EXPECT_NEAR(static_cast<double>(c1.calibration.size()) / 2000.0, 0.25, 0.04);
  EXPECT_EQ(c1.fit.size() + c1.calibration.size(), 2000u);
  // Membership is a hash of seed, round and row, taken modulo 4, so about a quarter of the rows
  // land here. The unsigned product wraps, which is well defined.
  for (const auto row : c1.calibration) EXPECT_EQ(splitmix64_mix(7 + 3 * 0x9e3779b97f4a7c15ULL + row) % 4, 0u);
  // The generator is passed on from the first call without reseeding, yet the rows must be the
  // same, since they depend on seed and round and not on its position.
  const auto c2 = split_row_roles(cal, big, 2000, r2);
  EXPECT_EQ(c1.calibration, c2.calibration);
  // Too few calibration rows: all rows fit.
  cal.expert_min_cal = 1000;
  const auto c3 = split_row_roles(cal, big, 2000, r2);
  EXPECT_TRUE(c3.calibration.empty());
  EXPECT_EQ(c3.fit, big);
}

// Roles reused from tree to tree make the next shuffle ahead, as a task of their own; each
// tree's lists and the generator after them must be those of roles drawn afresh, whatever is
// drawn between trees, the sample and the hold (a change of either must not take a stale one).
TEST(RowRoles, ShufflesMadeAheadAreTheOnesDrawn) {
  // The second sample holds rows 1 to n - 1, so switching to it changes both the length and the
  // contents.
  const std::size_t n = 70000;
  RowIds all(n), fewer(n - 1);
  std::iota(all.begin(), all.end(), 0u);
  std::iota(fewer.begin(), fewer.end(), 1u);
  struct Tree {
    std::size_t drawn_between;
    double fraction;
    const RowIds* sample;
  };
  const Tree trees[] = {{0, 0.3, &all},  {2, 0.3, &all},  {2, 0.3, &all}, {2, 0.3, &all}, {5, 0.3, &all},
                        {5, 0.3, &all},  {5, 0.2, &all},  {5, 0.2, &all}, {5, 0.2, &fewer}, {5, 0.2, &all},
                        {0, 0.2, &all},  {0, 0.2, &all}};
  // Four slots let a shuffle started as a task overlap the calling thread, so the test also covers
  // a result that is still being made when the next tree asks for it.
  tbb::task_arena arena(4);
  arena.execute([&] {
    RowRoleSettings s;
    s.arbitrate = true;
    ChaChaRng rng(9), ref(9);
    RowRoles reused;
    for (std::size_t t = 0; t < std::size(trees); ++t) {
      for (std::size_t i = 0; i < trees[t].drawn_between; ++i) EXPECT_EQ(rng.next_u32(), ref.next_u32());
      s.holdout_fraction = trees[t].fraction;
      // The same RowRoles object must be passed for every tree, because it carries the shuffle
      // made ahead. The fresh roles below come from a new object each time and so have nothing to
      // reuse.
      split_row_roles_into(reused, s, *trees[t].sample, n, rng);
      const RowRoles fresh = split_row_roles(s, *trees[t].sample, n, ref);
      EXPECT_EQ(reused.fit, fresh.fit) << t;
      EXPECT_EQ(reused.held_out, fresh.held_out) << t;
      // Making a shuffle early must not show in the caller's generator: after each tree it stands
      // exactly where a direct draw leaves it.
      EXPECT_EQ(rng.position(), ref.position()) << t;
    }
    EXPECT_EQ(rng.next_u64(), ref.next_u64());
    // Made ahead from the second tree on, and missed at each change (the words between trees
    // twice, the hold, the sample): the other six were taken.
    EXPECT_EQ(reused.ahead.misses, 4u);
  });
}

TEST(RowRoles, AutomaticHoldoutFraction) {
  // 2 categorical features with 40 levels each and 6 numeric features, 300 sampled rows.
  std::vector<bool> cat{true, true, false, false, false, false, false, false};
  // The level count can come just from the length of each list, 40 here, as the edge values are
  // all 0.
  std::vector<std::vector<double>> edges(8, std::vector<double>(40, 0.0));
  EXPECT_EQ(automatic_holdout_fraction(cat, edges, 8, 300), 0.3);
  // The documented score of this case is about 0.804.
  const double score = 0.52 * std::log(81.0) / std::log(301.0) + 0.28 * std::sqrt(41.0 / 300.0) + 0.18 + 0.12;
  EXPECT_NEAR(score, 0.804, 0.001);
  EXPECT_EQ(automatic_holdout_fraction({false, false}, edges, 2, 300), 0.0);
  std::vector<bool> one{true, false, false};
  EXPECT_EQ(automatic_holdout_fraction(one, edges, 3, 300), 0.0);  // fewer than 8 features and one categorical
}

}  // namespace quorvel

namespace quorvel {
namespace {

// Three features of 8 codes each over 400 rows; the gradient is an XOR of features 0 and 1.
BinnedData xor_data(std::vector<double>& g, std::vector<double>& h) {
  BinnedData d;
  d.n_rows = 400;
  d.n_features = 3;
  d.bin_edges.assign(3, std::vector<double>(8, 0.0));
  d.is_categorical.assign(3, false);
  d.bin_indices.resize(1200);
  g.resize(400);
  h.assign(400, 1.0);
  for (std::size_t i = 0; i < 400; ++i) {
    const std::uint16_t a = static_cast<std::uint16_t>(i % 8), b = static_cast<std::uint16_t>((i / 8) % 8),
                        c = static_cast<std::uint16_t>((i * 7 + 3) % 8);
    // Codes are stored column by column, so feature f of row i sits at f x 400 + i.
    d.bin_indices[i] = a;
    d.bin_indices[400 + i] = b;
    d.bin_indices[800 + i] = c;
    // Features 0 and 1 say almost nothing alone: each bin of feature 0 sums to -2 or +2 over 50
    // rows, and each bin of feature 1 to 0. Together they determine the gradient.
    g[i] = ((a < 4) != (b < 4)) ? 1.0 : -1.0;
  }
  return d;
}

}  // namespace

TEST(Cyclic, PartnerIsTheInteractingFeature) {
  std::vector<double> g, h;
  const BinnedData d = xor_data(g, h);
  EXPECT_EQ(cyclic_partner_check(d, 0, g, h, 1.0, 0.0, 0.0, 8), 1u);
  // Feature 2 equals (3 - a) mod 8, so it is below 4 exactly when feature 0 is. Feature 1
  // therefore pairs equally well with either, and the expected 0 settles the tie.
  EXPECT_EQ(cyclic_partner_check(d, 1, g, h, 1.0, 0.0, 0.0, 8), 0u);
  EXPECT_FALSE(cyclic_partner_check(d, 3, g, h, 1.0, 0.0, 0.0, 8));
  BinnedData cat = d;
  cat.is_categorical[1] = true;
  // Once feature 1 is categorical it may not be the partner; another feature or no partner would
  // both pass.
  EXPECT_NE(cyclic_partner_check(cat, 0, g, h, 1.0, 0.0, 0.0, 8), std::optional<std::uint64_t>(1));
}

TEST(Cyclic, RotatingAndAdaptiveChoices) {
  std::vector<double> g, h;
  const BinnedData d = xor_data(g, h);
  CyclicSettings plain;
  CyclicChooser rotate(plain, d, 3, g, h, 1.0);
  for (std::size_t m = 0; m < 2; ++m) {
    // In round 1 with 2 trees per round, tree 0 takes feature 2 and tree 1 wraps to (1 + 2) mod 3
    // = 0.
    const auto c = rotate.choose(m, 1, 2);  // f = (m + 2 x 1) mod 3
    ASSERT_TRUE(c);
    FeatureMaskBytes want(3, 0);
    want[(m + 2) % 3] = 1;
    EXPECT_EQ(c->mask, want);
    EXPECT_FALSE(c->anchor);
  }
  // Adaptive order takes queued features by signal, each once.
  CyclicSettings adaptive;
  adaptive.adaptive_order = true;
  CyclicChooser queue(adaptive, d, 3, g, h, 1.0);
  std::vector<std::size_t> order;
  for (std::size_t m = 0; m < 3; ++m) {
    const auto c = queue.choose(m, 0, 3);
    order.push_back(static_cast<std::size_t>(std::find(c->mask.begin(), c->mask.end(), 1) - c->mask.begin()));
  }
  std::vector<double> signal(3);
  for (std::size_t f = 0; f < 3; ++f) signal[f] = score_feature_signal(0.0, d, f, g, h, 1.0);
  // Features 0 and 2 have the same signal, 8 x 4 / 51, and feature 1 has 0. The comparisons
  // therefore allow ties and do not fix which of the two comes first.
  EXPECT_GE(signal[order[0]], signal[order[1]]);
  EXPECT_GE(signal[order[1]], signal[order[2]]);
  std::vector<std::size_t> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::size_t>{0, 1, 2}));
  // Partner features add the partner to the mask and anchor the root on the chosen feature.
  CyclicSettings partner;
  partner.partner_features = true;
  CyclicChooser with_partner(partner, d, 3, g, h, 1.0);
  const auto c = with_partner.choose(0, 0, 3);
  EXPECT_EQ(c->mask, (FeatureMaskBytes{1, 1, 0}));
  EXPECT_EQ(c->anchor, 0u);
}

}  // namespace quorvel

namespace quorvel {

// The one-at-a-time samples of a round equal the samples drawn all at once, and the generator
// ends where drawing them all at once leaves it.
TEST(RowGroupSampler, SameSamplesAndDrawsAsTheWholeGroup) {
  struct Case { double rate; bool bootstrap; bool antithetic; std::size_t n, m; };
  const Case cases[] = {
      {1.0, false, false, 50, 4},  // every row in order, no draw
      {0.5, false, false, 50, 4},  // partial Fisher-Yates per tree
      {1.0, true, false, 50, 3},   // bootstrap, repeated rows
      {0.3, true, false, 50, 5},
      {0.5, false, true, 50, 3},   // antithetic windows of one shuffle
      {0.5, false, false, 50, 1},  // a single-tree round
      {0.5, false, false, 0, 3},   // no rows
  };
  for (const auto& c : cases) {
    const GroupSampling g{c.rate, c.bootstrap, c.antithetic};
    ChaChaRng whole(17), lazy(17);
    const auto want = sample_rows_for_group(g, whole, c.n, c.m);
    RowGroupSampler sampler(g, lazy, c.n, c.m);
    // Compared before the first sample is requested: the constructor must already have advanced
    // the generator past the whole group's draws, so the caller can go on drawing while samples
    // are produced later.
    EXPECT_EQ(lazy.next_u64(), whole.next_u64()) << c.rate << " " << c.bootstrap << " " << c.antithetic;
    RowIds got;
    for (const auto& w : want) {
      // The same vector is passed each time, so every call must replace the previous tree's rows,
      // not append to them.
      sampler.next(got);
      EXPECT_EQ(got, w) << c.rate << " " << c.bootstrap << " " << c.antithetic;
    }
    // A group of m trees yields m samples; asking for one more throws instead of repeating or
    // drawing anew.
    EXPECT_THROW(sampler.next(got), InternalFailure);
  }
}

}  // namespace quorvel
