#include "tree/growers/grow_depthwise.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "platform/numeric.h"
#include "platform/parallel.h"
#include "tree/binning/binned_data.h"
#include "tree/growers/node_split_kinds.h"
#include "tree/growers/node_leaf_steps.h"
#include "tree/splits/split_admission.h"

namespace quorvel {

namespace {

constexpr std::uint64_t kMaxReservedNodes = 65536;

// x^n by binary powering, the way integer powers of doubles are usually evaluated.
double powi(double x, std::int32_t n) {
  const bool negative = n < 0;
  std::int64_t e = n;
  if (negative) e = -e;
  double r = 1.0;
  while (true) {
    if (e & 1) r *= x;
    e /= 2;
    if (e == 0) break;
    x *= x;
  }
  return negative ? 1.0 / r : r;
}

double path_gain_of(const PathGains& gains, std::uint64_t key) {
  for (const auto& [k, v] : gains)
    if (k == key) return v;
  return 0.0;
}

// Depth first from a stack (left child on top), or a whole depth at a time when that cannot
// change the tree.
class DepthwiseGrower {
 public:
  DepthwiseGrower(const GrowRequest& in, bool by_level) : kit_(in), p_(in.params), by_level_(by_level) {
    if (p_.anchor_root && p_.anchor_feature < in.binned.n_features && in.feature_mask[p_.anchor_feature] == 1)
      anchor_.push_back(p_.anchor_feature);
    seed_mix_ = p_.seed * 2654435761ULL;
  }

  DecisionTree grow() {
    const std::uint64_t reserve = depthwise_node_reservation(p_.max_depth);
    GrowNode root = kit_.start_tree(reserve, !p_.extra_trees);
    if (by_level_ && level_order_applies()) {
      grow_by_level(std::move(root));
      return kit_.finish();
    }
    stack_.reserve(std::min<std::uint64_t>(reserve, saturating_add(p_.max_depth, 2)));
    stack_.push_back({std::move(root), {}});
    while (!stack_.empty()) {
      NodeTask t = std::move(stack_.back());
      stack_.pop_back();
      process(std::move(t));
    }
    return kit_.finish();
  }

 private:
  struct NodeTask {
    GrowNode node;
    PathGains path_gains;  // the adaptive policy's memory of how splits on each feature paid off
  };

  void leaf(GrowNode& node) {
    kit_.record_leaf(node.id, node.rows);
    kit_.release(node);
  }

  void leaf(GrowNode& node, std::optional<CatLookup> lookup) {
    if (lookup) kit_.nodes().cat_lookups[node.id] = std::move(*lookup);
    leaf(node);
  }

  std::span<const std::uint64_t> candidates_for(const GrowNode& node) {
    if (node.depth == 0 && !anchor_.empty()) return anchor_;
    if (kit_.sample_size() == 0) return kit_.allowed();
    return kit_.sample_features(node.id + node.depth * 1000003ULL + seed_mix_, kit_.sample_size(), sample_);
  }

  NodeSearch search_for(const GrowNode& node, std::uint64_t n_candidates) const {
    NodeSearch s;
    s.noise = p_.thermal > 0.0 ? thermal_noise_scale(p_.thermal, p_.thermal_n_exp, p_.thermal_depth_gamma, node.depth,
                                                     n_candidates, node.rows.size())
                               : p_.random_strength;
    s.seed = p_.seed + node.depth;
    s.interval = p_.interval_splits && node.depth == 0;
    if (kit_.extras().feature_gain_prior) s.weights = *kit_.extras().feature_gain_prior;
    return s;
  }

  void process(NodeTask t) {
    GrowNode& node = t.node;
    const std::uint64_t n = node.rows.size();
    const double v = kit_.node_value(node);
    kit_.write_node(node.id, v, node.sums.hess, n);
    if (!kit_.can_split(node)) return leaf(node, stopped_node_lookup(kit_, node, v));

    const std::span<const std::uint64_t> candidates = candidates_for(node);
    SplitCandidate best;
    NodeSearch search;
    if (p_.extra_trees) {
      best = find_random_node_split(kit_, node, candidates, scratch_grad_, scratch_hess_);
    } else {
      search = search_for(node, candidates.size());
      best = kit_.find_best_split(node, candidates, search);
      kit_.challenge_best_split(node, candidates, search, best);
      look_ahead_step(kit_, node, candidates, search.interval, best);
    }
    if (auto lookup = split_node_lookup(kit_, node, v, best.gain)) return leaf(node, std::move(lookup));
    if (!p_.extra_trees) audit_interval_split(kit_, node, candidates, search, best);
    const double path_gain = path_gain_of(t.path_gains, best.feature);
    const double admitted = kit_.admitted_gain(node, best, candidates, p_.adaptive, path_gain);
    // A node whose split is refused ends as a leaf, and takes the lookup a node that may not split
    // takes: its lookup was only weighed against the split. "adaptive" admission refuses splits a
    // lookup lost to (5 nodes of 40 trees on 600 Zipf levels), and those nodes kept neither.
    if (admitted <= 0.0) return leaf(node, stopped_node_lookup(kit_, node, v));
    HeldOutSplit held;
    if (!kit_.held_out_passes(node.id, best, held)) return leaf(node, stopped_node_lookup(kit_, node, v));
    const std::uint64_t m = kit_.partition(node.rows, best);
    if (m == node.rows.start || m == node.rows.end) return leaf(node, stopped_node_lookup(kit_, node, v));

    const ChildSums sums = kit_.child_sums(node, best, m);
    PathGains child_gains =
        p_.adaptive ? update_path_gain_ema(t.path_gains, best.feature, admitted,
                                           split_penalty_scale(node.depth, p_.max_depth, n, node.sums.hess,
                                                               kit_.root_hess(), candidates.size(), best,
                                                               sums.left.hess, sums.right.hess, path_gain,
                                                               kit_.binned().label_noise_unit))
                    : t.path_gains;
    const std::uint64_t split_feature = best.feature;
    const auto [l_id, r_id] = kit_.split_node(node.id, std::move(best), v);
    kit_.hand_down_held_out(held, l_id, r_id);

    GrowNode left = child_node(node, {node.rows.start, m}, l_id, sums.left, split_feature);
    GrowNode right = child_node(node, {m, node.rows.end}, r_id, sums.right, split_feature);
    if (node.depth + 1 < p_.max_depth && !p_.extra_trees) {
      ChildHistogramJob job =
          NodeToolkit::child_histogram_job(node, m, left.rows.size() >= 2, right.rows.size() >= 2);
      job.spent_parent = &node.histograms;  // released below
      kit_.child_histograms(job);
      left.histograms = std::move(job.left);
      right.histograms = std::move(job.right);
    }
    kit_.release(node);
    stack_.push_back({std::move(right), child_gains});
    stack_.push_back({std::move(left), std::move(child_gains)});
  }

  // Whether expanding a whole level at once gives the same tree as node by node: nothing a node
  // decides may depend on its node id (random streams keyed by it) or on the held-out ranges.
  bool level_order_applies() const {
    const BinnedData& b = kit_.binned();
    return kit_.sample_size() == 0 && !kit_.has_held_out() && !p_.adaptive && !p_.extra_trees &&
           !(b.split_pessimism > 0.0) && !(b.signal_gate > 0.0) && !(p_.cat_lookup_smooth > 0.0) &&
           !(p_.lookahead_alpha > 0.0);
  }

  // One node of the level-at-a-time expansion, in breadth-first order.
  struct LevelNode {
    GrowNode node;
    double value = 0.0;
    std::optional<SplitCandidate> split;
    std::uint64_t mid = 0;    // first row of the right child
    std::size_t left = 0;     // children, positions in the node list
    std::size_t right = 0;
  };

  // Leaf value, stop rules, search and admission of one node; no shared state is written.
  void decide(LevelNode& ln) const {
    const GrowNode& node = ln.node;
    ln.value = kit_.node_value(node);
    if (!kit_.can_split(node)) return;
    const std::span<const std::uint64_t> candidates =
        node.depth == 0 && !anchor_.empty() ? std::span<const std::uint64_t>(anchor_) : kit_.allowed();
    const NodeSearch search = search_for(node, candidates.size());
    SplitCandidate best = kit_.find_best_split(node, candidates, search);
    kit_.challenge_best_split(node, candidates, search, best);
    audit_interval_split(kit_, node, candidates, search, best);
    if (kit_.admitted_gain(node, best, candidates, p_.adaptive, 0.0) > 0.0) ln.split = std::move(best);
  }

  // Expands every node of a depth at once (searches, partitions and child histograms of the
  // level run side by side), then lays the nodes out exactly as the node-by-node expansion
  // numbers them, so both give the same tree.
  void grow_by_level(GrowNode root) {
    std::vector<LevelNode> all(1);
    all[0].node = std::move(root);
    std::vector<std::size_t> level{0}, splitting, next, building;
    std::vector<PartitionJob> partitions;
    std::vector<ChildHistogramJob> jobs;
    while (!level.empty()) {
      parallel_for_each_index(level.size(), [&](std::size_t i) { decide(all[level[i]]); });
      splitting.clear();
      partitions.clear();
      for (std::size_t i : level)
        if (all[i].split) {
          splitting.push_back(i);
          partitions.push_back({all[i].node.rows, &*all[i].split});
        }
      kit_.partition_side_by_side(partitions);
      // Children in the order the nodes of the level come, left before right.
      next.clear();
      building.clear();
      all.reserve(all.size() + 2 * splitting.size());  // the loop holds references into it
      for (std::size_t k = 0; k < splitting.size(); ++k) {
        LevelNode& ln = all[splitting[k]];
        const GrowNode& node = ln.node;
        ln.mid = partitions[k].mid;
        if (ln.mid == node.rows.start || ln.mid == node.rows.end) {
          ln.split.reset();
          continue;
        }
        const ChildSums sums = kit_.child_sums(node, *ln.split, ln.mid);
        ln.left = all.size();
        next.push_back(all.size());
        all.emplace_back().node = child_node(node, {node.rows.start, ln.mid}, 0, sums.left, ln.split->feature);
        ln.right = all.size();
        next.push_back(all.size());
        all.emplace_back().node = child_node(node, {ln.mid, node.rows.end}, 0, sums.right, ln.split->feature);
        const std::uint64_t nl = ln.mid - node.rows.start, nr = node.rows.end - ln.mid;
        if (node.depth + 1 < p_.max_depth && (nl >= 2 || nr >= 2)) building.push_back(splitting[k]);
      }
      jobs.clear();
      for (std::size_t i : building) {
        LevelNode& ln = all[i];
        jobs.push_back(NodeToolkit::child_histogram_job(ln.node, ln.mid, all[ln.left].node.rows.size() >= 2,
                                                        all[ln.right].node.rows.size() >= 2));
        jobs.back().spent_parent = &ln.node.histograms;  // the level's sets are released below
      }
      kit_.child_histograms_side_by_side(jobs);
      for (std::size_t k = 0; k < building.size(); ++k) {
        const LevelNode& ln = all[building[k]];
        all[ln.left].node.histograms = std::move(jobs[k].left);
        all[ln.right].node.histograms = std::move(jobs[k].right);
      }
      for (std::size_t i : level) kit_.release(all[i].node);
      level.swap(next);
    }
    lay_out_depth_first(all);
  }

  // Numbers the nodes as the depth-first expansion does: a node's children take the next two
  // ids when the node is reached, and the left subtree is reached before the right one.
  void lay_out_depth_first(std::vector<LevelNode>& all) {
    reach_depth_first([&](std::size_t i, std::uint64_t id) -> std::optional<ReachedChildren> {
      LevelNode& ln = all[i];
      kit_.write_node(id, ln.value, ln.node.sums.hess, ln.node.rows.size());
      if (!ln.split) {
        kit_.record_leaf(id, ln.node.rows);
        return std::nullopt;
      }
      const auto [l_id, r_id] = kit_.split_node(id, std::move(*ln.split), ln.value);
      return ReachedChildren{ln.left, ln.right, l_id, r_id};
    });
  }

  NodeToolkit kit_;
  const GrowParams& p_;
  bool by_level_ = true;
  std::vector<std::uint64_t> anchor_;
  std::vector<std::uint64_t> sample_;
  std::uint64_t seed_mix_ = 0;
  std::vector<NodeTask> stack_;
  std::vector<double> scratch_grad_, scratch_hess_;  // extra-trees mode: the row search's bins
};

}  // namespace

std::uint64_t depthwise_node_reservation(std::uint64_t max_depth) {
  return std::min(saturating_pow2(saturating_add(max_depth, 1)), kMaxReservedNodes);
}

double thermal_noise_scale(double thermal, double n_exp, double depth_gamma, std::uint64_t depth,
                           std::uint64_t n_candidates, std::uint64_t n_rows) {
  const double k = static_cast<double>(std::max<std::uint64_t>(n_candidates, 2));
  const double n = static_cast<double>(std::max<std::uint64_t>(n_rows, 1));
  const double scale = thermal * std::sqrt(2.0 * std::log(64.0 * k)) *
                       powi(depth_gamma, static_cast<std::int32_t>(depth)) / std::pow(n, n_exp);
  return std::fmin(scale, 3.0);
}

DecisionTree grow_tree_depthwise(const GrowRequest& request) { return DepthwiseGrower(request, true).grow(); }

DecisionTree grow_tree_depthwise_node_by_node(const GrowRequest& request) {
  return DepthwiseGrower(request, false).grow();
}

DecisionTree grow_tree_depthwise(const BinnedData& binned, std::span<const double> grad,
                                 std::span<const double> hess, std::span<const std::uint32_t> rows,
                                 std::span<const std::uint8_t> feature_mask, const DepthwiseParams& params,
                                 const DepthwiseExtras& extras) {
  return grow_tree_depthwise(GrowRequest{binned, grad, hess, rows, feature_mask, params, extras});
}

DecisionTree grow_tree_depthwise(const BinnedData& binned, std::span<const double> grad,
                                 std::span<const double> hess, std::span<const std::uint32_t> rows,
                                 std::span<const std::uint8_t> feature_mask, const DepthwiseParams& params,
                                 const DepthwiseExtras& extras, std::span<std::uint32_t> leaf_ids,
                                 DepthwiseScratch* scratch) {
  return grow_tree_depthwise(GrowRequest{binned, grad, hess, rows, feature_mask, params, extras, leaf_ids, scratch});
}

DecisionTree grow_tree_depthwise_node_by_node(const BinnedData& binned, std::span<const double> grad,
                                              std::span<const double> hess, std::span<const std::uint32_t> rows,
                                              std::span<const std::uint8_t> feature_mask,
                                              const DepthwiseParams& params, const DepthwiseExtras& extras,
                                              std::span<std::uint32_t> leaf_ids) {
  return grow_tree_depthwise_node_by_node(GrowRequest{binned, grad, hess, rows, feature_mask, params, extras, leaf_ids});
}

}  // namespace quorvel
