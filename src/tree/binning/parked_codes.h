#pragma once
// The column-major codes set aside while trees grow from the row-major copy. The histogram kernels
// read that copy; the partitions of a node's rows read a narrow column-major copy, one byte a cell
// (the code, 255 for the missing code too) with a bit per cell of a feature that has missing
// values telling the missing code apart, or the 16-bit row-major copy itself when that is the one
// built. The 16-bit codes are rebuilt exactly afterwards: a fit holds about half of them beside
// the row-major copy while its gradients and row lists are alive.
#include <cstddef>
#include <cstdint>

#include "tree/binning/binned_data.h"

namespace quorvel {

inline bool codes_parked(const BinnedData& b) { return b.codes_set_aside; }

// Words of the missing-code bits of one feature.
inline std::size_t missing_bit_words(std::size_t n_rows) { return (n_rows + 63) / 64; }

// A narrow byte and its missing bit as the code they stand for.
inline std::uint16_t widened_code(std::uint8_t narrow, const std::uint64_t* missing_bits, std::uint32_t row) {
  if (narrow < 255) return narrow;
  return missing_bits != nullptr && ((missing_bits[row >> 6] >> (row & 63)) & 1) != 0 ? kMissingCode : 255;
}

// The missing-code bits of a feature while the codes are set aside (null: it has none).
inline const std::uint64_t* parked_missing_bits(const BinnedData& b, std::size_t feature) {
  if (b.narrow_missing.empty()) return nullptr;
  const std::size_t words = missing_bit_words(b.n_rows);
  const std::uint64_t* bits = b.narrow_missing.data() + feature * words;
  return b.feature_has_missing.size() > feature && b.feature_has_missing[feature] ? bits : nullptr;
}

// The code of any cell while the codes are set aside.
inline std::uint16_t parked_code(const BinnedData& b, std::size_t feature, std::uint32_t row) {
  if (b.narrow_codes.empty()) return b.row_major_bins[static_cast<std::size_t>(row) * b.n_features + feature];
  return widened_code(b.narrow_codes[feature * b.n_rows + row], parked_missing_bits(b, feature), row);
}

// The code of feature `feature` at `row`, whether the codes are set aside or not.
inline std::uint16_t feature_code(const BinnedData& b, std::size_t feature, std::uint32_t row) {
  return codes_parked(b) ? parked_code(b, feature, row) : b.bin_indices[feature * b.n_rows + row];
}

// Builds the row-major copy the kernels read, sets the 16-bit codes aside and frees them; the
// narrow copy is taken first, so the 16-bit codes and the row-major copy are never held at once.
// Returns false (the codes kept, the row-major copy built as prepare_row_major_kernels builds it)
// when the narrow copy cannot hold every code and no 16-bit row-major copy is built.
bool park_column_codes(BinnedData& binned);

// Rebuilds the 16-bit codes and drops the narrow and the row-major copies (the narrow one column
// by column as it is read). Does nothing unless the codes are set aside.
void unpark_column_codes(BinnedData& binned);

}  // namespace quorvel
