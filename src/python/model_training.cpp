// QuorvelModel.fit and fit_binned: argument checks in their fixed order, copies of everything
// the driver needs, then the driver on a worker pool sized for the call, without the
// interpreter lock.
#include <array>
#include <string>

#include "platform/numeric.h"
#include "python/args.h"
#include "python/call_pool.h"
#include "python/convert.h"
#include "python/entry.h"
#include "python/fit_inputs.h"
#include "python/gil.h"
#include "python/model_methods.h"
#include "python/numpy_util.h"
#include "python/types.h"

namespace quorvel::python {

std::uint64_t expected_score_length(std::string_view task, std::uint64_t rows, std::span<const double> labels) {
  if (task != "multiclass") return rows;
  std::uint64_t top = 0;
  for (double y : labels) top = std::max(top, saturating_cast<std::uint64_t>(y));
  const std::uint64_t k = labels.empty() ? 1 : saturating_add(top, 1);
  return saturating_mul(rows, k);
}

namespace {

constexpr std::array<std::string_view, 8> kFitNames{
    "x", "y", "n_rounds", "eval_x", "eval_y", "init_score", "eval_init_score", "sample_weight"};
constexpr Params<8> kFit{"QuorvelModel.fit()", kFitNames, 3};
constexpr std::array<std::string_view, 4> kFitBinnedNames{"dataset", "n_rounds", "init_score", "sample_weight"};
constexpr Params<4> kFitBinned{"QuorvelModel.fit_binned()", kFitBinnedNames, 2};

// An optional 1-D float64 vector whose check failure is a ValueError of its own.
PyResult<std::optional<std::vector<double>>> optional_vector(PyObject* obj, const std::string& name) {
  if (absent(obj)) return std::optional<std::vector<double>>{};
  auto a = as_f64_array(obj, 1);
  if (!a.ok()) return Error::value(name + " must be a 1-D float64 numpy array");
  return std::optional<std::vector<double>>(copy_vector(a.value()));
}

PyResult<void> check_length(const std::optional<std::vector<double>>& v, const std::string& name,
                            std::uint64_t expected, const char* expected_what) {
  if (v && v->size() != expected)
    return Error::value(name + " length (" + std::to_string(v->size()) + ") must equal " + expected_what + " (" +
                        std::to_string(expected) + ")");
  return {};
}

// The wiring point of the fit driver: size the pool from the work, release the lock, run.
PyResult<PyRef> run_fit_driver(QuorvelModel& model, FitInputs&& inputs) {
  (void)model;
  (void)inputs;
  return not_available("fit");  // ENGINE: pool of fit_thread_count(...), without_gil, fit driver
}

PyResult<PyRef> run_fit_binned_driver(QuorvelModel& model, FitBinnedInputs&& inputs) {
  (void)model;
  (void)inputs;
  return not_available("fit_binned");  // ENGINE: pool of fit_thread_count(...), without_gil, driver
}

PyResult<PyRef> fit_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  QV_PY_LET(auto a, match(kFit, args, nargs, kwnames));
  QV_PY_LET(auto m, borrow_model_mut(self));
  QuorvelModel& model = m.object->model;
  FitInputs in;
  QV_PY_LET(in.n_rounds, arg("n_rounds", to_u64(a[2])));
  QV_PY_LET(auto* x, as_f64_array(a[0], 2));
  QV_PY_LET(auto* y, as_f64_array(a[1], 1));
  // Stored before the remaining checks: a call that fails below keeps this width.
  model.n_features = static_cast<std::uint64_t>(PyArray_DIM(x, 1));
  in.x = copy_matrix(x);
  in.y = copy_vector(y);
  const std::uint64_t rows = in.x.rows;

  QV_PY_LET(in.init_score, optional_vector(a[5], "init_score"));
  QV_PY_TRY(check_length(in.init_score, "init_score", expected_score_length(model.task, rows, in.y),
                         "expected length"));
  QV_PY_LET(in.sample_weight, optional_vector(a[7], "sample_weight"));
  QV_PY_TRY(check_length(in.sample_weight, "sample_weight", rows, "n_rows"));

  if (!absent(a[3]) && !absent(a[4])) {
    QV_PY_LET(auto* ex, as_f64_array(a[3], 2));
    QV_PY_LET(auto* ey, as_f64_array(a[4], 1));
    in.eval = FitEval{copy_matrix(ex), copy_vector(ey)};
  }
  if (!absent(a[6])) {
    if (!in.eval) return Error::value("eval_init_score requires eval_x/eval_y");
    QV_PY_LET(in.eval_init_score, optional_vector(a[6], "eval_init_score"));
    QV_PY_TRY(check_length(in.eval_init_score, "eval_init_score",
                           expected_score_length(model.task, in.eval->x.rows, in.y), "expected length"));
  }
  return run_fit_driver(model, std::move(in));
}

PyResult<PyRef> fit_binned_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  QV_PY_LET(auto a, match(kFitBinned, args, nargs, kwnames));
  QV_PY_LET(auto m, borrow_model_mut(self));
  QuorvelModel& model = m.object->model;
  if (!PyObject_TypeCheck(a[0], dataset_type()))
    return not_instance(a[0], "QuorvelDataset").with_arg_name("dataset");
  QV_PY_LET(auto d, borrow_dataset(a[0]));
  const DatasetRecord& data = d.object->data;
  FitBinnedInputs in;
  QV_PY_LET(in.n_rounds, arg("n_rounds", to_u64(a[1])));

  if (model.auto_interactions || model.auto_cat_interactions || model.ordered_ctr || model.jit_ltso_enabled)
    return Error::value(
        "fit_binned cannot reuse cached bins when auto_interactions, auto_cat_interactions, ordered_ctr, or "
        "jit_ltso_enabled are active; use normal fit() for those configs");
  if (model.num_bins != data.num_bins)
    return Error::value("model num_bins (" + std::to_string(model.num_bins) + ") must match QuorvelDataset num_bins (" +
                        std::to_string(data.num_bins) + ")");
  if (model.max_cat_bins != data.max_cat_bins)
    return Error::value("model max_cat_bins (" + std::to_string(model.max_cat_bins) +
                        ") must match QuorvelDataset max_cat_bins (" + std::to_string(data.max_cat_bins) + ")");
  if (!model.cat_features.empty() && model.cat_features != data.cat_features)
    return Error::value("model cat_features must match QuorvelDataset cat_features");

  in.binned = data.binned;
  // ENGINE: the five split settings of the copy come from the model (split_pessimism,
  // cat_prototype_bins, cat_audit_strength, split_contrast_penalty, signal_gate).
  in.raw = data.raw;
  in.labels = data.labels;
  in.eval = data.eval;
  in.n_rows = data.n_rows;
  in.n_features_raw = data.n_features_raw;
  model.cat_features = data.cat_features;

  QV_PY_LET(in.init_score, optional_vector(a[2], "init_score"));
  QV_PY_TRY(check_length(in.init_score, "init_score", expected_score_length(model.task, in.n_rows, in.labels),
                         "expected length"));
  QV_PY_LET(in.sample_weight, optional_vector(a[3], "sample_weight"));
  QV_PY_TRY(check_length(in.sample_weight, "sample_weight", in.n_rows, "n_rows"));
  return run_fit_binned_driver(model, std::move(in));
}

}  // namespace

QV_FASTCALL_METHOD(model_fit) {
  return guarded([&] { return fit_body(self, args, nargs, kwnames); });
}

QV_FASTCALL_METHOD(model_fit_binned) {
  return guarded([&] { return fit_binned_body(self, args, nargs, kwnames); });
}

}  // namespace quorvel::python
