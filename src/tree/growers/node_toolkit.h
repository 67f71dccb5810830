#pragma once
// What every grower does to one node, whatever order it expands the nodes in: sum a node's rows,
// give it a value, offer it features, find and admit its best split, check the split on held-out
// rows, partition its rows, hand histograms down to its children (the smaller child from its
// rows, the sibling by subtraction) and write the node into the tree. A grower owns only its
// expansion order and its per-node bookkeeping; the toolkit owns the tree's rows, histograms and
// node arrays.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/parallel.h"
#include "tree/decision_tree.h"
#include "tree/growers/grow_inputs.h"
#include "tree/growers/leaf_rows.h"
#include "tree/growers/row_partition.h"
#include "tree/histograms/grad_sums.h"
#include "tree/histograms/histogram.h"
#include "tree/splits/split_candidate.h"
#include "tree/splits/split_search_feature.h"

namespace quorvel {

struct BinnedData;
class ChaChaRng;

// Buffers a caller growing many trees keeps from one tree to the next, so each tree does not pay
// for fresh memory. Contents between calls mean nothing, except `leaf_rows` below.
struct GrowerScratch {
  std::vector<std::uint32_t> rows;                   // the tree's working row list
  std::vector<std::uint32_t> held_out;               // and its held-out row list
  HistogramPool pool;
  HistogramWorkspace root_workspace;                 // nodes built one at a time
  std::vector<HistogramWorkspace> workspaces;        // nodes built side by side
  std::vector<std::uint32_t> level_buffer;           // partition buffer shared by side-by-side nodes
  std::vector<std::vector<std::size_t>> offsets;     // their chunk offsets, one list per node
  PartitionScratch partition;                        // nodes partitioned one at a time
  std::vector<PartitionScratch> partitions;          // nodes expanded side by side, one each
  std::vector<std::optional<NodeHistograms>> spare_sets;  // sets taken for them, two per node
  std::vector<std::size_t> expansion_order;          // them by rows, most first
  std::vector<std::size_t> workspace_of;             // and the workspace of each
  // After a tree: its leaves' rows in `rows` (see LeafRowGroups); cleared when a tree starts.
  std::vector<LeafRowRange> leaf_rows;
  std::vector<LeafRowRange> leaf_order;              // the leaves by first position, for the leaf ids
  std::vector<std::uint64_t> leaf_cuts;              // where each leaf's rows cross blocks of row ids
  std::vector<std::uint64_t> allowed;                // the tree's allowed features
  std::vector<std::uint64_t> slotted;                // and those of them with histogram slots
  std::vector<std::uint64_t> bin_counts;             // per feature
  std::vector<std::uint64_t> slot_widths;            // per histogram slot
  // Every row's (g, h) side by side, made for a tree whose rows come shuffled (see
  // HistogramWorkspace::pairs); on huge pages, since they are read at random rows.
  std::vector<double, HugePageAllocator<double>> pairs;
};

// The leaves of the last tree grown with `scratch`, or nothing when no grower ran with it since
// `leaf_rows` was last cleared.
inline LeafRowGroups grown_leaf_rows(const GrowerScratch& scratch) {
  if (scratch.leaf_rows.empty()) return {};
  return {scratch.rows, scratch.leaf_rows};
}

// Everything one tree is grown from. `grad`/`hess` are indexed by row id; `rows` is the tree's
// row sample (copied, then partitioned); `feature_mask` has at least n_features bytes;
// `leaf_ids` is empty or has one entry per row of the matrix, and the entry of every sampled row
// becomes the node id of its leaf (the other entries are left as they were); `scratch` may be
// null.
struct GrowRequest {
  const BinnedData& binned;
  std::span<const double> grad;
  std::span<const double> hess;
  std::span<const std::uint32_t> rows;
  std::span<const std::uint8_t> feature_mask;
  const GrowParams& params;
  const GrowExtras& extras;
  std::span<std::uint32_t> leaf_ids = {};
  GrowerScratch* scratch = nullptr;
};

// Positions [start, end) of a row list.
struct RowRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t size() const noexcept { return end - start; }
  bool operator==(const RowRange&) const = default;
};

// One node as the toolkit sees it; growers keep their own per-node fields beside it.
struct GrowNode {
  std::optional<NodeHistograms> histograms;  // over histogram_features(); absent when it cannot split
  RowRange rows;                             // its rows in the working row list
  std::uint64_t depth = 0;
  std::uint64_t id = 0;                      // its index in the node arrays
  GradHessSum sums;                          // G and H over its rows
  // The column whose anchored steps the node's searches take (CategoryRule::anchored_column):
  // every column at the root, the column of every cut above it, none below cuts on two columns.
  std::uint64_t anchored_column = kEveryAnchoredColumn;
};

// A child of `parent` by a cut on `split_feature`: one level deeper, holding `rows` with sums
// `sums`, no histograms yet.
inline GrowNode child_node(const GrowNode& parent, RowRange rows, std::uint64_t id, GradHessSum sums,
                           std::uint64_t split_feature) {
  GrowNode c;
  c.rows = rows;
  c.depth = parent.depth + 1;
  c.id = id;
  c.sums = sums;
  c.anchored_column = parent.anchored_column == kEveryAnchoredColumn || parent.anchored_column == split_feature
                          ? split_feature
                          : kNoAnchoredColumn;
  return c;
}

// A split node's children, reached in a level-grown tree's node list: their positions in the
// list and the ids they get.
struct ReachedChildren {
  std::size_t left = 0;
  std::size_t right = 0;
  std::uint64_t left_id = 0;
  std::uint64_t right_id = 0;
};

// Reaches the nodes of a tree grown a level at a time (positions in the grower's list, the root at
// 0) in the order a depth-first expansion reaches them, so the ids match that expansion's: the root
// is id 0, a split node's children take the next two ids when it is reached, and the left subtree
// is reached before the right one. `reach(position, id)` writes the node and returns its children
// for a split node, nothing for a leaf.
template <class Reach>
void reach_depth_first(Reach&& reach) {
  std::vector<std::pair<std::size_t, std::uint64_t>> pending{{0, 0}};
  while (!pending.empty()) {
    const auto [i, id] = pending.back();
    pending.pop_back();
    if (const std::optional<ReachedChildren> c = reach(i, id)) {
      pending.emplace_back(c->right, c->right_id);
      pending.emplace_back(c->left, c->left_id);
    }
  }
}

// The split search choices a grower makes per node.
struct NodeSearch {
  double noise = 0.0;               // gain jitter amplitude
  std::uint64_t seed = 0;           // search seed
  bool interval = false;            // bin-interval splits compete
  std::span<const double> weights;  // per-feature gain weights; empty: none
};

// Gradient and hessian sums of a split's two children.
struct ChildSums {
  GradHessSum left;
  GradHessSum right;
};

// Where a held-out check left the node's held-out rows: `mid` splits `rows` into the children's.
struct HeldOutSplit {
  bool checked = false;
  RowRange rows;
  std::uint64_t mid = 0;
};

// One split node's children to receive histograms. `left_rows`/`right_rows` are the children's
// ranges, `want_left`/`want_right` which of them can split. With the parent's histograms, one
// child is built from its rows and, when the other is wanted, the other is parent minus it: both
// wanted, the smaller child is built (the left one on a tie); one wanted, the other child is
// built only when it has strictly fewer rows (and then handed back), else the wanted one is built
// directly. Without them, every wanted child is built from its rows.
struct ChildHistogramJob {
  const NodeHistograms* parent = nullptr;
  // Set by a caller that drops the parent's set right after the job: the derived child then
  // takes that set and is written over it, so a level holds its parents and the built children
  // only, not a third set per node.
  std::optional<NodeHistograms>* spent_parent = nullptr;
  RowRange left_rows;
  RowRange right_rows;
  bool want_left = false;
  bool want_right = false;
  bool held_out = false;                // the ranges are in the held-out row list
  std::optional<NodeHistograms> left;   // results
  std::optional<NodeHistograms> right;

  enum class Make : std::uint8_t { none, build, derive, build_then_drop };
  Make make_left = Make::none;
  Make make_right = Make::none;
};

// Partition of one node among several partitioned side by side.
struct PartitionJob {
  RowRange rows;
  const SplitCandidate* split = nullptr;
  std::uint64_t mid = 0;  // result: first position of the right child's rows
  bool held_out = false;  // the range is in the held-out row list
};

// One node split side by side with others by NodeToolkit::expand_side_by_side: its rows
// partitioned, its children's sums, the histograms of those that may split and their searches,
// all in one task, so nodes too small to keep the workers busy on their own wait on one another
// once rather than at each step.
struct NodeExpansion {
  const GrowNode* node = nullptr;  // its histograms are read, not taken
  const SplitCandidate* split = nullptr;
  std::uint64_t left_id = 0;  // the ids the children get
  std::uint64_t right_id = 0;
  // When set, receives the node's rows in their order before the partition (for a caller that
  // may have to put them back).
  std::vector<std::uint32_t>* keep = nullptr;
  // Results. `mid` is the first position of the right child's rows; at the range's start or end
  // the split sends every row one way and nothing else is made.
  std::uint64_t mid = 0;
  GrowNode left, right;  // with histograms when they may split (and histograms were asked for)
  bool can_left = false, can_right = false;
};

class NodeToolkit {
 public:
  // Copies the rows and checks the request (an internal failure on a short feature mask, a
  // leaf-id list that does not match the matrix, or a row beyond the matrix).
  explicit NodeToolkit(const GrowRequest& request);
  NodeToolkit(const NodeToolkit&) = delete;
  NodeToolkit& operator=(const NodeToolkit&) = delete;

  // Starts the tree: node arrays with room for `reserved_nodes`, the root node (id 0) over every
  // row with its sums and, when asked, its histograms.
  GrowNode start_tree(std::uint64_t reserved_nodes, bool with_histograms = true);
  // The grown tree; writes the leaf ids of the recorded leaves.
  DecisionTree finish();
  // The fit's anchored steps of the tree's categorical columns at the root (extras().level_anchors).
  void anchor_columns(const GrowNode& root);

  const BinnedData& binned() const noexcept { return binned_; }
  std::span<const double> grad() const noexcept { return grad_; }
  std::span<const double> hess() const noexcept { return hess_; }
  const GrowParams& params() const noexcept { return p_; }
  const GrowExtras& extras() const noexcept { return extras_; }
  std::span<const std::uint64_t> allowed() const noexcept { return allowed_; }
  // The allowed features a split can use (feature_can_split), in order: the slots of every node's
  // histograms. The others stay candidates but no search finds a split on them.
  std::span<const std::uint64_t> histogram_features() const noexcept { return slotted_; }
  std::uint64_t max_bins() const noexcept { return max_bins_; }
  double min_child_hess() const noexcept { return min_child_hess_; }
  double root_hess() const noexcept { return root_hess_; }
  // The tree's category rule: the grower's, with this tree's reading of its categorical columns.
  CategoryRule category_rule() const {
    CategoryRule rule = p_.cat_rule;
    rule.columns = column_spreads_;
    if (extras_.level_anchors != nullptr) rule.anchors = extras_.level_anchors->columns;
    else if (extras_.shared_anchors != nullptr) rule.anchors = tree_anchors_;
    return rule;
  }
  // The rule a node's searches follow: the tree's, with the anchored steps the node takes.
  CategoryRule category_rule(const GrowNode& node) const {
    CategoryRule rule = category_rule();
    rule.anchored_column = node.anchored_column;
    return rule;
  }
  std::span<const std::uint32_t> rows(RowRange r) const {
    return std::span<const std::uint32_t>(work_).subspan(r.start, r.size());
  }

  // Leaf value of the node from its sums and row count.
  double node_value(const GrowNode& node) const;
  // Not a leaf by the stop rules: at least two rows, above the depth limit's last level, and a
  // hessian sum not below the floor (a NaN sum does not stop).
  bool can_split(const GrowNode& node) const;

  // Features offered to each node when colsample_bylevel < 1, else 0 (every allowed feature).
  std::uint64_t sample_size() const noexcept { return sample_size_; }
  // The first k allowed features after a shuffle with `rng` (no draw for fewer than two), kept in
  // `buffer`.
  std::span<const std::uint64_t> sample_features(ChaChaRng& rng, std::uint64_t k,
                                                 std::vector<std::uint64_t>& buffer) const;
  std::span<const std::uint64_t> sample_features(std::uint64_t rng_seed, std::uint64_t k,
                                                 std::vector<std::uint64_t>& buffer) const;

  // Best split of the node over `candidates`: from its histograms when it has them, else from
  // its rows.
  SplitCandidate find_best_split(const GrowNode& node, std::span<const std::uint64_t> candidates,
                                 const NodeSearch& search) const;
  // The settings the node's feature searches run with (find_best_split).
  FeatureSearchParams search_params(const GrowNode& node, const NodeSearch& search) const;
  // Lets the node-level searches (categorical pairs, oblique splits) replace the node's best
  // split; `search` is the node's own search (find_best_split's).
  void challenge_best_split(const GrowNode& node, std::span<const std::uint64_t> candidates, const NodeSearch& search,
                            SplitCandidate& best) const;
  // The admitted gain of the node's best split; not positive: the node stays a leaf.
  double admitted_gain(const GrowNode& node, const SplitCandidate& best, std::span<const std::uint64_t> candidates,
                       bool adaptive, double path_gain) const;

  // Held-out check: the split must also reduce the loss on held-out rows that did not choose it.
  // Only nodes handed a range of at least 8 held-out rows are checked (the root gets them all);
  // false: the node must stay a leaf.
  bool held_out_passes(std::uint64_t node_id, const SplitCandidate& best, HeldOutSplit& split);
  // Hands a checked node's held-out rows to its children.
  void hand_down_held_out(const HeldOutSplit& split, std::uint64_t left_id, std::uint64_t right_id);
  bool has_held_out() const noexcept { return !held_out_.empty(); }
  std::span<const std::uint32_t> held_out_rows(RowRange r) const {
    return std::span<const std::uint32_t>(held_out_).subspan(r.start, r.size());
  }
  // Partitions held-out rows as partition() does the node's rows; returns the split point.
  std::uint64_t partition_held_out(RowRange r, const SplitCandidate& split);
  // Histograms of the held-out rows of `r` over histogram_features(), from the pool: an
  // arbitrated node reads its held-out gains from them as a node reads its fitting gains. Its
  // children's come from a job with `held_out` set.
  NodeHistograms held_out_histograms(RowRange r);
  // Records that the held-out rows of `r` end in leaf `id`: a grower that routes its held-out rows
  // to the leaves (the arbitrated one) gives them leaf ids too, so the update after the tree
  // walks none of the sample's rows again.
  void record_held_out_leaf(std::uint64_t id, RowRange r) { held_out_leaves_.push_back({id, r.start, r.end}); }

  // Partitions the node's rows, left rows first; returns the first position of the right rows.
  std::uint64_t partition(RowRange r, const SplitCandidate& split);
  // Several disjoint ranges side by side (of the working list, or of the held-out one).
  void partition_side_by_side(std::span<PartitionJob> jobs);
  // The same with the caller's scratch: calls on disjoint ranges, each with its own scratch, may
  // run side by side.
  std::uint64_t partition(RowRange r, const SplitCandidate& split, PartitionScratch& scratch);
  // Writes `rows` over the positions of `r`: a grower that partitioned a node ahead of its turn
  // puts the rows back in their order when the turn never comes.
  void put_rows(RowRange r, std::span<const std::uint32_t> rows);

  // The children's sums: the left child's from the candidate when finite, else summed over its
  // rows; the right child's as the node's minus the left's.
  ChildSums child_sums(const GrowNode& node, const SplitCandidate& split, std::uint64_t mid) const;

  // A job for the children of `node` split at `mid`.
  static ChildHistogramJob child_histogram_job(const GrowNode& node, std::uint64_t mid, bool want_left,
                                               bool want_right);
  void child_histograms(ChildHistogramJob& job);
  // Several jobs side by side (one workspace each).
  void child_histograms_side_by_side(std::span<ChildHistogramJob> jobs);
  // Returns the node's histograms to the pool.
  void release(GrowNode& node);

  // Expands the nodes side by side, one task each: partition, children's sums, then for the
  // children with `may_split(child)` their histograms (when `histograms`; the smaller child
  // built, the other derived as child_histograms() does) and `search(child, k, is_left)`
  // (the children of one node side by side). The searches of different nodes run side by side
  // too, so `search` must only write to what belongs to node k. The results are those of
  // expanding the nodes one at a time.
  template <class MaySplit, class Search>
  void expand_side_by_side(std::span<NodeExpansion> jobs, bool histograms, MaySplit&& may_split, Search&& search);

  // Node arrays.
  TreeNodes& nodes() noexcept { return nodes_; }
  // Writes a node's value, hessian sum and row count.
  void write_node(std::uint64_t id, double value, double hess_sum, std::uint64_t n_rows);
  std::pair<std::uint64_t, std::uint64_t> split_node(std::uint64_t id, SplitCandidate split, double value);
  // Marks the node a leaf holding the rows of `r`.
  void record_leaf(std::uint64_t id, RowRange r);

 private:
  void plan(ChildHistogramJob& job) const;
  void take_sets(ChildHistogramJob& job);
  void fill(ChildHistogramJob& job, HistogramWorkspace& ws) const;
  void place(ChildHistogramJob& job);
  std::uint64_t built_rows(const ChildHistogramJob& job) const;
  void begin_expansions(std::span<NodeExpansion> jobs, bool histograms);
  bool split_rows(NodeExpansion& e, std::size_t k);
  void expansion_histograms(NodeExpansion& e, std::size_t k);
  void end_expansions();
  // Fills the scratch's pairs when the tree's rows come out of order (else pairs_ stays null).
  void make_pairs();
  void arm(HistogramWorkspace& ws, bool held_out) const;

  GrowerScratch own_;
  GrowerScratch& s_;
  const BinnedData& binned_;
  std::span<const double> grad_;
  std::span<const double> hess_;
  const GrowParams& p_;
  const GrowExtras& extras_;
  std::span<std::uint32_t> leaf_ids_;
  std::vector<std::uint32_t>& work_;
  bool rows_checked_ = false;  // every row indexes the matrix and both gradient arrays
  bool unit_hess_ = false;     // and every hessian is 1.0
  const double* pairs_ = nullptr;  // the scratch's pairs, when made for this tree
  bool held_out_checked_ = false;  // the same check for the held-out rows
  std::vector<std::uint32_t>& held_out_;  // kept in the scratch: an arbitrated fit needs it every tree
  std::vector<RowRange> held_out_ranges_;  // by node id; kNoRange: not checked
  std::vector<LeafRowRange> held_out_leaves_;
  std::vector<std::uint64_t>& allowed_;  // kept in the scratch: a wide matrix makes them long
  std::vector<std::uint64_t>& slotted_;  // histogram_features()
  std::uint64_t sample_size_ = 0;
  std::uint64_t max_bins_ = 1;
  double min_child_hess_ = 1e-10;
  double root_hess_ = 0.0;
  std::vector<LevelSpread> column_spreads_;  // the tree's reading of its categorical columns
  std::vector<AnchoredColumn> tree_anchors_;  // the tree's steps where the fit's anchors are shared
  TreeNodes nodes_;
};

template <class MaySplit, class Search>
void NodeToolkit::expand_side_by_side(std::span<NodeExpansion> jobs, bool histograms, MaySplit&& may_split,
                                      Search&& search) {
  begin_expansions(jobs, histograms);
  parallel_for_each_index(jobs.size(), [&](std::size_t k) {
    NodeExpansion& e = jobs[k];
    if (!split_rows(e, k)) return;
    e.can_left = may_split(e.left);
    e.can_right = may_split(e.right);
    if (histograms) expansion_histograms(e, k);
    if (e.can_left && e.can_right)
      fork_join([&] { search(e.left, k, true); }, [&] { search(e.right, k, false); });
    else if (e.can_left)
      search(e.left, k, true);
    else if (e.can_right)
      search(e.right, k, false);
  });
  end_expansions();
}

}  // namespace quorvel
