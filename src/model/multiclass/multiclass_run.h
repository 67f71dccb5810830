#pragma once
// The working state of one "multiclass" training run, shared by the paths of a round: the class
// scores, the round's probabilities, the class in progress and the settings read once from the
// model. train_multiclass owns it; nothing of it outlives the call but what it writes into the
// model record.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "model/loop/boosting_loop.h"
#include "model/loop/fit_context.h"
#include "model/loop/fold_tracks.h"
#include "model/loop/loo_drift.h"
#include "model/loop/stages.h"
#include "model/multiclass/ordered_buckets.h"
#include "model/run/eval_set.h"
#include "model/run/fit_inputs.h"
#include "platform/numeric.h"
#include "platform/random.h"
#include "tree/binning/binned_data.h"

namespace quorvel {

struct QuorvelModel;

struct MulticlassRun {
  MulticlassRun(QuorvelModel& m, BinnedData& d, std::span<const double> y, const EvalSet* e, std::uint64_t seed)
      : model(m), data(d), labels(y), eval(e), rng(seed) {}

  QuorvelModel& model;
  BinnedData& data;
  std::span<const double> labels;
  const EvalSet* eval;
  std::size_t n_rows = 0, n_features = 0, k = 1;
  std::uint64_t n_rounds = 0;
  std::size_t members = 1;        // trees per class per round
  double tree_scale = 1.0;        // 1 / members for rounds of several trees
  double count_shrink = 0.0;
  double temperature = 1.0;       // of the training probabilities
  double label_smooth = 0.0;
  std::vector<double> class_weights;   // K entries, or empty: every row weighs 1
  std::vector<std::uint32_t> row_class;  // class index of every training row
  // Every row's class weight in units of their mean (empty without class weights): the weight
  // the class trees' flat-leaf rule counts.
  std::vector<double> row_units;
  FitContext ctx;
  RoundSettings round;
  ChaChaRng rng;
  std::vector<std::vector<double>> scores;       // class-major training scores
  std::vector<std::vector<double>> eval_scores;  // class-major evaluation scores
  std::vector<std::vector<double>> prob;         // class-major probabilities of the round
  // Class-major, while the leave-one-out drift is watched (else empty): what the leave-one-out
  // update held back of each class's stored values on the rows the watch reads, out.held_rows
  // (OutputState::held_back, swapped in with the class's scores).
  std::vector<std::vector<double>> held_back;
  LooDriftWatch loo_drift;
  // Under fold ordering: the round's class-major probabilities at the fold tracks, whose class
  // gradients (out.fold_grad, out.fold_hess) the class trees choose their splits on.
  std::vector<std::vector<double>> fold_prob;
  // Under negative correlation, from a class's second member on: the gradient the member chooses
  // its splits on (the class gradient shifted by the earlier members' outputs); the leaf values
  // still come from out.grad.
  std::vector<double> ncl_grad;
  // Multi-output rounds: every class's gradient and hessian, class k of row r at k * n_rows + r.
  std::vector<double> class_grad, class_hess;
  // The tree in progress: its output's score columns swapped in, its gradient and hessian.
  OutputState out;
  TreeSample sample;
  TreeWorkspace ws;
  std::optional<FoldTracks> folds;
  std::optional<OrderedBuckets> buckets;  // ordered multi-output boosting
  // The start scores, class-major, kept only for the passes after training that rebuild the scores.
  std::vector<std::vector<double>> start;
  const InterruptPoll* interrupt = nullptr;  // asked before every tree
  // Each class's anchors of its categorical columns (OutputState::anchors), swapped in with its scores.
  std::vector<LevelAnchors> anchors;

  // Stored tree t belongs to this class.
  std::size_t class_of_tree(std::size_t t) const;
};

// Swaps class c's training (and evaluation) scores, and what the leave-one-out update held back
// of them, with the tree in progress's: in before its trees, out after them.
inline void swap_class_scores(MulticlassRun& run, std::size_t c) {
  std::swap(run.out.pred, run.scores[c]);
  if (run.anchors.size() < run.k) run.anchors.resize(run.k);
  std::swap(run.out.anchors, run.anchors[c]);
  if (run.eval) std::swap(run.out.eval_pred, run.eval_scores[c]);
  if (c < run.held_back.size()) std::swap(run.out.held_back, run.held_back[c]);
}

// Target and weight of class c for a row of class y: label smoothing and class weights applied.
inline double class_target(const MulticlassRun& run, std::size_t y, std::size_t c) noexcept {
  const double onehot = y == c ? 1.0 : 0.0;
  const double ls = run.label_smooth;
  return ls > 0.0 ? ls / static_cast<double>(run.k) + (1.0 - ls) * onehot : onehot;
}
inline double class_weight(const MulticlassRun& run, std::size_t y) noexcept {
  return y < run.class_weights.size() ? run.class_weights[y] : 1.0;
}

// The class gradient rule: g = w (p - t), h = max(w p (1 - p), 1e-16) (NaN gives the floor),
// for every row, from the probabilities of class c (`prob`, or run.prob).
void fill_class_gradient(const MulticlassRun& run, const std::vector<std::vector<double>>& prob, std::size_t c,
                         std::vector<double>& g, std::vector<double>& h);
void fill_class_gradient(const MulticlassRun& run, std::size_t c, std::vector<double>& g, std::vector<double>& h);

// Softmax of every row's class scores (class-major) at temperature t into `prob` (or run.prob);
// |t - 1| < 1e-9 is the plain softmax.
void class_probabilities(const MulticlassRun& run, const std::vector<std::vector<double>>& scores, double t,
                         std::vector<std::vector<double>>& prob);
void class_probabilities(MulticlassRun& run, const std::vector<std::vector<double>>& scores, double t);

// One tree of a class path: its sample drawn, grown on out.grad / out.hess (on out.fold_grad /
// out.fold_hess under fold ordering, the leaves then re-estimated on out.grad / out.hess),
// passed through the class-tree leaf chain and added to out.pred (leave-one-out on its rows) and
// out.eval_pred.
// `main_effect` and `groups` as for TreeSlot. With `anchored`, a class's tree reads and advances the
// class's anchors (out.anchors, swapped in with its scores). Returns the tree (not yet stored).
DecisionTree grow_class_tree(MulticlassRun& run, std::size_t member, RowGroupSampler* groups,
                             std::optional<std::uint64_t> main_effect, bool anchored);

// Appends a tree with weight 1.0.
void store_class_tree(MulticlassRun& run, DecisionTree tree);

// The per-class round: for each class, members trees on its gradient column.
void per_class_round(MulticlassRun& run);

// The multi-output round: member trees grown on every class's gradients at once, each stored as
// K class trees with their own leaves.
void multi_output_round(MulticlassRun& run);

// The ordered multi-output round: per bucket and member, a multi-output tree grown on the other
// buckets' rows, each stored as K class trees; the bucket scores follow the stored trees.
void ordered_multi_output_round(MulticlassRun& run);

// The confused-pair round: one tree on the pairwise gradient of the two most confused classes,
// stored as K trees (the pair's tree, its negation, zero-output copies).
void confused_pair_round(MulticlassRun& run);

// The loss the class trees train on, summed over the training rows: the cross-entropy of the
// softmax at the run's temperature against the class targets (label smoothing), each row weighed
// by its class weight; +inf when it overflows or is NaN.
double trained_class_loss(const MulticlassRun& run, const std::vector<std::vector<double>>& scores);

// The class scores prediction gives the training rows (class-major) and their trained_class_loss.
struct RoundBoundState {
  std::vector<std::vector<double>> held;
  double loss = 0.0;
  // The loss the model would have had with the last round's trees kept in full, and whether the
  // bound kept nothing of them: what the leave-one-out drift watch reads, since the bound never
  // lets `loss` rise.
  double full_step_loss = std::numeric_limits<double>::quiet_NaN();
  bool refused = false;
};

// After a round whose trees are those from `first_tree` on: when they raise the trained loss of
// the model's scores (state.held), the round's tree weights are halved until they do not (at most
// 30 times, then 0) and the training and evaluation scores' moves since `before` and `eval_before`
// shrink with them. state then holds the model's scores and loss after the round.
void bound_round_step(MulticlassRun& run, std::size_t first_tree, const std::vector<std::vector<double>>& before,
                      const std::vector<std::vector<double>>& eval_before, RoundBoundState& state);

// Whether the environment variable is set to a valid UTF-8 value (the empty value included).
bool env_present(const char* name);

// Whether the round runs the confused-pair path.
bool pair_round_applies(const MulticlassRun& run);

}  // namespace quorvel
