#include "model/options.h"

#include <cmath>
#include <string>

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

const OptionCeiling* ceiling_of(std::string_view name) {
  for (const auto& c : kOptionCeilings)
    if (c.name == name) return &c;
  return nullptr;
}

}  // namespace

Result<void> check_option_ceiling(std::string_view name, double stored) {
  const OptionCeiling* c = ceiling_of(name);
  if (c == nullptr || !(std::fabs(stored) > c->most)) return {};
  return Error::value(std::string(name) + " must be at most " + number_text(c->most) + " in magnitude, found " +
                      number_text(stored) + " (" + std::string(c->why) + ")");
}

Result<void> check_option_ceiling(std::string_view name, std::uint64_t stored) {
  const OptionCeiling* c = ceiling_of(name);
  if (c == nullptr || !(static_cast<double>(stored) > c->most)) return {};
  return Error::value(std::string(name) + " must be at most " + number_text(c->most) + ", found " +
                      std::to_string(stored) + " (" + std::string(c->why) + ")");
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
