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
