#include "tree/splits/multi_output_level.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "platform/failure.h"
#include "platform/numeric.h"
#include "platform/parallel.h"
#include "tree/binning/binned_data.h"
#include "tree/histograms/histogram.h"
#include "tree/splits/category_no_rows.h"
#include "tree/splits/category_order.h"
#include "tree/splits/multi_output_block.h"
#include "tree/splits/multi_output_kernels.h"
#include "tree/splits/split_search_feature.h"

namespace quorvel {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Features are searched in at most this many pieces side by side, each with one buffer.
constexpr std::size_t kMaxPieces = 16;
// Present categories up to this count are also tried in code order.
constexpr std::size_t kCodeOrderMaxCategories = 32;

// What the penalties of a candidate's node gains read: the log candidate counts of pessimism
// and, for category orderings, of the audit.
struct GainTerms {
  double q = 0.0;
  double qa = 0.0;
  bool categorical = false;
};

double log_at_least_2(double x) { return std::log(std::max(2.0, x)); }

// The level's gradients and hessians in the order of its row list.
struct Gathered {
  std::span<const double> grad, hess;  // position i's K values at i K
  std::span<const double> prob;        // full-hessian mode: likewise
};

class LevelEval {
 public:
  LevelEval(const LevelSearchContext& c, Gathered g) : c_(c), g_(g), k_(c.k) {
    if (!c.full_hessian) return;
    for (std::vector<double>* v : {&cp_, &pl_, &pr_, &gr_}) v->assign(k_, 0.0);
    for (std::vector<double>* v : {&cpp_, &ppl_, &ppr_}) v->assign(k_ * k_, 0.0);
    work_.size_for(k_);
  }

  // The gain of node i when the left child has class sums gl, hl (in full-hessian mode also the
  // probability sums pl and the lower triangle of ppl); false when a child is below the hessian
  // floor (the node then adds nothing to the candidate's level score).
  bool node_gain(std::size_t i, const double* gl, const double* hl, const double* pl, const double* ppl,
                 const GainTerms& t, double& out) {
    const double* g = c_.node_grad.data() + i * k_;
    const double* h = c_.node_hess.data() + i * k_;
    double hlt = 0.0, hrt = 0.0;
    for (std::size_t c = 0; c < k_; ++c) {
      hlt += hl[c];
      hrt += h[c] - hl[c];
    }
    if (!(hlt >= c_.min_child_hess) || !(hrt >= c_.min_child_hess)) return false;
    const double lam = c_.lambda;
    double score = 0.0;
    if (c_.full_hessian) {
      score = full_score(i, gl, pl, ppl);
    } else {
      for (std::size_t c = 0; c < k_; ++c) {
        const double gr = g[c] - gl[c], hr = h[c] - hl[c];
        score += gl[c] * gl[c] / (lam + hl[c]) + gr * gr / (lam + hr);
      }
    }
    double gain = 0.5 * (score - c_.parent_score[i]) - c_.gamma;
    if (c_.gain_penalty > 0.0) {
      double pen = 0.0;
      for (std::size_t c = 0; c < k_; ++c)
        pen += 1.0 / (h[c] - hl[c] + lam) + 1.0 / (hl[c] + lam) - 1.0 / (h[c] + lam);
      gain -= 0.5 * c_.gain_penalty * pen;
    }
    const double m = std::max(0.0, std::min(hlt, hrt));
    const double v = 1.0 / std::max(lam + hrt, 1e-12) + 1.0 / std::max(lam + hlt, 1e-12) -
                     1.0 / std::max(lam + hlt + hrt, 1e-12);
    const double p = c_.binned.split_pessimism;
    if (p > 0.0 && std::isfinite(gain) && gain > 0.0)
      gain = gain * m / std::max(m + p * t.q, 1e-12) - std::max(0.0, 0.5 * v) * p * t.q * c_.binned.label_noise_unit;
    const double a = c_.binned.cat_audit_strength;
    if (t.categorical && a > 0.0 && std::isfinite(gain) && gain > 0.0)
      gain = gain * m / std::max(m + a * t.qa, 1e-12) -
             std::max(0.0, 0.5 * v) * a * t.qa * c_.binned.label_noise_unit;
    out = gain;
    return true;
  }

  // Full-hessian decrements of both children of node i: the left one's sums given, the right
  // one's the node's minus those.
  double full_score(std::size_t i, const double* gl, const double* pl, const double* ppl) {
    const double* g = c_.node_grad.data() + i * k_;
    const double* p = c_.node_prob.data() + i * k_;
    const double* pp = c_.node_pp.data() + i * k_ * k_;
    for (std::size_t a = 0; a < k_; ++a) {
      gr_[a] = g[a] - gl[a];
      pr_[a] = p[a] - pl[a];
      for (std::size_t b = 0; b <= a; ++b) ppr_[a * k_ + b] = pp[a * k_ + b] - ppl[a * k_ + b];
    }
    return block_newton_score({gl, k_}, {pl, k_}, {ppl, k_ * k_}, c_.lambda, work_) +
           block_newton_score(gr_, pr_, ppr_, c_.lambda, work_);
  }

  // Adds node i's gains of both missing sides of the prefix sums cg, ch (and in full-hessian mode
  // the running probability sums cp_, cpp_) to acc[0] (missing left) and acc[1] (missing right).
  void add_both_sides(std::size_t i, const double* cg, const double* ch, const double* mg, const double* mh,
                      const GainTerms& t, double* acc) {
    for (std::size_t c = 0; c < k_; ++c) {
      gl_[c] = cg[c] + mg[c];
      hl_[c] = ch[c] + mh[c];
    }
    double v = 0.0;
    if (!c_.full_hessian) {
      if (node_gain(i, gl_.data(), hl_.data(), nullptr, nullptr, t, v)) acc[0] += v;
      if (node_gain(i, cg, ch, nullptr, nullptr, t, v)) acc[1] += v;
      return;
    }
    const std::span<const double> mp = bins_.missing_p(), mpp = bins_.missing_pp();
    for (std::size_t a = 0; a < k_; ++a) {
      pl_[a] = cp_[a] + mp[a];
      for (std::size_t b = 0; b <= a; ++b) ppl_[a * k_ + b] = cpp_[a * k_ + b] + mpp[a * k_ + b];
    }
    const bool left = node_gain(i, gl_.data(), hl_.data(), pl_.data(), ppl_.data(), t, v);
    if (left) acc[0] += v;
    // A node without missing rows has the same sums on both sides: its second pair of K x K
    // solves would give the same gain.
    if (no_missing_) {
      if (left) acc[1] += v;
    } else if (node_gain(i, cg, ch, cp_.data(), cpp_.data(), t, v)) {
      acc[1] += v;
    }
  }

  // Full-hessian mode: node i's per-code probability sums for the feature, and the running sums
  // cleared (a no-op otherwise).
  void start_node_probs(const std::uint16_t* codes, std::size_t nb, std::size_t i, const double* mg,
                        const double* mh) {
    if (!c_.full_hessian) return;
    const LevelNodeRows& node = c_.nodes[i];
    const std::size_t n = node.end - node.start;
    bins_.build(codes, c_.rows.subspan(node.start, n), g_.prob.subspan(node.start * k_, n * k_), k_, nb,
                c_.product_budget);
    no_missing_ = bins_.missing_rows() == 0 && std::all_of(mg, mg + k_, [](double x) { return x == 0.0; }) &&
                  std::all_of(mh, mh + k_, [](double x) { return x == 0.0; });
  }
  void clear_probs() {
    if (!c_.full_hessian) return;
    std::fill(cp_.begin(), cp_.end(), 0.0);
    std::fill(cpp_.begin(), cpp_.end(), 0.0);
  }
  void add_code_probs(std::size_t b) {
    if (c_.full_hessian) bins_.add_bin(b, cp_, cpp_);
  }

  // Node i's histograms into the block at `base`: per code its K gradient sums, then its K
  // hessian sums, then the K missing gradient and hessian sums.
  void build_node(const std::uint16_t* codes, std::size_t nb, std::size_t i, double* base) const {
    const LevelNodeRows& node = c_.nodes[i];
    const std::size_t n = node.end - node.start;
    const ClassHistograms out{std::span<double>(base, nb * k_), std::span<double>(base + nb * k_, nb * k_),
                              std::span<double>(base + 2 * nb * k_, k_), std::span<double>(base + 2 * nb * k_ + k_, k_),
                              nb};
    build_class_histograms_gathered(codes, c_.rows.subspan(node.start, n), g_.grad.subspan(node.start * k_, n * k_),
                                    g_.hess.subspan(node.start * k_, n * k_), k_, nb, out);
  }

  // Histograms of nodes [first, last) of the level into `buf`, one block per node: built from
  // the rows, or (for the whole level) from the parents' kept histograms.
  void fill(const std::uint16_t* codes, std::size_t nb, std::size_t first, std::size_t last,
            std::vector<double>& buf) const {
    const std::size_t block = block_size(nb);
    if (buf.size() < (last - first) * block) buf.resize((last - first) * block);
    if (parent_ != nullptr) {
      derive(codes, nb, *parent_, buf);
      return;
    }
    for (std::size_t i = first; i < last; ++i) build_node(codes, nb, i, buf.data() + (i - first) * block);
  }

  // The smaller child of each pair is built and its sibling is the parent minus it; a child
  // without a sibling takes its parent's histograms.
  void derive(const std::uint16_t* codes, std::size_t nb, const std::vector<double>& parent,
              std::vector<double>& buf) const {
    const std::size_t block = block_size(nb), m = c_.nodes.size();
    const auto size = [&](std::size_t i) { return c_.nodes[i].end - c_.nodes[i].start; };
    for (std::size_t i = 0; i < m;) {
      const std::size_t p = c_.parent_of[i];
      check((p + 1) * block <= parent.size(), "a parent beyond the kept histograms");
      const double* from = parent.data() + p * block;
      if (i + 1 < m && c_.parent_of[i + 1] == p) {
        const std::size_t small = size(i) <= size(i + 1) ? i : i + 1, other = small == i ? i + 1 : i;
        build_node(codes, nb, small, buf.data() + small * block);
        const double* built = buf.data() + small * block;
        double* to = buf.data() + other * block;
        for (std::size_t j = 0; j < block; ++j) to[j] = from[j] - built[j];
        i += 2;
      } else {
        std::copy_n(from, block, buf.data() + i * block);
        ++i;
      }
    }
  }

  std::size_t block_size(std::size_t nb) const { return 2 * nb * k_ + 2 * k_; }

  // Nodes whose histograms one batch holds within the byte budget (at least one); the whole
  // level when its histograms are derived or kept.
  std::size_t batch_nodes(std::size_t nb) const {
    if (whole_level_) return std::max<std::size_t>(1, c_.nodes.size());
    const std::uint64_t bytes = saturating_mul(block_size(nb), sizeof(double));
    return static_cast<std::size_t>(std::max<std::uint64_t>(1, c_.batch_bytes / std::max<std::uint64_t>(bytes, 1)));
  }

  // The next feature's parent histograms (null: build from the rows) and whether its level is
  // held whole.
  void set_source(const std::vector<double>* parent, bool whole_level) {
    parent_ = parent;
    whole_level_ = whole_level || parent != nullptr;
  }

  LevelSplit numeric(std::uint64_t f, std::size_t nb, std::vector<double>& buf);
  LevelSplit categorical(std::uint64_t f, std::size_t nb, std::vector<double>& buf);

 private:
  const LevelSearchContext& c_;
  Gathered g_;
  std::size_t k_;
  const std::vector<double>* parent_ = nullptr;
  bool whole_level_ = false;
  std::vector<double> gl_ = std::vector<double>(k_), hl_ = std::vector<double>(k_);
  // Full-hessian mode: the current node's per-code probability sums, the running left sums, one
  // candidate's left and right sums and the solve's work areas.
  BlockFeatureSums bins_;
  BlockSolveWork work_;
  std::vector<double> cp_, cpp_, pl_, ppl_, pr_, ppr_, gr_;
  bool no_missing_ = false;
};

LevelSplit LevelEval::numeric(std::uint64_t f, std::size_t nb, std::vector<double>& buf) {
  const std::uint16_t* codes = c_.binned.column(static_cast<std::size_t>(f));
  std::uint64_t first = 0, last = nb - 1;
  if (c_.random_splits) {
    const std::uint64_t h = ((f + c_.depth + c_.seed * 0x517cc1b727220a95ULL) * 0x9e3779b97f4a7c15ULL) >> 33;
    first = h % (nb - 1);
    last = first + 1;
  }
  GainTerms terms;
  terms.q = log_at_least_2(static_cast<double>(std::max<std::uint64_t>(nb - 1, 1)) *
                           static_cast<double>(std::max<std::uint64_t>(c_.binned.n_features, 1)));
  std::vector<double> acc(2 * (last - first), 0.0), cg(k_), ch(k_);
  const std::size_t block = block_size(nb), per_batch = batch_nodes(nb);
  for (std::size_t b0 = 0; b0 < c_.nodes.size(); b0 += per_batch) {
    const std::size_t b1 = std::min(c_.nodes.size(), b0 + per_batch);
    fill(codes, nb, b0, b1, buf);
    for (std::size_t i = b0; i < b1; ++i) {
      const double* gh = buf.data() + (i - b0) * block;
      const double* hh = gh + nb * k_;
      const double* mg = hh + nb * k_;
      const double* mh = mg + k_;
      std::fill(cg.begin(), cg.end(), 0.0);
      std::fill(ch.begin(), ch.end(), 0.0);
      start_node_probs(codes, nb, i, mg, mh);
      clear_probs();
      for (std::uint64_t t = 0; t < last; ++t) {
        for (std::size_t c = 0; c < k_; ++c) {
          cg[c] += gh[t * k_ + c];
          ch[c] += hh[t * k_ + c];
        }
        add_code_probs(t);
        if (t >= first) add_both_sides(i, cg.data(), ch.data(), mg, mh, terms, acc.data() + 2 * (t - first));
      }
    }
  }
  LevelSplit best;
  best.score = -kInf;
  best.feature = f;
  for (std::uint64_t t = first; t < last; ++t)
    for (int side = 0; side < 2; ++side) {
      const double s = acc[2 * (t - first) + static_cast<std::size_t>(side)];
      if (s > best.score) {
        best.score = s;
        best.bin = t;
        best.missing_goes_left = side == 0;
      }
    }
  return best;
}

LevelSplit LevelEval::categorical(std::uint64_t f, std::size_t nb, std::vector<double>& buf) {
  LevelSplit best;
  best.score = -kInf;
  best.feature = f;
  const std::uint16_t* codes = c_.binned.column(static_cast<std::size_t>(f));
  const std::size_t block = block_size(nb), per_batch = batch_nodes(nb);
  const bool one_batch = c_.nodes.size() <= per_batch;
  // The level's per-category and missing sums, node by node in level order.
  std::vector<double> tg(nb * k_, 0.0), th(nb * k_, 0.0), mg(k_, 0.0), mh(k_, 0.0);
  for (std::size_t b0 = 0; b0 < c_.nodes.size(); b0 += per_batch) {
    const std::size_t b1 = std::min(c_.nodes.size(), b0 + per_batch);
    fill(codes, nb, b0, b1, buf);
    for (std::size_t i = b0; i < b1; ++i) {
      const double* base = buf.data() + (i - b0) * block;
      for (std::size_t j = 0; j < nb * k_; ++j) {
        tg[j] += base[j];
        th[j] += base[nb * k_ + j];
      }
      for (std::size_t c = 0; c < k_; ++c) {
        mg[c] += base[2 * nb * k_ + c];
        mh[c] += base[2 * nb * k_ + k_ + c];
      }
    }
  }
  std::vector<std::uint64_t> present;
  double level_h = 0.0;
  for (const double v : th) level_h += std::fabs(v);
  for (std::size_t b = 0; b < nb; ++b) {
    double h = 0.0;
    for (std::size_t c = 0; c < k_; ++c) h += th[b * k_ + c];
    if (category_holds_rows(h, level_h)) present.push_back(b);
  }
  const std::size_t a = present.size();
  if (a < 2) return best;

  // Category keys: the smoothed projected value along the level direction, and per class the
  // value shrunk toward the level's non-missing mean (ordered along the candidate directions).
  const std::span<const double> d = c_.direction;
  check(d.size() >= k_ && c_.level_grad.size() >= k_ && c_.level_hess.size() >= k_, "level sums shorter than K");
  const double lam = c_.lambda;
  double num = 0.0, hn_total = 0.0;
  std::vector<double> prior(k_);
  for (std::size_t c = 0; c < k_; ++c) {
    const double gn = c_.level_grad[c] - mg[c], hn = c_.level_hess[c] - mh[c];
    num += d[c] * gn;
    hn_total += hn;
    prior[c] = -gn / std::max(hn + lam, 1e-12);
  }
  const double mean = hn_total > 1e-10 ? num / hn_total : 0.0;
  std::vector<double> q(nb * k_, 0.0), key(nb, 0.0);
  std::vector<CategoryStat> stats;
  std::vector<std::uint64_t> orderable;
  for (const std::uint64_t b : present) {
    double dg = 0.0, hs = 0.0;
    for (std::size_t c = 0; c < k_; ++c) {
      const double gb = tg[b * k_ + c], hb = th[b * k_ + c];
      q[b * k_ + c] = -(lam * prior[c] + gb) / (hb + lam + 1e-12);
      dg += d[c] * gb;
      hs += hb;
    }
    key[b] = (dg + mean * lam) / (lam + hs);
    stats.push_back({b, dg, hs});
    if (orderable_hess(hs, kCatLevelMinHess)) orderable.push_back(b);
  }
  // As a single-output level orders them: a thin category (below kCatLevelMinHess of the level's
  // hessian) takes no place in the orderings of the others and goes with the complement of each
  // set; where thin ones hold the level, or a column of many levels holds any, one more ordering of
  // every category puts them at their pool's mean, with no cut inside the pool. Ordered by their
  // own means, a column of thousands of levels of two rows was cut along its noise at every level
  // ("multiclass": held-out 3.43 against 1.14 without the column); where thin ones had to hold the
  // level, 2,000 levels of about 6 rows took no split and stayed at the constant's 1.09 (1.02 now).
  struct Order {
    std::vector<std::uint64_t> ids;
    std::vector<bool> cuts;  // one per position but the last
    std::size_t at = 0;      // offset of its 2 scores per cut in acc
  };
  std::vector<Order> orders;
  const auto add_order = [&](std::vector<std::uint64_t> ids) {
    if (ids.size() < 2) return;
    orders.push_back({std::move(ids), {}, 0});
    orders.back().cuts.assign(orders.back().ids.size() - 1, true);
  };
  if (orderable.size() >= 2) {
    if (orderable.size() <= kCodeOrderMaxCategories) add_order(orderable);
    std::vector<std::uint64_t> by_key = orderable;
    sort_ids_by_value(by_key, key);
    add_order(std::move(by_key));
    if (k_ >= 3)
      for_each_candidate_direction(d.first(k_), c_.level_grad.first(k_), [&](const std::vector<double>& e) {
        std::vector<std::uint64_t> order = orderable;
        sort_category_ids_by_projection(order, k_, e, q, key);
        add_order(std::move(order));
      });
  }
  const bool many = many_category_levels(stats.size());
  if (orderable.size() < stats.size() && thin_group_searched(stats, kCatLevelMinHess, many)) {
    // The first level's one node holds the tree's rows, which read the thin levels' spread along
    // the level's direction (credible_categories); deeper levels pool them, as a single-output
    // level does: there the rows' spread of the whole tree credits more than is left.
    std::optional<ThinRowMoments> moments;
    if (c_.nodes.size() == 1 && c_.depth == 0) {
      const LevelNodeRows& node = c_.nodes[0];
      const std::size_t n = node.end - node.start;
      moments = thin_row_moments(codes, c_.rows.subspan(node.start, n), g_.grad.subspan(node.start * k_, n * k_),
                                 g_.hess.subspan(node.start * k_, n * k_), d.first(k_), stats, kCatLevelMinHess, nb);
    }
    const std::vector<CategoryStat> pooled =
        credible_ordering(credible_categories(stats, kCatLevelMinHess, moments ? &*moments : nullptr, nullptr), mean,
                          lam, many, kCatLevelMinHess);
    Order all;  // a >= 2 categories
    for (const CategoryStat& s : pooled) all.ids.push_back(s.category);
    all.cuts.assign(all.ids.size() - 1, true);
    drop_thin_pool_cuts(all.cuts, pooled, kCatLevelMinHess);
    orders.push_back(std::move(all));
  }
  if (orders.empty()) return best;
  std::size_t n_acc = 0;
  for (Order& o : orders) {
    o.at = n_acc;
    n_acc += 2 * o.cuts.size();
  }

  GainTerms terms;
  terms.categorical = true;
  terms.q = log_at_least_2(static_cast<double>(std::max<std::size_t>(a - 1, 1)) *
                           static_cast<double>(std::max<std::uint64_t>(c_.binned.n_features, 1)));
  terms.qa = log_at_least_2(static_cast<double>(a - 1));
  std::vector<double> acc(n_acc, 0.0), cg(k_), ch(k_);
  for (std::size_t b0 = 0; b0 < c_.nodes.size(); b0 += per_batch) {
    const std::size_t b1 = std::min(c_.nodes.size(), b0 + per_batch);
    if (!one_batch) fill(codes, nb, b0, b1, buf);
    for (std::size_t i = b0; i < b1; ++i) {
      const double* gh = buf.data() + (i - b0) * block;
      const double* hh = gh + nb * k_;
      const double* nmg = hh + nb * k_;
      const double* nmh = nmg + k_;
      start_node_probs(codes, nb, i, nmg, nmh);
      for (const Order& o : orders) {
        std::fill(cg.begin(), cg.end(), 0.0);
        std::fill(ch.begin(), ch.end(), 0.0);
        clear_probs();
        for (std::size_t j = 0; j < o.cuts.size(); ++j) {
          const std::uint64_t b = o.ids[j];
          for (std::size_t c = 0; c < k_; ++c) {
            cg[c] += gh[b * k_ + c];
            ch[c] += hh[b * k_ + c];
          }
          add_code_probs(static_cast<std::size_t>(b));
          if (o.cuts[j]) add_both_sides(i, cg.data(), ch.data(), nmg, nmh, terms, acc.data() + o.at + 2 * j);
        }
      }
    }
  }
  std::size_t win_order = 0, win_cut = 0;
  bool found = false;
  for (std::size_t o = 0; o < orders.size(); ++o)
    for (std::size_t j = 0; j < orders[o].cuts.size(); ++j)
      for (std::size_t side = 0; side < 2; ++side) {
        if (!orders[o].cuts[j]) continue;
        const double s = acc[orders[o].at + 2 * j + side];
        if (s > best.score) {
          best.score = s;
          best.missing_goes_left = side == 0;
          win_order = o;
          win_cut = j;
          found = true;
        }
      }
  if (!found) return best;
  best.is_categorical = true;
  best.bin = 0;
  // Stored as every category-set split is: the side away from a category of no rows, over the level.
  double lh = 0.0, h = 0.0, missing_h = 0.0;
  for (std::size_t c = 0; c < k_; ++c) missing_h += mh[c];
  for (const std::uint64_t b : present)
    for (std::size_t c = 0; c < k_; ++c) h += th[b * k_ + c];
  const std::vector<std::uint64_t> left(orders[win_order].ids.begin(),
                                        orders[win_order].ids.begin() + static_cast<std::ptrdiff_t>(win_cut + 1));
  for (const std::uint64_t b : left)
    for (std::size_t c = 0; c < k_; ++c) lh += th[b * k_ + c];
  if (best.missing_goes_left) lh += missing_h;
  OrientedSet set = orient_category_set(left, present, best.missing_goes_left, 0.0, lh, 0.0, h + missing_h, missing_h);
  orient_no_row_side_outputs(set, present, k_, tg, th, mg, mh);
  best.missing_goes_left = set.missing_left;
  best.cat_mask = std::move(set.mask);
  return best;
}

LevelSplit evaluate_feature(LevelEval& eval, const LevelSearchContext& c, std::uint64_t f, std::vector<double>& buf) {
  const BinnedData& b = c.binned;
  const std::uint64_t nb = feature_bin_count(b, f);
  if (nb < 2) {
    LevelSplit none;
    none.score = -kInf;
    none.feature = f;
    return none;
  }
  if (saturating_mul(f + 1, b.n_rows) > b.bin_indices.size())
    fail_index(saturating_mul(f + 1, b.n_rows), b.bin_indices.size());
  const bool cat = f < b.is_categorical.size() && b.is_categorical[f];
  return cat ? eval.categorical(f, static_cast<std::size_t>(nb), buf) : eval.numeric(f, static_cast<std::size_t>(nb), buf);
}

// Checks the level and gathers its gradients (of the gradient rows) and hessians (of the rows)
// into position order.
Gathered gather_level(const LevelSearchContext& c, std::span<const double> grad, std::span<const std::uint32_t> grad_rows,
                      MultiOutputLevelScratch& s) {
  const std::size_t k = c.k, n = c.binned.n_rows, m = c.rows.size();
  check(k >= 1, "no outputs");
  check(grad.size() >= k * n && c.hess.size() >= k * n, "gradients shorter than K x rows");
  check(grad_rows.empty() || grad_rows.size() == m, "gradient rows do not match the rows");
  check(c.node_grad.size() >= c.nodes.size() * k && c.node_hess.size() >= c.nodes.size() * k &&
            c.parent_score.size() >= c.nodes.size(),
        "node sums shorter than the level's nodes");
  for (const LevelNodeRows& node : c.nodes) check(node.start <= node.end && node.end <= m, "node rows beyond the level");
  for (const std::uint32_t r : c.rows) check(r < n, "row beyond the matrix");
  for (const std::uint32_t r : grad_rows) check(r < n, "row beyond the matrix");
  const bool full = c.full_hessian;
  if (full)
    check(c.probs.size() / k >= n && c.node_prob.size() >= c.nodes.size() * k &&
              c.node_pp.size() >= c.nodes.size() * k * k,
          "probabilities shorter than K x rows");
  s.gathered_grad.resize(m * k);
  s.gathered_hess.resize(m * k);
  s.gathered_prob.resize(full ? m * k : 0);
  parallel_chunks(
      m, 8192,
      [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
          const std::size_t r = c.rows[i], gr = grad_rows.empty() ? r : grad_rows[i];
          for (std::size_t j = 0; j < k; ++j) {
            s.gathered_grad[i * k + j] = grad[j * n + gr];
            s.gathered_hess[i * k + j] = c.hess[j * n + r];
          }
          if (full) std::copy_n(c.probs.data() + gr * k, k, s.gathered_prob.data() + i * k);
        }
      },
      c.parallel ? 0 : SIZE_MAX);
  return {s.gathered_grad, s.gathered_hess, s.gathered_prob};
}

// Whether every node names a kept parent, the children of a parent are adjacent and a parent
// has at most two.
bool parents_are_pairs(std::span<const std::uint32_t> parent_of, std::size_t kept_nodes) {
  for (std::size_t i = 0; i < parent_of.size(); ++i) {
    if (parent_of[i] >= kept_nodes) return false;
    if (i > 0 && parent_of[i] < parent_of[i - 1]) return false;
    if (i > 1 && parent_of[i] == parent_of[i - 2]) return false;
  }
  return true;
}

void drop_kept(MultiOutputLevelScratch& s) {
  s.kept = {};
  s.next = {};
  s.kept_features.clear();
  s.kept_nodes = 0;
}

}  // namespace

LevelSplit find_best_level_split_for_feature_multi_output(const LevelSearchContext& level, std::uint64_t feature,
                                                          std::span<const double> grad,
                                                          std::span<const std::uint32_t> grad_rows) {
  MultiOutputLevelScratch own;
  MultiOutputLevelScratch& s = level.scratch != nullptr ? *level.scratch : own;
  LevelEval eval(level, gather_level(level, grad, grad_rows, s));
  std::vector<double> buf;
  return evaluate_feature(eval, level, feature, buf);
}

LevelSplit find_best_level_split_multi_output(const LevelSearchContext& level, std::span<const double> grad,
                                              std::span<const std::uint32_t> grad_rows) {
  MultiOutputLevelScratch own;
  MultiOutputLevelScratch& s = level.scratch != nullptr ? *level.scratch : own;
  const Gathered gathered = gather_level(level, grad, grad_rows, s);
  const std::span<const std::uint64_t> features = level.features;
  const std::size_t m = level.nodes.size();
  // Subtraction from the previous level's kept histograms, and keeping this level's, when both
  // levels' histograms fit the budget together.
  std::uint64_t level_bytes = 0, kept_bytes = 0;
  for (const std::uint64_t f : features)
    level_bytes = saturating_add(level_bytes, saturating_mul(saturating_mul(m, 2 * feature_bin_count(level.binned, f) * level.k +
                                                                                   2 * level.k),
                                                             sizeof(double)));
  for (const std::vector<double>& v : s.kept) kept_bytes = saturating_add(kept_bytes, v.size() * sizeof(double));
  const bool asked = level.scratch != nullptr && (level.keep_histograms || !level.parent_of.empty());
  const bool derive = asked && !level.parent_of.empty() && s.kept_nodes > 0 && level.parent_of.size() == m &&
                      parents_are_pairs(level.parent_of, s.kept_nodes) &&
                      std::equal(features.begin(), features.end(), s.kept_features.begin(), s.kept_features.end()) &&
                      saturating_add(level_bytes, kept_bytes) <= level.keep_bytes;
  const bool keep = asked && level.keep_histograms && saturating_add(level_bytes, derive ? kept_bytes : 0) <= level.keep_bytes;
  if (asked && !derive) drop_kept(s);
  if (keep) s.next.resize(features.size());

  std::vector<LevelSplit> each(features.size());
  // Pieces of consecutive features, each with its own buffer; every feature's split depends on
  // nothing but the feature, so the pieces change no bit of the result.
  const std::size_t pieces = level.parallel ? std::min(kMaxPieces, features.size()) : std::min<std::size_t>(1, features.size());
  if (s.pieces.size() < pieces) s.pieces.resize(pieces);
  const auto piece = [&](std::size_t p) {
    LevelEval eval(level, gathered);
    const std::size_t b = features.size() * p / pieces, e = features.size() * (p + 1) / pieces;
    for (std::size_t i = b; i < e; ++i) {
      eval.set_source(derive ? &s.kept[i] : nullptr, keep);
      each[i] = evaluate_feature(eval, level, features[i], keep ? s.next[i] : s.pieces[p]);
    }
  };
  if (pieces > 1) {
    parallel_for_each_index(pieces, piece);
  } else if (pieces == 1) {
    piece(0);
  }
  if (keep) {
    std::swap(s.kept, s.next);
    s.kept_features.assign(features.begin(), features.end());
    s.kept_nodes = m;
  } else if (asked) {
    drop_kept(s);
  }
  LevelSplit best;
  best.score = -kInf;
  for (LevelSplit& split : each)
    if (split.score > best.score) best = std::move(split);
  return best;
}

}  // namespace quorvel
