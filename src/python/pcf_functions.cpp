// The three posterior-encoding module functions: argument taking through the binding layer,
// each function's own checks in their fixed order, the core computation, and result arrays
// made over the buffers the core filled.
#include "python/pcf_functions.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pcf/column_tuple_keys.h"
#include "pcf/key_class_counts.h"
#include "pcf/oof_rows.h"
#include "pcf/posterior_rows.h"
#include "platform/failure.h"
#include "python/args.h"
#include "python/convert.h"
#include "python/entry.h"
#include "python/numpy_api.h"
#include "python/numpy_util.h"
#include "python/py_values.h"

namespace quorvel::python {

namespace {

// ---- the three bodies ----

// x read in place through its own strides.
MatrixView matrix_view(PyArrayObject* a) {
  // Both dimensions are read unchecked, so the array must be two-dimensional. NumPy strides count
  // bytes, not elements, hence the std::byte pointer. The view holds a bare pointer, so the array
  // must outlive it.
  return MatrixView{static_cast<const std::byte*>(PyArray_DATA(a)), static_cast<std::size_t>(PyArray_DIM(a, 0)),
                    static_cast<std::size_t>(PyArray_DIM(a, 1)), PyArray_STRIDE(a, 0), PyArray_STRIDE(a, 1)};
}

// The order of the names fixes the slot numbers the body uses: slots[0] is x, slots[1] is cols and
// slots[2] is hash_bins. Reordering one means changing the other.
constexpr std::array<std::string_view, 3> kHashNames{"x", "cols", "hash_bins"};
constexpr Params<3> kHashKeys{"pcf_hash_keys()", kHashNames, 3};

constexpr std::array<std::string_view, 6> kApplyNames{"keys_fit", "y_fit",  "keys_apply",
                                                      "n_classes", "alpha", "global_prior"};
constexpr Params<6> kApply{"pcf_posterior_apply()", kApplyNames, 6};

// fold_ids sits third here, which moves keys_apply and the settings one slot up from kApplyNames:
// keys_apply is slots[3] here but slots[2] there.
constexpr std::array<std::string_view, 7> kOofNames{"keys_fit",  "y_fit", "fold_ids",    "keys_apply",
                                                    "n_classes", "alpha", "global_prior"};
constexpr Params<7> kOof{"pcf_posterior_oof_apply()", kOofNames, 7};

// Converts all three arguments before checking any value, so with an empty cols and an
// unconvertible hash_bins the caller hears about hash_bins.
PyResult<PyRef> hash_keys_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  QV_PY_LET(const auto slots, match(kHashKeys, args, nargs, kwnames));
  QV_PY_LET(const HeldArray x, arg("x", take_f64_matrix(slots[0])));
  QV_PY_LET(const std::vector<std::uint64_t> cols, arg("cols", to_u64_list(slots[1])));
  QV_PY_LET(const std::int64_t hash_bins, arg("hash_bins", to_i64(slots[2])));

  if (cols.empty()) return Error::value("cols must not be empty");
  if (hash_bins < 0) return Error::value("hash_bins must be non-negative; use 0 for full tuple keys");
  const MatrixView view = matrix_view(x.get());
  // The indices are unsigned, so only the upper bound needs a test: with 4 features, 0 to 3 pass
  // and 4 is refused. This runs before any key is computed, and also when x has no rows.
  for (const std::uint64_t c : cols)
    if (c >= view.n_features)
      return Error::value("column " + std::to_string(c) + " outside n_features=" + std::to_string(view.n_features));
  std::vector<std::int64_t> keys(view.rows);
  column_tuple_keys(view, cols, hash_bins, keys);
  return i64_array_1d(std::move(keys));
}

// n_classes, alpha and global_prior, taken in this order after the arrays.
struct PosteriorSettings {
  std::uint64_t n_classes = 0;
  double alpha = 0.0;
  std::vector<double> prior;
};

PyResult<PosteriorSettings> take_settings(PyObject* n_classes, PyObject* alpha, PyObject* prior) {
  PosteriorSettings s;
  // QV_PY_LET ends in a plain assignment, so it can fill an existing member as well as declare a
  // variable. The first argument that fails to convert returns at once.
  QV_PY_LET(s.n_classes, arg("n_classes", to_u64(n_classes)));
  QV_PY_LET(s.alpha, arg("alpha", to_f64(alpha)));
  QV_PY_LET(s.prior, arg("global_prior", to_f64_list(prior)));
  return s;
}

// The first two checks of both posterior functions; the second guarantees a prior value for
// every class index the rows use.
PyResult<void> check_settings(const PosteriorSettings& s) {
  // Needs its own test: zero classes with an empty prior would pass the length check below, as 0
  // equals 0.
  if (s.n_classes == 0) return Error::value("n_classes must be positive");
  if (s.prior.size() != s.n_classes) return Error::value("global_prior length must equal n_classes");
  return {};
}

PyResult<PyRef> posterior_apply_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  QV_PY_LET(const auto slots, match(kApply, args, nargs, kwnames));
  QV_PY_LET(const HeldArray keys_fit, arg("keys_fit", take_i64_vector(slots[0])));
  QV_PY_LET(const HeldArray y_fit, arg("y_fit", take_i64_vector(slots[1])));
  QV_PY_LET(const HeldArray keys_apply, arg("keys_apply", take_i64_vector(slots[2])));
  QV_PY_LET(const PosteriorSettings s, take_settings(slots[3], slots[4], slots[5]));

  QV_PY_TRY(check_settings(s));
  QV_PY_LET(const auto kf, int64_block(keys_fit.get()));
  QV_PY_LET(const auto yf, int64_block(y_fit.get()));
  // Keys and labels are paired by position, so 5 keys with 4 labels are refused before counting.
  // This error comes ahead of a failure to unpack keys_apply; the out-of-fold function unpacks all
  // its arrays first.
  if (kf.size() != yf.size()) return Error::value("keys_fit and y_fit must have the same length");
  QV_PY_LET(const auto ka, int64_block(keys_apply.get()));

  QV_PY_LET(const KeyClassCounts table, count_labels_by_key(kf, yf, s.n_classes));
  const double h0 = prior_entropy(s.prior);
  auto rows = fill_posterior_rows(ka, table, s.n_classes, s.alpha, s.prior, h0);
  // ka.size() and the row width give the flat buffer its shape, so both must agree with what
  // fill_posterior_rows wrote.
  return f64_array_2d(std::move(rows), ka.size(), posterior_row_width(s.n_classes), "pcf output array");
}

// Builds two results from one count table and one prior entropy: rows for keys_apply, as in
// posterior_apply_body, and rows for the fit samples, for which the fill step also takes their
// keys, labels and fold ids.
PyResult<PyRef> posterior_oof_apply_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  QV_PY_LET(const auto slots, match(kOof, args, nargs, kwnames));
  QV_PY_LET(const HeldArray keys_fit, arg("keys_fit", take_i64_vector(slots[0])));
  QV_PY_LET(const HeldArray y_fit, arg("y_fit", take_i64_vector(slots[1])));
  QV_PY_LET(const HeldArray fold_ids, arg("fold_ids", take_i64_vector(slots[2])));
  QV_PY_LET(const HeldArray keys_apply, arg("keys_apply", take_i64_vector(slots[3])));
  QV_PY_LET(const PosteriorSettings s, take_settings(slots[4], slots[5], slots[6]));

  QV_PY_TRY(check_settings(s));
  QV_PY_LET(const auto kf, int64_block(keys_fit.get()));
  QV_PY_LET(const auto yf, int64_block(y_fit.get()));
  QV_PY_LET(const auto fo, int64_block(fold_ids.get()));
  QV_PY_LET(const auto ka, int64_block(keys_apply.get()));
  if (yf.size() != kf.size() || fo.size() != kf.size())
    return Error::value("keys_fit, y_fit, and fold_ids must have the same length");

  const double h0 = prior_entropy(s.prior);
  QV_PY_LET(const KeyClassCounts table, count_labels_by_key(kf, yf, s.n_classes));
  auto apply_rows = fill_posterior_rows(ka, table, s.n_classes, s.alpha, s.prior, h0);
  auto oof_rows = fill_oof_posterior_rows(kf, yf, fo, table, s.n_classes, s.alpha, s.prior, h0);
  const std::size_t width = posterior_row_width(s.n_classes);
  // This array has one row per fit sample, the next one per entry of keys_apply. If making the
  // second fails, the PyRef destructor releases this one.
  QV_PY_LET(PyRef oof, f64_array_2d(std::move(oof_rows), kf.size(), width, "pcf oof output array"));
  QV_PY_LET(PyRef apply, f64_array_2d(std::move(apply_rows), ka.size(), width, "pcf apply output array"));
  // The out-of-fold array comes first in the pair, although its rows are computed second.
  return py_pair(std::move(oof), std::move(apply));
}

}  // namespace

PyObject* pcf_hash_keys(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // guarded turns the body's PyResult<PyRef> into the PyObject* that the interpreter expects.
  return guarded([&] { return hash_keys_body(args, nargs, kwnames); });
}

PyObject* pcf_posterior_apply(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] { return posterior_apply_body(args, nargs, kwnames); });
}

PyObject* pcf_posterior_oof_apply(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] { return posterior_oof_apply_body(args, nargs, kwnames); });
}

}  // namespace quorvel::python
