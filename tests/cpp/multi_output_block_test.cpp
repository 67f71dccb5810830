// The block mode of the multi-output trees (multiclass_coupled_leaves): K x K solves, the
// full-hessian direction, the block split search against a brute-force twin, the bounded per-bin
// sums, and the coupled class values against a direct solve of each node's system.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "model/multiclass/coupled_values.h"
#include "model/multiclass/joint_class_lookups.h"
#include "test_data.h"
#include "tree/binning/binned_data.h"
#include "tree/binning/binning.h"
#include "tree/decision_tree.h"
#include "tree/growers/grow_multi_output.h"
#include "tree/splits/multi_output_block.h"
#include "tree/splits/multi_output_kernels.h"
#include "tree/splits/multi_output_search.h"
#include "tree/walks/traversal.h"

namespace quorvel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using testing::all_rows;
using testing::naive_solve;

// ---- naive twins ----

// diag(p) + lambda I - PP from a full PP.
std::vector<double> block_matrix(const std::vector<double>& p, const std::vector<double>& pp, double lambda) {
  const std::size_t k = p.size();
  std::vector<double> a(k * k);
  // Both triangles are filled. For one row with p = {0.6, 0.3, 0.1} and lambda 1 the first
  // diagonal entry is 0.6 + 1 - 0.36 = 1.24 and its neighbour is -0.18; without lambda each matrix
  // row would sum to zero.
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = 0; j < k; ++j) a[i * k + j] = (i == j ? p[i] + lambda : 0.0) - pp[i * k + j];
  return a;
}

// Gives g^T A^-1 g without the factor one half, which the gain formula in the brute-force search
// applies itself. The final comparison also turns a NaN into 0.
double naive_score(const std::vector<double>& g, const std::vector<double>& p, const std::vector<double>& pp,
                   double lambda) {
  const std::vector<double> x = naive_solve(block_matrix(p, pp, lambda), g);
  double e = 0.0;
  for (std::size_t i = 0; i < g.size(); ++i) e += g[i] * x[i];
  return e > 0.0 ? e : 0.0;
}

// ---- data: softmax probabilities, their gradients and hessians ----

struct BlockData {
  BinnedData binned;
  std::size_t k = 3;
  // Class c of row r sits at r * k + c here but at c * n + r in grad and hess, so the two index
  // forms must not be mixed.
  std::vector<double> probs;  // row-major
  std::vector<double> labels, grad, hess;  // class-major grad and hess
  std::vector<std::uint8_t> mask;
};

// Builds a reproducible softmax problem on three features. Feature 0 drives both the score of
// class 0 and the label, so a split on it has real gain, while the noise keeps the probabilities
// from being a pure function of the features.
BlockData block_data(std::size_t n, std::size_t k, std::uint64_t seed, double missing = 0.0) {
  auto x = testing::random_matrix(n, 3, seed, missing, -2.0, 2.0, {false, false, true}, 5);
  BlockData d;
  d.k = k;
  d.binned = build_binned_data(x.values.data(), n, 3, 16, {false, false, true}, 0);
  std::mt19937_64 rng(seed + 7);
  std::normal_distribution<double> noise(0.0, 1.0);
  d.probs.assign(n * k, 0.0);
  d.labels.assign(n, 0.0);
  d.grad.assign(k * n, 0.0);
  d.hess.assign(k * n, 0.0);
  for (std::size_t r = 0; r < n; ++r) {
    // A missing feature 0 counts as 0.0, since a NaN would spread through the exponential into the
    // whole row of probabilities.
    const double a = std::isnan(x.at(r, 0)) ? 0.0 : x.at(r, 0);
    double sum = 0.0;
    for (std::size_t c = 0; c < k; ++c) {
      const double score = 0.8 * noise(rng) + (c == 0 ? a : 0.0);
      d.probs[r * k + c] = std::exp(score);
      sum += d.probs[r * k + c];
    }
    // After this each row sums to one. That is what makes diag(p) - pp singular without a ridge.
    for (std::size_t c = 0; c < k; ++c) d.probs[r * k + c] /= sum;
    // The k == 2 test comes before the modulo and so keeps it from dividing by zero. With k = 5, r
    // = 7 and a = 0 the label is 2 + 7 % 3 = 3.
    const std::size_t y = a > 0.3 ? 0 : (a < -0.8 || k == 2 ? 1 : 2 + r % (k - 2));
    d.labels[r] = static_cast<double>(y);
    for (std::size_t c = 0; c < k; ++c) {
      const double p = d.probs[r * k + c];
      d.grad[c * n + r] = p - (c == y ? 1.0 : 0.0);
      d.hess[c * n + r] = p * (1.0 - p);
    }
  }
  d.mask.assign(3, 1);
  return d;
}

// The node's full sums over rows.
struct FullSums {
  // Since p(1 - p) = p - p^2, h[i] equals p[i] - pp[i][i] up to rounding: h is the diagonal of the
  // block without its coupling. pp is the full square, not just one triangle.
  std::vector<double> g, h, p, pp;
};
FullSums full_sums(const BlockData& d, std::span<const std::uint32_t> rows) {
  const std::size_t k = d.k, n = d.binned.n_rows;
  FullSums s{std::vector<double>(k), std::vector<double>(k), std::vector<double>(k), std::vector<double>(k * k)};
  for (const std::uint32_t r : rows)
    for (std::size_t i = 0; i < k; ++i) {
      s.g[i] += d.grad[i * n + r];
      s.h[i] += d.hess[i * n + r];
      s.p[i] += d.probs[r * k + i];
      for (std::size_t j = 0; j < k; ++j) s.pp[i * k + j] += d.probs[r * k + i] * d.probs[r * k + j];
    }
  return s;
}

// The probabilities are set in both modes, so two nodes built from the same data differ in the
// coupled flag alone. Only s.g and s.h are read, which lets callers leave the p and pp sums empty.
MultiOutputNode block_node(const BlockData& d, std::span<const std::uint32_t> rows,
                           std::span<const std::uint64_t> features, const FullSums& s, bool coupled) {
  MultiOutputNode node{d.binned, d.grad, d.hess};
  node.k = d.k;
  node.stride = d.binned.n_rows;
  node.rows = rows;
  node.features = features;
  node.node_grad = s.g;
  node.node_hess = s.h;
  node.lambda = 1.0;
  node.gamma = 0.1;
  node.min_child_hess = 1.0;
  // The searches sum p and its products from these values themselves; no node totals of them are
  // passed in.
  node.probs = d.probs;
  node.coupled = coupled;
  return node;
}

// ---- K x K solves and scores ----

TEST(BlockSolve, CholeskySolvesOrGivesZeros) {
  const std::vector<double> spd = {4.0, 1.0, 0.5, 1.0, 3.0, 0.2, 0.5, 0.2, 2.0};
  struct Case {
    // The last case has a positive first pivot, but its second is 1 - 2 * 2 = -3, so the failure
    // shows up only partway through the factorisation.
    std::size_t k;
    std::vector<double> a, b;
    bool solved;
  } cases[] = {
      {1, {4.0}, {2.0}, true},
      {1, {1e-30}, {2.0}, false},                                // pivot at the floor
      {3, spd, {1.0, -2.0, 0.5}, true},
      {3, {4.0, 0, 0, kNaN, 3.0, 0, 0.5, 0.2, 2.0}, {1, 1, 1}, false},  // a NaN pivot fails too
      {2, {1.0, 2.0, 2.0, 1.0}, {1.0, 1.0}, false},              // indefinite
  };
  for (const Case& c : cases) {
    // The solution starts at 7.0 so that a failed solve has to write its zeros; untouched output
    // would not pass.
    std::vector<double> l(c.k * c.k), x(c.k, 7.0);
    EXPECT_EQ(cholesky_solve_or_zero(c.k, c.a, c.b, l, x), c.solved) << c.k;
    if (!c.solved) {
      EXPECT_EQ(x, std::vector<double>(c.k, 0.0));
      continue;
    }
    const std::vector<double> want = naive_solve(c.a, c.b);
    for (std::size_t i = 0; i < c.k; ++i) EXPECT_NEAR(x[i], want[i], 1e-14) << c.k << " " << i;
  }
}

TEST(BlockSolve, NewtonScoreIsTheQuadraticFormOfTheBlockInverse) {
  // The same work object serves every call below, for 3, 5 and 9 classes, so a score that depended
  // on leftovers of an earlier size would show up.
  BlockSolveWork work;
  // No probability mass: the ridge alone, g^T g / lambda; with lambda 0 the matrix is singular.
  EXPECT_NEAR(block_newton_score(std::vector<double>{1.0, -2.0, 3.0}, std::vector<double>(3, 0.0),
                                 std::vector<double>(9, 0.0), 2.0, work),
              14.0 / 2.0, 1e-14);
  // The expected value is exactly 0, not merely small: a failed factorisation must read as no
  // score, never as a NaN or an infinity that could win a comparison of gains.
  EXPECT_EQ(block_newton_score(std::vector<double>{1.0, -2.0, 3.0}, std::vector<double>(3, 0.0),
                               std::vector<double>(9, 0.0), 0.0, work),
            0.0);
  EXPECT_EQ(block_newton_score(std::vector<double>{1.0, 2.0, 3.0}, std::vector<double>(2, 1.0),
                               std::vector<double>(9, 0.0), 1.0, work),
            0.0);  // p too short
  for (const std::size_t k : {3u, 5u, 9u}) {
    const BlockData d = block_data(200, k, 3 + k);
    const std::vector<std::uint32_t> rows = all_rows(120);
    const FullSums s = full_sums(d, rows);
    // (Without a ridge the softmax block is singular: it maps the all-ones vector to 0.)
    for (const double lambda : {0.05, 0.5, 3.0}) {
      const double got = block_newton_score(s.g, s.p, s.pp, lambda, work);
      const double want = naive_score(s.g, s.p, s.pp, lambda);
      // The tolerance is relative to the score, as its size changes with lambda and the class
      // count. The check below also rules out a solve that failed and returned 0.
      EXPECT_NEAR(got, want, 1e-9 * want) << k << " " << lambda;
      EXPECT_GT(got, 0.0);
    }
  }
}

TEST(FullHessianDirection, UnitZeroMeanNewtonStepWithFallbacks) {
  const BlockData d = block_data(300, 4, 11);
  const std::vector<std::uint32_t> rows = all_rows(300);
  const FullSums s = full_sums(d, rows);
  const double lambda = 1.0;
  // The centred, normalised solution of the full system.
  std::vector<double> rhs(4);
  // The step solves A x = -g, so it points downhill; the score tests use +g because the sign
  // cancels in the quadratic form.
  for (std::size_t i = 0; i < 4; ++i) rhs[i] = -s.g[i];
  std::vector<double> want = naive_solve(block_matrix(s.p, s.pp, lambda), rhs);
  const double mean = std::accumulate(want.begin(), want.end(), 0.0) / 4.0;
  double ss = 0.0;
  // The mean is taken out before the squares are added up, so the norm is that of the centred
  // vector. Normalising first would leave a result that is no longer of unit length.
  for (double& v : want) {
    v -= mean;
    ss += v * v;
  }
  for (double& v : want) v /= std::sqrt(ss);
  const std::vector<double> got = newton_direction_full_hessian(s.g, s.p, s.pp, lambda);
  ASSERT_EQ(got.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(got[i], want[i], 1e-12);
  EXPECT_NE(got, newton_direction(s.g, s.h, lambda));  // the coupling changes the step

  // Reordering the classes reorders the direction.
  const std::vector<std::size_t> perm = {2, 0, 3, 1};
  std::vector<double> pg(4), pp(4), ppp(16);
  for (std::size_t i = 0; i < 4; ++i) {
    pg[i] = s.g[perm[i]];
    pp[i] = s.p[perm[i]];
    for (std::size_t j = 0; j < 4; ++j) ppp[i * 4 + j] = s.pp[perm[i] * 4 + perm[j]];
  }
  const std::vector<double> permuted = newton_direction_full_hessian(pg, pp, ppp, lambda);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(permuted[i], got[perm[i]], 1e-12);

  // Degenerate systems fall back; none of them yields a NaN entry.
  const double r = 1.0 / std::sqrt(1.0 + 3.0 / 9.0);  // the last class's one-vs-rest contrast, normalised
  const std::vector<double> contrast = {-r / 3.0, -r / 3.0, -r / 3.0, r};
  std::vector<double> nan_pp = s.pp;
  nan_pp[2 * 4 + 1] = kNaN;  // a NaN below the diagonal: the factorisation's pivot is NaN
  std::vector<double> nan_g = s.g;
  nan_g[1] = kNaN;
  // There are two levels of fallback. When the block cannot be factorised the diagonal direction
  // is used, with p standing in for the hessian; when the gradient is zero or holds a NaN, the
  // fixed contrast is returned.
  struct Case {
    const char* name;
    std::vector<double> g, p, pp;
    double lambda;
    std::vector<double> want;
  } cases[] = {
      {"zero gradient", std::vector<double>(4, 0.0), s.p, s.pp, lambda, contrast},
      {"no mass, no ridge", s.g, std::vector<double>(4, 0.0), std::vector<double>(16, 0.0), 0.0,
       newton_direction(s.g, std::vector<double>(4, 0.0), 0.0)},
      {"NaN product sum", s.g, s.p, nan_pp, lambda, newton_direction(s.g, s.p, lambda)},
      {"NaN gradient", nan_g, s.p, s.pp, lambda, contrast},
  };
  for (const Case& c : cases) {
    const std::vector<double> v = newton_direction_full_hessian(c.g, c.p, c.pp, c.lambda);
    ASSERT_EQ(v.size(), 4u) << c.name;
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_TRUE(std::isfinite(v[i])) << c.name;
      EXPECT_NEAR(v[i], c.want[i], 1e-12) << c.name << " " << i;
    }
  }
}

// ---- per-bin sums within their memory bound ----

TEST(BlockFeatureSums, BinSumsMatchTheRowsWhetherKeptOrSummedOnDemand) {
  struct Case {
    // Counted as a full K x K per bin, 64 classes with 256 bins need 1,048,576 products and are
    // kept. With 1024 bins that grows to 4,194,304, and 40 classes with 4000 bins need 6,400,000,
    // so those two are summed on demand.
    std::size_t k, nb;
    bool cached;
  } cases[] = {{3, 16, true}, {64, 256, true}, {64, 1024, false}, {40, 4000, false}};
  for (const Case& c : cases) {
    const std::size_t n = 600;
    std::mt19937_64 rng(c.k * 31 + c.nb);
    std::uniform_int_distribution<int> code(0, static_cast<int>(c.nb) - 1);
    std::uniform_real_distribution<double> u(0.01, 1.0);
    std::vector<std::uint16_t> codes(n);
    for (auto& v : codes) v = rng() % 9 == 0 ? kMissingCode : static_cast<std::uint16_t>(code(rng));
    std::vector<double> probs(n * c.k);
    // These are not normalised to sum to one per row; the sums are plain additions and do not rely
    // on it.
    for (auto& v : probs) v = u(rng);
    std::vector<std::uint32_t> rows;
    for (std::uint32_t r = 0; r < n; r += 2) rows.push_back(r);
    std::vector<double> gathered;
    // codes is indexed by row id, but gathered by position in the row list: with every second row
    // taken, row 6 is entry 3 and its probabilities start at 3 * K.
    for (const std::uint32_t r : rows) gathered.insert(gathered.end(), probs.begin() + r * c.k, probs.begin() + (r + 1) * c.k);
    BlockFeatureSums sums;
    sums.build(codes.data(), rows, gathered, c.k, c.nb);
    EXPECT_EQ(sums.products_cached(), c.cached) << c.k << " " << c.nb;
    for (const std::size_t b : {std::size_t{0}, c.nb / 2, c.nb - 1}) {
      std::vector<double> p(c.k, 0.0), pp(c.k * c.k, 0.0), wp(c.k, 0.0), wpp(c.k * c.k, 0.0);
      // The sums are added onto what the buffers hold, so both start at zero here.
      sums.add_bin(b, p, pp);
      for (const std::uint32_t r : rows) {
        if (codes[r] != b) continue;
        for (std::size_t i = 0; i < c.k; ++i) {
          wp[i] += probs[r * c.k + i];
          // Only the lower triangle is filled, and the comparison below covers the whole square,
          // so add_bin must leave the upper entries at zero.
          for (std::size_t j = 0; j <= i; ++j) wpp[i * c.k + j] += probs[r * c.k + j] * probs[r * c.k + i];
        }
      }
      // Exact equality is meant: the twin adds the same terms in the same row order, so both ways
      // of getting a bin's sums must agree to the last bit.
      EXPECT_EQ(p, wp) << c.k << " " << c.nb << " " << b;
      EXPECT_EQ(pp, wpp) << c.k << " " << c.nb << " " << b;
    }
    // Rows with a missing code belong to no bin and are held apart from the bin sums.
    std::vector<double> wm(c.k, 0.0);
    for (const std::uint32_t r : rows)
      if (codes[r] == kMissingCode)
        for (std::size_t i = 0; i < c.k; ++i) wm[i] += probs[r * c.k + i];
    EXPECT_EQ(std::vector<double>(sums.missing_p().begin(), sums.missing_p().end()), wm);
  }
}

// ---- the block split search ----

TEST(BlockSplitSearch, NumericFeatureMatchesTheBruteForceBlockGain) {
  for (const std::size_t k : {3u, 6u}) {
    const BlockData d = block_data(400, k, 17 + k);
    std::vector<std::uint32_t> rows;
    // Leaving out every fifth row keeps 320 of the 400, so a search that used row positions where
    // it needs row ids, or summed the whole data, would not match.
    for (std::uint32_t r = 0; r < 400; ++r)
      if (r % 5 != 0) rows.push_back(r);
    const FullSums s = full_sums(d, rows);
    const std::vector<std::uint64_t> features = {0};
    const MultiOutputNode node = block_node(d, rows, features, s, true);
    MultiOutputScratch scratch(k, multi_output_max_bins(d.binned));
    const SplitCandidate got = find_best_split_multi_output(node, scratch);

    // Every threshold scored from the rows directly.
    const double q0 = naive_score(s.g, s.p, s.pp, node.lambda);
    const std::size_t nb = d.binned.bin_edges[0].size();
    double best = -std::numeric_limits<double>::infinity();
    std::uint16_t best_t = 0;
    // The last bin is no threshold, as every row would go left. The data has no missing values, so
    // the twin needs no choice of side for them.
    for (std::size_t t = 0; t + 1 < nb; ++t) {
      std::vector<std::uint32_t> left, right;
      for (const std::uint32_t r : rows) (d.binned.column(0)[r] <= t ? left : right).push_back(r);
      const FullSums l = full_sums(d, left), rr = full_sums(d, right);
      const double hl = std::accumulate(l.h.begin(), l.h.end(), 0.0), hr = std::accumulate(rr.h.begin(), rr.h.end(), 0.0);
      // The child limit is on the diagonal hessian summed over all classes, even though the gain
      // comes from the full block.
      if (hl < node.min_child_hess || hr < node.min_child_hess) continue;
      // With child scores 6 and 5, a parent score of 4 and gamma 0.1 the gain is 0.5 * (6 + 5 - 4)
      // - 0.1 = 3.4.
      const double gain = 0.5 * (naive_score(l.g, l.p, l.pp, node.lambda) + naive_score(rr.g, rr.p, rr.pp, node.lambda) - q0) -
                          node.gamma;
      // The margin makes the lowest threshold win a tie. Thresholds around an empty bin split the
      // rows alike, and rounding must not decide between them.
      if (gain > best + 1e-9) {
        best = gain;
        best_t = static_cast<std::uint16_t>(t);
      }
    }
    EXPECT_EQ(got.feature, 0u) << k;
    EXPECT_EQ(got.threshold_bin, best_t) << k;
    EXPECT_NEAR(got.gain, best, 1e-9 * std::fabs(best)) << k;
    // The diagonal mode scores the same node differently.
    MultiOutputScratch plain(k, multi_output_max_bins(d.binned));
    EXPECT_NE(find_best_split_multi_output(block_node(d, rows, features, s, false), plain).gain, got.gain) << k;
  }
}

TEST(BlockSplitSearch, WideNodesSearchFeaturesInParallelWithTheSequentialResult) {
  // 6 candidates x 20000 rows pass the cut-off: the features run in pieces with their own block
  // scratch; the result is the sequential fold's on any number of threads.
  const BlockData d = block_data(20000, 5, 37, 0.05);
  const std::vector<std::uint32_t> rows = all_rows(20000);
  // Each feature is listed twice, so equal gains are certain to occur and the outcome must not
  // depend on which piece finishes first.
  const std::vector<std::uint64_t> features = {2, 1, 0, 2, 1, 0};
  std::vector<double> g(5), h(5);
  class_sums(rows, {}, d.grad, d.hess, 5, 20000, g, h);
  // The product sums stay empty because block_node copies over only the gradient and hessian
  // totals.
  const FullSums sums{g, h, {}, {}};
  const MultiOutputNode node = block_node(d, rows, features, sums, true);
  SplitCandidate one, four;
  tbb::task_arena(1).execute([&] {
    MultiOutputScratch s(5, multi_output_max_bins(d.binned));
    one = find_best_split_multi_output(node, s);
  });
  tbb::task_arena(4).execute([&] {
    MultiOutputScratch s(5, multi_output_max_bins(d.binned));
    four = find_best_split_multi_output(node, s);
  });
  SplitCandidate folded;
  for (const std::uint64_t f : features) {
    MultiOutputNode single = node;
    const std::vector<std::uint64_t> just = {f};
    single.features = just;
    MultiOutputScratch s(5, multi_output_max_bins(d.binned));
    const SplitCandidate c = find_best_split_multi_output(single, s);
    // The strict comparison keeps the earlier feature of the list on equal gains, which is the
    // order the parallel search has to reproduce.
    if (c.gain > folded.gain) folded = c;
  }
  // Gains are compared exactly, not within a tolerance, so the result may not vary with the thread
  // count even in the last bit.
  const auto same = [](const SplitCandidate& a, const SplitCandidate& b) {
    return a.gain == b.gain && a.feature == b.feature && a.threshold_bin == b.threshold_bin &&
           a.missing_goes_left == b.missing_goes_left && a.kind == b.kind && a.cat_left_mask == b.cat_left_mask;
  };
  EXPECT_TRUE(same(one, four));
  EXPECT_TRUE(same(one, folded));
  // Equality alone would also hold for searches that all came back with the same infinite gain.
  EXPECT_TRUE(std::isfinite(one.gain));
}

TEST(BlockSplitSearch, TwoClassesShortProbabilitiesAndManyClassesStayDiagonal) {
  // The block mode needs 3 to 64 classes and a probability for every class of every row; otherwise
  // the coupled search is the diagonal one and sizes no K x K buffer.
  struct Case {
    std::size_t k;
    bool short_probs;
  } cases[] = {{2, false}, {4, true}, {65, false}};
  for (const Case& c : cases) {
    BlockData d = block_data(300, c.k, 5 + c.k, 0.05);
    // One entry less, 1199 instead of 1200, is enough to leave the last class of the last row
    // without a probability.
    if (c.short_probs) d.probs.resize(d.probs.size() - 1);
    const std::vector<std::uint32_t> rows = all_rows(300);
    const std::vector<std::uint64_t> features = {0, 1, 2};
    std::vector<double> g(c.k), h(c.k);
    class_sums(rows, {}, d.grad, d.hess, c.k, 300, g, h);
    const FullSums node_sums{g, h, {}, {}};
    MultiOutputScratch coupled(c.k, multi_output_max_bins(d.binned)), plain(c.k, multi_output_max_bins(d.binned));
    const SplitCandidate a = find_best_split_multi_output(block_node(d, rows, features, node_sums, true), coupled);
    const SplitCandidate b = find_best_split_multi_output(block_node(d, rows, features, node_sums, false), plain);
    EXPECT_EQ(a.gain, b.gain) << c.k;
    EXPECT_EQ(a.feature, b.feature) << c.k;
    EXPECT_EQ(a.threshold_bin, b.threshold_bin) << c.k;
    // An empty buffer shows that the block path was not entered at all, rather than entered and
    // then given up with the same result.
    EXPECT_TRUE(coupled.block.ppl.empty()) << c.k;
  }
}

TEST(BlockSplitSearch, CoupledTreesAreThreadIndependentAndGrowOnTheBlockGain) {
  const BlockData d = block_data(3000, 4, 23, 0.05);
  const std::vector<std::uint32_t> rows = all_rows(3000);
  MultiOutputGrowParams p;
  p.k = 4;
  p.depth_limit = 4;
  p.coupled = true;
  p.probs = d.probs;
  p.random_splits = true;  // the coupled mode searches all the same
  p.random_strength = 0.3;
  DecisionTree one, four;
  tbb::task_arena(1).execute([&] { one = grow_multi_output_tree(d.binned, d.grad, d.hess, rows, d.mask, p); });
  tbb::task_arena(4).execute([&] { four = grow_multi_output_tree(d.binned, d.grad, d.hess, rows, d.mask, p); });
  EXPECT_EQ(one, four);
  // More than three nodes means at least two splits, so the comparison covers more than the root's
  // search.
  EXPECT_GT(one.size(), 3u);
  p.coupled = false;
  // Random splits are switched off along with the coupling, so the trees differ through the gain
  // that was searched and not through a random draw.
  p.random_splits = false;
  EXPECT_NE(grow_multi_output_tree(d.binned, d.grad, d.hess, rows, d.mask, p), one);
}

// ---- coupled class values ----

// Every node's rows: the rows whose leaf lies below it.
std::vector<std::vector<std::uint32_t>> node_rows(const DecisionTree& t, const BinnedData& b,
                                                  std::span<const std::uint32_t> rows) {
  // The tree stores only child links, so parents are derived first; -1 marks the root and ends the
  // upward walk below. In a tree of a root and two leaves, a row in leaf 2 is added to node 2 and
  // then to node 0.
  std::vector<std::int64_t> parent(t.size(), -1);
  for (std::size_t i = 0; i < t.size(); ++i)
    if (t.split_features[i] != kLeafFeature) parent[t.left_children[i]] = parent[t.right_children[i]] = static_cast<std::int64_t>(i);
  std::vector<std::vector<std::uint32_t>> out(t.size());
  for (const std::uint32_t r : rows)
    for (std::int64_t v = leaf_index_binned(t, b, r); v >= 0; v = parent[static_cast<std::size_t>(v)])
      out[static_cast<std::size_t>(v)].push_back(r);
  return out;
}

TEST(CoupledValues, EveryReachedNodeSolvesItsBlockSystem) {
  const BlockData d = block_data(800, 4, 29, 0.05);
  MultiOutputGrowParams gp;
  gp.k = 4;
  gp.depth_limit = 3;
  const DecisionTree tree = grow_multi_output_tree(d.binned, d.grad, d.hess, all_rows(800), d.mask, gp);
  ASSERT_GT(tree.size(), 5u);
  std::vector<std::uint32_t> rows;  // a subset in a shuffled order: sums run in list order
  for (std::uint32_t r = 0; r < 800; r += 3) rows.push_back(r);
  std::shuffle(rows.begin(), rows.end(), std::mt19937_64(2));
  // Cutting after the shuffle leaves a random 40 of the 267 rows, few enough that some node gets
  // none.
  rows.resize(40);
  struct Case {
    const char* name;
    CoupledSettings s;
  } cases[] = {
      {"cap 1", {4, 1.0, 0.0, 0.0, {}}},
      {"loose cap, smoothing, weights", {4, 0.5, 1e9, 0.1, {1.0, 2.0, 0.5, 3.0}}},
      {"cap 2, weights of another length", {4, 2.0, 2.0, 0.0, {5.0, 5.0}}},
  };
  const std::vector<std::vector<std::uint32_t>> through = node_rows(tree, d.binned, rows);
  bool some_unreached = false;
  for (const Case& c : cases) {
    const CoupledValues v = solve_coupled_node_values(tree, d.binned, d.labels, d.probs, rows, c.s);
    ASSERT_EQ(v.values.size(), tree.size() * 4) << c.name;
    for (std::size_t i = 0; i < tree.size(); ++i) {
      ASSERT_EQ(v.counts[i], through[i].size()) << c.name << i;
      std::vector<double> g(4, 0.0), a(16, 0.0);
      for (const std::uint32_t r : through[i]) {
        const std::size_t y = static_cast<std::size_t>(d.labels[r]);
        // A weight list whose length is not the class count is ignored as a whole, so the case
        // with two weights of 5.0 behaves as unweighted.
        const double w = c.s.class_weights.size() == 4 ? c.s.class_weights[y] : 1.0;
        for (std::size_t k = 0; k < 4; ++k) {
          const double p = d.probs[r * 4 + k];
          // With smoothing 0.1 and four classes the true class has target 0.925 and each other
          // class 0.025. Smoothing changes the gradient only; the hessian block does not depend on
          // the target.
          const double t = (1.0 - c.s.label_smooth) * (k == y ? 1.0 : 0.0) + c.s.label_smooth / 4.0;
          g[k] += w * (p - t);
          for (std::size_t j = 0; j < 4; ++j) a[k * 4 + j] += w * ((k == j ? p : 0.0) - p * d.probs[r * 4 + j]);
        }
      }
      if (through[i].empty()) {
        some_unreached = true;
        // A node without rows must give exact zeros with a count of 0; the ridge below would
        // divide by the square root of zero.
        EXPECT_EQ(std::vector<double>(v.values.begin() + i * 4, v.values.begin() + i * 4 + 4), std::vector<double>(4, 0.0));
        continue;
      }
      const double n = static_cast<double>(through[i].size());
      // The ridge shrinks small nodes harder: with lambda 0.5 and four rows it is 0.5 + 0.5 / 2 =
      // 0.75, and it approaches lambda as the count grows. The count is of rows, not of their
      // weights, and the floor keeps the system solvable when lambda is 0.
      for (std::size_t k = 0; k < 4; ++k) a[k * 4 + k] += std::max(c.s.lambda + c.s.lambda / std::sqrt(n), 1e-6);
      std::vector<double> rhs(4);
      for (std::size_t k = 0; k < 4; ++k) rhs[k] = -g[k];
      std::vector<double> x = naive_solve(a, rhs);
      const double mean = std::accumulate(x.begin(), x.end(), 0.0) / 4.0;
      double dec = 0.0;
      // The subtraction inside the product centres x in place, so the decrement is that of the
      // centred step, the one that is kept.
      for (std::size_t k = 0; k < 4; ++k) dec -= g[k] * (x[k] -= mean);
      // A cap setting of 0 means the default of 1, not an unlimited step. The cap is on the square
      // root of the decrement: with cap 2 a decrement of 9 exceeds 4 and the step is scaled by
      // 2/3.
      const double cap = c.s.decrement_cap > 0.0 ? c.s.decrement_cap : 1.0;
      if (dec > cap * cap)
        for (double& e : x) e *= cap / std::sqrt(dec);
      for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(v.values[i * 4 + k], x[k], 1e-10) << c.name << " node " << i;
    }
  }
  EXPECT_TRUE(some_unreached);  // 40 rows leave some node of a depth-3 tree empty
}

TEST(CoupledValues, OneRowTwoClassesAndTooManyClasses) {
  // A single row: every node of its path holds the same centred two-class step, opposite entries.
  const BlockData d = block_data(100, 3, 31);
  MultiOutputGrowParams gp;
  gp.k = 3;
  gp.depth_limit = 2;
  const DecisionTree tree = grow_multi_output_tree(d.binned, d.grad, d.hess, all_rows(100), d.mask, gp);
  std::vector<double> probs2(100 * 2), labels2(100);
  for (std::size_t r = 0; r < 100; ++r) {
    // Classes 1 and 2 are merged into one: its probability is the remainder, and the labels are
    // cut at 1 to match.
    probs2[r * 2] = d.probs[r * 3];
    probs2[r * 2 + 1] = 1.0 - d.probs[r * 3];
    labels2[r] = std::min(d.labels[r], 1.0);
  }
  const std::vector<std::uint32_t> one = {7};
  const CoupledValues v = solve_coupled_node_values(tree, d.binned, labels2, probs2, one, {2, 1.0, 1e9, 0.0, {}});
  const std::vector<std::vector<std::uint32_t>> through = node_rows(tree, d.binned, one);
  // The row's leaf must not be the root, or its path would be a single node and the comparison
  // along it would say nothing.
  ASSERT_GT(leaf_index_binned(tree, d.binned, 7), 0u);
  EXPECT_NE(v.values[0], 0.0);
  EXPECT_DOUBLE_EQ(v.values[0], -v.values[1]);
  for (std::size_t i = 0; i < tree.size(); ++i) {
    EXPECT_EQ(v.counts[i], through[i].size()) << i;
    // Each node on the path sums the same single row with the same count, so its system, ridge
    // included, is identical and the values must match exactly.
    const double want = through[i].empty() ? 0.0 : v.values[0];
    EXPECT_EQ(v.values[i * 2], want) << i;
  }
  // Above 64 classes no K x K system is built at all: nothing to take over.
  const std::size_t k = 65;
  const std::vector<double> probs(100 * k, 1.0 / static_cast<double>(k));
  EXPECT_FALSE(solve_coupled_node_values(tree, d.binned, d.labels, probs, all_rows(100), {k, 1.0, 0.0, 0.0, {}}).present());
}

TEST(JointClassLookups, EachValidCellSolvesItsBlockSystemShrunkTowardTheLeaf) {
  const BlockData d = block_data(900, 3, 43, 0.1);
  MultiOutputGrowParams gp;
  gp.k = 3;
  gp.depth_limit = 1;
  const std::vector<std::uint32_t> rows = all_rows(900);
  const DecisionTree tree = grow_multi_output_tree(d.binned, d.grad, d.hess, rows, d.mask, gp);
  ASSERT_EQ(tree.size(), 3u);
  const std::size_t cells = d.binned.cll_n_bins.at(2);
  ASSERT_GE(cells, 4u);
  std::vector<std::optional<LeafLookupPlan>> plans(3);
  // Both leaves get the same plan on feature 2; entry 0, the root, stays empty and must give no
  // lookup.
  plans[1] = LeafLookupPlan{cells, 0, 0, 2, -1, -1};
  plans[2] = LeafLookupPlan{cells, 0, 0, 2, -1, -1};
  const CoupledSettings cs{3, 1.0, 0.0, 0.1, {}};
  const CoupledValues coupled = solve_coupled_node_values(tree, d.binned, d.labels, d.probs, rows, cs);
  const JointLookupSettings js{cs, 5.0, 2.0};
  const auto joint = fit_joint_class_lookups(tree, d.binned, d.labels, d.probs, rows, plans, coupled, js);
  ASSERT_EQ(joint.size(), 3u);
  std::size_t shrunk_only = 0;
  for (std::size_t leaf = 1; leaf < 3; ++leaf) {
    for (std::size_t c = 0; c < cells; ++c) {
      std::vector<double> g(3, 0.0), a(9, 0.0);
      double weight = 0.0;
      std::size_t count = 0;
      for (const std::uint32_t r : rows) {
        // The hash bins are stored feature by feature, so feature 2 of row r is at 2 * 900 + r.
        // Cells are formed per leaf: equal bins in the two leaves are separate systems.
        if (leaf_index_binned(tree, d.binned, r) != leaf || d.binned.cll_hash_bins[2 * 900 + r] != c) continue;
        ++count;
        const std::size_t y = static_cast<std::size_t>(d.labels[r]);
        for (std::size_t i = 0; i < 3; ++i) {
          const double p = d.probs[r * 3 + i];
          g[i] += p - (0.9 * (i == y ? 1.0 : 0.0) + 0.1 / 3.0);
          // The cell's weight is the diagonal hessian summed over rows and classes. It decides
          // whether the cell is solved and how far its result is trusted against the leaf value.
          weight += p * (1.0 - p);
          for (std::size_t j = 0; j < 3; ++j) a[i * 3 + j] += (i == j ? p : 0.0) - p * d.probs[r * 3 + j];
        }
      }
      std::vector<double> x(3, 0.0);
      if (weight >= js.min_child_weight) {
        // This is the coupled values' ridge with lambda 1, taken from the cell's own row count:
        // four rows give 1 + 1/2 = 1.5.
        for (std::size_t i = 0; i < 3; ++i) a[i * 3 + i] += 1.0 + 1.0 / std::sqrt(static_cast<double>(std::max<std::size_t>(count, 1)));
        x = naive_solve(a, {-g[0], -g[1], -g[2]});
        const double mean = (x[0] + x[1] + x[2]) / 3.0;
        double dec = 0.0;
        for (std::size_t i = 0; i < 3; ++i) dec -= g[i] * (x[i] -= mean);
        // The cap is 1 because the settings pass 0 for it.
        if (dec > 1.0)
          for (double& v : x) v /= std::sqrt(dec);
      } else {
        ++shrunk_only;
      }
      for (std::size_t k = 0; k < 3; ++k) {
        // The result is indexed by class first and then by node.
        const std::optional<CatLookup>& lookup = joint[k][leaf];
        ASSERT_TRUE(lookup.has_value()) << leaf;
        const double leaf_value = coupled.values[leaf * 3 + k];
        EXPECT_EQ(lookup->default_value, leaf_value);
        EXPECT_EQ(lookup->feature, 2u);
        // The leaf value enters with weight 2: a cell of weight 6 with step 0.5 and leaf value 0.2
        // gives (6 * 0.5 + 2 * 0.2) / 8 = 0.425. A cell below the weight limit takes the leaf
        // value unchanged.
        const double want = weight >= js.min_child_weight ? (weight * x[k] + 2.0 * leaf_value) / (weight + 2.0) : leaf_value;
        EXPECT_NEAR(lookup->bin_values.at(c), want, 1e-12) << leaf << " " << c << " " << k;
      }
    }
  }
  EXPECT_GT(shrunk_only, 0u);  // the level of no rows (and missing values' cells) keeps the leaf value
  EXPECT_FALSE(joint[0][0].has_value());  // the root has no plan
  // Plans or coupled values of another tree: no lookups.
  plans.pop_back();
  for (const auto& list : fit_joint_class_lookups(tree, d.binned, d.labels, d.probs, rows, plans, coupled, js))
    for (const auto& l : list) EXPECT_FALSE(l.has_value());
}

}  // namespace
}  // namespace quorvel
