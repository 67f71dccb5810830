#pragma once
// The binned training matrix: one u16 code per cell, column-major, with the per-feature edges
// that map raw values to codes, missing-value bookkeeping, a sparse index of the non-missing
// cells of features that have missing values, lookup (cll) codes for leaf lookup tables, the
// virtual-feature definitions and the split settings that travel with the data.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <tuple>
#include <vector>

#include "platform/failure.h"
#include "platform/fields.h"
#include "platform/numeric.h"
#include "tree/binning/row_major_entries.h"
#include "tree/histograms/scratch_allocator.h"
#include "tree/virtual_feature_def.h"

namespace quorvel {

inline constexpr std::uint16_t kMissingCode = 0xFFFF;
inline constexpr std::uint64_t kNoVirtualFeature = 0xFFFFFFFFFFFFFFFFull;

// The sparse index of non-missing cells is read only for features at most three quarters
// present; a feature with more present cells (most features with a few NaN) keeps no entries,
// which saves six bytes per present cell.
inline bool keeps_sparse_entries(std::uint64_t non_missing, std::uint64_t n_rows) {
  return saturating_mul(4, non_missing) <= saturating_mul(3, n_rows);
}

// How a category is held (and looked up) in the kept levels and the unkept lists: infinities as
// the largest finite values of their sign, as numeric edges hold them, so that the lists can be
// written to a model file. An infinity is thus the category of that largest value.
inline double category_level_key(double x) noexcept {
  return x > std::numeric_limits<double>::max()    ? std::numeric_limits<double>::max()
         : x < -std::numeric_limits<double>::max() ? -std::numeric_limits<double>::max()
                                                   : x;
}

struct BinnedData {
  std::vector<std::uint16_t> bin_indices;          // feature f, row r at f * n_rows + r
  std::vector<std::vector<double>> bin_edges;      // numeric: upper edges; categorical: kept levels
  std::size_t n_features = 0;                      // columns of bin_indices, virtual ones included
  std::size_t n_rows = 0;
  std::vector<bool> is_categorical;
  std::vector<bool> feature_has_missing;
  std::vector<std::uint32_t> feature_non_missing_count;
  std::vector<std::size_t> non_missing_offsets;    // n_features + 1 running ends, first 0
  std::vector<std::uint32_t> non_missing_row_indices;
  std::vector<std::uint16_t> non_missing_bin_values;
  std::vector<std::uint16_t> cll_hash_bins;        // lookup codes, column-major like bin_indices
  std::vector<bool> cll_is_categorical;            // per lookup column
  std::vector<std::size_t> cll_n_bins;             // per lookup column: table size of a lookup on it
  std::size_t n_raw_features = 0;                  // materialised columns (virtual ones excluded)
  std::size_t virtual_first_id = kNoVirtualFeature;
  std::vector<VirtualFeatureDef> virtual_defs;     // feature virtual_first_id + i at position i
  double split_pessimism = 0.0;
  // Not serialized: set by the fit. The label noise unit that the constants stated for labels of
  // unit variance are taken in (split_pessimism's and cat_audit_strength's variance terms, the
  // contrast bar of split_contrast_penalty, the "adaptive" policy's penalty, lookahead_alpha's
  // ranking, leaf_eb and hierarchical_shrinkage): the weighted variance of the labels about their
  // mean under "regression", 1 for the tasks whose hessian is the loss's information.
  double label_noise_unit = 1.0;
  std::size_t cat_prototype_bins = 0;
  double cat_audit_strength = 0.0;
  double split_contrast_penalty = 0.0;
  double signal_gate = 0.0;

  // Per feature (may be shorter: features beyond it have none): the values of a categorical
  // feature that training coded with the unkept-level code because the category cap left their
  // level out, ascending, with +-inf held as +-DBL_MAX (category_level_key). New rows holding one of
  // them get that code too; a value that is neither a kept level nor one of these was never seen
  // in training and is missing. Written to the model file only when some feature has any.
  std::vector<std::vector<double>> unkept_levels;

  // Not serialized: empty, or the row-major copy of bin_indices (row r, feature f at
  // r * n_features + f). Built by ensure_row_major_bins, emptied by column appends/replaces. On
  // huge pages where the system grants them: the kernels read it at random rows.
  std::vector<std::uint16_t, HugePageAllocator<std::uint16_t>> row_major_bins;
  // Not serialized: built with the row-major copy; read by histogram building only while that
  // copy is in place.
  RowMajorEntries row_major_entries;
  // Not serialized: true while a fit has set bin_indices aside (tree/binning/parked_codes.h), and
  // then, unless the partitions read the 16-bit row-major copy, each code as one byte,
  // column-major (255 for the missing code too), and per feature a bit per row set for the
  // missing code.
  bool codes_set_aside = false;
  std::vector<std::uint8_t, ScratchAllocator<std::uint8_t>> narrow_codes;
  std::vector<std::uint64_t> narrow_missing;

  // The row-major copy serves training only; a trained model does not keep it, nor its memory
  // (`= {}` would keep a vector's capacity).
  // Set-aside codes are rebuilt from it, so it stays while they are set aside.
  void drop_row_major_cache() {
    check(!codes_set_aside, "row-major copy dropped while the codes are set aside");
    decltype(row_major_bins)().swap(row_major_bins);
    row_major_entries = RowMajorEntries{};
  }

  std::uint16_t code(std::size_t feature, std::size_t row) const { return bin_indices[feature * n_rows + row]; }
  const std::uint16_t* column(std::size_t feature) const { return bin_indices.data() + feature * n_rows; }

  static constexpr auto fields() {
    using B = BinnedData;
    return std::make_tuple(
        QV_FIELD(B, bin_indices), QV_FIELD(B, bin_edges), QV_FIELD(B, n_features), QV_FIELD(B, n_rows),
        QV_FIELD(B, is_categorical), QV_FIELD(B, feature_has_missing), QV_FIELD(B, feature_non_missing_count),
        QV_FIELD(B, non_missing_offsets), QV_FIELD(B, non_missing_row_indices), QV_FIELD(B, non_missing_bin_values),
        QV_FIELD(B, cll_hash_bins), QV_FIELD(B, cll_is_categorical), QV_FIELD(B, cll_n_bins),
        QV_FIELD(B, n_raw_features), QV_FIELD(B, virtual_first_id), QV_FIELD(B, virtual_defs),
        QV_FIELD(B, split_pessimism), QV_FIELD(B, cat_prototype_bins), QV_FIELD(B, cat_audit_strength),
        QV_FIELD(B, split_contrast_penalty), QV_FIELD(B, signal_gate));
  }

  // Equal when every serialized field is equal; the row-major cache is not compared.
  bool operator==(const BinnedData& other) const {
    return unkept_levels == other.unkept_levels &&
           std::apply([&](const auto&... f) { return ((this->*(f.member) == other.*(f.member)) && ...); },
                      fields());
  }
};

// Deep copy (the row-major copy included).
inline BinnedData clone_binned_data(const BinnedData& b) { return b; }

}  // namespace quorvel
