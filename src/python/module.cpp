// Module initialisation: the entry function hands back the module definition; the single
// execution slot creates the two classes, the three functions and the internal-failure
// exception and publishes them, each name appended to __all__ first.
#include <string>

#include "python/convert.h"
#include "python/entry.h"
#include "python/pcf_functions.h"
#include "python/types.h"

namespace quorvel::python {

namespace {

constexpr int kModuleFunctionFlags = METH_FASTCALL | METH_STATIC | METH_KEYWORDS;

template <class F>
PyCFunction fastcall(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyMethodDef kFunctionDefs[] = {
    {"pcf_hash_keys", fastcall(pcf_hash_keys), kModuleFunctionFlags, "pcf_hash_keys(x, cols, hash_bins)\n--\n\n"},
    {"pcf_posterior_apply", fastcall(pcf_posterior_apply), kModuleFunctionFlags,
     "pcf_posterior_apply(keys_fit, y_fit, keys_apply, n_classes, alpha, global_prior)\n--\n\n"},
    {"pcf_posterior_oof_apply", fastcall(pcf_posterior_oof_apply), kModuleFunctionFlags,
     "pcf_posterior_oof_apply(keys_fit, y_fit, fold_ids, keys_apply, n_classes, alpha, global_prior)\n--\n\n"},
};

// Appends `name` to the module's __all__ (created when missing), then sets the attribute.
PyResult<void> add_to_module(PyObject* module, PyObject* name, PyObject* value) {
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return fetch_error();
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all) return fetch_error();
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) return fetch_error();
  } else if (!PyList_Check(all.get())) {
    return not_instance(all.get(), "list");
  }
  if (PyList_Append(all.get(), name) < 0) {
    PyErr_Clear();
    fail("could not append __name__ to __all__");
  }
  if (PyObject_SetAttr(module, name, value) < 0) return fetch_error();
  return {};
}

PyResult<void> add_named(PyObject* module, const char* name, PyObject* value) {
  PyRef key = PyRef::steal(PyUnicode_FromString(name));
  if (!key) return fetch_error();
  return add_to_module(module, key.get(), value);
}

PyResult<void> add_class(PyObject* module, const char* name, PyTypeObject* type) {
  return add_named(module, name, reinterpret_cast<PyObject*>(type));
}

PyResult<void> add_function(PyObject* module, PyMethodDef* def) {
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return fetch_error();
  PyRef fn = PyRef::steal(PyCMethod_New(def, module, module_name.get(), nullptr));
  if (!fn) return fetch_error();
  PyRef name = PyRef::steal(PyObject_GetAttrString(fn.get(), "__name__"));
  if (!name) return fetch_error();
  if (!PyUnicode_Check(name.get())) return not_instance(name.get(), "str");
  return add_to_module(module, name.get(), fn.get());
}

int module_exec(PyObject* module) {
  return guarded_status([&]() -> PyResult<void> {
    if (!PyModule_Check(module)) return not_instance(module, "module");
    QV_PY_TRY(add_class(module, "QuorvelModel", model_type()));
    QV_PY_TRY(add_class(module, "QuorvelDataset", dataset_type()));
    for (PyMethodDef& def : kFunctionDefs) QV_PY_TRY(add_function(module, &def));
    // The exception of internal failures, so that callers can name it (it derives from
    // BaseException, so `except Exception` does not catch it).
    QV_PY_TRY(add_named(module, "InternalFailure", internal_failure_type()));
    return {};
  });
}

PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void*>(module_exec)}, {0, nullptr}};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "quorvel", "", 0, nullptr, kSlots, nullptr, nullptr, nullptr};

}  // namespace

}  // namespace quorvel::python

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_quorvel() {
  return PyModuleDef_Init(&quorvel::python::kModule);
}
