/*
 * Checks option values and writes the defaults out as a Python signature. Numbers go through
 * separate NaN, finiteness and bound checks, where the bound checks share one table search and
 * differ in how they word a breach: as an error for options, or as plain text for the ceilings of
 * a model file. Strings are matched against a rule looked up by name. A name that has no bound or
 * rule passes, so these checks do not detect a misspelt option name.
 */
#include "model/options.h"

#include <cctype>
#include <cmath>
#include <optional>
#include <string>

#include "model/phase_schedule.h"
#include "platform/number_text.h"

namespace quorvel {

namespace {

// Meant for non-finite values only: a finite positive number would come out as "inf" and any other
// finite one as "-inf".
std::string shown(double v) { return std::isnan(v) ? "nan" : (v > 0 ? "inf" : "-inf"); }

}  // namespace

Result<void> check_option_not_nan(std::string_view name, double given) {
  // Infinities pass here; check_option_finite is the check that refuses them.
  if (!std::isnan(given)) return {};
  return Error::value(std::string(name) + " must be finite, found nan");
}

Result<void> check_option_not_nan(std::string_view name, const std::vector<double>& given) {
  // Stops at the first NaN and reports its zero-based index; an empty list passes.
  for (std::size_t i = 0; i < given.size(); ++i)
    if (std::isnan(given[i]))
      return Error::value(std::string(name) + " must be finite, found nan at index " + std::to_string(i));
  return {};
}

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

// The bound of `name` that `value` breaks (NaN breaks none), or null. `ceilings_only`: the
// ceilings a model file is held to.
const OptionBound* broken_bound(std::string_view name, double value, bool ceilings_only) {
  // A name may have several entries, such as a floor and a ceiling; the first broken one in table
  // order is returned, as a pointer into the table.
  for (const auto& b : kOptionBounds) {
    if (b.name != name || (ceilings_only && (!b.ceiling() || b.files_beyond_load))) continue;
    // The comparisons are strict, so a value equal to its limit passes. With a magnitude limit of
    // 1000, -1000 is accepted and -1000.5 is broken. NaN makes each comparison false, which is why
    // it needs a check of its own.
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
  // Null means no bound was broken, so callers can pass the result of broken_bound straight in.
  if (b == nullptr) return {};
  return Error::value(std::string(name) + " must be " + bound_text(*b) + ", found " + value + " (" +
                      std::string(b->why) + ")");
}

// The counterpart of bound_error for model files: it returns bare text instead of an Error and
// leaves out the bound's reason.
std::optional<std::string> ceiling_breach(std::string_view name, const OptionBound* b, const std::string& value) {
  if (b == nullptr) return std::nullopt;
  return std::string(name) + " is " + value + ", expected " + bound_text(*b);
}

}  // namespace

Result<void> check_option_bounds(std::string_view name, double stored) {
  return bound_error(name, broken_bound(name, stored, false), number_text(stored));
}

// A u64 beyond 2^53 rounds to a double beyond every finite limit, so the comparison stays right.
Result<void> check_option_bounds(std::string_view name, std::uint64_t stored) {
  // Only the comparison uses the rounded double; the message prints the exact integer.
  return bound_error(name, broken_bound(name, static_cast<double>(stored), false), std::to_string(stored));
}

// The index travels inside the value text, so it lands before the reason: "found 7 at index 2
// (...)".
Result<void> check_option_bounds(std::string_view name, const std::vector<double>& stored) {
  for (std::size_t i = 0; i < stored.size(); ++i)
    QV_TRY(bound_error(name, broken_bound(name, stored[i], false), number_text(stored[i]) + " at index " +
                                                                       std::to_string(i)));
  return {};
}

std::optional<std::string> option_ceiling_breach(std::string_view name, double stored) {
  return ceiling_breach(name, broken_bound(name, stored, true), number_text(stored));
}

std::optional<std::string> option_ceiling_breach(std::string_view name, std::uint64_t stored) {
  return ceiling_breach(name, broken_bound(name, static_cast<double>(stored), true), std::to_string(stored));
}

// "class_weights[1] is 1e+308, expected at most 1e+06", as the file checks name an entry.
std::optional<std::string> option_ceiling_breach(std::string_view name, const std::vector<double>& stored) {
  // The bound is looked up under the plain name, since the table knows no indexed names; only the
  // message carries the "[i]".
  for (std::size_t i = 0; i < stored.size(); ++i)
    if (auto what = ceiling_breach(std::string(name) + "[" + std::to_string(i) + "]",
                                   broken_bound(name, stored[i], true), number_text(stored[i])))
      return what;
  return std::nullopt;
}

namespace {

// Option rules are searched before setting rules, so an option rule wins if both tables hold the
// name. Null means the name has no rule.
const StringOptionRule* string_rule(std::string_view name) {
  for (const auto& r : kStringOptionRules)
    if (r.name == name) return &r;
  for (const auto& r : kStringSettingRules)
    if (r.name == name) return &r;
  return nullptr;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, which a plain char can hold for
  // non-ASCII bytes, hence the cast to unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  out.append(s);
  out += '"';
  return out;
}

}  // namespace

Result<void> check_option_string(std::string_view name, const std::string& value) {
  const StringOptionRule* rule = string_rule(name);
  if (rule == nullptr) return {};
  // Phase lists have an open-ended syntax, so they are parsed item by item rather than compared
  // with a set of allowed values.
  if (rule->rule == StringRule::phase_items) {
    const auto item = first_unreadable_phase(value);
    if (!item) return {};
    return Error::value(std::string(name) +
                        " must be comma-separated \"fraction:depth\" items (fraction a number of at least 0, depth a "
                        "whole number or \"full\"), found " +
                        quoted(value) + " (item " + quoted(*item) + ")");
  }
  // Only the given value is lowered, so the allowed values of an any_case rule must be stored in
  // lower case to match. The error below still quotes the value as it was given.
  const std::string compared = rule->rule == StringRule::any_case ? ascii_lower(value) : value;
  for (const std::string_view allowed : rule->values)
    if (compared == allowed) return {};
  std::string list;
  for (const std::string_view allowed : rule->values) {
    if (!list.empty()) list += ", ";
    list += quoted(allowed);
  }
  return Error::value(std::string(name) + " must be one of " + list +
                      (rule->rule == StringRule::any_case ? " in any letter case" : "") + ", found " + quoted(value));
}

namespace {

// A string default (a C++ literal as written in the option list) as a Python literal in single
// quotes: the two languages share their escapes, so only a single quote needs one.
std::string python_str_literal(std::string_view token) {
  // The outer quotes go only as a pair, and the length test keeps a lone quote character from
  // counting as both. The token "it's" in double quotes becomes 'it\'s'.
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
  // Braces are swapped for brackets and outer spaces trimmed, while the items are copied
  // unchanged: "{ 1, 2 }" becomes "[1, 2]" and "{}" becomes "[]".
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
  // The switch has no default label; the plain number kinds break out of it and return their token
  // unchanged, as it already reads as a Python number.
  switch (info.kind) {
    case OptionKind::flag:
      return info.default_token == "true" ? "True" : "False";
    case OptionKind::opt_u64:
      // An optional integer shows None whatever its token holds.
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

// Parameters appear in table order, so reordering kModelOptions changes the signature. Two options
// a and b would give "QuorvelModel(a=1, b=None)".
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
