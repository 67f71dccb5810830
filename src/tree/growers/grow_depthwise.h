#pragma once
// The depthwise grower: one regression tree from per-row gradients and hessians over a row
// sample. Nodes are numbered as a depth-first expansion (left subtree first) numbers them. Each node
// that can split carries its histograms; one child of every split builds its own from rows
// (the smaller one) and the other is derived as parent minus child.
#include <cstdint>
#include <span>
#include <vector>

#include "tree/decision_tree.h"
#include "tree/growers/grow_inputs.h"
#include "tree/histograms/histogram.h"
#include "tree/growers/leaf_rows.h"

namespace quorvel {

struct BinnedData;

// Scratch of partition_rows, reused across the nodes of a tree.
struct PartitionScratch {
  std::vector<std::size_t> offsets;
  std::vector<std::uint32_t> moved;
};

// Grows one tree. `grad`/`hess` are indexed by row id; `rows` is the tree's row sample (copied,
// then partitioned in place); `feature_mask` has at least n_features bytes. Every node of the
// result has its value, hessian sum and row count set.
DecisionTree grow_tree_depthwise(const BinnedData& binned, std::span<const double> grad,
                                 std::span<const double> hess, std::span<const std::uint32_t> rows,
                                 std::span<const std::uint8_t> feature_mask, const DepthwiseParams& params,
                                 const DepthwiseExtras& extras = {});

// Buffers of the grower that a caller growing many trees keeps from one tree to the next, so
// each tree does not pay for fresh memory. Contents between calls mean nothing.
struct DepthwiseScratch {
  std::vector<std::uint32_t> rows;
  HistogramPool pool;
  HistogramWorkspace root_workspace;
  std::vector<HistogramWorkspace> workspaces;
  std::vector<std::uint32_t> level_buffer;           // partition buffer shared by a level's nodes
  std::vector<std::vector<std::size_t>> offsets;     // per node of a level
  PartitionScratch held_out_partition;
  // After a tree: its leaves' rows in `rows` (see LeafRowGroups); cleared when a tree starts.
  std::vector<LeafRowRange> leaf_rows;
};

// The leaves of the last tree grown with `scratch`, or nothing when no grower ran with it since
// `leaf_rows` was last cleared.
inline LeafRowGroups grown_leaf_rows(const DepthwiseScratch& scratch) {
  if (scratch.leaf_rows.empty()) return {};
  return {scratch.rows, scratch.leaf_rows};
}

// The same, and records where the sample's rows ended: `leaf_ids` is empty or has one entry per
// row of the matrix; the entry of every sampled row becomes the node id of its leaf (what
// add_tree_predictions_from_leaf_ids takes), the other entries are left as they were.
// `scratch` may be null.
DecisionTree grow_tree_depthwise(const BinnedData& binned, std::span<const double> grad,
                                 std::span<const double> hess, std::span<const std::uint32_t> rows,
                                 std::span<const std::uint8_t> feature_mask, const DepthwiseParams& params,
                                 const DepthwiseExtras& extras, std::span<std::uint32_t> leaf_ids,
                                 DepthwiseScratch* scratch = nullptr);

inline DecisionTree grow_tree_depthwise(const BinnedData& binned, const GradHess& gh, const RowSample& sample,
                                        const FeatureMask& mask, const DepthwiseParams& params,
                                        const DepthwiseExtras& extras = {}) {
  return grow_tree_depthwise(binned, gh.grad, gh.hess, sample.rows, mask.allowed, params, extras);
}

// The same tree, expanded strictly one node at a time. The default expansion works a whole
// depth at a time when that cannot change the result; tests hold the two equal.
DecisionTree grow_tree_depthwise_node_by_node(const BinnedData& binned, std::span<const double> grad,
                                              std::span<const double> hess, std::span<const std::uint32_t> rows,
                                              std::span<const std::uint8_t> feature_mask,
                                              const DepthwiseParams& params, const DepthwiseExtras& extras,
                                              std::span<std::uint32_t> leaf_ids);

// Nodes reserved up front for a tree of the given depth: 2^(max_depth + 1), capped at 65536.
std::uint64_t depthwise_node_reservation(std::uint64_t max_depth);

// Noise scale of a node's split search when the thermal option is on.
double thermal_noise_scale(double thermal, double n_exp, double depth_gamma, std::uint64_t depth,
                           std::uint64_t n_candidates, std::uint64_t n_rows);

// Puts the rows that go left under the candidate first and the others after them, both in
// their incoming order (a node whose rows ascend hands ascending rows to its children, so the
// children read the code columns front to back); returns the number of left rows.
std::size_t partition_rows(std::span<std::uint32_t> rows, const SplitCandidate& candidate, const BinnedData& binned);
std::size_t partition_rows(std::span<std::uint32_t> rows, const SplitCandidate& candidate, const BinnedData& binned,
                           PartitionScratch& scratch);
// The same with a caller's buffer of at least rows.size() entries and its chunk offsets.
std::size_t partition_rows(std::span<std::uint32_t> rows, const SplitCandidate& candidate, const BinnedData& binned,
                           std::span<std::uint32_t> buffer, std::vector<std::size_t>& offsets);

}  // namespace quorvel
