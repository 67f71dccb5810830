/*
 * Moves errors between the interpreter's thread state and PyErr values, and words them on the way.
 * fetch takes the current exception out as one normalized instance, while errors from quorvel's
 * own code stay as kind and message until restore raises them. In between, with_item_index and
 * then with_arg_name can add context; each consumes the error and returns the one to pass on.
 */
#include "python/py_result.h"

namespace quorvel::python {

namespace {

PyObject* exception_type_of(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::TypeError: return PyExc_TypeError;
    case ErrorKind::ValueError: return PyExc_ValueError;
    case ErrorKind::RuntimeError: return PyExc_RuntimeError;
    case ErrorKind::OSError: return PyExc_OSError;
    case ErrorKind::OverflowError: return PyExc_OverflowError;
  }
  return PyExc_RuntimeError;
}

std::string str_of(PyObject* o) {
  PyRef s = PyRef::steal(PyObject_Str(o));
  if (!s) {
    PyErr_Clear();
    return "<unprintable exception>";
  }
  Py_ssize_t len = 0;
  // The bytes belong to s, so they are copied out before it is destroyed.
  const char* utf8 = PyUnicode_AsUTF8AndSize(s.get(), &len);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "<unprintable exception>";
  }
  return std::string(utf8, static_cast<std::size_t>(len));
}

}  // namespace

PyErr PyErr::fetch() {
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* value = PyErr_GetRaisedException();
  if (value == nullptr) return Error::runtime("error return without exception set");
#else
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return Error::runtime("error return without exception set");
  PyErr_NormalizeException(&type, &value, &tb);
  // Only value is kept, so the traceback has to travel on it.
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
#endif
  PyErr e;
  e.value_ = PyRef::steal(value);
  return e;
}

void PyErr::restore() && {
  if (lazy_) {
    PyErr_SetString(exception_type_of(lazy_->kind), lazy_->message.c_str());
    return;
  }
  PyObject* v = value_.release();
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(v);
#else
  PyObject* t = reinterpret_cast<PyObject*>(Py_TYPE(v));
  Py_INCREF(t);
  // PyErr_Restore steals all three references: the type was increfed for it, v was released from
  // value_, and the traceback getter returns a new one.
  PyErr_Restore(t, v, PyException_GetTraceback(v));
#endif
}

PyObject* PyErr::type() const {
  return lazy_ ? exception_type_of(lazy_->kind) : reinterpret_cast<PyObject*>(Py_TYPE(value_.get()));
}

std::string PyErr::message() const { return lazy_ ? lazy_->message : str_of(value_.get()); }

PyErr PyErr::integer_range(std::string message) {
  PyErr e(Error::overflow(std::move(message)));
  e.needs_subject_ = true;
  return e;
}

PyErr PyErr::with_item_index(std::size_t i) && {
  if (needs_subject_) lazy_->message += " at index " + std::to_string(i);
  return std::move(*this);
}

PyErr PyErr::with_arg_name(std::string_view name) && {
  // With index 3 added beforehand, the text reads "cols must be an integer in [0, 255], found 256
  // at index 3".
  if (needs_subject_) return Error::overflow(std::string(name) + " " + lazy_->message);
  // Compared by identity, so subclasses of TypeError pass through unchanged.
  if (type() != PyExc_TypeError) return std::move(*this);
  std::string msg = "argument '" + std::string(name) + "': " + message();
  if (lazy_) return Error::type(std::move(msg));
  PyRef renamed = PyRef::steal(PyObject_CallFunction(PyExc_TypeError, "s", msg.c_str()));
  if (!renamed) return fetch();
  // PyException_GetCause returns a new reference and PyException_SetCause steals it, so no release
  // follows.
  if (PyObject* cause = PyException_GetCause(value_.get())) PyException_SetCause(renamed.get(), cause);
  PyErr e;
  e.value_ = std::move(renamed);
  return e;
}

}  // namespace quorvel::python
