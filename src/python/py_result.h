#pragma once
// Owned Python references and the error value of the binding layer. A PyErr is either an
// error produced by quorvel's own code (kind + message, turned into an exception only when
// it is raised) or an exception the interpreter raised, taken out of the thread state.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/result.h"

namespace quorvel::python {

// Owns one strong reference (or none).
class PyRef {
 public:
  PyRef() = default;
  static PyRef steal(PyObject* o) { return PyRef(o); }
  static PyRef borrow(PyObject* o) {
    Py_XINCREF(o);
    return PyRef(o);
  }
  PyRef(const PyRef& other) : p_(other.p_) { Py_XINCREF(p_); }
  PyRef(PyRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  PyRef& operator=(PyRef other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~PyRef() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit PyRef(PyObject* o) : p_(o) {}
  PyObject* p_ = nullptr;
};

class PyErr {
 public:
  PyErr(Error e) : lazy_(std::move(e)) {}  // NOLINT: implicit from core errors on purpose
  // Takes the exception currently set in the interpreter (one must be set).
  static PyErr fetch();
  static PyErr type_error(std::string message) { return Error::type(std::move(message)); }
  // OverflowError for an integer outside the range a parameter takes, worded without its subject
  // ("must be an integer in [0, 255], found 256"): with_arg_name puts the parameter's name before
  // it and with_item_index " at index {i}" after it, so that every such message names what it
  // refuses.
  static PyErr integer_range(std::string message);

  // Sets this error as the interpreter's current exception.
  void restore() &&;

  // The argument-name rule: an exception of exactly TypeError becomes
  // TypeError("argument '{name}': {message}") keeping the original cause; any other passes.
  // An integer_range error instead becomes OverflowError("{name} {message}").
  PyErr with_arg_name(std::string_view name) &&;
  // An integer_range error of a list item gets " at index {i}"; any other passes.
  PyErr with_item_index(std::size_t i) &&;

  // The Python exception type this error will raise (borrowed).
  PyObject* type() const;
  // str() of the exception (for tests of the layer and for messages).
  std::string message() const;

 private:
  PyErr() = default;
  std::optional<Error> lazy_;
  bool needs_subject_ = false;  // an integer_range message still waiting for its subject
  PyRef value_;  // a normalized exception instance when the interpreter raised it
};

template <class T>
class [[nodiscard]] PyResult {
 public:
  PyResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  PyResult(PyErr err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT
  PyResult(Error err) : v_(std::in_place_index<1>, PyErr(std::move(err))) {}  // NOLINT
  PyResult(Result<T>&& r) : v_(r.ok() ? V(std::in_place_index<0>, std::move(r).value())  // NOLINT
                                       : V(std::in_place_index<1>, PyErr(std::move(r).error()))) {}

  bool ok() const noexcept { return v_.index() == 0; }
  T& value() & { check(ok(), "PyResult::value on an error"); return std::get<0>(v_); }
  T&& value() && { check(ok(), "PyResult::value on an error"); return std::get<0>(std::move(v_)); }
  PyErr&& error() && { check(!ok(), "PyResult::error on a value"); return std::get<1>(std::move(v_)); }
  const PyErr& error() const& { check(!ok(), "PyResult::error on a value"); return std::get<1>(v_); }

 private:
  using V = std::variant<T, PyErr>;
  V v_;
};

template <>
class [[nodiscard]] PyResult<void> {
 public:
  PyResult() = default;
  PyResult(PyErr err) : err_(std::move(err)) {}  // NOLINT
  PyResult(Error err) : err_(PyErr(std::move(err))) {}  // NOLINT
  PyResult(Result<void>&& r) {  // NOLINT
    if (!r.ok()) err_.emplace(std::move(r).error());
  }
  bool ok() const noexcept { return !err_.has_value(); }
  PyErr&& error() && { check(!ok(), "PyResult::error on a value"); return std::move(*err_); }
  const PyErr& error() const& { check(!ok(), "PyResult::error on a value"); return *err_; }

 private:
  std::optional<PyErr> err_;
};

#define QV_PY_CAT2(a, b) a##b
#define QV_PY_CAT(a, b) QV_PY_CAT2(a, b)

// Returns the error of `expr` from the enclosing function.
#define QV_PY_TRY(expr)                                              \
  do {                                                               \
    auto qv_py_r_ = (expr);                                          \
    if (!qv_py_r_.ok()) return std::move(qv_py_r_).error();          \
  } while (0)

// Declares `decl` (e.g. `auto x` or `std::uint64_t n`) from the value of `expr`, or returns its error.
#define QV_PY_LET(decl, expr) QV_PY_LET_IMPL(decl, expr, QV_PY_CAT(qv_py_let_, __LINE__))
#define QV_PY_LET_IMPL(decl, expr, tmp)                       \
  auto tmp = (expr);                                          \
  if (!tmp.ok()) return std::move(tmp).error();               \
  decl = std::move(tmp).value()

// A Python error is set: take it as a PyErr (for calls into the C API that failed).
inline PyErr fetch_error() { return PyErr::fetch(); }

}  // namespace quorvel::python
