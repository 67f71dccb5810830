#pragma once
// Conversions of argument objects to native values, with the interpreter's own messages.
// Each returns the value or the error; `arg(name, ...)` applies the argument-name rule
// ("argument '{name}': " before the message of an exact TypeError, the name before the message of
// an integer out of range).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "python/numpy_api.h"
#include "python/py_result.h"

namespace quorvel::python {

// "'{type}' object is not an instance of '{expected}'" or, for None,
// "'None' is not an instance of '{expected}'".
PyErr not_instance(PyObject* obj, std::string_view expected);
// __qualname__ of the object's type.
std::string type_qualname(PyObject* obj);

// Integers: an int or anything with __index__; outside the type's range OverflowError
// "{name} must be an integer in [{lo}, {hi}], found {value}" once arg() names it.
PyResult<std::uint64_t> to_u64(PyObject* obj);  // 0..2^64-1
PyResult<std::int64_t> to_i64(PyObject* obj);   // signed 64-bit
PyResult<std::uint32_t> to_u32(PyObject* obj);
PyResult<std::uint8_t> to_u8(PyObject* obj);
PyResult<std::int8_t> to_i8(PyObject* obj);
PyResult<double> to_f64(PyObject* obj);         // exact float directly, else the float protocol
PyResult<bool> to_flag(PyObject* obj);          // bool or NumPy bool scalar
PyResult<std::string> to_string(PyObject* obj); // str (or subclass) as UTF-8

// Sequences other than str, item by item (an item out of range: "... found {value} at index {i}").
PyResult<std::vector<std::uint64_t>> to_u64_list(PyObject* obj);
PyResult<std::vector<std::uint32_t>> to_u32_list(PyObject* obj);
PyResult<std::vector<std::uint8_t>> to_u8_list(PyObject* obj);  // also bytes, bytearray
PyResult<std::vector<std::int8_t>> to_i8_list(PyObject* obj);
PyResult<std::vector<double>> to_f64_list(PyObject* obj);
PyResult<std::vector<bool>> to_flag_list(PyObject* obj);

// Applies the argument-name rule to a failed conversion.
template <class T>
PyResult<T> arg(std::string_view name, PyResult<T> r) {
  if (r.ok()) return r;
  return std::move(r).error().with_arg_name(name);
}

// True when the parameter was not given or given as None.
inline bool absent(PyObject* obj) { return obj == nullptr || obj == Py_None; }

// Converts an optional argument whose default is None.
template <class Conv>
auto optional_arg(std::string_view name, PyObject* obj, Conv conv)
    -> PyResult<std::optional<std::remove_cvref_t<decltype(std::move(conv(obj)).value())>>> {
  using T = std::remove_cvref_t<decltype(std::move(conv(obj)).value())>;
  if (absent(obj)) return std::optional<T>{};
  auto r = arg(name, conv(obj));
  if (!r.ok()) return std::move(r).error();
  return std::optional<T>(std::move(r).value());
}

// Converts an optional argument with a non-None default: omitted takes the default, None is
// converted like any other value (and fails unless the conversion accepts it).
template <class Conv, class T>
auto defaulted_arg(std::string_view name, PyObject* obj, Conv conv, T def) -> PyResult<T> {
  if (obj == nullptr) return def;
  return arg(name, PyResult<T>(conv(obj)));
}

// A checked 2-D float64 array as row-major rows: read in place when it is C-contiguous and
// aligned (then `view` points into the array, valid while it lives), else copied into `copy`.
struct MatrixRows {
  std::vector<double> copy;
  const double* view = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;
  const double* data() const { return view != nullptr ? view : copy.data(); }
};
MatrixRows matrix_rows(PyArrayObject* a);

}  // namespace quorvel::python
