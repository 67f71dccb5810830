#pragma once
// What every post-training pass starts from: the training scores as prediction builds them, and
// each row's leaf in every tree.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "model/model_record.h"
#include "tree/binning/binned_data.h"
#include "tree/decision_tree.h"

namespace quorvel {

// The weight of tree t in a score: learning_rate x multiclass_tree_lr_scale x its entry of
// dart_tree_weights (1 for a tree beyond the list), as prediction weighs it.
double tree_step(const QuorvelModel& model, std::size_t t);

// start[i] + the sum over the trees, in order, of tree_step x the tree's output on training row i:
// the single-output training scores prediction would give (start holds the initial scores, the
// vertical prior or base_score, one per row).
std::vector<double> training_scores(const QuorvelModel& model, const BinnedData& data, std::span<const double> start);

// Rows sized work runs in chunks of this many rows, inline below kPassSequentialRows.
inline constexpr std::size_t kPassRowChunk = 1024;
inline constexpr std::size_t kPassSequentialRows = 4096;

// Every row's leaf in every tree, kept for a refinement call while it fits in kMaxBytes, else
// walked again when asked. A tree of at most 65,536 nodes keeps 16-bit ids, a larger one 32-bit.
class LeafIdCache {
 public:
  static constexpr std::uint64_t kMaxBytes = 2'000'000'000;
  LeafIdCache(const std::vector<DecisionTree>& trees, const BinnedData& data, std::size_t n_rows);
  // The leaf of each of the first n_rows rows in tree t (the cache's, or walked into scratch).
  std::span<const std::uint32_t> ids(std::size_t t, std::vector<std::uint32_t>& scratch) const;

 private:
  const std::vector<DecisionTree>& trees_;
  const BinnedData& data_;
  std::size_t n_rows_;
  bool cached_ = false;
  std::vector<std::vector<std::uint16_t>> narrow_;  // per tree; empty for a wide tree
  std::vector<std::vector<std::uint32_t>> wide_;    // per tree; empty for a narrow tree
};

// scores[i] += step x the output of leaf ids[i] for row i, for every row of `scores`.
void add_leaf_outputs(const DecisionTree& tree, const BinnedData& data, std::span<const std::uint32_t> ids,
                      std::span<double> scores, double step);

// The leaf of each of the first out.size() rows in `tree`, in parallel over row chunks.
void walk_leaf_ids(const DecisionTree& tree, const BinnedData& data, std::span<std::uint32_t> out);

// Whether leaf i of the tree outputs its value plus terms (it has no categorical lookup, whose
// cell prediction would take instead).
inline bool plain_leaf(const DecisionTree& tree, std::size_t i) {
  return i >= tree.cat_lookups.size() || !tree.cat_lookups[i].has_value();
}

}  // namespace quorvel
