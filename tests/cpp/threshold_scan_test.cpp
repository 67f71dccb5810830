// The threshold search's passes over a feature against the stepwise scan it replaces: the same
// gain, threshold, missing side and left sums, bit for bit, on edge cases and random bins.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tree/splits/split_gain.h"
#include "tree/splits/split_search_feature.h"
#include "tree/splits/split_threshold_search.h"

namespace quorvel {
namespace {

// Each test builds ScanCase values and passes them to expect_scans_agree, which derives the node
// totals and scorer from the case and gives one identical KindSearch to both scans, once per
// BinSource. One test goes through a fixed table of edge cases, the other through 600 seeded
// random ones. The checks are EXPECTs, so a mismatch in one field still lets the others be
// reported.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The edge-case table fills this by position, so reordering the fields silently changes what its
// rows mean. grad and hess need equal lengths, because the summing loop indexes both by the size
// of grad.
struct ScanCase {
  std::string name;
  std::vector<double> grad, hess;  // bins 0 .. B - 1
  double missing_grad = 0.0, missing_hess = 0.0;
  double lambda = 1.0, gamma = 0.0, min_child_hess = 1e-10;
  std::int8_t monotone = 0;
};

// Comparing bit patterns lets two identical NaNs match and tells -0.0 from 0.0; == on doubles
// would do the opposite in both cases.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// Runs both scans on one feature from both routes and compares every field they fill.
void expect_scans_agree(const ScanCase& c) {
  SplitSettings s;
  s.n_features = 3;
  s.n_raw_features = 3;
  FeatureSearchParams p;
  // The node totals start from the missing rows and then add the bins in order. Missing sums 0.5
  // and 1.0 with bins {1, -1} and {2, 2} give 0.5 and 5.0.
  p.grad_sum = c.missing_grad;
  p.hess_sum = c.missing_hess;
  for (std::size_t i = 0; i < c.grad.size(); ++i) p.grad_sum += c.grad[i], p.hess_sum += c.hess[i];
  p.lambda_reg = c.lambda;
  p.gamma = c.gamma;
  p.min_child_hess = c.min_child_hess;
  p.grad_dispersion = 0.4;
  const FeatureBinSums bins{1, c.grad.size(), false, c.grad, c.hess, c.missing_grad, c.missing_hess};
  const CandidateScorer scorer{s, p, bins.feature, missing_mass_penalty(p.hess_sum, c.missing_hess, p.grad_dispersion)};
  for (BinSource source : {BinSource::histogram, BinSource::rows}) {
    const KindSearch search{s, bins, p, c.monotone, source, scorer, gain_noise_key(p.node_seed, bins.feature)};
    const SplitCandidate got = search_threshold_in_passes(search), want = search_threshold_stepwise(search);
    const std::string what = c.name + (source == BinSource::rows ? " (rows)" : " (histogram)");
    EXPECT_EQ(bits(got.gain), bits(want.gain)) << what << ": " << got.gain << " vs " << want.gain;
    EXPECT_EQ(got.threshold_bin, want.threshold_bin) << what;
    EXPECT_EQ(got.missing_goes_left, want.missing_goes_left) << what;
    EXPECT_EQ(bits(got.left_grad_sum), bits(want.left_grad_sum)) << what;
    EXPECT_EQ(bits(got.left_hess_sum), bits(want.left_hess_sum)) << what;
  }
}

TEST(ThresholdScan, PassesMatchTheStepwiseScanOnEdgeCases) {
  const std::vector<double> flat(6, 1.0), zeros(6, 0.0);
  const std::vector<double> alternating{2, -2, 2, -2, 2, -2, 2, -2};
  std::vector<double> wide_g(1000), wide_h(1000, 0.5);  // more bins than one pass's usual buffers
  // The sine turns negative at bin 315, positive at 629 and negative again at 943, so the running
  // gradient sum rises and falls along the bins.
  for (std::size_t i = 0; i < wide_g.size(); ++i) wide_g[i] = std::sin(0.01 * static_cast<double>(i));
  // Values after the two vectors are missing_grad, missing_hess, lambda, gamma, min_child_hess and
  // monotone; those left out keep their defaults. In the floor case the hessians add up to 0.2,
  // 0.5, then 5.5 from either end, against a minimum of 2.0. In the overflow case 1e300 squared
  // exceeds the range of a double.
  const std::vector<ScanCase> cases = {
      {"all rows missing", zeros, zeros, 3.0, 5.0},
      {"one threshold", {1.0, -1.0}, {2.0, 2.0}},
      {"one threshold, missing rows", {1.0, -1.0}, {2.0, 2.0}, 0.5, 1.0},
      {"one populated bin", {0, 0, 4.0, 0, 0}, {0, 0, 3.0, 0, 0}, -1.0, 2.0},
      {"ties along the bins", flat, flat},
      {"ties between the missing sides", {1, -1, 1, -1}, {1, 1, 1, 1}, 0.0, 2.0},
      {"alternating signs, missing rows", alternating, std::vector<double>(8, 1.0), 0.3, 0.7},
      {"every gain negative", {1, 0.5, -0.2, -1}, {1, 1, 1, 1}, 0.1, 0.5, 1.0, 50.0},
      {"floor cuts both ends", {3, 1, 0, -1, -2, 4}, {0.2, 0.3, 5, 5, 0.3, 0.2}, 0.2, 0.6, 0.0, 0.0, 2.0},
      {"empty bins in between", {1, 0, 0, -2, 0, 3, 0}, {1, 0, 0, 2, 0, 1, 0}, 0.4, 0.4},
      {"infinite gradient in a bin", {1, kInf, -1, 2}, {1, 1, 1, 1}, 0.2, 0.5},
      {"NaN hessian in a bin", {1, 2, -1, 2}, {1, kNaN, 1, 1}},
      {"NaN missing sums", {1, 2, -1, 2}, {1, 1, 1, 1}, kNaN, kNaN},
      {"gains that overflow", {1e300, -1e300, 1e300, -1e300}, {1e-300, 1e-300, 1e-300, 1e-300}, 0.0, 0.0, 0.0},
      {"zero lambda and zero hessians", {1, -1, 1}, {0, 0, 0}, 0.0, 0.0, 0.0, 0.0, 0.0},
      {"increasing constraint", {-3, -1, 1, 3, -2}, {1, 1, 1, 1, 1}, 0.5, 1.0, 1.0, 0.0, 1e-10, 1},
      {"decreasing constraint", {-3, -1, 1, 3, -2}, {1, 1, 1, 1, 1}, 0.5, 1.0, 1.0, 0.0, 1e-10, -1},
      {"a thousand bins", wide_g, wide_h, 2.0, 3.0},
  };
  for (const ScanCase& c : cases) expect_scans_agree(c);
}

TEST(ThresholdScan, PassesMatchTheStepwiseScanOnRandomBins) {
  // All trials draw from this one generator, so adding or removing a draw changes the data of
  // every later trial.
  std::mt19937_64 rng(2024);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int trial = 0; trial < 600; ++trial) {
    ScanCase c;
    c.name = "trial " + std::to_string(trial);
    // Between 2 and 301 bins, so at least one threshold lies between two bins.
    const std::size_t nb = 2 + rng() % 300;
    // Small integers make many exact ties; a weak trend makes gains change sign along the bins.
    const bool integral = trial % 3 == 0;
    for (std::size_t i = 0; i < nb; ++i) {
      // The cast to int comes before the subtraction because rng() is unsigned and 0 - 2 would
      // wrap; the result is -2 to 2.
      const double g = integral ? static_cast<double>(static_cast<int>(rng() % 5) - 2) : u(rng) + 0.1 * (trial % 4);
      const double h = rng() % 6 == 0 ? 0.0 : (integral ? 1.0 : std::fabs(u(rng)) + 0.01);
      // On even trials a bin with zero hessian is wholly empty; on odd trials it keeps its
      // gradient.
      c.grad.push_back(h == 0.0 && trial % 2 == 0 ? 0.0 : g);
      c.hess.push_back(h);
    }
    if (trial % 4 != 0) {
      c.missing_hess = integral ? static_cast<double>(rng() % 4) : std::fabs(u(rng)) * 3.0;
      c.missing_grad = integral ? static_cast<double>(static_cast<int>(rng() % 5) - 2) : u(rng) * 2.0;
    }
    // The differing periods mix the settings: trial 30 has lambda 0, gamma 0 and a zero hessian
    // floor, while trial 35 has lambda 0, gamma 0.3 and a floor of 3.75.
    c.lambda = (trial % 5) * 0.5;
    c.gamma = trial % 7 == 0 ? 0.3 : 0.0;
    c.min_child_hess = (trial % 6) * 0.75;
    c.monotone = static_cast<std::int8_t>(trial % 9 == 0 ? 1 : (trial % 9 == 1 ? -1 : 0));
    expect_scans_agree(c);
  }
}

}  // namespace
}  // namespace quorvel
