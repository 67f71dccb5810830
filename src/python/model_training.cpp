// QuorvelModel.fit and fit_binned: argument checks in their fixed order, copies of what the
// driver needs (large contiguous matrices are read in place), then the driver on a worker pool
// sized for the call, without the interpreter lock. The checks only read the model; the driver
// trains a copy of the record that replaces the model only when training ends normally with a
// record that can be saved: a refused call, Ctrl-C (KeyboardInterrupt, polled between trees and
// once more when training has ended), exhausted memory (MemoryError), an internal failure or
// overflowing scores (ValueError) leave the model as it was.
#include <array>
#include <chrono>
#include <new>
#include <stdexcept>
#include <string>

#include "model/file/model_file.h"
#include "model/fit/fit_binned_driver.h"
#include "model/fit/fit_driver.h"
#include "model/fit/monotone_check.h"
#include "model/loop/boosting_loop.h"
#include "model/loop/fit_context.h"
#include "model/model_record.h"
#include "model/options.h"
#include "model/passes/cat_offsets.h"
#include "model/run/fit_inputs.h"
#include "platform/heap_trim.h"
#include "platform/number_text.h"
#include "platform/numeric.h"
#include "python/args.h"
#include "python/call_pool.h"
#include "python/convert.h"
#include "python/entry.h"
#include "python/gil.h"
#include "python/model_methods.h"
#include "python/numpy_util.h"
#include "python/types.h"

namespace quorvel::python {

namespace {

constexpr std::array<std::string_view, 8> kFitNames{
    "x", "y", "n_rounds", "eval_x", "eval_y", "init_score", "eval_init_score", "sample_weight"};
constexpr Params<8> kFit{"QuorvelModel.fit()", kFitNames, 3};
constexpr std::array<std::string_view, 4> kFitBinnedNames{"dataset", "n_rounds", "init_score", "sample_weight"};
constexpr Params<4> kFitBinned{"QuorvelModel.fit_binned()", kFitBinnedNames, 2};

// Workers of the call's pool, from the work estimate of this fit.
std::uint64_t fit_pool_threads(const QuorvelModel& model, std::uint64_t n_features, std::uint64_t rows,
                               std::span<const double> labels, std::uint64_t n_rounds) {
  PoolWork work;
  work.n_rounds = n_rounds;
  work.trees_per_round = trees_per_round(model, n_features);
  work.class_factor = model.task == "multiclass" ? work_class_count(labels) : 1;
  work.features = n_features;
  work.rows = rows;
  return fit_thread_count(work, available_processors());
}

// The poll the drivers call between trees: at most every 50 ms it takes the interpreter lock
// back and runs the pending signal handlers; a handler that raised (Ctrl-C's KeyboardInterrupt)
// stops the fit, its exception left set for the caller.
class InterruptPoller {
 public:
  bool operator()() {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(50)) return false;
    last_ = now;
    const PyGILState_STATE state = PyGILState_Ensure();
    const bool raised = PyErr_CheckSignals() != 0;
    PyGILState_Release(state);
    return raised;
  }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// A copy of the record for a fit to train: the trees, bins and in-sample sets of an earlier fit
// are replaced by every fit, so they are set aside rather than copied.
QuorvelModel training_copy(QuorvelModel& model) {
  // The large parts are set aside while the rest is copied, and put back on every path: a copy
  // that runs out of memory must not leave the model without its trees.
  struct SetAside {
    QuorvelModel& m;
    decltype(QuorvelModel::trees) trees = std::move(m.trees);
    decltype(QuorvelModel::binned) binned = std::move(m.binned);
    decltype(QuorvelModel::tree_in_sample) in_sample = std::move(m.tree_in_sample);
    ~SetAside() {
      m.trees = std::move(trees);
      m.binned = std::move(binned);
      m.tree_in_sample = std::move(in_sample);
    }
  };
  QuorvelModel copy = [&] {
    const SetAside aside{model};
    return QuorvelModel(model);
  }();
  copy.trees.clear();
  copy.binned.reset();
  copy.tree_in_sample.clear();
  return copy;
}

// What a fit asked for, as its messages name it.
struct FitShape {
  std::uint64_t n_rounds, trees_per_round, rows, features;
};

std::string memory_message(const FitShape& s) {
  return "out of memory training " + std::to_string(s.n_rounds) + " rounds of " + std::to_string(s.trees_per_round) +
         (s.trees_per_round == 1 ? " tree" : " trees") + " on " + std::to_string(s.rows) + " rows x " +
         std::to_string(s.features) + " features; the model is left as it was";
}

// Runs a fit driver on a copy of `model` as one job on a pool of `threads` workers with the
// interpreter lock released (taken back on every path); the copy replaces the model only when the
// job ends normally with a record that can be saved and predictions that are finite. Ctrl-C,
// exhausted memory, an internal failure, a record holding NaN or infinity (scores that overflowed)
// or a "poisson" score whose exp overflows (the job returns the first such training row) leave
// the model exactly as it was.
template <class Job>
PyResult<void> run_training_job(QuorvelModel& model, const FitShape& shape, std::uint64_t threads, Job&& job) {
  QuorvelModel work = training_copy(model);
  InterruptPoller poll;
  const InterruptPoll interrupt = std::ref(poll);
  enum class End { done, interrupted, out_of_memory } end = End::done;
  PyResult<void> result;
  std::optional<OverflowingScore> overflow;
  {
    GilRelease released;
    try {
      result = run_in_pool(threads, [&] { overflow = job(work, interrupt); });
    } catch (const FitInterrupted&) {
      end = End::interrupted;
    } catch (const std::bad_alloc&) {
      end = End::out_of_memory;
    } catch (const std::length_error&) {
      // A container asked for more than it can ever hold: the same condition.
      end = End::out_of_memory;
    }
    if (end == End::out_of_memory) {
      // The partial fit's memory back before the exception is built.
      decltype(work.trees)().swap(work.trees);
      work.binned.reset();
    }
    return_free_heap_pages();
  }
  if (end == End::interrupted) return PyErr::fetch();
  if (end == End::out_of_memory) {
    PyErr_SetString(PyExc_MemoryError, memory_message(shape).c_str());
    return PyErr::fetch();
  }
  if (!result.ok()) return result;
  // A Ctrl-C after the last poll (a fit too short to poll at all, or a last stage that polls
  // seldom) still stops the fit: the trained copy is dropped.
  if (PyErr_CheckSignals() != 0) return PyErr::fetch();
  // Such a model could be neither saved nor trusted: every prediction through the value is NaN.
  if (auto field = first_non_finite_field(work))
    return Error::value("training produced a non-finite value in `" + *field +
                        "` (the scores overflowed: a smaller learning_rate or smaller labels train a usable "
                        "model); the model is left as it was");
  if (overflow)
    return Error::value("training produced a poisson score of " + number_text(overflow->score) +
                        " on training row " + std::to_string(overflow->row) +
                        ", whose prediction exp(score) is infinite (the scores overflowed: a smaller learning_rate "
                        "or smaller labels train a usable model); the model is left as it was");
  model = std::move(work);
  return result;
}

PyResult<PyRef> train_from_raw(QuorvelModel& model, FitInputs&& in) {
  const FitShape shape{in.n_rounds, trees_per_round(model, in.n_features), in.n_rows, in.n_features};
  const std::uint64_t threads = fit_pool_threads(model, in.n_features, in.n_rows, in.y_values(), in.n_rounds);
  QV_PY_TRY(run_training_job(model, shape, threads, [&](QuorvelModel& work, const InterruptPoll& poll) {
    work.n_features = in.n_features;
    run_fit_driver(work, in, poll);
    return first_overflowing_prediction(work, in.init_score ? &*in.init_score : nullptr, poll);
  }));
  return none();
}

PyResult<PyRef> train_from_binned(QuorvelModel& model, FitBinnedInputs&& in) {
  const std::uint64_t n_features = in.binned.n_features;
  const FitShape shape{in.n_rounds, trees_per_round(model, n_features), in.n_rows, n_features};
  const std::uint64_t threads = fit_pool_threads(model, n_features, in.n_rows, *in.labels, in.n_rounds);
  // The driver takes the inputs; the overflow check after it needs the start scores of "poisson".
  const std::optional<std::vector<double>> poisson_start = model.task == "poisson" ? in.init_score : std::nullopt;
  QV_PY_TRY(run_training_job(model, shape, threads, [&](QuorvelModel& work, const InterruptPoll& poll) {
    fit_from_binned(work, std::move(in), poll);
    return first_overflowing_prediction(work, poisson_start ? &*poisson_start : nullptr, poll);
  }));
  return none();
}

PyResult<PyRef> fit_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  QV_PY_LET(auto a, match(kFit, args, nargs, kwnames));
  QV_PY_LET(auto m, borrow_model_mut(self));
  // The model is only read until training has ended normally: a refused call leaves it as it was.
  const QuorvelModel& model = m.object->model;
  FitInputs in;
  QV_PY_LET(in.n_rounds, arg("n_rounds", to_u64(a[2])));
  QV_PY_LET(auto* x, arg("x", as_f64_array(a[0], 2)));
  QV_PY_LET(auto* y, arg("y", as_f64_array(a[1], 1)));
  // Read in place when possible: the call's arguments keep x alive until training is over.
  MatrixRows xm = matrix_rows(x);
  in.x = std::move(xm.copy);
  in.x_view = xm.view;
  in.n_rows = xm.rows;
  in.n_features = xm.cols;
  // The labels too: the call's arguments keep y alive, and on a tall matrix a copy would weigh as
  // much as a column of gradients.
  if (PyArray_IS_C_CONTIGUOUS(y) && PyArray_ISALIGNED(y))
    in.y_view = std::span<const double>(static_cast<const double*>(PyArray_DATA(y)), array_len(y));
  else
    in.y = copy_vector(y);
  const std::span<const double> labels = in.y_values();
  // The driver reads one label per row.
  QV_PY_TRY(PyResult<void>(check_labels_length(labels.size(), in.n_rows)));
  QV_PY_TRY(PyResult<void>(check_has_rows("X", in.n_rows)));
  QV_PY_TRY(PyResult<void>(check_class_count(model.task, labels)));

  QV_PY_LET(in.init_score, optional_score_vector("init_score", a[5]));
  if (in.init_score)
    QV_PY_TRY(PyResult<void>(check_init_score_length(in.init_score->size(),
                                                     expected_score_length(model.task, labels, in.n_rows))));
  QV_PY_LET(in.sample_weight, optional_score_vector("sample_weight", a[7]));
  if (in.sample_weight) QV_PY_TRY(PyResult<void>(check_sample_weight_length(in.sample_weight->size(), in.n_rows)));

  if (!absent(a[3]) && !absent(a[4])) {
    QV_PY_LET(auto* ex, arg("eval_x", as_f64_array(a[3], 2)));
    QV_PY_LET(auto* ey, arg("eval_y", as_f64_array(a[4], 1)));
    MatrixRows exm = matrix_rows(ex);
    RawEvalInput eval{std::move(exm.copy), exm.rows, exm.cols, copy_vector(ey), exm.view};
    // The driver walks evaluation rows with the training width.
    QV_PY_TRY(PyResult<void>(check_eval_shape(eval.n_cols, in.n_features, eval.y.size(), eval.n_rows)));
    in.eval = std::move(eval);
  }
  if (!absent(a[6])) {
    QV_PY_TRY(PyResult<void>(check_eval_init_score_has_eval(in.eval.has_value())));
    QV_PY_LET(in.eval_init_score, optional_score_vector("eval_init_score", a[6]));
    QV_PY_TRY(PyResult<void>(check_eval_init_score_length(
        in.eval_init_score->size(), expected_score_length(model.task, labels, in.eval->n_rows))));
  }
  QV_PY_TRY(PyResult<void>(check_fit_values(model.task, in, model.cat_features)));
  QV_PY_TRY(PyResult<void>(check_cat_offset_values(model, in.x_values(), in.n_rows, in.n_features)));
  QV_PY_TRY(PyResult<void>(check_monotone_constraints(model, model.cat_features, in.n_features)));
  QV_PY_TRY(PyResult<void>(check_model_options(model)));  // a loaded file may hold values the constructor refuses
  return train_from_raw(m.object->model, std::move(in));
}

PyResult<PyRef> fit_binned_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  QV_PY_LET(auto a, match(kFitBinned, args, nargs, kwnames));
  QV_PY_LET(auto m, borrow_model_mut(self));
  const QuorvelModel& model = m.object->model;
  if (!PyObject_TypeCheck(a[0], dataset_type()))
    return not_instance(a[0], "QuorvelDataset").with_arg_name("dataset");
  QV_PY_LET(auto d, borrow_dataset(a[0]));
  const Dataset& data = d.object->data;
  QV_PY_LET(const std::uint64_t n_rounds, arg("n_rounds", to_u64(a[1])));
  QV_PY_TRY(PyResult<void>(check_fit_binned_options(model)));
  QV_PY_TRY(PyResult<void>(check_fit_binned_binning(model, data)));
  QV_PY_TRY(PyResult<void>(check_has_rows("dataset X", data.n_rows)));
  QV_PY_TRY(PyResult<void>(check_class_count(model.task, data.labels)));
  // The categorical flags the fit will use are the dataset's; the model takes them only by training.
  FitBinnedInputs in = copy_fit_binned_inputs(model, data, n_rounds);
  QV_PY_LET(in.init_score, optional_score_vector("init_score", a[2]));
  if (in.init_score) QV_PY_TRY(PyResult<void>(check_fit_binned_init_score(model, data, in.init_score->size())));
  QV_PY_LET(in.sample_weight, optional_score_vector("sample_weight", a[3]));
  if (in.sample_weight) QV_PY_TRY(PyResult<void>(check_fit_binned_sample_weight(data, in.sample_weight->size())));
  QV_PY_TRY(PyResult<void>(check_fit_binned_values_finite(data, in.init_score, in.sample_weight)));
  QV_PY_TRY(PyResult<void>(check_class_labels(model.task, data.labels)));
  QV_PY_TRY(PyResult<void>(
      check_cat_offset_values(model, in.cat_features, data.raw_values(), data.n_rows, data.n_features_raw)));
  if (data.eval)
    QV_PY_TRY(PyResult<void>(check_eval_class_labels(model.task, "dataset eval_y", data.labels, data.eval->labels)));
  QV_PY_TRY(PyResult<void>(check_fit_binned_values(model.task, data, in.sample_weight)));
  QV_PY_TRY(PyResult<void>(check_monotone_constraints(model, in.cat_features, data.n_features_raw)));
  QV_PY_TRY(PyResult<void>(check_model_options(model)));  // a loaded file may hold values the constructor refuses
  return train_from_binned(m.object->model, std::move(in));
}

}  // namespace

QV_FASTCALL_METHOD(model_fit) {
  return guarded([&] { return fit_body(self, args, nargs, kwnames); });
}

QV_FASTCALL_METHOD(model_fit_binned) {
  return guarded([&] { return fit_binned_body(self, args, nargs, kwnames); });
}

}  // namespace quorvel::python
