#pragma once
// The one rule that decides which way a row goes at a split, for split candidates and for the
// nodes of finished trees alike. The split's fields are read through a rule view (a node of a
// tree, or a candidate) and the row through a reader (codes of a binned matrix, raw values coded
// with the saved edges, the running score), so the partition, the gain checks and every walk
// send a row the same way. Readers offer:
//   code(f)            the row's numeric bin code of feature f, kMissingCode when missing
//   category(f)        its category code, kMissingCode when missing or matching no level
//   threshold(f, bin)  Route::left / right / missing of the numeric threshold rule
//   categorical(f)     whether f is a categorical feature (tells a category set from an interval)
//   score()            the row's running score (only for walks that accept score splits)
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "platform/failure.h"
#include "tree/binning/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/splits/split_candidate.h"
#include "tree/splits/split_kind.h"

namespace quorvel {

// Where a split sends one row. A category never seen in training is coded missing, and every
// split kind that tests categories (a category set, a categorical pair) sends it the missing way.
// A category the node's rows never showed is not in the stored set, so it goes right: a category
// set stores the side away from the credible mean of a category of no rows (category_no_rows.h),
// and where the node held no missing rows its missing way is right too, so unseen codes and
// rowless categories go where a category of no rows is read; a pair stores the lighter child's
// cells, so there they go with the heavier child.
enum class Route : std::uint8_t {
  left,
  right,
  missing,  // a tested value is missing, unseen or placed in no cell: the split's missing direction
};

// Sets of split kinds a walk accepts; a walk only tests the node fields of its kinds.
using SplitKinds = std::uint8_t;
constexpr SplitKinds kind_bit(SplitKind k) { return static_cast<SplitKinds>(1u << static_cast<unsigned>(k)); }
inline constexpr SplitKinds kThresholdOnly = kind_bit(SplitKind::threshold);
inline constexpr SplitKinds kPlainKinds =
    kThresholdOnly | kind_bit(SplitKind::category_set) | kind_bit(SplitKind::interval);
inline constexpr SplitKinds kKindsWithoutScore =
    kPlainKinds | kind_bit(SplitKind::oblique) | kind_bit(SplitKind::cat_pair);
inline constexpr SplitKinds kAllKinds = kKindsWithoutScore | kind_bit(SplitKind::score);
constexpr bool has_kind(SplitKinds set, SplitKind k) { return (set & kind_bit(k)) != 0; }

// ---- Pieces of the rule, shared with the compiled walks ----

// Numeric threshold on a present code: code <= bin goes left.
inline bool threshold_code_goes_left(std::uint16_t code, std::uint16_t bin) noexcept { return code <= bin; }

// The raw-value form of the threshold rule: a present value goes left exactly when it is <= this
// edge. A value's code is the first edge >= it, clamped to the last edge index, so at or beyond
// the last edge index every present value goes left. `edges` must not be empty.
inline double threshold_edge(const std::vector<double>& edges, std::uint64_t bin) noexcept {
  return bin + 1 < edges.size() ? edges[bin] : std::numeric_limits<double>::infinity();
}

// Bucket-map entry of a category that had no rows in the node a categorical pair was chosen at.
inline constexpr std::uint8_t kNoBucket = 0xFF;

// The cell rule of a categorical-pair split on two present codes. A category of no bucket goes
// right, with the heavier child (the cell mask lists the lighter child's cells). Codes beyond a
// bucket map, no buckets or a cell beyond the mask place the row nowhere: it takes the missing
// direction.
inline Route cat_pair_cell_route(std::uint64_t code_a, std::uint64_t code_b, const std::vector<std::uint8_t>& map_a,
                                 const std::vector<std::uint8_t>& map_b, std::uint64_t k,
                                 std::uint64_t cell_mask) noexcept {
  if (code_a >= map_a.size() || code_b >= map_b.size() || k == 0) return Route::missing;
  const std::uint8_t bucket_a = map_a[code_a], bucket_b = map_b[code_b];
  if (bucket_a == kNoBucket || bucket_b == kNoBucket) return Route::right;
  const std::uint64_t cell = k * bucket_a + bucket_b;
  if (cell > 63) return Route::missing;
  return ((cell_mask >> cell) & 1u) ? Route::left : Route::right;
}

// ---- Rule views ----

// Node p of a finished tree. Oblique entries beyond the arrays read as "no feature".
struct NodeRule {
  const DecisionTree& t;
  std::uint64_t p;

  std::uint32_t feature() const { return t.split_features[p]; }
  std::uint16_t bin() const { return t.split_bins[p]; }
  const std::vector<std::uint64_t>& mask() const { return t.cat_left_masks[p]; }
  bool oblique_present() const {
    return 2 * p + 1 < t.oblique_features.size() && 2 * p + 1 < t.oblique_weights.size();
  }
  std::uint32_t oblique_a() const { return oblique_present() ? t.oblique_features[2 * p] : kNoFeature; }
  std::uint32_t oblique_b() const { return t.oblique_features[2 * p + 1]; }
  double weight_a() const { return t.oblique_weights[2 * p]; }
  double weight_b() const { return t.oblique_weights[2 * p + 1]; }
  double threshold() const { return at(t.oblique_thresholds, p); }
  std::uint32_t feature_b() const { return at(t.cat_pair_feat2, p); }
  const std::vector<std::uint8_t>& map_a() const { return at(t.cat_pair_bucket_map_a, p); }
  const std::vector<std::uint8_t>& map_b() const { return at(t.cat_pair_bucket_map_b, p); }
  std::uint64_t k_buckets() const { return at(t.cat_pair_k_buckets, p); }
  std::uint64_t cell_mask() const { return at(t.cat_pair_cell_mask, p); }
};

// A split candidate of the grower.
struct CandidateRule {
  const SplitCandidate& c;

  std::uint64_t feature() const { return c.feature; }
  std::uint16_t bin() const { return c.threshold_bin; }
  const std::vector<std::uint64_t>& mask() const { return c.cat_left_mask; }
  std::uint32_t oblique_a() const { return c.oblique_feature_a; }
  std::uint32_t oblique_b() const { return c.oblique_feature_b; }
  double weight_a() const { return c.oblique_weight_a; }
  double weight_b() const { return c.oblique_weight_b; }
  double threshold() const { return c.oblique_threshold; }
  std::uint32_t feature_b() const { return c.cat_pair_feature_b; }
  const std::vector<std::uint8_t>& map_a() const { return c.cat_pair_bucket_map_a; }
  const std::vector<std::uint8_t>& map_b() const { return c.cat_pair_bucket_map_b; }
  std::uint64_t k_buckets() const { return c.cat_pair_k_buckets; }
  std::uint64_t cell_mask() const { return c.cat_pair_cell_mask; }
};

template <SplitKind k>
using KindTag = std::integral_constant<SplitKind, k>;

// Calls visit(KindTag<kind>{}) with the kind of internal node p, told from its stored fields in
// the order every walk tests them: the score marker, the oblique flag, a second categorical-pair
// feature, the bitset flag (a category set on a categorical feature, an interval on a numeric
// one), else a threshold. Only the kinds in `kinds` are looked for; a node of another kind reads
// as the next one in that order.
template <SplitKinds kinds, class IsCategorical, class Visit>
[[gnu::always_inline]] inline decltype(auto) visit_node_kind(const DecisionTree& t, std::uint64_t p, const IsCategorical& categorical,
                               Visit&& visit) {
  if constexpr (has_kind(kinds, SplitKind::score))
    if (t.split_features[p] == kScoreSplitFeature) return visit(KindTag<SplitKind::score>{});
  if constexpr (has_kind(kinds, SplitKind::oblique))
    if (t.is_oblique_split[p]) return visit(KindTag<SplitKind::oblique>{});
  if constexpr (has_kind(kinds, SplitKind::cat_pair))
    if (p < t.cat_pair_feat2.size() && t.cat_pair_feat2[p] != kNoFeature) return visit(KindTag<SplitKind::cat_pair>{});
  if constexpr (has_kind(kinds, SplitKind::category_set) || has_kind(kinds, SplitKind::interval)) {
    if (t.is_cat_split[p]) {
      if (categorical(t.split_features[p])) return visit(KindTag<SplitKind::category_set>{});
      return visit(KindTag<SplitKind::interval>{});
    }
  }
  return visit(KindTag<SplitKind::threshold>{});
}

// The kind of internal node p as a value.
template <SplitKinds kinds, class IsCategorical>
SplitKind node_split_kind(const DecisionTree& t, std::uint64_t p, const IsCategorical& categorical) {
  return visit_node_kind<kinds>(t, p, categorical, [](auto kind) { return decltype(kind)::value; });
}

// The same for any node of a stored tree, with the features' categorical flags.
inline SplitKind node_split_kind(const DecisionTree& t, std::uint64_t p, const std::vector<bool>& is_categorical) {
  return node_split_kind<kAllKinds>(
      t, p, [&](std::uint64_t f) { return f < is_categorical.size() && is_categorical[f]; });
}

// ---- Readers ----

// A row of bin codes; codes(f) gives the row's code of feature f. Category and interval codes are
// the same codes, so both bitset kinds route alike and `categorical` need not tell them apart.
template <class Codes>
struct CodeReader {
  Codes codes;
  double running_score = std::numeric_limits<double>::quiet_NaN();

  std::uint32_t code(std::uint64_t f) const { return codes(f); }
  std::uint32_t category(std::uint64_t f) const { return codes(f); }
  Route threshold(std::uint64_t f, std::uint16_t bin) const {
    const std::uint16_t c = codes(f);
    if (c == kMissingCode) return Route::missing;
    return threshold_code_goes_left(c, bin) ? Route::left : Route::right;
  }
  static constexpr bool categorical(std::uint64_t) { return true; }
  double score() const { return running_score; }
};
template <class Codes>
CodeReader(Codes) -> CodeReader<Codes>;
template <class Codes>
CodeReader(Codes, double) -> CodeReader<Codes>;

// ---- The rule ----

// The rule of one split kind, inlined into the walks' loops (the innermost loop of prediction).
template <SplitKind kind, class Rule, class Reader>
[[gnu::always_inline]] inline Route route_kind(const Rule& rule, const Reader& read) {
  if constexpr (kind == SplitKind::threshold) {
    return read.threshold(rule.feature(), rule.bin());
  } else if constexpr (kind == SplitKind::category_set || kind == SplitKind::interval) {
    const std::uint32_t c = kind == SplitKind::interval ? read.code(rule.feature()) : read.category(rule.feature());
    if (c == kMissingCode) return Route::missing;
    return cat_mask_goes_left(rule.mask(), c) ? Route::left : Route::right;
  } else if constexpr (kind == SplitKind::oblique) {
    // Formed in f64 from the codes and the f32 weights, against the f32 threshold.
    const std::uint32_t a = rule.oblique_a();
    if (a == kNoFeature) return Route::missing;
    const std::uint32_t ca = read.code(a);
    if (ca == kMissingCode) return Route::missing;
    double x = static_cast<double>(ca) * rule.weight_a();
    const std::uint32_t b = rule.oblique_b();
    if (b != kNoFeature) {
      const std::uint32_t cb = read.code(b);
      if (cb == kMissingCode) return Route::missing;
      x = x + static_cast<double>(cb) * rule.weight_b();
    }
    return x <= rule.threshold() ? Route::left : Route::right;
  } else if constexpr (kind == SplitKind::cat_pair) {
    // A missing or unseen category on either feature takes the missing direction.
    const std::uint32_t ca = read.category(rule.feature());
    const std::uint32_t cb = read.category(rule.feature_b());
    if (ca == kMissingCode || cb == kMissingCode) return Route::missing;
    return cat_pair_cell_route(ca, cb, rule.map_a(), rule.map_b(), rule.k_buckets(), rule.cell_mask());
  } else {
    static_assert(kind == SplitKind::score);
    const double s = read.score();
    if (!std::isfinite(s)) return Route::missing;
    return s <= rule.threshold() ? Route::left : Route::right;
  }
}

// The rule of a split whose kind is known at run time (a candidate).
template <class Rule, class Reader>
Route route_split(SplitKind kind, const Rule& rule, const Reader& read) {
  switch (kind) {
    case SplitKind::threshold: return route_kind<SplitKind::threshold>(rule, read);
    case SplitKind::category_set: return route_kind<SplitKind::category_set>(rule, read);
    case SplitKind::interval: return route_kind<SplitKind::interval>(rule, read);
    case SplitKind::oblique: return route_kind<SplitKind::oblique>(rule, read);
    case SplitKind::cat_pair: return route_kind<SplitKind::cat_pair>(rule, read);
    case SplitKind::score: return route_kind<SplitKind::score>(rule, read);
  }
  return Route::missing;
}

// Route of node p of a finished tree for a walk that accepts `kinds`.
template <SplitKinds kinds, class Reader>
[[gnu::always_inline]] inline Route route_node(const DecisionTree& t, std::uint64_t p, const Reader& read) {
  return visit_node_kind<kinds>(t, p, [&](std::uint64_t f) { return read.categorical(f); }, [&](auto kind) {
    return route_kind<decltype(kind)::value>(NodeRule{t, p}, read);
  });
}

// The child a decided route leads to: left, right, or the missing direction for the rest.
[[gnu::always_inline]] inline std::uint32_t route_child(const DecisionTree& t, std::uint64_t p, Route r) {
  const bool left = r == Route::left || (r != Route::right && t.missing_goes_left[p]);
  return left ? t.left_children[p] : t.right_children[p];
}

// A decided route as "goes left", for a split whose missing direction is `missing_left`; a row
// the rule cannot place takes the missing direction.
inline bool route_goes_left(Route r, bool missing_left) {
  if (r == Route::left) return true;
  if (r == Route::right) return false;
  return missing_left;
}

// What split_goes_left answers for a row whose code in the candidate's feature is `code`, for the
// kinds that test that one code (a threshold, a category set, an interval); per-split tables of
// sides are built from it, so they cannot drift from the rule.
inline bool candidate_code_goes_left(const SplitCandidate& c, std::uint16_t code) {
  const CodeReader read{[code](std::uint64_t) { return code; }};
  return route_goes_left(route_split(c.kind, CandidateRule{c}, read), c.missing_goes_left);
}

}  // namespace quorvel
