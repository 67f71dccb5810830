#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "test_data.h"
#include "tree/binning/binned_data.h"
#include "tree/binning/binning.h"
#include "tree/decision_tree.h"
#include "tree/growers/grow_leafwise.h"
#include "tree/growers/grow_tree.h"
#include "tree/walks/traversal.h"

namespace quorvel {
namespace {

using Data = testing::GrowData;
using testing::all_rows;

// Two halves split apart by feature 0 at the root. In the left half a hundredth of the rows
// (feature 1 set) carry a large gradient: an uneven split worth about 0.99 per row of the half.
// In the right half feature 2 divides the rows evenly with gradients +-c: an even split worth
// c^2 per row. Feature 3 carries nothing.
Data two_halves(std::uint32_t half, double c) {
  const std::uint32_t n = 2 * half;
  std::vector<double> x(static_cast<std::size_t>(n) * 4);
  Data d;
  d.grad.resize(n);
  d.hess.assign(n, 1.0);
  for (std::uint32_t i = 0; i < n; ++i) {
    const bool right = i >= half;
    const std::uint32_t j = right ? i - half : i;
    const bool rare = !right && j < half / 100;
    const bool even = j % 2 == 1;
    x[i * 4 + 0] = right ? 1.0 : 0.0;
    x[i * 4 + 1] = rare ? 1.0 : 0.0;
    x[i * 4 + 2] = even ? 1.0 : 0.0;
    x[i * 4 + 3] = static_cast<double>(i % 3);
    d.grad[i] = right ? -5.0 + (even ? c : -c) : 5.0 + (rare ? 10.0 : 0.0);
  }
  d.binned = build_binned_data(x.data(), n, 4, 16, {}, 0);
  d.mask.assign(4, 1);
  return d;
}

Data noisy(std::uint32_t n, std::uint64_t seed) {
  auto x = testing::random_matrix(n, 5, seed, 0.1, -10.0, 10.0, {false, false, true}, 12);
  Data d;
  d.binned = build_binned_data(x.values.data(), n, 5, 32, {false, false, true}, 0);
  std::mt19937_64 rng(seed + 1);
  d.grad.resize(n);
  d.hess.resize(n);
  for (std::uint32_t r = 0; r < n; ++r) {
    const double a = std::isnan(x.at(r, 0)) ? 0.0 : x.at(r, 0), b = std::isnan(x.at(r, 1)) ? 0.0 : x.at(r, 1);
    d.grad[r] = std::sin(a) * 3.0 + (b > 1.0 ? 2.0 : -1.0) + static_cast<double>(rng() % 17) / 16.0;
    d.hess[r] = static_cast<double>(1 + rng() % 4) / 4.0;
  }
  d.mask.assign(5, 1);
  return d;
}

DecisionTree grow(const Data& d, const GrowParams& p, std::span<const std::uint32_t> rows,
                  std::span<std::uint32_t> ids = {}) {
  const GrowExtras extras;
  return grow_tree_leafwise(GrowRequest{d.binned, d.grad, d.hess, rows, d.mask, p, extras, ids});
}

std::uint64_t leaf_count(const DecisionTree& t) {
  return static_cast<std::uint64_t>(
      std::count(t.split_features.begin(), t.split_features.end(), kLeafFeature));
}

std::uint64_t depth_of(const DecisionTree& t, std::size_t node = 0) {
  if (t.split_features[node] == kLeafFeature) return 0;
  return 1 + std::max(depth_of(t, t.left_children[node]), depth_of(t, t.right_children[node]));
}

// With room for one split after the root's, the grower spends it on the open leaf worth most:
// the right child when its split gains more (a depth-first order would take the left one first),
// and under "trunk1_balanced" the even split even when the uneven one gains more. Grown through
// the policy table, which sets the balanced priority.
TEST(GrowLeafwise, SplitsTheOpenLeafWorthMostFirst) {
  struct Case {
    const char* name;
    double c;
    GrowPolicy policy;
    std::size_t split_child;  // 1: the left child of the root, 2: the right one
  };
  const Case cases[] = {{"uneven gains more", 0.9, GrowPolicy::leafwise, 1},
                        {"even gains more", 1.5, GrowPolicy::leafwise, 2},
                        {"balanced: even first though uneven gains more", 0.9, GrowPolicy::trunk1_balanced, 2}};
  for (const std::uint32_t half : {1000u, 8192u}) {  // row search, then histograms
    for (const Case& c : cases) {
      const Data d = two_halves(half, c.c);
      GrowParams p;
      p.max_depth = 4;
      p.max_leaves = 3;
      const std::vector<std::uint32_t> rows = all_rows(2 * half);
      const GrowExtras extras;
      const DecisionTree t = grow_tree_by_policy(c.policy, GrowRequest{d.binned, d.grad, d.hess, rows, d.mask, p, extras});
      ASSERT_EQ(leaf_count(t), 3u) << c.name;
      ASSERT_EQ(t.split_features[0], 0u) << c.name;
      const std::size_t other = 3 - c.split_child;
      EXPECT_NE(t.split_features[c.split_child], kLeafFeature) << c.name << " half " << half;
      EXPECT_EQ(t.split_features[other], kLeafFeature) << c.name << " half " << half;
      EXPECT_EQ(t.split_features[c.split_child], c.split_child == 1 ? 1u : 2u) << c.name;
    }
  }
}

// Leaf and depth limits hold in both search modes; every sampled row's leaf id is where a walk
// takes it and every other id is left alone; the tree is the same on one thread and on eight.
TEST(GrowLeafwise, LimitsLeafIdsAndThreadCounts) {
  struct Case {
    std::uint32_t n;
    std::uint64_t max_leaves;
    std::uint64_t max_depth;
    bool balanced;
    double colsample;
  };
  const Case cases[] = {{3000, 1, 6, false, 1.0},     {3000, 2, 6, false, 1.0},  {3000, 7, 2, false, 1.0},
                        {3000, 31, 8, true, 1.0},     {3000, 12, 6, false, 0.5}, {40000, 31, 10, false, 1.0},
                        {40000, 63, 12, true, 0.6},   {40000, std::uint64_t{1} << 62, 3, false, 1.0}};
  for (const Case& c : cases) {
    const Data d = noisy(c.n, 7 + c.max_leaves);
    std::vector<std::uint32_t> rows;
    std::mt19937_64 rng(3);
    for (std::uint32_t i = 0; i < c.n * 3 / 4; ++i) rows.push_back(static_cast<std::uint32_t>(rng() % (c.n - 50)));
    GrowParams p;
    p.max_depth = c.max_depth;
    p.max_leaves = c.max_leaves;
    p.trunk1_balanced = c.balanced;
    p.colsample_bylevel = c.colsample;
    p.min_child_weight = 0.5;
    std::vector<std::uint32_t> ids(c.n, 0xFFFFFFFEu);
    DecisionTree one, many;
    tbb::task_arena(1).execute([&] { one = grow(d, p, rows); });
    tbb::task_arena(8).execute([&] { many = grow(d, p, rows, ids); });
    EXPECT_TRUE(one == many) << c.n << " " << c.max_leaves;
    const std::uint64_t leaves = leaf_count(one);
    EXPECT_LE(leaves, c.max_leaves);
    EXPECT_LE(depth_of(one), c.max_depth);
    EXPECT_EQ(one.size(), 2 * leaves - 1);
    if (c.max_leaves <= 31) {
      EXPECT_EQ(leaves, std::min<std::uint64_t>(c.max_leaves, std::uint64_t{1} << c.max_depth));
    }
    std::vector<std::uint8_t> sampled(c.n, 0);
    for (const std::uint32_t r : rows) sampled[r] = 1;
    for (std::uint32_t r = 0; r < c.n; ++r)
      ASSERT_EQ(ids[r], sampled[r] ? leaf_index_binned(one, d.binned, r) : 0xFFFFFFFEu) << r;
  }
}

// Leaves split side by side ahead of their turn give the tree and the working row list that one
// at a time gives: when the leaf limit leaves queued leaves unsplit (their rows go back into their
// order), when a queued child outranks the leaves ahead (their children's ids were guessed wrong,
// which admission draws keyed by node id notice), and under the balanced priority, per-depth
// feature samples, lookup leaves and a depth limit. The rows are a shuffled sample with repeats.
TEST(GrowLeafwise, LeavesAheadGrowTheOneAtATimeTree) {
  struct Case {
    const char* name;
    std::uint64_t max_leaves;
    std::uint64_t max_depth = 64;
    bool balanced = false;
    double colsample = 1.0;
    double pessimism = 0.0;
    double signal_gate = 0.0;
    double lookup_smooth = 0.0;
    double min_child_weight = 0.5;
  };
  const Case cases[] = {{.name = "7 leaves", .max_leaves = 7},
                        {.name = "31 leaves", .max_leaves = 31},
                        {.name = "255 leaves", .max_leaves = 255},
                        {.name = "1023 leaves", .max_leaves = 1023, .min_child_weight = 2.0},
                        {.name = "depth 5", .max_leaves = 255, .max_depth = 5},
                        {.name = "balanced", .max_leaves = 63, .balanced = true},
                        {.name = "per-depth samples", .max_leaves = 63, .colsample = 0.6},
                        {.name = "split pessimism", .max_leaves = 63, .pessimism = 0.3},
                        {.name = "signal gate", .max_leaves = 63, .signal_gate = 0.5},
                        {.name = "lookup leaves", .max_leaves = 31, .lookup_smooth = 5.0},
                        {.name = "min child weight", .max_leaves = 255, .min_child_weight = 60.0}};
  const std::uint32_t n = 40000;
  std::vector<std::uint32_t> rows;
  std::mt19937_64 rng(11);
  for (std::uint32_t i = 0; i < 3 * n / 4; ++i) rows.push_back(static_cast<std::uint32_t>(rng() % n));
  for (const Case& c : cases) {
    Data d = noisy(n, 29);
    d.binned.split_pessimism = c.pessimism;
    d.binned.signal_gate = c.signal_gate;
    GrowParams p;
    p.max_leaves = c.max_leaves;
    p.max_depth = c.max_depth;
    p.trunk1_balanced = c.balanced;
    p.colsample_bylevel = c.colsample;
    p.cat_lookup_smooth = c.lookup_smooth;
    p.min_child_weight = c.min_child_weight;
    p.seed = 5;
    const GrowExtras extras;
    const auto grow_with = [&](std::size_t ahead, GrowerScratch& scratch) {
      return grow_tree_leafwise(GrowRequest{d.binned, d.grad, d.hess, rows, d.mask, p, extras, {}, &scratch}, ahead);
    };
    GrowerScratch one_scratch;
    const DecisionTree one = grow_with(0, one_scratch);
    ASSERT_GT(leaf_count(one), 4u) << c.name;
    for (const std::size_t ahead : {std::size_t{2}, kLeavesAhead}) {
      GrowerScratch scratch;
      DecisionTree tree;
      tbb::task_arena(8).execute([&] { tree = grow_with(ahead, scratch); });
      EXPECT_TRUE(tree == one) << c.name << " ahead " << ahead;
      EXPECT_TRUE(scratch.rows == one_scratch.rows) << c.name << " ahead " << ahead;
    }
  }
}

TEST(GrowLeafwise, SingleLeafCases) {
  const Data d = noisy(3000, 5);
  struct Case {
    const char* name;
    std::uint32_t rows;
    std::uint64_t max_depth, max_leaves;
  };
  for (const Case& c : {Case{"no rows", 0, 6, 31}, Case{"one row", 1, 6, 31}, Case{"depth 0", 3000, 0, 31},
                        Case{"leaf limit 0", 3000, 6, 0}, Case{"leaf limit 1", 3000, 6, 1}}) {
    GrowParams p;
    p.max_depth = c.max_depth;
    p.max_leaves = c.max_leaves;
    const DecisionTree t = grow(d, p, all_rows(c.rows));
    ASSERT_EQ(t.size(), 1u) << c.name;
    EXPECT_EQ(t.node_count[0], c.rows) << c.name;
    EXPECT_TRUE(std::isfinite(t.values[0])) << c.name;
  }
}

// Popping always gives a largest priority, whatever order they were pushed in.
TEST(LeafQueue, PopsInPriorityOrder) {
  struct Entry {
    double priority;
  };
  std::mt19937_64 rng(9);
  for (const std::size_t n : {1u, 2u, 3u, 17u, 256u}) {
    LeafQueue<Entry> q;
    std::vector<double> pushed;
    for (std::size_t i = 0; i < n; ++i) {
      pushed.push_back(static_cast<double>(rng() % 7));  // many ties
      q.push({pushed.back()});
    }
    std::sort(pushed.rbegin(), pushed.rend());
    for (const double want : pushed) ASSERT_EQ(q.pop().priority, want) << n;
    EXPECT_TRUE(q.empty());
  }
}

TEST(LeafwisePriority, BalanceFactor) {
  struct Case {
    bool balanced;
    double hess, left;
    double factor;  // of the gain
  };
  const Case cases[] = {{false, 10.0, 1.0, 1.0},  {true, 10.0, 5.0, 1.25}, {true, 100.0, 1.0, 4 * 0.01 * 0.99 + 0.25},
                        {true, 10.0, 0.0, 1.0},   {true, 10.0, 10.0, 1.0}, {true, 0.0, 0.0, 1.0},
                        {true, 10.0, NAN, 1.0}};
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(leafwise_priority(2.0, c.balanced, c.hess, c.left), 2.0 * c.factor) << c.hess << " " << c.left;
}

}  // namespace
}  // namespace quorvel
