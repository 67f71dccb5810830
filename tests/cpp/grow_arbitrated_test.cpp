#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "test_data.h"
#include "tree/binning/binned_data.h"
#include "tree/binning/binning.h"
#include "tree/decision_tree.h"
#include "tree/growers/grow_arbitrated.h"
#include "tree/growers/grow_depthwise.h"
#include "tree/growers/grow_tree.h"
#include "tree/histograms/grad_sums.h"
#include "tree/histograms/histogram.h"
#include "tree/splits/split_gain.h"
#include "tree/splits/split_search_pooled.h"
#include "tree/walks/traversal.h"

namespace quorvel {
namespace {

using Data = testing::GrowData;

// Even rows fit, odd rows are held out. Feature 0 drives the fit rows' gradients strongly and,
// unless `disagree`, the held-out rows' too; feature 1 drives both lists a little; feature 2 is
// categorical with a weak effect; feature 3 is noise.
struct Fixture {
  Data d;
  std::vector<std::uint32_t> fit, held;
};

Fixture make_fixture(bool disagree, std::uint32_t n = 2000, double missing = 0.05, int levels = 9) {
  auto x = testing::random_matrix(n, 4, 5, missing, -2.0, 2.0, {false, false, true, false}, levels);
  Fixture f;
  f.d.binned = build_binned_data(x.values.data(), n, 4, 16, {false, false, true, false}, 0);
  const std::vector<double> noise = testing::random_vector(n, 6, -0.5, 0.5);
  f.d.grad.resize(n);
  f.d.hess.assign(n, 1.0);
  for (std::uint32_t r = 0; r < n; ++r) {
    const bool held = r % 2 == 1;
    const double a = std::isnan(x.at(r, 0)) ? 0.0 : x.at(r, 0), b = std::isnan(x.at(r, 1)) ? 0.0 : x.at(r, 1);
    const double c = std::isnan(x.at(r, 2)) ? 0.0 : x.at(r, 2);
    const double strong = (held && disagree) ? 0.0 : (a > 0.0 ? -2.0 : 2.0);
    f.d.grad[r] = strong + (b > 0.0 ? -1.0 : 1.0) + (static_cast<int>(c) % 3 == 0 ? 0.3 : 0.0) + noise[r];
    (held ? f.held : f.fit).push_back(r);
  }
  f.d.mask.assign(4, 1);
  return f;
}

// The child of `node` that binned row `r` goes to (threshold and category-set rules).
std::size_t child_for(const DecisionTree& t, const BinnedData& b, std::size_t node, std::uint32_t r) {
  const std::uint16_t code = b.bin_indices[t.split_features[node] * b.n_rows + r];
  const bool left = code == 0xFFFF ? t.missing_goes_left[node]
                    : t.is_cat_split[node] ? cat_mask_goes_left(t.cat_left_masks[node], code)
                                           : code <= t.split_bins[node];
  return left ? t.left_children[node] : t.right_children[node];
}

DecisionTree grow(const Fixture& f, const GrowParams& p, std::span<std::uint32_t> ids = {}) {
  const GrowExtras extras{std::span<const std::uint32_t>(f.held), std::nullopt};
  return grow_tree_by_policy(GrowPolicy::arbitrated,
                             GrowRequest{f.d.binned, f.d.grad, f.d.hess, f.fit, f.d.mask, p, extras, ids});
}

// Each feature's combined gain is the mode's blend of its fitting gain and the same rule's gain
// on the held-out rows (read from their histograms, equal up to rounding to the gain over their
// list); features without a positive fitting gain drop out.
TEST(PooledSplitSearch, CombinesFittingAndHeldOutGainsByMode) {
  const Fixture f = make_fixture(true);
  const BinnedData& b = f.d.binned;
  std::vector<std::uint64_t> features{0, 1, 2, 3};
  HistogramPool pool = make_histogram_pool(4, 64);
  NodeHistograms set = take_histograms(pool), held_set = take_histograms(pool);
  HistogramWorkspace ws;
  build_node_histograms(b, f.d.grad, f.d.hess, f.fit, features, set, ws);
  build_node_histograms(b, f.d.grad, f.d.hess, f.held, features, held_set, ws);
  const GradHessSum fit = sum_grad_hess(f.d.grad, f.d.hess, f.fit);
  const GradHessSum held = sum_grad_hess(f.d.grad, f.d.hess, f.held);
  const std::vector<std::uint32_t> slot_of{0, 1, 2, 3};
  FeatureSearchParams fp;
  fp.grad_sum = fit.grad;
  fp.hess_sum = fit.hess;
  fp.lambda_reg = 1.0;
  fp.min_child_hess = 1.0;
  fp.l1_reg = 50.0;            // the pooled search applies no L1 term
  fp.interval_switch = true;   // nor interval splits
  auto context = [&](std::uint8_t mode, std::span<const std::uint32_t> rows, GradHessSum sums) {
    const HeldOutNode node{rows.size() >= 2 ? &held_set : nullptr, rows.size(), sums,
                           gradient_dispersion(f.d.grad, rows, sums.grad, sums.hess)};
    return PooledSearchContext{slot_of, set, b, fp, {}, node, mode};
  };
  const auto sqrt_of = [](double t, double h) { return std::sqrt(t * h); };
  const auto min_of = [](double t, double h) { return std::min(t, h); };
  const auto mean_of = [](double t, double h) { return (t + h) / 2.0; };
  const auto fit_only = [](double t, double) { return t; };
  struct Case {
    std::uint8_t mode;
    double (*blend)(double, double);
    std::uint64_t winner;
  };
  const Case cases[] = {{1, +sqrt_of, 1}, {2, +min_of, 1}, {3, +mean_of, 0}, {0, +fit_only, 0}, {7, +fit_only, 0}};
  for (const Case& c : cases) {
    for (const std::uint64_t feature : features) {
      FeatureSearchParams plain = fp;
      plain.l1_reg = 0.0;
      plain.interval_switch = false;
      const SplitCandidate alone = find_best_split_for_feature_histograms(
          feature, b, set.grad_slot(feature), set.hess_slot(feature), set.missing_grad[feature],
          set.missing_hess[feature], plain, 0);
      const SplitCandidate pooled = find_best_split_for_feature_pooled(feature, context(c.mode, f.held, held));
      if (!(alone.gain > 0.0)) {
        EXPECT_EQ(pooled.gain, -std::numeric_limits<double>::infinity()) << int(c.mode) << " f" << feature;
        continue;
      }
      ASSERT_EQ(pooled.feature, alone.feature);
      ASSERT_EQ(pooled.kind, alone.kind);
      double h = split_gain_on_rows(b, f.d.grad, f.d.hess, f.held, held.grad, held.hess, feature, alone.threshold_bin,
                                    alone.missing_goes_left, alone.kind == SplitKind::category_set,
                                    alone.cat_left_mask, 1.0, 0.0, 1.0, 0.0);
      if (!(h > 0.0)) h = 0.0;
      const double want = c.blend(alone.gain, h);
      EXPECT_NEAR(pooled.gain, want, 1e-12 * std::fabs(want)) << int(c.mode) << " f" << feature;
    }
    EXPECT_EQ(par_best_split_pooled(features, context(c.mode, f.held, held)).feature, c.winner) << int(c.mode);
  }
  // Without held-out rows the geometric mean and the minimum leave nothing positive.
  for (const std::uint8_t mode : {1, 2})
    EXPECT_FALSE(par_best_split_pooled(features, context(mode, {}, {})).gain > 0.0) << int(mode);
}

// A rule's held-out gain read from histograms, built or derived as parent minus sibling, is the
// gain over the rows' list (up to rounding): thresholds below, inside and past the bins, either
// missing side, category sets with codes past the bins, and too few rows or too little hessian.
TEST(PooledSplitSearch, HeldOutGainFromHistogramsIsTheGainOverTheRows) {
  const Fixture f = make_fixture(false, 3000, 0.1);
  const BinnedData& b = f.d.binned;
  const std::vector<std::uint64_t> features{0, 1, 2, 3};
  const std::vector<std::uint32_t> slot_of{0, 1, 2, 3};
  // The held-out rows split by feature 1 into a built left child and a derived right one.
  std::vector<std::uint32_t> left, right;
  for (const std::uint32_t r : f.held) (b.bin_indices[b.n_rows + r] <= 6 ? left : right).push_back(r);
  HistogramPool pool = make_histogram_pool(4, 64);
  NodeHistograms parent = take_histograms(pool), built = take_histograms(pool), derived = take_histograms(pool),
                 fit = take_histograms(pool);
  build_node_histograms(b, f.d.grad, f.d.hess, f.held, features, parent);
  build_node_histograms(b, f.d.grad, f.d.hess, left, features, built);
  subtract_node_histograms(parent, built, derived);
  build_node_histograms(b, f.d.grad, f.d.hess, f.fit, features, fit);
  FeatureSearchParams fp;
  fp.lambda_reg = 0.5;
  fp.gain_penalty = 0.3;
  struct Rule {
    std::uint64_t feature;
    SplitKind kind;
    std::uint16_t bin;
    bool missing_left;
    std::vector<std::uint64_t> mask;
    double floor;
  };
  const Rule rules[] = {{0, SplitKind::threshold, 0, true, {}, 1e-10},
                        {0, SplitKind::threshold, 7, false, {}, 1e-10},
                        {3, SplitKind::threshold, 9, true, {}, 1e-10},
                        {1, SplitKind::threshold, 0xFFFE, false, {}, 1e-10},  // every present row left
                        {2, SplitKind::category_set, 0, true, {0b10110}, 1e-10},
                        {2, SplitKind::category_set, 0, false, {0b1001, ~std::uint64_t{0}}, 1e-10},
                        {2, SplitKind::category_set, 0, false, {}, 1e-10},
                        {0, SplitKind::threshold, 7, true, {}, 400.0}};  // a child below the floor
  const double inf = std::numeric_limits<double>::infinity();
  for (const auto& [rows, set] : {std::pair{&left, &built}, std::pair{&right, &derived}}) {
    const GradHessSum sums = sum_grad_hess(f.d.grad, f.d.hess, *rows);
    const double dispersion = gradient_dispersion(f.d.grad, *rows, sums.grad, sums.hess);
    for (const Rule& r : rules) {
      fp.min_child_hess = r.floor;
      SplitCandidate c;
      c.feature = static_cast<std::uint32_t>(r.feature);
      c.kind = r.kind;
      c.threshold_bin = r.bin;
      c.missing_goes_left = r.missing_left;
      c.cat_left_mask = r.mask;
      const double want = split_gain_on_rows(b, f.d.grad, f.d.hess, *rows, sums.grad, sums.hess, r.feature, r.bin,
                                             r.missing_left, r.kind == SplitKind::category_set, r.mask, 0.5, 0.0,
                                             r.floor, 0.3);
      for (const std::uint64_t n_rows : {rows->size(), std::size_t{1}}) {
        const PooledSearchContext ctx{slot_of, fit, b, fp, {}, HeldOutNode{set, n_rows, sums, dispersion}, 2};
        const double got = held_out_gain(c, static_cast<std::uint32_t>(r.feature), ctx);
        if (n_rows < 2 || want == -inf) {
          EXPECT_EQ(got, -inf) << r.feature << " " << n_rows;
        } else {
          EXPECT_NEAR(got, want, 1e-9 * std::fmax(1.0, std::fabs(want))) << r.feature << " bin " << r.bin;
        }
      }
    }
  }
}

// The root's split follows the held-out rows: when they agree with the fitting rows the strong
// feature wins, when they disagree the feature both lists support wins (unless the mode lets the
// fitting gain dominate); without any held-out support the root stays a leaf.
TEST(GrowArbitrated, HeldOutRowsThatDisagreeChangeTheSplits) {
  struct Case {
    const char* name;
    bool disagree;
    std::uint8_t mode;
    bool zero_held;           // held-out gradients all 0: no held-out gain anywhere
    std::uint32_t root;       // expected root feature; kLeafFeature: a leaf
  };
  const Case cases[] = {{"agree, minimum", false, 2, false, 0},     {"disagree, minimum", true, 2, false, 1},
                        {"disagree, geometric", true, 1, false, 1}, {"disagree, mean", true, 3, false, 0},
                        {"no support, geometric", false, 1, true, kLeafFeature},
                        {"no support, mean", false, 3, true, 0}};
  for (const Case& c : cases) {
    Fixture f = make_fixture(c.disagree);
    if (c.zero_held)
      for (const std::uint32_t r : f.held) f.d.grad[r] = 0.0;
    GrowParams p;
    p.max_depth = 3;
    p.arbitration_mode = c.mode;
    const DecisionTree t = grow(f, p);
    EXPECT_EQ(t.split_features[0], c.root) << c.name;
  }
}

// Every node holds the value -G / (lambda / sqrt(n) + (lambda + H)) of the fitting rows that
// reach it, their hessian sum and count; a split sends fitting rows both ways; leaf ids of the
// fitting and the held-out rows are where the binned walk ends; 1 and 8 threads grow the same
// tree; no L1 term applies.
TEST(GrowArbitrated, NodesHoldTheirFittingRowsAndLeafIdsMatchTheWalk) {
  struct Case {
    const char* name;
    std::uint8_t mode;
    double lambda, colsample, min_child_weight, l1;
    std::uint64_t depth;
  };
  const Case cases[] = {{"geometric", 1, 1.0, 1.0, 1.0, 0.0, 6},
                        {"minimum, column sample", 2, 1.0, 0.5, 1.0, 0.0, 5},
                        {"mean, lambda 0, l1 ignored", 3, 0.0, 1.0, 0.0, 3.0, 7},
                        {"minimum, heavy floor", 2, 2.0, 1.0, 40.0, 0.0, 8}};
  for (const Case& c : cases) {
    const Fixture f = make_fixture(false, 3000, 0.1);
    GrowParams p;
    p.arbitration_mode = c.mode;
    p.lambda_reg = c.lambda;
    p.colsample_bylevel = c.colsample;
    p.min_child_weight = c.min_child_weight;
    p.l1_reg = c.l1;
    p.max_depth = c.depth;
    p.seed = 9;
    const std::size_t n = f.d.binned.n_rows;
    std::vector<std::uint32_t> ids(n, 0xFFFFFFFEu);
    DecisionTree one, many;
    tbb::task_arena(1).execute([&] { one = grow(f, p); });
    tbb::task_arena(8).execute([&] { many = grow(f, p, ids); });
    ASSERT_TRUE(one == many) << c.name;
    ASSERT_GT(one.size(), 5u) << c.name;
    std::vector<double> g(one.size(), 0.0), h(one.size(), 0.0);
    std::vector<std::uint32_t> count(one.size(), 0);
    for (const std::uint32_t r : f.fit) {
      std::size_t node = 0;
      while (true) {
        g[node] += f.d.grad[r];
        h[node] += f.d.hess[r];
        ++count[node];
        if (one.split_features[node] == kLeafFeature) break;
        node = child_for(one, f.d.binned, node, r);
      }
    }
    for (std::size_t i = 0; i < one.size(); ++i) {
      EXPECT_EQ(one.node_count[i], count[i]) << c.name << " node " << i;
      // Children's sums come from the split search and by subtraction: equal up to rounding.
      EXPECT_NEAR(one.node_h_sum[i], h[i], 1e-9 * h[i]) << c.name << " node " << i;
      const double v = arbitrated_node_value(g[i], h[i], count[i], c.lambda);
      EXPECT_NEAR(one.values[i], v, 1e-9 * std::fabs(v)) << c.name << " node " << i;
      if (one.split_features[i] != kLeafFeature) {
        EXPECT_GT(count[one.left_children[i]], 0u) << c.name;
        EXPECT_GT(count[one.right_children[i]], 0u) << c.name;
      }
    }
    for (const auto* list : {&f.fit, &f.held})
      for (const std::uint32_t r : *list) ASSERT_EQ(ids[r], leaf_index_binned(one, f.d.binned, r)) << c.name;
  }
}

// A root without fitting rows under lambda 0 is a leaf of value 0 (not 0/0); depth 0 gives the
// root's value; a depth limit far beyond 64 reserves a bounded stack and grows the same tree as
// a limit the tree never reaches; no held-out rows or mode 0 grow the default tree without L1.
TEST(GrowArbitrated, EdgeCases) {
  const Fixture f = make_fixture(false);
  GrowParams p;
  p.arbitration_mode = 2;
  p.lambda_reg = 0.0;
  const GrowExtras extras{std::span<const std::uint32_t>(f.held), std::nullopt};
  const DecisionTree empty = grow_tree_by_policy(
      GrowPolicy::arbitrated, GrowRequest{f.d.binned, f.d.grad, f.d.hess, {}, f.d.mask, p, extras});
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty.values[0], 0.0);

  p.lambda_reg = 1.0;
  p.max_depth = 0;
  const DecisionTree stump = grow(f, p);
  ASSERT_EQ(stump.size(), 1u);
  const GradHessSum s = sum_grad_hess(f.d.grad, f.d.hess, f.fit);
  EXPECT_DOUBLE_EQ(stump.values[0], -s.grad / (1.0 / std::sqrt(static_cast<double>(f.fit.size())) + (1.0 + s.hess)));

  p.max_depth = 40;
  p.min_child_weight = 30.0;
  const DecisionTree bounded = grow(f, p);
  for (const std::uint64_t depth : {std::uint64_t{63}, std::uint64_t{64}, std::uint64_t{1000}}) {
    p.max_depth = depth;
    EXPECT_TRUE(grow(f, p) == bounded) << depth;
  }

  p.max_depth = 4;
  p.l1_reg = 2.0;
  GrowParams plain = p;
  plain.l1_reg = 0.0;
  const DecisionTree reference = grow_tree_depthwise(f.d.binned, f.d.grad, f.d.hess, f.fit, f.d.mask, plain);
  const GrowExtras none;
  EXPECT_TRUE(grow_tree_by_policy(GrowPolicy::arbitrated,
                                  GrowRequest{f.d.binned, f.d.grad, f.d.hess, f.fit, f.d.mask, p, none}) == reference);
  p.arbitration_mode = 0;
  EXPECT_TRUE(grow(f, p) == reference);
}

// The level-at-a-time expansion grows the node-by-node tree: the same nodes under the same ids
// (splits, values, lookup tables), the same leaf ids for the fitting and the held-out rows, the
// same leaves' rows in the scratch, at 1 and 8 threads and with a scratch reused from a tree
// grown before.
TEST(GrowArbitrated, LevelAtATimeGrowsTheNodeByNodeTree) {
  struct Case {
    const char* name;
    std::uint8_t mode;
    std::uint64_t depth;
    double lookup_smooth, min_child_weight;
    std::vector<std::int8_t> monotone;
    std::uint32_t held_every;  // every k-th row is held out
    int levels;
    bool has_lookups;  // the tree holds lookup tables
  };
  const Case cases[] = {
      {"minimum", 2, 6, 0.0, 1.0, {}, 2, 9, false},
      {"geometric, deep", 1, 12, 0.0, 0.0, {}, 3, 9, false},
      {"mean, few held-out rows", 3, 7, 0.0, 1.0, {}, 40, 9, false},
      {"lookup leaves", 2, 6, 2.0, 1.0, {}, 2, 60, true},
      {"monotone", 2, 6, 0.0, 1.0, {1, 0, 0, -1}, 2, 9, false},
      {"depth 1", 2, 1, 0.0, 1.0, {}, 2, 9, false},
  };
  for (const Case& c : cases) {
    Fixture f = make_fixture(false, 6000, 0.1, c.levels);
    f.fit.clear();
    f.held.clear();
    for (std::uint32_t r = 0; r < 6000; ++r) (r % c.held_every == 1 ? f.held : f.fit).push_back(r);
    GrowParams p;
    p.arbitration_mode = c.mode;
    p.max_depth = c.depth;
    p.cat_lookup_smooth = c.lookup_smooth;
    p.min_child_weight = c.min_child_weight;
    p.monotone_constraints = c.monotone;
    p.seed = 4;
    const GrowExtras extras{std::span<const std::uint32_t>(f.held), std::nullopt};
    struct Grown {
      DecisionTree tree;
      std::vector<std::uint32_t> ids;
      std::vector<LeafRowRange> leaves;
      std::vector<std::uint32_t> rows;
    };
    const auto run = [&](bool by_level, int threads) {
      Grown g;
      g.ids.assign(f.d.binned.n_rows, 0xFFFFFFFEu);
      GrowerScratch scratch;
      tbb::task_arena(threads).execute([&] {
        const GrowRequest in{f.d.binned, f.d.grad, f.d.hess, f.fit, f.d.mask, p, extras, g.ids, &scratch};
        if (by_level) {
          // A first tree over other rows leaves the scratch (and its pool) in use.
          GrowParams shallow = p;
          shallow.max_depth = 3;
          const std::span<const std::uint32_t> half(f.fit.data(), f.fit.size() / 2);
          grow_tree_depthwise_arbitrated(
              GrowRequest{f.d.binned, f.d.grad, f.d.hess, half, f.d.mask, shallow, extras, {}, &scratch});
          g.tree = grow_tree_depthwise_arbitrated(in);
        } else {
          g.tree = grow_tree_depthwise_arbitrated_node_by_node(in);
        }
      });
      g.leaves.assign(scratch.leaf_rows.begin(), scratch.leaf_rows.end());
      g.rows = scratch.rows;
      return g;
    };
    const Grown want = run(false, 1);
    ASSERT_GT(want.tree.size(), c.depth == 1 ? 2u : 10u) << c.name;
    const bool lookups = std::any_of(want.tree.cat_lookups.begin(), want.tree.cat_lookups.end(),
                                     [](const auto& l) { return l.has_value(); });
    EXPECT_EQ(lookups, c.has_lookups) << c.name;
    for (const int threads : {1, 8}) {
      const Grown got = run(true, threads);
      EXPECT_TRUE(got.tree == want.tree) << c.name << " " << threads << ": " << got.tree.size() << " nodes vs "
                                         << want.tree.size();
      EXPECT_EQ(got.ids, want.ids) << c.name << " " << threads;
      EXPECT_EQ(got.rows, want.rows) << c.name << " " << threads;
      ASSERT_EQ(got.leaves.size(), want.leaves.size()) << c.name << " " << threads;
      for (std::size_t i = 0; i < got.leaves.size(); ++i) {
        EXPECT_EQ(got.leaves[i].node, want.leaves[i].node) << c.name << " leaf " << i;
        EXPECT_EQ(got.leaves[i].start, want.leaves[i].start) << c.name << " leaf " << i;
        EXPECT_EQ(got.leaves[i].end, want.leaves[i].end) << c.name << " leaf " << i;
      }
    }
  }
}

}  // namespace
}  // namespace quorvel
