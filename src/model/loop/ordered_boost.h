#pragma once
// Ordered boosting: per row, the sum of the outputs of the trees that did not see the row. The
// round's gradients are taken at a blend of each row's prediction and that out-of-sample
// estimate, and a monitor of the out-of-sample loss lowers a step factor for later trees when
// the loss stops improving.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tree/binning/binned_data.h"
#include "tree/decision_tree.h"

namespace quorvel {

struct OrderedBoost {
  std::vector<double> sum, sum_sq;      // S and Q: out-of-sample contributions and their squares
  std::vector<std::uint32_t> count;     // trees for which the row was out of sample
  std::vector<double> blended;          // reference predictions of the round's gradients
  bool monitor_on = false;              // at least 100 rows
  double step_factor = 1.0;
  double best = 0.0;                    // best monitored loss (+inf at the start)
  std::uint64_t stall = 0;
  std::vector<std::uint8_t> in_sample;  // scratch: the newest tree's sample as row flags
};

OrderedBoost make_ordered_boost(std::size_t n_rows, double base_score);

// Blended predictions of round r of n_rounds with `n_trees` trees in the model, into ob.blended.
void blend_predictions(OrderedBoost& ob, std::size_t r, std::uint64_t n_rounds, std::size_t n_trees,
                       double base_score, std::span<const double> pred);

// Adds the tree's output times `step` to the statistics of every row outside `sample`.
void add_out_of_sample(OrderedBoost& ob, const DecisionTree& tree, const BinnedData& data,
                       std::span<const std::uint32_t> sample, double step);

// End-of-round monitor; lowers the step factor after three rounds without a 0.1 % gain. The loss
// is the mean over the rows of their sample weights (`weights`; empty: every row weighs 1), so
// that a row of weight 0 and its label play no part.
void monitor_out_of_sample(OrderedBoost& ob, bool logistic, std::span<const double> labels, std::size_t n_trees,
                           double base_score, std::span<const double> weights = {});

}  // namespace quorvel
