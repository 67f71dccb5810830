// The three posterior-encoding module functions: argument taking through the binding layer,
// each function's own checks in their fixed order, the core computation, and result arrays
// made over the buffers the core filled.
#include "python/pcf_functions.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pcf/column_tuple_keys.h"
#include "pcf/key_class_counts.h"
#include "pcf/oof_rows.h"
#include "pcf/posterior_rows.h"
#include "platform/failure.h"
#include "python/args.h"
#include "python/convert.h"
#include "python/entry.h"
#include "python/numpy_api.h"
#include "python/numpy_util.h"
#include "python/py_values.h"

namespace quorvel::python {

namespace {

// ---- result arrays over the functions' own buffers ----

// Owns a result buffer and serves as its array's base object; frees the buffer when NumPy
// drops it, once the array and every view of it are gone.
struct BufferOwner {
  PyObject_HEAD
  void (*release)(void* holder);  // frees the buffer
  void* holder;                   // what `release` frees: the heap-held vector
  void* address;
  std::size_t length;    // elements
  std::size_t capacity;  // elements; 0 means no storage
};

void buffer_owner_dealloc(PyObject* self) {
  auto* o = reinterpret_cast<BufferOwner*>(self);
  if (o->capacity != 0 && o->holder != nullptr) o->release(o->holder);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyTypeObject* buffer_owner_type() {
  static PyTypeObject* type = [] {
    static PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(buffer_owner_dealloc)},
                                  {Py_tp_doc, const_cast<char*>("Owner of the buffer behind a quorvel result array.")},
                                  {0, nullptr}};
    static PyType_Spec spec = {"quorvel.BufferOwner", sizeof(BufferOwner), 0, Py_TPFLAGS_DEFAULT, slots};
    PyObject* t = PyType_FromSpec(&spec);
    if (t == nullptr) PyErr_Clear();
    return reinterpret_cast<PyTypeObject*>(t);
  }();
  if (type == nullptr) fail("Failed to create slice container: no buffer owner type");
  return type;
}

template <class T>
void release_vector(void* holder) {
  delete static_cast<std::vector<T>*>(holder);
}

// Moves the buffer into a new owner. An empty buffer still gets one element of storage, so an
// empty array's data pointer is a real allocation that its own base frees, never a null (for
// which NumPy would allocate memory of its own) or a pointer shared with other arrays.
template <class T>
PyRef make_owner(std::vector<T>&& buffer) {
  if (buffer.capacity() == 0) buffer.reserve(1);
  auto holder = std::make_unique<std::vector<T>>(std::move(buffer));
  PyTypeObject* type = buffer_owner_type();
  PyRef self = PyRef::steal(type->tp_alloc(type, 0));
  if (!self) {
    PyErr_Clear();
    fail("Failed to create slice container");
  }
  auto* o = reinterpret_cast<BufferOwner*>(self.get());
  o->address = holder->data();
  o->length = holder->size();
  o->capacity = holder->capacity();
  o->release = release_vector<T>;
  o->holder = holder.release();
  return self;
}

// A new array of exactly numpy.ndarray over the owner's buffer, writeable, the owner its base.
PyRef array_over(PyRef owner, int type_num, int ndim, npy_intp* dims, npy_intp* strides) {
  ensure_numpy();
  PyArray_Descr* descr = PyArray_DescrFromType(type_num);
  if (descr == nullptr) {
    PyErr_Clear();
    fail("Failed to create the result array's descriptor");
  }
  void* data = reinterpret_cast<BufferOwner*>(owner.get())->address;
  PyRef array = PyRef::steal(
      PyArray_NewFromDescr(&PyArray_Type, descr, ndim, dims, strides, data, NPY_ARRAY_WRITEABLE, nullptr));
  if (!array) {
    PyErr_Clear();
    fail("Failed to create the result array");
  }
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), owner.release()) < 0) {
    PyErr_Clear();
    fail("Failed to set the result array's base object");
  }
  return array;
}

PyResult<PyRef> f64_matrix(std::vector<double>&& buffer, std::size_t rows, std::size_t cols, std::string_view label) {
  std::size_t count = 0;
  if (__builtin_mul_overflow(rows, cols, &count) || count > static_cast<std::size_t>(PTRDIFF_MAX / sizeof(double)))
    return Error::runtime(std::string(label) + ": element count overflows");
  if (buffer.size() != count)
    return Error::runtime(std::string(label) + (buffer.size() < count ? ": buffer too short" : ": buffer too long") +
                          " for shape (" + std::to_string(rows) + ", " + std::to_string(cols) + ")");
  npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
  npy_intp strides[2] = {rows == 0 ? 0 : static_cast<npy_intp>(cols * sizeof(double)),
                         rows == 0 ? 0 : static_cast<npy_intp>(sizeof(double))};
  return array_over(make_owner(std::move(buffer)), NPY_DOUBLE, 2, dims, strides);
}

PyRef i64_vector(std::vector<std::int64_t>&& buffer) {
  npy_intp dims[1] = {static_cast<npy_intp>(buffer.size())};
  npy_intp strides[1] = {sizeof(std::int64_t)};
  return array_over(make_owner(std::move(buffer)), NPY_LONGLONG, 1, dims, strides);
}

// ---- the three bodies ----

// x read in place through its own strides.
MatrixView matrix_view(PyArrayObject* a) {
  return MatrixView{static_cast<const std::byte*>(PyArray_DATA(a)), static_cast<std::size_t>(PyArray_DIM(a, 0)),
                    static_cast<std::size_t>(PyArray_DIM(a, 1)), PyArray_STRIDE(a, 0), PyArray_STRIDE(a, 1)};
}

constexpr std::array<std::string_view, 3> kHashNames{"x", "cols", "hash_bins"};
constexpr Params<3> kHashKeys{"pcf_hash_keys()", kHashNames, 3};

constexpr std::array<std::string_view, 6> kApplyNames{"keys_fit", "y_fit",  "keys_apply",
                                                      "n_classes", "alpha", "global_prior"};
constexpr Params<6> kApply{"pcf_posterior_apply()", kApplyNames, 6};

constexpr std::array<std::string_view, 7> kOofNames{"keys_fit",  "y_fit", "fold_ids",    "keys_apply",
                                                    "n_classes", "alpha", "global_prior"};
constexpr Params<7> kOof{"pcf_posterior_oof_apply()", kOofNames, 7};

PyResult<PyRef> hash_keys_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  QV_PY_LET(const auto slots, match(kHashKeys, args, nargs, kwnames));
  QV_PY_LET(const HeldArray x, arg("x", take_f64_matrix(slots[0])));
  QV_PY_LET(const std::vector<std::uint64_t> cols, arg("cols", to_u64_list(slots[1])));
  QV_PY_LET(const std::int64_t hash_bins, arg("hash_bins", to_i64(slots[2])));

  if (cols.empty()) return Error::value("cols must not be empty");
  if (hash_bins < 0) return Error::value("hash_bins must be non-negative; use 0 for full tuple keys");
  const MatrixView view = matrix_view(x.get());
  for (const std::uint64_t c : cols)
    if (c >= view.n_features)
      return Error::value("column " + std::to_string(c) + " outside n_features=" + std::to_string(view.n_features));
  std::vector<std::int64_t> keys(view.rows);
  column_tuple_keys(view, cols, hash_bins, keys);
  return i64_vector(std::move(keys));
}

// n_classes, alpha and global_prior, taken in this order after the arrays.
struct PosteriorSettings {
  std::uint64_t n_classes = 0;
  double alpha = 0.0;
  std::vector<double> prior;
};

PyResult<PosteriorSettings> take_settings(PyObject* n_classes, PyObject* alpha, PyObject* prior) {
  PosteriorSettings s;
  QV_PY_LET(s.n_classes, arg("n_classes", to_u64(n_classes)));
  QV_PY_LET(s.alpha, arg("alpha", to_f64(alpha)));
  QV_PY_LET(s.prior, arg("global_prior", to_f64_list(prior)));
  return s;
}

// The first two checks of both posterior functions; the second guarantees a prior value for
// every class index the rows use.
PyResult<void> check_settings(const PosteriorSettings& s) {
  if (s.n_classes == 0) return Error::value("n_classes must be positive");
  if (s.prior.size() != s.n_classes) return Error::value("global_prior length must equal n_classes");
  return {};
}

PyResult<PyRef> posterior_apply_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  QV_PY_LET(const auto slots, match(kApply, args, nargs, kwnames));
  QV_PY_LET(const HeldArray keys_fit, arg("keys_fit", take_i64_vector(slots[0])));
  QV_PY_LET(const HeldArray y_fit, arg("y_fit", take_i64_vector(slots[1])));
  QV_PY_LET(const HeldArray keys_apply, arg("keys_apply", take_i64_vector(slots[2])));
  QV_PY_LET(const PosteriorSettings s, take_settings(slots[3], slots[4], slots[5]));

  QV_PY_TRY(check_settings(s));
  QV_PY_LET(const auto kf, int64_block(keys_fit.get()));
  QV_PY_LET(const auto yf, int64_block(y_fit.get()));
  if (kf.size() != yf.size()) return Error::value("keys_fit and y_fit must have the same length");
  QV_PY_LET(const auto ka, int64_block(keys_apply.get()));

  QV_PY_LET(const KeyClassCounts table, count_labels_by_key(kf, yf, s.n_classes));
  const double h0 = prior_entropy(s.prior);
  auto rows = fill_posterior_rows(ka, table, s.n_classes, s.alpha, s.prior, h0);
  return f64_matrix(std::move(rows), ka.size(), posterior_row_width(s.n_classes), "pcf output array");
}

PyResult<PyRef> posterior_oof_apply_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  QV_PY_LET(const auto slots, match(kOof, args, nargs, kwnames));
  QV_PY_LET(const HeldArray keys_fit, arg("keys_fit", take_i64_vector(slots[0])));
  QV_PY_LET(const HeldArray y_fit, arg("y_fit", take_i64_vector(slots[1])));
  QV_PY_LET(const HeldArray fold_ids, arg("fold_ids", take_i64_vector(slots[2])));
  QV_PY_LET(const HeldArray keys_apply, arg("keys_apply", take_i64_vector(slots[3])));
  QV_PY_LET(const PosteriorSettings s, take_settings(slots[4], slots[5], slots[6]));

  QV_PY_TRY(check_settings(s));
  QV_PY_LET(const auto kf, int64_block(keys_fit.get()));
  QV_PY_LET(const auto yf, int64_block(y_fit.get()));
  QV_PY_LET(const auto fo, int64_block(fold_ids.get()));
  QV_PY_LET(const auto ka, int64_block(keys_apply.get()));
  if (yf.size() != kf.size() || fo.size() != kf.size())
    return Error::value("keys_fit, y_fit, and fold_ids must have the same length");

  const double h0 = prior_entropy(s.prior);
  QV_PY_LET(const KeyClassCounts table, count_labels_by_key(kf, yf, s.n_classes));
  auto apply_rows = fill_posterior_rows(ka, table, s.n_classes, s.alpha, s.prior, h0);
  auto oof_rows = fill_oof_posterior_rows(kf, yf, fo, table, s.n_classes, s.alpha, s.prior, h0);
  const std::size_t width = posterior_row_width(s.n_classes);
  QV_PY_LET(PyRef oof, f64_matrix(std::move(oof_rows), kf.size(), width, "pcf oof output array"));
  QV_PY_LET(PyRef apply, f64_matrix(std::move(apply_rows), ka.size(), width, "pcf apply output array"));
  return py_pair(std::move(oof), std::move(apply));
}

}  // namespace

PyObject* pcf_hash_keys(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] { return hash_keys_body(args, nargs, kwnames); });
}

PyObject* pcf_posterior_apply(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] { return posterior_apply_body(args, nargs, kwnames); });
}

PyObject* pcf_posterior_oof_apply(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] { return posterior_oof_apply_body(args, nargs, kwnames); });
}

}  // namespace quorvel::python
