#pragma once
// Backfitting a finished single-output ensemble: each tree in turn is taken out of the training
// scores, its leaves are re-solved against what the other trees leave, a step factor for the
// whole tree is found by a line search on the training loss, and the tree goes back in.
#include <cstddef>
#include <functional>
#include <cstdint>
#include <span>
#include <string>

#include "model/model_record.h"
#include "tree/binning/binned_data.h"

namespace quorvel {

// How a refinement call sees the rows and how far it moves the trees.
struct RefineOptions {
  bool damped = false;
  // One weight per training row as training applied it (pass_row_weights), or empty: every row
  // weighs 1. The gradients and hessians of the re-solves and every row's term of the step search
  // are weighted, as the rounds weighted them.
  std::span<const double> weights;
  // The share of a round each tree carries (member_share): the move of each tree, damped or not,
  // is scaled by it, so that the trees of a round together move about as far as one tree a round.
  double member_share = 1.0;
  std::function<void()> poll;
};

// n_passes passes over all trees, in order. The scores start where prediction starts (`start`,
// one per row: initial scores, vertical prior or base_score) and weigh each tree as prediction
// does (tree_step). Every tree is first brought to the leaf-term layout of the options
// (prepare_leaf_term_layout); then each plain leaf is re-solved with its terms (resolve_tree_leaves)
// over the used rows (not marked in-sample for the tree in tree_in_sample; with n_rows > 100 and
// several passes, also drawn into the pass's 80% mask from the generator at seed + 999). A leaf
// with a categorical lookup, and the terms the layout does not own, stay as they are and stay in
// the scores. The gradients and the step's loss are the task's own: log-loss for "binary",
// Poisson deviance for "poisson", for "rank" the logistic loss of every pair of used rows of
// different class (rank_pair_gradients, as the rounds step on it; one class: log-loss per row),
// squared error on the raw score otherwise. The re-solve is for the tree's
// contribution to the scores, from the expansion at the scores that hold it ("rank": at the
// scores without it), and the leaves store it per unit of the tree's step
// (stored_per_contribution). Re-solved sibling leaves under a split the monotone constraints
// order are put in order (order_constrained_leaves) before the step. The step factor a, in
// [0, 2], minimises the used rows' loss plus the leaves' ridge (lambda_reg on each leaf value's
// contribution) along the way from the tree's current contribution to the re-solved one. The tree
// then moves that way by w = min(a x share, 1), or, `damped`, by w = min(a x share x |step| x
// refine_alpha (taken in [0, 1]) / n_passes, 1), share being the tree's share of its round
// (RefineOptions::member_share, 1 without options): each stored value and slope becomes
// (1 - w) x old + w x re-solved, so that the passes of a damped call together move each tree about
// as far as a boosting round with its structure would. A tree of step 0 is left as it is. Without
// options every row weighs 1.
// `poll` (options) is called before every tree of every pass, and of the walks that set the
// scores up.
void refine_trees(QuorvelModel& model, const BinnedData& data, std::span<const double> labels,
                  std::span<const double> start, std::size_t n_rows, std::uint64_t n_passes,
                  const RefineOptions& options = {});

// The training loss the refits lower, summed over the rows of `scores` (one score per row, labels
// at least as many), each row times its weight (pass_row_weights; empty weighs every row 1): the
// log-loss for "binary", the Poisson deviance up to a constant (exp(z) - y z) for "poisson", each
// row's logistic loss against its partner for "rank" (rank_partners, drawn by the same weights),
// half the squared error otherwise. A score that overflows the loss gives +inf.
double pass_training_loss(const std::string& task, std::span<const double> labels, std::span<const double> scores,
                          std::span<const double> weights = {});

// Whether row r is used for tree t: not in the tree's in-sample marks. Marks that do not cover
// n_rows rows are an internal failure.
class InSampleMarks {
 public:
  InSampleMarks(const QuorvelModel& model, std::size_t n_rows);
  bool marked(std::size_t t, std::size_t r) const {
    return t < marks_.size() && ((marks_[t][r / 64] >> (r % 64)) & 1u) != 0;
  }

 private:
  const std::vector<std::vector<std::uint64_t>>& marks_;
};

}  // namespace quorvel
