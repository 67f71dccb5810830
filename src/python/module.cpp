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

// FASTCALL with KEYWORDS sets the C signature the interpreter calls: the module object, an
// argument array, a positional count and a tuple of keyword names. METH_STATIC does not change
// that signature, but PyModule_AddFunctions refuses it for module functions, so a def carrying
// these flags cannot go through the module definition's own method table. PyCMethod_New, which
// add_function calls, accepts it.
constexpr int kModuleFunctionFlags = METH_FASTCALL | METH_STATIC | METH_KEYWORDS;

// Converts a function of the fastcall-with-keywords signature to the PyCFunction type that
// PyMethodDef stores. The type is erased here, so the compiler no longer checks that the function
// fits its flags: each function passed in must have the signature that kModuleFunctionFlags
// announces, or the interpreter calls it with the wrong arguments.
template <class F>
PyCFunction fastcall(F f) {
  // The cast goes through void (*)() because compilers treat that type as a generic function
  // pointer and do not warn about the mismatch, as they may for a direct cast between two unlike
  // signatures.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// The table is walked by a range-for in module_exec, so it has no null entry at its end and cannot
// serve as a method table that is read up to a sentinel. Function objects keep a pointer to their
// entry, so the entries must live as long as the process. In each doc string, the first line up to
// "--" and the blank line after it becomes __text_signature__, which inspect and help() read, and
// the rest becomes __doc__. A changed parameter list has to be changed in that first line too.
PyMethodDef kFunctionDefs[] = {
    {"pcf_hash_keys", fastcall(pcf_hash_keys), kModuleFunctionFlags,
     "pcf_hash_keys(x, cols, hash_bins)\n--\n\n"
     "One key per row of x (a 2-D float64 array) from the tuple of its columns cols (column\n"
     "indices): a single column's value as an integer (never reduced), else a 64-bit hash of the\n"
     "tuple, reduced modulo hash_bins when hash_bins > 0 (0: full keys). Returns a 1-D int64 array.\n\n"
     "Raises TypeError when x is not a 2-D float64 ndarray (the message names the argument, the\n"
     "array expected and, for an array, the one given); OverflowError, naming the argument and its\n"
     "range, for a negative column index or a hash_bins of 2**63 or more; ValueError when cols is\n"
     "empty or names a column beyond x, or hash_bins is negative."},
    {"pcf_posterior_apply", fastcall(pcf_posterior_apply), kModuleFunctionFlags,
     "pcf_posterior_apply(keys_fit, y_fit, keys_apply, n_classes, alpha, global_prior)\n--\n\n"
     "Smoothed class posteriors per key. keys_fit, y_fit: 1-D int64 arrays of the fit rows' keys\n"
     "and class labels (0 to n_classes - 1); keys_apply: 1-D int64 keys to encode; alpha: the\n"
     "smoothing weight; global_prior: n_classes prior probabilities.\n\n"
     "Returns a 2-D float64 array of len(keys_apply) rows x (n_classes + 3): the posteriors\n"
     "(alpha * prior + count) / (alpha + total) of the key's fit rows, then log1p(total),\n"
     "total / (alpha + total) and the entropy drop from the prior; an unseen key gets the prior\n"
     "and 0, 0, 0.\n\n"
     "Raises TypeError when an array is not a 1-D int64 ndarray (the message names the argument,\n"
     "the array expected and, for an array, the one given), or is not contiguous; OverflowError,\n"
     "naming n_classes and its range, for a negative n_classes; ValueError when n_classes is 0,\n"
     "global_prior has another length, keys_fit and y_fit differ in length, or a label lies outside\n"
     "[0, n_classes)."},
    {"pcf_posterior_oof_apply", fastcall(pcf_posterior_oof_apply), kModuleFunctionFlags,
     "pcf_posterior_oof_apply(keys_fit, y_fit, fold_ids, keys_apply, n_classes, alpha, global_prior)\n--\n\n"
     "pcf_posterior_apply() with out-of-fold rows for the fit keys: fold_ids (1-D int64, one per fit\n"
     "row) names each fit row's fold, and a fit row is encoded from the counts of its key without\n"
     "its own fold.\n\n"
     "Returns a tuple (out-of-fold rows for keys_fit, rows for keys_apply) of 2-D float64 arrays\n"
     "of n_classes + 3 columns. Raises as pcf_posterior_apply(), and ValueError when fold_ids has\n"
     "another length than keys_fit."},
};

// Becomes the module's __doc__ through kModule, which stores only the pointer, so the text must
// have static storage. The first line stands alone before a blank line because pydoc takes it as
// the one-line summary.
constexpr const char* kModuleDoc =
    "Gradient-boosted decision tree ensembles trained and applied on NumPy float64 arrays.\n\n"
    "QuorvelModel trains (fit, fit_binned), predicts, reports and saves an ensemble; QuorvelDataset\n"
    "bins a training matrix once for many fit_binned calls; pcf_hash_keys, pcf_posterior_apply and\n"
    "pcf_posterior_oof_apply compute hashed keys of categorical column tuples and smoothed class\n"
    "posteriors per key, for use as features. Training and prediction release the interpreter lock\n"
    "and run on worker pools; results do not depend on the number of threads. InternalFailure is\n"
    "raised for a violated internal invariant.";

// Appends `name` to the module's __all__ (created when missing), then sets the attribute.
PyResult<void> add_to_module(PyObject* module, PyObject* name, PyObject* value) {
  // The lookup returns a new reference, which the PyRef takes over, to the list object that the
  // module itself holds. The append further down therefore changes the module's own __all__, and
  // nothing has to be written back when the list already exists.
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only an AttributeError means that __all__ does not exist yet. Another exception, such as a
    // MemoryError, is passed on instead of being taken for a missing list.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return fetch_error();
    // The AttributeError has been dealt with, and it must be cleared before further C API calls,
    // which may misbehave or report a failure of their own while an exception is pending.
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all) return fetch_error();
    // The new list is attached while still empty. The module and `all` then share one object, so
    // the append below also shows in the module, and the next call finds the list instead of
    // making a second one.
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) return fetch_error();
  } else if (!PyList_Check(all.get())) {
    // PyList_Append needs a real list, so an __all__ of another type, for example a tuple, ends in
    // an error and is left as it was.
    return not_instance(all.get(), "list");
  }
  // The list takes its own reference to the name, so the caller keeps and releases its own. There
  // is no check for a name already present: adding the same name twice lists it twice.
  if (PyList_Append(all.get(), name) < 0) {
    // The Python exception is dropped because this failure is reported through fail() with a
    // message of its own, and a pending exception must not remain beside it.
    PyErr_Clear();
    fail("could not append __name__ to __all__");
  }
  // The module takes its own reference to the value as well, so callers release only what they
  // created. An attribute that already has this name is replaced.
  if (PyObject_SetAttr(module, name, value) < 0) return fetch_error();
  return {};
}

// Adds a value under a C string name: it makes the Python string that add_to_module needs both as
// the __all__ entry and as the attribute name, and drops its own reference to it on return.
PyResult<void> add_named(PyObject* module, const char* name, PyObject* value) {
  // The name must be valid UTF-8, otherwise the conversion fails with a Python error, which is
  // returned before the module has been touched.
  PyRef key = PyRef::steal(PyUnicode_FromString(name));
  if (!key) return fetch_error();
  return add_to_module(module, key.get(), value);
}

// The cast works because a type object starts with the ordinary PyObject header. No reference is
// given away here: the list stores only the name, and the module takes its own reference to the
// type.
PyResult<void> add_class(PyObject* module, const char* name, PyTypeObject* type) {
  return add_named(module, name, reinterpret_cast<PyObject*>(type));
}

// Builds a Python function from one table entry and publishes it under the name the function
// object reports, so that the name is written once, in the table. `def` is kept by pointer inside
// the function object and must outlive it.
PyResult<void> add_function(PyObject* module, PyMethodDef* def) {
  // The module's name becomes the function's __module__, which pickle and help() use to find where
  // the function lives.
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return fetch_error();
  // The second argument is the function's self, so the C function receives the module object as
  // its first parameter. The last argument, the defining class, must be null unless the flags hold
  // METH_METHOD, which they do not here.
  PyRef fn = PyRef::steal(PyCMethod_New(def, module, module_name.get(), nullptr));
  if (!fn) return fetch_error();
  // For a built-in function __name__ is taken from the def's name field, so for the first entry
  // this gives "pcf_hash_keys".
  PyRef name = PyRef::steal(PyObject_GetAttrString(fn.get(), "__name__"));
  if (!name) return fetch_error();
  // add_to_module uses the name as an attribute name, which must be a str, so the type is tested
  // before the name is passed on.
  if (!PyUnicode_Check(name.get())) return not_instance(name.get(), "str");
  return add_to_module(module, name.get(), fn.get());
}

// Runs once for each module object the import system creates, after the object exists and before
// the import returns. Each such object begins without __all__, so the first add_class call creates
// it and the later ones extend it. After a full run it holds "QuorvelModel", "QuorvelDataset",
// "pcf_hash_keys", "pcf_posterior_apply", "pcf_posterior_oof_apply" and "InternalFailure", in this
// order.
int module_exec(PyObject* module) {
  // The slot has to answer with an int, while the steps inside report through PyResult, and
  // guarded_status is the bridge between the two. The lambda may capture by reference because it
  // is used only during this call.
  return guarded_status([&]() -> PyResult<void> {
    // The helpers below read the module's name with PyModule_GetNameObject, which works on real
    // module objects only, so the type is checked before the first step.
    if (!PyModule_Check(module)) return not_instance(module, "module");
    QV_PY_TRY(add_class(module, "QuorvelModel", model_type()));
    QV_PY_TRY(add_class(module, "QuorvelDataset", dataset_type()));
    // The loop variable must be a reference: add_function passes its address on to the function
    // object, which keeps it. With a copy, that address would point at a loop variable that is
    // gone after the iteration.
    for (PyMethodDef& def : kFunctionDefs) QV_PY_TRY(add_function(module, &def));
    // The exception of internal failures, so that callers can name it (it derives from
    // BaseException, so `except Exception` does not catch it).
    QV_PY_TRY(add_named(module, "InternalFailure", internal_failure_type()));
    return {};
  });
}

// The zero entry ends the list, since the interpreter reads slots until it meets one. There is no
// create slot, so the interpreter makes an ordinary module object and hands it to module_exec.
PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void*>(module_exec)}, {0, nullptr}};

// The 0 is the size of the per-module state: none is kept, and a nonnegative size is required for
// initialisation through slots. The null after it is the method table, left out because
// add_function creates the functions instead. The last three nulls are the traverse, clear and
// free hooks, which have nothing to do without module state. The definition must be static and
// writable, since the interpreter fills in its header and refers to it for as long as the module
// lives.
PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "quorvel", kModuleDoc, 0, nullptr, kSlots, nullptr, nullptr, nullptr};

}  // namespace

}  // namespace quorvel::python

// The import system looks this symbol up by name: "PyInit_" followed by the module's name.
// Renaming the module therefore means changing this function, the name in kModule and the name of
// the built library together. extern "C" keeps the symbol unmangled, and the visibility attribute
// exports it even when the build hides symbols by default.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_quorvel() {
  // Returning the definition instead of a finished module is what selects multi-phase
  // initialisation: the interpreter then creates the module itself and runs kSlots. No class or
  // function has been created at this point.
  return PyModuleDef_Init(&quorvel::python::kModule);
}
