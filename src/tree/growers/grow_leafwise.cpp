#include "tree/growers/grow_leafwise.h"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <optional>
#include <utility>

#include "platform/numeric.h"
#include "platform/parallel.h"
#include "platform/random.h"
#include "tree/binning/binned_data.h"
#include "tree/growers/node_leaf_steps.h"
#include "tree/growers/node_split_kinds.h"
#include "tree/splits/node_challengers.h"

namespace quorvel {

namespace {

constexpr std::uint64_t kMaxReservedNodes = 65536;
// Histogram sets kept by queued leaves: beyond this memory a newly queued leaf drops its set and
// its children are built from their rows when it is popped.
constexpr std::uint64_t kQueuedHistogramBytes = std::uint64_t{512} << 20;
constexpr std::uint64_t kMinQueuedHistogramSets = 8;
constexpr std::uint64_t kHistogramModeMinRows = 8192;
constexpr std::uint64_t kHistogramModeRowsPerBin = 64;
constexpr std::uint64_t kHistogramModeMinFeatures = 4;
// Leaves split ahead of their turn hold at most this many rows: a bigger one keeps the workers
// busy by itself, and the copies of the rows and the scratch of the leaves ahead stay small
// (under a megabyte of histogram scratch each). Up to it, a leaf of the queue's highest
// priorities left out would cost a pass of its own when its turn comes.
constexpr std::uint64_t kAheadMaxRows = 131072;

// A node's best split and its admitted gain.
struct Searched {
  SplitCandidate best;
  double gain = 0.0;
};

// A queued leaf split ahead of its turn: its rows partitioned (left rows first), its children
// with their sums and histograms and, for each child the rows, depth and hessian floor let split,
// its search. The children's ids are guesses; the leaf count's stop is applied when it is popped.
struct Expansion {
  std::vector<std::uint32_t> kept;  // the rows in their order before the partition
  std::uint64_t mid = 0;
  GrowNode left, right;
  bool can_left = false, can_right = false;
  Searched found_left, found_right;
};

struct LeafCandidate {
  SplitCandidate split;
  GrowNode node;  // rows, depth, id, sums and, in histogram mode, histograms
  double gain = 0.0;
  std::optional<Expansion> ahead;
};

// A queued leaf: its key and where its record is kept.
struct QueueEntry {
  double priority = 0.0;
  std::size_t slot = 0;
};

class LeafwiseGrower {
 public:
  LeafwiseGrower(const GrowRequest& in, std::size_t leaves_ahead)
      : kit_(in), p_(in.params), leaves_ahead_(leaves_ahead) {
    const std::uint64_t n = in.rows.size();
    const std::uint64_t allowed = kit_.allowed().size();
    histogram_mode_ = !p_.extra_trees &&
                      n >= std::max(kHistogramModeMinRows, saturating_mul(kHistogramModeRowsPerBin, kit_.max_bins())) &&
                      allowed >= kHistogramModeMinFeatures;
    const std::uint64_t set_bytes = std::max<std::uint64_t>(1, saturating_mul(saturating_mul(allowed, kit_.max_bins()), 16));
    histogram_budget_ = std::max(kMinQueuedHistogramSets, kQueuedHistogramBytes / set_bytes);
    if (kit_.sample_size() > 0) level_rng_.emplace(p_.seed * 0x9E3779B1ULL);
    // Lookup leaves are the experts' to fit when they are on.
    lookups_ = p_.cat_lookup_smooth > 0.0 && !p_.leaf_experts;
    // The categorical-pair challenger also runs beside randomized splits; the oblique one only
    // beside searched ones.
    challenge_params_ = p_;
    if (p_.extra_trees) {
      challenge_params_.extra_trees = false;
      challenge_params_.sparse_oblique_splits = false;
    }
    // Randomized splits share the grower's scratch, so their nodes go one at a time.
    ahead_ = leaves_ahead_ > 0 && histogram_mode_ && !p_.extra_trees;
    // The admission's random draws of a node are keyed by its id (split_pessimism, signal_gate):
    // a child searched ahead under a guessed id is searched again when the guess was wrong.
    ids_matter_ = in.binned.split_pessimism > 0.0 || in.binned.signal_gate > 0.0;
  }

  DecisionTree grow() {
    const std::uint64_t reserve = std::min(saturating_add(saturating_mul(p_.max_leaves, 2), 2), kMaxReservedNodes);
    GrowNode root = kit_.start_tree(reserve, histogram_mode_);
    queue_.reserve(static_cast<std::size_t>(std::min(p_.max_leaves, kMaxReservedNodes)));
    ranges_.assign(1, root.rows);
    const double v = kit_.node_value(root);
    kit_.write_node(0, v, root.sums.hess, root.rows.size());
    const bool stopped = p_.max_depth == 0 || !(root.sums.hess >= kit_.min_child_hess());
    if (root.rows.size() <= 1) {
      kit_.release(root);
    } else if (stopped) {
      stopped_leaf(root, v);
    } else {
      search(std::move(root), v);
    }
    grow_from_queue();
    for (std::uint64_t id = 0; id < ranges_.size(); ++id)
      if (kit_.nodes().split_features[id] == kLeafFeature) kit_.record_leaf(id, ranges_[id]);
    return kit_.finish();
  }

 private:
  // The features of a node at `depth`: per-depth samples drawn in depth order from one generator,
  // made only as deep as the tree grows.
  std::span<const std::uint64_t> features_at(std::uint64_t depth) {
    if (!level_rng_) return kit_.allowed();
    while (level_features_.size() <= depth) {
      std::vector<std::uint64_t> list;
      kit_.sample_features(*level_rng_, kit_.sample_size(), list);
      list.resize(std::min<std::size_t>(list.size(), kit_.sample_size()));
      level_features_.push_back(std::move(list));
    }
    return level_features_[depth];
  }

  void set_lookup(const GrowNode& node, std::optional<CatLookup> lookup) {
    if (lookup) kit_.nodes().cat_lookups[node.id] = std::move(*lookup);
  }

  // A node that may not split: a lookup leaf when the screening finds a table.
  void stopped_leaf(GrowNode& node, double v) {
    kit_.release(node);
    if (lookups_) set_lookup(node, stopped_node_lookup(kit_, node, v));
  }

  // Search, challengers, admission and the lookup test of one node; queues it when its split is
  // admitted.
  void search(GrowNode node, double v) {
    const std::span<const std::uint64_t> features = features_at(node.depth);
    Searched found = evaluate(node, features);
    queue_node(std::move(node), v, std::move(found));
  }

  // The search and admission of one node. Searched (not randomized) splits write nothing of the
  // grower's, so two nodes may be searched side by side; randomized ones share scratch buffers.
  Searched evaluate(const GrowNode& node, std::span<const std::uint64_t> features) {
    SplitCandidate best;
    NodeSearch s;
    s.noise = p_.random_strength;
    s.seed = p_.seed + node.depth;
    s.interval = p_.interval_splits;
    if (p_.extra_trees) {
      best = find_random_node_split(kit_, node, features, scratch_grad_, scratch_hess_);
    } else {
      best = kit_.find_best_split(node, features, s);
    }
    std::optional<SlottedHistograms> histograms;
    if (node.histograms) histograms.emplace(SlottedHistograms{*node.histograms, kit_.histogram_features()});
    const NodeChallengeInput in{kit_.binned(),    kit_.grad(),    kit_.hess(),    kit_.rows(node.rows),
                                features,         histograms,     node.sums.grad, node.sums.hess,
                                node.depth,       node.id,        kit_.min_child_hess(), challenge_params_,
                                kit_.search_params(node, s)};
    challenge_node_split(in, best);
    const double g = kit_.admitted_gain(node, best, features, false, 0.0);
    return {std::move(best), g};
  }

  // Queues the node when its split is admitted and no lookup leaf takes it.
  void queue_node(GrowNode node, double v, Searched found) {
    SplitCandidate& best = found.best;
    const double g = found.gain;
    if (lookups_) {
      if (auto lookup = split_node_lookup(kit_, node, v, best.gain)) {
        kit_.release(node);
        set_lookup(node, std::move(lookup));
        return;
      }
    }
    if (!(g > 0.0)) {
      stopped_leaf(node, v);  // its split refused, the node takes the lookup a stopped one takes
      return;
    }
    const double priority = leafwise_priority(g, p_.trunk1_balanced, node.sums.hess, left_hess(node, best));
    if (node.histograms) {
      if (held_sets_ >= histogram_budget_) kit_.release(node);
      else ++held_sets_;
    }
    std::size_t slot = records_.size();
    if (!free_slots_.empty()) {
      slot = free_slots_.back();
      free_slots_.pop_back();
      records_[slot] = LeafCandidate{std::move(best), std::move(node), g, std::nullopt};
    } else {
      records_.push_back(LeafCandidate{std::move(best), std::move(node), g, std::nullopt});
    }
    queue_.push(QueueEntry{priority, slot});
  }

  // The hessian mass the split sends left (only the balanced priority needs it).
  double left_hess(const GrowNode& node, const SplitCandidate& split) const {
    if (!p_.trunk1_balanced || std::isfinite(split.left_hess_sum)) return split.left_hess_sum;
    double h = 0.0;
    for (const std::uint32_t r : kit_.rows(node.rows))
      if (split_goes_left(split, kit_.binned(), r)) h += kit_.hess()[r];
    return h;
  }

  bool child_can_split(const GrowNode& c) const {
    return c.rows.size() >= 2 && c.depth < p_.max_depth && c.sums.hess >= kit_.min_child_hess() &&
           leaves_ < p_.max_leaves;
  }

  void grow_from_queue() {
    while (!queue_.empty()) {
      // Every split goes through expand_ahead when it may: the top leaf, big or small, is split in
      // the same pass as the leaves taken ahead of their turn.
      if (ahead_ && leaves_ < p_.max_leaves && !records_[queue_.top().slot].ahead) expand_ahead();
      const std::size_t slot = queue_.pop().slot;
      free_slots_.push_back(slot);
      LeafCandidate rec = std::move(records_[slot]);
      GrowNode& node = rec.node;
      if (node.histograms) --held_sets_;
      if (leaves_ >= p_.max_leaves) {
        drop(rec);
        break;
      }
      if (rec.ahead) {
        commit(rec);
        continue;
      }
      const std::uint64_t m = kit_.partition(node.rows, rec.split);
      if (m == node.rows.start || m == node.rows.end) {
        kit_.release(node);
        continue;
      }
      const ChildSums sums = kit_.child_sums(node, rec.split, m);
      const double v = kit_.node_value(node);
      const std::uint64_t split_feature = rec.split.feature;
      const auto [l_id, r_id] = kit_.split_node(node.id, std::move(rec.split), v);
      GrowNode left = child(node, {node.rows.start, m}, l_id, sums.left, split_feature);
      GrowNode right = child(node, {m, node.rows.end}, r_id, sums.right, split_feature);
      const double lv = kit_.node_value(left), rv = kit_.node_value(right);
      kit_.write_node(l_id, lv, left.sums.hess, left.rows.size());
      kit_.write_node(r_id, rv, right.sums.hess, right.rows.size());
      ++leaves_;
      const bool split_left = child_can_split(left), split_right = child_can_split(right);
      if (histogram_mode_ && (split_left || split_right)) {
        ChildHistogramJob job = NodeToolkit::child_histogram_job(node, m, split_left, split_right);
        kit_.child_histograms(job);
        left.histograms = std::move(job.left);
        right.histograms = std::move(job.right);
      }
      kit_.release(node);
      if (split_left && split_right && !p_.extra_trees) {
        // Siblings are searched side by side and queued left first, as one after the other would.
        const std::span<const std::uint64_t> features = features_at(left.depth);
        Searched found_left, found_right;
        fork_join([&] { found_left = evaluate(left, features); }, [&] { found_right = evaluate(right, features); });
        settle_child(left, lv, true, &found_left);
        settle_child(right, rv, true, &found_right);
        continue;
      }
      settle_child(left, lv, split_left, nullptr);
      settle_child(right, rv, split_right, nullptr);
    }
    // Leaves still queued stay plain leaves.
    for (const QueueEntry& e : queue_.items()) drop(records_[e.slot]);
  }

  // A child's split by the stop rules other than the leaf count.
  bool may_split(const GrowNode& c) const {
    return c.rows.size() >= 2 && c.depth < p_.max_depth && c.sums.hess >= kit_.min_child_hess();
  }

  bool goes_ahead(const LeafCandidate& rec) const { return !rec.ahead && rec.node.rows.size() <= kAheadMaxRows; }

  // Splits the queue's top leaf and up to leaves_ahead_ - 1 more of the highest priorities side by
  // side, one task per leaf: partition, children's histograms and searches. Nothing of the tree
  // changes: each leaf is committed when the queue pops it, in the queue's order.
  void expand_ahead() {
    std::vector<std::size_t>& picks = picks_;
    picks.assign(1, queue_.top().slot);
    const std::uint64_t open = p_.max_leaves - leaves_;  // splits the tree may still make
    std::vector<QueueEntry>& others = others_;
    others.clear();
    // The others are taken among the queue's leaves_ahead_ highest priorities only: the leaves
    // the queue pops next unless new children outrank them. Deeper picks are mostly never popped
    // before the tree is full, and the work of leaves dropped that way is lost.
    for (const QueueEntry& e : queue_.items().subspan(1)) others.push_back(e);
    const std::size_t window = std::min<std::size_t>(others.size(), leaves_ahead_ - 1);
    std::partial_sort(others.begin(), others.begin() + static_cast<std::ptrdiff_t>(window), others.end(),
                      [](const QueueEntry& a, const QueueEntry& b) { return a.priority > b.priority; });
    std::size_t room = static_cast<std::size_t>(open - std::min(open, ready_ + 1));
    for (std::size_t k = 0; k < window && room > 0; ++k) {
      if (!goes_ahead(records_[others[k].slot])) continue;
      picks.push_back(others[k].slot);
      --room;
    }

    // The top leaf is split now whatever happens; the others keep their rows' order to put back.
    // The children's ids are guesses: the next ids in pick order. Per-depth feature samples are
    // drawn here, in depth order, before the searches read them.
    for (const std::size_t slot : picks) records_[slot].ahead.emplace();
    ready_ += picks.size();
    jobs_.assign(picks.size(), NodeExpansion{});
    pick_features_.resize(picks.size());
    std::uint64_t next_id = kit_.nodes().size();
    for (std::size_t k = 0; k < picks.size(); ++k) {
      LeafCandidate& rec = records_[picks[k]];
      NodeExpansion& x = jobs_[k];
      x.node = &rec.node;
      x.split = &rec.split;
      x.left_id = next_id;
      x.right_id = next_id + 1;
      next_id += 2;
      if (k > 0) x.keep = &rec.ahead->kept;
      pick_features_[k] = features_at(rec.node.depth + 1);
    }
    kit_.expand_side_by_side(
        jobs_, true, [&](const GrowNode& c) { return may_split(c); },
        [&](const GrowNode& c, std::size_t k, bool is_left) {
          Expansion& e = *records_[picks[k]].ahead;
          (is_left ? e.found_left : e.found_right) = evaluate(c, pick_features_[k]);
        });
    for (std::size_t k = 0; k < picks.size(); ++k) {
      NodeExpansion& x = jobs_[k];
      Expansion& e = *records_[picks[k]].ahead;
      e.mid = x.mid;
      e.left = std::move(x.left);
      e.right = std::move(x.right);
      e.can_left = x.can_left;
      e.can_right = x.can_right;
    }
  }

  // Splits a leaf expanded ahead as the one-at-a-time path would have.
  void commit(LeafCandidate& rec) {
    GrowNode& node = rec.node;
    Expansion& e = *rec.ahead;
    --ready_;
    if (e.mid == node.rows.start || e.mid == node.rows.end) {
      kit_.release(node);
      return;
    }
    const double v = kit_.node_value(node);
    const auto [l_id, r_id] = kit_.split_node(node.id, std::move(rec.split), v);
    const bool guessed = e.left.id == l_id && e.right.id == r_id;
    GrowNode& left = e.left;
    GrowNode& right = e.right;
    left.id = l_id;
    right.id = r_id;
    set_range(l_id, left.rows);
    set_range(r_id, right.rows);
    const double lv = kit_.node_value(left), rv = kit_.node_value(right);
    kit_.write_node(l_id, lv, left.sums.hess, left.rows.size());
    kit_.write_node(r_id, rv, right.sums.hess, right.rows.size());
    ++leaves_;
    const bool split_left = e.can_left && leaves_ < p_.max_leaves;
    const bool split_right = e.can_right && leaves_ < p_.max_leaves;
    kit_.release(node);
    if (!guessed && ids_matter_) {
      const std::span<const std::uint64_t> features = features_at(left.depth);
      if (split_left) e.found_left = evaluate(left, features);
      if (split_right) e.found_right = evaluate(right, features);
    }
    settle_child(left, lv, split_left, &e.found_left);
    settle_child(right, rv, split_right, &e.found_right);
  }

  // A child after its parent's split: queued with its search (`found`, or one made now) when it
  // may split, else a leaf.
  void settle_child(GrowNode& c, double v, bool splits, Searched* found) {
    if (splits && found != nullptr) queue_node(std::move(c), v, std::move(*found));
    else if (splits) search(std::move(c), v);
    else if (c.rows.size() >= 2) stopped_leaf(c, v);
    else kit_.release(c);
  }

  // A leaf that stays a leaf: work done ahead on it leaves no trace.
  void drop(LeafCandidate& rec) {
    if (rec.ahead) {
      Expansion& e = *rec.ahead;
      if (e.mid != rec.node.rows.start && e.mid != rec.node.rows.end) kit_.put_rows(rec.node.rows, e.kept);
      kit_.release(e.left);
      kit_.release(e.right);
      rec.ahead.reset();
    }
    kit_.release(rec.node);
  }

  void set_range(std::uint64_t id, RowRange rows) {
    if (ranges_.size() <= id) ranges_.resize(id + 1);
    ranges_[id] = rows;
  }

  GrowNode child(const GrowNode& parent, RowRange rows, std::uint64_t id, GradHessSum sums,
                 std::uint64_t split_feature) {
    set_range(id, rows);
    return child_node(parent, rows, id, sums, split_feature);
  }

  NodeToolkit kit_;
  const GrowParams& p_;
  std::size_t leaves_ahead_ = 0;
  bool lookups_ = false;
  GrowParams challenge_params_;
  bool histogram_mode_ = false;
  std::uint64_t histogram_budget_ = 0;
  std::uint64_t held_sets_ = 0;
  std::uint64_t leaves_ = 1;
  bool ahead_ = false;       // queued leaves are expanded side by side ahead of their turn
  bool ids_matter_ = false;  // a node's search reads its id
  std::uint64_t ready_ = 0;  // queued leaves expanded ahead
  std::optional<ChaChaRng> level_rng_;
  std::vector<std::vector<std::uint64_t>> level_features_;
  std::vector<RowRange> ranges_;  // by node id
  LeafQueue<QueueEntry> queue_;
  std::vector<LeafCandidate> records_;  // by slot; a popped leaf's slot is reused
  std::vector<std::size_t> free_slots_;
  // Scratch of expand_ahead.
  std::vector<std::size_t> picks_;
  std::vector<QueueEntry> others_;
  std::vector<NodeExpansion> jobs_;
  std::vector<std::span<const std::uint64_t>> pick_features_;
  std::vector<double> scratch_grad_, scratch_hess_;
};

}  // namespace

double leafwise_priority(double gain, bool balanced, double hess, double left_hess) {
  if (!balanced || !std::isfinite(gain)) return gain;
  const double right_hess = hess - left_hess;
  if (!std::isfinite(left_hess) || !std::isfinite(right_hess) || !(hess > 0.0) || !(left_hess > 0.0) ||
      !(right_hess > 0.0))
    return gain;
  const double pl = std::fmax(left_hess / hess, 1e-9), pr = std::fmax(right_hess / hess, 1e-9);
  const double b = std::fmin(1.0, std::fmax(1e-4, 4.0 * std::fmin(pl, 1.0) * std::fmin(pr, 1.0)));
  return gain * (b + 0.25);
}

DecisionTree grow_tree_leafwise(const GrowRequest& request) { return grow_tree_leafwise(request, kLeavesAhead); }

DecisionTree grow_tree_leafwise(const GrowRequest& request, std::size_t leaves_ahead) {
  return LeafwiseGrower(request, leaves_ahead).grow();
}

}  // namespace quorvel
