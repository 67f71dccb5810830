#pragma once
// The stages of a boosting round, as functions of their inputs: round settings, gradients and
// their modifiers, a tree's sample, the grower, the prediction updates and the evaluation. The
// single-output loop runs them in order; a driver with one output per class calls the same
// stages once per class with that class's OutputState.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "model/leaf_chain/leaf_chain.h"
#include "model/loop/early_stopping.h"
#include "model/loop/feature_masks.h"
#include "model/loop/fit_context.h"
#include "model/loop/fold_tracks.h"
#include "model/loop/ncl_features.h"
#include "model/loop/row_roles.h"
#include "model/loop/sampling.h"
#include "model/run/eval_set.h"
#include "platform/random.h"
#include "tree/binning/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/growers/node_toolkit.h"
#include "tree/splits/category_spread.h"

namespace quorvel {

// One output's running state: predictions on the training and evaluation rows, the round's
// gradient and hessian, and the buffers of the gradient modifiers. All row buffers are sized
// once and reused by every round. Under fold ordering `folds` holds one track, the rows'
// own-fold predictions, and fold_grad and fold_hess the loss's derivatives there: the trees
// choose their splits on those, while their leaf values and every prediction update take the
// round's gradient at the training predictions, and every tree moves the track by its leaf
// values re-estimated on the other folds' rows.
struct OutputState {
  std::vector<double> pred, eval_pred, grad, hess;
  std::vector<double> m_grad, m_hess, second_moment;
  // Each row's second-moment factor of the round: the split vectors take it, the leaves do not.
  std::vector<double> moment_factor;
  std::optional<FoldTracks> folds;
  std::vector<double> fold_grad, fold_hess;
  // While the leave-one-out drift is watched (else empty), on the rows the watch reads alone
  // (ascending): what the leave-one-out update held back of the trees' stored values, the model's
  // score less the training score, held_back[j] of row held_rows[j].
  std::vector<double> held_back;
  std::vector<std::uint32_t> held_rows;
  // The fit's anchors of its categorical columns (grow_stage reads each tree's steps, the loop adds
  // each tree's contributions).
  LevelAnchors anchors;
};

// Sizes the buffers of an output whose predictions start at `start` (one value per row).
void init_output_state(const FitContext& ctx, std::vector<double> start, std::vector<double> eval_start,
                       OutputState& out);

// What changes from round to round. Never written into the model record.
struct RoundSettings {
  std::size_t r = 0;
  std::uint64_t depth = 0;
  double lambda = 0.0;
  ObjectiveSettings objective;  // with the round's rank-mix and focus weights
  MaskSettings masks;           // with the round's feature usage average
};

// Settings of round r; `trees` are the trees grown so far (the feature usage average).
RoundSettings round_settings(const FitContext& ctx, std::size_t r, const std::vector<DecisionTree>& trees);
// The objective of round r alone (its rank-mix and focus weights).
ObjectiveSettings round_objective(const FitContext& ctx, std::size_t r);

// The modifiers of the round's gradient and hessian in out.grad and out.hess, in order: sample
// weights, momentum, second-moment scaling and clipping. The second-moment scaling sets
// out.moment_factor; it scales out.grad and out.hess by it only for squared error, and otherwise
// leaves them as they are, the trees' split vectors alone taking it (see
// GradientModifiers::moment_splits_only). A caller with its own loss fills out.grad and out.hess
// first (one class's vectors, for instance).
void apply_gradient_modifiers(const FitContext& ctx, const RoundSettings& round, const std::vector<double>* weights,
                              OutputState& out);

// The round's gradient and hessian at out.pred under the round's objective, then the modifiers.
void round_gradients(const FitContext& ctx, const RoundSettings& round, std::span<const double> labels,
                     const std::vector<double>* weights, OutputState& out);

// Orthogonalisation of a split gradient against the trees of `window` (the previous round's):
// for each tree in order, every row's gradient loses alpha / |window| times its hessian times its
// leaf's gradient-to-hessian ratio (a tree with fewer than 2 nodes is skipped). Returns whether a
// tree of the window acted. The trees choose their splits on the result; their leaf values stay
// Newton steps on the round's own gradient.
bool orthogonalise_gradient(double alpha, const BinnedData& data, std::span<const DecisionTree> window,
                            const std::vector<double>& hess, std::vector<double>& grad);

// Under fold ordering: out.fold_grad and out.fold_hess at the rows' own-fold predictions under
// the round's objective, sample weights applied. The round's other modifiers shape the round's
// gradient only.
void fold_gradients(const RoundSettings& round, std::span<const double> labels, const std::vector<double>* weights,
                    OutputState& out);

// The rows' sample weights as a span: empty (every row weighs 1) for none.
inline std::span<const double> row_weights(const std::vector<double>* weights) {
  return weights ? std::span<const double>(*weights) : std::span<const double>{};
}

// The gradient and hessian at `pred` into g and h, sample weights applied.
void weighted_gradients(const RoundSettings& round, std::span<const double> labels,
                        const std::vector<double>* weights, const std::vector<double>& pred, std::vector<double>& g,
                        std::vector<double>& h);

using SplitVectors = std::optional<std::pair<std::vector<double>, std::vector<double>>>;
// The split criterion's vectors for depthwise trees, when they differ from the gradients and
// hessians; the rows weigh as `weights` says (null: all 1), and "rank" by their hessians.
SplitVectors split_vectors(const FitContext& ctx, std::span<const double> labels, const std::vector<double>& grad,
                           const std::vector<double>& hess, const std::vector<double>* weights);

// The main-effect feature of round r, when one is due and dominates.
std::optional<std::uint64_t> main_effect_feature(const FitContext& ctx, const RoundSettings& round,
                                                 const BinnedData& data, std::span<const double> labels,
                                                 const std::vector<double>* weights, const std::vector<double>& grad,
                                                 const std::vector<double>& hess);

// Where a tree sits in its round.
struct TreeSlot {
  std::size_t member = 0;
  std::size_t members = 1;
  RowGroupSampler* groups = nullptr;        // the round's row samples, when it has several trees
  std::optional<std::uint64_t> main_effect; // the round's main-effect feature
  CyclicChooser* cyclic = nullptr;
  NclFeatureChooser* ncl_features = nullptr;  // a negative-correlation round's anchor and mask
};

// How a tree is grown.
struct TreeVariant {
  GrowPolicy policy = GrowPolicy::depthwise;
  bool named_depthwise = true;  // depthwise by name (see FitContext)
  std::uint64_t depth = 0;
  bool extra_trees = false;
  bool main_effect = false;
  std::uint8_t mode = 0;        // arbitration mode of the held-out rows
};

// Holdout fraction and arbitration mode of a tree's held-out rows.
struct Holdout {
  double fraction = 0.0;
  std::uint8_t mode = 0;
};
// Those of a tree of variant `v` with a sample of n_sample rows.
Holdout tree_holdout(const FitContext& ctx, const TreeVariant& v, const BinnedData& data, std::size_t n_sample);

// A tree's sample: its rows, their roles, its feature mask and root anchor, its variant.
struct TreeSample {
  RowIds rows;
  RowRoles roles;
  FeatureMaskBytes mask;
  std::optional<std::uint64_t> anchor;
  TreeVariant variant;
  bool goss = false;
  bool from_group = false;
  double loo_scale = 1.0;  // factor of the leave-one-out values: the tree's share of its round
  // The tree's leaves are steps refitted after a split criterion or second-moment scaled vectors
  // chose its splits: the training predictions take its stored outputs, as the steps' descent
  // holds only at those.
  bool stored_update = false;
  double member_scale = 1.0;  // the tree's share of its round, which its leaf values carry
  // Every row in order was handed to the grower as its working list rather than copied there:
  // `rows` is empty meanwhile, and the grower's list holds the same rows (in leaf order).
  bool rows_in_grower = false;
  // The fit rows are the sample itself, with no row held out or set aside.
  bool plain_roles() const { return !roles.arbitrated && roles.held_out.empty() && roles.calibration.empty(); }
  // The rows that shape the tree's splits.
  const RowIds& fit_rows() const { return roles.fit_is_sample ? rows : roles.fit; }
};

// Draws the sample of a tree into `out` (its buffers are reused), taking from the generator the
// row sample, the mask, the role shuffle and the bootstrap weights, in that order. Gradient-based
// sampling and bootstrap weights scale g and h (and the twin) in place. Honest out-of-bag trees
// append their sample's bit set to `in_sample`. False when the cyclic choice ends the round
// before this tree.
bool draw_tree_sample(const FitContext& ctx, const RoundSettings& round, const TreeSlot& slot, const BinnedData& data,
                      ChaChaRng& rng, std::vector<double>& g, std::vector<double>& h, TreeSample& out,
                      std::vector<std::vector<std::uint64_t>>& in_sample, TwinVectors twin = {});

// Buffers the tree stage keeps from tree to tree.
struct TreeWorkspace {
  GrowerScratch scratch;
  std::vector<std::uint32_t> leaf_ids;  // leaf of every fitted row of the newest tree
  std::size_t leaf_ids_nodes = 0;       // node count of that tree
};

struct GrownTree {
  DecisionTree tree;
  LeafRowGroups groups;  // the grower's leaves of the sample's rows, when they are exactly those
};

// Grows the tree of `sample` on the split vectors with the grower seed. With `anchors`, a tree of
// a grower of nodes (every policy but "oblivious") reads its categorical columns' anchored steps at
// its root (anchor_columns); the caller adds the tree's contributions (add_column_contributions)
// once its leaf values are final. A tree of a round grown side by side only reads the fit's
// anchors (`shared_anchors`) and takes steps of its own.
GrownTree grow_stage(const FitContext& ctx, const RoundSettings& round, const BinnedData& data,
                     const TreeSample& sample, std::span<const double> split_g, std::span<const double> split_h,
                     std::uint64_t seed, TreeWorkspace& ws, LevelAnchors* anchors = nullptr,
                     const LevelAnchors* shared_anchors = nullptr);

// Adds the tree (after its leaf chain) to the training predictions, corrects its leaves when
// asked, turns its score-column splits into score splits and adds it to the evaluation
// predictions; under fold ordering it moves the fold track too, whichever rule updated the
// training predictions. `sample_sums`, when given, are the leaf sums over the tree's whole sample.
// `next_gradients`, when given, is the next round's row kernel, for a caller that changes
// neither the predictions nor the gradients' inputs before that round: the update may then fill
// out.grad and out.hess with the next round's raw gradients (no modifiers) in the same pass, and
// returns true when it did.
bool update_predictions_stage(const FitContext& ctx, const RoundSettings& round, BinnedData& data, DecisionTree& tree,
                              double step, const TreeSample& sample, const TreeWorkspace& ws,
                              TreeLeafSums* sample_sums, std::span<const double> labels,
                              const std::vector<double>* weights, const EvalSet* eval, OutputState& out,
                              const RowGradients* next_gradients = nullptr);

// Every refine_every rounds: each tree in turn takes a damped Newton step of its leaves
// (step_leaves_l1, with the round's lambda; a leaf below min_child_weight's hessian takes none) on
// the gradients of the task's own loss at the predictions that hold it: "rank" over every pair of
// rows of different class (rank_pair_gradients), "binary" without the focal factor and the rank
// mix. On "binary", "rank" and "poisson" the step is damped_newton_step at rate 1 on the hessians
// floored at the grown curvature (floor_grown_curvature); "regression" takes the Newton step. No
// leaf's contribution (step x value) then goes past `bound`, the largest any leaf of the trees as
// grown holds (largest_grown_contribution). Each tree stands in the predictions at
// learning_rate x its weight in `tree_weights` (1 without an entry).
void periodic_refinement(const FitContext& ctx, const RoundSettings& round, const BinnedData& data,
                         std::span<const double> labels, const std::vector<double>* weights,
                         std::vector<DecisionTree>& trees, std::span<const double> tree_weights, OutputState& out,
                         double bound = std::numeric_limits<double>::infinity());

// The largest |learning_rate x tree weight x leaf value| over the leaves of trees[first...], or
// `bound` when that is larger: called on the trees added since the last refinement, before it
// changes them, it keeps the largest contribution of any tree as grown.
double largest_grown_contribution(std::span<const DecisionTree> trees, std::span<const double> tree_weights,
                                  double learning_rate, std::size_t first, double bound);

// After a refinement: the evaluation predictions rebuilt from their start values and the trees
// as they now are, each tree adding learning_rate x its weight (1 without an entry) x its output,
// as prediction does; until then they hold the outputs the trees had when they were added. (The
// training predictions need no rebuild: the refinement moves them with each tree's change.)
void rebuild_eval_predictions(const FitContext& ctx, const EvalSet& eval, std::span<const DecisionTree> trees,
                              std::span<const double> tree_weights, const std::vector<double>& eval_start,
                              OutputState& out);

// The best round's trees as they stood before a refinement changed them, so that the truncation
// to the best round keeps the model whose loss was reported as the best.
class BestRoundTrees {
 public:
  // Off when the run cannot truncate (no evaluation set, no early stopping, all trees kept).
  explicit BestRoundTrees(bool on = false) : on_(on) {}
  // Before a refinement: copies the best round's trees unless a copy is kept already.
  void keep_before_refit(const EarlyStopState& stop, const std::vector<DecisionTree>& trees);
  // After a round that lowered the best loss: the best trees are the current ones.
  void forget() { trees_.clear(); }
  // After the truncation to the best tree count: the kept copies replace the refined trees.
  void restore(std::vector<DecisionTree>& trees);

 private:
  bool on_ = false;
  std::vector<DecisionTree> trees_;
};

// The round's evaluation loss, appended to `val_losses`, with the progress lines; true when
// early stopping ends training after this round. For "multiclass" `eval_pred` holds the K class
// scores of every evaluation row (row-major) and the loss is the class log-loss.
bool evaluate_round(const FitContext& ctx, const EvalSet& eval, const std::vector<double>& eval_pred, std::size_t r,
                    std::size_t n_trees, EarlyStopState& stop, std::vector<double>& val_losses);

}  // namespace quorvel
