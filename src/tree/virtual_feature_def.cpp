/*
 * Computes derived feature values from one set of formulas, evaluate_kind, shared by a single-row
 * and a whole-column entry point. Each visits the definition's variant to select the formula, and
 * passes in its own reader of source values and its own test of which ones count as present. The
 * two therefore differ on infinities: Diff of infinity and 1 is infinity for a row but NaN in a
 * column. No state is kept between calls.
 */
#include "tree/virtual_feature_def.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/failure.h"

namespace quorvel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A value equal to its threshold gives -1.
double walsh_sign(double x, double t) { return x > t ? 1.0 : -1.0; }

// Per-level value of a category: the search stores the levels ascending; an unmatched category,
// or a match beyond the per-level vector, takes the default.
double category_lookup(const std::vector<double>& levels, const std::vector<double>& per_level, double fallback,
                       double c) {
  if (levels.empty()) return fallback;
  // Halves the range while keeping base at the last level not above c, if there is one. With
  // levels {1, 3, 5} and c = 3, base moves to 1, then stays because 5 > 3, and matches. With c = 4
  // it also stops at 1, but 3 != 4 gives the fallback.
  std::size_t base = 0, size = levels.size();
  while (size > 1) {
    const std::size_t half = size / 2;
    const std::size_t mid = base + half;
    if (!(levels[mid] > c)) base = mid;
    size -= half;
  }
  return levels[base] == c && base < per_level.size() ? per_level[base] : fallback;
}

// The formula of each kind over the values `get` reads; `usable` decides which source values
// count as present (a missing one makes the result NaN). Identity passes its value through.
template <class K, class Get, class Usable>
double evaluate_kind(const K& k, Get&& get, Usable&& usable) {
  const auto all = [&](auto... v) { return (usable(v) && ...); };
  if constexpr (std::is_same_v<K, vfd::Identity>) {
    return get(k.column);
  } else if constexpr (std::is_same_v<K, vfd::Ratio>) {
    const double a = get(k.i), b = get(k.j);
    // The denominator drops the sign of b: a = 6, b = -2 and eps_floor = 1 give 2, not -2. A
    // positive eps_floor also keeps a zero b from dividing by zero.
    return all(a, b) ? a / (std::fabs(b) + k.eps_floor) : kNaN;
  } else if constexpr (std::is_same_v<K, vfd::Diff>) {
    const double a = get(k.i), b = get(k.j);
    return all(a, b) ? a - b : kNaN;
  } else if constexpr (std::is_same_v<K, vfd::Product>) {
    const double a = get(k.i), b = get(k.j);
    return all(a, b) ? a * b : kNaN;
  } else if constexpr (std::is_same_v<K, vfd::HingePos>) {
    const double a = get(k.i);
    if (!all(a)) return kNaN;
    const double d = a - k.threshold;
    return d > 0.0 ? d : 0.0;  // an undefined difference (inf - inf) gives 0 as well
  } else if constexpr (std::is_same_v<K, vfd::HingeNeg>) {
    const double a = get(k.i);
    if (!all(a)) return kNaN;
    const double d = k.threshold - a;
    return d > 0.0 ? d : 0.0;
  } else if constexpr (std::is_same_v<K, vfd::GatedAbove>) {
    const double g = get(k.gate_i), v = get(k.value_j);
    // A missing value gives NaN even when the gate is closed and the result would otherwise be 0.
    return all(g, v) ? (g > k.threshold ? v : 0.0) : kNaN;
  } else if constexpr (std::is_same_v<K, vfd::GatedBelow>) {
    const double g = get(k.gate_i), v = get(k.value_j);
    return all(g, v) ? (g <= k.threshold ? v : 0.0) : kNaN;
  } else if constexpr (std::is_same_v<K, vfd::CatMeanBy> || std::is_same_v<K, vfd::CatStdBy>) {
    const double c = get(k.cat_j);
    return all(c) ? category_lookup(k.levels, k.values, k.default_value, c) : kNaN;
  } else if constexpr (std::is_same_v<K, vfd::CatDevBy>) {
    const double x = get(k.num_i), c = get(k.cat_j);
    // An unmatched category still gives a number, the distance from the default mean.
    return all(x, c) ? x - category_lookup(k.levels, k.means, k.default_mean, c) : kNaN;
  } else if constexpr (std::is_same_v<K, vfd::Log1p>) {
    const double a = get(k.i);
    // The floor keeps the logarithm's argument positive: a = 2 with shift = 5 would give log(-2),
    // but becomes log(1e-9), about -20.7.
    return all(a) ? std::log(std::max(a - k.shift + 1.0, 1e-9)) : kNaN;
  } else if constexpr (std::is_same_v<K, vfd::SqrtAbs>) {
    const double a = get(k.i);
    return all(a) ? std::sqrt(std::fabs(a)) : kNaN;
  } else if constexpr (std::is_same_v<K, vfd::Square>) {
    const double a = get(k.i);
    return all(a) ? a * a : kNaN;
  } else if constexpr (std::is_same_v<K, vfd::Walsh2>) {
    const double a = get(k.i), b = get(k.j);
    return all(a, b) ? walsh_sign(a, k.threshold_i) * walsh_sign(b, k.threshold_j) : kNaN;
  } else {
    // A kind added to the variant without its own branch stops compilation here instead of being
    // computed as Walsh3.
    static_assert(std::is_same_v<K, vfd::Walsh3>);
    const double a = get(k.i), b = get(k.j), c = get(k.k);
    return all(a, b, c)
               ? walsh_sign(a, k.threshold_i) * walsh_sign(b, k.threshold_j) * walsh_sign(c, k.threshold_k)
               : kNaN;
  }
}

}  // namespace

double eval_virtual_feature(const VirtualFeatureDef& def, const double* row, std::size_t len) {
  const auto get = [&](std::uint32_t c) {
    if (c >= len) fail_index(c, len);
    return row[c];
  };
  return std::visit([&](const auto& k) { return evaluate_kind(k, get, [](double v) { return !std::isnan(v); }); },
                    def.kind);
}

std::vector<double> compute_virtual_column(const VirtualFeatureDef& def,
                                           const std::vector<std::vector<double>>& columns) {
  if (columns.empty()) return {};
  // The first column sets the row count even when the definition does not read it; surplus rows in
  // longer columns are ignored.
  const std::size_t n = columns.front().size();
  std::vector<double> out(n);
  // The kind is resolved once for the whole column.
  std::visit(
      [&](const auto& k) {
        for (std::size_t r = 0; r < n; ++r) {
          const auto get = [&](std::uint32_t c) { return at(at(columns, c), r); };
          out[r] = evaluate_kind(k, get, [](double v) { return std::isfinite(v); });
        }
      },
      def.kind);
  return out;
}

}  // namespace quorvel
