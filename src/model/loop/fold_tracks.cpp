/*
 * Keeps, for each row and output, a score that leaves the row's own fold out of every tree's leaf
 * values. The constructor deals rows into folds; each advance then sums gradients per leaf and
 * fold, turns the sums into one move per cell and applies it to the rows. When refits are on, the
 * signed contribution of each tree is stored as well, so that follow_refit can swap it for a new
 * one. Sums, moves and leaf ids sit in buffers overwritten by each call, so calls on one object
 * must not overlap.
 */
#include "model/loop/fold_tracks.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "model/model_record.h"
#include "platform/failure.h"
#include "platform/numeric.h"
#include "platform/parallel.h"
#include "platform/random.h"
#include "tree/walks/traversal.h"

namespace quorvel {

std::size_t fold_count(std::uint64_t fold_ordered, std::size_t n_rows, bool multi_output) {
  if (fold_ordered < 2 || multi_output) return 0;
  // Widened to 128 bits because four times a huge fold_ordered would wrap in 64 bits and pass the
  // test. With fold_ordered 5, 19 rows give 0 and 20 rows give 5.
  if (static_cast<unsigned __int128>(n_rows) < static_cast<unsigned __int128>(fold_ordered) * 4) return 0;
  return static_cast<std::size_t>(std::max<std::uint64_t>(2, std::min<std::uint64_t>(n_rows / 2, fold_ordered)));
}

FoldTracks::FoldTracks(std::size_t n_folds, std::uint64_t seed, const std::vector<std::vector<double>>& start,
                       bool refits)
    : n_folds_(n_folds), track_(start), refits_(refits) {
  // Fold ids are stored in one byte per row, hence the upper bound; fold_count itself does not cap
  // at it.
  check(n_folds >= 2 && n_folds <= 255, "fold count out of range");
  const std::size_t n = start.empty() ? 0 : start.front().size();
  std::vector<std::uint64_t> order(n);
  std::iota(order.begin(), order.end(), std::uint64_t{0});
  if (n >= 2) {
    ChaChaRng shuffle(seed);
    shuffle.shuffle(std::span<std::uint64_t>(order));
  }
  fold_.assign(n, 0);
  // Dealing shuffled positions in turn keeps fold sizes within one row of each other: 10 rows in 4
  // folds give 3, 3, 2 and 2.
  for (std::size_t p = 0; p < n; ++p) fold_[order[p]] = static_cast<std::uint8_t>(p % n_folds);
}

void FoldTracks::sum_by_cell(std::span<const std::uint32_t> leaf, std::span<const double> g,
                             std::span<const double> h, std::size_t nodes) {
  // Cells are laid out leaf by leaf: with 5 folds, leaf 3 and fold 2 share cell 17.
  const std::size_t n = fold_.size(), f = n_folds_;
  check(leaf.size() >= n && g.size() >= n && h.size() >= n, "fold update inputs shorter than the rows");
  node_g_.assign(nodes, 0.0);
  node_h_.assign(nodes, 0.0);
  fold_g_.assign(nodes * f, 0.0);
  fold_h_.assign(nodes * f, 0.0);
  for (std::size_t r = 0; r < n; ++r) {
    const std::size_t l = leaf[r];
    check(l < nodes, "leaf id outside the tree");
    node_g_[l] += g[r];
    node_h_[l] += h[r];
    fold_g_[l * f + fold_[r]] += g[r];
    fold_h_[l * f + fold_[r]] += h[r];
  }
}

void FoldTracks::advance(const DecisionTree& tree, std::span<const std::uint32_t> leaf, std::span<const double> g,
                         std::span<const double> h, std::size_t c, double lambda, double step) {
  const std::size_t nodes = tree.size(), f = n_folds_;
  sum_by_cell(leaf, g, h, nodes);
  // One move per (leaf, fold), then a row pass that only gathers it: rows are independent, so
  // the pass runs in chunks with the same result on any thread count.
  move_.assign(nodes * f, 0.0);
  moves_.assign(nodes * f, 0);
  for (std::size_t l = 0; l < nodes; ++l)
    for (std::size_t k = 0; k < f; ++k) {
      const std::size_t cell = l * f + k;
      // The other folds' sum is the leaf total minus the fold's own, so one pass over the rows
      // serves every fold.
      const double d = node_h_[l] - fold_h_[cell];
      // Written as a negated test so that a NaN hessian also skips the cell, leaving its rows
      // where they are.
      if (!(d > 1e-10 && d + lambda > 1e-10)) continue;
      // With G 6, G_f 2, H 10, H_f 3, lambda 1 and step 0.1, the move is 0.1 x 4 / 8 = 0.05, which
      // is then subtracted.
      move_[cell] = step * (node_g_[l] - fold_g_[cell]) / (d + lambda);
      moves_[cell] = 1;
    }
  if (refits_) {
    // One entry per call, whatever the output, so the index follow_refit takes counts advances
    // across all outputs.
    std::vector<double>& added = tree_moves_.emplace_back(nodes * f, 0.0);
    for (std::size_t cell = 0; cell < nodes * f; ++cell)
      if (moves_[cell]) added[cell] = -move_[cell];
  }
  apply_moves(leaf, c, -1.0);
}

// Relies on sum_by_cell having bounds-checked the same leaf ids, and on move_ and moves_ being
// filled for this tree.
void FoldTracks::apply_moves(std::span<const std::uint32_t> leaf, std::size_t c, double sign) {
  const std::size_t f = n_folds_;
  std::vector<double>& track = at(track_, c);
  parallel_chunks(fold_.size(), std::size_t{1} << 14, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) {
      const std::size_t cell = leaf[r] * f + fold_[r];
      if (moves_[cell]) track[r] += sign * move_[cell];
    }
  });
}

void FoldTracks::find_leaves(const DecisionTree& tree, const BinnedData& data,
                             std::span<const std::uint32_t> recorded) {
  const std::size_t n = fold_.size();
  // A list of any other length, the empty one included, is ignored as a whole and every row is
  // walked.
  const bool known = recorded.size() == n;
  leaf_.resize(n);
  parallel_chunks(n, std::size_t{1} << 14, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const std::uint32_t l = known ? recorded[i] : 0xFFFFFFFFu;
      leaf_[i] = l != 0xFFFFFFFFu ? l : leaf_index_binned(tree, data, i);
    }
  });
}

void FoldTracks::advance(const DecisionTree& tree, const BinnedData& data, std::span<const std::uint32_t> recorded,
                         std::span<const double> g, std::span<const double> h, std::size_t c, double lambda,
                         double step) {
  find_leaves(tree, data, recorded);
  advance(tree, leaf_, g, h, c, lambda, step);
}

void FoldTracks::follow_refit(std::size_t t, const DecisionTree& tree, std::span<const double> old_values,
                              const BinnedData& data, std::span<const double> g, std::span<const double> h,
                              std::size_t c, double lambda, double step, double alpha, double rate) {
  check(refits_, "fold tracks asked to follow a refit without keeping the trees' moves");
  const std::size_t nodes = tree.size(), f = n_folds_;
  std::vector<double>& added = at(tree_moves_, t);
  check(added.size() == nodes * f && old_values.size() >= nodes, "refitted tree differs from the one advanced");
  const double a = alpha < 1.0 ? alpha : 1.0;
  // leaf_ may still describe a later tree, so the rows are walked again through this one.
  find_leaves(tree, data, {});
  sum_by_cell(leaf_, g, h, nodes);
  // move_ holds each cell's change of the own-fold score; moves_ whether it has one.
  move_.assign(nodes * f, 0.0);
  moves_.assign(nodes * f, 0);
  for (std::size_t l = 0; l < nodes; ++l)
    for (std::size_t k = 0; k < f; ++k) {
      const std::size_t cell = l * f + k;
      const double d = node_h_[l] - fold_h_[cell];
      if (!(d > 1e-10 && d + lambda > 1e-10)) continue;
      // The gradient difference is reversed here compared with advance, so the step already
      // carries its sign and is applied with +1.
      const double move = damped_newton_step(fold_g_[cell] - node_g_[l], d + lambda, rate);
      const double fresh = step * (old_values[l] + a * move);
      // Only the difference reaches the track: old value 0.2, a 0.5, move -0.1 and step 0.1 give
      // 0.015, so a stored 0.02 shifts the rows by -0.005.
      move_[cell] = fresh - added[cell];
      added[cell] = fresh;
      moves_[cell] = 1;
    }
  apply_moves(leaf_, c, 1.0);
}

double FoldTracks::divergence(const std::vector<double>& class0_scores) const {
  double d = 0.0;
  const std::vector<double>& t = at(track_, 0);
  for (std::size_t r = 0; r < t.size() && r < class0_scores.size(); ++r) d += std::fabs(t[r] - class0_scores[r]);
  return d;
}

std::optional<FoldTracks> single_output_fold_tracks(const QuorvelModel& m, bool ordered_boost,
                                                    const std::vector<double>& start) {
  // The negated comparisons make a NaN setting count as switched on, which yields no tracks.
  if (ordered_boost || !(m.ncl_lambda <= 0.0) || !(m.dart_rate <= 0.0)) return std::nullopt;
  const std::size_t k = fold_count(m.fold_ordered, start.size(), false);
  if (k == 0) return std::nullopt;
  return FoldTracks(k, m.seed + 77178, std::vector<std::vector<double>>{start}, m.refine_every > 0);
}

}  // namespace quorvel
