#include "python/pcf_functions.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <numpy/arrayobject.h>

#include "pcf/column_tuple_keys.h"
#include "pcf/key_class_counts.h"
#include "pcf/oof_rows.h"
#include "pcf/posterior_rows.h"
#include "platform/failure.h"
#include "platform/result.h"

namespace quorvel::python {

namespace {

// ==== TEMPORARY stand-ins for the binding layer (replaced once it lands) ====
struct Ref {
  PyObject* p = nullptr;
  Ref() = default;
  explicit Ref(PyObject* o) : p(o) {}
  Ref(Ref&& o) noexcept : p(o.p) { o.p = nullptr; }
  Ref& operator=(Ref&& o) noexcept { std::swap(p, o.p); return *this; }
  ~Ref() { Py_XDECREF(p); }
  PyObject* release() { PyObject* r = p; p = nullptr; return r; }
};

bool numpy_ready() {
  static bool ok = [] { return _import_array() >= 0; }();
  if (!ok) fail("Failed to access NumPy array API capsule");
  return ok;
}

template <std::size_t N>
Result<std::array<PyObject*, N>> match(const char* fn, const std::array<const char*, N>& names, PyObject* const* args,
                                       Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, N> slots{};
  if (static_cast<std::size_t>(nargs) > N)
    return Error::type(std::string(fn) + "() takes " + std::to_string(N) + " positional arguments but " +
                       std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given");
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
  const Py_ssize_t nk = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t j = 0; j < nk; ++j) {
    const char* k = PyUnicode_AsUTF8(PyTuple_GET_ITEM(kwnames, j));
    if (!k) PyErr_Clear();
    std::size_t hit = N;
    for (std::size_t i = 0; k && i < N; ++i) if (std::strcmp(k, names[i]) == 0) hit = i;
    if (hit == N) return Error::type(std::string(fn) + "() got an unexpected keyword argument '" + (k ? k : "?") + "'");
    if (slots[hit]) return Error::type(std::string(fn) + "() got multiple values for argument '" + names[hit] + "'");
    slots[hit] = args[nargs + j];
  }
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < N; ++i) if (!slots[i]) missing.push_back(std::string("'") + names[i] + "'");
  if (!missing.empty()) {
    std::string m = std::string(fn) + "() missing " + std::to_string(missing.size()) + " required positional argument" +
                    (missing.size() == 1 ? "" : "s") + ": ";
    for (std::size_t i = 0; i < missing.size(); ++i) {
      if (i > 0) m += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
      m += missing[i];
    }
    return Error::type(m);
  }
  return slots;
}

Error python_error(const char* name) {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  Ref tr(t), vr(v), tbr(tb);
  Ref s(PyObject_Str(v));
  std::string text = s.p ? PyUnicode_AsUTF8(s.p) : "";
  if (t == PyExc_TypeError) return Error::type(std::string("argument '") + name + "': " + text);
  if (t == PyExc_OverflowError) return Error::overflow(text);
  return Error::runtime(text);
}

Result<Ref> take_array(PyObject* o, const char* name, int ndim, int type) {
  numpy_ready();
  bool ok = PyObject_TypeCheck(o, &PyArray_Type) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(o)) == ndim;
  if (ok) {
    PyArray_Descr* want = PyArray_DescrFromType(type);
    ok = PyArray_EquivTypes(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(o)), want);
    Py_DECREF(want);
  }
  if (!ok) {
    if (o == Py_None) return Error::type(std::string("argument '") + name + "': 'None' is not an instance of 'ndarray'");
    Ref q(PyType_GetQualName(Py_TYPE(o)));
    return Error::type(std::string("argument '") + name + "': '" + PyUnicode_AsUTF8(q.p) + "' object is not an instance of 'ndarray'");
  }
  Py_INCREF(o);
  return Ref(o);
}

Result<std::uint64_t> take_u64(PyObject* o, const char* name) {
  Ref idx(PyNumber_Index(o));
  if (!idx.p) return python_error(name);
  const unsigned long long v = PyLong_AsUnsignedLongLong(idx.p);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return python_error(name);
  return static_cast<std::uint64_t>(v);
}
Result<std::int64_t> take_i64(PyObject* o, const char* name) {
  const long long v = PyLong_AsLongLong(o);
  if (v == -1 && PyErr_Occurred()) return python_error(name);
  return static_cast<std::int64_t>(v);
}
Result<double> take_f64(PyObject* o, const char* name) {
  const double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) return python_error(name);
  return v;
}
template <class T, class F>
Result<std::vector<T>> take_list(PyObject* o, const char* name, F&& item) {
  if (PyUnicode_Check(o)) return Error::type(std::string("argument '") + name + "': a str cannot be taken as a list");
  if (!PySequence_Check(o))
  {
    Ref q(PyType_GetQualName(Py_TYPE(o)));
    return Error::type(std::string("argument '") + name + "': '" + PyUnicode_AsUTF8(q.p) + "' object is not an instance of 'Sequence'");
  }
  std::vector<T> out;
  Ref it(PyObject_GetIter(o));
  if (!it.p) return python_error(name);
  while (PyObject* x = PyIter_Next(it.p)) {
    Ref xr(x);
    auto v = item(x, name);
    if (!v.ok()) return std::move(v).error();
    out.push_back(v.value());
  }
  if (PyErr_Occurred()) return python_error(name);
  return out;
}
PyObject* raise(const Error& e) {
  PyObject* t = e.kind == ErrorKind::TypeError ? PyExc_TypeError
                : e.kind == ErrorKind::ValueError ? PyExc_ValueError
                : e.kind == ErrorKind::OverflowError ? PyExc_OverflowError : PyExc_RuntimeError;
  PyErr_SetString(t, e.message.c_str());
  return nullptr;
}
template <class Body>
PyObject* entry(Body&& body) {
  try {
    Result<PyObject*> r = body();
    if (!r.ok()) return raise(r.error());
    return r.value();
  } catch (const InternalFailure& f) {
    PyErr_SetString(PyExc_SystemError, f.message().c_str());
    return nullptr;
  }
}
// ==== end of TEMPORARY stand-ins ====

// ---- result arrays over the functions' own buffers ----

// Owns a result buffer and serves as its array's base object; frees the buffer when NumPy drops
// it, after the array and every view of it are gone.
struct BufferOwner {
  PyObject_HEAD
  void (*release)(void* holder);  // frees the buffer
  void* holder;                    // what release frees: the heap-held vector
  void* address;
  std::size_t length;    // elements
  std::size_t capacity;  // elements; 0 means no storage
};

void buffer_owner_dealloc(PyObject* self) {
  auto* o = reinterpret_cast<BufferOwner*>(self);
  if (o->release != nullptr && o->holder != nullptr) o->release(o->holder);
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
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  }();
  if (type == nullptr) fail("Failed to create slice container: the buffer owner type could not be made");
  return type;
}

template <class T>
void release_vector(void* holder) {
  delete static_cast<std::vector<T>*>(holder);
}

// Moves the buffer into a new owner. An empty buffer still gets one element of storage, so the
// array's data pointer is a real allocation that its base owns rather than a null or dangling one.
template <class T>
Ref make_owner(std::vector<T>&& buffer) {
  if (buffer.capacity() == 0) buffer.reserve(1);
  auto holder = std::make_unique<std::vector<T>>(std::move(buffer));
  PyTypeObject* type = buffer_owner_type();
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) {
    PyErr_Clear();
    fail("Failed to create slice container");
  }
  auto* o = reinterpret_cast<BufferOwner*>(self);
  o->address = holder->data();
  o->length = holder->size();
  o->capacity = holder->capacity();
  o->release = release_vector<T>;
  o->holder = holder.release();
  return Ref(self);
}

// A new exactly-ndarray array over the owner's buffer, writeable, with the owner as base.
Ref array_over(Ref owner, int type, int ndim, npy_intp* dims, npy_intp* strides) {
  PyArray_Descr* descr = PyArray_DescrFromType(type);
  if (descr == nullptr) {
    PyErr_Clear();
    fail("could not obtain the result array's descriptor");
  }
  void* data = reinterpret_cast<BufferOwner*>(owner.p)->address;
  Ref array(PyArray_NewFromDescr(&PyArray_Type, descr, ndim, dims, strides, data, NPY_ARRAY_WRITEABLE, nullptr));
  if (array.p == nullptr) {
    PyErr_Clear();
    fail("could not create the result array");
  }
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.p), owner.release()) < 0) {
    PyErr_Clear();
    fail("could not set the result array's base object");
  }
  return array;
}

Result<Ref> float64_matrix(std::vector<double>&& buffer, std::size_t rows, std::size_t cols, const char* label) {
  const std::size_t limit = static_cast<std::size_t>(NPY_MAX_INTP);
  if (cols != 0 && rows > limit / cols)
    return Error::runtime(std::string(label) + ": the element count overflows");
  if (buffer.size() != rows * cols)
    return Error::runtime(std::string(label) + (buffer.size() < rows * cols ? ": the buffer is too short" : ": the buffer is too long"));
  npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
  npy_intp strides[2] = {rows == 0 ? 0 : static_cast<npy_intp>(cols * sizeof(double)),
                         rows == 0 ? 0 : static_cast<npy_intp>(sizeof(double))};
  return array_over(make_owner(std::move(buffer)), NPY_DOUBLE, 2, dims, strides);
}

Ref int64_vector(std::vector<std::int64_t>&& buffer) {
  npy_intp dims[1] = {static_cast<npy_intp>(buffer.size())};
  npy_intp strides[1] = {sizeof(std::int64_t)};
  return array_over(make_owner(std::move(buffer)), NPY_LONGLONG, 1, dims, strides);
}

// ---- reading held arrays ----

// A 1-D int64 array as one run of values in place: empty arrays whatever their strides, others
// only when aligned and contiguous. Never copies.
Result<std::span<const std::int64_t>> read_block(PyObject* array) {
  auto* a = reinterpret_cast<PyArrayObject*>(array);
  const npy_intp n = PyArray_SIZE(a);
  if (n == 0) return std::span<const std::int64_t>();
  if (!PyArray_CHKFLAGS(a, NPY_ARRAY_ALIGNED) ||
      !(PyArray_CHKFLAGS(a, NPY_ARRAY_C_CONTIGUOUS) || PyArray_CHKFLAGS(a, NPY_ARRAY_F_CONTIGUOUS)))
    return Error::type("The given array is not contiguous or is misaligned.");
  return std::span<const std::int64_t>(static_cast<const std::int64_t*>(PyArray_DATA(a)), static_cast<std::size_t>(n));
}

MatrixView matrix_view(PyObject* array) {
  auto* a = reinterpret_cast<PyArrayObject*>(array);
  return MatrixView{static_cast<const std::byte*>(PyArray_DATA(a)), static_cast<std::size_t>(PyArray_DIM(a, 0)),
                    static_cast<std::size_t>(PyArray_DIM(a, 1)), PyArray_STRIDE(a, 0), PyArray_STRIDE(a, 1)};
}

// ---- the three bodies ----

Result<PyObject*> hash_keys_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto slots = match<3>("pcf_hash_keys", {"x", "cols", "hash_bins"}, args, nargs, kwnames);
  if (!slots.ok()) return std::move(slots).error();
  auto [ox, ocols, obins] = slots.value();
  auto x = take_array(ox, "x", 2, NPY_DOUBLE);
  if (!x.ok()) return std::move(x).error();
  auto cols = take_list<std::uint64_t>(ocols, "cols", take_u64);
  if (!cols.ok()) return std::move(cols).error();
  auto hash_bins = take_i64(obins, "hash_bins");
  if (!hash_bins.ok()) return std::move(hash_bins).error();

  if (cols.value().empty()) return Error::value("cols must not be empty");
  if (hash_bins.value() < 0) return Error::value("hash_bins must be non-negative; use 0 for full tuple keys");
  const MatrixView view = matrix_view(x.value().p);
  for (const std::uint64_t c : cols.value())
    if (c >= view.n_features)
      return Error::value("column " + std::to_string(c) + " outside n_features=" + std::to_string(view.n_features));
  std::vector<std::int64_t> keys(view.rows);
  column_tuple_keys(view, cols.value(), hash_bins.value(), keys);
  return int64_vector(std::move(keys)).release();
}

struct PosteriorInputs {
  std::uint64_t n_classes;
  double alpha;
  std::vector<double> prior;
};

// n_classes, alpha and global_prior, then the two checks every posterior function runs first.
Result<PosteriorInputs> take_posterior_inputs(PyObject* on, PyObject* oa, PyObject* op) {
  auto n_classes = take_u64(on, "n_classes");
  if (!n_classes.ok()) return std::move(n_classes).error();
  auto alpha = take_f64(oa, "alpha");
  if (!alpha.ok()) return std::move(alpha).error();
  auto prior = take_list<double>(op, "global_prior", take_f64);
  if (!prior.ok()) return std::move(prior).error();
  return PosteriorInputs{n_classes.value(), alpha.value(), std::move(prior).value()};
}

Result<void> check_posterior_inputs(const PosteriorInputs& in) {
  if (in.n_classes == 0) return Error::value("n_classes must be positive");
  if (in.prior.size() != in.n_classes) return Error::value("global_prior length must equal n_classes");
  return {};
}

Result<PyObject*> posterior_apply_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto slots = match<6>("pcf_posterior_apply", {"keys_fit", "y_fit", "keys_apply", "n_classes", "alpha", "global_prior"},
                        args, nargs, kwnames);
  if (!slots.ok()) return std::move(slots).error();
  const auto& s = slots.value();
  auto keys_fit = take_array(s[0], "keys_fit", 1, NPY_LONGLONG);
  if (!keys_fit.ok()) return std::move(keys_fit).error();
  auto y_fit = take_array(s[1], "y_fit", 1, NPY_LONGLONG);
  if (!y_fit.ok()) return std::move(y_fit).error();
  auto keys_apply = take_array(s[2], "keys_apply", 1, NPY_LONGLONG);
  if (!keys_apply.ok()) return std::move(keys_apply).error();
  auto in = take_posterior_inputs(s[3], s[4], s[5]);
  if (!in.ok()) return std::move(in).error();

  QV_TRY(check_posterior_inputs(in.value()));
  auto kf = read_block(keys_fit.value().p);
  if (!kf.ok()) return std::move(kf).error();
  auto yf = read_block(y_fit.value().p);
  if (!yf.ok()) return std::move(yf).error();
  if (kf.value().size() != yf.value().size()) return Error::value("keys_fit and y_fit must have the same length");
  auto ka = read_block(keys_apply.value().p);
  if (!ka.ok()) return std::move(ka).error();

  const auto& p = in.value();
  auto table = count_labels_by_key(kf.value(), yf.value(), p.n_classes);
  if (!table.ok()) return std::move(table).error();
  const double h0 = prior_entropy(p.prior);
  auto rows = fill_posterior_rows(ka.value(), table.value(), p.n_classes, p.alpha, p.prior, h0);
  auto array = float64_matrix(std::move(rows), ka.value().size(), posterior_row_width(p.n_classes), "pcf output array");
  if (!array.ok()) return std::move(array).error();
  return array.value().release();
}

Result<PyObject*> posterior_oof_apply_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto slots = match<7>("pcf_posterior_oof_apply",
                        {"keys_fit", "y_fit", "fold_ids", "keys_apply", "n_classes", "alpha", "global_prior"}, args,
                        nargs, kwnames);
  if (!slots.ok()) return std::move(slots).error();
  const auto& s = slots.value();
  auto keys_fit = take_array(s[0], "keys_fit", 1, NPY_LONGLONG);
  if (!keys_fit.ok()) return std::move(keys_fit).error();
  auto y_fit = take_array(s[1], "y_fit", 1, NPY_LONGLONG);
  if (!y_fit.ok()) return std::move(y_fit).error();
  auto fold_ids = take_array(s[2], "fold_ids", 1, NPY_LONGLONG);
  if (!fold_ids.ok()) return std::move(fold_ids).error();
  auto keys_apply = take_array(s[3], "keys_apply", 1, NPY_LONGLONG);
  if (!keys_apply.ok()) return std::move(keys_apply).error();
  auto in = take_posterior_inputs(s[4], s[5], s[6]);
  if (!in.ok()) return std::move(in).error();

  QV_TRY(check_posterior_inputs(in.value()));
  auto kf = read_block(keys_fit.value().p);
  if (!kf.ok()) return std::move(kf).error();
  auto yf = read_block(y_fit.value().p);
  if (!yf.ok()) return std::move(yf).error();
  auto fo = read_block(fold_ids.value().p);
  if (!fo.ok()) return std::move(fo).error();
  auto ka = read_block(keys_apply.value().p);
  if (!ka.ok()) return std::move(ka).error();
  const std::size_t n_fit = kf.value().size();
  if (yf.value().size() != n_fit || fo.value().size() != n_fit)
    return Error::value("keys_fit, y_fit, and fold_ids must have the same length");

  const auto& p = in.value();
  const double h0 = prior_entropy(p.prior);
  auto table = count_labels_by_key(kf.value(), yf.value(), p.n_classes);
  if (!table.ok()) return std::move(table).error();
  auto apply_rows = fill_posterior_rows(ka.value(), table.value(), p.n_classes, p.alpha, p.prior, h0);
  auto oof_rows =
      fill_oof_posterior_rows(kf.value(), yf.value(), fo.value(), table.value(), p.n_classes, p.alpha, p.prior, h0);
  const std::size_t width = posterior_row_width(p.n_classes);
  auto oof = float64_matrix(std::move(oof_rows), n_fit, width, "pcf oof output array");
  if (!oof.ok()) return std::move(oof).error();
  auto app = float64_matrix(std::move(apply_rows), ka.value().size(), width, "pcf apply output array");
  if (!app.ok()) return std::move(app).error();
  PyObject* tuple = PyTuple_New(2);
  if (tuple == nullptr) {
    PyErr_Clear();
    fail("could not create the result tuple");
  }
  PyTuple_SET_ITEM(tuple, 0, oof.value().release());
  PyTuple_SET_ITEM(tuple, 1, app.value().release());
  return tuple;
}

}  // namespace

PyObject* pcf_hash_keys(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] { return hash_keys_body(args, nargs, kwnames); });
}
PyObject* pcf_posterior_apply(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] { return posterior_apply_body(args, nargs, kwnames); });
}
PyObject* pcf_posterior_oof_apply(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] { return posterior_oof_apply_body(args, nargs, kwnames); });
}

}  // namespace quorvel::python
