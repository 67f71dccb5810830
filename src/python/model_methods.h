#pragma once
// Entry points of QuorvelModel's methods, defined in the files of their concern and gathered
// into the class's method table (model_class.cpp).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace quorvel::python {

#define QV_FASTCALL_METHOD(name) PyObject* name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
#define QV_NOARGS_METHOD(name) PyObject* name(PyObject* self, PyObject* /*unused*/)

// model_training.cpp
QV_FASTCALL_METHOD(model_fit);
QV_FASTCALL_METHOD(model_fit_binned);
// model_prediction.cpp
QV_FASTCALL_METHOD(model_predict);
QV_FASTCALL_METHOD(model_predict_truncated);
QV_FASTCALL_METHOD(model_predict_checkpoints);
QV_FASTCALL_METHOD(model_predict_with_tree_mask);
QV_FASTCALL_METHOD(model_predict_pruned);
QV_FASTCALL_METHOD(model_leaf_indices);
// model_io.cpp
QV_FASTCALL_METHOD(model_save_model);
QV_FASTCALL_METHOD(model_load_model);  // static: `self` is null
// model_class.cpp
QV_NOARGS_METHOD(model_tree_info);
QV_NOARGS_METHOD(model_tree_weights);
QV_NOARGS_METHOD(model_task_name);
QV_NOARGS_METHOD(model_n_classes);
QV_NOARGS_METHOD(model_split_op_counts);
QV_NOARGS_METHOD(model_lookup_op_counts);
QV_NOARGS_METHOD(model_val_loss_history);
QV_NOARGS_METHOD(model_best_tree_count);
QV_NOARGS_METHOD(model_n_trees);
QV_NOARGS_METHOD(model_feature_split_counts);
QV_FASTCALL_METHOD(model_set_tree_weights);
QV_FASTCALL_METHOD(model_add_leaf_corrections);
QV_FASTCALL_METHOD(model_set_soft_predict_bandwidth);
// model_options.cpp: the constructor
PyObject* model_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);

}  // namespace quorvel::python
