#include "platform/number_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace quorvel {

std::string number_text(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  if (v == std::trunc(v) && std::fabs(v) < 1e16) return std::to_string(static_cast<std::int64_t>(v));
  std::array<char, 32> buf{};
  // Shortest round-trip digits laid out as printf's %g would: exponent form below 1e-4 and
  // wherever the fixed form would pad the digits with zeros.
  const auto end = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::general).ptr;
  return std::string(buf.data(), end);
}

}  // namespace quorvel
