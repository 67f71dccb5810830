#pragma once
// The column-major codes set aside while trees grow from the row-major copy. The histogram kernels
// read that copy; the partitions of a node's rows read a narrow column-major copy, one byte a cell
// (the code, or 255 for a code of 255 or above and for the missing code, which the row-major copy
// tells apart), or the 16-bit row-major copy itself when that is the one built. The 16-bit codes
// are rebuilt exactly afterwards: a fit holds at most half of them beside the row-major copy while
// its gradients and row lists are alive.
#include <cstddef>
#include <cstdint>

#include "tree/binning/binned_data.h"

namespace quorvel {

inline bool codes_parked(const BinnedData& b) { return b.codes_set_aside; }

// Builds the row-major copy the kernels read, sets the 16-bit codes aside and frees them; the
// narrow copy is taken before the row-major copy is built, so the three are never held at once.
// Returns false (the codes kept, the row-major copy built as prepare_row_major_kernels builds it)
// when the row-major copy cannot tell every narrow 255 apart (a code no bin or missing value
// takes).
bool park_column_codes(BinnedData& binned);

// The code of a cell whose narrow byte is 255, from the row-major copy.
std::uint16_t parked_wide_code(const BinnedData& binned, std::size_t feature, std::uint32_t row);

// The code of any cell while the codes are set aside.
inline std::uint16_t parked_code(const BinnedData& b, std::size_t feature, std::uint32_t row) {
  if (b.narrow_codes.empty()) return b.row_major_bins[static_cast<std::size_t>(row) * b.n_features + feature];
  const std::uint8_t c = b.narrow_codes[feature * b.n_rows + row];
  return c < 255 ? std::uint16_t{c} : parked_wide_code(b, feature, row);
}

// Rebuilds the 16-bit codes and drops the narrow and the row-major copies (before the codes are
// allocated). Does nothing unless the codes are set aside.
void unpark_column_codes(BinnedData& binned);

}  // namespace quorvel
