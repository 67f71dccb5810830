#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "model/model_record.h"
#include "model/multiclass/ensemble_refits.h"
#include "model/multiclass/multiclass_run.h"
#include "model/passes/ensemble_scores.h"
#include "model/passes/leaf_resplit.h"
#include "model/passes/post_training.h"
#include "model/passes/prune.h"
#include "model/passes/refine_trees.h"
#include "predict_fixtures.h"
#include "test_data.h"
#include "tree/binning/binning.h"
#include "tree/walks/traversal.h"

namespace quorvel {
namespace {

using testing::one_leaf;
using testing::push_leaf;
using testing::split;

// Two numeric columns of integer values 0..7 (eight bins each, code = value), no missing cells.
BinnedData small_codes(std::size_t n, std::uint64_t seed) {
  const testing::RandomMatrix m = testing::random_matrix(n, 2, seed, 0.0, 0.0, 1.0, {true, true}, 8);
  return build_binned_data(m.values.data(), n, 2, 8, {false, false}, 0);
}

std::uint16_t code(const BinnedData& b, std::size_t f, std::size_t r) { return b.bin_indices[f * b.n_rows + r]; }

QuorvelModel regression_model(double lambda) {
  QuorvelModel m;
  m.task = "regression";
  m.lambda_reg = lambda;
  m.learning_rate = 1.0;
  return m;
}

double mean(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size()); }

// Refinement options that only say whether the move is damped.
RefineOptions damped_refine(bool damped) {
  RefineOptions options;
  options.damped = damped;
  return options;
}

// One refinement pass on a single-leaf tree (lambda 0): the leaf's contribution becomes the mean of
// what the rest of the model leaves, whatever the start scores, the tree's weight and its fixed
// pair term, all of which prediction adds.
TEST(RefineTrees, LeafRefitsAgainstTheScoresPredictionUses) {
  struct Case {
    const char* name;
    bool varying_start;
    double weight;  // <= 0: no entry in dart_tree_weights
    double pair_slope;
    bool in_sample_marks;  // rows r % 3 == 0 marked as fitted: left out of the re-solve
  };
  const Case cases[] = {{"base score", false, 0.0, 0.0, false},
                        {"initial scores", true, 0.0, 0.0, false},
                        {"tree weight", true, 0.8, 0.0, false},
                        {"pair term", true, 0.0, 0.05, false},
                        {"in-sample rows", true, 0.0, 0.0, true}};
  const std::size_t n = 64;
  const BinnedData data = small_codes(n, 3);
  const std::vector<double> y = testing::random_vector(n, 5, -2.0, 2.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuorvelModel m = regression_model(0.0);
    m.base_score = 0.3;
    DecisionTree t = one_leaf(0.7);
    if (c.pair_slope != 0.0) {
      t.leaf_pair_slopes = {c.pair_slope};
      t.leaf_pair_features = {0, 1};
    }
    m.trees.push_back(t);
    if (c.weight > 0.0) m.dart_tree_weights = {c.weight};
    const double step = c.weight > 0.0 ? c.weight : 1.0;
    std::vector<double> start = c.varying_start ? testing::random_vector(n, 9) : std::vector<double>(n, m.base_score);
    std::vector<double> rest;
    if (c.in_sample_marks) m.tree_in_sample.assign(1, std::vector<std::uint64_t>(1, 0));
    for (std::size_t r = 0; r < n; ++r) {
      if (c.in_sample_marks && r % 3 == 0) {
        m.tree_in_sample[0][0] |= std::uint64_t{1} << r;
        continue;
      }
      rest.push_back(y[r] - start[r] - step * c.pair_slope * code(data, 0, r) * code(data, 1, r));
    }
    refine_trees(m, data, y, start, n, 1);
    EXPECT_NEAR(step * m.trees[0].values[0], mean(rest), 1e-12);
    EXPECT_EQ(m.trees[0].leaf_pair_slopes, t.leaf_pair_slopes);
  }
}

// "poisson" refits on its own loss: the single leaf moves to the log of the mean count.
TEST(RefineTrees, PoissonFitsTheLogMean) {
  const std::size_t n = 40;
  const BinnedData data = small_codes(n, 4);
  std::vector<double> y(n);
  for (std::size_t r = 0; r < n; ++r) y[r] = static_cast<double>(r % 5);  // mean 2
  QuorvelModel m = regression_model(0.0);
  m.task = "poisson";
  m.trees.push_back(one_leaf(0.0));
  refine_trees(m, data, y, std::vector<double>(n, 0.0), n, 1);
  EXPECT_NEAR(m.trees[0].values[0], std::log(mean(y)), 1e-9);
}

// With learning_rate 0 the trees add nothing; the step is 0, never an infinite or NaN factor, and
// the leaves stay as they are.
TEST(RefineTrees, ZeroLearningRateGivesZeroStep) {
  const std::size_t n = 32;
  const BinnedData data = small_codes(n, 6);
  const std::vector<double> y = testing::random_vector(n, 7);
  for (const char* task : {"regression", "binary", "poisson"})
    for (const bool damped : {false, true}) {
      SCOPED_TRACE(std::string(task) + (damped ? ", damped" : ""));
      QuorvelModel m = regression_model(1.0);
      m.task = task;
      m.learning_rate = 0.0;
      m.trees.push_back(testing::stump(0, 3, 0.4, -0.2));
      refine_trees(m, data, y, std::vector<double>(n, 0.0), n, 2, damped_refine(damped));
      EXPECT_EQ(m.trees[0].values[1], 0.4);
      EXPECT_EQ(m.trees[0].values[2], -0.2);
    }
}

// A damped call moves the tree from its contribution c0 toward the re-solved one m by
// w = refine_alpha x step / n_passes in each pass (the step factor is 1 here: squared error, no
// ridge), so n passes leave m + (1 - w)^n x (c0 - m); undamped, the tree takes m at once.
TEST(RefineTrees, DampedPassesShareOneStep) {
  struct Case {
    const char* name;
    bool damped;
    double alpha;
    std::uint64_t passes;
    double w;
  };
  const Case cases[] = {{"undamped", false, 1.0, 1, 1.0}, {"damped", true, 1.0, 1, 0.5},
                        {"damped, alpha 0.5", true, 0.5, 1, 0.25}, {"damped, two passes", true, 1.0, 2, 0.25},
                        {"damped, alpha 0", true, 0.0, 2, 0.0}};
  const std::size_t n = 64;
  const BinnedData data = small_codes(n, 12);
  const std::vector<double> y = testing::random_vector(n, 13, -2.0, 2.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuorvelModel m = regression_model(0.0);
    m.learning_rate = 0.5;
    m.refine_alpha = c.alpha;
    m.trees.push_back(one_leaf(0.7));
    refine_trees(m, data, y, std::vector<double>(n, 0.0), n, c.passes, damped_refine(c.damped));
    const double c0 = 0.5 * 0.7, target = mean(y);
    EXPECT_NEAR(0.5 * m.trees[0].values[0], target + std::pow(1.0 - c.w, c.passes) * (c0 - target), 1e-12);
  }
}

// The re-solve and the step see the rows as training weighed them: a single leaf (lambda 0) refits
// to the weighted mean of what the rest leaves ("regression"), or the logit of the weighted rate
// ("binary"); rows of weight 0 count for nothing, and scaling every weight changes nothing.
TEST(RefineTrees, RowWeightsAsTrainingAppliedThem) {
  const std::size_t n = 64;
  const BinnedData data = small_codes(n, 14);
  std::vector<double> y = testing::random_vector(n, 15, -1.0, 1.0), yb(n), w(n);
  for (std::size_t r = 0; r < n; ++r) {
    w[r] = r % 3 == 0 ? 0.0 : 1.0 + static_cast<double>(r % 4);
    if (w[r] == 0.0) y[r] += 40.0;  // far off, and weighed 0
    yb[r] = r % 3 == 0 || r % 5 == 0 ? 1.0 : 0.0;
  }
  double sw = 0.0, swy = 0.0, swb = 0.0;
  for (std::size_t r = 0; r < n; ++r) {
    sw += w[r];
    swy += w[r] * y[r];
    swb += w[r] * yb[r];
  }
  for (const double scale : {1.0, 1e-3}) {
    std::vector<double> scaled(w);
    for (double& v : scaled) v *= scale;
    RefineOptions options;
    options.weights = scaled;
    QuorvelModel m = regression_model(0.0);
    m.trees.push_back(one_leaf(0.7));
    refine_trees(m, data, y, std::vector<double>(n, 0.0), n, 1, options);
    EXPECT_NEAR(m.trees[0].values[0], swy / sw, 1e-9) << scale;
    m.task = "binary";
    m.trees.assign(1, one_leaf(0.0));
    // Each call moves the leaf at most to its Newton re-solve: a few calls settle it.
    for (int call = 0; call < 6; ++call) refine_trees(m, data, yb, std::vector<double>(n, 0.0), n, 1, options);
    EXPECT_NEAR(m.trees[0].values[0], std::log(swb / (sw - swb)), 1e-6) << scale;
  }
}

// A tree that carries 1 / M of its round moves by that share of the way to its re-solve.
TEST(RefineTrees, MemberShareScalesTheMove) {
  const std::size_t n = 64;
  const BinnedData data = small_codes(n, 16);
  const std::vector<double> y = testing::random_vector(n, 17, -2.0, 2.0);
  for (const bool damped : {false, true}) {
    QuorvelModel m = regression_model(0.0);
    m.learning_rate = 0.5;
    m.trees.push_back(one_leaf(0.7));
    RefineOptions options;
    options.damped = damped;
    options.member_share = 0.25;
    refine_trees(m, data, y, std::vector<double>(n, 0.0), n, 1, options);
    const double c0 = 0.5 * 0.7, w = 0.25 * (damped ? 0.5 : 1.0);
    EXPECT_NEAR(0.5 * m.trees[0].values[0], c0 + w * (mean(y) - c0), 1e-12) << damped;
  }
}

// A tree of more than 65,536 nodes: rows reaching its deepest leaf are refitted there, not at
// the node whose id the low 16 bits would name.
TEST(RefineTrees, LeafIdsWiderThanSixteenBits) {
  const std::size_t n = 64;
  const BinnedData data = small_codes(n, 8);
  DecisionTree t = one_leaf(0.0);
  std::uint32_t node = 0;
  for (int i = 0; i < 33000; ++i) node = split(t, node, 0, 0).second;  // code 0 leaves at node 1
  ASSERT_GT(node, 65536u);
  const std::vector<double> y = testing::random_vector(n, 10);
  std::vector<double> deep, shallow;
  for (std::size_t r = 0; r < n; ++r) (code(data, 0, r) == 0 ? shallow : deep).push_back(y[r]);
  ASSERT_FALSE(deep.empty());
  ASSERT_FALSE(shallow.empty());
  QuorvelModel m = regression_model(0.0);
  m.stein_leaves = false;  // the leaves' re-solve is under test, not its shrinkage
  m.trees.push_back(std::move(t));
  refine_trees(m, data, y, std::vector<double>(n, 0.0), n, 1);
  EXPECT_NEAR(m.trees[0].values[node], mean(deep), 1e-12);
  EXPECT_NEAR(m.trees[0].values[1], mean(shallow), 1e-12);
}

// Sibling leaves merge when their difference is insignificant for their hessian sums.
TEST(PruneTree, MergesInsignificantSiblings) {
  struct Case {
    double left, right, h_left, h_right, gamma, pessimism;
    bool merged;
  };
  const Case cases[] = {
      {0.5, -0.5, 4.0, 4.0, 0.0, 0.0, false},  // statistic 2.5 above 0.75
      {0.5, -0.5, 4.0, 4.0, 2.0, 0.0, true},   // threshold 2.75
      {0.5, -0.5, 4.0, 4.0, -5.0, 0.0, false},  // a negative gamma counts as 0
      {0.5, -0.5, 4.0, 4.0, 0.0, 1.0, true},   // 4.0, the cap
      {0.3, 0.3, 1.0, 2.0, 0.0, 0.0, true},    // equal values
      {0.3, 0.3, 0.0, 2.0, 0.0, 0.0, false},   // no hessian behind the left leaf
  };
  for (const Case& c : cases) {
    QuorvelModel m;
    m.gamma = c.gamma;
    m.split_pessimism = c.pessimism;
    DecisionTree t = testing::stump(0, 3, c.left, c.right);
    t.node_h_sum = {c.h_left + c.h_right, c.h_left, c.h_right};
    t.node_count = {7, 3, 4};
    m.trees.push_back(t);
    prune_trees(m);
    const DecisionTree& p = m.trees[0];
    EXPECT_EQ(p.split_features[0] == kLeafFeature, c.merged) << c.left << " " << c.gamma << " " << c.h_left;
    if (c.merged) {
      EXPECT_DOUBLE_EQ(p.values[0], (c.left * c.h_left + c.right * c.h_right) / (c.h_left + c.h_right));
      EXPECT_EQ(p.node_count[0], 7u);
    } else {
      EXPECT_EQ(p, t);
    }
  }
}

// A whole chain collapses into its root in one call, however deep, and the merged nodes keep no
// terms from before they were split.
TEST(PruneTree, DeepChainCollapsesAndLosesTerms) {
  DecisionTree t = one_leaf(0.25);
  std::uint32_t node = 0;
  std::vector<std::uint32_t> inner;
  for (int i = 0; i < 200000; ++i) {
    inner.push_back(node);
    node = split(t, node, 0, 3, true, 0.25, 0.25).second;
  }
  t.node_h_sum.assign(t.size(), 1.0);
  t.node_count.assign(t.size(), 1);
  t.leaf_pair_slopes.assign(t.size(), 0.0);
  t.leaf_pair_features.assign(2 * t.size(), 0);
  t.quad_n_interactions = 1;
  t.quad_pairs = {{0, 1}};
  t.quad_slopes.assign(t.size(), 0.0);
  // Terms the split nodes held before they were split.
  for (const std::uint32_t i : inner) t.leaf_pair_slopes[i] = t.quad_slopes[i] = 0.5;
  EXPECT_TRUE(prune_tree(t, 0, 1.0, 0.75));
  EXPECT_EQ(t.split_features[0], kLeafFeature);
  EXPECT_DOUBLE_EQ(t.values[0], 0.25);
  EXPECT_EQ(t.leaf_pair_slopes[0], 0.0);
  EXPECT_EQ(t.quad_slopes[0], 0.0);
}

// Siblings whose output depends on the row (a slope of any kind, or a lookup) do not merge: equal
// values say nothing of what they predict, and the merged leaf would lose the terms.
TEST(PruneTree, LeavesWithTermsOrLookupsStay) {
  enum class Term : std::uint8_t { none, ramp, ramp_zero, pair, quadratic, lookup };
  const std::pair<Term, bool> cases[] = {{Term::none, true},       {Term::ramp, false},      {Term::ramp_zero, true},
                                         {Term::pair, false},      {Term::quadratic, false}, {Term::lookup, false}};
  for (const auto& [term, merges] : cases) {
    DecisionTree t = testing::stump(0, 3, 0.3, 0.3);
    t.node_h_sum = {8.0, 4.0, 4.0};
    t.node_count = {8, 4, 4};
    switch (term) {
      case Term::ramp:
      case Term::ramp_zero:
        t.ramp_k = 1;
        t.ramp_features = {kNoFeature, 1, 1};
        t.ramp_slopes = {0.0, 0.0, term == Term::ramp ? 0.2 : 0.0};
        break;
      case Term::pair:
        t.leaf_pair_features = {kNoFeature, kNoFeature, 0, 1, 0, 1};
        t.leaf_pair_slopes = {0.0, -0.1, 0.0};
        break;
      case Term::quadratic:
        t.quad_n_interactions = 1;
        t.quad_pairs = {{0, 1}};
        t.quad_slopes = {0.0, 0.0, 0.05};
        break;
      case Term::lookup:
        t.cat_lookups[1] = CatLookup{1, kNoFeature, kNoFeature, {0.1, 0.5}, 0.3};
        break;
      case Term::none:
        break;
    }
    EXPECT_EQ(prune_tree(t, 0, 1.0, 0.75), merges) << static_cast<int>(term);
  }
}

// Under a split on a constrained feature, a merge that would leave the merged leaf out of order
// with its sibling leaf does not happen; with the order kept, or no constraint, it does. The right
// subtree (values 0.1, 0.1) merges to 0.1 against a left leaf of 0.2.
TEST(PruneTree, MergesKeepMonotoneOrder) {
  struct Case {
    std::vector<std::int8_t> monotone;
    double left;
    bool merged;
  };
  const Case cases[] = {{{1}, 0.2, false}, {{1}, 0.05, true}, {{-1}, 0.2, true}, {{0}, 0.2, true}, {{}, 0.2, true}};
  for (const Case& c : cases) {
    DecisionTree t = one_leaf(0.0);
    const auto [l, r] = split(t, 0, 0, 3, true, c.left, 0.0);
    split(t, r, 1, 3, true, 0.1, 0.1);
    t.node_h_sum.assign(t.size(), 1000.0);
    t.node_count.assign(t.size(), 1000);
    (void)l;
    prune_tree(t, 0, 1.0, 0.75, c.monotone);
    EXPECT_EQ(t.split_features[r] == kLeafFeature, c.merged) << c.left;
    EXPECT_EQ(t.split_features[0], 0u);
  }
}

// Merging reads the statistic in units of the label's noise: leaves 0.1 apart on 100 rows each
// merge when the rows' residual variance is 1 (statistic 0.5) but not when it is 0.01 (50).
TEST(PruneTree, ThresholdInUnitsOfTheNoise) {
  for (const auto& [variance, merged] : {std::pair{1.0, true}, std::pair{0.01, false}}) {
    QuorvelModel m;
    DecisionTree t = testing::stump(0, 3, 0.05, -0.05);
    t.node_h_sum = {200.0, 100.0, 100.0};
    t.node_count = {200, 100, 100};
    m.trees.push_back(t);
    prune_trees(m, variance);
    EXPECT_EQ(m.trees[0].split_features[0] == kLeafFeature, merged) << variance;
  }
}

// The merge test reads hessian sums in units of the mean row weight and a member tree's values per
// its share of the round: scaling the weights, or storing a round of M trees at 1 / M, gives the
// decisions of the plain tree (the first case's statistic is 2.5, above 0.75; the second's 0.5).
TEST(PruneTree, SameDecisionsWhateverTheWeightScaleOrTheMemberShare) {
  struct Case {
    double unit, share;
  };
  const Case cases[] = {{1.0, 1.0}, {1e-4, 1.0}, {1.0, 0.125}, {250.0, 0.5}};
  for (const auto& [v, merged] : {std::pair{0.5, false}, std::pair{0.1, true}})
    for (const Case& c : cases) {
      DecisionTree t = testing::stump(0, 3, v * c.share, -v * c.share);
      t.node_h_sum = {8.0 * c.unit, 4.0 * c.unit, 4.0 * c.unit};
      t.node_count = {8, 4, 4};
      EXPECT_EQ(prune_tree(t, 0, 1.0, 0.75, {}, c.unit, c.share), merged) << v << " " << c.unit << " " << c.share;
      if (merged) {
        EXPECT_DOUBLE_EQ(t.node_h_sum[0], 8.0 * c.unit);
      }
    }
}

// A merge leaves its former subtree behind: prune_trees removes it, so the tree holds only the
// nodes a row reaches, a leaf more than its splits, and the right subtree's nodes move up.
TEST(PruneTrees, MergedSubtreesLeaveTheTree) {
  DecisionTree t = testing::one_leaf(0.0);
  const auto [l, r] = split(t, 0, 0, 3);
  split(t, l, 1, 2, true, 0.25, 0.25);  // equal values: merges
  split(t, r, 1, 5, true, 9.0, -9.0);   // far apart on many rows: stays
  t.node_h_sum = {400.0, 200.0, 200.0, 100.0, 100.0, 100.0, 100.0};
  t.node_count = {400, 200, 200, 100, 100, 100, 100};
  QuorvelModel m;
  m.trees = {t, t};
  prune_trees(m);
  for (const DecisionTree& p : m.trees) {
    ASSERT_EQ(p.size(), 5u);
    EXPECT_EQ(p.split_features, (std::vector<std::uint32_t>{0, kLeafFeature, 1, kLeafFeature, kLeafFeature}));
    EXPECT_EQ(p.left_children, (std::vector<std::uint32_t>{1, 0, 3, 0, 0}));
    EXPECT_EQ(p.right_children, (std::vector<std::uint32_t>{2, 0, 4, 0, 0}));
    EXPECT_EQ(p.values[1], 0.25);
    EXPECT_EQ(p.values[3], 9.0);
    EXPECT_EQ(p.node_count, (std::vector<std::uint32_t>{400, 200, 200, 100, 100}));
    EXPECT_EQ(p.oblique_features.size(), 10u);
  }
  EXPECT_EQ(tree_info(m), (std::vector<TreeShape>{{3, 2}, {3, 2}}));
}

// Removing the nodes no row reaches keeps every array of every reached node, entry for entry
// (the two-per-node and k-per-node arrays, leaf terms, lookups, pair data), renumbers the
// children, and every row reaches the same leaf with the same output; the interaction pairs stay.
TEST(PruneTrees, DroppingUnreachedNodesKeepsEveryRowsOutput) {
  const BinnedData data = small_codes(300, 31);
  std::mt19937_64 rng(7);
  for (int trial = 0; trial < 20; ++trial) {
    DecisionTree t = testing::random_tree(rng, 5, 2, 7, true);
    const std::size_t n = t.size();
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    t.ramp_k = 2;
    t.quad_n_interactions = 1;
    t.quad_pairs = {{0, 1}};
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < 2; ++j) {
        t.ramp_slopes.push_back(u(rng));
        t.ramp_features.push_back(static_cast<std::uint32_t>(j));
        t.leaf_pair_features.push_back(static_cast<std::uint32_t>(1 - j));
        t.oblique_features[2 * i + j] = static_cast<std::uint32_t>(i + j);
        t.oblique_weights[2 * i + j] = static_cast<float>(u(rng));
      }
      t.leaf_pair_slopes.push_back(u(rng));
      t.quad_slopes.push_back(u(rng));
      t.node_h_sum[i] = static_cast<double>(i) + 0.5;
      t.node_count[i] = static_cast<std::uint32_t>(i);
      t.cat_pair_bucket_map_a[i] = {static_cast<std::uint8_t>(i % 7)};
      t.cat_pair_k_buckets[i] = static_cast<std::uint8_t>(i % 5);
      if (t.split_features[i] == kLeafFeature && i % 3 == 0)
        t.cat_lookups[i] = CatLookup{0, kNoFeature, kNoFeature, {u(rng), u(rng), u(rng)}, u(rng), true, 3, 0, 0};
    }
    // Splits turned into leaves leave their subtrees unreached.
    for (std::size_t i = 1; i < n; ++i)
      if (t.split_features[i] != kLeafFeature && rng() % 3 == 0) t.split_features[i] = kLeafFeature;
    const std::vector<bool> reached = reachable_nodes(t);
    std::vector<std::size_t> old_of;  // the old number of each kept node
    for (std::size_t i = 0; i < n; ++i)
      if (reached[i]) old_of.push_back(i);
    DecisionTree c = t;
    EXPECT_EQ(drop_unreachable_nodes(c), old_of.size() < n);
    ASSERT_EQ(c.size(), old_of.size());
    EXPECT_EQ(reachable_nodes(c), std::vector<bool>(c.size(), true));
    for (const TreeArrayLength& a : tree_array_lengths(c)) EXPECT_EQ(a.size, a.entries) << a.name;
    EXPECT_EQ(c.quad_pairs, t.quad_pairs);
    std::vector<std::size_t> new_of(n, 0);
    for (std::size_t j = 0; j < old_of.size(); ++j) new_of[old_of[j]] = j;
    for (std::size_t j = 0; j < old_of.size(); ++j) {
      const std::size_t i = old_of[j];
      EXPECT_EQ(c.split_features[j], t.split_features[i]);
      EXPECT_EQ(c.values[j], t.values[i]);
      EXPECT_EQ(c.missing_goes_left[j], t.missing_goes_left[i]);
      EXPECT_EQ(c.cat_left_masks[j], t.cat_left_masks[i]);
      EXPECT_EQ(c.cat_lookups[j], t.cat_lookups[i]);
      EXPECT_EQ(c.node_h_sum[j], t.node_h_sum[i]);
      EXPECT_EQ(c.node_count[j], t.node_count[i]);
      EXPECT_EQ(c.leaf_pair_slopes[j], t.leaf_pair_slopes[i]);
      EXPECT_EQ(c.quad_slopes[j], t.quad_slopes[i]);
      EXPECT_EQ(c.cat_pair_bucket_map_a[j], t.cat_pair_bucket_map_a[i]);
      EXPECT_EQ(c.cat_pair_k_buckets[j], t.cat_pair_k_buckets[i]);
      for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(c.ramp_slopes[2 * j + k], t.ramp_slopes[2 * i + k]);
        EXPECT_EQ(c.ramp_features[2 * j + k], t.ramp_features[2 * i + k]);
        EXPECT_EQ(c.leaf_pair_features[2 * j + k], t.leaf_pair_features[2 * i + k]);
        EXPECT_EQ(c.oblique_features[2 * j + k], t.oblique_features[2 * i + k]);
        EXPECT_EQ(c.oblique_weights[2 * j + k], t.oblique_weights[2 * i + k]);
      }
      if (t.split_features[i] != kLeafFeature) {
        EXPECT_EQ(c.left_children[j], new_of[t.left_children[i]]);
        EXPECT_EQ(c.right_children[j], new_of[t.right_children[i]]);
      }
    }
    for (std::size_t row = 0; row < data.n_rows; ++row) {
      EXPECT_EQ(leaf_index_binned(c, data, row), new_of[leaf_index_binned(t, data, row)]);
      EXPECT_EQ(tree_output_binned(c, data, row), tree_output_binned(t, data, row));
    }
    // A tree whose arrays do not match its nodes is left alone.
    DecisionTree ragged = t;
    ragged.node_count.pop_back();
    EXPECT_FALSE(drop_unreachable_nodes(ragged));
    EXPECT_EQ(ragged.size(), n);
  }
}

// Weighted, the noise variance is the weighted mean squared residual: rows of weight 0 do not count.
TEST(PruneTree, WeightedNoiseVariance) {
  const std::size_t n = 16;
  const BinnedData data = small_codes(n, 24);
  std::vector<double> y = testing::random_vector(n, 25);
  const std::vector<double> start(n, 0.0);
  std::vector<double> w(n);
  double num = 0.0, den = 0.0;
  for (std::size_t r = 0; r < n; ++r) {
    w[r] = r % 2 == 0 ? 0.0 : 0.01 * static_cast<double>(r);
    if (w[r] == 0.0) y[r] += 100.0;
    num += w[r] * (0.25 - y[r]) * (0.25 - y[r]);
    den += w[r];
  }
  QuorvelModel m = regression_model(1.0);
  m.trees.push_back(one_leaf(0.25));
  EXPECT_NEAR(pruning_noise_variance(m, data, y, start, w), num / den, 1e-12);
  EXPECT_EQ(mean_positive_weight(w), den / static_cast<double>(n / 2));
  EXPECT_EQ(mean_positive_weight({}), 1.0);
}

// The leaves a re-split appends to a member tree move from the split leaf's value by its share
// of the way to their solved values; a whole round's tree takes them as solved.
TEST(ResplitLeaves, NewLeavesOfAMemberMoveByItsShare) {
  for (const double share : {1.0, 0.25}) {
    DecisionTree t = testing::stump(0, 3, 0.4, -0.2);
    const std::size_t nodes = t.size();
    split(t, 1, 1, 2, true, 1.2, -0.4);
    blend_new_leaves(t, nodes, share);
    EXPECT_DOUBLE_EQ(t.values[nodes], 0.4 + share * (1.2 - 0.4));
    EXPECT_DOUBLE_EQ(t.values[nodes + 1], 0.4 + share * (-0.4 - 0.4));
    EXPECT_EQ(t.values[2], -0.2);
  }
}

// A re-split keeps its new leaves only as far as they lower the loss: the full move when it does,
// else the largest of 1/2, 1/4, 1/8 of it that does, else the tree as it was. No new leaf moves a
// score beyond the bound.
TEST(ResplitLeaves, KeepsTheLargestMoveThatDoesNotRaiseTheLoss) {
  DecisionTree before = testing::stump(0, 3, 0.4, -0.2);
  DecisionTree full = before;
  const std::size_t nodes = full.size();
  split(full, 1, 1, 2, true, 8.4, -7.6);
  // A loss whose best move of the new leaves is `best` of the full one, convex in the move.
  for (const auto& [best, kept] : std::vector<std::pair<double, double>>{{1.0, 1.0}, {0.3, 0.5}, {0.1, 0.125},
                                                                         {0.02, 0.0}}) {
    const auto loss = [&, best = best](const DecisionTree& t) {
      const double part = t.size() > nodes ? (t.values[nodes] - 0.4) / 8.0 : 0.0;
      return (part - best) * (part - best);
    };
    DecisionTree t = full;
    const double l = keep_lowering_resplit(t, before, nodes, loss(before), loss);
    if (kept == 0.0) {
      EXPECT_EQ(t.size(), nodes);
      EXPECT_EQ(l, loss(before));
      continue;
    }
    ASSERT_EQ(t.size(), nodes + 2) << best;
    EXPECT_DOUBLE_EQ(t.values[nodes], 0.4 + kept * 8.0) << best;
    EXPECT_DOUBLE_EQ(t.values[nodes + 1], 0.4 - kept * 8.0) << best;
    EXPECT_LE(l, loss(before));
  }
  // Stored per unit of a step of 0.1, a bound of 0.5 keeps the new leaves in [-5, 5].
  bound_new_leaves(full, nodes, 0.1, 0.5);
  EXPECT_DOUBLE_EQ(full.values[nodes], 5.0);
  EXPECT_DOUBLE_EQ(full.values[nodes + 1], -5.0);
  EXPECT_EQ(full.values[0], before.values[0]);
}

// The noise variance is the training rows' mean squared residual for squared error, and 1 where
// the hessian is the loss's information.
TEST(PruneTree, NoiseVarianceByTask) {
  const std::size_t n = 16;
  const BinnedData data = small_codes(n, 21);
  const std::vector<double> y = testing::random_vector(n, 22);
  const std::vector<double> start = testing::random_vector(n, 23);
  QuorvelModel m = regression_model(1.0);
  m.trees.push_back(one_leaf(0.25));
  double expected = 0.0;
  for (std::size_t r = 0; r < n; ++r) expected += (start[r] + 0.25 - y[r]) * (start[r] + 0.25 - y[r]) / n;
  EXPECT_NEAR(pruning_noise_variance(m, data, y, start), expected, 1e-12);
  for (const char* task : {"binary", "poisson", "rank", "multiclass"}) {
    m.task = task;
    EXPECT_EQ(pruning_noise_variance(m, data, y, start), 1.0) << task;
  }
}

// A leaf split in two whose left rows have all but lost their curvature (a count model's rows of
// label 0 far below it: gradient = hessian, both tiny). Under the flat rule that child takes no
// step (it keeps the split leaf's contribution); without it, or under a ridge, it takes its
// Newton value.
struct FlatResplit {
  double left = 0.0, right = 0.0;
};
FlatResplit resplit_flat_case(double lambda, bool rule, double weight) {
  const std::size_t n = 64;
  const BinnedData data = small_codes(n, 11);
  std::vector<double> g(n), h(n), w(n, weight);
  for (std::size_t r = 0; r < n; ++r) {
    const bool flat = code(data, 0, r) <= 3;
    h[r] = weight * (flat ? 1e-5 : 1.0);
    g[r] = weight * (flat ? 1e-5 : -1.0);
  }
  DecisionTree t = one_leaf(0.25);
  std::vector<std::vector<std::uint32_t>> rows(1);
  for (std::size_t r = 0; r < n; ++r) rows[0].push_back(static_cast<std::uint32_t>(r));
  // The tree's step is 0.5: the split leaf's value 0.25 is a contribution of 0.125.
  EXPECT_EQ(resplit_leaves(t, data, g, h, rows, lambda, 0.0, 0.0, {}, UINT64_MAX, ResplitFlatRule{rule, w, 0.5}),
            1u);
  EXPECT_EQ(t.split_features[0], 0u);
  EXPECT_EQ(t.size(), 3u);
  if (t.size() < 3) return {};
  return {t.values[t.left_children[0]], t.values[t.right_children[0]]};
}

TEST(ResplitLeaves, ChildWithoutCurvatureTakesNoStepUnderTheFlatRule) {
  for (const double weight : {1.0, 1000.0}) {
    const FlatResplit held = resplit_flat_case(0.0, true, weight);
    EXPECT_EQ(held.left, 0.125) << weight;  // its rows keep what the split leaf gave them
    EXPECT_NEAR(held.right, 1.0, 1e-3) << weight;  // the curved side steps on
    // Without the rule the same child steps -G/H = -1, toward the flat side of the loss.
    const FlatResplit free = resplit_flat_case(0.0, false, weight);
    EXPECT_NEAR(free.left, -1.0, 1e-3) << weight;
  }
  // A ridge at or above the curvature bounds the step itself: the child keeps its Newton value.
  const FlatResplit ridged = resplit_flat_case(0.01, true, 1.0);
  EXPECT_LT(ridged.left, 0.0);
}

// A re-split leaf loses its terms, and the term arrays keep one entry per node.
TEST(ResplitLeaves, SplitLeafLosesTermsAndArraysCoverTheNewNodes) {
  const std::size_t n = 64;
  const BinnedData data = small_codes(n, 11);
  std::vector<double> g(n), h(n, 1.0);
  for (std::size_t r = 0; r < n; ++r) g[r] = code(data, 0, r) <= 3 ? -1.0 : 1.0;
  DecisionTree t = testing::stump(1, 3, 0.1, 0.2);
  t.ramp_k = 1;
  t.ramp_slopes = {0.0, 0.3, 0.3};
  t.ramp_features = {kNoFeature, 0, 0};
  t.leaf_pair_slopes = {0.0, 0.4, 0.4};
  t.leaf_pair_features = {kNoFeature, kNoFeature, 0, 1, 0, 1};
  std::vector<std::vector<std::uint32_t>> rows(3);
  for (std::size_t r = 0; r < n; ++r) rows[leaf_index_binned(t, data, r)].push_back(static_cast<std::uint32_t>(r));
  ASSERT_EQ(resplit_leaves(t, data, g, h, rows, 1.0, 1.0, 0.0, {}), 2u);
  ASSERT_EQ(t.size(), 7u);
  for (const std::uint32_t v : {1u, 2u}) {
    EXPECT_EQ(t.ramp_slopes[v], 0.0);
    EXPECT_EQ(t.leaf_pair_slopes[v], 0.0);
  }
  for (const TreeArrayLength& a : tree_array_lengths(t))
    EXPECT_TRUE(a.size == a.entries || (a.may_be_empty && a.size == 0)) << a.name;
  for (std::size_t r = 0; r < n; ++r)
    EXPECT_EQ(tree_output_binned(t, data, r), t.values[leaf_index_binned(t, data, r)]);
}

// Leaves whose rows want a linear function of the codes (plus a product with leaf_quadratic): one
// pass re-solves each leaf with its terms and prediction reproduces the target on every row, while
// a leaf-pair term stays in the tree and in the scores, slopes already in the layout are re-solved
// rather than counted twice, and slots of the right count but other features are laid out again.
TEST(RefineTrees, LeavesAreResolvedWithTheirTerms) {
  enum class Old : std::uint8_t { none, laid_out, other_features };
  struct Case {
    const char* name;
    bool linear, quadratic, ramp;
    Old old;
    double pair_slope;
  };
  const Case cases[] = {{"linear", true, false, false, Old::none, 0.0},
                        {"quadratic", true, true, false, Old::none, 0.0},
                        {"slopes in the layout", true, true, false, Old::laid_out, 0.0},
                        {"slots of other features", true, false, false, Old::other_features, 0.0},
                        {"pair term", true, false, false, Old::laid_out, 0.03},
                        {"ramp on the parent's feature", false, false, true, Old::none, 0.0}};
  const std::size_t n = 96;
  const BinnedData data = small_codes(n, 12);
  const std::vector<double> start = testing::random_vector(n, 13);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuorvelModel m = regression_model(0.0);
    m.leaf_linear = c.linear;
    m.leaf_quadratic = c.quadratic;
    m.ramp = c.ramp;
    m.ramp_lambda = 1e-12;
    DecisionTree t = testing::stump(0, 3, 0.2, -0.1);
    if (c.old != Old::none) {
      t.ramp_k = 2;
      t.ramp_features = c.old == Old::laid_out ? std::vector<std::uint32_t>{0, 1, 0, 1, 0, 1}
                                               : std::vector<std::uint32_t>{1, 0, 1, 0, 1, 0};
      t.ramp_slopes = {0.0, 0.0, 0.1, -0.3, 0.05, 0.2};
    }
    if (c.pair_slope != 0.0) {
      t.leaf_pair_slopes.assign(3, c.pair_slope);
      t.leaf_pair_features = {0, 1, 0, 1, 0, 1};
    }
    m.trees.push_back(t);
    std::vector<double> y(n);
    for (std::size_t r = 0; r < n; ++r) {
      const double c0 = code(data, 0, r), c1 = code(data, 1, r);
      const double leaf = c0 <= 3 ? 0.5 : -0.4;
      y[r] = start[r] + leaf + 0.3 * c0 + (c.ramp ? 0.0 : -0.2 * c1) + (c.quadratic ? 0.05 * c0 * c1 : 0.0) +
             c.pair_slope * c0 * c1;
    }
    refine_trees(m, data, y, start, n, 1);
    for (std::size_t r = 0; r < n; ++r) ASSERT_NEAR(start[r] + tree_output_binned(m.trees[0], data, r), y[r], 1e-6) << r;
    EXPECT_EQ(m.trees[0].leaf_pair_slopes, t.leaf_pair_slopes);
  }
}

// Labels that fall along feature 0 under a stump on it: constrained increasing, the re-solved
// leaves come out in order (constant leaves pooled to one value; linear and pair slopes in feature
// 0 not negative, and the leaves' mean outputs ordered); constrained decreasing or unconstrained,
// they follow the labels.
TEST(RefineTrees, MonotoneConstraintsHoldInTheResolve) {
  struct Case {
    const char* name;
    bool linear, quadratic;
    std::vector<std::int8_t> monotone;
    bool ordered;  // left not above right
  };
  const Case cases[] = {{"constant", false, false, {1}, true},       {"constant, decreasing", false, false, {-1}, false},
                        {"constant, free", false, false, {}, false}, {"linear", true, false, {1, 0}, true},
                        {"linear, free", true, false, {}, false},    {"quadratic", true, true, {1}, true}};
  const std::size_t n = 160;
  const BinnedData data = small_codes(n, 31);
  std::vector<double> y(n);
  for (std::size_t r = 0; r < n; ++r) {
    const double c0 = code(data, 0, r), c1 = code(data, 1, r);
    y[r] = -0.5 * c0 + 0.1 * c1 - 0.05 * c0 * c1;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuorvelModel m = regression_model(0.0);
    m.leaf_linear = c.linear;
    m.leaf_quadratic = c.quadratic;
    m.ramp_lambda = 1e-6;
    m.monotone_constraints = c.monotone;
    m.trees.push_back(testing::stump(0, 3, 0.0, 0.0));
    refine_trees(m, data, y, std::vector<double>(n, 0.0), n, 1);
    const DecisionTree& t = m.trees[0];
    double mean_out[2] = {0.0, 0.0}, rows[2] = {0.0, 0.0};
    for (std::size_t r = 0; r < n; ++r) {
      const std::size_t side = leaf_index_binned(t, data, r) == 1 ? 0 : 1;
      mean_out[side] += tree_output_binned(t, data, r);
      rows[side] += 1.0;
    }
    EXPECT_EQ(mean_out[0] / rows[0] <= mean_out[1] / rows[1] + 1e-12, c.ordered);
    if (!c.linear) continue;
    for (std::size_t leaf = 1; leaf <= 2; ++leaf) {
      const double slope = t.ramp_slopes[leaf * t.ramp_k];  // slot 0 holds feature 0
      if (c.ordered) {
        EXPECT_GE(slope, 0.0);
      }
      if (c.quadratic) {
        EXPECT_GE(t.quad_slopes[leaf * t.quad_n_interactions], 0.0);
      }
    }
  }
}

// A tree that is complete with one rule per level takes the oblivious ceiling of leaves; any other
// tree none. A pass splits at most the budget's leaves, those of the largest gains.
TEST(ResplitLeaves, SymmetricTreesKeepWithinTheObliviousCeiling) {
  constexpr std::uint64_t kNone = UINT64_MAX;
  DecisionTree sym = testing::stump(1, 3, 0.0, 0.0);
  split(sym, 1, 0, 2);
  split(sym, 2, 0, 2);
  EXPECT_EQ(resplit_leaf_ceiling(sym), std::uint64_t{65536});
  EXPECT_EQ(resplit_leaf_ceiling(one_leaf(0.0)), std::uint64_t{65536});
  DecisionTree other_rule = testing::stump(1, 3, 0.0, 0.0);
  split(other_rule, 1, 0, 2);
  split(other_rule, 2, 0, 4);
  EXPECT_EQ(resplit_leaf_ceiling(other_rule), kNone);
  DecisionTree ragged = testing::stump(1, 3, 0.0, 0.0);
  split(ragged, 1, 0, 2);
  EXPECT_EQ(resplit_leaf_ceiling(ragged), kNone);
  EXPECT_EQ(resplit_budget(sym, 65536), 65532u);
  EXPECT_EQ(resplit_budget(sym, 3), 0u);
  EXPECT_EQ(resplit_budget(ragged, kNone), kNone);

  const std::size_t n = 64;
  const BinnedData data = small_codes(n, 11);
  std::vector<double> g(n), h(n, 1.0);
  // Both leaves of the stump on column 1 gain from a split on column 0; the right one (codes > 3
  // of column 1) by far the more.
  for (std::size_t r = 0; r < n; ++r) g[r] = (code(data, 0, r) <= 3 ? -1.0 : 1.0) * (code(data, 1, r) > 3 ? 5.0 : 1.0);
  for (const std::uint64_t budget : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2}}) {
    DecisionTree t = testing::stump(1, 3, 0.0, 0.0);
    std::vector<std::vector<std::uint32_t>> rows(3);
    for (std::size_t r = 0; r < n; ++r) rows[leaf_index_binned(t, data, r)].push_back(static_cast<std::uint32_t>(r));
    ASSERT_EQ(resplit_leaves(t, data, g, h, rows, 1.0, 1.0, 0.0, {}, budget), budget);
    EXPECT_EQ(t.size(), 3u + 2u * budget);
    if (budget == 1) {
      EXPECT_EQ(t.split_features[1], kLeafFeature);
      EXPECT_EQ(t.split_features[2], 0u);
    }
  }
}

// A re-split on a constrained feature is taken only with its children in order, as a grown split.
TEST(ResplitLeaves, MonotoneConstraintsOrderTheNewChildren) {
  const std::size_t n = 64;
  const BinnedData data = small_codes(n, 32);
  std::vector<double> g(n), h(n, 1.0);
  for (std::size_t r = 0; r < n; ++r) g[r] = (code(data, 0, r) <= 3 ? -1.0 : 1.0) + 0.05 * code(data, 1, r);
  for (const std::vector<std::int8_t>& monotone : {std::vector<std::int8_t>{1}, std::vector<std::int8_t>{}}) {
    DecisionTree t = one_leaf(0.0);
    std::vector<std::vector<std::uint32_t>> rows(1);
    for (std::size_t r = 0; r < n; ++r) rows[0].push_back(static_cast<std::uint32_t>(r));
    ASSERT_EQ(resplit_leaves(t, data, g, h, rows, 1.0, 1.0, 0.0, monotone), 1u);
    // Every split on feature 0 goes against the constraint here: constrained, another feature wins.
    const bool on_zero = t.split_features[0] == 0;
    EXPECT_EQ(on_zero, monotone.empty());
    if (on_zero) {
      EXPECT_GT(t.values[t.left_children[0]], t.values[t.right_children[0]]);
    }
  }
}

// "rank" refines by its pairwise loss, which sees only differences of scores: start scores shifted
// by a constant give the same leaves (squared error against the 0/1 labels would not).
TEST(RefineTrees, RankSeesOnlyScoreDifferences) {
  const std::size_t n = 120;
  const BinnedData data = small_codes(n, 33);
  std::vector<double> y(n);
  for (std::size_t r = 0; r < n; ++r) y[r] = code(data, 0, r) + static_cast<int>(r % 4) > 5 ? 1.0 : 0.0;
  std::vector<std::vector<double>> values;
  for (const double shift : {0.0, 4.0}) {
    QuorvelModel m = regression_model(1.0);
    m.task = "rank";
    m.learning_rate = 0.5;
    m.trees.push_back(testing::stump(0, 3, -0.2, 0.2));
    m.trees.push_back(testing::stump(1, 4, 0.1, -0.1));
    refine_trees(m, data, y, std::vector<double>(n, shift), n, 2);
    values.push_back(m.trees[0].values);
    values.back().insert(values.back().end(), m.trees[1].values.begin(), m.trees[1].values.end());
  }
  ASSERT_EQ(values[0].size(), values[1].size());
  for (std::size_t i = 0; i < values[0].size(); ++i) EXPECT_NEAR(values[0][i], values[1][i], 1e-9) << i;
  EXPECT_GT(values[0][2], values[0][1]);  // the first stump still ranks the high codes up
}

// The multiclass refinement fits linear-leaf slopes only with two or more numeric features, and
// blends value and slopes with their old ones by refine_alpha.
TEST(RefineTreesMulticlass, LinearLeafTermsAndTheBlend) {
  const std::size_t n = 200;
  BinnedData data = small_codes(n, 14);
  std::vector<double> y(n);
  for (std::size_t r = 0; r < n; ++r) y[r] = code(data, 0, r) + static_cast<int>(r % 3) > code(data, 1, r) + 1 ? 1.0 : 0.0;
  const auto refine = [&](bool linear, bool second_numeric, double alpha, double old_slope) {
    QuorvelModel m;
    m.task = "multiclass";
    m.learning_rate = 1.0;
    m.leaf_linear = linear;
    m.refine_alpha = alpha;
    for (int c = 0; c < 2; ++c) {
      DecisionTree t = one_leaf(0.1);
      t.ramp_k = 2;
      t.ramp_features = {0, 1};
      t.ramp_slopes = {old_slope, -old_slope};
      m.trees.push_back(t);
    }
    BinnedData d = data;
    d.is_categorical = {false, !second_numeric};
    MulticlassRun run(m, d, y, nullptr, 0);
    run.n_rows = n;
    run.k = 2;
    for (const double v : y) run.row_class.push_back(static_cast<std::uint32_t>(v));
    run.prob.assign(2, std::vector<double>(n));
    run.out.grad.resize(n);
    run.out.hess.resize(n);
    const std::vector<DecisionTree> before = m.trees;
    refine_trees_multiclass(run, std::vector<std::vector<double>>(2, std::vector<double>(n, 0.0)), 2);
    double loss = 0.0;
    for (std::size_t r = 0; r < n; ++r) {
      const double s0 = tree_output_binned(m.trees[0], d, r), s1 = tree_output_binned(m.trees[1], d, r);
      loss += std::log1p(std::exp(y[r] == 1.0 ? s0 - s1 : s1 - s0));
    }
    return std::tuple{loss, m.trees, before};
  };
  const auto [plain, plain_trees, plain_before] = refine(false, true, 1.0, 0.0);
  const auto [linear, linear_trees, linear_before] = refine(true, true, 1.0, 0.0);
  EXPECT_LT(linear, 0.8 * plain);
  EXPECT_NE(linear_trees[0].ramp_slopes, linear_before[0].ramp_slopes);
  // One numeric feature: every leaf stays constant, as without terms.
  const auto [single, single_trees, single_before] = refine(true, false, 1.0, 0.0);
  EXPECT_EQ(single, plain);
  for (const DecisionTree& t : single_trees)
    for (const double s : t.ramp_slopes) EXPECT_EQ(s, 0.0);
  // refine_alpha 0 keeps every value and slope.
  const auto [kept, kept_trees, kept_before] = refine(true, true, 0.0, 0.02);
  EXPECT_EQ(kept_trees, kept_before);
}

}  // namespace
}  // namespace quorvel
