#pragma once
// Groups of rows sharing a tuple key, numbered in order of first appearance, so that every sum
// taken group by group is independent of hashing and of the thread count.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "model/features/tuple_keys.h"

namespace quorvel {

inline constexpr std::uint32_t kNoGroup = 0xFFFFFFFFu;

struct KeyGroups {
  std::vector<std::uint32_t> group_of_row;  // kNoGroup for rows with the missing key
  std::vector<std::uint64_t> keys;          // key of each group, in group order
};

// Numbers the groups of `keys` in first-appearance order (the missing key forms none).
KeyGroups group_keys(std::span<const std::uint64_t> keys);

}  // namespace quorvel
