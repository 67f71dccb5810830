// QuorvelModel: the class object with its method table, the query methods and the edits.
#include <array>
#include <cmath>
#include <string>

#include "model/model_record.h"
#include "model/options.h"
#include "platform/number_text.h"
#include "python/args.h"
#include "python/convert.h"
#include "python/entry.h"
#include "python/model_methods.h"
#include "python/option_docs.h"
#include "python/py_values.h"
#include "python/types.h"

namespace quorvel::python {

namespace {

// The interpreter hands these methods an array of arguments, a count of the positional ones and a
// tuple of keyword names: the args, nargs and kwnames that match reads below. An entry with these
// flags must have that signature, since the cast in fastcall hides a mismatch from the compiler.
constexpr int kWithArgs = METH_FASTCALL | METH_KEYWORDS;

// Turns a method of the fastcall signature into the PyCFunction that PyMethodDef stores. The
// stored type is wrong for the function, so it may be called only by way of the flags beside it in
// the table: the interpreter reads kWithArgs and casts back to the right signature before the
// call.
template <class F>
PyCFunction fastcall(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// The docstrings start with the text signature the interpreter reports ("--" ends it), then say
// what the method does, its arguments, what it returns and what it raises.
PyMethodDef kModelMethods[] = {
    {"fit", fastcall(model_fit), kWithArgs,
     "fit($self, x, y, n_rounds, eval_x=None, eval_y=None, init_score=None, eval_init_score=None, "
     "sample_weight=None)\n--\n\n"
     "Train the model in place on a raw matrix, replacing any earlier fit. Returns None.\n\n"
     "x: 2-D float64 array, rows x features (NaN = missing); y: 1-D float64 labels, one per row;\n"
     "n_rounds: the number of boosting rounds. eval_x, eval_y: an evaluation set (both or neither;\n"
     "one alone is ignored) for the evaluation loss and early stopping. init_score, eval_init_score:\n"
     "start scores, one per row (n_rows x K, row-major, for \"multiclass\"); sample_weight: one\n"
     "non-negative weight per row, acting by the weights' ratios (training divides them by their\n"
     "mean positive weight, so equal weights train the model of no weights; \"multiclass\" reads\n"
     "none).\n\n"
     "Raises TypeError when x, y, eval_x or eval_y is not a float64 ndarray of the right dimensions\n"
     "(2-D x and eval_x, 1-D y and eval_y: the message names the argument, the array expected and,\n"
     "for an array, the one given); OverflowError, naming n_rounds and its range, for a negative\n"
     "n_rounds; ValueError when init_score, eval_init_score or sample_weight is not a 1-D float64\n"
     "array (\"sample_weight must be a 1-D float64 numpy array\"), eval_init_score is given without\n"
     "an evaluation set, for\n"
     "lengths or widths that do not match, NaN or infinite labels, scores or weights, \"multiclass\"\n"
     "labels that are not class indices, monotone_constraints a fit cannot keep, and scores that\n"
     "overflow; MemoryError when the fit does not fit in memory; KeyboardInterrupt on Ctrl-C.\n"
     "A call that raises (InternalFailure included) leaves the model as it was."},
    {"fit_binned", fastcall(model_fit_binned), kWithArgs,
     "fit_binned($self, dataset, n_rounds, init_score=None, sample_weight=None)\n--\n\n"
     "Train the model in place on a QuorvelDataset, reusing its bins (no binning, no engineered\n"
     "columns), replacing any earlier fit. Returns None.\n\n"
     "dataset: the QuorvelDataset, whose evaluation set (when it has one) serves for the evaluation\n"
     "loss and early stopping, and whose cat_features the fit takes; n_rounds: the number of\n"
     "boosting rounds; init_score: start scores, one per row (n_rows x K for \"multiclass\");\n"
     "sample_weight: one weight per row, as fit() reads it.\n\n"
     "Raises TypeError when dataset is not a QuorvelDataset; ValueError when init_score or\n"
     "sample_weight is not a 1-D float64 array (as by fit()), when the model sets an\n"
     "option that builds columns from raw values (auto_interactions, auto_cat_interactions,\n"
     "cat_fold_evidence, jit_ltso_enabled, or the ordered target statistics of a model file that\n"
     "has them), when its num_bins, max_cat_bins or non-empty cat_features differ from the\n"
     "dataset's, and for the length and value errors of fit(); MemoryError and KeyboardInterrupt\n"
     "as fit(). A call that raises (InternalFailure included) leaves the model as it was."},
    {"predict", fastcall(model_predict), kWithArgs,
     "predict($self, x, init_score=None)\n--\n\n"
     "Predict every row of x: a 2-D float64 array of the training width (NaN = missing), starting\n"
     "from init_score when given (one value per row, n_rows x K for \"multiclass\"), else from the\n"
     "model's own start score, and adding every tree's value times its weight (tree_weights()).\n"
     "Rows go through the numeric splits softly when a soft bandwidth is set\n"
     "(set_soft_predict_bandwidth); a \"binary\" fit's per-category offsets are added.\n\n"
     "Returns a 1-D float64 array: the score (margins for \"binary\" and \"multiclass\"), except for\n"
     "\"poisson\", whose predictions are exp of the score; one per row, or K per row, row-major, for\n"
     "\"multiclass\".\n\n"
     "Raises TypeError when x is not a 2-D float64 ndarray (the message names the argument, the\n"
     "array expected and the one given); ValueError when init_score is not a 1-D float64 array\n"
     "(\"predict: init_score must be a 1-D float64 numpy array\") or has the wrong length, or x has\n"
     "another width than training;\n"
     "RuntimeError when the model is not trained."},
    {"set_soft_predict_bandwidth", fastcall(model_set_soft_predict_bandwidth), kWithArgs,
     "set_soft_predict_bandwidth($self, bw)\n--\n\n"
     "Set the bandwidth of soft tree traversal used by predict(), clamped to [0, 10] and saved with\n"
     "the model. Above 0, each numeric split sends a row to both children with a logistic weight;\n"
     "0 restores hard splits. The other prediction methods always split hard.\n"
     "Returns None. Raises ValueError when bw is NaN or infinite."},
    {"predict_pruned", fastcall(model_predict_pruned), kWithArgs,
     "predict_pruned($self, x, tau)\n--\n\n"
     "Predict with confidence-aware shrinkage: along each row's path, every internal node blends\n"
     "its own value with its child's result, trusting the child by H / (tau * 2^depth + H), where\n"
     "H is the node's hessian sum (with tau > 0 a leaf gives its plain value, without leaf terms).\n"
     "Unlike predict(), it starts from the model's own start score (no init_score), ignores the tree\n"
     "weights, the soft bandwidth and the category offsets, and returns the score for every task\n"
     "(for \"poisson\" the log of what predict() gives); tau <= 0 gives that unshrunk score,\n"
     "which predict_with_tree_mask() with an empty mask gives too. Returns a list: one value per\n"
     "row, or K per row, row-major, for \"multiclass\". Raises as predict()."},
    {"predict_with_tree_mask", fastcall(model_predict_with_tree_mask), kWithArgs,
     "predict_with_tree_mask($self, x, mask)\n--\n\n"
     "Predict from the model's own start score (no init_score) plus the trees whose mask entry is\n"
     "non-zero: mask is a sequence of ints from 0 to 255 (or bytes), any non-zero entry selects its\n"
     "tree, and every tree beyond the end of a shorter mask takes part (an empty mask selects them\n"
     "all; all zeros give the start score alone). Like predict_pruned(): no tree weights, no soft\n"
     "bandwidth, no category offsets, and the score for every task (no exp for \"poisson\"). Returns a\n"
     "list, K values per row for \"multiclass\". Raises as predict(), and OverflowError for a mask\n"
     "entry outside 0 to 255 (naming mask, its range and the entry's index)."},
    {"tree_info", reinterpret_cast<PyCFunction>(model_tree_info), METH_NOARGS,
     "tree_info($self)\n--\n\n"
     "One (leaves, internal nodes) tuple of ints per tree, in tree order; [] before training."},
    {"tree_weights", reinterpret_cast<PyCFunction>(model_tree_weights), METH_NOARGS,
     "tree_weights($self)\n--\n\n"
     "The per-tree output weights that predict(), predict_truncated() and predict_checkpoints()\n"
     "multiply the trees by: a fit sets one per tree, 1.0 each except under DART (dart_rate) and\n"
     "where corrective_block_refit keeps its block multipliers (from -5 to 5); an empty list (after\n"
     "set_tree_weights([])) means every tree has weight 1."},
    {"set_tree_weights", fastcall(model_set_tree_weights), kWithArgs,
     "set_tree_weights($self, weights)\n--\n\n"
     "Replace the per-tree output weights used by predict, predict_truncated and\n"
     "predict_checkpoints: one finite, non-negative weight per tree (down to -5 for a model whose\n"
     "options set corrective_block_refit, as its block multipliers may be negative), so that the\n"
     "weights tree_weights() reports can be set back. An empty list clears them.\n"
     "Returns None. Raises ValueError, leaving the weights as they were, for a list of another\n"
     "length than the tree count, a weight that is NaN, infinite or below that lowest weight, or\n"
     "weights so large that the weighted trees' largest values add up beyond the largest float."},
    {"task_name", reinterpret_cast<PyCFunction>(model_task_name), METH_NOARGS,
     "task_name($self)\n--\n\n"
     "The task string the model was built with, e.g. 'regression'."},
    {"n_classes", reinterpret_cast<PyCFunction>(model_n_classes), METH_NOARGS,
     "n_classes($self)\n--\n\n"
     "The class count K of a trained \"multiclass\" model (1 + its largest label); 0 for the other\n"
     "tasks and before training."},
    {"split_op_counts", reinterpret_cast<PyCFunction>(model_split_op_counts), METH_NOARGS,
     "split_op_counts($self)\n--\n\n"
     "The split nodes of all trees by kind, as a 5-tuple of ints: (threshold, categorical on\n"
     "categorical features, categorical on other features, oblique, categorical pair); all 0\n"
     "before training."},
    {"save_model", fastcall(model_save_model), kWithArgs,
     "save_model($self, path)\n--\n\n"
     "Write the model to the file at path (a str) as one compact JSON document that load_model()\n"
     "reads back into an equal model. The document goes to a temporary file beside the target,\n"
     "which then replaces it, so a failed save leaves an existing file as it was. Returns None.\n\n"
     "Raises RuntimeError when the model is not trained; ValueError for a path holding a NUL byte;\n"
     "OSError when the file cannot be written."},
    {"load_model", fastcall(model_load_model), kWithArgs | METH_STATIC,
     "load_model(path)\n--\n\n"
     "Read a model file written by save_model() and return it as a new QuorvelModel (a static\n"
     "method: QuorvelModel.load_model(path)).\n\n"
     "Raises OSError when the file cannot be read; RuntimeError when it is not a model document\n"
     "(a parse error, a format version other than 1, or a model that breaks a relation training\n"
     "establishes); ValueError for a path holding a NUL byte."},
    {"lookup_op_counts", reinterpret_cast<PyCFunction>(model_lookup_op_counts), METH_NOARGS,
     "lookup_op_counts($self)\n--\n\n"
     "The leaf lookup tables of all trees by kind, as a 5-tuple of ints: (single-feature, pair,\n"
     "triple, numeric, total table entries); all 0 when no leaf has one."},
    {"val_loss_history", reinterpret_cast<PyCFunction>(model_val_loss_history), METH_NOARGS,
     "val_loss_history($self)\n--\n\n"
     "The evaluation loss after each boosting round of the last fit; empty without an evaluation set."},
    {"best_tree_count", reinterpret_cast<PyCFunction>(model_best_tree_count), METH_NOARGS,
     "best_tree_count($self)\n--\n\n"
     "The number of trees up to and including the round of the last fit with the lowest evaluation\n"
     "loss: a tree count, not a round (6 when the best round is 3 and n_trees_per_round is 2; K times\n"
     "as many for \"multiclass\", and 4 times that for its ordered multi-output rounds, which grow\n"
     "a tree per bucket). With early_stopping_rounds > 0 the fit kept only those trees (unless\n"
     "keep_all_trees). 0 without an evaluation set, or when no round's loss was finite."},
    {"add_leaf_corrections", fastcall(model_add_leaf_corrections), kWithArgs,
     "add_leaf_corrections($self, tree_idx, node_idx, delta)\n--\n\n"
     "Add delta[i] to the value of leaf node_idx[i] of tree tree_idx[i]; a leaf named twice gets\n"
     "both amounts. Prediction scales leaf values as it scales the trees': a delta moves the score\n"
     "of the rows reaching the leaf by delta x learning_rate x the tree's weight (0.75 moves it by\n"
     "0.225 at learning_rate=0.3), divided by 4, the bucket count, for the trees of a \"multiclass\"\n"
     "fit with ordered_boost and multi_output_tree. Returns None.\n"
     "Raises OverflowError, naming the list, its range and the entry's index, for an index below 0\n"
     "or of 2**32 or more. All entries are applied or none: ValueError, with the model unchanged,\n"
     "when the three lists differ in length, an index is out of range or names a node that is not\n"
     "a leaf, a delta is NaN or infinite, a sum overflows, or the corrected leaves would make the\n"
     "weighted trees' largest values add up beyond the largest float (as set_tree_weights refuses\n"
     "such weights), so that predictions stay finite and a saved model loads."},
    {"leaf_indices", fastcall(model_leaf_indices), kWithArgs,
     "leaf_indices($self, x)\n--\n\n"
     "The leaf node each row of x (a 2-D float64 array of the training width) reaches in each tree,\n"
     "with hard splits. Returns a list of n_rows x n_trees ints, row-major.\n\n"
     "Raises TypeError when x is not a 2-D float64 ndarray; ValueError when x has another width\n"
     "than training; RuntimeError when the model is not trained."},
    {"predict_truncated", fastcall(model_predict_truncated), kWithArgs,
     "predict_truncated($self, x, n_trees, init_score=None)\n--\n\n"
     "Predict from the first n_trees trees only (all of them when n_trees is larger; 0 gives the\n"
     "start score), with init_score, tree weights and the \"poisson\" exp as predict() but no soft\n"
     "traversal and no per-category offsets. Returns a list, K values per row for \"multiclass\".\n"
     "Raises as predict(), and OverflowError, naming n_trees and its range, for a negative n_trees."},
    {"n_trees", reinterpret_cast<PyCFunction>(model_n_trees), METH_NOARGS,
     "n_trees($self)\n--\n\n"
     "The number of trees in the ensemble."},
    {"feature_split_counts", reinterpret_cast<PyCFunction>(model_feature_split_counts), METH_NOARGS,
     "feature_split_counts($self)\n--\n\n"
     "How many split nodes of all trees use each column of the trained matrix, engineered columns\n"
     "included, as a list of floats (oblique nodes count both features, categorical-pair nodes\n"
     "their first); [0.0] before training."},
    {"predict_checkpoints", fastcall(model_predict_checkpoints), kWithArgs,
     "predict_checkpoints($self, x, checkpoints, init_score=None)\n--\n\n"
     "The running prediction after each requested number of trees, in one pass over the trees,\n"
     "with init_score, tree weights and the \"poisson\" exp as predict_truncated(): a checkpoint\n"
     "of 0 gives the start score, one beyond the tree count the prediction of all trees.\n"
     "Returns a checkpoint-major list. Raises as predict(), OverflowError, naming checkpoints, its\n"
     "range and the entry's index, for a negative checkpoint, and ValueError for a \"multiclass\" model."},
    {nullptr, nullptr, 0, nullptr},
};

// The class docstring opens with what the class is and a fit from start to end; the option
// reference follows, then how options are stored and checked.
constexpr const char* kModelSummary =
    "A gradient-boosted tree ensemble: its keyword options (all optional, with the defaults above)\n"
    "and, once trained, its trees. fit() trains on a raw float64 matrix (NaN = missing) and\n"
    "fit_binned() on a QuorvelDataset; predict() and its variants apply the trees; save_model() and\n"
    "QuorvelModel.load_model() write and read the model file.\n\n"
    "Examples\n"
    "--------\n"
    ">>> import numpy as np, quorvel\n"
    ">>> rng = np.random.default_rng(0)\n"
    ">>> x = rng.standard_normal((2000, 4))\n"
    ">>> y = np.sin(x[:, 0]) + 0.5 * x[:, 1] + 0.1 * rng.standard_normal(2000)\n"
    ">>> model = quorvel.QuorvelModel(learning_rate=0.1, max_depth=4, early_stopping_rounds=20)\n"
    ">>> model.fit(x[:1500], y[:1500], 300, eval_x=x[1500:], eval_y=y[1500:])\n"
    ">>> mse = float(np.mean((model.predict(x[1500:]) - y[1500:]) ** 2))   # held-out error\n"
    ">>> model.save_model(\"model.json\")\n"
    ">>> again = quorvel.QuorvelModel.load_model(\"model.json\")\n"
    ">>> bool(np.array_equal(again.predict(x[1500:]), model.predict(x[1500:])))\n"
    "True\n\n"
    "docs/options.md in the repository repeats the reference below and adds what the options did to\n"
    "held-out loss on the benches.";

// Placed after the option reference and before the bounds list. It has no newline at its end
// because create_model_type adds the separators. The range quoted for max_depth ends at 2^64 - 1,
// the same limit as to_u64, so the text must change if the option's integer type does.
constexpr const char* kModelNotes =
    "Notes\n"
    "-----\n"
    "The options are stored normalised: a number that its entry says is clamped to a range,\n"
    "floored, capped or becomes another value (\"0 becomes 1\") is stored, and saved, as the value it\n"
    "trains as; every other value is stored as given, including a value that trains as another\n"
    "option decides (cyclic_revisit_trees=0 as the round's tree count up to 16, a main_effect_depth\n"
    "above max_depth as max_depth). The constructor raises TypeError for an option of the wrong type\n"
    "and OverflowError for an integer outside its kind's range, both naming the option (\"max_depth\n"
    "must be an integer in [0, 18446744073709551615], found -1\"). It raises ValueError, naming the\n"
    "option, for a float option or float list item that is NaN; for an infinite one, except where\n"
    "the option's normalisation takes it to a finite value (options clamped to a range take +-inf to\n"
    "its bounds, options with a floor take -inf to the floor, honest_fraction takes -inf to 0); for a\n"
    "string option outside its values (the message lists them); and beyond a bound (listed below).\n"
    "fit() and fit_binned() refuse the same values in a loaded model.";

// Ends a model object: runs the C++ destructors, frees the memory through the type, then drops the
// type. The interpreter does not know the C++ members, so skipping the two destructor calls would
// leak the trees and whatever else the model owns.
void model_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<ModelObject*>(self);
  PyTypeObject* type = Py_TYPE(self);
  obj->model.~QuorvelModel();
  obj->borrow.~BorrowFlag();
  type->tp_free(self);
  // An instance of a type created by PyType_FromSpec holds a reference to it. Releasing it must
  // come after tp_free, because the call through type needs the type alive and this may be the
  // last reference; the pointer was read from self while self still existed.
  Py_DECREF(type);
}

// Runs a query body on a shared borrow of the model.
template <class F>
PyObject* query(PyObject* self, F f) {
  // The borrow m lives until the lambda returns, so f builds its Python result while the model is
  // still held. The edits further down take borrow_model_mut instead. A refused borrow returns its
  // error here and f does not run; guarded turns that error, or a C++ exception from f, into a
  // Python one.
  return guarded([&]() -> PyResult<PyRef> {
    QV_PY_LET(auto m, borrow_model(self));
    return f(static_cast<const QuorvelModel&>(m.object->model));
  });
}

// The options' floors and ceilings, one a line, from the table the constructor checks them by.
std::string option_bounds_description() {
  // The option lines below are built from the tables rather than written by hand, so a new bound
  // appears in the docstring without an edit here. Each piece ends in a newline, and the last
  // newline is removed at the end.
  std::string out = "Bounds: the constructor refuses a value beyond one with a ValueError naming the option,\n"
                    "the value and why.\n";
  for (const OptionBound& b : kOptionBounds) {
    out += "    ";
    out += b.name;
    // An entry is one-sided: ceiling() selects "at most", and everything else reads as a floor. An
    // option with both a floor and a ceiling therefore needs two entries and prints two lines.
    out += b.ceiling() ? " at most " : " at least ";
    out += number_text(b.limit);
    // A magnitude bound limits the absolute value: with a limit of 5, both 6 and -6 are beyond it.
    if (b.side == BoundSide::magnitude) out += " in magnitude";
    out += '\n';
  }
  for (const OptionTaskFloor& f : kOptionTaskFloors) {
    out += "    ";
    out += f.option;
    out += " at least " + number_text(f.limit) + " for \"" + std::string(f.task) + "\"\n";
  }
  // Collects the names of the ceilings that a loaded file may exceed, joined as "a, b, c". They
  // are needed in the middle of the next sentence, hence the second pass over kOptionBounds before
  // that text is written.
  std::string late;
  for (const OptionBound& b : kOptionBounds)
    if (b.files_beyond_load) late += (late.empty() ? "" : ", ") + std::string(b.name);
  // Tells two cases apart: a value beyond an ordinary ceiling stops the load, while one beyond a
  // ceiling listed in late, or below a floor, loads and predicts but cannot be fitted again. The
  // flag files_beyond_load in the table decides in which group a ceiling is described.
  out += "A model file holding a value beyond a ceiling fails to load, but for the ceilings of\n" + late +
         " (added after files holding larger values were written).\n"
         "One holding a value beyond those, or below a floor (written before the floors existed), loads\n"
         "and predicts, but fit() and fit_binned() refuse it.\n"
         "Clamped where they apply, not refused (the option keeps its value for the rest):\n";
  // A clamp differs from a bound: the option keeps the value given, and only the use named by
  // where sees the smaller one. With a limit of 8 and an option set to 12, that use takes 8 and
  // the rest still see 12.
  for (const OptionClamp& c : kOptionClamps) {
    out += "    ";
    out += c.name;
    out += " at most " + std::to_string(c.limit) + " for " + std::string(c.where) + " (" + std::string(c.why) + ")\n";
  }
  // Removes the newline that closes the last line. The fixed text above already ends in one, so
  // this cuts a newline even when kOptionClamps has no entries.
  out.pop_back();
  return out;
}

}  // namespace

PyTypeObject* create_model_type() {
  // The docstring needs pieces made at run time, so it is a string built on the first call and
  // kept for the process. The signature and "--" must come first, because the interpreter splits
  // __text_signature__ from __doc__ at that mark; the summary, option reference, notes and bounds
  // follow in reading order.
  static const std::string doc = model_text_signature() + "\n--\n\n" + kModelSummary + "\n\n" +
                                 options_reference() + "\n" + kModelNotes + "\n\n" + option_bounds_description();
  // The slot array is read during PyType_FromSpec and may be local. The method table is not
  // copied: the type and its methods keep pointing at kModelMethods, so that array needs static
  // storage. The zero entry ends the list.
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(model_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(model_dealloc)},
      {Py_tp_doc, const_cast<char*>(doc.c_str())},
      {Py_tp_methods, kModelMethods},
      {0, nullptr},
  };
  // Without Py_TPFLAGS_BASETYPE the class cannot be subclassed from Python. The text before the
  // last dot of the name becomes __module__ and the rest __name__. The size must cover the whole
  // ModelObject, since allocation reserves this many bytes per instance.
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

// Hands out best_round as stored, with no conversion from rounds to trees. The docstring promises
// a tree count (6 for best round 3 with 2 trees per round), so code that sets the field must
// already store it in trees.
QV_NOARGS_METHOD(model_best_tree_count) {
  return query(self, [](const QuorvelModel& m) { return py_int(m.best_round); });
}

QV_NOARGS_METHOD(model_tree_weights) {
  return query(self, [](const QuorvelModel& m) { return py_float_list(applied_tree_weights(m)); });
}

QV_NOARGS_METHOD(model_val_loss_history) {
  return query(self, [](const QuorvelModel& m) { return py_float_list(m.val_losses); });
}

// The counts go out through py_float_list, so Python sees 3.0 and not 3 for a column used by three
// nodes; callers may rely on that type.
QV_NOARGS_METHOD(model_feature_split_counts) {
  return query(self, [](const QuorvelModel& m) { return py_float_list(feature_split_counts(m)); });
}

QV_NOARGS_METHOD(model_split_op_counts) {
  return query(self, [](const QuorvelModel& m) { return py_int_tuple(split_op_counts(m)); });
}

QV_NOARGS_METHOD(model_lookup_op_counts) {
  return query(self, [](const QuorvelModel& m) { return py_int_tuple(lookup_op_counts(m)); });
}

// Computes all shapes first in plain C++ and then turns them into a list of (leaves, internal)
// tuples, one per tree. A binary tree with 4 leaves and 3 split nodes gives (4, 3). With no trees
// the loop does not run and the result is [].
QV_NOARGS_METHOD(model_tree_info) {
  return query(self, [](const QuorvelModel& m) -> PyResult<PyRef> {
    const auto shapes = tree_info(m);
    // PyList_New with a size gives a list whose slots are all null. It must not reach Python code
    // until the loop has filled each one; on an early return the list is simply dropped, as a list
    // may be freed with null slots.
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(shapes.size())));
    if (!list) return fetch_error();
    for (std::size_t i = 0; i < shapes.size(); ++i) {
      const std::array<std::uint64_t, 2> pair{shapes[i].leaves, shapes[i].internal};
      QV_PY_LET(PyRef item, py_int_tuple(pair));
      // PyList_SET_ITEM steals the reference, so item has to give up its own through release();
      // otherwise the tuple would be released twice. The macro makes no bounds check and relies on
      // i staying below the size the list was made with.
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return list;
  });
}

// ---- Edits ----

namespace {
// Parameter tables for match. The names are in the order in which the bodies read a[0], a[1] and
// a[2], and they are also the keywords callers may use, so renaming one breaks callers.
constexpr std::array<std::string_view, 1> kWeightsNames{"weights"};
// The last number equals the count of names, here and in the two tables below: no parameter of
// these edits can be left out. The bodies rely on it by converting each a[i] with no test for
// null.
constexpr Params<1> kSetTreeWeights{"QuorvelModel.set_tree_weights()", kWeightsNames, 1};
constexpr std::array<std::string_view, 3> kCorrectionNames{"tree_idx", "node_idx", "delta"};
constexpr Params<3> kAddLeafCorrections{"QuorvelModel.add_leaf_corrections()", kCorrectionNames, 3};
constexpr std::array<std::string_view, 1> kBwNames{"bw"};
constexpr Params<1> kSetSoftBandwidth{"QuorvelModel.set_soft_predict_bandwidth()", kBwNames, 1};
}  // namespace

// Parses the call, takes the exclusive borrow, then converts and applies. Nothing is written to
// the model before set_tree_weights is reached, so a bad argument or an item that is not a number
// leaves the old weights in place.
QV_FASTCALL_METHOD(model_set_tree_weights) {
  return guarded([&]() -> PyResult<PyRef> {
    QV_PY_LET(auto a, match(kSetTreeWeights, args, nargs, kwnames));
    // Taken before the list is converted. Items that are not exact floats go through the float
    // protocol, which can run Python code, and that code then runs while the model is already
    // held. m must also outlive the call that writes through it.
    QV_PY_LET(auto m, borrow_model_mut(self));
    QV_PY_LET(auto weights, arg("weights", to_f64_list(a[0])));
    // This calls the model-side function, not the method being defined. The weights are moved in,
    // and its error, such as a wrong length, comes back wrapped as a PyResult so that QV_PY_TRY
    // can return it.
    QV_PY_TRY(PyResult<void>(set_tree_weights(m.object->model, std::move(weights))));
    return none();
  });
}

// The three lists are parallel: entry i of each describes one correction. tree_idx=[0, 0],
// node_idx=[3, 3] and delta=[0.5, 0.25] name leaf 3 of tree 0 twice, which raises its value by
// 0.75 in all.
QV_FASTCALL_METHOD(model_add_leaf_corrections) {
  return guarded([&]() -> PyResult<PyRef> {
    QV_PY_LET(auto a, match(kAddLeafCorrections, args, nargs, kwnames));
    QV_PY_LET(auto m, borrow_model_mut(self));
    // Indexes are read as 32-bit unsigned numbers, so -1 or 2**32 fails here with the list's name
    // and the entry's position, before the indexes are compared with the model's trees and nodes.
    QV_PY_LET(auto tree_idx, arg("tree_idx", to_u32_list(a[0])));
    QV_PY_LET(auto node_idx, arg("node_idx", to_u32_list(a[1])));
    QV_PY_LET(auto delta, arg("delta", to_f64_list(a[2])));
    // All three conversions are complete before this call, the only one here that may change the
    // model. The lengths are not compared in this body; a mismatch is left to add_leaf_corrections
    // to refuse.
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
    // Only finite values arrive here. This body does not clamp: the range [0, 10] named in the
    // docstring is left to set_soft_predict_bandwidth, so a bw of 12.5 is passed on as 12.5.
    set_soft_predict_bandwidth(m.object->model, bw);
    return none();
  });
}

}  // namespace quorvel::python
