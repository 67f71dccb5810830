/*
 * Sorts the arguments of a Python call into one slot per parameter. Positional values fill the
 * slots from the left, keywords then go to the slot of their name, and check_required looks for
 * gaps last, so a call with several mistakes reports the first in that order. The slots must be
 * null on entry, since a non-null slot counts as given.
 */
#include "python/args.h"

#include <string>
#include <vector>

namespace quorvel::python {

namespace {

std::string utf8_of(PyObject* s) {
  Py_ssize_t len = 0;
  const char* p = PyUnicode_Check(s) ? PyUnicode_AsUTF8AndSize(s, &len) : nullptr;
  if (p == nullptr) {
    // A key that is no str or has no UTF-8 form reads as an empty name; its error is cleared so
    // that the caller can return its own.
    PyErr_Clear();
    return {};
  }
  return std::string(p, static_cast<std::size_t>(len));
}

PyResult<void> too_many_positional(const ParamList& p, std::size_t given) {
  const char* verb = given == 1 ? "was" : "were";
  std::string msg = std::string(p.full_name) + " takes ";
  // With 1 required of 3 parameters and 4 values given, the text is: takes from 1 to 3 positional
  // arguments but 4 were given.
  if (p.required == p.names.size())
    msg += std::to_string(p.names.size());
  else
    msg += "from " + std::to_string(p.required) + " to " + std::to_string(p.names.size());
  msg += " positional arguments but " + std::to_string(given) + " " + verb + " given";
  return PyErr::type_error(std::move(msg));
}

// Places one keyword argument; errors name the first offending keyword.
PyResult<void> place_keyword(const ParamList& p, PyObject* key, PyObject* value, std::span<PyObject*> out) {
  const std::string name = utf8_of(key);
  for (std::size_t i = 0; i < p.names.size(); ++i) {
    if (p.names[i] != name) continue;
    // The slot is already taken, for example by the positional value in f(1, a=2) where a is the
    // first parameter.
    if (out[i] != nullptr)
      return PyErr::type_error(std::string(p.full_name) + " got multiple values for argument '" + name + "'");
    out[i] = value;
    return {};
  }
  return PyErr::type_error(std::string(p.full_name) + " got an unexpected keyword argument '" + name + "'");
}

PyResult<void> check_required(const ParamList& p, std::span<PyObject*> out) {
  std::vector<std::string_view> missing;
  // Looks at the leading required slots only; an optional one may stay null, which tells the
  // caller it was not given.
  for (std::size_t i = 0; i < p.required; ++i)
    if (out[i] == nullptr) missing.push_back(p.names[i]);
  if (missing.empty()) return {};
  return PyErr::type_error(std::string(p.full_name) + " missing " + std::to_string(missing.size()) +
                           " required positional " + (missing.size() == 1 ? "argument" : "arguments") + ": " +
                           quoted_name_list(missing));
}

}  // namespace

std::string quoted_name_list(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2)
        out += " and ";
      else
        out += (i + 1 == names.size()) ? ", and " : ", ";
    }
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

PyResult<void> match_fastcall(const ParamList& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                              std::span<PyObject*> out) {
  check(out.size() == p.names.size(), "slot count differs from the parameter count");
  const auto given = static_cast<std::size_t>(nargs);
  // Must come before the copy below, which would otherwise write past the end of out.
  if (given > p.names.size()) return too_many_positional(p, given);
  for (std::size_t i = 0; i < given; ++i) out[i] = args[i];
  if (kwnames != nullptr) {
    // Keyword values follow the positional ones: with nargs 2, the value for the first name in
    // kwnames is args[2].
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k)
      QV_PY_TRY(place_keyword(p, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out));
  }
  return check_required(p, out);
}

PyResult<void> match_tuple_dict(const ParamList& p, PyObject* args, PyObject* kwargs, std::span<PyObject*> out) {
  check(out.size() == p.names.size(), "slot count differs from the parameter count");
  const auto given = static_cast<std::size_t>(PyTuple_GET_SIZE(args));
  if (given > p.names.size()) return too_many_positional(p, given);
  for (std::size_t i = 0; i < given; ++i) out[i] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i));
  if (kwargs != nullptr) {
    PyObject *key = nullptr, *value = nullptr;
    // PyDict_Next needs the position to start at 0 and lends key and value without a new
    // reference.
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) QV_PY_TRY(place_keyword(p, key, value, out));
  }
  return check_required(p, out);
}

}  // namespace quorvel::python
