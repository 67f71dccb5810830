#pragma once
// Where a grown tree left its fitted rows: each leaf's rows side by side in one list, in the
// order of the sample the tree was fitted on (the growers' partitions keep that order).
// Per-leaf sums over the sample can then be taken leaf by leaf without grouping the rows again.
#include <cstdint>
#include <span>
#include <vector>

#include "platform/parallel.h"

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

// Where each leaf's rows cross blocks of `block_rows` row ids: leaf i's rows in block b are
// list[cuts[i * (blocks + 1) + b], cuts[i * (blocks + 1) + b + 1]) when its list ascends (the
// partitions keep the sample's order). Each cut is found by bisection; a list out of row order
// still gets ascending cuts that tile it, only not along the blocks.
inline void cut_leaves_at_blocks(std::span<const LeafRowRange> leaves, const std::uint32_t* list,
                                 std::size_t blocks, std::uint64_t block_rows, std::vector<std::uint64_t>& cuts) {
  const std::size_t stride = blocks + 1;
  cuts.resize(leaves.size() * stride);
  parallel_for_each_index(leaves.size(), [&](std::size_t i) {
    std::uint64_t* c = cuts.data() + i * stride;
    c[0] = leaves[i].start;
    const std::uint64_t end = leaves[i].end;
    for (std::size_t b = 1; b < blocks; ++b) {
      const std::uint64_t bound = static_cast<std::uint64_t>(b) * block_rows;
      std::uint64_t lo = c[b - 1], hi = end;  // first j in [lo, hi) with list[j] >= bound
      while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        if (list[mid] < bound) lo = mid + 1; else hi = mid;
      }
      c[b] = lo;
    }
    c[blocks] = end;
  });
}

// Calls store(i, r) for every row r of leaf i, one task per block of row ids taking every leaf's
// cut of that block (from cut_leaves_at_blocks), so that each task writes the row-indexed
// entries of its own block alone. False when a row lies outside its block (a list out of row
// order): every row has then been visited at most once, and the caller goes over them again.
template <class Store>
bool store_by_row_blocks(std::size_t n_leaves, const std::uint32_t* list, const std::vector<std::uint64_t>& cuts,
                         std::size_t blocks, std::uint64_t block_rows, Store store) {
  const std::size_t stride = blocks + 1;
  std::vector<std::uint8_t> strays(blocks, 0);  // per block, read after the loop
  parallel_for_each_index(blocks, [&](std::size_t b) {
    const std::uint64_t lo = static_cast<std::uint64_t>(b) * block_rows, hi = lo + block_rows;
    for (std::size_t i = 0; i < n_leaves; ++i) {
      const std::uint64_t* c = cuts.data() + i * stride;
      for (std::uint64_t j = c[b]; j < c[b + 1]; ++j) {
        const std::uint32_t r = list[j];
        if (r < lo || r >= hi) {
          strays[b] = 1;
          return;
        }
        store(i, r);
      }
    }
  });
  for (const std::uint8_t s : strays)
    if (s) return false;
  return true;
}

}  // namespace quorvel
