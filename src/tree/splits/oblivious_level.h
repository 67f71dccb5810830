#pragma once
// One split for every node of a level of a symmetric tree: each candidate feature is scored by
// summing, over the level's nodes, the regularised and penalised gain its split would give the
// node; the feature, threshold (or category set) and missing direction with the largest sum win.
#include <cstdint>
#include <span>
#include <vector>

#include "tree/histograms/histogram.h"
#include "tree/splits/category_spread.h"
#include "tree/splits/split_admission.h"

namespace quorvel {

struct BinnedData;

struct LevelSplit {
  double score = 0.0;  // summed node scores; -inf for a feature of fewer than 2 bins
  std::uint64_t feature = 0;
  std::uint64_t bin = 0;  // numeric: codes 0..=bin go left
  bool missing_goes_left = true;
  bool is_categorical = false;
  std::vector<std::uint64_t> cat_mask;  // categorical: bit c set sends code c left
};

// One node of the level: its rows are rows[start, end) of the level's row list; `sums` are its
// gradient, hessian, squared-gradient and row sums from the true gradients.
struct LevelNode {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  SideMoments sums;
};

// Buffers of the level searches of one tree, reused from level to level; their contents mean
// nothing between calls.
struct ObliviousLevelScratch {
  std::vector<NodeHistograms> sets;  // per node of a batch: its bins over the level's features
  std::vector<double> moments;       // squared-gradient and row sums, when the gain needs them
  std::vector<double> swept;         // the sets of a swept level
  HistogramWorkspace workspace;      // the chunked build of large nodes
  // The previous level's sets, one per node in level order over `kept_features`, when that
  // search kept them; they count against the byte budget of every search until dropped.
  std::vector<NodeHistograms> kept;
  std::vector<std::uint64_t> kept_features;
  std::size_t kept_nodes = 0;
};

struct ObliviousLevel {
  const BinnedData& binned;
  std::span<const std::uint32_t> rows;
  std::span<const LevelNode> nodes;  // the level's nodes that hold rows, in level order
  std::span<const double> hess;
  double lambda = 1.0;
  double l1 = 0.0;
  double gamma = 0.0;
  double min_h = 1e-10;
  double gain_penalty = 0.0;
  double leaf_var_shrink = 0.0;
  bool extra_trees = false;
  std::uint64_t seed = 0;
  std::uint64_t level = 0;
  ObliviousLevelScratch* scratch = nullptr;  // null: the search allocates its own
  // Optional, to sweep a level of few nodes in passes over the tree's rows: the tree's rows in
  // their first order (every node lists its rows in that order), and per row of the matrix the
  // index in `nodes` of the node holding it (read for the sample's rows only).
  std::span<const std::uint32_t> sample = {};
  std::span<const std::uint32_t> node_of_row = {};
  bool unit_hess = false;  // every hessian is 1.0: a sweep adds 1.0 without reading them
  // Optional, to derive histograms by subtraction: per node, the index of its parent among the
  // previous level's nodes, whose sets `scratch` kept (the two children of a parent are
  // adjacent). The smaller child of a pair is built and its sibling is the parent minus it; a
  // child without a sibling takes its parent's sets. Used when the parent's sets and the
  // level's all fit `batch_bytes` and the gain reads no moments; else the level is built.
  std::span<const std::uint32_t> parent_of = {};
  // Keep this level's sets in `scratch` for the next level's subtraction (when they fit).
  bool keep_histograms = false;
  // Bytes of node histograms held at a time (at least one node's set): a level of more nodes is
  // searched in batches of consecutive nodes.
  std::uint64_t batch_bytes = std::uint64_t{64} << 20;
  // The tree's reading of its categorical columns by feature id (column_spreads), which a level
  // weighs its thin categories by: it sums several nodes and has no node's rows to read them by.
  // Empty: every thin category stands at the pool.
  std::span<const LevelSpread> cat_columns = {};
  // The fit's anchored steps of its categorical columns by feature id (anchor_columns), which the
  // first level's one node takes as a node grower's root does; empty: none.
  std::span<const AnchoredColumn> cat_anchors = {};
};

// The best split of one feature for the level, with gradients `grad` (the signal gate passes
// permuted ones; hessians and node sums always come from the level).
LevelSplit find_best_level_split_for_feature(const ObliviousLevel& level, std::uint64_t feature,
                                             std::span<const double> grad);

// The first candidate feature with the largest score (the initial value when none beats 0).
// The level's histograms are built node by node, every candidate feature in one pass over the
// node's rows (from the row-major copy of the codes when the matrix has one), for a bounded
// number of nodes at a time, or, for a level of few nodes given `sample`, in passes over the
// sample; each bin sums the node's rows in list order from zero, and each candidate's score adds
// the node scores in level order, so neither the route, the batching nor `parallel` (histograms
// and features side by side) changes a bit of the result. A node of many rows is built in fixed
// chunks of rows side by side (from the row-major copy), and sets derived by subtraction differ
// from built ones: both in the last bits only, the same on any number of threads.
LevelSplit find_best_level_split(const ObliviousLevel& level, std::span<const std::uint64_t> candidates,
                                 std::span<const double> grad, bool parallel);

}  // namespace quorvel
