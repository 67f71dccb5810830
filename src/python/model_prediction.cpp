// QuorvelModel's prediction methods: argument checks in their fixed order (receiver and shared
// borrow, the non-array argument, x, init_score, the trained state), then the prediction on the
// process-wide pool without the interpreter lock.
#include <array>
#include <optional>
#include <string>

#include "platform/numeric.h"
#include "python/args.h"
#include "python/convert.h"
#include "python/entry.h"
#include "python/model_methods.h"
#include "python/numpy_util.h"
#include "python/py_values.h"
#include "python/types.h"

namespace quorvel::python {

namespace {

constexpr std::array<std::string_view, 2> kPredictNames{"x", "init_score"};
constexpr Params<2> kPredict{"QuorvelModel.predict()", kPredictNames, 1};
constexpr std::array<std::string_view, 3> kTruncatedNames{"x", "n_trees", "init_score"};
constexpr Params<3> kTruncated{"QuorvelModel.predict_truncated()", kTruncatedNames, 2};
constexpr std::array<std::string_view, 3> kCheckpointsNames{"x", "checkpoints", "init_score"};
constexpr Params<3> kCheckpoints{"QuorvelModel.predict_checkpoints()", kCheckpointsNames, 2};
constexpr std::array<std::string_view, 2> kMaskNames{"x", "mask"};
constexpr Params<2> kMask{"QuorvelModel.predict_with_tree_mask()", kMaskNames, 2};
constexpr std::array<std::string_view, 2> kPrunedNames{"x", "tau"};
constexpr Params<2> kPruned{"QuorvelModel.predict_pruned()", kPrunedNames, 2};
constexpr std::array<std::string_view, 1> kLeafNames{"x"};
constexpr Params<1> kLeafIndices{"QuorvelModel.leaf_indices()", kLeafNames, 1};

// init_score of a prediction method: a 1-D float64 array (ValueError "{method}: ..." else).
PyResult<std::optional<std::vector<double>>> prediction_init_score(PyObject* obj, std::string_view method) {
  if (absent(obj)) return std::optional<std::vector<double>>{};
  auto a = as_f64_array(obj, 1);
  if (!a.ok()) return Error::value(std::string(method) + ": init_score must be a 1-D float64 numpy array");
  return std::optional<std::vector<double>>(copy_vector(a.value()));
}

PyResult<void> check_init_length(const std::optional<std::vector<double>>& s, std::string_view method,
                                 const QuorvelModel& model, std::size_t rows) {
  if (!s) return {};
  std::uint64_t expected = rows;
  if (model.task == "multiclass") expected = saturating_mul(rows, std::max<std::uint64_t>(model.n_classes, 1));
  if (s->size() != expected)
    return Error::value(std::string(method) + ": init_score length (" + std::to_string(s->size()) +
                        ") must equal expected length (" + std::to_string(expected) + ")");
  return {};
}

PyResult<void> check_trained(const QuorvelModel& model) {
  if (!model.binned) return Error::runtime("Model not trained yet. Call fit() first.");
  return {};
}

PyResult<PyRef> predict_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  QV_PY_LET(auto a, match(kPredict, args, nargs, kwnames));
  QV_PY_LET(auto m, borrow_model(self));
  const QuorvelModel& model = m.object->model;
  QV_PY_LET(auto* xa, as_f64_array(a[0], 2));
  RowMajor x = copy_matrix(xa);
  QV_PY_LET(auto init, prediction_init_score(a[1], "predict"));
  QV_PY_TRY(check_init_length(init, "predict", model, x.rows));
  QV_PY_TRY(check_trained(model));
  return not_available("predict");  // ENGINE: augment, without_gil, rows in parallel, f64_array_1d
}

PyResult<PyRef> truncated_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  QV_PY_LET(auto a, match(kTruncated, args, nargs, kwnames));
  QV_PY_LET(auto m, borrow_model(self));
  const QuorvelModel& model = m.object->model;
  QV_PY_LET(const std::uint64_t n_trees, arg("n_trees", to_u64(a[1])));
  QV_PY_LET(auto* xa, as_f64_array(a[0], 2));
  RowMajor x = copy_matrix(xa);
  QV_PY_LET(auto init, prediction_init_score(a[2], "predict_truncated"));
  QV_PY_TRY(check_init_length(init, "predict_truncated", model, x.rows));
  QV_PY_TRY(check_trained(model));
  (void)n_trees;
  return not_available("predict_truncated");  // ENGINE
}

PyResult<PyRef> checkpoints_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  QV_PY_LET(auto a, match(kCheckpoints, args, nargs, kwnames));
  QV_PY_LET(auto m, borrow_model(self));
  const QuorvelModel& model = m.object->model;
  QV_PY_LET(auto checkpoints, arg("checkpoints", to_u64_list(a[1])));
  if (model.task == "multiclass")
    return Error::value("predict_checkpoints: multiclass not supported (use predict_truncated)");
  if (checkpoints.empty()) return py_float_list({});
  QV_PY_LET(auto* xa, as_f64_array(a[0], 2));
  RowMajor x = copy_matrix(xa);
  QV_PY_LET(auto init, prediction_init_score(a[2], "predict_checkpoints"));
  QV_PY_TRY(check_trained(model));
  return not_available("predict_checkpoints");  // ENGINE
}

PyResult<PyRef> mask_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  QV_PY_LET(auto a, match(kMask, args, nargs, kwnames));
  QV_PY_LET(auto m, borrow_model(self));
  const QuorvelModel& model = m.object->model;
  QV_PY_LET(auto mask, arg("mask", to_u8_list(a[1])));
  QV_PY_LET(auto* xa, as_f64_array(a[0], 2));
  RowMajor x = copy_matrix(xa);
  QV_PY_TRY(check_trained(model));
  return not_available("predict_with_tree_mask");  // ENGINE
}

PyResult<PyRef> pruned_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  QV_PY_LET(auto a, match(kPruned, args, nargs, kwnames));
  QV_PY_LET(auto m, borrow_model(self));
  const QuorvelModel& model = m.object->model;
  QV_PY_LET(const double tau, arg("tau", to_f64(a[1])));
  QV_PY_LET(auto* xa, as_f64_array(a[0], 2));
  RowMajor x = copy_matrix(xa);
  QV_PY_TRY(check_trained(model));
  (void)tau;
  return not_available("predict_pruned");  // ENGINE
}

PyResult<PyRef> leaf_indices_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  QV_PY_LET(auto a, match(kLeafIndices, args, nargs, kwnames));
  QV_PY_LET(auto m, borrow_model(self));
  const QuorvelModel& model = m.object->model;
  QV_PY_LET(auto* xa, as_f64_array(a[0], 2));
  RowMajor x = copy_matrix(xa);
  QV_PY_TRY(check_trained(model));
  return not_available("leaf_indices");  // ENGINE
}

}  // namespace

QV_FASTCALL_METHOD(model_predict) {
  return guarded([&] { return predict_body(self, args, nargs, kwnames); });
}
QV_FASTCALL_METHOD(model_predict_truncated) {
  return guarded([&] { return truncated_body(self, args, nargs, kwnames); });
}
QV_FASTCALL_METHOD(model_predict_checkpoints) {
  return guarded([&] { return checkpoints_body(self, args, nargs, kwnames); });
}
QV_FASTCALL_METHOD(model_predict_with_tree_mask) {
  return guarded([&] { return mask_body(self, args, nargs, kwnames); });
}
QV_FASTCALL_METHOD(model_predict_pruned) {
  return guarded([&] { return pruned_body(self, args, nargs, kwnames); });
}
QV_FASTCALL_METHOD(model_leaf_indices) {
  return guarded([&] { return leaf_indices_body(self, args, nargs, kwnames); });
}

}  // namespace quorvel::python
