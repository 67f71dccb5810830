#pragma once
// The corrective block refit: after the single-output loop, the ensemble is cut into consecutive
// blocks of trees and one multiplier per block is fitted (ridge least squares for "regression",
// ridge logistic regression for "binary") on the blocks' contributions to the training rows,
// checked by K-fold cross-validation on the training rows and on the evaluation rows, and
// written into the tree weights when it helps.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "model/run/interrupt.h"
#include "tree/binning/binned_data.h"

namespace quorvel {

struct QuorvelModel;

// Evaluation rows for the check: the raw matrix (row-major, rows x the training raw width),
// labels, and their initial scores when the fit was given some.
struct CorrectiveEvalRows {
  std::span<const double> raw;
  std::span<const double> labels;
  std::size_t n_rows = 0;
  const std::vector<double>* init_score = nullptr;
};

// Every pass starts from the scores prediction uses: a row's initial score when given, else the
// vertical prior's value, else base_score (with the categorical offsets of a "binary" model), and
// the trees weighted by the tree weights they already carry; an accepted multiplier multiplies
// those weights. `init_score` must hold n_rows values when given. Leaves the model unchanged
// whenever a gate or check fails. The training rows weigh as `sample_weight` says (all 1 when
// null): a row of weight 0 plays no part, and a correction that fits the weighted training rows
// worse than the plain sum is never written. `interrupt`, when given, is asked between batches of
// rows, folds and iterations; when it asks for a stop the refit throws FitInterrupted and the
// model is left as it was.
void run_corrective_block_refit(QuorvelModel& model, const BinnedData& binned, std::span<const double> x,
                                std::size_t n_rows, std::size_t n_raw, std::span<const double> labels,
                                const std::vector<double>* init_score, const std::vector<double>* sample_weight,
                                const CorrectiveEvalRows* eval, const InterruptPoll* interrupt = nullptr);

// Block b of B over T trees covers [floor(b T / B), min(T, max(floor((b + 1) T / B), start + 1))).
// Returns each tree's block.
std::vector<std::uint32_t> corrective_block_of_tree(std::size_t n_trees, std::size_t n_blocks);

// The audit's K folds: fold of row i = mix((seed ^ salt) + golden + i) mod K, K from the audit
// fraction (clamped to [0, 0.5]). None when the fraction, the row count or the fold sizes do not
// allow an audit.
struct AuditFolds {
  std::vector<std::uint32_t> fold;  // per row
  std::uint32_t k = 0;
};
std::optional<AuditFolds> corrective_audit_folds(double fraction, std::size_t n_rows, std::size_t n_blocks,
                                                 std::uint64_t seed, bool binary);

}  // namespace quorvel
