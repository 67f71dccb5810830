/*
 * Gives leaves of a grown tree a second, category-based refinement without changing the tree's
 * splits or leaf values. Rows are first grouped by the leaf they land in; each leaf then sums
 * gradient and hessian per category for one categorical feature after another, keeps the sums of
 * the best-scoring feature, and turns them into a table of values. Gradients and hessians are
 * indexed by row id, so they must cover every id in the row list.
 */
#include "model/leaf_chain/leaf_cat_lookups.h"

#include <cmath>
#include <vector>

#include "platform/failure.h"
#include "tree/cat_lookup.h"
#include "tree/growers/leaf_lookup_search.h"
#include "tree/splits/category_order.h"
#include "tree/walks/traversal.h"

namespace quorvel {

void fit_leaf_cat_lookups(DecisionTree& tree, const BinnedData& binned, std::span<const double> grad,
                          std::span<const double> hess, std::span<const std::uint32_t> rows, double lambda,
                          double gamma, double min_child_weight, double smooth) {
  std::vector<std::uint64_t> cats;
  // Features past the end of the flag vector count as not categorical.
  for (std::uint64_t f = 0; f < binned.n_features; ++f)
    if (f < binned.is_categorical.size() && binned.is_categorical[f]) cats.push_back(f);
  if (cats.empty()) return;
  // The leaf's rows, grouped in row order.
  std::vector<std::vector<std::uint32_t>> by_leaf(tree.size());
  for (const std::uint32_t r : rows) at(by_leaf, leaf_index_binned(tree, binned, r)).push_back(r);
  std::vector<double> cg, ch, best_g, best_h;
  for (std::size_t t = 0; t < tree.size(); ++t) {
    const std::vector<std::uint32_t>& leaf_rows = by_leaf[t];
    if (tree.split_features[t] != kLeafFeature || leaf_rows.size() < 2) continue;
    // A cell no row reaches has no hessian mass: with min_child_weight 0 it would otherwise
    // count as usable and its Newton value be 0/0 when lambda is 0.
    auto usable = [&](double h) { return h >= min_child_weight && h > 0.0; };
    double gl = 0.0, hl = 0.0;
    for (const std::uint32_t r : leaf_rows) {
      gl += at(grad, r);
      hl += at(hess, r);
    }
    double best_gain = 0.0, best_s = 0.0;
    std::uint64_t best_feature = 0;
    bool found = false;
    for (const std::uint64_t f : cats) {
      const std::size_t cells = at(binned.bin_edges, f).size() + 1;
      cg.assign(cells, 0.0);
      ch.assign(cells, 0.0);
      double pearson = 0.0, counted = 0.0;
      for (const std::uint32_t r : leaf_rows) {
        const std::uint16_t code = at(binned.bin_indices, f * binned.n_rows + r);
        // A row skipped here enters no cell, yet stays in gl and hl, so the leaf's own term still
        // covers it.
        if (code == 0xFFFF || code >= cells) continue;
        const double g = at(grad, r), h = at(hess, r);
        cg[code] += g;
        ch[code] += h;
        if (h > 0.0) {
          pearson += g * g / h;
          counted += 1.0;
        }
      }
      std::size_t used = 0;
      double q = 0.0;
      for (std::size_t c = 0; c < cells; ++c)
        if (usable(ch[c])) {
          ++used;
          q += cg[c] * cg[c] / (ch[c] + lambda);
        }
      if (used < 2) continue;
      // With lambda 0, two cells of gradient -4 and 4 and hessian 2 each give q = 16 and gl = 0,
      // so a gain of 8; gamma 1 then takes off sqrt(2), leaving about 6.59.
      double s = smooth, gain = 0.5 * (q - gl * gl / (hl + lambda));
      // On many categories, most of them thin, they are pulled toward the leaf by the strength the
      // leaf's cells show, and the table is scored by the gain it keeps so.
      if (many_category_levels(used)) {
        const CellSpread spread = read_cell_spread(cg, ch, pearson, counted);
        s = std::fmax(std::fmax(smooth, 0.0), spread.strength);
        gain = shrunk_cells_gain(cg, ch, lambda, min_child_weight, s, spread.dispersion);
      }
      gain -= std::sqrt(static_cast<double>(used)) * gamma;
      // Starting from 0, a table must earn more than its charge; on a tie the lower feature index
      // stays.
      if (gain > best_gain) {
        best_gain = gain;
        best_feature = f;
        // Copied because the next feature overwrites the shared buffers.
        best_g = cg;
        best_h = ch;
        best_s = s;
        found = true;
      }
    }
    if (!found) continue;
    const double v = tree.values[t];
    CatLookup lookup;
    lookup.feature = static_cast<std::uint32_t>(best_feature);
    lookup.default_value = v;
    lookup.bin_values.assign(best_g.size(), v);
    for (std::size_t c = 0; c < best_g.size(); ++c) {
      if (!usable(best_h[c])) continue;
      const double newton = -best_g[c] / (lambda + best_h[c]);
      // The cell's hessian weighs its Newton value against the leaf value: Newton 2, hessian 3,
      // strength 1 and leaf value 0.5 give 6.5 / 4 = 1.625.
      lookup.bin_values[c] = best_s > 0.0 ? (newton * best_h[c] + best_s * v) / (best_h[c] + best_s) : newton;
    }
    tree.cat_lookups[t] = std::move(lookup);
  }
}

}  // namespace quorvel
