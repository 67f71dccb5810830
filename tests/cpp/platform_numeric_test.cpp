/*
 * Pins the edge behaviour of numeric helpers: casts and arithmetic clamp at a limit instead of
 * wrapping, the total order gives NaN a fixed place, and number text stays short.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "platform/number_text.h"
#include "platform/numeric.h"

namespace quorvel {

TEST(Numeric, SaturatingCastTable) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case { double x; std::int64_t i64; std::uint64_t u64; std::uint16_t u16; std::int8_t i8; };
  // Fractions are cut toward zero before the range applies: 65535.5 fits uint16 as 65535, and -2.9
  // gives -2 signed but 0 unsigned. NaN becomes 0.
  const Case cases[] = {
      {0.0, 0, 0, 0, 0},
      {-0.9, 0, 0, 0, 0},
      {2.9, 2, 2, 2, 2},
      {-2.9, -2, 0, 0, -2},
      {nan, 0, 0, 0, 0},
      {inf, INT64_MAX, UINT64_MAX, UINT16_MAX, INT8_MAX},
      {-inf, INT64_MIN, 0, 0, INT8_MIN},
      {9.3e18, INT64_MAX, 9300000000000000000ULL, UINT16_MAX, INT8_MAX},
      {1.9e19, INT64_MAX, UINT64_MAX, UINT16_MAX, INT8_MAX},
      {65535.5, 65535, 65535, 65535, INT8_MAX},
      {65536.0, 65536, 65536, UINT16_MAX, INT8_MAX},
      {-129.0, -129, 0, 0, INT8_MIN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(saturating_cast<std::int64_t>(c.x), c.i64) << c.x;
    EXPECT_EQ(saturating_cast<std::uint64_t>(c.x), c.u64) << c.x;
    EXPECT_EQ(saturating_cast<std::uint16_t>(c.x), c.u16) << c.x;
    EXPECT_EQ(saturating_cast<std::int8_t>(c.x), c.i8) << c.x;
  }
}

TEST(Numeric, TotalOrderSortsNaNLast) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> v{3.0, nan, -0.0, -std::numeric_limits<double>::infinity(), 0.0, -1.0};
  // Plain < is no strict weak ordering once NaN is present, and std::sort requires one; total_less
  // supplies it.
  std::sort(v.begin(), v.end(), total_less);
  EXPECT_EQ(v[0], -std::numeric_limits<double>::infinity());
  EXPECT_EQ(v[1], -1.0);
  // -0.0 == 0.0 holds, so only the sign bit shows that negative zero sorted first.
  EXPECT_TRUE(std::signbit(v[2]));
  EXPECT_FALSE(std::signbit(v[3]));
  EXPECT_EQ(v[4], 3.0);
  EXPECT_TRUE(std::isnan(v[5]));
  // The sign of a NaN counts: negated, it sorts below even minus infinity.
  EXPECT_TRUE(total_less(-nan, -std::numeric_limits<double>::infinity()));
}

TEST(Numeric, SaturatingArithmetic) {
  EXPECT_EQ(saturating_mul(UINT64_MAX / 2, 3), UINT64_MAX);
  // The factors are 32-bit but the product 2^40 is not, so they must widen before multiplying.
  EXPECT_EQ(saturating_mul(1u << 20, 1u << 20), 1ULL << 40);
  EXPECT_EQ(saturating_add(UINT64_MAX, 1), UINT64_MAX);
  EXPECT_EQ(saturating_sub(3, 5), 0u);
  EXPECT_EQ(saturating_pow2(6), 64u);
  // The cap is 2^63, the largest power of two in 64 bits, not UINT64_MAX.
  EXPECT_EQ(saturating_pow2(200), 1ULL << 63);
}

TEST(Numeric, NumberTextIsShortAndExact) {
  // Exponent form takes over at 1e16; 9999999999999998, just below, still prints its digits.
  const std::pair<double, const char*> cases[] = {
      {3.0, "3"},           {-12.0, "-12"},      {0.0, "0"},
      {0.5, "0.5"},         {-2.5, "-2.5"},      {1e300, "1e+300"},
      {1.5e-7, "1.5e-07"},  {0.1, "0.1"},        {9999999999999998.0, "9999999999999998"},
      {1e16, "1e+16"},      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"}, {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(number_text(v), text) << text;
}

}  // namespace quorvel
