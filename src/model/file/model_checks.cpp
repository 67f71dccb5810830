#include "model/file/model_checks.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>

#include "model/features/augmented_matrix.h"
#include "model/model_record.h"
#include "model/options.h"
#include "model/predict/score_column.h"
#include "platform/number_text.h"
#include "platform/numeric.h"
#include "tree/walks/traversal_virtual.h"

namespace quorvel {
namespace {

constexpr std::size_t kMaxEdges = kMissingCode - 1;
constexpr std::uint64_t kMaxOrderedCtrPermutations = 64;

std::string length_message(std::string_view field, std::size_t have, std::string_view expected_text,
                           std::uint64_t expected) {
  return std::string(field) + " has " + std::to_string(have) + " entries, expected " + std::string(expected_text) +
         std::to_string(expected);
}

// A feature reference: a column below the limit, or the "none" mark where one is allowed.
bool feature_ok(std::uint64_t f, std::uint64_t limit, bool none_allowed) {
  return f < limit || (none_allowed && f == kNoFeature);
}

// The first raw column of `tuples` (each a list of columns) at or beyond `raw_width`.
template <class Tuple>
std::optional<std::string> column_beyond(std::string_view field, std::span<const Tuple> tuples,
                                         std::uint64_t raw_width) {
  for (std::size_t t = 0; t < tuples.size(); ++t)
    for (const std::uint64_t c : tuples[t])
      if (c >= raw_width)
        return std::string(field) + "[" + std::to_string(t) + "] names column " + std::to_string(c) + " of " +
               std::to_string(raw_width) + " raw columns";
  return std::nullopt;
}

// The first entry among the first `applied` tables with fewer than `needed` sums.
std::optional<std::string> short_entry(std::string_view field, const std::vector<CfeTable>& tables,
                                       std::size_t applied, std::uint64_t needed) {
  for (std::size_t t = 0; t < std::min(applied, tables.size()); ++t)
    for (std::size_t i = 0; i < tables[t].size(); ++i)
      if (const std::size_t have = tables[t].cell(i).sums.size(); have < needed)
        return std::string(field) + "[" + std::to_string(t) + "] has an entry with " + std::to_string(have) +
               " sums, expected at least " + std::to_string(needed);
  return std::nullopt;
}

// Every ordered-statistic entry names raw columns and has its statistic table, so that prediction
// gives it the columns the count of engineered columns reserves for it (count tables and priors
// may be missing: a count of 0 and the overall prior stand in).
std::optional<std::string> ordered_ctr_inconsistency(const QuorvelModel& m, std::uint64_t raw_width) {
  for (std::size_t i = 0; i < m.ordered_ctr_features.size(); ++i)
    if (m.ordered_ctr_features[i] >= raw_width)
      return "ordered_ctr_features[" + std::to_string(i) + "] names column " + std::to_string(m.ordered_ctr_features[i]) +
             " of " + std::to_string(raw_width) + " raw columns";
  if (auto what = column_beyond<U64Pair>("ordered_ctr_pair_features", m.ordered_ctr_pair_features, raw_width))
    return what;
  if (auto what = column_beyond<U64Triple>("ordered_ctr_triple_features", m.ordered_ctr_triple_features, raw_width))
    return what;
  const struct {
    std::string_view maps, entries;
    std::size_t have, expected;
  } tables[] = {
      {"ordered_ctr_maps", "ordered_ctr_features", m.ordered_ctr_maps.size(), m.ordered_ctr_features.size()},
      {"ordered_ctr_pair_maps", "ordered_ctr_pair_features", m.ordered_ctr_pair_maps.size(),
       m.ordered_ctr_pair_features.size()},
      {"ordered_ctr_triple_maps", "ordered_ctr_triple_features", m.ordered_ctr_triple_maps.size(),
       m.ordered_ctr_triple_features.size()},
  };
  for (const auto& t : tables)
    if (t.have < t.expected)
      return std::string(t.maps) + " has " + std::to_string(t.have) + " entries, expected at least " +
             std::string(t.entries) + " = " + std::to_string(t.expected);
  return std::nullopt;
}

// A category kind finds a row's level by binary search and takes the value at the level's
// position: the levels must be strictly ascending with one value each, else rows would get
// another level's value or the default.
std::optional<std::string> per_level_inconsistency(const std::string& at, const std::vector<double>& levels,
                                                   std::string_view per_level_name,
                                                   const std::vector<double>& per_level) {
  if (per_level.size() != levels.size())
    return length_message(at + "." + std::string(per_level_name), per_level.size(), "levels = ", levels.size());
  for (std::size_t i = 1; i < levels.size(); ++i)
    if (!(levels[i - 1] < levels[i]))
      return at + ".levels[" + std::to_string(i) + "] is " + number_text(levels[i]) + ", expected above levels[" +
             std::to_string(i - 1) + "] = " + number_text(levels[i - 1]);
  return std::nullopt;
}

// What evaluating one virtual feature relies on beyond its source columns: the category tables
// above, and a ratio's denominator |x_j| + eps_floor, which only a positive floor keeps from 0.
std::optional<std::string> virtual_def_inconsistency(const VirtualFeatureDef& def, const std::string& at) {
  return std::visit(
      [&](const auto& k) -> std::optional<std::string> {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, vfd::CatMeanBy> || std::is_same_v<K, vfd::CatStdBy>) {
          return per_level_inconsistency(at, k.levels, "values", k.values);
        } else if constexpr (std::is_same_v<K, vfd::CatDevBy>) {
          return per_level_inconsistency(at, k.levels, "means", k.means);
        } else if constexpr (std::is_same_v<K, vfd::Ratio>) {
          if (!(k.eps_floor > 0.0)) return at + ".eps_floor is " + number_text(k.eps_floor) + ", expected above 0";
          return std::nullopt;
        } else {
          return std::nullopt;
        }
      },
      def.kind);
}

// The category column of a per-category kind, or none for the other kinds.
std::optional<std::uint64_t> category_column(const VirtualFeatureDef& def) {
  return std::visit(
      [](const auto& k) -> std::optional<std::uint64_t> {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, vfd::CatMeanBy> || std::is_same_v<K, vfd::CatDevBy> ||
                      std::is_same_v<K, vfd::CatStdBy>) {
          return k.cat_j;
        } else {
          return std::nullopt;
        }
      },
      def.kind);
}

// The search builds per-category tables over the columns the model's cat_features marks, and
// such a column stays categorical in the binned data unless the fold evidence demoted it, which
// codes every present value as the one bin of the single edge 0.0.
std::optional<std::string> category_column_inconsistency(const QuorvelModel& m, const BinnedData& b,
                                                         std::uint64_t c, const std::string& at) {
  const bool declared = c < m.cat_features.size() && m.cat_features[c];
  if (!declared) return at + ".cat_j names column " + std::to_string(c) + ", which cat_features marks numeric";
  if (b.is_categorical[c]) return std::nullopt;
  const bool demoted = m.cfe_demote_raw && !m.cfe_tuples.empty() && b.bin_edges[c] == std::vector<double>{0.0};
  if (demoted) return std::nullopt;
  return "is_categorical[" + std::to_string(c) + "] is false for categorical column " + std::to_string(c) +
         " that " + at + " reads as categories, expected true (or the column demoted by the fold evidence)";
}

}  // namespace

std::optional<std::string> option_inconsistency(const QuorvelModel& m) {
  // The ceilings the constructor applies hold for a file too: a refit must not train with what
  // the constructor refuses.
  if (auto what = option_ceiling_inconsistency(m)) return what;
  // The options were normalised as read, so fold_ordered is no more than the constructor keeps.
  // Ordered multi-output boosting deals the rows to this many buckets (row index modulo the count)
  // and keeps a score copy of every row per bucket, growing a tree per bucket and member each
  // round: a file's count is bounded so that it cannot ask for rows x rows scores.
  constexpr std::uint64_t kMaxOrderedBuckets = 64;
  if (m.ordered_n_buckets == 0) return std::string("ordered_n_buckets is 0, expected at least 1");
  if (m.ordered_n_buckets > kMaxOrderedBuckets)
    return "ordered_n_buckets is " + std::to_string(m.ordered_n_buckets) + ", expected at most " +
           std::to_string(kMaxOrderedBuckets);
  // Ordered target statistics shuffle every kept column's rows into folds this many times, so a
  // file's count is bounded as the bucket count is: more shufflings only refine an average.
  if (m.ordered_ctr_permutations > kMaxOrderedCtrPermutations)
    return "ordered_ctr_permutations is " + std::to_string(m.ordered_ctr_permutations) + ", expected at most " +
           std::to_string(kMaxOrderedCtrPermutations);
  return std::nullopt;
}

std::optional<std::string> tree_inconsistency(const DecisionTree& t, std::uint64_t feature_limit) {
  const std::size_t n = t.split_features.size();
  if (n == 0) return "no nodes";

  // Arrays of a fixed length first, then those that may also be empty.
  const auto lengths = tree_array_lengths(t);
  for (const TreeArrayLength& a : lengths)
    if (!a.may_be_empty && a.size != a.entries) return length_message(a.name, a.size, "", a.entries);
  for (const TreeArrayLength& a : lengths)
    if (a.may_be_empty && a.size != 0 && a.size != a.entries) return length_message(a.name, a.size, "0 or ", a.entries);
  if (t.ramp_slopes.empty() != t.ramp_features.empty())
    return std::string("ramp_slopes and ramp_features must both be empty or both filled");

  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t f = t.split_features[i];
    if (f == kLeafFeature) continue;
    if (f != kScoreSplitFeature && f >= feature_limit)
      return "node " + std::to_string(i) + " splits on feature " + std::to_string(f) + " of " +
             std::to_string(feature_limit);
    // Children come after their parent, so every walk from the root ends.
    for (const std::uint32_t child : {t.left_children[i], t.right_children[i]})
      if (child <= i || child >= n)
        return "node " + std::to_string(i) + " has child " + std::to_string(child) + " (nodes " +
               std::to_string(i + 1) + " to " + std::to_string(n - 1) + " allowed)";
  }

  const auto bad_feature = [&](std::string_view field, std::uint64_t f) {
    return std::string(field) + " refers to feature " + std::to_string(f) + " of " + std::to_string(feature_limit);
  };
  for (const std::uint32_t f : t.oblique_features)
    if (!feature_ok(f, feature_limit, true)) return bad_feature("oblique_features", f);
  for (const std::uint32_t f : t.cat_pair_feat2)
    if (!feature_ok(f, feature_limit, true)) return bad_feature("cat_pair_feat2", f);
  for (const std::uint32_t f : t.ramp_features)
    if (!feature_ok(f, feature_limit, true)) return bad_feature("ramp_features", f);
  for (const std::uint32_t f : t.leaf_pair_features)
    if (!feature_ok(f, feature_limit, true)) return bad_feature("leaf_pair_features", f);
  for (const auto& [a, b] : t.quad_pairs)
    if (!feature_ok(a, feature_limit, false) || !feature_ok(b, feature_limit, false))
      return bad_feature("quad_pairs", a >= feature_limit ? a : b);
  for (const auto& lookup : t.cat_lookups) {
    if (!lookup) continue;
    if (!feature_ok(lookup->feature, feature_limit, false)) return bad_feature("cat_lookups", lookup->feature);
    if (!feature_ok(lookup->feature2, feature_limit, true)) return bad_feature("cat_lookups", lookup->feature2);
    if (!feature_ok(lookup->feature3, feature_limit, true)) return bad_feature("cat_lookups", lookup->feature3);
  }
  return std::nullopt;
}

std::optional<std::string> tree_weight_inconsistency(const QuorvelModel& m) {
  // Prediction weighs a tree beyond the list by 1, so a list that stops short would put the later
  // trees back at full weight. A longer list is what early stopping leaves: the weights of the
  // rounds it dropped, which weigh no tree.
  const std::size_t weights = m.dart_tree_weights.size(), trees = m.trees.size();
  if (weights != 0 && weights < trees)
    return "dart_tree_weights has " + std::to_string(weights) + " entries, expected 0 or at least " +
           std::to_string(trees) + ", one per tree";
  const double lowest = lowest_tree_weight(m);
  const auto fault = tree_weight_fault(m, m.dart_tree_weights, lowest);
  if (!fault) return std::nullopt;
  const std::string at =
      "dart_tree_weights[" + std::to_string(fault->index) + "] is " + number_text(m.dart_tree_weights[fault->index]);
  if (fault->kind == TreeWeightFault::Kind::value)
    return at + ", expected a finite weight of at least " + number_text(lowest);
  return at + ": the weighted trees reach beyond the largest float, so predictions would overflow";
}

std::optional<std::string> binned_inconsistency(const BinnedData& b) {
  const std::uint64_t nf = b.n_features;
  const std::uint64_t cells = saturating_mul(nf, b.n_rows);
  if (b.bin_indices.size() != cells)
    return length_message("bin_indices", b.bin_indices.size(), "n_features * n_rows = ", cells);
  const struct {
    std::string_view name;
    std::size_t size;
  } per_feature[] = {
      {"bin_edges", b.bin_edges.size()},
      {"is_categorical", b.is_categorical.size()},
      {"feature_has_missing", b.feature_has_missing.size()},
      {"feature_non_missing_count", b.feature_non_missing_count.size()},
  };
  for (const auto& s : per_feature)
    if (s.size != nf) return length_message(s.name, s.size, "n_features = ", nf);

  if (b.n_raw_features > nf)
    return "n_raw_features is " + std::to_string(b.n_raw_features) + ", beyond n_features = " + std::to_string(nf);
  // Codes are 16-bit with the top value marking a missing cell (a categorical feature also
  // codes values beyond its kept levels as the count of levels).
  for (std::size_t f = 0; f < b.bin_edges.size(); ++f)
    if (b.bin_edges[f].size() > kMaxEdges)
      return "bin_edges[" + std::to_string(f) + "] has " + std::to_string(b.bin_edges[f].size()) +
             " entries, expected at most " + std::to_string(kMaxEdges);
  for (std::size_t f = 0; f < b.feature_non_missing_count.size(); ++f)
    if (b.feature_non_missing_count[f] > b.n_rows)
      return "feature_non_missing_count[" + std::to_string(f) + "] is " +
             std::to_string(b.feature_non_missing_count[f]) + ", beyond n_rows = " + std::to_string(b.n_rows);

  // The sparse index: n_features + 1 running ends from 0 over the two entry arrays.
  const std::size_t entries = b.non_missing_row_indices.size();
  if (b.non_missing_bin_values.size() != entries)
    return length_message("non_missing_bin_values", b.non_missing_bin_values.size(), "", entries);
  if (b.non_missing_offsets.size() != saturating_add(nf, 1))
    return length_message("non_missing_offsets", b.non_missing_offsets.size(), "n_features + 1 = ",
                          saturating_add(nf, 1));
  if (b.non_missing_offsets.front() != 0) return std::string("non_missing_offsets must start at 0");
  for (std::size_t f = 0; f + 1 < b.non_missing_offsets.size(); ++f)
    if (b.non_missing_offsets[f + 1] < b.non_missing_offsets[f])
      return std::string("non_missing_offsets must not decrease");
  if (b.non_missing_offsets.back() != entries)
    return "non_missing_offsets ends at " + std::to_string(b.non_missing_offsets.back()) + ", expected " +
           std::to_string(entries);
  for (const std::uint32_t r : b.non_missing_row_indices)
    if (r >= b.n_rows) return "non_missing_row_indices holds row " + std::to_string(r) + " of " + std::to_string(b.n_rows);

  // Lookup columns: as many flags as counts, a code column for each, no more than the features.
  const std::size_t cll = b.cll_is_categorical.size();
  if (b.cll_n_bins.size() != cll) return length_message("cll_n_bins", b.cll_n_bins.size(), "", cll);
  if (cll > nf) return length_message("cll_is_categorical", cll, "at most n_features = ", nf);
  const std::uint64_t cll_cells = saturating_mul(cll, b.n_rows);
  if (b.cll_hash_bins.size() != cll_cells)
    return length_message("cll_hash_bins", b.cll_hash_bins.size(), "lookup columns * n_rows = ", cll_cells);

  if (b.virtual_first_id == kNoVirtualFeature) {
    if (!b.virtual_defs.empty()) return std::string("virtual_defs without virtual_first_id");
  } else if (saturating_add(b.virtual_first_id, b.virtual_defs.size()) > nf) {
    return "virtual features " + std::to_string(b.virtual_first_id) + " + " + std::to_string(b.virtual_defs.size()) +
           " beyond n_features = " + std::to_string(nf);
  }
  return std::nullopt;
}

std::optional<std::string> engineered_inconsistency(const QuorvelModel& m) {
  if (!m.binned) return std::nullopt;
  // What the fold-evidence encodings read per row: a prior and sums for each of the K outputs of
  // the tables the apply pairs with tuples, and one sum per residual entry.
  const std::size_t tuples = m.cfe_tuples.size();
  if (tuples > 0 && m.cfe_n_out > 0) {
    if (m.cfe_prior.size() < m.cfe_n_out)
      return "cfe_prior has " + std::to_string(m.cfe_prior.size()) + " entries, expected at least cfe_n_out = " +
             std::to_string(m.cfe_n_out);
    if (auto what = short_entry("cfe_tables", m.cfe_tables, tuples, m.cfe_n_out)) return what;
  }
  if (tuples > 0)
    if (auto what = short_entry("cfe_resid_tables", m.cfe_resid_tables, tuples, 1)) return what;

  // The caller's matrix is as wide as training's raw matrix: the binned data's input columns
  // less the engineered ones rebuilt from it.
  const std::uint64_t input = input_column_count(m, *m.binned);
  const std::uint64_t engineered = engineered_column_count(m);
  if (engineered > input)
    return "the tables give " + std::to_string(engineered) + " engineered columns, beyond the " +
           std::to_string(input) + " input columns of the binned data";
  const std::uint64_t raw_width = input - engineered;
  if (auto what = column_beyond<std::vector<std::uint64_t>>("cfe_tuples", m.cfe_tuples, raw_width)) return what;
  if (auto what = ordered_ctr_inconsistency(m, raw_width)) return what;
  if (auto what = column_beyond<U64Pair>("numeric_interaction_pairs", m.numeric_interaction_pairs, raw_width))
    return what;
  return column_beyond<U64Pair>("categorical_interaction_pairs", m.categorical_interaction_pairs, raw_width);
}

std::optional<std::string> row_read_inconsistency(const QuorvelModel& m) {
  if (!m.binned) return std::nullopt;
  const BinnedData& b = *m.binned;
  // The raw walks read these features from the row itself, which holds the input columns (raw,
  // then engineered); the virtual features and the running-score column lie beyond them.
  const std::uint64_t width = input_column_count(m, b);
  const auto categorical = [&](std::uint64_t f) { return f < width && f < b.is_categorical.size() && b.is_categorical[f]; };
  const auto of_width = " of the " + std::to_string(width) + " input columns";
  for (std::size_t t = 0; t < m.trees.size(); ++t) {
    const DecisionTree& tree = m.trees[t];
    const std::string at_tree = "tree " + std::to_string(t) + ": ";
    // A categorical pair, where a walk reads one (a leaf or an oblique node never is), pairs two
    // categorical columns: on another column the binned and the raw walks would code it apart.
    for (std::size_t p = 0; p < tree.split_features.size(); ++p) {
      const std::uint32_t a = tree.split_features[p];
      if (a == kLeafFeature || p >= tree.cat_pair_feat2.size() || tree.cat_pair_feat2[p] == kNoFeature ||
          (p < tree.is_oblique_split.size() && tree.is_oblique_split[p]))
        continue;
      for (const std::uint64_t f : {std::uint64_t{a}, std::uint64_t{tree.cat_pair_feat2[p]}})
        if (!categorical(f))
          return at_tree + "node " + std::to_string(p) + " pairs feature " + std::to_string(f) +
                 ", expected a categorical column" + of_width;
    }
    // Categorical lookup tables read their codes from the row's own columns.
    for (std::size_t leaf = 0; leaf < tree.cat_lookups.size(); ++leaf) {
      const auto& l = tree.cat_lookups[leaf];
      if (!l || l->is_numeric) continue;
      for (const std::uint32_t f : {l->feature, l->feature2, l->feature2 != kNoFeature ? l->feature3 : kNoFeature})
        if (f != kNoFeature && f >= width)
          return at_tree + "cat_lookups[" + std::to_string(leaf) + "] reads feature " + std::to_string(f) +
                 ", beyond the " + std::to_string(width) + " input columns";
    }
  }
  // A virtual feature is computed from the row's columns.
  for (std::size_t j = 0; j < b.virtual_defs.size(); ++j) {
    const std::size_t need = virtual_def_row_width(b.virtual_defs[j]);
    if (need > width)
      return "binned data: virtual_defs[" + std::to_string(j) + "] reads column " + std::to_string(need - 1) +
             ", beyond the " + std::to_string(width) + " input columns";
  }
  return std::nullopt;
}

std::optional<std::string> virtual_inconsistency(const QuorvelModel& m) {
  if (!m.binned) return std::nullopt;
  const BinnedData& b = *m.binned;
  // Every column past the materialised ones (raw, engineered, the running score) is virtual and
  // is computed from its definition; a column without one would read as missing in every walk.
  const std::uint64_t reserved = b.n_features - b.n_raw_features;
  if (b.virtual_defs.size() != reserved)
    return "binned data: " + length_message("virtual_defs", b.virtual_defs.size(), "n_features - n_raw_features = ",
                                            reserved);
  // The walks take every feature from virtual_first_id on as virtual and every one below it from
  // the row, which holds the input columns: the two meet only at the input width. Without
  // virtual features the mark stays at all ones, as binning writes it.
  const std::uint64_t input = input_column_count(m, b);
  if (b.virtual_defs.empty()) {
    if (b.virtual_first_id != kNoVirtualFeature)
      return "binned data: virtual_first_id is " + std::to_string(b.virtual_first_id) +
             " without virtual_defs, expected " + std::to_string(kNoVirtualFeature);
    return std::nullopt;
  }
  if (b.virtual_first_id != input)
    return "binned data: virtual_first_id is " + std::to_string(b.virtual_first_id) + ", expected " +
           std::to_string(input) + ", the count of input columns";
  // The search sees the raw columns only, and training computes the features from them.
  const std::uint64_t engineered = engineered_column_count(m);
  const std::uint64_t raw_width = input > engineered ? input - engineered : 0;
  for (std::size_t j = 0; j < b.virtual_defs.size(); ++j) {
    const std::string at = "virtual_defs[" + std::to_string(j) + "]";
    const std::size_t need = virtual_def_row_width(b.virtual_defs[j]);
    if (need > raw_width)
      return "binned data: " + at + " reads column " + std::to_string(need - 1) + " of the " +
             std::to_string(raw_width) + " raw columns";
    if (auto what = virtual_def_inconsistency(b.virtual_defs[j], at)) return "binned data: " + *what;
    // Virtual values are numbers: the walks and the split search never read them as categories.
    if (b.is_categorical[input + j])
      return "binned data: is_categorical[" + std::to_string(input + j) + "] is true for the virtual column of " + at +
             ", expected false";
    if (const auto c = category_column(b.virtual_defs[j]))
      if (auto what = category_column_inconsistency(m, b, *c, at)) return "binned data: " + *what;
  }
  return std::nullopt;
}

}  // namespace quorvel
