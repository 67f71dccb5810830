/*
 * Finds one feature's best split in one node by getting its per-bin gradient and hessian sums and
 * running the split kinds that apply to it. Both routes end in find_best_split_in_bins: one wraps
 * sums already held in a node's histograms, the other first adds up the node's rows in scratch
 * arrays the caller owns. From there a table of kinds is walked in order and each result is
 * weighed against the best so far. The bins are views, so the histograms or scratch must stay
 * unchanged until the search returns.
 */
#include "tree/splits/split_search_feature.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "platform/failure.h"
#include "platform/numeric.h"
#include "tree/binning/binned_data.h"
#include "tree/binning/parked_codes.h"
#include "tree/histograms/histogram.h"
#include "tree/histograms/histogram_kernels.h"
#include "tree/splits/split_kind_search.h"

namespace quorvel {

namespace {

// Whether a kind's result replaces the best split of the feature found so far.
bool higher_gain(const SplitCandidate& found, const SplitCandidate& best) { return found.gain > best.gain; }

// The split kinds searched on one feature, in order. A row's search runs when `applies`; its
// result replaces the feature's best so far when `replaces`. A new kind adds one row here.
struct KindSearchRow {
  SplitKind kind;
  bool (*applies)(const KindSearch&);
  SplitCandidate (*search)(const KindSearch&);
  bool (*replaces)(const SplitCandidate& found, const SplitCandidate& best);
};

// The categorical flag makes the first two rows exclude each other. The interval row comes last
// because its replace test is handed the best split they left behind, so moving it up would change
// what it is compared with.
constexpr KindSearchRow kKindSearches[] = {
    {SplitKind::threshold, [](const KindSearch& s) { return !s.bins.categorical; }, search_threshold, higher_gain},
    {SplitKind::category_set, [](const KindSearch& s) { return s.bins.categorical; }, search_category_set,
     higher_gain},
    {SplitKind::interval, interval_applies, search_interval, interval_replaces},
};

}  // namespace

// Unsigned arithmetic wraps by definition, so the key depends on the seed and the feature alone.
// The jitter is therefore the same whatever order or thread the features are searched in.
std::uint64_t gain_noise_key(std::uint64_t node_seed, std::uint64_t feature) {
  return (node_seed * 0x9E3779B97F4A7C15ULL + feature) * 0x517CC1B727220A95ULL;
}

// Folds the high half into the low half before and after a multiplication, then reads the 64 bits
// as a signed number and scales it by 2^-63. A mixed value of 2^62 gives 0.5, and one with just
// the top bit set gives -1.
double gain_noise_unit(std::uint64_t z) {
  const std::uint64_t t = (z ^ (z >> 32)) * 0xBF58476D1CE4E5B9ULL;
  const std::uint64_t mixed = t ^ (t >> 32);
  return static_cast<double>(static_cast<std::int64_t>(mixed)) * 0x1p-63;
}

SplitCandidate find_best_split_in_bins(const SplitSettings& settings, const FeatureBinSums& bins,
                                       const FeatureSearchParams& p, std::int8_t monotone, BinSource source) {
  const std::uint64_t b = bins.bin_count;
  if (b < 2) return empty_candidate(bins.feature);
  // A numeric threshold in the last bin would send every present row left, so B - 1 sums are
  // enough. With 5 bins a numeric feature needs 4 entries and a categorical one needs 5, since
  // each category can go either way.
  const std::uint64_t needed = bins.categorical ? b : b - 1;
  if (bins.grad.size() < needed || bins.hess.size() < needed) fail("histogram slot shorter than the feature's bins");

  // Worked out once per feature, as it depends on the missing mass and not on where the cut falls.
  const double missing_penalty = missing_mass_penalty(p.hess_sum, bins.missing_hess, p.grad_dispersion);
  const KindSearch search{settings, bins, p, monotone, source,
                          CandidateScorer{settings, p, bins.feature, missing_penalty},
                          gain_noise_key(p.node_seed, bins.feature)};
  SplitCandidate best = empty_candidate(bins.feature);
  for (const KindSearchRow& row : kKindSearches) {
    if (!row.applies(search)) continue;
    SplitCandidate found = row.search(search);
    // The move leaves found empty-handed, which is fine because each row makes its own. A NaN gain
    // fails the higher_gain comparison and so leaves best as it was.
    if (row.replaces(found, best)) best = std::move(found);
  }
  return best;
}

SplitCandidate find_best_split_for_feature_histograms(std::uint64_t feature, const BinnedData& binned,
                                                      std::span<const double> grad_bins,
                                                      std::span<const double> hess_bins, double missing_grad,
                                                      double missing_hess, const FeatureSearchParams& p,
                                                      std::int8_t monotone) {
  const FeatureBinSums bins{feature, feature_bin_count(binned, feature), static_cast<bool>(at(binned.is_categorical, feature)),
                         grad_bins, hess_bins, missing_grad, missing_hess};
  return find_best_split_in_bins(split_settings_of(binned), bins, p, monotone, BinSource::histogram);
}

namespace {

// The gradient pair of the row at position i of a node's list.
struct ByListPosition {
  const double* grad;
  const double* hess;
  const std::uint32_t* rows;
  // Returns the gradient in the low lane and the hessian in the high one. The index i is a place
  // in the node's list, so the row number is looked up here; the other two arguments are there for
  // the kernel's call and go unread.
  __m128d pair(std::size_t i, std::uint32_t, std::size_t = 0) const {
    return _mm_unpacklo_pd(_mm_load_sd(grad + rows[i]), _mm_load_sd(hess + rows[i]));
  }
};

// accumulate_bins(_with_missing) over codes set aside: the rows' codes read in list order, each
// row's pair added to its bin in that same order, so the sums are those of the column.
GradHessSum accumulate_parked(const BinnedData& binned, std::uint64_t f, std::span<const double> grad,
                              std::span<const double> hess, std::span<const std::uint32_t> rows, std::span<double> gs,
                              std::span<double> hs, bool may_miss) {
  // The loads in ByListPosition are unchecked, so the row numbers are held against the shortest of
  // the three lengths before any of them is used.
  histogram_detail::check_rows(rows, std::min({static_cast<std::size_t>(binned.n_rows), grad.size(), hess.size()}));
  std::vector<std::uint16_t> codes(rows.size());
  std::vector<std::uint32_t> positions(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    codes[i] = parked_code(binned, f, rows[i]);
    // The kernel indexes the codes by the entries of this list, and the codes were just packed by
    // position, so the list is the identity. For rows {7, 2}, codes[0] belongs to row 7 and
    // position 0 fetches grad[7] and hess[7].
    positions[i] = static_cast<std::uint32_t>(i);
  }
  const auto n_bins = static_cast<std::uint32_t>(std::min(gs.size(), hs.size()));
  const ByListPosition src{grad.data(), hess.data(), rows.data()};
  // The flag is a template argument, so it has to be chosen by a branch here. Without missing rows
  // there is nothing to report and the zero sums below are returned.
  if (may_miss)
    return histogram_detail::accumulate_into_slots<true>(codes.data(), positions, src, gs.data(), hs.data(), n_bins, {});
  histogram_detail::accumulate_into_slots<false>(codes.data(), positions, src, gs.data(), hs.data(), n_bins, {});
  return {};
}

}  // namespace

SplitCandidate find_best_split_for_feature_rows(const BinnedData& binned, std::uint64_t feature,
                                                std::span<const double> grad, std::span<const double> hess,
                                                std::span<const std::uint32_t> rows, const FeatureSearchParams& p,
                                                std::span<double> scratch_grad, std::span<double> scratch_hess,
                                                std::int8_t monotone) {
  const std::uint64_t b = feature_bin_count(binned, feature);
  if (b < 2) return empty_candidate(feature);
  const bool categorical = at(binned.is_categorical, feature);
  if (scratch_grad.size() < b || scratch_hess.size() < b) fail("scratch histogram shorter than the feature's bins");
  std::span<double> gs = scratch_grad.first(b), hs = scratch_hess.first(b);
  // The rows are added onto what the bins hold, and the caller may pass the same scratch for
  // feature after feature, so sums left by an earlier one must be cleared first.
  std::fill(gs.begin(), gs.end(), 0.0);
  std::fill(hs.begin(), hs.end(), 0.0);
  GradHessSum missing;
  // A feature beyond the list counts as one that may have missing rows, which costs a slower pass
  // but does not lose their sums.
  const bool may_miss = feature >= binned.feature_has_missing.size() || binned.feature_has_missing[feature];
  if (codes_parked(binned)) {
    missing = accumulate_parked(binned, feature, grad, hess, rows, gs, hs, may_miss);
  } else {
    const std::uint64_t begin = saturating_mul(feature, binned.n_rows);
    // Comparing begin first keeps the subtraction from wrapping, and subtracting avoids an
    // overflow in begin + n_rows. With 1000 rows, feature 3 begins at 3000 and the matrix must
    // hold at least 4000 codes.
    if (begin > binned.bin_indices.size() || binned.bin_indices.size() - begin < binned.n_rows)
      fail("feature column outside the bin matrix");
    const std::span<const std::uint16_t> column(binned.bin_indices.data() + begin, binned.n_rows);
    if (may_miss)
      missing = accumulate_bins_with_missing(column, rows, grad, hess, gs, hs, {});
    else
      accumulate_bins(column, rows, grad, hess, gs, hs);
  }
  const FeatureBinSums bins{feature, b, categorical, gs, hs, missing.grad, missing.hess};
  return find_best_split_in_bins(split_settings_of(binned), bins, p, monotone, BinSource::rows);
}

}  // namespace quorvel
