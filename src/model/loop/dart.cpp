/*
 * Takes whole rounds of trees out of the training predictions and later puts them back at a
 * smaller weight, walking a tree only where its cached outputs are missing. A round runs drop,
 * then new_tree_weight and tree_added for the trees being fitted, then restore, which shrinks the
 * dropped trees and forgets the drop. The dropped tree indices and the count of dropped rounds are
 * the state these steps share. Weight changes since the best round are logged, so that a
 * truncation to that round can undo them.
 */
#include "model/loop/dart.h"

#include <algorithm>
#include <cmath>

#include "platform/failure.h"
#include "platform/parallel.h"
#include "tree/walks/batch_update.h"
#include "tree/walks/traversal.h"

namespace quorvel {
namespace {

// Row loops go to the pool from 4096 rows on, in chunks of 1024; each row is written by one task.
template <class RowFn>
void for_each_row(std::size_t n, RowFn&& fn) {
  parallel_chunks(
      n, 1024,
      [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) fn(i);
      },
      4096);
}

// The weights may be shorter than the ensemble; a tree past their end counts 1.
double weight_of(std::span<const double> weights, std::size_t t) { return t < weights.size() ? weights[t] : 1.0; }

// k + the learning rate, the denominator of the round's weights; a learning rate that is not
// positive counts 1 (the weights without shrinkage) so that it never reaches 0.
double weight_base(std::size_t k, double learning_rate) {
  // With k = 2 and a learning rate of 0.1 this is 2.1: a new tree weighs 1 / 2.1 = 0.476 and a
  // dropped one is scaled by 2 / 2.1 = 0.952.
  return static_cast<double>(k) + (learning_rate > 0.0 && std::isfinite(learning_rate) ? learning_rate : 1.0);
}

}  // namespace

DartRounds::DartRounds(double rate, double learning_rate, const BinnedData& data, std::size_t n_rows,
                       const EvalSet* eval, bool keep_best_weights, std::size_t cache_bytes)
    : rate_(rate), learning_rate_(learning_rate), data_(data), n_rows_(n_rows), eval_(eval),
      n_eval_(eval ? eval->n_rows : 0), cache_budget_(cache_bytes), keep_best_(keep_best_weights) {}

// The caches cover a prefix of the ensemble, so comparing t with their size tells whether tree t
// is read from memory or walked. `steps` runs parallel to dropped_.
void DartRounds::add_dropped(std::span<const DecisionTree> trees, const std::vector<double>& steps,
                             std::span<double> pred, bool eval_rows) const {
  const std::size_t n = eval_rows ? n_eval_ : n_rows_;
  check(pred.size() >= n, "predictions shorter than their rows");
  const CodeMatrix codes{eval_ ? eval_->codes.data() : nullptr, eval_ ? eval_->codes.size() : 0};
  const CodeMatrix cll{eval_ ? eval_->cll_codes.data() : nullptr, eval_ ? eval_->cll_codes.size() : 0};
  // Row loops go to the pool from 4096 rows on, in chunks of 1024. Within a chunk the dropped
  // trees are added one after the other, so every row takes them in ascending order whatever
  // the thread count.
  parallel_chunks(
      n, 1024,
      [&](std::size_t b, std::size_t e) {
        for (std::size_t j = 0; j < dropped_.size(); ++j) {
          const std::size_t t = dropped_[j];
          const double s = steps[j];
          if (eval_rows && t < eval_cache_.size()) {
            const double* out = eval_cache_[t].data();
            for (std::size_t i = b; i < e; ++i) pred[i] += s * out[i];
          } else if (!eval_rows && t < train_cache_.size()) {
            // A leaf's value is the tree's output there; the leaves were checked when cached.
            const DartTreeRows& rows = train_cache_[t];
            // Values are read from the tree as it stands now, so cached leaves follow a change of
            // leaf values, while outputs held in `out` stay as they were until trees_changed.
            const double* v = trees[t].values.data();
            if (!rows.leaf8.empty()) {
              for (std::size_t i = b; i < e; ++i) pred[i] += s * v[rows.leaf8[i]];
            } else if (!rows.leaf16.empty()) {
              for (std::size_t i = b; i < e; ++i) pred[i] += s * v[rows.leaf16[i]];
            } else {
              for (std::size_t i = b; i < e; ++i) pred[i] += s * rows.out[i];
            }
          } else if (eval_rows) {
            for (std::size_t i = b; i < e; ++i) pred[i] += s * tree_output_bin_matrix(trees[t], codes, n, i, cll);
          } else {
            for (std::size_t i = b; i < e; ++i) pred[i] += s * tree_output_binned(trees[t], data_, i);
          }
        }
      },
      4096);
}

std::size_t DartRounds::drop(ChaChaRng& rng, std::span<const DecisionTree> trees, std::span<const double> weights,
                             std::span<double> pred) {
  dropped_.clear();
  dropped_rounds_ = 0;
  // A rate of zero, below zero or NaN returns before any draw and leaves the generator where it
  // was.
  if (!(rate_ > 0.0)) return 0;
  // Rounds are found through indices counted by tree_added; a tree appended without it would shift
  // or hide them.
  check(trees.size() == n_added_, "the ensemble holds trees not added through the DART cache");
  for (std::size_t u = 0; u < round_first_.size(); ++u) {
    if (!(rng.next_double() < rate_)) continue;
    // A round ends where the next begins, the last one at n_added_. With first trees {0, 3, 6} and
    // 8 trees, dropping round 1 pushes trees 3, 4 and 5 and counts one round.
    const std::size_t end = u + 1 < round_first_.size() ? round_first_[u + 1] : n_added_;
    for (std::size_t t = round_first_[u]; t < end; ++t) dropped_.push_back(t);
    ++dropped_rounds_;
  }
  if (dropped_.empty()) return 0;
  check(pred.size() == n_rows_, "training predictions differ from the row count");
  std::vector<double> step(dropped_.size());
  // The negative step cancels what the tree adds at its present weight; restore later adds it back
  // at the reduced one.
  for (std::size_t j = 0; j < dropped_.size(); ++j) step[j] = -learning_rate_ * weight_of(weights, dropped_[j]);
  add_dropped(trees, step, pred, false);
  return dropped_rounds_;
}

// Read this between drop and restore: restore sets the count back to 0, after which the answer is
// 1.
double DartRounds::new_tree_weight() const {
  return dropped_rounds_ == 0 ? 1.0 : 1.0 / weight_base(dropped_rounds_, learning_rate_);
}

void DartRounds::tree_added(const DecisionTree& tree, std::size_t round, std::span<const std::uint32_t> leaf_ids) {
  const std::size_t t = n_added_++;
  // The emptiness test is needed because last_round_ starts at 0, which would otherwise hide the
  // start of a first round numbered 0.
  if (round_first_.empty() || round != last_round_) round_first_.push_back(t);
  last_round_ = round;
  // Once one tree is left out, no later tree is cached either, even a smaller one, because cache
  // position and tree index must stay equal.
  if (t != train_cache_.size()) return;  // an earlier tree did not fit
  // The smallest form of the outputs: a leaf per row when the outputs are the leaf values.
  const std::size_t nodes = tree.values.size();
  const bool leaves = tree_outputs_leaf_values(tree) && nodes == tree.split_features.size();
  // Node indices up to 255 fit one byte and up to 65535 two. A 200-node tree on 10000 training and
  // 1000 evaluation rows needs 10000 + 8000 = 18000 bytes, since evaluation outputs are stored as
  // doubles.
  const std::size_t row_bytes = !leaves ? sizeof(double) : nodes <= 0x100 ? 1 : nodes <= 0x10000 ? 2 : sizeof(double);
  const std::size_t need = n_rows_ * row_bytes + n_eval_ * sizeof(double);
  // The first test keeps the subtraction in the second from wrapping below zero.
  if (need > cache_budget_ || cache_bytes_used_ > cache_budget_ - need) return;
  cache_bytes_used_ += need;
  const bool ids = leaf_ids.size() == n_rows_;
  const auto leaf_of = [&](std::size_t i) -> std::size_t {
    const std::uint32_t id = ids ? leaf_ids[i] : 0xFFFFFFFFu;
    const std::size_t leaf = id == 0xFFFFFFFFu ? leaf_index_binned(tree, data_, i) : id;
    // Keeps the narrowing casts below lossless and the unchecked read of the leaf values in
    // add_dropped within the array.
    check(leaf < nodes, "a leaf beyond the tree's nodes");
    return leaf;
  };
  DartTreeRows rows;
  if (row_bytes == 1) {
    rows.leaf8.resize(n_rows_);
    for_each_row(n_rows_, [&](std::size_t i) { rows.leaf8[i] = static_cast<std::uint8_t>(leaf_of(i)); });
  } else if (row_bytes == 2) {
    rows.leaf16.resize(n_rows_);
    for_each_row(n_rows_, [&](std::size_t i) { rows.leaf16[i] = static_cast<std::uint16_t>(leaf_of(i)); });
  } else {
    rows.out.resize(n_rows_);
    for_each_row(n_rows_, [&](std::size_t i) { rows.out[i] = leaf_output_binned(tree, data_, leaf_of(i), i); });
  }
  train_cache_.push_back(std::move(rows));
  std::vector<double> eval_out(n_eval_);
  if (n_eval_ > 0) {
    const CodeMatrix codes{eval_->codes.data(), eval_->codes.size()};
    const CodeMatrix cll{eval_->cll_codes.data(), eval_->cll_codes.size()};
    for_each_row(n_eval_,
                 [&](std::size_t i) { eval_out[i] = tree_output_bin_matrix(tree, codes, n_eval_, i, cll); });
  }
  // Pushed even when there are no evaluation rows, so that both caches keep the same length and
  // index.
  eval_cache_.push_back(std::move(eval_out));
}

void DartRounds::restore(std::span<const DecisionTree> trees, std::vector<double>& weights, std::span<double> pred,
                         std::span<double> eval_pred) {
  if (dropped_.empty()) return;
  const double f = static_cast<double>(dropped_rounds_) / weight_base(dropped_rounds_, learning_rate_);
  std::vector<double> step(dropped_.size()), eval_step(dropped_.size());
  for (std::size_t j = 0; j < dropped_.size(); ++j) {
    const std::size_t t = dropped_[j];
    // A tree without an entry weighs 1; it gets one before it is shrunk.
    if (t >= weights.size()) weights.resize(t + 1, 1.0);
    const double before = weights[t];
    weights[t] *= f;
    // Only trees the best round already held are logged; later ones go away with the truncation.
    if (keep_best_ && t < best_count_) since_best_.emplace_back(t, before);
    step[j] = learning_rate_ * weights[t];
    // The training predictions lost the whole contribution in drop and get the new one in full,
    // but the evaluation predictions still hold the old one and take only the difference. With
    // weight 1, one dropped round and a learning rate of 0.1, the steps are 0.0909 and 0.0909 -
    // 0.1 = -0.0091.
    eval_step[j] = learning_rate_ * weights[t] - learning_rate_ * before;
  }
  add_dropped(trees, step, pred, false);
  if (n_eval_ > 0 && !eval_pred.empty()) {
    check(eval_pred.size() >= n_eval_, "evaluation predictions shorter than the evaluation rows");
    add_dropped(trees, eval_step, eval_pred, true);
  }
  // Ends the round, so a second call returns at once instead of shrinking the same trees again.
  dropped_.clear();
  dropped_rounds_ = 0;
}

void DartRounds::trees_changed(std::span<const DecisionTree> trees) {
  // Cached leaves stay right: a pass that changes trees in place changes their values only.
  const CodeMatrix codes{eval_ ? eval_->codes.data() : nullptr, eval_ ? eval_->codes.size() : 0};
  const CodeMatrix cll{eval_ ? eval_->cll_codes.data() : nullptr, eval_ ? eval_->cll_codes.size() : 0};
  for (std::size_t t = 0; t < train_cache_.size() && t < trees.size(); ++t) {
    std::vector<double>& out = train_cache_[t].out;
    if (!out.empty())
      for_each_row(n_rows_, [&](std::size_t i) { out[i] = tree_output_binned(trees[t], data_, i); });
    // Evaluation outputs are held as values whatever form the training rows took, so they are
    // walked again for each cached tree.
    std::vector<double>& eval_out = eval_cache_[t];
    for_each_row(n_eval_,
                 [&](std::size_t i) { eval_out[i] = tree_output_bin_matrix(trees[t], codes, n_eval_, i, cll); });
  }
}

void DartRounds::best_round_reached(std::size_t n_trees) {
  best_count_ = n_trees;
  // Older entries lead back to an earlier best round and would undo too much.
  since_best_.clear();
}

void DartRounds::restore_best_weights(std::vector<double>& weights) {
  // Newest first, so that the oldest entry of a tree is written last. A weight that went 1, 0.91,
  // 0.83 has entries 1 and 0.91; the walk writes 0.91, then 1.
  for (auto it = since_best_.rbegin(); it != since_best_.rend(); ++it) at(weights, it->first) = it->second;
  since_best_.clear();
}

}  // namespace quorvel
