/*
 * Connects the native model and dataset records with their Python instances. The type objects are
 * created on first use and kept in function statics, new_object places a record inside a freshly
 * allocated instance, and borrow_as checks a receiver's type before taking its borrow. Both
 * classes share these two templates; the public functions only choose the layout, type and class
 * name.
 */
#include "python/types.h"

#include <new>
#include <string>

#include "python/convert.h"

namespace quorvel::python {

namespace {

PyTypeObject* get_or_create(PyTypeObject* (*create)(), const char* name) {
  PyTypeObject* type = create();
  if (type == nullptr) {
    // Reports the pending Python exception and clears it, so none is left set when fail is called.
    PyErr_WriteUnraisable(nullptr);
    fail(std::string("failed to create type object for `") + name + "`");
  }
  return type;
}

template <class Object, bool Exclusive>
PyResult<Borrowed<Object, Exclusive>> borrow_as(PyObject* self, PyTypeObject* type, const char* class_name) {
  // The check must precede the cast, since only an instance of type or a subclass has Object's
  // layout. A null receiver is reported as None.
  if (self == nullptr || !PyObject_TypeCheck(self, type)) return not_instance(self ? self : Py_None, class_name);
  auto* obj = reinterpret_cast<Object*>(self);
  // The flag lives in the instance, so borrows taken through different calls on one object meet
  // here. A refused borrow returns the guard's error.
  auto guard = BorrowGuard<Exclusive>::take(obj->borrow);
  if (!guard.ok()) return std::move(guard).error();
  return Borrowed<Object, Exclusive>{obj, std::move(guard).value()};
}

template <class Object, class Record>
PyResult<PyRef> new_object(PyTypeObject* type, Record&& record) {
  PyRef self = PyRef::steal(type->tp_alloc(type, 0));
  if (!self) return fetch_error();
  auto* obj = reinterpret_cast<Object*>(self.get());
  // tp_alloc returns zeroed memory without running C++ constructors, so the members are built in
  // place; assigning to them would use objects that do not exist yet.
  new (&obj->borrow) BorrowFlag();
  if constexpr (std::is_same_v<Object, ModelObject>)
    new (&obj->model) QuorvelModel(std::move(record));
  else
    new (&obj->data) Dataset(std::move(record));
  return self;
}

}  // namespace

PyTypeObject* model_type() {
  static PyTypeObject* type = get_or_create(create_model_type, "QuorvelModel");
  return type;
}

PyTypeObject* dataset_type() {
  static PyTypeObject* type = get_or_create(create_dataset_type, "QuorvelDataset");
  return type;
}

PyResult<PyRef> new_model_object(PyTypeObject* type, QuorvelModel&& record) {
  return new_object<ModelObject>(type, std::move(record));
}

PyResult<PyRef> new_dataset_object(PyTypeObject* type, Dataset&& record) {
  return new_object<DatasetObject>(type, std::move(record));
}

PyResult<SharedModel> borrow_model(PyObject* self) {
  return borrow_as<ModelObject, false>(self, model_type(), "QuorvelModel");
}
PyResult<ExclusiveModel> borrow_model_mut(PyObject* self) {
  return borrow_as<ModelObject, true>(self, model_type(), "QuorvelModel");
}
PyResult<SharedDataset> borrow_dataset(PyObject* self) {
  return borrow_as<DatasetObject, false>(self, dataset_type(), "QuorvelDataset");
}

}  // namespace quorvel::python
