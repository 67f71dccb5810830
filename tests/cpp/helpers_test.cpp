/*
 * Checks the small numeric helpers on inputs whose answers can be worked out by hand or verified
 * by substitution. The linear solver must report bad input through its return value or a zero
 * vector, the rank transform through an empty optional, and softmax by throwing. Exact comparisons
 * are used where the expected doubles are representable, tolerances elsewhere.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "helpers/linear_solve.h"
#include "helpers/rank_transform.h"
#include "helpers/softmax.h"
#include "platform/failure.h"
#include "platform/random.h"

namespace quorvel {

TEST(LinearSolve, SmallSystems) {
  EXPECT_EQ(solve_spd(1, {4.0}, {2.0}), std::vector<double>{0.5});
  // Singular matrix: the second pivot is 1 - 1*1 = 0, and the result is a zero vector, not an
  // exception.
  EXPECT_EQ(solve_spd(2, {1, 1, 1, 1}, {1, 2}), (std::vector<double>{0, 0}));
  EXPECT_TRUE(solve_spd(0, {}, {}).empty());
  // Only the lower triangle is read: the upper entry 99 is ignored.
  const auto x = solve_spd(2, {4, 99, 2, 3}, {8, 7});  // [[4,2],[2,3]] x = [8,7] -> x = [1.25, 1.5]
  EXPECT_NEAR(x[0], 1.25, 1e-12);
  EXPECT_NEAR(x[1], 1.5, 1e-12);
  std::vector<double> l, y, out;
  EXPECT_FALSE(cholesky_solve(2, {1, 0, 0}, {1, 1}, l, y, out));  // A too short
  EXPECT_FALSE(cholesky_solve(2, {1, 0, 0, 1}, {1}, l, y, out));  // b too short
}

TEST(LinearSolve, DenseAndIterativeAgreeWithResidual) {
  for (const std::size_t n : {std::size_t{10}, std::size_t{64}, std::size_t{65}, std::size_t{90}}) {
    ChaChaRng rng(n);
    std::vector<double> a(n * n, 0.0), b(n);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j <= i; ++j) {
        // Off-diagonals stay within 0.05 of zero against a diagonal of at least 2. At n = 10 a
        // row's off-diagonals sum to at most 0.45, so the matrix is positive definite.
        const double v = (rng.next_double() - 0.5) * 0.1;
        a[i * n + j] = a[j * n + i] = v;
      }
      // Must follow the inner loop, which also wrote a small value at j == i.
      a[i * n + i] = 2.0 + rng.next_double();
      b[i] = rng.next_double() - 0.5;
    }
    const auto x = solve_spd(n, a, b);
    for (std::size_t i = 0; i < n; ++i) {
      // Starting from -b[i] leaves r as row i of Ax - b, so no reference solution is needed.
      double r = -b[i];
      for (std::size_t j = 0; j < n; ++j) r += a[i * n + j] * x[j];
      EXPECT_NEAR(r, 0.0, 1e-7) << n;
    }
  }
  std::vector<double> eye(65 * 65, 0.0);
  for (int i = 0; i < 65; ++i) eye[i * 65 + i] = 1.0;
  std::vector<double> l, y, x;
  EXPECT_TRUE(cholesky_solve(65, eye, std::vector<double>(65, 0.0), l, y, x));
  EXPECT_EQ(x, std::vector<double>(65, 0.0));
  std::vector<double> b(65, 1.0);
  b[3] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(cholesky_solve(65, eye, b, l, y, x));
}

TEST(RankTransform, TableOfCriteria) {
  struct Case { const char* crit; std::vector<double> g; std::vector<double> want; };
  // In the first row the two 1s share rank 0.5, and subtracting the mean rank 1.5 gives -1. In the
  // second, 1.2e-12 is near its neighbour but not the group's first value, so ties don't chain.
  const Case cases[] = {
      {"rank", {3, 1, 2, 1}, {1.5, -1, 0.5, -1}},
      {"rank", {0, 0.6e-12, 1.2e-12}, {-0.5, -0.5, 1}},
      {"sign", {1e-13, -2e-12, 5}, {0, -1, 1}},
  };
  for (const auto& c : cases) {
    const auto r = rank_transform(c.g, c.crit);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->first, c.want) << c.crit;
    EXPECT_EQ(r->second, std::vector<double>(c.g.size(), 1.0));
  }
  EXPECT_FALSE(rank_transform({1, 2}, "Rank").has_value());
  EXPECT_FALSE(rank_transform({1, 2}, "newton").has_value());
  EXPECT_FALSE(rank_transform({}, "rank").has_value());
  // Weighted: ties share the middle of their weight; a row of weight 0 (or NaN) is out.
  EXPECT_EQ(weighted_centred_ranks({2, 1, 2, 0, 7}, {1, 2, 1, 0, std::nan("")}),
            (std::vector<double>{1, -1, 1, 0, 0}));
}

TEST(Softmax, StableAndTempered) {
  std::vector<double> out(2);
  // exp(1000) overflows a double, so a direct quotient would be NaN.
  softmax_rows({1000, 1000}, out, 1, 2);
  EXPECT_EQ(out, (std::vector<double>{0.5, 0.5}));
  // Dividing by temperature 2 turns log 4 into log 2, giving weights 1:2.
  softmax_rows_tempered({0, std::log(4.0)}, out, 1, 2, 2.0);
  EXPECT_NEAR(out[0], 1.0 / 3, 1e-12);
  EXPECT_NEAR(out[1], 2.0 / 3, 1e-12);
  std::vector<double> small(1);
  EXPECT_THROW(softmax_rows({1, 2}, small, 1, 2), InternalFailure);
}

}  // namespace quorvel
