#pragma once
// What a boosting round hands to a tree grower: per-row gradients and hessians, the rows the
// tree is fitted on, the features it may split on, and the grower's numeric settings.
// Growers only read these; a row id at or beyond the gradient arrays is an internal failure.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tree/splits/category_order.h"

namespace quorvel {

// First and second derivatives of the training loss, indexed by row id (for the multiclass
// trainer, the arrays of one class).
struct GradHess {
  std::vector<double> grad;
  std::vector<double> hess;
};

// The u32 row ids one tree is fitted on, in the caller's order. An id may repeat (bootstrap
// sampling); each occurrence counts as one row. Growers copy the list and partition the copy.
struct RowSample {
  std::vector<std::uint32_t> rows;
};

// One byte per feature of the binned matrix (at least n_features bytes); 1 = the feature may
// be split on, any other value excludes it for the whole tree.
struct FeatureMask {
  std::vector<std::uint8_t> allowed;
};

// Options of the categorical-pair challenger (taken from the jit_catpair_* model options).
struct CatPairParams {
  std::uint64_t top_k = 4;
  std::uint64_t min_node_rows = 512;
  std::uint64_t max_node_depth = 2;
  double gain_margin = 1.05;
  std::uint64_t k_buckets = 8;
  bool enabled = false;
};

// Settings of one tree, read by every grower (each reads the ones its expansion uses). Defaults
// are those of a plain tree with every refinement off (what the fit driver's probe trees use), so
// callers set only what they need.
struct GrowParams {
  double lambda_reg = 1.0;        // L2 regulariser of leaf values and gains
  double l1_reg = 0.0;            // L1 threshold of the leaf value and of gains
  double gamma = 0.0;             // split cost, passed to the searches
  std::uint64_t max_depth = 6;    // depth limit; 0 grows a single leaf
  double min_child_weight = 1.0;  // hessian floor (used as max(value, 1e-10))
  double colsample_bylevel = 1.0; // fraction of allowed features offered to each node
  std::uint64_t seed = 0;         // seed of every random choice of the tree
  double random_strength = 0.0;   // gain-jitter amplitude of the searches
  double cat_smooth = 0.0;        // smoothing of category orderings
  CategoryRule cat_rule;          // the floors a category needs in a category-set search, and the charge
  double cat_lookup_smooth = 0.0; // > 0 turns the leaf-lookup test on
  std::vector<std::int8_t> monotone_constraints;  // per feature; shorter lists pad with 0
  double gain_penalty = 0.0;      // variance-term coefficient of gains
  bool extra_trees = false;       // randomized row-based splits instead of histograms
  double lookahead_alpha = 0.0;   // > 0 turns the look-ahead on
  bool leaf_models = false;       // leaf models will be fitted later (read by look-ahead)
  bool sparse_oblique_splits = false;
  bool interval_splits = false;   // allows bin-interval splits at the root
  bool anchor_root = false;       // restricts the root to anchor_feature
  std::uint64_t anchor_feature = 0;
  bool adaptive = false;          // "adaptive" policy: adaptive admission and path memory
  double leaf_var_shrink = 0.0;   // variance shrink power of the admission check
  CatPairParams cat_pair;
  double thermal = 0.0;           // > 0 replaces random_strength by the thermal noise scale
  double thermal_n_exp = 0.5;
  double thermal_depth_gamma = 1.0;
  std::uint64_t max_leaves = 64;  // leaf limit of best-first trees (the fit's effective limit)
  bool trunk1_balanced = false;   // best-first priority favours splits that halve the hessian mass
  bool leaf_experts = false;      // adaptive leaf experts fit the leaves later: best-first and
                                  // arbitrated trees then grow no lookup leaves of their own
  std::uint8_t arbitration_mode = 0;  // arbitrated trees: how fitting and held-out gains combine
  // The self-score column, when the loop keeps one: prediction turns only threshold splits on it
  // into score splits, so no other split kind, lookup table or leaf model may use it.
  std::optional<std::uint64_t> score_feature;
  // With `flat_leaves`, a node the rule of the grown leaves (rests_flat in split_gain.h) takes
  // has value 0: no step. `row_weights` are by row id, in units of their mean (empty: 1 each).
  bool flat_leaves = false;
  std::span<const double> row_weights;
  // The score is a log-mean ("poisson"): a node's value is held by bound_log_mean (split_gain.h).
  bool log_mean = false;
};

// Whether a node of hessian sum `h` over `rows` (ids, a repeated id counted each time) takes no
// step under the flat-leaf rule of `p`.
bool rests_flat(const GrowParams& p, double h, std::span<const std::uint32_t> rows);

// Optional per-tree inputs of the growers.
struct GrowExtras {
  std::optional<std::span<const std::uint32_t>> held_out_rows;  // rows of the held-out check
  std::optional<std::span<const double>> feature_gain_prior;     // per-feature gain weights
  // The fit's anchors of its categorical columns, whose steps the tree reads at its root
  // (anchor_columns) and its node searches weigh thin levels a node holds whole by; null where
  // the fit keeps none.
  LevelAnchors* level_anchors = nullptr;
  // A tree of a round grown side by side: the fit's anchors, read only (their priors read for the
  // round, read_round_priors); the tree's steps are its own, at its root. Null otherwise.
  const LevelAnchors* shared_anchors = nullptr;
};

// The names the depthwise grower's callers know them by.
using DepthwiseParams = GrowParams;
using DepthwiseExtras = GrowExtras;

}  // namespace quorvel
