#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <numeric>
#include <optional>
#include <algorithm>
#include <random>
#include <tuple>
#include <vector>

#include "model/leaf_chain/leaf_cat_lookups.h"
#include "test_data.h"
#include "tree/binning/binned_data.h"
#include "tree/binning/binning.h"
#include "tree/binning/saved_edge_binning.h"
#include "tree/decision_tree.h"
#include "tree/growers/grow_oblivious.h"
#include "tree/growers/grow_policy.h"
#include "tree/growers/grow_tree.h"
#include "tree/histograms/grad_sums.h"
#include "tree/splits/oblivious_level.h"
#include "tree/splits/split_gain.h"
#include "tree/walks/traversal.h"

namespace quorvel {
namespace {

using Data = testing::GrowData;
using testing::all_rows;

// Feature 2 is categorical; feature 3 is a copy of feature 0.
Data make_data(std::uint32_t n, double missing, std::uint64_t seed, std::uint64_t bins = 16) {
  auto x = testing::random_matrix(n, 5, seed, missing, -4.0, 4.0, {false, false, true}, 9);
  for (std::uint32_t r = 0; r < n; ++r) x.at(r, 3) = x.at(r, 0);
  Data d;
  d.binned = build_binned_data(x.values.data(), n, 5, bins, {false, false, true}, 0);
  std::mt19937_64 rng(seed + 1);
  d.grad.resize(n);
  d.hess.resize(n);
  for (std::uint32_t r = 0; r < n; ++r) {
    const double a = std::isnan(x.at(r, 0)) ? 0.5 : x.at(r, 0), c = std::isnan(x.at(r, 2)) ? 0.0 : x.at(r, 2);
    d.grad[r] = std::sin(a) * 2.0 + (static_cast<int>(c) % 3 == 0 ? 1.5 : -0.5) + static_cast<double>(rng() % 9) / 8.0;
    d.hess[r] = static_cast<double>(1 + rng() % 4) / 4.0;
  }
  d.mask.assign(5, 1);
  return d;
}

DecisionTree grow(const Data& d, const GrowParams& p, std::span<const std::uint32_t> rows,
                  std::span<std::uint32_t> ids = {}) {
  const GrowExtras extras;
  return grow_tree_by_policy(GrowPolicy::oblivious, GrowRequest{d.binned, d.grad, d.hess, rows, d.mask, p, extras, ids});
}

using Rule = std::tuple<std::uint32_t, std::uint16_t, bool, bool, std::vector<std::uint64_t>>;

// The child of `node` that binned row `r` goes to (threshold and category-set rules).
std::size_t child_for(const DecisionTree& t, const BinnedData& b, std::size_t node, std::uint32_t r) {
  const std::uint16_t code = b.bin_indices[t.split_features[node] * b.n_rows + r];
  const bool left = code == 0xFFFF ? t.missing_goes_left[node]
                    : t.is_cat_split[node] ? cat_mask_goes_left(t.cat_left_masks[node], code)
                                           : code <= t.split_bins[node];
  return left ? t.left_children[node] : t.right_children[node];
}

// Every level applies one rule; the tree is complete (nodes without rows split too, into children
// of value 0) and stops at depth 16 whatever the limit; every node's value is the leaf value of
// the rows that reach it; leaf ids are where a walk ends; one thread or eight grow the same tree.
TEST(GrowOblivious, OneRulePerLevelAndValuesFromTheRows) {
  struct Case {
    const char* name;
    double missing, lambda, l1;
    bool extra_trees;
    std::uint64_t depth;
  };
  const Case cases[] = {{"plain", 0.0, 1.0, 0.0, false, 6},      {"missing", 0.2, 1.0, 0.0, false, 5},
                        {"lambda 0 and l1", 0.1, 0.0, 0.5, false, 8}, {"extra trees", 0.1, 1.0, 0.0, true, 6},
                        {"deep", 0.1, 1.0, 0.0, false, 40}};
  for (const Case& c : cases) {
    const std::uint32_t n = 3000;
    const Data d = make_data(n, c.missing, 11);
    std::vector<std::uint32_t> rows;
    std::mt19937_64 rng(2);
    for (std::uint32_t i = 0; i < n; ++i) rows.push_back(static_cast<std::uint32_t>(rng() % (n - 100)));
    GrowParams p;
    p.max_depth = c.depth;
    p.lambda_reg = c.lambda;
    p.l1_reg = c.l1;
    p.extra_trees = c.extra_trees;
    p.seed = 17;
    p.min_child_weight = 0.0;
    std::vector<std::uint32_t> ids(n, 0xFFFFFFFEu);
    DecisionTree one, many;
    tbb::task_arena(1).execute([&] { one = grow(d, p, rows); });
    tbb::task_arena(8).execute([&] { many = grow(d, p, rows, ids); });
    ASSERT_TRUE(one == many) << c.name;
    // Histograms from the row-major copy of the codes, as training builds them: the same tree.
    Data row_major = d;
    prepare_row_major_kernels(row_major.binned);
    ASSERT_TRUE(grow(row_major, p, rows) == one) << c.name;
    ASSERT_GT(one.size(), 7u) << c.name;
    // Depth of every node; children are pushed after their parent.
    std::vector<std::uint64_t> depth(one.size(), 0);
    std::uint64_t levels = 0;
    for (std::size_t i = 0; i < one.size(); ++i) {
      if (one.split_features[i] == kLeafFeature) continue;
      depth[one.left_children[i]] = depth[one.right_children[i]] = depth[i] + 1;
      levels = std::max(levels, depth[i] + 1);
    }
    // Rows reaching each node, by walking every row down the tree.
    std::vector<std::vector<std::uint32_t>> reach(one.size());
    for (const std::uint32_t r : rows) {
      std::size_t node = 0;
      reach[0].push_back(r);
      while (one.split_features[node] != kLeafFeature) {
        node = child_for(one, d.binned, node, r);
        reach[node].push_back(r);
      }
    }
    std::uint64_t empty_splits = 0;
    for (std::size_t i = 0; i < one.size(); ++i) {
      const bool split = depth[i] < levels;
      EXPECT_EQ(one.split_features[i] != kLeafFeature, split) << c.name << " node " << i;
      empty_splits += split && reach[i].empty();
    }
    EXPECT_GT(empty_splits, 0u) << c.name;  // the fixture has nodes without rows to split
    EXPECT_LE(levels, std::min(c.depth, kMaxObliviousDepth)) << c.name;
    EXPECT_EQ(one.size(), (std::uint64_t{1} << (levels + 1)) - 1) << c.name;
    std::vector<std::optional<Rule>> level_rule(c.depth + 1);
    for (std::size_t i = 0; i < one.size(); ++i) {
      if (reach[i].empty()) {
        EXPECT_EQ(one.values[i], 0.0) << c.name << " node " << i;  // never NaN, lambda 0 too
      } else {
        const GradHessSum s = sum_grad_hess(d.grad, d.hess, reach[i]);
        EXPECT_NEAR(one.values[i], leaf_value(s.grad, s.hess, reach[i].size(), c.lambda, c.l1), 1e-9) << c.name;
      }
      EXPECT_EQ(one.node_count[i], reach[i].size()) << c.name;
      if (one.split_features[i] == kLeafFeature) continue;
      const Rule rule{one.split_features[i], one.split_bins[i], one.missing_goes_left[i], one.is_cat_split[i],
                      one.cat_left_masks[i]};
      if (!level_rule[depth[i]]) level_rule[depth[i]] = rule;
      EXPECT_EQ(*level_rule[depth[i]], rule) << c.name << " node " << i;
    }
    for (std::uint32_t r = 0; r < n; ++r) {
      const bool sampled = std::find(rows.begin(), rows.end(), r) != rows.end();
      ASSERT_EQ(ids[r], sampled ? leaf_index_binned(one, d.binned, r) : 0xFFFFFFFEu) << c.name << " row " << r;
    }
  }
}

// A level of seven nodes, two of them of one row, over a sample that lists rows twice and out of
// order (each node lists its rows in the sample's order): every feature's split is the same
// whether the histograms come from the columns or from the row-major copy, node by node or swept
// over the sample, in one batch of nodes or one node at a time, on one thread or eight, and
// find_best_level_split picks the first feature of the largest score.
TEST(ObliviousLevelSplit, SameSplitsFromEveryHistogramRouteAndBatching) {
  struct Case {
    const char* name;
    std::uint64_t bins;
    bool extra_trees;
    double leaf_var_shrink;
    bool unit_hess;
  };
  const Case cases[] = {{"16 bins", 16, false, 0.0, false},
                        {"256 bins and missing codes", 256, false, 0.0, false},
                        {"extra trees", 16, true, 0.0, false},
                        {"squared-gradient sums", 16, false, 0.5, false},
                        {"unit hessians", 16, false, 0.0, true}};
  const std::uint32_t n = 4000;
  std::vector<std::uint32_t> sample, seen(n, 0);
  std::mt19937_64 rng(5);
  for (std::uint32_t i = 0; i < n; ++i) sample.push_back(static_cast<std::uint32_t>(rng() % n));
  for (const std::uint32_t r : sample) ++seen[r];
  // Nodes 0 and 2 hold one row each; the others take the rest unevenly.
  std::vector<std::uint32_t> node_of_row(n);
  const std::uint32_t others[] = {1, 3, 3, 4, 5, 6, 6, 6};
  for (std::uint32_t r = 0; r < n; ++r) node_of_row[r] = others[(r * 7919u) % 8];
  std::vector<std::uint32_t> once;
  for (std::uint32_t r = 0; r < n; ++r)
    if (seen[r] == 1) once.push_back(r);
  node_of_row[once[0]] = 0;
  node_of_row[once[1]] = 2;
  std::vector<std::uint32_t> rows;
  std::vector<LevelNode> nodes;
  for (std::uint32_t u = 0; u < 7; ++u) {
    LevelNode node{rows.size(), rows.size(), {}};
    for (const std::uint32_t r : sample)
      if (node_of_row[r] == u) rows.push_back(r);
    node.end = rows.size();
    nodes.push_back(node);
  }
  for (const Case& c : cases) {
    Data d = make_data(n, 0.1, 3, c.bins);
    if (c.unit_hess) d.hess.assign(n, 1.0);
    for (LevelNode& node : nodes) {
      node.sums = {};
      for (std::uint64_t i = node.start; i < node.end; ++i) {
        const double g = d.grad[rows[i]];
        node.sums.grad += g;
        node.sums.hess += d.hess[rows[i]];
        node.sums.grad_sq += g * g;
        node.sums.count += 1.0;
      }
    }
    Data row_major = d;
    prepare_row_major_kernels(row_major.binned);
    auto level = [&](const Data& data, std::uint64_t batch_bytes, bool swept) {
      ObliviousLevel lv{data.binned, rows, nodes, data.hess};
      lv.extra_trees = c.extra_trees;
      lv.leaf_var_shrink = c.leaf_var_shrink;
      lv.seed = 9;
      lv.level = 2;
      lv.batch_bytes = batch_bytes;
      if (swept) {
        lv.sample = sample;
        lv.node_of_row = node_of_row;
        lv.unit_hess = c.unit_hess;
      }
      return lv;
    };
    const std::vector<std::uint64_t> features{0, 1, 2, 3, 4};
    std::vector<LevelSplit> want;
    for (const std::uint64_t f : features)
      want.push_back(find_best_level_split_for_feature(level(d, 1 << 30, false), f, d.grad));
    EXPECT_TRUE(want[2].is_categorical) << c.name;
    const auto best = std::max_element(want.begin(), want.end(),
                                       [](const LevelSplit& a, const LevelSplit& b) { return a.score < b.score; });
    ASSERT_GT(best->score, 0.0) << c.name;
    for (const Data* data : {static_cast<const Data*>(&d), static_cast<const Data*>(&row_major)})
      for (const bool swept : {false, true})
        for (const std::uint64_t batch_bytes : {std::uint64_t{1} << 30, std::uint64_t{1}})
          for (const int threads : {1, 8}) {
            const ObliviousLevel lv = level(*data, batch_bytes, swept);
            LevelSplit got;
            tbb::task_arena(threads).execute([&] { got = find_best_level_split(lv, features, d.grad, true); });
            const std::string what = std::string(c.name) + (data == &d ? ", columns" : ", row-major") +
                                     (swept ? ", swept" : "") + (batch_bytes == 1 ? ", node by node, " : ", one batch, ") +
                                     std::to_string(threads) + " threads";
            EXPECT_EQ(got.score, best->score) << what;
            EXPECT_EQ(got.feature, best->feature) << what;
            EXPECT_EQ(got.bin, best->bin) << what;
            EXPECT_EQ(got.missing_goes_left, best->missing_goes_left) << what;
            EXPECT_EQ(got.cat_mask, best->cat_mask) << what;
            for (const std::uint64_t f : features) {
              const LevelSplit one = find_best_level_split_for_feature(lv, f, d.grad);
              EXPECT_EQ(one.score, want[f].score) << what << " feature " << f;
              EXPECT_EQ(one.bin, want[f].bin) << what << " feature " << f;
              EXPECT_EQ(one.missing_goes_left, want[f].missing_goes_left) << what << " feature " << f;
              EXPECT_EQ(one.cat_mask, want[f].cat_mask) << what << " feature " << f;
            }
          }
    // The subtraction route: a level of four parents, (0 1) (2 3) (4 5) (6), keeps its sets; the
    // seven nodes build the smaller child of each pair and take the other as parent minus it (node
    // 6 takes its parent's). The sums differ from the built ones in the last bits only, so every
    // feature picks the same split; a budget that cannot hold both levels builds them instead.
    const std::uint32_t parent_of[] = {0, 0, 1, 1, 2, 2, 3};
    std::vector<std::uint32_t> parent_rows;
    std::vector<LevelNode> parents;
    for (std::uint32_t p = 0; p < 4; ++p) {
      LevelNode node{parent_rows.size(), parent_rows.size(), {}};
      for (std::uint64_t i = 0; i < rows.size(); ++i) {
        const std::uint32_t u = node_of_row[rows[i]];
        if (parent_of[u] != p) continue;
        parent_rows.push_back(rows[i]);
        const double g = d.grad[rows[i]];
        node.sums.grad += g;
        node.sums.hess += d.hess[rows[i]];
        node.sums.grad_sq += g * g;
        node.sums.count += 1.0;
      }
      node.end = parent_rows.size();
      parents.push_back(node);
    }
    // Children list their rows in their parent's order.
    std::vector<std::uint32_t> child_rows;
    std::vector<LevelNode> children = nodes;
    for (std::uint32_t u = 0; u < 7; ++u) {
      children[u].start = child_rows.size();
      for (std::uint64_t i = parents[parent_of[u]].start; i < parents[parent_of[u]].end; ++i)
        if (node_of_row[parent_rows[i]] == u) child_rows.push_back(parent_rows[i]);
      children[u].end = child_rows.size();
    }
    const bool derives = c.leaf_var_shrink == 0.0;
    for (const Data* data : {static_cast<const Data*>(&d), static_cast<const Data*>(&row_major)})
      for (const std::uint64_t batch_bytes : {std::uint64_t{1} << 30, std::uint64_t{1}})
        for (const int threads : {1, 8}) {
          const std::string what = std::string(c.name) + ", subtraction" + (data == &d ? ", columns" : ", row-major") +
                                   (batch_bytes == 1 ? ", no room, " : ", ") + std::to_string(threads) + " threads";
          // Both levels over `over`: the parents keep their sets, the children derive theirs.
          auto search = [&](std::span<const std::uint64_t> over, bool check) {
            ObliviousLevelScratch scratch;
            ObliviousLevel up = level(*data, batch_bytes, false);
            up.rows = parent_rows;
            up.nodes = parents;
            up.scratch = &scratch;
            up.keep_histograms = true;
            ObliviousLevel lv = level(*data, batch_bytes, false);
            lv.rows = child_rows;
            lv.nodes = children;
            lv.scratch = &scratch;
            lv.parent_of = parent_of;
            lv.keep_histograms = true;
            LevelSplit got;
            tbb::task_arena(threads).execute([&] {
              find_best_level_split(up, over, d.grad, true);
              if (check) {
                EXPECT_EQ(scratch.kept_nodes, derives && batch_bytes > 1 ? 4u : 0u) << what;
              }
              got = find_best_level_split(lv, over, d.grad, true);
            });
            if (check) {
              EXPECT_EQ(scratch.kept_nodes, derives && batch_bytes > 1 ? 7u : 0u) << what;
            }
            return got;
          };
          const LevelSplit got = search(features, true);
          EXPECT_NEAR(got.score, best->score, 1e-9 * std::fabs(best->score)) << what;
          EXPECT_EQ(got.feature, best->feature) << what;
          EXPECT_EQ(got.bin, best->bin) << what;
          EXPECT_EQ(got.missing_goes_left, best->missing_goes_left) << what;
          EXPECT_EQ(got.cat_mask, best->cat_mask) << what;
          for (const std::uint64_t f : features) {
            const std::uint64_t one_feature[] = {f};
            const LevelSplit one = search(one_feature, false);
            EXPECT_NEAR(one.score, want[f].score, 1e-9 * std::fabs(want[f].score)) << what << " feature " << f;
            EXPECT_EQ(one.bin, want[f].bin) << what << " feature " << f;
            EXPECT_EQ(one.missing_goes_left, want[f].missing_goes_left) << what << " feature " << f;
            EXPECT_EQ(one.cat_mask, want[f].cat_mask) << what << " feature " << f;
          }
        }
  }
}

// A level of two nodes, one large enough to be built in chunks of rows from the row-major copy:
// every feature takes the split the columns give (the chunked sums differ in the last bits only),
// on one thread or eight.
TEST(ObliviousLevelSplit, ChunkedBuildOfALargeNodeGivesTheColumnsSplits) {
  const std::uint32_t n = 150000;
  Data d = make_data(n, 0.1, 7, 64);
  Data row_major = d;
  prepare_row_major_kernels(row_major.binned);
  std::vector<std::uint32_t> rows;
  std::vector<LevelNode> nodes(2);
  for (std::uint32_t u = 0; u < 2; ++u) {
    nodes[u].start = rows.size();
    for (std::uint32_t r = 0; r < n; ++r)
      if ((r % 16 == 0) == (u == 0)) {
        rows.push_back(r);
        nodes[u].sums.grad += d.grad[r];
        nodes[u].sums.hess += d.hess[r];
      }
    nodes[u].end = rows.size();
  }
  for (const std::uint64_t f : {0, 1, 2, 3, 4}) {
    const LevelSplit want =
        find_best_level_split_for_feature(ObliviousLevel{d.binned, rows, nodes, d.hess}, f, d.grad);
    ASSERT_GT(want.score, 0.0) << f;
    for (const int threads : {1, 8}) {
      const std::uint64_t one[] = {f};
      LevelSplit got;
      tbb::task_arena(threads).execute([&] {
        got = find_best_level_split(ObliviousLevel{row_major.binned, rows, nodes, d.hess}, one, d.grad, true);
      });
      EXPECT_NEAR(got.score, want.score, 1e-9 * want.score) << f << ", " << threads << " threads";
      EXPECT_EQ(got.bin, want.bin) << f << ", " << threads << " threads";
      EXPECT_EQ(got.missing_goes_left, want.missing_goes_left) << f << ", " << threads << " threads";
      EXPECT_EQ(got.cat_mask, want.cat_mask) << f << ", " << threads << " threads";
    }
  }
}

// The first level of a tree holds the tree's rows, as a node grower's root does, and takes the
// columns' anchored steps: 40 levels of 2 rows (under the level floor of 5 of hessian), gradients
// +1 on levels 0-19 and -1 on the others and steps of the same sign, are cut apart by them; without
// the steps, and with no reading of the column, every thin level stands at the pool and the column
// gives no cut between them.
TEST(ObliviousLevelSplit, TheFirstLevelTakesTheColumnsAnchoredSteps) {
  const std::uint32_t levels = 40, n = 2 * levels;
  std::vector<double> x(n);
  for (std::uint32_t r = 0; r < n; ++r) x[r] = static_cast<double>(r / 2);
  const BinnedData binned = build_binned_data(x.data(), n, 1, 64, {true}, 0);
  std::vector<double> grad(n), hess(n, 1.0);
  for (std::uint32_t r = 0; r < n; ++r) grad[r] = r / 2 < levels / 2 ? 1.0 : -1.0;
  const std::vector<std::uint32_t> rows = all_rows(n);
  std::vector<LevelNode> nodes(1);
  nodes[0].start = 0;
  nodes[0].end = n;
  for (const double g : grad) nodes[0].sums.grad += g, nodes[0].sums.grad_sq += g * g;
  nodes[0].sums.hess = n;
  nodes[0].sums.count = n;
  std::vector<AnchoredColumn> anchors(1);
  anchors[0].hess.assign(levels, 2.0);
  for (std::uint32_t c = 0; c < levels; ++c) anchors[0].step.push_back(c < levels / 2 ? 1.0 : -1.0);
  ObliviousLevel lv{binned, rows, nodes, hess};
  const LevelSplit pooled = find_best_level_split_for_feature(lv, 0, grad);
  EXPECT_FALSE(pooled.is_categorical && pooled.score > 0.0);
  lv.cat_anchors = anchors;
  const LevelSplit anchored = find_best_level_split_for_feature(lv, 0, grad);
  ASSERT_TRUE(anchored.is_categorical);
  EXPECT_GT(anchored.score, 0.0);
  const std::uint16_t first = binned.bin_indices[0];
  for (std::uint32_t r = 0; r < n; ++r) {
    const bool same_side = cat_mask_goes_left(anchored.cat_mask, binned.bin_indices[r]) ==
                           cat_mask_goes_left(anchored.cat_mask, first);
    EXPECT_EQ(same_side, r / 2 < levels / 2) << r;
  }
}

// One feature of 64 distinct codes and alternating gradients: a cut pays at every level, however
// deep. Every level doubles the leaves, so the tree stops complete at 16 levels, 65,536 leaves,
// for any deeper limit (2^62 levels grew until the rows ran out, past 65,536 leaves).
TEST(GrowOblivious, DeepLimitsStopAtTheCompleteTreeOf16Levels) {
  const std::uint32_t n = 64;
  std::vector<double> x(n);
  for (std::uint32_t r = 0; r < n; ++r) x[r] = static_cast<double>(r);
  Data d;
  d.binned = build_binned_data(x.data(), n, 1, 255, {false}, 0);
  d.grad.resize(n);
  for (std::uint32_t r = 0; r < n; ++r) d.grad[r] = r % 2 == 0 ? 0.5 : -0.5;
  d.hess.assign(n, 0.25);
  d.mask = {1};
  for (const std::uint64_t limit : {std::uint64_t{16}, std::uint64_t{20}, std::uint64_t{1} << 62}) {
    GrowParams p;
    p.max_depth = limit;
    p.lambda_reg = 0.0;
    p.min_child_weight = 0.0;
    const DecisionTree t = grow(d, p, all_rows(n));
    EXPECT_EQ(t.size(), (std::uint64_t{1} << (kMaxObliviousDepth + 1)) - 1) << limit;
    std::uint64_t leaves = 0, deepest = 0;
    for (const std::uint32_t f : t.split_features) leaves += f == kLeafFeature;
    for (std::uint32_t r = 0; r < n; ++r) {
      std::uint64_t depth = 0;
      for (std::size_t node = 0; t.split_features[node] != kLeafFeature; ++depth) node = child_for(t, d.binned, node, r);
      deepest = std::max(deepest, depth);
    }
    EXPECT_EQ(leaves, std::uint64_t{1} << kMaxObliviousDepth) << limit;
    EXPECT_EQ(deepest, kMaxObliviousDepth) << limit;
  }
}

TEST(GrowOblivious, StopRules) {
  const Data d = make_data(500, 0.1, 4);
  struct Case {
    const char* name;
    std::uint64_t depth;
    double gamma, gate;
    bool root_value_from_rows;
  };
  for (const Case& c : {Case{"depth 0", 0, 0.0, 0.0, false}, Case{"gamma beyond every gain", 6, 1e12, 0.0, true},
                        Case{"shuffled gradients gated", 6, 0.0, 1e12, true}}) {
    Data gated = d;
    gated.binned.signal_gate = c.gate;
    GrowParams p;
    p.max_depth = c.depth;
    p.gamma = c.gamma;
    const DecisionTree t = grow(gated, p, all_rows(500));
    ASSERT_EQ(t.size(), 1u) << c.name;
    const GradHessSum s = sum_grad_hess(d.grad, d.hess, all_rows(500));
    EXPECT_NEAR(t.values[0], c.root_value_from_rows ? leaf_value(s.grad, s.hess, 500, 1.0, 0.0) : 0.0, 1e-12) << c.name;
  }
}

// Per-leaf tables: a category that no row of the leaf reaches holds the leaf value even with
// min_child_weight 0 and lambda 0 (its hessian mass is 0, not enough to be used).
TEST(LeafCatLookups, UnreachedCellsHoldTheLeafValue) {
  const Data d = make_data(800, 0.0, 6);
  GrowParams p;
  p.max_depth = 2;
  std::vector<std::uint8_t> numeric_only = d.mask;
  numeric_only[2] = 0;  // the tree splits on numeric features; the tables take the categories
  const std::vector<std::uint32_t> rows = all_rows(800);
  struct Case {
    double mcw, lambda, smooth;
  };
  for (const Case c : {Case{0.0, 0.0, 0.0}, Case{0.0, 0.0, 2.0}, Case{1.0, 1.0, 0.0}}) {
    const GrowExtras extras;
    DecisionTree t = grow_tree_oblivious(GrowRequest{d.binned, d.grad, d.hess, rows, numeric_only, p, extras});
    // A fifth of the rows: some categories reach no row of a leaf.
    fit_leaf_cat_lookups(t, d.binned, d.grad, d.hess, std::span<const std::uint32_t>(rows).first(160), c.lambda, 0.0,
                         c.mcw, c.smooth);
    std::size_t tables = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (!t.cat_lookups[i]) continue;
      ++tables;
      EXPECT_EQ(t.split_features[i], kLeafFeature);
      EXPECT_EQ(t.cat_lookups[i]->feature, 2u);
      EXPECT_EQ(t.cat_lookups[i]->default_value, t.values[i]);
      EXPECT_EQ(t.cat_lookups[i]->bin_values.size(), d.binned.bin_edges[2].size() + 1);
      std::size_t at_value = 0;
      for (const double v : t.cat_lookups[i]->bin_values) {
        ASSERT_TRUE(std::isfinite(v)) << c.mcw << " " << c.lambda;
        at_value += v == t.values[i];
      }
      EXPECT_GT(at_value, 0u);
    }
    EXPECT_GT(tables, 0u);
  }
}

}  // namespace
}  // namespace quorvel
