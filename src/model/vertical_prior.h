#pragma once
// Placeholder: the vertical prior record is filled in with its field table.
#include <tuple>

namespace quorvel {

struct VerticalPrior {
  static constexpr auto fields() { return std::make_tuple(); }
  bool operator==(const VerticalPrior&) const = default;
};

}  // namespace quorvel
