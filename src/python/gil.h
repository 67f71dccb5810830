#pragma once
// Runs a computation with the interpreter lock released. The computation must touch no Python
// object; the lock is taken back on every path, exceptions included.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace quorvel::python {

class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

template <class F>
decltype(auto) without_gil(F&& f) {
  GilRelease released;
  return std::forward<F>(f)();
}

}  // namespace quorvel::python
