#pragma once
// Interaction discovery: a small probe ensemble on the freshly binned training data shows which
// raw features split one below the other; with the numeric pairs whose product correlates with
// the labels better than either factor, the chosen pairs become product columns (numeric pairs)
// and hashed cross columns (categorical pairs) appended to the training data. The pairs and the
// new columns' edges are stored in the model so that prediction rebuilds the same columns.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvel {

struct QuorvelModel;
struct BinnedData;

struct PairCandidate {
  std::uint64_t a = 0, b = 0;  // a < b
  double score = 0.0;
};

// The numeric pairs whose product correlates with the labels better than either factor on both
// halves of the rows (even and odd rows), best first, at most `budget`. The correlations weigh the
// rows by `weights` (empty: all 1); a row of weight 0 is left out.
std::vector<PairCandidate> correlation_pairs(std::span<const double> x, std::size_t n_rows, std::size_t n_raw,
                                             std::span<const double> y, const std::vector<std::uint64_t>& numeric,
                                             std::size_t budget, std::span<const double> weights = {});

// The stage: gates on auto_interactions / auto_cat_interactions, appends the columns to `data`
// (built from x, n_rows x n_raw) with `nb` bins and fills the four interaction fields. The probe
// and the correlations weigh the rows by `weights` (empty: all 1; not read for "multiclass"),
// so a row of weight 0 plays no part.
void discover_interactions(QuorvelModel& model, BinnedData& data, std::span<const double> x, std::size_t n_rows,
                           std::size_t n_raw, std::span<const double> y, std::span<const double> weights,
                           std::uint64_t n_rounds, std::uint64_t nb);

// Appends one categorical column: its distinct non-NaN values as levels ([0.0] when none),
// NaN coded as missing.
void append_categorical_column(BinnedData& data, const std::vector<double>& column);

}  // namespace quorvel
