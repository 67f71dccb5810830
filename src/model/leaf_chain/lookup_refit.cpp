/*
 * Refits in place the tree nodes that carry a categorical lookup, from the gradients and hessians
 * of the listed rows. Each such node first gets a new value from the sums over its rows. The same
 * rows are then spread over the table's cells, whose own steps are blended toward that value, and
 * the finished table replaces the old one.
 */
#include "model/leaf_chain/lookup_refit.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "model/leaf_chain/leaf_refit_newton.h"
#include "platform/failure.h"
#include "tree/cat_lookup.h"
#include "tree/growers/leaf_lookup_search.h"
#include "tree/splits/category_order.h"
#include "tree/walks/leaf_sums.h"

namespace quorvel {
namespace {

bool usable(double den) { return den != 0.0 && std::isfinite(den); }

// The lookup code of feature f for a row; false when the cell lies outside the matrix or is missing.
bool lookup_code(const BinnedData& b, std::uint32_t f, std::uint32_t row, std::uint16_t& code) {
  // Codes lie feature by feature: with 100 rows, row 7 of feature 2 is at 207. For kNoFeature the
  // index means nothing, and the test below returns before it is read.
  const std::size_t i = static_cast<std::size_t>(f) * b.n_rows + row;
  if (f == kNoFeature || i >= b.cll_hash_bins.size()) return false;
  code = b.cll_hash_bins[i];
  return code != kMissingCode;
}

}  // namespace

void refit_leaves_and_lookups(DecisionTree& tree, const BinnedData& binned, std::span<const double> grad,
                              std::span<const double> hess, std::span<const std::uint32_t> rows, double lambda,
                              double smooth, double min_cell_hess, std::span<const std::uint32_t> leaf_ids,
                              double rate) {
  const std::size_t nodes = tree.size();
  if (tree.cat_lookups.size() < nodes) fail("index out of range");
  // A tree with no categorical lookup leaves here, before the gradient sizes are checked or the
  // row lists built.
  if (std::none_of(tree.cat_lookups.begin(), tree.cat_lookups.end(),
                   [](const auto& l) { return l && !l->is_numeric; }))
    return;
  if (grad.size() < binned.n_rows || hess.size() < binned.n_rows) fail("index out of range");
  const LeafRowLists lists = leaf_row_lists(tree, binned, rows, leaf_ids);
  for (std::size_t i = 0; i < nodes; ++i) {
    auto& entry = tree.cat_lookups[i];
    if (!entry || entry->is_numeric) continue;
    CatLookup& lookup = *entry;
    const std::span<const std::uint32_t> own = lists.of(i);
    double g = 0.0, h = 0.0;
    for (const std::uint32_t r : own) {
      g += grad[r];
      h += hess[r];
    }
    const double n = static_cast<double>(own.size());
    // The extra lambda / sqrt(n) fades as the node fills: with lambda 1, 4 rows add 0.5 and 100
    // rows add 0.1. The floor of 1 avoids dividing by zero on an empty node.
    const double den = h + lambda + lambda / std::sqrt(std::max(n, 1.0));
    const double w = n > 0.0 && h > 0.0 && usable(den) ? damped_newton_step(-g, den, rate) : tree.values[i];
    tree.values[i] = w;
    const std::size_t cells = lookup.bin_values.size();
    std::vector<double> dg(cells, 0.0), dh(cells, 0.0);
    double pearson = 0.0, counted = 0.0;
    for (const std::uint32_t r : own) {
      std::uint16_t a = 0, b = 0, c = 0;
      // A row with a missing code in a feature the table uses has counted in g and h above but
      // enters no cell.
      if (!lookup_code(binned, lookup.feature, r, a)) continue;
      if (lookup.feature2 != kNoFeature) {
        if (!lookup_code(binned, lookup.feature2, r, b)) continue;
        if (lookup.feature3 != kNoFeature && !lookup_code(binned, lookup.feature3, r, c)) continue;
      }
      const std::size_t cell = categorical_lookup_cell(lookup, a, b, c);
      if (cell >= cells) continue;
      dg[cell] += grad[r];
      dh[cell] += hess[r];
      if (hess[r] > 0.0) {
        pearson += grad[r] * grad[r] / hess[r];
        counted += 1.0;
      }
    }
    // On a table of many categories a thin cell is pulled toward the leaf by smooth, or by the
    // strength the leaf's cells show where larger.
    std::size_t used = 0;
    for (const double h_cell : dh) used += h_cell >= min_cell_hess && h_cell > 0.0;
    const double pull = smooth > 0.0 && many_category_levels(used)
                            ? std::max(smooth, read_cell_spread(dg, dh, pearson, counted).strength)
                            : smooth;
    // Starting from w means that each cell skipped below falls back to the node's new value.
    std::vector<double> fresh(cells, w);
    for (std::size_t j = 0; j < cells; ++j) {
      // The negated comparison also skips a cell whose hessian sum is NaN.
      if (!(dh[j] >= min_cell_hess) || !usable(dh[j] + lambda)) continue;
      const double own_value = damped_newton_step(-dg[j], dh[j] + lambda, rate);
      if (pull > 0.0) {
        // The weights are pull and the cell's hessian: pull 10, w 0.2, hessian 30 and own value
        // 0.6 give (2 + 18) / 40 = 0.5.
        if (usable(dh[j] + pull)) fresh[j] = (pull * w + dh[j] * own_value) / (dh[j] + pull);
      } else {
        fresh[j] = own_value;
      }
    }
    lookup.bin_values = std::move(fresh);
    lookup.default_value = w;
    lookup.n_coarse_bins = 0;
    lookup.is_numeric = false;
  }
}

}  // namespace quorvel
