#pragma once
// What happens to a grown tree before it joins the ensemble: leaf re-estimation steps, the
// member, decay and step-factor scalings, the step cap, the tree weight, then shrinkage and caps.
// The chain is an ordered list of steps built once per fit; each step is its own file and a row
// of the table in leaf_chain.cpp, and leaves the tree unchanged while its options are off.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "model/leaf_chain/leaf_post.h"
#include "model/leaf_chain/robust_refit.h"
#include "model/run/eval_set.h"
#include "model/run/objectives.h"
#include "tree/binning/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/growers/leaf_models.h"
#include "tree/growers/leaf_rows.h"
#include "tree/walks/leaf_sums.h"
#include "tree/walks/optimum_hold.h"

namespace quorvel {

struct QuorvelModel;

// The options the steps read, fixed for the whole fit.
struct LeafChainOptions {
  double lr_decay = 1.0;
  double max_delta_step = 0.0;
  double l1_reg = 0.0;
  double count_prior = 0.0;     // > 0 shrinks leaves by their row count
  bool true_gradient_refit = false;  // trees may be grown on vectors other than the round's own
  // How fast the task's curvature changes with the score (third derivative over second): the
  // rate of the damped steps that refit a tree grown on a split criterion's vectors.
  double curvature_rate = 0.0;
  bool stein_leaves = false;
  bool stein_levels = false;         // Stein shrinkage by depth bands
  bool stein_clamp_noise = false;    // every task but regression
  std::span<const std::int8_t> monotone;  // the fit's monotone constraints by feature
  bool honest = false;               // leaves re-estimated on the held-out rows
  bool honest_regradient = false;    // honest trees drop their bootstrap weights before the refit
  RobustLeafOptions robust;          // lambda is the round's; beta is honest_tau for honest trees
  // > 0: the lookup cells are re-estimated with the leaves they sit in (honest trees, and trees
  // grown on vectors other than the round's own).
  double lookup_refit_smooth = 0.0;
  double oblivious_lookup_smooth = 0.0;  // > 0: symmetric trees' leaves take lookup tables
  double gamma = 0.0;
  double min_child_weight = 1.0;
  double hierarchical_shrinkage = 0.0;
  // Trees fitted on a row sample, and honest trees, keep each leaf within the Newton step of all
  // the rows it reaches (every task but "regression", whose hessian does not move with the score).
  bool sample_bound = false;
  bool sample_with_replacement = false;  // a sample of every row may still repeat and miss rows
  // A class tree of "multiclass": its 1/M member scale comes after the step cap, so a capped
  // leaf of a round of M trees ends at most at max_delta_step / M; its leaves are re-estimated
  // only when it is honest, and shrunk by count before the hierarchical shrink.
  bool class_tree = false;
  std::uint64_t n_rounds = 0;
  std::size_t n_rows = 0;
  double lambda_reg = 1.0;      // the cap reads the option, not the round's lambda
  bool experts = false;         // leaf experts may be admitted on calibration rows
  ExpertSettings expert;
  LeafEbSettings leaf_eb;
  double sibling_smooth = 0.0;
  double sign_confidence_gamma = 0.0;  // 0 unless the task is "binary"
  double newton_decrement_cap = 0.0;
  // adaptive_leaf_experts with cat_lookup_smooth > 0: a new tree keeps its lookups only when
  // they lower the evaluation loss by a margin.
  bool lookup_gate = false;
  Task task = Task::regression;
  bool eval_auc = false;
  double learning_rate = 0.1;
  // adaptive_leaf_experts: every leaf's best leaf model (its lambda is the round's).
  std::optional<LeafModelSettings> leaf_models;
  // The rows' weights by row id in units of their mean (empty: 1 each), as the grown leaves'
  // flat rule counts them; set by the loop that runs the chain.
  std::span<const double> row_weights;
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
  const BinnedData& data() const { return data_; }
  std::span<const double> grad() const { return grad_; }
  std::span<const double> hess() const { return hess_; }
  std::span<const std::uint32_t> leaf_ids() const { return leaf_ids_; }
  LeafRowGroups groups() const { return groups_; }
  // A step that changes the gradients or the rows' leaves makes the next reader sum again.
  void invalidate() { sums_.reset(); }
  // A step that rewrites leaves together with their sums edits them in place.
  LeafSums& edit() {
    get();
    return *sums_;
  }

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
  bool grown_on_other_vectors = false;  // split vectors or split rows differed from the round's
  bool other_split_vectors = false;     // of those, the split vectors differed (not the rows alone)
  bool criterion_vectors = false;       // of those, a split criterion's transform of the gradients
  // The rows the true-gradient refit sums over when they are not the fit rows (an arbitrated
  // tree's whole sample, held-out rows included).
  TreeLeafSums* refit_sums = nullptr;
  double lambda = 0.0;          // the round lambda
  std::size_t members = 1;      // trees of the round (M)
  std::size_t round = 0;        // r
  double step_factor = 1.0;     // as it stood at the start of the round
  double dart_weight = 1.0;     // the round's new-tree weight under DART (DartRounds), else 1
  double weight = 1.0;          // out: dart_weight
  // The steps that look beyond the tree's own leaves: the ensemble before it, the training
  // data, the round's vectors over every training row, and the calibration rows.
  std::span<const DecisionTree> ensemble{};
  const BinnedData* data = nullptr;
  std::span<const double> grad{}, hess{}, pred{}, labels{};
  // The round's gradient and hessian before the sample weighed its rows in place (gradient-based
  // sampling, bootstrap weights), when they may differ from grad and hess: the sample bound's
  // Newton step reads these.
  std::span<const double> unweighted_grad{}, unweighted_hess{};
  std::span<const double> start{};  // the training rows' start scores (robust "poisson" leaves)
  std::span<const double> weights{};  // the training rows' sample weights (empty: every row weighs 1)
  std::span<const std::uint32_t> calibration{};
  // The evaluation rows and their scores before this tree, when an evaluation set is given.
  const EvalSet* eval = nullptr;
  std::span<const double> eval_pred{};
  std::span<const std::uint32_t> held_out = {};  // an honest tree's leaves are re-estimated on these
  // The task's own loss at a training row's score moved by a shift ("binary"): the tree's leaves
  // are held at their rows' optimum along it. Empty: nothing is held.
  RowTermsAt row_terms{};
  // Out: a unit was held, or a leaf shrunk. Its value is then no Newton step of its rows, and a
  // row's leave-one-out Newton value would move the training score past where the model puts it:
  // the rows take the stored values.
  bool held = false;
  // Recomputes the round's gradient and hessian in place (the buffers fit_sums reads) at the
  // current predictions, sample weights applied; set for honest trees with bootstrap weights.
  std::function<void()> regradient = {};
};

// The label noise unit of the tree's fit (BinnedData::label_noise_unit), 1 without its data: the
// steps whose constants are stated for labels of unit variance take it.
inline double chain_noise_unit(const LeafChainTree& t) { return t.data ? t.data->label_noise_unit : 1.0; }

using LeafStep = void (*)(const LeafChainOptions&, LeafChainTree&);

struct LeafChain {
  LeafChainOptions options;
  std::vector<LeafStep> steps;
};

// The row terms of "binary"'s log-loss (its class weights in, not the focus weights, which shape
// the steps alone) at a row's score `pred` moved by a shift, times the row's sample weight (null:
// 1 each), for the optimum hold; empty for any other task and under the rank mix, whose pair
// terms do not follow a row's own score alone.
RowTermsAt binary_row_terms(const ObjectiveSettings& s, std::span<const double> y, std::span<const double> pred,
                            const std::vector<double>* weights);

// The curvature rate of the task's loss in the score (see LeafChainOptions::curvature_rate).
double loss_curvature_rate(const QuorvelModel& model);

// The options of a fit from the model record, given the loop's count prior and sizes.
LeafChainOptions leaf_chain_options(const QuorvelModel& model, bool true_gradient_refit, double count_prior,
                                    std::uint64_t n_rounds, std::size_t n_rows);

// The steps whose options can act in this fit, in chain order.
LeafChain build_leaf_chain(const LeafChainOptions& options);

// Runs every step on the tree; returns the tree weight.
double run_leaf_chain(const LeafChain& chain, LeafChainTree& t);

}  // namespace quorvel
