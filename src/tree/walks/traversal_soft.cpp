#include "tree/walks/traversal_soft.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "platform/failure.h"
#include "tree/walks/traversal_check.h"

namespace quorvel {
namespace {

struct SoftEntry {
  std::uint64_t node;
  double weight;
};

// A stack in a fixed local buffer that spills to the heap only for paths deeper than the
// buffer: deep trees never lose weight and shallow ones never allocate.
template <class T, std::size_t N>
class InlineStack {
 public:
  bool empty() const { return size_ == 0; }
  void push(T e) {
    if (size_ < N)
      inline_[size_] = e;
    else
      spill_.push_back(e);
    ++size_;
  }
  T pop() {
    --size_;
    if (size_ < N) return inline_[size_];
    const T e = spill_.back();
    spill_.pop_back();
    return e;
  }

 private:
  std::array<T, N> inline_;
  std::vector<T> spill_;
  std::size_t size_ = 0;
};

// One node of a blended path: its own value and the confidence given to the subtree below.
struct Step {
  double value;
  double d;
};

double feature_scale(const double* scale, std::size_t len, std::uint64_t f) {
  return (f < len && scale[f] > 0) ? scale[f] : 1.0;
}

// Confidence of a node at a depth: the share given to the subtree below it.
double path_confidence(const DecisionTree& tree, std::uint64_t p, std::uint64_t depth, double tau) {
  const double h = p < tree.node_h_sum.size() ? tree.node_h_sum[p] : 0.0;
  const double e = std::ldexp(1.0, static_cast<int>(std::min<std::uint64_t>(depth, 20))) * tau + h;
  return e > 0 ? h / e : 1.0;
}

// The soft walk of one row: on_leaf(leaf, weight) for every leaf part that survives the floor.
// The stack spills to the heap, so no part of the row's weight is lost on a deep tree.
template <class OnLeaf>
void soft_walk(const DecisionTree& tree, const BinnedData& binned, RawRow row, double bw, const double* scale,
               std::size_t scale_len, OnLeaf&& on_leaf) {
  const std::size_t n = checked_node_count(tree);
  const RawReader read{binned, row};
  InlineStack<SoftEntry, 128> stack;
  stack.push({0, 1.0});
  while (!stack.empty()) {
    const auto [p, w] = stack.pop();
    if (w < kSoftWeightFloor) continue;
    const std::uint32_t f = tree.split_features[p];
    if (f == kLeafFeature) {
      on_leaf(p, w);
      continue;
    }
    const SplitKind kind = node_split_kind<kKindsWithoutScore>(tree, p, [&](std::uint64_t g) { return read.categorical(g); });
    if (kind == SplitKind::threshold) {
      // A threshold blends the two sides by how far the value lies from the edge; an infinite
      // edge (at or beyond the last edge index) holds every value, so the row goes left.
      const RawReader::ThresholdTest t = read.threshold_test(f, tree.split_bins[p]);
      if (t.route != Route::missing && std::isfinite(t.edge)) {
        const double s = feature_scale(scale, scale_len, f);
        const double p_left = w * (1.0 / (1.0 + std::exp(-(t.edge - t.value) / (s * bw))));
        const double p_right = w - p_left;
        // The right part first, then the left part on top, so the left part is taken next.
        if (p_right > kSoftWeightFloor) stack.push({checked_child(p, tree.right_children[p], n), p_right});
        if (p_left > kSoftWeightFloor) stack.push({checked_child(p, tree.left_children[p], n), p_left});
      } else {
        stack.push({checked_child(p, route_child(tree, p, t.route), n), w});
      }
      continue;
    }
    // Every other kind decides the whole row by the routing rule.
    stack.push({checked_child(p, route_child(tree, p, route_split(kind, NodeRule{tree, p}, read)), n), w});
  }
}

// A leaf's ramp terms on a raw row, with its pair term when it has one: a leaf model's constant
// and slopes were fitted together with its pair term and make no model without it.
double soft_ramp_terms(const DecisionTree& tree, std::uint64_t p, const BinnedData& binned, RawRow row) {
  const double ramps = leaf_ramp_sum_raw(tree, p, binned, row);
  if (!(p < tree.leaf_pair_slopes.size() && tree.leaf_pair_slopes[p] != 0.0)) return ramps;
  return ramps + leaf_pair_term_raw(tree, p, binned, row);
}

}  // namespace

double tree_output_soft(const DecisionTree& tree, const BinnedData& binned, RawRow row, double bw,
                        const double* scale, std::size_t scale_len) {
  double sum = 0.0;
  soft_walk(tree, binned, row, bw, scale, scale_len,
            [&](std::uint64_t p, double w) { sum += w * (tree.values[p] + soft_ramp_terms(tree, p, binned, row)); });
  return sum;
}

double soft_leaf_parts(const DecisionTree& tree, const BinnedData& binned, RawRow row, double bw,
                       const double* scale, std::size_t scale_len, std::vector<SoftLeafPart>& parts) {
  double ramps = 0.0;
  soft_walk(tree, binned, row, bw, scale, scale_len, [&](std::uint64_t p, double w) {
    parts.push_back({static_cast<std::uint32_t>(p), w});
    ramps += w * soft_ramp_terms(tree, p, binned, row);
  });
  return ramps;
}

namespace {

double pruned_output(const DecisionTree& tree, std::uint64_t node, const BinnedData& binned, RawRow row, double tau,
                     std::uint64_t depth) {
  const std::size_t n = checked_node_count(tree);
  if (node >= n) fail_index(node, n);
  // The path is walked iteratively; each node's (value, confidence) is kept so the blend is
  // formed from the leaf upward exactly as the nested definition reads.
  const RawReader read{binned, row};
  InlineStack<Step, 64> path;
  while (tree.split_features[node] != kLeafFeature) {
    path.push({tree.values[node], path_confidence(tree, node, depth, tau)});
    node = checked_child(node, route_child(tree, node, route_node<kKindsWithoutScore>(tree, node, read)), n);
    ++depth;
  }
  double inner = tree.values[node];
  while (!path.empty()) {
    const Step s = path.pop();
    inner = (1 - s.d) * s.value + inner * s.d;
  }
  return inner;
}

}  // namespace

double tree_output_pruned(const DecisionTree& tree, std::uint64_t node, const BinnedData& binned, RawRow row,
                          double tau, std::uint64_t depth) {
  return pruned_output(tree, node, binned, row, tau, depth);
}

}  // namespace quorvel
