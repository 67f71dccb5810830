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

void add_column_contributions(const DecisionTree& tree, const BinnedData& b, double step, LevelAnchors& a,
                              bool shared) {
  const std::size_t n = b.n_rows;
  const std::size_t n_columns =
      std::min({shared ? a.own.size() : a.columns.size(), a.own.size(), a.tracked.size(), a.walked.size()});
  for (std::size_t f = 0; f < n_columns; ++f) {
    const std::vector<std::uint32_t>& walked = a.walked[f];
    if (walked.empty() || (!shared && column_anchor(a.columns, f) == nullptr) || !splits_on(tree, f)) continue;
    const std::vector<std::uint8_t>& tracked = a.tracked[f];
    std::vector<double>& own = a.own[f];
    const std::size_t n_levels = std::min(tracked.size(), own.size());
    const std::size_t n_chunks = (n + kContributionChunk - 1) / kContributionChunk;
    // Only the thin levels' rows are walked: chunk k's are the run of `walked` (ascending) inside
    // its rows.
    std::vector<std::size_t> bounds(n_chunks + 1, walked.size());
    for (std::size_t k = 0; k < n_chunks; ++k)
      bounds[k] = static_cast<std::size_t>(
          std::lower_bound(walked.begin(), walked.end(), k * kContributionChunk) - walked.begin());
    std::vector<double> chunk_sums(n_levels * n_chunks, 0.0);
    parallel_for_each_index(n_chunks, [&](std::size_t k) {
      double* sums = chunk_sums.data() + n_levels * k;
      for (std::size_t j = bounds[k]; j < bounds[k + 1]; ++j) {
        const std::uint32_t r = walked[j];
        if (r >= n) continue;
        const std::size_t c = feature_code(b, f, r);
        if (c >= n_levels || tracked[c] != kFollowedThin) continue;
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
