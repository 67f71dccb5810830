#pragma once
// Post-processing of a new tree before it joins the ensemble: the empirical-Bayes scale, the
// sibling blend, the gradient-sign confidence, the Newton-decrement cap, and the admission of
// small linear experts in leaves that the calibration rows show to be worth it.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "tree/binning/binned_data.h"
#include "tree/decision_tree.h"

namespace quorvel {

// The leaf of every listed row (of rows 0..n-1 in the second form), routed in parallel chunks.
std::vector<std::uint32_t> leaves_of_rows(const DecisionTree& tree, const BinnedData& data,
                                          std::span<const std::uint32_t> rows);
std::vector<std::uint32_t> leaves_of_first_rows(const DecisionTree& tree, const BinnedData& data, std::size_t n);

struct LeafEbSettings {
  bool on = false;
  std::uint64_t min_trees = 10;
  double scale = 1.0;
};
// Factor from the spread of every finite node value of `ensemble`: b / (unit + b) with b the
// spread times the scale, 0.1 when b / unit is below 1e-12, 1 with fewer than 4 finite values.
// `unit` is the fit's label noise unit (BinnedData::label_noise_unit), so that the factor is the
// same for labels of any scale.
double leaf_eb_factor(const LeafEbSettings& s, std::span<const DecisionTree> ensemble, double unit);
// Scales the new tree by that factor once the ensemble holds `min_trees` trees.
void apply_leaf_eb(const LeafEbSettings& s, std::span<const DecisionTree> ensemble, DecisionTree& tree,
                   double unit);

// Pulls each pair of sibling leaves toward each other by strength / 2. Two leaves of constant
// outputs blend their values. When either has a lookup or slopes, each leaf's outputs move
// together (its lookup cells and default, else its value) by strength / 2 of the gap between the
// two leaves' mean outputs, mean_outputs[leaf]; its slopes stay. Such a pair is left as it is
// without a finite mean for both leaves.
void smooth_sibling_leaves(double strength, DecisionTree& tree, std::span<const double> mean_outputs = {});

// Each leaf's hessian-weighted mean output over the listed rows that reach it and carry hessian
// (NaN for a leaf without such rows, and for inner nodes). `leaf_ids` as for leaf_sums.
std::vector<double> leaf_mean_outputs(const DecisionTree& tree, const BinnedData& data,
                                      std::span<const std::uint32_t> rows, std::span<const double> hess,
                                      std::span<const std::uint32_t> leaf_ids = {});

// Scales each leaf by (|net sign| / count)^gamma of its rows' gradients over rows 0..n-1;
// leaves without rows keep their value. A tree with score splits is left alone (they route on
// the running score, which binned rows do not carry).
void apply_sign_confidence(double gamma, DecisionTree& tree, const BinnedData& data, std::span<const double> grad,
                           std::size_t n_rows);

// Caps each node's |value| at cap / sqrt(H + lambda), scaling the node's slopes and lookup alike.
void cap_leaf_values(double lambda, double cap, DecisionTree& tree);

struct ExpertSettings {
  bool binary = false;             // the loss of the calibration rows: logistic, else squared
  std::uint64_t max_terms = 2;
  std::uint64_t min_leaf = 64;
  std::uint64_t min_cal = 12;
  double ridge_lambda = 25.0;
  double alpha_max = 1.0;
  double param_penalty = 1e-4;
  double se_multiplier = 0.5;
  double epsilon = 1e-5;
  std::uint64_t shadow_trials = 0;
  double learning_rate = 0.3;
  std::uint64_t seed = 0;
  std::size_t n_features = 0;      // candidate features are those below this count
  // The bound max_delta_step puts on a leaf (infinity: none): an expert's step is shortened until
  // its output at every code lies within it, as the step cap clamps only the node value, the
  // expert's output where every code is 0.
  double max_output = std::numeric_limits<double>::infinity();
};

struct ExpertInputs {
  const BinnedData& data;
  std::span<const double> grad, hess, pred, labels;
  std::span<const std::uint32_t> fit_rows, cal_rows;
  std::span<const double> weights;  // the rows' sample weights (empty: every row weighs 1)
};

// min(alpha_max, max(0, -A / B)) with A = sum g d, B = sum h d^2 + 1e-6; 0 when B <= 1e-12.
double clamped_newton_step(double alpha_max, std::span<const double> g, std::span<const double> h,
                           std::span<const double> d);
// n times the mean of the values with the lowest and highest tenth dropped (the plain sum
// below 20 values). Sorts `x`.
double trimmed_sum(std::vector<double>& x);

// Replaces leaf values by linear experts in up to max_terms numeric features where the
// calibration rows gain clearly from them; the experts are stored as the tree's ramp terms.
// Only rows that carry weight take part: fit rows of positive hessian, calibration rows of
// positive sample weight, whose loss changes weigh by their weight. ridge_lambda counts in rows
// of unit weight: it is scaled by the mean sample weight of the leaf's fit rows.
// Returns the number of leaves admitted.
std::size_t admit_expert_leaves(const ExpertSettings& s, DecisionTree& tree, const ExpertInputs& in);

}  // namespace quorvel
