#pragma once
// Where a grown tree left its fitted rows: each leaf's rows side by side in one list, in the
// order of the sample the tree was fitted on (the growers' partitions keep that order).
// Per-leaf sums over the sample can then be taken leaf by leaf without grouping the rows again.
#include <cstdint>
#include <span>
#include <vector>

namespace quorvel {

struct LeafRowRange {
  std::uint64_t node = 0;   // the leaf's node id in the grown tree
  std::uint64_t start = 0;  // its rows are rows[start, end) of the list
  std::uint64_t end = 0;
};

struct LeafRowGroups {
  std::span<const std::uint32_t> rows;
  std::span<const LeafRowRange> leaves;
  // The list holds every row of the matrix exactly once: the rows' marks need not be read from it.
  bool every_row_once = false;
};

}  // namespace quorvel
