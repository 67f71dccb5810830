/*
 * Checks tree growing over binned feature data, from the split formulas and admission checks up to
 * whole trees grown under each policy. Expected results come from slow, plain twins (a recursive
 * grower, two-list partitions, histograms summed from rows) or from arithmetic written out beside
 * the assertion. Most tests make synthetic rows with make_data, grow or partition them in one way,
 * then require exact equality with a second way: another thread count, another expansion order or
 * another scratch. Exact comparison works because the synthetic gradients and hessians add up
 * without rounding. Toolkit tests must keep the order search, partition, child sums, child
 * histograms, since partitioning reorders the rows that later steps read.
 */
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <tuple>
#include <vector>

#include "platform/failure.h"

#include "test_data.h"
#include "tree/binning/binned_data.h"
#include "tree/binning/binning.h"
#include "tree/decision_tree.h"
#include "tree/histograms/grad_sums.h"
#include "tree/growers/grow_depthwise.h"
#include "tree/growers/grow_leafwise.h"
#include "tree/growers/grow_oblivious.h"
#include "tree/growers/grow_tree.h"
#include "tree/growers/node_toolkit.h"
#include "tree/histograms/histogram.h"
#include "tree/binning/saved_edge_binning.h"
#include "tree/splits/split_admission.h"
#include "tree/splits/split_gain.h"
#include "tree/splits/split_search.h"
#include "tree/walks/traversal.h"

namespace quorvel {
namespace {

using Data = testing::GrowData;
using testing::all_rows;

// Gradients and hessians are small dyadic numbers, so every sum is exact whatever the order
// of additions: histograms derived by subtraction equal histograms summed from rows.
Data make_data(std::size_t n, std::size_t n_features, double missing_rate, std::uint64_t seed,
               std::vector<bool> cat = {}) {
  // The raw matrix lives only inside this function. Its values decide the signal below, while the
  // growers see just the bins built from it.
  auto x = testing::random_matrix(n, n_features, seed, missing_rate, -10.0, 10.0, cat, 10);
  Data d;
  d.binned = build_binned_data(x.values.data(), n, n_features, 24, cat, 0);
  std::mt19937_64 rng(seed + 1);
  d.grad.resize(n);
  d.hess.resize(n);
  for (std::size_t r = 0; r < n; ++r) {
    double signal = 0.0;
    // Feature 0 carries the strongest signal, a jump of 24 units at 2.0, and feature 1 adds 12
    // units below -3.0. A missing value adds nothing, and features from 2 on never enter the
    // gradient, so they are noise to the growers.
    if (!std::isnan(x.at(r, 0))) signal += x.at(r, 0) > 2.0 ? 16.0 : -8.0;
    if (n_features > 1 && !std::isnan(x.at(r, 1))) signal += x.at(r, 1) < -3.0 ? 12.0 : 0.0;
    // The remainder is cast to int before 16 is taken off; in unsigned arithmetic a small draw
    // would wrap around. Signal plus noise is a whole number from -24 to 44, so gradients are
    // multiples of 1/64 between -0.375 and 0.6875.
    d.grad[r] = (signal + static_cast<double>(static_cast<int>(rng() % 33) - 16)) / 64.0;
    // Gives 0.25, 0.5, 0.75 or 1.0, so no row has a zero hessian. This draw must stay after the
    // gradient's draw, because both consume the same generator and a swap changes every tree grown
    // from the data.
    d.hess[r] = static_cast<double>(1 + rng() % 4) / 4.0;
  }
  // The byte 1 allows a feature; tests that mask features overwrite single entries.
  d.mask.assign(n_features, 1);
  return d;
}

// Starts from 1, so a scratch buffer sized with it is never empty, even when there are no features
// or no bins.
std::uint64_t max_bins(const BinnedData& b) {
  std::uint64_t m = 1;
  for (std::uint64_t f = 0; f < b.n_features; ++f) m = std::max(m, feature_bin_count(b, f));
  return m;
}

// Naive twin: recursive, searches every node from its rows, copies rows into the children.
class ReferenceGrower {
 public:
  // Keeps references to the data and the parameters, so both must outlive the grower. The allowed
  // list is in ascending feature order, and the scratch is as wide as the widest feature because
  // one pair of buffers serves every feature in turn.
  ReferenceGrower(const Data& d, const DepthwiseParams& p) : d_(d), p_(p) {
    for (std::uint64_t f = 0; f < d.binned.n_features; ++f)
      if (d.mask[f] == 1) allowed_.push_back(f);
    scratch_g_.assign(max_bins(d.binned), 0.0);
    scratch_h_.assign(max_bins(d.binned), 0.0);
  }
  // Pushes the root as a leaf first, because node() writes into an entry that already exists and
  // turns it into a split only when one is accepted. The node arrays are moved out at the end and
  // made anew by the next call.
  DecisionTree grow(const std::vector<std::uint32_t>& rows) {
    nodes_ = tree_nodes_with_capacity(4);
    push_leaf_node(nodes_);
    const GradHessSum s = sum_grad_hess(d_.grad, d_.hess, rows);
    // Read once from the whole sample and passed unchanged to the search of every node, not
    // measured again from a node's own rows.
    columns_ = column_spreads(d_.binned, allowed_, d_.grad, d_.hess, rows);  // the tree's reading
    node(0, rows, 0, s.grad, s.hess);
    return into_decision_tree(std::move(nodes_));
  }

 private:
  // Fills in the node as a leaf before any stop test, so every early return leaves a finished leaf
  // behind. Both children get their ids before either is grown, and the left subtree is complete
  // before the right one starts.
  void node(std::size_t id, const std::vector<std::uint32_t>& rows, std::uint64_t depth, double g, double h) {
    const double v = leaf_value(g, h, rows.size(), p_.lambda_reg, p_.l1_reg);
    nodes_.values[id] = v;
    nodes_.node_h_sum[id] = h;
    nodes_.node_count[id] = static_cast<std::uint32_t>(rows.size());
    // fmax returns the other argument when one is NaN, so a NaN, zero or negative floor becomes
    // 1e-10 instead of switching the hessian test off.
    const double floor = std::fmax(p_.min_child_weight, 1e-10);
    // A NaN hessian sum compares false with the floor and does not stop the node here, which
    // agrees with the toolkit's own stop rules tested further down.
    if (rows.size() < 2 || depth >= p_.max_depth || h < floor) return;
    NodeSearchParams sp;
    sp.feature.grad_sum = g;
    sp.feature.hess_sum = h;
    sp.feature.lambda_reg = p_.lambda_reg;
    sp.feature.l1_reg = p_.l1_reg;
    sp.feature.gamma = p_.gamma;
    sp.feature.min_child_hess = floor;
    sp.feature.cat_min_hess = category_hess_floor(kCatMinRows, h, rows.size());
    sp.feature.cat_rule.columns = columns_;
    // Nodes of equal depth share one search seed: with seed 42, both children of the root search
    // with 43.
    sp.feature.node_seed = p_.seed + depth;
    sp.monotone = p_.monotone_constraints;
    // The scratch buffers are shared by the whole recursion. That works because the search has
    // finished with them before node() calls itself.
    SplitCandidate best = find_best_split_rows(d_.binned, d_.grad, d_.hess, rows, allowed_, sp, scratch_g_, scratch_h_);
    // Turns away infinite and NaN gains as well as zero, so a node splits only on a real
    // improvement.
    if (!(std::isfinite(best.gain) && best.gain > 0.0)) return;
    std::vector<std::uint32_t> left, right;
    for (std::uint32_t r : rows) (split_goes_left(best, d_.binned, r) ? left : right).push_back(r);
    // Must come before apply_split_candidate: once that has run, the node has children in the tree
    // and can no longer stay a leaf.
    if (left.empty() || right.empty()) return;
    const GradHessSum ls = sum_grad_hess(d_.grad, d_.hess, left);
    // The candidate is moved away here, so routing rows with it has to be finished first. The
    // node's own value v goes along with the split.
    const auto [l, r] = apply_split_candidate(nodes_, id, std::move(best), v);
    node(l, left, depth + 1, ls.grad, ls.hess);
    // The right child's sums are the parent's minus the left's, not a fresh sum. With the exact
    // gradients of make_data both ways give the same bits, so the equality tests can be strict.
    node(r, right, depth + 1, g - ls.grad, h - ls.hess);
  }

  const Data& d_;
  const DepthwiseParams& p_;
  std::vector<std::uint64_t> allowed_;
  std::vector<double> scratch_g_, scratch_h_;
  std::vector<LevelSpread> columns_;
  TreeNodes nodes_;
};

// Grows each case five times: with the naive twin, on one thread, on eight threads, level by level
// with leaf ids, and node by node with leaf ids. All trees must be equal, so neither the thread
// count nor the expansion order may change a single value.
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
    int hess_kind = 0;  // 0 quarters, 1 all 1.0, 2 all 1.0 but some rows past the first 65536
  };
  // The cases vary what could send a grower down another route: missing values, categories, depth,
  // the hessian floor, row-major bins and unit hessians. In the last one every seventh row from
  // 65536 on has hessian 0.25, which makes 638 of the 70000 rows, so a look at the first rows
  // alone would take all hessians for 1.
  const Case cases[] = {
      {"dense", 3000, 5, 0.0, {}, 4, 1.0, 1.0, 0.0, 0},
      {"missing values", 3000, 5, 0.3, {}, 5, 1.0, 0.5, 0.0, 1},
      {"mostly missing (sparse index)", 4000, 4, 0.8, {}, 3, 0.5, 1.0, 0.0, 0},
      {"categorical", 2500, 4, 0.1, {false, false, true, true}, 4, 1.0, 1.0, 0.25, 2},
      {"deep, tiny floor", 800, 3, 0.05, {}, 12, 0.0, 0.0, 0.0, 1},
      {"large floor", 2000, 3, 0.0, {}, 6, 1.0, 150.0, 0.0, 0},
      {"row-major copy, chunked", 40000, 16, 0.0, {}, 5, 1.0, 1.0, 0.0, 1, true},
      {"row-major copy with missing values", 5000, 6, 0.3, {false, true}, 5, 1.0, 1.0, 0.0, 2, true},
      {"row-major copy, unit hessians", 40000, 16, 0.1, {}, 5, 1.0, 1.0, 0.0, 1, true, 1},
      {"row-major copy, a few hessians not 1", 70000, 6, 0.1, {}, 5, 1.0, 1.0, 0.0, 0, true, 2},
  };
  for (const Case& c : cases) {
    Data d = make_data(c.n, c.n_features, c.missing, 17, c.cat);
    // Has to follow make_data, because it adds the row-major copy to bins that already exist.
    if (c.row_major) ensure_row_major_bins(d.binned);
    if (c.hess_kind > 0) std::fill(d.hess.begin(), d.hess.end(), 1.0);
    if (c.hess_kind == 2)
      for (std::size_t r = 65536; r < c.n; r += 7) d.hess[r] = 0.25;
    std::vector<std::uint32_t> rows;
    std::mt19937_64 rng(5);
    if (c.rows_kind == 0) rows = all_rows(c.n);
    // Keeps about two rows in three, in ascending order and without repeats.
    if (c.rows_kind == 1)
      for (std::uint32_t r = 0; r < c.n; ++r)
        if (rng() % 3 != 0) rows.push_back(r);
    // Draws as many rows as the data has, with replacement, so the list is out of order and holds
    // repeats; a repeated row counts once for each time it is listed.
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
    // The arena caps how many threads the grower may use, so one pass runs without parallel work
    // and the next with up to eight threads.
    tbb::task_arena(1).execute([&] { one = grow_tree_depthwise(d.binned, d.grad, d.hess, rows, d.mask, p); });
    tbb::task_arena(8).execute([&] { many = grow_tree_depthwise(d.binned, d.grad, d.hess, rows, d.mask, p); });
    // Guards the comparisons below: two bare leaves could be equal without any split having been
    // tested.
    EXPECT_GT(want.size(), 1u) << c.name;
    EXPECT_TRUE(one == want) << c.name << ": " << one.size() << " nodes vs " << want.size();
    EXPECT_TRUE(many == one) << c.name;
    // The level-at-a-time expansion and the node-by-node one agree on the tree and on where
    // every sampled row ends (rows outside the sample keep their entry).
    std::vector<std::uint32_t> ids_level(c.n, 7777), ids_node(c.n, 7777);
    const DecisionTree by_level = grow_tree_depthwise(d.binned, d.grad, d.hess, rows, d.mask, p, {}, ids_level);
    const DecisionTree by_node =
        grow_tree_depthwise_node_by_node(d.binned, d.grad, d.hess, rows, d.mask, p, {}, ids_node);
    EXPECT_TRUE(by_node == want) << c.name;
    EXPECT_TRUE(by_level == want) << c.name;
    // Compares the untouched entries too, so a grower that writes an id for a row outside the
    // sample shows up unless both do the same.
    EXPECT_EQ(ids_level, ids_node) << c.name;
    // Each sampled row must end in a leaf. The filler 7777 cannot pass for a node id: the deep
    // case has at most 800 rows and both sides of a split hold rows, so it has at most 1599 nodes,
    // and the other cases are at most 6 deep.
    for (std::uint32_t r : rows) EXPECT_EQ(by_level.split_features[ids_level[r]], kLeafFeature) << c.name;
    EXPECT_EQ(one.ramp_k, 1u);
    EXPECT_TRUE(one.ramp_slopes.empty());
  }
}

// Walks through the reasons a tree stays a single leaf: no rows, one row, depth limit 0, no
// allowed feature, and a hessian floor the root cannot reach. The parameters are changed step by
// step, so the order of the blocks matters.
TEST(GrowDepthwise, SingleLeafCases) {
  const Data d = make_data(200, 3, 0.0, 3);
  DepthwiseParams p;
  const auto leaf_only = [&](const DecisionTree& t) { return t.size() == 1 && t.split_features[0] == kLeafFeature; };
  const DecisionTree empty = grow_tree_depthwise(d.binned, d.grad, d.hess, std::vector<std::uint32_t>{}, d.mask, p);
  ASSERT_TRUE(leaf_only(empty));
  EXPECT_EQ(empty.values[0], 0.0);
  // EXPECT_EQ takes 0.0 and -0.0 as equal, so the sign bit is checked apart: the value of an empty
  // root is negative zero.
  EXPECT_TRUE(std::signbit(empty.values[0]));
  EXPECT_EQ(empty.node_count[0], 0u);
  const DecisionTree one = grow_tree_depthwise(d.binned, d.grad, d.hess, std::vector<std::uint32_t>{7}, d.mask, p);
  ASSERT_TRUE(leaf_only(one));
  // A single row is too few to split, yet its leaf still gets the regularised value of that row
  // and not zero.
  EXPECT_EQ(one.values[0], leaf_value(d.grad[7], d.hess[7], 1, p.lambda_reg, 0.0));
  p.max_depth = 0;
  EXPECT_TRUE(leaf_only(grow_tree_depthwise(d.binned, d.grad, d.hess, all_rows(200), d.mask, p)));
  // Puts the depth back, so that the mask alone is what stops the next two trees.
  p.max_depth = 6;
  std::vector<std::uint8_t> none(3, 0);
  EXPECT_TRUE(leaf_only(grow_tree_depthwise(d.binned, d.grad, d.hess, all_rows(200), none, p)));
  std::vector<std::uint8_t> twos(3, 2);  // only the byte 1 allows a feature
  EXPECT_TRUE(leaf_only(grow_tree_depthwise(d.binned, d.grad, d.hess, all_rows(200), twos, p)));
  // A hessian floor above the root's hessian sum.
  p.min_child_weight = 1e9;
  // No hessian is above 1.0, so 200 rows sum to at most 200, far below the floor of 1e9.
  EXPECT_TRUE(leaf_only(grow_tree_depthwise(d.binned, d.grad, d.hess, all_rows(200), d.mask, p)));
}

// A floor that is zero, negative or NaN has to act like 1e-10, so the tree grown with that value
// is the reference for all three.
TEST(GrowDepthwise, NonPositiveOrNaNFloorBehavesAsTiny) {
  const Data d = make_data(300, 3, 0.1, 9);
  DepthwiseParams p;
  p.max_depth = 8;
  p.min_child_weight = 1e-10;
  const DecisionTree tiny = grow_tree_depthwise(d.binned, d.grad, d.hess, all_rows(300), d.mask, p);
  // NaN is the case to watch: a plain std::max could return it, depending on the argument order,
  // and comparisons with it would then never stop a node.
  for (double w : {0.0, -5.0, std::numeric_limits<double>::quiet_NaN()}) {
    p.min_child_weight = w;
    EXPECT_TRUE(grow_tree_depthwise(d.binned, d.grad, d.hess, all_rows(300), d.mask, p) == tiny) << w;
  }
}

// The reservation is 2^(depth + 1) nodes, the size of a full tree, capped at 65536: depth 5 gives
// 64, depth 14 gives 32768, and depth 15 reaches the cap.
TEST(GrowDepthwise, NodeReservationSaturatesAndCaps) {
  // Depths 62 to 64 surround the point where a 64-bit shift would run out of range, and at the
  // largest depth adding 1 would wrap to 0. All of them must give the cap.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 2}, {5, 64}, {14, 32768}, {15, 65536}, {62, 65536}, {63, 65536}, {64, 65536},
      {1000, 65536}, {std::numeric_limits<std::uint64_t>::max(), 65536}};
  for (auto [depth, nodes] : cases) EXPECT_EQ(depthwise_node_reservation(depth), nodes) << depth;
  // A depth limit far beyond what the data can use grows the same tree as a merely large one.
  const Data d = make_data(400, 3, 0.0, 2);
  DepthwiseParams p;
  // With no real floor on the hessian, the data and not the weight limit ends the growth, so the
  // two huge depth limits can be compared.
  p.min_child_weight = 0.0;
  p.max_depth = 64;
  const DecisionTree deep = grow_tree_depthwise(d.binned, d.grad, d.hess, all_rows(400), d.mask, p);
  p.max_depth = std::numeric_limits<std::uint64_t>::max();
  EXPECT_TRUE(grow_tree_depthwise(d.binned, d.grad, d.hess, all_rows(400), d.mask, p) == deep);
}

// An anchor forces the feature of the root split only. It has no effect when that feature is
// masked out or does not exist.
TEST(GrowDepthwise, AnchorRestrictsTheRootOnly) {
  const Data d = make_data(1500, 4, 0.0, 6);
  DepthwiseParams p;
  p.max_depth = 3;
  const DecisionTree free_tree = grow_tree_depthwise(d.binned, d.grad, d.hess, all_rows(1500), d.mask, p);
  ASSERT_EQ(free_tree.split_features[0], 0u);  // feature 0 carries the strongest signal
  p.anchor_root = true;
  // Feature 3 is pure noise in this data, so the root would not choose it freely and the change of
  // root feature must come from the anchor.
  p.anchor_feature = 3;
  const DecisionTree anchored = grow_tree_depthwise(d.binned, d.grad, d.hess, all_rows(1500), d.mask, p);
  EXPECT_EQ(anchored.split_features[0], 3u);
  EXPECT_NE(anchored.split_features[1], 3u);  // below the root every feature competes again
  // Ignored when the anchor is masked out or beyond the features.
  std::vector<std::uint8_t> mask = d.mask;
  mask[3] = 0;
  // Differs from p only in the anchor switch and is used with the same mask, so equal trees show
  // that a masked anchor does nothing.
  DepthwiseParams no_anchor = p;
  no_anchor.anchor_root = false;
  EXPECT_TRUE(grow_tree_depthwise(d.binned, d.grad, d.hess, all_rows(1500), mask, p) ==
              grow_tree_depthwise(d.binned, d.grad, d.hess, all_rows(1500), mask, no_anchor));
  // Valid features are 0 to 3, so 4 is the first index past the end.
  p.anchor_feature = 4;
  EXPECT_TRUE(grow_tree_depthwise(d.binned, d.grad, d.hess, all_rows(1500), d.mask, p) == free_tree);
}

// With a fraction below 1, each node searches a random subset of the features drawn from the seed.
// A NaN fraction means no sampling and must give the full tree.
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
    // Sample sizes round down but never below one: 0.3 of 5 features is 1.5, hence one feature,
    // and zero or negative fractions also give one.
    p.colsample_bylevel = frac;
    std::vector<std::uint32_t> roots;
    for (std::uint64_t seed = 0; seed < 12; ++seed) {
      p.seed = seed;
      const DecisionTree a = grow_tree_depthwise(d.binned, d.grad, d.hess, all_rows(1500), d.mask, p);
      EXPECT_TRUE(a == grow_tree_depthwise(d.binned, d.grad, d.hess, all_rows(1500), d.mask, p));
      // Needed before the root's feature is recorded, since a bare leaf would store the leaf
      // marker and count as one more distinct feature.
      ASSERT_GT(a.size(), 1u);
      roots.push_back(a.split_features[0]);
    }
    // std::unique only merges equal neighbours, so the list is sorted before the distinct features
    // are counted.
    std::sort(roots.begin(), roots.end());
    EXPECT_GT(std::unique(roots.begin(), roots.end()) - roots.begin(), 1) << frac;
  }
}

// Splits chosen on the fitting rows must also pay off on held-out rows. The same fit is run with
// held-out rows that have no signal, with too few of them, and with ones that share the signal.
TEST(GrowDepthwise, HeldOutRowsVetoSplitsThatDoNotGeneralise) {
  // Rows 0..999 fit the tree; rows 1000..1999 are held out and carry no signal at all.
  Data d = make_data(2000, 2, 0.0, 12);
  // Keeps the true gradients so the last check can restore the signal in the held-out half.
  const std::vector<double> real = d.grad;
  // Only gradients change. Bins and hessians stay as they were, so any difference between the
  // trees comes from the held-out signal.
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
  // Shows that the fitting rows alone do lead to splits, so the single leaf below is the work of
  // the held-out check.
  ASSERT_GT(grow_tree_depthwise(d.binned, d.grad, d.hess, fit, d.mask, p).size(), 1u);
  DepthwiseExtras extras;
  extras.held_out_rows = held;
  EXPECT_EQ(grow_tree_depthwise(d.binned, d.grad, d.hess, fit, d.mask, p, extras).size(), 1u);
  // Fewer than 8 held-out rows: the check is skipped.
  const std::vector<std::uint32_t> few(held.begin(), held.begin() + 7);
  // Seven rows is the largest count that still skips the check, and the tree must then match one
  // grown with no held-out rows at all.
  extras.held_out_rows = few;
  EXPECT_TRUE(grow_tree_depthwise(d.binned, d.grad, d.hess, fit, d.mask, p, extras) ==
              grow_tree_depthwise(d.binned, d.grad, d.hess, fit, d.mask, p));
  // Held-out rows that carry the same signal let the tree grow.
  d.grad = real;
  extras.held_out_rows = held;
  EXPECT_GT(grow_tree_depthwise(d.binned, d.grad, d.hess, fit, d.mask, p, extras).size(), 1u);
}

// Each admission check is switched on alone, then all together. The checks must not depend on the
// thread count, and they may prune the plain tree but not make it larger.
TEST(GrowDepthwise, AdmissionChecksGrowTheSameTreeOnAnyThreadCount) {
  Data base = make_data(3000, 4, 0.1, 33);
  DepthwiseParams plain;
  plain.max_depth = 5;
  const DecisionTree plain_tree = grow_tree_depthwise(base.binned, base.grad, base.hess, all_rows(3000), base.mask, plain);
  struct Case {
    const char* name;
    bool adaptive;
    double pessimism, signal_gate, leaf_var_shrink;
  };
  // Each case turns on one check, and the last turns on all four with smaller strengths for
  // pessimism, gate and shrink, so that the root split still gets through.
  for (const Case& c : {Case{"adaptive", true, 0, 0, 0}, Case{"pessimism", false, 0.2, 0, 0},
                        Case{"signal gate", false, 0, 1.0, 0}, Case{"variance shrink", false, 0, 0, 1.0},
                        Case{"all", true, 0.1, 0.5, 0.5}}) {
    // Pessimism and the signal gate are settings of the binned data, while the other two belong to
    // the parameters. The data is therefore copied for every case, or one case's settings would
    // leak into the next.
    Data d = base;
    d.binned.split_pessimism = c.pessimism;
    d.binned.signal_gate = c.signal_gate;
    DepthwiseParams p = plain;
    p.adaptive = c.adaptive;
    p.leaf_var_shrink = c.leaf_var_shrink;
    DecisionTree one, many;
    tbb::task_arena(1).execute([&] { one = grow_tree_depthwise(d.binned, d.grad, d.hess, all_rows(3000), d.mask, p); });
    tbb::task_arena(8).execute([&] { many = grow_tree_depthwise(d.binned, d.grad, d.hess, all_rows(3000), d.mask, p); });
    EXPECT_TRUE(one == many) << c.name;
    ASSERT_GT(one.size(), 1u) << c.name;
    EXPECT_EQ(one.split_features[0], plain_tree.split_features[0]) << c.name;  // the strong root split survives
    EXPECT_LE(one.size(), plain_tree.size()) << c.name;
  }
}

// Bundles the arguments most toolkit tests share. The empty braces leave out the leaf id list, so
// no ids are asked for, and the rows go in as a view whose list must stay alive while the request
// is used.
GrowRequest request_for(const Data& d, std::span<const std::uint32_t> rows, const GrowParams& p, const GrowExtras& e,
                        GrowerScratch* scratch = nullptr) {
  return GrowRequest{d.binned, d.grad, d.hess, rows, d.mask, p, e, {}, scratch};
}

// A sample of every row handed to the grower in its scratch's own list (the boosting loop does so
// rather than copy it) grows the tree a copied list grows, leaves the same leaf lists and leaf
// ids, and is partitioned where it lies.
TEST(NodeToolkit, RowsHandedOverInTheScratchListGrowTheSameTree) {
  const Data d = make_data(3000, 4, 0.05, 21);
  GrowParams p;
  p.max_depth = 5;
  // Limits only the leafwise tree; the depthwise grower does not read it.
  p.max_leaves = 12;
  for (const GrowPolicy policy : {GrowPolicy::depthwise, GrowPolicy::leafwise}) {
    const std::vector<std::uint32_t> rows = all_rows(3000);
    GrowerScratch copied, handed;
    std::vector<std::uint32_t> copied_ids(3000, 7), handed_ids(3000, 7);
    const DecisionTree want = grow_tree_by_policy(
        policy, GrowRequest{d.binned, d.grad, d.hess, rows, d.mask, p, {}, copied_ids, &copied});
    // The list is filled before the request is built, because the request then points into the
    // scratch's own rows.
    handed.rows = rows;
    // Remembers where the list is stored, so that a copy or reallocation during growth can be
    // noticed afterwards.
    const std::uint32_t* list = handed.rows.data();
    const DecisionTree got = grow_tree_by_policy(
        policy, GrowRequest{d.binned, d.grad, d.hess, handed.rows, d.mask, p, {}, handed_ids, &handed});
    EXPECT_TRUE(got == want);
    EXPECT_EQ(handed.rows.data(), list);
    // Growth reorders the list, so equal contents mean that both runs partitioned the rows in the
    // same way, not merely that they hold the same rows.
    EXPECT_EQ(handed.rows, copied.rows);
    EXPECT_EQ(handed_ids, copied_ids);
    ASSERT_EQ(handed.leaf_rows.size(), copied.leaf_rows.size());
    for (std::size_t i = 0; i < handed.leaf_rows.size(); ++i) {
      EXPECT_EQ(handed.leaf_rows[i].node, copied.leaf_rows[i].node);
      EXPECT_EQ(handed.leaf_rows[i].start, copied.leaf_rows[i].start);
      EXPECT_EQ(handed.leaf_rows[i].end, copied.leaf_rows[i].end);
    }
  }
}

// Checks can_split on hand-made nodes: at least two rows, a depth below the limit, and a hessian
// sum not below the floor. No tree is started, since the answer needs only the node and the
// parameters.
TEST(NodeToolkit, StopRules) {
  const Data d = make_data(100, 2, 0.0, 5);
  const std::vector<std::uint32_t> rows = all_rows(100);
  GrowParams p;
  p.max_depth = 3;
  p.min_child_weight = 2.0;
  const GrowExtras extras;
  const NodeToolkit kit(request_for(d, rows, p, extras));
  struct Case {
    const char* name;
    std::uint64_t n, depth;
    double hess;
    bool can_split;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Both limits are tested at their edges. Depth 2 splits and depth 3 does not under a limit of 3,
  // while a hessian sum of 2.0 meets a floor of 2.0 exactly and still splits.
  for (const Case& c : {Case{"splittable", 10, 2, 5.0, true}, Case{"one row", 1, 0, 5.0, false},
                        Case{"no rows", 0, 0, 5.0, false}, Case{"at the depth limit", 10, 3, 5.0, false},
                        Case{"below the floor", 10, 0, 1.5, false}, Case{"at the floor", 10, 0, 2.0, true},
                        Case{"NaN hessian sum", 10, 0, nan, true}}) {
    GrowNode node;
    // The range starts at 5 so that a row count taken from the end alone would be wrong: the
    // one-row case is rows 5 to 6.
    node.rows = {5, 5 + c.n};
    node.depth = c.depth;
    node.sums = {0.25, c.hess};
    EXPECT_EQ(kit.can_split(node), c.can_split) << c.name;
  }
}

// Checks the size of a feature sample and then the draws: repeatable for a seed, free of
// duplicates, limited to allowed features, and varied across seeds.
TEST(NodeToolkit, FeatureSamples) {
  Data d = make_data(100, 6, 0.0, 5);
  d.mask[2] = 0;  // five allowed features
  const std::vector<std::uint32_t> rows = all_rows(100);
  const GrowExtras extras;
  struct Case {
    double fraction;
    std::uint64_t size;
  };
  // Size 0 stands for no sampling, which is what 1.0, anything above it, and NaN give. Otherwise
  // the fraction of the five allowed features is rounded down and raised to at least 1: 0.5 gives
  // 2, 0.99 gives 4, and 0.01 gives 1.
  for (const Case& c : {Case{1.0, 0}, Case{2.0, 0}, Case{std::numeric_limits<double>::quiet_NaN(), 0}, Case{0.5, 2},
                        Case{0.99, 4}, Case{0.01, 1}, Case{0.0, 1}, Case{-3.0, 1}}) {
    GrowParams p;
    p.colsample_bylevel = c.fraction;
    EXPECT_EQ(NodeToolkit(request_for(d, rows, p, extras)).sample_size(), c.size) << c.fraction;
  }
  const GrowParams p;
  const NodeToolkit kit(request_for(d, rows, p, extras));
  std::vector<std::uint64_t> buffer, again;
  std::vector<std::vector<std::uint64_t>> seen;
  for (std::uint64_t seed = 0; seed < 10; ++seed) {
    const auto sample = kit.sample_features(seed, 3, buffer);
    // Copied out before the buffer is passed in again for the next seed.
    std::vector<std::uint64_t> got(sample.begin(), sample.end());
    // Uses a second buffer, so the repeat cannot match merely by reading what the first draw left
    // behind.
    const auto twice = kit.sample_features(seed, 3, again);
    EXPECT_TRUE(std::equal(twice.begin(), twice.end(), got.begin(), got.end())) << seed;
    ASSERT_EQ(got.size(), 3u);
    std::vector<std::uint64_t> sorted = got;
    std::sort(sorted.begin(), sorted.end());
    // After sorting, duplicates would be neighbours, and std::unique would return an earlier end.
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end()) << seed;
    for (std::uint64_t f : got) EXPECT_TRUE(f < 6 && f != 2) << seed;
    seen.push_back(got);
  }
  std::sort(seen.begin(), seen.end());
  // Samples are compared as drawn, so two orders of the same three features count as different.
  // More than three distinct ones among ten seeds shows that the seed matters.
  EXPECT_GT(std::unique(seen.begin(), seen.end()) - seen.begin(), 3);
  // One allowed feature: it is the sample, whatever k.
  Data one = d;
  one.mask.assign(6, 0);
  one.mask[4] = 1;
  const NodeToolkit single(request_for(one, rows, p, extras));
  const auto s = single.sample_features(7, 3, buffer);
  EXPECT_EQ(std::vector<std::uint64_t>(s.begin(), s.end()), std::vector<std::uint64_t>{4});
}

// With a parent set at hand, only one child is summed from its rows, the smaller one where
// possible, and the other is the parent minus that child. The test checks the plan for each case
// and then compares the results with sets summed directly.
TEST(NodeToolkit, ChildHistogramsBuildOneChildAndDeriveItsSibling) {
  using Make = ChildHistogramJob::Make;
  const Data d = make_data(600, 3, 0.2, 31, {false, false, true});
  const std::vector<std::uint32_t> rows = all_rows(600);
  struct Case {
    const char* name;
    std::uint64_t mid;
    bool want_left, want_right, parent;
    Make left, right;
  };
  // Each case cuts 600 rows at mid. With mid 599 and only the left wanted, it is cheaper to sum
  // the single right row, derive the left from it and drop the right set. At 300 the sides tie, so
  // the wanted child is built directly and nothing is made for the other.
  const Case cases[] = {
      {"both, left smaller", 200, true, true, true, Make::build, Make::derive},
      {"both, right smaller", 400, true, true, true, Make::derive, Make::build},
      {"both, a tie builds the left", 300, true, true, true, Make::build, Make::derive},
      {"left only, right smaller", 599, true, false, true, Make::derive, Make::build_then_drop},
      {"left only, right not smaller", 300, true, false, true, Make::build, Make::none},
      {"right only, left smaller", 1, false, true, true, Make::build_then_drop, Make::derive},
      {"right only, left not smaller", 300, false, true, true, Make::none, Make::build},
      {"neither", 300, false, false, true, Make::none, Make::none},
      {"no parent histograms", 200, true, true, false, Make::build, Make::build},
  };
  const GrowParams p;
  const GrowExtras extras;
  // A parent its caller drops after the job (spent) lends its set to the derived child.
  for (const auto& [c, spent] : [&] {
         // Runs every case twice, once with the parent kept and once with it given up. The list is
         // built in place so that one loop covers both.
         std::vector<std::pair<Case, bool>> runs;
         for (const Case& c : cases) runs.insert(runs.end(), {{c, false}, {c, true}});
         return runs;
       }()) {
    // A fresh scratch for each run means its pool holds only the sets this run gave back, which
    // the count of free sets below relies on.
    GrowerScratch scratch;
    NodeToolkit kit(request_for(d, rows, p, extras, &scratch));
    GrowNode root = kit.start_tree(8, c.parent);
    ASSERT_EQ(root.histograms.has_value(), c.parent);
    // Remembers the parent's storage to show later that the derived child took it over instead of
    // using another set.
    const double* parent_grad = c.parent ? root.histograms->grad.data() : nullptr;
    // Chooses how each child is made and touches no histogram yet; the work happens in
    // child_histograms. The rows are not partitioned either, since any cut of the list serves as
    // two children.
    ChildHistogramJob job = NodeToolkit::child_histogram_job(root, c.mid, c.want_left, c.want_right);
    // Tells the job that the parent is not needed afterwards. The derived child can then subtract
    // inside the parent's own buffers, which leaves the root without a set.
    if (spent) job.spent_parent = &root.histograms;
    kit.child_histograms(job);
    // Falls back to the right child when nothing is derived, so it is read only when lent is true.
    const auto& derived = c.left == Make::derive ? job.left : job.right;
    const bool lent = spent && (c.left == Make::derive || c.right == Make::derive);
    // The parent loses its set only when it was offered and a child was derived from it. If both
    // children are built or neither is made, it keeps the set even when marked as spent.
    EXPECT_EQ(root.histograms.has_value(), c.parent && !lent) << c.name;
    if (lent) {
      EXPECT_EQ(derived->grad.data(), parent_grad) << c.name;
    }
    EXPECT_EQ(job.make_left, c.left) << c.name;
    EXPECT_EQ(job.make_right, c.right) << c.name;
    // A set built only to derive its sibling goes back to the pool.
    const std::size_t dropped = (c.left == Make::build_then_drop) + (c.right == Make::build_then_drop);
    EXPECT_EQ(scratch.pool.free.size(), dropped) << c.name;
    // Sums are exact (dyadic data), so derived sets equal sets summed from the child's rows.
    for (const auto& [got, range, wanted] : {std::tuple{&job.left, RowRange{0, c.mid}, c.want_left},
                                             std::tuple{&job.right, RowRange{c.mid, 600}, c.want_right}}) {
      ASSERT_EQ(got->has_value(), wanted) << c.name;
      if (!wanted) continue;
      NodeHistograms want = take_histograms(scratch.pool);
      build_node_histograms(d.binned, d.grad, d.hess, kit.rows(range), kit.histogram_features(), want);
      for (std::size_t j = 0; j < kit.histogram_features().size(); ++j) {
        // Only the bins this feature really has are compared; a slot can be wider than that.
        const std::size_t nb = feature_bin_count(d.binned, kit.histogram_features()[j]);
        const auto g = (*got)->grad_slot(j), h = (*got)->hess_slot(j);
        EXPECT_TRUE(std::equal(g.begin(), g.begin() + nb, want.grad_slot(j).begin())) << c.name << " slot " << j;
        EXPECT_TRUE(std::equal(h.begin(), h.begin() + nb, want.hess_slot(j).begin())) << c.name << " slot " << j;
        // Sums of rows with a missing value are kept outside the bins, so the subtraction must
        // cover them separately.
        EXPECT_EQ((*got)->missing_grad[j], want.missing_grad[j]) << c.name << " slot " << j;
        EXPECT_EQ((*got)->missing_hess[j], want.missing_hess[j]) << c.name << " slot " << j;
      }
    }
  }
}

// Nodes expanded side by side in one pass come out as the steps made one node at a time make them:
// the rows' order, the children's sums, every bit of their histograms and their searched splits.
// Covered: a node with histograms, one without (both children built from rows), a child that may
// not split (no set; its smaller sibling-to-be built and dropped), the rows handed back as they
// were before the partition, and a split that sends every row one way (nothing made).
TEST(NodeToolkit, NodesExpandedSideBySideMatchOneAtATime) {
  const std::size_t n = 6000;
  const Data d = make_data(n, 4, 0.1, 41, {false, false, false, true});
  const std::vector<std::uint32_t> rows = all_rows(n);
  const GrowParams p;
  const GrowExtras extras;
  const NodeSearch search;
  // Three nodes by the one-at-a-time steps: the root's right child (its histograms dropped) and
  // the left child's two children.
  const auto split_one = [&](NodeToolkit& kit, GrowNode& node, std::uint64_t id) {
    // The split is searched before the rows move, and the child sums are taken after, because they
    // need the cut position that partition returns.
    const SplitCandidate best = kit.find_best_split(node, kit.allowed(), search);
    const std::uint64_t mid = kit.partition(node.rows, best);
    const ChildSums sums = kit.child_sums(node, best, mid);
    GrowNode l = child_node(node, {node.rows.start, mid}, id, sums.left, best.feature);
    GrowNode r = child_node(node, {mid, node.rows.end}, id + 1, sums.right, best.feature);
    ChildHistogramJob job = NodeToolkit::child_histogram_job(node, mid, true, true);
    kit.child_histograms(job);
    l.histograms = std::move(job.left);
    r.histograms = std::move(job.right);
    // The parent is released only after the children's histograms exist, since one of them may be
    // derived from the parent's set.
    kit.release(node);
    return std::pair{std::move(l), std::move(r)};
  };
  // Builds the three test nodes in a given toolkit. The root splits into ids 1 and 2, the right
  // one loses its set, and the left one splits into ids 3 and 4. They are returned in the order
  // left-left, right, left-right.
  const auto prepare = [&](NodeToolkit& kit) {
    GrowNode root = kit.start_tree(64);
    auto [l, r] = split_one(kit, root, 1);
    kit.release(r);
    auto [ll, lr] = split_one(kit, l, 3);
    std::vector<GrowNode> nodes;
    nodes.push_back(std::move(ll));
    nodes.push_back(std::move(r));
    nodes.push_back(std::move(lr));
    std::vector<SplitCandidate> splits;
    for (const GrowNode& node : nodes) splits.push_back(kit.find_best_split(node, kit.allowed(), search));
    splits[2].threshold_bin = 0xFFFF;  // every code goes left
    // Missing values must go left as well, or a few rows would still end up on the right and the
    // split would not be one-sided.
    splits[2].missing_goes_left = true;
    return std::pair{std::move(nodes), std::move(splits)};
  };
  GrowerScratch one_scratch, many_scratch;
  // Both toolkits repeat the same preparation on their own scratch, so they start from equal nodes
  // and equal row orders and differ only in how the three nodes are expanded.
  NodeToolkit one(request_for(d, rows, p, extras, &one_scratch));
  NodeToolkit many(request_for(d, rows, p, extras, &many_scratch));
  auto [one_nodes, splits] = prepare(one);
  auto [nodes, many_splits] = prepare(many);
  ASSERT_FALSE(nodes[1].histograms.has_value());
  ASSERT_TRUE(nodes[0].histograms.has_value());
  // The first node's smaller child may not split.
  const std::uint64_t first_mid = nodes[0].rows.start + std::accumulate(
      many.rows(nodes[0].rows).begin(), many.rows(nodes[0].rows).end(), std::uint64_t{0},
      [&](std::uint64_t c, std::uint32_t r) { return c + (split_goes_left(splits[0], d.binned, r) ? 1 : 0); });
  const bool left_smaller = first_mid - nodes[0].rows.start < nodes[0].rows.end - first_mid;
  // Ids 10 and 11 are the children of the first node. Stopping the smaller one is the hard case:
  // its set is still the cheaper one to sum, so it is built to derive the sibling and then
  // dropped.
  const std::uint64_t stopped = left_smaller ? 10 : 11;
  const auto may_split = [&](const GrowNode& c) { return c.id != stopped; };

  // One at a time.
  struct Made {
    std::vector<std::uint32_t> before;
    std::uint64_t mid = 0;
    GrowNode left, right;
    std::optional<SplitCandidate> left_split, right_split;
  };
  std::vector<Made> want(3);
  for (std::size_t k = 0; k < 3; ++k) {
    GrowNode& node = one_nodes[k];
    Made& m = want[k];
    // Copied before the partition, which reorders these rows in place.
    m.before.assign(one.rows(node.rows).begin(), one.rows(node.rows).end());
    m.mid = one.partition(node.rows, splits[k]);
    // A one-sided split makes no children, so the entry keeps its empty defaults apart from the
    // rows and the cut.
    if (m.mid == node.rows.start || m.mid == node.rows.end) continue;
    const ChildSums sums = one.child_sums(node, splits[k], m.mid);
    m.left = child_node(node, {node.rows.start, m.mid}, 10 + 2 * k, sums.left, splits[k].feature);
    m.right = child_node(node, {m.mid, node.rows.end}, 11 + 2 * k, sums.right, splits[k].feature);
    ChildHistogramJob job = NodeToolkit::child_histogram_job(node, m.mid, may_split(m.left), may_split(m.right));
    one.child_histograms(job);
    m.left.histograms = std::move(job.left);
    m.right.histograms = std::move(job.right);
    // Searched only after the child has its histograms, and not at all for a child that may not
    // split.
    if (may_split(m.left)) m.left_split = one.find_best_split(m.left, one.allowed(), search);
    if (may_split(m.right)) m.right_split = one.find_best_split(m.right, one.allowed(), search);
  }

  // Side by side.
  std::vector<std::vector<std::uint32_t>> kept(3);
  std::vector<NodeExpansion> jobs(3);
  for (std::size_t k = 0; k < 3; ++k) {
    // The jobs hold pointers into nodes, splits and kept, so none of these vectors may be resized
    // before the expansion has run.
    jobs[k].node = &nodes[k];
    jobs[k].split = &splits[k];
    jobs[k].left_id = 10 + 2 * k;
    jobs[k].right_id = 11 + 2 * k;
    jobs[k].keep = &kept[k];
  }
  // Two slots per job, the left child at 2k and the right at 2k + 1. Each callback writes only its
  // own slot, so calls running at the same time need no lock.
  std::vector<std::optional<SplitCandidate>> found(6);
  tbb::task_arena(8).execute([&] {
    many.expand_side_by_side(jobs, true, may_split, [&](const GrowNode& c, std::size_t k, bool is_left) {
      found[2 * k + (is_left ? 0 : 1)] = many.find_best_split(c, many.allowed(), search);
    });
  });

  // Two absent sets count as equal, while one present and one absent do not. The presence test
  // must come first, because the comparison reads through both.
  const auto same_sets = [](const std::optional<NodeHistograms>& a, const std::optional<NodeHistograms>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || (a->grad == b->grad && a->hess == b->hess && a->missing_grad == b->missing_grad &&
                  a->missing_hess == b->missing_hess);
  };
  const auto same_split = [](const std::optional<SplitCandidate>& a, const std::optional<SplitCandidate>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || (a->gain == b->gain && a->feature == b->feature && a->threshold_bin == b->threshold_bin &&
                  a->missing_goes_left == b->missing_goes_left && a->cat_left_mask == b->cat_left_mask);
  };
  for (std::size_t k = 0; k < 3; ++k) {
    const NodeExpansion& e = jobs[k];
    const Made& m = want[k];
    const RowRange range = nodes[k].rows;
    EXPECT_EQ(kept[k], m.before) << k;
    EXPECT_EQ(e.mid, m.mid) << k;
    EXPECT_TRUE(std::ranges::equal(many.rows(range), one.rows(range))) << k;
    // The third node's split sends every row left, so the cut is the end of the range, no child
    // may split, no set exists and the search callback was not called.
    if (k == 2) {
      EXPECT_EQ(e.mid, range.end);
      EXPECT_FALSE(e.can_left || e.can_right || e.left.histograms || e.right.histograms);
      EXPECT_FALSE(found[4] || found[5]);
      continue;
    }
    // Applies the same checks to the left and right child, pairing each with its one-at-a-time
    // twin. Gains and sums are compared exactly.
    for (const auto& [got, made, can, split, searched] :
         {std::tuple{&e.left, &m.left, e.can_left, &m.left_split, &found[2 * k]},
          std::tuple{&e.right, &m.right, e.can_right, &m.right_split, &found[2 * k + 1]}}) {
      EXPECT_EQ(got->rows, made->rows) << k;
      EXPECT_EQ(got->id, made->id) << k;
      EXPECT_EQ(got->depth, made->depth) << k;
      EXPECT_EQ(got->sums.grad, made->sums.grad) << k;
      EXPECT_EQ(got->sums.hess, made->sums.hess) << k;
      EXPECT_EQ(can, may_split(*made)) << k;
      EXPECT_EQ(got->histograms.has_value(), can) << k;
      EXPECT_TRUE(same_sets(got->histograms, made->histograms)) << k;
      EXPECT_TRUE(same_split(*searched, *split)) << k;
    }
  }
  // Confirms that the stop rule really took effect on the first node; otherwise the build-and-drop
  // case would have gone untested.
  EXPECT_FALSE(jobs[0].can_left && jobs[0].can_right);  // the stopped child
}

// Columns no split can use (constant, all missing, constant with missing rows, a categorical
// without levels) among usable ones: they stay candidates but get no histogram slot, and the node's
// best split is the one found over slots for every allowed feature, whatever the gain weights
// (a negative weight turns a feature's "no split" into the winner).
TEST(NodeToolkit, FeaturesNoSplitCanUseHaveNoHistogramSlots) {
  const std::size_t n = 400, nf = 8;
  const std::vector<bool> cat = {false, false, false, true, false, false, true, false};
  auto x = testing::random_matrix(n, nf, 9, 0.1, -10.0, 10.0, cat, 6);
  for (std::size_t r = 0; r < n; ++r) {
    // Column 1 becomes constant, column 2 all missing, column 5 constant with every third row
    // missing, and column 6 a categorical without a single level. That leaves columns 0, 3, 4 and
    // 7 as usable.
    x.at(r, 1) = 3.0;
    x.at(r, 2) = std::numeric_limits<double>::quiet_NaN();
    x.at(r, 5) = r % 3 == 0 ? std::numeric_limits<double>::quiet_NaN() : -2.0;
    x.at(r, 6) = std::numeric_limits<double>::quiet_NaN();
  }
  // Only the gradients, hessians and mask of this data are kept. The bins are replaced by those of
  // the altered matrix, which has the same number of rows.
  Data d = make_data(n, nf, 0.0, 9);
  d.binned = build_binned_data(x.values.data(), n, nf, 24, cat, 0);
  const std::vector<std::uint64_t> usable = {0, 3, 4, 7};
  const std::vector<std::uint32_t> rows = all_rows(n);
  struct Case {
    const char* name;
    std::vector<double> weights;
  };
  const Case cases[] = {
      {"no weights", {}},
      {"positive weights", {1.0, 2.0, 1.0, 0.5, 1.0, 3.0, 1.0, 1.0}},
      {"negative weight on an unusable column", {1.0, 1.0, 1.0, 1.0, 1.0, -1.0, 1.0, 1.0}},
      {"zero and NaN weights on unusable columns", {1.0, 0.0, std::nan(""), 1.0, 1.0, 1.0, 1.0, 1.0}},
  };
  for (const Case& c : cases) {
    const GrowParams p;
    const GrowExtras extras;
    NodeToolkit kit(request_for(d, rows, p, extras));
    const GrowNode root = kit.start_tree(8);
    // All eight columns remain candidates, although only four of them have a histogram slot.
    EXPECT_EQ(kit.allowed().size(), nf) << c.name;
    EXPECT_EQ(std::vector<std::uint64_t>(kit.histogram_features().begin(), kit.histogram_features().end()), usable)
        << c.name;
    ASSERT_TRUE(root.histograms.has_value());
    EXPECT_EQ(root.histograms->n_features, usable.size()) << c.name;
    // The same search over a set with a slot for every allowed feature.
    HistogramPool pool = make_histogram_pool(nf, max_bins(d.binned));
    NodeHistograms every = take_histograms(pool);
    // Sums a slot for every allowed feature, including the four unusable ones, to serve as the
    // reference for the toolkit's shorter set.
    build_node_histograms(d.binned, d.grad, d.hess, rows, kit.allowed(), every);
    NodeSearch search;
    search.weights = c.weights;
    // These must repeat the settings the toolkit uses for the root, or the two searches would
    // differ for reasons that have nothing to do with the slots.
    NodeSearchParams sp;
    sp.feature.grad_sum = root.sums.grad;
    sp.feature.hess_sum = root.sums.hess;
    sp.feature.lambda_reg = p.lambda_reg;
    sp.feature.l1_reg = p.l1_reg;
    sp.feature.gamma = p.gamma;
    sp.feature.cat_smooth = p.cat_smooth;
    sp.feature.gain_penalty = p.gain_penalty;
    sp.feature.min_child_hess = kit.min_child_hess();
    // The node's rows go along, as the toolkit passes them: the missing-value penalty reads them.
    const NodeRows node_rows{d.grad, d.hess, rows};
    const SplitCandidate want =
        find_best_split_histograms(every, kit.allowed(), kit.allowed(), d.binned, &node_rows, sp, c.weights);
    const SplitCandidate got = kit.find_best_split(root, kit.allowed(), search);
    EXPECT_EQ(got.feature, want.feature) << c.name;
    EXPECT_EQ(got.gain, want.gain) << c.name;
    EXPECT_EQ(got.threshold_bin, want.threshold_bin) << c.name;
    EXPECT_EQ(got.missing_goes_left, want.missing_goes_left) << c.name;
    EXPECT_EQ(got.cat_left_mask, want.cat_left_mask) << c.name;
  }
}

// Partitions four ranges of one row list, first one after another and then together, and expects
// the same cuts and the same row order.
TEST(NodeToolkit, SideBySidePartitionsMatchOneAtATime) {
  const Data d = make_data(5000, 3, 0.2, 21, {false, false, true});
  std::mt19937_64 rng(4);
  std::vector<std::uint32_t> rows;
  for (int i = 0; i < 40000; ++i) rows.push_back(static_cast<std::uint32_t>(rng() % 5000));
  std::vector<SplitCandidate> cands(5);
  cands[0].feature = 0, cands[0].threshold_bin = 9;
  cands[1].feature = 1, cands[1].threshold_bin = 3, cands[1].missing_goes_left = false;
  // Bit i of the mask sends code i left, so 0b1011 sends codes 0, 1 and 3 left.
  cands[2].feature = 2, cands[2].kind = SplitKind::category_set, cands[2].cat_left_mask = {0b1011};
  cands[3].feature = 0, cands[3].threshold_bin = 2;
  // The ranges do not overlap, so they can be partitioned at the same time. They cover a short
  // range, two long ones and an empty one, and together they span the whole list.
  const RowRange ranges[] = {{0, 100}, {100, 17000}, {17000, 17000}, {17000, 40000}};
  const GrowParams p;
  const GrowExtras extras;
  // Both toolkits start from the same list. That list stays in its first order, which the last
  // check uses to show that rows moved.
  NodeToolkit one(request_for(d, rows, p, extras)), side(request_for(d, rows, p, extras));
  std::vector<PartitionJob> jobs;
  std::vector<std::uint64_t> want_mids;
  for (std::size_t k = 0; k < 4; ++k) {
    want_mids.push_back(one.partition(ranges[k], cands[k]));
    jobs.push_back({ranges[k], &cands[k]});
  }
  tbb::task_arena(8).execute([&] { side.partition_side_by_side(jobs); });
  for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(jobs[k].mid, want_mids[k]) << k;
  const auto a = one.rows({0, 40000}), b = side.rows({0, 40000});
  EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end()));
  EXPECT_FALSE(std::equal(a.begin(), a.end(), rows.begin(), rows.end()));  // the rows did move
}

// Grows a reference tree with each grower directly, then asks for the same tree through the policy
// and its name. An unknown name falls back to depthwise.
TEST(GrowTree, EachPolicyGrowsWithItsGrower) {
  const Data d = make_data(3000, 4, 0.1, 33);
  const std::vector<std::uint32_t> rows = all_rows(3000);
  GrowParams p;
  p.max_depth = 5;
  p.max_leaves = 6;  // only the best-first growers read it
  GrowParams adaptive = p;
  adaptive.adaptive = true;
  const DecisionTree plain_tree = grow_tree_depthwise(d.binned, d.grad, d.hess, rows, d.mask, p);
  const DecisionTree adaptive_tree = grow_tree_depthwise(d.binned, d.grad, d.hess, rows, d.mask, adaptive);
  // If these trees were equal, a policy that picked the wrong grower would still pass, so the
  // differences are required up front.
  ASSERT_FALSE(plain_tree == adaptive_tree);
  const GrowExtras extras;
  GrowParams balanced = p;
  balanced.trunk1_balanced = true;
  const DecisionTree leafwise_tree = grow_tree_leafwise(GrowRequest{d.binned, d.grad, d.hess, rows, d.mask, p, extras});
  const DecisionTree balanced_tree =
      grow_tree_leafwise(GrowRequest{d.binned, d.grad, d.hess, rows, d.mask, balanced, extras});
  const DecisionTree oblivious_tree = grow_tree_oblivious(GrowRequest{d.binned, d.grad, d.hess, rows, d.mask, p, extras});
  ASSERT_FALSE(leafwise_tree == plain_tree);
  ASSERT_FALSE(oblivious_tree == plain_tree);
  struct Case {
    const char* name;
    GrowPolicy policy;
    const DecisionTree* want;
  };
  const Case cases[] = {{"depthwise", GrowPolicy::depthwise, &plain_tree},
                        {"leafwise", GrowPolicy::leafwise, &leafwise_tree},
                        {"trunk1_balanced", GrowPolicy::trunk1_balanced, &balanced_tree},
                        {"oblivious", GrowPolicy::oblivious, &oblivious_tree},
                        {"adaptive", GrowPolicy::adaptive, &adaptive_tree}};
  for (const Case& c : cases) {
    EXPECT_EQ(parse_grow_policy(c.name), c.policy) << c.name;
    GrowerScratch scratch;
    std::vector<std::uint32_t> ids(3000, 7);
    // Passes the plain parameters for every policy, so for the adaptive and balanced cases the
    // policy itself has to turn on the matching switch.
    const DecisionTree got = grow_tree_by_policy(
        c.policy, GrowRequest{d.binned, d.grad, d.hess, rows, d.mask, p, extras, ids, &scratch});
    EXPECT_TRUE(got == *c.want) << c.name;
    // The leaf ids and the scratch reach the grower.
    EXPECT_FALSE(grown_leaf_rows(scratch).leaves.empty()) << c.name;
    // Each row is walked down the tree by its bins and must arrive at the leaf recorded for it.
    for (std::uint32_t r = 0; r < 3000; ++r) ASSERT_EQ(ids[r], leaf_index_binned(got, d.binned, r)) << c.name;
  }
  EXPECT_EQ(parse_grow_policy("no such policy"), GrowPolicy::depthwise);
}

// Rows going left come first, then those going right, each group in its incoming order. This is
// checked for numeric, category, interval and oblique splits.
TEST(PartitionRows, LeftThenRightEachInIncomingOrder) {
  const Data d = make_data(5000, 3, 0.2, 21, {false, false, true});
  std::mt19937_64 rng(4);
  std::vector<SplitCandidate> cands(5);
  cands[0].feature = 0, cands[0].threshold_bin = 9;
  cands[1].feature = 1, cands[1].threshold_bin = 3, cands[1].missing_goes_left = false;
  cands[2].feature = 2, cands[2].kind = SplitKind::category_set, cands[2].cat_left_mask = {0b1011};
  // Codes 1 and 2 go left and missing rows go right, the opposite side from the default used in
  // the candidate before it.
  cands[3].feature = 2, cands[3].kind = SplitKind::category_set, cands[3].missing_goes_left = false, cands[3].cat_left_mask = {0b110};
  cands[4].feature = 1, cands[4].kind = SplitKind::interval, cands[4].cat_left_mask = {0b11100};
  // Routed row by row through the rule rather than by one column's code.
  SplitCandidate& oblique = cands.emplace_back();
  oblique.kind = SplitKind::oblique, oblique.oblique_feature_a = 0, oblique.oblique_feature_b = 1;
  oblique.oblique_weight_a = 1.0f, oblique.oblique_weight_b = 0.5f, oblique.oblique_threshold = 8.0f;
  // One chunk of rows, and several with a short last one; on one thread and on several.
  for (const auto& [n_rows, threads] : {std::pair{900, 1}, std::pair{40000, 1}, std::pair{40000, 8}}) {
    for (const SplitCandidate& c : cands) {
      std::vector<std::uint32_t> rows;
      // Draws from 5000 rows, so the long lists hold repeats. The generator keeps running, so each
      // candidate gets a list of its own.
      for (int i = 0; i < n_rows; ++i) rows.push_back(static_cast<std::uint32_t>(rng() % 5000));
      // Naive split: two lists filled in order, then joined.
      std::vector<std::uint32_t> want, right;
      for (std::uint32_t r : rows) (split_goes_left(c, d.binned, r) ? want : right).push_back(r);
      const std::size_t m = want.size();
      want.insert(want.end(), right.begin(), right.end());
      // partition_rows works in place, so it is given a copy and the original list stays available
      // for the naive split.
      std::vector<std::uint32_t> got = rows;
      std::size_t got_m = 0;
      tbb::task_arena(threads).execute([&] { got_m = partition_rows(got, c, d.binned); });
      EXPECT_EQ(got_m, m) << n_rows << " rows, kind " << static_cast<int>(c.kind);
      EXPECT_EQ(got, want) << n_rows << " rows, kind " << static_cast<int>(c.kind);
    }
  }
}

// Small and large samples: the large ones spread their leaves over several stretches of the row
// list, and rows listed twice may fall in two of them; a sample in row order (with repeats) has
// its ids stored block of rows by block of rows, one out of order stretch by stretch of the list.
TEST(GrowDepthwise, LeafIdsOfTheSampledRowsMatchAWalk) {
  struct Case {
    double missing;
    std::uint32_t n;
    bool ascending;
  };
  for (const Case c : {Case{0.0, 3000, false}, Case{0.3, 3000, true}, Case{0.1, 200000, false},
                       Case{0.1, 200000, true}}) {
    // For 3000 rows this samples from the first 2000. The last third is never drawn, so its ids
    // must stay untouched.
    const std::uint32_t n = c.n, drawn = n / 3 * 2;  // rows from `drawn` on are never sampled
    Data d = make_data(n, 4, c.missing, 23, {false, false, true});
    ensure_row_major_bins(d.binned);
    std::vector<std::uint32_t> rows;
    std::mt19937_64 rng(6);
    // For 3000 rows this makes 2500 draws from 2000 rows, so repeats are certain.
    for (std::uint32_t i = 0; i < n / 6 * 5; ++i) rows.push_back(static_cast<std::uint32_t>(rng() % drawn));
    if (c.ascending) std::sort(rows.begin(), rows.end());
    DepthwiseParams p;
    p.max_depth = 5;
    std::vector<std::uint32_t> ids(n, 0xFFFFFFFFu);
    DecisionTree tree;
    tbb::task_arena(8).execute([&] { tree = grow_tree_depthwise(d.binned, d.grad, d.hess, rows, d.mask, p, {}, ids); });
    // Asking for leaf ids must not change the tree.
    EXPECT_TRUE(tree == grow_tree_depthwise(d.binned, d.grad, d.hess, rows, d.mask, p));
    ASSERT_GT(tree.size(), 8u);
    std::vector<std::uint8_t> sampled(n, 0);
    for (std::uint32_t r : rows) sampled[r] = 1;
    for (std::uint32_t r = 0; r < n; ++r) {
      if (sampled[r]) {
        ASSERT_EQ(ids[r], leaf_index_binned(tree, d.binned, r)) << r;
      } else {
        ASSERT_EQ(ids[r], 0xFFFFFFFFu) << r;
      }
    }
    // One entry too short. The last row is never sampled, so the failure comes from the length of
    // the list and not from a write past its end.
    std::vector<std::uint32_t> short_ids(n - 1);
    EXPECT_THROW(grow_tree_depthwise(d.binned, d.grad, d.hess, rows, d.mask, p, {}, short_ids), InternalFailure);
  }
}

// The leaves a scratch records after a tree (level by level, and node by node when per-node
// feature sampling forces it) hold each leaf's sampled rows in sample order, side by side.
TEST(GrowDepthwise, LeafRowGroupsKeepTheSampleOrder) {
  Data d = make_data(3000, 4, 0.2, 29);
  std::vector<std::uint32_t> rows;
  std::mt19937_64 rng(8);
  for (int i = 0; i < 2500; ++i) rows.push_back(static_cast<std::uint32_t>(rng() % 3000));
  // 1.0 searches all four features in each node, while 0.5 draws two of them per node and so takes
  // the other expansion route.
  for (const double colsample : {1.0, 0.5}) {
    DepthwiseParams p;
    p.max_depth = 4;
    p.colsample_bylevel = colsample;
    DepthwiseScratch scratch;
    DecisionTree tree;
    tbb::task_arena(8).execute([&] {
      tree = grow_tree_depthwise(d.binned, d.grad, d.hess, rows, d.mask, p, {}, {}, &scratch);
    });
    const LeafRowGroups groups = grown_leaf_rows(scratch);
    ASSERT_EQ(groups.rows.size(), rows.size());
    std::vector<LeafRowRange> leaves(groups.leaves.begin(), groups.leaves.end());
    // The leaves need not be recorded in row order, so they are sorted by start before being
    // checked for gaps.
    std::sort(leaves.begin(), leaves.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    std::uint64_t pos = 0, n_leaves = 0;
    for (std::size_t id = 0; id < tree.size(); ++id) n_leaves += tree.split_features[id] == kLeafFeature;
    EXPECT_EQ(leaves.size(), n_leaves);
    for (const LeafRowRange& l : leaves) {
      // Each leaf must begin where the previous one ended, and the last must end at the sample
      // size, so the ranges cover the list without gaps or overlap.
      ASSERT_EQ(l.start, pos);
      pos = l.end;
      std::vector<std::uint32_t> want;
      for (std::uint32_t r : rows)
        if (leaf_index_binned(tree, d.binned, r) == l.node) want.push_back(r);
      // A row drawn twice appears twice in its leaf, in the same places relative to the other rows
      // as in the sample.
      const auto got = groups.rows.subspan(l.start, l.end - l.start);
      EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end())) << "leaf " << l.node;
    }
    EXPECT_EQ(pos, rows.size());
    scratch.leaf_rows.clear();
    // The groups come from the scratch's leaf list, so clearing that list leaves nothing to
    // report.
    EXPECT_TRUE(grown_leaf_rows(scratch).leaves.empty());
  }
}

// Inputs that do not fit together must raise InternalFailure and not be read out of range: a row
// past the matrix, a mask shorter than the features, and gradients or hessians that are too short.
TEST(GrowDepthwise, RowsBeyondTheDataAreInternalFailures) {
  const Data d = make_data(100, 2, 0.0, 1);
  DepthwiseParams p;
  // Valid rows are 0 to 99. The first row listed is fine, so the check has to look at more than
  // the start of the list.
  EXPECT_THROW(grow_tree_depthwise(d.binned, d.grad, d.hess, std::vector<std::uint32_t>{1, 100}, d.mask, p),
               InternalFailure);
  const std::vector<std::uint8_t> short_mask(1, 1);
  EXPECT_THROW(grow_tree_depthwise(d.binned, d.grad, d.hess, all_rows(100), short_mask, p), InternalFailure);
  // A row inside the matrix but beyond the gradients.
  const std::vector<double> short_grad(d.grad.begin(), d.grad.begin() + 50);
  EXPECT_THROW(grow_tree_depthwise(d.binned, short_grad, d.hess, std::vector<std::uint32_t>{1, 60}, d.mask, p),
               InternalFailure);
  // The same 50 values now stand in for the hessians, to show that their length is checked as
  // well.
  EXPECT_THROW(grow_tree_depthwise(d.binned, d.grad, short_grad, all_rows(100), d.mask, p), InternalFailure);
}

TEST(SplitAdmission, VarianceShrinkFactor) {
  // Left: one row (fully reliable). Right: nine rows of gradient -1 (no spread, reliable).
  // Node: ten rows, sum -7, squares 13: mean -0.7, variance 0.81, d = 0.081 + 0.49.
  const SideMoments left{2.0, 1.0, 4.0, 1.0}, right{-9.0, 9.0, 9.0, 9.0}, node{-7.0, 10.0, 13.0, 10.0};
  const double lambda = 1.0;
  // The node's reliability 2r - r * r equals 1 - (1 - r)^2. With r about 0.858 it is about 0.980.
  const double r = 0.49 / (0.081 + 0.49), r_node = 2 * r - r * r;
  const double base = 0.5 * (4.0 / 2.0 + 81.0 / 10.0 - 49.0 / 11.0);
  const double shrunk = 0.5 * (81.0 / 10.0 + 4.0 / 2.0 - r_node * 49.0 / 11.0);
  const auto f = variance_shrink_factor(node, left, right, lambda, 0.0, 1.0, 1.0);
  ASSERT_TRUE(f.has_value());
  // The ratio here is about 2.868 / 2.823, or 1.016, so the cap applies and the expected factor is
  // 1: shrinking never raises a gain.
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
  // The left side has a hessian sum of 1.0, just under the floor of 1.5.
  EXPECT_FALSE(variance_shrink_factor(node, left, right, lambda, 0, 1.5, 1).has_value());
}

// With no check switched on, the search gain comes back unchanged, except that a gain that is not
// a usable number becomes minus infinity.
TEST(SplitAdmission, EverySwitchOffAdmitsTheSearchGain) {
  const Data d = make_data(100, 2, 0.0, 4);
  const std::vector<std::uint32_t> rows = all_rows(100);
  AdmissionInput in;
  in.binned = &d.binned;
  in.grad = d.grad;
  in.hess = d.hess;
  in.rows = rows;
  SplitCandidate c;
  // A candidate nobody has filled in is refused, so a node without a found split cannot be
  // admitted by accident.
  EXPECT_EQ(split_admission_gain(in, c), -std::numeric_limits<double>::infinity());
  c.gain = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(split_admission_gain(in, c), -std::numeric_limits<double>::infinity());
  // Zero and negative gains pass through as they are; refusing them is left to the caller.
  for (double g : {2.5, 0.0, -1.0}) {
    c.gain = g;
    EXPECT_EQ(split_admission_gain(in, c), g);
  }
  // With the variance shrink on, a positive gain can only shrink.
  in.leaf_var_shrink = 1.0;
  const GradHessSum s = sum_grad_hess(d.grad, d.hess, rows);
  // The node's sums were not needed while every check was off, but the shrink uses them, so they
  // are set before it runs.
  in.grad_sum = s.grad;
  in.hess_sum = s.hess;
  c.gain = 2.5;
  c.threshold_bin = 5;
  const double shrunk = split_admission_gain(in, c);
  EXPECT_LE(shrunk, 2.5);
  EXPECT_GE(shrunk, 0.0);
}

// One numeric feature with the given codes (0xFFFF = missing) and `bins` bins.
BinnedData one_feature(const std::vector<std::uint16_t>& codes, std::size_t bins, double pessimism = 0.0) {
  BinnedData b;
  b.n_rows = codes.size();
  b.n_features = 1;
  b.n_raw_features = 1;
  b.bin_indices = codes;
  b.bin_edges.assign(1, std::vector<double>(bins));
  // The edges are just 0, 1, 2 and so on, because these tests work on codes and not on raw values.
  for (std::size_t i = 0; i < bins; ++i) b.bin_edges[0][i] = static_cast<double>(i);
  b.is_categorical = {false};
  b.feature_has_missing = {std::count(codes.begin(), codes.end(), 0xFFFF) > 0};
  // Derived from the codes, so the count and the missing flag above always agree with them.
  b.feature_non_missing_count = {static_cast<std::uint32_t>(codes.size() - std::count(codes.begin(), codes.end(), 0xFFFF))};
  // Equal offsets describe an empty range, so the feature has no list of non-missing rows.
  b.non_missing_offsets = {0, 0};
  b.split_pessimism = pessimism;
  return b;
}

// Repeats the rule by which the admission check puts a row into one of two halves, so a test can
// plant opposite signals in them. Multiplications wrap at 64 bits, and the result is bit 32
// combined with bit 0. Node, depth and seed all enter the key, so they must match the
// AdmissionInput.
int half_of(std::uint32_t r, std::uint64_t node_id, std::uint64_t depth, std::uint64_t seed) {
  const std::uint64_t key = node_id * 0xD2B74407B1CE6E93ULL ^ depth * 0x94D049BB133111EBULL ^ seed;
  const std::uint64_t x = static_cast<std::uint64_t>(r) * 0xD6E8FD9D50D51735ULL + key;
  return static_cast<int>(((x >> 32) ^ x) & 1);
}

// Checks the factor by which adaptive growth penalises a split, and the running record of gains
// along a path that can lower or raise it.
TEST(SplitAdmission, PenaltyScaleAndPathMemory) {
  SplitCandidate numeric;
  const double even = split_penalty_scale(0, 6, 100, 50.0, 50.0, 10, numeric, 25.0, 25.0, 0.0, 1.0);
  // The first factor grows with depth as 1.5 * ((depth + 1) / max_depth)^2 + 1, here 1.5 / 36 + 1
  // at the root. The logarithms are of the 10 and the 100 rows passed in. The result is about
  // 0.0648.
  EXPECT_DOUBLE_EQ(even, (1.5 * (1.0 / 36) + 1) * (0.35 * std::log(10.0) + 0.5 * std::log(100.0)) * 0.02);
  SplitCandidate mask;
  mask.kind = SplitKind::category_set;
  // A category set costs 1.35 times as much as a numeric split, 0.027 against 0.02, with
  // everything else equal.
  EXPECT_DOUBLE_EQ(split_penalty_scale(0, 6, 100, 50.0, 50.0, 10, mask, 25.0, 25.0, 0.0, 1.0), even / 0.02 * 0.027000000000000003);
  // A path whose splits on the feature paid off pays less; a deep one that gained little pays more.
  EXPECT_DOUBLE_EQ(split_penalty_scale(0, 6, 100, 50.0, 50.0, 10, numeric, 25.0, 25.0, 2.0, 1.0), even / 1.44);
  const double deep = split_penalty_scale(3, 6, 100, 50.0, 50.0, 10, numeric, 25.0, 25.0, 0.0, 1.0);
  // At depth 3 of 6 the depth term uses 4 / 6, and a path with no recorded gain pays a further
  // factor of 4 * 0.08 + 1 = 1.32.
  EXPECT_DOUBLE_EQ(deep, (1.5 * (4.0 / 6) * (4.0 / 6) + 1) * (0.35 * std::log(10.0) + 0.5 * std::log(100.0)) * 0.02 *
                             (4 * 0.08 + 1));
  // Lopsided splits pay more; an empty side is infinitely expensive.
  EXPECT_GT(split_penalty_scale(0, 6, 100, 50.0, 50.0, 10, numeric, 45.0, 5.0, 0.0, 1.0), even);
  EXPECT_EQ(split_penalty_scale(0, 6, 100, 50.0, 50.0, 10, numeric, 50.0, 0.0, 0.0, 1.0),
            std::numeric_limits<double>::infinity());

  // The first gain is stored in full as log(1 + 2.0 / 1.0) = log 3, about 1.0986, once for the
  // feature and once for all features together.
  const PathGains first = update_path_gain_ema({}, 3, 2.0, 1.0);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].first, 3u);
  EXPECT_NEAR(first[0].second, std::log(3.0), 1e-11);
  EXPECT_EQ(first[1].first, kPathAllFeatures);
  EXPECT_NEAR(first[1].second, std::log(3.0), 1e-11);
  const PathGains second = update_path_gain_ema(first, 3, 0.0, 1.0);
  ASSERT_EQ(second.size(), 2u);
  // A split without gain only lets the record fade. The feature's entry keeps 0.65 of its value,
  // about 0.714, and the shared one 0.75, about 0.824.
  EXPECT_DOUBLE_EQ(second[0].second, 0.65 * first[0].second);
  EXPECT_DOUBLE_EQ(second[1].second, 0.75 * first[1].second);
  // With no history and no gain there is nothing to fade, so no entries are created.
  EXPECT_TRUE(update_path_gain_ema({}, 3, 0.0, 1.0).empty());
}

// Plants a signal that reverses between the two halves of the rows and checks that the gain is cut
// for it, then that halves that agree lose almost nothing.
TEST(SplitAdmission, HalvesThatDisagreeLoseGain) {
  const std::uint64_t node_id = 5, depth = 1, seed = 99;
  const std::size_t n = 400;
  std::vector<std::uint16_t> codes(n);
  std::vector<double> grad(n), hess(n, 1.0);
  for (std::uint32_t r = 0; r < n; ++r) {
    codes[r] = static_cast<std::uint16_t>(r % 2);
    const bool left = codes[r] == 0;
    // In half 0 the left rows have gradient -1 and the right rows +1; in half 1 it is the other
    // way round. Each half shows a strong contrast, but the signs disagree.
    grad[r] = (half_of(r, node_id, depth, seed) == 0) == left ? -1.0 : 1.0;
  }
  const BinnedData b = one_feature(codes, 2, 0.1);
  std::vector<std::uint32_t> rows(n);
  std::iota(rows.begin(), rows.end(), 0u);
  SplitCandidate c;  // code 0 left
  AdmissionInput in;
  in.binned = &b;
  in.grad = grad;
  in.hess = hess;
  in.rows = rows;
  in.lambda_reg = 1.0;
  in.min_child_hess = 1.0;
  in.depth = depth;
  in.node_id = node_id;
  in.seed = seed;
  // A pessimism of 0.1 costs 0.4 of the gain when the halves point in opposite directions, so 10
  // becomes 6.
  EXPECT_DOUBLE_EQ(half_sign_consistency_shrink(10.0, in, c, true), 10.0 * (1.0 - 0.4));
  EXPECT_EQ(half_sign_consistency_shrink(10.0, in, c, false), 10.0);
  // One row fewer than 64 is too small a sample to judge, so the gain comes back unchanged.
  in.rows = std::span<const std::uint32_t>(rows).first(63);
  EXPECT_EQ(half_sign_consistency_shrink(10.0, in, c, true), 10.0);
  EXPECT_FALSE(cross_fit_half_gain(in, c).has_value());  // fewer than 48 rows
  in.rows = rows;
  // Halves that agree keep almost all of it (their contrasts differ only through half sizes).
  std::vector<double> agree(n);
  for (std::uint32_t r = 0; r < n; ++r) agree[r] = codes[r] == 0 ? -1.0 : 1.0;
  in.grad = agree;
  const double kept = half_sign_consistency_shrink(10.0, in, c, true);
  EXPECT_GT(kept, 9.9);
  EXPECT_LE(kept, 10.0);
  // Pessimism 0 switches the check off. The disagreeing gradients are put back first, so the
  // unchanged gain cannot be due to agreement.
  const BinnedData off = one_feature(codes, 2, 0.0);
  in.binned = &off;
  in.grad = grad;
  EXPECT_EQ(half_sign_consistency_shrink(10.0, in, c, true), 10.0);
}

// Takes the best root split of a real search and passes it through the admission checks one at a
// time, changing the same input between steps.
TEST(SplitAdmission, AdaptiveRejectsThinChildrenAndPessimismShrinks) {
  const Data d = make_data(2000, 3, 0.0, 14);
  const std::vector<std::uint32_t> rows = all_rows(2000);
  const GradHessSum s = sum_grad_hess(d.grad, d.hess, rows);
  NodeSearchParams sp;
  sp.feature.grad_sum = s.grad;
  sp.feature.hess_sum = s.hess;
  sp.feature.lambda_reg = 1.0;
  sp.feature.min_child_hess = 1.0;
  std::vector<double> sg(max_bins(d.binned)), sh(max_bins(d.binned));
  const std::vector<std::uint64_t> cands = {0, 1, 2};
  const SplitCandidate best = find_best_split_rows(d.binned, d.grad, d.hess, rows, cands, sp, sg, sh);
  ASSERT_GT(best.gain, 0.0);
  AdmissionInput in;
  in.binned = &d.binned;
  in.grad = d.grad;
  in.hess = d.hess;
  in.rows = rows;
  in.grad_sum = s.grad;
  in.hess_sum = s.hess;
  in.lambda_reg = 1.0;
  in.min_child_hess = 1.0;
  in.max_depth = 6;
  in.root_hess = s.hess;
  in.candidates = cands;
  const double plain = split_admission_gain(in, best);
  EXPECT_EQ(plain, best.gain);
  in.adaptive = true;
  const double adaptive = split_admission_gain(in, best);
  EXPECT_LT(adaptive, best.gain);
  EXPECT_GT(adaptive, 0.0);  // a strong root split survives its penalty
  // Sets the floor just above the smaller child's hessian sum. In adaptive mode the floor is
  // tested again on the children, so this split is refused although the search accepted it.
  in.min_child_hess = std::min(best.left_hess_sum, s.hess - best.left_hess_sum) + 1.0;
  EXPECT_EQ(split_admission_gain(in, best), -std::numeric_limits<double>::infinity());
  // Both settings are put back before pessimism is tested, so that the drop in gain has one cause.
  in.adaptive = false;
  in.min_child_hess = 1.0;
  // Pessimism is read from the binned data, so a changed copy is needed and the input is pointed
  // at it.
  Data pd = d;
  pd.binned.split_pessimism = 0.2;
  in.binned = &pd.binned;
  const double pessimistic = split_admission_gain(in, best);
  EXPECT_LT(pessimistic, best.gain);
  EXPECT_GT(pessimistic, 0.0);
}

// The gate weighs a split's claimed gain against what shuffled gradients reach. The gains are set
// by hand, one tiny and one huge, so the outcome does not hang on the data.
TEST(SplitAdmission, SignalGateRejectsSplitsThatShuffledGradientsBeat) {
  Data d = make_data(500, 3, 0.0, 15);
  d.binned.signal_gate = 1.0;
  const std::vector<std::uint32_t> rows = all_rows(500);
  const GradHessSum s = sum_grad_hess(d.grad, d.hess, rows);
  const std::vector<std::uint64_t> cands = {0, 1, 2};
  AdmissionInput in;
  in.binned = &d.binned;
  in.grad = d.grad;
  in.hess = d.hess;
  in.rows = rows;
  in.grad_sum = s.grad;
  in.hess_sum = s.hess;
  in.lambda_reg = 1.0;
  in.min_child_hess = 1.0;
  in.candidates = cands;
  SplitCandidate weak;
  weak.gain = 1e-9;  // below what chance finds among shuffled gradients
  weak.threshold_bin = 3;
  EXPECT_EQ(split_admission_gain(in, weak), -std::numeric_limits<double>::infinity());
  SplitCandidate strong = weak;
  strong.gain = 1e9;
  // A split that passes the gate keeps its gain exactly: the gate either refuses or leaves it
  // alone.
  EXPECT_EQ(split_admission_gain(in, strong), 1e9);
  in.candidates = {};
  EXPECT_EQ(split_admission_gain(in, weak), 1e-9);  // no candidates: the gate passes
}

// Checks the gain of a given split, measured straight from rows, against the formula, its limits
// and the penalty for missing values.
TEST(SplitGainOnRows, FormulaFloorsAndRules) {
  // Codes 0..3, two rows each; one missing row.
  const std::vector<std::uint16_t> codes = {0, 0, 1, 1, 2, 2, 3, 3, 0xFFFF};
  const BinnedData b = one_feature(codes, 4);
  const std::vector<double> g = {-2, -1, -1, 0, 1, 1, 2, 2, 0.5}, h(9, 1.0);
  std::vector<std::uint32_t> rows(8);
  std::iota(rows.begin(), rows.end(), 0u);
  const double G = 2.0, H = 8.0, lambda = 1.0;
  // Threshold 1: GL = -4, HL = 4.
  const double want = 0.5 * (36.0 / 5 + 16.0 / 5 - 4.0 / 9);
  EXPECT_DOUBLE_EQ(split_gain_on_rows(b, g, h, rows, G, H, 0, 1, true, false, {}, lambda, 0, 1.0, 0), want);
  // A floor equal to the children's hessian of 4.0 is still met, and gamma comes straight off the
  // gain. The next check raises the floor by 1e-9 and the split is refused.
  EXPECT_DOUBLE_EQ(split_gain_on_rows(b, g, h, rows, G, H, 0, 1, true, false, {}, lambda, 0.5, 4.0, 0), want - 0.5);
  EXPECT_EQ(split_gain_on_rows(b, g, h, rows, G, H, 0, 1, true, false, {}, lambda, 0, 4.0 + 1e-9, 0),
            -std::numeric_limits<double>::infinity());
  // One row leaves the other side empty, and that is refused even with a floor of 0.
  EXPECT_EQ(split_gain_on_rows(b, g, h, std::vector<std::uint32_t>{0}, -2, 1, 0, 1, true, false, {}, lambda, 0, 0, 0),
            -std::numeric_limits<double>::infinity());
  EXPECT_EQ(split_gain_on_rows(b, g, h, rows, G, H, 0, 1, true, false, {}, lambda, 0, 9.0, 0),
            -std::numeric_limits<double>::infinity());
  // The same split as a bitset {0, 1}; codes beyond the mask's words go right.
  EXPECT_DOUBLE_EQ(split_gain_on_rows(b, g, h, rows, G, H, 0, 0, true, true, {0b11}, lambda, 0, 1.0, 0), want);
  // A missing row goes with the missing side and costs the missing-mass penalty, in the units of
  // the rows' gradient spread: sum of (g - G/9)^2 = 16.25 - 2.5^2/9, per unit of H = 9.
  std::vector<std::uint32_t> all(9);
  std::iota(all.begin(), all.end(), 0u);
  // The missing row goes left, so it adds 0.5 to the left gradient (-4 to -3.5) and 1 to its
  // hessian (4 to 5); the totals grow by the same amounts.
  const double gl = -3.5, hl = 5.0, gt = 2.5, ht = 9.0;
  const double dispersion = (16.25 - gt * gt / 9.0) / ht;
  // Without the penalty the gain is about 4.308. The dispersion is about 1.728, which times log 2
  // takes off about 1.198 and leaves about 3.110.
  const double with_missing = 0.5 * ((gt - gl) * (gt - gl) / (lambda + ht - hl) + gl * gl / (lambda + hl) -
                                     gt * gt / (lambda + ht)) - dispersion * std::log(2.0);
  EXPECT_DOUBLE_EQ(split_gain_on_rows(b, g, h, all, gt, ht, 0, 1, true, false, {}, lambda, 0, 1.0, 0), with_missing);
}

// Leaf values are fitted on one set of rows and judged by the loss they save on another. The
// fitting rows alone decide the values, and the other rows alone decide the gain.
TEST(HoldoutSplitGain, LossReductionOnOtherRows) {
  const std::vector<std::uint16_t> codes = {0, 0, 1, 1, 0, 0, 1, 1};
  const BinnedData b = one_feature(codes, 2);
  const std::vector<double> g = {-1, -1, 1, 1, -2, -2, 2, 2}, h(8, 1.0);
  const std::vector<std::uint32_t> fit = {0, 1, 2, 3}, est = {4, 5, 6, 7};
  SplitCandidate c;
  // Fit: wP = 0, wL = 2/3, wR = -2/3 (lambda 1). Est: gL = -4, hL = 2, gR = 4, hR = 2.
  const double wl = 2.0 / 3, wr = -2.0 / 3;
  // Each side saves 4 * 2/3 - 4/9, about 2.222, and the parent's value of 0 saves nothing, so the
  // gain is about 4.444.
  const double want = 0.0 - ((4 * wr + 0.5 * 2 * wr * wr) + (-4 * wl + 0.5 * 2 * wl * wl));
  EXPECT_DOUBLE_EQ(holdout_split_gain(b, g, h, fit, est, 0, 4, 0, 4, c, 1.0, 0.0, 1.0), want);
  // With no rows to judge by, the split is refused outright and does not get a gain of 0.
  EXPECT_EQ(holdout_split_gain(b, g, h, fit, {}, 0, 4, 0, 0, c, 1.0, 0.0, 1.0), -std::numeric_limits<double>::infinity());
  // Each child has a hessian sum of 2, below the floor of 2.5.
  EXPECT_EQ(holdout_split_gain(b, g, h, fit, est, 0, 4, 0, 4, c, 1.0, 0.0, 2.5), -std::numeric_limits<double>::infinity());
  // With l1 above |fit G| the parent value is 0 (and l1 = 1 zeroes nothing on the children).
  const std::vector<double> g2 = {-1, -1, 1, 1.5, -2, -2, 2, 2};
  const double l1 = 1.0;
  // The l1 term moves each gradient sum towards zero by 1: -2 becomes -1 and 2.5 becomes 1.5,
  // which gives the values 1/3 and -1/2. The parent's sum of 0.5 is smaller than 1 and vanishes.
  // The expected gain is about 2.972.
  const double wl1 = -(-2.0 + l1) / 3, wr1 = -(2.5 - l1) / 3;
  const double want_l1 = 0.0 - ((4 * wr1 + 0.5 * 2 * wr1 * wr1) + (-4 * wl1 + 0.5 * 2 * wl1 * wl1));
  EXPECT_DOUBLE_EQ(holdout_split_gain(b, g2, h, fit, est, 0.5, 4, 0, 4, c, 1.0, l1, 1.0), want_l1);
}

}  // namespace
}  // namespace quorvel
