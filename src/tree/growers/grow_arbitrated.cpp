#include "tree/growers/grow_arbitrated.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "platform/numeric.h"
#include "tree/binning/binned_data.h"
#include "tree/growers/grow_depthwise.h"
#include "tree/growers/node_leaf_steps.h"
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

  DecisionTree grow() {
    const std::uint64_t reserve = depthwise_node_reservation(p_.max_depth);
    Task root{kit_.start_tree(reserve), {}};
    root.held.rows = {0, held_size()};
    root.held.sums = sum_grad_hess(kit_.grad(), kit_.hess(), kit_.held_out_rows(root.held.rows));
    if (root.node.histograms && root.held.rows.size() >= 2)
      root.held.histograms = kit_.held_out_histograms(root.held.rows);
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
    fp.gain_penalty = p_.gain_penalty;
    HeldOutNode held;
    held.set = t.held.histograms ? &*t.held.histograms : nullptr;
    held.n_rows = t.held.rows.size();
    held.sums = t.held.sums;
    // The missing-mass penalty in the gain's units, as every histogram search measures it, for
    // both row lists.
    if (any_feature_may_miss(kit_.binned(), candidates)) {
      fp.grad_dispersion = gradient_dispersion(kit_.grad(), kit_.rows(node.rows), node.sums.grad, node.sums.hess);
      held.dispersion =
          gradient_dispersion(kit_.grad(), kit_.held_out_rows(t.held.rows), held.sums.grad, held.sums.hess);
    }
    const PooledSearchContext ctx{slot_of_, *node.histograms, kit_.binned(), fp, p_.monotone_constraints, held,
                                  p_.arbitration_mode};
    return par_best_split_pooled(candidates, ctx);
  }

  void process(Task t) {
    GrowNode& node = t.node;
    const std::uint64_t n = node.rows.size();
    const double v = arbitrated_node_value(node.sums.grad, node.sums.hess, n, p_.lambda_reg);
    kit_.write_node(node.id, v, node.sums.hess, n);
    if (!kit_.can_split(node) || !node.histograms)
      return leaf(t, lookups_ ? stopped_node_lookup(kit_, node, v) : std::nullopt);

    SplitCandidate best = best_split(t, candidates_for(node));
    if (lookups_)
      if (auto lookup = split_node_lookup(kit_, node, v, best.gain)) return leaf(t, std::move(lookup));
    if (!(std::isfinite(best.gain) && best.gain > 0.0)) return leaf(t);
    const std::uint64_t p = kit_.partition(node.rows, best);
    GrowNode& held = t.held;
    const std::uint64_t q = kit_.partition_held_out(held.rows, best);
    if (p == node.rows.start || p == node.rows.end) return leaf(t);

    const ChildSums sums = kit_.child_sums(node, best, p);
    // A node with held-out histograms reads its held-out children's sums from the split feature's
    // slot; one without has at most one held-out row.
    GradHessSum held_left;
    if (held.histograms)
      held_left = rule_sums_from_histograms(best, kit_.binned(), *held.histograms, slot_of_[best.feature]).left;
    else
      held_left = sum_grad_hess(kit_.grad(), kit_.hess(), kit_.held_out_rows({held.rows.start, q}));
    const GradHessSum held_right{held.sums.grad - held_left.grad, held.sums.hess - held_left.hess};
    const auto [l_id, r_id] = kit_.split_node(node.id, std::move(best), v);

    Task left{child_node(node, {node.rows.start, p}, l_id, sums.left),
              child_node(held, {held.rows.start, q}, l_id, held_left)};
    Task right{child_node(node, {p, node.rows.end}, r_id, sums.right),
               child_node(held, {q, held.rows.end}, r_id, held_right)};
    if (node.depth + 1 < p_.max_depth) {
      const bool fit_left = left.node.rows.size() >= 2, fit_right = right.node.rows.size() >= 2;
      // Both row lists' children side by side; held-out histograms only beside fitting ones.
      jobs_.clear();
      jobs_.push_back(NodeToolkit::child_histogram_job(node, p, fit_left, fit_right));
      const bool held_jobs = held.histograms.has_value();
      if (held_jobs) {
        jobs_.push_back(NodeToolkit::child_histogram_job(held, q, fit_left && left.held.rows.size() >= 2,
                                                         fit_right && right.held.rows.size() >= 2));
        jobs_.back().held_out = true;
      }
      kit_.child_histograms_side_by_side(jobs_);
      left.node.histograms = std::move(jobs_[0].left);
      right.node.histograms = std::move(jobs_[0].right);
      if (held_jobs) {
        left.held.histograms = std::move(jobs_[1].left);
        right.held.histograms = std::move(jobs_[1].right);
      }
    }
    kit_.release(node);
    kit_.release(held);
    stack_.push_back(std::move(right));
    stack_.push_back(std::move(left));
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

DecisionTree grow_tree_depthwise_arbitrated(const GrowRequest& request) {
  const GrowParams& p = request.params;
  const bool held = request.extras.held_out_rows && !request.extras.held_out_rows->empty();
  if (p.extra_trees || !held || p.arbitration_mode == 0) return delegate(request);
  // Only the held-out rows reach the toolkit: the other extras belong to the default grower.
  const GrowExtras extras{request.extras.held_out_rows, std::nullopt};
  const GrowRequest in{request.binned, request.grad, request.hess,     request.rows,   request.feature_mask,
                       p,              extras,       request.leaf_ids, request.scratch};
  return ArbitratedGrower(in).grow();
}

}  // namespace quorvel
