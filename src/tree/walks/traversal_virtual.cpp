#include "tree/walks/traversal_virtual.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

#include "platform/failure.h"

namespace quorvel {

// Training codes a virtual column's non-finite values as missing (and so does the binning of
// evaluation rows), so a walk sends them the missing way too: an infinity compared with the
// edges would otherwise take a branch no training row took.
double virtual_feature_value(const BinnedData& binned, std::uint64_t j, const double* row, std::size_t len) {
  const double v = eval_virtual_feature(at(binned.virtual_defs, j), row, len);
  return std::isfinite(v) ? v : std::numeric_limits<double>::quiet_NaN();
}

// Every u32 field of a definition names a source column.
std::size_t virtual_def_row_width(const VirtualFeatureDef& def) {
  std::size_t need = 0;
  std::visit(
      [&](const auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        for_each_field<K>([&](const auto& field) {
          if constexpr (std::is_same_v<typename std::decay_t<decltype(field)>::member_type, std::uint32_t>)
            need = std::max<std::size_t>(need, std::size_t{kind.*(field.member)} + 1);
        });
      },
      def.kind);
  return need;
}

std::size_t virtual_features_row_width(const BinnedData& binned) {
  std::size_t need = 0;
  for (const auto& def : binned.virtual_defs) need = std::max(need, virtual_def_row_width(def));
  return need;
}

}  // namespace quorvel
