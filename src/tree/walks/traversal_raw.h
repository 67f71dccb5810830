#pragma once
// Walks of raw (unbinned) rows through a DecisionTree. A raw row holds the training matrix's
// materialised columns (raw, then engineered); features at or above virtual_first_id are
// evaluated from their definitions. The BinnedData supplies edges, levels and definitions.
// Every walk follows one path: a row reaches the leaf its saved-edge codes reach in the binned
// walks, missing and unseen categories included.
#include <cmath>
#include <limits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tree/binning/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/splits/split_route.h"
#include "tree/walks/traversal.h"

namespace quorvel {

// One raw row and its length.
struct RawRow {
  const double* x = nullptr;
  std::size_t len = 0;
};

// Value of feature f on the row; NaN when missing (beyond the row, or an unknown virtual feature).
double raw_feature_value(const BinnedData& binned, std::uint64_t f, RawRow row);

// Code of a categorical value of feature f, as binned rows get it: the index of the level it
// equals, the unkept-level code for a level the category cap left out, or none for a category
// never seen in training (which then goes the way of a missing value).
std::optional<std::uint64_t> match_category(const BinnedData& binned, std::uint64_t f, double v);

// A raw row read through the saved edges: numeric codes are the first edge >= the value (clamped
// to the last), category codes the matching level (missing for a level never seen), so raw rows
// route as their binned codes do.
struct RawReader {
  const BinnedData& binned;
  RawRow row;
  double running_score = std::numeric_limits<double>::quiet_NaN();

  // The numeric threshold test with the row's value and the edge it was compared with.
  struct ThresholdTest {
    Route route;
    double value = 0.0;
    double edge = 0.0;
  };

  [[gnu::always_inline]] double value(std::uint64_t f) const {
    if (f < binned.virtual_first_id) return f < row.len ? row.x[f] : std::numeric_limits<double>::quiet_NaN();
    return raw_feature_value(binned, f, row);
  }
  const std::vector<double>& edges(std::uint64_t f) const { return at(binned.bin_edges, f); }
  std::uint32_t code(std::uint64_t f) const;
  std::uint32_t category(std::uint64_t f) const;
  [[gnu::always_inline]] ThresholdTest threshold_test(std::uint64_t f, std::uint16_t bin) const {
    const double v = value(f);
    if (std::isnan(v)) return {Route::missing};
    const auto& e = edges(f);
    if (e.empty()) return {Route::missing};  // every value of such a column is coded missing
    const double edge = threshold_edge(e, bin);
    return {v <= edge ? Route::left : Route::right, v, edge};
  }
  Route threshold(std::uint64_t f, std::uint16_t bin) const { return threshold_test(f, bin).route; }
  bool categorical(std::uint64_t f) const { return f < binned.is_categorical.size() && binned.is_categorical[f]; }
  double score() const { return running_score; }
};

double tree_output_raw(const DecisionTree& tree, std::uint64_t node, const BinnedData& binned, RawRow row);
double tree_output_raw_with_score(const DecisionTree& tree, std::uint64_t node, const BinnedData& binned, RawRow row,
                                  double score);
double leaf_output_raw(const DecisionTree& tree, std::uint64_t leaf, const BinnedData& binned, RawRow row);
// The ramp part of a leaf's output on a raw row (also used by the soft walk).
double leaf_ramp_sum_raw(const DecisionTree& tree, std::uint64_t leaf, const BinnedData& binned, RawRow row);
// The pair term of a leaf's output on a raw row (also used by the soft walk): 0 without one.
double leaf_pair_term_raw(const DecisionTree& tree, std::uint64_t leaf, const BinnedData& binned, RawRow row);
// For trees whose internal nodes are all numeric thresholds, without lookups or leaf terms.
double tree_output_raw_plain(const DecisionTree& tree, const BinnedData& binned, RawRow row);

// Turns the plain numeric splits on column `feature` into splits on the running score, with
// threshold edges[split_bins] rounded up to f32 (the rows at the edge stay left); true when a
// node changed.
bool mark_score_feature_splits(DecisionTree& tree, std::uint32_t feature, const std::vector<double>& edges);

// Leaf a raw row reaches.
std::uint32_t leaf_index_raw(const DecisionTree& tree, const BinnedData& binned, RawRow row);

// Leaf numbers of rows [begin, end) of the row-major matrix x (n_cols columns) in every tree:
// row-major, (end - begin) x trees.size().
std::vector<std::uint32_t> par_leaf_indices_raw(const std::vector<DecisionTree>& trees, const BinnedData& binned,
                                                const double* x, std::size_t n_cols, std::size_t begin,
                                                std::size_t end);

}  // namespace quorvel
