#include "tree/walks/column_contributions.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/parallel.h"
#include "tree/binning/binned_data.h"
#include "tree/binning/parked_codes.h"
#include "tree/walks/traversal.h"

namespace quorvel {
namespace {

bool splits_on(const DecisionTree& tree, std::uint64_t f) {
  for (std::size_t n = 0; n < tree.split_features.size(); ++n)
    if (node_reads_feature(tree, n, f)) return true;
  return false;
}

// Rows a chunk of the contributions takes: chunks are fixed by the rows, and their level sums are
// added in chunk order, so the sums are the same for any count of threads.
constexpr std::size_t kContributionChunk = 1 << 14;

}  // namespace

void add_column_contributions(const DecisionTree& tree, const BinnedData& b, double step, LevelAnchors& a) {
  const std::size_t n = b.n_rows;
  for (std::size_t f = 0; f < a.columns.size() && f < a.own.size() && f < a.tracked.size(); ++f) {
    if (column_anchor(a.columns, f) == nullptr || !splits_on(tree, f)) continue;
    const std::vector<std::uint8_t>& tracked = a.tracked[f];
    std::vector<double>& own = a.own[f];
    const std::size_t n_levels = std::min(tracked.size(), own.size());
    const std::size_t n_chunks = (n + kContributionChunk - 1) / kContributionChunk;
    std::vector<double> chunk_sums(n_levels * n_chunks, 0.0);
    parallel_for_each_index(n_chunks, [&](std::size_t k) {
      double* sums = chunk_sums.data() + n_levels * k;
      const std::size_t end = std::min(n, (k + 1) * kContributionChunk);
      for (std::size_t r = k * kContributionChunk; r < end; ++r) {
        const std::size_t c = feature_code(b, f, static_cast<std::uint32_t>(r));
        if (c >= n_levels || tracked[c] == 0) continue;
        const LeafPair leaves = leaves_binned_unseen(tree, b, r, f);
        if (leaves.seen != leaves.unseen)
          sums[c] += leaf_output_binned(tree, b, leaves.seen, r) - leaf_output_binned(tree, b, leaves.unseen, r);
      }
    });
    for (std::size_t k = 0; k < n_chunks; ++k)
      for (std::size_t c = 0; c < n_levels; ++c) own[c] += step * chunk_sums[n_levels * k + c];
  }
}

}  // namespace quorvel
