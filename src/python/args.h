#pragma once
// Matching of a call's positional and keyword arguments to a callable's parameter list, with
// the interpreter's own wording for every mismatch. Every parameter is positional-or-keyword;
// the first `required` ones must be given. Matching converts nothing: each slot receives the
// borrowed argument object, or nullptr when the parameter was not given.
#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "python/py_result.h"

namespace quorvel::python {

struct ParamList {
  std::string_view full_name;  // "QuorvelModel.fit()", "QuorvelDataset.__new__()", "pcf_hash_keys()"
  std::span<const std::string_view> names;
  std::size_t required = 0;
};

template <std::size_t N>
using Slots = std::array<PyObject*, N>;

// Fast calling convention: `args` holds nargs positional values followed by the values of
// the keywords named in the tuple `kwnames` (may be nullptr).
PyResult<void> match_fastcall(const ParamList& params, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames, std::span<PyObject*> out);

// Tuple-and-dict convention (constructors); `kwargs` may be nullptr.
PyResult<void> match_tuple_dict(const ParamList& params, PyObject* args, PyObject* kwargs,
                                std::span<PyObject*> out);

// A parameter list declared as a static table: names in order, the first `required` needed.
template <std::size_t N>
struct Params {
  std::string_view full_name;
  const std::array<std::string_view, N>& names;
  std::size_t required;
  ParamList list() const { return {full_name, names, required}; }
};

template <std::size_t N>
PyResult<Slots<N>> match(const Params<N>& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Slots<N> out{};
  QV_PY_TRY(match_fastcall(p.list(), args, nargs, kwnames, out));
  return out;
}

template <std::size_t N>
PyResult<Slots<N>> match(const Params<N>& p, PyObject* args, PyObject* kwargs) {
  Slots<N> out{};
  QV_PY_TRY(match_tuple_dict(p.list(), args, kwargs, out));
  return out;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string quoted_name_list(std::span<const std::string_view> names);

}  // namespace quorvel::python
