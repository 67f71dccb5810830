#pragma once
// Includes NumPy's C API with one shared function table for the whole extension. The table
// is loaded once, on first use (ensure_numpy), never when the library is loaded.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL quorvel_PyArray_API
#ifndef QUORVEL_NUMPY_API_OWNER
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace quorvel::python {

// Loads the NumPy C API when needed; a failure is an internal failure of the call.
void ensure_numpy();

}  // namespace quorvel::python
