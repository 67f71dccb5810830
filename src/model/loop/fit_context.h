#pragma once
// Everything a single-output fit reads from the model's options, parsed once when the fit
// starts (task and grow policy as enums, the objective's parameters, the grouped settings of
// every stage) and then passed by value. Nothing here changes while the fit runs; what changes
// per round lives in RoundSettings.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/leaf_chain/leaf_chain.h"
#include "model/loop/boosting_loop.h"
#include "model/loop/feature_masks.h"
#include "model/loop/multi_tree_settings.h"
#include "model/loop/residual_focus.h"
#include "model/loop/row_roles.h"
#include "model/loop/sampling.h"
#include "model/loop/schedules.h"
#include "model/loop/sibling_correction.h"
#include "model/run/objectives.h"
#include "tree/binning/binned_data.h"
#include "tree/growers/grow_inputs.h"
#include "tree/growers/grow_policy.h"

namespace quorvel {

struct QuorvelModel;

struct GradientModifiers {
  double momentum = 0.0;     // grad_momentum
  double adam_beta2 = 0.0;
  double adam_eps = 1e-8;
  // Second-moment scaling shapes the split vectors only and the leaves stay Newton steps on the
  // round's own gradient: beyond squared error a leaf stepped on the scaled gradient, about its
  // sign once a row's mean square is its own squared gradient, walks toward its majority label
  // every round. Squared error keeps the scaled leaves, whose damped pull of gross labels is what
  // the scaling is for there.
  bool moment_splits_only = false;
  double ortho_alpha = 0.0;
  double clip = 0.0;         // grad_clip
};

struct FitContext {
  Task task = Task::regression;
  GrowPolicy policy = GrowPolicy::depthwise;
  // The option reads exactly "depthwise": only then do trees get the automatic holdout and the
  // arbitrated split (other names the growers do not know grow depth-wise without them).
  bool policy_named_depthwise = true;
  std::size_t n_rows = 0;
  std::uint64_t n_rounds = 0;
  std::size_t n_features = 0;    // the loop's feature count, the score column included
  std::uint64_t per_round = 1;   // trees per round
  MultiTreeSettings multi;       // how the trees of a round of several are grown

  // Score column: the running predictions binned into a column of the training data.
  bool score_on = false;
  std::size_t score_col = 0;
  std::uint64_t score_bins = 0;

  bool plain_update = true;      // training predictions updated by the tree's stored outputs
  bool expert_eligible = false;  // leaf experts may be admitted (calibration rows)
  double count_prior = 0.0;
  bool split_transform = false;  // depthwise trees split on the criterion's vectors
  std::string split_criterion;

  ObjectiveSettings objective;   // as configured; a round may change its schedule values
  BinarySchedule schedule;
  PhaseList phases;
  std::uint64_t max_depth = 6;
  double lambda_reg = 1.0;
  double lambda_schedule = 0.0;
  double learning_rate = 0.3;
  double l1_reg = 0.0;
  double gamma = 0.0;
  double split_pessimism = 0.0;
  GradientModifiers modifiers;
  ResidualFocus focus;
  bool ordered_boost = false;    // out-of-sample blend and monitor (ordered_boost, subsample_rate < 1)
  double base_score = 0.0;
  SiblingCorrection sibling;     // joint re-weighting of a round's trees

  GrowParams grower;        // round lambda, depth, seed and per-tree switches set per tree
  bool depthwise_l1 = true;  // depth-wise trees take grower.l1_reg (class trees: they take none)
  std::vector<double> feature_gain_prior;
  MaskSettings masks;
  double diversity_penalty = 0.0;
  double diversity_decay = 0.0;
  bool cyclic_features = false;
  CyclicSettings cyclic;
  std::uint64_t main_effect_interval = 0;
  std::uint64_t main_effect_depth = 1;
  bool extra_trees = false;

  GradientSampling goss;
  bool goss_on = false;          // gradient-based sampling of single-tree rounds
  GroupSampling groups;
  double subsample_rate = 1.0;
  bool use_bootstrap = false;
  double bagging_temperature = 0.0;
  RowRoleSettings roles;         // round, member and holdout fraction set per tree
  bool honest = false;
  bool honest_arbitration = false;
  bool keep_in_sample = false;   // honest out-of-bag trees record their sample for refinement
  double split_audit_fraction = 0.0;
  std::uint8_t complement_debias_mode = 0;
  // Depthwise trees of large samples may hold rows out to re-check their splits; class trees
  // of "multiclass" never do.
  bool held_out_split_checks = true;

  LeafChain leaf_chain;
  std::uint64_t leaf_correction = 0;
  const InterruptPoll* interrupt = nullptr;  // asked before every leaf-correction pass
  double leaf_var_shrink = 0.0;  // corrected leaves shrunk by the gradients' signal-to-noise
  std::uint64_t refine_every = 0;
  double refine_alpha = 1.0;

  bool eval_auc = false;         // the evaluation metric is 1 - AUC
  std::size_t n_classes = 0;     // "multiclass": K, the class scores per evaluation row
  std::uint64_t early_stopping_rounds = 0;
  std::uint64_t verbose = 0;
  bool keep_all_trees = false;
};

// The context of a fit on `data`. `score_col` is the index of the score column when the loop
// added one (n_features then counts it).
FitContext make_fit_context(const QuorvelModel& model, const BinnedData& data, std::size_t n_rows,
                            std::uint64_t n_rounds, std::size_t n_features, std::optional<std::size_t> score_col);

// Whether leaf experts may be admitted: the options allow it and a feature is not categorical.
bool expert_admission_eligible(const QuorvelModel& model, const std::vector<bool>& is_categorical,
                               std::size_t n_features);

// Trees one round grows: the rule `fit` also uses to size its worker pool.
std::uint64_t trees_per_round(const QuorvelModel& model, std::uint64_t n_features);

}  // namespace quorvel
