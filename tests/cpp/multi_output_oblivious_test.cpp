/*
 * Checks the level-wise split search and the oblivious tree grower for several outputs, mostly by
 * comparing them with slow recomputations from the raw rows. The data makers build a binned matrix
 * with class gradients and hessians; Level and FullLevel turn a list of node sizes into the sums,
 * parent scores and direction that a search needs, and their context methods pack these into a
 * LevelSearchContext. Search tests then vary one setting of that context and compare the splits,
 * while grower tests call the grower directly and inspect the finished tree. Gradients and
 * hessians are class-major (class * n + row), whereas softmax probabilities are row-major (row * k
 * + class), so index arithmetic differs between them.
 */
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "test_data.h"
#include "tree/binning/binned_data.h"
#include "tree/binning/binning.h"
#include "tree/decision_tree.h"
#include "tree/growers/grow_multi_output_oblivious.h"
#include "tree/splits/multi_output_block.h"
#include "tree/splits/multi_output_kernels.h"
#include "tree/splits/multi_output_level.h"
#include "tree/walks/traversal.h"

namespace quorvel {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
using testing::all_rows;

// K-class data: features 0-2 numeric (feature 0 drives the classes), feature 3 categorical with
// 7 levels of which level 5 never occurs; class-major softmax gradients and hessians.
struct Data {
  BinnedData binned;
  std::size_t k = 3;
  std::vector<double> grad, hess;
  // One flag per feature: a feature whose flag is 0 is no split candidate, and with all flags 0
  // the grower returns a lone root leaf.
  std::vector<std::uint8_t> mask;
};

Data make_data(std::size_t n, std::size_t k, std::uint64_t seed) {
  auto x = testing::random_matrix(n, 4, seed, 0.05, -3.0, 3.0, {false, false, false, true}, 7);
  // The recoding has to come before binning, because both the codes and the labels below are taken
  // from this matrix.
  for (std::size_t r = 0; r < n; ++r)
    if (x.at(r, 3) == 5.0) x.at(r, 3) = 6.0;
  Data d;
  d.k = k;
  d.binned = build_binned_data(x.values.data(), n, 4, 32, {false, false, false, true}, 0);
  std::mt19937_64 rng(seed + 1);
  std::uniform_real_distribution<double> noise(-1.0, 1.0);
  d.grad.assign(k * n, 0.0);
  d.hess.assign(k * n, 0.0);
  for (std::size_t r = 0; r < n; ++r) {
    const double a = std::isnan(x.at(r, 0)) ? 0.0 : x.at(r, 0);
    const double c = std::isnan(x.at(r, 3)) ? 0.0 : x.at(r, 3);
    // Rows with feature 0 above 0.5 get class 0; the others follow their category, moved up by one
    // for about a fifth of the rows. With k = 3, category 4 and noise 0.7 the class is (4 + 1) % 3
    // = 2.
    const std::size_t y = (a > 0.5 ? 0 : static_cast<std::size_t>(c) + (noise(rng) > 0.6 ? 1 : 0)) % k;
    for (std::size_t j = 0; j < k; ++j) {
      // Each p lies between 0.7 / k and 1.3 / k, for k = 3 about 0.233 to 0.433, so with two or
      // more classes p * (1 - p) is positive. The classes are drawn separately, so a row's values
      // need not sum to 1; make_softmax_data supplies normalised ones.
      const double p = (1.0 + 0.3 * noise(rng)) / static_cast<double>(k);
      d.grad[j * n + r] = p - (j == y ? 1.0 : 0.0);
      d.hess[j * n + r] = p * (1.0 - p);
    }
  }
  d.mask.assign(4, 1);
  return d;
}

// A level of the given node sizes over the first rows, with its sums, scores and direction.
struct Level {
  std::vector<std::uint32_t> rows;
  std::vector<LevelNodeRows> nodes;
  std::vector<double> g, h, parent, tg, th, dir;
  std::vector<std::uint64_t> features{0, 1, 2, 3};

  // Nodes take consecutive row ids from 0, so the sizes may sum to at most n_rows or the gradient
  // reads run past the end. A size of 0 is allowed and gives a node with start equal to end and
  // zero sums.
  Level(const Data& d, const std::vector<std::uint64_t>& sizes, double lambda) {
    const std::size_t k = d.k, n = d.binned.n_rows;
    tg.assign(k, 0.0);
    th.assign(k, 0.0);
    std::uint64_t at = 0;
    for (const std::uint64_t s : sizes) {
      nodes.push_back({at, at + s});
      std::vector<double> ng(k, 0.0), nh(k, 0.0);
      double score = 0.0;
      for (std::uint64_t i = at; i < at + s; ++i) {
        rows.push_back(static_cast<std::uint32_t>(i));
        for (std::size_t c = 0; c < k; ++c) {
          ng[c] += d.grad[c * n + i];
          nh[c] += d.hess[c * n + i];
        }
      }
      for (std::size_t c = 0; c < k; ++c) {
        // An empty node has zero sums and scores 0 only because lambda is positive; with lambda 0
        // this would be 0 / 0, a NaN.
        score += ng[c] * ng[c] / (nh[c] + lambda);
        tg[c] += ng[c];
        th[c] += nh[c];
      }
      // Node sums are stored one node after another, so class c of node i is at i * k + c, the
      // index naive_level_score reads.
      g.insert(g.end(), ng.begin(), ng.end());
      h.insert(h.end(), nh.begin(), nh.end());
      parent.push_back(score);
      at += s;
    }
    // The direction comes from the totals of the whole level, so it can only be computed once all
    // nodes are summed.
    dir = newton_direction(tg, th, lambda);
  }

  LevelSearchContext context(const Data& d, double lambda) const {
    LevelSearchContext c{d.binned};
    c.k = d.k;
    c.features = features;
    c.rows = rows;
    c.nodes = nodes;
    c.hess = d.hess;
    c.node_grad = g;
    c.node_hess = h;
    c.parent_score = parent;
    c.level_grad = tg;
    c.level_hess = th;
    c.direction = dir;
    c.lambda = lambda;
    return c;
  }
};

// The naive twin of a candidate's level score: every node's left sums summed from its rows.
double naive_level_score(const Data& d, const Level& lv, const LevelSearchContext& c, std::uint64_t f,
                         const std::vector<bool>& goes_left_code, bool missing_left) {
  const std::size_t k = d.k, n = d.binned.n_rows;
  const std::uint16_t* codes = d.binned.column(f);
  const double nb = static_cast<double>(goes_left_code.size());
  // The penalty grows with the logarithm of the number of codes: 8 codes give log(7 * 4), about
  // 3.33, and one or two codes give log(4), about 1.39.
  const double q = std::log(std::max(2.0, std::max(nb - 1.0, 1.0) * 4.0));
  double total = 0.0;
  for (std::size_t i = 0; i < lv.nodes.size(); ++i) {
    std::vector<double> gl(k, 0.0), hl(k, 0.0);
    for (std::uint64_t p = lv.nodes[i].start; p < lv.nodes[i].end; ++p) {
      const std::uint32_t r = lv.rows[p];
      // The missing code has to be tested first, since it is no index into goes_left_code; that
      // vector must cover every other code of the feature.
      const bool left = codes[r] == kMissingCode ? missing_left : goes_left_code[codes[r]];
      if (!left) continue;
      for (std::size_t cl = 0; cl < k; ++cl) {
        gl[cl] += d.grad[cl * n + r];
        hl[cl] += d.hess[cl * n + r];
      }
    }
    double hlt = 0.0, hrt = 0.0, score = 0.0;
    for (std::size_t cl = 0; cl < k; ++cl) {
      // The right side is the node's total minus the left, so rows are summed once and lv must
      // hold the sums of these very rows.
      const double gr = lv.g[i * k + cl] - gl[cl], hr = lv.h[i * k + cl] - hl[cl];
      hlt += hl[cl];
      hrt += hr;
      score += gl[cl] * gl[cl] / (c.lambda + hl[cl]) + gr * gr / (c.lambda + hr);
    }
    // A node whose child is too light adds 0 and also pays no gamma; it does not rule the
    // candidate out for the other nodes of the level.
    if (hlt < c.min_child_hess || hrt < c.min_child_hess) continue;
    double gain = 0.5 * (score - lv.parent[i]) - c.gamma;
    const double p = d.binned.split_pessimism;
    // Only a positive gain is shrunk. A negative one passes unchanged and lowers the level's
    // total, because all nodes must share one rule.
    if (p > 0.0 && gain > 0.0) {
      const double m = std::min(hlt, hrt);
      const double v = 1.0 / (c.lambda + hrt) + 1.0 / (c.lambda + hlt) - 1.0 / (c.lambda + hlt + hrt);
      // With p = 0.4, q = 3.33, lambda 1 and both child hessians 4, p * q is about 1.33 and v
      // about 0.289. A gain of 1.95 is scaled by 4 / 5.33 to about 1.46, then loses about 0.19,
      // leaving about 1.27. The subtraction can push a small gain below zero.
      gain = gain * m / (m + p * q) - 0.5 * v * p * q;
    }
    total += gain;
  }
  return total;
}

TEST(MultiOutputLevelSearch, NumericSplitsAreTheBestOfTheNaiveLevelScores) {
  Data d = make_data(600, 3, 5);
  // A non-zero value makes the search and its naive twin go through the shrinking branch; it is
  // set before the context is built from d.binned.
  d.binned.split_pessimism = 0.4;
  // The one-row node and the empty node put the edge cases into the same level as ordinary nodes;
  // the sizes sum to all 600 rows.
  const Level lv(d, {250, 1, 0, 200, 149}, 1.0);
  LevelSearchContext c = lv.context(d, 1.0);
  c.gamma = 0.05;
  for (const std::uint64_t f : {0u, 1u, 2u}) {
    const LevelSplit got = find_best_level_split_for_feature_multi_output(c, f, d.grad);
    const std::size_t nb = d.binned.bin_edges[f].size();
    double want = -kInf;
    std::uint64_t bin = 0;
    bool left = true;
    // The last bin is no candidate, as a cut there would send every non-missing code left. A
    // feature with nb bins has nb - 1 cuts, each tried with missing values on either side.
    for (std::size_t t = 0; t + 1 < nb; ++t)
      for (const bool missing_left : {true, false}) {
        std::vector<bool> codes(nb, false);
        // Threshold t sends codes 0 to t left, so t = 2 marks the three codes 0, 1 and 2.
        std::fill_n(codes.begin(), t + 1, true);
        const double s = naive_level_score(d, lv, c, f, codes, missing_left);
        // The strict comparison keeps the first of equal candidates: the lowest bin, and missing
        // left before missing right. The exact checks on bin and direction below rely on this
        // order.
        if (s > want) {
          want = s;
          bin = t;
          left = missing_left;
        }
      }
    // The two scores add the same rows in different orders, so they agree only up to rounding; the
    // tolerance is relative to the score.
    EXPECT_NEAR(got.score, want, 1e-9 * std::fabs(want)) << f;
    EXPECT_EQ(got.bin, bin) << f;
    EXPECT_EQ(got.missing_goes_left, left) << f;
    EXPECT_FALSE(got.is_categorical);
  }
}

TEST(MultiOutputLevelSearch, BatchesPiecesAndPermutedRowsChangeNoBit) {
  const Data d = make_data(900, 4, 9);
  const Level lv(d, {300, 2, 1, 250, 347}, 0.5);
  LevelSearchContext whole = lv.context(d, 0.5);
  LevelSearchContext batched = whole, side_by_side = whole;
  batched.batch_bytes = 1;  // one node per batch: the categorical feature builds twice
  side_by_side.parallel = true;
  const LevelSplit a = find_best_level_split_multi_output(whole, d.grad);
  for (const LevelSearchContext* c : {&batched, &side_by_side}) {
    const LevelSplit b = find_best_level_split_multi_output(*c, d.grad);
    // Doubles are compared exactly here, so neither batching nor parallel work may change the
    // order in which floating-point sums are formed.
    EXPECT_EQ(a.score, b.score);
    EXPECT_EQ(a.feature, b.feature);
    EXPECT_EQ(a.bin, b.bin);
    EXPECT_EQ(a.cat_mask, b.cat_mask);
    for (const std::uint64_t f : lv.features)
      EXPECT_EQ(find_best_level_split_for_feature_multi_output(whole, f, d.grad).score,
                find_best_level_split_for_feature_multi_output(*c, f, d.grad).score)
          << f;
  }
  // Gradient rows: the search on a permutation of the rows' gradients equals the search on a
  // permuted copy of the gradients.
  std::vector<std::uint32_t> perm(lv.rows);
  // 303 is 300 + 2 + 1, the rows of the first three nodes, which stay in place. The other 597
  // positions are reversed, so the last two nodes exchange gradients with each other.
  std::reverse(perm.begin() + 303, perm.end());
  std::vector<double> copy(d.grad);
  // The row at position p receives the gradients of row perm[p]; position 303, for instance, gets
  // those of row 899. Only gradients are copied this way: both searches use the context of the
  // unpermuted level, with its hessians and node sums.
  for (std::size_t c = 0; c < d.k; ++c)
    for (std::size_t p = 0; p < perm.size(); ++p) copy[c * 900 + lv.rows[p]] = d.grad[c * 900 + perm[p]];
  const LevelSplit x = find_best_level_split_multi_output(whole, d.grad, perm);
  const LevelSplit y = find_best_level_split_multi_output(whole, copy);
  EXPECT_EQ(x.score, y.score);
  EXPECT_EQ(x.feature, y.feature);
}

TEST(MultiOutputLevelSearch, ChildrenDerivedFromKeptParentsSplitAsBuiltOnes) {
  // Parents: two nodes of 300 rows; children: the first split 150/150, the second keeping all its
  // rows (no sibling).
  const Data d = make_data(600, 4, 31);
  const Level parents(d, {300, 300}, 1.0), children(d, {150, 150, 300}, 1.0);
  // Entry i is the index of child i's parent in the previous level: children 0 and 1 together hold
  // parent 0's rows, and child 2 holds all of parent 1's.
  const std::vector<std::uint32_t> parent_of{0, 0, 1};
  // Reference result from a context without scratch or parents, so every child is summed from its
  // own rows.
  const LevelSplit built = find_best_level_split_multi_output(children.context(d, 1.0), d.grad);
  struct Case {
    std::vector<std::uint32_t> parent_of;
    std::uint64_t keep_bytes;
    bool derived;
  };
  const std::vector<Case> cases = {
      {parent_of, std::uint64_t{128} << 20, true},
      {{0, 0, 0}, std::uint64_t{128} << 20, false},  // three children of one parent: built
      {parent_of, 1024, false},                      // over the budget: nothing kept
  };
  for (const Case& c : cases) {
    MultiOutputLevelScratch scratch;
    LevelSearchContext up = parents.context(d, 1.0);
    up.scratch = &scratch;
    up.keep_histograms = true;
    up.keep_bytes = c.keep_bytes;
    // Run for its effect on the scratch, which receives the parents' histograms; the split it
    // returns is not needed.
    find_best_level_split_multi_output(up, d.grad);
    EXPECT_EQ(scratch.kept_nodes, c.keep_bytes > 1024 ? 2u : 0u);
    LevelSearchContext down = children.context(d, 1.0);
    down.scratch = &scratch;
    down.parent_of = c.parent_of;
    // The children's search works on the same scratch, so a copy is taken first to let the scaled
    // run below start from the parents' state again.
    const MultiOutputLevelScratch before = scratch;
    const LevelSplit got = find_best_level_split_multi_output(down, d.grad);
    EXPECT_EQ(got.feature, built.feature);
    EXPECT_EQ(got.bin, built.bin);
    EXPECT_EQ(got.missing_goes_left, built.missing_goes_left);
    EXPECT_EQ(got.cat_mask, built.cat_mask);
    // A derived child comes from a subtraction and may differ from a summed one in the last bits.
    // When nothing is derived the scores must match exactly, as checked next.
    EXPECT_NEAR(got.score, built.score, 1e-9 * std::fabs(built.score));
    if (!c.derived) {
      EXPECT_EQ(got.score, built.score);
      continue;
    }
    // The children read the kept parents: parents scaled by 2 change the level's scores.
    scratch = before;
    // Scaling the kept histograms shows that they are really read: a search that quietly rebuilt
    // the children would return the same score and pass all the checks above.
    for (std::vector<double>& v : scratch.kept)
      for (double& x : v) x *= 2.0;
    EXPECT_NE(find_best_level_split_multi_output(down, d.grad).score, got.score);
  }
}

TEST(MultiOutputLevelSearch, CategorySetsHoldOnlyPresentCategoriesAndScoreAsTheirRowsDo) {
  const Data d = make_data(700, 4, 21);
  const Level lv(d, {400, 300}, 1.0);
  const LevelSearchContext c = lv.context(d, 1.0);
  const LevelSplit got = find_best_level_split_for_feature_multi_output(c, 3, d.grad);
  ASSERT_TRUE(got.is_categorical);
  ASSERT_FALSE(got.cat_mask.empty());
  // For the categorical feature the codes number one more than the bin edges, unlike the numeric
  // features, where the tests use the edge count itself.
  const std::size_t nb = d.binned.bin_edges[3].size() + 1;
  std::vector<bool> left(nb, false);
  std::vector<double> seen(nb, 0.0);
  // Missing rows are skipped because their code would index outside seen.
  for (const std::uint32_t r : lv.rows)
    if (d.binned.column(3)[r] != kMissingCode) seen[d.binned.column(3)[r]] += 1.0;
  for (std::size_t b = 0; b < nb; ++b) {
    left[b] = cat_mask_goes_left(got.cat_mask, b);
    if (left[b]) {
      EXPECT_GT(seen[b], 0.0) << b;  // a category the level never holds is never sent left
    }
  }
  // The returned mask is replayed row by row, so the score must belong to exactly this set of
  // categories and this missing direction.
  EXPECT_NEAR(got.score, naive_level_score(d, lv, c, 3, left, got.missing_goes_left), 1e-9);
}

TEST(MultiOutputLevelSearch, RandomSplitsTryTheHashedThresholdAlone) {
  const Data d = make_data(400, 3, 4);
  const Level lv(d, {400}, 1.0);
  LevelSearchContext c = lv.context(d, 1.0);
  c.random_splits = true;
  c.seed = 77;
  c.depth = 2;
  for (const std::uint64_t f : {0u, 1u}) {
    const std::uint64_t nb = d.binned.bin_edges[f].size();
    // Repeats the hash with the feature, depth 2 and seed 77 set above, so these literals must
    // change together with c.depth and c.seed. The product wraps modulo 2^64 and the shift keeps
    // its top 31 bits. The remainder by nb - 1 gives a bin from 0 to nb - 2, so the last bin is
    // not drawn; with 32 bins the range is 0 to 30.
    const std::uint64_t h = ((f + 2 + 77 * 0x517cc1b727220a95ULL) * 0x9e3779b97f4a7c15ULL) >> 33;
    EXPECT_EQ(find_best_level_split_for_feature_multi_output(c, f, d.grad).bin, h % (nb - 1)) << f;
  }
}

MultiOutputGrowParams params(std::size_t k, std::uint64_t depth, double lambda, double min_child_weight) {
  MultiOutputGrowParams p;
  p.k = k;
  p.depth_limit = depth;
  p.lambda_reg = lambda;
  p.min_child_weight = min_child_weight;
  p.seed = 3;
  return p;
}

// Checks the breadth-first layout of the first `levels` levels (children 2i+1, 2i+2 and one rule
// per level), that every node's rows are its children's, and that the nodes without rows hold 0.0;
// counts those in `empty`.
void check_complete(const DecisionTree& t, std::uint64_t levels, std::size_t& empty) {
  // A complete tree of L split levels has 2^(L + 1) - 1 nodes, 15 for three levels. A fatal
  // assertion only leaves this helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
  ASSERT_GE(t.size(), (std::uint64_t{1} << (levels + 1)) - 1);
  // Visits the split nodes only, indices 0 to 2^levels - 2, so for three levels nodes 0 to 6.
  for (std::uint64_t i = 0; i + 1 < (std::uint64_t{1} << levels); ++i) {
    ASSERT_NE(t.split_features[i], kLeafFeature);
    EXPECT_EQ(t.left_children[i], 2 * i + 1);
    EXPECT_EQ(t.right_children[i], 2 * i + 2);
    // Finds the first node of i's level from the highest set bit of i + 1. For i = 4, i + 1 = 5
    // has its highest bit at 2, so the level starts at 4 - 1 = 3.
    const std::uint64_t first = (std::uint64_t{1} << (63 - __builtin_clzll(i + 1))) - 1;
    EXPECT_EQ(t.split_features[i], t.split_features[first]);
    EXPECT_EQ(t.split_bins[i], t.split_bins[first]);
    EXPECT_EQ(t.missing_goes_left[i], t.missing_goes_left[first]);
    EXPECT_EQ(t.node_count[i], t.node_count[2 * i + 1] + t.node_count[2 * i + 2]);
  }
  for (std::size_t i = 0; i < t.size(); ++i) {
    EXPECT_TRUE(std::isfinite(t.values[i])) << i;
    // Nodes with rows need only a finite value; the exact zeros below are required of the nodes
    // without rows, leaves included.
    if (t.node_count[i] > 0) continue;
    ++empty;
    EXPECT_EQ(t.values[i], 0.0) << i;
    EXPECT_EQ(t.node_h_sum[i], 0.0) << i;
  }
}

TEST(MultiOutputObliviousGrower, CompleteTreesWithEmptyNodesOfValueZeroAlsoWithoutLambda) {
  // Feature 0 alone: every level cuts it again, so nodes lose all their rows to one side.
  Data d = make_data(500, 3, 8);
  d.mask = {1, 0, 0, 0};
  // With lambda 0 and no minimum child weight nothing in the settings keeps an empty node's value
  // from being 0 / 0, so the zero checked for such nodes has to be produced by the grower.
  const DecisionTree t = grow_multi_output_tree_oblivious(d.binned, d.grad, d.hess, all_rows(500), d.mask,
                                                         params(3, 3, 0.0, 0.0));
  ASSERT_EQ(t.size(), 15u);
  std::size_t empty = 0;
  ASSERT_NO_FATAL_FAILURE(check_complete(t, 3, empty));
  EXPECT_GT(empty, 0u);
  EXPECT_EQ(t.node_count[0], 500u);
  // Sends each training row through the finished tree; ending in a node with no rows would mean
  // that routing and the counts made while growing disagree.
  for (std::uint32_t r = 0; r < 500; ++r) EXPECT_GT(t.node_count[leaf_index_binned(t, d.binned, r)], 0u);
}

TEST(MultiOutputObliviousGrower, DeepLimitsStopAtTheCompleteTreeOf16Levels) {
  // One feature of 64 distinct codes and alternating gradients: every level peels one mixed node,
  // so a cut pays at every level down to a limit of 30 or more. Every level doubles the leaves, so
  // the tree stops at 16 levels, 65,536 leaves (a complete tree of 30 levels could not be held).
  const std::size_t n = 64;
  std::vector<double> x(n);
  for (std::size_t r = 0; r < n; ++r) x[r] = static_cast<double>(r);
  BinnedData b = build_binned_data(x.data(), n, 1, 255, {false}, 0);
  std::vector<double> grad(2 * n), hess(2 * n, 0.25);
  for (std::size_t r = 0; r < n; ++r) {
    grad[r] = r % 2 == 0 ? 0.5 : -0.5;
    // The second class mirrors the first, so each row's two gradients sum to zero.
    grad[n + r] = -grad[r];
  }
  // Both limits lie above kMaxObliviousDepth, so both must give the same full tree; the second is
  // far too large to serve as a shift count or to size an allocation.
  for (const std::uint64_t limit : {std::uint64_t{30}, std::uint64_t{1} << 62}) {
    const DecisionTree t = grow_multi_output_tree_oblivious(b, grad, hess, all_rows(n), std::vector<std::uint8_t>{1},
                                                           params(2, limit, 0.0, 0.0));
    std::size_t empty = 0;
    ASSERT_NO_FATAL_FAILURE(check_complete(t, kMaxObliviousDepth, empty));
    // With 65,536 leaves the complete tree has 131,071 nodes in all.
    EXPECT_EQ(t.size(), kObliviousCompleteNodes);
    std::uint64_t deepest = 0;
    for (std::uint32_t r = 0; r < n; ++r) {
      std::uint64_t depth = 0;
      // Walks from the root to a leaf by applying each node's stored rule to the binned row,
      // counting the steps taken.
      for (std::uint32_t i = 0; t.split_features[i] != kLeafFeature; ++depth) {
        SplitCandidate rule;
        rule.feature = t.split_features[i];
        rule.threshold_bin = t.split_bins[i];
        i = split_goes_left(rule, b, r) ? t.left_children[i] : t.right_children[i];
      }
      deepest = std::max(deepest, depth);
    }
    EXPECT_EQ(deepest, kMaxObliviousDepth);
  }
}

TEST(MultiOutputObliviousGrower, StopRulesAndTheSignalGate) {
  Data d = make_data(300, 3, 12);
  struct Case {
    std::uint64_t rows;
    double gate;
    std::vector<std::uint8_t> mask;
    bool splits;
  };
  // Noise gradients: class labels drawn at random.
  std::mt19937_64 rng(5);
  for (std::size_t r = 0; r < 300; ++r) {
    // Labels ignore the features, so any split gain is chance. With p fixed at 1/3, the drawn
    // class gets gradient -2/3 and the other two 1/3 each.
    const std::size_t y = rng() % 3;
    for (std::size_t c = 0; c < 3; ++c) d.grad[c * 300 + r] = 1.0 / 3.0 - (c == y ? 1.0 : 0.0);
  }
  const std::vector<Case> cases = {
      {300, 0.0, {1, 1, 1, 1}, true},    // noise still splits without the gate
      {300, 50.0, {1, 1, 1, 1}, false},  // the gate stops it
      {15, 50.0, {1, 1, 1, 1}, true},    // fewer than 16 rows: no gate
      {300, 0.0, {0, 0, 0, 0}, false},   // no candidate: a root leaf of every row
  };
  for (const Case& c : cases) {
    // The cases share one data set, so the gate is set anew on every pass.
    d.binned.signal_gate = c.gate;
    const DecisionTree t = grow_multi_output_tree_oblivious(d.binned, d.grad, d.hess, all_rows(c.rows), c.mask,
                                                           params(3, 3, 1.0, 1e-3));
    EXPECT_EQ(t.size() > 1, c.splits) << c.rows << " " << c.gate;
    // The root counts the rows handed in, not those of the matrix, whether or not it was split.
    EXPECT_EQ(t.node_count[0], c.rows);
  }
}

// ---- full-hessian mode (coupled class values) ----

// make_data's matrix with softmax probabilities (row-major) behind its gradients and hessians.
struct SoftmaxData : Data {
  std::vector<double> probs;
};

SoftmaxData make_softmax_data(std::size_t n, std::size_t k, std::uint64_t seed) {
  SoftmaxData d;
  // Assigns only the base part, and probs is filled below. The gradients and hessians copied here
  // are all overwritten; the matrix, k and the mask are what remains.
  static_cast<Data&>(d) = make_data(n, k, seed);
  std::mt19937_64 rng(seed + 3);
  std::normal_distribution<double> z(0.0, 1.0);
  const std::uint16_t* a = d.binned.column(0);
  d.probs.assign(n * k, 0.0);
  for (std::size_t r = 0; r < n; ++r) {
    // The class follows feature 0's bin code in groups of four and moves up by one when z exceeds
    // 1. With k = 4, code 13 gives 3, or (3 + 1) % 4 = 0 after the shift.
    const std::size_t y = a[r] == kMissingCode ? 0 : (a[r] / 4 + (z(rng) > 1.0 ? 1 : 0)) % k;
    double sum = 0.0;
    for (std::size_t c = 0; c < k; ++c) {
      // The probabilities favour class r % k regardless of the label; exp keeps every term
      // positive, so the division by sum is well defined.
      d.probs[r * k + c] = std::exp(1.2 * z(rng) + (c == (r % k) ? 0.8 : 0.0));
      sum += d.probs[r * k + c];
    }
    for (std::size_t c = 0; c < k; ++c) {
      // Normalises the stored value in place, so the gradient and hessian are derived from exactly
      // the probability kept in probs.
      const double p = d.probs[r * k + c] /= sum;
      d.grad[c * n + r] = p - (c == y ? 1.0 : 0.0);
      d.hess[c * n + r] = p * (1.0 - p);
    }
  }
  return d;
}

// The sums of some rows, with the full (both triangles) product matrix.
struct RowSums {
  std::vector<double> g, h, p, pp;
  // Hessian total over all rows and classes, the quantity compared with min_child_hess.
  double h_total = 0.0;
};
RowSums row_sums(const SoftmaxData& d, const std::vector<std::uint32_t>& rows) {
  const std::size_t k = d.k, n = d.binned.n_rows;
  // Every vector starts at zero, so an empty row list gives zero sums rather than empty vectors.
  RowSums s{std::vector<double>(k), std::vector<double>(k), std::vector<double>(k), std::vector<double>(k * k)};
  for (const std::uint32_t r : rows)
    for (std::size_t i = 0; i < k; ++i) {
      s.g[i] += d.grad[i * n + r];
      s.h[i] += d.hess[i * n + r];
      s.h_total += d.hess[i * n + r];
      s.p[i] += d.probs[r * k + i];
      for (std::size_t j = 0; j < k; ++j) s.pp[i * k + j] += d.probs[r * k + i] * d.probs[r * k + j];
    }
  return s;
}

double naive_decrement(const RowSums& s, double lambda) { return testing::naive_block_decrement(s.g, s.p, s.pp, lambda); }

// A level in full-hessian mode: the diagonal Level plus every node's P_i, PP_i (full), its
// full-hessian parent score and the level's full-hessian direction.
struct FullLevel : Level {
  // Per node and one after another: k values in p and k * k in pp. tp and tpp are the same sums
  // over the whole level.
  std::vector<double> p, pp, tp, tpp;

  // The base constructor has to run first, as it fills the rows and nodes read here. Its diagonal
  // parent scores and direction are then replaced.
  FullLevel(const SoftmaxData& d, const std::vector<std::uint64_t>& sizes, double lambda) : Level(d, sizes, lambda) {
    const std::size_t k = d.k;
    tp.assign(k, 0.0);
    tpp.assign(k * k, 0.0);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const RowSums s = row_sums(d, std::vector<std::uint32_t>(rows.begin() + nodes[i].start, rows.begin() + nodes[i].end));
      p.insert(p.end(), s.p.begin(), s.p.end());
      pp.insert(pp.end(), s.pp.begin(), s.pp.end());
      for (std::size_t c = 0; c < k; ++c) tp[c] += s.p[c];
      for (std::size_t c = 0; c < k * k; ++c) tpp[c] += s.pp[c];
      // Must use the same decrement as the children's scores; a diagonal parent score would make
      // the gains meaningless.
      parent[i] = naive_decrement(s, lambda);
    }
    dir = newton_direction_full_hessian(tg, tp, tpp, lambda);
  }

  LevelSearchContext full_context(const SoftmaxData& d, double lambda) const {
    // Picks up the replaced parent scores and direction, as the constructor wrote them into the
    // members that context reads.
    LevelSearchContext c = context(d, lambda);
    c.full_hessian = true;
    c.probs = d.probs;
    c.node_prob = p;
    c.node_pp = pp;
    return c;
  }
};

// A candidate's full-hessian level score from the rows: every node's children summed and solved
// directly.
double brute_full_level_score(const SoftmaxData& d, const FullLevel& lv, const LevelSearchContext& c, std::uint64_t f,
                              std::uint64_t t, bool missing_left) {
  const std::uint16_t* codes = d.binned.column(f);
  double total = 0.0;
  for (std::size_t i = 0; i < lv.nodes.size(); ++i) {
    std::vector<std::uint32_t> left, right;
    for (std::uint64_t q = lv.nodes[i].start; q < lv.nodes[i].end; ++q) {
      const std::uint32_t r = lv.rows[q];
      (codes[r] == kMissingCode ? missing_left : codes[r] <= t) ? left.push_back(r) : right.push_back(r);
    }
    const RowSums l = row_sums(d, left), rr = row_sums(d, right);
    if (l.h_total < c.min_child_hess || rr.h_total < c.min_child_hess) continue;
    // Unlike naive_level_score, this has no split_pessimism term; the test using it leaves that
    // field as make_softmax_data returns it.
    total += 0.5 * (naive_decrement(l, c.lambda) + naive_decrement(rr, c.lambda) - lv.parent[i]) - c.gamma;
  }
  return total;
}

TEST(MultiOutputLevelSearchFullHessian, LevelSplitIsTheBestBruteForceBlockScoreAndNotTheDiagonalOne) {
  const SoftmaxData d = make_softmax_data(500, 4, 25);
  FullLevel lv(d, {230, 1, 0, 269}, 1.0);
  // Leaves out the categorical feature, because the brute-force twin can only express thresholds.
  lv.features = {0, 1, 2};
  LevelSearchContext full = lv.full_context(d, 1.0);
  full.gamma = 0.02;
  const LevelSplit got = find_best_level_split_multi_output(full, d.grad);
  double want = -kInf;
  std::uint64_t feature = 0, bin = 0;
  bool left = true;
  for (const std::uint64_t f : lv.features)
    for (std::uint64_t t = 0; t + 1 < d.binned.bin_edges[f].size(); ++t)
      for (const bool missing_left : {true, false}) {
        const double s = brute_full_level_score(d, lv, full, f, t, missing_left);
        // The margin makes candidates that differ only by rounding count as ties, won by the
        // earlier one. The first candidate needs its own test: with want at minus infinity the
        // right-hand side is -inf + inf, a NaN, and the comparison would always fail.
        if (want == -kInf || s > want + 1e-9 * std::fabs(want)) {
          want = s;
          feature = f;
          bin = t;
          left = missing_left;
        }
      }
  EXPECT_EQ(got.feature, feature);
  EXPECT_EQ(got.bin, bin);
  EXPECT_EQ(got.missing_goes_left, left);
  EXPECT_NEAR(got.score, want, 1e-9 * std::fabs(want));
  // The diagonal scores of the same level choose another split.
  const Level diag(d, {230, 1, 0, 269}, 1.0);
  LevelSearchContext plain = diag.context(d, 1.0);
  plain.features = lv.features;
  plain.gamma = full.gamma;
  const LevelSplit other = find_best_level_split_multi_output(plain, d.grad);
  EXPECT_TRUE(other.feature != got.feature || other.bin != got.bin) << other.feature << " " << other.bin;
}

TEST(MultiOutputLevelSearchFullHessian, SummedOnDemandBatchedPiecesAndShuffledRowsChangeNoBit) {
  const SoftmaxData d = make_softmax_data(900, 5, 9);
  const FullLevel lv(d, {300, 2, 1, 250, 347}, 0.5);
  const LevelSearchContext whole = lv.full_context(d, 0.5);
  LevelSearchContext on_demand = whole, batched = whole, side_by_side = whole;
  on_demand.product_budget = 0;  // no code keeps its K x K products
  batched.batch_bytes = 1;
  side_by_side.parallel = true;
  const auto same = [](const LevelSplit& a, const LevelSplit& b) {
    return a.score == b.score && a.feature == b.feature && a.bin == b.bin &&
           a.missing_goes_left == b.missing_goes_left && a.cat_mask == b.cat_mask;
  };
  const LevelSplit a = find_best_level_split_multi_output(whole, d.grad);
  EXPECT_TRUE(std::isfinite(a.score));
  for (const LevelSearchContext* c : {&on_demand, &batched, &side_by_side}) {
    EXPECT_TRUE(same(a, find_best_level_split_multi_output(*c, d.grad)));
    for (const std::uint64_t f : lv.features)
      EXPECT_EQ(find_best_level_split_for_feature_multi_output(whole, f, d.grad).score,
                find_best_level_split_for_feature_multi_output(*c, f, d.grad).score)
          << f;
  }
  // The signal gate's shuffled rows move the probabilities with the gradients: the same search as
  // on copies of both permuted alike (node sums unchanged).
  std::vector<std::uint32_t> perm(lv.rows);
  std::reverse(perm.begin() + 303, perm.end());
  SoftmaxData copy = d;
  for (std::size_t p = 0; p < perm.size(); ++p)
    for (std::size_t c = 0; c < d.k; ++c) {
      // Gradients and probabilities of one source row move together, each with its own layout;
      // moving only one would pair a row's gradients with another row's probabilities.
      copy.grad[c * 900 + lv.rows[p]] = d.grad[c * 900 + perm[p]];
      copy.probs[lv.rows[p] * d.k + c] = d.probs[perm[p] * d.k + c];
    }
  LevelSearchContext permuted = whole;
  permuted.probs = copy.probs;
  const LevelSplit x = find_best_level_split_multi_output(whole, d.grad, perm);
  EXPECT_TRUE(same(x, find_best_level_split_multi_output(permuted, copy.grad)));
  // Guards against an empty check: if the permutation were ignored on both sides, x would equal
  // the unpermuted result a.
  EXPECT_FALSE(same(x, a));
}

TEST(MultiOutputLevelSearchFullHessian, NodesOfNonFiniteProbabilitiesAddNothingAndNeverNaN) {
  // Node 1's probabilities are not finite: every decrement of its rows falls back to 0, so with
  // gamma 0 it adds exactly nothing to any candidate, and the level's split is node 0's alone.
  SoftmaxData d = make_softmax_data(600, 4, 13);
  // One entry in each row of node 1 is spoiled: classes 0 and 2 get infinities on even rows,
  // classes 1 and 3 NaNs on odd rows. Gradients and hessians stay finite.
  for (std::uint32_t r = 300; r < 600; ++r) d.probs[r * 4 + r % 4] = r % 2 == 0 ? kInf : std::nan("");
  const FullLevel both(d, {300, 300}, 1.0), first(d, {300}, 1.0);
  for (const double v : both.dir) EXPECT_TRUE(std::isfinite(v));
  EXPECT_EQ(both.parent[1], 0.0);
  const LevelSplit a = find_best_level_split_multi_output(both.full_context(d, 1.0), d.grad);
  const LevelSplit b = find_best_level_split_multi_output(first.full_context(d, 1.0), d.grad);
  EXPECT_TRUE(std::isfinite(a.score));
  // Exact equality holds only if node 1 adds precisely 0 to every candidate; a leftover of
  // rounding size would already fail.
  EXPECT_EQ(a.score, b.score);
  EXPECT_EQ(a.feature, b.feature);
  EXPECT_EQ(a.bin, b.bin);
  EXPECT_EQ(a.cat_mask, b.cat_mask);
}

MultiOutputGrowParams coupled_params(const SoftmaxData& d, std::uint64_t depth) {
  MultiOutputGrowParams p = params(d.k, depth, 1.0, 1e-3);
  p.coupled = true;
  p.probs = d.probs;
  return p;
}

TEST(MultiOutputObliviousGrowerFullHessian, ModeNeedsThreeToSixtyFourClassesAndEveryProbability) {
  struct Case {
    std::size_t k;
    bool short_probs;
    bool full;
  };
  // Four classes with all probabilities qualify. Two classes are too few, 65 too many, and the
  // third case is one probability short of n * k.
  const std::vector<Case> cases = {{4, false, true}, {2, false, false}, {4, true, false}, {65, false, false}};
  for (const Case& c : cases) {
    const SoftmaxData d = make_softmax_data(500, c.k, 36);
    MultiOutputGrowParams p = coupled_params(d, 3);
    if (c.short_probs) p.probs = p.probs.first(p.probs.size() - 1);
    const DecisionTree coupled = grow_multi_output_tree_oblivious(d.binned, d.grad, d.hess, all_rows(500), d.mask, p);
    // The second run differs in this flag alone, so equal trees show that the coupled request fell
    // back to the diagonal mode.
    p.coupled = false;
    const DecisionTree plain = grow_multi_output_tree_oblivious(d.binned, d.grad, d.hess, all_rows(500), d.mask, p);
    // Without a real split the two trees could be equal for any mode, and the comparison below
    // would prove nothing.
    EXPECT_GT(plain.size(), 1u) << c.k;
    EXPECT_EQ(coupled != plain, c.full) << c.k << " " << c.short_probs;
  }
}

TEST(MultiOutputObliviousGrowerFullHessian, TreesAreCompleteAndThreadIndependentWithAndWithoutTheGate) {
  SoftmaxData d = make_softmax_data(3000, 4, 23);
  for (std::uint32_t r = 0; r < 3000; r += 97) d.probs[r * 4] = std::nan("");  // some rows fall back
  for (const double gate : {0.0, 0.05}) {
    d.binned.signal_gate = gate;
    const MultiOutputGrowParams p = coupled_params(d, 4);
    DecisionTree one, eight;
    // The arenas cap the grower at one and at eight threads; the trees are then compared whole, so
    // a result that depends on scheduling shows up.
    tbb::task_arena(1).execute([&] { one = grow_multi_output_tree_oblivious(d.binned, d.grad, d.hess, all_rows(3000), d.mask, p); });
    tbb::task_arena(8).execute([&] { eight = grow_multi_output_tree_oblivious(d.binned, d.grad, d.hess, all_rows(3000), d.mask, p); });
    EXPECT_EQ(one, eight) << gate;
    // Depth 4 gives 2^5 - 1 = 31 nodes, so neither the gate of 0.05 nor the NaN rows may stop the
    // growth early.
    ASSERT_EQ(one.size(), 31u) << gate;
    std::size_t empty = 0;
    ASSERT_NO_FATAL_FAILURE(check_complete(one, 4, empty));
  }
}

}  // namespace
}  // namespace quorvel

