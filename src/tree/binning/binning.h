#pragma once
// Building a BinnedData from a raw row-major f64 matrix: quantile edges for numeric columns,
// levels for categorical ones (with a frequency cap), missing code 0xFFFF for NaN.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tree/binning/binned_data.h"

namespace quorvel {

// Largest usable bin count: codes must stay below the missing code 0xFFFF.
inline constexpr std::uint64_t kMaxBinCount = 0xFFFF;
// Largest number of kept categorical levels: the unkept-level code (= kept count) stays below 0xFFFF.
inline constexpr std::uint64_t kMaxKeptLevels = 0xFFFE;

// The binning of one raw column.
struct FeatureBins {
  std::vector<double> edges;
  std::vector<std::uint16_t> codes;
  bool is_categorical = false;
  bool has_missing = false;
  std::uint32_t non_missing_count = 0;
  // Capped categorical column: the values coded with the unkept-level code (BinnedData::unkept_levels).
  std::vector<double> unkept;
  bool operator==(const FeatureBins&) const = default;
};

// min(num_bins, 32 when n_rows < 132 else n_rows / 4).
std::size_t effective_bin_count(std::size_t num_bins, std::size_t n_rows) noexcept;

// Finer count used before supervised re-binning: max(min(pre, 4 * bins, 512), bins), pre = 32
// when n_rows <= 65 else n_rows / 2, bins = effective_bin_count.
std::size_t supervised_prebin_count(std::size_t num_bins, std::size_t n_rows) noexcept;

// Quantile edges of ascending non-NaN values (strictly increasing, ending with the maximum, at
// most `bins` entries); [0.0] when there are none. A heavy outermost bin takes a few of the
// edges for its own rows (see binning.cpp).
std::vector<double> numeric_quantile_edges(const std::vector<double>& sorted, std::uint64_t bins);

// Code of a non-NaN value: lower bound in the edges, clamped to the last edge (0 for no edges).
std::uint16_t numeric_code(const std::vector<double>& edges, double x) noexcept;

// Edges and codes of a numeric column (NaN gives 0xFFFF).
FeatureBins bin_numeric_values(const double* values, std::size_t n, std::uint64_t bins);

// Bins column `feature` of the row-major matrix x (n_rows x n_features). cat_mask may be shorter
// than n_features; max_cat_bins 0 means no cap; bins is the effective bin count.
FeatureBins compute_feature_bins(const double* x, std::size_t n_rows, std::size_t n_features, std::size_t feature,
                                 const std::vector<bool>& cat_mask, std::uint64_t max_cat_bins, std::uint64_t bins);

// Bins every column into a fresh record: fields 1-15 filled, virtual features none, split
// settings 0, no row-major copy. The pages of lookup columns that hold only zeros are given
// back to the system (they still read as zeros).
BinnedData build_binned_data(const double* x, std::size_t n_rows, std::size_t n_features, std::uint64_t bins,
                             const std::vector<bool>& cat_mask, std::uint64_t max_cat_bins);

// Gives back the memory pages of the lookup codes that hold only zeros (the columns without
// lookup codes), e.g. after a copy of the record touched them all.
void release_zero_lookup_pages(BinnedData& b) noexcept;

// Sizes `codes` to n zeros that are never resident all at once: they are written a block at a
// time and each block's pages are given back at once (they still read as zeros).
void assign_unresident_zeros(std::vector<std::uint16_t>& codes, std::size_t n);

// Copy of every serialized field of a record (the row-major copy is left out). The pages of the
// lookup codes that hold only zeros are never touched, so the copy costs no memory for them.
BinnedData copy_binned_record(const BinnedData& b);

}  // namespace quorvel
