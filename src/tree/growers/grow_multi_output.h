#pragma once
// The multi-output tree grower of "multiclass": one tree structure whose splits are chosen from
// the gradients and hessians of all K classes at once, grown depth first. The tree it returns
// holds the shared structure; its values are provisional (class 0's Newton value), for the
// caller to replace per class.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tree/decision_tree.h"
#include "tree/growers/grow_inputs.h"

namespace quorvel {

struct BinnedData;

struct MultiOutputGrowParams {
  std::size_t k = 1;                 // outputs (classes)
  double lambda_reg = 1.0;
  double gamma = 0.0;
  std::uint64_t depth_limit = 6;     // nodes at this depth are leaves
  double min_child_weight = 1.0;     // floor max(., 1e-10) on a node's and a child's hessian sum
  double colsample_bylevel = 1.0;    // fraction of the allowed features offered per node
  std::uint64_t seed = 0;            // every random choice of the tree derives from it
  double random_strength = 0.0;
  double cat_smooth = 0.0;
  double gain_penalty = 0.0;
  bool random_splits = false;        // at most three random cuts per feature instead of the search
  bool adaptive = false;             // the "adaptive" policy's split gate
  CatPairParams cat_pair;            // categorical-pair splits of the searched nodes (off by default)
  // multiclass_coupled_leaves: splits scored with the full class hessian of the row-major class
  // probabilities `probs` (n_rows x K) where the block mode applies; it also turns random splits
  // off.
  bool coupled = false;
  std::span<const double> probs{};
};

// The request's checks shared by the multi-output growers (an internal failure for K = 0, short
// gradients, a short feature mask or bin edges, a row beyond the matrix); the features the mask
// allows, in order.
std::vector<std::uint64_t> checked_multi_output_features(const BinnedData& b, std::span<const double> grad,
                                                         std::span<const double> hess,
                                                         std::span<const std::uint32_t> rows,
                                                         std::span<const std::uint8_t> mask, std::size_t k);
// The hessian floor of a node and a child: min_child_weight, at least 1e-10 (NaN gives 1e-10).
double multi_output_hessian_floor(const MultiOutputGrowParams& p);

// Nodes reserved up front: min(2^(depth_limit + 1), 65536), saturating for deep limits.
std::size_t multi_output_node_reservation(std::uint64_t depth_limit);

// Grows one tree on `rows` (copied; class-major grad and hess with stride binned.n_rows).
// Internal failure for K = 0, a row beyond the matrix, short gradients or a short feature mask.
DecisionTree grow_multi_output_tree(const BinnedData& binned, std::span<const double> grad,
                                    std::span<const double> hess, std::span<const std::uint32_t> rows,
                                    std::span<const std::uint8_t> feature_mask, const MultiOutputGrowParams& p);

}  // namespace quorvel
