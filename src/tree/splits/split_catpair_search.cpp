// Categorical-pair splits: the cells of two bucketed categorical features, a 64-bit mask of the
// cells that go left. Expresses an interaction no single categorical split can; kept cheap by
// pairing only the best few categorical features and bucketing each by its levels' credible means.
// The cells are searched as the levels of the pair crossed into one column, and a pair is offered
// only where the same search on either half of the node's rows gains on the other half.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "platform/failure.h"
#include "platform/numeric.h"
#include "platform/parallel.h"
#include "platform/random.h"
#include "tree/binning/binned_data.h"
#include "tree/histograms/grad_sums.h"
#include "tree/histograms/histogram.h"
#include "tree/splits/category_order.h"
#include "tree/splits/node_challengers.h"
#include "tree/splits/split_honest.h"
#include "tree/splits/split_gain.h"
#include "tree/splits/split_route.h"
#include "tree/splits/split_search_feature.h"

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

// A column's present categories (ascending code) in bucket order: by their credible means, every
// category weighed as the category rule weighs a thin one (credible_categories, read on the node's
// `rows`). Ordered by their raw means, the buckets were fitted to the column's noise, and the
// cells crossed from them held the noise of both columns' orderings beside their own, which no
// charge of the cells counts: pairs of two columns without effect took most pair splits of a
// "poisson" fit (71 of 223 on 40-level columns) and its held-out deviance rose 16 % over the fit
// without them. Categories whose means spread no more than noise stand at one mean, the pool's, and
// take an order drawn for the node (`seed`): the buckets group them at random, fitted to nothing,
// and other nodes group them otherwise, so the pairs of a column that acts only with another are
// seen across the trees. A fixed order (the codes') showed every node the same coarse grid of
// neighbouring codes (20 x 20 level pairs, "multiclass": held-out 0.83 -> 0.88 of the fit without
// pairs). The pool's categories are told by their offset from it, taken as their sums were built
// (h * pool), so they tie exactly whatever the labels' unit.
void sort_categories_for_buckets(std::vector<CodeStat>& stats, const FeatureSearchParams::Rows& rows,
                                 std::uint64_t feature, std::uint64_t n_codes, const LevelSpread* column,
                                 std::uint64_t seed) {
  std::vector<CategoryStat> all;
  all.reserve(stats.size());
  for (const CodeStat& s : stats) all.push_back({s.code, s.grad, s.hess});
  const std::optional<ThinRowMoments> moments = thin_row_moments(rows, feature, all, kEveryCategoryThin, n_codes);
  const std::vector<CategoryStat> credible =
      credible_categories(all, kEveryCategoryThin, moments ? &*moments : nullptr, column);
  const double pool = thin_pool_mean(all, kEveryCategoryThin);
  struct Key {
    double mean;
    std::uint64_t draw;
    std::size_t at;
  };
  std::vector<Key> keyed(stats.size());
  for (std::size_t i = 0; i < stats.size(); ++i) {
    const double h = credible[i].hess_sum;
    keyed[i] = {pool + (credible[i].grad_sum - h * pool) / std::fmax(h, 1e-300),
                splitmix64_mix(seed ^ splitmix64_mix(stats[i].code)), i};
  }
  std::sort(keyed.begin(), keyed.end(), [](const Key& a, const Key& b) {
    return a.mean != b.mean ? a.mean < b.mean : a.draw != b.draw ? a.draw < b.draw : a.at < b.at;
  });
  std::vector<CodeStat> sorted(stats.size());
  for (std::size_t i = 0; i < keyed.size(); ++i) sorted[i] = stats[keyed[i].at];
  stats = std::move(sorted);
}

// One column's sums over a set of rows: its present categories (ascending code) and its missing rows.
struct ColumnSums {
  std::vector<CodeStat> present;
  double gm = 0.0, hm = 0.0;
};

ColumnSums column_sums(std::span<const std::uint16_t> col, std::uint64_t n_codes, std::span<const double> grad,
                       std::span<const double> hess, std::span<const std::uint32_t> rows) {
  std::vector<CodeStat> stats(n_codes, CodeStat{0, 0.0, 0.0});
  for (std::uint64_t c = 0; c < n_codes; ++c) stats[c].code = c;
  ColumnSums out;
  for (const std::uint32_t row : rows) {
    const std::uint16_t c = at(col, row);
    const double gr = at(grad, row), hr = at(hess, row);
    if (c == kMissingCode) {
      out.gm += gr;
      out.hm += hr;
      continue;
    }
    CodeStat& s = at(stats, c);
    s.grad += gr;
    s.hess += hr;
  }
  for (const CodeStat& s : stats)
    if (s.hess > 0.0) out.present.push_back(s);
  return out;
}

// Bucket map of a column's categories in bucket order, spread evenly over k buckets; a category
// without rows has none.
std::vector<std::uint8_t> bucket_map(const std::vector<CodeStat>& sorted, std::uint64_t n_codes, std::uint64_t k) {
  std::vector<std::uint8_t> map(n_codes, kNoBucket);
  const std::uint64_t l_count = sorted.size();
  for (std::uint64_t l = 0; l < l_count; ++l) map[sorted[l].code] = cat_pair_bucket(l, l_count, k);
  return map;
}

// The cells of a pair over a set of rows: per cell the sums of its rows, one slot past the cells
// (the crossed column's slot of a level without rows, as a column's last), the rows missing either
// code, and all the rows' totals (a row of a category without a bucket is in the totals alone: it
// goes right).
struct CellSums {
  std::array<double, kMaxCells + 1> grad{}, hess{};
  double gm = 0.0, hm = 0.0, g = 0.0, h = 0.0;
  std::size_t n = 0;
};

// Where a row falls in a pair: its cell, kMissingCode where either code is missing, kNoCell where a
// code has no bucket.
constexpr std::uint16_t kNoCell = kMissingCode - 1;
std::uint16_t cell_of(std::uint16_t ca, std::uint16_t cb, const std::vector<std::uint8_t>& map_a,
                      const std::vector<std::uint8_t>& map_b, std::uint64_t k) {
  if (ca == kMissingCode || cb == kMissingCode) return kMissingCode;
  if (ca >= map_a.size() || cb >= map_b.size() || map_a[ca] == kNoBucket || map_b[cb] == kNoBucket) return kNoCell;
  const std::uint64_t cell = static_cast<std::uint64_t>(map_a[ca]) * k + map_b[cb];
  check(cell < kMaxCells, "categorical-pair split: a cell beyond the mask");
  return static_cast<std::uint16_t>(cell);
}

// The cell of each of `rows`, in order (cell_of): what the cells' sums and the crossed column's
// reading of its thin cells are taken from.
std::vector<std::uint16_t> cell_codes(std::span<const std::uint16_t> col_a, std::span<const std::uint16_t> col_b,
                                      const std::vector<std::uint8_t>& map_a, const std::vector<std::uint8_t>& map_b,
                                      std::uint64_t k, std::span<const std::uint32_t> rows) {
  std::vector<std::uint16_t> out;
  out.reserve(rows.size());
  for (const std::uint32_t row : rows) out.push_back(cell_of(at(col_a, row), at(col_b, row), map_a, map_b, k));
  return out;
}

// The cells' sums over `rows`, whose cells (cell_codes) are `cells`.
CellSums cell_sums(std::span<const std::uint16_t> cells, std::span<const double> grad, std::span<const double> hess,
                   std::span<const std::uint32_t> rows) {
  CellSums s;
  s.n = rows.size();
  for (std::size_t j = 0; j < rows.size(); ++j) {
    const std::uint16_t cell = at(cells, j);
    const double gr = at(grad, rows[j]), hr = at(hess, rows[j]);
    s.g += gr;
    s.h += hr;
    if (cell == kMissingCode) {
      s.gm += gr;
      s.hm += hr;
    } else if (cell != kNoCell) {
      s.grad[cell] += gr;
      s.hess[cell] += hr;
    }
  }
  return s;
}

// The cells searched as the levels of the pair crossed into one column (feature fa's search under
// `p`, whose sums are the cells' rows'): the category rule's floor, credibility, orderings and
// charge, and the split's shrinks, as for a column's own category set. A category-set candidate
// whose mask is of one word, or none.
SplitCandidate search_cells(const CellSums& s, const SplitSettings& settings, const FeatureSearchParams& p,
                            std::uint64_t fa, std::uint64_t k) {
  const std::uint64_t used = k * k;
  const FeatureBinSums bins{fa,
                            used + 1,
                            true,
                            std::span<const double>(s.grad).first(used + 1),
                            std::span<const double>(s.hess).first(used + 1),
                            s.gm,
                            s.hm};
  SplitCandidate set = find_best_split_in_bins(settings, bins, p, 0, BinSource::rows);
  if (set.kind != SplitKind::category_set || !std::isfinite(set.gain) || set.cat_left_mask.size() > 1) return {};
  return set;
}

// The sums of the rows a stored cell mask (and the missing direction) sends left.
RowSetSums routed_sums(const CellSums& s, std::uint64_t mask, bool missing_left) {
  RowSetSums out{s.g, s.h, missing_left ? s.gm : 0.0, missing_left ? s.hm : 0.0};
  for (std::uint64_t c = 0; c < kMaxCells; ++c)
    if ((mask >> c) & 1u) {
      out.left_grad += s.grad[c];
      out.left_hess += s.hess[c];
    }
  return out;
}

// Which half of a node's rows a row falls in, by a hash of its id and the seed.
bool in_second_half(std::uint32_t row, std::uint64_t seed) {
  std::uint64_t z = (static_cast<std::uint64_t>(row) * 0xD6E8FD9D50D51735ULL) ^ seed;
  z = (z ^ (z >> 33)) * 0xFF51AFD7ED558CCDULL;
  return (((z >> 33) ^ z) & 1u) != 0;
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
                                        std::span<const std::uint64_t> features, const FeatureSearchParams& node,
                                        std::uint64_t depth, double best_gain, const CatPairParams& params) {
  const std::uint64_t n = rows.size();
  if (!params.enabled || depth > params.max_node_depth || n < params.min_node_rows) return SplitCandidate{};
  const double g = node.grad_sum, h = node.hess_sum, lambda = node.lambda_reg, l1 = node.l1_reg;
  const double gamma = node.gamma, min_child_hess = node.min_child_hess;
  std::vector<std::uint64_t> categorical;
  for (const std::uint64_t f : features)
    if (f < binned.is_categorical.size() && binned.is_categorical[f]) categorical.push_back(f);
  if (categorical.size() < 2) return SplitCandidate{};

  const double pessimism = binned.split_pessimism, noise_unit = binned.label_noise_unit;
  const std::uint64_t n_feat = std::max<std::uint64_t>(binned.n_features, 1);

  const double dispersion = gradient_dispersion(grad, rows, g, h);
  // Each categorical feature's best ordinary split on its bucket order is its score (features side
  // by side, collected in list order).
  std::vector<std::optional<PairFeature>> scored(categorical.size());
  parallel_for_each_index(categorical.size(), [&](std::size_t i) {
    const std::uint64_t f = categorical[i];
    const std::uint64_t c_f = feature_bin_count(binned, f);
    if (c_f < 2) return;
    ColumnSums sums = column_sums(code_column(binned, f), c_f, grad, hess, rows);
    std::vector<CodeStat>& present = sums.present;
    const double gm = sums.gm, hm = sums.hm;
    const std::uint64_t l_count = present.size();
    if (l_count < 2) return;
    sort_categories_for_buckets(present, FeatureSearchParams::Rows{&binned, grad, hess, rows, {}}, f, c_f,
                                node.cat_rule.column(f), splitmix64_mix(node.node_seed ^ (depth << 32) ^ f));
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

  const std::uint64_t k = params.k_buckets;
  if (saturating_mul(k, k) > kMaxCells) return SplitCandidate{};
  const std::size_t n_sel = static_cast<std::size_t>(std::min<std::uint64_t>(params.top_k, picked.size()));
  std::vector<std::vector<std::uint8_t>> maps(n_sel);
  for (std::size_t i = 0; i < n_sel; ++i) maps[i] = bucket_map(picked[i].sorted, picked[i].n_codes, k);

  // The node's rows in two hash halves, each with its own dispersion.
  std::array<std::vector<std::uint32_t>, 2> half;
  const std::uint64_t half_seed = node.node_seed ^ (depth * 0x94D049BB133111EBULL) ^ 0xC3A5C85C97CB3127ULL;
  for (const std::uint32_t row : rows) half[in_second_half(row, half_seed) ? 1 : 0].push_back(row);
  std::array<double, 2> half_dispersion{};
  for (std::size_t x = 0; x < 2; ++x) {
    const GradHessSum t = sum_grad_hess(grad, hess, half[x]);
    half_dispersion[x] = gradient_dispersion(grad, half[x], t.grad, t.hess);
  }

  const SplitSettings settings = split_settings_of(binned);
  // The crossed column's search: the node's settings, its dispersion measured on its rows as a
  // node search measures it beside categorical columns, and its thin cells read on the rows by
  // their cells (the tree read no such column).
  FeatureSearchParams cells = node;
  cells.grad_dispersion = dispersion;
  cells.cat_rule.columns = {};
  const double bar = best_gain > 0.0 && std::isfinite(best_gain) ? params.gain_margin * best_gain : 0.0;
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (std::size_t ia = 0; ia < n_sel; ++ia)
    for (std::size_t ib = ia + 1; ib < n_sel; ++ib) pairs.emplace_back(ia, ib);
  // Each pair is searched and checked on its own (side by side); the pairs then compete in order.
  std::vector<SplitCandidate> offers(pairs.size());
  parallel_for_each_index(pairs.size(), [&](std::size_t q) {
    const auto [ia, ib] = pairs[q];
    const std::uint64_t fa = picked[ia].feature, fb = picked[ib].feature;
    const std::span<const std::uint16_t> col_a = code_column(binned, fa), col_b = code_column(binned, fb);
    const std::vector<std::uint16_t> all_codes = cell_codes(col_a, col_b, maps[ia], maps[ib], k, rows);
    const CellSums all = cell_sums(all_codes, grad, hess, rows);
    FeatureSearchParams crossed = cells;
    crossed.node_rows = {&binned, grad, hess, rows, all_codes};
    const SplitCandidate set = search_cells(all, settings, crossed, fa, k);
    if (set.kind != SplitKind::category_set) return;
    // A pair is offered only where its search gains on rows it did not see: on each half, the cut
    // of the cells and the child values the half's own rows give, measured on the other half's
    // loss, the two summed. The cells' charge takes what noise gives a search on average, but two
    // fitted orderings and a cut among up to 64 cells spread far about it: pairs with a column
    // without effect won on that spread, took half of a "poisson" fit's pair splits and left its
    // held-out deviance 2.5 % above the fit without pairs (1.6 % below with them refused).
    std::array<std::vector<std::uint16_t>, 2> half_codes;
    std::array<CellSums, 2> half_sums;
    for (std::size_t x = 0; x < 2; ++x) {
      half_codes[x] = cell_codes(col_a, col_b, maps[ia], maps[ib], k, half[x]);
      half_sums[x] = cell_sums(half_codes[x], grad, hess, half[x]);
    }
    double honest = 0.0;
    for (std::size_t x = 0; x < 2; ++x) {
      const CellSums& own = half_sums[x];
      FeatureSearchParams p = cells;
      p.node_rows = {&binned, grad, hess, half[x], half_codes[x]};
      p.grad_sum = own.g;
      p.hess_sum = own.h;
      p.grad_dispersion = half_dispersion[x];
      p.cat_min_hess = node.cat_rule.node_floor(own.h, own.n);
      const SplitCandidate cut = search_cells(own, settings, p, fa, k);
      if (cut.kind != SplitKind::category_set) return;
      const std::uint64_t mask = cut.cat_left_mask.empty() ? 0 : cut.cat_left_mask[0];
      const double gain = holdout_gain_of_sums(routed_sums(own, mask, cut.missing_goes_left),
                                               routed_sums(half_sums[1 - x], mask, cut.missing_goes_left), lambda, l1,
                                               min_child_hess);
      if (!std::isfinite(gain)) return;
      honest += gain;
    }
    if (!(honest > 0.0)) return;
    SplitCandidate c;
    c.feature = fa;
    c.kind = SplitKind::cat_pair;
    c.gain = set.gain;
    c.cat_pair_feature_b = static_cast<std::uint32_t>(fb);
    c.cat_pair_bucket_map_a = maps[ia];
    c.cat_pair_bucket_map_b = maps[ib];
    c.cat_pair_k_buckets = static_cast<std::uint8_t>(k);
    c.cat_pair_cell_mask = set.cat_left_mask.empty() ? 0 : set.cat_left_mask[0];
    c.missing_goes_left = set.missing_goes_left;
    c.left_grad_sum = set.left_grad_sum;
    c.left_hess_sum = set.left_hess_sum;
    apply_honest_blend(c, binned, grad, hess, rows, node);
    offers[q] = std::move(c);
  });
  SplitCandidate best;
  for (SplitCandidate& c : offers)
    if (c.kind == SplitKind::cat_pair && c.gain > bar && c.gain > best.gain) best = std::move(c);
  return best;
}

}  // namespace quorvel
