#include "model/options.h"

namespace quorvel {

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
