#include "tree/walks/log_mean_hold.h"

#include <cmath>
#include <unordered_map>
#include <vector>

#include "platform/failure.h"
#include "tree/cat_lookup.h"
#include "tree/splits/split_gain.h"
#include "tree/walks/traversal.h"

namespace quorvel {
namespace {

struct UnitSums {
  double grad = 0.0, hess = 0.0, out = 0.0;  // out: Σ h · output
};

// A table's cells held from the rows that read them; the rest of the table from the leaf's rows.
void hold_lookup(CatLookup& lookup, const UnitSums& leaf, const std::unordered_map<std::size_t, UnitSums>& cells) {
  for (std::size_t c = 0; c < lookup.bin_values.size(); ++c) {
    const auto it = cells.find(c);
    const UnitSums& s = it == cells.end() ? leaf : it->second;
    lookup.bin_values[c] = bound_log_mean(lookup.bin_values[c], s.grad, s.hess);
  }
  const auto it = cells.find(kDefaultCell);
  const UnitSums& s = it == cells.end() ? leaf : it->second;
  lookup.default_value = bound_log_mean(lookup.default_value, s.grad, s.hess);
}

}  // namespace

void hold_log_mean_outputs(DecisionTree& tree, const BinnedData& data, std::span<const std::uint32_t> rows,
                           std::span<const double> grad, std::span<const double> hess,
                           std::span<const double> leaf_grad, std::span<const double> leaf_hess) {
  const std::size_t n = tree.size();
  const bool summed = leaf_grad.size() >= n && leaf_hess.size() >= n;
  bool walk = !summed;
  for (std::size_t i = 0; i < n; ++i)
    if (tree.split_features[i] == kLeafFeature && node_has_terms(tree, i)) walk = true;
  if (!walk) {
    for (std::size_t i = 0; i < n; ++i)
      if (tree.split_features[i] == kLeafFeature)
        tree.values[i] = bound_log_mean(tree.values[i], leaf_grad[i], leaf_hess[i]);
    return;
  }
  // Leaves whose outputs vary with the row: their rows walked once, summed per leaf and per cell.
  std::vector<UnitSums> leaves(n);
  std::vector<std::unordered_map<std::size_t, UnitSums>> cells(n);
  for (const std::uint32_t row : rows) {
    const std::uint32_t leaf = leaf_index_binned(tree, data, row);
    const double g = at(grad, row), h = at(hess, row);
    UnitSums& l = at(leaves, leaf);
    l.grad += g;
    l.hess += h;
    const auto& lookup = at(tree.cat_lookups, leaf);
    if (lookup) {
      UnitSums& c = cells[leaf][lookup_cell_binned(*lookup, data.bin_indices.data(), data.bin_indices.size(),
                                                   data.cll_hash_bins.data(), data.cll_hash_bins.size(),
                                                   data.n_rows, row)];
      c.grad += g;
      c.hess += h;
    } else {
      l.out += h * leaf_output_binned(tree, data, leaf, row);
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (tree.split_features[i] != kLeafFeature) continue;
    const UnitSums& s = leaves[i];
    auto& lookup = at(tree.cat_lookups, i);
    if (lookup) {
      hold_lookup(*lookup, s, cells[i]);
    } else if (node_has_terms(tree, i) && s.hess > 0.0) {
      // The constant moves by as much as the rows' mean output is held: the slopes keep their shape.
      const double mean = s.out / s.hess;
      const double held = bound_log_mean(mean, s.grad, s.hess);
      if (held != mean && std::isfinite(mean)) tree.values[i] -= mean - held;
    } else if (summed) {
      tree.values[i] = bound_log_mean(tree.values[i], leaf_grad[i], leaf_hess[i]);
    } else {
      tree.values[i] = bound_log_mean(tree.values[i], s.grad, s.hess);
    }
  }
}

}  // namespace quorvel
