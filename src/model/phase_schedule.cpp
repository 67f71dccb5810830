#include "model/phase_schedule.h"

#include <charconv>
#include <cmath>

#include "platform/number_text.h"

namespace quorvel {
namespace {

std::string_view trim(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// A decimal float with nothing around it: digits, optional fraction and exponent, optional sign,
// or the words inf / infinity / nan.
std::optional<double> parse_float(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
  double v = 0.0;
  const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ptr != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Overflow rounds to infinity and underflow to zero, as a decimal parser does: "1e400" is
    // "inf" spelt another way.
    v = decimal_beyond_largest(body) ? HUGE_VAL : 0.0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (const char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// One item: its fraction and its depth (none for "full"), or none when it is no phase.
struct PhaseItem {
  double fraction;
  std::optional<std::uint64_t> depth;
};
std::optional<PhaseItem> parse_item(std::string_view raw) {
  const auto pieces = split(trim(raw), ':');
  if (pieces.size() != 2) return std::nullopt;
  const auto fraction = parse_float(pieces[0]);
  if (!fraction) return std::nullopt;
  const std::string_view depth_text = trim(pieces[1]);
  if (depth_text == "full") return PhaseItem{*fraction, std::nullopt};
  const auto depth = parse_unsigned(depth_text);
  if (!depth) return std::nullopt;
  return PhaseItem{*fraction, *depth};
}

}  // namespace

PhaseList parse_phase_schedule(std::string_view schedule, std::uint64_t max_depth) {
  PhaseList out;
  for (const std::string_view raw : split(schedule, ','))
    if (const auto item = parse_item(raw)) out.emplace_back(item->fraction, item->depth.value_or(max_depth));
  return out;
}

std::optional<std::string_view> first_unreadable_phase(std::string_view schedule) {
  // Only the empty string is "off": white space alone is a blank item, as it is beside others.
  if (schedule.empty()) return std::nullopt;
  for (const std::string_view raw : split(schedule, ',')) {
    const auto item = parse_item(raw);
    // A fraction is a point of training's progress, which runs from 0 up: NaN and negative
    // fractions match no round. A blank item is a slip of the pen (a trailing comma).
    if (!item || !(item->fraction >= 0.0)) return raw;
  }
  return std::nullopt;
}

}  // namespace quorvel
