#pragma once
// The symmetric ("oblivious") multi-output grower of "multiclass": level by level, one split for
// every node of the level, chosen by the K-output Newton gain summed over the level's nodes. The
// tree is complete in breadth-first order (node i's children are 2i+1 and 2i+2), nodes without
// rows included: they take the level's rule at no search cost and hold value 0.0. Like the
// general multi-output grower it returns the shared structure with class 0's Newton values as
// placeholders, for the caller to replace per class.
#include <cstdint>
#include <span>

#include "tree/decision_tree.h"
#include "tree/growers/grow_multi_output.h"
#include "tree/growers/grow_policy.h"

namespace quorvel {

struct BinnedData;

// Reads k, lambda_reg, gamma, depth_limit (at most kMaxObliviousDepth of it), min_child_weight,
// gain_penalty, random_splits, seed, coupled and probs of the params, and the matrix's
// signal_gate; grad and hess are class-major with stride binned.n_rows. Where the block mode applies to coupled and probs, the whole tree is
// grown in full-hessian mode: the level's direction and every node and child score come from the
// full class hessian of its rows. The complete tree stays within kObliviousCompleteNodes nodes.
DecisionTree grow_multi_output_tree_oblivious(const BinnedData& binned, std::span<const double> grad,
                                              std::span<const double> hess, std::span<const std::uint32_t> rows,
                                              std::span<const std::uint8_t> feature_mask,
                                              const MultiOutputGrowParams& p);

// Nodes of the complete tree of kMaxObliviousDepth levels, the deepest one grown.
inline constexpr std::uint64_t kObliviousCompleteNodes = (std::uint64_t{1} << (kMaxObliviousDepth + 1)) - 1;

}  // namespace quorvel
