#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <algorithm>
#include <functional>
#include <limits>
#include <numeric>
#include <span>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "model/fit/fit_driver.h"
#include "model/leaf_chain/leaf_chain.h"
#include "model/leaf_chain/leaf_post.h"
#include "model/loop/fit_context.h"
#include "model/loop/ordered_boost.h"
#include "model/loop/residual_focus.h"
#include "model/model_record.h"
#include "model/run/fit_inputs.h"
#include "platform/failure.h"
#include "test_data.h"
#include "tree/binning/binned_data.h"

namespace quorvel {
namespace {

// Root split on feature 0 at bin 0: code 0 goes to leaf 1, code 1 to leaf 2.
DecisionTree stump(double left = 5.0, double right = 7.0) {
  TreeNodes nodes = tree_nodes_with_capacity(3);
  (void)push_leaf_node(nodes);
  (void)set_node_split(nodes, 0, 0, 0, 0.0, true, false, {kNoFeature, kNoFeature}, {0.0f, 0.0f}, 0.0f, false, {});
  DecisionTree tree = into_decision_tree(std::move(nodes));
  tree.values = {0.0, left, right};
  return tree;
}

DecisionTree single_leaf(double v) {
  TreeNodes nodes = tree_nodes_with_capacity(1);
  (void)push_leaf_node(nodes);
  DecisionTree tree = into_decision_tree(std::move(nodes));
  tree.values = {v};
  return tree;
}

BinnedData columns(std::size_t n_rows, std::vector<std::vector<std::uint16_t>> cols) {
  BinnedData d;
  d.n_rows = n_rows;
  d.n_features = cols.size();
  for (const auto& c : cols) d.bin_indices.insert(d.bin_indices.end(), c.begin(), c.end());
  d.bin_edges.assign(cols.size(), {0.0, 1.0});
  d.is_categorical.assign(cols.size(), false);
  return d;
}

}  // namespace

TEST(LeafEb, FactorFromTheEnsembleSpread) {
  const std::vector<DecisionTree> spread = {single_leaf(0.0), single_leaf(0.0), single_leaf(2.0), single_leaf(2.0)};
  const std::vector<DecisionTree> flat = {single_leaf(0.3), single_leaf(0.3), single_leaf(0.3), single_leaf(0.3)};
  const std::vector<DecisionTree> three = {single_leaf(0.0), single_leaf(5.0),
                                           single_leaf(std::numeric_limits<double>::quiet_NaN()), single_leaf(1.0)};
  struct Case { const char* name; std::vector<DecisionTree> ensemble; LeafEbSettings s; double want; };
  const Case cases[] = {
      {"variance 1: b / (1 + b)", spread, {true, 4, 1.0}, 0.5},
      {"scale 3", spread, {true, 4, 3.0}, 0.75},
      {"all equal", flat, {true, 4, 1.0}, 0.1},
      {"scale 0", spread, {true, 4, 0.0}, 0.1},
      {"too few trees", spread, {true, 5, 1.0}, 1.0},
      {"three finite values", three, {true, 4, 1.0}, 1.0},
      {"off", spread, {false, 0, 1.0}, 1.0},
  };
  for (const auto& c : cases) {
    DecisionTree t = stump(2.0, -4.0);
    t.ramp_slopes = {0.0, 1.0, 1.0};
    apply_leaf_eb(c.s, c.ensemble, t, 1.0);
    EXPECT_DOUBLE_EQ(t.values[1], 2.0 * c.want) << c.name;
    EXPECT_DOUBLE_EQ(t.values[2], -4.0 * c.want) << c.name;
    EXPECT_DOUBLE_EQ(t.ramp_slopes[1], c.want) << c.name;
  }
}

TEST(SiblingSmooth, BlendsLeafPairsOnly) {
  struct Case { double strength, want1, want2; };
  const Case cases[] = {{1.0, 3.0, 3.0}, {2.0, 7.0, -1.0}, {0.5, 1.0, 5.0}, {0.0, -1.0, 7.0}};
  for (const auto& c : cases) {
    DecisionTree t = stump(-1.0, 7.0);
    smooth_sibling_leaves(c.strength, t);
    EXPECT_DOUBLE_EQ(t.values[1], c.want1) << c.strength;
    EXPECT_DOUBLE_EQ(t.values[2], c.want2) << c.strength;
    EXPECT_EQ(t.values[0], 0.0);
  }
  // Node 2 splits again: leaf 1's sibling is internal, so only leaves 3 and 4 are blended.
  DecisionTree deep = stump(-1.0, 7.0);
  deep.split_features[2] = 0;
  deep.left_children[2] = 3;
  deep.right_children[2] = 4;
  for (auto* v : {&deep.split_features}) v->insert(v->end(), {kLeafFeature, kLeafFeature});
  deep.left_children.insert(deep.left_children.end(), {0, 0});
  deep.right_children.insert(deep.right_children.end(), {0, 0});
  deep.values.insert(deep.values.end(), {2.0, 4.0});
  smooth_sibling_leaves(1.0, deep);
  EXPECT_EQ(deep.values[1], -1.0);
  EXPECT_EQ(deep.values[3], 3.0);
  EXPECT_EQ(deep.values[4], 3.0);
}

TEST(SiblingSmooth, LeafModelsMoveByTheirMeanOutputsAndKeepTheirSlopes) {
  // Feature 0 sends rows 0-1 to leaf 1 and rows 2-3 to leaf 2. Leaf 1 ramps on feature 1 (codes
  // 0 and 1), leaf 2 on feature 2 (codes 10): their mean outputs are -1 + 2 x 0.5 = 0 and
  // 7 + 4 x 10 = 47. A slope moved onto the other leaf's column would count other codes.
  const BinnedData d = columns(4, {{0, 0, 1, 1}, {0, 1, 6, 6}, {9, 9, 10, 10}});
  const std::vector<std::uint32_t> rows = {0, 1, 2, 3};
  const std::vector<double> hess = {1.0, 1.0, 1.0, 1.0};
  for (const double strength : {1.0, 0.5}) {
    DecisionTree t = stump(-1.0, 7.0);
    t.ramp_k = 1;
    t.ramp_features = {kNoFeature, 1, 2};
    t.ramp_slopes = {0.0, 2.0, 4.0};
    const std::vector<double> before = leaf_mean_outputs(t, d, rows, hess);
    EXPECT_DOUBLE_EQ(before[1], 0.0);
    EXPECT_DOUBLE_EQ(before[2], 47.0);
    EXPECT_TRUE(std::isnan(before[0]));
    smooth_sibling_leaves(strength, t, before);
    EXPECT_EQ(t.ramp_slopes, (std::vector<double>{0.0, 2.0, 4.0}));
    const std::vector<double> after = leaf_mean_outputs(t, d, rows, hess);
    EXPECT_DOUBLE_EQ(after[1], 47.0 * strength / 2.0) << strength;
    EXPECT_DOUBLE_EQ(after[2], 47.0 * (1.0 - strength / 2.0)) << strength;
    // Without the means the pair is left alone.
    DecisionTree u = stump(-1.0, 7.0);
    u.ramp_k = 1;
    u.ramp_features = {kNoFeature, 1, 2};
    u.ramp_slopes = {0.0, 2.0, 4.0};
    smooth_sibling_leaves(strength, u);
    EXPECT_EQ(u.values, (std::vector<double>{0.0, -1.0, 7.0}));
  }
  // A lookup leaf moves its cells and default; its sibling, constant, its value.
  DecisionTree t = stump(-1.0, 7.0);
  t.cat_lookups[1] = CatLookup{};
  t.cat_lookups[1]->bin_values = {1.0, 3.0};
  t.cat_lookups[1]->default_value = 2.0;
  const std::vector<double> means = {std::nan(""), 2.0, 7.0};
  smooth_sibling_leaves(1.0, t, means);
  EXPECT_EQ(t.cat_lookups[1]->bin_values, (std::vector<double>{3.5, 5.5}));
  EXPECT_EQ(t.cat_lookups[1]->default_value, 4.5);
  EXPECT_EQ(t.values[1], -1.0);
  EXPECT_EQ(t.values[2], 4.5);
}

TEST(SignConfidence, AgreementOfTheRowsGradientSigns) {
  // Leaf 1: codes 0 on rows 0-3; leaf 2: code 1 on rows 4-7.
  const BinnedData d = columns(8, {{0, 0, 0, 0, 1, 1, 1, 1}});
  struct Case { std::vector<double> g; double gamma, want1, want2; };
  const Case cases[] = {
      {{1, 2, 3, 4, 1, -1, 1, -1}, 1.0, 1.0, 0.0},   // all positive keeps; balanced becomes 0
      {{1, 1, 1, -1, -1, -1, -1, -1}, 1.0, 0.5, 1.0},
      {{1, 1, 1, -1, 0, 0, 0, 0}, 2.0, 0.25, 0.0},   // zero gradients count but carry no sign
  };
  for (const auto& c : cases) {
    DecisionTree t = stump(2.0, 4.0);
    t.cat_lookups[1] = CatLookup{};
    t.cat_lookups[1]->default_value = 8.0;
    apply_sign_confidence(c.gamma, t, d, c.g, 8);
    EXPECT_DOUBLE_EQ(t.values[1], 2.0 * c.want1);
    EXPECT_DOUBLE_EQ(t.values[2], 4.0 * c.want2);
    EXPECT_EQ(t.cat_lookups[1]->default_value, 8.0);  // lookups are not scaled
  }
  // Leaves that receive no row keep their value; the option does nothing outside "binary".
  DecisionTree t = stump(2.0, 4.0);
  apply_sign_confidence(1.0, t, d, std::vector<double>(8, 1.0), 4);
  EXPECT_EQ(t.values[2], 4.0);
  QuorvelModel m;
  m.sign_confidence_gamma = 1.0;
  m.task = "regression";
  EXPECT_EQ(leaf_chain_options(m, false, 0.0, 10, 8).sign_confidence_gamma, 0.0);
  m.task = "binary";
  EXPECT_EQ(leaf_chain_options(m, false, 0.0, 10, 8).sign_confidence_gamma, 1.0);
}

TEST(DecrementCap, CapsAtCapOverRootOfCurvature) {
  DecisionTree t = stump(0.4, -0.2);
  t.values[0] = -2.0;
  t.node_h_sum = {-1.0, 3.0, 3.0};  // the root: H + lambda = 0, never capped
  t.ramp_k = 1;
  t.ramp_slopes = {1.0, 1.0, 1.0};
  t.cat_lookups[1] = CatLookup{};
  t.cat_lookups[1]->bin_values = {2.0};
  t.cat_lookups[1]->default_value = 4.0;
  cap_leaf_values(1.0, 0.5, t);
  EXPECT_DOUBLE_EQ(t.values[1], 0.25);
  EXPECT_DOUBLE_EQ(t.ramp_slopes[1], 0.625);
  EXPECT_DOUBLE_EQ(t.cat_lookups[1]->bin_values[0], 1.25);
  EXPECT_DOUBLE_EQ(t.cat_lookups[1]->default_value, 2.5);
  EXPECT_EQ(t.values[2], -0.2);
  EXPECT_EQ(t.ramp_slopes[2], 1.0);
  EXPECT_EQ(t.values[0], -2.0);
  cap_leaf_values(1.0, 0.0, t);  // cap 0 is off
  EXPECT_DOUBLE_EQ(t.values[1], 0.25);
}

// Smoothing runs before the cap: leaves 1 and 0 become 0.5 each, within the cap of 0.5.
// The other order would give 0.25 each.
TEST(LeafChain, PostProcessingStepsRunInOrderAfterTheShrinks) {
  const BinnedData d = columns(2, {{0, 1}});
  std::vector<double> g{1.0, 1.0}, h{1.0, 1.0};
  std::vector<std::uint32_t> rows{0, 1};
  DecisionTree tree = stump(1.0, 0.0);
  tree.node_h_sum = {0.0, 0.0, 0.0};
  LeafChainOptions o;
  o.sibling_smooth = 1.0;
  o.newton_decrement_cap = 0.5;
  o.lambda_reg = 1.0;
  o.n_rows = 2;
  TreeLeafSums sums(tree, d, rows, g, h, {}, {});
  LeafChainTree t{tree, sums};
  t.lambda = 100.0;  // the cap reads lambda_reg, not the round lambda
  (void)run_leaf_chain(build_leaf_chain(o), t);
  EXPECT_DOUBLE_EQ(tree.values[1], 0.5);
  EXPECT_DOUBLE_EQ(tree.values[2], 0.5);
  LeafChainOptions off;
  EXPECT_EQ(build_leaf_chain(off).steps.size(), build_leaf_chain(LeafChainOptions{}).steps.size());
  EXPECT_EQ(build_leaf_chain(o).steps.size(), build_leaf_chain(off).steps.size() + 2);
}

TEST(ExpertAdmission, TrimmedSumAndClampedStep) {
  std::vector<double> nineteen(19);
  std::iota(nineteen.begin(), nineteen.end(), 1.0);
  EXPECT_EQ(trimmed_sum(nineteen), 190.0);
  std::vector<double> twenty(20);
  std::iota(twenty.begin(), twenty.end(), 1.0);
  twenty[0] = -1000.0;
  twenty[19] = 1000.0;  // dropped with the next smallest and largest: mean of 3..18 is 10.5
  EXPECT_DOUBLE_EQ(trimmed_sum(twenty), 20.0 * 10.5);
  std::vector<double> none;
  EXPECT_EQ(trimmed_sum(none), 0.0);
  const std::vector<double> g{-1.0, -1.0}, h{1.0, 1.0};
  EXPECT_NEAR(clamped_newton_step(5.0, g, h, std::vector<double>{1.0, 1.0}), 2.0 / (2.0 + 1e-6), 1e-12);
  EXPECT_EQ(clamped_newton_step(0.5, g, h, std::vector<double>{1.0, 1.0}), 0.5);
  EXPECT_EQ(clamped_newton_step(5.0, g, h, std::vector<double>{-1.0, -1.0}), 0.0);
  EXPECT_THROW((void)clamped_newton_step(-1.0, g, h, std::vector<double>{1.0}), InternalFailure);
}

namespace {

// One leaf over rows whose target rises with feature 0's code; feature 1 is constant and
// feature 2 missing on every row. Calibration rows are every fourth row.
struct ExpertFixture {
  std::size_t n;
  BinnedData d;
  std::vector<double> y, pred, g, h;
  std::vector<std::uint32_t> fit, cal;
  explicit ExpertFixture(std::size_t fit_rows, std::size_t cal_rows) : n(fit_rows + cal_rows) {
    std::vector<std::uint16_t> c0(n), c1(n, 3), c2(n, kMissingCode);
    for (std::size_t i = 0; i < n; ++i) c0[i] = static_cast<std::uint16_t>(i % 10);
    d = columns(n, {c0, c1, c2});
    y.resize(n);
    for (std::size_t i = 0; i < n; ++i) y[i] = 0.5 * c0[i];
    pred.assign(n, 0.0);
    g.resize(n);
    for (std::size_t i = 0; i < n; ++i) g[i] = pred[i] - y[i];
    h.assign(n, 1.0);
    for (std::uint32_t i = 0; i < n; ++i) (i < fit_rows ? fit : cal).push_back(i);
  }
};

}  // namespace

TEST(ExpertAdmission, LinearLeafGetsAnExpertOnItsOneCandidate) {
  struct Case { std::size_t fit, cal; bool admitted; };
  const Case cases[] = {{200, 40, true}, {63, 40, false}, {64, 40, true}, {200, 11, false}, {200, 12, true}};
  for (const auto& c : cases) {
    ExpertFixture f(c.fit, c.cal);
    ExpertSettings s;
    s.n_features = 3;
    DecisionTree t = single_leaf(-2.25);  // the Newton leaf of the mean gradient
    const std::size_t got = admit_expert_leaves(s, t, ExpertInputs{f.d, f.g, f.h, f.pred, f.y, f.fit, f.cal, {}});
    EXPECT_EQ(got, c.admitted ? 1u : 0u) << c.fit << " " << c.cal;
    if (!c.admitted) {
      EXPECT_TRUE(t.ramp_slopes.empty());
      EXPECT_EQ(t.values[0], -2.25);
      continue;
    }
    ASSERT_EQ(t.ramp_k, 2u);
    EXPECT_EQ(t.ramp_features, (std::vector<std::uint32_t>{0, kLeafFeature}));  // one candidate, slot 2 empty
    EXPECT_EQ(t.ramp_slopes[1], 0.0);
    // The expert follows the target's slope (scaled by its step) and its intercept is not the old value.
    EXPECT_GT(t.ramp_slopes[0], 0.0);
    EXPECT_NE(t.values[0], -2.25);
  }
  // An expert never uses a feature at or beyond the candidate count (the score column).
  ExpertFixture f(200, 40);
  ExpertSettings s;
  s.n_features = 0;
  DecisionTree t = single_leaf(-2.25);
  EXPECT_EQ(admit_expert_leaves(s, t, ExpertInputs{f.d, f.g, f.h, f.pred, f.y, f.fit, f.cal, {}}), 0u);
}

// Weights scaled up scale the gradients and hessians alike and leave the expert as it was; the
// labels and codes of rows of weight 0 change nothing.
TEST(ExpertAdmission, ReadsTheRowsThatCarryWeightInTheirOwnScale) {
  const auto admit = [](const ExpertFixture& f, std::span<const double> g, std::span<const double> h,
                        std::span<const double> y, std::span<const double> w) {
    ExpertSettings s;
    s.n_features = 3;
    DecisionTree t = single_leaf(-2.25);
    EXPECT_EQ(admit_expert_leaves(s, t, ExpertInputs{f.d, g, h, f.pred, y, f.fit, f.cal, w}), 1u);
    return t;
  };
  const ExpertFixture f(200, 40);
  const std::vector<double> ones(f.n, 1.0);
  const DecisionTree unit = admit(f, f.g, f.h, f.y, ones);
  std::vector<double> g(f.g), h(f.h), w(f.n, 1000.0);
  for (std::size_t i = 0; i < f.n; ++i) {
    g[i] *= 1000.0;
    h[i] *= 1000.0;
  }
  const DecisionTree scaled = admit(f, g, h, f.y, w);
  EXPECT_NEAR(scaled.values[0], unit.values[0], 1e-9 * std::fabs(unit.values[0]));
  EXPECT_NEAR(scaled.ramp_slopes[0], unit.ramp_slopes[0], 1e-9 * std::fabs(unit.ramp_slopes[0]));
  // Every third row weighs 0: its label, gradient and hessian say nothing.
  std::vector<double> y(f.y), w0(ones), g0(f.g), h0(f.h);
  for (std::size_t i = 0; i < f.n; i += 3) {
    w0[i] = h0[i] = 0.0;
    g0[i] = 0.0;
  }
  const DecisionTree with_zeros = admit(f, g0, h0, y, w0);
  for (std::size_t i = 0; i < f.n; i += 3) y[i] = -40.0 * y[i] + 7.0;
  const DecisionTree other_labels = admit(f, g0, h0, y, w0);
  EXPECT_EQ(other_labels.values, with_zeros.values);
  EXPECT_EQ(other_labels.ramp_slopes, with_zeros.ramp_slopes);
}

TEST(ResidualFocus, ReweightsByTheNormalisedGradient) {
  struct Case { const char* name; double max_scale, tau; std::string hmode; double want_t, want_u; };
  const Case cases[] = {
      {"equal", 10.0, 0.0, "equal", 1.5, 1.5},
      {"bounded", 1.2, 0.0, "equal", 1.2, 1.2},
      {"bound below 1 acts as 1", 0.5, 0.0, "equal", 1.0, 1.0},
      {"true", 10.0, 0.0, "true", 1.5, 1.75},
      {"curvature", 10.0, 0.0, "curvature", 1.5, 1.75},
      {"raw", 10.0, 0.0, "raw", 1.5, 1.0},
      {"letter case is not recognised", 10.0, 0.0, "Raw", 1.5, 1.5},
      {"redescending", 10.0, 1.0, "equal", 1.25, 1.25},  // phi = 0.5 * 1 / 2
  };
  for (const auto& c : cases) {
    ResidualFocus s;
    s.alpha = 1.0;
    s.max_scale = c.max_scale;
    s.tau = c.tau;
    s.hessian_mode = c.hmode;
    std::vector<double> g{1.0, -2.0, 3.0, 4.0}, h{1.0, 1.0, 2.0, 1.0};
    apply_residual_focus(s, g, h);
    EXPECT_DOUBLE_EQ(g[2], 3.0 * c.want_t) << c.name;  // median |g| = 3, so l = 1
    EXPECT_DOUBLE_EQ(h[2], 2.0 * std::min(c.want_u, std::max(c.max_scale, 1.0))) << c.name;
  }
  ResidualFocus s;
  s.alpha = 1.0;
  s.max_scale = 10.0;
  std::vector<double> g{0.0, 1.0, 1e9}, h{0.0, 1.0, 1.0};
  apply_residual_focus(s, g, h);
  EXPECT_EQ(g[0], 0.0);
  EXPECT_EQ(h[0], 1e-16);  // t = 1, and a zero hessian is floored
  EXPECT_DOUBLE_EQ(g[2], 1e9 * (1.0 + 50.0 / 51.0));  // l capped at 50
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> gn{nan, nan}, hn{1.0, 1.0};
  apply_residual_focus(s, gn, hn);
  EXPECT_EQ(hn, (std::vector<double>{1.0, 1.0}));  // no finite gradient: unchanged
  std::vector<double> g0{1.0, 3.0}, h0{1.0, 1.0};
  s.alpha = 0.0;
  apply_residual_focus(s, g0, h0);
  EXPECT_EQ(g0, (std::vector<double>{1.0, 3.0}));
  // Only "regression" and "binary" are re-weighted; the four structure modes use copies.
  QuorvelModel m;
  m.residual_focus_alpha = 1.0;
  for (const char* task : {"poisson", "rank"}) {
    m.task = task;
    EXPECT_FALSE(residual_focus_settings(m).on()) << task;
  }
  m.task = "binary";
  for (const char* mode : {"split", "structure", "split_only", "structure_only"}) {
    m.residual_focus_mode = mode;
    EXPECT_TRUE(residual_focus_settings(m).copies) << mode;
  }
  m.residual_focus_mode = "Split";
  EXPECT_FALSE(residual_focus_settings(m).copies);
}

TEST(OrderedBoost, BlendFollowsTheRampAndTheRowsEvidence) {
  OrderedBoost ob = make_ordered_boost(3, 0.5);
  ob.sum = {0.2, 0.3, 0.0};
  ob.sum_sq = {0.02, 0.09, 0.0};
  ob.count = {2, 1, 0};
  const std::vector<double> pred{1.0, 2.0, 3.0};
  blend_predictions(ob, 0, 10, 4, 0.5, pred);  // round 0: weight 0
  EXPECT_EQ(ob.blended, pred);
  blend_predictions(ob, 5, 10, 4, 0.5, pred);  // ramp 0.5
  // Only row 0 has c >= 2: d = |4/2 * 0.2 - 0.5| = 0.1, sigma^2 = 0.0025.
  const double v0 = 0.02 / 2 - 0.01, w0 = 0.5 / (v0 / 0.0025 + 1.0) / (std::exp(0.5) + 1.0);
  EXPECT_DOUBLE_EQ(ob.blended[0], w0 * (0.2 * 2.0 + 0.5) + (1.0 - w0) * 1.0);
  const double w1 = 0.5 / (std::exp(1.0) + 1.0);  // variance 0
  EXPECT_DOUBLE_EQ(ob.blended[1], w1 * (0.3 * 4.0 + 0.5) + (1.0 - w1) * 2.0);
  EXPECT_EQ(ob.blended[2], 3.0);
}

TEST(OrderedBoost, MonitorLowersTheStepFactorAfterStalls) {
  OrderedBoost ob = make_ordered_boost(100, 0.0);
  ob.count.assign(100, 2);
  const std::vector<double> y(100, 1.0);
  monitor_out_of_sample(ob, false, y, 5, 0.0);  // the first loss is the best
  std::vector<double> seen;
  for (int i = 0; i < 21; ++i) {
    monitor_out_of_sample(ob, false, y, 5, 0.0);
    seen.push_back(ob.step_factor);
  }
  EXPECT_DOUBLE_EQ(seen[2], 0.7);
  EXPECT_DOUBLE_EQ(seen[5], 0.49);
  EXPECT_DOUBLE_EQ(seen[8], 0.343);
  EXPECT_EQ(seen[11], 0.25);
  EXPECT_EQ(seen[20], 0.25);
  EXPECT_EQ(seen[1], 1.0);
  OrderedBoost few = make_ordered_boost(99, 0.0);  // below 100 rows the monitor is off
  EXPECT_FALSE(few.monitor_on);
  for (int i = 0; i < 10; ++i) monitor_out_of_sample(few, false, std::vector<double>(99, 1.0), 5, 0.0);
  EXPECT_EQ(few.step_factor, 1.0);
}

// The monitor's loss is the weighted mean over the rows: rows of weight 0 and their labels play no
// part, and the other rows count by their weight.
TEST(OrderedBoost, MonitorWeighsTheRows) {
  std::vector<double> y(100, 1.0), w(100, 2.0);
  for (std::size_t i = 0; i < 100; i += 3) {
    y[i] = 50.0;
    w[i] = 0.0;
  }
  for (std::size_t i = 1; i < 100; i += 3) y[i] = 3.0;  // squared loss 9 at weight 2
  for (std::size_t i = 2; i < 100; i += 3) w[i] = 6.0;  // squared loss 1 at weight 6
  OrderedBoost ob = make_ordered_boost(100, 0.0);
  ob.count.assign(100, 2);
  monitor_out_of_sample(ob, false, y, 5, 0.0, w);
  EXPECT_DOUBLE_EQ(ob.best, (2.0 * 9.0 + 6.0 * 1.0) / 8.0);
}

namespace {

FitInputs linear_rows(std::size_t rows, std::uint64_t seed, bool binary) {
  return testing::two_signal_inputs(rows, seed, [binary](double a, double b, std::size_t r) {
    const double s = 1.5 * a + (b > 0.3 ? 1.0 : -0.5) + 0.4 * std::cos(7.0 * static_cast<double>(r));
    return binary ? (s > 0.2 ? 1.0 : 0.0) : s;
  });
}

QuorvelModel fit_with(const std::function<void(QuorvelModel&)>& set, bool binary, int threads) {
  QuorvelModel model;
  model.task = binary ? "binary" : "regression";
  model.seed = 7;
  model.max_depth = 3;
  set(model);
  FitInputs in = linear_rows(3000, 11, binary);
  in.n_rounds = 12;
  tbb::task_arena arena(threads);
  arena.execute([&] { run_fit_driver(model, in); });
  return model;
}

}  // namespace

// Each option changes the trees, and the trees do not depend on the thread count.
TEST(LeafPostFit, EachOptionActsAndIsThreadIndependent) {
  struct Case { const char* name; bool binary; std::function<void(QuorvelModel&)> set; };
  const Case cases[] = {
      {"leaf_eb", false, [](QuorvelModel& m) { m.leaf_eb = true; m.leaf_eb_min_trees = 5; m.leaf_eb_scale = 0.5; }},
      {"leaf_sibling_smooth", false, [](QuorvelModel& m) { m.leaf_sibling_smooth = 0.4; }},
      {"sign_confidence_gamma", true, [](QuorvelModel& m) { m.sign_confidence_gamma = 1.5; }},
      {"newton_decrement_cap", false, [](QuorvelModel& m) { m.newton_decrement_cap = 0.5; }},
      {"expert_leaf_admission", false, [](QuorvelModel& m) { m.expert_leaf_admission = true; m.expert_min_leaf = 32; }},
      {"expert_leaf_admission binary", true, [](QuorvelModel& m) { m.expert_leaf_admission = true; }},
      {"residual_focus full", false, [](QuorvelModel& m) { m.residual_focus_alpha = 1.0; m.residual_focus_redescend_tau = 2.0; }},
      {"residual_focus split", true,
       [](QuorvelModel& m) { m.residual_focus_alpha = 2.0; m.residual_focus_mode = "split"; m.residual_focus_hessian_mode = "true"; }},
      {"ordered_boost", false, [](QuorvelModel& m) { m.ordered_boost = true; m.subsample_rate = 0.7; }},
      {"ordered_boost binary", true, [](QuorvelModel& m) { m.ordered_boost = true; m.subsample_rate = 0.6; }},
  };
  for (const auto& c : cases) {
    const QuorvelModel plain = fit_with([&](QuorvelModel& m) {
      if (std::string(c.name).starts_with("ordered")) m.subsample_rate = 0.7;
    }, c.binary, 4);
    const QuorvelModel one = fit_with(c.set, c.binary, 1), many = fit_with(c.set, c.binary, 8);
    EXPECT_EQ(one.trees, many.trees) << c.name;
    EXPECT_NE(one.trees, plain.trees) << c.name;
    ASSERT_EQ(one.trees.size(), 12u) << c.name;
  }
}

// The admission step runs whenever a round holds calibration rows back, and gives some leaves
// experts on a linear signal; an ineligible task holds nothing back and changes nothing.
TEST(LeafPostFit, CalibrationRowsOnlyWhereTheAdmissionRuns) {
  const QuorvelModel experts = fit_with([](QuorvelModel& m) { m.expert_leaf_admission = true; m.expert_min_leaf = 32; },
                                        false, 4);
  std::size_t with_terms = 0;
  for (const auto& t : experts.trees) with_terms += t.ramp_slopes.empty() ? 0 : 1;
  EXPECT_GT(with_terms, 0u);
  QuorvelModel m;
  m.expert_leaf_admission = true;
  m.task = "poisson";
  BinnedData d = columns(2, {{0, 1}});
  EXPECT_FALSE(make_fit_context(m, d, 2, 3, 1, std::nullopt).expert_eligible);
  m.task = "regression";
  const FitContext ctx = make_fit_context(m, d, 2, 3, 1, std::nullopt);
  EXPECT_TRUE(ctx.expert_eligible);
  m.expert_leaf_admission = false;
  EXPECT_EQ(ctx.leaf_chain.steps.size(), make_fit_context(m, d, 2, 3, 1, std::nullopt).leaf_chain.steps.size() + 1);
}

}  // namespace quorvel

#include "model/loop/sibling_correction.h"

namespace quorvel {

// Two identical trees whose output is 1 on every row, predictions 0 at the round's start and
// learning rate 1: the ridge system gives each multiplier (y + r) / (2 + r) with r = 0.15.
TEST(SiblingCorrection, RidgeMultipliersShrunkAndClamped) {
  const BinnedData d = columns(4, {{0, 1, 0, 1}});
  struct Case { double y, strength, want; bool changed; };
  const double solved = 3.15 / 2.15;
  const Case cases[] = {
      {3.0, 1.0, solved, true},
      {3.0, 5.0, solved, true},                        // strengths above 1 act as 1
      {3.0, 0.5, 1.0 + 0.5 * (solved - 1.0), true},
      {10.0, 1.0, 2.5, true},                          // clamped to [0, 2.5]
      {-5.0, 1.0, 0.0, true},
      {2.0, 1.0, 1.0, false},                          // within 1e-4 of 1: nothing changes
  };
  for (const auto& c : cases) {
    SiblingCorrection s;
    s.strength = c.strength;
    s.learning_rate = 1.0;
    std::vector<DecisionTree> trees = {stump(1.0, 1.0), stump(1.0, 1.0)};
    SiblingSnapshot snap;
    std::vector<double> pred(4, 0.0), eval_pred;
    take_sibling_snapshot(snap, 0, pred, nullptr);
    for (auto& p : pred) p = 2.0;  // the round's trees as the loop added them
    const std::vector<double> y(4, c.y);
    EXPECT_EQ(correct_sibling_block(s, snap, trees, {}, d, y, nullptr, pred, eval_pred, nullptr), c.changed) << c.y;
    EXPECT_NEAR(trees[0].values[1], c.want, 1e-12) << c.y << " " << c.strength;
    EXPECT_NEAR(trees[1].values[2], c.want, 1e-12);
    EXPECT_NEAR(pred[0], c.changed ? 2.0 * c.want : 2.0, 1e-12);
    EXPECT_FALSE(snap.pending);
  }
  // A constructor-built model never runs it; one tree per round or a Huber delta neither.
  QuorvelModel m;
  EXPECT_EQ(sibling_correction_settings(m, 2).strength, 0.0);
  m.sibling_block_correction = 0.5;
  EXPECT_EQ(sibling_correction_settings(m, 2).strength, 0.5);
  EXPECT_EQ(sibling_correction_settings(m, 1).strength, 0.0);
  m.huber_delta = 1.0;
  EXPECT_EQ(sibling_correction_settings(m, 2).strength, 0.0);
  m.task = "binary";
  m.class_weights = {0.0, 2.0};
  const SiblingCorrection b = sibling_correction_settings(m, 2);
  EXPECT_EQ(b.cw0, 1.0);
  EXPECT_EQ(b.cw1, 2.0);
}

}  // namespace quorvel

#include "model/loop/row_roles.h"
#include "platform/random.h"

namespace quorvel {

// A row's calibration role follows its id, not its position in the sample.
TEST(RowRoles, CalibrationRoleFollowsTheRowId) {
  RowIds sample(2000);
  std::iota(sample.rbegin(), sample.rend(), 0u);
  RowRoleSettings s;
  s.calibration = true;
  s.seed = 9;
  s.round = 2;
  s.member = 1;
  ChaChaRng rng(1);
  const RowRoles roles = split_row_roles(s, sample, 2000, rng);
  ASSERT_FALSE(roles.calibration.empty());
  for (const auto row : sample) {
    const bool cal = splitmix64_mix(9 + 0xbf58476d1ce4e5b9ULL + 2 * 0x9e3779b97f4a7c15ULL + row) % 4 == 0;
    EXPECT_EQ(std::find(roles.calibration.begin(), roles.calibration.end(), row) != roles.calibration.end(), cal);
  }
  EXPECT_EQ(roles.calibration.front(), *std::find_if(sample.begin(), sample.end(), [](std::uint32_t r) {
    return splitmix64_mix(9 + 0xbf58476d1ce4e5b9ULL + 2 * 0x9e3779b97f4a7c15ULL + r) % 4 == 0;
  }));  // in the sample's order
}

}  // namespace quorvel
