#pragma once
// Building Python results from native values: ints, floats, strings, lists and tuples.
#include <cstdint>
#include <span>
#include <string_view>

#include "python/py_result.h"

namespace quorvel::python {

PyResult<PyRef> py_int(std::uint64_t v);
PyResult<PyRef> py_str(std::string_view s);
PyResult<PyRef> py_float_list(std::span<const double> values);
PyResult<PyRef> py_int_list(std::span<const std::uint32_t> values);
PyResult<PyRef> py_int_tuple(std::span<const std::uint64_t> values);
// (first, second), taking over both references.
PyResult<PyRef> py_pair(PyRef first, PyRef second);

}  // namespace quorvel::python
