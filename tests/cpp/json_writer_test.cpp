/*
 * Checks the exact text a JSON writer produces for numbers, strings and keys. Tables fix the
 * layout of doubles and singles, and random values are written, parsed back and compared bit by
 * bit. For doubles the number of digits is also held against a slow search for the shortest form.
 * The number helpers use a new writer per value, so neither text nor the non-finite flag carries
 * over.
 */
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include "platform/json_writer.h"

namespace quorvel {
namespace {

std::string f64(double v) {
  JsonWriter w;
  w.write_f64(v);
  return w.take();
}

std::string f32(float v) {
  JsonWriter w;
  w.write_f32(v);
  return w.take();
}

// Doubles switch to an exponent between 1e15 and 1e16 at the large end, and between 0.00001 and
// 0.000001 at the small end. JSON has no NaN or infinity, so these become null.
TEST(JsonWriter, DoubleLayoutTable) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {100.0, "100.0"},
      {250.0, "250.0"},
      {12.5, "12.5"},
      {3.14159, "3.14159"},
      {0.3, "0.3"},
      {0.001, "0.001"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {0.00001, "0.00001"},
      {0.000012, "0.000012"},
      {0.000001, "1e-6"},
      {2.5e-7, "2.5e-7"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {-1e-7, "-1e-7"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(f64(c.v), c.text) << c.v;
}

// Singles switch at other sizes than doubles: 1e12 and 0.000001 are still plain, 1e13 and 1e-7
// take an exponent.
TEST(JsonWriter, SingleLayoutTable) {
  const struct {
    float v;
    const char* text;
  } cases[] = {
      {0.1f, "0.1"},
      {1.0f, "1.0"},
      {-0.0f, "-0.0"},
      {0.000001f, "0.000001"},
      {1e-7f, "1e-7"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"},
      {16777216.0f, "16777216.0"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(f32(c.v), c.text) << c.v;
}

// Naive twin: the fewest significant digits (printf %.*e) that read back to the same double.
int shortest_digit_count(double v) {
  // Trying the counts upward makes the first match the shortest. 17 significant digits identify
  // any double, so the search need not go further.
  for (int n = 1; n <= 17; ++n) {
    char buf[64];
    // The precision counts digits after the point, hence n - 1 for n significant ones.
    std::snprintf(buf, sizeof buf, "%.*e", n - 1, v);
    if (std::strtod(buf, nullptr) == v) return n;
  }
  return 17;
}

int significant_digits(const std::string& text) {
  std::string digits;
  for (char c : text) {
    // Digits of the exponent are not significant ones: "1.5e+16" counts 2.
    if (c == 'e') break;
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  // Zeros at both ends only place the point: "250.0" gives the digits 2500 and counts 2. If
  // nothing but zeros remains, the count is 1.
  const auto first = digits.find_first_not_of('0');
  const auto last = digits.find_last_not_of('0');
  return first == std::string::npos ? 1 : static_cast<int>(last - first + 1);
}

TEST(JsonWriter, RandomDoublesReadBackExactlyWithShortestDigits) {
  std::mt19937_64 gen(7);
  for (int i = 0; i < 20000; ++i) {
    double v = std::bit_cast<double>(gen());
    if (!std::isfinite(v)) continue;
    // Random bits mostly give extreme exponents, so odd rounds use a whole number below 1000000
    // times 2^-30 to 2^29. The cast to int comes before the subtraction, which would wrap in
    // unsigned arithmetic.
    if (i % 2) v = std::ldexp(static_cast<double>(gen() % 1000000), static_cast<int>(gen() % 60) - 30);
    const std::string text = f64(v);
    double back = 0.0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(res.ptr, text.data() + text.size()) << text;
    // Comparing bits tells -0.0 from 0.0, which == does not.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(v)) << text;
    if (v != 0.0) {
      ASSERT_EQ(significant_digits(text), shortest_digit_count(v)) << text;
    }
  }
}

TEST(JsonWriter, RandomSinglesReadBackExactly) {
  std::mt19937 gen(11);
  for (int i = 0; i < 20000; ++i) {
    // The generator's result type may be wider than 32 bits, and bit_cast needs equal sizes.
    const float v = std::bit_cast<float>(static_cast<std::uint32_t>(gen()));
    if (!std::isfinite(v)) continue;
    const std::string text = f32(v);
    // Reading goes through a double first, then rounds to single precision.
    double back = 0.0;
    std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(std::bit_cast<std::uint32_t>(static_cast<float>(back)), std::bit_cast<std::uint32_t>(v)) << text;
  }
}

TEST(JsonWriter, IntegersStringsAndKeys) {
  JsonWriter w(1);  // forces growth
  // Shared by the write_key calls, so that no comma precedes the first key.
  bool first = true;
  w.put('{');
  w.write_key("a", first);
  w.write_u64(0);
  w.write_key("b", first);
  w.write_u64(18446744073709551615ULL);
  w.write_key("c", first);
  w.write_i64(-128);
  w.write_key("d", first);
  w.write_string(std::string("q\"b\\t\tx\x01\x1f\x7f\b\f\n\r\xc3\xa9", 16));
  w.write_key("e", first);
  w.write_bool(true);
  w.write_key("f", first);
  w.write_null();
  w.put('}');
  // The null written on request above does not count as a non-finite value.
  EXPECT_FALSE(w.saw_non_finite());
  EXPECT_EQ(w.take(),
            "{\"a\":0,\"b\":18446744073709551615,\"c\":-128,"
            "\"d\":\"q\\\"b\\\\t\\tx\\u0001\\u001f\x7f\\b\\f\\n\\r\xc3\xa9\",\"e\":true,\"f\":null}");
}

TEST(JsonWriter, RemembersNonFiniteValues) {
  JsonWriter w;
  w.write_f64(1.0);
  EXPECT_FALSE(w.saw_non_finite());
  w.write_f32(std::numeric_limits<float>::quiet_NaN());
  EXPECT_TRUE(w.saw_non_finite());
}

}  // namespace
}  // namespace quorvel
