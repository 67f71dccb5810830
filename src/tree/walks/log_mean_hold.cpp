#include "tree/walks/log_mean_hold.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <vector>

#include "platform/failure.h"
#include "tree/binning/parked_codes.h"
#include "tree/cat_lookup.h"
#include "tree/splits/split_gain.h"
#include "tree/walks/leaf_sums.h"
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

// The largest of some rows' scores.
struct TopScore {
  double score = -std::numeric_limits<double>::infinity();
  void add(double p) { score = std::max(score, p); }
  // The largest up-move that leaves every row at or below `ceiling`: 0 when one is past it
  // already, +inf when no row is listed (nothing to hold) or a score is NaN.
  double room(double ceiling) const {
    if (!(score > -std::numeric_limits<double>::infinity())) return std::numeric_limits<double>::infinity();
    const double r = ceiling - score;
    return std::isnan(r) ? std::numeric_limits<double>::infinity() : std::max(r, 0.0);
  }
};

// A value `v` whose rows move by rate · v, held within their room.
double held_at_room(double v, double room, double rate) { return rate * v > room ? room / rate : v; }

// The largest up-move any unit of the tree gives a row, rate apart; +inf with a leaf with slopes,
// whose outputs only its rows give.
double largest_up_value(const DecisionTree& tree) {
  double up = 0.0;
  for (std::size_t i = 0; i < tree.size(); ++i) {
    if (tree.split_features[i] != kLeafFeature) continue;
    if (node_has_terms(tree, i)) return std::numeric_limits<double>::infinity();
    if (const auto& lookup = at(tree.cat_lookups, i)) {
      for (const double v : lookup->bin_values) up = std::max(up, v);
      up = std::max(up, lookup->default_value);
    } else {
      up = std::max(up, tree.values[i]);
    }
  }
  return up;
}

}  // namespace

void hold_log_mean_below_labels(DecisionTree& tree, const BinnedData& data, std::span<const std::uint32_t> rows,
                                std::span<const double> pred, std::span<const double> labels,
                                std::span<const double> weights, double rate,
                                std::span<const std::uint32_t> leaf_ids) {
  const std::size_t n = tree.size();
  if (rows.empty() || n == 0 || !(rate > 0.0) || !std::isfinite(rate)) return;
  // The counts the fit weighs: a row of weight 0 takes no part in it, whatever its label.
  double largest = 0.0;
  for (std::size_t r = 0; r < labels.size(); ++r)
    if (weights.empty() || at(weights, r) > 0.0) largest = std::max(largest, labels[r]);
  const double ceiling = largest > 0.0 ? std::log(largest) : -std::numeric_limits<double>::infinity();
  // No listed row can reach the ceiling: nothing to walk.
  const double up = rate * largest_up_value(tree);
  TopScore all;
  for (const std::uint32_t r : rows) all.add(at(pred, r));
  if (!(up > all.room(ceiling))) return;
  const bool parked = codes_parked(data);
  if (parked && leaf_ids.empty()) return;  // only the grower reads the codes now
  // A leaf's room is that of its highest row: in a tree of plain leaves only rows the largest
  // up-move could carry past the ceiling can hold one, and the walk takes those alone. (A table's
  // cells that no listed row reads take their leaf's room: a table's rows are all walked.)
  std::vector<std::uint32_t> near;
  const bool tables = std::any_of(tree.cat_lookups.begin(), tree.cat_lookups.end(),
                                  [](const auto& lookup) { return lookup.has_value(); });
  if (!tables && std::isfinite(up)) {
    for (const std::uint32_t r : rows)
      if (at(pred, r) > ceiling - up) near.push_back(r);
    rows = near;
  }
  const LeafRowLists lists = leaf_row_lists(tree, data, rows, leaf_ids);
  for (std::size_t i = 0; i < n; ++i) {
    if (tree.split_features[i] != kLeafFeature) continue;
    const std::span<const std::uint32_t> list = lists.of(i);
    if (list.empty()) continue;
    auto& lookup = at(tree.cat_lookups, i);
    const bool terms = node_has_terms(tree, i);
    if (parked && (lookup || terms)) continue;
    if (lookup) {
      TopScore leaf;
      std::unordered_map<std::size_t, TopScore> cells;
      for (const std::uint32_t r : list) {
        leaf.add(at(pred, r));
        cells[lookup_cell_binned(*lookup, data.bin_indices.data(), data.bin_indices.size(), data.cll_hash_bins.data(),
                                 data.cll_hash_bins.size(), data.n_rows, r)]
            .add(at(pred, r));
      }
      const auto room_of = [&](std::size_t cell) {
        const auto it = cells.find(cell);
        return (it == cells.end() ? leaf : it->second).room(ceiling);
      };
      for (std::size_t c = 0; c < lookup->bin_values.size(); ++c)
        lookup->bin_values[c] = held_at_room(lookup->bin_values[c], room_of(c), rate);
      lookup->default_value = held_at_room(lookup->default_value, room_of(kDefaultCell), rate);
    } else if (terms) {
      // The constant comes down by the most any row's move passes the room its row has.
      double down = 0.0;
      for (const std::uint32_t r : list) {
        const double excess = rate * leaf_output_binned(tree, data, i, r) - std::max(ceiling - at(pred, r), 0.0);
        if (excess > down) down = excess;
      }
      if (down > 0.0) tree.values[i] -= down / rate;
    } else {
      TopScore leaf;
      for (const std::uint32_t r : list) leaf.add(at(pred, r));
      tree.values[i] = held_at_room(tree.values[i], leaf.room(ceiling), rate);
    }
  }
}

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
