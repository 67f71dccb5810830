#include "tree/splits/oblivious_level.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "platform/failure.h"
#include "platform/numeric.h"
#include "platform/parallel.h"
#include "tree/binning/binned_data.h"
#include "tree/histograms/histogram.h"
#include "tree/histograms/histogram_row_major.h"
#include "tree/splits/category_no_rows.h"
#include "tree/splits/category_order.h"
#include "tree/splits/split_gain.h"
#include "tree/splits/split_search_feature.h"

namespace quorvel {
namespace {

constexpr std::uint16_t kMissing = 0xFFFF;
constexpr std::uint64_t kParallelMinFeatures = 4;

bool positive_finite(double x) { return x > 0.0 && std::isfinite(x); }

double soft(double x, double l1) { return soft_or_identity(x, l1); }

// The children of a node when the rows with prefix sums `pre` (non-missing, left of the cut) go
// left, with the missing rows on the side `missing_left` names.
struct Children {
  SideMoments left, right;
};

Children children_of(const SideMoments& node, const SideMoments& miss, const SideMoments& pre, bool missing_left) {
  Children ch;
  if (missing_left) {
    ch.left = {miss.grad + pre.grad, miss.hess + pre.hess, miss.grad_sq + pre.grad_sq, miss.count + pre.count};
    ch.right = {(node.grad - miss.grad) - pre.grad, (node.hess - miss.hess) - pre.hess,
                (node.grad_sq - pre.grad_sq) - miss.grad_sq, (node.count - pre.count) - miss.count};
  } else {
    ch.left = pre;
    ch.right = {((node.grad - miss.grad) - pre.grad) + miss.grad, ((node.hess - miss.hess) - pre.hess) + miss.hess,
                node.grad_sq - pre.grad_sq, node.count - pre.count};
  }
  return ch;
}

struct ScoreTerms {
  std::uint64_t feature = 0;
  double q = 0.0;   // ln(max(2, K)) of the feature's candidate count
  double qa = 0.0;  // categorical: ln(max(2, cuts of the ordering))
  bool categorical = false;
};

// Score of one node under one candidate split; nothing when the node may not take part.
bool node_score(const ObliviousLevel& lv, const ScoreTerms& t, const SideMoments& node, const Children& ch,
                double& out) {
  const SideMoments &l = ch.left, &r = ch.right;
  if (!(l.hess >= lv.min_h) || !(r.hess >= lv.min_h)) return false;
  const double lambda = lv.lambda;
  const double tg = soft(node.grad, lv.l1), tl = soft(l.grad, lv.l1), tr = soft(r.grad, lv.l1);
  double gain = 0.5 * (tl * tl / (l.hess + lambda) + tr * tr / (r.hess + lambda) - tg * tg / (node.hess + lambda)) - lv.gamma;
  if (lv.gain_penalty > 0.0)
    gain -= 0.5 * lv.gain_penalty * (1.0 / (l.hess + lambda) + 1.0 / (r.hess + lambda) - 1.0 / (node.hess + lambda));
  const double mn = std::min(l.hess, r.hess);
  const double m = std::max(0.0, std::isnan(mn) ? l.hess : mn);
  const double v = std::max(0.0, 0.5 * (1.0 / std::max(l.hess + lambda, 1e-12) + 1.0 / std::max(r.hess + lambda, 1e-12) -
                                        1.0 / std::max(node.hess + lambda, 1e-12)));
  const BinnedData& b = lv.binned;
  const double p = b.split_pessimism;
  // The variance charges in the label noise unit, as pessimism_shrink takes them.
  if (p > 0.0 && positive_finite(gain))
    gain = gain * m / std::max(1e-12, m + p * t.q) - v * p * t.q * b.label_noise_unit;
  const double a = b.cat_audit_strength;
  if (t.categorical && a > 0.0 && positive_finite(gain))
    gain = gain * m / std::max(1e-12, m + a * t.qa) - v * a * t.qa * b.label_noise_unit;
  const double c = b.split_contrast_penalty;
  if (c > 0.0 && positive_finite(gain)) {
    const double d = tr / (r.hess + lambda) - tl / (l.hess + lambda);
    if (!std::isfinite(d) || std::fabs(d) <= 1e-15) {
      out = 0.0;
      return true;
    }
    const double z2 =
        std::max(0.0, d * d / std::max(1e-12, 1.0 / std::max(l.hess + lambda, 1e-12) + 1.0 / std::max(r.hess + lambda, 1e-12))) /
        b.label_noise_unit;
    const double qq = std::max(1.0, t.q);
    if (z2 <= qq * c) {
      out = 0.0;
      return true;
    }
    gain *= std::min(1.0, std::max(0.0, 1.0 - qq * c / z2));
    const std::uint64_t raw = b.n_raw_features;
    if (gain > 0.0 && raw >= 1 && raw < b.n_features && t.feature >= raw) {
      const std::uint64_t k = std::max<std::uint64_t>(2, raw);
      const std::uint64_t pairs = saturating_mul(k, k - 1);
      double s = std::max(p, 0.1 * c);
      if (std::isnan(s)) s = p;
      if (s > 0.0) {
        const double big_l = std::max(1.0, std::log(std::max(2.0, static_cast<double>(pairs / 2))));
        gain *= m / std::max(1e-12, big_l * s + m);
      }
    }
  }
  if (gain > 0.0 && lv.leaf_var_shrink > 0.0) {
    if (const auto f = variance_shrink_factor(node, l, r, lambda, lv.l1, lv.min_h, lv.leaf_var_shrink)) gain *= *f;
  }
  out = gain;
  return true;
}

double log_count(std::uint64_t k) { return std::log(static_cast<double>(std::max<std::uint64_t>(2, k))); }

// Fewer nodes than this build their features in groups of at least kMinGroupSlots slots, so a
// level of few nodes still gives the workers several passes to share.
constexpr std::size_t kBuildTasks = 8;
constexpr std::size_t kMinGroupSlots = 7;
// A level is swept when one slot of all its built nodes takes at most kSweepSlotBytes; a sweep
// takes as many slots at a time as fit kSweepGroupBytes.
constexpr std::uint64_t kSweepSlotBytes = std::uint64_t{256} << 10;
constexpr std::uint64_t kSweepGroupBytes = std::uint64_t{512} << 10;
constexpr std::uint32_t kNoSet = 0xFFFFFFFFu;
// Nodes of at least this many rows are built in chunks of rows side by side.
constexpr std::uint64_t kChunkedMinRows = std::uint64_t{1} << 17;

// A candidate feature that can split (at least two bins): one histogram slot of every node.
struct Slot {
  std::uint64_t feature = 0;
  std::uint64_t nb = 0;
  bool categorical = false;
  std::span<const std::uint16_t> column;
};

// One node's sums of one slot: per bin (bin t at t * step), and over its missing rows. g2 and c
// (squared gradients and row counts) are null when the gain does not read them; the missing sums
// then hold 0 there.
struct Bins {
  const double* g = nullptr;
  const double* h = nullptr;
  const double* g2 = nullptr;
  const double* c = nullptr;
  std::size_t step = 1;
  SideMoments missing;
};

// Histograms of a batch of the level's nodes over the slots. A node's set is built in one pass
// over its rows for a group of slots: from the row-major copy of the codes when the matrix has
// one (gradient and hessian sums), else from the columns (with squared-gradient and row sums
// when `moments` is set). A level of few nodes is instead swept: one pass over the tree's rows
// in their first order per group of slots, each row adding to its node's set; every node lists
// its rows in that order, so either way every bin sums the node's rows in list order from zero.
class LevelHistograms {
 public:
  LevelHistograms(const ObliviousLevel& lv, std::span<const double> grad, std::span<const Slot> slots, bool moments,
                  ObliviousLevelScratch& scratch)
      : lv_(lv), grad_(grad), slots_(slots), moments_(moments), s_(scratch) {
    for (const Slot& sl : slots) stride_ = std::max(stride_, sl.nb);
    k_ = slots.size();
    features_.resize(k_);
    for (std::size_t j = 0; j < k_; ++j) features_[j] = slots[j].feature;
    row_major_ = !moments && has_row_major_copy(lv.binned, features_);
    node_bytes_ = std::max<std::uint64_t>(1, saturating_mul(saturating_mul(k_, stride_ + 1), moments ? 32 : 16));
  }

  std::span<const std::uint64_t> features() const { return features_; }

  // Bytes of the sets the previous level kept for subtraction.
  std::uint64_t kept_bytes() const { return saturating_mul(s_.kept_nodes, node_bytes_); }

  // Whether `n` nodes' sets fit the level's budget beside the kept ones.
  bool fits(std::uint64_t n) const { return saturating_add(kept_bytes(), saturating_mul(n, node_bytes_)) <= lv_.batch_bytes; }

  // Nodes whose sets fit the level's budget beside the kept ones: deep levels hold many nodes, and
  // each node's set spans every candidate feature.
  std::size_t batch_nodes() const {
    const std::uint64_t kept = kept_bytes();
    const std::uint64_t room = lv_.batch_bytes > kept ? lv_.batch_bytes - kept : 0;
    return static_cast<std::size_t>(std::max<std::uint64_t>(1, room / node_bytes_));
  }

  // Sets 0..n-1 take the shape of the level's slots.
  void shape(std::size_t n) {
    if (s_.sets.size() < n) s_.sets.resize(n);
    for (std::size_t u = 0; u < n; ++u) {
      NodeHistograms& set = s_.sets[u];
      set.stride = stride_;
      set.n_features = k_;
      set.grad.resize(k_ * stride_);
      set.hess.resize(k_ * stride_);
      set.missing_grad.resize(k_);
      set.missing_hess.resize(k_);
    }
  }

  // Builds slots `which` of the nodes `nodes` (indices into the level's nodes); set u is nodes[u]'s,
  // or set targets[u] when targets are given (never swept then).
  void build(std::span<const std::size_t> nodes, std::span<const std::size_t> which, bool parallel,
             std::span<const std::size_t> targets = {}) {
    const bool whole = which.size() == k_;
    auto chunked = [&](const LevelNode& node) {
      return row_major_ && whole && !moments_ && node.end - node.start >= kChunkedMinRows;
    };
    swept_ = targets.empty() && sweeps(nodes) &&
             std::none_of(nodes.begin(), nodes.end(), [&](std::size_t i) { return chunked(lv_.nodes[i]); });
    if (swept_) {
      sweep(nodes, which, parallel);
      return;
    }
    std::size_t n_sets = nodes.size();
    for (const std::size_t t : targets) n_sets = std::max(n_sets, t + 1);
    shape(n_sets);
    // A large node's set, all slots at once, comes from the shared row-major build: fixed chunks
    // of rows side by side, the same sums on any number of threads.
    std::vector<std::size_t> small;
    for (std::size_t u = 0; u < nodes.size(); ++u) {
      const LevelNode& node = lv_.nodes[nodes[u]];
      const std::size_t set = targets.empty() ? u : targets[u];
      if (!chunked(node)) {
        small.push_back(u);
        continue;
      }
      HistogramWorkspace& ws = s_.workspace;
      ws.rows_checked = true;
      ws.unit_hess = lv_.unit_hess;
      build_node_histograms(lv_.binned, grad_, lv_.hess, lv_.rows.subspan(node.start, node.end - node.start),
                            features_, s_.sets[set], ws);
    }
    if (small.size() < nodes.size()) {
      std::vector<std::size_t> rest_nodes, rest_targets;
      for (const std::size_t u : small) {
        rest_nodes.push_back(nodes[u]);
        rest_targets.push_back(targets.empty() ? u : targets[u]);
      }
      if (!rest_nodes.empty()) build(rest_nodes, which, parallel, rest_targets);
      return;
    }
    if (moments_) s_.moments.resize(nodes.size() * moment_span());
    const std::size_t most_groups = std::max<std::size_t>(1, which.size() / kMinGroupSlots);
    const std::size_t groups = nodes.size() >= kBuildTasks
                                   ? 1
                                   : std::clamp<std::size_t>(chunk_count(kBuildTasks, nodes.size()), 1, most_groups);
    auto task = [&](std::size_t t) {
      const std::size_t u = t / groups, g = t % groups;
      const std::span<const std::size_t> part =
          which.subspan(which.size() * g / groups, which.size() * (g + 1) / groups - which.size() * g / groups);
      const LevelNode& node = lv_.nodes[nodes[u]];
      const std::span<const std::uint32_t> rows = lv_.rows.subspan(node.start, node.end - node.start);
      const std::size_t set = targets.empty() ? u : targets[u];
      if (row_major_) {
        build_row_major_slots(lv_.binned, grad_, lv_.hess, rows, features_, part, s_.sets[set]);
      } else {
        for (const std::size_t j : part) build_from_column(set, j, rows);
      }
    };
    const std::size_t n_tasks = nodes.size() * groups;
    if (parallel) {
      parallel_for_each_index(n_tasks, task);
    } else {
      for (std::size_t t = 0; t < n_tasks; ++t) task(t);
    }
  }

  Bins bins(std::size_t u, std::size_t j) const {
    Bins b;
    if (swept_) {
      const double* slot = s_.swept.data() + 2 * (u * k_ + j) * sweep_width();
      const std::uint64_t nb = slots_[j].nb;
      b.g = slot;
      b.h = slot + 1;
      b.step = 2;
      b.missing.grad = slot[2 * nb];
      b.missing.hess = slot[2 * nb + 1];
      return b;
    }
    const NodeHistograms& set = s_.sets[u];
    b.g = set.grad.data() + j * stride_;
    b.h = set.hess.data() + j * stride_;
    b.missing.grad = set.missing_grad[j];
    b.missing.hess = set.missing_hess[j];
    if (moments_) {
      const double* m = s_.moments.data() + u * moment_span();
      b.g2 = m + j * stride_;
      b.c = m + (k_ + j) * stride_;
      b.missing.grad_sq = m[2 * k_ * stride_ + j];
      b.missing.count = m[2 * k_ * stride_ + k_ + j];
    }
    return b;
  }

  // The sets of the `n` nodes just built, 0..n-1, as NodeHistograms (a swept level is copied
  // out of its sweep layout).
  void to_sets(std::size_t n, bool parallel) {
    if (!swept_) return;
    shape(n);
    const std::size_t width = sweep_width();
    for_each_index(n, parallel, [&](std::size_t u) {
      NodeHistograms& set = s_.sets[u];
      for (std::size_t j = 0; j < k_; ++j) {
        const double* slot = s_.swept.data() + 2 * (u * k_ + j) * width;
        const std::uint64_t nb = slots_[j].nb;
        for (std::uint64_t t = 0; t < nb; ++t) {
          set.grad[j * stride_ + t] = slot[2 * t];
          set.hess[j * stride_ + t] = slot[2 * t + 1];
        }
        set.missing_grad[j] = slot[2 * nb];
        set.missing_hess[j] = slot[2 * nb + 1];
      }
    });
    swept_ = false;
  }

 private:
  template <class Body>
  static void for_each_index(std::size_t n, bool parallel, Body&& body) {
    if (parallel) {
      parallel_for_each_index(n, body);
    } else {
      for (std::size_t i = 0; i < n; ++i) body(i);
    }
  }

  std::size_t moment_span() const { return 2 * k_ * stride_ + 2 * k_; }
  // Pairs per slot of a swept set: the bins, the missing pair, and a pair that codes beyond the
  // bins add to.
  std::size_t sweep_width() const { return stride_ + 2; }

  // Whether the level is swept: the caller gave the tree's first row order and each row's node,
  // the gain reads no moments, and one slot of every node fits near the core.
  bool sweeps(std::span<const std::size_t> nodes) const {
    if (moments_ || lv_.sample.empty() || lv_.node_of_row.size() != lv_.binned.n_rows) return false;
    std::size_t listed = 0;
    for (const std::size_t i : nodes) listed += lv_.nodes[i].end - lv_.nodes[i].start;
    // Every listed row of the built nodes is one of the sample's.
    if (listed * 2 < lv_.sample.size()) return false;
    return saturating_mul(saturating_mul(nodes.size(), sweep_width()), 16) <= kSweepSlotBytes;
  }

  void sweep(std::span<const std::size_t> nodes, std::span<const std::size_t> which, bool parallel) {
    const std::size_t width = sweep_width();
    s_.swept.resize(2 * nodes.size() * k_ * width);
    // Level node -> set, or none.
    set_of_.assign(lv_.nodes.size(), kNoSet);
    for (std::size_t u = 0; u < nodes.size(); ++u) set_of_[nodes[u]] = static_cast<std::uint32_t>(u);
    // Groups of slots whose sets fit near the core, and at least kBuildTasks groups when there
    // are that many slots.
    const std::uint64_t slot_bytes = std::max<std::uint64_t>(1, saturating_mul(saturating_mul(nodes.size(), width), 16));
    const std::size_t fit = static_cast<std::size_t>(std::max<std::uint64_t>(1, kSweepGroupBytes / slot_bytes));
    const std::size_t per_group = std::clamp<std::size_t>(chunk_count(which.size(), kBuildTasks), 1, fit);
    const std::size_t groups = chunk_count(which.size(), per_group);
    const std::size_t node_span = 2 * k_ * width;
    const double* hess = lv_.unit_hess ? nullptr : lv_.hess.data();
    auto task = [&](std::size_t g) {
      const std::span<const std::size_t> part =
          which.subspan(g * per_group, std::min(which.size(), (g + 1) * per_group) - g * per_group);
      for (std::size_t u = 0; u < nodes.size(); ++u)
        for (const std::size_t j : part) std::fill_n(s_.swept.data() + u * node_span + 2 * j * width, 2 * width, 0.0);
      sweep_slots(part, node_span, hess);
    };
    if (parallel) {
      parallel_for_each_index(groups, task);
    } else {
      for (std::size_t g = 0; g < groups; ++g) task(g);
    }
  }

  void sweep_slots(std::span<const std::size_t> part, std::size_t node_span, const double* hess) {
    constexpr std::size_t kMaxPart = 16;
    const std::size_t width = sweep_width();
    const std::size_t m = std::min(part.size(), kMaxPart);
    if (m < part.size()) {
      sweep_slots(part.first(m), node_span, hess);
      sweep_slots(part.subspan(m), node_span, hess);
      return;
    }
    const std::uint16_t* columns[kMaxPart];
    std::uint32_t n_bins[kMaxPart];
    std::size_t offsets[kMaxPart];
    for (std::size_t i = 0; i < m; ++i) {
      columns[i] = slots_[part[i]].column.data();
      n_bins[i] = static_cast<std::uint32_t>(slots_[part[i]].nb);
      offsets[i] = 2 * part[i] * width;
    }
    const std::uint32_t* node_of = lv_.node_of_row.data();
    const std::uint32_t* set_of = set_of_.data();
    const std::size_t n_nodes = set_of_.size();
    const double* grad = grad_.data();
    double* sets = s_.swept.data();
    for (const std::uint32_t r : lv_.sample) {
      const std::uint32_t node = node_of[r];
      if (node >= n_nodes) continue;
      const std::uint32_t u = set_of[node];
      if (u == kNoSet) continue;
      const __m128d gh = _mm_set_pd(hess == nullptr ? 1.0 : hess[r], grad[r]);
      double* set = sets + u * node_span;
      for (std::size_t i = 0; i < m; ++i) {
        const std::uint32_t c = columns[i][r], nb = n_bins[i];
        const std::uint32_t pos = c < nb ? c : (c == kMissing ? nb : nb + 1);
        double* p = set + offsets[i] + 2 * static_cast<std::size_t>(pos);
        _mm_storeu_pd(p, _mm_add_pd(_mm_loadu_pd(p), gh));
      }
    }
  }

  // Codes beyond the bins other than the missing code add nowhere.
  void build_from_column(std::size_t u, std::size_t j, std::span<const std::uint32_t> rows) {
    const Slot& sl = slots_[j];
    const std::uint64_t nb = sl.nb;
    NodeHistograms& set = s_.sets[u];
    double* g = set.grad.data() + j * stride_;
    double* h = set.hess.data() + j * stride_;
    std::fill_n(g, nb, 0.0);
    std::fill_n(h, nb, 0.0);
    const double* grad = grad_.data();
    const double* hess = lv_.hess.data();
    const std::uint16_t* column = sl.column.data();
    SideMoments miss;
    if (!moments_) {
      for (const std::uint32_t r : rows) {
        const double gr = grad[r], hr = hess[r];
        const std::uint16_t code = column[r];
        if (code == kMissing) {
          miss.grad += gr;
          miss.hess += hr;
        } else if (code < nb) {
          g[code] += gr;
          h[code] += hr;
        }
      }
    } else {
      double* m = s_.moments.data() + u * moment_span();
      double* g2 = m + j * stride_;
      double* c = m + (k_ + j) * stride_;
      std::fill_n(g2, nb, 0.0);
      std::fill_n(c, nb, 0.0);
      for (const std::uint32_t r : rows) {
        const double gr = grad[r], hr = hess[r];
        const std::uint16_t code = column[r];
        if (code == kMissing) {
          miss.grad += gr;
          miss.hess += hr;
          miss.grad_sq += gr * gr;
          miss.count += 1.0;
        } else if (code < nb) {
          g[code] += gr;
          h[code] += hr;
          g2[code] += gr * gr;
          c[code] += 1.0;
        }
      }
      m[2 * k_ * stride_ + j] = miss.grad_sq;
      m[2 * k_ * stride_ + k_ + j] = miss.count;
    }
    set.missing_grad[j] = miss.grad;
    set.missing_hess[j] = miss.hess;
  }

  const ObliviousLevel& lv_;
  std::span<const double> grad_;
  std::span<const Slot> slots_;
  bool moments_ = false;
  ObliviousLevelScratch& s_;
  std::uint64_t stride_ = 1;
  std::size_t k_ = 0;
  std::vector<std::uint64_t> features_;
  bool row_major_ = false;
  std::uint64_t node_bytes_ = 1;
  bool swept_ = false;
  std::vector<std::uint32_t> set_of_;
};

// Adds the bins of slot position t to the running prefix (the moments only when present).
void add_bin(SideMoments& pre, const Bins& b, std::uint64_t t) {
  pre.grad += b.g[t * b.step];
  pre.hess += b.h[t * b.step];
  if (b.g2 != nullptr) {
    pre.grad_sq += b.g2[t];
    pre.count += b.c[t];
  }
}

// The running scores of one numeric slot: 2 per scanned threshold (missing left, missing right).
struct NumericScan {
  std::uint64_t first = 0, last = 0;  // thresholds [first, last)
  bool need_hess = false;             // extra-trees: the level's non-missing hessian decides
  double total_hess = 0.0;
  ScoreTerms terms;
  std::vector<double> acc;

  NumericScan(const ObliviousLevel& lv, const Slot& s) {
    last = s.nb - 1;
    if (lv.extra_trees) {
      const std::uint64_t h = ((lv.level + s.feature + lv.seed * 0x517CC1B727220A95ULL) * 0x9E3779B97F4A7C15ULL) >> 33;
      first = h % (s.nb - 1);
      last = first + 1;
      need_hess = true;
    }
    terms.feature = s.feature;
    const std::uint64_t k =
        saturating_mul(std::max<std::uint64_t>(1, lv.binned.n_features), std::max<std::uint64_t>(1, s.nb - 1));
    terms.q = std::log(std::max(2.0, static_cast<double>(k)));
    acc.assign(2 * (last - first), 0.0);
  }

  // A node of one row takes no part in the score; only the extra-trees threshold asks for its
  // hessian.
  void add_single_row(const ObliviousLevel& lv, const Slot& s, const LevelNode& node) {
    if (!need_hess) return;
    const std::uint32_t r = lv.rows[node.start];
    const std::uint16_t code = s.column[r];
    if (code != kMissing && code < s.nb) total_hess += lv.hess[r];
  }

  void add_node(const ObliviousLevel& lv, const Slot& s, const LevelNode& node, const Bins& b) {
    if (need_hess)
      for (std::uint64_t k = 0; k < s.nb; ++k) total_hess += b.h[k * b.step];
    SideMoments pre;
    for (std::uint64_t t = 0; t < last; ++t) {
      add_bin(pre, b, t);
      if (t < first) continue;
      for (int dir = 0; dir < 2; ++dir) {
        double sc = 0.0;
        if (node_score(lv, terms, node.sums, children_of(node.sums, b.missing, pre, dir == 0), sc))
          acc[2 * (t - first) + dir] += sc;
      }
    }
  }

  LevelSplit result(const Slot& s) const {
    LevelSplit best;
    best.feature = s.feature;
    if (need_hess && !(total_hess > 0.0)) return best;
    for (std::uint64_t t = first; t < last; ++t)
      for (int dir = 0; dir < 2; ++dir) {
        const double sc = acc[2 * (t - first) + dir];
        if (sc > best.score) {
          best.score = sc;
          best.bin = t;
          best.missing_goes_left = dir == 0;
        }
      }
    return best;
  }
};

// One categorical slot: the level's per-category totals, then the orderings they give and the
// running scores of each ordering's cuts.
struct CategoricalScan {
  struct Order {
    std::vector<bool> cuts;
    ScoreTerms terms;
    std::vector<double> acc;  // 2 per cut position
  };
  std::vector<double> tg, th;
  double missing_g = 0.0, missing_h = 0.0;
  std::vector<std::vector<CategoryStat>> orders;
  std::vector<Order> scans;

  explicit CategoricalScan(const Slot& s) : tg(s.nb, 0.0), th(s.nb, 0.0) {}

  // The level's hessian over its categories and missing rows, which a category's sum is weighed
  // against (category_holds_rows).
  double hess_total() const {
    double h = missing_h;
    for (const double v : th) h += std::fabs(v);
    return h;
  }

  void add_totals(const Slot& s, const Bins& b) {
    missing_g += b.missing.grad;
    missing_h += b.missing.hess;
    for (std::uint64_t k = 0; k < s.nb; ++k) {
      tg[k] += b.g[k * b.step];
      th[k] += b.h[k * b.step];
    }
  }

  // The orderings of the categories with hessian mass; none with fewer than two.
  void order(const ObliviousLevel& lv, const Slot& s) {
    const BinnedData& b = lv.binned;
    std::vector<CategoryStat> stats;
    double sg = 0.0, sh = 0.0;
    const double level_h = hess_total();
    for (std::uint64_t k = 0; k < s.nb; ++k)
      if (category_holds_rows(th[k], level_h)) {
        stats.push_back({k, tg[k], th[k]});
        sg += tg[k];
        sh += th[k];
      }
    if (stats.size() < 2) return;
    const double mean = sh > 1e-10 ? sg / sh : 0.0;
    // The first level takes the column's anchored steps as a root does: on a column of many levels
    // every category at its step, with no floor (anchored_floor).
    const bool many = many_category_levels(stats.size());
    const AnchoredColumn* const anchor = column_anchor(lv.cat_anchors, s.feature);
    const double min_hess = anchored_floor(many, anchor, kCatLevelMinHess);
    orders = build_category_orderings(stats, mean, lv.lambda, b.cat_prototype_bins, min_hess);
    const std::size_t pooled_from = orders.size();
    // Beside the orderable categories' own orderings, one of every category where thin ones hold
    // the level or a column of many levels holds any (thin_group_searched, as the node searches
    // read them), the thin ones by their credible means under the tree's reading of the column (its
    // cuts are scored on each node's own sums), so a level may cut between the orderable categories
    // and the thin ones, and among thin ones of a real effect. Where thin ones had to hold the
    // level, 2,000 ID-like levels of about 4 rows ("regression") left every level under 5 rows with
    // the complement of each set: held-out 1.18 against a constant's 1.50 (0.73 now).
    if (thin_group_searched(stats, min_hess, many)) {
      const std::vector<CategoryStat> credible =
          credible_categories(stats, min_hess, nullptr, column_reading(lv.cat_columns, s.feature), anchor);
      orders.push_back(credible_ordering(credible, mean, lv.lambda, many, min_hess));
    }
    scans.resize(orders.size());
    for (std::size_t o = 0; o < orders.size(); ++o) {
      Order& sc = scans[o];
      sc.cuts = select_candidate_thresholds(orders[o], b.cat_prototype_bins);
      if (o >= pooled_from) drop_thin_pool_cuts(sc.cuts, orders[o], min_hess);
      const auto nc = static_cast<std::uint64_t>(std::count(sc.cuts.begin(), sc.cuts.end(), true));
      sc.terms.feature = s.feature;
      sc.terms.categorical = true;
      sc.terms.qa = log_count(nc);
      sc.terms.q = log_count(saturating_mul(std::max<std::uint64_t>(1, b.n_features), std::max<std::uint64_t>(1, nc)));
      sc.acc.assign(2 * sc.cuts.size(), 0.0);
    }
  }

  void add_node(const ObliviousLevel& lv, const LevelNode& node, const Bins& b) {
    for (std::size_t o = 0; o < orders.size(); ++o) {
      Order& sc = scans[o];
      SideMoments pre;
      for (std::size_t p = 0; p < sc.cuts.size(); ++p) {
        add_bin(pre, b, orders[o][p].category);
        if (!sc.cuts[p]) continue;
        for (int dir = 0; dir < 2; ++dir) {
          double v = 0.0;
          if (node_score(lv, sc.terms, node.sums, children_of(node.sums, b.missing, pre, dir == 0), v))
            sc.acc[2 * p + dir] += v;
        }
      }
    }
  }

  // dispersion, row_hess: the level's gradient dispersion and mean hessian per row.
  LevelSplit result(const Slot& s, double dispersion, double row_hess) const {
    LevelSplit best;
    best.feature = s.feature;
    std::size_t win_order = 0, win_cut = 0;
    for (std::size_t o = 0; o < orders.size(); ++o)
      for (std::size_t p = 0; p < scans[o].cuts.size(); ++p) {
        if (!scans[o].cuts[p]) continue;
        for (int dir = 0; dir < 2; ++dir) {
          const double v = scans[o].acc[2 * p + dir];
          if (v > best.score) {
            best.score = v;
            best.missing_goes_left = dir == 0;
            best.is_categorical = true;
            win_order = o;
            win_cut = p;
          }
        }
      }
    if (!best.is_categorical) return best;
    std::vector<std::uint64_t> left, present;
    double lg = best.missing_goes_left ? missing_g : 0.0, lh = best.missing_goes_left ? missing_h : 0.0;
    double g = missing_g, h = missing_h;
    for (std::size_t p = 0; p <= win_cut; ++p) {
      const CategoryStat& c = orders[win_order][p];
      left.push_back(c.category);
      lg += c.grad_sum;
      lh += c.hess_sum;
    }
    const double level_h = hess_total();
    for (std::uint64_t k = 0; k < tg.size(); ++k)
      if (category_holds_rows(th[k], level_h)) {
        present.push_back(k);
        g += tg[k];
        h += th[k];
      }
    OrientedSet set = orient_category_set(left, present, best.missing_goes_left, lg, lh, g, h, missing_h);
    std::vector<CategoryStat> stats;
    for (const std::uint64_t k : present) stats.push_back({k, tg[k], th[k]});
    orient_no_row_side(set, stats, no_row_noise(stats, dispersion, h, row_hess), g, h, missing_h);
    best.missing_goes_left = set.missing_left;
    best.cat_mask = std::move(set.mask);
    return best;
  }
};

// Runs body(i) for i in [0, n), side by side when `parallel`.
template <class Body>
void for_each(std::size_t n, bool parallel, Body&& body) {
  if (parallel) {
    parallel_for_each_index(n, body);
  } else {
    for (std::size_t i = 0; i < n; ++i) body(i);
  }
}

void drop_kept(ObliviousLevelScratch& s) {
  s.kept = {};
  s.kept_features.clear();
  s.kept_nodes = 0;
}

// Whether the level's sets come by subtraction from the kept ones: each node names a kept parent
// over the same slots, a parent's children are adjacent (two at most), the gain reads no moments,
// and the kept sets and the level's fit the budget together.
bool derives(const ObliviousLevel& lv, const ObliviousLevelScratch& s, const LevelHistograms& hist, bool moments) {
  if (moments || lv.scratch == nullptr || lv.nodes.empty() || lv.parent_of.size() != lv.nodes.size()) return false;
  if (s.kept_nodes == 0 || s.kept.size() < s.kept_nodes) return false;
  const std::span<const std::uint64_t> f = hist.features();
  if (!std::equal(f.begin(), f.end(), s.kept_features.begin(), s.kept_features.end())) return false;
  for (std::size_t i = 0; i < lv.nodes.size(); ++i) {
    const std::uint32_t p = lv.parent_of[i];
    if (p >= s.kept_nodes) return false;
    if (i > 0 && p < lv.parent_of[i - 1]) return false;
    if (i > 1 && p == lv.parent_of[i - 2]) return false;
  }
  return hist.fits(lv.nodes.size());
}

// Every candidate's best split for the level, in candidate order.
std::vector<LevelSplit> evaluate_level(const ObliviousLevel& lv, std::span<const std::uint64_t> candidates,
                                       std::span<const double> grad, bool parallel) {
  const BinnedData& b = lv.binned;
  std::vector<LevelSplit> out(candidates.size());
  std::vector<Slot> slots;
  std::vector<std::size_t> slot_of(candidates.size(), SIZE_MAX);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::uint64_t f = candidates[i];
    const std::uint64_t nb = feature_bin_count(b, f);
    if (nb < 2) {
      out[i].score = -std::numeric_limits<double>::infinity();
      out[i].feature = f;
      continue;
    }
    const std::uint64_t n = b.n_rows;
    if (saturating_mul(f + 1, n) > b.bin_indices.size()) fail_index(saturating_mul(f + 1, n), b.bin_indices.size());
    const bool cat = f < b.is_categorical.size() && b.is_categorical[f];
    slot_of[i] = slots.size();
    slots.push_back({f, nb, cat, std::span<const std::uint16_t>(b.bin_indices.data() + f * n, n)});
  }
  if (slots.empty()) {
    if (lv.scratch != nullptr && (lv.keep_histograms || !lv.parent_of.empty())) drop_kept(*lv.scratch);
    return out;
  }
  // Every row of the level (and of the sample a sweep reads) must index the codes and both
  // gradient arrays.
  std::uint32_t max_row = 0;
  for (const std::uint32_t r : lv.rows) max_row = std::max(max_row, r);
  for (const std::uint32_t r : lv.sample) max_row = std::max(max_row, r);
  const std::size_t limit = std::min({b.n_rows, grad.size(), lv.hess.size()});
  if ((!lv.rows.empty() || !lv.sample.empty()) && max_row >= limit) fail_index(max_row, limit);

  std::vector<NumericScan> numeric;
  std::vector<CategoricalScan> categorical;
  std::vector<std::size_t> scan_of(slots.size()), all(slots.size()), cat_slots;
  for (std::size_t j = 0; j < slots.size(); ++j) {
    all[j] = j;
    if (slots[j].categorical) {
      scan_of[j] = categorical.size();
      categorical.emplace_back(slots[j]);
      cat_slots.push_back(j);
    } else {
      scan_of[j] = numeric.size();
      numeric.emplace_back(lv, slots[j]);
    }
  }
  ObliviousLevelScratch own;
  ObliviousLevelScratch& scratch = lv.scratch != nullptr ? *lv.scratch : own;
  const bool moments = lv.leaf_var_shrink > 0.0;
  LevelHistograms hist(lv, grad, slots, moments, scratch);
  const bool derive = derives(lv, scratch, hist, moments);
  if (!lv.parent_of.empty() && !derive) drop_kept(scratch);
  // Sets kept for the next level hold every node's, in level order.
  bool keep = lv.keep_histograms && lv.scratch != nullptr && !moments &&
              std::all_of(lv.nodes.begin(), lv.nodes.end(), [](const LevelNode& n) { return n.end > n.start; });
  // A node of one row takes part only in the categorical totals; its set is built for those, and
  // for a subtraction.
  const bool build_single = !categorical.empty() || derive || keep;
  auto built = [&](const LevelNode& node) {
    const std::uint64_t n = node.end - node.start;
    return n >= 2 || (n == 1 && build_single);
  };

  // Batches: consecutive runs of the level's nodes holding at most batch_nodes() built ones.
  struct Batch {
    std::size_t begin = 0, end = 0;  // the level's nodes
    std::vector<std::size_t> nodes;  // those built, in order
  };
  std::vector<Batch> batches;
  {
    const std::size_t cap = derive ? SIZE_MAX : hist.batch_nodes();
    Batch cur;
    for (std::size_t i = 0; i < lv.nodes.size(); ++i) {
      if (built(lv.nodes[i])) {
        if (cur.nodes.size() == cap) {
          cur.end = i;
          batches.push_back(std::move(cur));
          cur = Batch{i, i, {}};
        }
        cur.nodes.push_back(i);
      }
    }
    cur.end = lv.nodes.size();
    batches.push_back(std::move(cur));
  }

  keep = keep && batches.size() == 1;
  if (derive) {
    // Every node's set sits at its level index.
    hist.shape(lv.nodes.size());
    std::vector<std::size_t> small, pairs;  // pairs: first node of each parent's children
    for (std::size_t i = 0; i < lv.nodes.size();) {
      pairs.push_back(i);
      if (i + 1 < lv.nodes.size() && lv.parent_of[i + 1] == lv.parent_of[i]) {
        const bool first = lv.nodes[i].end - lv.nodes[i].start <= lv.nodes[i + 1].end - lv.nodes[i + 1].start;
        small.push_back(first ? i : i + 1);
        i += 2;
      } else {
        ++i;
      }
    }
    hist.build(small, all, parallel, small);
    for_each(pairs.size(), parallel, [&](std::size_t q) {
      const std::size_t i = pairs[q];
      const NodeHistograms& parent = scratch.kept[lv.parent_of[i]];
      if (i + 1 < lv.nodes.size() && lv.parent_of[i + 1] == lv.parent_of[i]) {
        const bool first = lv.nodes[i].end - lv.nodes[i].start <= lv.nodes[i + 1].end - lv.nodes[i + 1].start;
        const std::size_t built_one = first ? i : i + 1;
        subtract_node_histograms(parent, scratch.sets[built_one], scratch.sets[first ? i + 1 : i]);
      } else {
        NodeHistograms& set = scratch.sets[i];
        std::copy(parent.grad.begin(), parent.grad.end(), set.grad.begin());
        std::copy(parent.hess.begin(), parent.hess.end(), set.hess.begin());
        std::copy(parent.missing_grad.begin(), parent.missing_grad.end(), set.missing_grad.begin());
        std::copy(parent.missing_hess.begin(), parent.missing_hess.end(), set.missing_hess.begin());
      }
    });
  }

  // Numeric scores and categorical totals, batch by batch in level order.
  for (const Batch& batch : batches) {
    if (!derive) hist.build(batch.nodes, all, parallel);
    for_each(slots.size(), parallel, [&](std::size_t j) {
      const Slot& sl = slots[j];
      std::size_t u = 0;
      for (std::size_t i = batch.begin; i < batch.end; ++i) {
        const LevelNode& node = lv.nodes[i];
        const bool has_set = built(node);
        const std::uint64_t n = node.end - node.start;
        const std::size_t set = derive ? i : u;
        if (sl.categorical) {
          if (has_set) categorical[scan_of[j]].add_totals(sl, hist.bins(set, j));
        } else if (n == 1) {
          numeric[scan_of[j]].add_single_row(lv, sl, node);
        } else if (n >= 2) {
          numeric[scan_of[j]].add_node(lv, sl, node, hist.bins(set, j));
        }
        u += has_set;
      }
    });
  }
  if (!categorical.empty()) {
    for_each(cat_slots.size(), parallel, [&](std::size_t c) { categorical[c].order(lv, slots[cat_slots[c]]); });
    // The categorical scores; the histograms are built again unless the level was one batch.
    for (const Batch& batch : batches) {
      if (batches.size() > 1) hist.build(batch.nodes, cat_slots, parallel);
      for_each(cat_slots.size(), parallel, [&](std::size_t c) {
        const std::size_t j = cat_slots[c];
        std::size_t u = 0;
        for (std::size_t i = batch.begin; i < batch.end; ++i) {
          const LevelNode& node = lv.nodes[i];
          if (!built(node)) continue;
          if (node.end - node.start >= 2) categorical[c].add_node(lv, node, hist.bins(derive ? i : u, j));
          ++u;
        }
      });
    }
  }
  if (keep) {
    hist.to_sets(lv.nodes.size(), parallel);
    std::swap(scratch.sets, scratch.kept);
    scratch.kept_features.assign(hist.features().begin(), hist.features().end());
    scratch.kept_nodes = lv.nodes.size();
  } else if (lv.keep_histograms) {
    drop_kept(scratch);
  }
  double dispersion = 1.0, row_hess = 0.0;
  if (!categorical.empty() && !lv.rows.empty()) {
    double g = 0.0, h = 0.0;
    for (const std::uint32_t r : lv.rows) g += grad[r], h += lv.hess[r];
    dispersion = gradient_dispersion(grad, lv.rows, g, h);
    row_hess = h / static_cast<double>(lv.rows.size());
  }
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::size_t j = slot_of[i];
    if (j == SIZE_MAX) continue;
    out[i] = slots[j].categorical ? categorical[scan_of[j]].result(slots[j], dispersion, row_hess)
                                  : numeric[scan_of[j]].result(slots[j]);
  }
  return out;
}

}  // namespace

LevelSplit find_best_level_split_for_feature(const ObliviousLevel& level, std::uint64_t feature,
                                             std::span<const double> grad) {
  const std::uint64_t one[1] = {feature};
  return std::move(evaluate_level(level, one, grad, false).front());
}

LevelSplit find_best_level_split(const ObliviousLevel& level, std::span<const std::uint64_t> candidates,
                                 std::span<const double> grad, bool parallel) {
  std::vector<LevelSplit> each =
      evaluate_level(level, candidates, grad, parallel && candidates.size() >= kParallelMinFeatures);
  LevelSplit best;
  for (LevelSplit& s : each)
    if (s.score > best.score) best = std::move(s);
  return best;
}

}  // namespace quorvel
