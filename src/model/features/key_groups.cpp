/*
 * Numbers the distinct keys in row order through a hash table whose slots hold group numbers
 * rather than keys, so a probe compares against g.keys and the table's layout never shows in the
 * result.
 */
#include "model/features/key_groups.h"

#include <bit>

#include "platform/random.h"

namespace quorvel {

KeyGroups group_keys(std::span<const std::uint64_t> keys) {
  KeyGroups g;
  g.group_of_row.assign(keys.size(), kNoGroup);
  // Open addressing with linear probing, at most half full; keys are already well mixed.
  std::vector<std::uint32_t> slots(16, kNoGroup);
  std::size_t mask = slots.size() - 1;
  const auto insert_slot = [&](std::uint64_t key) -> std::uint32_t& {
    for (std::size_t s = splitmix64_mix(key) & mask;; s = (s + 1) & mask) {
      std::uint32_t& slot = slots[s];
      if (slot == kNoGroup || g.keys[slot] == key) return slot;
    }
  };
  for (std::size_t r = 0; r < keys.size(); ++r) {
    const std::uint64_t key = keys[r];
    if (key == kMissingTupleKey) continue;
    std::uint32_t& slot = insert_slot(key);
    if (slot == kNoGroup) {
      slot = static_cast<std::uint32_t>(g.keys.size());
      g.keys.push_back(key);
      // The ninth distinct key takes 16 slots to 32. Growing destroys the vector `slot` refers to,
      // so the row's number is read from g.keys.size() - 1 further down, not from `slot`.
      if (2 * g.keys.size() > slots.size()) {
        std::vector<std::uint32_t> old(slots.size() * 2, kNoGroup);
        old.swap(slots);
        mask = slots.size() - 1;
        for (const std::uint32_t e : old)
          if (e != kNoGroup) insert_slot(g.keys[e]) = e;
      }
      g.group_of_row[r] = static_cast<std::uint32_t>(g.keys.size() - 1);
    } else {
      g.group_of_row[r] = slot;
    }
  }
  return g;
}

}  // namespace quorvel
