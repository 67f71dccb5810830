#include "tree/walks/leaf_sums.h"

#include <algorithm>
#include <optional>

#include "platform/failure.h"
#include "platform/parallel.h"
#include "tree/walks/traversal.h"

namespace quorvel {
namespace {

constexpr std::size_t kLeafSortBelow = 65536;
constexpr std::size_t kLeafSortChunk = 65536;
// Rows per block of the grouped sums: a block's gradients, hessians and marks stay in cache while
// every leaf walks its rows of the block.
constexpr std::size_t kSumBlockRows = std::size_t{1} << 16;

std::uint32_t leaf_of(const DecisionTree& tree, const BinnedData& binned, std::span<const std::uint32_t> leaf_ids,
                      std::uint32_t row) {
  const std::uint32_t id = row < leaf_ids.size() ? leaf_ids[row] : 0xFFFFFFFFu;
  return id == 0xFFFFFFFFu ? leaf_index_binned(tree, binned, row) : id;
}

// The marks, apart from the sums: leaves interleave within a cache line of marks, so leaf
// tasks marking as they sum would pass lines from core to core. Each block's marks are set by one
// task from every leaf's cut of that block (`cuts`, blocks + 1 per leaf); a row outside its block (a
// list out of row order) sends the marking to one task per leaf instead (a row sits in one leaf
// only).
void mark_listed(std::span<const LeafRowRange> leaves, const std::uint32_t* list, const std::vector<std::uint64_t>& cuts,
                 std::size_t blocks, std::vector<std::uint8_t>& marks) {
  std::uint8_t* const listed = marks.data();
  if (store_by_row_blocks(leaves.size(), list, cuts, blocks, kSumBlockRows,
                          [&](std::size_t, std::uint32_t r) { listed[r] = 1; }))
    return;
  parallel_for_each_index(leaves.size(), [&](std::size_t i) {
    for (std::uint64_t j = leaves[i].start; j < leaves[i].end; ++j) listed[list[j]] = 1;
  });
}

// From the grower's leaf groups; false (nothing written) when they do not tile the list with
// distinct leaves of the tree.
bool sums_from_groups(const DecisionTree& tree, LeafRowGroups groups, std::size_t k, std::span<const double> grad,
                      std::span<const double> hess, LeafSums& s) {
  const std::size_t m = s.grad.size(), n = s.listed.size();
  if (m != tree.split_features.size()) return false;
  std::optional<std::vector<LeafRowRange>> tiling = tiling_leaf_groups(tree, groups, k);
  if (!tiling) return false;
  std::vector<LeafRowRange> leaves = std::move(*tiling);
  if (grad.size() < n || hess.size() < n) fail("index out of range");
  // The largest leaves first: each leaf is one sequential sum, and the longest bounds the wait.
  std::stable_sort(leaves.begin(), leaves.end(),
                   [](const LeafRowRange& a, const LeafRowRange& b) { return a.end - a.start > b.end - b.start; });
  // Summed block of rows by block of rows: a leaf's list follows the sample, in row order when
  // the sample is, so each leaf is cut where its row ids pass a block boundary and all leaves
  // walk one block at a time, reading the gradients of that block from cache instead of each
  // leaf streaming every array on its own. Any ascending cuts keep each leaf's list order, so
  // a list out of row order only loses the locality.
  const std::size_t nl = leaves.size(), blocks = chunk_count(n, kSumBlockRows), stride = blocks + 1;
  const std::uint32_t* const list = groups.rows.data();
  std::vector<std::uint64_t> cuts;
  cut_leaves_at_blocks(leaves, list, blocks, kSumBlockRows, cuts);
  std::vector<double> gsum(nl, 0.0), hsum(nl, 0.0);
  std::vector<std::uint8_t> bad(nl, 0);  // per leaf, read after the loops
  for (std::size_t b = 0; b < blocks; ++b) {
    parallel_for_each_index(nl, [&](std::size_t i) {
      const std::uint64_t* c = cuts.data() + i * stride;
      if (bad[i] || c[b] == c[b + 1]) return;
      const double* const gp = grad.data();
      const double* const hp = hess.data();
      double gs = gsum[i], hs = hsum[i];
      const std::uint64_t e = c[b + 1];
      for (std::uint64_t j = c[b]; j < e; ++j) {
        const std::uint32_t r = list[j];
        if (r >= n) {
          bad[i] = 1;
          return;
        }
        gs += gp[r];
        hs += hp[r];
      }
      gsum[i] = gs;
      hsum[i] = hs;
    });
  }
  if (std::find(bad.begin(), bad.end(), 1) != bad.end()) fail("index out of range");
  // A list of every row once marks them all: nothing to read from it.
  if (groups.every_row_once && k == n) {
    parallel_chunks(n, kSumBlockRows, [&](std::size_t lo, std::size_t hi) {
      std::fill(s.listed.begin() + lo, s.listed.begin() + hi, std::uint8_t{1});
    });
  } else {
    mark_listed(leaves, list, cuts, blocks, s.listed);
  }
  for (std::size_t i = 0; i < nl; ++i) {
    const LeafRowRange& l = leaves[i];
    s.grad[l.node] = gsum[i];
    s.hess[l.node] = hsum[i];
    s.count[l.node] = static_cast<std::uint32_t>(l.end - l.start);
  }
  return true;
}

// Large lists: the rows are grouped by leaf with a stable counting sort in fixed chunks, so the
// leaves can be summed in parallel with the bits of one sequential pass.
void sums_by_sorting(const DecisionTree& tree, const BinnedData& binned, std::span<const std::uint32_t> rows,
                     std::span<const double> grad, std::span<const double> hess,
                     std::span<const std::uint32_t> leaf_ids, LeafSums& s) {
  const std::size_t k = rows.size(), m = s.grad.size(), n = s.listed.size();
  if (grad.size() < n || hess.size() < n) fail("index out of range");
  const std::size_t chunks = chunk_count(k, kLeafSortChunk);
  std::vector<std::uint32_t> leaf(k);
  std::vector<std::uint32_t> counts(chunks * m, 0);
  std::vector<std::uint8_t> bad(chunks, 0);  // per chunk, read after the loop
  parallel_chunks(k, kLeafSortChunk, [&](std::size_t b, std::size_t e) {
    std::uint32_t* c = counts.data() + (b / kLeafSortChunk) * m;
    bool out = false;
    for (std::size_t i = b; i < e; ++i) {
      const std::uint32_t r = rows[i];
      if (r >= n) {
        out = true;
        leaf[i] = 0;
        continue;
      }
      const std::uint32_t l = leaf_of(tree, binned, leaf_ids, r);
      if (l >= m) {
        out = true;
        leaf[i] = 0;
        continue;
      }
      leaf[i] = l;
      ++c[l];
    }
    bad[b / kLeafSortChunk] = out ? 1 : 0;
  });
  if (std::find(bad.begin(), bad.end(), 1) != bad.end()) fail("index out of range");
  // Starts of each (leaf, chunk) run: leaves in order, chunks in order within a leaf.
  std::vector<std::size_t> leaf_start(m + 1, 0);
  std::size_t pos = 0;
  for (std::size_t l = 0; l < m; ++l) {
    leaf_start[l] = pos;
    for (std::size_t c = 0; c < chunks; ++c) {
      const std::uint32_t v = counts[c * m + l];
      counts[c * m + l] = static_cast<std::uint32_t>(pos);
      pos += v;
    }
  }
  leaf_start[m] = pos;
  std::vector<std::uint32_t> grouped(k);
  parallel_chunks(k, kLeafSortChunk, [&](std::size_t b, std::size_t e) {
    std::uint32_t* next = counts.data() + (b / kLeafSortChunk) * m;
    for (std::size_t i = b; i < e; ++i) grouped[next[leaf[i]]++] = rows[i];
  });
  parallel_for_each_index(m, [&](std::size_t l) {
    double gs = 0.0, hs = 0.0;
    // A bootstrap sample repeats rows, but all of a row's repeats sit in its one leaf, so only
    // this task marks it.
    for (std::size_t i = leaf_start[l]; i < leaf_start[l + 1]; ++i) {
      const std::uint32_t r = grouped[i];
      s.listed[r] = 1;
      gs += grad[r];
      hs += hess[r];
    }
    s.grad[l] = gs;
    s.hess[l] = hs;
    s.count[l] = static_cast<std::uint32_t>(leaf_start[l + 1] - leaf_start[l]);
  });
}

}  // namespace

std::optional<std::vector<LeafRowRange>> tiling_leaf_groups(const DecisionTree& tree, LeafRowGroups groups,
                                                            std::size_t k) {
  const std::size_t m = tree.split_features.size();
  if (groups.leaves.empty() || groups.rows.size() != k) return std::nullopt;
  std::vector<LeafRowRange> leaves(groups.leaves.begin(), groups.leaves.end());
  std::sort(leaves.begin(), leaves.end(),
            [](const LeafRowRange& a, const LeafRowRange& b) { return a.start < b.start; });
  std::vector<std::uint8_t> seen(m, 0);
  std::uint64_t pos = 0;
  for (const LeafRowRange& l : leaves) {
    if (l.start != pos || l.end < l.start || l.node >= m || seen[l.node]) return std::nullopt;
    if (tree.split_features[l.node] != kLeafFeature) return std::nullopt;
    seen[l.node] = 1;
    pos = l.end;
  }
  if (pos != k) return std::nullopt;
  return leaves;
}

LeafSums leaf_sums(const DecisionTree& tree, const BinnedData& binned, std::span<const std::uint32_t> rows,
                   std::span<const double> grad, std::span<const double> hess,
                   std::span<const std::uint32_t> leaf_ids, LeafRowGroups groups) {
  const std::size_t m = tree.split_features.size();
  LeafSums s;
  s.grad.assign(m, 0.0);
  s.hess.assign(m, 0.0);
  s.count.assign(m, 0);
  s.listed.assign(binned.n_rows, 0);
  if (sums_from_groups(tree, groups, rows.size(), grad, hess, s)) return s;
  if (rows.size() >= kLeafSortBelow) {
    sums_by_sorting(tree, binned, rows, grad, hess, leaf_ids, s);
    return s;
  }
  for (const std::uint32_t r : rows) {
    const std::uint32_t l = leaf_of(tree, binned, leaf_ids, r);
    at(s.listed, r) = 1;
    at(s.grad, l) += at(grad, r);
    at(s.hess, l) += at(hess, r);
    at(s.count, l) += 1;
  }
  return s;
}

LeafRowLists leaf_row_lists(const DecisionTree& tree, const BinnedData& binned, std::span<const std::uint32_t> rows,
                            std::span<const std::uint32_t> leaf_ids) {
  const std::size_t k = rows.size(), m = tree.split_features.size(), n = binned.n_rows;
  std::vector<std::uint32_t> leaf(k);
  std::vector<std::uint8_t> bad(chunk_count(k, kLeafSortChunk), 0);  // per chunk, read after the loop
  parallel_chunks(k, kLeafSortChunk, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const std::uint32_t r = rows[i];
      const std::uint32_t l = r < n ? leaf_of(tree, binned, leaf_ids, r) : 0xFFFFFFFFu;
      if (l >= m) {
        bad[b / kLeafSortChunk] = 1;
        return;
      }
      leaf[i] = l;
    }
  });
  if (std::find(bad.begin(), bad.end(), 1) != bad.end()) fail("index out of range");
  LeafRowLists out;
  out.start.assign(m + 1, 0);
  for (const std::uint32_t l : leaf) ++out.start[l + 1];
  for (std::size_t i = 0; i < m; ++i) out.start[i + 1] += out.start[i];
  std::vector<std::size_t> next(out.start.begin(), out.start.end() - 1);
  out.rows.resize(k);
  for (std::size_t i = 0; i < k; ++i) out.rows[next[leaf[i]]++] = rows[i];
  return out;
}

}  // namespace quorvel
