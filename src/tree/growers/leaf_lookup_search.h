#pragma once
// Lookup tables for one leaf: per-code gradient and hessian sums of candidate tables, their
// score, the smoothed table a leaf carries, and the search over one-feature, pair, tuple and
// coarse numeric tables that the leaf models start from.
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "tree/cat_lookup.h"

namespace quorvel {

struct BinnedData;

// The statistics of one candidate table; the key fields are copied into the built CatLookup so
// the table is read with the same cell rule that filled it.
struct LookupCells {
  std::vector<double> grad_sums;
  std::vector<double> hess_sums;
  double gain = 0.0;
  std::uint64_t feature = 0;
  std::uint32_t feature2 = kNoFeature;
  std::uint32_t feature3 = kNoFeature;
  std::uint64_t n_cells = 0;
  std::uint64_t n_used_cells = 0;  // cells whose hessian sum reaches min_child_weight
  std::uint64_t pair_stride = 0;   // 0: hashed pair cells
  std::uint64_t triple_stride = 0; // 0: hashed triple cells
  double smoothing = 0.0;          // the weight its cells are pulled toward the node's value with
};

// Options of the pair and tuple tables (cat_tuple_* options).
struct CatTupleParams {
  std::uint64_t max_order = 3;
  std::uint64_t top_features = 5;
  std::uint64_t hash_bins = 128;
  std::uint64_t min_leaf = 64;
  double gain_margin = 0.05;
  std::uint8_t enabled = 0;
};

// A fixed table key for one leaf.
struct CatTupleSpec {
  std::uint64_t n_cells = 1;
  std::uint64_t pair_stride = 0;  // 0: hashed pair cells
  std::uint32_t feature = 0;
  std::uint32_t feature2 = kNoFeature;
};

// What a lookup search reads about one leaf. `skip_feature` is a column no table may use (the
// running-score column, which only plain threshold splits may read).
struct LeafRowsInput {
  const BinnedData& binned;
  std::span<const double> grad;
  std::span<const double> hess;
  std::span<const std::uint32_t> rows;
  double grad_sum = 0.0;        // G over rows
  double hess_sum = 0.0;        // H over rows
  double value = 0.0;           // the leaf's current value
  double lambda_reg = 0.0;
  double gamma = 0.0;
  double min_child_weight = 0.0;
  double cat_lookup_smooth = 0.0;
  bool adaptive_cat_lookup_smooth = false;
  const CatTupleSpec* spec = nullptr;
  const CatTupleParams* tuple = nullptr;
  std::optional<std::uint64_t> skip_feature = {};
};

// Lookup codes of one node can hold at most this many cells (code 0xFFFF is missing).
inline constexpr std::uint64_t kMaxLookupCells = 0xFFFF;

// The lookup feature whose per-code Newton values explain the node's gradients best, or none.
std::optional<LookupCells> screen_cat_lookup_features(const BinnedData& binned, std::span<const double> grad,
                                                      std::span<const double> hess,
                                                      std::span<const std::uint32_t> rows, double grad_sum,
                                                      double hess_sum, double lambda_reg, double gamma,
                                                      double min_child_weight,
                                                      std::optional<std::uint64_t> skip_feature = std::nullopt);

// The spread of a table's cells as the data show it. dispersion: the rows' noise per unit of
// hessian, from their scatter about their own cell's Newton value (pearson_sum: the summed g^2 / h of
// the n_rows rows of positive hessian in the cells); strength: that noise over the spread of the
// cells' true values, in hessian, +inf where the cells spread no more than noise does. A cell of
// hessian h_c then moves h_c / (h_c + strength) of the way from the node's value to its own: a
// category of a few rows stays near the node's value, one of many rows takes about its own.
struct CellSpread {
  double dispersion = 0.0;
  double strength = std::numeric_limits<double>::infinity();
};
CellSpread read_cell_spread(std::span<const double> grad_sums, std::span<const double> hess_sums, double pearson_sum,
                            double n_rows);

// The gain a table of cells pulled toward the node's Newton value with weight `smoothing` can be
// expected to keep on new rows: its gain on the node's rows less the noise gain of its cells (the
// dispersion times their degrees of freedom beyond the node's value). 0 or below: nothing to gain.
double shrunk_cells_gain(std::span<const double> grad_sums, std::span<const double> hess_sums, double lambda_reg,
                         double min_child_weight, double smoothing, double dispersion);

// The categorical lookup of a node scored as it will be kept: the lookup feature whose table keeps
// the largest shrunk_cells_gain less gamma per square root of its used cells; none where no table
// keeps a positive gain. A table of more than kCatFewLevels used cells pulls them toward the node's
// value with user_smoothing (cat_lookup_smooth) or the strength its cells show where larger, and is
// charged their noise gain; one of fewer keeps user_smoothing and its gain on the node's rows.
std::optional<LookupCells> screen_shrunk_lookup(const BinnedData& binned, std::span<const double> grad,
                                                std::span<const double> hess, std::span<const std::uint32_t> rows,
                                                double lambda_reg, double gamma, double min_child_weight,
                                                double user_smoothing,
                                                std::optional<std::uint64_t> skip_feature = std::nullopt);

// The table of `cells`, each used cell pulled toward `parent_value` with weight `smoothing`.
CatLookup build_cat_lookup(const LookupCells& cells, double parent_value, double smoothing, double lambda_reg,
                           double min_child_weight);

struct LookupFit {
  CatLookup lookup;
  double gain = 0.0;
};

LookupFit lookup_fit_from_cells(double parent_value, double smoothing, double lambda_reg, double min_child_weight,
                                LookupCells cells, double gain);

// Empirical-Bayes smoothing strength of a categorical table (s_c itself when `adaptive` is off).
double adaptive_lookup_smoothing(std::span<const double> grad_sums, std::span<const double> hess_sums,
                                 double grad_sum, double hess_sum, double lambda_reg, double min_child_weight,
                                 double cat_lookup_smooth, bool adaptive);

// The degrees-of-freedom shrink of a table gain g (smoothing s, factor f, n rows).
double shrink_table_gain(double g, std::span<const double> hess_sums, double smoothing, double factor,
                         std::uint64_t n_rows, double lambda_reg, double min_child_weight);

// The best lookup table of one leaf (none when cat_lookup_smooth <= 0 or nothing scores > 0).
std::optional<LookupFit> search_leaf_lookup(const LeafRowsInput& in);

}  // namespace quorvel
