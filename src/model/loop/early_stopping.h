#pragma once
// Evaluation bookkeeping of the boosting loop: best loss and tree count, the early-stopping
// decision, the progress lines on standard error and the end-of-training truncation.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

struct EarlyStopState {
  double best_loss = std::numeric_limits<double>::max();
  std::uint64_t best_tree_count = 0;
  std::uint64_t rounds_since_best = 0;
};

// Fixed notation with six digits after the point; "NaN", "inf", "-inf" for the non-finite.
std::string format_fixed6(double v);

// Records the loss of round r (0-based), after which the model holds n_trees trees. Returns
// true when training stops here. Appends to `lines` the progress line (verbose > 0: round 1,
// every verbose-th round and the stopping round) and the early-stopping line.
// `loss_name` names the loss in the progress line ("valid-loss=", "valid-logloss=" for the
// class log-loss of "multiclass").
bool record_round_loss(EarlyStopState& state, double loss, std::size_t r, std::uint64_t n_trees,
                       std::uint64_t early_stopping_rounds, std::uint64_t verbose, std::string& lines,
                       std::string_view loss_name = "loss");

// Writes text to standard error; a failed write is an internal failure.
void write_stderr(const std::string& text);

// Number of trees to keep at the end of training: best_tree_count when the run had an
// evaluation set, early stopping was asked for, trees are not all kept and more than that many
// exist; otherwise all of them.
std::size_t trees_to_keep(std::size_t n_trees, std::uint64_t best_tree_count, bool has_eval,
                          std::uint64_t early_stopping_rounds, bool keep_all_trees);

}  // namespace quorvel
