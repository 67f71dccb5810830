#pragma once
// Arbitrated split search: each feature's best split is found on a node's fitting rows (from the
// node's histograms), then scored again on the node's held-out rows (from their own histograms
// over the same slots), and the two gains are combined by an arbitration mode. Only threshold
// and category-set rules are scored this way: the search never offers interval splits, and no
// node-level search (oblique, categorical pair) takes part.
#include <cstdint>
#include <span>

#include "tree/histograms/grad_sums.h"
#include "tree/splits/split_candidate.h"
#include "tree/splits/split_search_feature.h"

namespace quorvel {

struct BinnedData;
struct NodeHistograms;

inline constexpr std::uint32_t kNoHistogramSlot = 0xFFFFFFFF;

// The held-out rows of one node as the search reads them.
struct HeldOutNode {
  const NodeHistograms* set = nullptr;  // their histograms, slot for slot as the fitting ones;
                                        // null when they are fewer than two (no held-out gain)
  std::uint64_t n_rows = 0;
  GradHessSum sums;                     // G and H over them
  double dispersion = 0.0;              // their gradient_dispersion, read where a rule meets missing rows
};

// One node of an arbitrated search. `feature` holds the fitting rows' settings (G and H, lambda,
// gamma, hessian floor, noise, seed, cat_smooth, gain_penalty, dispersion); its l1_reg and
// interval_switch are ignored.
struct PooledSearchContext {
  std::span<const std::uint32_t> slot_of;  // per feature: its slot in `set`, or kNoHistogramSlot
  const NodeHistograms& set;
  const BinnedData& binned;
  FeatureSearchParams feature;
  std::span<const std::int8_t> monotone;  // a feature beyond the list is unconstrained
  HeldOutNode held;
  std::uint8_t mode = 0;  // 1 geometric mean, 2 minimum, 3 mean, other: the fitting gain alone
};

// The combined gain of a fitting gain t (> 0) and a held-out gain h (already 0 unless positive).
double arbitrated_gain(double t, double h, std::uint8_t mode);

// Sums of the rows of slot `slot` of `set` that a threshold or category-set rule on feature
// c.feature sends left (grad, hess), and the hessian of those missing on it.
struct RuleSums {
  GradHessSum left;
  double missing_hess = 0.0;
};
RuleSums rule_sums_from_histograms(const SplitCandidate& c, const BinnedData& binned, const NodeHistograms& set,
                                   std::uint32_t slot);

// The hessian floor of a held-out child: the fitting floor `min_child_hess` scaled by the share
// `held_hess` / `fit_hess` of the node's held-out mass to its fitting mass when below 1 (at least
// 1e-10), else the floor itself. The floor asks a grown child for a hessian mass; the held-out
// rows are a slice of the node, and asking each of their sides for the whole of it would refuse
// nearly every split wherever the slice is small beside the floor.
double held_out_child_floor(double min_child_hess, double held_hess, double fit_hess);

// The gain of a threshold or category-set rule on the held-out rows, as split_gain_on_rows
// measures it on their list, read from their histograms: -inf when they are fewer than two or a
// child is below the held-out floor (held_out_child_floor).
double held_out_gain(const SplitCandidate& c, std::uint32_t slot, const PooledSearchContext& ctx);

// Best split of one feature: gain -inf when the feature has no slot or no positive finite
// fitting gain, else the combined gain.
SplitCandidate find_best_split_for_feature_pooled(std::uint64_t feature, const PooledSearchContext& ctx);

// Best over the candidates (in parallel from 4 of them): the first with the strictly largest
// combined gain; the empty candidate when none is above -inf.
SplitCandidate par_best_split_pooled(std::span<const std::uint64_t> candidates, const PooledSearchContext& ctx);

}  // namespace quorvel
