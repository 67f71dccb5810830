// QuorvelModel's prediction methods: argument checks in their fixed order (receiver and shared
// borrow, the non-array argument, x, the type of init_score), then the prediction (its own
// checks first: init_score length, trained state, width of x) on the process-wide pool without
// the interpreter lock.
#include <array>
#include <optional>
#include <string>

#include "python/args.h"
#include "python/gil.h"
#include "python/convert.h"
#include "python/entry.h"
#include "python/model_methods.h"
#include "python/numpy_util.h"
#include "python/py_values.h"
#include "python/types.h"
#include "model/predict/batch_predict.h"

namespace quorvel::python {

namespace {

constexpr std::array<std::string_view, 2> kPredictNames{"x", "init_score"};
// The last number counts the required arguments, which come first in the name list. Here x is
// required and init_score may be left out. The bodies index the matched array by position in that
// list, so reordering names means changing the a[...] indices too.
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

// The pointer borrows the vector's storage, so the optional must outlive the computation. The
// bodies keep it in a local that lives until they return. An absent vector gives null with size 0.
const double* data_or_null(const std::optional<std::vector<double>>& v) { return v ? v->data() : nullptr; }
std::size_t size_or_zero(const std::optional<std::vector<double>>& v) { return v ? v->size() : 0; }

// Runs a prediction on the process-wide pool with the interpreter lock released; the
// computation reads the call's arrays (kept alive by the call) or copies of them, and the
// shared-borrowed model.
template <class T, class F>
PyResult<T> compute(F&& f) {
  // The callable runs without the interpreter lock, so it must not touch Python objects. Each body
  // therefore converts its arguments before this call and builds its Python result after it.
  Result<T> r = without_gil(std::forward<F>(f));
  return PyResult<T>(std::move(r));
}

// The sequence shared by the bodies below: match, borrow, convert, compute, build the result. This
// one hands its vector over to a one-dimensional array, while the others return Python lists.
PyResult<PyRef> predict_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  QV_PY_LET(auto a, match(kPredict, args, nargs, kwnames));
  QV_PY_LET(auto m, borrow_model(self));
  // A reference into the Python object, valid while m holds the borrow; m stays in scope through
  // the computation.
  const QuorvelModel& model = m.object->model;
  QV_PY_LET(auto* xa, arg("x", as_f64_array(a[0], 2)));
  // Must stay alive until the computation ends, since x.data() may point into a copy that this
  // object owns.
  const MatrixRows x = matrix_rows(xa);
  QV_PY_LET(const auto init, optional_score_vector("predict: init_score", a[1]));
  QV_PY_LET(std::vector<double> out, compute<std::vector<double>>([&] {
              return predict_batch(model, x.data(), x.rows, x.cols, data_or_null(init), size_or_zero(init));
            }));
  return f64_array_1d(std::move(out));
}

PyResult<PyRef> truncated_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  QV_PY_LET(auto a, match(kTruncated, args, nargs, kwnames));
  QV_PY_LET(auto m, borrow_model(self));
  const QuorvelModel& model = m.object->model;
  // Converted before x although x comes first in the signature, so a call with both arguments
  // wrong reports n_trees.
  QV_PY_LET(const std::uint64_t n_trees, arg("n_trees", to_u64(a[1])));
  QV_PY_LET(auto* xa, arg("x", as_f64_array(a[0], 2)));
  const MatrixRows x = matrix_rows(xa);
  QV_PY_LET(const auto init, optional_score_vector("predict_truncated: init_score", a[2]));
  QV_PY_LET(std::vector<double> out, compute<std::vector<double>>([&] {
              return predict_truncated_batch(model, x.data(), x.rows, x.cols, n_trees, data_or_null(init),
                                             size_or_zero(init));
            }));
  return py_float_list(out);
}

// Unlike its siblings, this method can finish without looking at x or init_score, so the order of
// its early steps is visible to callers.
PyResult<PyRef> checkpoints_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  QV_PY_LET(auto a, match(kCheckpoints, args, nargs, kwnames));
  QV_PY_LET(auto m, borrow_model(self));
  const QuorvelModel& model = m.object->model;
  QV_PY_LET(const auto checkpoints, arg("checkpoints", to_u64_list(a[1])));
  // Runs before the empty-list return, so a model that fails this check is refused even when no
  // checkpoints are asked for.
  QV_PY_TRY(PyResult<void>(predict_checkpoints_precheck(model)));
  // With no checkpoints the answer is an empty list, whatever x and init_score hold; even an x of
  // the wrong type raises no error here.
  if (checkpoints.empty()) return py_float_list({});
  QV_PY_LET(auto* xa, arg("x", as_f64_array(a[0], 2)));
  const MatrixRows x = matrix_rows(xa);
  QV_PY_LET(const auto init, optional_score_vector("predict_checkpoints: init_score", a[2]));
  QV_PY_LET(std::vector<double> out, compute<std::vector<double>>([&] {
              return predict_checkpoints_batch(model, x.data(), x.rows, x.cols, checkpoints, data_or_null(init),
                                               size_or_zero(init));
            }));
  return py_float_list(out);
}

// Takes no init_score, and both arguments are required. The mask is converted into a vector of
// bytes before x is looked at, so the computation reads that vector and not the caller's object.
PyResult<PyRef> mask_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  QV_PY_LET(auto a, match(kMask, args, nargs, kwnames));
  QV_PY_LET(auto m, borrow_model(self));
  const QuorvelModel& model = m.object->model;
  QV_PY_LET(const auto mask, arg("mask", to_u8_list(a[1])));
  QV_PY_LET(auto* xa, arg("x", as_f64_array(a[0], 2)));
  const MatrixRows x = matrix_rows(xa);
  QV_PY_LET(std::vector<double> out, compute<std::vector<double>>([&] {
              return predict_with_tree_mask_batch(model, x.data(), x.rows, x.cols, mask);
            }));
  return py_float_list(out);
}

PyResult<PyRef> pruned_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  QV_PY_LET(auto a, match(kPruned, args, nargs, kwnames));
  QV_PY_LET(auto m, borrow_model(self));
  const QuorvelModel& model = m.object->model;
  // As with the other non-array arguments, a bad tau is reported ahead of a bad x.
  QV_PY_LET(const double tau, arg("tau", to_f64(a[1])));
  QV_PY_LET(auto* xa, arg("x", as_f64_array(a[0], 2)));
  const MatrixRows x = matrix_rows(xa);
  QV_PY_LET(std::vector<double> out, compute<std::vector<double>>([&] {
              return predict_pruned_batch(model, x.data(), x.rows, x.cols, tau);
            }));
  return py_float_list(out);
}

// The one body whose result is made of integers: compute is instantiated with 32-bit unsigned
// values, and the list is built by py_int_list instead of py_float_list.
PyResult<PyRef> leaf_indices_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  QV_PY_LET(auto a, match(kLeafIndices, args, nargs, kwnames));
  QV_PY_LET(auto m, borrow_model(self));
  const QuorvelModel& model = m.object->model;
  QV_PY_LET(auto* xa, arg("x", as_f64_array(a[0], 2)));
  const MatrixRows x = matrix_rows(xa);
  QV_PY_LET(std::vector<std::uint32_t> out, compute<std::vector<std::uint32_t>>([&] {
              return leaf_indices_batch(model, x.data(), x.rows, x.cols);
            }));
  return py_int_list(out);
}

}  // namespace

// The entry points differ only in the body they call. guarded turns the body's PyResult into the
// plain PyObject pointer that the method signature needs, and the lambda can capture by reference
// because it runs before the entry point returns.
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
