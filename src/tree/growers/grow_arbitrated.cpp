#include "tree/growers/grow_arbitrated.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "platform/numeric.h"
#include "platform/parallel.h"
#include "tree/binning/binned_data.h"
#include "tree/growers/grow_depthwise.h"
#include "tree/growers/node_leaf_steps.h"
#include "tree/growers/node_split_kinds.h"
#include "tree/splits/split_gain.h"
#include "tree/splits/split_search_pooled.h"

namespace quorvel {
namespace {

// The default grower with only the options this grower shares with it.
DecisionTree delegate(const GrowRequest& in) {
  const GrowParams& q = in.params;
  GrowParams p;
  p.lambda_reg = q.lambda_reg;
  p.l1_reg = 0.0;
  p.gamma = q.gamma;
  p.max_depth = q.max_depth;
  p.min_child_weight = q.min_child_weight;
  p.colsample_bylevel = q.colsample_bylevel;
  p.seed = q.seed;
  p.random_strength = q.random_strength;
  p.cat_smooth = q.cat_smooth;
  p.cat_rule = q.cat_rule;
  p.cat_lookup_smooth = q.leaf_experts ? 0.0 : q.cat_lookup_smooth;
  p.monotone_constraints = q.monotone_constraints;
  p.gain_penalty = q.gain_penalty;
  p.extra_trees = q.extra_trees;
  p.leaf_models = q.leaf_models;
  p.score_feature = q.score_feature;
  const GrowExtras none;
  return grow_tree_depthwise(GrowRequest{in.binned, in.grad, in.hess, in.rows, in.feature_mask, p, none, in.leaf_ids,
                                         in.scratch});
}

class ArbitratedGrower {
 public:
  explicit ArbitratedGrower(const GrowRequest& in) : kit_(in), p_(in.params) {
    lookups_ = p_.cat_lookup_smooth > 0.0 && !p_.leaf_experts;
    slot_of_.assign(in.binned.n_features, kNoHistogramSlot);
    const auto slotted = kit_.histogram_features();
    for (std::size_t j = 0; j < slotted.size(); ++j) slot_of_[slotted[j]] = static_cast<std::uint32_t>(j);
  }

  // Depth first, node by node, when `by_level` is false or a node's feature sample is keyed by
  // its id (colsample_bylevel < 1: the id is known only once the subtrees to its left are grown);
  // else a whole level at a time, numbered afterwards as depth first numbers it.
  DecisionTree grow(bool by_level) {
    const std::uint64_t reserve = depthwise_node_reservation(p_.max_depth);
    Task root{kit_.start_tree(reserve), {}};
    root.held.rows = {0, held_size()};
    // The held-out sums are one sequential pass (their order sets the last bits): it runs on one
    // worker while the others build the held-out histograms.
    const auto held_sums = [&] {
      root.held.sums = sum_grad_hess(kit_.grad(), kit_.hess(), kit_.held_out_rows(root.held.rows));
    };
    if (root.node.histograms && root.held.rows.size() >= 2)
      fork_join(held_sums, [&] { root.held.histograms = kit_.held_out_histograms(root.held.rows); });
    else
      held_sums();
    if (by_level && kit_.sample_size() == 0) {
      grow_by_level(std::move(root));
      return kit_.finish();
    }
    // Depth first holds at most one pending sibling per level.
    stack_.reserve(std::min<std::uint64_t>(reserve, saturating_add(p_.max_depth, 2)));
    stack_.push_back(std::move(root));
    while (!stack_.empty()) {
      Task t = std::move(stack_.back());
      stack_.pop_back();
      process(std::move(t));
    }
    return kit_.finish();
  }

 private:
  // The held-out rows get histograms (over the same slots) wherever the fitting rows do and
  // there are at least two of them: a feature's held-out gain is then a read of its slot, not a
  // pass over the rows, and the children's come from the smaller child and a subtraction.
  struct Task {
    GrowNode node;  // its fitting rows, sums and histograms
    GrowNode held;  // its held-out rows (in the held-out list), their sums and histograms
  };

  std::uint64_t held_size() const { return kit_.extras().held_out_rows ? kit_.extras().held_out_rows->size() : 0; }

  void leaf(Task& t, std::optional<CatLookup> lookup = std::nullopt) {
    if (lookup) kit_.nodes().cat_lookups[t.node.id] = std::move(*lookup);
    kit_.record_leaf(t.node.id, t.node.rows);
    kit_.record_held_out_leaf(t.node.id, t.held.rows);
    kit_.release(t.node);
    kit_.release(t.held);
  }

  std::span<const std::uint64_t> candidates_for(const GrowNode& node) {
    if (kit_.sample_size() == 0) return kit_.allowed();
    const std::uint64_t seed = node.depth * 1000003ULL + (p_.seed * 0x9E3779B1ULL + node.id);
    return kit_.sample_features(seed, kit_.sample_size(), sample_);
  }

  SplitCandidate best_split(const Task& t, std::span<const std::uint64_t> candidates) const {
    const GrowNode& node = t.node;
    FeatureSearchParams fp;
    fp.grad_sum = node.sums.grad;
    fp.hess_sum = node.sums.hess;
    fp.lambda_reg = p_.lambda_reg;
    fp.gamma = p_.gamma;
    fp.min_child_hess = kit_.min_child_hess();
    fp.noise = p_.random_strength;
    fp.node_seed = node.depth + p_.seed;
    fp.cat_smooth = p_.cat_smooth;
    fp.cat_rule = kit_.category_rule(node);
    fp.cat_min_hess = p_.cat_rule.node_floor(node.sums.hess, node.rows.size());
    fp.gain_penalty = p_.gain_penalty;
    HeldOutNode held;
    held.set = t.held.histograms ? &*t.held.histograms : nullptr;
    held.n_rows = t.held.rows.size();
    held.sums = t.held.sums;
    // The missing-mass penalty and the category-set charge in the gain's units, as every
    // histogram search measures them, for both row lists.
    if (any_feature_may_miss(kit_.binned(), candidates) ||
        (fp.cat_rule.noise_charge && any_feature_categorical(kit_.binned(), candidates))) {
      fp.grad_dispersion = gradient_dispersion(kit_.grad(), kit_.rows(node.rows), node.sums.grad, node.sums.hess);
      held.dispersion =
          gradient_dispersion(kit_.grad(), kit_.held_out_rows(t.held.rows), held.sums.grad, held.sums.hess);
    }
    fp.node_rows = {&kit_.binned(), kit_.grad(), kit_.hess(), kit_.rows(node.rows), {}};
    const PooledSearchContext ctx{slot_of_, *node.histograms, kit_.binned(), fp, p_.monotone_constraints, held,
                                  p_.arbitration_mode};
    if (p_.extra_trees) return find_random_arbitrated_split(kit_, node, candidates, ctx);
    return par_best_split_pooled(candidates, ctx);
  }

  void process(Task t) {
    LevelNode ln;
    ln.t = std::move(t);
    decide(ln, candidates_for(ln.t.node));
    GrowNode& node = ln.t.node;
    GrowNode& held = ln.t.held;
    kit_.write_node(node.id, ln.value, node.sums.hess, node.rows.size());
    if (!ln.split) return leaf(ln.t, std::move(ln.lookup));
    const std::uint64_t p = kit_.partition(node.rows, *ln.split);
    const std::uint64_t q = kit_.partition_held_out(held.rows, *ln.split);
    if (p == node.rows.start || p == node.rows.end) return leaf(ln.t);

    auto [left, right] = child_tasks(ln.t, *ln.split, p, q);
    const auto [l_id, r_id] = kit_.split_node(node.id, std::move(*ln.split), ln.value);
    left.node.id = left.held.id = l_id;
    right.node.id = right.held.id = r_id;
    if (node.depth + 1 < p_.max_depth) {
      jobs_.clear();
      push_child_jobs(ln.t, p, q, left, right);
      kit_.child_histograms_side_by_side(jobs_);
      take_child_histograms(0, ln.t, left, right);
    }
    kit_.release(node);
    kit_.release(held);
    stack_.push_back(std::move(right));
    stack_.push_back(std::move(left));
  }

  // The children of a node split at p (fitting rows) and q (held-out rows), with their sums and
  // no ids yet. A node with held-out histograms reads its held-out children's sums from the split
  // feature's slot; one without has at most one held-out row.
  std::pair<Task, Task> child_tasks(const Task& t, const SplitCandidate& split, std::uint64_t p,
                                    std::uint64_t q) const {
    const GrowNode& node = t.node;
    const GrowNode& held = t.held;
    const ChildSums sums = kit_.child_sums(node, split, p);
    GradHessSum held_left;
    if (held.histograms)
      held_left = rule_sums_from_histograms(split, kit_.binned(), *held.histograms, slot_of_[split.feature]).left;
    else
      held_left = sum_grad_hess(kit_.grad(), kit_.hess(), kit_.held_out_rows({held.rows.start, q}));
    const GradHessSum held_right{held.sums.grad - held_left.grad, held.sums.hess - held_left.hess};
    const std::uint64_t f = split.feature;
    return {Task{child_node(node, {node.rows.start, p}, 0, sums.left, f),
                 child_node(held, {held.rows.start, q}, 0, held_left, f)},
            Task{child_node(node, {p, node.rows.end}, 0, sums.right, f),
                 child_node(held, {q, held.rows.end}, 0, held_right, f)}};
  }

  // The children's histogram jobs of a node split at p and q: the fitting rows', and the
  // held-out rows' only beside fitting ones.
  void push_child_jobs(const Task& parent, std::uint64_t p, std::uint64_t q, const Task& left, const Task& right) {
    const bool fit_left = left.node.rows.size() >= 2, fit_right = right.node.rows.size() >= 2;
    jobs_.push_back(NodeToolkit::child_histogram_job(parent.node, p, fit_left, fit_right));
    if (parent.held.histograms) {
      jobs_.push_back(NodeToolkit::child_histogram_job(parent.held, q, fit_left && left.held.rows.size() >= 2,
                                                       fit_right && right.held.rows.size() >= 2));
      jobs_.back().held_out = true;
    }
  }

  // Hands the results of push_child_jobs, starting at job j, to the children; returns the next job.
  std::size_t take_child_histograms(std::size_t j, const Task& parent, Task& left, Task& right) {
    left.node.histograms = std::move(jobs_[j].left);
    right.node.histograms = std::move(jobs_[j++].right);
    if (parent.held.histograms) {
      left.held.histograms = std::move(jobs_[j].left);
      right.held.histograms = std::move(jobs_[j++].right);
    }
    return j;
  }

  // One node of the level-at-a-time expansion.
  struct LevelNode {
    Task t;
    double value = 0.0;
    std::optional<CatLookup> lookup;      // a leaf's table
    std::optional<SplitCandidate> split;  // absent: a leaf
    std::uint64_t mid = 0;                // first fitting row of the right child
    std::uint64_t held_mid = 0;           // first held-out row of the right child
    std::size_t left = 0;                 // children, positions in the node list
    std::size_t right = 0;
  };

  // Value, stop rules, search over `candidates` and lookup table of one node, before its
  // partition; writes nothing but `ln`.
  void decide(LevelNode& ln, std::span<const std::uint64_t> candidates) const {
    const GrowNode& node = ln.t.node;
    ln.value = rests_flat(p_, node.sums.hess, kit_.rows(node.rows))
                   ? 0.0
                   : arbitrated_node_value(node.sums.grad, node.sums.hess, node.rows.size(), p_.lambda_reg);
    if (p_.log_mean) ln.value = bound_log_mean(ln.value, node.sums.grad, node.sums.hess);
    if (!kit_.can_split(node) || !node.histograms) {
      if (lookups_) ln.lookup = stopped_node_lookup(kit_, node, ln.value);
      return;
    }
    SplitCandidate best = best_split(ln.t, candidates);
    if (lookups_)
      if ((ln.lookup = split_node_lookup(kit_, node, ln.value, best.gain))) return;
    if (std::isfinite(best.gain) && best.gain > 0.0) ln.split = std::move(best);
  }

  // The children of a node whose split sends fitting rows both ways, appended to the list.
  void add_children(std::vector<LevelNode>& all, std::size_t i) {
    LevelNode& ln = all[i];
    auto [left, right] = child_tasks(ln.t, *ln.split, ln.mid, ln.held_mid);
    ln.left = all.size();
    all.emplace_back().t = std::move(left);
    ln.right = all.size();
    all.emplace_back().t = std::move(right);
  }

  // Expands every node of a depth at once: the searches, the partitions of both row lists and
  // every child histogram of the level run side by side. Ids are handed out at the end.
  void grow_by_level(Task root) {
    std::vector<LevelNode> all(1);
    all[0].t = std::move(root);
    std::vector<std::size_t> level{0}, next, splitting, building;
    std::vector<PartitionJob> partitions;
    while (!level.empty()) {
      parallel_for_each_index(level.size(), [&](std::size_t k) { decide(all[level[k]], kit_.allowed()); });
      splitting.clear();
      partitions.clear();
      for (std::size_t i : level)
        if (all[i].split) splitting.push_back(i);
      // Fitting rows first, then the held-out rows, each node's in the order of the level.
      for (std::size_t i : splitting) partitions.push_back({all[i].t.node.rows, &*all[i].split});
      for (std::size_t i : splitting) partitions.push_back({all[i].t.held.rows, &*all[i].split, 0, true});
      kit_.partition_side_by_side(partitions);
      next.clear();
      building.clear();
      all.reserve(all.size() + 2 * splitting.size());  // add_children holds references into it
      for (std::size_t k = 0; k < splitting.size(); ++k) {
        LevelNode& ln = all[splitting[k]];
        ln.mid = partitions[k].mid;
        ln.held_mid = partitions[splitting.size() + k].mid;
        if (ln.mid == ln.t.node.rows.start || ln.mid == ln.t.node.rows.end) {
          ln.split.reset();
          continue;
        }
        add_children(all, splitting[k]);
        next.push_back(ln.left);
        next.push_back(ln.right);
        if (ln.t.node.depth + 1 < p_.max_depth) building.push_back(splitting[k]);
      }
      // Every fitting and held-out child histogram of the level in one call; held-out ones only
      // beside fitting ones.
      jobs_.clear();
      for (std::size_t i : building) {
        const LevelNode& ln = all[i];
        push_child_jobs(ln.t, ln.mid, ln.held_mid, all[ln.left].t, all[ln.right].t);
      }
      kit_.child_histograms_side_by_side(jobs_);
      std::size_t j = 0;
      for (std::size_t i : building) {
        const LevelNode& ln = all[i];
        j = take_child_histograms(j, ln.t, all[ln.left].t, all[ln.right].t);
      }
      for (std::size_t i : level) {
        kit_.release(all[i].t.node);
        kit_.release(all[i].t.held);
      }
      level.swap(next);
    }
    lay_out_depth_first(all);
  }

  // Writes the nodes as process() would have: a node's children take the next two ids when the
  // node is reached, the left subtree is reached before the right one, and leaves (their tables,
  // fitting and held-out rows) are recorded in that order.
  void lay_out_depth_first(std::vector<LevelNode>& all) {
    reach_depth_first([&](std::size_t i, std::uint64_t id) -> std::optional<ReachedChildren> {
      LevelNode& ln = all[i];
      kit_.write_node(id, ln.value, ln.t.node.sums.hess, ln.t.node.rows.size());
      if (!ln.split) {
        if (ln.lookup) kit_.nodes().cat_lookups[id] = std::move(*ln.lookup);
        kit_.record_leaf(id, ln.t.node.rows);
        kit_.record_held_out_leaf(id, ln.t.held.rows);
        return std::nullopt;
      }
      const auto [l_id, r_id] = kit_.split_node(id, std::move(*ln.split), ln.value);
      return ReachedChildren{ln.left, ln.right, l_id, r_id};
    });
  }

  NodeToolkit kit_;
  const GrowParams& p_;
  bool lookups_ = false;
  std::vector<std::uint32_t> slot_of_;
  std::vector<std::uint64_t> sample_;
  std::vector<Task> stack_;
  std::vector<ChildHistogramJob> jobs_;
};

}  // namespace

double arbitrated_node_value(double g, double h, std::uint64_t n, double lambda) {
  const double denom = lambda / std::sqrt(static_cast<double>(std::max<std::uint64_t>(n, 1))) + (lambda + h);
  if (denom == 0.0 || !std::isfinite(denom)) return 0.0;
  return -g / denom;
}

namespace {

DecisionTree grow_arbitrated(const GrowRequest& request, bool by_level) {
  const GrowParams& p = request.params;
  const bool held = request.extras.held_out_rows && !request.extras.held_out_rows->empty();
  if (!held || p.arbitration_mode == 0) return delegate(request);
  // The held-out rows and the anchored steps reach the toolkit: the gain prior belongs to the
  // default grower.
  const GrowExtras extras{request.extras.held_out_rows, std::nullopt, request.extras.level_anchors,
                          request.extras.shared_anchors};
  const GrowRequest in{request.binned, request.grad, request.hess,     request.rows,   request.feature_mask,
                       p,              extras,       request.leaf_ids, request.scratch};
  return ArbitratedGrower(in).grow(by_level);
}

}  // namespace

DecisionTree grow_tree_depthwise_arbitrated(const GrowRequest& request) { return grow_arbitrated(request, true); }

DecisionTree grow_tree_depthwise_arbitrated_node_by_node(const GrowRequest& request) {
  return grow_arbitrated(request, false);
}

}  // namespace quorvel
