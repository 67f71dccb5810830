#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

int quorvel_exec(PyObject* module) {
  PyObject* all = PyList_New(0);
  if (all == nullptr) return -1;
  if (PyModule_AddObject(module, "__all__", all) < 0) {
    Py_DECREF(all);
    return -1;
  }
  return 0;
}

PyModuleDef_Slot quorvel_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(quorvel_exec)}, {0, nullptr}};

PyModuleDef quorvel_module = {PyModuleDef_HEAD_INIT, "quorvel", "", 0, nullptr, quorvel_slots,
                              nullptr, nullptr, nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_quorvel() {
  return PyModuleDef_Init(&quorvel_module);
}
