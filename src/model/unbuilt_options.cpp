#include "model/unbuilt_options.h"

#include <algorithm>
#include <array>
#include <optional>
#include <type_traits>

#include "model/model_record.h"
#include "model/options.h"
#include "platform/failure.h"

namespace quorvel {
namespace {

// One row per option whose training is not built (with the name of its group, e.g. "multiclass
// training"); delete a row when its behaviour is built. Every option is built today.
constexpr std::array<UnbuiltOption, 0> kUnbuilt = {};

template <class T>
std::optional<std::string_view> as_string(const T& value) {
  if constexpr (std::is_same_v<T, std::string>) return std::string_view(value);
  else return std::nullopt;
}

// The value of a string option; none for every other kind and for unknown names.
std::optional<std::string_view> string_option(const QuorvelModel& m, std::string_view name) {
#define QV_STRING_OPTION(oname, kind, def, nrm) \
  if (name == #oname) return as_string(m.oname);
  QV_MODEL_OPTIONS(QV_STRING_OPTION)
#undef QV_STRING_OPTION
  return std::nullopt;
}

// Whether the model's value of the row's option is refused; `value` gets the string value.
bool refuses(const QuorvelModel& m, const UnbuiltOption& row, std::optional<std::string_view>& value) {
  if (!row.unless_task.empty() && m.task == row.unless_task) return false;
  if (!row.only_task.empty() && m.task != row.only_task) return false;
  if (!row.only_with.empty() && option_at_default(m, row.only_with)) return false;
  if (row.refused_values.empty()) return !option_at_default(m, row.name);
  value = string_option(m, row.name);
  check(value.has_value(), "refused values given for an option that is not a string");
  return std::find(row.refused_values.begin(), row.refused_values.end(), *value) != row.refused_values.end();
}

}  // namespace

std::span<const UnbuiltOption> unbuilt_options() { return kUnbuilt; }

bool option_at_default(const QuorvelModel& m, std::string_view name) {
  const ModelOptions defaults{};
#define QV_AT_DEFAULT(oname, kind, def, nrm) \
  if (name == #oname) return m.oname == nrm(defaults.oname);
  QV_MODEL_OPTIONS(QV_AT_DEFAULT)
#undef QV_AT_DEFAULT
  fail("no option of that name");
}

std::vector<std::string> refused_options(const QuorvelModel& m) {
  std::vector<std::string> out;
  for (const OptionInfo& info : kModelOptions) {
    const auto row = std::find_if(kUnbuilt.begin(), kUnbuilt.end(),
                                  [&](const UnbuiltOption& u) { return u.name == info.name; });
    if (row == kUnbuilt.end()) continue;
    std::optional<std::string_view> value;
    if (!refuses(m, *row, value)) continue;
    std::string item(info.name);
    if (value) item += "=\"" + std::string(*value) + "\"";
    out.push_back(std::move(item));
  }
  return out;
}

Result<void> check_options_built(const QuorvelModel& m) {
  std::vector<std::string> names = refused_options(m);
  if (names.empty()) return {};
  std::string message = "not implemented yet: ";
  for (std::size_t i = 0; i < names.size(); ++i) message += (i ? ", " : "") + names[i];
  return Error::not_implemented(std::move(message));
}

}  // namespace quorvel
