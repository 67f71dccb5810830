/*
 * Turns constant leaves into linear functions of up to four binned numeric features where the
 * calibration rows show a clear gain. For each leaf, admit_expert_leaves ranks features with
 * scan_candidate, fits a ridge on the fit rows through LeafFit, rewrites it in raw codes and sizes
 * its step with clamped_newton_step. The loss it saves over the plain leaf, summed by trimmed_sum,
 * must clear a bar made of noise, search and parameter penalties and the best gain of fits on
 * shifted features. Results gather in copies that replace the tree's arrays once the last leaf is
 * judged.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "helpers/linear_solve.h"
#include "model/leaf_chain/leaf_post.h"
#include "model/leaf_chain/leaf_steps.h"
#include "platform/failure.h"
#include "platform/parallel.h"
#include "platform/random.h"
#include "tree/walks/traversal.h"

namespace quorvel {
namespace {


// Half the squared error, or the log loss of a margin held to [-50, 50] so that exp stays finite;
// a label above 0.5 is the positive class. At f = 0 either class costs log 2, about 0.693.
double row_loss(bool binary, double f, double y) {
  if (!binary) return 0.5 * (f - y) * (f - y);
  const double c = std::min(std::max(f, -50.0), 50.0);
  return y > 0.5 ? std::log1p(std::exp(-c)) : std::log1p(std::exp(c));
}

// The mean and sd come from the non-missing codes of the leaf's fit rows. Calibration rows must be
// standardised with the same pair, or the coefficients would apply to another scale.
struct Candidate {
  double score;
  std::uint32_t feature;
  double mean, sd;
};

// The K nearest ancestor split features of every node, nearest first, kLeafFeature padded.
// Children lie after their parents, so one pass in node order fills the parents first.
std::vector<std::uint32_t> ancestor_features(const DecisionTree& tree, std::size_t k) {
  const std::size_t n = tree.values.size();
  std::vector<std::uint32_t> out(n * k, kLeafFeature);
  for (std::size_t i = 0; i < n && i < tree.split_features.size(); ++i) {
    if (tree.split_features[i] == kLeafFeature) continue;
    for (const std::uint32_t c : {at(tree.left_children, i), at(tree.right_children, i)}) {
      // A child id outside the tree, or not after its parent, is passed over, which keeps the
      // single forward pass valid.
      if (c >= n || c <= i) continue;
      // With k = 3, a parent that splits on 7 and whose own list is 5, 2, 9 gives its children 7,
      // 5, 2. Repeated features stay in the list; the caller removes them.
      out[c * k] = tree.split_features[i];
      for (std::size_t j = 1; j < k; ++j) out[c * k + j] = out[i * k + j - 1];
    }
  }
  return out;
}

// One leaf's rows and kept features, with the ridge fit on (optionally shifted) features.
struct LeafFit {
  const ExpertSettings& s;
  const ExpertInputs& in;
  const std::vector<std::uint32_t>& fit;
  const std::vector<std::uint32_t>& cal;
  const std::vector<Candidate>& kept;
  double ridge;

  std::uint16_t code(std::uint32_t feature, std::uint32_t row) const {
    return at(in.data.bin_indices, static_cast<std::size_t>(feature) * in.data.n_rows + row);
  }
  // A missing code counts as the mean, so it adds nothing to the feature's gradient or curvature.
  // Division is sound because scan_candidate admits no sd of 1e-9 or less.
  double z(std::size_t k, std::uint32_t row) const {
    const std::uint16_t b = code(kept[k].feature, row);
    return b == kMissingCode ? 0.0 : (static_cast<double>(b) - kept[k].mean) / kept[k].sd;
  }
  // Ridge coefficients with the features of fit position p taken from position p + shift.
  std::vector<double> solve(std::size_t shift) const {
    const std::size_t d = kept.size() + 1, nf = fit.size();
    std::vector<double> m(d * d, 0.0), v(d, 0.0), x(d);
    for (std::size_t p = 0; p < nf; ++p) {
      // Gradient and hessian stay with their row while the features come from another one. With
      // five rows and shift 2, position 4 takes the features of position 1; shift 0 is the real
      // fit.
      const std::uint32_t row = fit[p], src = fit[(p + shift) % nf];
      x[0] = 1.0;
      for (std::size_t k = 0; k < kept.size(); ++k) x[k + 1] = z(k, src);
      const double w = std::max(at(in.hess, row), 1e-6), g = at(in.grad, row);
      for (std::size_t a = 0; a < d; ++a) {
        // Together with the weighted products below, this sets up the minimum of the sum of g e +
        // h e^2 / 2 plus the ridge term, so the output e is a Newton step and not a fit to labels.
        v[a] += -g * x[a];
        for (std::size_t b = 0; b < d; ++b) m[a * d + b] += w * x[a] * x[b];
      }
    }
    // The intercept escapes the ridge, so a strong penalty pulls the leaf toward a constant rather
    // than toward zero. Its own tiny term only steadies the solve.
    for (std::size_t k = 1; k < d; ++k) m[k * d + k] += ridge;
    m[0] += 1e-8;
    return solve_spd(d, m, v);
  }
  // Standardised output of coefficients `beta` on `row`.
  double standard_output(const std::vector<double>& beta, std::uint32_t row) const {
    double e = beta[0];
    for (std::size_t k = 0; k < kept.size(); ++k) e += beta[k + 1] * z(k, row);
    return e;
  }
};

// The candidate of feature j over a leaf's fit rows, when its codes vary and its curvature is positive.
std::optional<Candidate> scan_candidate(const ExpertInputs& in, std::uint32_t j, const std::vector<std::uint32_t>& fit) {
  const std::uint16_t* codes = in.data.bin_indices.data() + static_cast<std::size_t>(j) * in.data.n_rows;
  std::size_t c = 0;
  double sum = 0.0;
  for (const auto r : fit) {
    const std::uint16_t b = codes[r];
    if (b == kMissingCode) continue;
    ++c;
    sum += b;
  }
  if (c == 0) return std::nullopt;
  const double m = sum / static_cast<double>(c);
  double ss = 0.0;
  for (const auto r : fit) {
    const std::uint16_t b = codes[r];
    if (b != kMissingCode) ss += (b - m) * (b - m);
  }
  const double sd = std::sqrt(ss / static_cast<double>(c));
  if (!(sd > 1e-9) || !std::isfinite(sd)) return std::nullopt;
  // Gradient and curvature along the standardised feature. The best step along it lowers the
  // quadratic loss by a^2 / (2 bb), so |a| / sqrt(bb) ranks features by that gain whatever the
  // slope's sign: a = -6 and bb = 9 score 2.
  double a = 0.0, bb = 0.0;
  for (const auto r : fit) {
    const std::uint16_t b = codes[r];
    const double z = b == kMissingCode ? 0.0 : (b - m) / sd;
    a += in.grad[r] * z;
    bb += in.hess[r] * z * z;
  }
  if (!(bb > 1e-12)) return std::nullopt;
  return Candidate{std::fabs(a) / std::sqrt(bb), j, m, sd};
}

bool all_finite(const std::vector<double>& v) {
  return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

}  // namespace

// Best multiple of the direction d under the quadratic loss, held to [0, alpha_max]. If g.d is -3
// and the curvature 2, the step is about 1.5, or 1 when alpha_max is 1. A direction that raises
// the loss, a zero direction or a NaN sum gives 0, which callers treat as no usable step.
double clamped_newton_step(double alpha_max, std::span<const double> g, std::span<const double> h,
                           std::span<const double> d) {
  check(alpha_max >= 0.0, "expert step bound is negative or not a number");
  check(g.size() >= d.size() && h.size() >= d.size(), "step inputs shorter than the directions");
  double a = 0.0, b = 1e-6;
  for (std::size_t i = 0; i < d.size(); ++i) {
    a += g[i] * d[i];
    b += h[i] * d[i] * d[i];
  }
  if (!(b > 1e-12)) return 0.0;
  return std::min(alpha_max, std::max(0.0, -a / b));
}

// Sum that a few extreme rows cannot decide: from 20 values on, a tenth is cut at each end and the
// mean of the rest is multiplied by n, keeping the scale of a plain sum. For n = 25, two go at
// each end and 21 are averaged. It sorts x in place, so anything that depends on row order must be
// read beforehand.
double trimmed_sum(std::vector<double>& x) {
  const std::size_t n = x.size();
  if (n == 0) return 0.0;
  if (n < 20) {
    double s = 0.0;
    for (const double v : x) s += v;
    return s;
  }
  std::sort(x.begin(), x.end());
  const std::size_t a = std::max<std::size_t>(n / 10, 1);
  const std::size_t lo = std::min(n - 1, a), hi = std::max(n - a, lo + 1);
  double s = 0.0;
  for (std::size_t i = lo; i < hi; ++i) s += x[i];
  return static_cast<double>(n) * (s / static_cast<double>(hi - lo));
}

// Returns the number of leaves changed; at 0 the tree is left as it was. The checks up front
// matter because scan_candidate and the row grouping index the arrays without further tests.
std::size_t admit_expert_leaves(const ExpertSettings& s, DecisionTree& tree, const ExpertInputs& in) {
  if (in.fit_rows.empty() || in.cal_rows.empty() || tree.values.empty()) return 0;
  // Every row id the steps read directly must lie inside the row arrays and the codes.
  const std::size_t n_rows = in.data.n_rows;
  check(in.grad.size() >= n_rows && in.hess.size() >= n_rows && in.pred.size() >= n_rows &&
            in.labels.size() >= n_rows && in.data.bin_indices.size() >= in.data.n_features * n_rows,
        "expert inputs shorter than the rows");
  for (const auto r : in.fit_rows) check(r < n_rows, "fit row beyond the rows");
  for (const auto r : in.cal_rows) check(r < n_rows, "calibration row beyond the rows");
  check(in.weights.empty() || in.weights.size() >= n_rows, "expert weights shorter than the rows");
  const auto weight = [&](std::uint32_t r) { return in.weights.empty() ? 1.0 : in.weights[r]; };
  check(s.alpha_max >= 0.0, "expert step bound is negative or not a number");
  for (const auto f : tree.split_features)
    if (f == kScoreSplitFeature) return 0;  // binned rows cannot be routed through score splits
  const std::size_t kk = static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(s.max_terms, 1), 4));
  const std::size_t n_feat = std::min(s.n_features, in.data.n_features);
  const auto numeric = [&](std::uint32_t f) {
    return f < n_feat && (f >= in.data.is_categorical.size() || !in.data.is_categorical[f]);
  };
  std::vector<std::uint32_t> numeric_features;
  for (std::uint32_t f = 0; f < n_feat; ++f)
    if (numeric(f)) numeric_features.push_back(f);
  const std::size_t p_count = numeric_features.size();
  const std::size_t n = tree.values.size();
  std::vector<std::vector<std::uint32_t>> fit_of(n), cal_of(n);
  const std::vector<std::uint32_t> fit_leaf = leaves_of_rows(tree, in.data, in.fit_rows);
  const std::vector<std::uint32_t> cal_leaf = leaves_of_rows(tree, in.data, in.cal_rows);
  // Rows without weight add nothing to a fit nor to the loss it is judged by.
  for (std::size_t i = 0; i < fit_leaf.size(); ++i)
    if (in.hess[in.fit_rows[i]] > 0.0) at(fit_of, fit_leaf[i]).push_back(in.fit_rows[i]);
  for (std::size_t i = 0; i < cal_leaf.size(); ++i)
    if (weight(in.cal_rows[i]) > 0.0) at(cal_of, cal_leaf[i]).push_back(in.cal_rows[i]);
  const std::vector<std::uint32_t> ancestors = ancestor_features(tree, kk);

  // Nodes that gain no expert keep the padding feature and zero slopes.
  std::vector<std::uint32_t> features(n * kk, kLeafFeature);
  std::vector<double> slopes(n * kk, 0.0);
  std::vector<double> values = tree.values;
  std::size_t admitted = 0;
  const double lr = s.learning_rate;
  std::vector<double> g_fit, h_fit, dir, d_cal;
  for (std::size_t leaf = 0; leaf < n; ++leaf) {
    if (at(tree.split_features, leaf) != kLeafFeature) continue;
    const auto& fit = fit_of[leaf];
    const auto& cal = cal_of[leaf];
    const std::size_t nf = fit.size(), nc = cal.size();
    // The tests against zero still count when both minimums are 0: the means below divide by nf
    // and nc.
    if (nf < s.min_leaf || nc < s.min_cal || nf == 0 || nc == 0) continue;
    std::vector<std::uint32_t> path;
    for (std::size_t j = 0; j < kk; ++j) {
      const std::uint32_t f = ancestors[leaf * kk + j];
      if (f != kLeafFeature && numeric(f) && std::find(path.begin(), path.end(), f) == path.end()) path.push_back(f);
    }
    // Candidates: features whose standardised codes line up with the gradients. Each feature
    // is scanned on its own, so the scan runs in parallel and the list keeps feature order.
    std::vector<std::optional<Candidate>> scanned(numeric_features.size());
    parallel_for_each_index(numeric_features.size(), [&](std::size_t fi) {
      scanned[fi] = scan_candidate(in, numeric_features[fi], fit);
    }, fit.size() >= 4096 ? 2 : numeric_features.size() + 1);
    std::vector<Candidate> cands;
    for (const auto& c : scanned)
      if (c) cands.push_back(*c);
    if (cands.empty()) continue;
    // Equal scores go to the lower feature index, so the choice is repeatable.
    std::stable_sort(cands.begin(), cands.end(), [](const Candidate& x, const Candidate& y) {
      return x.score > y.score || (x.score == y.score && x.feature < y.feature);
    });
    cands.resize(std::min(cands.size(), kk));
    const std::size_t nj = cands.size();
    // The ridge counts in rows of the leaf's mean sample weight: weights scaled up scale the
    // hessian, and leave the ridge as strong against it.
    double mean_fit_weight = 0.0;
    for (const auto r : fit) mean_fit_weight += weight(r);
    mean_fit_weight /= static_cast<double>(nf);
    const LeafFit lf{s, in, fit, cal, cands, s.ridge_lambda * mean_fit_weight};
    const std::vector<double> beta = lf.solve(0);
    if (!all_finite(beta)) continue;
    // Moves the fit from standardised to raw codes. With beta = (1, 4), mean 3 and sd 2, u is 2
    // and f0 is 1 - 6 = -5; code 4 then gives 3, just as 1 + 4 * 0.5 does.
    std::vector<double> u(nj);
    double f0 = beta[0];
    for (std::size_t k = 0; k < nj; ++k) {
      u[k] = beta[k + 1] / cands[k].sd;
      f0 -= cands[k].mean * u[k];
    }
    // Here a missing code adds no slope term and so acts as code 0, unlike in z. The step, the
    // output bound and the calibration gain all use this form, whose intercept and slopes the tree
    // receives.
    const auto raw_output = [&](std::uint32_t row) {
      double e = f0;
      for (std::size_t k = 0; k < nj; ++k) {
        const std::uint16_t b = lf.code(cands[k].feature, row);
        if (b != kMissingCode) e += static_cast<double>(b) * u[k];
      }
      return e;
    };
    g_fit.resize(nf);
    h_fit.resize(nf);
    dir.resize(nf);
    for (std::size_t p = 0; p < nf; ++p) {
      g_fit[p] = at(in.grad, fit[p]);
      h_fit[p] = at(in.hess, fit[p]);
      dir[p] = lr * values[leaf];
    }
    // The plain leaf gets its own best step too, so the expert earns no credit merely for a better
    // step length. This rescaled value serves the comparison only; a leaf that keeps its constant
    // keeps it unscaled.
    const double a_base = clamped_newton_step(s.alpha_max, g_fit, h_fit, dir);
    for (std::size_t p = 0; p < nf; ++p) dir[p] = lr * raw_output(fit[p]);
    double a_e = clamped_newton_step(s.alpha_max, g_fit, h_fit, dir);
    if (s.max_output < std::numeric_limits<double>::infinity()) {
      // The output is linear in the codes: its extremes lie at code 0 (or missing) or the top code.
      double lo = f0, hi = f0;
      for (std::size_t k = 0; k < nj; ++k) {
        // With f0 = 1, u = -0.5 and top code 4, lo drops to -1 and hi stays 1: the reach is 1, and
        // a max_output of 0.5 cuts the step to at most 0.5.
        const double top = static_cast<double>(std::max<std::size_t>(at(in.data.bin_edges, cands[k].feature).size(), 1) - 1);
        lo += std::min(0.0, u[k] * top);
        hi += std::max(0.0, u[k] * top);
      }
      const double reach = std::max(std::fabs(lo), std::fabs(hi));
      if (!std::isfinite(reach)) continue;
      if (a_e * reach > s.max_output) a_e = s.max_output / reach;
    }
    if (!(a_e > 1e-9)) continue;
    // Improvement of every calibration row over the plain leaf, weighed by the row's weight over
    // the mean of the leaf's (1 without weights).
    const double base_step = a_base * lr * values[leaf];
    double mean_weight = 0.0;
    for (const auto r : cal) mean_weight += weight(r);
    // Shares of this mean add up to nc: weights 1 and 3 have mean 2 and shares 0.5 and 1.5. That
    // keeps q between 0 and 1 and the gains free of the weights' overall scale.
    mean_weight /= static_cast<double>(nc);
    d_cal.resize(nc);
    double wins = 0.0, mean = 0.0;
    for (std::size_t p = 0; p < nc; ++p) {
      const std::uint32_t r = cal[p];
      const double f = at(in.pred, r), y = at(in.labels, r), share = weight(r) / mean_weight;
      // Positive when the expert leaves the row a lower loss than the rescaled plain leaf.
      d_cal[p] = share * (row_loss(s.binary, f + base_step, y) - row_loss(s.binary, f + a_e * lr * raw_output(r), y));
      if (d_cal[p] > 0.0) wins += share;
      mean += d_cal[p];
    }
    mean /= static_cast<double>(nc);
    double sd = 0.0;
    if (nc >= 2) {
      for (const double d : d_cal) sd += (d - mean) * (d - mean);
      sd = std::sqrt(sd / static_cast<double>(nc - 1));
    }
    const double q = wins / static_cast<double>(nc);
    const double t_sum = trimmed_sum(d_cal);
    bool inside_path = !path.empty();
    for (const auto& c : cands)
      if (std::find(path.begin(), path.end(), c.feature) == path.end()) inside_path = false;
    // The penalty grows with the number of features the choice was made from. If every chosen one
    // lies on the leaf's path only the path counts: 2 features give log(3) + 1, about 2.1, against
    // 5.6 for 100.
    const double searched = static_cast<double>(inside_path ? path.size() : p_count);
    // Shadow trials: what a fit on features scrambled against the rows would gain by chance.
    double shadow = 0.0;
    if (s.shadow_trials > 0 && nc > 1 && nf > 1) {
      const std::uint64_t h0 = s.seed + leaf * 0x9E3779B97F4A7C15ULL;
      const std::uint64_t stream_a = h0 + 0xD1B54A32D192ED03ULL, stream_b = h0 + 0xA24BAED4963EE407ULL;
      for (std::uint64_t t = 0; t < std::min<std::uint64_t>(s.shadow_trials, 8); ++t) {
        // A shift runs from 1 to nf - 1, so no position keeps its own features; the guard on nf
        // and nc also keeps the modulus above zero. Seed, leaf and trial fix the shifts, so a
        // rerun repeats them.
        const std::size_t shift_f = 1 + splitmix64_mix(stream_a + t * 0xBF58476D1CE4E5B9ULL) % (nf - 1);
        const std::size_t shift_c = 1 + splitmix64_mix(stream_b + t * 0xBF58476D1CE4E5B9ULL) % (nc - 1);
        const std::vector<double> sb = lf.solve(shift_f);
        if (!all_finite(sb)) continue;
        // The direction must use the same shift as the solve, or the step would be sized for
        // another pairing of rows and features.
        for (std::size_t p = 0; p < nf; ++p) dir[p] = lr * lf.standard_output(sb, fit[(p + shift_f) % nf]);
        const double a_s = clamped_newton_step(s.alpha_max, g_fit, h_fit, dir);
        if (!(a_s > 1e-9)) continue;
        std::vector<double> ds(nc);
        for (std::size_t p = 0; p < nc; ++p) {
          const std::uint32_t r = cal[p];
          const double f = at(in.pred, r), y = at(in.labels, r);
          const double o = lf.standard_output(sb, cal[(p + shift_c) % nc]);
          ds[p] = weight(r) / mean_weight *
                  (row_loss(s.binary, f + base_step, y) - row_loss(s.binary, f + a_s * lr * o, y));
        }
        const double ts = trimmed_sum(ds);
        // Only the largest chance gain counts, and trials that lose leave it at 0.
        if (ts > shadow) shadow = ts;
      }
    }
    // sd * sqrt(nc) is the standard error of the summed gain: sd 0.2 over 100 rows with multiplier
    // 2 asks for 4 before the other terms.
    const double bar = sd * std::sqrt(static_cast<double>(nc)) * s.se_multiplier +
                       (std::log(searched + 1.0) + 1.0) * static_cast<double>(nj) * s.param_penalty + s.epsilon + shadow;
    // Written as a negated test so that a NaN gain or bar rejects the expert.
    if (!(q >= 0.55 && t_sum > bar)) continue;
    // Intercept and slopes take the same step factor. The learning rate shaped the step and the
    // loss but is not stored in them.
    values[leaf] = f0 * a_e;
    for (std::size_t k = 0; k < nj; ++k) {
      features[leaf * kk + k] = cands[k].feature;
      slopes[leaf * kk + k] = u[k] * a_e;
    }
    ++admitted;
  }
  if (admitted > 0) {
    // The stride ramp_k has to change along with the two arrays laid out by it, and the new values
    // are intercepts that hold only with their slopes.
    tree.ramp_k = kk;
    tree.ramp_features = std::move(features);
    tree.ramp_slopes = std::move(slopes);
    tree.values = std::move(values);
  }
  return admitted;
}

// Does nothing without binned data or calibration rows, since no expert could then be judged.
void leaf_step_expert_admission(const LeafChainOptions& o, LeafChainTree& t) {
  if (t.data == nullptr || t.calibration.empty()) return;
  // An honest tree's experts are fitted on rows its splits never saw, as its leaves are.
  const std::span<const std::uint32_t> fit = o.honest && !t.held_out.empty() ? t.held_out : t.fit_sums.rows();
  const ExpertInputs in{*t.data, t.grad, t.hess, t.pred, t.labels, fit, t.calibration, t.weights};
  (void)admit_expert_leaves(o.expert, t.tree, in);
}

}  // namespace quorvel
