#pragma once
// Walks of a raw row that answer more than one node's value: the soft walk (numeric thresholds
// become logistic ramps) and the path-blended walk (each node on the path mixes its own value
// with the subtree below, trusting the subtree by its hessian mass).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tree/binning/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/walks/traversal_raw.h"

namespace quorvel {

// Parts of a row whose weight falls to or below this floor are dropped.
inline constexpr double kSoftWeightFloor = 1e-4;

// Weighted sum of the leaf outputs (value plus ramp terms) the row reaches; bw > 0, the scale of
// feature f is scale[f] when present and positive, else 1.
double tree_output_soft(const DecisionTree& tree, const BinnedData& binned, RawRow row, double bw,
                        const double* scale, std::size_t scale_len);

// One leaf a row reaches under soft routing, with the share of the row's weight it receives.
struct SoftLeafPart {
  std::uint32_t leaf;
  double weight;
};

// The same walk, split in two: appends to `parts` the leaves the row reaches with their shares
// and returns the rest of tree_output_soft (the shares of the leaves' ramp terms), so that the
// output is sum(weight * values[leaf]) + the result.
double soft_leaf_parts(const DecisionTree& tree, const BinnedData& binned, RawRow row, double bw,
                       const double* scale, std::size_t scale_len, std::vector<SoftLeafPart>& parts);

// Path-blended output from `node` at `depth` (callers start at 0, 0).
double tree_output_pruned(const DecisionTree& tree, std::uint64_t node, const BinnedData& binned, RawRow row,
                          double tau, std::uint64_t depth);

// The name the training pipeline and the module surface use for the path-blended walk.
inline double tree_output_path_blended(const DecisionTree& tree, std::uint64_t node, const BinnedData& binned,
                                       RawRow row, double tau, std::uint64_t depth) {
  return tree_output_pruned(tree, node, binned, row, tau, depth);
}

}  // namespace quorvel
