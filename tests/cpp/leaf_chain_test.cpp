#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "model/fit/fit_driver.h"
#include "model/leaf_chain/leaf_chain.h"
#include "model/leaf_chain/leaf_refit_newton.h"
#include "model/leaf_chain/leaf_shrinkage.h"
#include "model/leaf_chain/leaf_steps.h"
#include "model/leaf_chain/lookup_refit.h"
#include "model/leaf_chain/robust_refit.h"
#include "model/leaf_chain/stein_shrinkage.h"
#include "model/leaf_chain/tree_scaling.h"
#include "model/loop/fit_context.h"
#include "model/loop/stages.h"
#include "model/model_record.h"
#include "model/run/fit_inputs.h"
#include "platform/failure.h"
#include "platform/random.h"
#include "test_data.h"
#include "tree/walks/traversal.h"

namespace quorvel {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Splits on feature 0 at the given bins, each split on the right child of the one before:
// code 0 reaches leaf 1, code 1 the next left leaf, and so on; the largest code the last right leaf.
DecisionTree right_chain(std::size_t splits, std::vector<double> leaf_values = {}) {
  TreeNodes nodes = tree_nodes_with_capacity(2 * splits + 1);
  (void)push_leaf_node(nodes);
  std::size_t pos = 0;
  for (std::size_t s = 0; s < splits; ++s) {
    const auto bin = static_cast<std::uint16_t>(splits < 1000 ? s : 0);
    pos = set_node_split(nodes, pos, 0, bin, 0.0, true, false, {kNoFeature, kNoFeature}, {0.0f, 0.0f}, 0.0f, false, {})
              .second;
  }
  DecisionTree tree = into_decision_tree(std::move(nodes));
  for (std::size_t i = 0; i < leaf_values.size() && i < tree.size(); ++i) tree.values[i] = leaf_values[i];
  return tree;
}

BinnedData one_feature(std::vector<std::uint16_t> c, std::uint16_t bins) {
  BinnedData d;
  d.n_rows = c.size();
  d.n_features = 1;
  d.bin_indices = std::move(c);
  std::vector<double> edges(bins);
  std::iota(edges.begin(), edges.end(), 0.0);
  d.bin_edges = {edges};
  d.is_categorical = {false};
  return d;
}

// Rows of one leaf of a stump (leaf 1, value 5; leaf 2, value 7, gets no row), given by their
// Newton steps s and hessians h (gradient -s h).
struct OneLeaf {
  DecisionTree tree;
  BinnedData d;
  std::vector<double> g, h;
  std::vector<std::uint32_t> rows;
};

OneLeaf one_leaf(const std::vector<double>& steps, const std::vector<double>& hess) {
  OneLeaf l{right_chain(1, {0.0, 5.0, 7.0}), one_feature(std::vector<std::uint16_t>(steps.size(), 0), 2), {}, hess,
            std::vector<std::uint32_t>(steps.size())};
  for (std::size_t i = 0; i < steps.size(); ++i) l.g.push_back(-steps[i] * hess[i]);
  std::iota(l.rows.begin(), l.rows.end(), 0u);
  return l;
}

std::vector<double> repeat(std::initializer_list<std::pair<double, int>> parts) {
  std::vector<double> v;
  for (const auto& [x, n] : parts) v.insert(v.end(), static_cast<std::size_t>(n), x);
  return v;
}

RobustLeafOptions robust(double trim, bool median, double blend, double clip, double kappa, double beta = 0.0) {
  return RobustLeafOptions{1.0, beta, trim, median, blend, clip, kappa};
}

}  // namespace

// Each mode on one leaf, lambda 1: the ridge is lambda x max(10 / c, 1) for a count c.
// A stump fitted on a sample: leaf 1 (code 0) holds rows 0-3, leaf 2 (code 1) rows 4-7. Over all
// rows leaf 1's Newton step is -(-4) / (2 + 0) = 2 and leaf 2's -(2) / (4 + 0) = -0.5.
TEST(SampleBound, LeavesStayBetweenZeroAndTheNewtonStepOfAllTheirRows) {
  const BinnedData d = one_feature({0, 0, 0, 0, 1, 1, 1, 1}, 2);
  const std::vector<double> g = {-1.0, -1.0, -1.0, -1.0, 0.5, 0.5, 0.5, 0.5};
  const std::vector<double> h = {1e-3, 1e-3, 0.999, 0.999, 1.0, 1.0, 1.0, 1.0};
  struct Case {
    double left, right, want_left, want_right;
  };
  for (const Case c : {Case{1000.0, -0.2, 2.0, -0.2},     // beyond the step: the step; within it: kept
                       Case{-3.0, 0.7, 0.0, 0.0},          // against the step's sign: 0
                       Case{2.0, -0.5, 2.0, -0.5}}) {      // at the step: kept
    DecisionTree t = right_chain(1, {0.3, c.left, c.right});
    bound_leaves_by_all_rows(t, d, g, h, 0.0, {});
    EXPECT_DOUBLE_EQ(t.values[1], c.want_left);
    EXPECT_DOUBLE_EQ(t.values[2], c.want_right);
    EXPECT_DOUBLE_EQ(t.values[0], 0.3);  // not a leaf
  }
  // The ridge enters the step: leaf 1's becomes 4 / (2 + 2) = 1.
  DecisionTree t = right_chain(1, {0.0, 1000.0, 0.0});
  bound_leaves_by_all_rows(t, d, g, h, 2.0, {});
  EXPECT_DOUBLE_EQ(t.values[1], 1.0);
}

// Leaf 1 of a stump fitted on a sample carries a ramp on feature 1: outputs 4, 3, 2, 1 on its rows
// (codes 0-3), gradients -1, hessians 1. Along its outputs the Newton step of all its rows is
// 10 / 30 = 1 / 3; clamping the node value alone to the leaf's constant step 1 would give outputs
// 1, 0, -1, -2. Leaf 2 has no model and keeps the plain bound.
TEST(SampleBound, LeafModelsAreScaledWhole) {
  BinnedData d;
  d.n_rows = 8;
  d.n_features = 2;
  d.bin_indices = {0, 0, 0, 0, 1, 1, 1, 1, 0, 1, 2, 3, 0, 1, 2, 3};
  d.bin_edges = {{0.0, 1.0}, {0.0, 1.0, 2.0, 3.0}};
  d.is_categorical = {false, false};
  const std::vector<double> h(8, 1.0);
  struct Case {
    double grad, lambda, want_factor;
    bool whole;
  };
  for (const Case c : {Case{-1.0, 0.0, 1.0 / 3.0, true},
                       Case{-1.0, 2.0, 10.0 / 45.0, true},   // the ridge: lambda x mean(o^2) = 2 x 30 / 4
                       Case{1.0, 0.0, 0.0, true},            // against the model's direction: nothing
                       Case{-30.0, 0.0, 1.0, true},          // within the step: kept
                       Case{-1.0, 0.0, -1.0, false}}) {      // models not whole: the node value alone
    DecisionTree t = right_chain(1, {0.0, 4.0, 7.0});
    t.ramp_k = 2;
    t.ramp_features.assign(6, kNoFeature);
    t.ramp_slopes.assign(6, 0.0);
    t.ramp_features[2] = 1;
    t.ramp_slopes[2] = -1.0;
    std::vector<double> g(8, c.grad);
    for (std::size_t r = 4; r < 8; ++r) g[r] = 0.5;  // leaf 2's step: -2 / 4
    bound_leaves_by_all_rows(t, d, g, h, c.lambda, {}, c.whole);
    if (c.whole) {
      EXPECT_DOUBLE_EQ(t.values[1], 4.0 * c.want_factor);
      EXPECT_DOUBLE_EQ(t.ramp_slopes[2], -c.want_factor);
    } else {
      EXPECT_DOUBLE_EQ(t.values[1], 1.0);
      EXPECT_DOUBLE_EQ(t.ramp_slopes[2], -1.0);
    }
    EXPECT_DOUBLE_EQ(t.values[2], 0.0);  // 7 against its step's sign
  }
}

TEST(RobustRefit, EachModeOnOneLeaf) {
  const std::vector<double> three = {1.0, 2.0, 100.0}, ones3(3, 1.0);
  const std::vector<double> ten = repeat({{1.0, 5}, {2.0, 4}, {100.0, 1}}), ones10(10, 1.0);
  const std::vector<double> nine = repeat({{1.0, 5}, {2.0, 3}, {100.0, 1}}), ones9(9, 1.0);
  const std::vector<double> seven = repeat({{1.0, 5}, {2.0, 1}, {100.0, 1}}), ones7(7, 1.0);
  // Seven usable rows and two without positive hessian.
  const std::vector<double> seven_and_two = repeat({{1.0, 5}, {2.0, 1}, {100.0, 1}, {3.0, 2}});
  const std::vector<double> hess_and_two = repeat({{1.0, 7}, {0.0, 1}, {-1.0, 1}});
  const std::vector<double> five_twos(5, 2.0), ones5(5, 1.0);
  const double d3 = 3.0 + 10.0 / 3.0;
  struct Case {
    const char* name;
    std::vector<double> steps, hess;
    RobustLeafOptions o;
    double want, tol;
    std::uint32_t count;
    double h_sum;
  };
  const Case cases[] = {
      {"median of 1, 2, 100 is 2", three, ones3, robust(0, true, 0, 0, 0), 2.0 * 3.0 / d3, 1e-12, 3, 3.0},
      {"median blend above 1 is the median", three, ones3, robust(0, false, 2.5, 0, 0), 2.0 * 3.0 / d3, 1e-12, 3, 3.0},
      {"half median, half Newton", three, ones3, robust(0, false, 0.5, 0, 0), 0.5 * 2.0 * 3.0 / d3 + 0.5 * 103.0 / d3,
       1e-12, 3, 3.0},
      {"clip below 8 rows is plain Newton", seven, ones7, robust(0, false, 0, 2.0, 0), 107.0 / (7.0 + 10.0 / 7.0),
       1e-12, 7, 7.0},
      // Median 1, MAD 0: the scale floor 1e-6 clips every step to within 2e-6 of 1.
      {"clip to the median", ten, ones10, robust(0, false, 0, 2.0, 0), (5.0 + 5.0 * (1.0 + 2e-6)) / 11.0, 1e-12, 10,
       10.0},
      {"clip too wide to clip", ten, ones10, robust(0, false, 0, 1e12, 0), 113.0 / 11.0, 1e-9, 10, 10.0},
      {"adaptive blend far from the median", ten, ones10, robust(0, false, 0, 0, 1.0), 10.0 / 11.0, 1e-9, 10, 10.0},
      {"negative kappa trims nothing", ten, ones10, robust(0.25, false, 0, 0, -1.0), 113.0 / 11.0, 1e-12, 10, 10.0},
      {"trim a quarter of 10 keeps 8", ten, ones10, robust(0.25, false, 0, 0, 0), 11.0 / (8.0 + 1.25), 1e-12, 10, 8.0},
      {"no trim below 10 rows", nine, ones9, robust(0.25, false, 0, 0, 0), 111.0 / (9.0 + 10.0 / 9.0), 1e-12, 9, 9.0},
      {"trim of 1 keeps one row", ten, ones10, robust(1.0, false, 0, 0, 0), 1.0 / 11.0, 1e-12, 10, 1.0},
      {"rows without hessian count but do not clip", seven_and_two, hess_and_two, robust(0, false, 0, 2.0, 0),
       107.0 / (7.0 + 10.0 / 7.0), 1e-12, 9, 7.0},
      {"beta 5 on 5 rows moves halfway", five_twos, ones5, robust(0, false, 0, 2.0, 0, 5.0),
       0.5 * 10.0 / 7.0 + 0.5 * 5.0, 1e-12, 5, 5.0},
  };
  for (const Case& c : cases) {
    OneLeaf l = one_leaf(c.steps, c.hess);
    refit_leaves_robust(l.tree, l.d, l.g, l.h, l.rows, c.o);
    EXPECT_NEAR(l.tree.values[1], c.want, c.tol) << c.name;
    EXPECT_EQ(l.tree.node_count[1], c.count) << c.name;
    EXPECT_DOUBLE_EQ(l.tree.node_h_sum[1], c.h_sum) << c.name;
    EXPECT_EQ(l.tree.values[2], 7.0) << c.name;  // no row: untouched
  }
}

// The adaptive blend's median share z^2 / (kappa^2 + z^2) where a square leaves the double
// range: a kappa whose square underflows beside steps that all agree (z = 0), and a step so far
// from the median that z^2 overflows. Ten rows of hessian 1, lambda 1: the ridge is 1.
TEST(RobustRefit, AdaptiveBlendAtTheEdgesOfTheDoubleRange) {
  const std::vector<double> agree(10, 2.0), far = repeat({{1.0, 9}, {1e200, 1}}), ones10(10, 1.0);
  struct Case {
    const char* name;
    std::vector<double> steps;
    double kappa, want;
  };
  const Case cases[] = {
      {"agreeing steps, kappa squared underflows", agree, 1e-170, 2.0 * 10.0 / 11.0},
      {"agreeing steps, smallest kappa", agree, 5e-324, 2.0 * 10.0 / 11.0},
      {"agreeing steps, ordinary kappa", agree, 1.0, 2.0 * 10.0 / 11.0},
      {"z squared overflows: the median takes over", far, 1.0, 1.0 * 10.0 / 11.0},
  };
  for (const Case& c : cases) {
    OneLeaf l = one_leaf(c.steps, ones10);
    refit_leaves_robust(l.tree, l.d, l.g, l.h, l.rows, robust(0, false, 0, 0, c.kappa));
    EXPECT_NEAR(l.tree.values[1], c.want, 1e-12) << c.name;
  }
}

// Under newton_bound each mode keeps its value between 0 and the leaf's Newton step. A leaf of
// the log-loss at p = 0.6 holding six positives and four negatives is already calibrated: its
// steps are 1/p or -1/(1 - p), whose median 1/p (and the trimmed rows, the negatives dropped)
// would push it on; its Newton step is 0. Lambda 1, ten rows: the ridge is 1.
TEST(RobustRefit, NewtonBoundKeepsEachModeWithinTheNewtonStep) {
  const std::vector<double> mixed = repeat({{1.0 / 0.6, 6}, {-1.0 / 0.4, 4}}), quarter(10, 0.24);
  // Steps 1, 2, 100: the median 1 lies within the Newton step 113/11 and is kept as it was.
  const std::vector<double> ten = repeat({{1.0, 5}, {2.0, 4}, {100.0, 1}}), ones10(10, 1.0);
  // Steps -1 (9 rows) and 20: the median -1 against a Newton step of +11/11 is held at 0.
  const std::vector<double> against = repeat({{-1.0, 9}, {20.0, 1}});
  auto bound = [](RobustLeafOptions o) {
    o.newton_bound = true;
    return o;
  };
  struct Case {
    const char* name;
    std::vector<double> steps, hess;
    RobustLeafOptions o;
    double want;
  };
  const Case cases[] = {
      {"median of a calibrated leaf", mixed, quarter, bound(robust(0, true, 0, 0, 0)), 0.0},
      {"median blend of a calibrated leaf", mixed, quarter, bound(robust(0, false, 0.7, 0, 0)), 0.0},
      {"clip around the median of a calibrated leaf", mixed, quarter, bound(robust(0, false, 0, 1.5, 0)), 0.0},
      {"adaptive blend of a calibrated leaf", mixed, quarter, bound(robust(0, false, 0, 0, 1.0)), 0.0},
      {"trimmed calibrated leaf", mixed, quarter, bound(robust(0.2, false, 0, 0, 0)), 0.0},
      {"median within the Newton step", ten, ones10, bound(robust(0, true, 0, 0, 0)), 1.0 * 10.0 / 11.0},
      {"trim within the Newton step", ten, ones10, bound(robust(0.25, false, 0, 0, 0)), 11.0 / (8.0 + 1.25)},
      {"median against the Newton step", against, ones10, bound(robust(0, true, 0, 0, 0)), 0.0},
      {"median against the Newton step, unbounded", against, ones10, robust(0, true, 0, 0, 0), -10.0 / 11.0},
  };
  for (const Case& c : cases) {
    OneLeaf l = one_leaf(c.steps, c.hess);
    refit_leaves_robust(l.tree, l.d, l.g, l.h, l.rows, c.o);
    EXPECT_NEAR(l.tree.values[1], c.want, 1e-12) << c.name;
  }
  // Unbounded, the calibrated leaf's median moves it by 1/p x S / (S + 1).
  OneLeaf l = one_leaf(mixed, quarter);
  refit_leaves_robust(l.tree, l.d, l.g, l.h, l.rows, robust(0, true, 0, 0, 0));
  EXPECT_NEAR(l.tree.values[1], (1.0 / 0.6) * 2.4 / 3.4, 1e-12);
}

// With every robust option off the refit is the Newton refit with L1 threshold 0.
TEST(RobustRefit, OptionsOffIsTheNewtonRefit) {
  ChaChaRng rng(3);
  std::vector<std::uint16_t> codes(400);
  std::vector<double> g(400), h(400);
  for (std::size_t i = 0; i < 400; ++i) {
    codes[i] = static_cast<std::uint16_t>(rng.uniform(0, 3));
    g[i] = rng.next_double() - 0.3;
    h[i] = rng.next_double() + 0.05;
  }
  const BinnedData d = one_feature(codes, 3);
  std::vector<std::uint32_t> rows;
  for (std::uint32_t i = 0; i < 400; i += 2) rows.push_back(i);
  DecisionTree a = right_chain(2, {0.1, 0.2, 0.3, 0.4, 0.5}), b = a;
  refit_leaves_robust(a, d, g, h, rows, RobustLeafOptions{2.0, 3.0});
  refit_leaves_l1(b, d, g, h, rows, 2.0, 3.0, 0.0);
  EXPECT_EQ(a.values, b.values);
  EXPECT_EQ(a.node_count, b.node_count);
}

// A zero or non-finite denominator leaves the leaf as it was; a step with no order is an
// internal failure rather than an undefined sort.
TEST(RobustRefit, UnusableDenominatorsLeaveTheLeaf) {
  const RobustLeafOptions modes[] = {robust(0, true, 0, 0, 0), robust(0, false, 0, 2.0, 0), robust(0, false, 0, 0, 1.0),
                                     robust(0.2, false, 0, 0, 0), robust(0, false, 0, 0, 0)};
  for (const auto& o : modes) {
    OneLeaf l = one_leaf(repeat({{1.0, 12}}), repeat({{kInf, 1}, {1.0, 11}}));
    l.g.assign(12, -1.0);
    refit_leaves_robust(l.tree, l.d, l.g, l.h, l.rows, o);
    EXPECT_EQ(l.tree.values[1], 5.0) << o.median << o.mad_clip << o.kappa << o.trim;
  }
  // Ten rows of hessian 1 and a ridge of -10: the denominator is exactly zero.
  OneLeaf zero = one_leaf(repeat({{1.0, 10}}), repeat({{1.0, 10}}));
  refit_leaves_robust(zero.tree, zero.d, zero.g, zero.h, zero.rows, RobustLeafOptions{-10.0, 0.0, 0.0, true});
  EXPECT_EQ(zero.tree.values[1], 5.0);
  OneLeaf l = one_leaf(repeat({{1.0, 12}}), repeat({{1.0, 12}}));
  l.g[3] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(refit_leaves_robust(l.tree, l.d, l.g, l.h, l.rows, robust(0, true, 0, 0, 0)), InternalFailure);
  OneLeaf n = one_leaf(repeat({{1.0, 3}}), repeat({{1.0, 2}, {kInf, 1}}));
  refit_leaves_l1(n.tree, n.d, n.g, n.h, n.rows, 1.0, 0.0, 0.0);
  EXPECT_EQ(n.tree.values[1], 5.0);
  EXPECT_EQ(n.tree.node_h_sum[1], 0.0);  // not written either
}

// Leaf 1 of a stump holds a lookup; its six rows have lookup codes in two columns.
TEST(LookupRefit, LeafAndCellsFromTheListedRows) {
  const std::uint16_t miss = kMissingCode;
  BinnedData d = one_feature(std::vector<std::uint16_t>(6, 0), 2);
  d.cll_hash_bins = {0, 0, 1, 2, miss, 1, /* second column */ 1, miss, 2, 0, 0, 3};
  const std::vector<double> g = {-1.0, -2.0, -3.0, 4.0, -5.0, -6.0}, h(6, 1.0);
  const std::vector<std::uint32_t> rows = {0, 1, 2, 3, 4, 5};
  const double G = -13.0;
  auto with_lookup = [](std::size_t cells, bool pair) {
    DecisionTree t = right_chain(1, {0.0, 5.0, 7.0});
    CatLookup l;
    l.feature = 0;
    if (pair) l.feature2 = 1;
    l.bin_values.assign(cells, 9.0);
    l.default_value = 9.0;
    l.n_coarse_bins = 3;
    t.cat_lookups[1] = l;
    return t;
  };
  // Cell sums (gradient, hessian) by row: single table cells 0 {0, 1}, 1 {2, 5}, 2 {3}; row 4 has
  // no code. The pair table without stride folds 257 a + b by 7: cells 1 {0, 5}, 0 {2}, 3 {3}.
  struct Cell { std::size_t cell; double dg, dh; };
  struct Case {
    const char* name;
    bool pair;
    std::size_t cells;
    double lambda, smooth, min_hess;
    std::vector<Cell> filled;
  };
  const Case cases[] = {
      {"smoothed toward the leaf", false, 4, 1.0, 2.0, 1.0, {{0, -3.0, 2.0}, {1, -9.0, 2.0}, {2, 4.0, 1.0}}},
      {"own Newton values", false, 4, 1.0, 0.0, 1.0, {{0, -3.0, 2.0}, {1, -9.0, 2.0}, {2, 4.0, 1.0}}},
      {"cells below the minimum keep the leaf", false, 4, 1.0, 0.0, 1.5, {{0, -3.0, 2.0}, {1, -9.0, 2.0}}},
      // No ridge and no minimum: the empty cell's Newton value would be 0 / 0.
      {"zero denominator keeps the leaf", false, 4, 0.0, 0.0, 0.0, {{0, -3.0, 2.0}, {1, -9.0, 2.0}, {2, 4.0, 1.0}}},
      {"pair cells folded by the table length", true, 7, 1.0, 0.0, 1.0, {{1, -7.0, 2.0}, {0, -3.0, 1.0}, {3, 4.0, 1.0}}},
  };
  for (const Case& c : cases) {
    DecisionTree t = with_lookup(c.cells, c.pair);
    refit_leaves_and_lookups(t, d, g, h, rows, c.lambda, c.smooth, c.min_hess);
    const double w = -G / (6.0 + c.lambda + c.lambda / std::sqrt(6.0));
    EXPECT_DOUBLE_EQ(t.values[1], w) << c.name;
    std::vector<double> want(c.cells, w);
    for (const Cell& k : c.filled) {
      const double own = -k.dg / (k.dh + c.lambda);
      want[k.cell] = c.smooth > 0.0 ? (c.smooth * w + k.dh * own) / (k.dh + c.smooth) : own;
    }
    ASSERT_TRUE(t.cat_lookups[1].has_value());
    EXPECT_EQ(t.cat_lookups[1]->bin_values, want) << c.name;
    EXPECT_EQ(t.cat_lookups[1]->default_value, w) << c.name;
    EXPECT_EQ(t.cat_lookups[1]->n_coarse_bins, 0u) << c.name;
    EXPECT_EQ(t.values[2], 7.0) << c.name;  // no lookup: untouched
  }
  // A tree without lookups changes nothing, not even its leaf values.
  DecisionTree plain = right_chain(1, {0.0, 5.0, 7.0});
  refit_leaves_and_lookups(plain, d, g, h, rows, 1.0, 2.0, 1.0);
  EXPECT_EQ(plain.values, (std::vector<double>{0.0, 5.0, 7.0}));
}

namespace {

// Four leaves (codes 0, 1, 2, 3 reach leaves 1, 3, 5, 6) with `per_leaf` rows each: leaf j's rows
// have hessian 1 and gradients -mu_j +- noise. A leaf with rows holds its Newton value at `lambda`,
// as grown; every other node 0.3.
struct FourLeaves {
  DecisionTree tree;
  BinnedData d;
  std::vector<double> g, h;
  std::vector<std::uint32_t> rows;
};

FourLeaves four_leaves(const std::vector<double>& mu, double noise, std::size_t per_leaf = 10, double lambda = 1.0) {
  FourLeaves f{right_chain(3), BinnedData{}, {}, {}, {}};
  std::vector<std::uint16_t> codes;
  for (std::size_t j = 0; j < mu.size(); ++j)
    for (std::size_t i = 0; i < per_leaf; ++i) {
      codes.push_back(static_cast<std::uint16_t>(j));
      f.g.push_back(-mu[j] + (i % 2 ? noise : -noise));
      f.h.push_back(1.0);
    }
  f.d = one_feature(codes, 4);
  f.rows.resize(codes.size());
  std::iota(f.rows.begin(), f.rows.end(), 0u);
  for (std::size_t i = 0; i < f.tree.size(); ++i) f.tree.values[i] = 0.3;
  const std::uint32_t leaves[] = {1, 3, 5, 6};
  for (std::size_t j = 0; j < mu.size() && j < 4; ++j) {
    const double n = static_cast<double>(per_leaf);
    f.tree.values[leaves[j]] = n * mu[j] / (n + lambda);
  }
  return f;
}

std::vector<std::uint32_t> leaves_of(const DecisionTree& t) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = 0; i < t.size(); ++i)
    if (t.split_features[i] == kLeafFeature) out.push_back(i);
  return out;
}

}  // namespace

// A shrunk leaf keeps a damped form of its grown value: between 0 and that value.
double damped_toward(double grown, double target) {
  return std::clamp(target, std::min(grown, 0.0), std::max(grown, 0.0));
}

SteinOptions stein_options(double lambda, bool clamp_noise, bool by_levels) {
  return {.lambda = lambda, .clamp_noise = clamp_noise, .by_levels = by_levels, .monotone = {}};
}

TEST(SteinShrink, SingleLevel) {
  const std::vector<double> close = {1.0, 1.01, 0.99, 1.0};
  const double pooled = 40.0 / 44.0;  // -sum G / sum (H + lambda)
  struct Case {
    const char* name;
    std::vector<double> mu;
    double noise;
    bool clamp;
    std::size_t rows_per_leaf;
    bool to_pooled;
  };
  const Case cases[] = {
      // Exact leaf fits: the regression noise floor 1e-12 keeps every leaf; clamped at 0.02 it pools.
      {"regression noise floor", close, 0.0, false, 10, false},
      {"clamped noise pools close leaves", close, 0.0, true, 10, true},
      {"noisy close leaves pool", close, 0.5, false, 10, true},
      {"far leaves barely move", {-10.0, -3.0, 3.0, 10.0}, 0.5, false, 10, false},
  };
  for (const Case& c : cases) {
    FourLeaves f = four_leaves(c.mu, c.noise, c.rows_per_leaf);
    const std::vector<double> grown = f.tree.values;
    stein_shrink_tree(f.tree, f.d, f.g, f.h, f.rows, stein_options(1.0, c.clamp, false));
    for (const std::uint32_t leaf : leaves_of(f.tree)) {
      const double v = grown[leaf];
      // Pooled: each leaf as near the pooled value as a damping of its own value goes.
      if (c.to_pooled) EXPECT_NEAR(f.tree.values[leaf], damped_toward(v, pooled), 1e-12) << c.name;
      else EXPECT_NEAR(f.tree.values[leaf], v, 1e-3 * std::abs(v - pooled)) << c.name;
    }
    EXPECT_EQ(f.tree.values[0], 0.3) << c.name;  // internal nodes keep their value
  }
  // A pooled value beyond its limit, or on the other side of 0, is kept between 0 and the limit.
  for (const auto& [limit, target] : {std::pair{0.5, 0.5}, std::pair{-1.0, 0.0}, std::pair{2.0, pooled}}) {
    FourLeaves g = four_leaves(close, 0.0, 10);
    const std::vector<double> grown = g.tree.values;
    SteinOptions o = stein_options(1.0, true, false);
    o.pooled_limit = limit;
    stein_shrink_tree(g.tree, g.d, g.g, g.h, g.rows, o);
    for (const std::uint32_t leaf : leaves_of(g.tree))
      EXPECT_NEAR(g.tree.values[leaf], damped_toward(grown[leaf], target), 1e-12) << limit;
  }
  EXPECT_DOUBLE_EQ(all_rows_newton_step(std::vector<double>{1.0, -3.0}, std::vector<double>{0.5, 0.5}, 1.0), 1.0);
  // Three leaves with rows: nothing moves.
  FourLeaves f = four_leaves({1.0, 1.01, 0.99}, 0.5);
  const std::vector<double> grown = f.tree.values;
  stein_shrink_tree(f.tree, f.d, f.g, f.h, f.rows, stein_options(1.0, true, false));
  EXPECT_EQ(f.tree.values, grown);
  // A leaf the grower held at 0 (no curvature to step on) stays there.
  FourLeaves held = four_leaves(close, 0.0, 10);
  held.tree.values[3] = 0.0;
  stein_shrink_tree(held.tree, held.d, held.g, held.h, held.rows, stein_options(1.0, true, false));
  EXPECT_EQ(held.tree.values[3], 0.0);
}

// Depth bands: each leaf's Newton value is rebuilt from the root's plus its shrunk Newton steps,
// and the leaf's grown value is damped by as much (never past 0, never grown).
TEST(SteinShrink, DepthBands) {
  const SteinOptions bands = stein_options(1.0, true, true);
  // Rows in leaf 1 only: one counted step, factor 1, the leaf keeps its Newton value; the
  // leaves without rows keep theirs.
  {
    FourLeaves f = four_leaves({2.0}, 0.5);
    stein_shrink_tree(f.tree, f.d, f.g, f.h, f.rows, bands);
    EXPECT_NEAR(f.tree.values[1], 20.0 / 11.0, 1e-12);
    for (const std::uint32_t leaf : {3u, 5u, 6u}) EXPECT_EQ(f.tree.values[leaf], 0.3);
  }
  // Close leaves under clamped noise (and a lambda too small to part their Newton values): every
  // step shrinks to nothing, each leaf goes as near the root's Newton value as its damping allows.
  {
    FourLeaves f = four_leaves({1.0, 1.01, 0.99, 1.0}, 0.0, 10, 0.001);
    const std::vector<double> grown = f.tree.values;
    stein_shrink_tree(f.tree, f.d, f.g, f.h, f.rows, stein_options(0.001, true, true));
    for (const std::uint32_t leaf : leaves_of(f.tree))
      EXPECT_NEAR(f.tree.values[leaf], damped_toward(grown[leaf], 40.0 / 40.001), 1e-12);
    EXPECT_LT(f.tree.values[3], grown[3]);  // the largest leaf moved
  }
  // Far-apart leaves under the regression floor: every leaf keeps its own Newton value.
  {
    FourLeaves f = four_leaves({-10.0, -3.0, 3.0, 10.0}, 0.0);
    stein_shrink_tree(f.tree, f.d, f.g, f.h, f.rows, stein_options(1.0, false, true));
    const std::uint32_t leaves[] = {1, 3, 5, 6};
    const double mu[] = {-10.0, -3.0, 3.0, 10.0};
    for (std::size_t j = 0; j < 4; ++j) EXPECT_NEAR(f.tree.values[leaves[j]], 10.0 * mu[j] / 11.0, 1e-9);
  }
  // A leaf held at 0 by the grower stays at 0, whatever its path says.
  {
    FourLeaves f = four_leaves({1.0, 1.01, 0.99, 1.0}, 0.0, 10, 0.001);
    f.tree.values[5] = 0.0;
    stein_shrink_tree(f.tree, f.d, f.g, f.h, f.rows, stein_options(0.001, true, true));
    EXPECT_EQ(f.tree.values[5], 0.0);
  }
  // Fewer than 4 nodes: nothing.
  DecisionTree stump = right_chain(1, {0.3, 0.3, 0.3});
  const BinnedData d = one_feature({0, 1, 0, 1}, 2);
  const std::vector<double> g = {1.0, 2.0, 3.0, 4.0}, h(4, 1.0);
  const std::vector<std::uint32_t> rows = {0, 1, 2, 3};
  stein_shrink_tree(stump, d, g, h, rows, bands);
  EXPECT_EQ(stump.values, (std::vector<double>{0.3, 0.3, 0.3}));
}

TEST(HierarchicalShrink, TowardTheShrunkParent) {
  // Root (value 0, 10 rows) splits into leaf 1 (value 1, 4 rows, H 4) and leaf 2 (no rows).
  const auto tree = [] {
    DecisionTree t = right_chain(1, {0.0, 1.0, -2.0});
    t.node_count = {10, 4, 0};
    t.node_h_sum = {10.0, 4.0, 0.0};
    t.ramp_slopes = {0.0, 2.0, 3.0};
    t.cat_lookups[1] = CatLookup{};
    t.cat_lookups[1]->bin_values = {3.0, 1.0};
    t.cat_lookups[1]->default_value = 1.0;
    return t;
  };
  // z = sqrt(max(4, 1) x 1) = 2, so f = 4 / (c / 3 + 4).
  for (const double c : {0.0, 3.0, 30.0}) {
    DecisionTree t = tree();
    shrink_hierarchical(t, 0, t.values[0], c, 1.0);
    const double f = 4.0 / (c / 3.0 + 4.0);
    EXPECT_EQ(t.values[0], 0.0) << c;          // the root keeps its value
    EXPECT_DOUBLE_EQ(t.values[1], f) << c;    // c = 0 keeps it too
    EXPECT_EQ(t.values[2], 0.0) << c;         // no rows: onto the parent's value
    EXPECT_DOUBLE_EQ(t.cat_lookups[1]->bin_values[0], 2.0 * f + f) << c;
    EXPECT_DOUBLE_EQ(t.cat_lookups[1]->default_value, f) << c;
    EXPECT_DOUBLE_EQ(t.ramp_slopes[1], 2.0 * f) << c;
  }
  // H = 0 takes n / 4 as its hessian mass: z = sqrt(1 x 1) = 1, f = 4 / (c / 2 + 4).
  DecisionTree t = tree();
  t.node_h_sum[1] = 0.0;
  shrink_hierarchical(t, 0, 0.0, 4.0, 1.0);
  EXPECT_DOUBLE_EQ(t.values[1], 4.0 / 6.0);
}

// Inner nodes take the step of their leaves' summed rows. A right chain of two splits: leaf 1
// (G -2, H 1, 2 rows) under the root, leaves 3 (G 3, H 2, 3 rows) and 4 (no hessian, 1 row) under
// node 2. With lambda 1 the ridge is max(10 / n, 1): node 2 sums G 3, H 2 over 4 rows, the root
// G 1, H 3 over 6.
TEST(RefitInnerNodes, StepsOfTheRowsBeneath) {
  LeafSums s;
  s.grad = {0.0, -2.0, 0.0, 3.0, 0.0};
  s.hess = {0.0, 1.0, 0.0, 2.0, 0.0};
  s.count = {0, 2, 0, 3, 1};
  const auto fresh = [] {
    DecisionTree t = right_chain(2, {9.0, 5.0, 9.0, 6.0, 7.0});
    t.node_h_sum = {50.0, 1.0, 40.0, 2.0, 0.0};
    t.node_count = {60, 2, 40, 3, 1};
    return t;
  };
  DecisionTree t = fresh();
  refit_inner_nodes(t, s, 1.0, 0.0, 0.0, false);
  EXPECT_DOUBLE_EQ(t.values[2], -3.0 / 4.5);
  EXPECT_DOUBLE_EQ(t.values[0], -1.0 / (3.0 + 10.0 / 6.0));
  EXPECT_EQ(t.node_h_sum, (std::vector<double>{3.0, 1.0, 2.0, 2.0, 0.0}));
  EXPECT_EQ(t.node_count, (std::vector<std::uint32_t>{6, 2, 4, 3, 1}));
  for (const std::size_t leaf : {1, 3, 4}) EXPECT_EQ(t.values[leaf], fresh().values[leaf]);  // leaves untouched
  // Damped at rate 1, and with the L1 threshold 0.5 on G.
  t = fresh();
  refit_inner_nodes(t, s, 1.0, 0.5, 1.0, true);
  EXPECT_DOUBLE_EQ(t.values[2], -std::log1p(2.5 / 4.5));
  EXPECT_DOUBLE_EQ(t.values[0], -std::log1p(0.5 / (3.0 + 10.0 / 6.0)));
  // Rows without hessian beneath node 2: a criterion's value is no step and goes to 0; any other
  // is kept, with its sums.
  s.hess[3] = 0.0;
  for (const bool surrogate : {false, true}) {
    t = fresh();
    refit_inner_nodes(t, s, 1.0, 0.0, 0.0, surrogate);
    EXPECT_EQ(t.values[2], surrogate ? 0.0 : 9.0);
    EXPECT_EQ(t.node_h_sum[2], 40.0);
    EXPECT_DOUBLE_EQ(t.values[0], -1.0 / (1.0 + 10.0 / 6.0));
  }
  s.grad.pop_back();
  EXPECT_THROW(refit_inner_nodes(t, s, 1.0, 0.0, 0.0, false), InternalFailure);
}

// The step cap every writer of leaf values shares: values from `first` on, NaN left alone, slopes
// and lookups untouched, and whether anything changed; off (no bound) for a max_delta_step <= 0.
TEST(StepCap, ClampsNodeValuesFromTheFirstGiven) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double max_delta_step;
    std::size_t first;
    std::vector<double> want;
    bool changed;
  };
  const Case cases[] = {
      {0.5, 0, {-0.5, 0.5, 0.25, nan, -0.5}, true},
      {0.5, 3, {-3.0, 0.75, 0.25, nan, -0.5}, true},
      {0.8, 0, {-0.8, 0.75, 0.25, nan, -0.8}, true},
      {5.0, 0, {-3.0, 0.75, 0.25, nan, -0.9}, false},
      {0.0, 0, {-3.0, 0.75, 0.25, nan, -0.9}, false},
      {-1.0, 0, {-3.0, 0.75, 0.25, nan, -0.9}, false},
  };
  for (const Case& c : cases) {
    DecisionTree t = right_chain(2, {-3.0, 0.75, 0.25, nan, -0.9});
    t.ramp_slopes = {4.0, 4.0, 4.0, 4.0, 4.0};
    EXPECT_EQ(cap_node_values(t, step_cap(c.max_delta_step), c.first), c.changed) << c.max_delta_step;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      if (std::isnan(c.want[i])) {
        EXPECT_TRUE(std::isnan(t.values[i])) << i;
      } else {
        EXPECT_EQ(t.values[i], c.want[i]) << c.max_delta_step << " " << i;
      }
    }
    EXPECT_EQ(t.ramp_slopes, std::vector<double>(5, 4.0));
  }
  EXPECT_EQ(capped_value(-2.0, 0.5), -0.5);
  EXPECT_EQ(capped_value(0.3, step_cap(0.0)), 0.3);
  EXPECT_TRUE(std::isnan(capped_value(nan, 0.5)));
}

// A leaf-wise tree can be far deeper than a call stack: the walks keep their own stacks.
TEST(HierarchicalShrink, DeepTreesWalkWithoutRecursion) {
  const std::size_t depth = 100000;
  DecisionTree t = right_chain(depth);
  t.values[0] = 2.5;
  t.node_count.assign(t.size(), 0);
  t.node_count[0] = 1;
  t.values.back() = -4.0;
  shrink_hierarchical(t, 0, 0.0, 1.0, 1.0);
  EXPECT_EQ(t.values.back(), 2.5);  // every node without rows collapses onto the root
  // Stein's depth bands walk the same tree: rows in the first and the deepest leaf.
  DecisionTree s = right_chain(depth);
  const BinnedData d = one_feature({0, 1, 1, 0}, 2);
  const std::vector<double> g = {-1.0, 1.0, 1.2, -1.1}, h(4, 1.0);
  const std::vector<std::uint32_t> rows = {0, 1, 2, 3};
  s.values.back() = -2.2 / 3.0;  // the deepest leaf's Newton value, as grown
  stein_shrink_tree(s, d, g, h, rows, stein_options(1.0, true, true));
  EXPECT_TRUE(std::isfinite(s.values.back()));
  EXPECT_LE(s.values.back(), 0.0);
  EXPECT_GE(s.values.back(), -2.2 / 3.0);
}

TEST(SnrShrink, ByTheLeafsSignalToNoise) {
  struct Case {
    const char* name;
    std::vector<double> x;
    double power, want;
  };
  const Case cases[] = {
      {"equal values keep the leaf", {2.0, 2.0, 2.0}, 1.0, 5.0},
      {"mean zero zeroes it", {1.0, -1.0}, 1.0, 0.0},
      {"all zero keeps it", {0.0, 0.0}, 1.0, 5.0},
      {"one row keeps it", {3.0}, 1.0, 5.0},
      {"mean 2, variance 1, two rows", {1.0, 3.0}, 1.0, 5.0 * 4.0 / 4.5},
      {"squared ratio at power 2", {1.0, 3.0}, 2.0, 5.0 * (4.0 / 4.5) * (4.0 / 4.5)},
      {"power 0 does nothing", {1.0, -1.0}, 0.0, 5.0},
  };
  for (const Case& c : cases) {
    OneLeaf l = one_leaf(c.x, std::vector<double>(c.x.size(), 1.0));
    shrink_leaves_by_snr(l.tree, l.d, c.x, l.rows, c.power);
    EXPECT_NEAR(l.tree.values[1], c.want, 1e-12) << c.name;
    EXPECT_EQ(l.tree.values[2], 7.0) << c.name;
  }
}

namespace {

// Leaf 1 (code 0) and leaf 2 (code 1); fit rows 0-5 and held-out rows 6-11, each half per leaf.
struct ChainFixture {
  DecisionTree tree = right_chain(1, {0.0, 5.0, 7.0});
  BinnedData d = one_feature({0, 0, 0, 1, 1, 1, 0, 0, 0, 1, 1, 1}, 2);
  std::vector<double> g = {1, 1, 1, -1, -1, -1, 3, 3, 3, -2, -2, -2};
  std::vector<double> h = std::vector<double>(12, 1.0);
  std::vector<std::uint32_t> fit = {0, 1, 2, 3, 4, 5}, held = {6, 7, 8, 9, 10, 11};
};

double run(ChainFixture& f, const LeafChainOptions& o, std::function<void()> regradient = {}) {
  TreeLeafSums sums(f.tree, f.d, f.fit, f.g, f.h, {}, {});
  LeafChainTree t{f.tree, sums};
  t.lambda = 1.0;
  t.members = 2;
  t.held_out = f.held;
  t.regradient = std::move(regradient);
  return run_leaf_chain(build_leaf_chain(o), t);
}

}  // namespace

// Honest trees take their leaves from the held-out rows whatever the robust options; other trees
// re-estimate only when one is on. Every re-estimation precedes the member scale, and the
// hierarchical shrink follows it.
TEST(RobustRefit, PoissonLeavesLeaveOutOnlyCountsFarAboveScoreAndStart) {
  // Four leaves of four rows, scores and counts set per leaf; g = mu - y and h = mu at the score.
  FourLeaves f = four_leaves({0.0, 0.0, 0.0, 0.0}, 0.0, 4);
  std::vector<double> y(16), pred(16), start(16, 0.0);
  for (std::uint32_t r = 0; r < 16; ++r) {
    const std::uint32_t leaf = r / 4;
    if (leaf == 0) y[r] = 40.0, pred[r] = 0.0;                  // gross counts alone
    if (leaf == 1) y[r] = 0.0, pred[r] = std::log(50.0);         // a score far above its count
    if (leaf == 2) y[r] = 12.0, pred[r] = std::log(0.5), start[r] = std::log(3.0);  // plausible at the start
    if (leaf == 3) y[r] = r % 2 ? 40.0 : 2.0, pred[r] = 0.0;     // half gross, half ordinary
    f.g[r] = std::exp(pred[r]) - y[r];
    f.h[r] = std::exp(pred[r]);
  }
  f.h[1] = 0.0;  // a row of weight 0 among the gross counts carries nothing
  f.g[1] = 0.0;
  LeafChainOptions o;
  o.task = Task::poisson;
  o.robust.median = true;
  o.robust.newton_bound = true;
  o.robust.lambda = 1.0;
  const std::vector<std::uint32_t> kept = robust_leaf_rows(o, f.rows, y, pred, start, f.h);
  EXPECT_EQ(kept, (std::vector<std::uint32_t>{1, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14}));
  refit_leaves_robust_counts(o, f.tree, f.d, f.g, f.h, f.rows, y, pred, start, o.robust, {});
  const std::vector<std::uint32_t> leaves = leaves_of(f.tree);
  ASSERT_EQ(leaves.size(), 4u);
  EXPECT_EQ(f.tree.values[leaves[0]], 0.0);  // no kept row carries hessian: no step
  EXPECT_LT(f.tree.values[leaves[1]], -0.9);  // pulled down toward its counts
  EXPECT_GT(f.tree.values[leaves[2]], 1.0);   // pulled up toward its counts
  // Within the Newton step of the two ordinary rows: -G / (H + lambda) = 2 / 3.
  EXPECT_GT(f.tree.values[leaves[3]], 0.0);
  EXPECT_LE(f.tree.values[leaves[3]], 2.0 / 3.0 + 1e-12);
  // Other tasks keep every row.
  o.task = Task::regression;
  EXPECT_EQ(robust_leaf_rows(o, f.rows, y, pred, start, f.h), f.rows);
}

TEST(LeafChain, HonestRobustAndHierarchicalSteps) {
  {
    ChainFixture f;
    LeafChainOptions o;
    o.honest = true;
    (void)run(f, o);
    // Held-out rows: G = 9 and -6, H = 3, ridge 10 / 3; then the member scale 1 / 2.
    EXPECT_DOUBLE_EQ(f.tree.values[1], 0.5 * -9.0 / (3.0 + 10.0 / 3.0));
    EXPECT_DOUBLE_EQ(f.tree.values[2], 0.5 * 6.0 / (3.0 + 10.0 / 3.0));
    EXPECT_EQ(f.tree.node_count[1], 3u);
    // Stein shrinkage is for trees that are not honest.
    o.stein_leaves = true;
    const auto steps = build_leaf_chain(o).steps;
    EXPECT_EQ(std::count(steps.begin(), steps.end(), &leaf_step_stein), 0);
    o.honest = false;
    const auto plain = build_leaf_chain(o).steps;
    EXPECT_EQ(std::count(plain.begin(), plain.end(), &leaf_step_stein), 1);
    EXPECT_EQ(plain.front(), &leaf_step_stein);  // first of the chain
    // A fit whose trees may be fitted on a sample shrinks after the bound of all rows.
    o.sample_bound = true;
    const auto sampled = build_leaf_chain(o).steps;
    EXPECT_EQ(std::count(sampled.begin(), sampled.end(), &leaf_step_stein), 0);
    const auto bound = std::find(sampled.begin(), sampled.end(), &leaf_step_sample_bound);
    ASSERT_NE(bound, sampled.end());
    EXPECT_EQ(*(bound + 1), &leaf_step_stein_after_bound);
    o.stein_levels = true;  // the depth bands rebuild leaves from their paths: before the bound
    const auto levels = build_leaf_chain(o).steps;
    EXPECT_EQ(levels.front(), &leaf_step_stein);
    o.stein_levels = false;
    o.sample_bound = false;
  }
  {
    ChainFixture f;
    LeafChainOptions o;
    o.honest = true;
    o.robust.beta = 3.0;  // honest_tau: half of the way for three rows
    (void)run(f, o);
    EXPECT_DOUBLE_EQ(f.tree.values[1], 0.5 * (0.5 * -9.0 / (3.0 + 10.0 / 3.0) + 0.5 * 5.0));
  }
  {
    ChainFixture f;  // not honest, robust options off: the leaves stay (only the member scale)
    (void)run(f, LeafChainOptions{});
    EXPECT_EQ(f.tree.values[1], 2.5);
  }
  {
    ChainFixture f;  // not honest, a robust option on: the fit rows
    LeafChainOptions o;
    o.robust.median = true;
    (void)run(f, o);
    EXPECT_DOUBLE_EQ(f.tree.values[1], 0.5 * -3.0 / (3.0 + 10.0 / 3.0));
  }
  {
    // Honest trees with bootstrap weights: the round's gradients afresh, before the refit.
    ChainFixture f;
    LeafChainOptions o;
    o.honest = true;
    o.honest_regradient = true;
    (void)run(f, o, [&] { f.g.assign(12, 0.5); });
    EXPECT_DOUBLE_EQ(f.tree.values[1], 0.5 * -1.5 / (3.0 + 10.0 / 3.0));
  }
  {
    ChainFixture f, g;
    f.tree.node_count = g.tree.node_count = {6, 3, 3};
    f.tree.node_h_sum = g.tree.node_h_sum = {6.0, 3.0, 3.0};
    LeafChainOptions o;
    o.hierarchical_shrinkage = 2.0;
    (void)run(f, o);
    scale_tree_outputs(g.tree, 0.5);
    shrink_hierarchical(g.tree, 0, 0.0, 2.0, 1.0);
    EXPECT_EQ(f.tree.values, g.tree.values);
    EXPECT_NE(f.tree.values[1], 2.5);
  }
}

// Count shrinkage and hierarchical shrinkage do not commute: a class tree shrinks by count
// first, a single-output tree by the hierarchy first.
TEST(LeafChain, CountAndHierarchicalShrinkOrderOfClassAndSingleOutputTrees) {
  const auto count_first = [](DecisionTree& t) {
    shrink_leaves_by_count(t, 4.0);
    shrink_hierarchical(t, 0, t.values[0], 2.0, 1.0);
  };
  const auto hierarchy_first = [](DecisionTree& t) {
    shrink_hierarchical(t, 0, t.values[0], 2.0, 1.0);
    shrink_leaves_by_count(t, 4.0);
  };
  const struct {
    bool class_tree;
    std::function<void(DecisionTree&)> order, other;
  } cases[] = {{true, count_first, hierarchy_first}, {false, hierarchy_first, count_first}};
  for (const auto& c : cases) {
    ChainFixture f, want, other;
    for (ChainFixture* x : {&f, &want, &other}) {
      x->tree.node_count = {6, 3, 3};
      x->tree.node_h_sum = {6.0, 3.0, 3.0};
      x->tree.values[0] = 1.0;
    }
    // The member scale of a round of two trees comes before either shrinkage.
    scale_tree_outputs(want.tree, 0.5);
    scale_tree_outputs(other.tree, 0.5);
    LeafChainOptions o;
    o.class_tree = c.class_tree;
    o.count_prior = 4.0;
    o.hierarchical_shrinkage = 2.0;
    (void)run(f, o);
    c.order(want.tree);
    c.other(other.tree);
    EXPECT_EQ(f.tree.values, want.tree.values) << c.class_tree;
    EXPECT_NE(f.tree.values, other.tree.values) << c.class_tree;
  }
}

// Leaf models follow the rows the leaves are estimated on: an honest tree's held-out rows when it
// has them, else the fit rows. Every row reaches leaf 1; feature 1's codes 0..9 carry a gradient
// that rises with the code on the fit rows and falls on the held-out rows, so the sign of the
// leaf's ramp slope tells which rows it was fitted on.
TEST(LeafChain, LeafModelsOnTheRowsTheLeavesComeFrom) {
  BinnedData d;
  d.n_rows = 40;
  d.n_features = 2;
  d.bin_indices.assign(40, 0);
  for (std::uint16_t r = 0; r < 40; ++r) d.bin_indices.push_back(r % 10);
  d.bin_edges = {{0.0}, {0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0}};
  d.is_categorical = {false, false};
  std::vector<double> g(40), h(40, 1.0);
  std::vector<std::uint32_t> fit, held;
  for (std::uint32_t r = 0; r < 40; ++r) {
    const double centred = static_cast<double>(r % 10) - 4.5;
    (r < 20 ? fit : held).push_back(r);
    g[r] = r < 20 ? centred : -centred;
  }
  struct Case {
    const char* name;
    bool honest, with_held_out;
    double slope_sign;
  };
  const Case cases[] = {
      {"honest: the held-out rows", true, true, 1.0},
      {"honest without held-out rows: the fit rows", true, false, -1.0},
      {"not honest: the fit rows", false, true, -1.0},
  };
  for (const Case& c : cases) {
    DecisionTree tree = right_chain(1, {0.0, 0.0, 0.0});
    TreeLeafSums sums(tree, d, fit, g, h, {}, {});
    LeafChainTree t{tree, sums};
    t.lambda = 1.0;
    if (c.with_held_out) t.held_out = held;
    LeafChainOptions o;
    o.honest = c.honest;
    o.leaf_models = LeafModelSettings{};
    (void)run_leaf_chain(build_leaf_chain(o), t);
    ASSERT_EQ(tree.ramp_features.size(), 6u) << c.name;
    EXPECT_EQ(tree.ramp_features[2], 1u) << c.name;
    EXPECT_GT(tree.ramp_slopes[2] * c.slope_sign, 0.0) << c.name;
  }
}

// Each correction pass shrinks the refitted leaves by the signal-to-noise ratio of the round's
// own gradient (not the pass's) over every row, before the tree goes back into the predictions.
TEST(LeafCorrection, SignalToNoiseShrinkOfTheCorrectedLeaves) {
  BinnedData d = one_feature({0, 0, 0, 0, 1, 1, 1, 1, 0, 1}, 2);
  const std::vector<double> labels = {1.0, 1.2, 0.8, 1.1, -2.0, 3.0, -1.0, 0.5, 0.9, 2.0};
  auto corrected = [&](double power, std::vector<double>& round_grad) {
    QuorvelModel m;
    m.leaf_correction = 1;
    m.leaf_var_shrink = power;
    const FitContext ctx = make_fit_context(m, d, d.n_rows, 1, 1, std::nullopt);
    const RoundSettings round = round_settings(ctx, 0, {});
    OutputState out;
    init_output_state(ctx, std::vector<double>(d.n_rows, 0.0), {}, out);
    round_gradients(ctx, round, labels, nullptr, out);
    round_grad = out.grad;
    DecisionTree tree = right_chain(1, {0.0, 0.7, 0.4});
    TreeSample sample;
    sample.rows.resize(d.n_rows);
    std::iota(sample.rows.begin(), sample.rows.end(), 0u);
    const TreeWorkspace ws;
    update_predictions_stage(ctx, round, d, tree, 0.3, sample, ws, nullptr, labels, nullptr, nullptr, out);
    return tree;
  };
  std::vector<double> g0, g1;
  const DecisionTree plain = corrected(0.0, g0), shrunk = corrected(1.5, g1);
  DecisionTree want = plain;
  std::vector<std::uint32_t> all(d.n_rows);
  std::iota(all.begin(), all.end(), 0u);
  shrink_leaves_by_snr(want, d, g1, all, 1.5);
  EXPECT_EQ(g0, g1);
  EXPECT_EQ(shrunk.values, want.values);
  EXPECT_NE(shrunk.values[2], plain.values[2]);  // the noisy leaf moved
}

namespace {

FitInputs noisy_inputs(std::size_t rows, std::uint64_t seed) {
  // Heavy-tailed noise: every 50th row an outlier.
  return testing::two_signal_inputs(rows, seed, [](double a, double b, std::size_t r) {
    return std::sin(2.0 * a) + (b > 0.5 ? 1.0 : -0.5) + (r % 50 == 0 ? 25.0 : 0.1 * std::cos(7.0 * r));
  });
}

}  // namespace

// Each leaf option on its own gives the same model on one worker and on eight, and a model other
// than the default one.
TEST(LeafChain, SameModelOnOneOrEightThreadsWithEachOption) {
  struct Option {
    const char* name;
    std::function<void(QuorvelModel&)> set;
  };
  const Option options[] = {
      {"default", [](QuorvelModel&) {}},
      {"honest", [](QuorvelModel& m) { m.honest = true; }},
      {"honest bagged", [](QuorvelModel& m) {
         m.honest = true;
         m.bagging_temperature = 1.0;
       }},
      {"honest out of bag", [](QuorvelModel& m) {
         m.honest = true;
         m.honest_fraction = 0.0;
         m.subsample_rate = 0.7;
       }},
      {"leaf_trim_pct", [](QuorvelModel& m) { m.leaf_trim_pct = 0.1; }},
      {"leaf_median", [](QuorvelModel& m) { m.leaf_median = true; }},
      {"leaf_median_blend", [](QuorvelModel& m) { m.leaf_median_blend = 0.5; }},
      {"leaf_mad_clip", [](QuorvelModel& m) { m.leaf_mad_clip = 2.0; }},
      {"leaf_adaptive_blend_kappa", [](QuorvelModel& m) { m.leaf_adaptive_blend_kappa = 1.0; }},
      {"hierarchical_shrinkage", [](QuorvelModel& m) { m.hierarchical_shrinkage = 2.0; }},
      {"stein_leaves off", [](QuorvelModel& m) { m.stein_leaves = false; }},
      {"stein_levels off", [](QuorvelModel& m) { m.stein_levels = false; }},
      {"leaf_var_shrink", [](QuorvelModel& m) {
         m.leaf_correction = 1;
         m.leaf_var_shrink = 1.0;
       }},
  };
  // Above 65536 rows the leaf routing runs in several chunks.
  const FitInputs data = noisy_inputs(70000, 21);
  std::vector<DecisionTree> plain;
  for (const Option& opt : options) {
    auto fit = [&](int threads) {
      QuorvelModel m;
      m.max_depth = 4;
      opt.set(m);
      FitInputs in = data;
      in.n_rounds = 3;
      tbb::task_arena arena(threads);
      arena.execute([&] { run_fit_driver(m, in); });
      return m.trees;
    };
    const std::vector<DecisionTree> one = fit(1), eight = fit(8);
    EXPECT_EQ(one, eight) << opt.name;
    for (const auto& t : one)
      for (const double v : t.values) EXPECT_TRUE(std::isfinite(v)) << opt.name;
    if (plain.empty()) plain = one;
    else EXPECT_NE(one, plain) << opt.name;
  }
}

}  // namespace quorvel
