#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "test_data.h"
#include "tree/binned_data.h"
#include "tree/binning.h"
#include "tree/decision_tree.h"
#include "tree/grad_sums.h"
#include "tree/grow_depthwise.h"
#include "tree/histogram.h"
#include "tree/saved_edge_binning.h"
#include "tree/split_admission.h"
#include "tree/split_gain.h"
#include "tree/split_search.h"

namespace quorvel {
namespace {

struct Data {
  BinnedData binned;
  std::vector<double> grad, hess;
  std::vector<std::uint8_t> mask;
};

// Gradients and hessians are small dyadic numbers, so every sum is exact whatever the order
// of additions: histograms derived by subtraction equal histograms summed from rows.
Data make_data(std::size_t n, std::size_t n_features, double missing_rate, std::uint64_t seed,
               std::vector<bool> cat = {}) {
  auto x = testing::random_matrix(n, n_features, seed, missing_rate, -10.0, 10.0, cat, 10);
  Data d;
  d.binned = build_binned_data(x.values.data(), n, n_features, 24, cat, 0);
  std::mt19937_64 rng(seed + 1);
  d.grad.resize(n);
  d.hess.resize(n);
  for (std::size_t r = 0; r < n; ++r) {
    double signal = 0.0;
    if (!std::isnan(x.at(r, 0))) signal += x.at(r, 0) > 2.0 ? 16.0 : -8.0;
    if (n_features > 1 && !std::isnan(x.at(r, 1))) signal += x.at(r, 1) < -3.0 ? 12.0 : 0.0;
    d.grad[r] = (signal + static_cast<double>(static_cast<int>(rng() % 33) - 16)) / 64.0;
    d.hess[r] = static_cast<double>(1 + rng() % 4) / 4.0;
  }
  d.mask.assign(n_features, 1);
  return d;
}

std::uint64_t max_bins(const BinnedData& b) {
  std::uint64_t m = 1;
  for (std::uint64_t f = 0; f < b.n_features; ++f) m = std::max(m, feature_bin_count(b, f));
  return m;
}

// Naive twin: recursive, searches every node from its rows, copies rows into the children.
class ReferenceGrower {
 public:
  ReferenceGrower(const Data& d, const DepthwiseParams& p) : d_(d), p_(p) {
    for (std::uint64_t f = 0; f < d.binned.n_features; ++f)
      if (d.mask[f] == 1) allowed_.push_back(f);
    scratch_g_.assign(max_bins(d.binned), 0.0);
    scratch_h_.assign(max_bins(d.binned), 0.0);
  }
  DecisionTree grow(const std::vector<std::uint32_t>& rows) {
    nodes_ = tree_nodes_with_capacity(4);
    push_leaf_node(nodes_);
    const GradHessSum s = sum_grad_hess(d_.grad, d_.hess, rows);
    node(0, rows, 0, s.grad, s.hess);
    return into_decision_tree(std::move(nodes_));
  }

 private:
  void node(std::size_t id, const std::vector<std::uint32_t>& rows, std::uint64_t depth, double g, double h) {
    const double v = leaf_value(g, h, rows.size(), p_.lambda_reg, p_.l1_reg);
    nodes_.values[id] = v;
    nodes_.node_h_sum[id] = h;
    nodes_.node_count[id] = static_cast<std::uint32_t>(rows.size());
    const double floor = std::fmax(p_.min_child_weight, 1e-10);
    if (rows.size() < 2 || depth >= p_.max_depth || h < floor) return;
    NodeSearchParams sp;
    sp.feature.grad_sum = g;
    sp.feature.hess_sum = h;
    sp.feature.lambda_reg = p_.lambda_reg;
    sp.feature.l1_reg = p_.l1_reg;
    sp.feature.gamma = p_.gamma;
    sp.feature.min_child_hess = floor;
    sp.feature.node_seed = p_.seed + depth;
    sp.monotone = p_.monotone_constraints;
    SplitCandidate best = find_best_split_rows(d_.binned, d_.grad, d_.hess, rows, allowed_, sp, scratch_g_, scratch_h_);
    if (!(std::isfinite(best.gain) && best.gain > 0.0)) return;
    std::vector<std::uint32_t> left, right;
    for (std::uint32_t r : rows) (split_goes_left(best, d_.binned, r) ? left : right).push_back(r);
    if (left.empty() || right.empty()) return;
    const GradHessSum ls = sum_grad_hess(d_.grad, d_.hess, left);
    const auto [l, r] = apply_split_candidate(nodes_, id, std::move(best), v);
    node(l, left, depth + 1, ls.grad, ls.hess);
    node(r, right, depth + 1, g - ls.grad, h - ls.hess);
  }

  const Data& d_;
  const DepthwiseParams& p_;
  std::vector<std::uint64_t> allowed_;
  std::vector<double> scratch_g_, scratch_h_;
  TreeNodes nodes_;
};

std::vector<std::uint32_t> all_rows(std::size_t n) {
  std::vector<std::uint32_t> rows(n);
  std::iota(rows.begin(), rows.end(), 0u);
  return rows;
}

TEST(GrowDepthwise, MatchesNaiveRecursiveGrowerOnAnyThreadCount) {
  struct Case {
    const char* name;
    std::size_t n, n_features;
    double missing;
    std::vector<bool> cat;
    std::uint64_t max_depth;
    double lambda, min_child_weight, l1;
    int rows_kind;  // 0 all, 1 subset, 2 bootstrap
    bool row_major = false;
  };
  const Case cases[] = {
      {"dense", 3000, 5, 0.0, {}, 4, 1.0, 1.0, 0.0, 0},
      {"missing values", 3000, 5, 0.3, {}, 5, 1.0, 0.5, 0.0, 1},
      {"mostly missing (sparse index)", 4000, 4, 0.8, {}, 3, 0.5, 1.0, 0.0, 0},
      {"categorical", 2500, 4, 0.1, {false, false, true, true}, 4, 1.0, 1.0, 0.25, 2},
      {"deep, tiny floor", 800, 3, 0.05, {}, 12, 0.0, 0.0, 0.0, 1},
      {"large floor", 2000, 3, 0.0, {}, 6, 1.0, 150.0, 0.0, 0},
      {"row-major copy, chunked", 40000, 16, 0.0, {}, 5, 1.0, 1.0, 0.0, 1, true},
  };
  for (const Case& c : cases) {
    Data d = make_data(c.n, c.n_features, c.missing, 17, c.cat);
    if (c.row_major) ensure_row_major_bins(d.binned);
    std::vector<std::uint32_t> rows;
    std::mt19937_64 rng(5);
    if (c.rows_kind == 0) rows = all_rows(c.n);
    if (c.rows_kind == 1)
      for (std::uint32_t r = 0; r < c.n; ++r)
        if (rng() % 3 != 0) rows.push_back(r);
    if (c.rows_kind == 2)
      for (std::size_t i = 0; i < c.n; ++i) rows.push_back(static_cast<std::uint32_t>(rng() % c.n));
    DepthwiseParams p;
    p.max_depth = c.max_depth;
    p.lambda_reg = c.lambda;
    p.min_child_weight = c.min_child_weight;
    p.l1_reg = c.l1;
    p.seed = 42;
    const DecisionTree want = ReferenceGrower(d, p).grow(rows);
    DecisionTree one, many;
    tbb::task_arena(1).execute([&] { one = grow_tree_depthwise(d.binned, d.grad, d.hess, rows, d.mask, p); });
    tbb::task_arena(8).execute([&] { many = grow_tree_depthwise(d.binned, d.grad, d.hess, rows, d.mask, p); });
    EXPECT_GT(want.size(), 1u) << c.name;
    EXPECT_TRUE(one == want) << c.name << ": " << one.size() << " nodes vs " << want.size();
    EXPECT_TRUE(many == one) << c.name;
    EXPECT_EQ(one.ramp_k, 1u);
    EXPECT_TRUE(one.ramp_slopes.empty());
  }
}

TEST(GrowDepthwise, SingleLeafCases) {
  const Data d = make_data(200, 3, 0.0, 3);
  DepthwiseParams p;
  const auto leaf_only = [&](const DecisionTree& t) { return t.size() == 1 && t.split_features[0] == kLeafFeature; };
  const DecisionTree empty = grow_tree_depthwise(d.binned, d.grad, d.hess, std::vector<std::uint32_t>{}, d.mask, p);
  ASSERT_TRUE(leaf_only(empty));
  EXPECT_EQ(empty.values[0], 0.0);
  EXPECT_TRUE(std::signbit(empty.values[0]));
  EXPECT_EQ(empty.node_count[0], 0u);
  const DecisionTree one = grow_tree_depthwise(d.binned, d.grad, d.hess, std::vector<std::uint32_t>{7}, d.mask, p);
  ASSERT_TRUE(leaf_only(one));
  EXPECT_EQ(one.values[0], leaf_value(d.grad[7], d.hess[7], 1, p.lambda_reg, 0.0));
  p.max_depth = 0;
  EXPECT_TRUE(leaf_only(grow_tree_depthwise(d.binned, d.grad, d.hess, all_rows(200), d.mask, p)));
  p.max_depth = 6;
  std::vector<std::uint8_t> none(3, 0);
  EXPECT_TRUE(leaf_only(grow_tree_depthwise(d.binned, d.grad, d.hess, all_rows(200), none, p)));
  std::vector<std::uint8_t> twos(3, 2);  // only the byte 1 allows a feature
  EXPECT_TRUE(leaf_only(grow_tree_depthwise(d.binned, d.grad, d.hess, all_rows(200), twos, p)));
  // A hessian floor above the root's hessian sum.
  p.min_child_weight = 1e9;
  EXPECT_TRUE(leaf_only(grow_tree_depthwise(d.binned, d.grad, d.hess, all_rows(200), d.mask, p)));
}

TEST(GrowDepthwise, NonPositiveOrNaNFloorBehavesAsTiny) {
  const Data d = make_data(300, 3, 0.1, 9);
  DepthwiseParams p;
  p.max_depth = 8;
  p.min_child_weight = 1e-10;
  const DecisionTree tiny = grow_tree_depthwise(d.binned, d.grad, d.hess, all_rows(300), d.mask, p);
  for (double w : {0.0, -5.0, std::numeric_limits<double>::quiet_NaN()}) {
    p.min_child_weight = w;
    EXPECT_TRUE(grow_tree_depthwise(d.binned, d.grad, d.hess, all_rows(300), d.mask, p) == tiny) << w;
  }
}

TEST(GrowDepthwise, NodeReservationSaturatesAndCaps) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 2}, {5, 64}, {14, 32768}, {15, 65536}, {62, 65536}, {63, 65536}, {64, 65536},
      {1000, 65536}, {std::numeric_limits<std::uint64_t>::max(), 65536}};
  for (auto [depth, nodes] : cases) EXPECT_EQ(depthwise_node_reservation(depth), nodes) << depth;
  // A depth limit far beyond what the data can use grows the same tree as a merely large one.
  const Data d = make_data(400, 3, 0.0, 2);
  DepthwiseParams p;
  p.min_child_weight = 0.0;
  p.max_depth = 64;
  const DecisionTree deep = grow_tree_depthwise(d.binned, d.grad, d.hess, all_rows(400), d.mask, p);
  p.max_depth = std::numeric_limits<std::uint64_t>::max();
  EXPECT_TRUE(grow_tree_depthwise(d.binned, d.grad, d.hess, all_rows(400), d.mask, p) == deep);
}

TEST(GrowDepthwise, AnchorRestrictsTheRootOnly) {
  const Data d = make_data(1500, 4, 0.0, 6);
  DepthwiseParams p;
  p.max_depth = 3;
  const DecisionTree free_tree = grow_tree_depthwise(d.binned, d.grad, d.hess, all_rows(1500), d.mask, p);
  ASSERT_EQ(free_tree.split_features[0], 0u);  // feature 0 carries the strongest signal
  p.anchor_root = true;
  p.anchor_feature = 3;
  const DecisionTree anchored = grow_tree_depthwise(d.binned, d.grad, d.hess, all_rows(1500), d.mask, p);
  EXPECT_EQ(anchored.split_features[0], 3u);
  EXPECT_NE(anchored.split_features[1], 3u);  // below the root every feature competes again
  // Ignored when the anchor is masked out or beyond the features.
  std::vector<std::uint8_t> mask = d.mask;
  mask[3] = 0;
  DepthwiseParams no_anchor = p;
  no_anchor.anchor_root = false;
  EXPECT_TRUE(grow_tree_depthwise(d.binned, d.grad, d.hess, all_rows(1500), mask, p) ==
              grow_tree_depthwise(d.binned, d.grad, d.hess, all_rows(1500), mask, no_anchor));
  p.anchor_feature = 4;
  EXPECT_TRUE(grow_tree_depthwise(d.binned, d.grad, d.hess, all_rows(1500), d.mask, p) == free_tree);
}

TEST(GrowDepthwise, PerNodeFeatureSampling) {
  const Data d = make_data(1500, 5, 0.0, 8);
  DepthwiseParams p;
  p.max_depth = 4;
  const DecisionTree full = grow_tree_depthwise(d.binned, d.grad, d.hess, all_rows(1500), d.mask, p);
  p.colsample_bylevel = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(grow_tree_depthwise(d.binned, d.grad, d.hess, all_rows(1500), d.mask, p) == full);
  // One feature per node (0.3 of 5, and any value <= 0): reproducible from the seed, and over a
  // few seeds the root sees more than one feature.
  for (double frac : {0.3, 0.0, -1.0}) {
    p.colsample_bylevel = frac;
    std::vector<std::uint32_t> roots;
    for (std::uint64_t seed = 0; seed < 12; ++seed) {
      p.seed = seed;
      const DecisionTree a = grow_tree_depthwise(d.binned, d.grad, d.hess, all_rows(1500), d.mask, p);
      EXPECT_TRUE(a == grow_tree_depthwise(d.binned, d.grad, d.hess, all_rows(1500), d.mask, p));
      ASSERT_GT(a.size(), 1u);
      roots.push_back(a.split_features[0]);
    }
    std::sort(roots.begin(), roots.end());
    EXPECT_GT(std::unique(roots.begin(), roots.end()) - roots.begin(), 1) << frac;
  }
}

TEST(GrowDepthwise, HeldOutRowsVetoSplitsThatDoNotGeneralise) {
  // Rows 0..999 fit the tree; rows 1000..1999 are held out and carry no signal at all.
  Data d = make_data(2000, 2, 0.0, 12);
  const std::vector<double> real = d.grad;
  for (std::size_t r = 1000; r < 2000; ++r) d.grad[r] = 0.0;
  const std::vector<std::uint32_t> fit = [] {
    std::vector<std::uint32_t> v(1000);
    std::iota(v.begin(), v.end(), 0u);
    return v;
  }();
  std::vector<std::uint32_t> held(1000);
  std::iota(held.begin(), held.end(), 1000u);
  DepthwiseParams p;
  p.max_depth = 3;
  ASSERT_GT(grow_tree_depthwise(d.binned, d.grad, d.hess, fit, d.mask, p).size(), 1u);
  DepthwiseExtras extras;
  extras.held_out_rows = held;
  EXPECT_EQ(grow_tree_depthwise(d.binned, d.grad, d.hess, fit, d.mask, p, extras).size(), 1u);
  // Fewer than 8 held-out rows: the check is skipped.
  const std::vector<std::uint32_t> few(held.begin(), held.begin() + 7);
  extras.held_out_rows = few;
  EXPECT_TRUE(grow_tree_depthwise(d.binned, d.grad, d.hess, fit, d.mask, p, extras) ==
              grow_tree_depthwise(d.binned, d.grad, d.hess, fit, d.mask, p));
  // Held-out rows that carry the same signal let the tree grow.
  d.grad = real;
  extras.held_out_rows = held;
  EXPECT_GT(grow_tree_depthwise(d.binned, d.grad, d.hess, fit, d.mask, p, extras).size(), 1u);
}

TEST(PartitionRows, SameOrderAsTheSwapWalk) {
  const Data d = make_data(5000, 3, 0.2, 21, {false, false, true});
  std::mt19937_64 rng(4);
  std::vector<SplitCandidate> cands(4);
  cands[0].feature = 0, cands[0].threshold_bin = 9;
  cands[1].feature = 1, cands[1].threshold_bin = 3, cands[1].missing_goes_left = false;
  cands[2].feature = 2, cands[2].is_categorical = true, cands[2].cat_left_mask = {0b1011};
  cands[3].feature = 2, cands[3].is_categorical = true, cands[3].missing_goes_left = false, cands[3].cat_left_mask = {0b110};
  for (const SplitCandidate& c : cands) {
    std::vector<std::uint32_t> rows;
    for (int i = 0; i < 40000; ++i) rows.push_back(static_cast<std::uint32_t>(rng() % 5000));
    // Naive walk: each left row is swapped to the next left position.
    std::vector<std::uint32_t> want = rows;
    std::size_t m = 0;
    for (std::size_t i = 0; i < want.size(); ++i)
      if (split_goes_left(c, d.binned, want[i])) std::swap(want[i], want[m++]);
    std::vector<std::uint32_t> got = rows;
    std::size_t got_m = 0;
    tbb::task_arena(8).execute([&] { got_m = partition_rows(got, c, d.binned); });
    EXPECT_EQ(got_m, m);
    EXPECT_EQ(got, want);
  }
}

TEST(GrowDepthwise, RowsBeyondTheDataAreInternalFailures) {
  const Data d = make_data(100, 2, 0.0, 1);
  DepthwiseParams p;
  EXPECT_THROW(grow_tree_depthwise(d.binned, d.grad, d.hess, std::vector<std::uint32_t>{1, 100}, d.mask, p),
               InternalFailure);
  const std::vector<std::uint8_t> short_mask(1, 1);
  EXPECT_THROW(grow_tree_depthwise(d.binned, d.grad, d.hess, all_rows(100), short_mask, p), InternalFailure);
}

TEST(SplitAdmission, VarianceShrinkFactor) {
  // Left: one row (fully reliable). Right: nine rows of gradient -1 (no spread, reliable).
  // Node: ten rows, sum -7, squares 13: mean -0.7, variance 0.81, d = 0.081 + 0.49.
  const SideMoments left{2.0, 1.0, 4.0, 1.0}, right{-9.0, 9.0, 9.0, 9.0}, node{-7.0, 10.0, 13.0, 10.0};
  const double lambda = 1.0;
  const double r = 0.49 / (0.081 + 0.49), r_node = 2 * r - r * r;
  const double base = 0.5 * (4.0 / 2.0 + 81.0 / 10.0 - 49.0 / 11.0);
  const double shrunk = 0.5 * (81.0 / 10.0 + 4.0 / 2.0 - r_node * 49.0 / 11.0);
  const auto f = variance_shrink_factor(node, left, right, lambda, 0.0, 1.0, 1.0);
  ASSERT_TRUE(f.has_value());
  EXPECT_NEAR(*f, std::fmin(1.0, shrunk / base), 1e-12);
  // A noisy side (mean near zero against its spread) earns less.
  const SideMoments noisy_right{-9.0, 9.0, 81.0 + 9.0 * 9.0, 9.0};
  const auto g = variance_shrink_factor({-7.0, 10.0, 4.0 + 162.0, 10.0}, left, noisy_right, lambda, 0.0, 1.0, 1.0);
  ASSERT_TRUE(g.has_value());
  EXPECT_LT(*g, *f);
  // Not evaluated: fewer than 8 rows, no power, an empty side, a side below the floor.
  EXPECT_FALSE(variance_shrink_factor({-7, 7, 13, 7}, left, {-9, 6, 9, 6}, lambda, 0, 1, 1).has_value());
  EXPECT_FALSE(variance_shrink_factor(node, left, right, lambda, 0, 1, 0).has_value());
  EXPECT_FALSE(variance_shrink_factor(node, {0, 0, 0, 0}, node, lambda, 0, 1e-10, 1).has_value());
  EXPECT_FALSE(variance_shrink_factor(node, left, right, lambda, 0, 1.5, 1).has_value());
}

TEST(SplitAdmission, EverySwitchOffAdmitsTheSearchGain) {
  const Data d = make_data(100, 2, 0.0, 4);
  const std::vector<std::uint32_t> rows = all_rows(100);
  AdmissionInput in;
  in.binned = &d.binned;
  in.grad = d.grad;
  in.hess = d.hess;
  in.rows = rows;
  SplitCandidate c;
  EXPECT_EQ(split_admission_gain(in, c), -std::numeric_limits<double>::infinity());
  c.gain = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(split_admission_gain(in, c), -std::numeric_limits<double>::infinity());
  for (double g : {2.5, 0.0, -1.0}) {
    c.gain = g;
    EXPECT_EQ(split_admission_gain(in, c), g);
  }
  // With the variance shrink on, a positive gain can only shrink.
  in.leaf_var_shrink = 1.0;
  const GradHessSum s = sum_grad_hess(d.grad, d.hess, rows);
  in.grad_sum = s.grad;
  in.hess_sum = s.hess;
  c.gain = 2.5;
  c.threshold_bin = 5;
  const double shrunk = split_admission_gain(in, c);
  EXPECT_LE(shrunk, 2.5);
  EXPECT_GE(shrunk, 0.0);
}

}  // namespace
}  // namespace quorvel
