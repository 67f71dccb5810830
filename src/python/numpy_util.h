#pragma once
// NumPy arrays at the boundary: checking float64 / int64 arrays, copying any strided matrix
// into a contiguous row-major buffer, and result arrays that take over a native buffer.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "python/numpy_api.h"
#include "python/py_result.h"

namespace quorvel::python {

// A float64 (or int64) ndarray, or subclass instance, with exactly `ndim` dimensions; else
// TypeError "'{}' object is not an instance of 'ndarray'" for an object that is no array, and
// "expected a 2-D float64 ndarray, got a 2-D int64 ndarray" for an array of another dtype or
// number of dimensions (no argument prefix: callers add it with arg()).
PyResult<PyArrayObject*> as_f64_array(PyObject* obj, int ndim);
PyResult<PyArrayObject*> as_i64_array(PyObject* obj, int ndim);

// An array argument held for the duration of a call (a strong reference; read only).
class HeldArray {
 public:
  HeldArray() = default;
  PyArrayObject* get() const { return reinterpret_cast<PyArrayObject*>(ref_.get()); }
  static HeldArray hold(PyArrayObject* a) {
    HeldArray h;
    h.ref_ = PyRef::borrow(reinterpret_cast<PyObject*>(a));
    return h;
  }

 private:
  PyRef ref_;
};

// An optional start-score or weight vector (None or omitted: none), copied. Anything but a 1-D
// float64 array is a ValueError "{subject} must be a 1-D float64 numpy array", the message callers
// of these arguments have always been given (subject: "sample_weight", "predict: init_score", ...).
PyResult<std::optional<std::vector<double>>> optional_score_vector(std::string_view subject, PyObject* obj);

// Taking array arguments of the module functions (errors get the argument prefix via arg()).
PyResult<HeldArray> take_i64_vector(PyObject* obj);
PyResult<HeldArray> take_f64_matrix(PyObject* obj);

struct RowMajor {
  std::vector<double> data;
  std::size_t rows = 0;
  std::size_t cols = 0;
};

// Copies a checked 2-D float64 array in logical row order, whatever its strides.
RowMajor copy_matrix(PyArrayObject* a);
// Copies a checked 1-D float64 array.
std::vector<double> copy_vector(PyArrayObject* a);
inline std::size_t array_len(PyArrayObject* a) { return static_cast<std::size_t>(PyArray_DIM(a, 0)); }

// Reads a held 1-D int64 array in place as one block: empty arrays are empty; otherwise it
// must be aligned and contiguous, else TypeError "The given array is not contiguous or is
// misaligned.". The span stays valid while the array is held.
PyResult<std::span<const std::int64_t>> int64_block(PyArrayObject* a);

// New arrays over a native buffer (no copy); the buffer is freed when the array dies.
PyResult<PyRef> f64_array_1d(std::vector<double>&& buf);
PyResult<PyRef> i64_array_1d(std::vector<std::int64_t>&& buf);
// rows x cols, C order. A buffer whose size is not rows * cols is a RuntimeError "{label}: ...".
PyResult<PyRef> f64_array_2d(std::vector<double>&& buf, std::size_t rows, std::size_t cols, std::string_view label);

}  // namespace quorvel::python
