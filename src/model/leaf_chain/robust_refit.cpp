#include "model/leaf_chain/robust_refit.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "model/leaf_chain/leaf_refit_newton.h"
#include "platform/failure.h"
#include "platform/parallel.h"
#include "tree/walks/leaf_sums.h"

namespace quorvel {
namespace {

enum class Mode { clipped, median, adaptive, trimmed, plain };

Mode robust_mode(const RobustLeafOptions& o) {
  if (o.mad_clip > 0.0) return Mode::clipped;
  if (o.median || o.median_blend > 0.0) return Mode::median;
  if (o.kappa > 0.0) return Mode::adaptive;
  if (o.kappa < 0.0) return Mode::plain;
  if (o.trim > 0.0) return Mode::trimmed;
  return Mode::plain;
}

// The ridge of a leaf of c rows: lambda from 10 rows on, up to 10 lambda for one row.
double ridge(double lambda, double c) { return lambda * std::max(10.0 / c, 1.0); }

double newton_step(double g, double h) { return -g / std::max(h, 1e-12); }

struct Step {
  double s, h;
};

// A step with no order would leave the sorts undefined.
void check_ordered(double x) {
  if (std::isnan(x)) fail("leaf step is not a number");
}

// Sorted ascending by s: the s of the first pair at which the running weight reaches half the
// total.
double weighted_median(const std::vector<Step>& sorted, double total) {
  const double half = 0.5 * total;
  double run = 0.0;
  for (const Step& p : sorted) {
    run += p.h;
    if (run >= half) return p.s;
  }
  return sorted.back().s;
}

void sort_steps(std::vector<Step>& v) {
  for (const Step& p : v) check_ordered(p.s);
  std::stable_sort(v.begin(), v.end(), [](const Step& a, const Step& b) { return a.s < b.s; });
}

// 1.4826 x the weighted median absolute deviation from m, at least 1e-6.
double robust_scale(const std::vector<Step>& sorted, double m, double total) {
  std::vector<Step> dev(sorted.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) dev[i] = {std::abs(sorted[i].s - m), sorted[i].h};
  sort_steps(dev);
  return std::max(1.4826 * weighted_median(dev, total), 1e-6);
}

struct LeafRows {
  std::span<const std::uint32_t> rows;
  std::span<const double> grad, hess;
};

// A robust value kept between 0 and the Newton step t: a damped Newton step whatever the rows'
// steps are. A t that is not finite bounds nothing.
double within_newton(double value, double t) {
  if (!std::isfinite(t)) return value;
  return std::clamp(value, std::min(t, 0.0), std::max(t, 0.0));
}

// Writes the leaf's new value num / den (under newton_bound kept within the leaf's Newton step
// t), blended by c / (beta + c) when beta > 0, with its hessian mass and row count. A zero or non-finite denominator leaves the leaf as it was.
void write_leaf(DecisionTree& tree, std::size_t i, double num, double den, double t, const RobustLeafOptions& o,
                double c, double h_sum, std::size_t n) {
  if (den == 0.0 || !std::isfinite(den)) return;
  double fresh = num / den;
  if (o.newton_bound) fresh = within_newton(fresh, t);
  tree.node_h_sum[i] = h_sum;
  tree.node_count[i] = static_cast<std::uint32_t>(n);
  if (o.beta > 0.0) {
    const double v = c / (o.beta + c);
    tree.values[i] = v * fresh + (1.0 - v) * tree.values[i];
  } else {
    tree.values[i] = fresh;
  }
}

// The steps of the rows with a positive hessian, their hessian and gradient sums.
struct PositiveRows {
  std::vector<Step> steps;
  double s = 0.0, g = 0.0;
};

PositiveRows positive_rows(const LeafRows& l) {
  PositiveRows p;
  for (const std::uint32_t r : l.rows) {
    const double g = l.grad[r], h = l.hess[r];
    if (!(h > 0.0)) continue;
    p.steps.push_back({newton_step(g, h), h});
    p.s += h;
    p.g += g;
  }
  return p;
}

void clipped_leaf(DecisionTree& tree, std::size_t i, const LeafRows& l, const RobustLeafOptions& o) {
  PositiveRows p = positive_rows(l);
  const std::size_t k = p.steps.size();
  if (k == 0 || !(p.s > 0.0)) return;
  double num = -p.g;
  if (k >= 8) {
    sort_steps(p.steps);
    const double m = weighted_median(p.steps, p.s);
    const double width = robust_scale(p.steps, m, p.s) * o.mad_clip;
    const double lo = m - width, hi = m + width;
    if (std::isnan(lo) || std::isnan(hi)) fail("clip bound is not a number");
    num = 0.0;
    for (const Step& q : p.steps) num += q.h * std::clamp(q.s, lo, hi);
  }
  const double c = static_cast<double>(k);
  const double den = p.s + ridge(o.lambda, c);
  write_leaf(tree, i, num, den, -p.g / den, o, c, p.s, l.rows.size());
}

void median_leaf(DecisionTree& tree, std::size_t i, const LeafRows& l, const RobustLeafOptions& o) {
  const std::size_t n = l.rows.size();
  struct Keyed {
    double s, g, h;
  };
  std::vector<Keyed> v(n);
  double total = 0.0, gs = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    const double g = l.grad[l.rows[j]], h = l.hess[l.rows[j]];
    v[j] = {newton_step(g, h), g, h};
    check_ordered(v[j].s);
    total += h;
    gs += g;
  }
  if (!(total > 0.0)) return;
  std::stable_sort(v.begin(), v.end(), [](const Keyed& a, const Keyed& b) { return a.s < b.s; });
  // With negative hessians the running sum may fall back below half; the median then moves on.
  const double half = 0.5 * total;
  double run = 0.0, median = 0.0;
  for (const Keyed& q : v) {
    const double before = run;
    run += q.h;
    if (!(before >= half && run >= half)) median = q.s;
  }
  const double weight = o.median ? 1.0 : std::min(o.median_blend, 1.0);
  const double c = static_cast<double>(n);
  const double den = total + ridge(o.lambda, c);
  // Numerator over the denominator, as one quotient: weight x J x S - (1 - weight) x G.
  if (den == 0.0 || !std::isfinite(den)) return;
  const double fresh = weight * median * total / den - (1.0 - weight) * gs / den;
  write_leaf(tree, i, fresh, 1.0, -gs / den, o, c, total, n);
}

// The median's share z^2 / (kappa^2 + z^2). When a square leaves the double range (kappa^2
// underflows to 0 beside z = 0, or z^2 overflows) the same share is taken as 1 / (1 + (kappa/z)^2),
// which has no 0/0 or inf/inf: z = 0 gives 0, an unbounded z gives 1.
double adaptive_weight(double z, double kappa) {
  const double z2 = z * z, den = kappa * kappa + z2;
  if (den > 0.0 && std::isfinite(den)) return z2 / den;
  const double r = kappa / z;
  return 1.0 / (1.0 + r * r);
}

void adaptive_leaf(DecisionTree& tree, std::size_t i, const LeafRows& l, const RobustLeafOptions& o) {
  PositiveRows p = positive_rows(l);
  const std::size_t k = p.steps.size();
  if (k == 0 || !(p.s > 0.0)) return;
  const double t = -p.g / std::max(p.s, 1e-12);
  double step = t;
  if (k >= 8) {
    sort_steps(p.steps);
    const double m = weighted_median(p.steps, p.s);
    const double z = std::abs(t - m) / robust_scale(p.steps, m, p.s);
    const double w = adaptive_weight(z, o.kappa);
    step = (1.0 - w) * t + w * m;
  }
  const double c = static_cast<double>(k);
  const double den = ridge(o.lambda, c) + p.s;
  write_leaf(tree, i, step * p.s, den, -p.g / den, o, c, p.s, l.rows.size());
}

void trimmed_leaf(DecisionTree& tree, std::size_t i, const LeafRows& l, const RobustLeafOptions& o) {
  const std::size_t n = l.rows.size();
  double gk = 0.0, hk = 0.0, g_all = 0.0, h_all = 0.0;
  std::size_t kept = n;
  if (n >= 10) {
    std::vector<std::uint32_t> order(l.rows.begin(), l.rows.end());
    for (const std::uint32_t r : order) check_ordered(l.grad[r]);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return std::abs(l.grad[a]) < std::abs(l.grad[b]); });
    const double want = std::round(static_cast<double>(n) * (1.0 - o.trim));
    kept = std::min<std::size_t>(n, want < 1.0 ? 1 : static_cast<std::size_t>(want));
    for (std::size_t j = 0; j < kept; ++j) {
      gk += l.grad[order[j]];
      hk += l.hess[order[j]];
    }
    if (o.newton_bound)
      for (const std::uint32_t r : l.rows) {
        g_all += l.grad[r];
        h_all += l.hess[r];
      }
  } else {
    for (const std::uint32_t r : l.rows) {
      gk += l.grad[r];
      hk += l.hess[r];
    }
  }
  if (!(hk > 0.0)) return;
  const double c = static_cast<double>(kept);
  const double den = hk + ridge(o.lambda, c);
  // Trimming by |g| drops the rows a loss other than squared error is most wrong on, one side
  // only in a leaf of mostly one label: the kept rows are bounded by the step of all of them.
  double t = -gk / den;
  if (o.newton_bound && kept < n) {
    const double den_all = h_all + ridge(o.lambda, static_cast<double>(n));
    t = den_all > 0.0 ? -g_all / den_all : 0.0;
  }
  write_leaf(tree, i, -gk, den, t, o, c, hk, n);
}

}  // namespace

void refit_leaves_robust(DecisionTree& tree, const BinnedData& binned, std::span<const double> grad,
                         std::span<const double> hess, std::span<const std::uint32_t> rows,
                         const RobustLeafOptions& o, std::span<const std::uint32_t> leaf_ids) {
  const Mode mode = robust_mode(o);
  if (mode == Mode::plain) {
    refit_leaves_from_sums(tree, leaf_sums(tree, binned, rows, grad, hess, leaf_ids), o.lambda, o.beta, 0.0);
    return;
  }
  const std::size_t nodes = tree.size();
  if (grad.size() < binned.n_rows || hess.size() < binned.n_rows) fail("index out of range");
  const LeafRowLists lists = leaf_row_lists(tree, binned, rows, leaf_ids);
  if (tree.node_h_sum.size() < nodes) tree.node_h_sum.resize(nodes, 0.0);
  if (tree.node_count.size() < nodes) tree.node_count.resize(nodes, 0);
  std::vector<std::size_t> leaves;
  for (std::size_t i = 0; i < nodes; ++i)
    if (tree.split_features[i] == kLeafFeature && lists.start[i + 1] > lists.start[i]) leaves.push_back(i);
  // Each leaf reads its own rows and writes only its own node.
  parallel_for_each_index(leaves.size(), [&](std::size_t j) {
    const std::size_t i = leaves[j];
    const LeafRows l{lists.of(i), grad, hess};
    switch (mode) {
      case Mode::clipped: clipped_leaf(tree, i, l, o); break;
      case Mode::median: median_leaf(tree, i, l, o); break;
      case Mode::adaptive: adaptive_leaf(tree, i, l, o); break;
      case Mode::trimmed: trimmed_leaf(tree, i, l, o); break;
      case Mode::plain: break;
    }
  });
}

}  // namespace quorvel
