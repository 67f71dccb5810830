#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "model/model_record.h"
#include "model/passes/leaf_term_layout.h"
#include "predict_fixtures.h"
#include "test_data.h"
#include "tree/binning/binning.h"
#include "tree/leaf_terms.h"
#include "tree/walks/traversal.h"

namespace quorvel {
namespace {

using testing::split;
using testing::stump;

// Rows of `cols` columns in [-2, 2) without missing cells; the last column categorical when asked.
BinnedData data(std::size_t rows, std::size_t cols, bool last_categorical, std::uint64_t seed = 5) {
  std::vector<bool> integer(cols, false);
  if (last_categorical) integer[cols - 1] = true;
  const auto m = testing::random_matrix(rows, cols, seed, 0.0, -2.0, 2.0, integer, 4);
  std::vector<bool> cat(cols, false);
  if (last_categorical) cat[cols - 1] = true;
  return build_binned_data(m.values.data(), rows, cols, 64, cat, 0);
}

double code(const BinnedData& b, std::size_t f, std::size_t r) {
  return static_cast<double>(b.bin_indices[f * b.n_rows + r]);
}

QuorvelModel linear_model() {
  QuorvelModel m;
  m.leaf_linear = true;
  return m;
}

}  // namespace

TEST(LeafTermLayout, SlotsHoldingOtherFeaturesAreRebuiltAndKeepTheirSlopes) {
  const BinnedData b = data(50, 3, true);  // features 0, 1 numeric, 2 categorical: k = 2
  QuorvelModel m = linear_model();
  DecisionTree t = stump(0, 10, 1.0, 2.0);
  // The two-slot layout of the leaf models: the right slope count, but other features.
  t.ramp_k = 2;
  t.ramp_features = {kNoFeature, kNoFeature, kNoFeature, kNoFeature, 2, 0};
  t.ramp_slopes = {0.0, 0.0, 0.0, 0.0, 0.5, 0.25};
  m.trees = {t};
  const LeafTermLayout layout = prepare_leaf_term_layout(m, b, b.n_rows);
  ASSERT_EQ(layout.mode, LeafTermMode::linear_leaf);
  EXPECT_EQ(layout.features, (std::vector<std::uint32_t>{0, 1}));
  const DecisionTree& laid = m.trees[0];
  EXPECT_EQ(laid.ramp_features, (std::vector<std::uint32_t>{0, 1, 0, 1, 0, 1}));
  // The slope on feature 0 moves to feature 0's slot; the categorical feature has no slot.
  EXPECT_EQ(laid.ramp_slopes, (std::vector<double>{0.0, 0.0, 0.0, 0.0, 0.25, 0.0}));
  // A tree already in the layout keeps its arrays.
  m.trees[0].ramp_slopes[5] = 0.75;
  const DecisionTree before = m.trees[0];
  (void)prepare_leaf_term_layout(m, b, b.n_rows);
  EXPECT_EQ(m.trees[0], before);
}

TEST(LeafTermLayout, RampSlotsHoldTheNearestAncestorsSplitFeatures) {
  const BinnedData b = data(50, 3, false);
  DecisionTree t = testing::one_leaf(0.0);
  const auto [l, r] = split(t, 0, 1, 5);
  const auto [ll, lr] = split(t, l, 0, 7);
  (void)lr;
  const std::uint32_t n = static_cast<std::uint32_t>(t.size());
  struct Case {
    std::uint64_t k;
    std::vector<std::uint32_t> root, right, left_left;
  };
  for (const Case& c : {Case{1, {kNoFeature}, {1}, {0}}, Case{2, {kNoFeature, kNoFeature}, {1, kNoFeature}, {0, 1}}}) {
    QuorvelModel m;
    m.ramp = true;
    m.ramp_k = c.k;
    m.trees = {t};
    const LeafTermLayout layout = prepare_leaf_term_layout(m, b, b.n_rows);
    ASSERT_EQ(layout.mode, LeafTermMode::ramp);
    const auto slots = [&](std::uint32_t node) {
      return std::vector<std::uint32_t>(m.trees[0].ramp_features.begin() + node * c.k,
                                        m.trees[0].ramp_features.begin() + (node + 1) * c.k);
    };
    EXPECT_EQ(m.trees[0].ramp_slopes.size(), n * c.k);
    EXPECT_EQ(slots(0), c.root) << c.k;
    EXPECT_EQ(slots(r), c.right) << c.k;
    EXPECT_EQ(slots(ll), c.left_left) << c.k;
  }
}

TEST(LeafTermLayout, ManyFeaturesAreCappedToTheOnesSplitOn) {
  const BinnedData b = data(40, 40, false);
  QuorvelModel m = linear_model();
  m.leaf_quadratic = true;
  for (std::uint32_t f = 30; f < 40; ++f) m.trees.push_back(stump(f, 3, 0.0, 1.0));
  const LeafTermLayout layout = prepare_leaf_term_layout(m, b, b.n_rows);
  ASSERT_EQ(layout.k, kMaxLinearTermFeatures);
  EXPECT_EQ(layout.pairs.size(), kMaxPairTermFeatures * (kMaxPairTermFeatures - 1) / 2);
  for (std::uint32_t f = 30; f < 40; ++f) EXPECT_NE(std::find(layout.features.begin(), layout.features.end(), f), layout.features.end()) << f;
  // Pairs are formed among the most used features: all of them split on.
  for (const auto& [a, c] : layout.pairs) {
    EXPECT_GE(a, 30u);
    EXPECT_GE(c, 30u);
  }
  EXPECT_EQ(m.trees[0].quad_slopes.size(), 3 * layout.pairs.size());
  EXPECT_EQ(layout.codes.size(), b.n_rows * layout.k);
}

// A leaf whose rows want exactly a linear (or product) function of the codes: with no
// regularisation the re-solve reproduces it on every row.
TEST(LeafTermSolver, RecoversAnExactLinearLeaf) {
  const BinnedData b = data(60, 3, false);
  struct Case {
    const char* name;
    bool two_features, quadratic;
  };
  for (const Case& c : {Case{"one feature", false, false}, Case{"two features", true, false},
                        Case{"with a pair", true, true}}) {
    QuorvelModel m = linear_model();
    m.leaf_quadratic = c.quadratic;
    m.lambda_reg = 0.0;
    m.ramp_lambda = 1e-12;
    // One numeric feature only: the others categorical. Every tree is a single leaf.
    BinnedData bd = b;
    if (!c.two_features) bd.is_categorical = {false, true, true};
    else bd.is_categorical = {false, false, true};
    m.trees = {testing::one_leaf(0.0)};
    const LeafTermLayout layout = prepare_leaf_term_layout(m, bd, bd.n_rows);
    std::vector<double> g(bd.n_rows), h(bd.n_rows, 2.0);
    std::vector<double> want(bd.n_rows);
    std::vector<std::uint32_t> rows(bd.n_rows);
    for (std::uint32_t r = 0; r < bd.n_rows; ++r) {
      rows[r] = r;
      want[r] = 1.5 + 0.04 * code(bd, 0, r);
      if (c.two_features) want[r] -= 0.03 * code(bd, 1, r);
      if (c.quadratic) want[r] += 0.002 * code(bd, 0, r) * code(bd, 1, r);
      g[r] = -h[r] * want[r];  // the Newton step of every row is want[r]
    }
    LeafTermSolver solver(layout, bd);
    LeafTermFit fit;
    solver.fit(m.trees[0], 0, rows, {}, g, h, fit);
    for (std::uint32_t r = 0; r < bd.n_rows; ++r) EXPECT_NEAR(solver.output(m.trees[0], 0, fit, r), want[r], 1e-6) << c.name;
    // Stored at half scale, prediction's evaluation of the terms gives half the output.
    store_leaf_terms(m.trees[0], 0, fit, 0.5, layout);
    for (std::uint32_t r = 0; r < bd.n_rows; r += 7)
      EXPECT_NEAR(m.trees[0].values[0] + eval_leaf_terms(m.trees[0], 0, bd.bin_indices.data(), bd.bin_indices.size(),
                                                          bd.n_rows, r),
                  0.5 * want[r], 1e-6)
          << c.name;
  }
}

TEST(LeafTermSolver, UnusedRowsAndTinyLeavesAreNotFitted) {
  const BinnedData b = data(30, 3, false);
  QuorvelModel m = linear_model();
  m.trees = {testing::one_leaf(0.0)};
  const LeafTermLayout layout = prepare_leaf_term_layout(m, b, b.n_rows);
  LeafTermSolver solver(layout, b);
  std::vector<double> g(b.n_rows, -1.0), h(b.n_rows, 1.0);
  std::vector<std::uint8_t> used(b.n_rows, 1);
  g[3] = -100.0;
  used[3] = 0;
  const std::vector<std::uint32_t> rows{1, 2, 3, 4, 5, 6};
  LeafTermFit fit;
  solver.fit(m.trees[0], 0, rows, used, g, h, fit);
  EXPECT_DOUBLE_EQ(fit.value, -(-5.0) / (1.0 + 5.0));  // the unused row does not count
  for (double s : fit.slopes) EXPECT_EQ(s, 0.0);      // constant gradients: no slope
  solver.fit(m.trees[0], 0, std::vector<std::uint32_t>{1, 2}, {}, g, h, fit);
  EXPECT_DOUBLE_EQ(fit.value, 2.0 / 3.0);
  for (double s : fit.slopes) EXPECT_EQ(s, 0.0);  // two rows: a constant leaf
  solver.fit(m.trees[0], 0, {}, {}, g, h, fit);
  EXPECT_EQ(fit.value, 0.0);
}

// The whole-tree re-solve groups the rows by leaf and fits each leaf as the one-leaf solve does.
TEST(LeafTermSolver, TreeResolveMatchesLeafByLeafFits) {
  const BinnedData b = data(300, 3, false);
  QuorvelModel m = linear_model();
  m.leaf_quadratic = true;
  DecisionTree t = stump(0, 20, 0.0, 0.0);
  const auto [ll, lr] = split(t, 1, 1, 30);
  (void)lr;
  (void)split(t, 2, 2, 10);
  m.trees = {t};
  const LeafTermLayout layout = prepare_leaf_term_layout(m, b, b.n_rows);
  const auto g = testing::random_vector(b.n_rows, 3), h = testing::random_vector(b.n_rows, 4, 0.5, 2.0);
  std::vector<std::uint8_t> used(b.n_rows);
  std::vector<std::uint32_t> ids(b.n_rows);
  for (std::uint32_t r = 0; r < b.n_rows; ++r) {
    ids[r] = leaf_index_binned(m.trees[0], b, r);
    used[r] = r % 5 != 0;
  }
  std::vector<LeafTermFit> fits;
  resolve_tree_leaves(m.trees[0], ids, used, g, h, layout, b, fits);
  ASSERT_EQ(fits.size(), m.trees[0].size());
  LeafTermSolver solver(layout, b);
  std::size_t fitted = 0;
  for (std::uint32_t node = 0; node < m.trees[0].size(); ++node) {
    if (m.trees[0].split_features[node] != kLeafFeature) continue;
    std::vector<std::uint32_t> rows;
    for (std::uint32_t r = 0; r < b.n_rows; ++r)
      if (ids[r] == node) rows.push_back(r);
    LeafTermFit want;
    solver.fit(m.trees[0], node, rows, used, g, h, want);
    EXPECT_EQ(fits[node].value, want.value) << node;
    EXPECT_EQ(fits[node].slopes, want.slopes) << node;
    EXPECT_EQ(fits[node].quad, want.quad) << node;
    fitted += rows.size() >= 3 && std::any_of(want.slopes.begin(), want.slopes.end(), [](double s) { return s != 0.0; });
  }
  EXPECT_GE(fitted, 3u);
  EXPECT_EQ(fits[ll].slopes.size(), layout.k);
}

// Terms the layout does not re-solve stay in the tree, so the scores the re-solve starts from
// must hold them: otherwise the re-solved value would fit them a second time.
TEST(LeafTermSolver, KeptTermsAreTheOnesTheLayoutDoesNotOwn) {
  const BinnedData b = data(20, 3, false);
  DecisionTree t = testing::one_leaf(0.0);
  t.ramp_k = 2;
  t.ramp_features = {1, kNoFeature};
  t.ramp_slopes = {0.5, 0.0};
  t.leaf_pair_features = {0, 2};
  t.leaf_pair_slopes = {0.01};
  const std::uint32_t r = 4;
  const double ramp = 0.5 * code(b, 1, r), pair = code(b, 2, r) * (code(b, 0, r) * 0.01);
  QuorvelModel none;
  none.trees = {t};
  const LeafTermLayout plain = prepare_leaf_term_layout(none, b, b.n_rows);
  EXPECT_DOUBLE_EQ(kept_leaf_terms(none.trees[0], 0, plain, b, r), ramp + pair);
  QuorvelModel linear = linear_model();
  linear.trees = {t};
  const LeafTermLayout owned = prepare_leaf_term_layout(linear, b, b.n_rows);
  EXPECT_DOUBLE_EQ(kept_leaf_terms(linear.trees[0], 0, owned, b, r), pair);
}

}  // namespace quorvel
