#include "model/options.h"

#include <cmath>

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

std::string option_default_text(const OptionInfo& info) {
  switch (info.kind) {
    case OptionKind::flag:
      return info.default_token == "true" ? "True" : "False";
    case OptionKind::opt_u64:
      return "None";
    case OptionKind::string:
    case OptionKind::f64_list:
    case OptionKind::u32_list:
    case OptionKind::i8_list:
    case OptionKind::flag_list:
      return "...";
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
