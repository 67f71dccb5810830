#include "tree/traversal_virtual.h"

#include "platform/failure.h"

namespace quorvel {

// Evaluation of the sixteen virtual-feature kinds belongs to the feature-engineering code; until
// it is linked in here, a model holding virtual features cannot be walked on raw rows.
double virtual_feature_value(const BinnedData& binned, std::uint64_t j, const double*, std::size_t) {
  (void)at(binned.virtual_defs, j);
  fail("virtual feature evaluation is not available");
}

std::size_t virtual_features_row_width(const BinnedData&) { return 0; }

}  // namespace quorvel
