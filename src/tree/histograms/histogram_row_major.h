#pragma once
// The row-by-row histogram route: every row of a node is read once, for all slots, from the
// row-major copy of the codes (or from its byte entries when they were built).
#include <cstdint>
#include <span>

#include "tree/histograms/histogram.h"

namespace quorvel {

bool has_row_major_copy(const BinnedData& b);
// The same for a build over `features` only: byte entries need to be current for those alone.
bool has_row_major_copy(const BinnedData& b, std::span<const std::uint64_t> features);

// Whether the node goes row by row: the row-major copy is in place, the set is large enough, every
// feature fits the stride and none is better served by its sparse index.
bool row_major_route(const BinnedData& b, std::span<const std::uint64_t> features, std::size_t n_node_rows,
                     const NodeHistograms& set);

// Fills slots 0..features.size()-1 of `set` (bins and missing sums) row by row. Below 16384 rows
// every bin sums the rows in list order; from 16384 rows on, fixed chunks of 16384 rows are summed
// on their own and then added in chunk order, whatever the number of threads.
void build_row_major(const BinnedData& b, std::span<const double> grad, std::span<const double> hess,
                     std::span<const std::uint32_t> rows, std::span<const std::uint64_t> features,
                     NodeHistograms& set, HistogramWorkspace& ws);

// Slots `slots` of `set` (slot s holds features[s]) in one pass over the node's rows of the
// row-major copy, without chunks: every bin sums the node's rows in list order from zero, as a
// pass over the feature's column does. Serves the per-feature route for scattered rows.
void build_row_major_slots(const BinnedData& b, std::span<const double> grad, std::span<const double> hess,
                           std::span<const std::uint32_t> rows, std::span<const std::uint64_t> features,
                           std::span<const std::size_t> slots, NodeHistograms& set);

// Whether a feature with missing values reads the sparse index rather than the node's rows.
bool sparse_eligible(const BinnedData& b, std::uint64_t f, std::size_t n_node_rows);

}  // namespace quorvel
