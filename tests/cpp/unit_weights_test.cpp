#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "platform/unit_weights.h"

namespace quorvel {

TEST(UnitWeights, EqualWeightsWeighExactlyOne) {
  // The weights the fits are given most often as "no weight": a constant, 1 / n, or tiny and huge.
  for (const std::size_t n : {3u, 7u, 10u, 99u, 1000u, 4097u})
    for (const double w : {0.7, 0.1, 1.0 / static_cast<double>(n), 0.001, 3.0, 1e-300, 1e300}) {
      std::vector<double> weights(n, w);
      weights[1] = 0.0;  // a row left out stays out and does not count
      const std::vector<double> units = unit_weights(weights, n);
      for (std::size_t r = 0; r < n; ++r) ASSERT_EQ(units[r], r == 1 ? 0.0 : 1.0) << "n " << n << " w " << w;
    }
}

TEST(UnitWeights, UnequalWeightsAreInUnitsOfTheirMean) {
  const std::vector<double> weights{1.0, 3.0, 0.0, -2.0, 2.0};
  const std::vector<double> units = unit_weights(weights, weights.size());
  const std::vector<double> want{0.5, 1.5, 0.0, 0.0, 1.0};
  EXPECT_EQ(units, want);
}

TEST(UnitWeights, WeightsWhoseSumOverflowsKeepTheirRatios) {
  // 1000 rows of 1e306 (equal), and of 1e306 to 4e306 (unequal), sum beyond the largest float.
  const std::vector<double> equal(1000, 1e306);
  for (const double u : unit_weights(equal, equal.size())) ASSERT_EQ(u, 1.0);
  std::vector<double> small(1000), huge(1000);
  for (std::size_t r = 0; r < small.size(); ++r) {
    small[r] = 1.0 + static_cast<double>(r % 7) * 0.5;
    huge[r] = std::ldexp(small[r], 1016);
  }
  small[3] = huge[3] = 0.0;
  ASSERT_GT(huge[1], 1e306);
  // Scaled by a power of 2, the weights are in the same units to the last bit.
  EXPECT_EQ(unit_weights(huge, huge.size()), unit_weights(small, small.size()));
}

}  // namespace quorvel
