#pragma once
// What every post-training pass starts from: the training scores as prediction builds them, and
// each row's leaf in every tree.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "model/model_record.h"
#include "tree/binning/binned_data.h"
#include "tree/decision_tree.h"

namespace quorvel {

// The weight of tree t in a score: learning_rate x multiclass_tree_lr_scale x its entry of
// dart_tree_weights (1 for a tree beyond the list), as prediction weighs it.
double tree_step(const QuorvelModel& model, std::size_t t);

// Every refit takes its gradients at the scores prediction gives: the start scores (initial
// scores, vertical prior or base_score) and every tree at its step, the refitted one included.
// A pass that re-solves leaves outright (the single-output backfitting, which then moves each tree
// part of the way there, and the leaves a re-split appends) solves for the tree's contribution c
// from the loss's second-order expansion there: with g and h taken at those scores and c0 the
// tree's current contribution, the gradient at c = 0 is g - h x c0 (for squared error, the gradient
// without the tree; for the other losses the scores without a tree can lie where the loss is flat,
// and a Newton step from there lands far past the optimum). Prediction multiplies the stored values
// by the tree's step, so the solved contribution is stored times this factor, 1 / step: solved as
// stored values, a refit would keep only a step's share of what each tree carries (a learning rate
// of 0.3 drops 70% of it), and the further the start scores lie from the labels, the more that
// loses. A tree of step 0 adds nothing whatever its values: they are stored as solved.
// The refits that keep a tree's leaves and have no line search (the periodic refits, the multiclass
// backfitting) move each leaf by a damped step instead (step_leaves_l1).
inline double stored_per_contribution(double step) {
  return step != 0.0 && std::isfinite(step) ? 1.0 / step : 1.0;
}

// Each training row's weight as training applied it (sample_weight: NaN, infinite and negative
// weights count 0), or empty when the fit had none: every row then weighs 1, and a refit that
// reads no weights computes exactly what it did before weights were read.
std::vector<double> pass_row_weights(const std::vector<double>* sample_weight, std::size_t n_rows);

// Multiplies g[i] and h[i] by weights[i] for every row of g; nothing when weights is empty.
void weigh_rows(std::span<const double> weights, std::span<double> g, std::span<double> h);

// The mean of the positive weights (1 when there are none, or no weights): the unit in which a
// weighted hessian mass reads as a row count, whatever the scale of the weights.
double mean_positive_weight(std::span<const double> weights);

// The share of a round each tree of a single-output model carries: 1 / the trees of a round
// (training scales every member of a round of M trees by 1 / M), 1 for one tree a round. A refit
// that moves each tree as if it carried a whole round's step would move a round of M trees M
// times as far.
double member_share(std::uint64_t trees_per_round);

// How far a refit during training moves a tree that carries `share` of its round (refine_alpha
// `alpha`): alpha for a whole round's tree; min(alpha, 1) x share for a member, so that the trees
// of a round together move about as far as one tree would.
double member_refit_alpha(double alpha, double share);

// Takes the tree's contribution c0 = step x output out of the first g.size() `scores` and turns
// g, taken with h at the scores that held it, into the gradient of the expansion there: g - h x c0.
void remove_expanded(const DecisionTree& tree, const BinnedData& data, double step, std::span<double> scores,
                     std::span<double> g, std::span<const double> h);

// The values of the nodes from `first` on multiplied by `factor`: the leaves a re-split appended,
// solved for their contribution, brought to the tree's stored units.
void scale_new_leaves(DecisionTree& tree, std::size_t first, double factor);

// start[i] + the sum over the trees, in order, of tree_step x the tree's output on training row i:
// the single-output training scores prediction would give (start holds the initial scores, the
// vertical prior or base_score, one per row). `poll`, when given, is called before every tree.
std::vector<double> training_scores(const QuorvelModel& model, const BinnedData& data, std::span<const double> start,
                                    const std::function<void()>& poll = {});

// Rows sized work runs in chunks of this many rows, inline below kPassSequentialRows.
inline constexpr std::size_t kPassRowChunk = 1024;
inline constexpr std::size_t kPassSequentialRows = 4096;

// Every row's leaf in every tree, kept for a refinement call while it fits in kMaxBytes, else
// walked again when asked. A tree of at most 65,536 nodes keeps 16-bit ids, a larger one 32-bit.
// `poll`, when given, is called between blocks of rows of the walk, on the constructing thread
// only (it stops the walk by throwing).
class LeafIdCache {
 public:
  static constexpr std::uint64_t kMaxBytes = 2'000'000'000;
  LeafIdCache(const std::vector<DecisionTree>& trees, const BinnedData& data, std::size_t n_rows,
              const std::function<void()>& poll = {});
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
