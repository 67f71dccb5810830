#pragma once
// Placeholder: the binned feature matrix is filled in with its field table.
#include <tuple>

namespace quorvel {

struct BinnedData {
  static constexpr auto fields() { return std::make_tuple(); }
  bool operator==(const BinnedData&) const = default;
};

}  // namespace quorvel
