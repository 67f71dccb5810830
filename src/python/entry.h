#pragma once
// Entry wrappers: every call from the interpreter runs its body through `guarded`, which turns
// a PyErr into the current Python exception and an InternalFailure (a violated invariant in
// quorvel's own code, possibly thrown on a worker thread) into the module's failure exception,
// after printing the failure report to standard error, and an exhausted allocation into
// MemoryError. Nothing escapes into the interpreter.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <stdexcept>

#include "platform/failure.h"
#include "python/py_result.h"

namespace quorvel::python {

// The exception raised for internal failures: derived directly from BaseException so that
// `except Exception` does not swallow it. Created once per process.
PyObject* internal_failure_type();

// Prints "thread '...' failed at file:line:col:\nmessage" to standard error.
void report_internal_failure(const InternalFailure& failure);

// Raises the failure exception carrying `message` (a fixed text when empty).
void raise_internal_failure(std::string_view message);

// Runs `body` (returning PyResult<PyRef>) and returns a new reference, or nullptr with an
// exception set.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    PyResult<PyRef> r = body();
    if (r.ok()) return std::move(r).value().release();
    std::move(r).error().restore();
    return nullptr;
  } catch (const InternalFailure& failure) {
    report_internal_failure(failure);
    raise_internal_failure(failure.message());
    return nullptr;
  } catch (const std::bad_alloc&) {
    // Memory ran out somewhere inside the call (on a worker thread too): Python's own answer.
    PyErr_NoMemory();
    return nullptr;
  } catch (const std::length_error&) {
    // A container asked for more than it can ever hold: the same condition.
    PyErr_NoMemory();
    return nullptr;
  } catch (const std::exception& e) {
    // A foreign exception from a library inside a computation: an internal failure too.
    InternalFailure failure(e.what(), std::source_location::current());
    report_internal_failure(failure);
    raise_internal_failure(failure.message());
    return nullptr;
  }
}

// The same for bodies returning PyResult<void> in slots that report -1 on failure.
template <class Body>
int guarded_status(Body&& body) noexcept {
  PyObject* r = guarded([&]() -> PyResult<PyRef> {
    PyResult<void> s = body();
    if (!s.ok()) return std::move(s).error();
    return PyRef::borrow(Py_None);
  });
  if (r == nullptr) return -1;
  Py_DECREF(r);
  return 0;
}

PyRef none();

}  // namespace quorvel::python
