#pragma once
// The three module functions (fast calling convention with keywords, no receiver).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace quorvel::python {

PyObject* pcf_hash_keys(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* pcf_posterior_apply(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* pcf_posterior_oof_apply(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames);

}  // namespace quorvel::python
