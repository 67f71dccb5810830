#pragma once
// Fold-ordered boosting: the rows are split into F folds, and each row keeps, beside its training
// score, its own fold's track: the score with every tree's leaf values re-estimated on the
// other folds' rows. The trees choose their splits on the gradients at the tracks; their leaf
// values, and so the training scores and the tracks' moves, come from the gradients at the
// training scores. Only a row's own fold's entries are ever read or written, so one score per
// row and output is kept (one output for the single-output tasks, one per class for
// "multiclass").
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tree/binning/binned_data.h"
#include "tree/decision_tree.h"

namespace quorvel {

struct QuorvelModel;

// The fold count: F = max(2, min(n_rows / 2, fold_ordered)) when fold_ordered >= 2, n_rows >=
// 4 fold_ordered and the trees are not multi-output; 0 (off) otherwise.
std::size_t fold_count(std::uint64_t fold_ordered, std::size_t n_rows, bool multi_output);

class FoldTracks {
 public:
  // Folds of the rows from a shuffle keyed by `seed` (row at shuffled position p gets fold
  // p mod F); every track starts at `start` (class-major scores). With `refits` (refine_every), each
  // tree's moves are kept, for follow_refit to replace.
  FoldTracks(std::size_t n_folds, std::uint64_t seed, const std::vector<std::vector<double>>& start,
             bool refits = false);

  std::size_t n_folds() const { return n_folds_; }
  const std::vector<std::uint8_t>& folds() const { return fold_; }
  // Output-major: the score of row r and output c on r's own fold's track.
  const std::vector<std::vector<double>>& tracks() const { return track_; }

  // After a tree of output c whose leaf values came from g and h (`leaf`: every row's leaf):
  // each row's own-fold score of output c moves by -step x (G - G_f) / (H - H_f + lambda) of its
  // leaf, the sums over the leaf's rows of the other folds, when that hessian mass exceeds 1e-10.
  // `step` carries the tree's share of its round, as its leaf values do.
  void advance(const DecisionTree& tree, std::span<const std::uint32_t> leaf, std::span<const double> g,
               std::span<const double> h, std::size_t c, double lambda, double step);

  // The same with each row's leaf taken from `recorded` (the grower's leaf ids, one per row,
  // 0xFFFFFFFF where it placed no row; or empty) and found by walking `data` where it has none.
  void advance(const DecisionTree& tree, const BinnedData& data, std::span<const std::uint32_t> recorded,
               std::span<const double> g, std::span<const double> h, std::size_t c, double lambda, double step);

  // After a refit during training moved the leaves of tree t (the t-th tree advanced; output c,
  // at `step` in the scores) from `old_values` by `alpha` (at most 1; NaN counts as 1) times the
  // Newton step from g and h, as step_leaves_l1 does, or its damped step at `rate` > 0
  // (damped_newton_step): the tree's share of each row's own-fold score is replaced by
  // step x (old value + alpha x that step of the leaf's rows of the other folds), where that
  // hessian mass exceeds 1e-10; elsewhere it stays. Replaced, not added
  // to: a refit repeated at the same leaf values would otherwise push the tracks by the same
  // out-of-fold step every time. The rows are walked through the tree. Needs `refits`.
  void follow_refit(std::size_t t, const DecisionTree& tree, std::span<const double> old_values,
                    const BinnedData& data, std::span<const double> g, std::span<const double> h, std::size_t c,
                    double lambda, double step, double alpha, double rate = 0.0);

  // Sum over rows of |own-fold score - training score| of class 0.
  double divergence(const std::vector<double>& class0_scores) const;

 private:
  std::size_t n_folds_ = 0;
  std::vector<std::uint8_t> fold_;
  std::vector<std::vector<double>> track_;
  std::vector<double> node_g_, node_h_, fold_g_, fold_h_, move_;
  std::vector<std::uint8_t> moves_;  // whether the rows of a (leaf, fold) cell move
  std::vector<std::uint32_t> leaf_;  // every row's leaf of the newest tree, reused from tree to tree
  // With refits: per tree advanced, in order, what it added to the own-fold score of a row of
  // each (node, fold) cell.
  bool refits_ = false;
  std::vector<std::vector<double>> tree_moves_;

  void sum_by_cell(std::span<const std::uint32_t> leaf, std::span<const double> g, std::span<const double> h,
                   std::size_t nodes);
  // Every row's leaf in leaf_: the recorded one where it has one, else a walk of the tree.
  void find_leaves(const DecisionTree& tree, const BinnedData& data, std::span<const std::uint32_t> recorded);
  // Adds sign × its cell's move to each row of class c's track whose cell moves.
  void apply_moves(std::span<const std::uint32_t> leaf, std::size_t c, double sign);
};

// The fold tracks of a single-output fit whose training predictions start at `start`: one track
// of n_rows, folds shuffled from seed + 77178, keeping the trees' moves when refine_every refits
// them; none when fold ordering is off, which it also is under ordered boosting, negative
// correlation (ncl_lambda) and DART, whose own rules steer the trees.
std::optional<FoldTracks> single_output_fold_tracks(const QuorvelModel& m, bool ordered_boost,
                                                    const std::vector<double>& start);

}  // namespace quorvel
