#pragma once
// Supervised re-binning: after binning with more quantile bins than wanted, adjacent bins of each
// numeric feature are merged into at most d bins, choosing the partition that best separates a
// per-row target (dynamic programming over bin boundaries).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tree/binning/binned_data.h"

namespace quorvel {

// Per-row targets, row-major n_rows x k, each row's weight (empty: every row weighs 1) and the
// complexity penalty of a merged bin.
struct RebinTargets {
  std::size_t k = 1;
  std::vector<double> values;
  std::vector<double> weights;
  double penalty = 0.0;
};

// Targets from the labels: one-hot minus class frequencies for "multiclass", y - mean(y) otherwise.
// With `weights` (n_rows sample weights, not read for "multiclass") every row counts with its
// weight in units of the mean positive weight, in the mean, the penalty and the bins' sums: a row
// of weight 0 counts nothing.
RebinTargets supervised_rebin_targets(const double* y, std::size_t n_rows, bool multiclass,
                                      const double* weights = nullptr);

struct RebinResult {
  std::vector<double> edges;      // upper edge of each merged bin
  std::vector<std::uint16_t> map;  // old bin -> merged bin
  bool operator==(const RebinResult&) const = default;
};

// The merge of feature f into at most d bins, or none when the feature does not qualify
// (categorical, fewer than 8 bins, no more bins than d, or too large a programme).
std::optional<RebinResult> supervised_rebin_feature(const BinnedData& binned, std::size_t f, std::uint64_t d,
                                                    const RebinTargets& targets, double lambda = 1.0);

// Remaps the codes (and sparse-index codes) of feature f and replaces its edges.
void apply_rebin_result(BinnedData& binned, std::size_t f, const RebinResult& result);

// All features in parallel, results applied in feature order. The fit driver calls it right after
// building with the finer count, when that count exceeds d, num_bins > 3 and n_rows > 0.
void supervised_rebin(BinnedData& binned, std::uint64_t d, const RebinTargets& targets);

}  // namespace quorvel
