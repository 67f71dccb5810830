#pragma once
// The additive start-score model fitted by the vertical initialisation: a mean plus, per raw
// feature, a step function over ascending edges (one extra slot for a missing value).
#include <tuple>
#include <vector>

#include "platform/fields.h"

namespace quorvel {

struct VerticalPrior {
  double mean = 0.0;
  std::vector<std::vector<double>> edges;    // per raw feature, ascending; empty without bins
  std::vector<std::vector<double>> effects;  // per raw feature: len(edges) + 2 values, or {0.0}

  static constexpr auto fields() {
    return std::make_tuple(QV_FIELD(VerticalPrior, mean), QV_FIELD(VerticalPrior, edges),
                           QV_FIELD(VerticalPrior, effects));
  }
  bool operator==(const VerticalPrior&) const = default;
};

}  // namespace quorvel
