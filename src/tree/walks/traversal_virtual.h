#pragma once
// Values of virtual (synthesized) features on raw rows, as the raw tree walks read them.
#include <cstddef>
#include <cstdint>

#include "tree/binning/binned_data.h"

namespace quorvel {

// Value of virtual feature number j (0-based, position in binned.virtual_defs) on a raw row of
// `len` columns; NaN when a source value it needs is missing or the value is not finite. j must
// be below the number of definitions.
double virtual_feature_value(const BinnedData& binned, std::uint64_t j, const double* row, std::size_t len);

// The number of raw columns a row needs so that the definition can be evaluated on it: one more
// than its highest source column.
std::size_t virtual_def_row_width(const VirtualFeatureDef& def);

// The number of raw columns a row needs so that every virtual feature of `binned` can be
// evaluated on it (0 when there are none).
std::size_t virtual_features_row_width(const BinnedData& binned);

}  // namespace quorvel
