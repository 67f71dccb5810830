#pragma once
// The two classes' instance layouts, their type objects (created once per process, on first
// use) and the receiver check + borrow that every method starts with.
#include "model/model_record.h"
#include "model/run/dataset.h"
#include "python/borrow.h"
#include "python/py_result.h"

namespace quorvel::python {

struct ModelObject {
  PyObject_HEAD
  BorrowFlag borrow;
  QuorvelModel model;
};

struct DatasetObject {
  PyObject_HEAD
  BorrowFlag borrow;
  Dataset data;
};

// Get-or-create; a failure to create is reported as unraisable and becomes an internal failure.
PyTypeObject* model_type();
PyTypeObject* dataset_type();

// Allocates an instance of `type` (the class or a subclass) and moves the record in.
PyResult<PyRef> new_model_object(PyTypeObject* type, QuorvelModel&& record);
PyResult<PyRef> new_dataset_object(PyTypeObject* type, Dataset&& record);

// A checked receiver with its borrow held for the guard's lifetime.
template <class Object, bool Exclusive>
struct Borrowed {
  Object* object;
  BorrowGuard<Exclusive> guard;
};

using SharedModel = Borrowed<ModelObject, false>;
using ExclusiveModel = Borrowed<ModelObject, true>;
using SharedDataset = Borrowed<DatasetObject, false>;

// Receiver check ("'{}' object is not an instance of 'QuorvelModel'"), then the borrow.
PyResult<SharedModel> borrow_model(PyObject* self);
PyResult<ExclusiveModel> borrow_model_mut(PyObject* self);
PyResult<SharedDataset> borrow_dataset(PyObject* self);

// Builds the class objects' specs (defined next to each class's methods).
PyTypeObject* create_model_type();
PyTypeObject* create_dataset_type();

}  // namespace quorvel::python
