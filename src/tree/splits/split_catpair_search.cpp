// Categorical-pair splits: the cells of two bucketed categorical features, a 64-bit mask of the
// cells that go left. Expresses an interaction no single categorical split can; kept cheap by
// pairing only the best few categorical features, bucketing each by its own category order and
// ordering the cells like the categories of an ordinary categorical split.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "platform/failure.h"
#include "platform/numeric.h"
#include "platform/parallel.h"
#include "tree/binning/binned_data.h"
#include "tree/histograms/histogram.h"
#include "tree/splits/category_order.h"
#include "tree/splits/node_challengers.h"
#include "tree/splits/split_honest.h"
#include "tree/splits/split_gain.h"
#include "tree/splits/split_route.h"

namespace quorvel {
namespace {

constexpr std::uint64_t kMaxCells = 64;

struct CodeStat {
  std::uint64_t code;
  double grad, hess;
};

struct PairFeature {
  std::uint64_t feature;
  double score;
  std::vector<CodeStat> sorted;  // present categories in split order
  std::uint64_t n_codes;
};

// Column f of the codes, checked against the matrix.
std::span<const std::uint16_t> code_column(const BinnedData& b, std::uint64_t f) {
  if (f >= b.n_features || b.bin_indices.size() / std::max<std::size_t>(b.n_rows, 1) <= f)
    fail_index(f, b.n_features);
  return {b.bin_indices.data() + f * b.n_rows, b.n_rows};
}

double present_mean(double g, double h, double gm, double hm) { return h - hm > 1e-10 ? (g - gm) / (h - hm) : 0.0; }

// Stable ascending order by the smoothed value (g + s m) / (h + s).
void sort_by_smoothed(std::vector<CodeStat>& stats, double s, double m) {
  std::stable_sort(stats.begin(), stats.end(), [&](const CodeStat& a, const CodeStat& b) {
    return (a.grad + s * m) / (a.hess + s) < (b.grad + s * m) / (b.hess + s);
  });
}

// A column's categories in bucket order. On a column of many levels, as the category-set rule
// orders them: a category with less hessian than the floor says nothing of its own and sits at the
// node's mean m, among the middle buckets, instead of wherever its few rows' noise would put it,
// and the others are smoothed with many_level_smoothing(s). Columns of few levels keep the order
// smoothed with s: there a pair's cells still pool enough rows of each thin category.
void sort_categories_for_buckets(std::vector<CodeStat>& stats, double s, double m) {
  if (!many_category_levels(stats.size())) return sort_by_smoothed(stats, s, m);
  const double w = many_level_smoothing(s);
  const auto key = [&](const CodeStat& c) { return orderable_hess(c.hess) ? (c.grad + w * m) / (c.hess + w) : m; };
  std::stable_sort(stats.begin(), stats.end(), [&](const CodeStat& a, const CodeStat& b) { return key(a) < key(b); });
}

}  // namespace

OrientedCells orient_pair_cells(std::uint64_t left, std::uint64_t present, bool missing_left, double lh, double h,
                                double missing_hess) {
  std::vector<std::uint64_t> left_cells, present_cells;
  for (std::uint64_t c = 0; c < kMaxCells; ++c) {
    if ((present >> c) & 1u) present_cells.push_back(c);
    if ((left >> c) & 1u) left_cells.push_back(c);
  }
  const OrientedSet set = orient_category_set(left_cells, present_cells, missing_left, 0.0, lh, 0.0, h, missing_hess);
  return {set.mask.empty() ? 0 : set.mask[0], set.missing_left};
}

SplitCandidate find_best_cat_pair_split(const BinnedData& binned, std::span<const double> grad,
                                        std::span<const double> hess, std::span<const std::uint32_t> rows,
                                        std::span<const std::uint64_t> features, double g, double h,
                                        double lambda, double l1, double gamma, double min_child_hess,
                                        double prior, std::uint64_t depth, double best_gain,
                                        const CatPairParams& params, bool noise_charge) {
  const std::uint64_t n = rows.size();
  if (!params.enabled || depth > params.max_node_depth || n < params.min_node_rows) return SplitCandidate{};
  std::vector<std::uint64_t> categorical;
  for (const std::uint64_t f : features)
    if (f < binned.is_categorical.size() && binned.is_categorical[f]) categorical.push_back(f);
  if (categorical.size() < 2) return SplitCandidate{};

  const double pessimism = binned.split_pessimism, noise_unit = binned.label_noise_unit;
  const std::uint64_t n_feat = std::max<std::uint64_t>(binned.n_features, 1);

  // Each categorical feature's best ordinary split on its smoothed category order is its score
  // (features side by side, collected in list order).
  std::vector<std::optional<PairFeature>> scored(categorical.size());
  parallel_for_each_index(categorical.size(), [&](std::size_t i) {
    const std::uint64_t f = categorical[i];
    const std::uint64_t c_f = feature_bin_count(binned, f);
    if (c_f < 2) return;
    std::vector<CodeStat> stats(c_f, CodeStat{0, 0.0, 0.0});
    for (std::uint64_t c = 0; c < c_f; ++c) stats[c].code = c;
    double gm = 0.0, hm = 0.0;
    const std::span<const std::uint16_t> col = code_column(binned, f);
    for (const std::uint32_t row : rows) {
      const std::uint16_t c = at(col, row);
      const double gr = at(grad, row), hr = at(hess, row);
      if (c == kMissingCode) {
        gm += gr;
        hm += hr;
        continue;
      }
      CodeStat& s = at(stats, c);
      s.grad += gr;
      s.hess += hr;
    }
    std::vector<CodeStat> present;
    for (const CodeStat& s : stats)
      if (s.hess > 0.0) present.push_back(s);
    const std::uint64_t l_count = present.size();
    if (l_count < 2) return;
    sort_categories_for_buckets(present, prior, present_mean(g, h, gm, hm));
    const std::uint64_t shrink_count = saturating_mul(l_count - 1, n_feat);
    double score = -std::numeric_limits<double>::infinity();
    bool found = false;
    double gl = 0.0, hl = 0.0;
    for (std::size_t k = 0; k + 1 < present.size(); ++k) {
      gl += present[k].grad;
      hl += present[k].hess;
      const double hr = (h - hm) - hl, gr = (g - gm) - gl;
      if (!(hl >= min_child_hess && hr >= min_child_hess)) continue;
      double gain = newton_split_gain(gl, hl, gr, hr, g, h, lambda, gamma, l1);
      gain = pessimism_shrink(gain, hl, hr, h, lambda, pessimism, shrink_count, noise_unit);
      if (std::isfinite(gain) && (!found || gain > score)) {
        score = gain;
        found = true;
      }
    }
    if (found) scored[i] = PairFeature{f, score, std::move(present), c_f};
  });
  std::vector<PairFeature> picked;
  for (auto& s : scored)
    if (s) picked.push_back(std::move(*s));
  if (picked.size() < 2) return SplitCandidate{};
  std::stable_sort(picked.begin(), picked.end(),
                   [](const PairFeature& a, const PairFeature& b) { return a.score > b.score; });

  // Buckets: each selected feature's sorted categories spread evenly over K buckets; a category
  // without rows here has none.
  const std::uint64_t k = params.k_buckets;
  if (saturating_mul(k, k) > kMaxCells) return SplitCandidate{};
  const std::size_t n_sel = static_cast<std::size_t>(std::min<std::uint64_t>(params.top_k, picked.size()));
  std::vector<std::vector<std::uint8_t>> maps(n_sel);
  for (std::size_t i = 0; i < n_sel; ++i) {
    maps[i].assign(picked[i].n_codes, kNoBucket);
    const std::uint64_t l_count = picked[i].sorted.size();
    for (std::uint64_t l = 0; l < l_count; ++l) maps[i][picked[i].sorted[l].code] = cat_pair_bucket(l, l_count, k);
  }

  const double dispersion = noise_charge ? gradient_dispersion(grad, rows, g, h) : 0.0;
  const double bar = best_gain > 0.0 && std::isfinite(best_gain) ? params.gain_margin * best_gain : 0.0;
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (std::size_t ia = 0; ia < n_sel; ++ia)
    for (std::size_t ib = ia + 1; ib < n_sel; ++ib) pairs.emplace_back(ia, ib);
  // Each pair is searched and checked on its own (side by side); the pairs then compete in order.
  std::vector<SplitCandidate> offers(pairs.size());
  parallel_for_each_index(pairs.size(), [&](std::size_t q) {
    const auto [ia, ib] = pairs[q];
    const std::uint64_t fa = picked[ia].feature, fb = picked[ib].feature;
    const std::vector<std::uint8_t>&map_a = maps[ia], &map_b = maps[ib];
    const std::span<const std::uint16_t> col_a = code_column(binned, fa), col_b = code_column(binned, fb);
    std::array<double, kMaxCells> cell_grad{}, cell_hess{};
    double gm = 0.0, hm = 0.0;
    for (const std::uint32_t row : rows) {
      const std::uint16_t ca = at(col_a, row), cb = at(col_b, row);
      const double gr = at(grad, row), hr = at(hess, row);
      if (ca == kMissingCode || cb == kMissingCode) {
        gm += gr;
        hm += hr;
        continue;
      }
      // A row of a category without hessian here goes right; it adds nothing to the left side.
      if (at(map_a, ca) == kNoBucket || at(map_b, cb) == kNoBucket) continue;
      const std::uint64_t cell = static_cast<std::uint64_t>(at(map_a, ca)) * k + at(map_b, cb);
      check(cell < kMaxCells, "categorical-pair split: a cell beyond the mask");
      cell_grad[cell] += gr;
      cell_hess[cell] += hr;
    }
    std::vector<CodeStat> cells;
    for (std::uint64_t c = 0; c < kMaxCells; ++c)
      if (cell_hess[c] > 0.0) cells.push_back({c, cell_grad[c], cell_hess[c]});
    if (cells.size() < 2) return;
    sort_by_smoothed(cells, prior, present_mean(g, h, gm, hm));
    const std::uint64_t shrink_count = saturating_mul(cells.size() - 1, n_feat);
    double pair_gain = -std::numeric_limits<double>::infinity();
    std::size_t pair_k = 0;
    bool pair_missing_left = true;
    double pair_left_hess = 0.0;
    double gl = 0.0, hl = 0.0;
    for (std::size_t c = 0; c + 1 < cells.size(); ++c) {
      gl += cells[c].grad;
      hl += cells[c].hess;
      const auto consider = [&](double gL, double hL, double gR, double hR, bool missing_left) {
        if (!(hL >= min_child_hess && hR >= min_child_hess)) return;
        double gain = newton_split_gain(gL, hL, gR, hR, g, h, lambda, gamma, l1);
        gain = pessimism_shrink(gain, hL, hR, h, lambda, pessimism, shrink_count, noise_unit);
        if (!std::isfinite(gain) || !(gain > pair_gain)) return;
        pair_gain = gain;
        pair_k = c;
        pair_missing_left = missing_left;
        pair_left_hess = hL;
      };
      consider(gm + gl, hm + hl, (g - gm) - gl, (h - hm) - hl, true);
      consider(gl, hl, (g - gm - gl) + gm, (h - hm - hl) + hm, false);
    }
    if (!std::isfinite(pair_gain)) return;
    SplitCandidate c;
    c.gain = pair_gain;
    c.feature = fa;
    c.kind = SplitKind::cat_pair;
    c.cat_pair_feature_b = static_cast<std::uint32_t>(fb);
    c.cat_pair_bucket_map_a = map_a;
    c.cat_pair_bucket_map_b = map_b;
    c.cat_pair_k_buckets = static_cast<std::uint8_t>(k);
    std::uint64_t left_cells = 0, present_cells = 0;
    for (std::size_t s = 0; s < cells.size(); ++s) {
      present_cells |= std::uint64_t{1} << cells[s].code;
      if (s <= pair_k) left_cells |= std::uint64_t{1} << cells[s].code;
    }
    c.cat_pair_cell_mask = left_cells;
    c.missing_goes_left = pair_missing_left;
    const std::uint64_t seed =
        (fa * 0x9E3779B97F4A7C15ULL) ^ (depth * 0x94D049BB133111EBULL) ^ (fb * 0xBF58476D1CE4E5B9ULL);
    const auto halves = honest_split_check(binned, grad, hess, rows, g, h, c, lambda, l1, min_child_hess, seed);
    if (!halves) return;
    const double sum = halves->first + halves->second;
    if (!(sum > 0.0) || !std::isfinite(sum)) return;
    c.gain = 0.55 * sum + 0.45 * pair_gain;
    // The cells are ordered by their ratios and cut as categories are, so the cut holds a set's
    // noise gain; the halves follow that same cut, so the blend holds it too.
    if (noise_charge) {
      c.gain -= category_set_noise_gain(cells.size(), dispersion);
      if (!(c.gain > 0.0)) return;
    }
    const OrientedCells stored = orient_pair_cells(left_cells, present_cells, pair_missing_left, pair_left_hess, h, hm);
    c.cat_pair_cell_mask = stored.mask;
    c.missing_goes_left = stored.missing_left;
    offers[q] = std::move(c);
  });
  SplitCandidate best;
  for (SplitCandidate& c : offers)
    if (c.kind == SplitKind::cat_pair && c.gain > bar && c.gain > best.gain) best = std::move(c);
  return best;
}

}  // namespace quorvel
