#pragma once
// The additive start-score model fitted by the vertical initialisation: a mean plus, per raw
// feature, a step function over ascending edges (one extra slot for a missing value).
#include <algorithm>
#include <cmath>
#include <cstddef>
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

// Slot of a value among a feature's edges: the number of edges strictly below it (a value equal
// to an edge falls in the slot below), or len(edges) + 1 for NaN and infinities.
inline std::size_t vertical_prior_slot(const std::vector<double>& edges, double x) {
  if (!std::isfinite(x)) return edges.size() + 1;
  return static_cast<std::size_t>(std::lower_bound(edges.begin(), edges.end(), x) - edges.begin());
}

}  // namespace quorvel
