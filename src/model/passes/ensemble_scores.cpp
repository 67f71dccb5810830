/*
 * Computes the row scores, weights and leaf ids that refit passes share, and moves scores when a
 * tree's contribution is taken out or put back. tree_step is the factor that turns a tree's output
 * into score; training_scores applies it to each tree in turn, and remove_expanded and
 * add_leaf_outputs expect the same factor from their caller, or the scores drift from the model.
 * LeafIdCache spares repeated walks by keeping leaf ids, which hold only while the trees keep
 * their nodes. Parallel loops write only their own rows, so chunks need no locking.
 */
#include "model/passes/ensemble_scores.h"

#include <algorithm>
#include <cmath>

#include "model/run/interrupt.h"
#include "model/run/objectives.h"
#include "platform/failure.h"
#include "platform/numeric.h"
#include "platform/parallel.h"
#include "tree/walks/batch_update.h"
#include "tree/walks/traversal.h"

namespace quorvel {

double tree_step(const QuorvelModel& model, std::size_t t) {
  const double w = t < model.dart_tree_weights.size() ? model.dart_tree_weights[t] : 1.0;
  return model.learning_rate * model.multiclass_tree_lr_scale * w;
}

std::vector<double> pass_row_weights(const std::vector<double>* sample_weight, std::size_t n_rows) {
  if (sample_weight == nullptr) return {};
  check(sample_weight->size() >= n_rows, "sample weights shorter than the rows");
  std::vector<double> w(n_rows);
  for (std::size_t i = 0; i < n_rows; ++i) w[i] = clean_weight((*sample_weight)[i]);
  return w;
}

// Scaling both by one factor keeps a row's own g / h and changes only its pull in a leaf's sums;
// scaling one alone would bend every Newton step.
void weigh_rows(std::span<const double> weights, std::span<double> g, std::span<double> h) {
  if (weights.empty()) return;
  check(weights.size() >= g.size() && h.size() >= g.size(), "weights or hessians shorter than the gradients");
  for (std::size_t i = 0; i < g.size(); ++i) {
    g[i] *= weights[i];
    h[i] *= weights[i];
  }
}

// Rows of weight 0 are left out of the count too: weights 0, 2 and 4 average 3, not 2.
double mean_positive_weight(std::span<const double> weights) {
  double sum = 0.0;
  std::size_t n = 0;
  for (const double w : weights)
    if (w > 0.0) {
      sum += w;
      ++n;
    }
  const double mean = n == 0 ? 1.0 : sum / static_cast<double>(n);
  // A sum that overflowed to infinity also falls back to 1, so callers can divide by the result.
  return std::isfinite(mean) && mean > 0.0 ? mean : 1.0;
}

double member_share(std::uint64_t trees_per_round) {
  return trees_per_round >= 2 ? 1.0 / static_cast<double>(trees_per_round) : 1.0;
}

double member_refit_alpha(double alpha, double share) {
  // With alpha 1.5, a share of 0.25 gives 0.25, while a share of 1 keeps the full 1.5, since the
  // cap applies to members only.
  return share < 1.0 ? std::min(alpha, 1.0) * share : alpha;
}

std::vector<double> training_scores(const QuorvelModel& model, const BinnedData& data, std::span<const double> start,
                                    const std::function<void()>& poll) {
  check(start.size() <= data.n_rows, "start scores beyond the binned rows");
  std::vector<double> scores(start.begin(), start.end());
  for (std::size_t t = 0; t < model.trees.size(); ++t) {
    if (poll) poll();
    add_tree_predictions_binned(model.trees[t], data, scores, tree_step(model, t));
  }
  return scores;
}

void remove_expanded(const DecisionTree& tree, const BinnedData& data, double step, std::span<double> scores,
                     std::span<double> g, std::span<const double> h) {
  check(scores.size() >= g.size() && h.size() >= g.size(), "scores or hessians shorter than the gradients");
  parallel_chunks(
      g.size(), kPassRowChunk,
      [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
          const double c = step * tree_output_binned(tree, data, i);
          // With step 0.1 and output 2, c is 0.2: g = 0.5 and h = 1 become g = 0.3, and a score of
          // 1.2 becomes 1.0. h stays as taken at the old score.
          g[i] -= h[i] * c;
          scores[i] -= c;
        }
      },
      kPassSequentialRows);
}

// The factor is applied in place, so a second call over the same nodes would scale them twice.
void scale_new_leaves(DecisionTree& tree, std::size_t first, double factor) {
  if (factor == 1.0) return;
  for (std::size_t i = first; i < tree.values.size(); ++i) tree.values[i] *= factor;
}

void add_leaf_outputs(const DecisionTree& tree, const BinnedData& data, std::span<const std::uint32_t> ids,
                      std::span<double> scores, double step) {
  check(ids.size() >= scores.size(), "leaf ids shorter than the scores");
  parallel_chunks(
      scores.size(), kPassRowChunk,
      [&](std::size_t b, std::size_t e) {
        // Outputs are read from the tree now, so ids found before a refit still serve after its
        // leaf values change. The row goes along with the leaf because terms and categorical
        // lookups depend on it.
        for (std::size_t i = b; i < e; ++i) scores[i] += step * leaf_output_binned(tree, data, ids[i], i);
      },
      kPassSequentialRows);
}

void walk_leaf_ids(const DecisionTree& tree, const BinnedData& data, std::span<std::uint32_t> out) {
  parallel_chunks(
      out.size(), kPassRowChunk,
      [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) out[i] = leaf_index_binned(tree, data, i);
      },
      kPassSequentialRows);
}

namespace {

// Ids run from 0 to size - 1, so 65,536 nodes end at 65,535, the largest 16-bit value; one more
// node would wrap to 0.
constexpr std::size_t kNarrowNodes = std::size_t{1} << 16;
// Rows of a tree walked as one task of the cache (a few milliseconds).
constexpr std::size_t kCacheBlockRows = std::size_t{1} << 14;

}  // namespace

LeafIdCache::LeafIdCache(const std::vector<DecisionTree>& trees, const BinnedData& data, std::size_t n_rows,
                         const std::function<void()>& poll)
    : trees_(trees), data_(data), n_rows_(n_rows) {
  check(n_rows <= data.n_rows, "row count beyond the binned rows");
  std::uint64_t bytes = 0;
  // Saturating arithmetic keeps a huge product from wrapping to a small total that would pass the
  // limit. At 1,000,000 rows a narrow tree takes 2 MB, so 1,000 such trees just fit and 1,001 do
  // not.
  for (const DecisionTree& t : trees)
    bytes = saturating_add(bytes, saturating_mul(n_rows, t.size() <= kNarrowNodes ? 2 : 4));
  if (bytes > kMaxBytes) return;
  cached_ = true;
  narrow_.resize(trees.size());
  wide_.resize(trees.size());
  // All storage is sized before the parallel walk, so tasks only fill separate ranges and no
  // vector moves under them.
  for (std::size_t t = 0; t < trees.size(); ++t) {
    if (poll) poll();
    if (trees[t].size() <= kNarrowNodes) {
      narrow_[t].resize(n_rows_);
    } else {
      wide_[t].resize(n_rows_);
    }
  }
  // Every row through every tree takes as long as many trees' refits on large data: the walk runs
  // in blocks of rows of a tree, and a stop asked meanwhile is taken between blocks. The poll
  // stops the walk by throwing; the other threads end with the block they are on.
  InterruptPoll asks;
  if (poll)
    asks = [&poll] {
      poll();
      // A poll that returns normally means carry on.
      return false;
    };
  StopPoints stop(asks);
  const std::size_t blocks = chunk_count(n_rows_, kCacheBlockRows);
  parallel_for_each_index(saturating_mul(trees.size(), blocks), [&](std::size_t task) {
    stop();
    // Tasks number the blocks tree by tree: with 3 blocks a tree, task 7 is tree 2, block 1,
    // starting at row 16,384.
    const std::size_t t = task / blocks, b = task % blocks * kCacheBlockRows;
    const std::size_t e = std::min(n_rows_, b + kCacheBlockRows);
    const DecisionTree& tree = trees_[t];
    if (tree.size() <= kNarrowNodes) {
      for (std::size_t i = b; i < e; ++i) narrow_[t][i] = static_cast<std::uint16_t>(leaf_index_binned(tree, data_, i));
    } else {
      for (std::size_t i = b; i < e; ++i) wide_[t][i] = leaf_index_binned(tree, data_, i);
    }
  });
}

// The span points into the cache or into scratch, so it must not outlive either, and reusing
// scratch for another tree overwrites ids handed out earlier.
std::span<const std::uint32_t> LeafIdCache::ids(std::size_t t, std::vector<std::uint32_t>& scratch) const {
  check(t < trees_.size(), "tree index beyond the ensemble");
  if (cached_ && trees_[t].size() > kNarrowNodes) return wide_[t];
  scratch.resize(n_rows_);
  if (!cached_) {
    walk_leaf_ids(trees_[t], data_, scratch);
  } else {
    // Narrow ids are widened into scratch, so callers see 32-bit ids whichever way they were
    // stored.
    const std::vector<std::uint16_t>& ids = narrow_[t];
    parallel_chunks(
        n_rows_, kPassRowChunk,
        [&](std::size_t b, std::size_t e) { std::copy(ids.begin() + b, ids.begin() + e, scratch.begin() + b); },
        kPassSequentialRows);
  }
  return scratch;
}

}  // namespace quorvel
