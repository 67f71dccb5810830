#pragma once
// Placeholder: the tree records (DecisionTree, TreeNodes) are filled in with their field tables.
#include <tuple>

namespace quorvel {

struct DecisionTree {
  static constexpr auto fields() { return std::make_tuple(); }
  bool operator==(const DecisionTree&) const = default;
};

}  // namespace quorvel
