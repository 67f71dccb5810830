#pragma once
// Splitting a node's rows in place: the rows that go left under a candidate first, the others
// after them, both in their incoming order (a node whose rows ascend hands ascending rows to its
// children, so the children read the code columns front to back).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tree/splits/split_candidate.h"

namespace quorvel {

struct BinnedData;

// The side of every bin code of the feature of a split decided by that one code (a threshold, a
// category set or an interval), the missing code included: a cache of split_goes_left built from
// it once per split, so the partition reads one byte per row instead of the rule.
class CodeSides {
 public:
  // Whether the candidate's kind is decided by its feature's code alone.
  static bool covers(const SplitCandidate& c) noexcept;
  // `c` must be of a kind that covers() accepts.
  explicit CodeSides(const SplitCandidate& c);

  bool goes_left(std::uint16_t code) const noexcept { return sides_[slot(code)] != 0; }
  // The table and its last slot, for loops that keep both in registers.
  const std::uint8_t* data() const noexcept { return sides_.data(); }
  std::uint32_t last() const noexcept { return last_; }
  // Slot 0 holds the missing code, slot s the code s - 1 up to the last slot, which also holds
  // every code beyond it (they all go the same way).
  static std::uint32_t slot(std::uint16_t code, std::uint32_t last) noexcept {
    const std::uint32_t s = static_cast<std::uint16_t>(code + 1u);
    return s < last ? s : last;
  }

 private:
  std::uint32_t slot(std::uint16_t code) const noexcept { return slot(code, last_); }

  std::vector<std::uint8_t> sides_;
  std::uint32_t last_ = 0;
};

// Scratch of partition_rows, reused across the nodes of a tree.
struct PartitionScratch {
  std::vector<std::size_t> offsets;
  std::vector<std::uint32_t> moved;
};

// Returns the number of left rows.
std::size_t partition_rows(std::span<std::uint32_t> rows, const SplitCandidate& candidate, const BinnedData& binned);
std::size_t partition_rows(std::span<std::uint32_t> rows, const SplitCandidate& candidate, const BinnedData& binned,
                           PartitionScratch& scratch);
// The same with a caller's buffer of at least rows.size() entries and its chunk offsets; calls on
// disjoint rows, buffers and offsets may run side by side.
std::size_t partition_rows(std::span<std::uint32_t> rows, const SplitCandidate& candidate, const BinnedData& binned,
                           std::span<std::uint32_t> buffer, std::vector<std::size_t>& offsets);

}  // namespace quorvel
