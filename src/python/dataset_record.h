#pragma once
// What a QuorvelDataset holds: the raw matrix and labels, their bins, the categorical flags
// the bins were built with, and an optional evaluation set binned with the same edges.
// Immutable after construction; fit_binned copies what it trains on.
#include <cstdint>
#include <optional>
#include <vector>

#include "model/eval_set.h"
#include "tree/binned_data.h"

namespace quorvel::python {

struct DatasetRecord {
  std::vector<double> raw;  // row-major, n_rows x n_features_raw
  std::vector<double> labels;
  BinnedData binned;
  std::vector<bool> cat_features;
  std::optional<EvalSet> eval;
  std::uint64_t n_rows = 0;
  std::uint64_t n_features_raw = 0;
  std::uint64_t num_bins = 256;    // as requested, not the effective bin count
  std::uint64_t max_cat_bins = 0;  // as requested
};

}  // namespace quorvel::python
