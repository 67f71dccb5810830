#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "model/fit/fit_driver.h"
#include "model/model_record.h"
#include "model/run/fit_inputs.h"
#include "platform/failure.h"
#include "test_data.h"
#include "tree/binning/binned_data.h"
#include "tree/binning/binning.h"
#include "tree/decision_tree.h"
#include "tree/growers/grow_depthwise.h"
#include "tree/histograms/grad_sums.h"
#include "tree/histograms/histogram.h"
#include "tree/splits/category_order.h"
#include "tree/splits/node_challengers.h"
#include "tree/splits/split_gain.h"
#include "tree/splits/split_honest.h"
#include "tree/splits/split_route.h"
#include "tree/walks/traversal.h"
#include "tree/walks/traversal_raw.h"
#include "tree/walks/traversal_soft.h"

namespace quorvel {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct Node {
  std::vector<double> x;  // raw rows, row-major
  std::size_t n_features = 0;
  BinnedData binned;
  std::vector<double> grad, hess;
  std::vector<std::uint32_t> rows;
  GradHessSum sums;
};

Node make_node(std::vector<double> x, std::size_t n_features, std::vector<bool> cat) {
  Node d;
  d.n_features = n_features;
  const std::size_t n = x.size() / n_features;
  d.binned = build_binned_data(x.data(), n, n_features, 32, cat, 0);
  d.x = std::move(x);
  d.grad.assign(n, 0.0);
  d.hess.assign(n, 1.0);
  d.rows.resize(n);
  std::iota(d.rows.begin(), d.rows.end(), 0u);
  return d;
}

void set_sums(Node& d) { d.sums = sum_grad_hess(d.grad, d.hess, d.rows); }

// A 10 x 10 grid of two integer features, 6 rows a cell: the gradient is -1 where a + b <= 8 and
// +1 elsewhere, so the one right split is the diagonal that no threshold on a or b can draw.
Node diagonal_node() {
  std::vector<double> x;
  for (int rep = 0; rep < 6; ++rep)
    for (int a = 0; a < 10; ++a)
      for (int b = 0; b < 10; ++b) x.insert(x.end(), {double(a), double(b)});
  Node d = make_node(std::move(x), 2, {});
  for (std::size_t r = 0; r < d.rows.size(); ++r)
    d.grad[r] = d.binned.code(0, r) + d.binned.code(1, r) <= 8 ? -1.0 : 1.0;
  set_sums(d);
  return d;
}

// Two categorical features of 4 levels, 40 rows a cell: the gradient is -1 where exactly one of
// the two levels is below 2 and +1 elsewhere. Each feature alone explains nothing.
Node xor_node() {
  std::vector<double> x;
  for (int rep = 0; rep < 40; ++rep)
    for (int a = 0; a < 4; ++a)
      for (int b = 0; b < 4; ++b) x.insert(x.end(), {double(a), double(b), double(rep % 5)});
  Node d = make_node(std::move(x), 3, {true, true, false});
  for (std::size_t r = 0; r < d.rows.size(); ++r)
    d.grad[r] = (d.x[3 * r] < 2) != (d.x[3 * r + 1] < 2) ? -1.0 : 1.0;
  set_sums(d);
  return d;
}

std::vector<std::uint64_t> all_features(const Node& d) {
  std::vector<std::uint64_t> f(d.binned.n_features);
  std::iota(f.begin(), f.end(), 0u);
  return f;
}

SplitCandidate oblique(const Node& d, std::span<const std::uint32_t> rows, std::span<const std::uint64_t> features,
                       std::span<const std::int8_t> monotone = {},
                       const std::optional<SlottedHistograms>& hist = std::nullopt,
                       std::optional<std::uint64_t> excluded = std::nullopt) {
  const GradHessSum s = sum_grad_hess(d.grad, d.hess, rows);
  return find_best_oblique_split(d.binned, d.grad, d.hess, rows, features, s.grad, s.hess, 1.0, 0.0, 1.0, monotone,
                                 hist, excluded);
}

// The node's feature-search settings: ridge 1, hessian floor 1, the category rule's defaults.
FeatureSearchParams search_params(const Node& d, bool noise_charge = false) {
  FeatureSearchParams s;
  s.grad_sum = d.sums.grad;
  s.hess_sum = d.sums.hess;
  s.lambda_reg = 1.0;
  s.min_child_hess = 1.0;
  s.cat_rule.noise_charge = noise_charge;
  s.cat_min_hess = s.cat_rule.node_floor(d.sums.hess, d.rows.size());
  return s;
}

SplitCandidate cat_pair(const Node& d, const CatPairParams& p, std::uint64_t depth = 0, double best_gain = -kInf,
                        bool noise_charge = false) {
  return find_best_cat_pair_split(d.binned, d.grad, d.hess, d.rows, all_features(d), search_params(d, noise_charge),
                                  depth, best_gain, p);
}

NodeHistograms histograms_of(const Node& d, std::span<const std::uint64_t> features) {
  std::uint64_t stride = 1;
  for (std::uint64_t f : features) stride = std::max(stride, feature_bin_count(d.binned, f));
  HistogramPool pool = make_histogram_pool(features.size(), stride);
  NodeHistograms set = take_histograms(pool);
  build_node_histograms(d.binned, d.grad, d.hess, d.rows, features, set);
  return set;
}

CatPairParams pair_on() {
  CatPairParams p;
  p.enabled = true;
  return p;
}

// Newton gain of a fixed rule, routing every row: what the scans must have summed.
double routed_gain(const Node& d, std::span<const std::uint32_t> rows, const SplitCandidate& c, double lambda) {
  std::vector<std::uint32_t> left;
  for (std::uint32_t r : rows)
    if (split_goes_left(c, d.binned, r)) left.push_back(r);
  const GradHessSum all = sum_grad_hess(d.grad, d.hess, rows), l = sum_grad_hess(d.grad, d.hess, left);
  return newton_split_gain(l.grad, l.hess, all.grad - l.grad, all.hess - l.hess, all.grad, all.hess, lambda, 0.0, 0.0);
}

bool same_oblique_rule(const SplitCandidate& a, const SplitCandidate& b) {
  return a.kind == b.kind && a.gain == b.gain && a.feature == b.feature && a.oblique_feature_a == b.oblique_feature_a &&
         a.oblique_feature_b == b.oblique_feature_b && a.oblique_weight_a == b.oblique_weight_a &&
         a.oblique_weight_b == b.oblique_weight_b && a.oblique_threshold == b.oblique_threshold &&
         a.missing_goes_left == b.missing_goes_left;
}

TEST(ObliqueSplit, FindsTheDiagonalNoThresholdCanDraw) {
  const Node d = diagonal_node();
  const auto feats = all_features(d);
  const SplitCandidate c = oblique(d, d.rows, feats);
  ASSERT_EQ(c.kind, SplitKind::oblique);
  EXPECT_EQ(c.oblique_feature_b == 1 ? c.oblique_feature_a : c.oblique_feature_b, 0u);
  EXPECT_EQ(c.feature, c.oblique_feature_a);
  EXPECT_TRUE(c.missing_goes_left);  // no missing codes: both sides tie, left kept
  EXPECT_TRUE(std::isnan(c.left_grad_sum) && c.cat_left_mask.empty() && c.cat_pair_feature_b == kNoFeature);
  // The direction follows the Newton step, which falls as a + b grows: the far side of the
  // diagonal comes first along it and goes left.
  EXPECT_LT(c.oblique_weight_a, 0.0f);
  for (std::uint32_t r : d.rows) EXPECT_EQ(split_goes_left(c, d.binned, r), d.grad[r] > 0.0) << r;
  // The blended gain is above what any threshold split offers here.
  EXPECT_GT(c.gain, 2.0 * routed_gain(d, d.rows, [&] {
    SplitCandidate t;
    t.feature = 0;
    t.threshold_bin = 4;
    return t;
  }(), 1.0));
}

TEST(ObliqueSplit, StoredRuleOnRawCodes) {
  const ObliqueRule rule = oblique_rule_on_codes(17, 33, 0.6, 0.8, 0.1);
  EXPECT_EQ(rule.weight_a, 0.075f);
  EXPECT_EQ(rule.weight_b, 0.05f);
  EXPECT_EQ(rule.threshold, 1.5f);
  const ObliqueRule flat = oblique_rule_on_codes(1, 2, 1.0, 0.0, 0.0);  // one bin: scale 2
  EXPECT_EQ(flat.weight_a, 2.0f);
}

TEST(ObliqueSplit, WhoTakesPart) {
  Node d = diagonal_node();
  const auto feats = all_features(d);
  const std::vector<std::int8_t> monotone_b = {0, 1};
  const NodeHistograms set = histograms_of(d, feats);
  const std::vector<std::uint64_t> slot_a = {0};
  const NodeHistograms only_a = histograms_of(d, slot_a);
  const std::span<const std::uint32_t> few = std::span<const std::uint32_t>(d.rows).first(63);
  Node categorical_b = d;
  categorical_b.binned.is_categorical[1] = true;

  struct Case {
    const char* name;
    const Node& node;
    std::span<const std::uint32_t> rows;
    std::span<const std::int8_t> monotone;
    std::optional<SlottedHistograms> hist;
    std::optional<std::uint64_t> excluded;
    bool found;
  };
  const Case cases[] = {
      {"rows", d, d.rows, {}, std::nullopt, std::nullopt, true},
      {"histograms", d, d.rows, {}, SlottedHistograms{set, feats}, std::nullopt, true},
      {"monotone feature", d, d.rows, monotone_b, std::nullopt, std::nullopt, false},
      {"categorical feature", categorical_b, d.rows, {}, std::nullopt, std::nullopt, false},
      {"score column", d, d.rows, {}, std::nullopt, 1, false},
      {"no histogram slot", d, d.rows, {}, SlottedHistograms{only_a, slot_a}, std::nullopt, false},
      {"63 rows: no halves check", d, few, {}, std::nullopt, std::nullopt, false},
  };
  const SplitCandidate want = oblique(d, d.rows, feats);
  for (const Case& c : cases) {
    const SplitCandidate got = oblique(c.node, c.rows, feats, c.monotone, c.hist, c.excluded);
    if (c.found) {
      EXPECT_TRUE(same_oblique_rule(got, want)) << c.name;
      EXPECT_EQ(got.kind, SplitKind::oblique) << c.name;
    } else {
      EXPECT_EQ(got.gain, -kInf) << c.name;
      EXPECT_EQ(got.kind, SplitKind::threshold) << c.name;
    }
  }
}

// Random data with missing values: the histogram-scored search equals the row-scored one, and the
// chosen rule, routed row by row, has the gain the cell scan found.
TEST(ObliqueSplit, HistogramsAndRowsAgreeAndTheScanMatchesTheRule) {
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    const auto m = testing::random_matrix(1500, 5, seed, 0.15, -3.0, 3.0);
    Node d = make_node(m.values, 5, {});
    d.binned = build_binned_data(d.x.data(), 1500, 5, 12, {}, 0);  // bins within the grid: cells are codes
    std::mt19937_64 rng(seed);
    for (std::size_t r = 0; r < 1500; ++r) {
      const double a = std::isnan(m.at(r, 1)) ? 0.5 : m.at(r, 1), b = std::isnan(m.at(r, 3)) ? -1 : m.at(r, 3);
      d.grad[r] = (a - b > 0.3 ? 1.0 : -1.0) + static_cast<double>(rng() % 9) / 8.0 - 0.5;
      d.hess[r] = 0.5 + static_cast<double>(rng() % 4) / 4.0;
    }
    const auto feats = all_features(d);
    const NodeHistograms set = histograms_of(d, feats);
    const SplitCandidate rows_c = oblique(d, d.rows, feats);
    const SplitCandidate hist_c = oblique(d, d.rows, feats, {}, SlottedHistograms{set, feats});
    ASSERT_EQ(rows_c.kind, SplitKind::oblique) << seed;
    EXPECT_TRUE(same_oblique_rule(hist_c, rows_c)) << seed;
    // Undo the halves blend to get the scan's gain back (same seed as the search).
    const GradHessSum s = d.sums = sum_grad_hess(d.grad, d.hess, d.rows);
    const std::uint64_t key = (std::uint64_t{rows_c.oblique_feature_a} * 0x9E3779B97F4A7C15ULL) ^
                              (1500ULL * 0x94D049BB133111EBULL) ^
                              (std::uint64_t{rows_c.oblique_feature_b} * 0xBF58476D1CE4E5B9ULL);
    const auto halves = honest_split_check(d.binned, d.grad, d.hess, d.rows, s.grad, s.hess, rows_c, 1.0, 0.0,
                                                1.0, key);
    ASSERT_TRUE(halves);
    const double scan = (rows_c.gain - 0.55 * (halves->first + halves->second)) / 0.45;
    double h_missing = 0.0;
    for (std::uint32_t r : d.rows)
      if (d.binned.code(rows_c.oblique_feature_a, r) == kMissingCode ||
          d.binned.code(rows_c.oblique_feature_b, r) == kMissingCode)
        h_missing += d.hess[r];
    const double dispersion = gradient_dispersion(d.grad, d.rows, s.grad, s.hess);
    const double want = routed_gain(d, d.rows, rows_c, 1.0) - missing_mass_penalty(s.hess, h_missing, dispersion);
    EXPECT_NEAR(scan, want, 1e-7 * std::fabs(want)) << seed;
  }
}

TEST(CatPairSplit, FindsTheInteractionNeitherFeatureShowsAlone) {
  const Node d = xor_node();
  const SplitCandidate c = cat_pair(d, pair_on());
  ASSERT_EQ(c.kind, SplitKind::cat_pair);
  EXPECT_EQ(c.feature, 0u);
  EXPECT_EQ(c.cat_pair_feature_b, 1u);
  EXPECT_EQ(c.cat_pair_k_buckets, 8u);
  // Four levels over eight buckets: 0, 2, 4, 6, in an order drawn for the node and column (their
  // keys tie). The unkept-level code has no rows here, so no bucket.
  for (const std::vector<std::uint8_t>& map : {c.cat_pair_bucket_map_a, c.cat_pair_bucket_map_b}) {
    ASSERT_EQ(map.size(), 5u);
    EXPECT_EQ(map[4], kNoBucket);
    std::vector<std::uint8_t> buckets(map.begin(), map.begin() + 4);
    std::sort(buckets.begin(), buckets.end());
    EXPECT_EQ(buckets, (std::vector<std::uint8_t>{0, 2, 4, 6}));
  }
  // The children weigh the same and the node has no missing rows: missing values go right, with
  // the child the stored (lighter) cells leave out.
  EXPECT_FALSE(c.missing_goes_left);
  EXPECT_EQ(c.oblique_feature_a, kNoFeature);
  for (std::uint32_t r : d.rows) EXPECT_EQ(split_goes_left(c, d.binned, r), d.grad[r] < 0.0) << r;
  EXPECT_GT(c.gain, 0.0);
}

TEST(CatPairSplit, GatesAndMargin) {
  const Node d = xor_node();
  const double found = cat_pair(d, pair_on()).gain;
  ASSERT_GT(found, 0.0);
  struct Case {
    const char* name;
    CatPairParams p;
    std::uint64_t depth;
    double best_gain;
    bool accepted;
  };
  auto with = [](auto edit) {
    CatPairParams p = pair_on();
    edit(p);
    return p;
  };
  const Case cases[] = {
      {"defaults at the root", pair_on(), 0, -kInf, true},
      {"depth 2", pair_on(), 2, -kInf, true},
      {"switched off", CatPairParams{}, 0, -kInf, false},
      {"depth 3", pair_on(), 3, -kInf, false},
      {"fewer rows than the minimum", with([](auto& p) { p.min_node_rows = 641; }), 0, -kInf, false},
      {"exactly the minimum", with([](auto& p) { p.min_node_rows = 640; }), 0, -kInf, true},
      {"nine buckets", with([](auto& p) { p.k_buckets = 9; }), 0, -kInf, false},
      {"one bucket", with([](auto& p) { p.k_buckets = 1; }), 0, -kInf, false},
      {"huge bucket count", with([](auto& p) { p.k_buckets = std::uint64_t{1} << 33; }), 0, -kInf, false},
      {"top_k 1", with([](auto& p) { p.top_k = 1; }), 0, -kInf, false},
      {"bar just below", pair_on(), 0, found / 1.05 * 0.999, true},
      {"bar just above", pair_on(), 0, found / 1.05 * 1.001, false},
      {"negative ordinary gain: bar 0", pair_on(), 0, -5.0, true},
  };
  for (const Case& c : cases) {
    const SplitCandidate got = cat_pair(d, c.p, c.depth, c.best_gain);
    EXPECT_EQ(got.kind == SplitKind::cat_pair, c.accepted) << c.name;
    if (!c.accepted) {
      EXPECT_EQ(got.gain, -kInf) << c.name;
    }
  }
}

// A pair's cells are searched as the levels of the pair crossed into one column: on the XOR node
// (whose levels show no effect of their own, so each column's buckets keep its code order) the
// pair's gain is the category-set gain of a column holding the crossed codes, with and without the
// fit's category-set charge. On gradients of pure noise (unit dispersion, as under a
// log-likelihood) between two 8-level columns, 64 cells, few pairs replicate on the node's halves,
// and the charge takes most of what noise gives those that do.
TEST(CatPairSplit, CellsAreSearchedAsTheCrossedColumnsLevels) {
  Node d = xor_node();
  std::vector<double> x;
  for (std::size_t r = 0; r < d.rows.size(); ++r) {
    const double* v = &d.x[3 * r];
    x.insert(x.end(), {v[0], v[1], v[2], 4.0 * v[0] + v[1]});
  }
  Node crossed = make_node(std::move(x), 4, {true, true, false, true});
  crossed.grad = d.grad;
  set_sums(crossed);
  for (const bool charge : {false, true}) {
    const SplitCandidate pair = cat_pair(d, pair_on(), 0, -kInf, charge);
    ASSERT_EQ(pair.kind, SplitKind::cat_pair) << charge;
    FeatureSearchParams s = search_params(crossed, charge);
    s.grad_dispersion = gradient_dispersion(crossed.grad, crossed.rows, crossed.sums.grad, crossed.sums.hess);
    std::vector<double> sg(64), sh(64);
    const SplitCandidate set =
        find_best_split_for_feature_rows(crossed.binned, 3, crossed.grad, crossed.hess, crossed.rows, s, sg, sh, 0);
    ASSERT_EQ(set.kind, SplitKind::category_set) << charge;
    EXPECT_NEAR(pair.gain, set.gain, 1e-9 * set.gain) << charge;
    for (std::uint32_t r : d.rows) EXPECT_EQ(split_goes_left(pair, d.binned, r), d.grad[r] < 0.0) << r;
  }

  double free_noise = 0.0, charged_noise = 0.0;
  int offered = 0, charged_offered = 0;
  for (std::uint32_t seed = 1; seed <= 20; ++seed) {
    std::mt19937_64 rng(seed);
    std::vector<double> xs;
    for (int r = 0; r < 1280; ++r) xs.insert(xs.end(), {double(rng() % 8), double(rng() % 8), double(r % 5)});
    Node n = make_node(std::move(xs), 3, {true, true, false});
    for (double& g : n.grad) g = rng() % 2 ? 1.0 : -1.0;
    set_sums(n);
    const SplitCandidate f = cat_pair(n, pair_on()), c = cat_pair(n, pair_on(), 0, -kInf, true);
    if (f.kind == SplitKind::cat_pair) {
      ++offered;
      free_noise += f.gain;
    }
    if (c.kind == SplitKind::cat_pair) charged_noise += c.gain, ++charged_offered;
  }
  // Without the halves every node offered a pair, of gains 12-33 each.
  EXPECT_LE(offered, 3);
  EXPECT_LE(charged_offered, 3);
  EXPECT_LT(charged_noise, free_noise);
}

TEST(CatPairSplit, BucketsSpreadTheSortedCategories) {
  struct Case {
    std::uint64_t n_present, k;
    std::vector<int> want;
  };
  const Case cases[] = {
      {5, 8, {0, 1, 3, 4, 6}},
      {20, 8, {0, 0, 0, 1, 1, 2, 2, 2, 3, 3, 4, 4, 4, 5, 5, 6, 6, 6, 7, 7}},
      {3, 1, {0, 0, 0}},
      {3, 0, {0, 0, 0}},
  };
  for (const Case& c : cases)
    for (std::uint64_t l = 0; l < c.n_present; ++l)
      EXPECT_EQ(cat_pair_bucket(l, c.n_present, c.k), c.want[l]) << c.n_present << " " << c.k << " " << l;
}

// Random categorical data with missing levels: the accepted mask, routed row by row, has the gain
// the cell scan found.
TEST(CatPairSplit, TheScanMatchesTheRoutedMask) {
  int accepted = 0;
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    auto m = testing::random_matrix(2000, 3, seed, 0.1, 0, 1, {true, true, true}, 7);
    Node d = make_node(m.values, 3, {true, true, true});
    std::mt19937_64 rng(seed);
    for (std::size_t r = 0; r < 2000; ++r) {
      const double a = m.at(r, 0), b = m.at(r, 2);
      d.grad[r] = (std::isnan(a) || std::isnan(b) ? 0.3 : (int(a + b) % 3 == 0 ? 1.0 : -0.6)) +
                  static_cast<double>(rng() % 5) / 8.0 - 0.25;
    }
    set_sums(d);
    CatPairParams p = pair_on();
    p.k_buckets = 4;
    const SplitCandidate c = cat_pair(d, p);
    if (c.kind != SplitKind::cat_pair) continue;
    ++accepted;
    // The scan's gain is the routed mask's, less the missing-mass penalty of a column whose
    // missing rows are those missing either code.
    double h_missing = 0.0;
    for (std::uint32_t r : d.rows)
      if (d.binned.code(c.feature, r) == kMissingCode || d.binned.code(c.cat_pair_feature_b, r) == kMissingCode)
        h_missing += d.hess[r];
    const double dispersion = gradient_dispersion(d.grad, d.rows, d.sums.grad, d.sums.hess);
    const double want =
        routed_gain(d, d.rows, c, 1.0) - missing_mass_penalty(d.sums.hess, h_missing, dispersion);
    EXPECT_NEAR(c.gain, want, 1e-9 * std::fabs(want)) << seed;
  }
  EXPECT_GT(accepted, 4);
}

// A tree grown with both challengers on: the root takes the split only they can find, every walk
// of a raw row agrees with the binned walk, and the tree is the same on one worker or eight.
TEST(NodeChallengers, GrownTreesWalkAlikeOnAnyThreadCount) {
  std::vector<double> x;
  std::mt19937_64 rng(3);
  const std::size_t n = 4000;
  for (std::size_t r = 0; r < n; ++r) {
    double row[4] = {double(rng() % 10), double(rng() % 10), double(rng() % 4), double(rng() % 4)};
    for (double& v : row)
      if (rng() % 20 == 0) v = std::numeric_limits<double>::quiet_NaN();
    x.insert(x.end(), row, row + 4);
  }
  Node d = make_node(x, 4, {false, false, true, true});
  for (std::size_t r = 0; r < n; ++r) {
    const double* v = &d.x[4 * r];
    const double diag = std::isnan(v[0]) || std::isnan(v[1]) ? 0.0 : (v[0] + v[1] <= 8 ? -1.0 : 1.0);
    const double inter = std::isnan(v[2]) || std::isnan(v[3]) ? 0.0 : ((v[2] < 2) != (v[3] < 2) ? -0.8 : 0.8);
    d.grad[r] = diag + inter + static_cast<double>(rng() % 5) / 16.0;
  }
  const std::vector<std::uint8_t> mask(4, 1);
  GrowParams p;
  p.max_depth = 4;
  p.sparse_oblique_splits = true;
  p.cat_pair = pair_on();
  p.cat_pair.min_node_rows = 64;
  DecisionTree one, eight;
  tbb::task_arena(1).execute([&] { one = grow_tree_depthwise(d.binned, d.grad, d.hess, d.rows, mask, p); });
  tbb::task_arena(8).execute([&] { eight = grow_tree_depthwise(d.binned, d.grad, d.hess, d.rows, mask, p); });
  EXPECT_TRUE(one == eight);
  EXPECT_TRUE(one == grow_tree_depthwise_node_by_node(d.binned, d.grad, d.hess, d.rows, mask, p, {}, {}));
  std::size_t n_oblique = 0, n_pair = 0;
  for (std::size_t node = 0; node < one.size(); ++node) {
    if (one.split_features[node] == kLeafFeature) continue;
    const SplitKind kind = node_split_kind(one, node, d.binned.is_categorical);
    n_oblique += kind == SplitKind::oblique;
    n_pair += kind == SplitKind::cat_pair;
  }
  EXPECT_GT(n_oblique, 0u);
  EXPECT_GT(n_pair, 0u);
  for (std::uint32_t r : d.rows) {
    const RawRow row{&d.x[4 * r], 4};
    const double binned = tree_output_binned(one, d.binned, r);
    EXPECT_EQ(tree_output_raw(one, 0, d.binned, row), binned) << r;
    EXPECT_EQ(tree_output_pruned(one, 0, d.binned, row, 0.0, 0), binned) << r;
    EXPECT_EQ(leaf_index_raw(one, d.binned, row), leaf_index_binned(one, d.binned, r)) << r;
  }
  // Without the challengers the same data grows only threshold and category-set splits.
  GrowParams plain = p;
  plain.sparse_oblique_splits = false;
  plain.cat_pair.enabled = false;
  const DecisionTree t = grow_tree_depthwise(d.binned, d.grad, d.hess, d.rows, mask, plain);
  for (std::size_t node = 0; node < t.size(); ++node) {
    EXPECT_FALSE(t.is_oblique_split[node]);
    EXPECT_EQ(t.cat_pair_feat2[node], kNoFeature);
  }
}

// Whole fits with each option: the same model on one worker or eight.
TEST(NodeChallengers, FitsAreTheSameOnOneOrEightThreads) {
  auto m = testing::random_matrix(3000, 5, 9, 0.05, 0.0, 6.0, {false, false, false, true, true}, 5);
  FitInputs base;
  base.n_rows = 3000;
  base.n_features = 5;
  base.y.resize(3000);
  for (std::size_t r = 0; r < 3000; ++r) {
    const auto v = [&](std::size_t f) { return std::isnan(m.at(r, f)) ? 1.0 : m.at(r, f); };
    base.y[r] = (v(0) + v(1) > 6 ? 1.0 : 0.0) + (int(v(3) + v(4)) % 2 == 0 ? 0.7 : -0.2);
  }
  base.x = m.values;
  base.n_rounds = 6;
  for (int option = 0; option < 2; ++option) {
    auto run = [&](int threads) {
      QuorvelModel model;
      model.cat_features = {false, false, false, true, true};
      model.subsample_rate = 0.8;
      if (option == 0) model.sparse_oblique_splits = true;
      if (option == 1) {
        model.jit_catpair_enabled = true;
        model.jit_catpair_min_node_rows = 64;
      }
      FitInputs in = base;
      tbb::task_arena(threads).execute([&] { run_fit_driver(model, in); });
      return model;
    };
    const QuorvelModel one = run(1), eight = run(8);
    EXPECT_EQ(one.trees, eight.trees) << option;
    bool used = false;
    for (const DecisionTree& t : one.trees)
      for (std::size_t node = 0; node < t.size(); ++node)
        used = used || (option == 0 ? bool(t.is_oblique_split[node]) : t.cat_pair_feat2[node] != kNoFeature);
    EXPECT_TRUE(used) << option;
  }
}

}  // namespace
}  // namespace quorvel
