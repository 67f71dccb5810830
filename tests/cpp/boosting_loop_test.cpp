#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "model/loop/early_stopping.h"
#include "model/leaf_chain/leaf_chain.h"
#include "tree/binning/binned_data.h"
#include "model/loop/schedules.h"
#include "platform/failure.h"

namespace quorvel {

TEST(Schedules, PhaseListParsing) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case { const char* text; PhaseList want; };
  const Case cases[] = {
      {"0.25:3, 0.6:5, 1:full", {{0.25, 3}, {0.6, 5}, {1.0, 9}}},
      {"abc, 0.5:x, 0.5:4", {{0.5, 4}}},
      {" 0.5 :4", {}},          // white space before the colon
      {"0.5: +7 ", {{0.5, 7}}},
      {"0.5:-1,0.5:+,1e-1:2", {{0.1, 2}}},
      {"0.5:99999999999999999999", {}},
      {"", {}},
      {"1:2:3", {}},
      // Beyond the largest float is infinite, as "inf" is; below the smallest is 0.
      {"1e400:3, inf:4, 1e-400:5, -1e400:6", {{kInf, 3}, {kInf, 4}, {0.0, 5}, {-kInf, 6}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_phase_schedule(c.text, 9), c.want) << c.text;
}

TEST(Schedules, RoundDepthLambdaAndLossWeights) {
  const PhaseList phases{{0.25, 3}, {0.6, 5}};
  EXPECT_EQ(round_depth(phases, 8, 0, 8), 3u);  // t' = 0.125
  EXPECT_EQ(round_depth(phases, 8, 1, 8), 3u);  // 0.25
  EXPECT_EQ(round_depth(phases, 8, 2, 8), 5u);
  EXPECT_EQ(round_depth(phases, 8, 5, 8), 8u);
  EXPECT_EQ(round_depth({{1.0, 8}, {0.5, 2}}, 6, 0, 10), 8u);  // first matching pair, no sorting
  EXPECT_EQ(round_lambda(2.0, 1.0, 0, 1), 2.0);
  EXPECT_EQ(round_lambda(2.0, 1.0, 4, 5), 4.0);
  EXPECT_EQ(round_lambda(2.0, 1.0, 0, 5), 2.0);
  BinarySchedule saved;
  saved.rank_mix_alpha = 0.7;
  saved.rank_mix_start_frac = 0.5;
  saved.binary_focus_gamma = 2.0;
  saved.binary_focus_end_frac = 0.3;
  for (std::size_t r = 0; r < 10; ++r) {
    const auto w = round_loss_weights(saved, true, r, 10);
    EXPECT_EQ(w.rank_mix_alpha, r >= 5 ? 0.7 : 0.0) << r;
    EXPECT_EQ(w.binary_focus_gamma, r <= 2 ? 2.0 : 0.0) << r;
  }
  saved.binary_focus_end_frac = 0.0;
  EXPECT_EQ(round_loss_weights(saved, true, 9, 10).binary_focus_gamma, 2.0);
}

TEST(Schedules, GradientModifiers) {
  std::vector<double> g{1, 2, 3, 4}, h{1, 1, 1, 1};
  apply_sample_weights({2.0, 0.0, std::numeric_limits<double>::infinity(), -1.0}, g, h);
  EXPECT_EQ(g, (std::vector<double>{2, 0, 0, 0}));
  EXPECT_EQ(h, (std::vector<double>{2, 0, 0, 0}));
  std::vector<double> c{3.0, -2.0, std::numeric_limits<double>::quiet_NaN()};
  clip_gradients(1.0, c);
  EXPECT_EQ(c[0], 1.0);
  EXPECT_EQ(c[1], -1.0);
  EXPECT_TRUE(std::isnan(c[2]));
  std::vector<double> mg(2, 0.0), mh(2, 0.0), g2{1.0, 2.0}, h2{1.0, 1.0};
  apply_momentum(0.5, true, g2, h2, mg, mh);
  EXPECT_EQ(g2, (std::vector<double>{1.0, 2.0}));  // first round unchanged, buffers filled
  EXPECT_EQ(mg, g2);
  std::vector<double> g3{3.0, 0.0}, h3{1.0, 1.0};
  apply_momentum(0.5, false, g3, h3, mg, mh);
  EXPECT_EQ(g3, (std::vector<double>{2.0, 1.0}));
  std::vector<double> v(2, 0.0), g4{3.0, 1.0}, f;
  second_moment_factors(0.5, 1e-8, g4, v, f);
  // v = (4.5, 0.5), s = sqrt(2.5); factors s / (eps + sqrt(v_i)); the gradient itself is kept.
  EXPECT_EQ(v, (std::vector<double>{4.5, 0.5}));
  ASSERT_EQ(f.size(), 2u);
  EXPECT_NEAR(f[0], std::sqrt(2.5) / (1e-8 + std::sqrt(4.5)), 1e-12);
  EXPECT_NEAR(f[1], std::sqrt(2.5) / (1e-8 + std::sqrt(0.5)), 1e-12);
  EXPECT_EQ(g4, (std::vector<double>{3.0, 1.0}));
  // The next round's mean square decays the first: v = 0.5 v + 0.5 g^2.
  second_moment_factors(0.5, 1e-8, std::vector<double>{1.0, 1.0}, v, f);
  EXPECT_EQ(v, (std::vector<double>{2.75, 0.75}));
  EXPECT_NEAR(f[1], std::sqrt(1.75) / (1e-8 + std::sqrt(0.75)), 1e-12);
  const auto auc = split_transform("auc", true, std::vector<double>{1, 0, 0, 1}, {9, 9, 9, 9}, {1, 1, 1, 1});
  ASSERT_TRUE(auc);
  EXPECT_EQ(auc->first, (std::vector<double>{0.5, -0.5, -0.5, 0.5}));
  EXPECT_EQ(auc->second, (std::vector<double>{1, 1, 1, 1}));
  // Weighted: the mean is (3 * 1 + 1 * 0) / 4 over the weighed rows, the last row's label unread.
  const std::vector<double> weights = {3, 1, 0, 0};
  for (const double last : {0.0, 1.0}) {
    const auto weighted =
        split_transform("auc", true, std::vector<double>{1, 0, 1, last}, {9, 9, 9, 9}, {1, 1, 1, 1}, &weights);
    ASSERT_TRUE(weighted);
    EXPECT_EQ(weighted->first, (std::vector<double>{0.75, -0.75, 0, 0}));
    EXPECT_EQ(weighted->second, weights);
  }
  EXPECT_FALSE(split_transform("auc", false, std::vector<double>{1, 0}, {1, 2}, {1, 1}));
  EXPECT_TRUE(split_transform("sign", false, std::vector<double>{1, 0}, {1, 2}, {1, 1}));
  // "rank": the steps -g / h (1, -0.5, -1, -0.2) ranked with the rows counting by their hessians
  // (units 2, 2/3, 2/3, 2/3 of the mean), the round's hessians kept; a row without hessian is out.
  const auto ranked = split_transform("rank", false, std::vector<double>{0, 0, 0, 0, 0}, {-3, 0.5, 1, 0.2, 5},
                                      {3, 1, 1, 1, 0});
  ASSERT_TRUE(ranked);
  const std::vector<double> want = {-3, 1, 5.0 / 3.0, 1.0 / 3.0, 0};
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(ranked->first[i], want[i], 1e-12) << i;
  EXPECT_EQ(ranked->second, (std::vector<double>{3, 1, 1, 1, 0}));
}

TEST(EarlyStopping, StopsAfterRoundsWithoutStrictImprovement) {
  EarlyStopState st;
  std::string lines;
  const double losses[] = {0.5, 0.4, 0.4, 0.41, 0.45};
  bool stopped = false;
  std::size_t r = 0;
  for (; r < 5 && !stopped; ++r) stopped = record_round_loss(st, losses[r], r, r + 1, 3, 1, lines);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(r, 5u);
  EXPECT_EQ(st.best_tree_count, 2u);
  EXPECT_EQ(lines,
            "[1]\tvalid-loss=0.500000\tbest=0.500000\tbest_trees=1\n"
            "[2]\tvalid-loss=0.400000\tbest=0.400000\tbest_trees=2\n"
            "[3]\tvalid-loss=0.400000\tbest=0.400000\tbest_trees=2\n"
            "[4]\tvalid-loss=0.410000\tbest=0.400000\tbest_trees=2\n"
            "[5]\tvalid-loss=0.450000\tbest=0.400000\tbest_trees=2\n"
            "early stopping at round 5, best_trees=2\n");
  EXPECT_EQ(trees_to_keep(5, 2, true, 3, false), 2u);
  EXPECT_EQ(trees_to_keep(5, 2, true, 3, true), 5u);
  EXPECT_EQ(trees_to_keep(5, 2, true, 0, false), 5u);
  EXPECT_EQ(trees_to_keep(5, 0, false, 3, false), 5u);
}

TEST(EarlyStopping, VerboseCadenceAndNonFiniteLosses) {
  EarlyStopState st;
  std::string lines;
  for (std::size_t r = 0; r < 25; ++r) (void)record_round_loss(st, 1.0 / (r + 1), r, r + 1, 0, 10, lines);
  EXPECT_EQ(lines.find("[1]\t"), 0u);
  EXPECT_NE(lines.find("[10]\t"), std::string::npos);
  EXPECT_NE(lines.find("[20]\t"), std::string::npos);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3);
  EarlyStopState bad;
  std::string out;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(record_round_loss(bad, nan, 0, 1, 2, 1, out));
  EXPECT_TRUE(record_round_loss(bad, std::numeric_limits<double>::infinity(), 1, 2, 2, 1, out));
  EXPECT_EQ(bad.best_tree_count, 0u);
  EXPECT_EQ(out,
            "[1]\tvalid-loss=NaN\tbest=179769313486231570814527423731704356798070567525844996598917476803157260780028538760589558632766878171540458953514382464234321326889464182768467546703537516986049910576551282076245490090389328944075868508455133942304583236903222948165808559332123348274797826204144723168738177180919299881250404026184124858368.000000\tbest_trees=0\n"
            "[2]\tvalid-loss=inf\tbest=179769313486231570814527423731704356798070567525844996598917476803157260780028538760589558632766878171540458953514382464234321326889464182768467546703537516986049910576551282076245490090389328944075868508455133942304583236903222948165808559332123348274797826204144723168738177180919299881250404026184124858368.000000\tbest_trees=0\n"
            "early stopping at round 2, best_trees=0\n");
  EXPECT_EQ(format_fixed6(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(format_fixed6(-0.0000004), "-0.000000");
}

}  // namespace quorvel

namespace quorvel {

namespace {

// Runs the chain of `o` on a tree without rows (no step here reads the leaf sums).
double run_chain(const LeafChainOptions& o, DecisionTree& tree, std::size_t members, std::size_t round,
                 double step_factor = 1.0, double dart_weight = 1.0) {
  BinnedData none;
  TreeLeafSums sums(tree, none, {}, {}, {}, {}, {});
  LeafChainTree t{tree, sums};
  t.members = members;
  t.round = round;
  t.step_factor = step_factor;
  t.dart_weight = dart_weight;
  return run_leaf_chain(build_leaf_chain(o), t);
}

}  // namespace

TEST(LeafChain, ScalingAndCapOrder) {
  DecisionTree tree;
  tree.values = {0.5, -0.7, 2.0};
  tree.ramp_slopes = {1.0, 1.0, 1.0};
  tree.cat_lookups = {std::nullopt, std::nullopt, CatLookup{}};
  tree.cat_lookups[2]->bin_values = {4.0};
  tree.cat_lookups[2]->default_value = 8.0;
  LeafChainOptions s;
  s.n_rounds = 11;
  s.lr_decay = 0.5;
  const double w = run_chain(s, tree, 4, 5);
  EXPECT_EQ(w, 1.0);
  EXPECT_DOUBLE_EQ(tree.values[0], 0.5 * 0.25 * 0.75);
  EXPECT_DOUBLE_EQ(tree.ramp_slopes[1], 0.25 * 0.75);
  EXPECT_DOUBLE_EQ(tree.cat_lookups[2]->default_value, 8.0 * 0.25 * 0.75);
  DecisionTree capped;
  capped.values = {0.5, -0.7, 0.1, std::numeric_limits<double>::quiet_NaN()};
  capped.ramp_slopes = {9.0};
  LeafChainOptions c;
  c.max_delta_step = 0.3;
  EXPECT_DOUBLE_EQ(run_chain(c, capped, 1, 0, 1.0, 0.5), 0.5);
  EXPECT_EQ(capped.values[0], 0.3);
  EXPECT_EQ(capped.values[1], -0.3);
  EXPECT_EQ(capped.values[2], 0.1);
  EXPECT_TRUE(std::isnan(capped.values[3]));
  EXPECT_EQ(capped.ramp_slopes[0], 9.0);
  // The step factor applies only from 100 rows on.
  DecisionTree small;
  small.values = {1.0};
  LeafChainOptions f;
  f.n_rows = 99;
  (void)run_chain(f, small, 1, 0, 0.5);
  EXPECT_EQ(small.values[0], 1.0);
  f.n_rows = 100;
  (void)run_chain(f, small, 1, 0, 0.5);
  EXPECT_EQ(small.values[0], 0.5);
}

}  // namespace quorvel

#include "model/leaf_chain/leaf_refit_newton.h"
#include "tree/binning/binned_data.h"
#include "platform/random.h"

namespace quorvel {
namespace {

// Root split on feature 0 at bin 0: code 0 goes to leaf 1, code 1 to leaf 2.
DecisionTree stump() {
  TreeNodes nodes = tree_nodes_with_capacity(3);
  (void)push_leaf_node(nodes);
  (void)set_node_split(nodes, 0, 0, 0, 0.0, true, false, {kNoFeature, kNoFeature}, {0.0f, 0.0f}, 0.0f, false, {});
  DecisionTree tree = into_decision_tree(std::move(nodes));
  tree.values = {0.0, 5.0, 7.0};
  return tree;
}

// n codes of a two-bin feature, each 0 or 1 by the generator.
std::vector<std::uint16_t> coin_codes(std::size_t n, ChaChaRng& rng) {
  std::vector<std::uint16_t> c(n);
  for (auto& v : c) v = static_cast<std::uint16_t>(rng.uniform(0, 2));
  return c;
}

BinnedData codes(std::vector<std::uint16_t> c) {
  BinnedData d;
  d.n_rows = c.size();
  d.n_features = 1;
  d.bin_indices = std::move(c);
  d.bin_edges = {{0.0, 1.0}};
  d.is_categorical = {false};
  return d;
}

// 12 rows in leaf 1 (code 0) with gradient 0.5, 1 row in leaf 2 (code 1) with gradient -2.
struct TwoLeafRows {
  BinnedData d;
  std::vector<double> g, h;
  std::vector<std::uint32_t> rows;
};

TwoLeafRows two_leaf_rows() {
  std::vector<std::uint16_t> c(13, 0);
  c[12] = 1;
  TwoLeafRows t{codes(c), std::vector<double>(13, 0.5), std::vector<double>(13, 1.0), std::vector<std::uint32_t>(13)};
  t.g[12] = -2.0;
  std::iota(t.rows.begin(), t.rows.end(), 0u);
  return t;
}

}  // namespace

TEST(LeafRefit, NewtonStepWithSmallLeafRidgeL1AndBlend) {
  auto [d, g, h, rows] = two_leaf_rows();
  struct Case { double lambda, beta, l1, want1, want2; };
  const Case cases[] = {
      {1.0, 0.0, 0.0, -6.0 / 13.0, 2.0 / 11.0},   // 12 rows: ridge lambda; 1 row: 10 lambda
      {1.0, 0.0, 0.5, -5.5 / 13.0, 1.5 / 11.0},
      {1.0, 12.0, 0.0, 0.5 * (-6.0 / 13.0) + 0.5 * 5.0, (1.0 / 13.0) * (2.0 / 11.0) + (12.0 / 13.0) * 7.0},
  };
  for (const auto& k : cases) {
    DecisionTree t = stump();
    refit_leaves_l1(t, d, g, h, rows, k.lambda, k.beta, k.l1);
    EXPECT_NEAR(t.values[1], k.want1, 1e-12) << k.l1 << " " << k.beta;
    EXPECT_NEAR(t.values[2], k.want2, 1e-12);
    EXPECT_EQ(t.values[0], 0.0);  // internal nodes keep their value
    EXPECT_EQ(t.node_count[1], 12u);
    EXPECT_EQ(t.node_h_sum[2], 1.0);
  }
  DecisionTree t = stump();
  refit_leaves_l1(t, d, g, h, {}, 1.0, 0.0, 0.0);
  EXPECT_EQ(t.values, (std::vector<double>{0.0, 5.0, 7.0}));
  DecisionTree z = stump();
  std::vector<double> small_g(13, 0.3);
  refit_leaves_l1(z, d, small_g, h, {0}, 1.0, 0.0, 0.5);  // |G| <= l1: exactly zero
  EXPECT_EQ(z.values[1], 0.0);
  EXPECT_THROW(refit_leaves_l1(z, d, g, h, {13}, 1.0, 0.0, 0.0), InternalFailure);
}

TEST(LeafRefit, ShrinkByCount) {
  DecisionTree t = stump();
  t.node_count = {10, 7, 0};
  t.cat_lookups[1] = CatLookup{};
  t.cat_lookups[1]->bin_values = {1.0, 2.0};
  shrink_leaves_by_count(t, 3.0);
  EXPECT_DOUBLE_EQ(t.values[1], 5.0 * 0.7);
  EXPECT_DOUBLE_EQ(t.cat_lookups[1]->bin_values[1], 2.0 * 0.7);
  EXPECT_EQ(t.values[2], 7.0);  // no rows recorded
  EXPECT_EQ(t.values[0], 0.0);  // not a leaf
  DecisionTree big = stump();
  big.node_count = {0, 3000000, 1};
  shrink_leaves_by_count(big, 2.0);
  EXPECT_EQ(big.values[1], 5.0);  // factor >= 0.999999
  EXPECT_DOUBLE_EQ(big.values[2], 7.0 / 3.0);
  shrink_leaves_by_count(big, 0.0);  // k = 0 changes nothing
  EXPECT_DOUBLE_EQ(big.values[2], 7.0 / 3.0);
}

}  // namespace quorvel

#include "model/loop/fit_context.h"
#include "model/loop/stages.h"
#include "model/model_record.h"
#include "platform/random.h"
#include "tree/walks/batch_update.h"
#include "tree/walks/leaf_sums.h"

namespace quorvel {

// Every way of taking a tree's leaf sums (the grower's leaf groups, its leaf ids with or without
// gaps, a walk of each row, the sorted route of long lists) gives the sums of a naive pass over
// the list, a repeated row counted each time it is listed.
TEST(LeafSums, EveryRouteEqualsTheNaiveSum) {
  const std::size_t n = 1000;
  ChaChaRng rng(5);
  const std::vector<std::uint16_t> c = coin_codes(n, rng);
  const BinnedData d = codes(c);
  const DecisionTree t = stump();
  std::vector<double> g(n), h(n);
  for (std::size_t i = 0; i < n; ++i) {
    g[i] = rng.next_double() - 0.5;
    h[i] = rng.next_double() + 0.1;
  }
  std::vector<std::uint32_t> ids(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = c[i] == 0 ? 1u : 2u;
  std::vector<std::uint32_t> gappy = ids;
  for (std::size_t i = 0; i < n; i += 3) gappy[i] = 0xFFFFFFFFu;
  for (const std::size_t k : {std::size_t{300}, std::size_t{70000}}) {  // below and above the sorted route
    std::vector<std::uint32_t> rows(k);
    for (auto& r : rows) r = static_cast<std::uint32_t>(rng.uniform(0, n));  // a bootstrap list
    LeafSums want;
    want.grad.assign(3, 0.0);
    want.hess.assign(3, 0.0);
    want.count.assign(3, 0);
    want.listed.assign(n, 0);
    for (const auto r : rows) {
      want.grad[ids[r]] += g[r];
      want.hess[ids[r]] += h[r];
      want.count[ids[r]] += 1;
      want.listed[r] = 1;
    }
    // The grower's groups: each leaf's rows side by side, in list order.
    std::vector<std::uint32_t> grouped;
    std::vector<LeafRowRange> leaves;
    for (const std::uint32_t leaf : {2u, 1u}) {
      const std::uint64_t start = grouped.size();
      for (const auto r : rows)
        if (ids[r] == leaf) grouped.push_back(r);
      leaves.push_back({leaf, start, grouped.size()});
    }
    const LeafRowGroups groups{grouped, leaves};
    struct Route { const char* name; std::span<const std::uint32_t> ids; LeafRowGroups groups; };
    const Route routes[] = {{"walk", {}, {}}, {"leaf ids", ids, {}}, {"gappy ids", gappy, {}}, {"groups", {}, groups}};
    for (const auto& route : routes) {
      const LeafSums s = leaf_sums(t, d, rows, g, h, route.ids, route.groups);
      EXPECT_EQ(s.grad, want.grad) << route.name << " " << k;
      EXPECT_EQ(s.hess, want.hess) << route.name << " " << k;
      EXPECT_EQ(s.count, want.count) << route.name << " " << k;
      EXPECT_EQ(s.listed, want.listed) << route.name << " " << k;
    }
    // Leave-one-out updates from shared sums equal those that sum the list themselves.
    std::vector<double> a(n, 0.25), b(n, 0.25);
    add_tree_predictions_leave_one_out(t, d, a, 0.3, g, h, 1.0, 2.0, rows, ids, groups);
    add_tree_predictions_leave_one_out(t, d, b, 0.3, g, h, 1.0, 2.0, leaf_sums(t, d, rows, g, h, ids, groups), ids);
    EXPECT_EQ(a, b) << k;
  }
  std::vector<std::uint32_t> bad = {3, static_cast<std::uint32_t>(n)};
  EXPECT_THROW((void)leaf_sums(t, d, bad, g, h), InternalFailure);
}

// The grouped sums on rows spanning many row blocks keep each leaf's sum in list order, bit for
// bit, whether the list follows row order (some rows left out) or not (a bootstrap list), and
// mark exactly the listed rows.
TEST(LeafSums, GroupsOverManyRowBlocksAddInListOrder) {
  const std::size_t n = 3 * 65536 + 77;
  ChaChaRng rng(11);
  const std::vector<std::uint16_t> c = coin_codes(n, rng);
  const BinnedData d = codes(c);
  const DecisionTree t = stump();
  std::vector<double> g(n), h(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Magnitudes far apart, so that another order of the adds gives other bits.
    g[i] = (rng.next_double() - 0.5) * static_cast<double>(std::uint64_t{1} << rng.uniform(0, 40));
    h[i] = rng.next_double() * static_cast<double>(std::uint64_t{1} << rng.uniform(0, 40));
  }
  std::vector<std::uint32_t> in_order, bootstrap(n);
  for (std::uint32_t r = 0; r < n; ++r)
    if (rng.uniform(0, 10) < 7) in_order.push_back(r);
  for (auto& r : bootstrap) r = static_cast<std::uint32_t>(rng.uniform(0, n));
  for (const auto* rows : {&in_order, &bootstrap}) {
    LeafSums want;
    want.grad.assign(3, 0.0);
    want.hess.assign(3, 0.0);
    want.count.assign(3, 0);
    want.listed.assign(n, 0);
    std::vector<std::uint32_t> grouped;
    std::vector<LeafRowRange> leaves;
    for (const std::uint32_t leaf : {1u, 2u}) {
      const std::uint64_t start = grouped.size();
      for (const auto r : *rows) {
        if (c[r] + 1u != leaf) continue;
        grouped.push_back(r);
        want.grad[leaf] += g[r];
        want.hess[leaf] += h[r];
        want.count[leaf] += 1;
        want.listed[r] = 1;
      }
      leaves.push_back({leaf, start, grouped.size()});
    }
    const LeafSums s = leaf_sums(t, d, *rows, g, h, {}, LeafRowGroups{grouped, leaves});
    EXPECT_EQ(s.grad, want.grad) << rows->size();
    EXPECT_EQ(s.hess, want.hess) << rows->size();
    EXPECT_EQ(s.count, want.count) << rows->size();
    EXPECT_EQ(s.listed, want.listed) << rows->size();
    grouped[grouped.size() / 2] = static_cast<std::uint32_t>(n);  // a row past the matrix
    EXPECT_THROW((void)leaf_sums(t, d, *rows, g, h, {}, LeafRowGroups{grouped, leaves}), InternalFailure);
  }
}

// The leave-one-out pass that takes the next round's gradients chunk by chunk gives the same
// predictions as without, and the gradients compute_gradients gives at them, for losses with a
// row kernel; losses without one have none.
TEST(LeafSums, UpdateTakesTheNextGradientsOfEveryRow) {
  const std::size_t n = 20000;  // several chunks
  ChaChaRng rng(3);
  const std::vector<std::uint16_t> c = coin_codes(n, rng);
  const BinnedData d = codes(c);
  const DecisionTree t = stump();
  std::vector<double> y(n), pred(n), g(n), h(n);
  for (std::size_t i = 0; i < n; ++i) {
    y[i] = static_cast<double>(rng.uniform(0, 2));
    pred[i] = rng.next_double() * 4.0 - 2.0;
  }
  std::vector<std::uint32_t> rows(n), ids(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    rows[i] = i;
    ids[i] = i % 5 == 0 ? 0xFFFFFFFFu : c[i] + 1u;  // some rows walked
  }
  ObjectiveSettings bin;
  bin.task = Task::binary;
  bin.class_weights = {1.0, 3.0};
  bin.binary_focus_gamma = 1.5;
  ObjectiveSettings huber;
  huber.task = Task::regression;
  huber.huber_delta = 0.7;
  for (const ObjectiveSettings& o : {bin, huber}) {
    compute_gradients(o, y, pred, g, h);
    const LeafSums sums = leaf_sums(t, d, rows, g, h, ids);
    std::vector<double> want = pred, got = pred, g2 = g, h2 = h;
    add_tree_predictions_leave_one_out(t, d, want, 0.3, g, h, 1.0, 2.0, sums, ids);
    std::vector<double> want_g(n), want_h(n);
    compute_gradients(o, y, want, want_g, want_h);
    const std::optional<RowGradients> kernel = row_gradients(o);
    ASSERT_TRUE(kernel.has_value());
    std::vector<int> seen(n, 0);
    add_tree_predictions_leave_one_out(t, d, got, 0.3, g2, h2, 1.0, 2.0, sums, ids, 1.0,
                                       [&](std::size_t b, std::size_t e) {
                                         kernel->fill(y.data(), got.data(), g2.data(), h2.data(), b, e);
                                         for (std::size_t i = b; i < e; ++i) ++seen[i];
                                       });
    EXPECT_EQ(got, want);
    EXPECT_EQ(g2, want_g);
    EXPECT_EQ(h2, want_h);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<std::ptrdiff_t>(n));
  }
  ObjectiveSettings adaptive = huber, ranked = bin;
  adaptive.huber_delta = -1.0;
  ranked.rank_mix_alpha = 0.5;
  EXPECT_FALSE(row_gradients(adaptive).has_value());
  EXPECT_FALSE(row_gradients(ranked).has_value());
}

// Updates from the grower's recorded leaves (chunks of four rows at a time) give the bits of the
// updates that walk every row: fit rows and others, leaves with one fit row, a vanishing
// denominator (no ridge, the row holding the leaf's whole hessian), signed zeros, a chunk with
// an unrecorded row, and a row count that leaves a tail.
TEST(LeafSums, RecordedLeavesUpdateAsWalkedOnes) {
  const std::size_t n = 3 * 4096 + 7;
  ChaChaRng rng(17);
  const std::vector<std::uint16_t> c = coin_codes(n, rng);
  const BinnedData d = codes(c);
  const DecisionTree t = stump();
  std::vector<std::uint32_t> ids(n), gappy(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = gappy[i] = c[i] + 1u;
  gappy[4096 + 5] = 0xFFFFFFFFu;  // the second chunk walks
  std::vector<double> pred(n);
  for (std::size_t i = 0; i < n; ++i) pred[i] = i % 11 == 0 ? -0.0 : rng.next_double() * 4.0 - 2.0;
  struct Case { const char* name; double lambda; bool lone_right; bool hessian_in_one_row; };
  const Case cases[] = {{"ridge", 1.0, false, false},
                        {"one fit row in a leaf", 1.0, true, false},
                        {"no ridge, one row holds the hessian", 0.0, false, true}};
  for (const Case& k : cases) {
    std::vector<double> g(n), h(n);
    bool first[2] = {true, true};
    std::vector<std::uint32_t> fit;
    for (std::uint32_t i = 0; i < n; ++i) {
      g[i] = rng.next_double() - 0.5;
      h[i] = k.hessian_in_one_row ? 0.0 : rng.next_double() + 0.1;
      if (i % 7 == 3) continue;  // not a fit row
      const bool right = c[i] == 1;
      if (k.lone_right && right && !first[1]) continue;
      if (k.hessian_in_one_row && first[c[i]]) h[i] = 0.25;  // the leaf's whole hessian
      first[c[i]] = false;
      fit.push_back(i);
    }
    for (const double lr : {0.3, -1.0}) {
      std::vector<double> walked = pred, recorded = pred, gaps = pred;
      add_tree_predictions_leave_one_out(t, d, walked, lr, g, h, k.lambda, 0.0, leaf_sums(t, d, fit, g, h), {});
      add_tree_predictions_leave_one_out(t, d, recorded, lr, g, h, k.lambda, 0.0, leaf_sums(t, d, fit, g, h), ids);
      add_tree_predictions_leave_one_out(t, d, gaps, lr, g, h, k.lambda, 0.0, leaf_sums(t, d, fit, g, h), gappy);
      EXPECT_EQ(0, std::memcmp(walked.data(), recorded.data(), n * sizeof(double))) << k.name << " " << lr;
      EXPECT_EQ(0, std::memcmp(walked.data(), gaps.data(), n * sizeof(double))) << k.name << " " << lr;
      EXPECT_NE(walked, pred) << k.name;
    }
  }
  // The plain update too.
  std::vector<double> walked = pred, recorded = pred, gaps = pred;
  add_tree_predictions_binned(t, d, walked, 0.3);
  add_tree_predictions_from_leaf_ids(t, d, ids, recorded, 0.3);
  add_tree_predictions_from_leaf_ids(t, d, gappy, gaps, 0.3);
  EXPECT_EQ(0, std::memcmp(walked.data(), recorded.data(), n * sizeof(double)));
  EXPECT_EQ(0, std::memcmp(walked.data(), gaps.data(), n * sizeof(double)));
  // Its hook sees every row once, after the row's prediction is final, by every route (no ids:
  // the rows are walked).
  std::vector<std::uint32_t> none;
  for (const auto* leaves : {&ids, &gappy, &none}) {
    std::vector<double> got = pred, at_hook(n, 0.0);
    std::vector<int> seen(n, 0);
    add_tree_predictions_from_leaf_ids(t, d, *leaves, got, 0.3, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) ++seen[i], at_hook[i] = got[i];
    });
    EXPECT_EQ(got, walked) << leaves->size();
    EXPECT_EQ(at_hook, walked) << leaves->size();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<std::ptrdiff_t>(n)) << leaves->size();
  }
}

// The binary row kernel gives the logistic loss's gradient and hessian, each class at its
// weight and the hessian at its floor, whatever the block the rows fall in.
TEST(LeafSums, BinaryRowKernelIsTheLogisticLoss) {
  const std::size_t n = 1500;  // blocks and a tail
  ChaChaRng rng(23);
  std::vector<double> y(n), pred(n), g(n), h(n);
  for (std::size_t i = 0; i < n; ++i) {
    y[i] = static_cast<double>(rng.uniform(0, 2));
    pred[i] = i % 13 == 0 ? (i % 2 ? 800.0 : -800.0) : rng.next_double() * 20.0 - 10.0;
  }
  ObjectiveSettings o;
  o.task = Task::binary;
  o.class_weights = {0.5, 3.0};
  const std::optional<RowGradients> kernel = row_gradients(o);
  ASSERT_TRUE(kernel.has_value());
  kernel->fill(y.data(), pred.data(), g.data(), h.data(), 3, n);
  for (std::size_t i = 3; i < n; ++i) {
    const double p = 1.0 / (1.0 + std::exp(-pred[i]));
    const double w = y[i] > 0.5 ? 3.0 : 0.5;
    EXPECT_EQ(g[i], (p - y[i]) * w) << i;
    EXPECT_EQ(h[i], std::max(p * (1.0 - p), 1e-16) * w) << i;
  }
}

// The chain re-estimates first and shrinks by count last (the shrink reads the counts the
// re-estimation recorded); with every option off it changes nothing.
TEST(LeafChain, StepsInOrderAndNoOpsWhenOff) {
  auto [d, g, h, rows] = two_leaf_rows();
  struct Case { bool refit; double count_prior; std::size_t members; double want1, want2; };
  const Case cases[] = {
      {false, 0.0, 1, 5.0, 7.0},                                      // every step off
      {true, 0.0, 1, -6.0 / 13.0, 2.0 / 11.0},                         // re-estimation only
      {true, 3.0, 2, -6.0 / 13.0 * 0.5 * 12.0 / 15.0, 2.0 / 11.0 * 0.5 * 0.25},
      {false, 3.0, 1, 5.0, 7.0},                                      // no counts recorded: no shrink
  };
  for (const auto& k : cases) {
    DecisionTree tree = stump();
    LeafChainOptions o;
    o.true_gradient_refit = k.refit;
    o.count_prior = k.count_prior;
    o.n_rounds = 10;
    o.n_rows = 13;
    TreeLeafSums sums(tree, d, rows, g, h, {}, {});
    LeafChainTree t{tree, sums};
    t.grown_on_other_vectors = k.refit;
    t.lambda = 1.0;
    t.members = k.members;
    EXPECT_EQ(run_leaf_chain(build_leaf_chain(o), t), 1.0);
    EXPECT_NEAR(tree.values[1], k.want1, 1e-12) << k.refit << " " << k.count_prior;
    EXPECT_NEAR(tree.values[2], k.want2, 1e-12) << k.refit << " " << k.count_prior;
  }
}

// The per-round values come from the context alone; the record's options are never written.
TEST(RoundSettings, SchedulesFromTheContext) {
  QuorvelModel m;
  m.task = "binary";
  m.rank_mix_alpha = 0.4;
  m.rank_mix_start_frac = 0.5;
  m.binary_focus_gamma = 2.0;
  m.binary_focus_end_frac = 0.3;
  m.lambda_reg = 1.0;
  m.lambda_schedule = 1.0;
  m.max_depth = 6;
  m.phase_schedule = "0.2:2";
  BinnedData d = codes({0, 1});
  const FitContext ctx = make_fit_context(m, d, 2, 10, 1, std::nullopt);
  struct Case { std::size_t r; double rank_mix, focus, lambda; std::uint64_t depth; };
  const Case cases[] = {
      {0, 0.0, 2.0, 1.0, 2}, {1, 0.0, 2.0, 1.0 + 1.0 / 9.0, 2}, {2, 0.0, 2.0, 1.0 + 2.0 / 9.0, 6},
      {3, 0.0, 0.0, 1.0 + 3.0 / 9.0, 6}, {5, 0.4, 0.0, 1.0 + 5.0 / 9.0, 6}, {9, 0.4, 0.0, 2.0, 6},
  };
  for (const auto& c : cases) {
    const RoundSettings s = round_settings(ctx, c.r, {});
    EXPECT_EQ(s.objective.rank_mix_alpha, c.rank_mix) << c.r;
    EXPECT_EQ(s.objective.binary_focus_gamma, c.focus) << c.r;
    EXPECT_DOUBLE_EQ(s.lambda, c.lambda) << c.r;
    EXPECT_EQ(s.depth, c.depth) << c.r;
  }
  EXPECT_EQ(ctx.task, Task::binary);
  EXPECT_EQ(m.rank_mix_alpha, 0.4);
  EXPECT_EQ(m.binary_focus_gamma, 2.0);
}

}  // namespace quorvel

#include "model/loop/boosting_loop.h"
#include "tree/binning/binning.h"

namespace quorvel {

// A default fit with categorical features (levels beyond a byte among them) grows its trees from
// the row-major copy alone, so its column codes are set aside during the rounds as a numeric
// fit's are; a setting that brings another reader of the codes keeps them.
TEST(CodesSetAside, CategoricalFeaturesLeaveThemAside) {
  constexpr std::size_t kRows = 3000;
  std::vector<double> x(kRows * 3);
  for (std::size_t r = 0; r < kRows; ++r) {
    x[r * 3] = std::sin(static_cast<double>(r));
    x[r * 3 + 1] = static_cast<double>(r * 7 % 600);
    x[r * 3 + 2] = static_cast<double>(r % 5);
  }
  const std::vector<bool> cats{false, true, true};
  const BinnedData d = build_binned_data(x.data(), kRows, 3, 256, cats, 0);
  QuorvelModel m;
  m.task = "binary";
  m.cat_features = cats;
  EXPECT_TRUE(trees_read_codes_by_rows_alone(m, d));
  m.grow_policy = "leafwise";
  EXPECT_TRUE(trees_read_codes_by_rows_alone(m, d));
  QuorvelModel multiclass = m;
  multiclass.task = "multiclass";
  EXPECT_FALSE(trees_read_codes_by_rows_alone(multiclass, d));
  QuorvelModel lookups = m;
  lookups.cat_lookup_smooth = 1.0;
  EXPECT_FALSE(trees_read_codes_by_rows_alone(lookups, d));
}

}  // namespace quorvel
