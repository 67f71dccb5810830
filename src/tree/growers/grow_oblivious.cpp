#include "tree/growers/grow_oblivious.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/failure.h"
#include "platform/numeric.h"
#include "platform/parallel.h"
#include "platform/random.h"
#include "tree/binning/binned_data.h"
#include "tree/growers/grow_policy.h"
#include "tree/splits/oblivious_level.h"
#include "tree/splits/split_gain.h"

namespace quorvel {

namespace {

constexpr std::uint64_t kMaxReservedNodes = 65536;
constexpr std::uint64_t kGateMinRows = 16;
constexpr std::uint64_t kParallelMinFeatures = 4;
constexpr std::uint64_t kParallelMinVisits = 100000;

constexpr std::uint32_t kNoParent = 0xFFFFFFFFu;

// One node of the current level: its id, rows, and its parent's index among the previous level's
// nodes with rows.
struct LevelSlot {
  std::uint64_t id = 0;
  RowRange rows;
  std::uint32_t parent = kNoParent;
};

class ObliviousGrower {
 public:
  explicit ObliviousGrower(const GrowRequest& in) : kit_(in), p_(in.params), sample_(in.rows) {}

  DecisionTree grow() {
    // Nodes without rows still take their level's rule, so the tree is complete (2^d leaves after
    // d levels): a deeper limit acts as the ceiling, which keeps it within 65,536 leaves.
    const std::uint64_t depth_limit = std::min(p_.max_depth, kMaxObliviousDepth);
    const std::uint64_t reserve = std::min(saturating_pow2(depth_limit + 1), kMaxReservedNodes);
    GrowNode root = kit_.start_tree(reserve, false);
    n_rows_ = root.rows.end;
    std::vector<LevelSlot> level{{0, root.rows}};
    ranges_.assign(1, root.rows);
    std::vector<LevelNode> stats;
    std::vector<std::size_t> held;  // the level's nodes with rows
    // The level search may sweep the sample in its first order: every node keeps its rows in that
    // order (partitions are stable), and each row is marked with its node.
    if (depth_limit > 0) {
      node_of_row_.assign(kit_.binned().n_rows, 0xFFFFFFFFu);
      const std::span<const double> h = kit_.hess();
      unit_hess_ = std::all_of(h.begin(), h.end(), [](double v) { return v == 1.0; });
    }
    for (std::uint64_t depth = 0; depth < depth_limit; ++depth) {
      // Node statistics in row-list order; the nodes without rows hold value 0.0 already and take
      // no part in the search.
      // The nodes are summed side by side (each in its own row order); a row belongs to one node.
      held.clear();
      parent_of_.clear();
      std::uint64_t total = 0;
      for (std::size_t i = 0; i < level.size(); ++i) {
        if (level[i].rows.size() == 0) continue;
        held.push_back(i);
        parent_of_.push_back(level[i].parent);
        total += level[i].rows.size();
      }
      if (depth == 0) parent_of_.clear();
      stats.resize(held.size());
      parallel_for_each_index(
          held.size(),
          [&](std::size_t k) {
            const RowRange rows = level[held[k]].rows;
            stats[k] = level_node(rows);
            for (const std::uint32_t row : kit_.rows(rows)) node_of_row_[row] = static_cast<std::uint32_t>(k);
          },
          total < kParallelMinVisits ? held.size() + 1 : 2);
      for (std::size_t k = 0; k < held.size(); ++k) {
        const LevelSlot& s = level[held[k]];
        const LevelNode& node = stats[k];
        kit_.write_node(s.id, value_of(node.sums.grad, node.sums.hess, s.rows), node.sums.hess, s.rows.size());
      }
      const std::span<const std::uint64_t> features = kit_.allowed();
      const bool parallel =
          features.size() >= kParallelMinFeatures && saturating_mul(total, features.size()) >= kParallelMinVisits;
      ObliviousLevel lv = level_of(stats, depth);
      lv.parent_of = parent_of_;
      lv.keep_histograms = depth + 1 < depth_limit;
      const LevelSplit best = find_best_level_split(lv, features, kit_.grad(), parallel);
      if (!(best.score > 0.0)) break;
      if (gated(lv, level, best, depth, total, parallel)) break;
      level = split_level(level, best);
    }
    for (std::uint64_t id = 0; id < ranges_.size(); ++id)
      if (kit_.nodes().split_features[id] == kLeafFeature) kit_.record_leaf(id, ranges_[id]);
    return kit_.finish();
  }

 private:
  // A node without rows has value 0.0, also when lambda is 0; so has a flat one (rests_flat).
  double value_of(double g, double h, RowRange r) const {
    if (r.size() == 0 || rests_flat(p_, h, kit_.rows(r))) return 0.0;
    const double v = leaf_value(g, h, r.size(), p_.lambda_reg, p_.l1_reg);
    return p_.log_mean ? bound_log_mean(v, g, h) : v;
  }

  LevelNode level_node(RowRange r) const {
    LevelNode node{r.start, r.end, {}};
    const std::span<const double> g = kit_.grad(), h = kit_.hess();
    for (const std::uint32_t row : kit_.rows(r)) {
      const double gr = at(g, row);
      node.sums.grad += gr;
      node.sums.hess += at(h, row);
      node.sums.grad_sq += gr * gr;
      node.sums.count += 1.0;
    }
    return node;
  }

  ObliviousLevel level_of(std::span<const LevelNode> nodes, std::uint64_t depth) {
    ObliviousLevel lv{kit_.binned(), kit_.rows({0, n_rows_}), nodes, kit_.hess()};
    lv.lambda = p_.lambda_reg;
    lv.l1 = p_.l1_reg;
    lv.gamma = p_.gamma;
    lv.min_h = kit_.min_child_hess();
    lv.gain_penalty = p_.gain_penalty;
    lv.leaf_var_shrink = p_.leaf_var_shrink;
    lv.extra_trees = p_.extra_trees;
    lv.seed = p_.seed;
    lv.level = depth;
    lv.scratch = &level_scratch_;
    lv.sample = sample_;
    lv.node_of_row = node_of_row_;
    lv.unit_hess = unit_hess_;
    // The tree's reading of a column and its anchored steps are the first level's own (its one node
    // holds the tree's rows, as a node grower's root does). Below it the splits have taken part of
    // the column's spread out, and the tree's reading credited thin levels past what was left
    // ("rank" on many levels, held-out 0.97 -> 1.06 x plain over four data seeds): deeper levels
    // pool them.
    if (depth == 0) {
      const CategoryRule rule = kit_.category_rule();
      lv.cat_columns = rule.columns;
      lv.cat_anchors = rule.anchors;
    }
    return lv;
  }

  // The signal gate: growth stops when the level's gradients, shuffled within each node, find a
  // split worth more than the real one divided by the gate.
  bool gated(const ObliviousLevel& lv, std::span<const LevelSlot> level, const LevelSplit& best, std::uint64_t depth,
             std::uint64_t total, bool parallel) const {
    const double gate = kit_.binned().signal_gate;
    if (total < kGateMinRows || !(gate > 0.0)) return false;
    // The shuffled gradients neither use nor replace the kept histograms.
    ObliviousLevel shuffled = lv;
    shuffled.parent_of = {};
    shuffled.keep_histograms = false;
    std::vector<double> permuted(kit_.grad().begin(), kit_.grad().end());
    ChaChaRng rng((depth * 0x9E3779B97F4A7C15ULL) ^ p_.seed ^ 0xF1EA5EED0BADC0DEULL);
    const std::span<const double> grad = kit_.grad();
    std::vector<double> values;
    for (const LevelSlot& s : level) {
      if (s.rows.size() < 2) continue;
      const std::span<const std::uint32_t> rows = kit_.rows(s.rows);
      values.clear();
      for (const std::uint32_t r : rows) values.push_back(at(grad, r));
      rng.partial_shuffle(std::span<double>(values), values.size());
      for (std::size_t i = 0; i < rows.size(); ++i) permuted[rows[i]] = values[i];
    }
    const LevelSplit null = find_best_level_split(shuffled, kit_.allowed(), permuted, parallel);
    return std::max(null.score, 0.0) * gate > best.score;
  }

  // Splits every node of the level, those without rows too (their children get value 0.0 and cost
  // no search); returns the next level's nodes.
  std::vector<LevelSlot> split_level(std::span<const LevelSlot> level, const LevelSplit& best) {
    SplitCandidate split;
    split.feature = best.feature;
    split.threshold_bin = static_cast<std::uint16_t>(best.bin);
    split.missing_goes_left = best.missing_goes_left;
    split.kind = best.is_categorical ? SplitKind::category_set : SplitKind::threshold;
    split.cat_left_mask = best.cat_mask;
    std::vector<LevelSlot> next;
    next.reserve(2 * level.size());
    std::vector<std::size_t> summed;  // positions in `next` of the children of nodes with rows
    std::vector<GradHessSum> sums;
    std::uint32_t held = 0;  // index of s among the level's nodes with rows
    for (const LevelSlot& s : level) {
      if (s.rows.size() == 0) {
        const auto [l, r] = kit_.split_node(s.id, split, 0.0);
        for (const std::uint64_t id : {l, r}) {
          kit_.write_node(id, 0.0, 0.0, 0);
          if (ranges_.size() <= id) ranges_.resize(id + 1);
          ranges_[id] = s.rows;
          next.push_back({id, s.rows});
        }
        continue;
      }
      const double v = kit_.nodes().values[s.id];
      const std::uint64_t mid = kit_.partition(s.rows, split);
      const auto [l, r] = kit_.split_node(s.id, split, v);
      for (const LevelSlot child : {LevelSlot{l, {s.rows.start, mid}, held}, LevelSlot{r, {mid, s.rows.end}, held}}) {
        if (ranges_.size() <= child.id) ranges_.resize(child.id + 1);
        ranges_[child.id] = child.rows;
        summed.push_back(next.size());
        next.push_back(child);
      }
      ++held;
    }
    // The children of nodes with rows are summed side by side, each over its own rows.
    sums.resize(summed.size());
    std::uint64_t total = 0;
    for (const std::size_t i : summed) total += next[i].rows.size();
    parallel_for_each_index(
        summed.size(),
        [&](std::size_t k) { sums[k] = sum_grad_hess(kit_.grad(), kit_.hess(), kit_.rows(next[summed[k]].rows)); },
        total < kParallelMinVisits ? summed.size() + 1 : 2);
    for (std::size_t k = 0; k < summed.size(); ++k) {
      const LevelSlot& c = next[summed[k]];
      kit_.write_node(c.id, value_of(sums[k].grad, sums[k].hess, c.rows), sums[k].hess, c.rows.size());
    }
    return next;
  }

  NodeToolkit kit_;
  const GrowParams& p_;
  std::vector<RowRange> ranges_;  // by node id
  ObliviousLevelScratch level_scratch_;
  std::span<const std::uint32_t> sample_;    // the tree's rows in their first order
  std::vector<std::uint32_t> node_of_row_;  // per matrix row: its node's index among the level's
  std::vector<std::uint32_t> parent_of_;    // per node of the level with rows: its parent's index
  bool unit_hess_ = false;
  std::uint64_t n_rows_ = 0;
};

}  // namespace

DecisionTree grow_tree_oblivious(const GrowRequest& request) { return ObliviousGrower(request).grow(); }

}  // namespace quorvel
