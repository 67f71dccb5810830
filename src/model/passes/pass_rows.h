#pragma once
// What the passes after the last round read of the training and evaluation rows.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "model/run/eval_set.h"
#include "model/run/interrupt.h"
#include "tree/binning/binned_data.h"

namespace quorvel {

struct PassRows {
  const BinnedData& data;
  std::span<const double> labels;
  std::size_t n_rows = 0;
  std::span<const double> raw;  // row-major n_rows x n_raw_cols, or empty when not kept
  std::size_t n_raw_cols = 0;
  const std::vector<double>* init_score = nullptr;  // the training rows' start scores, when given
  const std::vector<double>* sample_weight = nullptr;
  const EvalSet* eval = nullptr;
  const std::vector<double>* eval_init_score = nullptr;
  // Asked between trees of the passes whether to stop (they can outlast the rounds).
  const InterruptPoll* interrupt = nullptr;
  // Trees a round grew: each carries 1 / trees_per_round of the round's step (member_share).
  std::uint64_t trees_per_round = 1;

  // Throws FitInterrupted when the caller asked to stop.
  void poll() const {
    if (interrupt != nullptr && *interrupt && (*interrupt)()) throw FitInterrupted{};
  }
  // An evaluation set with rows whose raw matrix is kept at the raw width.
  bool eval_ready() const {
    return eval != nullptr && eval->n_rows > 0 && eval->raw.size() == eval->n_rows * n_raw_cols;
  }
  // The trees index the raw columns and nothing beyond them (no engineered or virtual column).
  bool raw_columns_only() const { return n_raw_cols > 0 && n_raw_cols == data.n_features; }
  // The same, with the raw training rows kept.
  bool raw_rows_only() const { return raw_columns_only() && raw.size() == n_rows * n_raw_cols; }
};

// Soft-routing scale of each of the first n features: (last edge - first edge) / number of
// edges when a feature has at least two edges spreading over a positive range, else 1.
std::vector<double> feature_bin_widths(const std::vector<std::vector<double>>& bin_edges, std::size_t n);

}  // namespace quorvel
