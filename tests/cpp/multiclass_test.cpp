#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "model/fit/fit_driver.h"
#include "model/leaf_chain/leaf_post.h"
#include "model/loop/early_stopping.h"
#include "model/loop/fold_tracks.h"
#include "model/model_record.h"
#include "model/multiclass/light_leaves.h"
#include "model/multiclass/multiclass_run.h"
#include "model/passes/leaf_resplit.h"
#include "model/run/eval_metrics.h"
#include "model/run/fit_inputs.h"
#include "predict_fixtures.h"
#include "test_data.h"
#include "tree/binning/binning.h"
#include "tree/walks/traversal.h"

namespace quorvel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

DecisionTree one_leaf(double value) {
  DecisionTree t;
  push_leaf_node(t);
  t.values[0] = value;
  return t;
}

}  // namespace

TEST(Multiclass, ClassIndexAndCount) {
  struct Case { std::vector<double> labels; std::uint64_t k; };
  const Case cases[] = {
      {{}, 1}, {{0.0}, 1}, {{0.0, 2.0}, 3}, {{0.9, 1.7}, 2}, {{-3.0, 1.0}, 2}, {{kNaN, 4.0}, 5},
  };
  for (const Case& c : cases) EXPECT_EQ(class_count(c.labels), c.k);
  EXPECT_EQ(class_index(-3.0), 0u);
  EXPECT_EQ(class_index(kNaN), 0u);
  EXPECT_EQ(class_index(1.99), 1u);
  EXPECT_EQ(class_index(1e30), std::numeric_limits<std::uint64_t>::max());
}

TEST(Multiclass, EvaluationLogLossAndItsProgressLine) {
  // Row 0: scores (0, ln 3), class 1: -ln(3/4). Row 1: scores (2, 2), class 0: -ln(1/2). A NaN
  // score is left out of the row maximum but not out of the sum, so its row's loss is NaN.
  const std::vector<double> y{1.0, 0.0};
  const std::vector<double> s{0.0, std::log(3.0), 2.0, 2.0};
  EXPECT_NEAR(multiclass_eval_logloss(y, s, 2, 2), (-std::log(0.75) - std::log(0.5)) / 2.0, 1e-15);
  EXPECT_TRUE(std::isnan(multiclass_eval_logloss({}, {}, 0, 3)));
  EXPECT_TRUE(std::isnan(multiclass_eval_logloss({0.0}, {kNaN, 0.0}, 1, 2)));
  EXPECT_THROW(multiclass_eval_logloss({2.0}, {0.0, 0.0}, 1, 2), InternalFailure);

  EarlyStopState st;
  std::string lines;
  EXPECT_FALSE(record_round_loss(st, 0.5, 0, 3, 1, 1, lines, "logloss"));
  EXPECT_TRUE(record_round_loss(st, 0.7, 1, 6, 1, 1, lines, "logloss"));
  EXPECT_EQ(lines,
            "[1]\tvalid-logloss=0.500000\tbest=0.500000\tbest_trees=3\n"
            "[2]\tvalid-logloss=0.700000\tbest=0.500000\tbest_trees=3\n"
            "early stopping at round 2, best_trees=3\n");
}

TEST(Multiclass, FoldCount) {
  struct Case { std::uint64_t fold_ordered; std::size_t rows; bool multi; std::size_t f; };
  const Case cases[] = {
      {3, 11, false, 0}, {3, 12, false, 3}, {2, 8, false, 2}, {2, 7, false, 0},
      {0, 100, false, 0}, {1, 100, false, 0}, {16, 64, false, 16}, {4, 100, true, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(fold_count(c.fold_ordered, c.rows, c.multi), c.f) << c.fold_ordered << " " << c.rows;
}

TEST(Multiclass, FoldTracksAreBalancedKeyedBySeedAndMovedOutOfFold) {
  const std::vector<std::vector<double>> start(2, std::vector<double>(10, 0.5));
  FoldTracks a(3, 42, start), b(3, 42, start), c(3, 43, start);
  EXPECT_EQ(a.folds(), b.folds());
  EXPECT_NE(a.folds(), c.folds());
  std::vector<int> per(3, 0);
  for (auto f : a.folds()) per[f] += 1;
  EXPECT_EQ(per, (std::vector<int>{4, 3, 3}));
  EXPECT_EQ(a.tracks(), start);

  // One leaf holds every row: each row moves by the other folds' Newton value.
  const DecisionTree tree = one_leaf(0.0);
  const std::vector<std::uint32_t> leaf(10, 0);
  std::vector<double> g(10), h(10, 0.25);
  for (std::size_t r = 0; r < 10; ++r) g[r] = static_cast<double>(r) - 4.0;
  a.advance(tree, leaf, g, h, 1, 1.0, 0.3);
  double total = 0.0;
  for (double v : g) total += v;
  for (std::size_t r = 0; r < 10; ++r) {
    double gf = 0.0, hf = 0.0;
    for (std::size_t q = 0; q < 10; ++q)
      if (a.folds()[q] == a.folds()[r]) {
        gf += g[q];
        hf += h[q];
      }
    const double want = 0.5 - 0.3 * (total - gf) / ((2.5 - hf) + 1.0);
    EXPECT_DOUBLE_EQ(a.tracks()[1][r], want) << r;
    EXPECT_EQ(a.tracks()[0][r], 0.5);  // other classes untouched
  }
  EXPECT_EQ(a.divergence(std::vector<double>(10, 1.0)), 5.0);

  // A leaf whose rows all lie in one fold leaves their tracks where they were.
  DecisionTree two;
  push_leaf_node(two);
  push_leaf_node(two);
  std::vector<std::uint32_t> by_fold(10);
  for (std::size_t r = 0; r < 10; ++r) by_fold[r] = b.folds()[r] == 0 ? 1 : 0;
  b.advance(two, by_fold, g, h, 0, 1.0, 0.3);
  for (std::size_t r = 0; r < 10; ++r)
    if (b.folds()[r] == 0) EXPECT_EQ(b.tracks()[0][r], 0.5) << r;
    else EXPECT_NE(b.tracks()[0][r], 0.5) << r;
}

namespace {

// 40 rows, feature 0 in 0..39, feature 1 constant; gradients -1 below 20, +1 from 20 on.
struct ResplitFixture {
  std::vector<double> x;
  BinnedData data;
  std::vector<double> g, h;
  ResplitFixture() : x(80), g(40), h(40, 1.0) {
    for (std::size_t r = 0; r < 40; ++r) {
      x[2 * r] = static_cast<double>(r);
      x[2 * r + 1] = 1.0;
      g[r] = r < 20 ? -1.0 : 1.0;
    }
    data = build_binned_data(x.data(), 40, 2, 64, {}, 64);
  }
};

}  // namespace

TEST(LeafResplit, SplitsLeavesWithRowsAndAppendsChildrenAtTheEnd) {
  ResplitFixture f;
  std::vector<std::uint32_t> all(40);
  for (std::uint32_t r = 0; r < 40; ++r) all[r] = r;

  DecisionTree tree = one_leaf(0.7);
  tree.cat_lookups[0] = CatLookup{};
  ASSERT_EQ(resplit_leaves(tree, f.data, f.g, f.h, {all}, 1.0, 1.0, 0.0, {}), 1u);
  ASSERT_EQ(tree.size(), 3u);
  EXPECT_EQ(tree.split_features[0], 0u);
  EXPECT_EQ(tree.left_children[0], 1u);
  EXPECT_EQ(tree.right_children[0], 2u);
  EXPECT_EQ(tree.values[0], 0.7);  // the split node keeps its value
  EXPECT_FALSE(tree.cat_lookups[0].has_value());
  EXPECT_EQ(tree.node_count[0], 40u);
  EXPECT_EQ(tree.node_h_sum[0], 40.0);
  const double value = 20.0 / (1.0 / std::sqrt(20.0) + 20.0 + 1.0);
  EXPECT_EQ(tree.node_count[1], 20u);
  EXPECT_DOUBLE_EQ(tree.values[1], value);
  EXPECT_DOUBLE_EQ(tree.values[2], -value);
  EXPECT_EQ(tree.split_features[1], kLeafFeature);
  for (std::uint32_t r = 0; r < 40; ++r) EXPECT_EQ(tree.values[leaf_index_binned(tree, f.data, r)], r < 20 ? value : -value);

  // Only the listed leaves are searched: leaf 1 with one row, leaf 2 below the hessian floor,
  // the internal node 0 ignored; nothing changes.
  const DecisionTree before = tree;
  EXPECT_EQ(resplit_leaves(tree, f.data, f.g, f.h, {all, {3}, {21, 22}}, 1.0, 3.0, 0.0, {}), 0u);
  EXPECT_EQ(tree.split_features, before.split_features);
  EXPECT_EQ(tree.values, before.values);

  // A gradient without signal gives no positive gain.
  const std::vector<double> flat(40, 0.5);
  DecisionTree plain = one_leaf(0.0);
  EXPECT_EQ(resplit_leaves(plain, f.data, flat, f.h, {all}, 1.0, 1.0, 0.0, {}), 0u);
  EXPECT_EQ(plain.size(), 1u);
}

namespace {

FitInputs class_problem(std::size_t n, std::size_t k, std::uint64_t seed) {
  testing::RandomMatrix m = testing::random_matrix(n, 3, seed, 0.0, -1.0, 1.0);
  FitInputs in;
  in.n_rows = n;
  in.n_features = 3;
  in.y.resize(n);
  for (std::size_t r = 0; r < n; ++r) in.y[r] = static_cast<double>(static_cast<std::size_t>((m.at(r, 0) + 1.0) * 0.5 * static_cast<double>(k)) % k);
  in.x = std::move(m.values);
  in.n_rounds = 3;
  return in;
}

}  // namespace

TEST(Multiclass, ResplitPassStartsFromTheInitialScores) {
  // Initial scores that already separate the classes by a wide margin leave no gradient: trees
  // grown on them stay single leaves, and a re-split pass computed from the same scores finds
  // nothing to split. Computed from the class base scores alone it would split them.
  FitInputs in = class_problem(200, 3, 5);
  std::vector<double> init(200 * 3, -20.0);
  for (std::size_t r = 0; r < 200; ++r) init[r * 3 + static_cast<std::size_t>(in.y[r])] = 20.0;
  in.init_score = init;
  QuorvelModel plain;
  plain.task = "multiclass";
  ASSERT_TRUE(fit_from_raw(plain, in).ok());
  QuorvelModel resplit;
  resplit.task = "multiclass";
  resplit.n_leaf_splits = 1;
  ASSERT_TRUE(fit_from_raw(resplit, in).ok());
  ASSERT_EQ(plain.trees.size(), 9u);
  for (std::size_t t = 0; t < 9; ++t) {
    EXPECT_EQ(plain.trees[t].size(), 1u);
    EXPECT_EQ(resplit.trees[t].split_features, plain.trees[t].split_features) << t;
  }
  // Without initial scores the same pass does split.
  in.init_score.reset();
  QuorvelModel from_base;
  from_base.task = "multiclass";
  from_base.max_depth = 1;
  from_base.n_leaf_splits = 1;
  QuorvelModel depth1;
  depth1.task = "multiclass";
  depth1.max_depth = 1;
  ASSERT_TRUE(fit_from_raw(from_base, in).ok());
  ASSERT_TRUE(fit_from_raw(depth1, in).ok());
  std::size_t grown = 0;
  for (std::size_t t = 0; t < 9; ++t) grown += from_base.trees[t].size() - depth1.trees[t].size();
  EXPECT_GT(grown, 0u);
}

TEST(Multiclass, InitialScoresOfAnotherLengthStartFromZero) {
  // fit refuses them; the driver itself ignores them and starts every class at 0, as zero
  // initial scores of the right length do (not at the class base scores).
  FitInputs in = class_problem(60, 3, 9);
  QuorvelModel base, wrong, zeros;
  base.task = wrong.task = zeros.task = "multiclass";
  FitInputs a = in, b = in, c = in;
  b.init_score = std::vector<double>(60 * 3 - 1, 5.0);
  c.init_score = std::vector<double>(60 * 3, 0.0);
  run_fit_driver(base, a);
  run_fit_driver(wrong, b);
  run_fit_driver(zeros, c);
  ASSERT_EQ(wrong.trees.size(), 9u);
  bool differs_from_base = false;
  for (std::size_t t = 0; t < 9; ++t) {
    EXPECT_EQ(wrong.trees[t].values, zeros.trees[t].values) << t;
    differs_from_base = differs_from_base || wrong.trees[t].values != base.trees[t].values;
  }
  EXPECT_TRUE(differs_from_base);
}

namespace {

// Three classes from feature 0 with label noise: leaves are never pure.
FitInputs noisy_classes(std::size_t n, std::uint64_t seed) {
  FitInputs in = class_problem(n, 3, seed);
  const std::vector<double> noise = testing::random_vector(n, seed + 1, -0.4, 0.4);
  for (std::size_t r = 0; r < n; ++r) {
    const double u = (in.x[r * 3] + 1.0) * 0.5 + noise[r];
    in.y[r] = std::clamp(std::floor(u * 3.0), 0.0, 2.0);
  }
  return in;
}

QuorvelModel fitted(const FitInputs& in, const std::string& task, const std::function<void(QuorvelModel&)>& set) {
  QuorvelModel m;
  m.task = task;
  m.max_depth = 3;
  set(m);
  FitInputs copy = in;
  run_fit_driver(m, copy);
  return m;
}

bool same_trees(const QuorvelModel& a, const QuorvelModel& b) {
  if (a.trees.size() != b.trees.size()) return false;
  for (std::size_t t = 0; t < a.trees.size(); ++t)
    if (a.trees[t].split_features != b.trees[t].split_features || a.trees[t].split_bins != b.trees[t].split_bins ||
        a.trees[t].values != b.trees[t].values)
      return false;
  return true;
}

std::uint64_t leaf_rows(const DecisionTree& t) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < t.size(); ++i)
    if (t.split_features[i] == kLeafFeature) n += t.node_count[i];
  return n;
}

}  // namespace

// An honest class tree takes its leaves from its estimation rows, as an honest single-output
// tree of the same options does: its leaves count those rows, not the rows it was grown on.
// (Stumps: a leaf without estimation rows would keep the count it was grown with.)
TEST(MulticlassClassTrees, HonestLeavesCountTheEstimationRows) {
  const FitInputs in = class_problem(400, 3, 11);
  const auto honest = [](QuorvelModel& m) {
    m.honest = true;
    m.honest_fraction = 0.2;
    m.max_depth = 1;
  };
  const QuorvelModel single = fitted(in, "regression", honest);
  const QuorvelModel classes = fitted(in, "multiclass", honest);
  const std::uint64_t estimation = leaf_rows(single.trees[0]);
  ASSERT_GT(estimation, 0u);
  ASSERT_EQ(classes.trees.size(), 9u);
  for (std::size_t t = 0; t < classes.trees.size(); ++t) EXPECT_EQ(leaf_rows(classes.trees[t]), estimation) << t;
}

// leaf_eb scales a class tree by the factor of the spread of every tree already in the model:
// the trees before the minimum count are those of a fit without it, the first one after is that
// fit's tree scaled by the factor.
TEST(MulticlassClassTrees, LeafEbReadsTheTreesAlreadyInTheModel) {
  const FitInputs in = class_problem(300, 3, 12);
  const auto eb = [](QuorvelModel& m) {
    m.leaf_eb = true;
    m.leaf_eb_min_trees = 4;
  };
  const QuorvelModel off = fitted(in, "multiclass", [](QuorvelModel&) {});
  const QuorvelModel on = fitted(in, "multiclass", eb);
  ASSERT_EQ(on.trees.size(), 9u);
  for (std::size_t t = 0; t < 4; ++t) EXPECT_EQ(on.trees[t].values, off.trees[t].values) << t;
  const LeafEbSettings settings{true, 4, on.leaf_eb_scale};
  const double f = leaf_eb_factor(settings, std::span<const DecisionTree>(on.trees.data(), 4), 1.0);
  ASSERT_LT(f, 1.0);
  ASSERT_EQ(on.trees[4].split_features, off.trees[4].split_features);
  for (std::size_t i = 0; i < on.trees[4].size(); ++i)
    EXPECT_DOUBLE_EQ(on.trees[4].values[i], off.trees[4].values[i] * f) << i;
}

// Options that shape single-output trees but not class or pair trees: each leaves the class
// trees of its base fit as they are, and moves the single-output trees of the same base.
TEST(MulticlassClassTrees, OptionsTheClassTreesDoNotTake) {
  const FitInputs in = noisy_classes(300, 13);
  using Set = std::function<void(QuorvelModel&)>;
  const Set plain = [](QuorvelModel&) {};
  const Set honest = [](QuorvelModel& m) {
    m.honest = true;
    m.honest_fraction = 0.3;
  };
  const Set pairs = [](QuorvelModel& m) { m.multiclass_pair_sequence = true; };
  const struct {
    const char* name;
    Set base, option;
  } cases[] = {
      {"l1_reg", plain, [](QuorvelModel& m) { m.l1_reg = 2.0; }},
      {"thermal", plain, [](QuorvelModel& m) { m.thermal = 1.0; }},
      {"leaf_var_shrink", plain, [](QuorvelModel& m) { m.leaf_var_shrink = 8.0; }},
      {"honest_arbitration", honest, [](QuorvelModel& m) { m.honest_arbitration = true; }},
      {"leaf_median", plain, [](QuorvelModel& m) { m.leaf_median = true; }},
      {"leaf_trim_pct", plain, [](QuorvelModel& m) { m.leaf_trim_pct = 0.2; }},
      {"leaf_median, pair trees", pairs, [](QuorvelModel& m) { m.leaf_median = true; }},
      {"leaf_trim_pct, pair trees", pairs, [](QuorvelModel& m) { m.leaf_trim_pct = 0.2; }},
  };
  for (const auto& c : cases) {
    const Set both = [&](QuorvelModel& m) {
      c.base(m);
      c.option(m);
    };
    EXPECT_TRUE(same_trees(fitted(in, "multiclass", both), fitted(in, "multiclass", c.base))) << c.name;
    EXPECT_FALSE(same_trees(fitted(in, "regression", both), fitted(in, "regression", c.base))) << c.name;
  }
  // Honest class trees do take the robust refit of their estimation rows.
  const Set median = [](QuorvelModel& m) {
    m.honest = true;
    m.leaf_median = true;
  };
  EXPECT_FALSE(same_trees(fitted(in, "multiclass", median), fitted(in, "multiclass", honest)));
}

TEST(Multiclass, LightClassLeavesTakeTheStepOfTheNearestAncestorThatStands) {
  // Root 0 -> (1, 2), node 2 -> (3, 4); leaf 3 holds almost no curvature, leaf 4 half the floor.
  DecisionTree t = quorvel::testing::one_leaf(0.0);
  quorvel::testing::split(t, 0, 0, 5, true, 10.0, 20.0);
  quorvel::testing::split(t, 2, 1, 3, true, 30.0, 40.0);
  const LeafSums sums{{0, -2, 0, 1, -1}, {0, 3, 0, 0.001, 0.5}, {0, 5, 0, 1, 2}, {}};
  struct Case {
    double lambda;
    std::size_t held;
    std::vector<double> values;      // of the leaves 1, 3, 4
    std::vector<std::uint32_t> counts;
  } cases[] = {
      {0.0, 2, {10.0, 2.0 / 3.501, 2.0 / 3.501}, {5, 8, 8}},   // both below the floor: the root's step
      {0.6, 1, {10.0, 0.0, 40.0}, {5, 3, 2}},                   // the ridge lifts node 2 and leaf 4
      {1.0, 0, {10.0, 30.0, 40.0}, {5, 1, 2}},                  // the ridge bounds every step
  };
  for (const auto& c : cases) {
    DecisionTree tree = t;
    LeafSums s = sums;
    const double lambda = c.lambda;
    const std::size_t held = hold_light_leaves(tree, s, 1.0, lambda, [&](std::size_t, double g, double h, std::uint32_t) {
      return -g / (h + lambda);
    });
    EXPECT_EQ(held, c.held) << lambda;
    const std::size_t leaves[] = {1, 3, 4};
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_NEAR(tree.values[leaves[k]], c.values[k], 1e-12) << lambda << " leaf " << leaves[k];
      EXPECT_EQ(s.count[leaves[k]], c.counts[k]) << lambda << " leaf " << leaves[k];
    }
  }
  EXPECT_EQ(class_leaf_floor(0.0), 1e-10);
  EXPECT_EQ(class_leaf_floor(std::numeric_limits<double>::quiet_NaN()), 1e-10);
  EXPECT_EQ(class_leaf_floor(3.0), 3.0);
}

TEST(Multiclass, ClassLeavesAndNodesWithoutCurvatureTakeNoStepWhileNoRidgeBoundsIt) {
  // Root 0 -> (1, 2), node 2 -> (3, 4). Leaf 3's rows hold 2e-4 of hessian each, leaf 4's 0.5, and
  // leaf 1's a little above 1e-3.
  DecisionTree t = quorvel::testing::one_leaf(0.0);
  quorvel::testing::split(t, 0, 0, 5, true, 10.0, 20.0);
  quorvel::testing::split(t, 2, 1, 3, true, 30.0, 40.0);
  const LeafSums sums{{0, -2, 0, 1, -1}, {0, 0.006, 0, 0.001, 2.0}, {0, 5, 0, 5, 4}, {}};
  struct Case {
    double lambda;
    std::vector<double> mass;       // per node; empty: the counts
    std::vector<double> values;     // of the leaves 1, 3, 4
    std::size_t rested;
  } cases[] = {
      {0.0, {}, {10.0, 0.0, 40.0}, 1},
      {0.0009, {}, {10.0, 0.0, 40.0}, 1},
      {0.001, {}, {10.0, 30.0, 40.0}, 0},                              // the ridge bounds the step
      {0.0, {0, 20, 0, 0.5, 4}, {0.0, 30.0, 40.0}, 1},                 // weights, not counts
      {std::numeric_limits<double>::quiet_NaN(), {}, {10.0, 30.0, 40.0}, 0},
  };
  for (const auto& c : cases) {
    DecisionTree tree = t;
    LeafSums s = sums;
    EXPECT_EQ(rest_flat_leaves(tree, s, c.mass, c.lambda), c.rested) << c.lambda;
    const std::size_t leaves[] = {1, 3, 4};
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(tree.values[leaves[k]], c.values[k]) << c.lambda << " leaf " << leaves[k];
      const bool rested = c.values[k] == 0.0;
      EXPECT_EQ(s.count[leaves[k]], rested ? 0u : sums.count[leaves[k]]) << c.lambda << " leaf " << leaves[k];
      EXPECT_EQ(s.hess[leaves[k]], rested ? 0.0 : sums.hess[leaves[k]]) << c.lambda << " leaf " << leaves[k];
    }
  }
  // The inner nodes by the rows beneath them: node 2 holds 2.001 over 9 rows and steps, the root
  // 2.007 over 14; with leaf 4's rows of weight 3000 node 2 and the root lack curvature.
  for (const auto& [mass, flat] : {std::pair{std::vector<double>{}, false},
                                   std::pair{std::vector<double>{0, 5, 0, 4, 3000}, true}}) {
    DecisionTree tree = t;
    tree.values[0] = 7.0;
    tree.values[2] = 8.0;
    rest_flat_inner_nodes(tree, sums, mass, 0.0);
    EXPECT_EQ(tree.values[0], flat ? 0.0 : 7.0);
    EXPECT_EQ(tree.values[2], flat ? 0.0 : 8.0);
    EXPECT_EQ(tree.values[3], 30.0);  // leaves are rest_flat_leaves' to hold
  }
}

}  // namespace quorvel
