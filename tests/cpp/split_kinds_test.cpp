// Split kinds beyond the plain scans: the honest (cross-fitted) blend, interval splits, the
// randomized search of extra trees, and trees grown with them.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "model/fit/fit_driver.h"
#include "model/model_record.h"
#include "model/run/fit_inputs.h"
#include "test_data.h"
#include "tree/binning/binned_data.h"
#include "tree/binning/binning.h"
#include "tree/decision_tree.h"
#include "tree/growers/grow_depthwise.h"
#include "tree/growers/node_split_kinds.h"
#include "tree/growers/node_toolkit.h"
#include "tree/histograms/grad_sums.h"
#include "tree/histograms/histogram.h"
#include "tree/splits/split_gain.h"
#include "tree/splits/split_honest.h"
#include "tree/splits/split_random_search.h"
#include "tree/splits/split_search.h"
#include "tree/splits/split_search_feature.h"
#include "tree/walks/traversal.h"
#include "tree/walks/traversal_raw.h"
#include "tree/walks/traversal_soft.h"

namespace quorvel {
namespace {

// Searches here report "no split found" as a gain of minus this value, so tests compare against
// -kInf exactly.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Row ids 0 to n-1 in ascending order; sums taken over them add in the same order on every call,
// which the exact comparisons below rely on.
std::vector<std::uint32_t> iota_rows(std::size_t n) {
  std::vector<std::uint32_t> rows(n);
  std::iota(rows.begin(), rows.end(), 0u);
  return rows;
}

// A binned matrix from explicit codes: column f holds codes[f], with n_bins[f] edges.
BinnedData manual_binned(const std::vector<std::vector<std::uint16_t>>& codes, const std::vector<std::size_t>& n_bins,
                         const std::vector<bool>& categorical) {
  // The row count comes from the first column, so the columns must have equal length. An empty
  // `codes` gives a matrix of no rows.
  BinnedData b;
  b.n_features = codes.size();
  b.n_rows = codes.empty() ? 0 : codes[0].size();
  for (std::size_t f = 0; f < codes.size(); ++f) {
    // Codes are stored feature after feature: all rows of column 0, then all rows of column 1.
    b.bin_indices.insert(b.bin_indices.end(), codes[f].begin(), codes[f].end());
    b.bin_edges.emplace_back(n_bins[f]);
    // Edges are just 0, 1, 2 and so on. Only their number matters to tests that work on codes and
    // never bin a raw value.
    std::iota(b.bin_edges.back().begin(), b.bin_edges.back().end(), 0.0);
    // The missing flag is derived from the codes, so a column holding kMissingCode cannot end up
    // unflagged.
    b.feature_has_missing.push_back(std::count(codes[f].begin(), codes[f].end(), kMissingCode) > 0);
  }
  b.is_categorical = categorical;
  b.n_raw_features = b.n_features;
  return b;
}

// A node of random data: raw matrix, its bins, gradients and hessians.
struct Node {
  testing::RandomMatrix x;
  BinnedData binned;
  std::vector<double> grad, hess;
  std::vector<std::uint32_t> rows;
  // One entry per feature; make_node sets each to 1, so growers may use all columns.
  std::vector<std::uint8_t> mask;
};

// Feature 0 carries a bump (values in (-2, 3] push the gradient up), feature 1 a step, the rest
// noise; `cat` flags categorical columns (integers 0..9).
Node make_node(std::size_t n, std::size_t n_features, double missing, std::uint64_t seed, std::vector<bool> cat = {},
               double noise = 1.0) {
  // Matrix, gradients and hessians take seeds `seed`, `seed + 1` and `seed + 2`, so one number
  // reproduces the whole node. Callers that want unrelated nodes should keep their seeds at least
  // three apart.
  Node d;
  d.x = testing::random_matrix(n, n_features, seed, missing, -10.0, 10.0, cat, 10);
  d.binned = build_binned_data(d.x.values.data(), n, n_features, 32, cat, 0);
  d.grad = testing::random_vector(n, seed + 1, -noise, noise);
  d.hess = testing::random_vector(n, seed + 2, 0.25, 1.0);
  for (std::size_t r = 0; r < n; ++r) {
    // With a single feature `b` is 0.0 rather than NaN, so every row then gets the constant -0.2
    // of the step below.
    const double a = d.x.at(r, 0), b = n_features > 1 ? d.x.at(r, 1) : 0.0;
    // The signal is added on top of the uniform noise: -1.5 inside the bump, 0.5 outside. Rows
    // missing feature 0 get neither, so their gradients say nothing about the bump.
    if (!std::isnan(a)) d.grad[r] += (a > -2.0 && a <= 3.0) ? -1.5 : 0.5;
    // `cat` may be empty, hence the size test before cat[1]. A categorical feature 1 carries no
    // step, since its integers have no order to cut at 4.0.
    if (!std::isnan(b) && !(cat.size() > 1 && cat[1])) d.grad[r] += b > 4.0 ? 0.6 : -0.2;
  }
  d.rows = iota_rows(n);
  d.mask.assign(n_features, 1);
  return d;
}

// The sums must cover exactly the rows that are searched afterwards, because a search derives the
// right child as node minus left. Tests that shrink the row set therefore call this again. Noise,
// node seed and the interval switch keep their defaults until a test sets them.
FeatureSearchParams params_of(const Node& d, std::span<const std::uint32_t> rows) {
  FeatureSearchParams p;
  const GradHessSum s = sum_grad_hess(d.grad, d.hess, rows);
  p.grad_sum = s.grad;
  p.hess_sum = s.hess;
  p.lambda_reg = 1.0;
  p.min_child_hess = 1.0;
  p.grad_dispersion = gradient_dispersion(d.grad, rows, s.grad, s.hess);  // as the node searches measure it
  return p;
}

// Size for the gradient and hessian scratch buffers, large enough for whichever feature is
// searched. It starts at 1 so the buffers are never empty.
std::uint64_t max_bins(const BinnedData& b) {
  std::uint64_t m = 1;
  for (std::uint64_t f = 0; f < b.n_features; ++f) m = std::max(m, feature_bin_count(b, f));
  return m;
}

// Compares gains and sums with EXPECT_EQ, not a tolerance: the two results must agree to the last
// bit, as a tiny difference could flip a close choice between splits.
void expect_same_candidate(const SplitCandidate& got, const SplitCandidate& want, const std::string& what) {
  EXPECT_EQ(got.feature, want.feature) << what;
  EXPECT_EQ(got.gain, want.gain) << what;
  // An infinite gain means no split was found, so the remaining fields describe nothing and are
  // not compared.
  if (std::isinf(want.gain)) return;
  EXPECT_EQ(got.kind, want.kind) << what;
  EXPECT_EQ(got.threshold_bin, want.threshold_bin) << what;
  EXPECT_EQ(got.missing_goes_left, want.missing_goes_left) << what;
  EXPECT_EQ(got.cat_left_mask, want.cat_left_mask) << what;
  // NaN never equals itself, yet a NaN sum is a legitimate "not filled in" here: the randomized
  // search returns its left sums that way.
  const auto same = [](double x, double y) { return x == y || (std::isnan(x) && std::isnan(y)); };
  EXPECT_TRUE(same(got.left_grad_sum, want.left_grad_sum)) << what;
  EXPECT_TRUE(same(got.left_hess_sum, want.left_hess_sum)) << what;
}

// ---- Honest split check ----

// Halves drawn independently of the implementation: bit 0 of the mixed hash of the row id.
std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>> reference_halves(std::span<const std::uint32_t> rows,
                                                                                   std::uint64_t seed) {
  // The half depends on the row id and the seed alone, not on the row's position or on the other
  // rows. A row therefore stays in its half when the row set shrinks, and each half keeps the
  // order of `rows`.
  std::vector<std::uint32_t> a, b;
  for (std::uint32_t r : rows) {
    std::uint64_t h = std::uint64_t{r} * 0xd6e8fd9d50d51735ULL ^ seed;
    // One xor-shift and multiply round spreads the id over all bits. The last step then xors bit
    // 33 into bit 0, which decides the half.
    h = (h ^ (h >> 33)) * 0xff51afd7ed558ccdULL;
    (((h >> 33) ^ h) & 1 ? b : a).push_back(r);
  }
  return {a, b};
}

TEST(HonestSplitCheck, HalvesSizesAndBothDirections) {
  const Node d = make_node(400, 3, 0.2, 11);
  const FeatureSearchParams p = params_of(d, d.rows);
  std::vector<double> sg(max_bins(d.binned)), sh(max_bins(d.binned));
  // A real split with positive gain is needed first; the check measures how this fixed split does
  // on halves and does not search for a new one.
  const SplitCandidate c = find_best_split_for_feature_rows(d.binned, 0, d.grad, d.hess, d.rows, p, sg, sh, 0);
  ASSERT_GT(c.gain, 0.0);
  // Recomputes the node sums for whatever rows it is given, so prefixes of the node can be checked
  // too. Lambda 1.0 and hessian floor 1.0 are the values params_of sets.
  const auto check = [&](std::span<const std::uint32_t> rows, std::uint64_t seed) {
    const GradHessSum s = sum_grad_hess(d.grad, d.hess, rows);
    return honest_split_check(d.binned, d.grad, d.hess, rows, s.grad, s.hess, c, 1.0, 0.0, 1.0, seed);
  };
  const std::span<const std::uint32_t> all(d.rows);
  // The size limit from both sides: 63 rows give no result, 64 rows do.
  EXPECT_FALSE(check(all.first(63), 5).has_value());
  const auto [a64, b64] = reference_halves(all.first(64), 5);
  // The halves are random, so 64 rows alone do not promise balanced ones. This confirms that seed
  // 5 leaves at least 24 rows on each side before the next line expects a result.
  ASSERT_GE(std::min(a64.size(), b64.size()), 24u);
  EXPECT_TRUE(check(all.first(64), 5).has_value());

  // The pair is the holdout gain fitted on one half and measured on the other, both ways.
  for (const std::uint64_t seed : {std::uint64_t{5}, std::uint64_t{6}, honest_seed(99, 0), honest_seed(99, 1)}) {
    const auto got = check(all, seed);
    ASSERT_TRUE(got.has_value());
    const auto [a, b] = reference_halves(all, seed);
    GradHessSum sa;  // half A's sums in row order
    for (std::uint32_t r : a) sa.grad += d.grad[r], sa.hess += d.hess[r];
    // Summed directly only as a cross-check within 1e-9. The exact comparisons use node sum minus
    // half A instead, because adding B's rows one by one can round differently in the last bits.
    const GradHessSum sb = sum_grad_hess(d.grad, d.hess, b);
    const GradHessSum s = sum_grad_hess(d.grad, d.hess, all);
    // Fitted on A and measured on B. B's sums are passed as a difference, matching the check bit
    // for bit.
    const double ab = holdout_split_gain(d.binned, d.grad, d.hess, a, b, sa.grad, sa.hess, s.grad - sa.grad,
                                         s.hess - sa.hess, c, 1.0, 0.0, 1.0);
    // The same call with the roles of the halves swapped, sums included.
    const double ba = holdout_split_gain(d.binned, d.grad, d.hess, b, a, s.grad - sa.grad, s.hess - sa.hess, sa.grad,
                                         sa.hess, c, 1.0, 0.0, 1.0);
    EXPECT_EQ(got->first, ab) << seed;
    EXPECT_EQ(got->second, ba) << seed;
    EXPECT_NEAR(sb.hess, s.hess - sa.hess, 1e-9);
    EXPECT_EQ(check(all, seed), got);  // same rows and seed, same halves and pair
  }
  // The feature index changes the halves through the seed.
  EXPECT_NE(check(all, honest_seed(99, 0)), check(all, honest_seed(99, 1)));
  // A hessian floor above one half's mass gives nothing.
  const GradHessSum s = sum_grad_hess(d.grad, d.hess, all);
  // The floor is the whole node's hessian, which neither half can reach, so no child passes and
  // the result is empty.
  EXPECT_FALSE(honest_split_check(d.binned, d.grad, d.hess, all, s.grad, s.hess, c, 1.0, 0.0, s.hess, 5).has_value());
}

// Checks the blended gain against its formula for several pessimism values and node sizes, then
// that blending lowers gains on noise and leaves non-positive gains alone.
TEST(HonestSplitCheck, BlendCapsTheGainByPessimismAndSize) {
  Node d = make_node(600, 3, 0.1, 21, {}, 3.0);
  const FeatureSearchParams p = params_of(d, d.rows);
  std::vector<double> sg(max_bins(d.binned)), sh(max_bins(d.binned));
  struct Case {
    double pessimism;
    std::size_t n_rows;
    double m;  // blend weight; 0: the gain is left as it is
  };
  // The nonzero weights follow 0.12 + 1.6 * pessimism, capped at 0.32: 0.05 gives 0.2, 0.1 gives
  // 0.28, 0.125 just reaches the cap and 0.5 stays there. Pessimism 0 turns the blend off instead
  // of giving 0.12, and so does a node of 95 rows, one below the 96 needed.
  for (const Case& k : {Case{0.1, 600, 0.28}, Case{0.05, 600, 0.2}, Case{0.125, 600, 0.32}, Case{0.5, 600, 0.32},
                        Case{0.0, 600, 0.0}, Case{0.3, 95, 0.0}, Case{0.3, 96, 0.32}}) {
    // Pessimism belongs to the binned data, so it affects both the search that yields the train
    // gain and the blend that follows.
    d.binned.split_pessimism = k.pessimism;
    const std::span<const std::uint32_t> rows = std::span<const std::uint32_t>(d.rows).first(k.n_rows);
    // The 95 and 96 row cases are other nodes than the full one, so their sums and dispersion are
    // measured afresh.
    const FeatureSearchParams pk = params_of(d, rows);
    for (std::uint64_t f = 0; f < 3; ++f) {
      SplitCandidate c = find_best_split_for_feature_rows(d.binned, f, d.grad, d.hess, rows, pk, sg, sh, 0);
      // Only positive gains are blended; a feature without one has nothing to check here.
      if (!(c.gain > 0.0)) continue;
      // Kept aside because the blend overwrites c.gain in place.
      const double train = c.gain;
      apply_honest_blend(c, d.binned, d.grad, d.hess, rows, pk);
      if (k.m == 0.0) {
        EXPECT_EQ(c.gain, train);
        continue;
      }
      // Uses the seed the blend derives from node seed and feature. Another seed would give other
      // halves and so another pair.
      const auto pair = honest_split_check(d.binned, d.grad, d.hess, rows, pk.grad_sum, pk.hess_sum, c, 1.0, 0.0, 1.0,
                                           honest_seed(pk.node_seed, f));
      ASSERT_TRUE(pair.has_value());
      // Each holdout gain covers about half the rows, so their sum is on the scale of the train
      // gain. With m 0.28, a train gain of 10 and a pair summing to 5, the result is 0.28 * 5 +
      // 0.72 * 10 = 8.6. The minimum keeps a lucky pair, say one summing to 12, from raising the
      // gain above 10.
      EXPECT_EQ(c.gain, std::min(train, k.m * (pair->first + pair->second) + (1.0 - k.m) * train))
          << k.pessimism << " " << f;
      EXPECT_LE(c.gain, train);
    }
  }
  // Noise features overfit their rows: the halves disagree and the gain drops below the train gain.
  // (Without missing values, whose penalty at this noise level would leave no noise split positive.)
  Node dense = make_node(600, 3, 0.0, 21, {}, 3.0);
  dense.binned.split_pessimism = 0.1;
  int lowered = 0;
  // Just feature 2, the one column without a signal in its gradients.
  for (std::uint64_t f = 2; f < 3; ++f)
    for (std::uint64_t seed = 0; seed < 6; ++seed) {
      FeatureSearchParams ps = params_of(dense, dense.rows);
      // Each node seed splits the rows into other halves, giving six chances to see a
      // disagreement.
      ps.node_seed = seed;
      SplitCandidate c =
          find_best_split_for_feature_rows(dense.binned, f, dense.grad, dense.hess, dense.rows, ps, sg, sh, 0);
      const double train = c.gain;
      apply_honest_blend(c, dense.binned, dense.grad, dense.hess, dense.rows, ps);
      lowered += c.gain < train;
    }
  // Asks for one lowered gain at least, not for all six, since halves can agree on noise by
  // chance.
  EXPECT_GT(lowered, 0);
  d.binned.split_pessimism = 0.1;
  // Gains that are not positive are never blended.
  SplitCandidate neg = find_best_split_for_feature_rows(d.binned, 0, d.grad, d.hess, d.rows, p, sg, sh, 0);
  // Set by hand so the case does not depend on what the search finds; the blend must return it
  // unchanged.
  neg.gain = -0.5;
  apply_honest_blend(neg, d.binned, d.grad, d.hess, d.rows, p);
  EXPECT_EQ(neg.gain, -0.5);
}

// ---- Interval splits ----

// 12 bins of hessian 10: bins 3..5 carry gradient +10 each, every other bin `other` each.
FeatureBinSums bump_bins(std::vector<double>& g, std::vector<double>& h, double other = -3.0) {
  // The bump sits off centre, with three bins below it and six above, so a result that mirrored
  // the range would be noticed.
  g.assign(12, other);
  h.assign(12, 10.0);
  for (int b = 3; b <= 5; ++b) g[b] = 10.0;
  return FeatureBinSums{0, 12, false, g, h, 0.0, 0.0};
}

// Node sums are the bins plus the missing rows, which the bins do not contain. Call it after
// missing_grad and missing_hess are set, or the node would lack their mass.
FeatureSearchParams bin_params(const FeatureBinSums& bins, double lambda = 0.0) {
  FeatureSearchParams p;
  for (std::size_t b = 0; b < bins.bin_count; ++b) p.grad_sum += bins.grad[b], p.hess_sum += bins.hess[b];
  p.grad_sum += bins.missing_grad;
  p.hess_sum += bins.missing_hess;
  p.lambda_reg = lambda;
  p.min_child_hess = 1.0;
  // find_best_split_in_bins considers intervals only with this switch on.
  p.interval_switch = true;
  return p;
}

TEST(IntervalSplit, BumpInTheMiddleBinsByHand) {
  std::vector<double> g, h;
  const FeatureBinSums bins = bump_bins(g, h);
  SplitSettings s;
  s.n_features = 1;
  const FeatureSearchParams p = bin_params(bins);
  const SplitCandidate c = find_best_interval_split(s, bins, p);
  // In: G 30, H 30; out: G -27, H 90; node: G 3, H 120; no regularisation.
  EXPECT_EQ(c.kind, SplitKind::interval);
  // Bits 3, 4 and 5 are the bins inside the range. An interval uses the same mask field as a
  // category set, and its inside is the left child.
  EXPECT_EQ(c.cat_left_mask, std::vector<std::uint64_t>{0b111000});
  // This is 0.5 * (30 + 8.1 - 0.075) = 19.0125.
  EXPECT_DOUBLE_EQ(c.gain, 0.5 * (30.0 * 30.0 / 30.0 + 27.0 * 27.0 / 90.0 - 9.0 / 120.0));
  EXPECT_FALSE(c.missing_goes_left);  // no missing rows: both directions tie and the first stays
  EXPECT_EQ(c.left_grad_sum, 30.0);
  EXPECT_EQ(c.left_hess_sum, 30.0);

  // In the feature's search it beats the best threshold by far and replaces it; switched off, or
  // under a monotone constraint, the threshold stays.
  const SplitCandidate with = find_best_split_in_bins(s, bins, p, 0, BinSource::histogram);
  expect_same_candidate(with, c, "interval replaces the threshold");
  // Two separate reasons to keep the threshold: first the switch off without a constraint, then
  // the switch on with an increasing constraint.
  FeatureSearchParams off = p;
  off.interval_switch = false;
  for (const auto& [params, monotone] : {std::pair{off, std::int8_t{0}}, std::pair{p, std::int8_t{1}}}) {
    const SplitCandidate t = find_best_split_in_bins(s, bins, params, monotone, BinSource::histogram);
    EXPECT_EQ(t.kind, SplitKind::threshold);
    // By the same formula the best threshold cuts after bin 5, with G 21 and -18 over H 60 each:
    // 0.5 * (7.35 + 5.4 - 0.075) = 6.3375, well below 19.0125 / 1.5 = 12.675.
    EXPECT_LT(t.gain, c.gain / 1.5);
  }
}

// Each case breaks one condition for an interval, and the search must then report no split at all
// instead of a weak one.
TEST(IntervalSplit, ShapesThatAreNotABump) {
  SplitSettings s;
  s.n_features = 1;
  struct Case {
    const char* name;
    std::vector<double> g;
    bool categorical = false;
  };
  // The categorical case has exactly the bins of the bump test, so only its flag rules it out. In
  // the trend, what lies below a range and what lies above it pull in opposite directions. In the
  // case with uneven outer sides the gradient per hessian is -2 on the left but -0.1 on the right,
  // so one leaf would serve both badly.
  const std::vector<Case> cases = {
      {"three bins", {-5, 10, -5}},
      {"categorical", {-3, -3, -3, 10, 10, 10, -3, -3, -3, -3, -3, -3}, true},
      {"monotone trend", {-6, -5, -4, -3, -2, -1, 1, 2, 3, 4, 5, 6}},
      {"outer sides far apart", {-20, -20, -20, 10, 10, 10, -1, -1, -1, -1, -1, -1}},
      {"flat", std::vector<double>(12, 1.0)},
  };
  for (const Case& k : cases) {
    std::vector<double> h(k.g.size(), 10.0);
    const FeatureBinSums bins{0, k.g.size(), k.categorical, k.g, h, 0.0, 0.0};
    EXPECT_EQ(find_best_interval_split(s, bins, bin_params(bins)).gain, -kInf) << k.name;
  }
}

// Missing rows carry most of the node here: hessian 400 of 520. The side floor of 52 is a tenth of
// the node.
TEST(IntervalSplit, MissingRowsGoInsideWhenOutsideLeavesTooLittle) {
  std::vector<double> g, h;
  FeatureBinSums bins = bump_bins(g, h);
  bins.missing_hess = 400.0;  // the floor of a side becomes 52: an in side of 30 fails without them
  bins.missing_grad = 200.0;
  SplitSettings s;
  s.n_features = 1;
  const SplitCandidate c = find_best_interval_split(s, bins, bin_params(bins));
  ASSERT_EQ(c.kind, SplitKind::interval);
  EXPECT_TRUE(c.missing_goes_left);
  // The width is read from the mask, not fixed at three, because the missing gradient shifts which
  // range scores best. For three bins the left hessian would be 10 * 3 + 400 = 430.
  const int width = std::popcount(c.cat_left_mask.at(0));
  EXPECT_EQ(c.left_hess_sum, 10.0 * width + 400.0);
}

// Checks the shape rules of the returned range on many random bin layouts, with and without noise,
// rather than a particular best range.
TEST(IntervalSplit, RangesAreContiguousAndInnerOnRandomBins) {
  SplitSettings s;
  s.n_features = 3;
  s.split_pessimism = 0.05;
  std::mt19937_64 rng(3);
  int found = 0;
  for (int trial = 0; trial < 300; ++trial) {
    // Between 4 and 63 bins, starting one above the three-bin case that never gives an interval.
    const std::size_t nb = 4 + rng() % 60;
    std::vector<double> g(nb), h(nb);
    for (std::size_t b = 0; b < nb; ++b) {
      h[b] = 1.0 + static_cast<double>(rng() % 20);
      // The factors reduce to a gradient per hessian between -1 and 1, so heavy bins are not
      // automatically the extreme ones.
      g[b] = (static_cast<double>(rng() % 41) - 20.0) / 4.0 * h[b] / 5.0;
    }
    const FeatureBinSums bins{7, nb, false, g, h, static_cast<double>(rng() % 3), static_cast<double>(rng() % 5)};
    FeatureSearchParams p = bin_params(bins, 1.0);
    p.noise = trial % 2 ? 0.2 : 0.0;
    p.node_seed = static_cast<std::uint64_t>(trial);
    const SplitCandidate c = find_best_interval_split(s, bins, p);
    // Many random layouts have no bump. They are skipped here and the count at the end makes sure
    // enough were really checked.
    if (c.gain == -kInf) continue;
    ++found;
    std::vector<std::size_t> set;
    // Walks every bit of the mask words, also those past nb, so a stray bit beyond the last bin
    // would fail the bounds below.
    for (std::size_t b = 0; b < 64 * c.cat_left_mask.size(); ++b)
      if (cat_mask_goes_left(c.cat_left_mask, b)) set.push_back(b);
    ASSERT_FALSE(set.empty());
    // Bin 0 and bin nb - 1 must stay outside. A range touching either end is a plain threshold.
    EXPECT_GE(set.front(), 1u) << trial;
    EXPECT_LE(set.back(), nb - 2) << trial;
    // Bins 3, 4, 5 give 5 - 3 + 1 = 3, equal to the count; a gap, as in 3 and 5, would give 3
    // against 2.
    EXPECT_EQ(set.back() - set.front() + 1, set.size()) << trial;
    EXPECT_EQ(c.feature, 7u);
    EXPECT_TRUE(std::isfinite(c.gain));
  }
  // Without this the test would pass even if the search never found an interval.
  EXPECT_GT(found, 10);
}

// ---- Node searches: rows against histograms with every switch of this file ----

TEST(NodeSearch, RowsAndHistogramsAgreeWithIntervalsAndHonestBlend) {
  struct Case {
    const char* name;
    std::size_t n;
    double missing, pessimism, noise;
    bool interval;
  };
  for (const Case& k : {Case{"interval, sequential rows", 3000, 0.25, 0.0, 0.0, true},
                        Case{"interval, noise, parallel rows", 30000, 0.3, 0.0, 0.4, true},
                        Case{"honest blend", 5000, 0.2, 0.1, 0.0, false},
                        Case{"honest blend, interval, noise", 30000, 0.3, 0.2, 0.3, true}}) {
    // Feature 4 is categorical, so category sets compete with thresholds and intervals in the same
    // node.
    Node d = make_node(k.n, 6, k.missing, 8, {false, false, false, false, true, false});
    d.binned.split_pessimism = k.pessimism;
    // Leaves out every fifth row, so row ids differ from positions and a mix-up of the two would
    // show.
    std::vector<std::uint32_t> rows;
    for (std::uint32_t r = 0; r < k.n; ++r)
      if (r % 5 != 0) rows.push_back(r);
    NodeSearchParams sp;
    sp.feature = params_of(d, rows);
    sp.feature.noise = k.noise;
    sp.feature.node_seed = 77;
    sp.feature.interval_switch = k.interval;
    const std::vector<std::uint64_t> slots = {0, 1, 2, 3, 4, 5};
    HistogramPool pool = make_histogram_pool(slots.size(), max_bins(d.binned));
    NodeHistograms set = take_histograms(pool);
    build_node_histograms(d.binned, d.grad, d.hess, rows, slots, set);
    // The histogram search also receives the rows: the honest blend divides them into halves,
    // which sums per bin cannot provide.
    const NodeRows node_rows{d.grad, d.hess, rows};
    std::vector<double> sg(max_bins(d.binned)), sh(max_bins(d.binned));
    // Listed in the opposite order of the slots, so a candidate must be matched to its histogram
    // by feature and not by position.
    const std::vector<std::uint64_t> cands = {5, 4, 3, 2, 1, 0};
    SplitCandidate h1, h8, r1, r8;
    // The arena limits how many threads may work on the parallel parts inside. The same searches
    // run again with eight, and neither path may depend on the schedule.
    tbb::task_arena(1).execute([&] {
      h1 = find_best_split_histograms(set, slots, cands, d.binned, &node_rows, sp, {});
      r1 = find_best_split_rows(d.binned, d.grad, d.hess, rows, cands, sp, sg, sh);
    });
    tbb::task_arena(8).execute([&] {
      h8 = find_best_split_histograms(set, slots, cands, d.binned, &node_rows, sp, {});
      r8 = find_best_split_rows(d.binned, d.grad, d.hess, rows, cands, sp, sg, sh);
    });
    // Histogram and row search must add the gradients so that even the rounding agrees; otherwise
    // switching between them could change a tree.
    expect_same_candidate(h1, r1, std::string(k.name) + ": rows vs histograms");
    expect_same_candidate(h8, h1, std::string(k.name) + ": histograms, 8 vs 1 threads");
    expect_same_candidate(r8, r1, std::string(k.name) + ": rows, 8 vs 1 threads");
    // Guards against four searches that agree only because none found a split.
    EXPECT_GT(h1.gain, 0.0) << k.name;
    if (k.interval) {
      EXPECT_EQ(h1.kind, SplitKind::interval) << k.name;
    }
    // The row search's result is its feature's evaluation, then the blend.
    FeatureSearchParams one = sp.feature;
    // Evaluates the winning feature alone, so the result must not depend on which other features
    // were searched with it.
    SplitCandidate c = find_best_split_for_feature_rows(d.binned, r1.feature, d.grad, d.hess, rows, one, sg, sh, 0);
    apply_honest_blend(c, d.binned, d.grad, d.hess, rows, one);
    expect_same_candidate(r1, c, std::string(k.name) + ": the winner's own evaluation");
  }
}

// Compares the node searches with a plain reference that blends all features before choosing. A
// search that blended only the winner by train gain would fail here.
TEST(NodeSearch, HonestBlendPicksTheWinnerOfBlendingEveryFeature) {
  // Noise features whose train gains lie close together, so blending reorders them.
  Node d = make_node(3000, 8, 0.2, 91, {}, 4.0);
  const std::vector<std::uint64_t> slots = {0, 1, 2, 3, 4, 5, 6, 7};
  std::vector<double> sg(max_bins(d.binned)), sh(max_bins(d.binned));
  // No weights, one weight per feature, and a list of six with a zero and a negative weight.
  // Features 6 and 7 lie past the end of the last list.
  const std::vector<std::vector<double>> weight_sets = {{}, {1, 1, 1.2, 0.9, 1.1, 1, 1.3, 1}, {0, -1, 2, 1, 1, 0.5}};
  int reordered = 0;
  for (double pessimism : {0.05, 0.3}) {
    d.binned.split_pessimism = pessimism;
    for (std::uint64_t seed = 0; seed < 8; ++seed) {
      std::vector<std::uint32_t> rows;
      // The 32-bit product wraps around, which is well defined for unsigned numbers. The result
      // drops roughly a third of the rows, a different third for each seed residue.
      for (std::uint32_t r = 0; r < d.x.n_rows; ++r)
        if ((r * 2654435761u + seed) % 3 != 0) rows.push_back(r);
      NodeSearchParams sp;
      sp.feature = params_of(d, rows);
      sp.feature.node_seed = seed;
      // Odd seeds also allow intervals, so the blend is tried on both kinds of numeric split.
      sp.feature.interval_switch = seed % 2 == 1;
      HistogramPool pool = make_histogram_pool(slots.size(), max_bins(d.binned));
      NodeHistograms set = take_histograms(pool);
      build_node_histograms(d.binned, d.grad, d.hess, rows, slots, set);
      const NodeRows node_rows{d.grad, d.hess, rows};
      // A shuffled order, because ties are settled by place in this list and not by feature
      // number.
      const std::vector<std::uint64_t> cands = {7, 2, 5, 0, 3, 6, 1, 4};
      for (const std::vector<double>& weights : weight_sets) {
        // Every feature evaluated and blended, then the weighted keep-best in list order.
        SplitCandidate want;
        double want_w = -kInf, raw_w = -kInf;
        std::uint64_t raw_winner = 0;
        for (std::uint64_t f : cands) {
          SplitCandidate c = find_best_split_for_feature_rows(d.binned, f, d.grad, d.hess, rows, sp.feature, sg, sh, 0);
          // A feature beyond the weight list counts with weight 1.
          const double w = f < weights.size() ? weights[f] : 1.0;
          // Tracks who would win on train gains alone, so it must run before the blend changes
          // c.gain.
          if (w * c.gain > raw_w) raw_w = w * c.gain, raw_winner = f;
          apply_honest_blend(c, d.binned, d.grad, d.hess, rows, sp.feature);
          // The weight affects only the choice; the stored candidate keeps its unweighted gain.
          // The strict comparison leaves the earlier feature in place on a tie.
          if (w * c.gain > want_w) want_w = w * c.gain, want = c;
        }
        reordered += raw_winner != want.feature;
        const std::string what = "pessimism " + std::to_string(pessimism) + " seed " + std::to_string(seed);
        expect_same_candidate(find_best_split_histograms(set, slots, cands, d.binned, &node_rows, sp, weights), want,
                              what + ", histograms");
        // The row search takes no weights, so it can be compared only for the empty list.
        if (weights.empty())
          expect_same_candidate(find_best_split_rows(d.binned, d.grad, d.hess, rows, cands, sp, sg, sh), want,
                                what + ", rows");
      }
    }
  }
  EXPECT_GT(reordered, 0);  // the blend did change winners
}

// ---- Randomized search ----

// Gain of a fixed split recomputed from the rows: Newton gain, pessimism shrink for `draws`,
// missing-mass penalty.
double gain_from_rows(const BinnedData& b, const std::vector<double>& grad, const std::vector<double>& hess,
                      std::span<const std::uint32_t> rows, const SplitCandidate& c, double lambda, double gamma,
                      std::uint64_t draws) {
  // An independent check from single rows: node sums, left child sums and the missing rows'
  // hessian, with no use of bins.
  double g = 0, h = 0, gl = 0, hl = 0, hm = 0;
  for (std::uint32_t r : rows) {
    g += grad[r], h += hess[r];
    if (b.code(c.feature, r) == kMissingCode) hm += hess[r];
    // split_goes_left also places missing rows by the split's direction, so they are part of the
    // left sums where they belong.
    if (split_goes_left(c, b, r)) gl += grad[r], hl += hess[r];
  }
  double gain = 0.5 * (gl * gl / (hl + lambda) + (g - gl) * (g - gl) / (h - hl + lambda) - g * g / (h + lambda)) - gamma;
  // The shrink gets the number of tries the best was picked from, features times draws, since a
  // best of many looks better by chance. It comes before the missing penalty, which is subtracted
  // unshrunk.
  gain = pessimism_shrink(gain, hl, h - hl, h, lambda, b.split_pessimism, b.n_features * draws, b.label_noise_unit);
  return gain - missing_mass_penalty(h, hm, gradient_dispersion(grad, rows, g, h));
}

// Lambda 1.0 and gamma 0.1 are repeated in the gain_from_rows calls below; change them together.
RandomSplitParams random_params(const Node& d, std::span<const std::uint32_t> rows, std::uint64_t seed) {
  RandomSplitParams p;
  const GradHessSum s = sum_grad_hess(d.grad, d.hess, rows);
  p.grad_sum = s.grad;
  p.hess_sum = s.hess;
  p.lambda_reg = 1.0;
  p.gamma = 0.1;
  p.min_child_hess = 1.0;
  p.node_seed = seed;
  return p;
}

TEST(RandomSplit, DrawnSplitsScoreAsTheirRowsSay) {
  Node d = make_node(2000, 5, 0.2, 31, {false, false, true, false, false});
  std::vector<double> sg(max_bins(d.binned)), sh(max_bins(d.binned));
  for (double pessimism : {0.0, 0.2}) {
    d.binned.split_pessimism = pessimism;
    for (std::uint64_t seed = 0; seed < 12; ++seed) {
      // One feature per node seed in turn, so twelve seeds cover all five features and the
      // categorical one cannot lose to a stronger numeric one.
      const std::vector<std::uint64_t> feats = {seed % 5};
      const RandomSplitParams p = random_params(d, d.rows, seed);
      const SplitCandidate c = find_best_random_split(d.binned, d.grad, d.hess, d.rows, feats, p, sg, sh);
      ASSERT_TRUE(std::isfinite(c.gain)) << seed;
      const std::uint64_t nb = feature_bin_count(d.binned, c.feature);
      // A threshold has three draws. Ordered categories can be cut in nb - 1 places only, so three
      // categories give two draws.
      const std::uint64_t draws = c.kind == SplitKind::category_set ? std::min<std::uint64_t>(3, nb - 1) : 3;
      // A small tolerance, because the search and the reference add the same values in different
      // orders.
      EXPECT_NEAR(c.gain, gain_from_rows(d.binned, d.grad, d.hess, d.rows, c, 1.0, 0.1, draws), 1e-9) << seed;
      if (c.kind == SplitKind::category_set) {
        // The stored set is the lighter child's.
        double h = 0.0, hl = 0.0;
        for (std::uint32_t r : d.rows) {
          h += d.hess[r];
          if (split_goes_left(c, d.binned, r)) hl += d.hess[r];
        }
        // Keeping the lighter child on the left fixes which of the two equivalent masks is stored.
        EXPECT_LE(hl, h - hl) << seed;
      }
      // The randomized search does not fill in the child sums, so whoever applies its split must
      // compute them from the rows.
      EXPECT_TRUE(std::isnan(c.left_grad_sum));
      // A pure function of its inputs.
      expect_same_candidate(find_best_random_split(d.binned, d.grad, d.hess, d.rows, feats, p, sg, sh), c, "again");
    }
  }
  // A feature's position in the list is part of its draws.
  const std::vector<std::uint64_t> alone = {0}, second = {3, 0};
  int differ = 0;
  for (std::uint64_t seed = 0; seed < 10; ++seed) {
    const RandomSplitParams p = random_params(d, d.rows, seed);
    const SplitCandidate a = find_best_random_split(d.binned, d.grad, d.hess, d.rows, alone, p, sg, sh);
    const std::vector<std::uint64_t> only3 = {3};
    const SplitCandidate b3 = find_best_random_split(d.binned, d.grad, d.hess, d.rows, only3, p, sg, sh);
    const SplitCandidate b = find_best_random_split(d.binned, d.grad, d.hess, d.rows, second, p, sg, sh);
    // The list's best: feature 3's own draws or feature 0's draws at position 1.
    if (b.feature == 0) differ += b.threshold_bin != a.threshold_bin || b.missing_goes_left != a.missing_goes_left;
    else expect_same_candidate(b, b3, "feature 3 first");
  }
  // Different positions may still draw the same split for some seeds, so only one difference over
  // all seeds is required.
  EXPECT_GT(differ, 0);
}

TEST(RandomSplit, LargeNodesGiveTheSameSplitOnAnyThreadCount) {
  Node d = make_node(40000, 6, 0.2, 33, {false, false, true, false, false, false});  // side by side
  d.binned.split_pessimism = 0.05;
  std::vector<double> sg(max_bins(d.binned)), sh(max_bins(d.binned));
  const std::vector<std::uint64_t> feats = {5, 4, 3, 2, 1, 0};
  for (std::uint64_t seed = 0; seed < 4; ++seed) {
    const RandomSplitParams p = random_params(d, d.rows, seed);
    SplitCandidate one, eight;
    // Both runs share the scratch buffers, which is fine as they follow one another; leftovers
    // from the first must not influence the second.
    tbb::task_arena(1).execute([&] { one = find_best_random_split(d.binned, d.grad, d.hess, d.rows, feats, p, sg, sh); });
    tbb::task_arena(8).execute([&] { eight = find_best_random_split(d.binned, d.grad, d.hess, d.rows, feats, p, sg, sh); });
    expect_same_candidate(eight, one, "8 vs 1 threads");
    // The tolerance is wider than in the smaller test because rounding builds up over 40000 rows.
    // Three draws are right for the categorical feature too, given at least four categories.
    EXPECT_NEAR(one.gain, gain_from_rows(d.binned, d.grad, d.hess, d.rows, one, 1.0, 0.1, 3), 1e-7);
  }
}

TEST(RandomSplit, SmallFixturesByHand) {
  // Feature 0: 7 bins, rows only in bins 2 and 5: thresholds 1, 2, 4 and 5 can be drawn, and
  // only 2 and 4 leave rows on both sides. Feature 1: 2 categories. Feature 2: one bin (skipped).
  const std::size_t n = 8;
  const std::vector<std::uint16_t> f0 = {2, 2, 2, 2, 5, 5, 5, 5};
  const std::vector<std::uint16_t> f1 = {0, 1, 0, 1, 0, 1, kMissingCode, 1};
  const std::vector<std::uint16_t> f2(n, 0);
  const BinnedData b = manual_binned({f0, f1, f2}, {7, 1, 1}, {false, true, false});
  const std::vector<double> grad = {-1, -1, -1, -1, 1, 1, 1, 1}, hess(n, 1.0);
  const std::vector<std::uint32_t> rows = iota_rows(n);
  std::vector<double> sg(8), sh(8);
  RandomSplitParams p;
  // Node sums are entered by hand: gradients of four -1 and four +1 cancel, and eight unit
  // hessians give 8.
  p.grad_sum = 0;
  p.hess_sum = 8;
  p.lambda_reg = 0.0;
  p.min_child_hess = 1.0;
  p.cat_min_hess = 1.0;  // categories of 3 and 4 rows take part
  p.cat_few_min_hess = 1.0;
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    p.node_seed = seed;
    const std::vector<std::uint64_t> numeric = {0};
    const SplitCandidate c = find_best_random_split(b, grad, hess, rows, numeric, p, sg, sh);
    // Every admissible draw separates the two groups: gain 0.5 * (16/4 + 16/4) = 4.
    if (c.gain != -kInf) {
      EXPECT_DOUBLE_EQ(c.gain, 4.0);
      // Bins 3 and 4 hold no rows, so cutting after bin 2 or after bin 4 separates the same rows
      // and scores the same.
      EXPECT_TRUE(c.threshold_bin == 2 || c.threshold_bin == 4) << c.threshold_bin;
      EXPECT_EQ(c.kind, SplitKind::threshold);
    }
    // Two categories: one draw, the lower-keyed category left with the missing row. Category 0
    // (rows 0, 2, 4: G -1, H 3) keys below category 1 (rows 1, 3, 5, 7: G 0, H 4).
    const std::vector<std::uint64_t> cat = {1, 2};
    const SplitCandidate k = find_best_random_split(b, grad, hess, rows, cat, p, sg, sh);
    EXPECT_EQ(k.kind, SplitKind::category_set);
    EXPECT_EQ(k.feature, 1u);
    // The mask value 1 has only bit 0 set, which is category 0.
    EXPECT_EQ(k.cat_left_mask, std::vector<std::uint64_t>{1});
    EXPECT_TRUE(k.missing_goes_left);
    // Left: category 0 and the missing row (G -1 + 1 = 0, H 4); right: category 1 (G 0, H 4).
    // Missing-mass penalty: ln 2 times the dispersion, 8 squared unit gradients over H = 8.
    EXPECT_DOUBLE_EQ(k.gain, 0.0 - std::log(2.0));
  }
}

// One threshold separates the two bins. With lambda 1 the child values -G / (H + lambda) are -3/4
// on the left and 3/4 on the right, so the output rises with the feature: allowed unconstrained or
// increasing, rejected when it must decrease.
TEST(RandomSplit, MonotoneConstraintRejectsTheWrongDirection) {
  const std::vector<std::uint16_t> f0 = {0, 0, 0, 1, 1, 1};
  const BinnedData b = manual_binned({f0}, {2}, {false});
  const std::vector<double> grad = {1, 1, 1, -1, -1, -1}, hess(6, 1.0);  // left value -1/3... increasing
  const std::vector<std::uint32_t> rows = iota_rows(6);
  std::vector<double> sg(2), sh(2);
  RandomSplitParams p;
  p.hess_sum = 6;
  p.min_child_hess = 1.0;
  p.lambda_reg = 1.0;
  const std::vector<std::uint64_t> feats = {0};
  for (const auto& [mono, admissible] : {std::pair{std::int8_t{0}, true}, std::pair{std::int8_t{1}, true},
                                         std::pair{std::int8_t{-1}, false}}) {
    // One entry per feature: 0 for no constraint, 1 for increasing, -1 for decreasing.
    const std::vector<std::int8_t> m = {mono};
    p.monotone = m;
    const SplitCandidate c = find_best_random_split(b, grad, hess, rows, feats, p, sg, sh);
    EXPECT_EQ(std::isfinite(c.gain), admissible) << int(mono);
  }
}

// ---- Trees grown with these kinds ----

struct GrowCase {
  // The cases fill these fields by position, so a new field belongs at the end; the defaults stand
  // for a plain tree.
  const char* name;
  bool extra_trees = false;
  bool interval = false;
  double pessimism = 0.0;
  double random_strength = 0.0;
  double colsample = 1.0;
};

// All ways of walking a tree must reach the same leaf for every row. The binned walk serves as the
// reference for the raw and the pruned one.
void expect_walks_agree(const DecisionTree& t, const Node& d, const std::string& what) {
  for (std::size_t r = 0; r < d.x.n_rows; ++r) {
    // Raw values are stored row after row, unlike the bins, so row r starts at r * n_features.
    const RawRow row{&d.x.values[r * d.x.n_features], d.x.n_features};
    const double binned = tree_output_binned(t, d.binned, r);
    // Stops at the first mismatch, since one wrong split would repeat the failure for thousands of
    // rows. ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(tree_output_raw(t, 0, d.binned, row), binned) << what << " row " << r;
    ASSERT_EQ(tree_output_pruned(t, 0, d.binned, row, 0.0, 0), binned) << what << " row " << r;
    ASSERT_EQ(leaf_index_raw(t, d.binned, row), leaf_index_binned(t, d.binned, r)) << what << " row " << r;
  }
}

TEST(GrowDepthwise, SplitKindsGrowTheSameTreeOnAnyThreadCountAndWalkAlike) {
  const GrowCase cases[] = {
      {"extra trees", true},
      {"extra trees, sampled features, pessimism", true, false, 0.1, 0.0, 0.5},
      {"interval splits", false, true},
      {"interval splits, noise", false, true, 0.0, 0.5},
      {"honest blend", false, false, 0.15},
      {"all together", false, true, 0.1, 0.3},
  };
  Node d = make_node(4000, 5, 0.15, 41, {false, false, false, true, false}, 0.5);
  for (const GrowCase& k : cases) {
    // Set for each case, as the binned data is shared and would otherwise keep the previous case's
    // pessimism.
    d.binned.split_pessimism = k.pessimism;
    GrowParams p;
    p.max_depth = 5;
    p.seed = 9;
    p.extra_trees = k.extra_trees;
    p.interval_splits = k.interval;
    p.random_strength = k.random_strength;
    p.colsample_bylevel = k.colsample;
    std::vector<std::uint32_t> rows;
    // One row in seven is left out of growing, yet the walks below cover all rows, including those
    // the tree never saw.
    for (std::uint32_t r = 0; r < d.x.n_rows; ++r)
      if (r % 7 != 3) rows.push_back(r);
    DecisionTree one, many;
    tbb::task_arena(1).execute([&] { one = grow_tree_depthwise(d.binned, d.grad, d.hess, rows, d.mask, p); });
    tbb::task_arena(8).execute([&] { many = grow_tree_depthwise(d.binned, d.grad, d.hess, rows, d.mask, p); });
    // Growing node by node is a second route to the same tree, so it must match the grower used
    // above exactly.
    const DecisionTree by_node = grow_tree_depthwise_node_by_node(d.binned, d.grad, d.hess, rows, d.mask, p, {}, {});
    // A full tree with two levels of splits has 7 nodes, so more than that proves the growth went
    // deeper and exercised several levels.
    EXPECT_GT(one.size(), 7u) << k.name;
    EXPECT_TRUE(one == many) << k.name;
    EXPECT_TRUE(one == by_node) << k.name;
    if (k.interval) {
      // The bump of feature 0 is isolated at the root, and only there.
      EXPECT_EQ(node_split_kind(one, 0, d.binned.is_categorical), SplitKind::interval) << k.name;
      // Leaves are skipped, since they have no split whose kind could be asked for.
      for (std::size_t i = 1; i < one.size(); ++i)
        if (one.split_features[i] != kLeafFeature) {
          EXPECT_NE(node_split_kind(one, i, d.binned.is_categorical), SplitKind::interval) << k.name;
        }
    }
    expect_walks_agree(one, d, k.name);
  }
}

// `a` and `b` differ only in the seed, `b` and `plain` only in extra_trees, so each inequality has
// a single cause.
TEST(GrowDepthwise, ExtraTreesDrawsDependOnTheSeed) {
  Node d = make_node(2000, 4, 0.1, 51);
  GrowParams p;
  p.max_depth = 4;
  p.extra_trees = true;
  const DecisionTree a = grow_tree_depthwise(d.binned, d.grad, d.hess, d.rows, d.mask, p);
  p.seed = 1;
  const DecisionTree b = grow_tree_depthwise(d.binned, d.grad, d.hess, d.rows, d.mask, p);
  p.extra_trees = false;
  const DecisionTree plain = grow_tree_depthwise(d.binned, d.grad, d.hess, d.rows, d.mask, p);
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(b == plain);
}

TEST(IntervalAudit, KeepsRealBumpsAndReplacesSplitsThatDoNotHoldOut) {
  Node d = make_node(3000, 3, 0.1, 61, {}, 0.5);
  GrowParams p;
  p.interval_splits = true;
  p.seed = 4;
  const GrowExtras extras;
  std::vector<std::uint32_t> rows = iota_rows(d.x.n_rows);
  const GrowRequest req{d.binned, d.grad, d.hess, rows, d.mask, p, extras};
  NodeToolkit kit(req);
  // The toolkit is used directly, so the audit can be run on one chosen node without growing a
  // whole tree.
  GrowNode root = kit.start_tree(16);
  NodeSearch search;
  search.seed = p.seed;
  search.interval = true;
  const std::vector<std::uint64_t> cands = {0, 1, 2};
  const SplitCandidate found = kit.find_best_split(root, cands, search);
  // The rest of the test needs a real interval on the root, so it ends here if none is found.
  ASSERT_EQ(found.kind, SplitKind::interval);
  // The audit rewrites its last argument when it rejects a split, so it works on a copy and the
  // original stays for comparison.
  SplitCandidate kept = found;
  audit_interval_split(kit, root, cands, search, kept);
  EXPECT_TRUE(kept == found) << "a real bump holds out";

  // A range that isolates nothing real (bins of a noise feature) with a made-up gain.
  SplitCandidate bogus = found;
  bogus.feature = 2;
  bogus.gain = 50.0;
  SplitCandidate audited = bogus;
  audit_interval_split(kit, root, cands, search, audited);
  NodeSearch plain = search;
  plain.interval = false;
  expect_same_candidate(audited, kit.find_best_split(root, cands, plain), "replaced by the best without intervals");

  // No audit: below 96 rows, interval splits not allowed, or a split that is not an interval.
  GrowNode small = root;
  // A range of 95 rows, one short of the 96 needed for an audit.
  small.rows = {0, 95};
  // The copied histograms describe the whole root and must go with the old row range; the sums are
  // recomputed for the same reason.
  small.histograms.reset();
  small.sums = sum_grad_hess(d.grad, d.hess, kit.rows(small.rows));
  NodeSearch no_interval = search;
  no_interval.interval = false;
  SplitCandidate threshold = kit.find_best_split(root, cands, plain);
  // Each tuple fails one condition only. The bogus split would be replaced in an audit, so finding
  // it unchanged shows that none took place.
  for (auto [node, s, c] : {std::tuple{&small, &search, bogus}, std::tuple{&root, &no_interval, bogus},
                            std::tuple{&root, &search, threshold}}) {
    SplitCandidate same = c;
    audit_interval_split(kit, *node, cands, *s, same);
    EXPECT_TRUE(same == c);
  }
}

// ---- Whole fits ----

TEST(FitDriver, SplitKindOptionsGiveTheSameModelOnOneOrEightThreads) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, because the lambdas in the table capture nothing.
    void (*set)(QuorvelModel&);
  };
  const Case cases[] = {
      {"extra_trees", [](QuorvelModel& m) { m.extra_trees = true; }},
      {"interval_splits", [](QuorvelModel& m) { m.interval_splits = true; }},
      {"split_pessimism", [](QuorvelModel& m) { m.split_pessimism = 0.2; }},
      {"together, with noise and sampling",
       [](QuorvelModel& m) {
         m.interval_splits = true;
         m.split_pessimism = 0.1;
         m.random_strength = 0.3;
         m.subsample_rate = 0.8;
       }},
  };
  const Node d = make_node(6000, 5, 0.1, 71, {false, false, false, true, false}, 0.5);
  for (const Case& k : cases) {
    // Each run starts from a new model with the same settings and seed, so the thread count is the
    // only difference between the two fits.
    auto run = [&](int threads) {
      QuorvelModel model;
      model.max_depth = 4;
      model.seed = 3;
      k.set(model);
      FitInputs in;
      in.x = d.x.values;
      in.n_rows = d.x.n_rows;
      in.n_features = d.x.n_features;
      in.y = d.grad;  // any regression target
      in.n_rounds = 6;
      // The whole fit runs inside the arena, so the limit covers its nested parallel work too.
      tbb::task_arena arena(threads);
      arena.execute([&] { run_fit_driver(model, in); });
      return model;
    };
    const QuorvelModel one = run(1), eight = run(8);
    // One tree per round. It also keeps the comparison below from passing on two empty models.
    EXPECT_EQ(one.trees.size(), 6u) << k.name;
    // Whole trees are compared for equality. Later rounds fit what earlier trees left over, so a
    // difference in one round would carry on into the next.
    EXPECT_TRUE(one.trees == eight.trees) << k.name;
  }
}

}  // namespace
}  // namespace quorvel
