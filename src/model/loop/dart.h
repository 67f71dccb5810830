#pragma once
// DART: every round drops a random subset of the earlier rounds from the training predictions
// before its trees are fitted, gives the new trees the weight 1 / (k + lr) after k dropped rounds
// (lr the learning rate), then shrinks each tree of a dropped round by k / (k + lr) and puts it
// back. A round is the unit: its trees are dropped, counted and shrunk together, and its new trees
// count as one new tree (each member carries its share of the round in its values on top), so a
// round of k equal members learns as a round of one tree does; counted one by one, the trees of
// a round made every new round k times smaller. A round that drops nothing gives its trees
// weight 1, as boosting without DART does.
// A tree adds lr x weight x its output, and the new round is fitted to what the dropped rounds
// held: the dropped rounds keep k / (k + lr) of it and the new one brings lr / (k + lr), so the
// round keeps what it dropped and adds a boosting step on top (at lr = 1 these are the k / (k + 1)
// and 1 / (k + 1) of DART without shrinkage). A new weight of 1 / (k + 1) lost (1 - lr) / (k + 1)
// of the dropped trees every round, and one taken from their weights (their sum over k + 1) made
// every new tree as small as the shrunken ones it replaced: either way the ensemble stopped
// learning.
//
// The evaluation predictions take the same weight changes, so that a round's evaluation loss is
// the loss of the model as prediction weighs it; the weights the best round had are kept aside
// so that a truncation to that round keeps the model whose loss was the best.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "model/run/eval_set.h"
#include "platform/random.h"
#include "tree/binning/binned_data.h"
#include "tree/decision_tree.h"

namespace quorvel {

// One tree's outputs on the training rows: for a tree whose outputs are its leaf values, the
// leaf node each row reaches (one or two bytes a row); otherwise the outputs themselves.
struct DartTreeRows {
  std::vector<std::uint8_t> leaf8;
  std::vector<std::uint16_t> leaf16;
  std::vector<double> out;
};

class DartRounds {
 public:
  // Cached tree outputs may take this much memory; the trees beyond it are walked again when
  // they are dropped (500 trees of 10M rows would otherwise hold 40 GB as outputs, 5 GB as
  // one-byte leaves).
  static constexpr std::size_t kDefaultCacheBytes = std::size_t{1} << 30;

  // `data` and `eval` (null without an evaluation set) must outlive this object and keep their
  // rows. `keep_best_weights` when a truncation to the best round may follow.
  DartRounds(double rate, double learning_rate, const BinnedData& data, std::size_t n_rows, const EvalSet* eval,
             bool keep_best_weights, std::size_t cache_bytes = kDefaultCacheBytes);

  // Drop step: one uniform draw per earlier round, in round order; a draw below the rate drops
  // every tree of the round, whose contribution learning_rate x weight x output then leaves
  // `pred`. `trees` must be the trees added so far. Returns the number of dropped rounds.
  std::size_t drop(ChaChaRng& rng, std::span<const DecisionTree> trees, std::span<const double> weights,
                   std::span<double> pred);
  std::size_t dropped_count() const { return dropped_rounds_; }
  // The weight of each new tree of the round: 1 / (k + lr) after k dropped rounds, 1 when none.
  double new_tree_weight() const;

  // After a tree was appended to the ensemble (tree index = number of trees added before it);
  // consecutive trees of the same `round` form one round. `leaf_ids`, when it has an entry per
  // training row, holds the leaf the grower placed each row in (0xFFFFFFFF: walk the row), which
  // spares the walk.
  void tree_added(const DecisionTree& tree, std::size_t round, std::span<const std::uint32_t> leaf_ids = {});

  // Restore step: after k dropped rounds, the weight of each of their trees is multiplied by
  // k / (k + lr) and its contribution at the new weight is added back to `pred`; `eval_pred`
  // (empty without evaluation rows) moves by the change of its contribution. Ends the round.
  void restore(std::span<const DecisionTree> trees, std::vector<double>& weights, std::span<double> pred,
               std::span<double> eval_pred);

  // After a pass changed the trees in place: cached outputs are taken again.
  void trees_changed(std::span<const DecisionTree> trees);

  // After a round that lowered the best evaluation loss with `n_trees` trees in the ensemble.
  void best_round_reached(std::size_t n_trees);
  // After the truncation to the best round: the weights of its trees as they were then.
  void restore_best_weights(std::vector<double>& weights);

  std::size_t cached_trees() const { return train_cache_.size(); }
  std::size_t cached_bytes() const { return cache_bytes_used_; }

 private:
  // pred[i] += steps[j] x the output of dropped tree j on row i, for the training rows or the
  // evaluation rows, from the cache or by walking the tree.
  void add_dropped(std::span<const DecisionTree> trees, const std::vector<double>& steps, std::span<double> pred,
                   bool eval_rows) const;

  double rate_ = 0.0;
  double learning_rate_ = 0.0;
  const BinnedData& data_;
  std::size_t n_rows_ = 0;
  const EvalSet* eval_ = nullptr;
  std::size_t n_eval_ = 0;
  std::size_t cache_budget_ = 0;
  std::size_t cache_bytes_used_ = 0;
  std::size_t n_added_ = 0;
  // Trees 0 ... cached_trees() - 1 on every training and evaluation row.
  std::vector<DartTreeRows> train_cache_;
  std::vector<std::vector<double>> eval_cache_;
  // The first tree of every round, and the round number of the last one.
  std::vector<std::size_t> round_first_;
  std::size_t last_round_ = 0;
  std::vector<std::size_t> dropped_;  // ascending tree indices of the rounds dropped in this round
  std::size_t dropped_rounds_ = 0;
  bool keep_best_ = false;
  std::size_t best_count_ = 0;
  // (tree, weight before) of every change since the best round to a tree that round held.
  std::vector<std::pair<std::size_t, double>> since_best_;
};

}  // namespace quorvel
