#pragma once
// The prediction methods of a trained model over a whole matrix: argument checks that do not
// involve Python types, the choice of walk mode, binning with the saved edges, and the parallel
// per-row work (on the caller's task arena). x is row-major n_rows x n_cols float64.
//
// Check order inside each function: init_score length (where it has one), trained state, then
// the width of x where the walks would otherwise read beyond a row or the saved edges.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/result.h"

namespace quorvel {

struct QuorvelModel;

// n_rows values, or n_rows x K (row-major) for "multiclass".
Result<std::vector<double>> predict_batch(const QuorvelModel& model, const double* x, std::size_t n_rows,
                                          std::size_t n_cols, const double* init_score, std::size_t init_len);

Result<std::vector<double>> predict_truncated_batch(const QuorvelModel& model, const double* x, std::size_t n_rows,
                                                    std::size_t n_cols, std::uint64_t n_trees,
                                                    const double* init_score, std::size_t init_len);

// The check that comes before x is looked at: "multiclass" is refused. Call it right after
// converting the checkpoints; an empty checkpoint list then returns [] without looking at x or
// the trained state (predict_checkpoints_batch also answers [] for it).
Result<void> predict_checkpoints_precheck(const QuorvelModel& model);

// len(checkpoints) x n_rows values, checkpoint-major. init_score may be longer than n_rows (the
// extra entries are ignored) but not shorter.
Result<std::vector<double>> predict_checkpoints_batch(const QuorvelModel& model, const double* x, std::size_t n_rows,
                                                      std::size_t n_cols, std::span<const std::uint64_t> checkpoints,
                                                      const double* init_score, std::size_t init_len);

Result<std::vector<double>> predict_with_tree_mask_batch(const QuorvelModel& model, const double* x,
                                                         std::size_t n_rows, std::size_t n_cols,
                                                         std::span<const std::uint8_t> mask);

Result<std::vector<double>> predict_pruned_batch(const QuorvelModel& model, const double* x, std::size_t n_rows,
                                                 std::size_t n_cols, double tau);

// n_rows x n_trees leaf node numbers, row-major.
Result<std::vector<std::uint32_t>> leaf_indices_batch(const QuorvelModel& model, const double* x, std::size_t n_rows,
                                                      std::size_t n_cols);

}  // namespace quorvel
