#pragma once
// Per-node gradient/hessian histograms over a tree's candidate features, the sibling of a
// built child by subtraction, and the pool that recycles histogram sets within one tree.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tree/histograms/grad_sums.h"
#include "tree/histograms/scratch_allocator.h"

namespace quorvel {

struct BinnedData;

// One node's histograms. Slot j belongs to the j-th feature of the list the set was built
// for: entries slot_offset(j) .. slot_offset(j) + nb(f) - 1 of grad/hess hold the per-bin sums
// (the rest of a slot may be stale and is never read); missing_grad/missing_hess[j] hold the sums
// of the rows whose code is 0xFFFF. Every slot is `stride` entries wide, or, with `offsets`
// (n_features + 1 running ends, the first 0), as wide as its own entry there: one wide feature
// then widens its own slot only, not every slot of every set.
struct NodeHistograms {
  std::vector<double> grad;
  std::vector<double> hess;
  std::vector<double> missing_grad;
  std::vector<double> missing_hess;
  std::vector<std::uint64_t> offsets;  // empty: every slot `stride` wide
  std::uint64_t stride = 0;
  std::uint64_t n_features = 0;

  std::uint64_t slot_offset(std::size_t j) const { return offsets.empty() ? j * stride : offsets[j]; }
  std::uint64_t slot_width(std::size_t j) const { return offsets.empty() ? stride : offsets[j + 1] - offsets[j]; }
  // Entries of grad (and of hess) the slots take.
  std::uint64_t width() const;
  std::span<const double> grad_slot(std::size_t j) const;
  std::span<const double> hess_slot(std::size_t j) const;
};

// Recycles histogram sets of one shape for the duration of one tree.
struct HistogramPool {
  std::vector<NodeHistograms> free;
  std::uint64_t n_features = 0;
  std::uint64_t stride = 0;
  std::vector<std::uint64_t> offsets;  // the sets' slot ends, as NodeHistograms::offsets
};

// Every slot `stride` wide.
HistogramPool make_histogram_pool(std::uint64_t n_features, std::uint64_t stride);
// Slot j widths[j] wide.
HistogramPool make_histogram_pool_by_widths(std::span<const std::uint64_t> widths);
// Whether the pool's sets have slots of these widths.
bool pool_has_widths(const HistogramPool& pool, std::span<const std::uint64_t> widths);

// A set of the pool's shape: the most recently given-back one (kept values stay, new entries
// are 0.0), or a fresh zero-filled one.
NodeHistograms take_histograms(HistogramPool& pool);

// Keeps the set for reuse when it has the pool's shape; otherwise drops it.
void give_back_histograms(HistogramPool& pool, NodeHistograms&& set);

// Scratch reused across the nodes of one tree so building a node allocates nothing.
struct HistogramWorkspace {
  std::vector<double> gathered;     // (g, h) pairs of the node's rows in list order
  std::vector<std::uint8_t> mask;   // n_rows bytes: how often the node lists each row (sparse route)
  std::vector<double, ScratchAllocator<double>> chunk_sums;  // per-chunk interleaved sums, row-major route
  std::vector<double, ScratchAllocator<double>> sums;        // their total, chunks added in order
  std::vector<std::uint32_t> n_bins;  // per slot, row-major route
  std::vector<std::uint32_t> missing_code;  // per slot: 0xFFFF when the feature has missing codes
  std::vector<std::uint8_t> escaped;        // per slot: its byte entries escape (row-major route)
  std::vector<std::size_t> slot_offsets;    // per slot: where its pairs start in the sums (row-major route)
  // Rows of all the nodes built at the same time as this one, itself included (a tree level's
  // nodes side by side); 0 when it is built alone. Only decides how the work is split.
  std::size_t side_by_side_rows = 0;
  // The caller has checked every row id of the node against the matrix and both gradient
  // arrays (a grower checks its sample once per tree); the build then skips that pass.
  bool rows_checked = false;
  // Every hessian is 1.0 (an unweighted squared loss): the row-major route adds 1.0 instead of
  // fetching them, the same sums for one line less per scattered row.
  bool unit_hess = false;
  // When the caller made them: every row's gradient and hessian side by side (row r at 2r and
  // 2r + 1), the same values as the two arrays. The row-major route then reads one line per
  // scattered row instead of two, each on a page of its own.
  const double* pairs = nullptr;
};

// Number of bins of feature f: its edges, plus one for a categorical feature.
std::uint64_t feature_bin_count(const BinnedData& binned, std::uint64_t f);
// feature_bin_count of every feature into `out`, in one pass (a call per feature costs more than
// the count on a wide matrix).
void feature_bin_counts(const BinnedData& binned, std::vector<std::uint64_t>& out);
// Whether a split can use a feature of `bin_count` bins: at least two. Every split search finds no
// split on a feature with fewer, whatever its missing rows, so a grower need not keep its
// histogram.
constexpr bool bin_count_can_split(std::uint64_t bin_count) { return bin_count >= 2; }
bool feature_can_split(const BinnedData& binned, std::uint64_t f);

// Fills slots 0..features.size()-1 of `set` for the node whose rows are `rows`.
void build_node_histograms(const BinnedData& binned, std::span<const double> grad, std::span<const double> hess,
                           std::span<const std::uint32_t> rows, std::span<const std::uint64_t> features,
                           NodeHistograms& set, HistogramWorkspace& workspace);
void build_node_histograms(const BinnedData& binned, std::span<const double> grad, std::span<const double> hess,
                           std::span<const std::uint32_t> rows, std::span<const std::uint64_t> features,
                           NodeHistograms& set);

// sibling = parent - child, entry by entry over the parent's length; sibling may be parent itself.
void subtract_node_histograms(const NodeHistograms& parent, const NodeHistograms& child, NodeHistograms& sibling);

// One slot of the per-feature route. `mask` is empty or one byte per row of the matrix: the
// number of times the row is listed in `rows`;
// `whole` says the node is every row in order; (g_total, h_total) are the node's sums, read
// only on the sparse route. Returns the missing sums.
GradHessSum build_feature_histogram(std::uint64_t feature, const BinnedData& binned, std::span<const double> grad,
                                    std::span<const double> hess, std::span<const std::uint32_t> rows,
                                    std::span<const std::uint8_t> mask, bool whole, double g_total, double h_total,
                                    std::span<double> grad_slot, std::span<double> hess_slot);

// The sparse-histogram switch from the value of QUORVEL_SPARSE_BLOCKS (null = unset).
bool sparse_blocks_from_value(const char* value);
bool read_sparse_blocks_env();
// Read once per process, on first use.
bool sparse_blocks_enabled();

}  // namespace quorvel
