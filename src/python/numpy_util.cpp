/*
 * Moves numeric data between NumPy arrays and C++ vectors. Incoming objects are checked for
 * dimensions and dtype by one shared routine, then either held by reference and read in place, or
 * copied element by element so that their memory layout no longer matters. Outgoing vectors are
 * moved to the heap and wrapped without a copy, with a capsule as the array's base that deletes
 * the vector when the array goes. Both directions need NumPy's function table, which ensure_numpy
 * loads before the first array call. The macro has to come before the includes: it makes this the
 * one translation unit that defines the table, which the rest of the extension only declares.
 */
#define QUORVEL_NUMPY_API_OWNER
#include "python/numpy_util.h"

#include <cstring>
#include <string>

#include "python/convert.h"

namespace quorvel::python {

// The static local runs its initialiser on the first call only, and later calls just test the
// stored flag. A failed load is remembered as well: it is not tried again, and every later call
// ends in the same failure.
void ensure_numpy() {
  static const bool loaded = [] {
    // The underscore function is called directly because the usual import_array() macro contains a
    // return statement of its own, which does not suit a lambda that returns bool. It gives a
    // negative value with a Python exception set when NumPy cannot be imported or does not fit the
    // headers used for the build.
    if (_import_array() < 0) {
      // The import's own exception is dropped here, because the failure is reported by fail()
      // below, for this call and for later ones that find the stored flag false.
      PyErr_Clear();
      return false;
    }
    return true;
  }();
  // The test stands outside the initialiser so that it runs on each call, not only on the one that
  // tried to load the table.
  if (!loaded) fail("Failed to access NumPy array API capsule");
}

namespace {

// The dtype as NumPy prints it: "float64", "int64", "bool", "object", ">f8" for a big-endian float.
std::string dtype_text(PyArray_Descr* descr) {
  // Used only for building error messages, so a failure here must not hide the error being
  // reported: a null result from str() leads to the fallback text.
  PyRef text = PyRef::steal(PyObject_Str(reinterpret_cast<PyObject*>(descr)));
  // The UTF-8 pointer belongs to the string object held by `text` and is valid only while that
  // object lives. The final return copies the characters into a std::string before `text` is
  // released.
  const char* s = text && PyUnicode_Check(text.get()) ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (s == nullptr) {
    // Clears whatever str() or the UTF-8 conversion raised, since the caller is about to report a
    // type error of its own. The fallback then reads, for instance, "a 2-D another ndarray".
    PyErr_Clear();
    return "another";
  }
  return s;
}

// "a 2-D float64 ndarray": the shape and dtype a message names.
std::string array_text(int ndim, PyArray_Descr* descr, const std::string& type_name) {
  // The type name is a parameter because the expected side says "ndarray", while the received side
  // names the object's actual class, which can be a subclass of ndarray.
  return "a " + std::to_string(ndim) + "-D " + dtype_text(descr) + " " + type_name;
}

// The one check behind as_f64_array and as_i64_array. It does not convert: an int64 matrix given
// where float64 is wanted is an error, not a cast. The pointer returned is the caller's own object
// without a new reference, so it is valid only while someone else holds the array; HeldArray::hold
// adds that reference. Strides, alignment and contiguity are not examined here and are left to the
// readers.
PyResult<PyArrayObject*> as_typed_array(PyObject* obj, int ndim, int type_num) {
  // PyArray_Check and the calls after it go through the function table, so the table has to be
  // loaded before the first of them.
  ensure_numpy();
  if (!PyArray_Check(obj)) return not_instance(obj, "ndarray");
  auto* a = reinterpret_cast<PyArrayObject*>(obj);
  // This returns a new reference, which has to be released on both ways out: at once when the
  // array matches, and after the message has been built when it does not.
  PyArray_Descr* want = PyArray_DescrFromType(type_num);
  if (want == nullptr) return fetch_error();
  // Equivalence is tested instead of equal type numbers because one layout can have two numbers:
  // where long and long long are both 8 bytes, an int64 array may carry NPY_LONG and still match
  // NPY_LONGLONG. Byte order counts, so a big-endian float64 array is not equivalent to the native
  // one and is refused.
  const bool same = PyArray_NDIM(a) == ndim && PyArray_EquivTypes(PyArray_DESCR(a), want);
  if (same) {
    Py_DECREF(want);
    return a;
  }
  // An array of another dtype or shape: name both, so that the caller knows what to convert.
  std::string msg = "expected " + array_text(ndim, want, "ndarray") + ", got " +
                    array_text(PyArray_NDIM(a), PyArray_DESCR(a), type_qualname(obj));
  // Released only now because array_text above still reads the expected dtype from it.
  Py_DECREF(want);
  return PyErr::type_error(std::move(msg));
}

// Runs when the capsule's last reference goes, normally as the array built on it is destroyed. The
// capsule stores an untyped pointer, so its name serves as the type tag: "quorvel.f64_buffer"
// means a vector of double, and any other name is taken for a vector of int64. Deleting through
// the wrong vector type is undefined behaviour, so a third element type needs a name and a branch
// of its own here.
void free_vector_capsule(PyObject* capsule) {
  const char* name = PyCapsule_GetName(capsule);
  // PyCapsule_GetPointer hands out the pointer only when the name matches the capsule's, so the
  // capsule's own name is passed back to it.
  void* p = PyCapsule_GetPointer(capsule, name);
  if (std::strcmp(name, "quorvel.f64_buffer") == 0)
    delete static_cast<std::vector<double>*>(p);
  else
    delete static_cast<std::vector<std::int64_t>*>(p);
}

// Wraps the vector's storage as an array of `ndim` dimensions; the array's base is a capsule
// owning the vector.
template <class T>
PyResult<PyRef> wrap_buffer(std::vector<T>&& buf, int type_num, int ndim, npy_intp* dims, npy_intp* strides,
                            const char* capsule_name) {
  // Comes before the vector is moved to the heap, so that a failed load is reported while the
  // buffer still belongs to the caller.
  ensure_numpy();
  // Moving a vector keeps its storage, so the elements are not copied, however large the buffer
  // is. The vector object itself must be on the heap because it has to outlive this call and is
  // deleted later by free_vector_capsule.
  auto* owned = new std::vector<T>(std::move(buf));
  // NumPy allocates memory of its own for a null data pointer, and the array must own what it
  // points at: an empty buffer still gets storage for one element.
  if (owned->capacity() == 0) owned->reserve(1);
  // From here on the capsule owns the vector, and an early return frees both by dropping the
  // capsule reference. capsule_name must be a string with static lifetime, because the capsule
  // keeps only the pointer to it.
  PyRef capsule = PyRef::steal(PyCapsule_New(owned, capsule_name, free_vector_capsule));
  if (!capsule) {
    // Without a capsule no destructor will run, so this is the one path on which the vector has to
    // be deleted by hand.
    delete owned;
    PyErr_Clear();
    fail("Failed to create slice container");
  }
  // The new reference is handed to PyArray_NewFromDescr, which takes it over whether or not it
  // succeeds, so there is no Py_DECREF for it in this function.
  PyArray_Descr* descr = PyArray_DescrFromType(type_num);
  if (descr == nullptr) {
    PyErr_Clear();
    fail("Failed to create the array descriptor");
  }
  // Read after the reserve for empty buffers above, which may have given the vector its first
  // storage; a pointer taken earlier would be null in that case.
  T* data = owned->data();
  // Since a data pointer is passed in, NumPy uses that memory without owning it, and the flags ask
  // only for a writable array. The dims and strides are copied into the new array, so callers may
  // pass pointers to their local variables.
  PyRef array = PyRef::steal(PyArray_NewFromDescr(&PyArray_Type, descr, ndim, dims, strides, data,
                                                  NPY_ARRAY_WRITEABLE, nullptr));
  // The capsule is still held by its PyRef on this path, so returning the error also frees the
  // vector.
  if (!array) return fetch_error();
  // PyArray_SetBaseObject takes over the capsule reference even when it fails, so it is released
  // from the PyRef beforehand; keeping it there would drop the reference twice. Once this is done,
  // the array keeps the capsule alive and the capsule keeps the data alive.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()) < 0)
    return fetch_error();
  return array;
}

}  // namespace

// Accepts native-order float64 only: float32 and integer arrays are refused with a message that
// names both dtypes.
PyResult<PyArrayObject*> as_f64_array(PyObject* obj, int ndim) { return as_typed_array(obj, ndim, NPY_DOUBLE); }
// NPY_LONGLONG is 64 bits wide on the usual platforms, whereas NPY_LONG is 32 bits on some of
// them. Arrays numbered NPY_LONG pass as well wherever the two have the same layout, because
// as_typed_array tests for equivalence.
PyResult<PyArrayObject*> as_i64_array(PyObject* obj, int ndim) { return as_typed_array(obj, ndim, NPY_LONGLONG); }

// Keeps "not given" apart from "given but empty": an absent argument yields an optional without a
// value, while an array of length 0 yields one that holds an empty vector. Length and contents are
// not checked here, so NaN or negative entries reach the caller as they are.
PyResult<std::optional<std::vector<double>>> optional_score_vector(std::string_view subject, PyObject* obj) {
  // Tested first, since None is no array and would otherwise be turned into the error below.
  if (absent(obj)) return std::optional<std::vector<double>>{};
  auto a = as_f64_array(obj, 1);
  // The detailed error from as_f64_array is replaced, so a list, an int64 array and a 2-D float64
  // array all give the same text, with only the subject changing.
  if (!a.ok()) return Error::value(std::string(subject) + " must be a 1-D float64 numpy array");
  // The values are copied, so later changes to the caller's array do not reach the vector, and the
  // array need not be held after this call.
  return std::optional<std::vector<double>>(copy_vector(a.value()));
}

// Checks the array, then adds a strong reference, so that the pointer stays valid for as long as
// the HeldArray lives. A strided view passes this step; int64_block refuses it later, when the
// values are to be read in place.
PyResult<HeldArray> take_i64_vector(PyObject* obj) {
  QV_PY_LET(auto* a, as_i64_array(obj, 1));
  return HeldArray::hold(a);
}

// The 2-D float64 counterpart. Column-major and strided matrices pass, and they stay usable
// because copy_matrix follows the strides.
PyResult<HeldArray> take_f64_matrix(PyObject* obj) {
  QV_PY_LET(auto* a, as_f64_array(obj, 2));
  return HeldArray::hold(a);
}

// Gives the caller a matrix of its own in which element (r, c) is at data[r * cols + c]. The dtype
// is not tested again: the argument must have passed as_f64_array, because 8 bytes are read per
// element. Plain C-order arrays are copied in one block, other layouts element by element.
RowMajor copy_matrix(PyArrayObject* a) {
  // The code below reads dimension 1, which a 1-D array does not have, so the number of dimensions
  // is verified even though callers are expected to have done it.
  check(PyArray_NDIM(a) == 2, "copy_matrix on an array that is not 2-D");
  RowMajor m;
  m.rows = static_cast<std::size_t>(PyArray_DIM(a, 0));
  m.cols = static_cast<std::size_t>(PyArray_DIM(a, 1));
  // Sets the size before either copy, since both write into existing elements. A matrix with no
  // rows or no columns gives an empty vector and keeps its rows and cols.
  m.data.resize(m.rows * m.cols);
  const char* base = static_cast<const char*>(PyArray_DATA(a));
  // In this case the array's bytes already lie in the order of the result, row after row without
  // gaps. A transposed matrix or one with skipped columns fails the test and goes to the loop
  // below.
  if (PyArray_IS_C_CONTIGUOUS(a) && PyArray_ISALIGNED(a)) {
    // An empty vector may return a null data pointer, which memcpy must not be given even for a
    // length of 0.
    if (!m.data.empty()) std::memcpy(m.data.data(), base, m.data.size() * sizeof(double));
    return m;
  }
  // Strides are in bytes and may be negative, as in a view with reversed rows, where the data
  // pointer stands at the first logical row and later rows lie at lower addresses. That is why the
  // indices are converted to the signed npy_intp before the multiplication.
  const npy_intp rs = PyArray_STRIDE(a, 0), cs = PyArray_STRIDE(a, 1);
  // For example, a column-major matrix of 3 rows and 2 columns has a row stride of 8 and a column
  // stride of 24. Element (2, 1) is read at byte 2 * 8 + 1 * 24 = 40 and written to data[2 * 2 +
  // 1], that is data[5]. The copy uses memcpy and not a double pointer because an element may lie
  // at an address that is not aligned for double.
  for (std::size_t r = 0; r < m.rows; ++r)
    for (std::size_t c = 0; c < m.cols; ++c)
      std::memcpy(&m.data[r * m.cols + c], base + static_cast<npy_intp>(r) * rs + static_cast<npy_intp>(c) * cs,
                  sizeof(double));
  return m;
}

// The 1-D version, which follows the stride for every array and has no block copy. As in
// copy_matrix, the dtype must have been checked by the caller.
std::vector<double> copy_vector(PyArrayObject* a) {
  // array_len and the stride below look at dimension 0 only, so a 2-D array would otherwise be cut
  // down to its first column without any error.
  check(PyArray_NDIM(a) == 1, "copy_vector on an array that is not 1-D");
  const std::size_t n = array_len(a);
  std::vector<double> v(n);
  const char* base = static_cast<const char*>(PyArray_DATA(a));
  // A stride in bytes, possibly negative. For a view of every second element of a length-5 array
  // taken backwards it is -16: the base stands at element 4, and i = 2 reads 32 bytes before it,
  // which is element 0.
  const npy_intp s = PyArray_STRIDE(a, 0);
  // With n = 0 the loop does not run, so the base pointer of an empty array is not read. memcpy
  // copes with elements that are not aligned.
  for (std::size_t i = 0; i < n; ++i) std::memcpy(&v[i], base + static_cast<npy_intp>(i) * s, sizeof(double));
  return v;
}

// Gives access to the keys and labels without a copy, which is why the layout has to be exact
// here, unlike in copy_vector. The dtype and the single dimension must have been checked already,
// as take_i64_vector does.
PyResult<std::span<const std::int64_t>> int64_block(PyArrayObject* a) {
  const std::size_t n = array_len(a);
  // Comes before the layout test so that an empty array is accepted whatever its flags say, and
  // its data pointer is not used.
  if (n == 0) return std::span<const std::int64_t>{};
  // The span is read through an int64 pointer with consecutive elements, so a gap between elements
  // would give wrong values and a misaligned address would be undefined behaviour. A view such as
  // keys[::2] with two or more elements is refused here, and the caller has to copy it first. For
  // 1-D arrays the C and Fortran flags agree.
  if (!PyArray_ISALIGNED(a) || !(PyArray_IS_C_CONTIGUOUS(a) || PyArray_IS_F_CONTIGUOUS(a)))
    return PyErr::type_error("The given array is not contiguous or is misaligned.");
  return std::span<const std::int64_t>(static_cast<const std::int64_t*>(PyArray_DATA(a)), n);
}

// Takes the vector over, so the caller's vector must not be relied on for its contents after the
// call.
PyResult<PyRef> f64_array_1d(std::vector<double>&& buf) {
  // The length is read first, because wrap_buffer moves the elements out of buf.
  npy_intp dims[1] = {static_cast<npy_intp>(buf.size())};
  npy_intp strides[1] = {sizeof(double)};
  // The capsule name must fit the element type: free_vector_capsule compares it to decide which
  // kind of vector to delete.
  return wrap_buffer(std::move(buf), NPY_DOUBLE, 1, dims, strides, "quorvel.f64_buffer");
}

// The int64 counterpart of f64_array_1d. The result's dtype equals np.int64 in comparisons, also
// on platforms where NumPy's own int64 carries the number of long.
PyResult<PyRef> i64_array_1d(std::vector<std::int64_t>&& buf) {
  npy_intp dims[1] = {static_cast<npy_intp>(buf.size())};
  npy_intp strides[1] = {sizeof(std::int64_t)};
  // This name differs from the one tested in free_vector_capsule and so leads to its int64 branch.
  // Passing the f64 name here would delete the vector as the wrong type.
  return wrap_buffer(std::move(buf), NPY_LONGLONG, 1, dims, strides, "quorvel.i64_buffer");
}

// The vector must already be in row order; only its size can be verified. The label goes to the
// front of each error message, so that the message tells which result had the wrong shape.
PyResult<PyRef> f64_array_2d(std::vector<double>&& buf, std::size_t rows, std::size_t cols, std::string_view label) {
  std::size_t count = 0;
  // Two limits are checked: the product itself must fit in size_t, and its size in bytes must fit
  // in a signed 64-bit offset, since NumPy computes with signed sizes. Without the first test a
  // wrapped product could happen to equal the buffer's size and pass the comparison below.
  if (__builtin_mul_overflow(rows, cols, &count) || count > static_cast<std::size_t>(PTRDIFF_MAX / sizeof(double)))
    return Error::runtime(std::string(label) + ": element count overflows");
  // A shorter buffer would let Python read past its end, and a longer one points to a wrong shape,
  // so both are errors. With 5 values for shape (2, 3), the message ends in ": buffer too short
  // for shape (2, 3)".
  if (buf.size() != count)
    return Error::runtime(std::string(label) + (buf.size() < count ? ": buffer too short" : ": buffer too long") +
                          " for shape (" + std::to_string(rows) + ", " + std::to_string(cols) + ")");
  npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
  // Row by row without gaps: for shape (4, 3) the strides are 24 and 8, so element (2, 1) is at
  // byte 2 * 24 + 8 = 56, which is buffer index 7. With rows at 0 the count check above sets no
  // bound on cols, as the product is 0 for each value of it; zero strides avoid computing cols * 8
  // then, and no element is addressed in any case.
  npy_intp strides[2] = {rows == 0 ? 0 : static_cast<npy_intp>(cols * sizeof(double)),
                         rows == 0 ? 0 : static_cast<npy_intp>(sizeof(double))};
  return wrap_buffer(std::move(buf), NPY_DOUBLE, 2, dims, strides, "quorvel.f64_buffer");
}

}  // namespace quorvel::python
