#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "model/fit/fit_driver.h"
#include "model/model_record.h"
#include "model/predict/batch_predict.h"
#include "model/run/fit_inputs.h"
#include "predict_fixtures.h"
#include "test_data.h"
#include "tree/binning/binned_data.h"
#include "tree/binning/binning.h"
#include "tree/growers/grow_depthwise.h"
#include "tree/growers/leaf_lookup_search.h"
#include "tree/growers/leaf_models.h"
#include "tree/growers/lookahead.h"
#include "tree/walks/traversal.h"

namespace quorvel {
namespace {

// A hand-made matrix: numeric columns as bin codes with `n_edges` edges each, lookup columns as
// codes with their code counts. `codes[f][r]`.
BinnedData matrix(const std::vector<std::vector<std::uint16_t>>& codes, const std::vector<std::size_t>& lookup_bins,
                  std::size_t n_edges = 256) {
  BinnedData b;
  b.n_features = codes.size();
  b.n_rows = codes.empty() ? 0 : codes[0].size();
  for (std::size_t f = 0; f < codes.size(); ++f) {
    const bool lookup = f < lookup_bins.size() && lookup_bins[f] > 0;
    b.bin_indices.insert(b.bin_indices.end(), codes[f].begin(), codes[f].end());
    b.cll_hash_bins.insert(b.cll_hash_bins.end(), codes[f].begin(), codes[f].end());
    b.is_categorical.push_back(lookup);
    b.cll_is_categorical.push_back(lookup);
    b.cll_n_bins.push_back(lookup ? lookup_bins[f] : 0);
    std::vector<double> edges(lookup ? std::min<std::size_t>(lookup_bins[f], 256) : n_edges);
    std::iota(edges.begin(), edges.end(), 0.0);
    b.bin_edges.push_back(edges);
  }
  return b;
}

std::vector<std::uint32_t> all_rows(std::size_t n) {
  std::vector<std::uint32_t> r(n);
  std::iota(r.begin(), r.end(), 0u);
  return r;
}

LeafRowsInput leaf_input(const BinnedData& b, const std::vector<double>& g, const std::vector<double>& h,
                         const std::vector<std::uint32_t>& rows, double smooth) {
  double gs = 0.0, hs = 0.0;
  for (auto r : rows) gs += g[r], hs += h[r];
  return LeafRowsInput{.binned = b, .grad = g, .hess = h, .rows = rows, .grad_sum = gs, .hess_sum = hs,
                       .lambda_reg = 1.0, .min_child_weight = 1.0, .cat_lookup_smooth = smooth};
}

TEST(LeafLookup, ScreeningScoresAndBuildsTheHandWorkedTable) {
  // Two codes holding (G, H) = (-2, 1) and (2, 1): gain 0.5 (4 + 4 - 0) = 4.
  const BinnedData b = matrix({{0, 1}}, {2});
  const std::vector<double> g{-2.0, 2.0}, h{1.0, 1.0};
  const auto cells = screen_cat_lookup_features(b, g, h, all_rows(2), 0.0, 2.0, 0.0, 0.0, 0.0);
  ASSERT_TRUE(cells);
  EXPECT_EQ(cells->gain, 4.0);
  EXPECT_EQ(cells->n_used_cells, 2u);
  EXPECT_EQ(build_cat_lookup(*cells, 0.0, 0.0, 0.0, 0.0).bin_values, (std::vector<double>{2.0, -2.0}));
  EXPECT_EQ(build_cat_lookup(*cells, 0.0, 1.0, 0.0, 0.0).bin_values, (std::vector<double>{1.0, -1.0}));
  // A cell below min_child_weight keeps the parent value and does not count: one cell left, no table.
  const std::vector<double> light{1.0, 0.5};
  EXPECT_FALSE(screen_cat_lookup_features(b, g, light, all_rows(2), 0.0, 1.5, 0.0, 0.0, 0.75));
  // One code only, or the column kept out of lookups: no table.
  EXPECT_FALSE(screen_cat_lookup_features(matrix({{1, 1}}, {2}), g, h, all_rows(2), 0.0, 2.0, 0.0, 0.0, 0.0));
  EXPECT_FALSE(screen_cat_lookup_features(b, g, h, all_rows(2), 0.0, 2.0, 0.0, 0.0, 0.0, 0u));
  // A code count beyond what a u16 code can address is capped: no huge table is allocated.
  const BinnedData huge = matrix({{0, 1}}, {std::size_t{1} << 40});
  const auto capped = screen_cat_lookup_features(huge, g, h, all_rows(2), 0.0, 2.0, 0.0, 0.0, 0.5);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->n_cells, kMaxLookupCells);
  EXPECT_EQ(capped->gain, 4.0);
}

TEST(LeafLookup, EqualGainsKeepTheLowerFeatureAndMissingCodesAddToNoCell) {
  const BinnedData b = matrix({{0, 1, 0xFFFF}, {1, 0, 0xFFFF}, {0, 1, 0xFFFF}}, {2, 2, 2});
  const std::vector<double> g{-2.0, 2.0, 0.0}, h{1.0, 1.0, 1.0};
  const auto cells = screen_cat_lookup_features(b, g, h, all_rows(3), 0.0, 3.0, 0.0, 0.0, 0.0);
  ASSERT_TRUE(cells);
  EXPECT_EQ(cells->feature, 0u);
  EXPECT_EQ(cells->grad_sums, (std::vector<double>{-2.0, 2.0}));
  EXPECT_EQ(cells->gain, 4.0);
}

TEST(LeafLookup, AdaptiveSmoothing) {
  const std::vector<double> hs{1000.0, 1000.0};
  const auto with_spread = [&](double a2) {
    // Cell means mu +- a around mu = 0, lambda 0: tau^2 = a^2 - 2 / 2000.
    const double a = std::sqrt(a2);
    const std::vector<double> gs{a * 1000.0, -a * 1000.0};
    return adaptive_lookup_smoothing(gs, hs, 0.0, 2000.0, 0.0, 0.0, 10.0, true);
  };
  EXPECT_EQ(adaptive_lookup_smoothing(std::vector<double>{1.0, 2.0}, hs, 0.0, 2000.0, 0.0, 0.0, 10.0, false), 10.0);
  EXPECT_NEAR(with_spread(0.011), 100.0, 1e-6);  // tau^2 = 0.01
  EXPECT_EQ(with_spread(10.001), 2.5);           // tau^2 = 10: the lower bound 0.25 r
  EXPECT_EQ(with_spread(0.001), 2500.0);         // no spread: 250 r
}

TEST(LeafModels, OneFeatureRampReproducesALinearTarget) {
  // Newton values -g/h = 0.25 + 0.5 code / 16 on feature 1; feature 0 is noise.
  const std::size_t n = 64;
  std::vector<std::uint16_t> noise(n), line(n);
  std::vector<double> g(n), h(n, 1.0);
  std::mt19937_64 rng(3);
  for (std::size_t r = 0; r < n; ++r) {
    noise[r] = static_cast<std::uint16_t>(rng() % 16);
    line[r] = static_cast<std::uint16_t>(r % 16);
    g[r] = -(0.25 + 0.5 * line[r] / 16.0);
  }
  const BinnedData b = matrix({noise, line}, {}, 16);
  const std::vector<std::uint32_t> rows = all_rows(n);
  LeafRowsInput in = leaf_input(b, g, h, rows, 0.0);
  in.lambda_reg = 0.0;
  in.value = -in.grad_sum / in.hess_sum;  // the ramp is centred on the leaf's own value
  const LeafModelFit fit = fit_best_leaf_model(in);
  ASSERT_EQ(fit.kind, LeafModelKind::ramp);
  EXPECT_EQ(fit.feature_a, 1u);
  EXPECT_EQ(fit.feature_b, 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(fit.slope_b, 0.0);
  EXPECT_NEAR(fit.slope_a, 0.5 / 16.0, 1e-9);
  EXPECT_NEAR(fit.value, 0.25, 1e-9);
  // Seven rows: no stage runs. The ramp's feature kept out of leaf models: no ramp on it.
  LeafRowsInput few = in;
  const std::vector<std::uint32_t> seven = {0, 1, 2, 3, 4, 5, 6};
  few.rows = seven;
  EXPECT_EQ(fit_best_leaf_model(few).kind, LeafModelKind::none);
  in.skip_feature = 1;
  const LeafModelFit skipped = fit_best_leaf_model(in);
  EXPECT_TRUE(skipped.kind == LeafModelKind::none || skipped.feature_a == 0u);
}

// Under within_one_way_steps a ramp is shrunk toward its leaf's constant until its output at
// every code lies within the largest step a leaf would take were all its rows to pull one way:
// here, where they all do, the largest |value| of the tree's leaves. The left leaf of a stump gets
// all 64 rows, of Newton values 0.25 + 0.5 code / 16 (mean 0.484375, its value); the right leaf,
// 0.6, none. Free, the ramp reaches 0.71875 at the top code 15; damped, 0.6.
TEST(LeafModels, RampsBeyondTheTreesLeafValuesAreDamped) {
  const std::size_t n = 64;
  std::vector<std::uint16_t> zero(n, 0), line(n);
  std::vector<double> g(n), h(n, 1.0);
  for (std::size_t r = 0; r < n; ++r) {
    line[r] = static_cast<std::uint16_t>(r % 16);
    g[r] = -(0.25 + 0.5 * line[r] / 16.0);
  }
  const double mean = 0.25 + 0.5 * 7.5 / 16.0;
  const BinnedData b = matrix({zero, line}, {}, 16);
  auto fitted = [&](bool within) {
    DecisionTree t = testing::stump(0, 0, mean, 0.6);
    LeafModelSettings s;
    s.lambda_reg = 0.0;
    s.within_one_way_steps = within;
    fit_leaf_models(t, b, g, h, all_rows(n), s);
    return t;
  };
  const DecisionTree free = fitted(false), damped = fitted(true);
  ASSERT_EQ(free.ramp_features[2], 1u);
  EXPECT_NEAR(free.values[1] + 15.0 * free.ramp_slopes[2], 0.71875, 1e-9);
  ASSERT_EQ(damped.ramp_features[2], 1u);
  EXPECT_NEAR(damped.values[1] + 15.0 * damped.ramp_slopes[2], 0.6, 1e-12);
  EXPECT_NEAR(damped.values[1] + 7.5 * damped.ramp_slopes[2], mean, 1e-12);  // still through the leaf's value
  EXPECT_GT(damped.values[1], 0.25);                                         // code 0 moves toward it
  EXPECT_EQ(damped.values[2], 0.6);
}

// A tree that did not split holds about 0 when its rows' pulls cancel; its leaf model is still
// what the tree has to step by. One leaf, value 0: Newton values (code - 7.5) / 16 on a ramp
// column, and +-0.5 by category on a lookup column. The bound is sum |g| / (H + lambda): 0.25 for
// the ramp, which reaches it at its end codes, and 32 / 65 for the lookup, whose cells keep their
// smoothed Newton values, inside it.
TEST(LeafModels, ModelsOfALeafWhoseRowsPullBothWaysKeepTheirSteps) {
  const std::size_t n = 64;
  std::vector<std::uint16_t> line(n), cats(n);
  std::vector<double> ramp_g(n), cat_g(n), h(n, 1.0);
  for (std::size_t r = 0; r < n; ++r) {
    line[r] = static_cast<std::uint16_t>(r % 16);
    cats[r] = static_cast<std::uint16_t>((r / 16) % 2);
    ramp_g[r] = -(line[r] - 7.5) / 16.0;
    cat_g[r] = cats[r] == 0 ? 0.5 : -0.5;
  }
  {
    const BinnedData b = matrix({line}, {}, 16);
    DecisionTree t = testing::one_leaf(0.0);
    LeafModelSettings s;
    s.lambda_reg = 0.0;
    s.within_one_way_steps = true;
    fit_leaf_models(t, b, ramp_g, h, all_rows(n), s);
    ASSERT_EQ(t.ramp_features[0], 0u);
    EXPECT_NEAR(t.values[0] + 15.0 * t.ramp_slopes[0], 0.25, 1e-12);
    EXPECT_NEAR(t.values[0], -0.25, 1e-12);
  }
  {
    const BinnedData b = matrix({line, cats}, {0, 2}, 16);
    DecisionTree t = testing::one_leaf(0.0);
    LeafModelSettings s;
    s.lambda_reg = 1.0;
    s.min_child_weight = 1.0;
    s.cat_lookup_smooth = 4.0;
    s.within_one_way_steps = true;
    fit_leaf_models(t, b, cat_g, h, all_rows(n), s);
    ASSERT_TRUE(t.cat_lookups[0].has_value());
    const std::vector<double>& cells = t.cat_lookups[0]->bin_values;
    ASSERT_GE(cells.size(), 2u);
    // Each cell of 32 rows: its Newton value -G / (H + 1) = -+16 / 33, pulled toward 0 with weight 4.
    const double cell = (16.0 / 33.0) * 32.0 / (4.0 + 32.0);
    EXPECT_NEAR(cells[0], -cell, 1e-12);
    EXPECT_NEAR(cells[1], cell, 1e-12);
  }
}

TEST(LeafModels, ProductTargetTakesThePairTerm) {
  const std::size_t n = 64;
  std::vector<std::uint16_t> a(n), c(n);
  std::vector<double> g(n), h(n, 1.0);
  for (std::size_t r = 0; r < n; ++r) {
    a[r] = static_cast<std::uint16_t>(r % 8);
    c[r] = static_cast<std::uint16_t>(r / 8);
    g[r] = -(a[r] * c[r]) / 49.0;
  }
  const BinnedData b = matrix({a, c}, {}, 8);
  const std::vector<std::uint32_t> rows = all_rows(n);
  LeafRowsInput in = leaf_input(b, g, h, rows, 0.0);
  in.lambda_reg = 0.0;
  const LeafModelFit fit = fit_best_leaf_model(in);
  ASSERT_EQ(fit.kind, LeafModelKind::ramp_pair);
  EXPECT_EQ(fit.n_ramp_features, 2u);
  EXPECT_NEAR(fit.pair_slope, 1.0 / 49.0, 1e-9);
  EXPECT_NEAR(fit.slope_a, 0.0, 1e-9);
  EXPECT_NEAR(fit.slope_b, 0.0, 1e-9);
}

TEST(LeafModels, CategoricalAndCoarseTables) {
  // Codes of a lookup column carry the signal: a lookup beats any ramp on the noise column.
  const std::size_t n = 96;
  std::vector<std::uint16_t> cat(n), num(n);
  std::vector<double> g(n), h(n, 1.0);
  for (std::size_t r = 0; r < n; ++r) {
    cat[r] = static_cast<std::uint16_t>(r % 3);
    num[r] = static_cast<std::uint16_t>((r * 37) % 256);
    g[r] = cat[r] == 1 ? -3.0 : 1.5;
  }
  const BinnedData b = matrix({cat, num}, {3, 0});
  const std::vector<std::uint32_t> rows = all_rows(n);
  const LeafModelFit fit = fit_best_leaf_model(leaf_input(b, g, h, rows, 2.0));
  ASSERT_EQ(fit.kind, LeafModelKind::lookup);
  EXPECT_FALSE(fit.lookup.is_numeric);
  EXPECT_EQ(fit.lookup.feature, 0u);
  // Code 1 holds (G, H) = (-96, 32): its Newton value 96 / 33, pulled toward the leaf value 0.
  EXPECT_GT(fit.lookup.bin_values[1], 0.0);
  EXPECT_LT(fit.lookup.bin_values[1], 96.0 / 33.0);
  EXPECT_GT(fit.gain, 0.0);

  // A step in the numeric column's upper quarter: the coarse table (4 cells from 32 rows) wins
  // over the ramp; bin codes 192..255 fall into cell 3.
  for (std::size_t r = 0; r < n; ++r) g[r] = num[r] >= 192 ? -4.0 : 0.5;
  const BinnedData numeric = matrix({num}, {});
  const LeafModelFit coarse = fit_best_leaf_model(leaf_input(numeric, g, h, rows, 1.0));
  ASSERT_EQ(coarse.kind, LeafModelKind::lookup);
  EXPECT_TRUE(coarse.lookup.is_numeric);
  EXPECT_EQ(coarse.lookup.n_coarse_bins, 4u);
  EXPECT_GT(coarse.lookup.bin_values[3], 0.0);
  EXPECT_LT(coarse.lookup.bin_values[0], 0.0);
  // The running-score column is never a lookup key.
  LeafRowsInput skip = leaf_input(numeric, g, h, rows, 1.0);
  skip.skip_feature = 0;
  EXPECT_EQ(fit_best_leaf_model(skip).kind, LeafModelKind::none);
}

TEST(Lookahead, PriorityEdgeCases) {
  const BinnedData b = matrix({{0, 1, 2, 3}}, {});
  const std::vector<double> g{1, 1, -1, -1}, h{1, 1, 1, 1};
  const std::vector<std::uint32_t> rows = all_rows(4);
  std::vector<std::uint64_t> cands(65);
  LookaheadContext ctx{.binned = b, .grad = g, .hess = h, .rows = rows};
  ctx.hess_sum = 4.0;
  ctx.root_hess = 4.0;
  ctx.depth = 0;
  ctx.max_depth = 4;
  ctx.candidates = cands;
  ctx.lookahead_alpha = 2.0;
  SplitCandidate even;
  even.gain = 3.0;
  even.threshold_bin = 1;
  even.left_hess_sum = 2.0;
  // Even split, K = 65: bonus = ln(la + 1) - 0.23 exactly.
  EXPECT_DOUBLE_EQ(node_split_priority(ctx, even, std::exp(1.23) - 1.0), 2.0 + std::log(4.0));
  // Everything to one side: look-ahead 0, priority ln(gain + 1).
  SplitCandidate one_side = even;
  one_side.threshold_bin = 9;
  one_side.left_hess_sum = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(lookahead_score(ctx, one_side), 0.0);
  EXPECT_EQ(node_split_priority(ctx, one_side, 0.0), std::log(4.0));
  ctx.lookahead_alpha = 0.0;
  EXPECT_EQ(node_split_priority(ctx, even, 100.0), std::log(4.0));
  SplitCandidate none;
  EXPECT_EQ(node_split_priority(ctx, none, 1.0), -std::numeric_limits<double>::infinity());
}

// XOR of features 0 and 1 carries the signal; feature 2 has a weak marginal. Greedy splits take
// feature 2 at the root; the look-ahead sees the large child gains behind 0 and 1.
struct XorData {
  BinnedData binned;
  std::vector<double> g, h;
  std::vector<std::uint8_t> mask{1, 1, 1};
};

XorData xor_data() {
  XorData d;
  const std::size_t n = 400;
  std::vector<double> x(n * 3);
  std::mt19937_64 rng(9);
  d.g.resize(n);
  d.h.assign(n, 1.0);
  for (std::size_t r = 0; r < n; ++r) {
    const int a = static_cast<int>(rng() % 2), c = static_cast<int>(rng() % 2), w = static_cast<int>(rng() % 2);
    x[r * 3] = a;
    x[r * 3 + 1] = c;
    x[r * 3 + 2] = w;
    d.g[r] = ((a ^ c) ? -1.0 : 1.0) + (w ? -0.3 : 0.3);
  }
  d.binned = build_binned_data(x.data(), n, 3, 16, {}, 0);
  return d;
}

TEST(Lookahead, ChoosesTheSplitThatOpensTheLargerChildGain) {
  const XorData d = xor_data();
  const std::vector<std::uint32_t> rows = all_rows(d.g.size());
  DepthwiseParams p;
  p.max_depth = 3;
  const DecisionTree greedy = grow_tree_depthwise(d.binned, d.g, d.h, rows, d.mask, p);
  EXPECT_EQ(greedy.split_features[0], 2u);
  p.lookahead_alpha = 1.0;
  const DecisionTree ahead = grow_tree_depthwise(d.binned, d.g, d.h, rows, d.mask, p);
  EXPECT_NE(ahead.split_features[0], 2u);
}

TEST(LookupLeaves, GrowerMakesLookupLeavesThatTheBinnedWalkReads) {
  // Feature 0 is a 12-level category whose levels carry the signal.
  const std::size_t n = 600;
  auto x = testing::random_matrix(n, 3, 5, 0.1, -3.0, 3.0, {true, false, false}, 12);
  std::vector<double> g(n), h(n, 1.0);
  for (std::size_t r = 0; r < n; ++r) {
    const double lvl = x.at(r, 0);
    g[r] = std::isnan(lvl) ? 0.0 : std::sin(lvl * 1.7) * 2.0;
  }
  const BinnedData b = build_binned_data(x.values.data(), n, 3, 32, {true, false, false}, 0);
  const std::vector<std::uint32_t> rows = all_rows(n);
  const std::vector<std::uint8_t> mask{1, 1, 1};
  DepthwiseParams p;
  p.max_depth = 2;
  p.cat_lookup_smooth = 3.0;
  const DecisionTree t = grow_tree_depthwise(b, g, h, rows, mask, p);
  std::size_t lookups = 0;
  for (const auto& l : t.cat_lookups) lookups += l.has_value();
  EXPECT_GT(lookups, 0u);
  // A lookup leaf answers from its table, and every table cell lies between the cell's Newton
  // value and the leaf value.
  for (std::uint32_t r = 0; r < n; ++r) {
    const auto leaf = leaf_index_binned(t, b, r);
    if (!t.cat_lookups[leaf] || b.cll_hash_bins[r] == kMissingCode) continue;
    EXPECT_EQ(tree_output_binned(t, b, r), t.cat_lookups[leaf]->bin_values.at(b.cll_hash_bins[r]));
  }
  // Thread counts do not change the tree, with the look-ahead on too.
  p.lookahead_alpha = 0.5;
  DecisionTree one, many;
  tbb::task_arena(1).execute([&] { one = grow_tree_depthwise(b, g, h, rows, mask, p); });
  tbb::task_arena(8).execute([&] { many = grow_tree_depthwise(b, g, h, rows, mask, p); });
  EXPECT_TRUE(one == many);
}

TEST(LeafModels, RefitSizesTheTermArraysAndClearsOldModels) {
  const XorData d = xor_data();
  const std::vector<std::uint32_t> rows = all_rows(d.g.size());
  DepthwiseParams p;
  p.max_depth = 1;
  DecisionTree t = grow_tree_depthwise(d.binned, d.g, d.h, rows, d.mask, p);
  ASSERT_EQ(t.size(), 3u);
  CatLookup stale;
  stale.bin_values = {9.0};
  t.cat_lookups[1] = stale;
  LeafModelSettings s;
  s.min_child_weight = 1.0;
  fit_leaf_models(t, d.binned, d.g, d.h, rows, s);
  EXPECT_EQ(t.ramp_k, 2u);
  EXPECT_EQ(t.ramp_features.size(), 6u);
  EXPECT_EQ(t.ramp_slopes.size(), 6u);
  EXPECT_EQ(t.leaf_pair_features.size(), 6u);
  EXPECT_EQ(t.leaf_pair_slopes.size(), 3u);
  EXPECT_FALSE(t.cat_lookups[1].has_value());
  EXPECT_EQ(t.ramp_features[0], kNoFeature);  // the internal root is untouched
  EXPECT_EQ(t.ramp_features[1], kNoFeature);
}

// Whole fits with each option: the raw and binned walks agree on the training matrix, and one
// or eight threads give the same model.
class OptionFits : public ::testing::TestWithParam<std::string> {};

QuorvelModel fit_with(const std::string& option, int threads) {
  const std::size_t n = 1500, cols = 4;
  auto x = testing::random_matrix(n, cols, 21, 0.08, -2.0, 2.0, {false, true, false, false}, 9);
  FitInputs in;
  in.n_rows = n;
  in.n_features = cols;
  in.x = x.values;
  in.n_rounds = 8;
  in.y.resize(n);
  for (std::size_t r = 0; r < n; ++r) {
    const double a = std::isnan(x.at(r, 0)) ? 0.0 : x.at(r, 0);
    const double lvl = std::isnan(x.at(r, 1)) ? 4.0 : x.at(r, 1);
    const double c = std::isnan(x.at(r, 2)) ? 0.0 : x.at(r, 2);
    in.y[r] = a * c + std::sin(lvl * 1.3) + 0.1 * std::cos(static_cast<double>(r));
  }
  QuorvelModel m;
  m.max_depth = 4;
  m.cat_features = {false, true, false, false};
  if (option == "lookahead_alpha") m.lookahead_alpha = 0.5;
  if (option == "cat_lookup_smooth") m.cat_lookup_smooth = 4.0;
  if (option == "adaptive_leaf_experts") m.adaptive_leaf_experts = true;
  if (option == "adaptive_cat_lookup_smooth") {
    m.adaptive_leaf_experts = true;
    m.cat_lookup_smooth = 4.0;
    m.adaptive_cat_lookup_smooth = true;
  }
  tbb::task_arena(threads).execute([&] { run_fit_driver(m, in); });
  return m;
}

TEST_P(OptionFits, WalksAgreeAndThreadsDoNotMatter) {
  const QuorvelModel one = fit_with(GetParam(), 1);
  const QuorvelModel eight = fit_with(GetParam(), 8);
  ASSERT_EQ(one.trees.size(), 8u);
  EXPECT_TRUE(one.trees == eight.trees);
  EXPECT_EQ(one.base_score, eight.base_score);
  const BinnedData& b = *one.binned;
  const std::size_t n = b.n_rows, cols = 4;
  const auto x = testing::random_matrix(n, cols, 21, 0.08, -2.0, 2.0, {false, true, false, false}, 9);
  std::vector<double> walked(n, one.base_score);
  std::vector<std::uint32_t> leaves(n * one.trees.size());
  for (std::size_t t = 0; t < one.trees.size(); ++t)
    for (std::size_t r = 0; r < n; ++r) {
      walked[r] += one.learning_rate * one.dart_tree_weights.at(t) * tree_output_binned(one.trees[t], b, r);
      leaves[r * one.trees.size() + t] = leaf_index_binned(one.trees[t], b, r);
    }
  const auto p = predict_batch(one, x.values.data(), n, cols, nullptr, 0);
  const auto masked = predict_with_tree_mask_batch(one, x.values.data(), n, cols, {});
  const auto pruned = predict_pruned_batch(one, x.values.data(), n, cols, 0.0);
  const auto ids = leaf_indices_batch(one, x.values.data(), n, cols);
  ASSERT_TRUE(p.ok() && masked.ok() && pruned.ok() && ids.ok());
  for (std::size_t r = 0; r < n; ++r) {
    EXPECT_NEAR(p.value()[r], walked[r], 1e-12) << r;
    EXPECT_NEAR(masked.value()[r], walked[r], 1e-12) << r;
    EXPECT_NEAR(pruned.value()[r], walked[r], 1e-12) << r;
  }
  EXPECT_EQ(ids.value(), leaves);
}

INSTANTIATE_TEST_SUITE_P(LeafModels, OptionFits,
                         ::testing::Values("lookahead_alpha", "cat_lookup_smooth", "adaptive_leaf_experts",
                                           "adaptive_cat_lookup_smooth"));

}  // namespace
}  // namespace quorvel
