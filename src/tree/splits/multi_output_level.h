#pragma once
// The level split search of symmetric multi-output trees: one split for every node of a level,
// each candidate scored on every node with the K-output Newton gain and the node gains summed.
// Numeric features are scanned over their thresholds, categorical ones over prefixes of several
// orderings of the level's categories. Only the level's nodes that hold rows take part: an empty
// node costs no histogram and no pass.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tree/splits/multi_output_block.h"
#include "tree/splits/oblivious_level.h"

namespace quorvel {

struct BinnedData;

// Positions [start, end) of the level's row list.
struct LevelNodeRows {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// Buffers of one tree's level searches, reused from level to level and from the real search to
// the signal gate's; their contents mean nothing between calls.
struct MultiOutputLevelScratch {
  std::vector<double> gathered_grad, gathered_hess;  // position-major: position i's K values at i K
  std::vector<double> gathered_prob;                 // full-hessian mode: likewise, the probabilities
  std::vector<std::vector<double>> pieces;           // one histogram buffer per piece of features
  // The histograms a search kept for the next level's subtraction: per candidate (in candidate
  // order) every node's block, over `kept_nodes` nodes; none when kept_nodes is 0.
  std::vector<std::vector<double>> kept, next;
  std::vector<std::uint64_t> kept_features;
  std::size_t kept_nodes = 0;
};

// One level as the grower hands it over. `nodes` are the level's nodes that hold rows, in level
// order; node i's K sums are node_grad[i K ..], node_hess[i K ..] and its Newton score
// parent_score[i]. grad (passed beside) and hess are class-major with stride binned.n_rows.
struct LevelSearchContext {
  const BinnedData& binned;
  std::size_t k = 1;
  std::span<const std::uint64_t> features{};  // candidates, ascending
  std::span<const std::uint32_t> rows{};    // the level's row list
  std::span<const LevelNodeRows> nodes{};
  std::span<const double> hess{};
  std::span<const double> node_grad{}, node_hess{}, parent_score{};
  std::span<const double> level_grad{}, level_hess{};  // G_T, H_T: the sums over every node, K each
  std::span<const double> direction{};  // the level's unit Newton direction, K
  double lambda = 1.0;
  double gamma = 0.0;
  double min_child_hess = 1e-10;  // already raised to at least 1e-10
  double gain_penalty = 0.0;
  bool random_splits = false;     // numeric features: one hashed threshold instead of all
  // Full-hessian mode (see block_mode_applies): a child's score is the Newton decrement of its
  // full class hessian diag(P) + lambda I - PP instead of the diagonal sum, its probability sums P
  // and PP coming from `probs` (row-major n_rows x K, read at the gradient rows, so that the
  // signal gate's shuffle moves them with the gradients). Node i's P_i is node_prob[i K ..] and its
  // PP_i node_pp[i K K ..] (lower triangle read); parent_score then holds their decrements.
  bool full_hessian = false;
  std::span<const double> probs{}, node_prob{}, node_pp{};
  // Doubles of K x K per-code products one node keeps per feature; past it each code's products
  // are summed from its rows when a scan reaches the code (the same bits either way).
  std::size_t product_budget = kBlockBinBudget;
  std::uint64_t seed = 0;
  std::uint64_t depth = 0;
  bool parallel = false;          // features side by side; the same result either way
  // Bytes of node histograms one piece of features holds at a time: a level of more nodes is
  // built and scored in batches of consecutive nodes (the same sums, in the same order).
  std::uint64_t batch_bytes = std::uint64_t{4} << 20;
  MultiOutputLevelScratch* scratch = nullptr;  // null: the search allocates its own
  // Optional, to derive histograms by subtraction: per node, the index of its parent among the
  // previous level's nodes, whose histograms the scratch kept (the children of a parent are
  // adjacent). The smaller child of a pair is built and its sibling is the parent minus it; a
  // child without a sibling takes its parent's. Used when the kept histograms and the level's
  // fit `keep_bytes` together; the sums then differ from built ones in the last bits only.
  std::span<const std::uint32_t> parent_of{};
  // Keep this level's histograms in the scratch for the next level (when they fit keep_bytes).
  bool keep_histograms = false;
  std::uint64_t keep_bytes = std::uint64_t{128} << 20;
};

// The best split of one feature; score -inf when the feature has fewer than 2 codes or, when
// categorical, fewer than 2 categories present at the level.
LevelSplit find_best_level_split_for_feature_multi_output(const LevelSearchContext& level, std::uint64_t feature,
                                                          std::span<const double> grad,
                                                          std::span<const std::uint32_t> grad_rows = {});

// The first candidate with the largest level score (strictly larger replaces), -inf when no
// feature gives one. The gradient of position i of the row list is read at row grad_rows[i]
// (empty: rows[i]); the signal gate passes a shuffle of each node's rows there, so it permutes
// no copy of the gradients. Hessians and node sums always come from the level.
LevelSplit find_best_level_split_multi_output(const LevelSearchContext& level, std::span<const double> grad,
                                              std::span<const std::uint32_t> grad_rows = {});

}  // namespace quorvel
