#pragma once
// Leaf models: the best extra model that can replace a leaf's constant (a lookup table, a ramp in
// the bin codes of one or two numeric features, or a ramp with a product term), scored by its
// Newton gain, and the refit that fits one for every leaf of a tree.
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "tree/cat_lookup.h"
#include "tree/decision_tree.h"
#include "tree/growers/leaf_lookup_search.h"

namespace quorvel {

struct BinnedData;

enum class LeafModelKind : std::uint8_t { none, lookup, ramp, ramp_pair };

struct LeafModelFit {
  LeafModelKind kind = LeafModelKind::none;
  CatLookup lookup;                       // lookup
  std::uint64_t feature_a = 0;            // ramps
  std::uint64_t feature_b = 0xFFFFFFFFFFFFFFFFull;  // none: a one-feature ramp
  double slope_a = 0.0;                   // per bin code of feature_a
  double slope_b = 0.0;
  std::uint64_t n_ramp_features = 0;
  double pair_slope = 0.0;                // ramp_pair: per product of the two codes
  double value = 0.0;                     // the leaf's new constant (ramps)
  double gain = 0.0;
};

// The best model of one leaf (kind none when no candidate has a positive gain).
LeafModelFit fit_best_leaf_model(const LeafRowsInput& in);

// Settings of the leaf-model refit of a whole tree.
struct LeafModelSettings {
  double lambda_reg = 1.0;
  double gamma = 0.0;
  double min_child_weight = 1.0;
  double cat_lookup_smooth = 0.0;
  bool adaptive_cat_lookup_smooth = false;
  std::optional<CatTupleParams> tuple;
  std::optional<std::uint64_t> skip_feature;  // the running-score column, when there is one
  // Every loss but squared error: its Newton steps hold only near the current scores, and a ramp
  // fitted to them reaches codes whose rows hardly weigh in its curvature. Each leaf model is
  // then damped toward its leaf's constant until its output at every code, and every lookup
  // cell, lies within the largest step a leaf of the tree would take were all its rows to pull
  // one way, sum |g| / (H + lambda_reg) over its rows (at least the largest |value| of the
  // tree's leaves). Off (squared error), each is damped until it lies within the farthest any
  // row's own optimum lies, max |g| / h over the rows of positive hessian (at least the largest
  // |value| of the tree's leaves): its Newton steps are exact only at the codes of its fit rows.
  bool within_one_way_steps = false;
  // The score is a log-mean ("poisson"): a one-way step is held as a leaf's value is, at most
  // log(1 + sum |g| / H), the optimum of rows that all pull up (bound_log_mean in split_gain.h).
  bool log_mean = false;
  // The bound max_delta_step puts on a leaf (infinity: none). Each leaf model is damped toward its
  // leaf's constant, held to the bound, until its output at every code, and every lookup cell,
  // lies within it: the step cap after the refit clamps node values alone, and a ramp's node
  // value is only its output at code 0.
  double max_output = std::numeric_limits<double>::infinity();
  // Per node, a fixed lookup key for the leaf (none: the search picks its own).
  std::span<const std::optional<CatTupleSpec>> table_keys = {};
};

// Sizes the tree's leaf-term arrays for two ramp slots per node and refits every leaf reached by
// more than one of `rows`: its old table and terms are dropped and its best model stored, damped
// as said at within_one_way_steps and max_output. Only rows of positive hessian count toward
// the rows a ramp needs.
void fit_leaf_models(DecisionTree& tree, const BinnedData& binned, std::span<const double> grad,
                     std::span<const double> hess, std::span<const std::uint32_t> rows,
                     const LeafModelSettings& settings);

}  // namespace quorvel
