#pragma once
// Adding one tree's scaled output to the running predictions of many rows (training rows, a
// separately binned evaluation matrix), including the leave-one-out variant.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>

#include "tree/binning/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/growers/leaf_rows.h"
#include "tree/walks/leaf_sums.h"
#include "tree/walks/traversal.h"

namespace quorvel {

// What the leave-one-out update holds back on some rows: values[j] belongs to row rows[j], the rows
// ascending and below the row count. Empty: nothing is recorded.
struct HeldBackRows {
  std::span<const std::uint32_t> rows;
  std::span<double> values;
};

// pred[i] += out_i * lr for every row i < pred.size() of `binned`.
void add_tree_predictions_binned(const DecisionTree& tree, const BinnedData& binned, std::span<double> pred,
                                 double lr);

// The same over a column-major code matrix with `stride` rows; cll_codes may be empty.
void add_tree_predictions_bin_matrix(const DecisionTree& tree, CodeMatrix codes, std::uint64_t stride,
                                     std::span<double> pred, double lr, CodeMatrix cll_codes);


// For trees with score splits: each row's own prediction before the update is its score.
void add_tree_predictions_with_score(const DecisionTree& tree, CodeMatrix codes, std::uint64_t stride,
                                     std::span<double> pred, double lr, CodeMatrix cll_codes);

// A row the tree was fitted on gets the Newton value of its leaf computed without its own
// gradient and hessian (shrunk by c when c > 0); other rows get the stored leaf value. A row
// whose hessian exceeds `removable_hess` takes only removable_hess / hessian of its gradient and
// hessian out of the leaf: with it at the ridge lambda, a row leaves its leaf only as far as the
// ridge stands in for its curvature (at lambda 0 every row keeps its leaf's Newton step).
// `leaf_ids` as for add_tree_predictions_from_leaf_ids, or empty. `groups`, when given, are the
// grower's leaves of exactly these fit rows (each leaf's rows in fit-row order); the leaf sums
// are then taken from them instead of grouping the rows again. Either way each leaf adds its
// rows in fit-row order. `held_back` gains in the same pass, on its rows alone, what each row's
// prediction did not take of the tree's stored output (stored less leave-one-out, times lr), as
// the stored update would add it after the predictions' change is taken off.
void add_tree_predictions_leave_one_out(const DecisionTree& tree, const BinnedData& binned, std::span<double> pred,
                                        double lr, std::span<const double> grad, std::span<const double> hess,
                                        double lambda, double c, std::span<const std::uint32_t> fit_rows,
                                        std::span<const std::uint32_t> leaf_ids = {}, LeafRowGroups groups = {},
                                        double loo_scale = 1.0,
                                        double removable_hess = std::numeric_limits<double>::infinity(),
                                        HeldBackRows held_back = {});
// Called with each chunk [b, e) of rows right after their predictions are updated (on the
// thread that updated them; chunks in any order, each once).
using RowChunkHook = std::function<void(std::size_t, std::size_t)>;

// Takes each row's leaf from leaf_ids (0xFFFFFFFF: walk the row) when the tree's output is its
// leaf value and leaf_ids has one entry per row; otherwise add_tree_predictions_binned.
// `after_chunk` as for the leave-one-out update below.
void add_tree_predictions_from_leaf_ids(const DecisionTree& tree, const BinnedData& binned,
                                        std::span<const std::uint32_t> leaf_ids, std::span<double> pred, double lr,
                                        const RowChunkHook& after_chunk = {});

// The same with the fit rows' leaf sums already taken (leaf_sums over the fit rows). Row i
// reads grad[i] and hess[i] before `after_chunk` sees its chunk, so the hook may overwrite them.
void add_tree_predictions_leave_one_out(const DecisionTree& tree, const BinnedData& binned, std::span<double> pred,
                                        double lr, std::span<const double> grad, std::span<const double> hess,
                                        double lambda, double c, const LeafSums& sums,
                                        std::span<const std::uint32_t> leaf_ids = {}, double loo_scale = 1.0,
                                        const RowChunkHook& after_chunk = {},
                                        double removable_hess = std::numeric_limits<double>::infinity(),
                                        HeldBackRows held_back = {});

// Whether every output of the tree is its leaf value (no ramp, pair or quadratic terms, no lookup).
bool tree_outputs_leaf_values(const DecisionTree& tree);

}  // namespace quorvel
