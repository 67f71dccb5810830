#include "tree/splits/oblivious_level.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/failure.h"
#include "platform/numeric.h"
#include "platform/parallel.h"
#include "tree/binning/binned_data.h"
#include "tree/histograms/histogram.h"
#include "tree/splits/category_order.h"
#include "tree/splits/split_gain.h"
#include "tree/splits/split_search_feature.h"

namespace quorvel {
namespace {

constexpr std::uint16_t kMissing = 0xFFFF;
constexpr std::uint64_t kParallelMinFeatures = 4;

bool positive_finite(double x) { return x > 0.0 && std::isfinite(x); }

double soft(double x, double l1) { return soft_or_identity(x, l1); }

// Per-bin sums of one node for one feature, and its missing sums.
struct NodeBins {
  std::vector<double> g, h, g2, c;
  SideMoments missing;

  void fill(const ObliviousLevel& lv, std::span<const std::uint16_t> column, std::span<const double> grad,
            const LevelNode& node, std::uint64_t nb) {
    g.assign(nb, 0.0);
    h.assign(nb, 0.0);
    g2.assign(nb, 0.0);
    c.assign(nb, 0.0);
    missing = {};
    for (std::uint64_t i = node.start; i < node.end; ++i) {
      const std::uint32_t r = lv.rows[i];
      const double gr = at(grad, r), hr = at(lv.hess, r);
      const std::uint16_t code = at(column, r);
      if (code == kMissing) {
        missing.grad += gr;
        missing.hess += hr;
        missing.grad_sq += gr * gr;
        missing.count += 1.0;
      } else if (code < nb) {
        g[code] += gr;
        h[code] += hr;
        g2[code] += gr * gr;
        c[code] += 1.0;
      }
    }
  }
};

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
  if (p > 0.0 && positive_finite(gain)) gain = gain * m / std::max(1e-12, m + p * t.q) - v * p * t.q;
  const double a = b.cat_audit_strength;
  if (t.categorical && a > 0.0 && positive_finite(gain)) gain = gain * m / std::max(1e-12, m + a * t.qa) - v * a * t.qa;
  const double c = b.split_contrast_penalty;
  if (c > 0.0 && positive_finite(gain)) {
    const double d = tr / (r.hess + lambda) - tl / (l.hess + lambda);
    if (!std::isfinite(d) || std::fabs(d) <= 1e-15) {
      out = 0.0;
      return true;
    }
    const double z2 =
        std::max(0.0, d * d / std::max(1e-12, 1.0 / std::max(l.hess + lambda, 1e-12) + 1.0 / std::max(r.hess + lambda, 1e-12)));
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

LevelSplit numeric_feature(const ObliviousLevel& lv, std::uint64_t f, std::uint64_t nb, std::span<const double> grad,
                           std::span<const std::uint16_t> column) {
  const BinnedData& b = lv.binned;
  LevelSplit best;
  best.feature = f;
  // Thresholds scanned: every one, or a single hashed one under extra-trees.
  std::uint64_t first = 0, last = nb - 1;  // [first, last)
  bool need_hess = false;
  if (lv.extra_trees) {
    const std::uint64_t h = ((lv.level + f + lv.seed * 0x517CC1B727220A95ULL) * 0x9E3779B97F4A7C15ULL) >> 33;
    first = h % (nb - 1);
    last = first + 1;
    need_hess = true;
  }
  ScoreTerms terms;
  terms.feature = f;
  terms.q = std::log(std::max(2.0, static_cast<double>(saturating_mul(std::max<std::uint64_t>(1, b.n_features),
                                                                       std::max<std::uint64_t>(1, nb - 1)))));
  std::vector<double> acc(2 * (last - first), 0.0);
  double total_hess = 0.0;
  NodeBins bins;
  for (const LevelNode& node : lv.nodes) {
    const std::uint64_t n = node.end - node.start;
    if (n < 2) {
      // Takes no part in the score; only the extra-trees threshold asks for its hessian.
      if (need_hess && n == 1) {
        const std::uint32_t r = lv.rows[node.start];
        const std::uint16_t code = at(column, r);
        if (code != kMissing && code < nb) total_hess += at(lv.hess, r);
      }
      continue;
    }
    bins.fill(lv, column, grad, node, nb);
    if (need_hess)
      for (std::uint64_t k = 0; k < nb; ++k) total_hess += bins.h[k];
    SideMoments pre;
    for (std::uint64_t t = 0; t < last; ++t) {
      pre.grad += bins.g[t];
      pre.hess += bins.h[t];
      pre.grad_sq += bins.g2[t];
      pre.count += bins.c[t];
      if (t < first) continue;
      for (int dir = 0; dir < 2; ++dir) {
        double s = 0.0;
        if (node_score(lv, terms, node.sums, children_of(node.sums, bins.missing, pre, dir == 0), s))
          acc[2 * (t - first) + dir] += s;
      }
    }
  }
  if (need_hess && !(total_hess > 0.0)) return best;
  for (std::uint64_t t = first; t < last; ++t)
    for (int dir = 0; dir < 2; ++dir) {
      const double s = acc[2 * (t - first) + dir];
      if (s > best.score) {
        best.score = s;
        best.bin = t;
        best.missing_goes_left = dir == 0;
      }
    }
  return best;
}

LevelSplit categorical_feature(const ObliviousLevel& lv, std::uint64_t f, std::uint64_t nb, std::span<const double> grad,
                               std::span<const std::uint16_t> column) {
  const BinnedData& b = lv.binned;
  LevelSplit best;
  best.feature = f;
  NodeBins bins;
  std::vector<double> tg(nb, 0.0), th(nb, 0.0);
  for (const LevelNode& node : lv.nodes) {
    bins.fill(lv, column, grad, node, nb);
    for (std::uint64_t k = 0; k < nb; ++k) {
      tg[k] += bins.g[k];
      th[k] += bins.h[k];
    }
  }
  std::vector<CategoryStat> stats;
  double sg = 0.0, sh = 0.0;
  for (std::uint64_t k = 0; k < nb; ++k)
    if (th[k] > 0.0) {
      stats.push_back({k, tg[k], th[k]});
      sg += tg[k];
      sh += th[k];
    }
  if (stats.size() < 2) return best;
  const double mean = sh > 1e-10 ? sg / sh : 0.0;
  const std::vector<std::vector<CategoryStat>> orders = build_category_orderings(stats, mean, lv.lambda, b.cat_prototype_bins);
  struct Order {
    std::vector<bool> cuts;
    ScoreTerms terms;
    std::vector<double> acc;  // 2 per cut position
  };
  std::vector<Order> scans(orders.size());
  for (std::size_t o = 0; o < orders.size(); ++o) {
    Order& s = scans[o];
    s.cuts = select_candidate_thresholds(orders[o], b.cat_prototype_bins);
    const auto nc = static_cast<std::uint64_t>(std::count(s.cuts.begin(), s.cuts.end(), true));
    s.terms.feature = f;
    s.terms.categorical = true;
    s.terms.qa = log_count(nc);
    s.terms.q = log_count(saturating_mul(std::max<std::uint64_t>(1, b.n_features), std::max<std::uint64_t>(1, nc)));
    s.acc.assign(2 * s.cuts.size(), 0.0);
  }
  for (const LevelNode& node : lv.nodes) {
    if (node.end - node.start < 2) continue;
    bins.fill(lv, column, grad, node, nb);
    for (std::size_t o = 0; o < orders.size(); ++o) {
      Order& s = scans[o];
      SideMoments pre;
      for (std::size_t p = 0; p < s.cuts.size(); ++p) {
        const std::uint64_t cat = orders[o][p].category;
        pre.grad += bins.g[cat];
        pre.hess += bins.h[cat];
        pre.grad_sq += bins.g2[cat];
        pre.count += bins.c[cat];
        if (!s.cuts[p]) continue;
        for (int dir = 0; dir < 2; ++dir) {
          double sc = 0.0;
          if (node_score(lv, s.terms, node.sums, children_of(node.sums, bins.missing, pre, dir == 0), sc))
            s.acc[2 * p + dir] += sc;
        }
      }
    }
  }
  std::size_t win_order = 0, win_cut = 0;
  for (std::size_t o = 0; o < orders.size(); ++o)
    for (std::size_t p = 0; p < scans[o].cuts.size(); ++p) {
      if (!scans[o].cuts[p]) continue;
      for (int dir = 0; dir < 2; ++dir) {
        const double s = scans[o].acc[2 * p + dir];
        if (s > best.score) {
          best.score = s;
          best.missing_goes_left = dir == 0;
          best.is_categorical = true;
          win_order = o;
          win_cut = p;
        }
      }
    }
  if (!best.is_categorical) return best;
  for (std::size_t p = 0; p <= win_cut; ++p) {
    const std::uint64_t cat = orders[win_order][p].category;
    if (best.cat_mask.size() <= cat / 64) best.cat_mask.resize(cat / 64 + 1, 0);
    best.cat_mask[cat / 64] |= std::uint64_t{1} << (cat % 64);
  }
  return best;
}

}  // namespace

LevelSplit find_best_level_split_for_feature(const ObliviousLevel& level, std::uint64_t feature,
                                             std::span<const double> grad) {
  const BinnedData& b = level.binned;
  const std::uint64_t nb = feature_bin_count(b, feature);
  if (nb < 2) {
    LevelSplit none;
    none.score = -std::numeric_limits<double>::infinity();
    none.feature = feature;
    return none;
  }
  const std::uint64_t n = b.n_rows;
  if (saturating_mul(feature + 1, n) > b.bin_indices.size()) fail_index(saturating_mul(feature + 1, n), b.bin_indices.size());
  const std::span<const std::uint16_t> column(b.bin_indices.data() + feature * n, n);
  const bool cat = feature < b.is_categorical.size() && b.is_categorical[feature];
  return cat ? categorical_feature(level, feature, nb, grad, column) : numeric_feature(level, feature, nb, grad, column);
}

LevelSplit find_best_level_split(const ObliviousLevel& level, std::span<const std::uint64_t> candidates,
                                 std::span<const double> grad, bool parallel) {
  std::vector<LevelSplit> each(candidates.size());
  auto evaluate = [&](std::size_t i) { each[i] = find_best_level_split_for_feature(level, candidates[i], grad); };
  if (parallel && candidates.size() >= kParallelMinFeatures) {
    parallel_for_each_index(candidates.size(), evaluate);
  } else {
    for (std::size_t i = 0; i < candidates.size(); ++i) evaluate(i);
  }
  LevelSplit best;
  for (LevelSplit& s : each)
    if (s.score > best.score) best = std::move(s);
  return best;
}

}  // namespace quorvel
