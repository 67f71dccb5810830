// Oblique splits: a weighted sum of the codes of two numeric features against a threshold. Kept
// cheap on purpose: at most four features (those whose bins explain most of the node's
// gradient), one direction per pair from a ridge fit of the Newton step on the normalised codes,
// and a threshold scan over a coarse grid of cells instead of over rows.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "platform/failure.h"
#include "platform/numeric.h"
#include "platform/parallel.h"
#include "tree/binning/binned_data.h"
#include "tree/histograms/histogram.h"
#include "tree/splits/node_challengers.h"
#include "tree/splits/split_honest.h"
#include "tree/splits/split_gain.h"

namespace quorvel {
namespace {

constexpr double kTiny = 1e-12;
constexpr std::uint64_t kSampleRows = 4096;   // rows behind the directions, about
constexpr std::uint64_t kFourFeatureRows = 4097;
constexpr std::uint64_t kMaxGrid = 64;
constexpr std::uint64_t kPairsSideBySideRows = 32768;

struct ScoredFeature {
  double score;
  std::uint64_t feature;
};

// One pair of selected features: its moment sums, its direction and its cells.
struct ObliquePair {
  std::size_t i = 0, j = 0;  // positions among the selected features
  double suu = 0.0, suv = 0.0, svv = 0.0, sut = 0.0, svt = 0.0, count = 0.0;
  bool has_direction = false;
  double du = 0.0, dv = 0.0;
  std::size_t cells = 0;  // offset of its first cell
  double missing_grad = 0.0, missing_hess = 0.0;
};

struct CellEntry {
  double x, grad, hess;
  std::size_t cell;  // tells equal projections apart, so the order never depends on the sort
};

std::int8_t monotone_at(std::span<const std::int8_t> monotone, std::uint64_t f) {
  return f < monotone.size() ? monotone[f] : 0;
}

// Column f of the codes, checked against the matrix.
std::span<const std::uint16_t> code_column(const BinnedData& b, std::uint64_t f) {
  if (f >= b.n_features || b.bin_indices.size() / std::max<std::size_t>(b.n_rows, 1) <= f)
    fail_index(f, b.n_features);
  return {b.bin_indices.data() + f * b.n_rows, b.n_rows};
}

double normalised(std::uint16_t code, std::uint64_t bins) {
  return 2.0 * static_cast<double>(code) / static_cast<double>(std::max<std::uint64_t>(bins - 1, 1)) - 1.0;
}

// Hessian-weighted spread of the per-bin Newton values around the node's value, scaled by the
// share of the node's hessian that is not missing; NaN when the feature holds no hessian.
double feature_score(std::span<const double> gb, std::span<const double> hb, double r, double h, double lambda) {
  double hn = 0.0;
  for (double v : hb) hn += v;
  if (hn <= kTiny) return std::numeric_limits<double>::quiet_NaN();
  double spread = 0.0;
  for (std::size_t b = 0; b < hb.size(); ++b) {
    if (!(hb[b] > kTiny)) continue;
    const double d = r - gb[b] / std::fmax(lambda + hb[b], kTiny);
    spread += hb[b] * (d * d);
  }
  return hn / (h + kTiny) * spread;
}

}  // namespace

ObliqueRule oblique_rule_on_codes(std::uint64_t bins_a, std::uint64_t bins_b, double d_u, double d_v, double t) {
  const auto scale = [](std::uint64_t q) { return 2.0 / static_cast<double>(std::max<std::uint64_t>(q - 1, 1)); };
  ObliqueRule rule;
  rule.threshold = static_cast<float>(t + (d_u + d_v));
  rule.weight_a = static_cast<float>(scale(bins_a) * d_u);
  rule.weight_b = static_cast<float>(scale(bins_b) * d_v);
  return rule;
}

SplitCandidate find_best_oblique_split(const BinnedData& binned, std::span<const double> grad,
                                       std::span<const double> hess, std::span<const std::uint32_t> rows,
                                       std::span<const std::uint64_t> features, double g, double h,
                                       double lambda, double gamma, double min_child_hess,
                                       std::span<const std::int8_t> monotone,
                                       const std::optional<SlottedHistograms>& histograms,
                                       std::optional<std::uint64_t> excluded) {
  const std::uint64_t n = rows.size();
  const double r = g / std::fmax(h + lambda, kTiny);
  const std::size_t keep = n < kFourFeatureRows ? 4 : 3;

  // Feature scores.
  std::vector<ScoredFeature> scored;
  std::vector<double> gb, hb;
  for (const std::uint64_t f : features) {
    if (at(binned.is_categorical, f) || monotone_at(monotone, f) != 0 || (excluded && *excluded == f)) continue;
    const std::uint64_t bins = at(binned.bin_edges, f).size();
    if (bins < 2) continue;
    if (histograms) {
      const auto& slots = histograms->slot_features;
      const auto it = std::lower_bound(slots.begin(), slots.end(), f);
      if (it == slots.end() || *it != f) continue;
      const std::size_t e = static_cast<std::size_t>(it - slots.begin());
      const std::span<const double> gs = histograms->set.grad_slot(e), hs = histograms->set.hess_slot(e);
      const std::size_t nf = static_cast<std::size_t>(std::min<std::uint64_t>(gs.size(), bins));
      const double s = feature_score(gs.first(nf), hs.first(nf), r, h, lambda);
      if (s > 0.0 && std::isfinite(s)) scored.push_back({s, f});
      continue;
    }
    gb.assign(bins, 0.0);
    hb.assign(bins, 0.0);
    const std::span<const std::uint16_t> col = code_column(binned, f);
    for (const std::uint32_t row : rows) {
      const std::uint16_t c = at(col, row);
      if (c == kMissingCode) continue;
      check(c < bins, "oblique split: a code beyond its feature's bins");
      gb[c] += at(grad, row);
      hb[c] += at(hess, row);
    }
    const double s = feature_score(gb, hb, r, h, lambda);
    if (s > 0.0 && std::isfinite(s)) scored.push_back({s, f});
  }
  std::stable_sort(scored.begin(), scored.end(),
                   [](const ScoredFeature& a, const ScoredFeature& b) { return a.score > b.score; });
  const std::size_t n_sel = std::min(keep, scored.size());
  if (n_sel < 2) return SplitCandidate{};

  std::uint64_t feat[4];
  std::uint64_t bins[4];
  std::span<const std::uint16_t> cols[4];
  for (std::size_t i = 0; i < n_sel; ++i) {
    feat[i] = scored[i].feature;
    bins[i] = binned.bin_edges[feat[i]].size();
    cols[i] = code_column(binned, feat[i]);
  }
  std::vector<ObliquePair> pairs;
  for (std::size_t i = 0; i < n_sel; ++i)
    for (std::size_t j = i + 1; j < n_sel; ++j) pairs.push_back({.i = i, .j = j});

  // Directions: a ridge fit of the per-row Newton step on the two normalised codes, over a
  // strided sample of the rows.
  const std::uint64_t stride = std::max<std::uint64_t>(1, n / kSampleRows);
  for (std::uint64_t k = 0; k < n; k += stride) {
    const std::uint32_t row = rows[k];
    const double gr = at(grad, row), hr = at(hess, row);
    const double w = std::fmax(hr, kTiny);
    const double t = -gr / std::fmax(lambda + hr, kTiny);
    std::uint16_t code[4];
    for (std::size_t i = 0; i < n_sel; ++i) code[i] = at(cols[i], row);
    for (ObliquePair& p : pairs) {
      if (code[p.i] == kMissingCode || code[p.j] == kMissingCode) continue;
      const double u = normalised(code[p.i], bins[p.i]), v = normalised(code[p.j], bins[p.j]);
      p.suu += w * u * u;
      p.suv += w * u * v;
      p.svv += w * v * v;
      p.sut += w * u * t;
      p.svt += w * v * t;
      p.count += 1.0;
    }
  }
  bool any_direction = false;
  for (ObliquePair& p : pairs) {
    if (p.count < 4.0) continue;
    const double rho = 0.001 * std::fmax(p.suu + p.svv, 1e-6);
    const double a = p.suu + rho, c = p.svv + rho;
    const double det = a * c - p.suv * p.suv;
    if (!std::isfinite(det) || !(std::fabs(det) > kTiny)) continue;
    const double du = (c * p.sut - p.suv * p.svt) / det, dv = (a * p.svt - p.suv * p.sut) / det;
    const double norm = std::sqrt(du * du + dv * dv);
    if (!(norm > 1e-8) || !std::isfinite(norm)) continue;
    p.has_direction = true;
    p.du = du / norm;
    p.dv = dv / norm;
    any_direction = true;
  }
  if (!any_direction) return SplitCandidate{};

  // Grids: about sqrt(2N) cells a side, never more than 64 nor than the feature's bins.
  const std::uint64_t g0 =
      std::max<std::uint64_t>(saturating_cast<std::uint64_t>(std::ceil(std::sqrt(2.0 * static_cast<double>(n)))), 4);
  std::uint64_t grid[4];
  for (std::size_t i = 0; i < n_sel; ++i) grid[i] = std::min({kMaxGrid, g0, bins[i]});
  std::size_t total_cells = 0;
  for (ObliquePair& p : pairs) {
    if (!p.has_direction) continue;
    p.cells = total_cells;
    total_cells += static_cast<std::size_t>(grid[p.i] * grid[p.j]);
  }
  std::vector<double> cell_grad(total_cells, 0.0), cell_hess(total_cells, 0.0), cell_proj(total_cells, 0.0);

  // Cell pass over the node's rows in order. A large node runs its pairs side by side, each pair
  // still summing its cells in row order, so the sums are the same either way.
  std::vector<ObliquePair*> active;
  for (ObliquePair& p : pairs)
    if (p.has_direction) active.push_back(&p);
  // Per code: its normalised value and its grid cell coordinate, tabled once per feature when the
  // table is small next to the node (the same expressions either way).
  std::vector<double> u_table[4];
  std::vector<std::uint32_t> slot_table[4];
  for (std::size_t i = 0; i < n_sel; ++i) {
    if (bins[i] > 4 * std::max<std::uint64_t>(n, 64)) continue;
    u_table[i].resize(bins[i]);
    slot_table[i].resize(bins[i]);
    for (std::uint64_t c = 0; c < bins[i]; ++c) {
      u_table[i][c] = normalised(static_cast<std::uint16_t>(c), bins[i]);
      slot_table[i][c] = static_cast<std::uint32_t>(c * grid[i] / bins[i]);
    }
  }
  const auto cell_pass = [&](std::span<ObliquePair* const> todo) {
    bool use[4] = {};
    for (const ObliquePair* p : todo) use[p->i] = use[p->j] = true;
    for (const std::uint32_t row : rows) {
      const double gr = at(grad, row), hr = at(hess, row);
      const double weight = std::fmax(hr, kTiny);
      bool present[4] = {};
      double u[4] = {};
      std::uint64_t slot[4] = {};  // the code's cell coordinate along the feature's grid
      for (std::size_t i = 0; i < n_sel; ++i) {
        if (!use[i]) continue;
        const std::uint16_t c = at(cols[i], row);
        present[i] = c != kMissingCode;
        if (!present[i]) continue;
        check(c < bins[i], "oblique split: a code beyond its feature's bins");
        if (!u_table[i].empty()) {
          u[i] = u_table[i][c];
          slot[i] = slot_table[i][c];
        } else {
          u[i] = normalised(c, bins[i]);
          slot[i] = c * grid[i] / bins[i];
        }
      }
      for (ObliquePair* p : todo) {
        if (!present[p->i] || !present[p->j]) {
          p->missing_grad += gr;
          p->missing_hess += hr;
          continue;
        }
        const std::size_t cell = p->cells + static_cast<std::size_t>(slot[p->i] * grid[p->j] + slot[p->j]);
        cell_grad[cell] += gr;
        cell_hess[cell] += hr;
        cell_proj[cell] += (p->du * u[p->i] + p->dv * u[p->j]) * weight;
      }
    }
  };
  if (n >= kPairsSideBySideRows && active.size() > 1) {
    parallel_for_each_index(active.size(), [&](std::size_t k) { cell_pass({&active[k], 1}); });
  } else {
    cell_pass(active);
  }

  // Threshold scan along each pair's direction; ties keep the earlier pair, boundary, side.
  const double pessimism = binned.split_pessimism, noise_unit = binned.label_noise_unit;
  const std::uint64_t shrink_count =
      saturating_mul(std::max<std::uint64_t>(binned.n_features, 1), std::max<std::uint64_t>(n, 2) - 1);
  bool has_missing = false;
  for (const ObliquePair& p : pairs) has_missing = has_missing || (p.has_direction && p.missing_hess > 0.0);
  const double dispersion = has_missing ? gradient_dispersion(grad, rows, g, h) : 1.0;
  SplitCandidate best;
  std::vector<CellEntry> entries;
  for (const ObliquePair& p : pairs) {
    if (!p.has_direction) continue;
    entries.clear();
    const std::size_t count = static_cast<std::size_t>(grid[p.i] * grid[p.j]);
    for (std::size_t c = p.cells; c < p.cells + count; ++c)
      if (cell_hess[c] > 0.0)
        entries.push_back({cell_proj[c] / std::fmax(cell_hess[c], kTiny), cell_grad[c], cell_hess[c], c});
    if (entries.size() < 2) continue;
    std::sort(entries.begin(), entries.end(),
              [](const CellEntry& a, const CellEntry& b) {
                const int c = total_cmp(a.x, b.x);  // a total order: a NaN projection cannot upset the sort
                return c < 0 || (c == 0 && a.cell < b.cell);
              });
    const double gm = p.missing_grad, hm = p.missing_hess;
    const double penalty = missing_mass_penalty(h, hm, dispersion);
    double gl = 0.0, hl = 0.0;
    for (std::size_t k = 0; k + 1 < entries.size(); ++k) {
      gl += entries[k].grad;
      hl += entries[k].hess;
      if (!(entries[k + 1].x > entries[k].x + kTiny)) continue;
      const auto consider = [&](double gL, double hL, double gR, double hR, bool missing_left) {
        if (!(hL >= min_child_hess && hR >= min_child_hess)) return;
        double gain = newton_split_gain(gL, hL, gR, hR, g, h, lambda, gamma, 0.0);
        gain = pessimism_shrink(gain, hL, hR, h, lambda, pessimism, shrink_count, noise_unit) - penalty;
        if (!std::isfinite(gain) || !(gain > best.gain)) return;
        const ObliqueRule rule =
            oblique_rule_on_codes(bins[p.i], bins[p.j], p.du, p.dv, 0.5 * (entries[k].x + entries[k + 1].x));
        best.gain = gain;
        best.feature = feat[p.i];
        best.kind = SplitKind::oblique;
        best.oblique_feature_a = static_cast<std::uint32_t>(feat[p.i]);
        best.oblique_feature_b = static_cast<std::uint32_t>(feat[p.j]);
        best.oblique_weight_a = rule.weight_a;
        best.oblique_weight_b = rule.weight_b;
        best.oblique_threshold = rule.threshold;
        best.missing_goes_left = missing_left;
      };
      consider(gm + gl, hm + hl, (g - gm) - gl, (h - hm) - hl, true);
      consider(gl, hl, (g - gm - gl) + gm, (h - hm - hl) + hm, false);
    }
  }

  // Split-half check: the blend of the halves' gains and the training gain, or nothing.
  if (!(best.gain > 0.0) || !std::isfinite(best.gain)) return best;
  const std::uint64_t a = best.oblique_feature_a, b = best.oblique_feature_b;
  const std::uint64_t seed = (a * 0x9E3779B97F4A7C15ULL) ^ (n * 0x94D049BB133111EBULL) ^ (b * 0xBF58476D1CE4E5B9ULL);
  const auto halves = honest_split_check(binned, grad, hess, rows, g, h, best, lambda, 0.0, min_child_hess, seed);
  if (!halves) return SplitCandidate{};
  const double sum = halves->first + halves->second;
  if (!(sum > 0.0) || !std::isfinite(sum)) return SplitCandidate{};
  best.gain = 0.55 * sum + 0.45 * best.gain;
  return best;
}

}  // namespace quorvel
