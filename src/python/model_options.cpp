// QuorvelModel(...): the 147 options, matched, converted and checked in signature order and
// handed to the record constructor. Matching, conversion, checks and defaults all come from the
// one option list.
#include <array>

#include "model/model_record.h"
#include "model/options.h"
#include "python/args.h"
#include "python/convert.h"
#include "python/entry.h"
#include "python/model_methods.h"
#include "python/types.h"

namespace quorvel::python {

namespace {

// Picks the converter at compile time from the option's kind. The branches are if constexpr
// because each returns a different type, so only the one matching option_type_t<K> may be
// instantiated.
template <OptionKind K>
PyResult<option_type_t<K>> convert_option(PyObject* obj) {
  if constexpr (K == OptionKind::f64) return to_f64(obj);
  else if constexpr (K == OptionKind::u64) return to_u64(obj);
  else if constexpr (K == OptionKind::u8) return to_u8(obj);
  else if constexpr (K == OptionKind::opt_u64) {
    // None is a valid value here and gives an empty optional inside a successful result; a failed
    // integer conversion instead returns its error through the macro.
    if (obj == Py_None) return std::optional<std::uint64_t>{};
    QV_PY_LET(const std::uint64_t v, to_u64(obj));
    return std::optional<std::uint64_t>(v);
  } else if constexpr (K == OptionKind::flag) return to_flag(obj);
  else if constexpr (K == OptionKind::string) return to_string(obj);
  else if constexpr (K == OptionKind::f64_list) return to_f64_list(obj);
  else if constexpr (K == OptionKind::u32_list) return to_u32_list(obj);
  else if constexpr (K == OptionKind::i8_list) return to_i8_list(obj);
  else return to_flag_list(obj);
}

using OptionSetter = PyResult<void> (*)(PyObject*, ModelOptions&);

// Entry i must belong to kModelOptions[i], because model_new uses one index for names and setters.
// A setter stores the converted value before checking it, so after a refusal the options hold the
// bad value and must be dropped.
const std::array<OptionSetter, kModelOptions.size()> kOptionSetters = {
#define QV_OPTION_SETTER(name, kind, def, nrm)                                  \
  [](PyObject* obj, ModelOptions& o) -> PyResult<void> {                        \
    QV_PY_LET(o.name, arg(#name, convert_option<OptionKind::kind>(obj)));       \
    return PyResult<void>(option_decl::name::check(o.name));                    \
  },
    QV_MODEL_OPTIONS(QV_OPTION_SETTER)
#undef QV_OPTION_SETTER
};

constexpr auto kOptionNames = [] {
  std::array<std::string_view, kModelOptions.size()> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = kModelOptions[i].name;
  return names;
}();
// No argument is required, so QuorvelModel() is a valid call.
constexpr Params<kModelOptions.size()> kModelNew{"QuorvelModel.__new__()", kOptionNames, 0};

}  // namespace

PyObject* model_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyRef> {
    QV_PY_LET(auto given, match(kModelNew, args, kwargs));
    ModelOptions options;
    // Going in signature order makes the first bad option the one reported. A null slot means the
    // argument was not passed, and the default set by ModelOptions stays.
    for (std::size_t i = 0; i < given.size(); ++i)
      if (given[i] != nullptr) QV_PY_TRY(kOptionSetters[i](given[i], options));
    QuorvelModel record = new_model_record(std::move(options));
    // Combinations can be judged only once every option is in the record; a refusal returns before
    // any Python object is made.
    QV_PY_TRY(PyResult<void>(check_option_combinations(record)));
    return new_model_object(type, std::move(record));
  });
}

}  // namespace quorvel::python
