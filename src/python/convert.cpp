/*
 * Converts Python objects to C++ integers, doubles, flags, strings, vectors and matrix rows,
 * returning a PyErr for objects that do not fit. The integer converters share ranged_int, and the
 * list converters hand a scalar converter to to_list, so an item obeys the same rules as a lone
 * argument. After a failed interpreter call the pending error is either cleared or passed on
 * through fetch_error, since a leftover one could be mistaken for the failure of a later call.
 */
#include "python/convert.h"

#include <limits>
#include <type_traits>
#include <utility>

#include "python/numpy_util.h"

namespace quorvel::python {

namespace {

constexpr std::size_t kMaxReserve = 1 << 16;  // a huge length hint must not allocate up front

// The integer as the message shows it: in decimal, or in hexadecimal when it has more digits than
// the interpreter converts to decimal.
std::string int_text(PyObject* v) {
  PyRef text = PyRef::steal(PyObject_Str(v));
  if (!text) {
    PyErr_Clear();
    text = PyRef::steal(PyNumber_ToBase(v, 16));
  }
  const char* s = text && PyUnicode_Check(text.get()) ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (s == nullptr) {
    PyErr_Clear();
    return "an integer out of range";
  }
  return s;
}

// An int, or any object with __index__, as a T: outside T's range an OverflowError naming the
// range and the value (the argument-name rule adds the parameter's name).
template <class T>
PyResult<T> ranged_int(PyObject* obj) {
  // Declared outside the branch because obj may point to the object it owns until the function
  // returns.
  PyRef index;
  if (!PyLong_Check(obj)) {
    index = PyRef::steal(PyNumber_Index(obj));
    if (!index) return fetch_error();
    obj = index.get();
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
  // -1 is also a valid value, so it means failure only when an error is pending.
  if (v == -1 && overflow == 0 && PyErr_Occurred()) return fetch_error();
  if (overflow == 0 && std::in_range<T>(v)) return static_cast<T>(v);
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    if (overflow > 0) {
      // Above the signed range: still a u64 up to 2^64 - 1.
      const unsigned long long u = PyLong_AsUnsignedLongLong(obj);
      // The largest value is both a valid result and the failure mark: 2^64 - 1 comes back without
      // an error and is accepted, while 2^64 sets one and goes on to the range message.
      if (u != static_cast<unsigned long long>(-1) || !PyErr_Occurred()) return static_cast<std::uint64_t>(u);
      PyErr_Clear();
    }
  }
  return PyErr::integer_range("must be an integer in [" + std::to_string(std::numeric_limits<T>::min()) + ", " +
                              std::to_string(std::numeric_limits<T>::max()) + "], found " + int_text(obj));
}

// Goes by the module and name of the type, so NumPy's own type object is not needed; the name is
// bool_ or bool depending on the NumPy release.
bool is_numpy_bool(PyObject* obj) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  PyRef module = PyRef::steal(PyObject_GetAttrString(type, "__module__"));
  PyRef name = PyRef::steal(PyObject_GetAttrString(type, "__name__"));
  if (!module || !name) {
    PyErr_Clear();
    return false;
  }
  auto eq = [](PyObject* s, const char* text) { return PyUnicode_Check(s) && PyUnicode_CompareWithASCIIString(s, text) == 0; };
  return eq(module.get(), "numpy") && (eq(name.get(), "bool_") || eq(name.get(), "bool"));
}

// Reads any sequence except str by iterating it.
template <class T, class Item>
PyResult<std::vector<T>> to_list(PyObject* obj, Item item) {
  // A str is itself a sequence, of one-character strings, so it has to be refused before the
  // sequence test.
  if (PyUnicode_Check(obj)) return PyErr::type_error("Can't extract `str` to `Vec`");
  if (!PySequence_Check(obj)) return not_instance(obj, "Sequence");
  std::vector<T> out;
  const Py_ssize_t hint = PySequence_Size(obj);
  // The length is only a hint: an object that fails to give one is still read, and one of 10
  // million items reserves 65536 places and grows from there.
  if (hint < 0)
    PyErr_Clear();
  else
    out.reserve(std::min<std::size_t>(static_cast<std::size_t>(hint), kMaxReserve));
  PyRef it = PyRef::steal(PyObject_GetIter(obj));
  if (!it) return fetch_error();
  while (PyRef x = PyRef::steal(PyIter_Next(it.get()))) {
    auto v = item(x.get());
    // Each earlier step pushed one item, so out.size() is the index of the failing one: reading
    // [1, 2, 300] as 8-bit unsigned values reports index 2.
    if (!v.ok()) return std::move(v).error().with_item_index(out.size());
    out.push_back(std::move(v).value());
  }
  // PyIter_Next returns null both at the end and on an exception; the pending error tells them
  // apart.
  if (PyErr_Occurred()) return fetch_error();
  return out;
}

}  // namespace

std::string type_qualname(PyObject* obj) {
  PyRef q = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__"));
  const char* s = q && PyUnicode_Check(q.get()) ? PyUnicode_AsUTF8(q.get()) : nullptr;
  if (s == nullptr) {
    PyErr_Clear();
    return Py_TYPE(obj)->tp_name;
  }
  return s;
}

PyErr not_instance(PyObject* obj, std::string_view expected) {
  std::string msg = "'";
  if (obj == Py_None) {
    msg += "None' is not";
  } else {
    msg += type_qualname(obj);
    msg += "' object is not";
  }
  msg += " an instance of '";
  msg += expected;
  msg += "'";
  return PyErr::type_error(std::move(msg));
}

PyResult<std::uint64_t> to_u64(PyObject* obj) { return ranged_int<std::uint64_t>(obj); }
PyResult<std::int64_t> to_i64(PyObject* obj) { return ranged_int<std::int64_t>(obj); }
PyResult<std::uint32_t> to_u32(PyObject* obj) { return ranged_int<std::uint32_t>(obj); }
PyResult<std::uint8_t> to_u8(PyObject* obj) { return ranged_int<std::uint8_t>(obj); }
PyResult<std::int8_t> to_i8(PyObject* obj) { return ranged_int<std::int8_t>(obj); }

PyResult<double> to_f64(PyObject* obj) {
  if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
  const double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) return fetch_error();
  return v;
}

// Ints are refused, even 0 and 1, as are other objects that merely have a truth value.
PyResult<bool> to_flag(PyObject* obj) {
  if (PyBool_Check(obj)) return obj == Py_True;
  if (is_numpy_bool(obj)) {
    // The slot is called directly because PyObject_IsTrue would judge an object without it by its
    // length, or count it as true.
    PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
    if (nb == nullptr || nb->nb_bool == nullptr)
      return PyErr::type_error("object of type '" + type_qualname(obj) + "' does not define a '__bool__' conversion");
    const int v = nb->nb_bool(obj);
    if (v < 0) return fetch_error();
    return v != 0;
  }
  return not_instance(obj, "bool");
}

PyResult<std::string> to_string(PyObject* obj) {
  if (!PyUnicode_Check(obj)) return not_instance(obj, "str");
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(obj, &len);
  if (s == nullptr) return fetch_error();
  return std::string(s, static_cast<std::size_t>(len));
}

PyResult<std::vector<std::uint64_t>> to_u64_list(PyObject* obj) { return to_list<std::uint64_t>(obj, to_u64); }
PyResult<std::vector<std::uint32_t>> to_u32_list(PyObject* obj) { return to_list<std::uint32_t>(obj, to_u32); }
PyResult<std::vector<std::uint8_t>> to_u8_list(PyObject* obj) { return to_list<std::uint8_t>(obj, to_u8); }
PyResult<std::vector<std::int8_t>> to_i8_list(PyObject* obj) { return to_list<std::int8_t>(obj, to_i8); }
PyResult<std::vector<double>> to_f64_list(PyObject* obj) { return to_list<double>(obj, to_f64); }
PyResult<std::vector<bool>> to_flag_list(PyObject* obj) { return to_list<bool>(obj, to_flag); }

MatrixRows matrix_rows(PyArrayObject* a) {
  MatrixRows m;
  // The view borrows the array's memory, so the array must outlive it. The array must already be
  // two-dimensional and hold doubles, as the cast and the two dimensions assume. One with gaps,
  // such as every second column of a wider array, is copied instead.
  if (PyArray_IS_C_CONTIGUOUS(a) && PyArray_ISALIGNED(a)) {
    m.view = static_cast<const double*>(PyArray_DATA(a));
    m.rows = static_cast<std::size_t>(PyArray_DIM(a, 0));
    m.cols = static_cast<std::size_t>(PyArray_DIM(a, 1));
    return m;
  }
  RowMajor c = copy_matrix(a);
  m.copy = std::move(c.data);
  m.rows = c.rows;
  m.cols = c.cols;
  return m;
}

}  // namespace quorvel::python
