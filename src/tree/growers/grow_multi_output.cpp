/*
 * Grows one tree for K outputs from a stack of tasks, each a node and its range of a private row
 * list. Expanding a node writes its value, picks a split by full search or by a few hashed random
 * cuts, partitions its row range in place and queues both children. The per-node class sums are
 * shared state: a node's K gradient and hessian sums must be in place before its task is popped,
 * since value, search and gates all read them. Histogram, partition and shuffle buffers are reused
 * from node to node, so nodes are expanded strictly one at a time.
 */
#include "tree/growers/grow_multi_output.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "platform/failure.h"
#include "platform/numeric.h"
#include "platform/random.h"
#include "tree/binning/binned_data.h"
#include "tree/growers/row_partition.h"
#include "tree/splits/category_no_rows.h"
#include "tree/splits/category_order.h"
#include "tree/splits/multi_output_kernels.h"
#include "tree/splits/multi_output_search.h"
#include "tree/splits/split_gain.h"

namespace quorvel {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The node's rows are the half-open range [start, end) of rows_; node is its id in nodes_ and its
// block index in the sums. Ranges of waiting tasks never overlap, which is what lets each be
// partitioned in place.
struct Task {
  std::uint64_t start = 0, end = 0, depth = 0, node = 0;
};

// The grower's expansion order and per-node K-vector sums; everything else per node comes from
// the shared pieces (split search, routing rule, in-place partition, node arrays).
class MultiOutputGrower {
 public:
  // Copies the rows, because partitioning reorders them, but keeps only references or spans to the
  // data, gradients and p, which must outlive the grower. The checks run before any row is used as
  // an index.
  MultiOutputGrower(const BinnedData& b, std::span<const double> grad, std::span<const double> hess,
                    std::span<const std::uint32_t> rows, std::span<const std::uint8_t> mask,
                    const MultiOutputGrowParams& p)
      : b_(b), grad_(grad), hess_(hess), p_(p), k_(p.k), n_(b.n_rows), rows_(rows.begin(), rows.end()) {
    allowed_ = checked_multi_output_features(b, grad, hess, rows_, mask, k_);
    floor_ = multi_output_hessian_floor(p);
    // k_level_ stays 0 when the fraction is 1 or more, and 0 means no sampling. Otherwise at least
    // one feature is kept: with 7 allowed features, 0.5 gives floor(3.5) = 3 and 0.1 gives
    // floor(0.7) = 0, raised to 1.
    if (p.colsample_bylevel < 1.0)
      k_level_ = std::max<std::uint64_t>(
          1, saturating_cast<std::uint64_t>(std::floor(p.colsample_bylevel * static_cast<double>(allowed_.size()))));
    scratch_ = MultiOutputScratch(k_, multi_output_max_bins(b));
    const std::size_t cap = multi_output_node_reservation(p.depth_limit);
    sums_g_.assign(cap * k_, 0.0);
    sums_h_.assign(cap * k_, 0.0);
  }

  // The root's sums are filled here, every other node's by its parent's expansion. nodes_ is moved
  // out at the end, so a grower serves for one call.
  DecisionTree grow() {
    nodes_ = tree_nodes_with_capacity(multi_output_node_reservation(p_.depth_limit));
    push_leaf_node(nodes_);
    class_sums(rows_, {}, grad_, hess_, k_, n_, node_g(0), node_h(0));
    root_h_ = total(node_h(0));
    std::vector<Task> stack{{0, rows_.size(), 0, 0}};
    while (!stack.empty()) {
      const Task t = stack.back();
      stack.pop_back();
      expand(t, stack);
    }
    return into_decision_tree(std::move(nodes_));
  }

 private:
  // A view of node id's K sums, stored at id * k_. It dangles once expand enlarges the vectors, so
  // no view may be held across that resize.
  std::span<double> node_g(std::uint64_t id) { return std::span<double>(sums_g_).subspan(id * k_, k_); }
  std::span<double> node_h(std::uint64_t id) { return std::span<double>(sums_h_).subspan(id * k_, k_); }
  static double total(std::span<const double> v) { return std::accumulate(v.begin(), v.end(), 0.0); }

  // Writes the node's value, hessian sum and count first, so that each early return below leaves a
  // finished leaf. Only when every test passes does the node become a split and its children get
  // queued.
  void expand(const Task& t, std::vector<Task>& stack) {
    const std::uint64_t n = t.end - t.start;
    // Class 0's Newton value; a node without hessian mass under lambda = 0 (an empty sample among
    // them) gets 0.0, not the NaN of 0/0.
    const double value = leaf_value(node_g(t.node)[0], node_h(t.node)[0], n, p_.lambda_reg, 0.0);
    const double tot_h = total(node_h(t.node));
    nodes_.values[t.node] = value;
    nodes_.node_h_sum[t.node] = tot_h;
    nodes_.node_count[t.node] = saturating_cast<std::uint32_t>(n);
    if (t.depth >= p_.depth_limit || n < 2 || floor_ > tot_h) return;

    const std::span<const std::uint64_t> candidates = node_features(t);
    const std::span<std::uint32_t> rows = std::span<std::uint32_t>(rows_).subspan(t.start, n);
    SplitCandidate best = p_.random_splits && !p_.coupled ? random_split(t, rows, candidates)
                                                             : searched_split(t, rows, candidates);
    // An infinite, NaN, zero or negative gain leaves the node a leaf; the signal gate relies on
    // this by setting a refused gain to minus infinity.
    if (!(std::isfinite(best.gain) && best.gain > 0.0)) return;

    // Puts the rows going left at the front of the slice. If one side is empty the node stays a
    // leaf; its slice then holds the same rows, perhaps in another order.
    const std::size_t left_n = partition_rows(rows, best, b_, partition_);
    if (left_n == 0 || left_n == n) return;
    std::vector<double> lg(k_), lh(k_);
    // Only the left rows are summed again; the right sums follow as parent minus left, which saves
    // a second pass over rows.
    class_sums(rows.first(left_n), {}, grad_, hess_, k_, n_, lg, lh);
    double sum_l = 0.0, sum_r = 0.0;
    std::vector<double> rg(k_), rh(k_);
    for (std::size_t c = 0; c < k_; ++c) {
      rg[c] = node_g(t.node)[c] - lg[c];
      rh[c] = node_h(t.node)[c] - lh[c];
      sum_l += lh[c];
      sum_r += rh[c];
    }
    // This gate comes after the partition because it needs the children's hessian sums, and before
    // the nodes are appended, so a refusal leaves nothing to undo.
    if (p_.adaptive && adaptive_gate_stops(t, n, tot_h, sum_l, sum_r, candidates.size(), best)) return;

    const auto [left, right] = apply_split_candidate(nodes_, t.node, std::move(best), value);
    // Testing right is enough, as left has the lower id. Growth is needed only when the
    // reservation was capped: a depth limit of 6 reserves 128 blocks for at most 127 nodes.
    if (sums_g_.size() < k_ * (right + 1)) {
      sums_g_.resize(k_ * (right + 1), 0.0);
      sums_h_.resize(k_ * (right + 1), 0.0);
    }
    std::copy(lg.begin(), lg.end(), node_g(left).begin());
    std::copy(lh.begin(), lh.end(), node_h(left).begin());
    std::copy(rg.begin(), rg.end(), node_g(right).begin());
    std::copy(rh.begin(), rh.end(), node_h(right).begin());
    // The right child is pushed first so that the left one is popped first, and the whole left
    // subtree is finished before the right is touched.
    stack.push_back({t.start + left_n, t.end, t.depth + 1, right});
    stack.push_back({t.start, t.start + left_n, t.depth + 1, left});
  }

  // The sample depends only on depth, seed and node id, so it does not change with the order of
  // expansion. The result keeps its shuffled order, and it views sampled_, which the next sampling
  // call overwrites.
  std::span<const std::uint64_t> node_features(const Task& t) {
    if (k_level_ == 0) return allowed_;
    sampled_ = allowed_;
    ChaChaRng rng(t.depth * 1000003u + p_.seed * 2654435761u + t.node);
    if (sampled_.size() > 1) rng.partial_shuffle(std::span<std::uint64_t>(sampled_), sampled_.size());
    sampled_.resize(std::min<std::size_t>(k_level_, sampled_.size()));
    return sampled_;
  }

  // The initialiser is positional, so its order must match the fields of MultiOutputNode. The node
  // holds views of the sums and rows, valid only until the sums are resized or the rows
  // partitioned.
  MultiOutputNode search_node(std::span<const std::uint32_t> rows, std::span<const std::uint64_t> features,
                              const Task& t) {
    return MultiOutputNode{b_,
                           grad_,
                           hess_,
                           k_,
                           n_,
                           rows,
                           {},
                           features,
                           node_g(t.node),
                           node_h(t.node),
                           p_.lambda_reg,
                           p_.gamma,
                           floor_,
                           p_.random_strength,
                           p_.seed + t.depth,
                           p_.cat_smooth,
                           p_.gain_penalty,
                           t.depth,
                           {},
                           {},
                           &p_.cat_pair,
                           p_.probs,
                           p_.coupled};
  }

  // Runs the full search, then, where the signal gate applies, repeats it on shuffled gradients
  // and refuses a split that does not beat chance by enough.
  SplitCandidate searched_split(const Task& t, std::span<const std::uint32_t> rows,
                                std::span<const std::uint64_t> features) {
    const MultiOutputNode node = search_node(rows, features, t);
    SplitCandidate best = find_best_split_multi_output(node, scratch_);
    if (!(std::isfinite(best.gain) && best.gain > 0.0)) return best;
    if (b_.signal_gate > 0.0 && rows.size() >= 16) {
      // The null search reads the gradients of a shuffle of the node's own rows through a row map,
      // so the gate costs the node's rows, not a copy of every row's K gradients.
      const std::uint64_t gseed = t.node * 0x517CC1B727220A95ull ^ t.depth * 0x2545F4914F6CDD1Dull ^ p_.seed;
      ChaChaRng rng(gseed);
      perm_.assign(rows.begin(), rows.end());
      rng.partial_shuffle(std::span<std::uint32_t>(perm_), perm_.size());
      // Shuffling within the node leaves its gradient totals unchanged, so the copied sums still
      // hold. Only the pairing of gradients with rows, gamma, random_strength and the seed differ
      // from the real search.
      MultiOutputNode null_node = node;
      null_node.grad_rows = perm_;
      null_node.gamma = 0.0;
      null_node.random_strength = 0.0;
      null_node.split_seed = gseed;
      const double null_gain = find_best_split_multi_output(null_node, scratch_).gain;
      const double null = std::isfinite(null_gain) ? null_gain : 0.0;
      // With a null gain of 2.0 and a gate of 1.5, a gain of 2.9 is refused and 3.0 is kept. A
      // null gain that is not finite or is negative counts as 0 and refuses nothing.
      if (best.gain < std::max(null, 0.0) * b_.signal_gate) best.gain = -kInf;
    }
    return best;
  }

  SplitCandidate random_split(const Task& t, std::span<const std::uint32_t> rows,
                              std::span<const std::uint64_t> features);
  bool adaptive_gate_stops(const Task& t, std::uint64_t n, double tot_h, double sum_l, double sum_r,
                           std::size_t n_cand, const SplitCandidate& best) const;

  const BinnedData& b_;
  std::span<const double> grad_, hess_;
  const MultiOutputGrowParams& p_;
  const std::size_t k_, n_;
  // Permuted in place as nodes split; a node's rows stay inside its task's range.
  std::vector<std::uint32_t> rows_;
  std::vector<std::uint64_t> allowed_, sampled_;
  std::vector<std::uint32_t> perm_;
  // Features offered per node; 0 offers all the allowed ones.
  std::uint64_t k_level_ = 0;
  double floor_ = 1e-10;
  // The root's hessian mass, the yardstick for node size in the adaptive gate.
  double root_h_ = 0.0;
  MultiOutputScratch scratch_;
  PartitionScratch partition_;
  std::vector<double> sums_g_, sums_h_;
  TreeNodes nodes_;
};

// Builds each feature's class histograms, draws up to three cuts by hashing and keeps the best
// score. A later cut must be strictly better, so ties go to the earlier one. The hashes use the
// feature's position in the list, so the order of features affects the cuts drawn.
SplitCandidate MultiOutputGrower::random_split(const Task& t, std::span<const std::uint32_t> rows,
                                               std::span<const std::uint64_t> features) {
  const std::span<const double> g = node_g(t.node), h = node_h(t.node);
  const double lam = p_.lambda_reg;
  const std::vector<double> d = newton_direction(g, h, lam);
  const std::uint64_t nkey = t.depth + p_.seed + t.node;
  const double tot_h = total(h);
  const double nf = static_cast<double>(std::max<std::size_t>(b_.n_features, 1));
  const double parent = newton_score<0>(g.data(), h.data(), k_, lam, 0.0);
  SplitCandidate best;
  // lg and lh hold the left sums without missing rows, ng and nh the node's sums without them; al,
  // ahl, ar and ahr are the two children once the missing rows are added.
  std::vector<double> lg(k_), lh(k_), ng(k_), nh(k_), al(k_), ahl(k_), ar(k_), ahr(k_);
  MultiOutputScratch& s = scratch_;
  for (std::size_t pos = 0; pos < features.size(); ++pos) {
    const std::uint64_t f = features[pos];
    const bool cat = f < b_.is_categorical.size() && b_.is_categorical[f];
    // A categorical feature has one bin more than its edges, a numeric one as many as its edges.
    // With fewer than two bins there is nothing to cut.
    const std::size_t nb = at(b_.bin_edges, static_cast<std::size_t>(f)).size() + (cat ? 1 : 0);
    if (nb < 2) continue;
    build_class_histograms(b_.column(static_cast<std::size_t>(f)), rows, {}, grad_, hess_, k_, n_, nb,
                           {s.grad_hist, s.hess_hist, s.grad_missing, s.hess_missing, s.slice});
    double mh_total = 0.0, nh_total = 0.0;
    for (std::size_t c = 0; c < k_; ++c) {
      ng[c] = g[c] - s.grad_missing[c];
      nh[c] = h[c] - s.hess_missing[c];
      mh_total += s.hess_missing[c];
      nh_total += nh[c];
    }
    // A cost for splitting on a feature where both missing and present rows carry hessian mass. A
    // node mass of 99 gives 0.5 * log(100), about 2.3, taken off the gain for either missing
    // direction.
    const double mpen = mh_total > 1e-12 && std::max(tot_h - mh_total, 0.0) > 1e-12
                            ? 0.5 * std::log(std::max(tot_h, 0.0) + 1.0)
                            : 0.0;
    const auto gh = [&](std::size_t c, std::size_t bin) { return s.grad_hist[bin * k_ + c]; };
    const auto hh = [&](std::size_t c, std::size_t bin) { return s.hess_hist[bin * k_ + c]; };
    // Scores the left sums lg, lh with the missing rows left (A) or right (B).
    const auto score = [&](bool missing_left, double qp) {
      double hl = 0.0, hr = 0.0;
      for (std::size_t c = 0; c < k_; ++c) {
        const double mg = missing_left ? s.grad_missing[c] : 0.0, mhc = missing_left ? s.hess_missing[c] : 0.0;
        const double rgm = missing_left ? 0.0 : s.grad_missing[c], rhm = missing_left ? 0.0 : s.hess_missing[c];
        al[c] = lg[c] + mg;
        ahl[c] = lh[c] + mhc;
        ar[c] = ng[c] - lg[c] + rgm;
        ahr[c] = nh[c] - lh[c] + rhm;
        hl += ahl[c];
        hr += ahr[c];
      }
      double gain =
          newton_split_gain_of<0>(al.data(), ahl.data(), ar.data(), ahr.data(), parent, k_, lam, p_.gamma, 0.0);
      if (b_.split_pessimism > 0.0) gain = pessimism_shrink_by(gain, hl, hr, hl + hr, lam, qp, b_.label_noise_unit);
      // Written as a negated test so that a NaN hessian sum is refused as well as one below the
      // floor.
      if (!(hl >= floor_ && hr >= floor_)) return -kInf;
      return gain - mpen;
    };
    if (cat) {
      std::vector<CategoryOutputStats> stats;
      for (std::size_t c = 0; c < nb; ++c) {
        CategoryOutputStats st{c, std::vector<double>(k_), std::vector<double>(k_)};
        double sh = 0.0;
        for (std::size_t j = 0; j < k_; ++j) {
          st.grad_sums[j] = gh(j, c);
          st.hess_sums[j] = hh(j, c);
          sh += st.hess_sums[j];
        }
        // Categories without hessian mass are left out of the ordering and of the present list; at
        // least two must remain for a cut.
        if (sh > 0.0) stats.push_back(std::move(st));
      }
      if (stats.size() < 2) continue;
      double num = 0.0;
      for (std::size_t c = 0; c < k_; ++c) num += d[c] * ng[c];
      // The node's projected gradient per unit of hessian over its non-missing rows, or 0 when
      // there is almost no mass to divide by.
      const double m = nh_total > 1e-10 ? num / nh_total : 0.0;
      const double l = p_.cat_smooth > 0.0 ? p_.cat_smooth : 10.0;
      sort_category_stats_by_projected_value(stats, k_, d, l, m);
      const std::size_t n_cat = stats.size();
      const std::uint64_t ncut = std::min<std::uint64_t>(n_cat - 1, 3);
      const std::uint64_t seed_c = pos + nkey * 0x9E3779B97F4A7C15ull;
      // The pessimism term grows with the number of cuts tried: 3 cuts over 20 features give
      // log(60), about 4.09, times split_pessimism. The floor of 2 keeps the log positive.
      const double qp = std::log(std::max(2.0, static_cast<double>(ncut) * nf)) * b_.split_pessimism;
      for (std::uint64_t tt = 0; tt < ncut; ++tt) {
        const std::uint64_t hsh = (tt * 0x11421387A72C10BFull + seed_c * 0x517CC1B727220A95ull) >> 33;
        // The cut falls in 0 to n_cat - 2, so the last category in the order is always on the
        // right. Draws may repeat, which costs a scoring but changes nothing.
        const std::size_t cut = static_cast<std::size_t>(hsh % (n_cat - 1));
        std::fill(lg.begin(), lg.end(), 0.0);
        std::fill(lh.begin(), lh.end(), 0.0);
        for (std::size_t i = 0; i <= cut; ++i)
          for (std::size_t c = 0; c < k_; ++c) {
            lg[c] += stats[i].grad_sums[c];
            lh[c] += stats[i].hess_sums[c];
          }
        // Category cuts are scored with the missing rows on the left only. The same assumption is
        // passed to orient_category_set below, whose result decides the side that is stored.
        const double gain = score(true, qp);
        if (std::isfinite(gain) && gain > best.gain) {
          best = SplitCandidate{};
          best.gain = gain;
          best.feature = f;
          best.kind = SplitKind::category_set;
          // Stored as every category-set split is: the side away from a category of no rows.
          std::vector<std::uint64_t> first, present;
          for (std::size_t i = 0; i <= cut; ++i) first.push_back(stats[i].code);
          for (const CategoryOutputStats& st : stats) present.push_back(st.code);
          OrientedSet set = orient_category_set(first, present, true, 0.0, total(lh) + mh_total, 0.0, tot_h, mh_total);
          orient_no_row_side_outputs(set, present, k_, s.grad_hist, s.hess_hist, s.grad_missing, s.hess_missing);
          best.cat_left_mask = std::move(set.mask);
          best.missing_goes_left = set.missing_left;
        }
      }
    } else {
      std::vector<std::size_t> valid;
      // A cut after bin b qualifies if bins b and b + 1 together have hessian mass. Masses 0, 0,
      // 5, 3 give cuts 1 and 2. Cut 1 has no present mass on its left, so it can pass the floor
      // only with the missing rows sent left.
      for (std::size_t b = 0; b + 1 < nb; ++b) {
        double sh = 0.0;
        for (std::size_t c = 0; c < k_; ++c) sh += hh(c, b) + hh(c, b + 1);
        if (sh > 0.0) valid.push_back(b);
      }
      if (valid.empty()) continue;
      const std::uint64_t nd = std::min<std::uint64_t>(valid.size(), 3);
      const std::uint64_t seed_f = pos + nkey * 0x517CC1B727220A95ull;
      const double qp = std::log(std::max(2.0, static_cast<double>(nd) * nf)) * b_.split_pessimism;
      for (std::uint64_t tt = 0; tt < nd; ++tt) {
        const std::uint64_t hsh = (tt * 0xE3AABCBE6A523A09ull + seed_f * 0x9E3779B97F4A7C15ull) >> 33;
        const std::size_t thr = valid[static_cast<std::size_t>(hsh % valid.size())];
        std::fill(lg.begin(), lg.end(), 0.0);
        std::fill(lh.begin(), lh.end(), 0.0);
        for (std::size_t b = 0; b <= thr; ++b)
          for (std::size_t c = 0; c < k_; ++c) {
            lg[c] += gh(c, b);
            lh[c] += hh(c, b);
          }
        // Left is tried first, so when both directions score the same, as with no missing rows,
        // missing_goes_left stays true.
        for (const bool missing_left : {true, false}) {
          const double gain = score(missing_left, qp);
          if (std::isfinite(gain) && gain > best.gain) {
            // Starts from a fresh candidate so that no category mask of an earlier winner survives
            // in a threshold split.
            best = SplitCandidate{};
            best.gain = gain;
            best.feature = f;
            best.threshold_bin = static_cast<std::uint16_t>(thr);
            best.missing_goes_left = missing_left;
          }
        }
      }
    }
  }
  return best;
}

// Stops the split when its gain does not exceed a threshold that rises with depth, with the number
// of candidates and rows, with a smaller share of the root's mass and with imbalance between the
// children.
bool MultiOutputGrower::adaptive_gate_stops(const Task& t, std::uint64_t n, double tot_h, double sum_l, double sum_r,
                                            std::size_t n_cand, const SplitCandidate& best) const {
  double thr = 0.0;
  if (n >= 3 && std::isfinite(tot_h) && tot_h > 0.0) {
    const double base = std::max({std::isnan(root_h_) ? tot_h : root_h_, tot_h, 1e-12});
    // The node's share of the root's mass, kept within 1e-9 and 1. A node with a quarter of the
    // mass faces twice the threshold, since sqrt(0.25) = 0.5 divides it.
    const double frac = std::min(1.0, std::max(1e-9, tot_h / base));
    // The division is defined because expand returns before this point when the depth limit is 0.
    // With a limit of 6, depth 2 gives df = 0.5 and a factor of 1.375, and depth 5 gives df = 1
    // and a factor of 2.5.
    const double df = std::min(1.0, static_cast<double>(t.depth + 1) / static_cast<double>(p_.depth_limit));
    const double kc = best.kind == SplitKind::cat_pair       ? 0.02 * 2.2
                      : best.kind == SplitKind::category_set ? 0.02 * 1.35
                                                             : 0.02;
    // For a plain threshold split with 10 candidates, 100 rows, the full root mass and df = 1: 2.5
    // * 0.02 * (0.35 * 2.303 + 0.5 * 4.605), about 0.155.
    thr = (1.0 + 1.5 * df * df) * kc *
          (0.35 * std::log(std::max(2.0, static_cast<double>(n_cand))) +
           0.5 * std::log(std::max(2.0, static_cast<double>(n)))) /
          std::sqrt(frac);
  }
  double bal = kInf;
  if (!(sum_r <= 0.0 || tot_h <= 0.0 || sum_l <= 0.0)) {
    const double rr = std::max(1e-9, sum_r / tot_h), rl = std::max(1e-9, sum_l / tot_h);
    // An even split gives 1. Shares of 0.9 and 0.1 give 4 * 0.09 = 0.36, so 1 + 0.25 * (1 / 0.6 -
    // 1), about 1.17. The 1e-4 floor caps the factor at 25.75.
    bal = 1.0 + 0.25 * (1.0 / std::sqrt(std::min(1.0, std::max(1e-4, std::min(1.0, rr) * 4.0 * std::min(1.0, rl)))) -
                        1.0);
  }
  const double product = thr * bal;
  // A child without mass makes bal infinite, which stops the split if thr is positive. If thr is 0
  // the product is NaN, and the split goes ahead.
  return !std::isnan(product) && product >= best.gain;
}

}  // namespace

// Gradients are class-major, so K * n_rows values are required of each. Only a mask value of
// exactly 1 admits a feature, and ids come back in ascending order; the list may be empty.
std::vector<std::uint64_t> checked_multi_output_features(const BinnedData& b, std::span<const double> grad,
                                                         std::span<const double> hess,
                                                         std::span<const std::uint32_t> rows,
                                                         std::span<const std::uint8_t> mask, std::size_t k) {
  const std::size_t n = b.n_rows;
  check(k >= 1, "no outputs");
  check(grad.size() >= k * n && hess.size() >= k * n, "gradients shorter than K x rows");
  check(mask.size() >= b.n_features, "feature mask shorter than the features");
  check(b.bin_edges.size() >= b.n_features, "bin edges shorter than the features");
  for (const std::uint32_t r : rows) check(r < n, "row beyond the matrix");
  std::vector<std::uint64_t> allowed;
  for (std::size_t f = 0; f < b.n_features; ++f)
    if (mask[f] == 1) allowed.push_back(f);
  return allowed;
}

double multi_output_hessian_floor(const MultiOutputGrowParams& p) {
  // The floor is always positive, so a child with zero hessian mass is refused even when
  // min_child_weight is 0.
  return p.min_child_weight > 1e-10 ? p.min_child_weight : 1e-10;  // NaN gives the floor
}

std::size_t multi_output_node_reservation(std::uint64_t depth_limit) {
  // 2^(depth_limit + 1) passes 65536 from depth 16 on; the shift is never taken that far.
  return depth_limit >= 15 ? std::size_t{65536} : std::size_t{1} << (depth_limit + 1);
}

DecisionTree grow_multi_output_tree(const BinnedData& binned, std::span<const double> grad,
                                    std::span<const double> hess, std::span<const std::uint32_t> rows,
                                    std::span<const std::uint8_t> feature_mask, const MultiOutputGrowParams& p) {
  return MultiOutputGrower(binned, grad, hess, rows, feature_mask, p).grow();
}

}  // namespace quorvel
