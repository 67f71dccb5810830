/*
 * Creates the exception type for broken internal invariants, prints the failure report and raises
 * the Python error; guarded in entry.h reports first and raises second. Creating and raising the
 * exception need the interpreter lock.
 */
#include "python/entry.h"

#include <pthread.h>

#include <string>

namespace quorvel::python {

PyObject* internal_failure_type() {
  // The initializer runs once, and the reference it stores is kept for the life of the process.
  static PyObject* type = [] {
    PyObject* t = PyErr_NewExceptionWithDoc(
        "quorvel.InternalFailure",
        "Raised when quorvel detects a violated internal invariant (a bug in quorvel; the report "
        "goes to standard error). The call was aborted; the objects stay "
        "usable, and a fit() or fit_binned() that raises it leaves the model as it was (it trains "
        "a copy, which replaces the model only when training ends normally).",
        PyExc_BaseException, nullptr);
    if (t == nullptr) {
      PyErr_Print();
      std::fputs("quorvel: cannot create the internal-failure exception type\n", stderr);
      std::abort();
    }
    return t;
  }();
  return type;
}

void report_internal_failure(const InternalFailure& failure) {
  char name[64] = "<unnamed>";
  // A failed lookup and an empty name both fall back to the same placeholder.
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0')
    std::snprintf(name, sizeof name, "<unnamed>");
  const auto& where = failure.where();
  std::fprintf(stderr, "thread '%s' failed at %s:%u:%u:\n%s\n", name, where.file_name(),
               static_cast<unsigned>(where.line()), static_cast<unsigned>(where.column()),
               failure.message().c_str());
  std::fflush(stderr);
}

void raise_internal_failure(std::string_view message) {
  // The copy supplies the terminating NUL that PyErr_SetString needs and a string_view may lack.
  const std::string text = message.empty() ? std::string("internal failure") : std::string(message);
  PyErr_SetString(internal_failure_type(), text.c_str());
}

PyRef none() { return PyRef::borrow(Py_None); }

}  // namespace quorvel::python
