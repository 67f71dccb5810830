#include "tree/growers/grow_depthwise.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <tbb/parallel_invoke.h>

#include "platform/failure.h"
#include "platform/numeric.h"
#include "platform/parallel.h"
#include "platform/random.h"
#include "tree/binning/binned_data.h"
#include "tree/histograms/grad_sums.h"
#include "tree/histograms/histogram.h"
#include "tree/histograms/histogram_kernels.h"
#include "tree/splits/split_admission.h"
#include "tree/splits/split_gain.h"
#include "tree/splits/split_route.h"
#include "tree/splits/split_search.h"

namespace quorvel {

namespace {

constexpr std::uint64_t kMaxReservedNodes = 65536;
constexpr std::uint64_t kNoRange = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kHeldOutMinRows = 8;
constexpr std::size_t kPartitionChunk = 16384;

struct NodeTask {
  std::optional<NodeHistograms> histograms;
  std::uint64_t rows_start = 0;
  std::uint64_t rows_end = 0;
  std::uint64_t depth = 0;
  std::uint64_t node_id = 0;
  double grad_sum = 0.0;
  double hess_sum = 0.0;
  PathGains path_gains;
};

struct Range {
  std::uint64_t start = kNoRange;
  std::uint64_t end = kNoRange;
};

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

class DepthwiseGrower {
 public:
  DepthwiseGrower(const BinnedData& binned, std::span<const double> grad, std::span<const double> hess,
                  std::span<const std::uint32_t> rows, std::span<const std::uint8_t> mask, const DepthwiseParams& p,
                  const DepthwiseExtras& extras, std::span<std::uint32_t> leaf_ids, bool by_level,
                  DepthwiseScratch* scratch)
      : s_(scratch != nullptr ? *scratch : own_), work_(s_.rows), sides_(s_.held_out_partition), pool_(s_.pool),
        workspace_(s_.root_workspace), workspaces_(s_.workspaces), level_buffer_(s_.level_buffer),
        offsets_(s_.offsets), binned_(binned),
        grad_(grad), hess_(hess), p_(p), extras_(extras), leaf_ids_(leaf_ids), by_level_(by_level) {
    work_.assign(rows.begin(), rows.end());
    if (mask.size() < binned.n_features) fail("feature mask shorter than the number of features");
    if (!leaf_ids.empty() && leaf_ids.size() != binned.n_rows) fail("leaf id list does not match the matrix rows");
    histogram_detail::check_rows(work_, binned.n_rows);
    if (extras.held_out_rows) {
      held_out_.assign(extras.held_out_rows->begin(), extras.held_out_rows->end());
      histogram_detail::check_rows(held_out_, binned.n_rows);
    }
    for (std::uint64_t f = 0; f < binned.n_features; ++f)
      if (mask[f] == 1) allowed_.push_back(f);
    if (p.anchor_root && p.anchor_feature < binned.n_features && mask[p.anchor_feature] == 1)
      anchor_.push_back(p.anchor_feature);
    if (p.colsample_bylevel < 1.0)
      per_node_ = std::max<std::uint64_t>(1, saturating_cast<std::uint64_t>(p.colsample_bylevel *
                                                                            static_cast<double>(allowed_.size())));
    max_bins_ = 1;
    for (std::uint64_t f = 0; f < binned.n_features; ++f) max_bins_ = std::max(max_bins_, feature_bin_count(binned, f));
    min_child_hess_ = std::fmax(p.min_child_weight, 1e-10);
    seed_mix_ = p.seed * 2654435761ULL;
  }

  DecisionTree grow() {
    s_.leaf_rows.clear();
    const std::uint64_t reserve = depthwise_node_reservation(p_.max_depth);
    nodes_ = tree_nodes_with_capacity(reserve);
    stack_.reserve(std::min<std::uint64_t>(reserve, p_.max_depth + 2));
    if (!held_out_.empty()) set_range(0, {0, held_out_.size()});
    push_leaf_node(nodes_);
    if (pool_.n_features != allowed_.size() || pool_.stride != max_bins_)
      pool_ = make_histogram_pool(allowed_.size(), max_bins_);

    NodeTask task;
    task.rows_end = work_.size();
    // Extra-trees mode (randomized row splits, no histograms) plugs in here; every tree is grown
    // from histograms until then.
    task.histograms = take_histograms(pool_);
    // The root's sums are one sequential pass (their order sets the last bits): it runs on one
    // worker while the others build the root's histograms.
    GradHessSum root;
    tbb::parallel_invoke(
        [&] { root = sum_grad_hess(grad_, hess_, work_); },
        [&] { build_node_histograms(binned_, grad_, hess_, work_, allowed_, *task.histograms, workspace_); });
    root_hess_ = root.hess;
    task.grad_sum = root.grad;
    task.hess_sum = root.hess;
    if (by_level_ && level_order_applies()) {
      grow_by_level(std::move(task));
      return into_decision_tree(std::move(nodes_));
    }
    stack_.push_back(std::move(task));
    while (!stack_.empty()) {
      NodeTask t = std::move(stack_.back());
      stack_.pop_back();
      process(std::move(t));
    }
    return into_decision_tree(std::move(nodes_));
  }

 private:
  std::span<const std::uint32_t> rows_of(std::uint64_t start, std::uint64_t end) const {
    return std::span<const std::uint32_t>(work_).subspan(start, end - start);
  }

  Range range_of(std::uint64_t node) const { return node < ranges_.size() ? ranges_[node] : Range{}; }
  void set_range(std::uint64_t node, Range r) {
    if (ranges_.size() <= node) ranges_.resize(node + 1);
    ranges_[node] = r;
  }

  void release(NodeTask& t) {
    if (t.histograms) give_back_histograms(pool_, std::move(*t.histograms));
    t.histograms.reset();
  }

  void make_leaf(NodeTask& t, double value) {
    nodes_.split_features[t.node_id] = kLeafFeature;
    nodes_.values[t.node_id] = value;
    s_.leaf_rows.push_back({t.node_id, t.rows_start, t.rows_end});
    if (!leaf_ids_.empty()) {
      const auto id = static_cast<std::uint32_t>(t.node_id);
      for (std::uint32_t r : rows_of(t.rows_start, t.rows_end)) leaf_ids_[r] = id;
    }
    release(t);
  }

  // A leaf that a stop rule ended; leaf lookup tables plug in here when cat_lookup_smooth > 0.
  void make_stopped_leaf(NodeTask& t, double value) { make_leaf(t, value); }

  std::span<const std::uint64_t> candidates_for(const NodeTask& t) {
    if (t.depth == 0 && !anchor_.empty()) return anchor_;
    if (per_node_ == 0) return allowed_;
    sample_.assign(allowed_.begin(), allowed_.end());
    if (sample_.size() >= 2) {
      ChaChaRng rng(t.node_id + t.depth * 1000003ULL + seed_mix_);
      rng.partial_shuffle(std::span<std::uint64_t>(sample_), sample_.size());
    }
    return std::span<const std::uint64_t>(sample_).first(std::min<std::uint64_t>(per_node_, sample_.size()));
  }

  SplitCandidate search(const NodeTask& t, std::span<const std::uint64_t> candidates, std::uint64_t n) const {
    NodeSearchParams sp;
    FeatureSearchParams& fp = sp.feature;
    fp.grad_sum = t.grad_sum;
    fp.hess_sum = t.hess_sum;
    fp.lambda_reg = p_.lambda_reg;
    fp.l1_reg = p_.l1_reg;
    fp.gamma = p_.gamma;
    fp.min_child_hess = min_child_hess_;
    fp.noise = p_.thermal > 0.0 ? thermal_noise_scale(p_.thermal, p_.thermal_n_exp, p_.thermal_depth_gamma, t.depth,
                                                      candidates.size(), n)
                                : p_.random_strength;
    fp.node_seed = p_.seed + t.depth;
    fp.cat_smooth = p_.cat_smooth;
    fp.gain_penalty = p_.gain_penalty;
    fp.interval_switch = p_.interval_splits && t.depth == 0;
    sp.monotone = p_.monotone_constraints;
    const NodeRows node_rows{grad_, hess_, rows_of(t.rows_start, t.rows_end)};
    std::span<const double> weights;
    if (extras_.feature_gain_prior) weights = *extras_.feature_gain_prior;
    SplitCandidate best =
        find_best_split_histograms(*t.histograms, allowed_, candidates, binned_, &node_rows, sp, weights);
    // Challengers plug in here, each replacing `best` only when strictly better: the
    // categorical-pair split (cat_pair.enabled), the oblique split (sparse_oblique_splits, at
    // least 2 candidates and 16 rows) and the look-ahead alternatives (lookahead_alpha > 0).
    // The held-out audit of a root interval split follows them.
    return best;
  }

  // Held-out check: the split must also reduce the loss on rows that did not choose it.
  // Returns false when the node must stay a leaf; records the split point in `mid`.
  bool held_out_passes(const NodeTask& t, const SplitCandidate& best, Range& checked, std::uint64_t& mid) {
    const Range r = range_of(t.node_id);
    if (held_out_.empty() || r.start == kNoRange || r.end - r.start < kHeldOutMinRows) return true;
    std::span<std::uint32_t> span = std::span<std::uint32_t>(held_out_).subspan(r.start, r.end - r.start);
    mid = r.start + partition_rows(span, best, binned_, sides_);
    const std::span<const std::uint32_t> all(span);
    const GradHessSum left = sum_grad_hess(grad_, hess_, all.first(mid - r.start));
    const GradHessSum total = sum_grad_hess(grad_, hess_, all);
    const double lambda = p_.lambda_reg;
    const double gr = total.grad - left.grad;
    const double g = gr * gr / (total.hess - left.hess + lambda) + left.grad * left.grad / (left.hess + lambda) -
                     total.grad * total.grad / (total.hess + lambda);
    checked = r;
    return std::isfinite(g) && g > 0.0;
  }

  void process(NodeTask t) {
    const std::uint64_t n = t.rows_end - t.rows_start;
    const double v = leaf_value(t.grad_sum, t.hess_sum, n, p_.lambda_reg, p_.l1_reg);
    nodes_.values[t.node_id] = v;
    nodes_.node_h_sum[t.node_id] = t.hess_sum;
    nodes_.node_count[t.node_id] = saturating_cast<std::uint32_t>(static_cast<double>(n));

    if (stops(t, n)) return make_stopped_leaf(t, v);

    const std::span<const std::uint64_t> candidates = candidates_for(t);
    SplitCandidate best = search(t, candidates, n);
    double path_gain = 0.0;
    const double admitted = admit(t, best, candidates, path_gain);
    if (admitted <= 0.0) return make_leaf(t, v);

    Range checked;
    std::uint64_t held_mid = 0;
    if (!held_out_passes(t, best, checked, held_mid)) return make_leaf(t, v);

    std::span<std::uint32_t> node_rows = std::span<std::uint32_t>(work_).subspan(t.rows_start, n);
    const std::uint64_t m = t.rows_start + partition_rows(node_rows, best, binned_, sides_);
    if (m == t.rows_start || m == t.rows_end) return make_leaf(t, v);

    const GradHessSum left = left_sums(t, best, m);
    const GradHessSum right{t.grad_sum - left.grad, t.hess_sum - left.hess};
    // The adaptive policy remembers, per path, how well splits on each feature paid off.
    PathGains child_gains =
        p_.adaptive ? update_path_gain_ema(t.path_gains, best.feature, admitted,
                                           split_penalty_scale(t.depth, p_.max_depth, n, t.hess_sum, root_hess_,
                                                               candidates.size(), best, left.hess, right.hess,
                                                               path_gain))
                    : t.path_gains;

    const auto [l_id, r_id] = apply_split_candidate(nodes_, t.node_id, std::move(best), v);
    if (checked.start != kNoRange) {
      set_range(l_id, {checked.start, held_mid});
      set_range(r_id, {held_mid, checked.end});
    }

    std::optional<NodeHistograms> left_hist, right_hist;
    if (t.depth + 1 < p_.max_depth) child_histograms(t, m, left_hist, right_hist, workspace_);
    release(t);

    stack_.push_back(child_task(t, m, t.rows_end, r_id, right, std::move(right_hist), child_gains));
    stack_.push_back(child_task(t, t.rows_start, m, l_id, left, std::move(left_hist), std::move(child_gains)));
  }

  bool stops(const NodeTask& t, std::uint64_t n) const {
    return n < 2 || t.depth >= p_.max_depth || t.hess_sum < min_child_hess_;
  }

  static NodeTask child_task(const NodeTask& parent, std::uint64_t start, std::uint64_t end, std::uint64_t id,
                             GradHessSum sums, std::optional<NodeHistograms> histograms, PathGains gains) {
    NodeTask c;
    c.histograms = std::move(histograms);
    c.rows_start = start;
    c.rows_end = end;
    c.depth = parent.depth + 1;
    c.node_id = id;
    c.grad_sum = sums.grad;
    c.hess_sum = sums.hess;
    c.path_gains = std::move(gains);
    return c;
  }

  // Sums of the rows that went left: the candidate's own when finite, else summed over them.
  GradHessSum left_sums(const NodeTask& t, const SplitCandidate& best, std::uint64_t m) const {
    GradHessSum left{best.left_grad_sum, best.left_hess_sum};
    if (!std::isfinite(left.grad) || !std::isfinite(left.hess))
      left = sum_grad_hess(grad_, hess_, rows_of(t.rows_start, m));
    return left;
  }

  // The admitted gain of the node's best split (not positive: the node stays a leaf).
  double admit(const NodeTask& t, const SplitCandidate& best, std::span<const std::uint64_t> candidates,
               double& path_gain) const {
    AdmissionInput adm;
    adm.adaptive = p_.adaptive;
    adm.binned = &binned_;
    adm.grad = grad_;
    adm.hess = hess_;
    adm.rows = rows_of(t.rows_start, t.rows_end);
    adm.grad_sum = t.grad_sum;
    adm.hess_sum = t.hess_sum;
    adm.lambda_reg = p_.lambda_reg;
    adm.l1_reg = p_.l1_reg;
    adm.min_child_hess = min_child_hess_;
    adm.depth = t.depth;
    adm.max_depth = p_.max_depth;
    adm.root_hess = root_hess_;
    adm.candidates = candidates;
    adm.seed = p_.seed;
    adm.node_id = t.node_id;
    adm.path_gain = path_gain_of(t.path_gains, best.feature);
    adm.leaf_var_shrink = p_.leaf_var_shrink;
    path_gain = adm.path_gain;
    return split_admission_gain(adm, best);
  }

  // Builds the smaller child's histograms from its rows and derives the other as parent minus
  // child. A child with fewer than two rows cannot split and gets none.
  void child_histograms(const NodeTask& t, std::uint64_t m, std::optional<NodeHistograms>& left,
                        std::optional<NodeHistograms>& right, HistogramWorkspace& ws) {
    const std::uint64_t nl = m - t.rows_start, nr = t.rows_end - m;
    if (nl < 2 && nr < 2) return;
    NodeHistograms built = take_histograms(pool_);
    NodeHistograms derived = take_histograms(pool_);
    fill_child_histograms(t, m, built, derived, ws);
    place_child_histograms(nl, nr, std::move(built), std::move(derived), left, right);
  }

  // Builds the smaller child's sets into `built` and the other's, parent minus child, into
  // `derived`. Touches no grower state but the rows' histograms: nodes may run side by side.
  void fill_child_histograms(const NodeTask& t, std::uint64_t m, NodeHistograms& built, NodeHistograms& derived,
                             HistogramWorkspace& ws) const {
    const std::uint64_t nl = m - t.rows_start, nr = t.rows_end - m;
    const auto rows = builds_left(nl, nr) ? rows_of(t.rows_start, m) : rows_of(m, t.rows_end);
    build_node_histograms(binned_, grad_, hess_, rows, allowed_, built, ws);
    subtract_node_histograms(*t.histograms, built, derived);
  }

  static bool builds_left(std::uint64_t nl, std::uint64_t nr) { return nl >= 2 && nr >= 2 ? nl <= nr : nr >= 2; }

  void place_child_histograms(std::uint64_t nl, std::uint64_t nr, NodeHistograms&& built, NodeHistograms&& derived,
                              std::optional<NodeHistograms>& left, std::optional<NodeHistograms>& right) {
    const bool build_left = builds_left(nl, nr);
    if (nl >= 2 && nr >= 2) {
      (build_left ? left : right) = std::move(built);
      (build_left ? right : left) = std::move(derived);
    } else {
      (build_left ? right : left) = std::move(derived);
      give_back_histograms(pool_, std::move(built));
    }
  }

  // Whether expanding a whole level at once gives the same tree as node by node: nothing a node
  // decides may depend on its node id (random streams keyed by it) or on the held-out ranges.
  bool level_order_applies() const {
    return per_node_ == 0 && held_out_.empty() && !p_.adaptive && !(binned_.split_pessimism > 0.0) &&
           !(binned_.signal_gate > 0.0) && !(p_.cat_lookup_smooth > 0.0);
  }

  // One node of the level-at-a-time expansion, in breadth-first order.
  struct LevelNode {
    NodeTask task;
    double value = 0.0;
    std::optional<SplitCandidate> split;
    std::uint64_t mid = 0;    // first row of the right child in work_
    std::size_t left = 0;     // children, positions in the node list
    std::size_t right = 0;
  };

  static LevelNode level_node(NodeTask t) {
    LevelNode node;
    node.task = std::move(t);
    return node;
  }

  // Expands every node of a depth at once (searches, partitions and child histograms of the
  // level run side by side), then lays the nodes out exactly as the node-by-node expansion
  // numbers them, so both give the same tree.
  void grow_by_level(NodeTask root) {
    std::vector<LevelNode> all;
    all.push_back(level_node(std::move(root)));
    std::vector<std::size_t> level{0}, splitting, next;
    while (!level.empty()) {
      parallel_for_each_index(level.size(), [&](std::size_t i) { decide(all[level[i]]); });
      splitting.clear();
      for (std::size_t i : level)
        if (all[i].split) splitting.push_back(i);
      // The nodes' row ranges are disjoint, so they share one buffer at the same positions.
      if (offsets_.size() < splitting.size()) offsets_.resize(splitting.size());
      level_buffer_.resize(work_.size());
      parallel_for_each_index(splitting.size(), [&](std::size_t k) {
        LevelNode& node = all[splitting[k]];
        const NodeTask& t = node.task;
        const std::size_t n = t.rows_end - t.rows_start;
        std::span<std::uint32_t> rows = std::span<std::uint32_t>(work_).subspan(t.rows_start, n);
        std::span<std::uint32_t> buffer = std::span<std::uint32_t>(level_buffer_).subspan(t.rows_start, n);
        node.mid = t.rows_start + partition_rows(rows, *node.split, binned_, buffer, offsets_[k]);
      });
      // Children in the order the nodes of the level come, left before right.
      next.clear();
      std::vector<std::size_t> building;
      all.reserve(all.size() + 2 * splitting.size());  // the loop holds references into it
      for (std::size_t i : splitting) {
        LevelNode& node = all[i];
        const NodeTask& t = node.task;
        if (node.mid == t.rows_start || node.mid == t.rows_end) {
          node.split.reset();
          continue;
        }
        const GradHessSum left = left_sums(t, *node.split, node.mid);
        const GradHessSum right{t.grad_sum - left.grad, t.hess_sum - left.hess};
        node.left = all.size();
        next.push_back(all.size());
        all.push_back(level_node(child_task(t, t.rows_start, node.mid, 0, left, std::nullopt, t.path_gains)));
        node.right = all.size();
        next.push_back(all.size());
        all.push_back(level_node(child_task(t, node.mid, t.rows_end, 0, right, std::nullopt, t.path_gains)));
        const std::uint64_t nl = node.mid - t.rows_start, nr = t.rows_end - node.mid;
        if (t.depth + 1 < p_.max_depth && (nl >= 2 || nr >= 2)) building.push_back(i);
      }
      // Child histograms of the level, one workspace per building node; sets come from the pool
      // before and go back after, outside the parallel part.
      std::vector<NodeHistograms> built(building.size()), derived(building.size());
      for (std::size_t k = 0; k < building.size(); ++k) {
        built[k] = take_histograms(pool_);
        derived[k] = take_histograms(pool_);
      }
      if (workspaces_.size() < building.size()) workspaces_.resize(building.size());
      std::size_t level_rows = 0;
      std::vector<std::pair<std::uint64_t, std::size_t>> by_rows(building.size());
      for (std::size_t k = 0; k < building.size(); ++k) {
        const NodeTask& t = all[building[k]].task;
        const std::uint64_t nl = all[building[k]].mid - t.rows_start, nr = t.rows_end - all[building[k]].mid;
        by_rows[k] = {builds_left(nl, nr) ? nl : nr, k};
        level_rows += by_rows[k].first;
      }
      // The k-th largest build takes workspace k: a workspace keeps the scratch of the largest
      // node it has served, and ranked this way their sum stays near one level's need instead of
      // growing, round after round, towards every workspace holding the largest node's.
      std::sort(by_rows.begin(), by_rows.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
      });
      std::vector<std::size_t> rank(building.size());
      for (std::size_t j = 0; j < by_rows.size(); ++j) rank[by_rows[j].second] = j;
      for (std::size_t k = 0; k < building.size(); ++k) workspaces_[k].side_by_side_rows = level_rows;
      parallel_for_each_index(building.size(), [&](std::size_t k) {
        const LevelNode& node = all[building[k]];
        fill_child_histograms(node.task, node.mid, built[k], derived[k], workspaces_[rank[k]]);
      });
      for (std::size_t k = 0; k < building.size(); ++k) {
        LevelNode& node = all[building[k]];
        const std::uint64_t nl = node.mid - node.task.rows_start, nr = node.task.rows_end - node.mid;
        place_child_histograms(nl, nr, std::move(built[k]), std::move(derived[k]), all[node.left].task.histograms,
                               all[node.right].task.histograms);
      }
      for (std::size_t i : level) release(all[i].task);
      level.swap(next);
    }
    lay_out_depth_first(all);
  }

  // Leaf value, stop rules, search and admission of one node; no shared state is written.
  void decide(LevelNode& node) const {
    const NodeTask& t = node.task;
    const std::uint64_t n = t.rows_end - t.rows_start;
    node.value = leaf_value(t.grad_sum, t.hess_sum, n, p_.lambda_reg, p_.l1_reg);
    if (stops(t, n)) return;
    const std::span<const std::uint64_t> candidates =
        t.depth == 0 && !anchor_.empty() ? std::span<const std::uint64_t>(anchor_) : allowed_;
    SplitCandidate best = search(t, candidates, n);
    double path_gain = 0.0;
    if (admit(t, best, candidates, path_gain) > 0.0) node.split = std::move(best);
  }

  // Numbers the nodes as the depth-first expansion does: a node's children take the next two
  // ids when the node is reached, and the left subtree is reached before the right one.
  void lay_out_depth_first(std::vector<LevelNode>& all) {
    std::vector<std::pair<std::size_t, std::uint64_t>> pending{{0, 0}};
    std::vector<std::pair<std::size_t, std::uint64_t>> leaves;
    while (!pending.empty()) {
      const auto [i, id] = pending.back();
      pending.pop_back();
      LevelNode& node = all[i];
      const NodeTask& t = node.task;
      nodes_.values[id] = node.value;
      nodes_.node_h_sum[id] = t.hess_sum;
      nodes_.node_count[id] = saturating_cast<std::uint32_t>(static_cast<double>(t.rows_end - t.rows_start));
      if (!node.split) {
        nodes_.split_features[id] = kLeafFeature;
        leaves.emplace_back(i, id);
        s_.leaf_rows.push_back({id, t.rows_start, t.rows_end});
        continue;
      }
      const auto [l_id, r_id] = apply_split_candidate(nodes_, id, std::move(*node.split), node.value);
      pending.emplace_back(node.right, r_id);
      pending.emplace_back(node.left, l_id);
    }
    if (leaf_ids_.empty()) return;
    parallel_for_each_index(leaves.size(), [&](std::size_t k) {
      const NodeTask& t = all[leaves[k].first].task;
      const auto id = static_cast<std::uint32_t>(leaves[k].second);
      for (std::uint32_t r : rows_of(t.rows_start, t.rows_end)) leaf_ids_[r] = id;
    });
  }

  // Buffers: the caller's, kept from tree to tree, or the grower's own.
  DepthwiseScratch own_;
  DepthwiseScratch& s_;
  std::vector<std::uint32_t>& work_;
  PartitionScratch& sides_;
  HistogramPool& pool_;
  HistogramWorkspace& workspace_;
  std::vector<HistogramWorkspace>& workspaces_;
  std::vector<std::uint32_t>& level_buffer_;
  std::vector<std::vector<std::size_t>>& offsets_;

  const BinnedData& binned_;
  std::span<const double> grad_;
  std::span<const double> hess_;
  const DepthwiseParams& p_;
  const DepthwiseExtras& extras_;
  std::span<std::uint32_t> leaf_ids_;
  bool by_level_ = true;
  std::vector<std::uint32_t> held_out_;
  std::vector<Range> ranges_;
  std::vector<std::uint64_t> allowed_;
  std::vector<std::uint64_t> anchor_;
  std::vector<std::uint64_t> sample_;
  std::uint64_t per_node_ = 0;
  std::uint64_t max_bins_ = 1;
  double min_child_hess_ = 1e-10;
  double root_hess_ = 0.0;
  std::uint64_t seed_mix_ = 0;
  TreeNodes nodes_;
  std::vector<NodeTask> stack_;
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

namespace {

// One chunk of the partition: the chunk's left rows go to the front of `out` in incoming order,
// its right rows to the back of `out` in reverse order; returns the number of left rows.
template <class GoesLeft>
std::size_t split_chunk(const std::uint32_t* in, std::size_t n, std::uint32_t* out, GoesLeft&& goes_left) {
  std::size_t l = 0, back = n - 1;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t row = in[i];
    const bool go_left = goes_left(i, row);
    // Both slots are written and only one index moves: no branch on the side. Until the last
    // row, l <= back, so neither write lands on a row already placed.
    out[l] = row;
    out[back] = row;
    l += go_left;
    back -= !go_left;
  }
  return l;
}

}  // namespace

std::size_t partition_rows(std::span<std::uint32_t> rows, const SplitCandidate& c, const BinnedData& binned,
                           std::span<std::uint32_t> buffer, std::vector<std::size_t>& offsets) {
  // Each fixed chunk of rows sorts itself into its stretch of the buffer, left rows first and
  // right rows reversed at the back (a pure function of the rows, in parallel); a prefix sum over
  // the chunks' left counts then gives every chunk its two places in the result, and the rows
  // are copied there. Left rows, then right rows, each in their incoming order: the layout
  // depends on the sides alone.
  const std::size_t n = rows.size();
  if (buffer.size() < n) fail("partition buffer shorter than the rows");
  const std::size_t chunks = chunk_count(n, kPartitionChunk);
  offsets.assign(chunks + 1, 0);
  std::uint32_t* sorted = buffer.data();
  const std::uint32_t* in = rows.data();
  const bool numeric = c.kind == SplitKind::threshold;
  if (numeric) {
    if (c.feature >= binned.n_features || binned.bin_indices.size() < (c.feature + 1) * binned.n_rows)
      fail("split feature outside the bin matrix");
    const std::uint16_t* column = binned.column(c.feature);
    const std::uint16_t threshold = c.threshold_bin;
    const bool missing_left = c.missing_goes_left;
    const std::size_t n_rows = binned.n_rows;
    parallel_chunks(
        n, kPartitionChunk,
        [&](std::size_t lo, std::size_t hi) {
          const std::uint32_t* part = in + lo;
          const std::size_t len = hi - lo;
          offsets[lo / kPartitionChunk + 1] = split_chunk(part, len, sorted + lo, [&](std::size_t i, std::uint32_t r) {
            if (i + 32 < len) __builtin_prefetch(column + part[i + 32]);
            if (r >= n_rows) fail_index(r, n_rows);
            const std::uint16_t code = column[r];
            return code == kMissingCode ? missing_left : threshold_code_goes_left(code, threshold);
          });
        },
        kPartitionChunk);
  } else {
    parallel_chunks(
        n, kPartitionChunk,
        [&](std::size_t lo, std::size_t hi) {
          offsets[lo / kPartitionChunk + 1] = split_chunk(
              in + lo, hi - lo, sorted + lo, [&](std::size_t, std::uint32_t r) { return split_goes_left(c, binned, r); });
        },
        kPartitionChunk);
  }
  for (std::size_t ch = 0; ch < chunks; ++ch) offsets[ch + 1] += offsets[ch];
  const std::size_t m = offsets[chunks];
  std::uint32_t* out = rows.data();
  parallel_chunks(
      n, kPartitionChunk,
      [&](std::size_t lo, std::size_t hi) {
        const std::size_t ch = lo / kPartitionChunk;
        const std::size_t before = offsets[ch], k = offsets[ch + 1] - before;
        std::copy(sorted + lo, sorted + lo + k, out + before);
        std::reverse_copy(sorted + lo + k, sorted + hi, out + m + (lo - before));
      },
      kPartitionChunk);
  return m;
}

std::size_t partition_rows(std::span<std::uint32_t> rows, const SplitCandidate& c, const BinnedData& binned,
                           PartitionScratch& scratch) {
  scratch.moved.resize(rows.size());
  return partition_rows(rows, c, binned, scratch.moved, scratch.offsets);
}

std::size_t partition_rows(std::span<std::uint32_t> rows, const SplitCandidate& c, const BinnedData& binned) {
  PartitionScratch scratch;
  return partition_rows(rows, c, binned, scratch);
}

DecisionTree grow_tree_depthwise(const BinnedData& binned, std::span<const double> grad,
                                 std::span<const double> hess, std::span<const std::uint32_t> rows,
                                 std::span<const std::uint8_t> feature_mask, const DepthwiseParams& params,
                                 const DepthwiseExtras& extras) {
  DepthwiseGrower grower(binned, grad, hess, rows, feature_mask, params, extras, {}, true, nullptr);
  return grower.grow();
}

DecisionTree grow_tree_depthwise(const BinnedData& binned, std::span<const double> grad,
                                 std::span<const double> hess, std::span<const std::uint32_t> rows,
                                 std::span<const std::uint8_t> feature_mask, const DepthwiseParams& params,
                                 const DepthwiseExtras& extras, std::span<std::uint32_t> leaf_ids,
                                 DepthwiseScratch* scratch) {
  DepthwiseGrower grower(binned, grad, hess, rows, feature_mask, params, extras, leaf_ids, true, scratch);
  return grower.grow();
}

DecisionTree grow_tree_depthwise_node_by_node(const BinnedData& binned, std::span<const double> grad,
                                              std::span<const double> hess, std::span<const std::uint32_t> rows,
                                              std::span<const std::uint8_t> feature_mask,
                                              const DepthwiseParams& params, const DepthwiseExtras& extras,
                                              std::span<std::uint32_t> leaf_ids) {
  DepthwiseGrower grower(binned, grad, hess, rows, feature_mask, params, extras, leaf_ids, false, nullptr);
  return grower.grow();
}

}  // namespace quorvel
