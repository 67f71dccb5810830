#include "tree/growers/grow_multi_output_oblivious.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

#include "platform/failure.h"
#include "platform/numeric.h"
#include "platform/parallel.h"
#include "platform/random.h"
#include "tree/binning/binned_data.h"
#include "tree/growers/grow_policy.h"
#include "tree/growers/row_partition.h"
#include "tree/splits/multi_output_block.h"
#include "tree/splits/multi_output_catpair.h"
#include "tree/splits/multi_output_kernels.h"
#include "tree/splits/multi_output_level.h"

namespace quorvel {
namespace {

constexpr std::uint64_t kGateMinRows = 16;
constexpr std::uint64_t kParallelMinFeatures = 4;
constexpr std::uint64_t kParallelMinVisits = 100000;

// One node of the current level: its id and its rows in the tree's row list.
struct Slot {
  std::uint64_t id = 0;
  std::uint64_t start = 0, end = 0;
  std::uint64_t size() const { return end - start; }
};

// Adds the rows' class probabilities (row-major, K a row) to p and the lower triangle of their
// outer products to pp, in row order.
void add_prob_sums(std::span<const std::uint32_t> rows, std::span<const double> probs, std::size_t k, double* p,
                   double* pp) {
  for (const std::uint32_t r : rows) {
    const double* pr = probs.data() + static_cast<std::size_t>(r) * k;
    for (std::size_t a = 0; a < k; ++a) {
      p[a] += pr[a];
      for (std::size_t b = 0; b <= a; ++b) pp[a * k + b] += pr[a] * pr[b];
    }
  }
}

class ObliviousMultiOutputGrower {
 public:
  ObliviousMultiOutputGrower(const BinnedData& b, std::span<const double> grad, std::span<const double> hess,
                             std::span<const std::uint32_t> rows, std::span<const std::uint8_t> mask,
                             const MultiOutputGrowParams& p)
      : b_(b), grad_(grad), hess_(hess), p_(p), k_(p.k), n_(b.n_rows), rows_(rows.begin(), rows.end()) {
    allowed_ = checked_multi_output_features(b, grad, hess, rows_, mask, k_);
    floor_ = multi_output_hessian_floor(p);
    // Full-hessian mode for the whole tree: coupled class values, 3 to kMaxBlockClasses classes and
    // a probability for every class of every row.
    full_ = block_mode_applies(p.coupled, k_, n_, p.probs.size());
    // The tree is complete, its leaves doubling at every level: a deeper limit acts as the ceiling.
    depth_limit_ = std::min(p.depth_limit, kMaxObliviousDepth);
  }

  DecisionTree grow() {
    // The reservation is capped as the general grower's is; a deep limit grows the arrays only as
    // far as the tree really goes.
    nodes_ = tree_nodes_with_capacity(multi_output_node_reservation(depth_limit_));
    push_leaf_node(nodes_);
    std::vector<Slot> level{{0, 0, rows_.size()}};
    sums_g_.assign(k_, 0.0);
    sums_h_.assign(k_, 0.0);
    sums_p_.assign(full_ ? k_ : 0, 0.0);
    sums_pp_.assign(full_ ? k_ * k_ : 0, 0.0);
    if (depth_limit_ > 0) {
      class_sums(rows_, {}, grad_, hess_, k_, n_, sums_g_, sums_h_);
      if (full_) add_prob_sums(rows_, p_.probs, k_, sums_p_.data(), sums_pp_.data());
    }
    for (std::uint64_t depth = 0; depth < depth_limit_; ++depth) {
      // The level's nodes with rows, their sums (held in sums_g_/sums_h_ in that order) and
      // values; the nodes without rows already hold 0.0 and take no part in the search.
      held_.clear();
      for (const Slot& s : level)
        if (s.size() > 0) held_.push_back({s.start, s.end});
      std::size_t i = 0;
      for (const Slot& s : level)
        if (s.size() > 0) write_node(s.id, i++, s.size());
      const LevelSplit found = search_level(depth);
      SplitCandidate best = level_candidate(found);
      if (std::optional<SplitCandidate> pair = pair_alternative(depth, found.score)) best = std::move(*pair);
      if (!(std::isfinite(best.gain) && best.gain > 0.0)) break;
      if (gated(best.gain, depth)) break;
      level = split_level(level, best);
    }
    return into_decision_tree(std::move(nodes_));
  }

 private:
  std::span<const double> held_g(std::size_t i) const { return std::span<const double>(sums_g_).subspan(i * k_, k_); }
  std::span<const double> held_h(std::size_t i) const { return std::span<const double>(sums_h_).subspan(i * k_, k_); }

  // Class 0's Newton value of a node; 0.0 without rows or hessian mass (lambda = 0 would make it
  // -0/0).
  double value_of(double g0, double h0, std::uint64_t n) const {
    if (n == 0) return 0.0;
    const double lam = p_.lambda_reg;
    const double den = (h0 + lam) + lam / std::sqrt(static_cast<double>(n));
    return den != 0.0 ? -g0 / den : 0.0;
  }

  void write_node(std::uint64_t id, std::size_t i, std::uint64_t n) {
    const std::span<const double> g = held_g(i), h = held_h(i);
    nodes_.values[id] = value_of(g[0], h[0], n);
    nodes_.node_h_sum[id] = std::accumulate(h.begin(), h.end(), 0.0);
    nodes_.node_count[id] = saturating_cast<std::uint32_t>(n);
  }

  LevelSplit search_level(std::uint64_t depth) {
    const std::size_t m = held_.size();
    level_g_.assign(k_, 0.0);
    level_h_.assign(k_, 0.0);
    level_p_.assign(full_ ? k_ : 0, 0.0);
    level_pp_.assign(full_ ? k_ * k_ : 0, 0.0);
    parent_.resize(m);
    if (full_) work_.size_for(k_);
    for (std::size_t i = 0; i < m; ++i) {
      const std::span<const double> g = held_g(i), h = held_h(i);
      double s = 0.0;
      for (std::size_t c = 0; c < k_; ++c) {
        level_g_[c] += g[c];
        level_h_[c] += h[c];
        s += g[c] * g[c] / (h[c] + p_.lambda_reg);
      }
      if (full_) {
        const std::span<const double> pi = std::span<const double>(sums_p_).subspan(i * k_, k_);
        const std::span<const double> ppi = std::span<const double>(sums_pp_).subspan(i * k_ * k_, k_ * k_);
        for (std::size_t a = 0; a < k_; ++a) level_p_[a] += pi[a];
        for (std::size_t a = 0; a < k_ * k_; ++a) level_pp_[a] += ppi[a];
        // 0 when the decrement is not finite and positive, as for the children.
        s = block_newton_score(g, pi, ppi, p_.lambda_reg, work_);
      }
      parent_[i] = s;
    }
    // A full system that cannot be solved (or gives no finite step) falls back to the diagonal
    // direction; the result is never NaN.
    direction_ = full_ ? newton_direction_full_hessian(level_g_, level_p_, level_pp_, p_.lambda_reg)
                       : newton_direction(level_g_, level_h_, p_.lambda_reg);
    ctx_.emplace(LevelSearchContext{b_});
    LevelSearchContext& c = *ctx_;
    c.k = k_;
    c.features = allowed_;
    c.rows = rows_;
    c.nodes = held_;
    c.hess = hess_;
    c.node_grad = sums_g_;
    c.node_hess = sums_h_;
    c.parent_score = parent_;
    c.level_grad = level_g_;
    c.level_hess = level_h_;
    c.direction = direction_;
    c.lambda = p_.lambda_reg;
    c.gamma = p_.gamma;
    c.min_child_hess = floor_;
    c.gain_penalty = p_.gain_penalty;
    c.random_splits = p_.random_splits;
    c.full_hessian = full_;
    if (full_) {
      c.probs = p_.probs;
      c.node_prob = sums_p_;
      c.node_pp = sums_pp_;
    }
    c.seed = p_.seed;
    c.depth = depth;
    c.parallel = allowed_.size() >= kParallelMinFeatures &&
                 saturating_mul(saturating_mul(rows_.size(), allowed_.size()), k_) >= kParallelMinVisits;
    c.scratch = &scratch_;
    c.parent_of = depth == 0 ? std::span<const std::uint32_t>() : std::span<const std::uint32_t>(parent_of_);
    c.keep_histograms = depth + 1 < depth_limit_;
    return find_best_level_split_multi_output(c, grad_);
  }

  static SplitCandidate level_candidate(const LevelSplit& best) {
    SplitCandidate split;
    split.gain = best.score;
    split.feature = best.feature;
    split.threshold_bin = static_cast<std::uint16_t>(best.bin);
    split.missing_goes_left = best.missing_goes_left;
    split.kind = best.is_categorical ? SplitKind::category_set : SplitKind::threshold;
    split.cat_left_mask = best.cat_mask;
    return split;
  }

  // The categorical-pair alternative: searched over the whole tree's rows as one node from the
  // level's totals, then scored node by node on the level; it replaces the level's split when its
  // level score beats that split's (or 0) by the pair margin.
  std::optional<SplitCandidate> pair_alternative(std::uint64_t depth, double level_score) {
    const CatPairParams& params = p_.cat_pair;
    if (!params.enabled) return std::nullopt;
    const double lam = p_.lambda_reg;
    CatPairBlock block;
    if (full_) {
      block.wanted = true;
      block.p = level_p_;
      block.pp = level_pp_;
      block.parent = block_newton_score(level_g_, level_p_, level_pp_, lam, work_);
    }
    const MultiOutputNode whole{b_,        grad_,  hess_,  k_,           n_,       rows_, {},  allowed_, level_g_,
                                level_h_,  lam,    p_.gamma, floor_,     0.0,      p_.seed, 0.0, p_.gain_penalty,
                                depth,     {},     {},     &params,      full_ ? p_.probs : std::span<const double>(),
                                full_};
    SplitCandidate pair = find_best_cat_pair_split_multi_output(whole, direction_, 1.0, 0.0, params, block);
    if (!std::isfinite(pair.gain)) return std::nullopt;
    // Level score: each node with rows scores the rule on its own sums.
    std::vector<double> gl(k_), hl(k_), gr(k_), hr(k_), pl(full_ ? k_ : 0), ppl(full_ ? k_ * k_ : 0),
        pr(full_ ? k_ : 0), ppr(full_ ? k_ * k_ : 0);
    std::vector<std::uint32_t> left;
    const auto score = [&](std::span<const double> g, std::span<const double> h, std::span<const double> p,
                           std::span<const double> pp) {
      if (full_) return block_newton_score(g, p, pp, lam, work_);
      double t = 0.0;
      for (std::size_t c = 0; c < k_; ++c) t += g[c] * g[c] / (h[c] + lam);
      return t;
    };
    double level = 0.0;
    for (std::size_t i = 0; i < held_.size(); ++i) {
      const std::span<const std::uint32_t> rows =
          std::span<const std::uint32_t>(rows_).subspan(held_[i].start, held_[i].end - held_[i].start);
      left.clear();
      for (const std::uint32_t r : rows)
        if (split_goes_left(pair, b_, r)) left.push_back(r);
      std::fill(gl.begin(), gl.end(), 0.0);
      std::fill(hl.begin(), hl.end(), 0.0);
      class_sums(left, {}, grad_, hess_, k_, n_, gl, hl);
      const std::span<const double> g = held_g(i), h = held_h(i);
      double hl_sum = 0.0, hr_sum = 0.0, penalty = 0.0;
      for (std::size_t c = 0; c < k_; ++c) {
        gr[c] = g[c] - gl[c];
        hr[c] = h[c] - hl[c];
        hl_sum += hl[c];
        hr_sum += hr[c];
        penalty += 1.0 / (hr[c] + lam) + 1.0 / (hl[c] + lam) - 1.0 / (h[c] + lam);
      }
      if (hl_sum < floor_ || hr_sum < floor_) continue;
      if (full_) {
        std::fill(pl.begin(), pl.end(), 0.0);
        std::fill(ppl.begin(), ppl.end(), 0.0);
        add_prob_sums(left, p_.probs, k_, pl.data(), ppl.data());
        const double* pi = sums_p_.data() + i * k_;
        const double* ppi = sums_pp_.data() + i * k_ * k_;
        for (std::size_t a = 0; a < k_; ++a) pr[a] = pi[a] - pl[a];
        for (std::size_t a = 0; a < k_ * k_; ++a) ppr[a] = ppi[a] - ppl[a];
      }
      double term = 0.5 * (score(gl, hl, pl, ppl) + score(gr, hr, pr, ppr) - parent_[i]) - p_.gamma;
      if (p_.gain_penalty > 0.0) term -= 0.5 * p_.gain_penalty * penalty;
      level += term;
    }
    if (!(std::isfinite(level) && level > std::max(level_score, 0.0) * params.gain_margin)) return std::nullopt;
    pair.gain = level;
    return pair;
  }

  // The signal gate: the level stops growing when the same search on gradients shuffled within
  // each node finds a split worth more than the real one divided by the gate.
  bool gated(double gain, std::uint64_t depth) {
    const double gate = b_.signal_gate;
    if (!(gate > 0.0) || rows_.size() < kGateMinRows) return false;
    ChaChaRng rng((depth * 0x9e3779b97f4a7c15ULL) ^ p_.seed ^ 0xb11710b5eed2026ULL);
    shuffled_.assign(rows_.begin(), rows_.end());
    for (const LevelNodeRows& node : held_) {
      if (node.end - node.start < 2) continue;
      const std::span<std::uint32_t> range = std::span<std::uint32_t>(shuffled_).subspan(node.start, node.end - node.start);
      rng.partial_shuffle(range, range.size());
    }
    // The shuffled gradients neither use nor replace the histograms kept for the next level.
    LevelSearchContext shuffled = *ctx_;
    shuffled.parent_of = {};
    shuffled.keep_histograms = false;
    const LevelSplit null = find_best_level_split_multi_output(shuffled, grad_, shuffled_);
    return gain < std::max(null.score, 0.0) * gate;
  }

  // Every node of the level takes the split, in level order, so node i's children are 2i+1 and
  // 2i+2. A node without rows is split at no cost into two children without rows.
  std::vector<Slot> split_level(std::span<const Slot> level, const SplitCandidate& split) {
    std::vector<Slot> next;
    std::vector<std::uint32_t> parent;  // per child: its parent's index among the level's nodes with rows
    next.reserve(2 * level.size());
    std::uint32_t held = 0;
    for (const Slot& s : level) {
      if (s.size() == 0) {
        const auto [l, r] = apply_split_candidate(nodes_, s.id, split, 0.0);
        next.push_back({l, s.start, s.start});
        next.push_back({r, s.start, s.start});
        parent.insert(parent.end(), 2, 0);
        continue;
      }
      const std::span<std::uint32_t> rows = std::span<std::uint32_t>(rows_).subspan(s.start, s.size());
      const std::uint64_t left_n = partition_rows(rows, split, b_, partition_);
      const auto [l, r] = apply_split_candidate(nodes_, s.id, split, nodes_.values[s.id]);
      next.push_back({l, s.start, s.start + left_n});
      next.push_back({r, s.start + left_n, s.end});
      parent.insert(parent.end(), 2, held++);
    }
    // The children with rows: their sums (each over its own rows, side by side) and values.
    held_.clear();
    parent_of_.clear();
    std::vector<std::size_t> with_rows;
    for (std::size_t j = 0; j < next.size(); ++j)
      if (next[j].size() > 0) {
        with_rows.push_back(j);
        held_.push_back({next[j].start, next[j].end});
        parent_of_.push_back(parent[j]);
      }
    sums_g_.assign(with_rows.size() * k_, 0.0);
    sums_h_.assign(with_rows.size() * k_, 0.0);
    sums_p_.assign(full_ ? with_rows.size() * k_ : 0, 0.0);
    sums_pp_.assign(full_ ? with_rows.size() * k_ * k_ : 0, 0.0);
    parallel_for_each_index(
        with_rows.size(),
        [&](std::size_t u) {
          const Slot& s = next[with_rows[u]];
          const std::span<const std::uint32_t> rows = std::span<const std::uint32_t>(rows_).subspan(s.start, s.size());
          class_sums(rows, {}, grad_, hess_, k_, n_, std::span<double>(sums_g_).subspan(u * k_, k_),
                     std::span<double>(sums_h_).subspan(u * k_, k_));
          if (full_) add_prob_sums(rows, p_.probs, k_, sums_p_.data() + u * k_, sums_pp_.data() + u * k_ * k_);
        },
        saturating_mul(rows_.size(), k_) < kParallelMinVisits ? with_rows.size() + 1 : 2);
    for (std::size_t u = 0; u < with_rows.size(); ++u) write_node(next[with_rows[u]].id, u, next[with_rows[u]].size());
    return next;
  }

  const BinnedData& b_;
  std::span<const double> grad_, hess_;
  const MultiOutputGrowParams& p_;
  const std::size_t k_, n_;
  std::uint64_t depth_limit_ = 0;
  std::vector<std::uint32_t> rows_;
  std::vector<std::uint32_t> shuffled_;  // the signal gate's gradient rows
  std::vector<std::uint64_t> allowed_;
  double floor_ = 1e-10;
  TreeNodes nodes_;
  // The current level's nodes with rows, in level order, and their K sums each.
  std::vector<LevelNodeRows> held_;
  std::vector<std::uint32_t> parent_of_;  // per node of held_: its parent's index in the level before
  std::vector<double> sums_g_, sums_h_;
  // Full-hessian mode: per node of held_ its probability sums P_i (K) and PP_i (K x K, lower
  // triangle), and the level's totals.
  bool full_ = false;
  std::vector<double> sums_p_, sums_pp_, level_p_, level_pp_;
  BlockSolveWork work_;
  std::vector<double> parent_, level_g_, level_h_, direction_;
  std::optional<LevelSearchContext> ctx_;
  MultiOutputLevelScratch scratch_;
  PartitionScratch partition_;
};

}  // namespace

DecisionTree grow_multi_output_tree_oblivious(const BinnedData& binned, std::span<const double> grad,
                                              std::span<const double> hess, std::span<const std::uint32_t> rows,
                                              std::span<const std::uint8_t> feature_mask,
                                              const MultiOutputGrowParams& p) {
  return ObliviousMultiOutputGrower(binned, grad, hess, rows, feature_mask, p).grow();
}

}  // namespace quorvel
