/*
 * Each builder turns a native value into a new Python object held by a PyRef. A failed CPython
 * call becomes a PyResult error through fetch_error, except in py_pair, which ends in fail. The
 * list builders share build_list and differ only in how one item is made.
 */
#include "python/py_values.h"

namespace quorvel::python {

namespace {

template <class T, class Make>
PyResult<PyRef> build_list(std::span<const T> values, Make make) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return fetch_error();
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = make(values[i]);
    // Leaving early drops the half-filled list. Its remaining slots are still null, which list
    // deallocation accepts.
    if (item == nullptr) return fetch_error();
    // The macro takes over the item's reference and releases no old value, so it suits only a
    // fresh list, and make must return a new reference.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

}  // namespace

PyResult<PyRef> py_int(std::uint64_t v) {
  PyRef r = PyRef::steal(PyLong_FromUnsignedLongLong(v));
  if (!r) return fetch_error();
  return r;
}

PyResult<PyRef> py_str(std::string_view s) {
  // The bytes must be valid UTF-8; otherwise Python raises a decode error, returned here as the
  // result's error.
  PyRef r = PyRef::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
  if (!r) return fetch_error();
  return r;
}

PyResult<PyRef> py_float_list(std::span<const double> values) {
  return build_list(values, [](double v) { return PyFloat_FromDouble(v); });
}

PyResult<PyRef> py_int_list(std::span<const std::uint32_t> values) {
  return build_list(values, [](std::uint32_t v) { return PyLong_FromUnsignedLong(v); });
}

PyResult<PyRef> py_int_tuple(std::span<const std::uint64_t> values) {
  PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(values.size())));
  if (!tuple) return fetch_error();
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyLong_FromUnsignedLongLong(values[i]);
    if (item == nullptr) return fetch_error();
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), item);
  }
  return tuple;
}

PyResult<PyRef> py_pair(PyRef first, PyRef second) {
  PyRef tuple = PyRef::steal(PyTuple_New(2));
  if (!tuple) {
    PyErr_Clear();
    fail("could not create a 2-tuple");
  }
  // release gives each reference to the tuple, so the PyRef parameters no longer drop it.
  PyTuple_SET_ITEM(tuple.get(), 0, first.release());
  PyTuple_SET_ITEM(tuple.get(), 1, second.release());
  return tuple;
}

}  // namespace quorvel::python
