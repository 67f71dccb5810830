/*
 * Turns doubles into short text, and classifies decimal text by its order of magnitude alone,
 * without converting it. The two functions are independent and keep no state.
 */
#include "platform/number_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace quorvel {

std::string number_text(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // The bound keeps the cast well inside the int64 range. Negative zero also comes this way and
  // prints as "0".
  if (v == std::trunc(v) && std::fabs(v) < 1e16) return std::to_string(static_cast<std::int64_t>(v));
  std::array<char, 32> buf{};
  // Shortest round-trip digits laid out as printf's %g would: exponent form below 1e-4 and
  // wherever the fixed form would pad the digits with zeros.
  const auto end = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::general).ptr;
  return std::string(buf.data(), end);
}

bool decimal_beyond_largest(std::string_view text) noexcept {
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  long long int_digits = 0, leading_frac_zeros = 0;
  bool nonzero_seen = false;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    if (text[i] != '0') nonzero_seen = true;
    if (nonzero_seen) ++int_digits;
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && is_digit(text[i]); ++i) {
      if (!nonzero_seen && text[i] == '0') ++leading_frac_zeros;
      else nonzero_seen = true;
    }
  }
  long long exp = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
    // Digits stop accumulating once exp reaches 1e9, so a very long exponent cannot overflow.
    for (; i < text.size() && is_digit(text[i]); ++i)
      if (exp < 1000000000LL) exp = exp * 10 + (text[i] - '0');
    if (neg) exp = -exp;
  }
  // Decimal exponent of the first non-zero digit: "12.5e400" gives 2 - 1 + 400 = 401, so above;
  // "0.003e-400" gives -3 - 400 = -403, so below.
  const long long magnitude = int_digits > 0 ? int_digits - 1 + exp : -(leading_frac_zeros + 1) + exp;
  return magnitude >= 0;
}

}  // namespace quorvel
