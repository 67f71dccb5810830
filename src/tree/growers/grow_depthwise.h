#pragma once
// The depthwise grower: one regression tree from per-row gradients and hessians over a row
// sample, expanded depth first over the node toolkit. Nodes are numbered as a depth-first
// expansion (left subtree first) numbers them.
#include <cstdint>
#include <span>

#include "tree/decision_tree.h"
#include "tree/growers/grow_inputs.h"
#include "tree/growers/node_toolkit.h"
#include "tree/growers/row_partition.h"

namespace quorvel {

struct BinnedData;

// The name the depthwise grower's callers know the toolkit's buffers by.
using DepthwiseScratch = GrowerScratch;

// Grows one tree (see GrowRequest). Every node of the result has its value, hessian sum and row
// count set.
DecisionTree grow_tree_depthwise(const GrowRequest& request);

// The same tree, expanded strictly one node at a time. The default expansion works a whole
// depth at a time when that cannot change the result; tests hold the two equal.
DecisionTree grow_tree_depthwise_node_by_node(const GrowRequest& request);

DecisionTree grow_tree_depthwise(const BinnedData& binned, std::span<const double> grad,
                                 std::span<const double> hess, std::span<const std::uint32_t> rows,
                                 std::span<const std::uint8_t> feature_mask, const DepthwiseParams& params,
                                 const DepthwiseExtras& extras = {});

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

}  // namespace quorvel
