// QuorvelModel.save_model and load_model: the model file is one JSON document, measured first and
// then made straight into the file (its long arrays side by side); loading reads the whole file
// before parsing. Both keep the interpreter lock.
#include <array>
#include <string>

#include "model/file/model_file.h"
#include "python/args.h"
#include "python/convert.h"
#include "python/entry.h"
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
  QV_PY_LET(const std::string path, arg("path", to_string(a[0])));
  QV_PY_TRY(PyResult<void>(save_model_file(m.object->model, path)));
  return none();
}

PyResult<PyRef> load_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  QV_PY_LET(auto a, match(kLoad, args, nargs, kwnames));
  QV_PY_LET(const std::string path, arg("path", to_string(a[0])));
  QV_PY_LET(QuorvelModel record, PyResult<QuorvelModel>(load_model_file(path)));
  return new_model_object(model_type(), std::move(record));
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
