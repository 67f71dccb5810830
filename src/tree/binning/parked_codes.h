#pragma once
// The column-major codes set aside while a tree is grown from the row-major copy: the histogram
// kernels read that copy, and the partition of a node's rows reads one byte per cell of a narrow
// column-major copy (the code, or 255 for a code of 255 or above and for the missing code; the
// row-major copy tells those apart). The 16-bit codes are rebuilt exactly afterwards, so a fit
// holds half of them in place of all of them while its gradients and row lists are alive.
#include <cstddef>
#include <cstdint>

#include "tree/binning/binned_data.h"

namespace quorvel {

// Whether the codes are set aside: training reads the narrow copy and the row-major copy then.
inline bool codes_parked(const BinnedData& b) {
  return b.bin_indices.empty() && !b.narrow_codes.empty();
}

// Sets the 16-bit codes aside when the row-major copy (byte entries with their checks, or the
// 16-bit copy) can tell every narrow 255 apart; returns whether it did.
bool park_column_codes(BinnedData& binned);

// The code of a cell whose narrow byte is 255, from the row-major copy.
std::uint16_t parked_wide_code(const BinnedData& binned, std::size_t feature, std::uint32_t row);

// Rebuilds the 16-bit codes, drops the narrow and the row-major copies (the latter before the
// codes are allocated, so the three are never held at once). Does nothing unless parked.
void unpark_column_codes(BinnedData& binned);

}  // namespace quorvel
