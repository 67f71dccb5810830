#include "tree/walks/traversal_virtual.h"

#include <algorithm>
#include <variant>

#include "platform/failure.h"

namespace quorvel {

// Evaluation of the sixteen virtual-feature kinds belongs to the feature-engineering code; until
// it is linked in here, a model holding virtual features cannot be walked on raw rows.
double virtual_feature_value(const BinnedData& binned, std::uint64_t j, const double*, std::size_t) {
  (void)at(binned.virtual_defs, j);
  fail("virtual feature evaluation is not available");
}

// Every u32 field of a definition names a source column.
std::size_t virtual_features_row_width(const BinnedData& binned) {
  std::size_t need = 0;
  for (const auto& def : binned.virtual_defs) {
    std::visit(
        [&](const auto& kind) {
          using K = std::decay_t<decltype(kind)>;
          for_each_field<K>([&](const auto& field) {
            if constexpr (std::is_same_v<typename std::decay_t<decltype(field)>::member_type, std::uint32_t>)
              need = std::max<std::size_t>(need, std::size_t{kind.*(field.member)} + 1);
          });
        },
        def.kind);
  }
  return need;
}

}  // namespace quorvel
