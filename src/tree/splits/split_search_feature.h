#pragma once
// Best split of one feature in one node, from the feature's per-bin gradient/hessian sums:
// a threshold scan for numeric features, prefix scans over category orderings for
// categorical ones. The histogram route reads a node's histogram slot; the row route builds
// the feature's histogram from the node's rows first.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tree/splits/category_order.h"
#include "tree/splits/split_candidate.h"
#include "tree/splits/split_gain.h"

namespace quorvel {

struct BinnedData;

// Per-node settings shared by every feature evaluation of the node.
struct FeatureSearchParams {
  double grad_sum = 0.0;        // G: gradient total of the node's rows, missing rows included
  double hess_sum = 0.0;        // H
  double lambda_reg = 0.0;
  double l1_reg = 0.0;
  double gamma = 0.0;
  double min_child_hess = 1e-10;
  double noise = 0.0;           // gain-jitter amplitude; <= 0 means none
  std::uint64_t node_seed = 0;
  double cat_smooth = 0.0;
  // Hessian a category needs to take part in a category-set search (the rule's node_floor), and the
  // rule's floor on columns of few levels and its charge.
  double cat_min_hess = kCatMinRows;
  CategoryRule cat_rule;
  double gain_penalty = 0.0;
  bool interval_switch = false; // lets bin-interval splits compete for numeric features
  // The node's gradient_dispersion, which puts the missing-mass penalty and the category-set charge
  // in the gain's units. The node searches measure it on the node's rows; 1 (log-loss units) where
  // no rows are at hand.
  double grad_dispersion = 1.0;
  // The node's rows where the search has them at hand (binned null where not): a category-set
  // search reads its thin categories' credibility on them (thin_row_moments).
  struct Rows {
    const BinnedData* binned = nullptr;
    std::span<const double> grad, hess;
    std::span<const std::uint32_t> rows;
    // The codes of `rows`, in order, where the column searched is not one of the matrix's (a
    // category pair's cells); empty: the feature's own column.
    std::span<const std::uint16_t> codes;
  } node_rows;
};

// The thin categories' (below min_hess) own row moments (ThinRowMoments) of `stats` (ascending
// category, codes below bin_count) over the node's rows; none where the rows are not at hand, or
// do not give back the categories' sums (rows other than those the sums were taken over).
std::optional<ThinRowMoments> thin_row_moments(const FeatureSearchParams::Rows& node, std::uint64_t feature,
                                               std::span<const CategoryStat> stats, double min_hess,
                                               std::uint64_t bin_count);
// The same where the sums are a multi-output search's: position j of `rows` holds K = direction.size()
// gradients and hessians at gg[j K + c], hg[j K + c] and its code at codes[rows[j]]; a category's
// sums are the gradients projected on the direction and the hessians summed over the outputs.
std::optional<ThinRowMoments> thin_row_moments(const std::uint16_t* codes, std::span<const std::uint32_t> rows,
                                               std::span<const double> gg, std::span<const double> hg,
                                               std::span<const double> direction, std::span<const CategoryStat> stats,
                                               double min_hess, std::uint64_t bin_count);

// How the feature's bins were obtained. The row route offers the missing-right side of every
// threshold even when the node has no missing rows; the histogram route offers it only when
// the slot's missing sums are non-zero, and may take the plain shortcut.
enum class BinSource { rows, histogram };

// The bins of one feature in one node.
struct FeatureBinSums {
  std::uint64_t feature = 0;
  std::uint64_t bin_count = 0;     // B: edges, plus one for a categorical feature
  bool categorical = false;
  std::span<const double> grad;    // at least B - 1 entries (numeric) or B (categorical)
  std::span<const double> hess;
  double missing_grad = 0.0;       // sums of the node's rows whose code is 0xFFFF
  double missing_hess = 0.0;
};

// Scans the bins of one feature and returns its best split (gain -inf when none is admissible).
SplitCandidate find_best_split_in_bins(const SplitSettings& settings, const FeatureBinSums& bins,
                                       const FeatureSearchParams& p, std::int8_t monotone, BinSource source);

// Best bin-interval split of a numeric feature (a range of inner bins goes left), gain -inf when
// the feature is categorical, has at most 3 bins or shows no bump worth isolating. The bins must
// cover all B bins.
SplitCandidate find_best_interval_split(const SplitSettings& settings, const FeatureBinSums& bins,
                                        const FeatureSearchParams& p);

// Histogram route: the feature's slot of a node's histograms.
SplitCandidate find_best_split_for_feature_histograms(std::uint64_t feature, const BinnedData& binned,
                                                      std::span<const double> grad_bins,
                                                      std::span<const double> hess_bins, double missing_grad,
                                                      double missing_hess, const FeatureSearchParams& p,
                                                      std::int8_t monotone);

// Row route: builds the feature's histogram over `rows` into the caller's scratch, then scans it.
SplitCandidate find_best_split_for_feature_rows(const BinnedData& binned, std::uint64_t feature,
                                                std::span<const double> grad, std::span<const double> hess,
                                                std::span<const std::uint32_t> rows, const FeatureSearchParams& p,
                                                std::span<double> scratch_grad, std::span<double> scratch_hess,
                                                std::int8_t monotone);

// Positions of an ordered category list worth scanning: entry p set means "entries 0..p go
// left" is tried. Every position for short lists; otherwise hessian quantiles, both ends and
// the strongest contrast and split-score boundaries.
std::vector<bool> select_candidate_thresholds(std::span<const CategoryStat> stats, std::uint64_t limit);

// Jitter factor u in [-1, 1) of the gain-noise key z.
double gain_noise_unit(std::uint64_t z);
// Noise key of a feature in a node; candidate i of a scan uses key + 2i (missing left) and
// key + 2i + 1 (missing right).
std::uint64_t gain_noise_key(std::uint64_t node_seed, std::uint64_t feature);

}  // namespace quorvel
