#include "model/passes/prune.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "model/passes/ensemble_scores.h"
#include "model/passes/node_terms.h"
#include "platform/failure.h"
#include "tree/monotone_order.h"

namespace quorvel {
namespace {

template <class T>
T entry_or_zero(const std::vector<T>& v, std::size_t i) {
  return i < v.size() ? v[i] : T{};
}

// Whether split node i, whose children are both leaves, merges; merges it when so. Leaves whose
// output depends on the row do not merge: their values alone say nothing of what they predict,
// and the merged leaf would drop their terms. A merge that would put node i out of order with its
// sibling leaf under a constrained split (parent p, kNoParent for the root) does not happen either.
constexpr std::size_t kNoParent = static_cast<std::size_t>(-1);

bool try_merge(DecisionTree& t, std::size_t i, double lambda, double theta, double unit, double share, std::size_t p,
               std::span<const std::int8_t> monotone) {
  const std::size_t l = t.left_children[i], r = t.right_children[i];
  if (node_has_terms(t, l) || node_has_terms(t, r)) return false;
  const double hl = std::max(entry_or_zero(t.node_h_sum, l), 0.0);
  if (r >= t.node_h_sum.size() || !(hl > 0.0)) return false;
  const double hr = std::max(t.node_h_sum[r], 0.0);
  if (!(hr > 0.0)) return false;
  const double vl = entry_or_zero(t.values, l), vr = entry_or_zero(t.values, r);
  if (!std::isfinite(vl) || !std::isfinite(vr)) return false;
  // The hessian masses count in units of the mean row weight: weights of any scale give the same test.
  // A member of a round of M trees holds 1 / M of its Newton values: the test reads them whole.
  const double ul = hl / unit, ur = hr / unit, dv = (vl - vr) / share;
  const double d = dv * dv / std::max(1.0 / (lambda + ul) + 1.0 / (lambda + ur), 1e-12);
  if (!std::isfinite(d) || d > theta) return false;
  const double merged = (vl * hl + vr * hr) / std::max(hl + hr, 1e-12);
  if (p != kNoParent) {
    const std::int8_t direction = split_direction(t, p, monotone);
    const std::size_t pl = t.left_children[p], pr = t.right_children[p];
    const std::size_t sibling = pl == i ? pr : pl;
    if (direction != 0 && sibling < t.size() && t.split_features[sibling] == kLeafFeature &&
        !in_order(direction, pl == i ? merged : t.values[sibling], pl == i ? t.values[sibling] : merged))
      return false;
  }
  t.values[i] = merged;
  t.split_features[i] = kLeafFeature;
  t.left_children[i] = 0;
  t.right_children[i] = 0;
  t.is_cat_split[i] = false;
  t.is_oblique_split[i] = false;
  if (i < t.cat_lookups.size()) t.cat_lookups[i].reset();
  if (i < t.node_h_sum.size()) t.node_h_sum[i] = std::max(hl + hr, 1e-12);
  if (i < t.node_count.size()) {
    const std::uint64_t n = std::uint64_t{entry_or_zero(t.node_count, l)} + entry_or_zero(t.node_count, r);
    t.node_count[i] = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
  }
  // Terms of the node from before it was split would otherwise come back with it.
  clear_node_terms(t, i);
  return true;
}

}  // namespace

bool prune_tree(DecisionTree& tree, std::size_t node, double lambda, double theta,
                std::span<const std::int8_t> monotone, double weight_unit, double member_share) {
  const double unit = std::isfinite(weight_unit) && weight_unit > 0.0 ? weight_unit : 1.0;
  const double share = std::isfinite(member_share) && member_share > 0.0 ? member_share : 1.0;
  const std::size_t n = tree.size();
  check(tree.values.size() >= n && tree.left_children.size() >= n && tree.right_children.size() >= n &&
            tree.is_cat_split.size() >= n && tree.is_oblique_split.size() >= n,
        "tree arrays shorter than its nodes");
  const auto is_leaf = [&](std::size_t i) { return i >= n || tree.split_features[i] == kLeafFeature; };
  if (is_leaf(node)) return true;
  // Result per node once its subtree is done: 1 leaf, 0 split. Each node is entered once; a
  // node reached twice means the children do not form a tree.
  enum : std::uint8_t { kTodo, kEntered, kLeaf, kSplit };
  std::vector<std::uint8_t> state(n, kTodo);
  std::vector<std::size_t> parent(n, kNoParent);
  std::vector<std::size_t> stack{node};
  while (!stack.empty()) {
    const std::size_t i = stack.back();
    if (is_leaf(i)) {
      stack.pop_back();
      if (i < n) state[i] = kLeaf;
      continue;
    }
    const std::size_t l = tree.left_children[i], r = tree.right_children[i];
    if (l >= n || r >= n) {
      stack.pop_back();
      state[i] = kSplit;
      continue;
    }
    if (state[i] == kTodo) {
      state[i] = kEntered;
      for (const std::size_t c : {r, l}) {
        check(state[c] == kTodo, "a tree node reached twice");
        parent[c] = i;
        stack.push_back(c);
      }
      continue;
    }
    stack.pop_back();
    const bool both_leaves = state[l] == kLeaf && state[r] == kLeaf;
    state[i] = both_leaves && try_merge(tree, i, lambda, theta, unit, share, parent[i], monotone) ? kLeaf : kSplit;
  }
  return state[node] == kLeaf;
}

double pruning_noise_variance(const QuorvelModel& model, const BinnedData& data, std::span<const double> labels,
                              std::span<const double> start, std::span<const double> weights,
                              const std::function<void()>& poll) {
  if (model.task != "regression") return 1.0;
  check(labels.size() >= start.size(), "labels shorter than the rows");
  check(weights.empty() || weights.size() >= start.size(), "weights shorter than the rows");
  const std::vector<double> scores = training_scores(model, data, start, poll);
  double v = 1.0;
  if (weights.empty()) {
    double sum = 0.0;
    for (std::size_t i = 0; i < scores.size(); ++i) sum += (scores[i] - labels[i]) * (scores[i] - labels[i]);
    if (!scores.empty()) v = sum / static_cast<double>(scores.size());
  } else {
    // Rows that training weighed 0 (or little) say nothing (or little) of the noise it fitted.
    double sum = 0.0, mass = 0.0;
    for (std::size_t i = 0; i < scores.size(); ++i) {
      sum += weights[i] * (scores[i] - labels[i]) * (scores[i] - labels[i]);
      mass += weights[i];
    }
    if (mass > 0.0) v = sum / mass;
  }
  return std::isfinite(v) ? std::max(v, 1e-300) : 1.0;
}

void prune_trees(QuorvelModel& model, double noise_variance, double weight_unit, double member_share) {
  const double lambda = std::max(model.lambda_reg, 1e-12);
  const double theta = std::min(std::max(model.gamma, 0.0) + 4.0 * model.split_pessimism + 0.75, 4.0) * noise_variance;
  for (DecisionTree& tree : model.trees)
    if (tree.size() > 0) {
      (void)prune_tree(tree, 0, lambda, theta, model.monotone_constraints, weight_unit, member_share);
      // The merged nodes' former subtrees are no part of the tree any more: neither counted, nor saved.
      (void)drop_unreachable_nodes(tree);
    }
}

}  // namespace quorvel
