/*
 * Turns a row into one output of a leaf's table: feature values become codes, codes become a cell,
 * and lookup_cell_value reads that cell or falls back to the default. Binned rows take their codes
 * from column-major matrices in lookup_cell_binned, while raw rows are coded on the spot by
 * bin_index_for_value or lookup_code_raw. Both paths share numeric_lookup_cell and
 * categorical_lookup_cell, so a change to the cell arithmetic reaches training and raw rows alike.
 * A missing code or NaN in a feature the table uses sends the row to the default.
 */
#include "tree/cat_lookup.h"

#include <algorithm>
#include <cmath>

#include "platform/failure.h"
#include "tree/binning/bin_search.h"
#include "platform/numeric.h"
#include "tree/binning/binned_data.h"
#include "tree/binning/saved_edge_binning.h"
#include "tree/walks/traversal_raw.h"

namespace quorvel {

namespace {

constexpr std::uint64_t kHashMultiplier = 0x9e3779b97f4a7c15ull;

// A mask shorter than the feature count reads as unset for the features past its end.
bool flagged(const std::vector<bool>& mask, std::size_t i) { return i < mask.size() && mask[i]; }

// Scales a code in 0..255 onto n coarse bins: with n = 16, code 200 gives 3200 >> 8 = 12. Codes of
// 256 and above can reach n, hence the cap at n - 1; n = 0 gives bin 0.
std::uint64_t coarse(std::uint64_t code, std::uint64_t n) noexcept {
  return std::min(n == 0 ? 0 : n - 1, saturating_mul(code, n) >> 8);
}

// The row's value of feature f; a feature beyond the row is an internal failure.
double row_value(const double* row, std::size_t row_len, std::size_t f) {
  if (f >= row_len) fail_index(f, row_len);
  return row[f];
}

}  // namespace

std::uint16_t lookup_hash_bucket(double x) noexcept {
  // Truncation puts 1.2 and 1.9 in one bucket: both become key 1, whose product has top byte 0x9e,
  // bucket 158. Negative values wrap to large unsigned keys.
  const auto key = static_cast<std::uint64_t>(saturating_cast<std::int64_t>(x));
  return static_cast<std::uint16_t>((key * kHashMultiplier) >> 56);
}

std::size_t numeric_lookup_cell(const CatLookup& lookup, std::uint64_t code1, std::uint64_t code2) noexcept {
  const std::uint64_t n = lookup.n_coarse_bins;
  const std::uint64_t c1 = coarse(code1, n);
  if (lookup.feature2 == kNoFeature) return c1;
  // With n = 16 and no stride set, codes 200 and 40 fall in coarse bins 12 and 2, so the cell is
  // 12 * 16 + 2 = 194.
  const std::uint64_t stride = lookup.pair_stride != 0 ? lookup.pair_stride : n;
  // Saturating: an overflowing cell lies beyond any table and reads the default.
  return saturating_add(saturating_mul(c1, stride), coarse(code2, n));
}

std::size_t categorical_lookup_cell(const CatLookup& lookup, std::uint64_t c1, std::uint64_t c2,
                                    std::uint64_t c3) noexcept {
  if (lookup.feature2 == kNoFeature) return c1;
  // At least 1, so the remainders below cannot divide by zero. An empty table then hashes to cell
  // 0, which lookup_cell_value answers with the default.
  const std::uint64_t m = std::max<std::uint64_t>(lookup.bin_values.size(), 1);
  const std::uint64_t p = lookup.pair_stride;
  if (lookup.feature3 == kNoFeature) {
    if (p != 0) return saturating_add(saturating_mul(c1, p), c2);
    // Hashed cells are folded back into the table, whereas a strided cell past the end reads the
    // default. Codes 3 and 5 give 257 * 3 + 5 = 776, which a table of 500 values wraps to 276.
    const std::uint64_t cell = saturating_add(saturating_mul(257, c1), c2);
    return cell >= m ? cell % m : cell;
  }
  const std::uint64_t t = lookup.triple_stride;
  // Both strides are needed here; if either is 0 the hashed rule applies. With p = 10 and t = 4,
  // codes 2, 3, 1 give 4 * (2 * 10 + 3) + 1 = 93.
  if (p != 0 && t != 0) return saturating_add(saturating_mul(t, saturating_add(saturating_mul(c1, p), c2)), c3);
  const std::uint64_t cell = saturating_add(saturating_add(saturating_mul(257, c1), saturating_mul(17, c2)), c3);
  return cell >= m ? cell % m : cell;
}

std::size_t lookup_cell_binned(const CatLookup& lookup, const std::uint16_t* codes, std::size_t codes_len,
                               const std::uint16_t* cll_codes, std::size_t cll_len, std::size_t n_rows,
                               std::size_t row) {
  if (lookup.is_numeric) {
    auto read = [&](std::uint32_t f) {
      // Columns lie one after another with n_rows entries each, so row must be below n_rows to
      // stay within the column of f.
      const std::size_t i = row + static_cast<std::size_t>(f) * n_rows;
      if (i >= codes_len) fail_index(i, codes_len);
      return codes[i];
    };
    const std::uint16_t code1 = read(lookup.feature);
    // kDefaultCell is the largest size_t, so it is below no table's size and lookup_cell_value
    // returns the default for it.
    if (code1 == kMissingCode) return kDefaultCell;
    std::uint16_t code2 = 0;
    if (lookup.feature2 != kNoFeature) {
      code2 = read(lookup.feature2);
      if (code2 == kMissingCode) return kDefaultCell;
    }
    return numeric_lookup_cell(lookup, code1, code2);
  }
  // A lookup column beyond the lookup-code matrix has no codes: the row reads the default.
  auto read = [&](std::uint32_t f, std::uint16_t& code) {
    const std::size_t i = row + static_cast<std::size_t>(f) * n_rows;
    if (i >= cll_len) return false;
    code = cll_codes[i];
    return code != kMissingCode;
  };
  std::uint16_t c1 = 0, c2 = 0, c3 = 0;
  if (!read(lookup.feature, c1)) return kDefaultCell;
  if (lookup.feature2 != kNoFeature) {
    if (!read(lookup.feature2, c2)) return kDefaultCell;
    if (lookup.feature3 != kNoFeature && !read(lookup.feature3, c3)) return kDefaultCell;
  }
  return categorical_lookup_cell(lookup, c1, c2, c3);
}

double lookup_value_binned(const CatLookup& lookup, const std::uint16_t* codes, std::size_t codes_len,
                           const std::uint16_t* cll_codes, std::size_t cll_len, std::size_t n_rows,
                           std::size_t row) {
  return lookup_cell_value(lookup, lookup_cell_binned(lookup, codes, codes_len, cll_codes, cll_len, n_rows, row));
}

std::optional<std::uint64_t> bin_index_for_value(const std::vector<double>& edges, double x) noexcept {
  if (edges.empty() || std::isnan(x)) return std::nullopt;
  const auto i = static_cast<std::uint64_t>(lower_bound_index(edges.data(), edges.size(), x));
  // Edges {1, 3, 5} put 3 in bin 1 and 4 in bin 2; 9 is past the last edge and is clamped to bin
  // 2. The empty case has already returned, so size() - 1 cannot wrap.
  return std::min<std::uint64_t>(i, edges.size() - 1);
}

std::optional<std::uint64_t> lookup_code_raw(std::uint32_t feature, const double* row, std::size_t row_len,
                                             const BinnedData& binned) {
  const double x = row_value(row, row_len, feature);
  if (std::isnan(x)) return std::nullopt;
  // The categorical flag wins: a column is hashed only when it carries the lookup flag alone.
  if (flagged(binned.cll_is_categorical, feature) && !flagged(binned.is_categorical, feature))
    return lookup_hash_bucket(x);
  // The code binned rows get: a level, the unkept-level code, or none for an unseen category.
  const std::uint16_t code = category_code(binned, feature, x);
  if (code == kMissingCode) return std::nullopt;
  return code;
}

double lookup_value_raw(const CatLookup& lookup, const BinnedData& binned, const double* row,
                        std::size_t row_len) {
  if (lookup.is_numeric) {
    // A numeric table may lie on any numeric feature, a virtual one too: its value is read as the
    // splits read it.
    auto code_of = [&](std::uint32_t f, std::uint64_t& code) {
      const double x = raw_feature_value(binned, f, RawRow{row, row_len});
      if (std::isnan(x)) return false;
      // NaN is already ruled out, so only a feature without edges has no bin; it takes code 0, not
      // the table's default.
      code = bin_index_for_value(at(binned.bin_edges, f), x).value_or(0);
      return true;
    };
    std::uint64_t code1 = 0, code2 = 0;
    if (!code_of(lookup.feature, code1)) return lookup.default_value;
    if (lookup.feature2 != kNoFeature && !code_of(lookup.feature2, code2)) return lookup.default_value;
    return lookup_cell_value(lookup, numeric_lookup_cell(lookup, code1, code2));
  }
  const auto c1 = lookup_code_raw(lookup.feature, row, row_len, binned);
  if (!c1) return lookup.default_value;
  std::uint64_t c2 = 0, c3 = 0;
  if (lookup.feature2 != kNoFeature) {
    const auto b = lookup_code_raw(lookup.feature2, row, row_len, binned);
    if (!b) return lookup.default_value;
    c2 = *b;
    if (lookup.feature3 != kNoFeature) {
      const auto c = lookup_code_raw(lookup.feature3, row, row_len, binned);
      if (!c) return lookup.default_value;
      c3 = *c;
    }
  }
  return lookup_cell_value(lookup, categorical_lookup_cell(lookup, *c1, c2, c3));
}

}  // namespace quorvel
