#pragma once
// The split search of a multi-output node: every candidate feature scored by the joint Newton
// gain of the K class outputs (the diagonal mode: independent class hessians; the block mode of
// multiclass_coupled_leaves: the full softmax hessian, multi_output_block.h), thresholds for
// numeric features, subsets and ordered prefixes of categories for categorical ones, the best
// feature capped by an honest re-check on two hashed halves of the node's rows.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tree/growers/grow_inputs.h"
#include "tree/splits/multi_output_block.h"
#include "tree/splits/split_candidate.h"

namespace quorvel {

struct BinnedData;

// Histogram buffers of one feature evaluation, reused from feature to feature. The block mode's
// K x K buffers are sized only by a search that runs in that mode (multi_output_block.h).
struct MultiOutputScratch {
  std::vector<double> grad_hist, hess_hist;        // slice x K, bin b of class k at b * K + k
  std::vector<double> grad_missing, hess_missing;  // K
  std::size_t slice = 0;
  BlockScratch block;

  MultiOutputScratch() = default;
  MultiOutputScratch(std::size_t k, std::size_t max_bins)
      : grad_hist(k * max_bins), hess_hist(k * max_bins), grad_missing(k), hess_missing(k), slice(max_bins) {}
};

// The largest bin count over the features (a categorical feature counts one more than its
// kept levels: the code of the levels not kept); 1 without features.
std::size_t multi_output_max_bins(const BinnedData& data);

// One node search. grad and hess are class-major (class k of row r at k * stride + r). The
// gradient of the node's position i is read at grad_rows[i] (empty: rows[i]); the codes always
// at rows[i]. node_grad and node_hess are the node's K sums over those gradients.
struct MultiOutputNode {
  const BinnedData& data;
  std::span<const double> grad{}, hess{};
  std::size_t k = 1;
  std::size_t stride = 0;
  std::span<const std::uint32_t> rows{};
  std::span<const std::uint32_t> grad_rows{};
  std::span<const std::uint64_t> features{};
  std::span<const double> node_grad{}, node_hess{};
  double lambda = 0.0;
  double gamma = 0.0;
  double min_child_hess = 1e-10;
  double random_strength = 0.0;
  std::uint64_t split_seed = 0;
  double cat_smooth = 0.0;
  double gain_penalty = 0.0;
  std::uint64_t depth = 0;
  // Optional: the node's gradients gathered by position (gather_class_rows); the node search
  // fills them once for all its features.
  std::span<const double> gathered_grad{}, gathered_hess{};
  // Categorical-pair settings; none (or not enabled): no pair search.
  const CatPairParams* cat_pair = nullptr;
  // multiclass_coupled_leaves: score with the full class hessian from the row-major class
  // probabilities (row r's at r * K; read at grad_rows like the gradients) when the block mode
  // applies (block_mode_applies); otherwise the diagonal mode.
  std::span<const double> probs{};
  bool coupled = false;
};

// The best split of one feature (gain -inf when none is admissible); `direction` is the node's.
SplitCandidate find_best_split_for_feature_multi_output(const MultiOutputNode& node, std::uint64_t feature,
                                                        std::span<const double> direction,
                                                        MultiOutputScratch& scratch);

// The best split of the node over its features (sequential with `scratch`, or in parallel with
// one scratch per piece for wide nodes: the same result), its gain capped by the honest check;
// then a categorical-pair split with a strictly greater gain replaces it.
SplitCandidate find_best_split_multi_output(const MultiOutputNode& node, MultiOutputScratch& scratch);

// Honest gain of a fixed split: leaf values fitted on the `fit` positions of the node, the
// second-order loss reduction measured on the `eval` positions. Positions index node.rows (and
// node.grad_rows); fit_* and eval_* are the K sums over them.
double holdout_split_gain_multi_output(const MultiOutputNode& node, std::span<const std::size_t> fit,
                                       std::span<const std::size_t> eval, std::span<const double> fit_grad,
                                       std::span<const double> fit_hess, std::span<const double> eval_grad,
                                       std::span<const double> eval_hess, const SplitCandidate& candidate);

}  // namespace quorvel
