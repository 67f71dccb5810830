#include "tree/walks/optimum_hold.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "platform/failure.h"
#include "platform/parallel.h"
#include "tree/binning/parked_codes.h"
#include "tree/cat_lookup.h"
#include "tree/walks/leaf_sums.h"
#include "tree/walks/traversal.h"

namespace quorvel {
namespace {

constexpr std::size_t kLeafUnit = static_cast<std::size_t>(-2);  // a unit that is a whole leaf
// Newton steps (each a pass over the unit's rows) before the search settles where it stands.
constexpr int kMaxSteps = 100;
// The search ends when a step moves the value by less than this share of the unit's step.
constexpr double kStepTolerance = 1e-12;

struct Entry {
  std::uint32_t row = 0;
  double out = 0.0;  // the unit's output for the row
};

struct Unit {
  std::uint32_t leaf = 0;
  std::size_t cell = kLeafUnit;  // a lookup cell, kDefaultCell, or the whole leaf
  bool terms = false;            // the outputs vary with the row (a leaf with slopes)
  std::size_t begin = 0, end = 0;  // its entries, or
  std::span<const std::uint32_t> rows{};  // a plain leaf's rows, all of output `value`
  double value = 0.0;
};

// A unit's rows and outputs: entries of their own, or rows of one output.
struct UnitView {
  std::span<const Entry> entries;
  std::span<const std::uint32_t> rows;
  double value = 0.0;
  std::size_t size() const { return rows.empty() ? entries.size() : rows.size(); }
  std::uint32_t row(std::size_t i) const { return rows.empty() ? entries[i].row : rows[i]; }
  double out(std::size_t i) const { return rows.empty() ? entries[i].out : value; }
};

// The leaves of `groups` when they tile a list of `k` rows with distinct leaves of the tree.
bool groups_tile(const DecisionTree& tree, LeafRowGroups groups, std::size_t k) {
  if (groups.leaves.empty() || groups.rows.size() != k) return false;
  std::vector<LeafRowRange> leaves(groups.leaves.begin(), groups.leaves.end());
  std::sort(leaves.begin(), leaves.end(),
            [](const LeafRowRange& a, const LeafRowRange& b) { return a.start < b.start; });
  std::vector<std::uint8_t> seen(tree.size(), 0);
  std::uint64_t pos = 0;
  for (const LeafRowRange& l : leaves) {
    if (l.start != pos || l.end < l.start || l.node >= tree.size() || seen[l.node]) return false;
    if (tree.split_features[l.node] != kLeafFeature) return false;
    seen[l.node] = 1;
    pos = l.end;
  }
  return pos == k;
}

// Rows per call of the terms: their buffers stay on the stack.
constexpr std::size_t kTermsBlock = 256;

// Calls `each(i, g, h)` for every row i of the unit with its terms at the score moved by
// shift(its output), a block of rows per call of the terms.
template <class Shift, class Each>
void for_each_terms(const UnitView& unit, const RowTermsAt& terms, Shift shift, Each each) {
  std::uint32_t rows[kTermsBlock];
  double shifts[kTermsBlock], g[kTermsBlock], h[kTermsBlock];
  const std::size_t size = unit.size();
  for (std::size_t b = 0; b < size; b += kTermsBlock) {
    const std::size_t n = std::min(kTermsBlock, size - b);
    for (std::size_t i = 0; i < n; ++i) {
      rows[i] = unit.row(b + i);
      shifts[i] = shift(unit.out(b + i));
    }
    terms({rows, n}, {shifts, n}, {g, n}, {h, n});
    for (std::size_t i = 0; i < n; ++i) each(b + i, g[i], h[i]);
  }
}

// The step along which the unit is held: σ times the summed gradient of its rows moved by
// (output − d + σ t), and the summed hessian; increasing in t for a convex loss.
struct Path {
  const UnitView& unit;
  const RowTermsAt& terms;
  double d = 0.0, sigma = 1.0, share = 1.0;
  RowTerms at(double t) const {
    RowTerms s;
    for_each_terms(unit, terms, [&](double out) { return share * (out - d + sigma * t); },
                   [&](std::size_t, double g, double h) {
                     s.grad += g;
                     s.hess += h;
                   });
    s.grad *= sigma;
    s.hess *= share;
    return s;
  }
};

struct Held {
  double step = 0.0;  // the unit's step d as it was
  double held = 0.0;  // and as held: of the same sign, and no larger
};

// The held step of a unit, or nothing when the unit stays as it is.
std::optional<Held> held_step(const UnitView& unit, bool terms, const RowTermsAt& row_terms, double share) {
  if (unit.size() == 0) return std::nullopt;
  double d = unit.out(0);
  if (terms) {
    double hw = 0.0, ho = 0.0;
    for_each_terms(unit, row_terms, [](double) { return 0.0; }, [&](std::size_t i, double, double h) {
      hw += h;
      ho += h * unit.out(i);
    });
    if (!(hw > 0.0)) return std::nullopt;
    d = ho / hw;
  }
  if (!std::isfinite(d) || d == 0.0) return std::nullopt;
  const Path path{unit, row_terms, d, d > 0.0 ? 1.0 : -1.0, share};
  const double span = std::fabs(d);
  RowTerms x = path.at(span);
  if (!(x.grad > 0.0)) return std::nullopt;  // short of the optimum (or undefined): left alone
  // A value against its rows' gradient is no step toward their optimum (a value shrunk toward a
  // pooled or parent value, an honest value from other rows): it has none to pass.
  const RowTerms zero = path.at(0.0);
  if (!(zero.grad < 0.0)) return std::nullopt;
  // Newton from the last point, kept inside the bracket [lo, hi] of the sign change (halved when
  // a step leaves it): on a loss whose curvature grows along the step it comes down from above,
  // on one whose curvature falls it comes up from below.
  double lo = 0.0, hi = span, t = span;
  for (int i = 0; i < kMaxSteps; ++i) {
    double next = x.hess > 0.0 ? t - x.grad / x.hess : lo - 1.0;
    if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
    if (!(next > lo && next < hi)) break;
    const double moved = std::fabs(next - t);
    t = next;
    x = path.at(t);
    if (!std::isfinite(x.grad)) return std::nullopt;
    if (x.grad > 0.0) hi = t;
    else lo = t;
    if (x.grad == 0.0 || moved <= kStepTolerance * span) break;
  }
  return Held{d, path.sigma * t};
}

}  // namespace

bool hold_at_optimum(DecisionTree& tree, const BinnedData& data, std::span<const std::uint32_t> rows,
                     std::span<const std::uint32_t> leaf_ids, LeafRowGroups groups, const RowTermsAt& terms,
                     double share) {
  const std::size_t n_nodes = tree.size();
  if (rows.empty() || n_nodes == 0 || !terms || !(share > 0.0)) return false;
  // Each leaf's listed rows.
  std::vector<std::pair<std::uint32_t, std::span<const std::uint32_t>>> leaf_rows;
  LeafRowLists lists;
  if (groups_tile(tree, groups, rows.size())) {
    for (const LeafRowRange& l : groups.leaves)
      leaf_rows.emplace_back(static_cast<std::uint32_t>(l.node), groups.rows.subspan(l.start, l.end - l.start));
  } else {
    if (codes_parked(data)) return false;  // only the grower reads the codes now
    lists = leaf_row_lists(tree, data, rows, leaf_ids);
    for (std::size_t i = 0; i < n_nodes; ++i)
      if (tree.split_features[i] == kLeafFeature && lists.start[i + 1] > lists.start[i])
        leaf_rows.emplace_back(static_cast<std::uint32_t>(i), lists.of(i));
  }
  // The units and their rows' outputs.
  std::vector<Entry> entries;
  std::vector<Unit> units;
  const bool parked = codes_parked(data);
  for (const auto& [leaf, list] : leaf_rows) {
    const auto& lookup = at(tree.cat_lookups, leaf);
    const bool terms_here = node_has_terms(tree, leaf);
    if (parked && (lookup || terms_here)) continue;
    if (lookup) {
      std::vector<std::pair<std::size_t, std::uint32_t>> cells;
      cells.reserve(list.size());
      for (const std::uint32_t r : list)
        cells.emplace_back(lookup_cell_binned(*lookup, data.bin_indices.data(), data.bin_indices.size(),
                                              data.cll_hash_bins.data(), data.cll_hash_bins.size(), data.n_rows, r),
                           r);
      std::stable_sort(cells.begin(), cells.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (std::size_t i = 0; i < cells.size();) {
        const std::size_t cell = cells[i].first;
        const double v = cell == kDefaultCell ? lookup->default_value : at(lookup->bin_values, cell);
        Unit u{leaf, cell, false, entries.size(), 0};
        for (; i < cells.size() && cells[i].first == cell; ++i) entries.push_back({cells[i].second, v});
        u.end = entries.size();
        units.push_back(u);
      }
    } else if (terms_here) {
      Unit u{leaf, kLeafUnit, true, entries.size(), 0};
      for (const std::uint32_t r : list) entries.push_back({r, leaf_output_binned(tree, data, leaf, r)});
      u.end = entries.size();
      units.push_back(u);
    } else {
      units.push_back(Unit{leaf, kLeafUnit, false, 0, 0, list, at(tree.values, leaf)});
    }
  }
  std::vector<std::optional<Held>> held(units.size());
  parallel_for_each_index(units.size(), [&](std::size_t i) {
    const Unit& u = units[i];
    const std::span<const Entry> own = std::span<const Entry>(entries).subspan(u.begin, u.end - u.begin);
    const UnitView view = u.rows.empty() ? UnitView{own, {}, 0.0} : UnitView{{}, u.rows, u.value};
    held[i] = held_step(view, u.terms, terms, share);
  });
  bool any = false;
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (!held[i]) continue;
    any = true;
    const Unit& u = units[i];
    const double step = held[i]->held;
    if (u.terms) {
      // The constant moves by as much as the rows' mean output is held: the slopes keep their shape.
      tree.values[u.leaf] -= held[i]->step - step;
    } else if (u.cell == kLeafUnit) {
      tree.values[u.leaf] = step;
    } else {
      CatLookup& lookup = *at(tree.cat_lookups, u.leaf);
      (u.cell == kDefaultCell ? lookup.default_value : at(lookup.bin_values, u.cell)) = step;
    }
  }
  return any;
}

}  // namespace quorvel
