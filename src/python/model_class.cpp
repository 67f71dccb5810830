// QuorvelModel: the class object with its method table, the query methods and the edits.
#include <array>
#include <cmath>
#include <string>

#include "model/model_record.h"
#include "model/options.h"
#include "python/args.h"
#include "python/convert.h"
#include "python/entry.h"
#include "python/model_methods.h"
#include "python/py_values.h"
#include "python/types.h"

namespace quorvel::python {

namespace {

constexpr int kWithArgs = METH_FASTCALL | METH_KEYWORDS;

template <class F>
PyCFunction fastcall(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyMethodDef kModelMethods[] = {
    {"fit", fastcall(model_fit), kWithArgs,
     "fit($self, x, y, n_rounds, eval_x=None, eval_y=None, init_score=None, eval_init_score=None, "
     "sample_weight=None)\n--\n\n"},
    {"fit_binned", fastcall(model_fit_binned), kWithArgs,
     "fit_binned($self, dataset, n_rounds, init_score=None, sample_weight=None)\n--\n\n"},
    {"predict", fastcall(model_predict), kWithArgs, "predict($self, x, init_score=None)\n--\n\n"},
    {"set_soft_predict_bandwidth", fastcall(model_set_soft_predict_bandwidth), kWithArgs,
     "set_soft_predict_bandwidth($self, bw)\n--\n\n"
     "Set the bandwidth of soft tree traversal used by predict(), clamped to [0, 10]. Above 0,\n"
     "each split sends a row to both children with a logistic weight; 0 restores hard splits."},
    {"predict_pruned", fastcall(model_predict_pruned), kWithArgs,
     "predict_pruned($self, x, tau)\n--\n\n"
     "Predict with confidence-aware shrinkage: along each row's path, every internal node blends\n"
     "its own value with its child's result, trusting the child by H / (tau * 2^depth + H), where\n"
     "H is the node's hessian sum. tau <= 0 gives the unshrunk raw prediction. Returns a list."},
    {"predict_with_tree_mask", fastcall(model_predict_with_tree_mask), kWithArgs,
     "predict_with_tree_mask($self, x, mask)\n--\n\n"
     "Predict from the trees whose mask entry is non-zero (trees beyond the end of the mask take\n"
     "part), without tree weights and on the margin scale. Returns a list."},
    {"tree_info", reinterpret_cast<PyCFunction>(model_tree_info), METH_NOARGS, "tree_info($self)\n--\n\n"},
    {"tree_weights", reinterpret_cast<PyCFunction>(model_tree_weights), METH_NOARGS,
     "tree_weights($self)\n--\n\n"
     "The per-tree output weights; an empty list means every tree has weight 1."},
    {"set_tree_weights", fastcall(model_set_tree_weights), kWithArgs,
     "set_tree_weights($self, weights)\n--\n\n"
     "Replace the per-tree output weights used by predict, predict_truncated and\n"
     "predict_checkpoints: one finite, non-negative weight per tree. An empty list clears them."},
    {"task_name", reinterpret_cast<PyCFunction>(model_task_name), METH_NOARGS, "task_name($self)\n--\n\n"},
    {"n_classes", reinterpret_cast<PyCFunction>(model_n_classes), METH_NOARGS, "n_classes($self)\n--\n\n"},
    {"split_op_counts", reinterpret_cast<PyCFunction>(model_split_op_counts), METH_NOARGS,
     "split_op_counts($self)\n--\n\n"},
    {"save_model", fastcall(model_save_model), kWithArgs, "save_model($self, path)\n--\n\n"},
    {"load_model", fastcall(model_load_model), kWithArgs | METH_STATIC, "load_model(path)\n--\n\n"},
    {"lookup_op_counts", reinterpret_cast<PyCFunction>(model_lookup_op_counts), METH_NOARGS,
     "lookup_op_counts($self)\n--\n\n"},
    {"val_loss_history", reinterpret_cast<PyCFunction>(model_val_loss_history), METH_NOARGS,
     "val_loss_history($self)\n--\n\n"
     "The evaluation loss after each boosting round of the last fit; empty without an evaluation set."},
    {"best_tree_count", reinterpret_cast<PyCFunction>(model_best_tree_count), METH_NOARGS,
     "best_tree_count($self)\n--\n\n"
     "The best round found by early stopping in the last fit."},
    {"add_leaf_corrections", fastcall(model_add_leaf_corrections), kWithArgs,
     "add_leaf_corrections($self, tree_idx, node_idx, delta)\n--\n\n"
     "Add delta[i] to the value of leaf node_idx[i] of tree tree_idx[i], entry by entry.\n"
     "Entries before a failing one stay applied."},
    {"leaf_indices", fastcall(model_leaf_indices), kWithArgs, "leaf_indices($self, x)\n--\n\n"},
    {"predict_truncated", fastcall(model_predict_truncated), kWithArgs,
     "predict_truncated($self, x, n_trees, init_score=None)\n--\n\n"
     "Predict from the first n_trees trees only (no soft traversal, no per-category offsets).\n"
     "Returns a list."},
    {"n_trees", reinterpret_cast<PyCFunction>(model_n_trees), METH_NOARGS,
     "n_trees($self)\n--\n\n"
     "The number of trees in the ensemble."},
    {"feature_split_counts", reinterpret_cast<PyCFunction>(model_feature_split_counts), METH_NOARGS,
     "feature_split_counts($self)\n--\n\n"
     "How many split nodes of all trees use each feature (oblique nodes count both features)."},
    {"predict_checkpoints", fastcall(model_predict_checkpoints), kWithArgs,
     "predict_checkpoints($self, x, checkpoints, init_score=None)\n--\n\n"
     "The running prediction after each requested number of trees, in one pass over the trees.\n"
     "Returns a checkpoint-major list; not available for multiclass models."},
    {nullptr, nullptr, 0, nullptr},
};

void model_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<ModelObject*>(self);
  PyTypeObject* type = Py_TYPE(self);
  obj->model.~QuorvelModel();
  obj->borrow.~BorrowFlag();
  type->tp_free(self);
  Py_DECREF(type);
}

// Runs a query body on a shared borrow of the model.
template <class F>
PyObject* query(PyObject* self, F f) {
  return guarded([&]() -> PyResult<PyRef> {
    QV_PY_LET(auto m, borrow_model(self));
    return f(static_cast<const QuorvelModel&>(m.object->model));
  });
}

}  // namespace

PyTypeObject* create_model_type() {
  static const std::string doc = model_text_signature() + "\n--\n\n";
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(model_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(model_dealloc)},
      {Py_tp_doc, const_cast<char*>(doc.c_str())},
      {Py_tp_methods, kModelMethods},
      {0, nullptr},
  };
  PyType_Spec spec = {"builtins.QuorvelModel", static_cast<int>(sizeof(ModelObject)), 0, Py_TPFLAGS_DEFAULT, slots};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

// ---- Queries ----

QV_NOARGS_METHOD(model_n_trees) {
  return query(self, [](const QuorvelModel& m) { return py_int(m.trees.size()); });
}

QV_NOARGS_METHOD(model_n_classes) {
  return query(self, [](const QuorvelModel& m) { return py_int(m.n_classes); });
}

QV_NOARGS_METHOD(model_task_name) {
  return query(self, [](const QuorvelModel& m) { return py_str(m.task); });
}

QV_NOARGS_METHOD(model_best_tree_count) {
  return query(self, [](const QuorvelModel& m) { return py_int(m.best_round); });
}

QV_NOARGS_METHOD(model_tree_weights) {
  return query(self, [](const QuorvelModel& m) { return py_float_list(m.dart_tree_weights); });
}

QV_NOARGS_METHOD(model_val_loss_history) {
  return query(self, [](const QuorvelModel& m) { return py_float_list(m.val_losses); });
}

QV_NOARGS_METHOD(model_feature_split_counts) {
  return query(self, [](const QuorvelModel& m) { return py_float_list(feature_split_counts(m)); });
}

QV_NOARGS_METHOD(model_split_op_counts) {
  return query(self, [](const QuorvelModel& m) { return py_int_tuple(split_op_counts(m)); });
}

QV_NOARGS_METHOD(model_lookup_op_counts) {
  return query(self, [](const QuorvelModel& m) { return py_int_tuple(lookup_op_counts(m)); });
}

QV_NOARGS_METHOD(model_tree_info) {
  return query(self, [](const QuorvelModel& m) -> PyResult<PyRef> {
    const auto shapes = tree_info(m);
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(shapes.size())));
    if (!list) return fetch_error();
    for (std::size_t i = 0; i < shapes.size(); ++i) {
      const std::array<std::uint64_t, 2> pair{shapes[i].leaves, shapes[i].internal};
      QV_PY_LET(PyRef item, py_int_tuple(pair));
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return list;
  });
}

// ---- Edits ----

namespace {
constexpr std::array<std::string_view, 1> kWeightsNames{"weights"};
constexpr Params<1> kSetTreeWeights{"QuorvelModel.set_tree_weights()", kWeightsNames, 1};
constexpr std::array<std::string_view, 3> kCorrectionNames{"tree_idx", "node_idx", "delta"};
constexpr Params<3> kAddLeafCorrections{"QuorvelModel.add_leaf_corrections()", kCorrectionNames, 3};
constexpr std::array<std::string_view, 1> kBwNames{"bw"};
constexpr Params<1> kSetSoftBandwidth{"QuorvelModel.set_soft_predict_bandwidth()", kBwNames, 1};
}  // namespace

QV_FASTCALL_METHOD(model_set_tree_weights) {
  return guarded([&]() -> PyResult<PyRef> {
    QV_PY_LET(auto a, match(kSetTreeWeights, args, nargs, kwnames));
    QV_PY_LET(auto m, borrow_model_mut(self));
    QV_PY_LET(auto weights, arg("weights", to_f64_list(a[0])));
    QV_PY_TRY(PyResult<void>(set_tree_weights(m.object->model, std::move(weights))));
    return none();
  });
}

QV_FASTCALL_METHOD(model_add_leaf_corrections) {
  return guarded([&]() -> PyResult<PyRef> {
    QV_PY_LET(auto a, match(kAddLeafCorrections, args, nargs, kwnames));
    QV_PY_LET(auto m, borrow_model_mut(self));
    QV_PY_LET(auto tree_idx, arg("tree_idx", to_u32_list(a[0])));
    QV_PY_LET(auto node_idx, arg("node_idx", to_u32_list(a[1])));
    QV_PY_LET(auto delta, arg("delta", to_f64_list(a[2])));
    QV_PY_TRY(PyResult<void>(add_leaf_corrections(m.object->model, tree_idx, node_idx, delta)));
    return none();
  });
}

QV_FASTCALL_METHOD(model_set_soft_predict_bandwidth) {
  return guarded([&]() -> PyResult<PyRef> {
    QV_PY_LET(auto a, match(kSetSoftBandwidth, args, nargs, kwnames));
    QV_PY_LET(auto m, borrow_model_mut(self));
    QV_PY_LET(const double bw, arg("bw", to_f64(a[0])));
    // A NaN would be stored as is and make the model unsavable; an infinity is no bandwidth.
    if (!std::isfinite(bw))
      return Error::value(std::string("bw must be finite, found ") + (std::isnan(bw) ? "nan" : bw > 0 ? "inf" : "-inf"));
    set_soft_predict_bandwidth(m.object->model, bw);
    return none();
  });
}

}  // namespace quorvel::python
