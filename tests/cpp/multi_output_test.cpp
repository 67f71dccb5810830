/*
 * Checks the K-class split search and tree grower against slow, direct recomputation. make_data
 * builds binned features with class-major gradients, node_of wraps a set of rows into a search
 * node, and the tests hand that node to the direction, histogram, feature and node searches.
 * brute_gain and missing_penalty_of rescore a split from the raw rows, so they share no histogram
 * with the code under test. The grower tests then build whole trees and route rows through them to
 * confirm the recorded counts, hessians and values. Settings such as split_pessimism and
 * signal_gate live on the binned data, so a test sets them there before it searches or grows.
 */
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "test_data.h"
#include "tree/binning/binned_data.h"
#include "tree/binning/binning.h"
#include "tree/decision_tree.h"
#include "tree/growers/grow_multi_output.h"
#include "tree/histograms/grad_sums.h"
#include "tree/splits/multi_output_kernels.h"
#include "tree/splits/multi_output_search.h"
#include "tree/splits/split_gain.h"
#include "tree/walks/traversal.h"

namespace quorvel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using testing::all_rows;

// K-class data: features 0-2 numeric (feature 0 drives the classes), feature 3 categorical with
// `levels` levels (below the threshold, level c favours class c % K); class-major gradients and hessians of a softmax
// at zero scores.
struct MultiData {
  BinnedData binned;
  std::size_t k = 3;
  // Both hold k * n entries, with class j of row r at j * n + r: for n = 300, class 2 of row 5 is
  // entry 605.
  std::vector<double> grad, hess;
  // One byte per feature, all ones here, handed to the grower as its feature mask.
  std::vector<std::uint8_t> mask;
};

// Reproducible for equal arguments: the features come from `seed` and the labels and probabilities
// from `seed + 1`. Changing the order or number of draws below changes every test's data,
// including the fixed-seed comparisons that need a split or a shrunken gain to appear.
MultiData make_data(std::size_t n, std::size_t k, std::uint64_t seed, int levels = 6, double missing = 0.05) {
  auto x = testing::random_matrix(n, 4, seed, missing, -3.0, 3.0, {false, false, false, true}, levels);
  MultiData d;
  d.k = k;
  d.binned = build_binned_data(x.values.data(), n, 4, 32, {false, false, false, true}, 0);
  std::mt19937_64 rng(seed + 1);
  std::uniform_real_distribution<double> noise(-1.0, 1.0);
  d.grad.assign(k * n, 0.0);
  d.hess.assign(k * n, 0.0);
  for (std::size_t r = 0; r < n; ++r) {
    // A missing value counts as 0 for the label only; the binned data still carries it as missing.
    // With feature 0 missing, the row therefore takes its class from the category.
    const double a = std::isnan(x.at(r, 0)) ? 0.0 : x.at(r, 0);
    const double c = std::isnan(x.at(r, 3)) ? 0.0 : x.at(r, 3);
    // Above 0.5 on feature 0 the label is class 0. Otherwise it is the category, moved up by one
    // in about a fifth of the rows, modulo k: with k = 3, category 5 gives class 2, or class 0
    // when moved to 6. The noise is drawn only in this second branch, so the draws that follow
    // depend on the feature values.
    const std::size_t y = (a > 0.5 ? 0 : static_cast<std::size_t>(c) + (noise(rng) > 0.6 ? 1 : 0)) % k;
    for (std::size_t j = 0; j < k; ++j) {
      // p lies between 0.7 / k and 1.3 / k, so with two or more classes it stays below 1 and the
      // hessian p * (1 - p) is positive. The jitter is drawn per class, so a row's gradients need
      // not sum to zero.
      const double p = 1.0 / static_cast<double>(k) * (1.0 + 0.3 * noise(rng));
      d.grad[j * n + r] = p - (j == y ? 1.0 : 0.0);
      d.hess[j * n + r] = p * (1.0 - p);
    }
  }
  d.mask.assign(4, 1);
  return d;
}

// Fills g and h with the per-class totals over `rows` and attaches them to the node. The caller
// owns g, h, rows and features and keeps them alive beside the node. The totals must belong to
// exactly these rows, because brute_gain gets the right side by subtracting the left from them.
MultiOutputNode node_of(const MultiData& d, std::span<const std::uint32_t> rows, std::span<const std::uint64_t> features,
                        std::vector<double>& g, std::vector<double>& h) {
  g.assign(d.k, 0.0);
  h.assign(d.k, 0.0);
  class_sums(rows, {}, d.grad, d.hess, d.k, d.binned.n_rows, g, h);
  MultiOutputNode node{d.binned, d.grad, d.hess};
  node.k = d.k;
  // The stride is the row count of the whole data set, not of the node: class c of row r stays at
  // c * stride + r even when the node holds a subset.
  node.stride = d.binned.n_rows;
  node.rows = rows;
  node.features = features;
  node.node_grad = g;
  node.node_hess = h;
  node.lambda = 1.0;
  node.min_child_hess = 1.0;
  return node;
}

// ---- K-vector routines ----

TEST(NewtonDirection, CentredUnitStepWithTheOneVsRestFallback) {
  const double s15 = std::sqrt(1.5), s2 = std::sqrt(2.0);
  struct Case {
    std::vector<double> g, h;
    double lambda;
    std::vector<double> want;
  };
  // Each step is -g / (h + lambda), then centred and scaled to length one. For g = (2, -1), h =
  // (1, 1) and lambda 0 the step is (-2, 1), its mean is -0.5, and centring gives (-1.5, 1.5),
  // which is (-1, 1) / sqrt(2). Three equal gradients centre to zero, so the contrast (-0.5, -0.5,
  // 1) is used, whose length is sqrt(1.5).
  const std::vector<Case> cases = {
      {{}, {}, 1.0, {}},
      {{0.3}, {2.0}, 1.0, {1.0}},
      {{1.0, 1.0, 1.0}, {1.0, 1.0, 1.0}, 1.0, {-0.5 / s15, -0.5 / s15, 1.0 / s15}},  // degenerate: last tied class
      {{2.0, -1.0}, {1.0, 1.0}, 0.0, {-1.0 / s2, 1.0 / s2}},
      {{-5.0, 3.0}, {0.1, 9.0}, 1.0, {1.0 / s2, -1.0 / s2}},
      {{1.0, 0.0, 0.0}, {kNaN, 1.0, 1.0}, 0.0, {}},  // NaN hessian: the floor, step -1e12 on class 0
  };
  for (const Case& c : cases) {
    const std::vector<double> x = newton_direction(c.g, c.h, c.lambda);
    ASSERT_EQ(x.size(), c.g.size());
    // An empty `want` skips the value check: the NaN case is held only to the sum and length
    // below, and to the sign of class 0 after the loop.
    if (!c.want.empty()) {
      for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(x[i], c.want[i], 1e-12);
    }
    // A single entry cannot both sum to zero and have length one, so the one-class answer of 1.0
    // is left out.
    if (x.size() >= 2) {
      EXPECT_NEAR(std::accumulate(x.begin(), x.end(), 0.0), 0.0, 1e-12);
      EXPECT_NEAR(std::inner_product(x.begin(), x.end(), x.begin(), 0.0), 1.0, 1e-12);
    }
  }
  EXPECT_LT(newton_direction(std::vector<double>{1.0, 0.0, 0.0}, std::vector<double>{kNaN, 1.0, 1.0}, 0.0)[0], 0.0);
}

TEST(CandidateDirections, DuplicatesAreDroppedAndEveryDirectionIsCentredUnit) {
  // d along -g: the two coincide; then three contrasts and three pair vectors.
  const std::vector<double> g = {1.0, 0.0, -1.0}, d = {-2.0, 0.0, 2.0};
  const auto list = candidate_directions(d, g);
  // d and -g give one vector, followed by 3 contrasts and 3 pairs, so the pairs start at index 4.
  // A vector and its negation count as different: the first pair is the exact opposite of list[0],
  // and both are kept.
  ASSERT_EQ(list.size(), 7u);
  const double s2 = std::sqrt(2.0);
  EXPECT_NEAR(list[0][0], -1.0 / s2, 1e-12);
  EXPECT_NEAR(list[0][2], 1.0 / s2, 1e-12);
  // The first pair vector pairs the two largest |g| (classes 0 and 2).
  EXPECT_NEAR(list[4][0], 1.0 / s2, 1e-12);
  EXPECT_NEAR(list[4][2], -1.0 / s2, 1e-12);
  for (const auto& v : list) {
    EXPECT_NEAR(std::accumulate(v.begin(), v.end(), 0.0), 0.0, 1e-12);
    EXPECT_NEAR(std::inner_product(v.begin(), v.end(), v.begin(), 0.0), 1.0, 1e-12);
  }
  EXPECT_TRUE(candidate_directions(std::vector<double>{1.0}, std::vector<double>{1.0}).empty());
  // Nine classes pair only the five largest: 2 + 9 + 10 at most.
  std::vector<double> g9(9), d9(9, 0.0);
  std::iota(g9.begin(), g9.end(), 1.0);
  // d9 is all zeros and has no direction, so it adds nothing. What remains is -g9, nine contrasts
  // and the 5 * 4 / 2 = 10 pairs of the five largest classes.
  EXPECT_EQ(candidate_directions(d9, g9).size(), 1u + 9u + 10u);
}

// The list built with every kept vector compared against every earlier one.
std::vector<std::vector<double>> naive_directions(const std::vector<double>& d, const std::vector<double>& g) {
  // A shorter d is padded with zeros, but g is indexed up to k and so must have k entries. The
  // order of the pushes matters as well, because the test compares the two lists position by
  // position.
  const std::size_t k = std::max(d.size(), g.size());
  std::vector<std::vector<double>> list;
  if (k < 2) return list;
  std::vector<double> v(k, 0.0);
  std::copy(d.begin(), d.end(), v.begin());
  push_unit_direction(list, v);
  for (std::size_t i = 0; i < k; ++i) v[i] = -g[i];
  push_unit_direction(list, v);
  for (std::size_t j = 0; j < k; ++j) {
    // One class against the rest, already centred before scaling: for k = 3 and j = 0 this is (1,
    // -0.5, -0.5).
    for (std::size_t i = 0; i < k; ++i) v[i] = i == j ? 1.0 : -1.0 / static_cast<double>(k - 1);
    push_unit_direction(list, v);
  }
  std::vector<std::size_t> top(k);
  std::iota(top.begin(), top.end(), std::size_t{0});
  // The stable sort keeps the lower class first when magnitudes tie, which fixes both the order
  // and the sign of the pair vectors. For g = (-3, 3, 0) the first pair is class 0 minus class 1,
  // the same direction as -g.
  std::stable_sort(top.begin(), top.end(), [&](std::size_t a, std::size_t b) { return std::fabs(g[a]) > std::fabs(g[b]); });
  // Up to eight classes all pairs are formed, at most 28; from nine on only the five largest |g|
  // are paired, which gives 10.
  const std::size_t f = k <= 8 ? k : 5;
  for (std::size_t a = 0; a + 1 < f; ++a)
    for (std::size_t b = a + 1; b < f; ++b) {
      std::fill(v.begin(), v.end(), 0.0);
      v[top[a]] = 1.0;
      v[top[b]] = -1.0;
      push_unit_direction(list, v);
    }
  return list;
}

TEST(CandidateDirections, StreamedListEqualsTheListComparedAgainstEveryEarlierVector) {
  std::mt19937_64 rng(4);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (const std::size_t k : {std::size_t{2}, std::size_t{3}, std::size_t{5}, std::size_t{9}}) {
    std::vector<double> g(k), random_d(k), contrast_d(k, -1.0 / static_cast<double>(k - 1)), pair_g(k, 0.0);
    for (auto& x : g) x = u(rng);
    for (auto& x : random_d) x = u(rng);
    contrast_d[0] = 1.0;                    // d repeats the first contrast
    pair_g[0] = -3.0, pair_g[1] = 3.0;      // -g repeats the first pair vector
    const std::vector<std::pair<std::vector<double>, std::vector<double>>> cases = {
        {random_d, g}, {contrast_d, g}, {random_d, pair_g}, {std::vector<double>(k, 0.0), g}};
    for (const auto& [d, gg] : cases) {
      const auto want = naive_directions(d, gg);
      // Exact equality, so both lists must agree in order and to the last bit, not just within a
      // tolerance.
      EXPECT_EQ(candidate_directions(d, gg), want) << k;
      // The bound allows at most d, -g, k contrasts and the pairs: 2 + 9 + 10 = 21 for nine
      // classes.
      EXPECT_LT(want.size(), 2 + k + (k <= 8 ? k * (k - 1) / 2 : 10) + 1);
    }
  }
}

TEST(CategoryOrderings, ProjectionTiesGoByTheTieValueAndNaNSortsLast) {
  // Projections (K = 2, d = (1, 0)): id 0 NaN, 1 -> 2, 2 -> 1, 3 NaN, 4 -> 1.
  const std::vector<double> q = {kNaN, 0.0, 2.0, 5.0, 1.0, 9.0, kNaN, 0.0, 1.0, -3.0};
  const std::vector<double> t = {0.0, 5.0, 7.0, -1.0, 6.0};
  std::vector<std::uint64_t> ids = {0, 1, 2, 3, 4};
  sort_category_ids_by_projection(ids, 2, std::vector<double>{1.0, 0.0}, q, t);
  // Ids 2 and 4 both project to 1, and their tie values 7 and 6 put 4 first. The NaN ids 0 and 3
  // go last and are ordered by their tie values 0 and -1, so 3 comes before 0.
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{4, 2, 1, 3, 0}));
  // Many NaN projections among numbers: the result is still sorted by the total order.
  std::mt19937_64 rng(3);
  std::vector<double> qq(400), tt(200);
  for (auto& v : qq) v = rng() % 3 == 0 ? kNaN : static_cast<double>(rng() % 7);
  for (auto& v : tt) v = static_cast<double>(rng() % 5);
  std::vector<std::uint64_t> many(200);
  std::iota(many.begin(), many.end(), 0u);
  sort_category_ids_by_projection(many, 2, std::vector<double>{1.0, 0.0}, qq, tt);
  // The term with factor 0.0 is not idle: 0.0 times NaN is NaN, so an id whose second entry is NaN
  // has a NaN projection too.
  const auto projection = [&](std::uint64_t c) { return qq[c * 2] + 0.0 * qq[c * 2 + 1]; };
  for (std::size_t i = 1; i < many.size(); ++i) {
    const double a = projection(many[i - 1]), b = projection(many[i]);
    EXPECT_FALSE(std::isnan(a) && !std::isnan(b)) << i;
    if (!std::isnan(a) && !std::isnan(b)) {
      EXPECT_LE(a, b);
    }
  }
  // Empty direction: the tie value alone.
  ids = {0, 1, 2, 3, 4};
  sort_category_ids_by_projection(ids, 2, std::vector<double>{}, q, t);
  // With no direction q plays no part, so ids 3 and 0, last before because of their NaN
  // projections, now lead with the lowest tie values.
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{3, 0, 1, 4, 2}));
}

TEST(ClassHistograms, MatchANaiveSumForSmallAndLargeClassCountsAndPermutedGradients) {
  for (const std::size_t k : {std::size_t{1}, std::size_t{3}, std::size_t{11}}) {
    const MultiData d = make_data(300, k, 7 + k);
    const std::size_t n = d.binned.n_rows, nb = d.binned.bin_edges[0].size();
    // Bins come from `rows` and gradients from `perm` when it is passed. After the reversal perm
    // runs from 249 down to 0, so the first entry uses the bin of row 0 with the gradients of row
    // 249.
    std::vector<std::uint32_t> rows = all_rows(n), perm = rows;
    rows.resize(250);
    perm.resize(250);
    std::reverse(perm.begin(), perm.end());
    for (const bool permuted : {false, true}) {
      // The buffers have room for 40 bins and start at -1. Bins below nb must be cleared and
      // filled, while entries from nb * k on must still be -1 afterwards; the expected vector is
      // prepared the same way.
      std::vector<double> gh(k * 40, -1.0), hh(k * 40, -1.0), gm(k, -1.0), hm(k, -1.0);
      const std::span<const std::uint32_t> grad_rows =
          permuted ? std::span<const std::uint32_t>(perm) : std::span<const std::uint32_t>{};
      build_class_histograms(d.binned.column(0), rows, grad_rows, d.grad, d.hess, k, n, nb, {gh, hh, gm, hm, 40});
      std::vector<double> want_g(k * 40, -1.0), want_m(k, 0.0);
      std::fill_n(want_g.begin(), nb * k, 0.0);
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::uint16_t b = d.binned.code(0, rows[i]);
        const std::size_t gr = permuted ? perm[i] : rows[i];
        // Histogram entries are laid out by bin and then class, at b * k + c, the opposite of the
        // class-major gradients. Rows with a missing code go to the separate per-class sums.
        for (std::size_t c = 0; c < k; ++c) (b == kMissingCode ? want_m[c] : want_g[b * k + c]) += d.grad[c * n + gr];
      }
      for (std::size_t i = 0; i < gh.size(); ++i) EXPECT_NEAR(gh[i], want_g[i], 1e-12) << k << " " << i;
      for (std::size_t c = 0; c < k; ++c) EXPECT_NEAR(gm[c], want_m[c], 1e-12);
    }
  }
}

// ---- Feature evaluation and node search ----

// The gain of sending `left` rows left, as the search scores it without pessimism or noise.
double brute_gain(const MultiOutputNode& node, const std::vector<bool>& left, double missing_penalty) {
  // `left` is indexed by position in node.rows, not by row number. With one class, lambda 1, node
  // totals g = 0 and h = 6, and a left side of g = 2 and h = 3, the score is 4 / 4 + 4 / 4 = 2 and
  // the parent term is 0, so the gain is 1 before gamma and the penalty.
  const std::size_t k = node.k;
  std::vector<double> gl(k, 0.0), hl(k, 0.0);
  for (std::size_t i = 0; i < node.rows.size(); ++i)
    if (left[i])
      for (std::size_t c = 0; c < k; ++c) {
        gl[c] += node.grad[c * node.stride + node.rows[i]];
        hl[c] += node.hess[c * node.stride + node.rows[i]];
      }
  double score = 0.0, parent = 0.0, hlt = 0.0, hrt = 0.0;
  for (std::size_t c = 0; c < k; ++c) {
    const double gr = node.node_grad[c] - gl[c], hr = node.node_hess[c] - hl[c];
    score += gl[c] * gl[c] / (hl[c] + node.lambda) + gr * gr / (hr + node.lambda);
    parent += node.node_grad[c] * node.node_grad[c] / (node.node_hess[c] + node.lambda);
    hlt += hl[c];
    hrt += hr;
  }
  // The hessian floor applies to the sum over classes, not to each class. Minus infinity keeps a
  // rejected split, such as one with an empty side under the floor of 1, from ever winning the
  // maximum.
  if (hlt < node.min_child_hess || hrt < node.min_child_hess) return -std::numeric_limits<double>::infinity();
  return 0.5 * (score - parent) - node.gamma - missing_penalty;
}

// The charge is 0.5 * log(htot + 1), and it applies only if both missing and present rows carry
// hessian: a total of 99 costs about 2.30. It depends on the feature and node but not on the
// split, so it shifts all splits of one feature equally and matters when features are compared.
double missing_penalty_of(const MultiOutputNode& node, std::uint64_t f) {
  double htot = 0.0, hmiss = 0.0;
  for (std::size_t c = 0; c < node.k; ++c) htot += node.node_hess[c];
  for (std::size_t i = 0; i < node.rows.size(); ++i)
    if (node.data.code(f, node.rows[i]) == kMissingCode)
      for (std::size_t c = 0; c < node.k; ++c) hmiss += node.hess[c * node.stride + node.rows[i]];
  return hmiss > 1e-12 && htot - hmiss > 1e-12 ? 0.5 * std::log(htot + 1.0) : 0.0;
}

TEST(MultiOutputFeature, FindsTheBestSplitOfEveryThresholdAndEverySubsetOfUpToEightCategories) {
  for (const std::size_t k : {std::size_t{2}, std::size_t{3}, std::size_t{5}}) {
    const MultiData d = make_data(400, k, 21 + k, 7);
    const std::vector<std::uint32_t> rows = all_rows(300);
    const std::vector<std::uint64_t> features = {0, 1, 3};
    std::vector<double> g, h;
    MultiOutputNode node = node_of(d, rows, features, g, h);
    // A nonzero gamma makes the comparison cover its subtraction too.
    node.gamma = 0.01;
    MultiOutputScratch scratch(k, multi_output_max_bins(d.binned));
    const std::vector<double> dir = newton_direction(g, h, node.lambda);
    for (const std::uint64_t f : features) {
      const SplitCandidate got = find_best_split_for_feature_multi_output(node, f, dir, scratch);
      ASSERT_EQ(got.feature, f);
      const double mp = missing_penalty_of(node, f);
      // Brute force: every split of the present codes into two sides, missing rows either way.
      std::vector<std::uint16_t> codes;
      for (const std::uint32_t r : rows)
        if (d.binned.code(f, r) != kMissingCode) codes.push_back(d.binned.code(f, r));
      std::sort(codes.begin(), codes.end());
      codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
      const bool cat = d.binned.is_categorical[f];
      ASSERT_LE(codes.size(), cat ? 8u : 40u);
      double best = -std::numeric_limits<double>::infinity();
      // With three present codes there are 8 category subsets but only 4 cut points. Subset s = 5
      // sends positions 0 and 2 left, and cut s = 2 sends positions 0 and 1 left. The two ends are
      // kept because they can isolate the missing rows on one side.
      const std::uint64_t splits = cat ? (std::uint64_t{1} << codes.size()) : codes.size() + 1;
      for (std::uint64_t s = 0; s < splits; ++s)
        for (const bool missing_left : {true, false}) {
          std::vector<bool> left(rows.size());
          for (std::size_t i = 0; i < rows.size(); ++i) {
            const std::uint16_t b = d.binned.code(f, rows[i]);
            // The position is taken among the codes present in these rows, so gaps between codes
            // add no duplicate splits. For a missing code the result is ignored.
            const std::size_t pos = static_cast<std::size_t>(std::lower_bound(codes.begin(), codes.end(), b) - codes.begin());
            left[i] = b == kMissingCode ? missing_left : cat ? ((s >> pos) & 1u) != 0 : pos < s;
          }
          best = std::max(best, brute_gain(node, left, mp));
        }
      EXPECT_NEAR(got.gain, best, 1e-9) << "k=" << k << " f=" << f;
      // The reported split routes rows as scored.
      std::vector<bool> left(rows.size());
      for (std::size_t i = 0; i < rows.size(); ++i) left[i] = split_goes_left(got, d.binned, rows[i]);
      EXPECT_NEAR(brute_gain(node, left, mp), got.gain, 1e-9);
      EXPECT_EQ(got.kind, cat ? SplitKind::category_set : SplitKind::threshold);
    }
  }
}

TEST(MultiOutputFeature, OrderedScansAloneRouteRowsAsScoredBeyondEightCategories) {
  // Fourteen levels put the feature past the range the previous test searches in full, so
  // optimality is not asserted here. The test asks only that the reported gain be the true gain of
  // the reported routing.
  const MultiData d = make_data(600, 4, 5, 14);
  const std::vector<std::uint32_t> rows = all_rows(600);
  const std::vector<std::uint64_t> features = {3};
  std::vector<double> g, h;
  const MultiOutputNode node = node_of(d, rows, features, g, h);
  MultiOutputScratch scratch(4, multi_output_max_bins(d.binned));
  const SplitCandidate got =
      find_best_split_for_feature_multi_output(node, 3, newton_direction(g, h, node.lambda), scratch);
  ASSERT_EQ(got.kind, SplitKind::category_set);
  ASSERT_GT(got.gain, 0.0);
  std::vector<bool> left(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) left[i] = split_goes_left(got, d.binned, rows[i]);
  EXPECT_NEAR(brute_gain(node, left, missing_penalty_of(node, 3)), got.gain, 1e-9);
}

TEST(MultiOutputSearch, ParallelFeatureSearchEqualsTheSequentialFoldOnAnyThreadCount) {
  // 30000 rows x 4 features: wide enough for the parallel search.
  const MultiData d = make_data(30000, 3, 9, 6);
  const std::vector<std::uint32_t> rows = all_rows(30000);
  const std::vector<std::uint64_t> features = {0, 1, 2, 3};
  std::vector<double> g, h;
  MultiOutputNode node = node_of(d, rows, features, g, h);
  // Random strength perturbs the scores, so exact agreement on one and four threads also requires
  // the noise to be independent of scheduling.
  node.random_strength = 0.3;
  node.split_seed = 17;
  MultiOutputScratch scratch(3, multi_output_max_bins(d.binned));
  const std::vector<double> dir = newton_direction(g, h, node.lambda);
  SplitCandidate fold;
  for (const std::uint64_t f : features) {
    SplitCandidate c = find_best_split_for_feature_multi_output(node, f, dir, scratch);
    // The strict comparison lets the earlier feature win a tie; the parallel search must resolve
    // ties the same way to match.
    if (c.gain > fold.gain) fold = c;
  }
  ASSERT_GT(fold.gain, 0.0);
  for (const int threads : {1, 4}) {
    tbb::task_arena arena(threads);
    SplitCandidate got;
    arena.execute([&] { got = find_best_split_multi_output(node, scratch); });
    EXPECT_EQ(got.gain, fold.gain) << threads;
    EXPECT_EQ(got.feature, fold.feature) << threads;
    EXPECT_EQ(got.threshold_bin, fold.threshold_bin) << threads;
    EXPECT_EQ(got.missing_goes_left, fold.missing_goes_left) << threads;
    EXPECT_EQ(got.cat_left_mask, fold.cat_left_mask) << threads;
  }
}

TEST(MultiOutputSearch, HonestCheckRunsFrom96RowsAndOnlyLowersTheGain) {
  // Gradients unrelated to the features: the chosen split does not hold up on the other half.
  MultiData d = make_data(400, 3, 31, 6, 0.0);
  // The shuffle runs over the whole class-major array, mixing rows and classes, while the hessians
  // stay in place.
  std::shuffle(d.grad.begin(), d.grad.end(), std::mt19937_64(2));
  d.binned.split_pessimism = 0.5;
  const std::vector<std::uint64_t> features = {0, 1, 2, 3};
  for (const std::size_t n : {std::size_t{95}, std::size_t{96}, std::size_t{400}}) {
    const std::vector<std::uint32_t> rows = all_rows(n);
    std::vector<double> g, h;
    const MultiOutputNode node = node_of(d, rows, features, g, h);
    MultiOutputScratch scratch(3, multi_output_max_bins(d.binned));
    const std::vector<double> dir = newton_direction(g, h, node.lambda);
    SplitCandidate fold;
    for (const std::uint64_t f : features) {
      SplitCandidate c = find_best_split_for_feature_multi_output(node, f, dir, scratch);
      if (c.gain > fold.gain) fold = c;
    }
    // The fold scores features without the honest check, so it is the reference. At 95 rows both
    // gains are identical, at 96 the gain may only be equal or lower, and at 400 it must be
    // strictly lower. In each case the chosen feature stays the same.
    const SplitCandidate got = find_best_split_multi_output(node, scratch);
    EXPECT_EQ(got.feature, fold.feature);
    EXPECT_LE(got.gain, fold.gain);
    if (n == 95) {
      EXPECT_EQ(got.gain, fold.gain);
    } else if (n == 400) {
      EXPECT_LT(got.gain, fold.gain);
    }
  }
}

TEST(MultiOutputSearch, PermutedGradientRowsEqualASearchOnAPermutedCopy) {
  // The signal gate's null search reads a shuffle of the node's own rows through a row map; the
  // twin copies every row's gradients with the node's rows permuted.
  const MultiData d = make_data(500, 4, 13);
  std::vector<std::uint32_t> rows;
  for (std::uint32_t r = 0; r < 500; r += 2) rows.push_back(r);
  std::vector<std::uint32_t> perm = rows;
  std::shuffle(perm.begin(), perm.end(), std::mt19937_64(5));
  const std::vector<std::uint64_t> features = {0, 1, 2, 3};
  std::vector<double> g, h;
  // The totals are taken before the row map is set. This is sound because perm holds the same rows
  // in another order, which leaves the sums unchanged apart from rounding.
  MultiOutputNode mapped = node_of(d, rows, features, g, h);
  mapped.grad_rows = perm;
  MultiData copy = d;
  const std::size_t n = d.binned.n_rows;
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (std::size_t c = 0; c < d.k; ++c) {
      // The source is d rather than the copy: a row named by perm may already have been
      // overwritten in the copy, and reading it there would chain the permutation.
      copy.grad[c * n + rows[i]] = d.grad[c * n + perm[i]];
      copy.hess[c * n + rows[i]] = d.hess[c * n + perm[i]];
    }
  std::vector<double> g2, h2;
  const MultiOutputNode twin = node_of(copy, rows, features, g2, h2);
  MultiOutputScratch scratch(4, multi_output_max_bins(d.binned));
  const SplitCandidate a = find_best_split_multi_output(mapped, scratch);
  const SplitCandidate b = find_best_split_multi_output(twin, scratch);
  EXPECT_EQ(a.feature, b.feature);
  EXPECT_EQ(a.threshold_bin, b.threshold_bin);
  EXPECT_EQ(a.cat_left_mask, b.cat_left_mask);
  // The tolerance is relative because the two nodes add their totals in different row orders.
  EXPECT_NEAR(a.gain, b.gain, 1e-9 * std::fabs(b.gain));
}

// ---- Grower ----

TEST(MultiOutputGrower, NodeReservationSaturatesForDeepLimits) {
  // The reservation is 2^(depth + 1) up to 65536: depth 3 gives 16 and depth 15 reaches the cap.
  // The largest depths guard the arithmetic, since a shift by 64 or more is undefined and adding 1
  // to the maximum wraps to 0.
  const std::vector<std::pair<std::uint64_t, std::size_t>> cases = {
      {0, 2}, {3, 16}, {14, 32768}, {15, 65536}, {16, 65536}, {63, 65536}, {64, 65536},
      {std::numeric_limits<std::uint64_t>::max(), 65536}};
  for (const auto& [depth, want] : cases) EXPECT_EQ(multi_output_node_reservation(depth), want) << depth;
}

TEST(MultiOutputGrower, OneNodeTreesAndTheirValues) {
  const MultiData d = make_data(50, 3, 3);
  struct Case {
    std::vector<std::uint32_t> rows;
    std::uint64_t depth;
    double lambda, min_child_weight;
  };
  const std::vector<Case> cases = {
      {all_rows(50), 0, 1.0, 1.0},   // depth limit 0
      {{7}, 4, 1.0, 1e-3},           // one row
      {all_rows(50), 4, 1.0, 1e9},   // below the hessian floor
      {{}, 4, 0.0, 1.0},             // no rows and lambda 0: 0/0 would be NaN
  };
  for (const Case& c : cases) {
    MultiOutputGrowParams p;
    p.k = 3;
    p.depth_limit = c.depth;
    p.lambda_reg = c.lambda;
    p.min_child_weight = c.min_child_weight;
    const DecisionTree t = grow_multi_output_tree(d.binned, d.grad, d.hess, c.rows, d.mask, p);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t.split_features[0], kLeafFeature);
    EXPECT_EQ(t.node_count[0], c.rows.size());
    double htot = 0.0;
    for (const std::uint32_t r : c.rows)
      for (std::size_t k = 0; k < 3; ++k) htot += d.hess[k * 50 + r];
    // Class 0's value, bit for bit the leaf a single-output tree gives on class 0's gradients.
    const GradHessSum s0 = sum_grad_hess(std::span(d.grad).first(50), std::span(d.hess).first(50), c.rows);
    const double want = c.rows.empty() ? 0.0 : leaf_value(s0.grad, s0.hess, c.rows.size(), c.lambda, 0.0);
    EXPECT_EQ(t.values[0], want);
    EXPECT_FALSE(std::isnan(t.values[0]));
    // The recorded hessian covers all three classes, although values[0] is that of class 0 alone.
    EXPECT_NEAR(t.node_h_sum[0], htot, 1e-12);
  }
}

TEST(MultiOutputGrower, EveryModeRecordsTheRowsAndHessiansOfItsNodesAndRepeatsOnAnyThreadCount) {
  MultiData d = make_data(3000, 4, 17, 9);
  struct Mode {
    const char* name;
    bool random_splits, adaptive;
    double colsample, signal_gate, pessimism;
  };
  const std::vector<Mode> modes = {{"search", false, false, 1.0, 0.0, 0.0},
                                   {"random splits", true, false, 1.0, 0.0, 0.3},
                                   {"colsample", false, false, 0.5, 0.0, 0.0},
                                   {"signal gate", false, false, 1.0, 1.5, 0.0},
                                   {"adaptive", false, true, 1.0, 0.0, 0.2}};
  std::vector<std::uint32_t> rows;
  for (std::uint32_t r = 0; r < 3000; ++r)
    if (r % 3 != 0) rows.push_back(r);
  for (const Mode& m : modes) {
    // The data is shared by all modes, so both settings are written on each pass; otherwise one
    // mode's value would carry over into the next.
    d.binned.signal_gate = m.signal_gate;
    d.binned.split_pessimism = m.pessimism;
    MultiOutputGrowParams p;
    p.k = 4;
    p.depth_limit = 5;
    p.seed = 99;
    p.colsample_bylevel = m.colsample;
    p.random_splits = m.random_splits;
    p.adaptive = m.adaptive;
    DecisionTree one, four;
    tbb::task_arena(1).execute([&] { one = grow_multi_output_tree(d.binned, d.grad, d.hess, rows, d.mask, p); });
    tbb::task_arena(4).execute([&] { four = grow_multi_output_tree(d.binned, d.grad, d.hess, rows, d.mask, p); });
    EXPECT_EQ(one, four) << m.name;
    // More than three nodes means at least two splits, so the fold below also passes through an
    // inner node that is not the root.
    ASSERT_GT(one.size(), 3u) << m.name;
    // Every node's count and hessian sum are those of the rows that pass through it.
    std::vector<std::uint32_t> count(one.size(), 0);
    std::vector<double> hsum(one.size(), 0.0);
    for (const std::uint32_t r : rows) {
      const std::uint32_t leaf = leaf_index_binned(one, d.binned, r);
      ++count[leaf];
      for (std::size_t k = 0; k < 4; ++k) hsum[leaf] += d.hess[k * 3000 + r];
    }
    // Children come after their parent: fold the leaves' totals up the tree.
    for (std::size_t i = one.size(); i-- > 0;) {
      if (one.split_features[i] == kLeafFeature) continue;
      count[i] = count[one.left_children[i]] + count[one.right_children[i]];
      hsum[i] = hsum[one.left_children[i]] + hsum[one.right_children[i]];
    }
    EXPECT_EQ(count, one.node_count) << m.name;
    for (std::size_t i = 0; i < one.size(); ++i) EXPECT_NEAR(hsum[i], one.node_h_sum[i], 1e-9) << m.name << i;
  }
}

TEST(MultiOutputGrower, SignalGateStopsNoiseButNotSignal) {
  MultiData d = make_data(2000, 3, 41, 6, 0.0);
  const std::vector<std::uint32_t> rows = all_rows(2000);
  MultiOutputGrowParams p;
  p.k = 3;
  p.depth_limit = 3;
  d.binned.signal_gate = 1.0;
  const DecisionTree signal = grow_multi_output_tree(d.binned, d.grad, d.hess, rows, d.mask, p);
  EXPECT_GT(signal.size(), 1u);
  // Gradients unrelated to the features: the null search finds as much as the real one.
  std::mt19937_64 rng(8);
  std::shuffle(d.grad.begin(), d.grad.end(), rng);
  d.binned.signal_gate = 3.0;
  const DecisionTree noise = grow_multi_output_tree(d.binned, d.grad, d.hess, rows, d.mask, p);
  d.binned.signal_gate = 0.0;
  const DecisionTree ungated = grow_multi_output_tree(d.binned, d.grad, d.hess, rows, d.mask, p);
  // The gate need not stop growth altogether on noise; it must only give a smaller tree than the
  // same data does with the gate at 0.
  EXPECT_LT(noise.size(), ungated.size());
}

TEST(MultiOutputGrower, ManyClassesNeedNoClassSquaredMemory) {
  // 25000 classes on a few rows of numeric features: K x K buffers would need 5 GB.
  const std::size_t k = 25000, n = 12;
  auto x = testing::random_matrix(n, 2, 4, 0.0);
  const BinnedData b = build_binned_data(x.values.data(), n, 2, 8, {false, false}, 0);
  std::vector<double> grad(k * n, 0.0), hess(k * n, 1e-3);
  // Each row has a nonzero gradient in just one of the first seven classes, with its sign set by
  // feature 0. That gives the search a real split to find while nearly all of the 25000 classes
  // stay at zero.
  for (std::size_t r = 0; r < n; ++r) grad[(r % 7) * n + r] = x.at(r, 0) > 0 ? -1.0 : 1.0;
  MultiOutputGrowParams p;
  p.k = k;
  p.depth_limit = 2;
  p.min_child_weight = 1e-6;
  const DecisionTree t = grow_multi_output_tree(b, grad, hess, all_rows(n), std::vector<std::uint8_t>{1, 1}, p);
  EXPECT_GT(t.size(), 1u);
  // Coupled class values ask for the full class hessian: far above 64 classes the search stays
  // diagonal rather than sizing K x K blocks.
  const std::vector<double> probs(k * n, 1.0 / static_cast<double>(k));
  p.coupled = true;
  p.probs = probs;
  EXPECT_EQ(grow_multi_output_tree(b, grad, hess, all_rows(n), std::vector<std::uint8_t>{1, 1}, p), t);
}

}  // namespace
}  // namespace quorvel
