/*
 * Turns a caller's row-major matrix into predictions or leaf indices over a trained model's trees.
 * The prediction entry points pass through prepare, which checks the input, builds the matrix the
 * trees index and fills one RowPredictInputs; where codes are asked for it also picks the cheapest
 * walk the trees allow. Rows then run in parallel chunks, each writing only its own output slots,
 * so the shared inputs are read without locks. Those inputs point into the Prepared object, the
 * model and the caller's x, which must all outlive the run. Init scores are attached after prepare
 * and before the rows start.
 */
#include "model/predict/batch_predict.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/features/augmented_matrix.h"
#include "model/model_record.h"
#include "model/predict/prediction_matrix.h"
#include "model/predict/row_predict.h"
#include "model/predict/score_column.h"
#include "platform/numeric.h"
#include "platform/parallel.h"
#include "tree/binning/saved_edge_binning.h"
#include "tree/walks/traversal_compiled.h"
#include "tree/walks/traversal_raw.h"
#include "tree/walks/traversal_virtual.h"

namespace quorvel {
namespace {

// Marks an absent feature in a leaf lookup; it is no column index and must be tested before any
// arithmetic on it.
constexpr std::uint32_t kNone = 0xFFFFFFFFu;
// Rows per parallel chunk. The compiled kernels also receive their rows in these blocks.
constexpr std::size_t kRowChunk = 512;

bool is_multiclass(const QuorvelModel& model) { return model.task == "multiclass"; }

// A null init_score means none was given, and its length is then ignored. Otherwise the length
// must match exactly: 100 rows of a 3-class model need 300 values, 100 rows of any other task need
// 100.
Result<void> check_init_length(std::string_view method, const QuorvelModel& model, std::size_t n_rows,
                               const double* init_score, std::size_t init_len) {
  if (init_score == nullptr) return {};
  // Saturating, so that a huge row count cannot wrap to a small product that happens to equal
  // init_len.
  const std::size_t expected =
      is_multiclass(model) ? saturating_mul(n_rows, std::max<std::uint64_t>(model.n_classes, 1)) : n_rows;
  if (init_len != expected)
    return Error::value(std::string(method) + ": init_score length (" + std::to_string(init_len) +
                        ") must equal expected length (" + std::to_string(expected) + ")");
  return {};
}

Result<void> check_trained(const QuorvelModel& model) {
  // The presence of binned data is what counts as trained. Later steps dereference model.binned
  // without testing it, so this check has to come first.
  if (!model.binned) return Error::runtime("Model not trained yet. Call fit() first.");
  return {};
}

// The columns a raw walk reads directly from the row, where a shorter row would be read beyond
// its end: the features of categorical leaf lookups (when `lookups`) and the sources of virtual
// features.
std::size_t raw_width_needed(std::span<const DecisionTree> trees, const BinnedData& binned, bool lookups) {
  std::size_t need = virtual_features_row_width(binned);
  if (!lookups) return need;
  // Feature f needs f + 1 columns, so feature 7 asks for 8. Without the test an absent feature
  // would raise the need to 4294967296 columns.
  const auto use = [&](std::uint64_t f) {
    if (f != kNone) need = std::max<std::size_t>(need, f + 1);
  };
  for (const auto& tree : trees) {
    for (const auto& l : tree.cat_lookups) {
      // Empty slots and numeric lookups add nothing to the width.
      if (!l || l->is_numeric) continue;
      use(l->feature);
      use(l->feature2);
      // The third feature counts only when the second is present.
      if (l->feature2 != kNone) use(l->feature3);
    }
  }
  return need;
}

// The matrix the trees index, with x itself standing in when there are no engineered columns.
struct TreeMatrix {
  PredictionMatrix built;
  // Row-major values, pointing either into `built` or at the caller's x. In the second case
  // `built` stays empty and x must stay alive.
  const double* values = nullptr;
  std::size_t width = 0;
};

TreeMatrix tree_matrix(const QuorvelModel& model, const double* x, std::size_t n_rows, std::size_t n_cols) {
  TreeMatrix m;
  if (has_engineered_columns(model)) {
    m.built = build_prediction_matrix(model, x, n_rows, n_cols);
    m.values = m.built.values.data();
    m.width = m.built.width;
  } else {
    m.values = x;
    m.width = n_cols;
  }
  return m;
}

// Rejects a row narrower than the raw walks read; the message counts the caller's columns.
Result<void> check_raw_width(std::string_view method, std::size_t n_cols, std::size_t width, std::size_t needed) {
  if (width >= needed) return {};
  // The shortfall is the same in both counts, as engineered columns come on top of the caller's.
  // With 5 caller columns, a tree matrix 7 wide and 9 needed, the message asks for 7.
  return Error::value(std::string(method) + ": x has " + std::to_string(n_cols) +
                      " columns but the model reads " + std::to_string(n_cols + (needed - width)) + " columns");
}

// A matrix of another width than the training matrix would be walked against the wrong
// columns (or read past its rows), so it is refused. The engineered columns are not part of the
// caller's matrix: they are rebuilt from it, which needs exactly the raw width of training.
Result<void> check_input_width(std::string_view method, const QuorvelModel& model, std::size_t n_cols) {
  const std::size_t materialised = input_column_count(model, *model.binned);
  const std::size_t engineered = engineered_column_count(model);
  // 12 materialised columns of which 2 are engineered leave 10 for the caller. The guard keeps the
  // unsigned subtraction from wrapping.
  const std::size_t trained = materialised > engineered ? materialised - engineered : 0;
  if (n_cols == trained) return {};
  return Error::value(std::string(method) + ": x has " + std::to_string(n_cols) +
                      " columns but the model was trained on " + std::to_string(trained));
}

// Everything a call shares across rows, with the storage it points into.
struct Prepared {
  TreeMatrix matrix;
  std::vector<std::uint16_t> codes;
  std::vector<std::uint16_t> cll;
  std::vector<double> soft_scales;
  // The block kernel over compiled trees (all walked trees compiled), or the per-row operations.
  enum class Kernel { per_row, codes, raw_values } kernel = Kernel::per_row;
  std::vector<CompiledTree> compiled;
  std::vector<CompiledRawTree> compiled_raw;
  // Holds pointers into the members above, so a copied Prepared would still refer to the storage
  // of its source. Fill it and use it in the same place.
  RowPredictInputs in;
};

// Copies or points at the model fields the row walks read. n_trees must not exceed
// model.trees.size(), since the span is built without a check; callers pass the full size or a
// clamped count.
void fill_model_inputs(const QuorvelModel& model, std::size_t n_trees, Prepared& p) {
  RowPredictInputs& in = p.in;
  in.binned = &*model.binned;
  in.trees = std::span<const DecisionTree>(model.trees.data(), n_trees);
  in.kinds.reserve(n_trees);
  for (const auto& tree : in.trees) in.kinds.push_back(tree_kinds(tree));
  in.tree_weights = model.dart_tree_weights;
  const bool multiclass = is_multiclass(model);
  // Multiclass trees carry an extra factor: a learning rate of 0.1 with a multiclass scale of 0.5
  // gives 0.05.
  in.scale = multiclass ? model.learning_rate * model.multiclass_tree_lr_scale : model.learning_rate;
  in.base_score = model.base_score;
  in.class_base_scores = model.class_base_scores;
  in.vertical_prior = &model.vertical_prior;
  in.cat_offset_maps = model.cat_offset_maps;
  in.poisson = model.task == "poisson";
  in.n_classes = model.n_classes;
  in.trees_per_class = std::max<std::uint64_t>(model.multiclass_trees_per_class, 1);
  // With a single tree per class there is nothing to average, so the option is ignored.
  in.averaging = model.prob_avg && in.trees_per_class > 1;
}

// Every walked tree compiled by `compile`, or nothing when one of them cannot be.
template <class Compile>
auto compile_all(std::span<const DecisionTree> trees, Compile&& compile) {
  using Tree = typename decltype(compile(trees[0]))::value_type;
  // Starts engaged, so a model with no trees yields an empty list rather than a failure.
  std::optional<std::vector<Tree>> out(std::in_place);
  out->reserve(trees.size());
  for (const auto& tree : trees) {
    auto ct = compile(tree);
    // One tree that does not compile discards the whole list: a kernel walks either all trees or
    // none.
    if (!ct) return std::optional<std::vector<Tree>>{};
    out->push_back(std::move(*ct));
  }
  return out;
}

// Binned codes of the tree matrix when its width matches the training data: row-major when every
// walked tree can be walked on them, else column-major with lookup codes when the model uses them.
void choose_codes(const QuorvelModel& model, std::size_t n_rows, Prepared& p) {
  const BinnedData& binned = *model.binned;
  RowPredictInputs& in = p.in;
  // Saved edges are matched to columns by position, so another width cannot be binned. No codes
  // are made and in.mode keeps its initial value.
  if (in.tree_width != binned.n_features) return;
  const auto all = [&](auto pred) { return std::all_of(in.kinds.begin(), in.kinds.end(), pred); };
  const bool row_major = all([](const TreeKinds& k) { return k.row_major_capable(); });
  // Plain numeric trees reach the same leaves on raw values compared with the saved edges, so
  // the matrix is not binned at all.
  if (row_major && all([](const TreeKinds& k) { return k.plain_raw(); })) {
    auto compiled = compile_all(in.trees, [&](const DecisionTree& t) {
      return CompiledRawTree::compile(t, binned, in.tree_width);
    });
    if (compiled) {
      p.compiled_raw = std::move(*compiled);
      p.kernel = Prepared::Kernel::raw_values;
      // Leaves in.mode and the codes untouched, so prepare still sees the initial mode when it
      // decides on the raw width check. If a tree did not compile, control falls through to
      // binning instead.
      return;
    }
  }
  if (row_major) {
    p.codes = bin_matrix_row_major(in.tree_x, n_rows, in.tree_width, binned.bin_edges, binned.is_categorical,
                                   binned.unkept_levels);
    in.mode = CodeMode::row_major;
  } else {
    p.codes = bin_matrix_columns(in.tree_x, n_rows, in.tree_width, binned.bin_edges, binned.is_categorical,
                                 binned.unkept_levels);
    // Lookup codes belong to the column-major walk only; in the other cases in.cll_codes is an
    // empty span.
    if (model.cat_lookup_smooth > 0)
      p.cll = bin_cll_codes(in.tree_x, n_rows, in.tree_width, model.cat_features, binned.is_categorical,
                            binned.bin_edges, binned.unkept_levels);
    in.mode = CodeMode::column_major;
  }
  // Taken only after the vectors have their final contents, because assigning to them later would
  // leave these pointers dangling.
  in.codes = {p.codes.data(), p.codes.size()};
  in.cll_codes = {p.cll.data(), p.cll.size()};
  if (row_major && all([](const TreeKinds& k) { return k.plain_binned(); })) {
    auto compiled = compile_all(in.trees, [&](const DecisionTree& t) { return CompiledTree::compile(t, in.tree_width); });
    // On failure the kernel stays per_row and the codes just made serve the row walk.
    if (compiled) {
      p.compiled = std::move(*compiled);
      p.kernel = Prepared::Kernel::codes;
    }
  }
}

// The common frame: trained check, tree matrix, shared inputs. `codes` asks for binning when
// the width matches; `soft` selects the soft walk.
Result<void> prepare(std::string_view method, const QuorvelModel& model, const double* x, std::size_t n_rows,
                     std::size_t n_cols, std::size_t n_trees, bool codes, bool soft, bool lookups, Prepared& p) {
  // The order matters: the width check reads model.binned, and the tree matrix is built from x on
  // the assumption that its width is right.
  QV_TRY(check_trained(model));
  QV_TRY(check_input_width(method, model, n_cols));
  p.matrix = tree_matrix(model, x, n_rows, n_cols);
  fill_model_inputs(model, n_trees, p);
  RowPredictInputs& in = p.in;
  in.tree_x = p.matrix.values;
  in.tree_width = p.matrix.width;
  in.raw_x = x;
  in.raw_width = n_cols;
  in.n_rows = n_rows;
  const BinnedData& binned = *model.binned;
  // Soft routing takes precedence over `codes`: it sets up scales and makes no codes.
  if (soft) {
    // The loop below indexes bin_edges by column, so a wider matrix would read past its end.
    if (in.tree_width > binned.bin_edges.size())
      return Error::value(std::string(method) + ": x has " + std::to_string(in.tree_width) +
                          " columns but the model has " + std::to_string(binned.bin_edges.size()) + " features");
    in.bandwidth = model.soft_predict_bandwidth;
    p.soft_scales.resize(in.tree_width);
    for (std::size_t f = 0; f < in.tree_width; ++f) {
      const auto& e = binned.bin_edges[f];
      const double spread = e.size() >= 2 ? e.back() - e.front() : 0.0;
      // The scale is the mean edge spacing, taken as range over edge count: 5 edges from 0 to 10
      // give 10 / 5 = 2. Columns with fewer than two edges or no spread get 1, which keeps the
      // scale above zero.
      p.soft_scales[f] = (e.size() >= 2 && spread > 0) ? spread / static_cast<double>(e.size()) : 1.0;
    }
    in.soft_scales = p.soft_scales;
  } else if (codes) {
    choose_codes(model, n_rows, p);
  }
  // Needed only where rows are still walked on raw values.
  if (in.mode == CodeMode::raw)
    QV_TRY(check_raw_width(method, n_cols, in.tree_width, raw_width_needed(in.trees, binned, lookups)));
  return {};
}

// Runs row_fn(r, out_slice) for every row in parallel; each row owns `per_row` output slots.
// Size of a result of n_rows x per_row values; a product beyond the address space is refused
// rather than wrapped.
std::size_t result_size(std::size_t n_rows, std::size_t per_row) {
  // Compares by division, as the product itself could already have wrapped. The zero test avoids
  // dividing by zero, for example for leaf indices of a model without trees.
  check(per_row == 0 || n_rows <= SIZE_MAX / per_row, "prediction result too large");
  return n_rows * per_row;
}

template <class RowFn>
std::vector<double> for_all_rows(std::size_t n_rows, std::size_t per_row, RowFn&& row_fn) {
  std::vector<double> out(result_size(n_rows, per_row));
  parallel_chunks(n_rows, kRowChunk, [&](std::size_t b, std::size_t e) {
    // Row r owns slots r * per_row onwards: with 3 classes, row 2 writes slots 6 to 8.
    for (std::size_t r = b; r < e; ++r) row_fn(r, std::span<double>(out).subspan(r * per_row, per_row));
  });
  return out;
}

// `truncated` and n_trees matter only to the per-row walk. The compiled lists were already cut to
// the wanted trees when prepare built them.
std::vector<double> run_predict(const Prepared& p, bool multiclass, bool truncated, std::size_t n_trees) {
  const RowPredictInputs& in = p.in;
  const std::size_t per_row = multiclass ? in.n_classes : 1;
  if (p.kernel != Prepared::Kernel::per_row) {
    std::vector<double> out(result_size(in.n_rows, per_row));
    parallel_chunks(in.n_rows, kRowChunk, [&](std::size_t b, std::size_t e) {
      // The kernel gets just its chunk's slots: rows 512 to 1023 of a 3-class model start at slot
      // 1536.
      const std::span<double> slice = std::span<double>(out).subspan(b * per_row, (e - b) * per_row);
      if (p.kernel == Prepared::Kernel::codes)
        predict_rows_compiled(in, p.compiled, multiclass, b, e, slice);
      else
        predict_rows_compiled(in, p.compiled_raw, multiclass, b, e, slice);
    });
    return out;
  }
  return for_all_rows(in.n_rows, per_row, [&](std::size_t r, std::span<double> o) {
    if (multiclass)
      truncated ? predict_truncated_row_multiclass(in, r, n_trees, o) : predict_row_multiclass(in, r, o);
    else
      o[0] = truncated ? predict_truncated_row(in, r, n_trees) : predict_row(in, r);
  });
}

}  // namespace

// A positive soft_predict_bandwidth selects the soft walk, and then no codes are requested. The
// other entry points here route hard whatever that field holds.
Result<std::vector<double>> predict_batch(const QuorvelModel& model, const double* x, std::size_t n_rows,
                                          std::size_t n_cols, const double* init_score, std::size_t init_len) {
  QV_TRY(check_init_length("predict", model, n_rows, init_score, init_len));
  const bool soft = model.soft_predict_bandwidth > 0;
  Prepared p;
  QV_TRY(prepare("predict", model, x, n_rows, n_cols, model.trees.size(), !soft, soft, true, p));
  p.in.init_score = init_score;
  p.in.init_len = init_len;
  // Set after prepare, and by this entry point alone among those here.
  p.in.binary_offsets = model.task == "binary";
  return run_predict(p, is_multiclass(model), false, p.in.trees.size());
}

Result<std::vector<double>> predict_truncated_batch(const QuorvelModel& model, const double* x, std::size_t n_rows,
                                                    std::size_t n_cols, std::uint64_t n_trees,
                                                    const double* init_score, std::size_t init_len) {
  QV_TRY(check_init_length("predict_truncated", model, n_rows, init_score, init_len));
  // Clamped in 64 bits before narrowing, so an oversized request simply means all trees: 1000
  // asked of a 300-tree model gives 300.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(n_trees, model.trees.size()));
  Prepared p;
  QV_TRY(prepare("predict_truncated", model, x, n_rows, n_cols, n, true, false, true, p));
  p.in.init_score = init_score;
  p.in.init_len = init_len;
  return run_predict(p, is_multiclass(model), true, n);
}

Result<void> predict_checkpoints_precheck(const QuorvelModel& model) {
  if (is_multiclass(model))
    return Error::value("predict_checkpoints: multiclass not supported (use predict_truncated)");
  return {};
}

// Scores every row at several tree counts in one walk per row. Multiclass is refused even for an
// empty checkpoint list, while an empty list returns before the trained and width checks.
Result<std::vector<double>> predict_checkpoints_batch(const QuorvelModel& model, const double* x, std::size_t n_rows,
                                                      std::size_t n_cols, std::span<const std::uint64_t> checkpoints,
                                                      const double* init_score, std::size_t init_len) {
  QV_TRY(predict_checkpoints_precheck(model));
  if (checkpoints.empty()) return std::vector<double>{};
  // Longer init scores are accepted (the extra entries are ignored); shorter ones would be read
  // beyond their end.
  if (init_score != nullptr && init_len < n_rows)
    return Error::value("predict_checkpoints: init_score length (" + std::to_string(init_len) +
                        ") must be at least the number of rows (" + std::to_string(n_rows) + ")");
  std::uint64_t last = 0;
  // Only trees up to the largest checkpoint are prepared: 10, 50 and 900 on a 300-tree model give
  // 300.
  for (std::uint64_t c : checkpoints) last = std::max<std::uint64_t>(last, std::min<std::uint64_t>(c, model.trees.size()));
  Prepared p;
  QV_TRY(prepare("predict_checkpoints", model, x, n_rows, n_cols, static_cast<std::size_t>(last), true, false, true,
                 p));
  p.in.init_score = init_score;
  p.in.init_len = init_len;
  const std::size_t j_count = checkpoints.size();
  std::vector<double> out(result_size(n_rows, j_count));
  parallel_chunks(n_rows, kRowChunk, [&](std::size_t b, std::size_t e) {
    // One buffer per chunk, reused across its rows, so threads never share it.
    std::vector<double> row_values(j_count);
    for (std::size_t r = b; r < e; ++r) {
      predict_checkpoints_row(p.in, r, checkpoints, row_values);
      // The output is grouped by checkpoint, not by row: with 100 rows, checkpoint 2 of row 5
      // lands at 205.
      for (std::size_t j = 0; j < j_count; ++j) out[j * n_rows + r] = row_values[j];
    }
  });
  return out;
}

Result<std::vector<double>> predict_with_tree_mask_batch(const QuorvelModel& model, const double* x,
                                                         std::size_t n_rows, std::size_t n_cols,
                                                         std::span<const std::uint8_t> mask) {
  Prepared p;
  // Neither codes nor the soft walk are asked for, so no binning is done and no kernel is chosen;
  // the masked row functions do the whole walk.
  QV_TRY(prepare("predict_with_tree_mask", model, x, n_rows, n_cols, model.trees.size(), false, false, true, p));
  const bool multiclass = is_multiclass(model);
  return for_all_rows(n_rows, multiclass ? p.in.n_classes : 1, [&](std::size_t r, std::span<double> o) {
    if (multiclass)
      predict_masked_row_multiclass(p.in, r, mask, o);
    else
      o[0] = predict_masked_row(p.in, r, mask);
  });
}

Result<std::vector<double>> predict_pruned_batch(const QuorvelModel& model, const double* x, std::size_t n_rows,
                                                 std::size_t n_cols, double tau) {
  Prepared p;
  // Same set-up as the masked call; tau goes unchanged to the row functions.
  QV_TRY(prepare("predict_pruned", model, x, n_rows, n_cols, model.trees.size(), false, false, true, p));
  const bool multiclass = is_multiclass(model);
  return for_all_rows(n_rows, multiclass ? p.in.n_classes : 1, [&](std::size_t r, std::span<double> o) {
    if (multiclass)
      predict_pruned_row_multiclass(p.in, r, tau, o);
    else
      o[0] = predict_pruned_row(p.in, r, tau);
  });
}

Result<std::vector<std::uint32_t>> leaf_indices_batch(const QuorvelModel& model, const double* x, std::size_t n_rows,
                                                      std::size_t n_cols) {
  QV_TRY(check_trained(model));
  QV_TRY(check_input_width("leaf_indices", model, n_cols));
  const TreeMatrix m = tree_matrix(model, x, n_rows, n_cols);
  const BinnedData& binned = *model.binned;
  // Finding a leaf needs no categorical lookup values, so only the sources of virtual features can
  // raise the required width.
  QV_TRY(check_raw_width("leaf_indices", n_cols, m.width, raw_width_needed(model.trees, binned, false)));
  const std::size_t n_trees = model.trees.size();
  std::vector<std::uint32_t> out(result_size(n_rows, n_trees));
  parallel_chunks(n_rows, kRowChunk, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) {
      const RawRow row{m.values + r * m.width, m.width};
      // One row of the result per input row, one column per tree: with 10 trees, tree 5 of row 2
      // is at 25.
      for (std::size_t t = 0; t < n_trees; ++t) out[r * n_trees + t] = leaf_index_raw(model.trees[t], binned, row);
    }
  });
  return out;
}

}  // namespace quorvel
