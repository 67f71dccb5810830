#pragma once
// The per-row operations of the prediction methods: start score, the walk chosen per tree,
// tree weights and scale, multiclass class layout and averaging, and the output transform.
// Each operation reads only shared inputs and the row index, so rows run in any order.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "model/encoding_tables.h"
#include "model/vertical_prior.h"
#include "tree/binning/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/walks/traversal.h"
#include "tree/walks/traversal_check.h"
#include "tree/walks/traversal_compiled.h"

namespace quorvel {

// How the tree matrix is presented to the walks.
enum class CodeMode { raw, row_major, column_major };

struct RowPredictInputs {
  // The matrix the trees index (raw then engineered columns), row-major n_rows x tree_width.
  const double* tree_x = nullptr;
  std::size_t tree_width = 0;
  // The caller's matrix as given, row-major n_rows x raw_width (vertical prior, offsets).
  const double* raw_x = nullptr;
  std::size_t raw_width = 0;
  std::size_t n_rows = 0;

  CodeMode mode = CodeMode::raw;
  CodeMatrix codes;      // row-major (n_rows x tree_width) or column-major (stride n_rows)
  CodeMatrix cll_codes;  // column-major lookup codes, possibly empty

  const BinnedData* binned = nullptr;
  std::span<const DecisionTree> trees;
  std::vector<TreeKinds> kinds;  // one per tree of `trees`

  std::span<const double> tree_weights;  // used only when not empty
  double scale = 1.0;                    // learning rate (times the multiclass factor)
  double base_score = 0.0;
  std::span<const double> class_base_scores;
  const double* init_score = nullptr;  // n_rows values, or n_rows x K; null when absent
  std::size_t init_len = 0;
  const VerticalPrior* vertical_prior = nullptr;
  std::span<const CtrMap> cat_offset_maps;  // added only when `binary_offsets`
  bool binary_offsets = false;
  bool poisson = false;

  std::uint64_t n_classes = 1;        // K
  std::uint64_t trees_per_class = 1;  // m >= 1
  bool averaging = false;             // prob_avg and m > 1

  double bandwidth = 0.0;  // soft walk when > 0 (predict only)
  std::span<const double> soft_scales;
};

// Sum of the vertical prior over the row's raw values (the prior's mean plus each feature's
// effect at the value's slot).
double vertical_prior_sum(const VerticalPrior& prior, const double* raw, std::size_t d);

double predict_row(const RowPredictInputs& in, std::size_t r);
void predict_row_multiclass(const RowPredictInputs& in, std::size_t r, std::span<double> out);
double predict_truncated_row(const RowPredictInputs& in, std::size_t r, std::size_t n_trees);
void predict_truncated_row_multiclass(const RowPredictInputs& in, std::size_t r, std::size_t n_trees,
                                      std::span<double> out);
// checkpoints are clamped to the tree count; out gets one value per checkpoint.
void predict_checkpoints_row(const RowPredictInputs& in, std::size_t r, std::span<const std::uint64_t> checkpoints,
                             std::span<double> out);
// Tree t is walked when t >= mask.size() or mask[t] != 0.
double predict_masked_row(const RowPredictInputs& in, std::size_t r, std::span<const std::uint8_t> mask);
void predict_masked_row_multiclass(const RowPredictInputs& in, std::size_t r, std::span<const std::uint8_t> mask,
                                   std::span<double> out);
double predict_pruned_row(const RowPredictInputs& in, std::size_t r, double tau);
void predict_pruned_row_multiclass(const RowPredictInputs& in, std::size_t r, double tau, std::span<double> out);

// Rows [begin, end) of predict_row (single output) or predict_row_multiclass on row-major codes,
// with the walked trees compiled (compiled.size() trees, all plain). The same arithmetic as the
// per-row operations, done tree by tree over the block of rows; out holds (end - begin) values,
// or (end - begin) x K.
void predict_rows_compiled(const RowPredictInputs& in, std::span<const CompiledTree> compiled, bool multiclass,
                           std::size_t begin, std::size_t end, std::span<double> out);
// The same on the raw tree matrix, for trees compiled against the saved edges: the result of the
// row-major code walk without binning the matrix.
void predict_rows_compiled(const RowPredictInputs& in, std::span<const CompiledRawTree> compiled, bool multiclass,
                           std::size_t begin, std::size_t end, std::span<double> out);

// Turns K class sums into log shares: ln(max(c_k / S, 1e-15)) when the total S is finite and
// positive, else -ln K for every class.
void normalize_class_shares(std::span<double> values);

// The key of a category value: the value itself as a signed 64-bit integer. Only integer values
// in that range are categories here (check_cat_offset_values refuses any other at fit), so two
// different values never share a key.
bool is_offset_category(double x);

}  // namespace quorvel
