/*
 * Searches for a lookup table that gives the rows of a leaf separate values by category code, by a
 * pair or triple of codes, or by a coarse range of a numeric bin. Candidates follow one path: rows
 * are summed into cells, the cells get a gain, the gain is shrunk for the cells' freedom, and a
 * winner becomes a CatLookup whose values are pulled towards the parent's. The stages of
 * search_leaf_lookup share one running best, so their order decides what a later stage has to
 * beat. The two screening functions stand apart from it: they return the best one-feature cells
 * and leave building the table to their caller.
 */
#include "tree/growers/leaf_lookup_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "platform/failure.h"
#include "platform/numeric.h"
#include "tree/binning/binned_data.h"
#include "tree/splits/category_order.h"

namespace quorvel {
namespace {

// A feature beyond the mask's end counts as unflagged, so an empty mask flags nothing.
bool flagged(const std::vector<bool>& mask, std::uint64_t f) { return f < mask.size() && mask[f]; }

bool is_lookup_feature(const BinnedData& b, std::uint64_t f) { return flagged(b.cll_is_categorical, f); }

bool is_numeric_feature(const BinnedData& b, std::uint64_t f) {
  return !flagged(b.is_categorical, f) && !flagged(b.cll_is_categorical, f);
}

// Cells of a one-feature table on lookup feature f: its code count, capped at what a u16 code can
// address (a larger count would only allocate cells no row can reach).
std::uint64_t lookup_cells_of(const BinnedData& b, std::uint64_t f) {
  return std::min<std::uint64_t>(at(b.cll_n_bins, f), kMaxLookupCells);
}

std::uint16_t lookup_code(const BinnedData& b, std::uint64_t f, std::uint32_t r) {
  // Codes lie feature by feature, n_rows apart. The saturating arithmetic keeps an overflowing
  // index from wrapping round to a valid one, so it ends in fail_index.
  const std::uint64_t i = saturating_add(saturating_mul(f, b.n_rows), r);
  if (i >= b.cll_hash_bins.size()) fail_index(i, b.cll_hash_bins.size());
  return b.cll_hash_bins[i];
}

std::uint16_t bin_code(const BinnedData& b, std::uint64_t f, std::uint32_t r) {
  const std::uint64_t i = saturating_add(saturating_mul(f, b.n_rows), r);
  if (i >= b.bin_indices.size()) fail_index(i, b.bin_indices.size());
  return b.bin_indices[i];
}

// Fills the table's sums: `cell_of(r)` gives a row's cell, or a value >= n_cells for none.
template <class CellOf>
void fill_cells(const LeafRowsInput& in, std::uint64_t n_cells, CellOf cell_of, LookupCells& out) {
  out.n_cells = n_cells;
  out.grad_sums.assign(n_cells, 0.0);
  out.hess_sums.assign(n_cells, 0.0);
  for (const std::uint32_t r : in.rows) {
    const std::uint64_t c = cell_of(r);
    // Rows without a cell drop out of the table but stay in the node totals that score_cells
    // subtracts, so the cells may sum to less than the node.
    if (c >= n_cells) continue;
    out.grad_sums[c] += at(in.grad, r);
    out.hess_sums[c] += at(in.hess, r);
  }
}

// gain = 0.5 (sum over used cells of G_c^2 / (H_c + lambda) - G^2 / (H + lambda)) - p gamma sqrt(k).
void score_cells(LookupCells& c, double G, double H, double lambda, double gamma, double mcw, double penalty) {
  // With cells (G, H) of (-4, 4) and (4, 4), node sums 0 and 8, lambda 0, gamma 0.1 and penalty 1,
  // the sum is 4 + 4 and the gain 0.5 * 8 - 0.1 * sqrt(2), about 3.86. Cells under
  // min_child_weight add no term and do not count in k.
  double sum = 0.0;
  std::uint64_t k = 0;
  for (std::size_t i = 0; i < c.grad_sums.size(); ++i) {
    const double hc = c.hess_sums[i];
    // A cell no row of positive hessian reaches has nothing to score (at lambda 0 its term is 0/0).
    if (!(hc >= mcw) || !(hc > 0.0)) continue;
    sum += c.grad_sums[i] * c.grad_sums[i] / (hc + lambda);
    ++k;
  }
  c.n_used_cells = k;
  c.gain = 0.5 * (sum - G * G / (H + lambda)) - penalty * gamma * std::sqrt(static_cast<double>(k));
}

void one_feature_cells(const LeafRowsInput& in, std::uint64_t f, LookupCells& out) {
  const std::uint64_t n = lookup_cells_of(in.binned, f);
  fill_cells(in, n, [&](std::uint32_t r) -> std::uint64_t {
    const std::uint16_t c = lookup_code(in.binned, f, r);
    return c == kMissingCode ? n : c;
  }, out);
  // Callers reuse one buffer from feature to feature, so the identity and stride fields are reset
  // each time along with the sums.
  out.feature = f;
  out.feature2 = kNoFeature;
  out.feature3 = kNoFeature;
  out.pair_stride = 0;
  out.triple_stride = 0;
  score_cells(out, in.grad_sum, in.hess_sum, in.lambda_reg, in.gamma, in.min_child_weight, 1.0);
}

// A candidate gain replaces the current best when strictly greater (or > 0 with none); NaN never does.
bool beats(double gain, const std::optional<double>& current) {
  return current ? gain > *current : gain > 0.0;
}

// The gain is raw when lookup_pairs fills it and already shrunk when tuple_search does; the two
// are not comparable.
struct Ranked {
  double gain;
  std::uint64_t feature;
};

// Descending by gain, ties in ascending feature order (the input order); NaN last.
void rank_descending(std::vector<Ranked>& v) {
  // NaN compared directly would break the strict weak ordering that stable_sort requires, hence
  // the mapping to minus infinity.
  const auto key = [](double g) { return std::isnan(g) ? -std::numeric_limits<double>::infinity() : g; };
  std::stable_sort(v.begin(), v.end(), [&](const Ranked& a, const Ranked& b) { return key(a.gain) > key(b.gain); });
}

// The best table so far across the stages. An empty gain makes beats ask for a gain above zero
// instead of one above the holder's.
struct Best {
  std::optional<LookupFit> fit;
  std::optional<double> gain() const { return fit ? std::optional<double>(fit->gain) : std::nullopt; }
};

double smoothing_of(const LeafRowsInput& in, const LookupCells& cells) {
  return adaptive_lookup_smoothing(cells.grad_sums, cells.hess_sums, in.grad_sum, in.hess_sum, in.lambda_reg,
                                   in.min_child_weight, in.cat_lookup_smooth, in.adaptive_cat_lookup_smooth);
}

double shrink(const LeafRowsInput& in, double gain, const LookupCells& cells, double s, double factor) {
  return shrink_table_gain(gain, cells.hess_sums, s, factor, in.rows.size(), in.lambda_reg, in.min_child_weight);
}

// A categorical table with adaptive smoothing and the factor-4 shrink; it becomes the current best
// when its shrunk gain beats it (or is > 0 with none).
void offer_categorical(const LeafRowsInput& in, const LookupCells& cells, Best& best) {
  const double s = smoothing_of(in, cells);
  const double g = shrink(in, cells.gain, cells, s, 4.0);
  // The values are built after the comparison, so a losing table costs no lookup.
  if (beats(g, best.gain())) best.fit = LookupFit{build_cat_lookup(cells, in.value, s, in.lambda_reg, in.min_child_weight), g};
}

// Scores the one table the spec names, with no search over features. It leaves the running best
// alone when a named feature is out of range, is no lookup feature or is the skipped one.
void spec_table(const LeafRowsInput& in, const CatTupleSpec& spec, Best& best) {
  const BinnedData& b = in.binned;
  const auto usable = [&](std::uint64_t f) { return f < b.n_features && is_lookup_feature(b, f) && f != in.skip_feature; };
  if (!usable(spec.feature)) return;
  const bool two = spec.feature2 != kNoFeature;
  if (two && !usable(spec.feature2)) return;
  // A cell count of 0 becomes 1, which keeps the modulo below defined; such a table then fails the
  // test for two used cells.
  const std::uint64_t n = std::max<std::uint64_t>(spec.n_cells, 1);
  LookupCells cells;
  fill_cells(in, n, [&](std::uint32_t r) -> std::uint64_t {
    const std::uint16_t c1 = lookup_code(b, spec.feature, r);
    if (c1 == kMissingCode) return n;
    if (!two) return c1;
    const std::uint16_t c2 = lookup_code(b, spec.feature2, r);
    if (c2 == kMissingCode) return n;
    // A code at or above its table size (as a loaded file may hold) counts in no cell, as a
    // one-feature code beyond the table does: the second code below the stride, the cell below n.
    if (spec.pair_stride != 0) return c2 < spec.pair_stride ? saturating_add(saturating_mul(c1, spec.pair_stride), c2) : n;
    // Without a stride the pair is hashed: codes 3 and 10 give 781, which in 100 cells is cell 81.
    // The largest product of two u16 codes still fits in 32 bits, so nothing wraps.
    const std::uint64_t cell = 257u * c1 + c2;
    return cell >= n ? cell % n : cell;
  }, cells);
  cells.feature = spec.feature;
  cells.feature2 = two ? spec.feature2 : kNoFeature;
  cells.pair_stride = two ? spec.pair_stride : 0;
  // A pair pays one and a half times the gamma penalty of a single feature for the same number of
  // used cells.
  score_cells(cells, in.grad_sum, in.hess_sum, in.lambda_reg, in.gamma, in.min_child_weight, two ? 1.5 : 1.0);
  if (cells.n_used_cells < 2) return;
  offer_categorical(in, cells, best);
}

// Tries hashed pairs among the features with the best raw one-feature gains. The best pair by raw
// gain is the one offered, so shrinking is applied once, at the end, with adaptive smoothing.
void lookup_pairs(const LeafRowsInput& in, Best& best) {
  const BinnedData& b = in.binned;
  std::vector<Ranked> kept;
  LookupCells cells;
  for (std::uint64_t f = 0; f < b.n_features; ++f) {
    if (!is_lookup_feature(b, f) || f == in.skip_feature || at(b.cll_n_bins, f) == 0) continue;
    one_feature_cells(in, f, cells);
    if (cells.n_used_cells >= 2) kept.push_back({cells.gain, f});
  }
  if (kept.size() < 2) return;
  rank_descending(kept);
  // Six features bound the work at 15 pairs, each a full pass over the leaf's rows.
  kept.resize(std::min<std::size_t>(kept.size(), 6));
  constexpr std::uint64_t kCells = 64;
  std::optional<LookupCells> top;
  for (std::size_t i = 0; i < kept.size(); ++i)
    for (std::size_t j = i + 1; j < kept.size(); ++j) {
      const std::uint64_t fi = kept[i].feature, fj = kept[j].feature;
      fill_cells(in, kCells, [&](std::uint32_t r) -> std::uint64_t {
        const std::uint16_t ci = lookup_code(b, fi, r), cj = lookup_code(b, fj, r);
        if (ci == kMissingCode || cj == kMissingCode) return kCells;
        // Since 257 is 4 * 64 + 1, this is the cell that the 257 * c1 + c2 hash of spec_table
        // gives for 64 cells. Changing kCells to a number that does not divide 256 would break
        // that agreement. Codes 40 and 30 fall in cell 6, as do 30 and 40.
        return (static_cast<std::uint64_t>(ci) + cj) % kCells;
      }, cells);
      score_cells(cells, in.grad_sum, in.hess_sum, in.lambda_reg, in.gamma, in.min_child_weight, 1.5);
      if (cells.n_used_cells < 2) continue;
      if (top ? cells.gain > top->gain : cells.gain > 0.0) {
        cells.feature = fi;
        cells.feature2 = static_cast<std::uint32_t>(fj);
        cells.feature3 = kNoFeature;
        cells.pair_stride = 0;
        cells.triple_stride = 0;
        top = cells;
      }
    }
  if (top) offer_categorical(in, *top, best);
}

// Ranks features by shrunk gain, then lets pairs and triples compete for one top table, also by
// shrunk gain. The user's smoothing is used throughout, for scoring and for the final values,
// unlike the adaptive weight of offer_categorical.
void tuple_search(const LeafRowsInput& in, const CatTupleParams& tp, Best& best) {
  const BinnedData& b = in.binned;
  const std::uint64_t n = in.rows.size();
  const double s_c = in.cat_lookup_smooth;
  std::vector<Ranked> kept;
  LookupCells cells;
  for (std::uint64_t f = 0; f < b.n_features; ++f) {
    if (!is_lookup_feature(b, f) || f == in.skip_feature || at(b.cll_n_bins, f) < 2) continue;
    one_feature_cells(in, f, cells);
    if (cells.n_used_cells < 2) continue;
    const double g = shrink(in, cells.gain, cells, s_c, 4.0);
    if (g > 0.0 && std::isfinite(g)) kept.push_back({g, f});
  }
  if (kept.size() < 2) return;
  rank_descending(kept);
  const std::size_t t0 = std::min<std::size_t>(std::max<std::uint64_t>(tp.top_features, 2), kept.size());
  // Twelve features bound the passes over the rows at 66 pairs and 220 triples.
  const std::size_t t = std::min<std::size_t>(t0, 12);
  const std::uint64_t budget = std::clamp<std::uint64_t>(tp.hash_bins, 8, 512);
  const auto codes = [&](std::uint64_t f) { return std::max<std::uint64_t>(at(b.cll_n_bins, f), 1); };
  std::optional<LookupCells> top;
  const auto consider = [&](LookupCells& c) {
    const double g = shrink(in, c.gain, c, s_c, 4.0);
    if (!std::isfinite(g)) return;
    // The raw gain is overwritten with the shrunk one before the copy, so top->gain is always on
    // the scale it is compared on.
    if (top ? g > top->gain : g > 0.0) {
      c.gain = g;
      top = c;
    }
  };
  for (std::size_t i = 0; i < t; ++i)
    for (std::size_t j = i + 1; j < t; ++j) {
      const std::uint64_t fa = kept[i].feature, fb = kept[j].feature;
      const std::uint64_t na = codes(fa), nb = codes(fb);
      // Saturation matters here: a wrapped product could look small enough for a dense table,
      // while a saturated one exceeds the budget and goes to the hash.
      const std::uint64_t dense = saturating_mul(na, nb);
      const bool is_dense = dense <= budget;
      const std::uint64_t n_cells = is_dense ? dense : budget;
      fill_cells(in, n_cells, [&](std::uint32_t r) -> std::uint64_t {
        const std::uint16_t ca = lookup_code(b, fa, r), cb = lookup_code(b, fb, r);
        if (ca == kMissingCode || cb == kMissingCode) return n_cells;
        // Dense cells are numbered with the second code running fastest: with nb = 5, codes 2 and
        // 3 give cell 13. A code at or past its feature's count is dropped, since it would
        // otherwise land in another pair's cell.
        if (is_dense) return ca < na && cb < nb ? nb * ca + cb : n_cells;
        return (257u * static_cast<std::uint64_t>(ca) + cb) % budget;
      }, cells);
      cells.feature = fa;
      cells.feature2 = static_cast<std::uint32_t>(fb);
      cells.feature3 = kNoFeature;
      // A nonzero stride marks the dense layout and 0 the hashed one, so it must match the branch
      // that filled the cells.
      cells.pair_stride = is_dense ? nb : 0;
      cells.triple_stride = 0;
      score_cells(cells, in.grad_sum, in.hess_sum, in.lambda_reg, in.gamma, in.min_child_weight, 1.5);
      if (cells.n_used_cells >= 2) consider(cells);
    }
  // Triples need at least 48 rows, or min_leaf if that is larger, and three ranked features. A
  // max_order of 2 turns them off; larger values still stop at three features.
  if (n >= std::max<std::uint64_t>(tp.min_leaf, 48) && tp.max_order != 2 && t0 > 2)
    for (std::size_t i = 0; i < t; ++i)
      for (std::size_t j = i + 1; j < t; ++j)
        for (std::size_t k = j + 1; k < t; ++k) {
          const std::uint64_t fa = kept[i].feature, fb = kept[j].feature, fc = kept[k].feature;
          const std::uint64_t na = codes(fa), nb = codes(fb), nc = codes(fc);
          const std::uint64_t dense = saturating_mul(saturating_mul(na, nb), nc);
          const bool is_dense = dense <= budget;
          const std::uint64_t n_cells = is_dense ? dense : budget;
          fill_cells(in, n_cells, [&](std::uint32_t r) -> std::uint64_t {
            const std::uint16_t ca = lookup_code(b, fa, r), cb = lookup_code(b, fb, r), cc = lookup_code(b, fc, r);
            if (ca == kMissingCode || cb == kMissingCode || cc == kMissingCode) return n_cells;
            // The dense index nests the pair's index inside the third code: with nb = 5 and nc =
            // 4, codes 2, 3 and 1 give (2 * 5 + 3) * 4 + 1 = 53.
            if (is_dense) return ca < na && cb < nb && cc < nc ? (ca * nb + cb) * nc + cc : n_cells;
            // Codes 1, 2 and 3 hash to 257 + 34 + 3 = 294, which is cell 38 under a budget of 128.
            return (257u * static_cast<std::uint64_t>(ca) + 17u * static_cast<std::uint64_t>(cb) + cc) % budget;
          }, cells);
          cells.feature = fa;
          cells.feature2 = static_cast<std::uint32_t>(fb);
          cells.feature3 = static_cast<std::uint32_t>(fc);
          cells.pair_stride = is_dense ? nb : 0;
          cells.triple_stride = is_dense ? nc : 0;
          score_cells(cells, in.grad_sum, in.hess_sum, in.lambda_reg, in.gamma, in.min_child_weight, 2.0);
          if (cells.n_used_cells >= 3) consider(cells);
        }
  if (!top) return;
  // A tuple has to beat an earlier table by the margin: over a gain of 10 with margin 0.05 the bar
  // is 10.5. A negative margin counts as 0, and with no earlier table any positive gain passes.
  const double bar = best.fit ? (1.0 + std::max(tp.gain_margin, 0.0)) * best.fit->gain : 0.0;
  // Copied out first, because the cells are moved from in the call that also takes the gain.
  const double g = top->gain;
  if (g > bar) best.fit = lookup_fit_from_cells(in.value, s_c, in.lambda_reg, in.min_child_weight, std::move(*top), g);
}

// Gives each numeric feature a table of two to four equal-width ranges of its bin codes. The best
// raw gain wins among the features, and its shrunk gain then has to beat whatever the categorical
// stages left.
void coarse_numeric_tables(const LeafRowsInput& in, Best& best) {
  const BinnedData& b = in.binned;
  // About eight rows per range: 20 rows give 2 ranges, 24 give 3, and 32 or more give 4.
  const std::uint64_t k_cells = std::clamp<std::uint64_t>(in.rows.size() / 8, 2, 4);
  std::optional<LookupCells> top;
  LookupCells cells;
  for (std::uint64_t f = 0; f < b.n_features; ++f) {
    if (!is_numeric_feature(b, f) || f == in.skip_feature) continue;
    fill_cells(in, k_cells, [&](std::uint32_t r) -> std::uint64_t {
      const std::uint16_t c = bin_code(b, f, r);
      if (c == kMissingCode) return k_cells;
      // Codes 0 to 255 are spread evenly: with 4 ranges, code 200 gives 800 >> 8 = 3. Codes of 256
      // and above would run past the end and are held in the last range.
      return std::min<std::uint64_t>((static_cast<std::uint64_t>(c) * k_cells) >> 8, k_cells - 1);
    }, cells);
    score_cells(cells, in.grad_sum, in.hess_sum, in.lambda_reg, in.gamma, in.min_child_weight, 1.25);
    if (cells.n_used_cells < 2) continue;
    if (top ? cells.gain > top->gain : cells.gain > 0.0) {
      cells.feature = f;
      top = cells;
    }
  }
  if (!top) return;
  const double s_c = in.cat_lookup_smooth;
  // Factor 8 shrinks these tables harder than the 4 used for categorical ones.
  const double g = shrink(in, top->gain, *top, s_c, 8.0);
  if (!beats(g, best.gain())) return;
  const double v = in.value;
  CatLookup lookup;
  lookup.feature = static_cast<std::uint32_t>(top->feature);
  lookup.bin_values.assign(k_cells, v);
  for (std::uint64_t c = 0; c < k_cells; ++c) {
    const double gc = top->grad_sums[c], hc = top->hess_sums[c];
    // The range's Newton value and the parent's are averaged with weights hc and s_c. For v = 0.1,
    // s_c = 10, gc = -20, hc = 10 and lambda 0 that is (1 + 20) / 20 = 1.05. Ranges too light for
    // this keep v from the assign above.
    if (hc >= in.min_child_weight && hc > 0.0) lookup.bin_values[c] = (v * s_c - (gc / (in.lambda_reg + hc)) * hc) / (s_c + hc);
  }
  lookup.default_value = v;
  lookup.is_numeric = true;
  lookup.n_coarse_bins = k_cells;
  best.fit = LookupFit{std::move(lookup), g};
}

}  // namespace

// Returns the one-feature table of highest unshrunk gain, or nothing when no table has two used
// cells and a positive gain. Equal gains keep the lower feature index.
std::optional<LookupCells> screen_cat_lookup_features(const BinnedData& binned, std::span<const double> grad,
                                                      std::span<const double> hess,
                                                      std::span<const std::uint32_t> rows, double grad_sum,
                                                      double hess_sum, double lambda_reg, double gamma,
                                                      double min_child_weight,
                                                      std::optional<std::uint64_t> skip_feature) {
  const LeafRowsInput in{.binned = binned, .grad = grad, .hess = hess, .rows = rows, .grad_sum = grad_sum,
                         .hess_sum = hess_sum, .lambda_reg = lambda_reg, .gamma = gamma,
                         .min_child_weight = min_child_weight};
  std::optional<LookupCells> kept;
  LookupCells cells;
  for (std::uint64_t f = 0; f < binned.n_features; ++f) {
    // An empty skip_feature compares unequal to every index, so then no feature is skipped.
    if (!is_lookup_feature(binned, f) || f == skip_feature || at(binned.cll_n_bins, f) == 0) continue;
    one_feature_cells(in, f, cells);
    if (cells.n_used_cells < 2) continue;
    if (kept ? cells.gain > kept->gain : cells.gain > 0.0) kept = cells;
  }
  return kept;
}

// Estimates the row noise (dispersion) and how strongly cells should be pulled to their mean
// (strength). Two cells with h = 10 and g of -10 and 10 give q = 20; with pearson_sum 38 and 20
// rows the dispersion is 18 / 18 = 1. The spread weight is 20 - 200 / 20 = 10, so tau2 = (20 - 0 -
// 1) / 10 = 1.9 and the strength is about 0.53.
CellSpread read_cell_spread(std::span<const double> grad_sums, std::span<const double> hess_sums, double pearson_sum,
                            double n_rows) {
  CellSpread out;
  double g = 0.0, h = 0.0, q = 0.0, h2 = 0.0;
  double k = 0.0;
  for (std::size_t c = 0; c < std::min(grad_sums.size(), hess_sums.size()); ++c) {
    const double hc = hess_sums[c];
    if (!(hc > 0.0) || !std::isfinite(hc)) continue;
    g += grad_sums[c];
    h += hc;
    q += grad_sums[c] * grad_sums[c] / hc;
    h2 += hc * hc;
    k += 1.0;
  }
  // The noise is read from the rows' scatter within their cells: cells of one row each show none.
  if (k < 2.0 || !(h > 0.0) || !(n_rows - k >= 1.0)) return out;
  // pearson_sum holds the rows' total scatter and q the part the cells explain; the rest is
  // divided by its n_rows - k degrees of freedom.
  out.dispersion = std::max(pearson_sum - q, 0.0) / (n_rows - k);
  // The cells' weighted scatter about their mean is (k - 1) dispersions under noise alone, plus
  // tau2 (h - sum h_c^2 / h) from a spread tau2 of their true values.
  const double spread_weight = h - h2 / h;
  const double tau2 = (q - g * g / h - (k - 1.0) * out.dispersion) / spread_weight;
  // A zero weight makes the division above infinite or NaN, and this test catches both. The
  // dispersion is then still returned, with strength left at its default.
  if (!(spread_weight > 0.0) || !(tau2 > 0.0) || !std::isfinite(tau2)) return out;
  out.strength = out.dispersion / tau2;
  return out;
}

// Gain of the table after its cells are pulled to the common centre, less what noise alone would
// be expected to earn. Two cells with h = 10 and g of -10 and 10, lambda 0, smoothing 10 and
// dispersion 1 have b = 0.5 and d of 1 and -1, so fitted is 2 * 3.75 = 7.5, df is 0.5 and the
// result is 7.
double shrunk_cells_gain(std::span<const double> grad_sums, std::span<const double> hess_sums, double lambda_reg,
                         double min_child_weight, double smoothing, double dispersion) {
  // Written as a negated less-than so that NaN is turned away together with infinity: a full pull
  // leaves every cell at the centre, with no gain.
  if (!(smoothing < std::numeric_limits<double>::infinity())) return 0.0;
  const std::size_t n = std::min(grad_sums.size(), hess_sums.size());
  double g = 0.0, h = 0.0;
  // The centre takes in cells below min_child_weight too, although the second loop does not score
  // them.
  for (std::size_t c = 0; c < n; ++c)
    if (hess_sums[c] > 0.0 && std::isfinite(hess_sums[c])) {
      g += grad_sums[c];
      h += hess_sums[c];
    }
  if (!(h > 0.0)) return 0.0;
  const double centre = -g / h;
  const double l0 = std::max(lambda_reg, 0.0), s = std::max(smoothing, 0.0);
  double fitted = 0.0, df = 0.0;
  for (std::size_t c = 0; c < n; ++c) {
    const double hc = hess_sums[c];
    if (!(hc > 0.0) || !(hc >= min_child_weight) || !std::isfinite(hc)) continue;
    // The cell moves b of the way from the centre to its own Newton value.
    const double b = hc / (hc + l0 + s);
    const double d = -grad_sums[c] / hc - centre;
    // Moving only b of the way keeps b * (2 - b) of the full gain: half the way still earns three
    // quarters of it.
    fitted += 0.5 * hc * d * d * b * (2.0 - b);
    df += b * (1.0 - hc / h);
  }
  return fitted - std::max(dispersion, 0.0) * df;
}

// One-feature screening on shrunk gain, for callers that want thin categories held back. The sums
// are filled here rather than by fill_cells because the rows' own g * g / h has to be gathered in
// the same pass.
std::optional<LookupCells> screen_shrunk_lookup(const BinnedData& binned, std::span<const double> grad,
                                                std::span<const double> hess, std::span<const std::uint32_t> rows,
                                                double lambda_reg, double gamma, double min_child_weight,
                                                double user_smoothing, std::optional<std::uint64_t> skip_feature) {
  std::optional<LookupCells> kept;
  LookupCells cells;
  for (std::uint64_t f = 0; f < binned.n_features; ++f) {
    if (!is_lookup_feature(binned, f) || f == skip_feature || at(binned.cll_n_bins, f) == 0) continue;
    const std::uint64_t n = lookup_cells_of(binned, f);
    cells.grad_sums.assign(n, 0.0);
    cells.hess_sums.assign(n, 0.0);
    double pearson = 0.0, counted = 0.0;
    for (const std::uint32_t r : rows) {
      const std::uint16_t c = lookup_code(binned, f, r);
      if (c == kMissingCode || c >= n) continue;
      const double g = at(grad, r), h = at(hess, r);
      cells.grad_sums[c] += g;
      cells.hess_sums[c] += h;
      // Rows without positive hessian enter the cell sums but not the scatter, where they would
      // divide by zero, nor the row count that goes with it.
      if (h > 0.0) {
        pearson += g * g / h;
        counted += 1.0;
      }
    }
    std::uint64_t used = 0;
    for (const double hc : cells.hess_sums) used += hc >= min_child_weight && hc > 0.0;
    if (used < 2) continue;
    // A table of few categories keeps the user's weight and is scored on the node's rows, as set
    // splits order few levels as they are. One of many, most of them thin, pulls each cell by the
    // strength its cells show and is charged the noise gain of its cells: scored on the node's
    // rows alone, its thin cells won over every split and a root lookup ended most trees.
    double s = std::max(user_smoothing, 0.0), dispersion = 0.0;
    if (many_category_levels(used)) {
      const CellSpread spread = read_cell_spread(cells.grad_sums, cells.hess_sums, pearson, counted);
      // The estimate can raise the user's weight but never lower it.
      s = std::max(s, spread.strength);
      dispersion = spread.dispersion;
    }
    const double gain = shrunk_cells_gain(cells.grad_sums, cells.hess_sums, lambda_reg, min_child_weight, s,
                                          dispersion) -
                        gamma * std::sqrt(static_cast<double>(used));
    // The negated comparison also drops a NaN gain. On a tie the earlier feature stays.
    if (!(gain > 0.0) || (kept && !(gain > kept->gain))) continue;
    cells.gain = gain;
    // Kept with the cells because this weight is part of the gain: values built with another one
    // would not match the score.
    cells.smoothing = s;
    cells.n_cells = n;
    cells.n_used_cells = used;
    cells.feature = f;
    cells.feature2 = kNoFeature;
    cells.feature3 = kNoFeature;
    cells.pair_stride = 0;
    cells.triple_stride = 0;
    kept = cells;
  }
  return kept;
}

// Turns cell sums into leaf values. Each starts at the parent's value, so cells that fail the
// tests below fall back to it.
CatLookup build_cat_lookup(const LookupCells& cells, double parent_value, double smoothing, double lambda_reg,
                           double min_child_weight) {
  CatLookup out;
  const double s = smoothing, v = parent_value;
  out.bin_values.assign(cells.n_cells, v);
  for (std::size_t c = 0; c < cells.n_cells; ++c) {
    const double gc = at(cells.grad_sums, c), hc = at(cells.hess_sums, c);
    // A cell no row of positive hessian reaches (at min_child_weight 0), and every cell under an
    // infinite weight, keeps the parent's value.
    if (!(hc >= min_child_weight) || !(hc > 0.0) || std::isinf(s)) continue;
    // Weighted mean of the parent's value and the cell's Newton value, with weights s and hc: s =
    // 5, v = 0, gc = -10, hc = 5 and lambda 0 give a Newton value of 2 and a result of 1. At s = 0
    // the Newton value stands alone.
    out.bin_values[c] = s > 0.0 ? (v * s - (gc / (lambda_reg + hc)) * hc) / (s + hc) : -gc / (hc + lambda_reg);
  }
  out.feature = static_cast<std::uint32_t>(cells.feature);
  out.feature2 = cells.feature2;
  out.feature3 = cells.feature3;
  out.pair_stride = cells.pair_stride;
  out.triple_stride = cells.triple_stride;
  out.default_value = v;
  out.is_numeric = false;
  out.n_coarse_bins = 0;
  return out;
}

LookupFit lookup_fit_from_cells(double parent_value, double smoothing, double lambda_reg, double min_child_weight,
                                LookupCells cells, double gain) {
  return LookupFit{build_cat_lookup(cells, parent_value, smoothing, lambda_reg, min_child_weight), gain};
}

// Sets the smoothing to the inverse of the estimated variance between the cells' true values, held
// within bounds scaled from the user's weight r. For r = 10 the bounds are 2.5 and 2500, so a
// variance of 0.05 gives 20. It returns r itself when adapting is off or fewer than two cells
// carry weight.
double adaptive_lookup_smoothing(std::span<const double> grad_sums, std::span<const double> hess_sums,
                                 double grad_sum, double hess_sum, double lambda_reg, double min_child_weight,
                                 double cat_lookup_smooth, bool adaptive) {
  const double r = std::max(cat_lookup_smooth, 0.0);
  if (grad_sums.size() != hess_sums.size() || !(r > 0.0) || !adaptive || grad_sums.empty()) return r;
  const double m = std::max(min_child_weight, 1e-12);
  const double l0 = std::max(lambda_reg, 0.0);
  const double mu = grad_sum / std::max(hess_sum + l0, 1e-12);
  double s1 = 0.0, s2 = 0.0, w = 0.0;
  std::uint64_t count = 0;
  for (std::size_t c = 0; c < hess_sums.size(); ++c) {
    const double hc = hess_sums[c];
    if (!(hc > 0.0)) continue;
    // Cells light against min_child_weight count for less: at hc = m the factor is about 0.63, and
    // it nears 1 for heavy cells.
    const double o = (1.0 - std::exp(-hc / m)) * hc;
    if (!(o > 0.0)) continue;
    const double d = std::max(hc + l0, 1e-12);
    const double t = mu - grad_sums[c] / d;
    s1 += o * t * t;
    // 1 / d stands for a cell's own noise variance, so s2 / w is the scatter expected with no real
    // differences; it is subtracted from the observed s1 / w below.
    s2 += o / d;
    w += o;
    ++count;
  }
  if (count < 2 || !(w > 0.0)) return r;
  const double tau2 = std::max(s1 / w - s2 / w, 0.0);
  // No spread beyond the noise means the cells have little to tell apart, so the strong pull is
  // used. An infinite estimate takes the same path.
  if (tau2 <= 1e-12 || tau2 == std::numeric_limits<double>::infinity()) return std::min(250.0 * r, 5000.0);
  const double lo = std::max(0.25 * r, 1.0);
  const double hi = std::min(std::max(250.0 * r, lo), 5000.0);
  // Reached for large r: at r = 40000 the lower bound is 10000 and the upper 5000, and the lower
  // one wins.
  if (lo >= hi) return lo;
  return std::min(hi, std::max(lo, 1.0 / tau2));
}

// Scales a table's gain down by its effective degrees of freedom against the row count: gain 10,
// df 5, factor 4 and 100 rows give 10 * 100 / 120, about 8.33.
double shrink_table_gain(double g, std::span<const double> hess_sums, double smoothing, double factor,
                         std::uint64_t n_rows, double lambda_reg, double min_child_weight) {
  const double m = std::max(min_child_weight, 1e-12);
  const double l0 = std::max(lambda_reg, 0.0);
  const double s0 = std::max(smoothing, 0.0);
  double a = 0.0, bsum = 0.0, c = 0.0;
  for (const double hc : hess_sums) {
    if (!(hc > 0.0)) continue;
    const double e = std::exp(-hc / m);
    const double w = hc / std::max(l0 + s0 + hc, 1e-12);
    a += hc * (1.0 - e);
    bsum += hc * (1.0 - e) * w;
    c += (1.0 - e) * w;
  }
  // For heavy cells with little smoothing this comes to the number of cells less one: two such
  // cells have w near 1, so c is near 2 and bsum / a near 1.
  const double df = a > 0.0 ? std::max(c - bsum / a, 0.0) : 0.0;
  // Gains that are not positive or not finite pass through unchanged, leaving it to the caller's
  // comparison to reject them.
  if (!(g > 0.0) || !std::isfinite(g) || !(df > 0.0)) return g;
  const double n = static_cast<double>(std::max<std::uint64_t>(n_rows, 1));
  return g * n / (factor * df + n);
}

// Runs the stages in order, each trying to replace the best so far. A smoothing that is zero,
// negative or NaN turns the whole search off, so the stages may divide by the smoothing plus a
// cell's hessian.
std::optional<LookupFit> search_leaf_lookup(const LeafRowsInput& in) {
  if (!(in.cat_lookup_smooth > 0.0)) return std::nullopt;
  Best best;
  // A spec replaces the categorical search, but the coarse numeric tables below still compete with
  // its result.
  if (in.spec) {
    spec_table(in, *in.spec, best);
  } else {
    if (auto cells = screen_cat_lookup_features(in.binned, in.grad, in.hess, in.rows, in.grad_sum, in.hess_sum,
                                                in.lambda_reg, in.gamma, in.min_child_weight, in.skip_feature))
      offer_categorical(in, *cells, best);
    if (in.tuple) {
      // The pair stage needs tuple settings and 24 rows, not the enabled flag; that flag guards
      // tuple_search.
      if (in.rows.size() >= 24) lookup_pairs(in, best);
      const CatTupleParams& tp = *in.tuple;
      if (tp.enabled == 1 && tp.max_order > 1 && in.rows.size() >= std::max<std::uint64_t>(tp.min_leaf, 2))
        tuple_search(in, tp, best);
    }
  }
  coarse_numeric_tables(in, best);
  return std::move(best.fit);
}

}  // namespace quorvel
