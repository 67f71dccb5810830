#pragma once
// Monotone constraints as the growers keep them: at a threshold split on a constrained feature
// the two children are ordered (left, the lower codes, at most right for +1; at least for -1).
// Descendants of a child are not bounded. The post-training passes that change leaves keep the
// same order wherever both children of such a split are leaves.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tree/decision_tree.h"

namespace quorvel {

// The constraint (+1, -1) of node i's split when it is a threshold split on a feature the list
// constrains; 0 for a leaf, a score split, a categorical, interval, oblique or pair split, or a
// feature beyond the list.
std::int8_t split_direction(const DecisionTree& tree, std::size_t i, std::span<const std::int8_t> monotone);

// Whether left and right are in the order of the direction (equal values always are).
inline bool in_order(std::int8_t direction, double left, double right) {
  return direction == 0 || (direction > 0 ? left <= right : left >= right);
}

}  // namespace quorvel
