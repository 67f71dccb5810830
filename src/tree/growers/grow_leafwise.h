#pragma once
// The best-first grower ("leafwise" and "trunk1_balanced"): every open leaf with an admitted
// split waits in a priority queue, and the leaf whose split is worth most is split next, until the
// tree holds max_leaves leaves, no open leaf is left or the depth limit stops every leaf.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tree/decision_tree.h"
#include "tree/growers/node_toolkit.h"

namespace quorvel {

// Grows one tree (see GrowRequest). Reads max_leaves and trunk1_balanced of the params; with
// leaf_experts set it grows no lookup leaves.
DecisionTree grow_tree_leafwise(const GrowRequest& request);

// Queued leaves split side by side ahead of their turn, each committed when the queue pops it:
// most of a big tree's splits are of nodes too small to keep the workers busy one at a time.
// Fixed, so the work never depends on the thread count; the tree is the same for any count.
inline constexpr std::size_t kLeavesAhead = 8;
// The same tree with up to `leaves_ahead` leaves split side by side (0: one at a time, as a tree
// of randomized splits or one too small for histograms always is).
DecisionTree grow_tree_leafwise(const GrowRequest& request, std::size_t leaves_ahead);

// The queue key of a leaf whose split has admitted gain `gain` and sends `left_hess` of the node's
// `hess` hessian mass left: the gain itself, or under "trunk1_balanced" the gain times
// (0.25 + a balance factor that is 1 for an even split and near 0 for a lopsided one).
double leafwise_priority(double gain, bool balanced, double hess, double left_hess);

// A max-heap of priorities that pops equal priorities in a fixed order: a pop moves the last
// record into the root's hole, sends the hole down to the bottom along the larger child (the
// right one unless the left is strictly larger) and sifts the record up from there.
template <class T>
class LeafQueue {
 public:
  void reserve(std::size_t n) { items_.reserve(n); }
  bool empty() const noexcept { return items_.empty(); }
  std::size_t size() const noexcept { return items_.size(); }
  const T& top() const { return items_.front(); }
  void push(T item) {
    items_.push_back(std::move(item));
    sift_up(0, items_.size() - 1);
  }
  T pop() {
    T item = std::move(items_.back());
    items_.pop_back();
    if (!items_.empty()) {
      std::swap(item, items_[0]);
      sift_down_to_bottom(0);
    }
    return item;
  }
  std::span<T> items() noexcept { return items_; }

 private:
  void sift_up(std::size_t start, std::size_t pos) {
    T moving = std::move(items_[pos]);
    while (pos > start) {
      const std::size_t parent = (pos - 1) / 2;
      if (!(moving.priority > items_[parent].priority)) break;
      items_[pos] = std::move(items_[parent]);
      pos = parent;
    }
    items_[pos] = std::move(moving);
  }
  void sift_down_to_bottom(std::size_t pos) {
    const std::size_t end = items_.size(), start = pos;
    T moving = std::move(items_[pos]);
    std::size_t child = 2 * pos + 1;
    while (end >= 2 && child <= end - 2) {
      if (!(items_[child].priority > items_[child + 1].priority)) ++child;
      items_[pos] = std::move(items_[child]);
      pos = child;
      child = 2 * pos + 1;
    }
    if (child == end - 1) {
      items_[pos] = std::move(items_[child]);
      pos = child;
    }
    items_[pos] = std::move(moving);
    sift_up(start, pos);
  }

  std::vector<T> items_;
};

}  // namespace quorvel
