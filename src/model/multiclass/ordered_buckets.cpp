/*
 * Deals the rows to buckets along a seeded shuffle and keeps a full class-score matrix per bucket.
 * The constructor fixes the partition and the complementary row lists; afterwards only scores
 * change, either tree by tree through add or all at once through rebuild, which replays a stored
 * ensemble. ordered_scores gathers its matrix from the copies when called, so its result is stale
 * after either of them until it is called again.
 */
#include "model/multiclass/ordered_buckets.h"

#include <algorithm>
#include <span>

#include "platform/failure.h"
#include "platform/parallel.h"
#include "platform/random.h"
#include "tree/walks/batch_update.h"

namespace quorvel {
namespace {

constexpr std::size_t kRowChunk = 1 << 14;

}  // namespace

OrderedBuckets::OrderedBuckets(std::size_t n_rows, std::uint64_t buckets, std::size_t k, std::uint64_t seed,
                               const std::vector<double>& base)
    : n_(n_rows), k_(k) {
  check(buckets >= 1 && n_rows >= 2, "ordered boosting needs a bucket and two rows");
  // Capping at the row count leaves no bucket empty, and sizes differ by at most one: 10 rows in 4
  // buckets give 3, 3, 2 and 2.
  const std::size_t nb = static_cast<std::size_t>(std::min<std::uint64_t>(n_rows, buckets));
  start_ = base.size() == k ? base : std::vector<double>(k, 0.0);
  // The row at shuffled position p goes to bucket p mod nb.
  std::vector<std::uint64_t> order(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) order[r] = r;
  ChaChaRng rng(seed);
  rng.partial_shuffle(std::span<std::uint64_t>(order), order.size());
  bucket_.resize(n_rows);
  for (std::size_t p = 0; p < n_rows; ++p)
    bucket_[static_cast<std::size_t>(order[p])] = static_cast<std::uint32_t>(p % nb);
  std::vector<std::vector<std::uint32_t>> members(nb);
  for (std::size_t r = 0; r < n_rows; ++r) members[bucket_[r]].push_back(static_cast<std::uint32_t>(r));
  train_rows_.assign(nb, {});
  for (std::size_t b = 0; b < nb; ++b) {
    train_rows_[b].reserve(n_rows - members[b].size());
    for (std::size_t c = 0; c < nb; ++c)
      if (c != b) train_rows_[b].insert(train_rows_[b].end(), members[c].begin(), members[c].end());
  }
  scores_.assign(nb, std::vector<std::vector<double>>(k, std::vector<double>(n_rows, 0.0)));
  for (auto& bucket : scores_)
    for (std::size_t c = 0; c < k; ++c) std::fill(bucket[c].begin(), bucket[c].end(), start_[c]);
  ordered_.assign(k, std::vector<double>(n_rows, 0.0));
}

const std::vector<std::vector<double>>& OrderedBuckets::ordered_scores() {
  parallel_chunks(n_, kRowChunk, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r)
      for (std::size_t c = 0; c < k_; ++c) ordered_[c][r] = scores_[bucket_[r]][c][r];
  });
  // The reference is to a member that the next call overwrites, so a caller that needs the old
  // values must copy them.
  return ordered_;
}

// Bucket b's own rows are updated too: theirs are the entries ordered_scores reads from this copy.
void OrderedBuckets::add(std::size_t b, std::size_t c, const std::vector<double>& out, double step) {
  std::vector<double>& s = at(at(scores_, b), c);
  check(out.size() == s.size(), "tree outputs of another row count");
  parallel_chunks(n_, kRowChunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t r = lo; r < hi; ++r) s[r] += step * out[r];
  });
}

void OrderedBuckets::rebuild(const std::vector<DecisionTree>& trees, const std::vector<double>& weights,
                             const BinnedData& data, std::size_t members, double step) {
  // Zero members count as one, which keeps the divisions below defined. With 2 buckets, 3 members
  // and 3 classes, per_class is 6: tree 10 is class 1, bucket 4 / 3 = 1, and tree 18 starts the
  // next round at class 0.
  const std::size_t nb = count(), per_class = nb * std::max<std::size_t>(members, 1);
  for (auto& bucket : scores_)
    for (std::size_t c = 0; c < k_; ++c) std::fill(bucket[c].begin(), bucket[c].end(), start_[c]);
  for (std::size_t t = 0; t < trees.size(); ++t) {
    const std::size_t c = (t / per_class) % k_, b = (t % per_class) / std::max<std::size_t>(members, 1);
    const double w = t < weights.size() ? weights[t] : 1.0;
    add_tree_predictions_binned(trees[t], data, scores_[b][c], step * w);
  }
}

}  // namespace quorvel
