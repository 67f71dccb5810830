#pragma once
// Posterior feature rows: for each key, n_classes smoothed class posteriors followed by the log
// count, the evidence share and the entropy drop against the prior (n_classes + 3 doubles).
#include <cstdint>
#include <span>
#include <vector>

#include "pcf/key_class_counts.h"

namespace quorvel {

// A probability as it enters an entropy: clamped to [1e-15, 1]; NaN stays NaN.
double entropy_clamp(double p) noexcept;

// Entropy of the clamped prior, -(q_0 ln q_0 + q_1 ln q_1 + ...) summed in class order.
double prior_entropy(std::span<const double> global_prior);

// Row width n_classes + 3, an internal failure when it does not fit.
std::size_t posterior_row_width(std::uint64_t n_classes);

// Writes the row of a key seen with these counts and this total (total >= 1 for table keys).
// row has n_classes + 3 entries and counts and global_prior n_classes each.
void write_seen_row(std::span<double> row, std::span<const double> counts, double total, double alpha,
                    std::span<const double> global_prior, double prior_entropy);

// One row per key of keys_apply, in input order, row-major; keys the table does not hold get
// the prior, 0, 0 and prior_entropy - prior_entropy.
std::vector<double> fill_posterior_rows(std::span<const std::int64_t> keys_apply, const KeyClassCounts& table,
                                        std::uint64_t n_classes, double alpha,
                                        std::span<const double> global_prior, double prior_entropy);

}  // namespace quorvel
