#include "model/options.h"

#include <cmath>
#include <optional>
#include <string>

#include "model/model_record.h"
#include "platform/number_text.h"

namespace quorvel {

namespace {

std::string shown(double v) { return std::isnan(v) ? "nan" : (v > 0 ? "inf" : "-inf"); }

}  // namespace

Result<void> check_option_finite(std::string_view name, double stored) {
  if (std::isfinite(stored)) return {};
  return Error::value(std::string(name) + " must be finite, found " + shown(stored));
}

Result<void> check_option_finite(std::string_view name, const std::vector<double>& stored) {
  for (std::size_t i = 0; i < stored.size(); ++i)
    if (!std::isfinite(stored[i]))
      return Error::value(std::string(name) + " must be finite, found " + shown(stored[i]) + " at index " +
                          std::to_string(i));
  return {};
}

namespace {

// The bound of `name` that `value` breaks (NaN breaks none), or null.
const OptionBound* broken_bound(std::string_view name, double value, bool ceilings_only) {
  for (const auto& b : kOptionBounds) {
    if (b.name != name || (ceilings_only && !b.ceiling())) continue;
    const bool broken = b.side == BoundSide::at_least ? value < b.limit
                        : b.side == BoundSide::magnitude ? std::fabs(value) > b.limit
                                                         : value > b.limit;
    if (broken) return &b;
  }
  return nullptr;
}

// "at most 1000 in magnitude", "at most 65536", "at least 0".
std::string bound_text(const OptionBound& b) {
  return std::string(b.ceiling() ? "at most " : "at least ") + number_text(b.limit) +
         (b.side == BoundSide::magnitude ? " in magnitude" : "");
}

Result<void> bound_error(std::string_view name, const OptionBound* b, const std::string& value) {
  if (b == nullptr) return {};
  return Error::value(std::string(name) + " must be " + bound_text(*b) + ", found " + value + " (" +
                      std::string(b->why) + ")");
}

std::optional<std::string> ceiling_breach(std::string_view name, const OptionBound* b, const std::string& value) {
  if (b == nullptr) return std::nullopt;
  return std::string(name) + " is " + value + ", expected " + bound_text(*b);
}

std::optional<std::string> ceiling_breach(std::string_view name, double stored) {
  return ceiling_breach(name, broken_bound(name, stored, true), number_text(stored));
}
std::optional<std::string> ceiling_breach(std::string_view name, std::uint64_t stored) {
  return ceiling_breach(name, broken_bound(name, static_cast<double>(stored), true), std::to_string(stored));
}
template <class T>
std::optional<std::string> ceiling_breach(std::string_view, const T&) {
  return std::nullopt;
}

}  // namespace

Result<void> check_option_bounds(std::string_view name, double stored) {
  return bound_error(name, broken_bound(name, stored, false), number_text(stored));
}

// A u64 beyond 2^53 rounds to a double beyond every finite limit, so the comparison stays right.
Result<void> check_option_bounds(std::string_view name, std::uint64_t stored) {
  return bound_error(name, broken_bound(name, static_cast<double>(stored), false), std::to_string(stored));
}

Result<void> check_model_options(const QuorvelModel& m) {
#define QV_CHECK_STORED(name, kind, def, nrm) \
  QV_TRY(check_option_finite(#name, m.name));  \
  QV_TRY(check_option_bounds(#name, m.name));
  QV_MODEL_OPTIONS(QV_CHECK_STORED)
#undef QV_CHECK_STORED
  return {};
}

std::optional<std::string> option_ceiling_inconsistency(const QuorvelModel& m) {
#define QV_CEILING_OF_STORED(name, kind, def, nrm) \
  if (auto what = ceiling_breach(#name, m.name)) return what;
  QV_MODEL_OPTIONS(QV_CEILING_OF_STORED)
#undef QV_CEILING_OF_STORED
  return std::nullopt;
}

namespace {

// A string default (a C++ literal as written in the option list) as a Python literal in single
// quotes: the two languages share their escapes, so only a single quote needs one.
std::string python_str_literal(std::string_view token) {
  if (token.size() >= 2 && token.front() == '"' && token.back() == '"') token = token.substr(1, token.size() - 2);
  std::string out = "'";
  for (const char c : token) {
    if (c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// A list default ("{}" or "{a, b}") as a Python list literal.
std::string python_list_literal(std::string_view token) {
  if (token.size() >= 2 && token.front() == '{' && token.back() == '}') token = token.substr(1, token.size() - 2);
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
  std::string out = "[";
  out.append(token);
  out += ']';
  return out;
}

}  // namespace

std::string option_default_text(const OptionInfo& info) {
  switch (info.kind) {
    case OptionKind::flag:
      return info.default_token == "true" ? "True" : "False";
    case OptionKind::opt_u64:
      return "None";
    case OptionKind::string:
      return python_str_literal(info.default_token);
    case OptionKind::f64_list:
    case OptionKind::u32_list:
    case OptionKind::i8_list:
    case OptionKind::flag_list:
      return python_list_literal(info.default_token);
    case OptionKind::f64:
    case OptionKind::u64:
    case OptionKind::u8:
      break;
  }
  return std::string(info.default_token);
}

std::string model_text_signature() {
  std::string out = "QuorvelModel(";
  bool first = true;
  for (const auto& info : kModelOptions) {
    if (!first) out += ", ";
    first = false;
    out += info.name;
    out += '=';
    out += option_default_text(info);
  }
  out += ')';
  return out;
}

}  // namespace quorvel
