#include "python/pcf_functions.h"

namespace quorvel::python {

namespace {
PyObject* not_yet(const char* name) {
  PyErr_Format(PyExc_NotImplementedError, "%s is not implemented yet", name);
  return nullptr;
}
}  // namespace

PyObject* pcf_hash_keys(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) { return not_yet("pcf_hash_keys"); }
PyObject* pcf_posterior_apply(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
  return not_yet("pcf_posterior_apply");
}
PyObject* pcf_posterior_oof_apply(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
  return not_yet("pcf_posterior_oof_apply");
}

}  // namespace quorvel::python
