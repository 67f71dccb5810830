// QuorvelDataset: a training matrix binned once for many fit_binned calls, with its read-only
// properties.
#include <array>
#include <string>

#include "model/run/dataset.h"
#include "python/args.h"
#include "python/convert.h"
#include "python/entry.h"
#include "python/numpy_util.h"
#include "python/py_values.h"
#include "python/types.h"

namespace quorvel::python {

namespace {

// The order is a contract: dataset_new_body reads the matched arguments by position, so a[2] is
// cat_features and a[7] is split_pessimism. Adding or moving a name means renumbering those
// indexes and updating the signature in kDatasetDoc.
constexpr std::array<std::string_view, 8> kDatasetNames{"x",      "y",      "cat_features", "num_bins",
                                                        "max_cat_bins", "eval_x", "eval_y", "split_pessimism"};
// The 2 counts the parameters a caller must give, x and y; the body converts a[0] and a[1] with no
// default.
constexpr Params<8> kDatasetNew{"QuorvelDataset.__new__()", kDatasetNames, 2};

// Converts the scalar options first, then x and y, and only then bins, so a bad num_bins is
// reported before a bad x and before a matrix is copied. An error returns early; the Python object
// is made only in the last statement, so none is left half built.
PyResult<PyRef> dataset_new_body(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  QV_PY_LET(auto a, match(kDatasetNew, args, kwargs));
  DatasetArgs d;
  // An explicit None does not give the default here: it goes to to_flag_list like any other value,
  // unlike eval_x and eval_y below, where None means not given.
  QV_PY_LET(d.cat_features, defaulted_arg("cat_features", a[2], to_flag_list, std::vector<bool>{}));
  QV_PY_LET(d.num_bins, defaulted_arg("num_bins", a[3], to_u64, std::uint64_t{256}));
  QV_PY_LET(d.max_cat_bins, defaulted_arg("max_cat_bins", a[4], to_u64, std::uint64_t{0}));
  PyObject* eval_x = absent(a[5]) ? nullptr : a[5];
  PyObject* eval_y = absent(a[6]) ? nullptr : a[6];
  QV_PY_LET(d.split_pessimism, defaulted_arg("split_pessimism", a[7], to_f64, 0.0));

  QV_PY_LET(auto* xa, arg("x", as_f64_array(a[0], 2)));
  QV_PY_LET(auto* ya, arg("y", as_f64_array(a[1], 1)));
  d.y = copy_vector(ya);
  // The dataset keeps its own copy: the caller may overwrite x once the constructor returns.
  RowMajor x = copy_matrix(xa);
  d.x = std::move(x.data);
  d.n_rows = x.rows;
  d.n_features = x.cols;
  // Binning runs on the process-wide pool while this thread keeps the interpreter lock; the
  // workers touch no Python object.
  QV_PY_LET(Dataset dataset, PyResult<Dataset>(dataset_build(std::move(d))));

  // The evaluation set is checked after the training matrix is binned.
  QV_PY_TRY(PyResult<void>(check_eval_pairing(eval_x != nullptr, eval_y != nullptr)));
  // The pairing check has passed, so a non-null eval_x implies a non-null eval_y and one test
  // covers both.
  if (eval_x != nullptr) {
    QV_PY_LET(auto* exa, arg("eval_x", as_f64_array(eval_x, 2)));
    QV_PY_LET(auto* eya, arg("eval_y", as_f64_array(eval_y, 1)));
    RowMajor ex = copy_matrix(exa);
    EvalMatrix em{std::move(ex.data), ex.rows, ex.cols};
    QV_PY_TRY(PyResult<void>(dataset_attach_eval(dataset, std::move(em), copy_vector(eya))));
  }
  return new_dataset_object(type, std::move(dataset));
}

PyObject* dataset_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] { return dataset_new_body(type, args, kwargs); });
}

// The interpreter knows nothing of the C++ members, so their destructors are called by hand before
// tp_free releases the raw memory; without them whatever the dataset owns would leak.
void dataset_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<DatasetObject*>(self);
  PyTypeObject* type = Py_TYPE(self);
  obj->data.~Dataset();
  obj->borrow.~BorrowFlag();
  type->tp_free(self);
  // Instances of a type made by PyType_FromSpec own a reference to it. It is dropped last, from
  // the saved pointer, because self is gone by then.
  Py_DECREF(type);
}

// Shared path of the getters: borrows the dataset for the length of the call and hands f a const
// view. A failed borrow returns its error before f runs.
template <class F>
PyObject* property(PyObject* self, F f) {
  return guarded([&]() -> PyResult<PyRef> {
    QV_PY_LET(auto d, borrow_dataset(self));
    return f(static_cast<const Dataset&>(d.object->data));
  });
}

PyObject* get_n_rows(PyObject* self, void*) {
  return property(self, [](const Dataset& d) { return py_int(dataset_n_rows(d)); });
}
PyObject* get_n_features(PyObject* self, void*) {
  return property(self, [](const Dataset& d) { return py_int(dataset_n_features(d)); });
}
PyObject* get_n_features_raw(PyObject* self, void*) {
  return property(self, [](const Dataset& d) { return py_int(dataset_n_features_raw(d)); });
}
PyObject* get_has_eval(PyObject* self, void*) {
  return property(self, [](const Dataset& d) -> PyResult<PyRef> {
    return PyRef::borrow(dataset_has_eval(d) ? Py_True : Py_False);
  });
}

PyGetSetDef kDatasetProperties[] = {
    {"n_rows", get_n_rows, nullptr, "The number of training rows (int).", nullptr},
    {"n_features", get_n_features, nullptr, "The number of columns of the binned matrix (int).", nullptr},
    {"n_features_raw", get_n_features_raw, nullptr, "The number of columns of x (int).", nullptr},
    {"has_eval", get_has_eval, nullptr, "Whether the dataset holds an evaluation set (bool).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The interpreter takes the text before "--" as the signature. Its defaults are written by hand
// and must match those in dataset_new_body.
constexpr const char* kDatasetDoc =
    "QuorvelDataset(x, y, cat_features=[], num_bins=256, max_cat_bins=0, eval_x=None, eval_y=None, "
    "split_pessimism=0.0)\n--\n\n"
    "A reusable pre-binned training matrix, with an optional evaluation set binned with the same\n"
    "edges. It is binned once and can then train many model configurations through\n"
    "QuorvelModel.fit_binned() without binning again; it never changes after construction.\n\n"
    "x: 2-D float64 array, rows x features (NaN = missing); y: 1-D float64 labels, one per row;\n"
    "cat_features: one bool per column (empty: no categorical column); num_bins, max_cat_bins: the\n"
    "binning, which a model must match to train on the dataset; eval_x, eval_y: an evaluation set\n"
    "(both or neither) of the same width; split_pessimism: kept with the bins but not read by\n"
    "fit_binned(), which takes the model's own split_pessimism.\n\n"
    "Raises TypeError when x, y, eval_x or eval_y is not a float64 ndarray of the right dimensions\n"
    "(2-D x and eval_x, 1-D y and eval_y: the message names the argument, the array expected and,\n"
    "for an array, the one given); OverflowError, naming the argument and its range, for a negative\n"
    "num_bins or max_cat_bins;\n"
    "ValueError when y, cat_features, eval_x or eval_y does not match x, or only one of eval_x and\n"
    "eval_y is given.";

}  // namespace

PyTypeObject* create_dataset_type() {
  // The slot list is read during PyType_FromSpec and may be local, but the type keeps pointing at
  // kDatasetProperties, which therefore needs static storage.
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(dataset_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(dataset_dealloc)},
      {Py_tp_doc, const_cast<char*>(kDatasetDoc)},
      {Py_tp_getset, kDatasetProperties},
      {0, nullptr},
  };
  PyType_Spec spec = {"builtins.QuorvelDataset", static_cast<int>(sizeof(DatasetObject)), 0, Py_TPFLAGS_DEFAULT,
                      slots};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

}  // namespace quorvel::python
