#pragma once
// What happens to a grown tree before it joins the ensemble: leaf re-estimation steps, the
// member, decay and step-factor scalings, the step cap, the tree weight, then shrinkage and caps.
// The chain is an ordered list of steps built once per fit; each step is its own file and a row
// of the table in leaf_chain.cpp, and leaves the tree unchanged while its options are off.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tree/binning/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/growers/leaf_rows.h"
#include "tree/walks/leaf_sums.h"

namespace quorvel {

struct QuorvelModel;

// The options the steps read, fixed for the whole fit.
struct LeafChainOptions {
  double lr_decay = 1.0;
  double max_delta_step = 0.0;
  double l1_reg = 0.0;
  double count_prior = 0.0;     // > 0 shrinks leaves by their row count
  bool true_gradient_refit = false;  // trees may be grown on vectors other than the round's own
  // A class tree of "multiclass": its 1/M member scale comes after the step cap, so a capped
  // leaf of a round of M trees ends at most at max_delta_step / M.
  bool class_tree = false;
  std::uint64_t n_rounds = 0;
  std::size_t n_rows = 0;
};

// The leaf sums of one tree over its fit rows, taken on first use and shared by every step and
// by the prediction update that follows the chain.
class TreeLeafSums {
 public:
  TreeLeafSums(const DecisionTree& tree, const BinnedData& data, std::span<const std::uint32_t> rows,
               std::span<const double> grad, std::span<const double> hess, std::span<const std::uint32_t> leaf_ids,
               LeafRowGroups groups)
      : tree_(tree), data_(data), rows_(rows), grad_(grad), hess_(hess), leaf_ids_(leaf_ids), groups_(groups) {}

  const LeafSums& get() {
    if (!sums_) sums_ = leaf_sums(tree_, data_, rows_, grad_, hess_, leaf_ids_, groups_);
    return *sums_;
  }
  std::span<const std::uint32_t> rows() const { return rows_; }
  // A step that changes the gradients or the rows' leaves makes the next reader sum again.
  void invalidate() { sums_.reset(); }

 private:
  const DecisionTree& tree_;
  const BinnedData& data_;
  std::span<const std::uint32_t> rows_;
  std::span<const double> grad_, hess_;
  std::span<const std::uint32_t> leaf_ids_;
  LeafRowGroups groups_;
  std::optional<LeafSums> sums_;
};

// One tree passing the chain: its inputs and, in `weight`, the tree weight the chain fixes.
struct LeafChainTree {
  DecisionTree& tree;
  TreeLeafSums& fit_sums;       // over the fit rows, with the round's gradient and hessian
  bool grown_on_other_vectors = false;  // split vectors differed from the round's gradients
  double lambda = 0.0;          // the round lambda
  std::size_t members = 1;      // trees of the round (M)
  std::size_t round = 0;        // r
  double step_factor = 1.0;     // as it stood at the start of the round
  std::size_t dart_dropped = 0;       // trees dropped this round
  double dart_dropped_weight = 0.0;   // sum of their weights
  double weight = 1.0;          // out: 1, or W / (1 + k) after k dropped trees of total weight W
};

using LeafStep = void (*)(const LeafChainOptions&, LeafChainTree&);

struct LeafChain {
  LeafChainOptions options;
  std::vector<LeafStep> steps;
};

// The options of a fit from the model record, given the loop's count prior and sizes.
LeafChainOptions leaf_chain_options(const QuorvelModel& model, bool true_gradient_refit, double count_prior,
                                    std::uint64_t n_rounds, std::size_t n_rows);

// The steps whose options can act in this fit, in chain order.
LeafChain build_leaf_chain(const LeafChainOptions& options);

// Runs every step on the tree; returns the tree weight.
double run_leaf_chain(const LeafChain& chain, LeafChainTree& t);

}  // namespace quorvel
