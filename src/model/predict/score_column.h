#pragma once
// The running-score column self_score_splits appends to the binned data: whether a fit adds
// it, its bins, and the caller's column count it leaves behind, which prediction and the
// model-file checks need as much as the loop.
#include <cstddef>
#include <cstdint>

#include "tree/binning/binned_data.h"

namespace quorvel {

struct QuorvelModel;

// Whether the score column is on for this model and data, and the bins it gets.
bool score_column_enabled(const QuorvelModel& model, const BinnedData& data);
std::uint64_t score_column_bins(const QuorvelModel& model, std::size_t n_rows);

// Columns of the caller's matrix for a model trained on `data`: its materialised columns less the
// running-score column the loop appends (and leaves in the data) under self_score_splits.
std::size_t input_column_count(const QuorvelModel& model, const BinnedData& data);

}  // namespace quorvel
