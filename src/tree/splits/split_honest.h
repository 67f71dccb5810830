#pragma once
// A split chosen on a node's rows overstates its worth there: the same rows chose it and scored
// it. The honest check re-scores a fixed split by cross-fitting on two hash halves of the rows
// (child values from one half, loss reduction on the other, both ways round); the node searches
// cap each feature's gain with it when split pessimism is on.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "tree/splits/split_candidate.h"

namespace quorvel {

struct BinnedData;
struct FeatureSearchParams;

// (gain A->B, gain B->A), or nothing when the node is too small, a half is lopsided, a half
// falls below the hessian floor or a holdout gain is not finite. g, h: sums over rows.
std::optional<std::pair<double, double>> honest_split_check(const BinnedData& binned, std::span<const double> grad,
                                                            std::span<const double> hess,
                                                            std::span<const std::uint32_t> rows, double g, double h,
                                                            const SplitCandidate& candidate, double lambda,
                                                            double l1, double min_child_hess, std::uint64_t seed);

// Seed of the honest check of a feature's best split in a node.
inline std::uint64_t honest_seed(std::uint64_t node_seed, std::uint64_t feature) {
  return node_seed ^ (feature * 0x9e3779b97f4a7c15ULL);
}

// Whether the honest blend applies to the nodes of this size: split pessimism on and at least 96
// rows.
bool honest_blend_applies(const BinnedData& binned, std::size_t n_rows);

// Caps a feature's best gain by a blend with its honest (cross-fitted) gain. Only with split
// pessimism on, at least 96 rows and a finite positive gain; never raises the gain.
void apply_honest_blend(SplitCandidate& c, const BinnedData& binned, std::span<const double> grad,
                        std::span<const double> hess, std::span<const std::uint32_t> rows,
                        const FeatureSearchParams& p);

}  // namespace quorvel
