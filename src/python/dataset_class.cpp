// QuorvelDataset: a training matrix binned once for many fit_binned calls, with its read-only
// properties.
#include <algorithm>
#include <array>
#include <string>

#include "python/args.h"
#include "python/convert.h"
#include "python/entry.h"
#include "python/numpy_util.h"
#include "python/py_values.h"
#include "python/types.h"
#include "tree/binning.h"
#include "tree/saved_edge_binning.h"

namespace quorvel::python {

namespace {

constexpr std::array<std::string_view, 8> kDatasetNames{"x",      "y",      "cat_features", "num_bins",
                                                        "max_cat_bins", "eval_x", "eval_y", "split_pessimism"};
constexpr Params<8> kDatasetNew{"QuorvelDataset.__new__()", kDatasetNames, 2};

// Bins the training matrix on the process-wide pool while the calling thread keeps the
// interpreter lock (the workers touch no Python object).
void bin_dataset(DatasetRecord& d, double split_pessimism) {
  const std::uint64_t bins = effective_bin_count(d.num_bins, d.n_rows);
  d.binned = build_binned_data(d.raw.data(), d.n_rows, d.n_features_raw, bins, d.cat_features, d.max_cat_bins);
  d.binned.split_pessimism = split_pessimism;
}

PyResult<PyRef> dataset_new_body(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  QV_PY_LET(auto a, match(kDatasetNew, args, kwargs));
  DatasetRecord d;
  QV_PY_LET(std::vector<bool> cat_features, defaulted_arg("cat_features", a[2], to_flag_list, std::vector<bool>{}));
  QV_PY_LET(d.num_bins, defaulted_arg("num_bins", a[3], to_u64, std::uint64_t{256}));
  QV_PY_LET(d.max_cat_bins, defaulted_arg("max_cat_bins", a[4], to_u64, std::uint64_t{0}));
  PyObject* eval_x = absent(a[5]) ? nullptr : a[5];
  PyObject* eval_y = absent(a[6]) ? nullptr : a[6];
  QV_PY_LET(const double pessimism_arg, defaulted_arg("split_pessimism", a[7], to_f64, 0.0));
  const double split_pessimism = pessimism_arg > 0.0 ? pessimism_arg : 0.0;  // NaN and -0.0 become 0.0

  QV_PY_LET(auto* xa, as_f64_array(a[0], 2));
  QV_PY_LET(auto* ya, as_f64_array(a[1], 1));
  d.n_rows = static_cast<std::uint64_t>(PyArray_DIM(xa, 0));
  d.n_features_raw = static_cast<std::uint64_t>(PyArray_DIM(xa, 1));
  d.labels = copy_vector(ya);
  if (d.labels.size() != d.n_rows)
    return Error::value("y length (" + std::to_string(d.labels.size()) + ") must equal X rows (" +
                        std::to_string(d.n_rows) + ")");
  if (!cat_features.empty() && cat_features.size() != d.n_features_raw)
    return Error::value("cat_features length (" + std::to_string(cat_features.size()) + ") must equal X width (" +
                        std::to_string(d.n_features_raw) + ")");
  if (cat_features.empty()) cat_features.assign(d.n_features_raw, false);
  d.cat_features = std::move(cat_features);
  d.raw = copy_matrix(xa).data;
  bin_dataset(d, split_pessimism);

  // The evaluation set is checked after the training matrix is binned.
  if (eval_x == nullptr && eval_y == nullptr) return new_dataset_object(type, std::move(d));
  if (eval_x == nullptr || eval_y == nullptr) return Error::value("eval_x and eval_y must be provided together");
  QV_PY_LET(auto* exa, as_f64_array(eval_x, 2));
  QV_PY_LET(auto* eya, as_f64_array(eval_y, 1));
  if (static_cast<std::uint64_t>(PyArray_DIM(exa, 1)) != d.n_features_raw)
    return Error::value("eval_x width (" + std::to_string(PyArray_DIM(exa, 1)) + ") must equal X width (" +
                        std::to_string(d.n_features_raw) + ")");
  if (PyArray_DIM(eya, 0) != PyArray_DIM(exa, 0))
    return Error::value("eval_y length (" + std::to_string(PyArray_DIM(eya, 0)) + ") must equal eval_x rows (" +
                        std::to_string(PyArray_DIM(exa, 0)) + ")");
  EvalSet eval;
  RowMajor ex = copy_matrix(exa);
  eval.n_rows = ex.rows;
  eval.raw = std::move(ex.data);
  eval.labels = copy_vector(eya);
  eval.codes = bin_matrix_columns(eval.raw.data(), eval.n_rows, d.n_features_raw, d.binned);
  eval.cll_codes = bin_cll_codes(eval.raw.data(), eval.n_rows, d.n_features_raw, d.cat_features, d.binned);
  d.eval = std::move(eval);
  return new_dataset_object(type, std::move(d));
}

PyObject* dataset_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] { return dataset_new_body(type, args, kwargs); });
}

void dataset_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<DatasetObject*>(self);
  PyTypeObject* type = Py_TYPE(self);
  obj->data.~DatasetRecord();
  obj->borrow.~BorrowFlag();
  type->tp_free(self);
  Py_DECREF(type);
}

template <class F>
PyObject* property(PyObject* self, F f) {
  return guarded([&]() -> PyResult<PyRef> {
    QV_PY_LET(auto d, borrow_dataset(self));
    return f(static_cast<const DatasetRecord&>(d.object->data));
  });
}

PyObject* get_n_rows(PyObject* self, void*) {
  return property(self, [](const DatasetRecord& d) { return py_int(d.n_rows); });
}
PyObject* get_n_features(PyObject* self, void*) {
  return property(self, [](const DatasetRecord& d) { return py_int(d.binned.n_features); });
}
PyObject* get_n_features_raw(PyObject* self, void*) {
  return property(self, [](const DatasetRecord& d) { return py_int(d.n_features_raw); });
}
PyObject* get_has_eval(PyObject* self, void*) {
  return property(self, [](const DatasetRecord& d) -> PyResult<PyRef> {
    return PyRef::borrow(d.eval ? Py_True : Py_False);
  });
}

PyGetSetDef kDatasetProperties[] = {
    {"n_rows", get_n_rows, nullptr, nullptr, nullptr},
    {"n_features", get_n_features, nullptr, nullptr, nullptr},
    {"n_features_raw", get_n_features_raw, nullptr, nullptr, nullptr},
    {"has_eval", get_has_eval, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kDatasetDoc =
    "QuorvelDataset(x, y, cat_features=..., num_bins=256, max_cat_bins=0, eval_x=None, eval_y=None, "
    "split_pessimism=0.0)\n--\n\n"
    "A reusable pre-binned training matrix, with an optional evaluation set binned with the same\n"
    "edges. It is binned once and can then train many model configurations through\n"
    "QuorvelModel.fit_binned() without binning again.";

}  // namespace

PyTypeObject* create_dataset_type() {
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
