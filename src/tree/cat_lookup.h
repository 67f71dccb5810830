#pragma once
// A leaf's lookup table: output values indexed by the lookup codes of one to three categorical
// (or hashed) features, or by coarse numeric bins of one or two features, with a default value.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include "platform/fields.h"

namespace quorvel {

struct BinnedData;

inline constexpr std::uint32_t kNoFeature = 0xFFFFFFFFu;

struct CatLookup {
  std::uint32_t feature = 0;
  std::uint32_t feature2 = kNoFeature;  // none: a one-feature table
  std::uint32_t feature3 = kNoFeature;  // read only by categorical tables with a second feature
  std::vector<double> bin_values;
  double default_value = 0.0;
  bool is_numeric = false;
  std::size_t n_coarse_bins = 0;  // numeric tables: coarse bins per feature
  std::size_t pair_stride = 0;    // 0 selects the hashed cell rule
  std::size_t triple_stride = 0;  // 0 selects the hashed cell rule

  static constexpr auto fields() {
    return std::make_tuple(QV_FIELD(CatLookup, feature), QV_FIELD(CatLookup, feature2),
                           QV_FIELD(CatLookup, feature3), QV_FIELD(CatLookup, bin_values),
                           QV_FIELD(CatLookup, default_value), QV_FIELD(CatLookup, is_numeric),
                           QV_FIELD(CatLookup, n_coarse_bins), QV_FIELD(CatLookup, pair_stride),
                           QV_FIELD(CatLookup, triple_stride));
  }
  bool operator==(const CatLookup&) const = default;
};

// Hash bucket (0..255) of a raw value for hashed lookup columns: the value truncated to a
// saturated i64, times 0x9e3779b97f4a7c15 (wrapping), top 8 bits. The caller handles NaN.
std::uint16_t lookup_hash_bucket(double x) noexcept;

// Cell of a numeric table from one or two bin codes (code2 ignored without feature2).
std::size_t numeric_lookup_cell(const CatLookup& lookup, std::uint64_t code1, std::uint64_t code2) noexcept;

// Cell of a categorical table from one to three lookup codes (unused codes ignored).
std::size_t categorical_lookup_cell(const CatLookup& lookup, std::uint64_t c1, std::uint64_t c2,
                                    std::uint64_t c3) noexcept;

// bin_values[cell] when the cell lies within the table, else default_value.
inline double lookup_cell_value(const CatLookup& lookup, std::size_t cell) noexcept {
  return cell < lookup.bin_values.size() ? lookup.bin_values[cell] : lookup.default_value;
}

// The cell one row of column-major code matrices (bin codes, lookup codes; row stride n_rows)
// reads, or kDefaultCell for a row that reads the table's default.
inline constexpr std::size_t kDefaultCell = static_cast<std::size_t>(-1);
std::size_t lookup_cell_binned(const CatLookup& lookup, const std::uint16_t* codes, std::size_t codes_len,
                               const std::uint16_t* cll_codes, std::size_t cll_len, std::size_t n_rows,
                               std::size_t row);

// Output for one row of column-major code matrices (bin codes, lookup codes) with row stride n_rows.
double lookup_value_binned(const CatLookup& lookup, const std::uint16_t* codes, std::size_t codes_len,
                           const std::uint16_t* cll_codes, std::size_t cll_len, std::size_t n_rows,
                           std::size_t row);

// Output for one raw row, coded with the record's edges, categorical and lookup flags. Numeric
// tables read their features as the splits do (virtual features evaluated); categorical ones read
// the row's own columns, and one beyond the row is an internal failure.
double lookup_value_raw(const CatLookup& lookup, const BinnedData& binned, const double* row,
                        std::size_t row_len);

// Lookup code of a raw value of feature f: hash bucket for hashed columns, else the index of the
// matching level (within 0.5 of the first level at or above the value); none for NaN / unseen.
std::optional<std::uint64_t> lookup_code_raw(std::uint32_t feature, const double* row, std::size_t row_len,
                                             const BinnedData& binned);

// Bin of a raw value by sorted edges: index of the first edge >= x, clamped to the last index;
// none for empty edges or NaN.
std::optional<std::uint64_t> bin_index_for_value(const std::vector<double>& edges, double x) noexcept;

}  // namespace quorvel
