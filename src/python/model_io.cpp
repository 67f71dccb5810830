// QuorvelModel.save_model and load_model: the model file is one JSON document, built in memory
// and written in one piece; loading reads the whole file before parsing.
#include <string>

#include "python/args.h"
#include "python/convert.h"
#include "python/entry.h"
#include "python/file_io.h"
#include "python/model_methods.h"
#include "python/types.h"

namespace quorvel::python {

namespace {

constexpr std::array<std::string_view, 1> kPathNames{"path"};
constexpr Params<1> kSave{"QuorvelModel.save_model()", kPathNames, 1};
constexpr Params<1> kLoad{"QuorvelModel.load_model()", kPathNames, 1};

PyResult<PyRef> save_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  QV_PY_LET(auto a, match(kSave, args, nargs, kwnames));
  QV_PY_LET(auto m, borrow_model(self));
  const QuorvelModel& model = m.object->model;
  QV_PY_LET(const std::string path, arg("path", to_string(a[0])));
  if (!model.binned || model.trees.empty())
    return Error::runtime("Model not trained yet. Call fit() before save_model().");
  return not_available("save_model");  // ENGINE: clone, serialize the snapshot, write the file
}

PyResult<PyRef> load_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  QV_PY_LET(auto a, match(kLoad, args, nargs, kwnames));
  QV_PY_LET(const std::string path, arg("path", to_string(a[0])));
  auto bytes = read_whole_file(path);
  if (!bytes.ok()) return Error::os("read model '" + path + "': " + bytes.error().message);
  return not_available("load_model");  // ENGINE: parse the snapshot, check the version, new_model_object
}

}  // namespace

QV_FASTCALL_METHOD(model_save_model) {
  return guarded([&] { return save_body(self, args, nargs, kwnames); });
}

QV_FASTCALL_METHOD(model_load_model) {
  (void)self;
  return guarded([&] { return load_body(args, nargs, kwnames); });
}

}  // namespace quorvel::python
