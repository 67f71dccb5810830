#pragma once
// The vertical initialisation: before the first tree, an additive model of one step function per
// raw feature is fitted by a few backfitting cycles, and training starts from its per-row values
// instead of base_score. The model is kept as the record's vertical prior, which prediction adds
// up for rows given without initial scores.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace quorvel {

struct QuorvelModel;

// Fits model.vertical_prior for "binary" and "regression" when `vertical_init` is set, from x
// (row-major n x c), the labels y (n) and the optional sample weights, starting from the
// model's base_score. Returns the training rows' start scores (the prior's value of each row,
// computed as prediction computes it) when a prior is kept; otherwise empties the prior (mean
// 0) and returns none. A row whose sample weight is zero (or negative, or not finite) plays no
// part, not even in the edges; class weights that are not finite and positive count as 1, as in
// the start score and the gradients.
std::optional<std::vector<double>> fit_vertical_prior(QuorvelModel& model, std::span<const double> x,
                                                      std::span<const double> y, std::size_t n, std::size_t c,
                                                      const std::vector<double>* sample_weight);

// Slot of a value among a feature's edges, as prediction finds it: the number of edges strictly
// below it (a value equal to an edge falls in the slot below), or len(edges) + 1 for NaN and
// infinities.
inline std::size_t vertical_prior_slot(const std::vector<double>& edges, double x) {
  if (!std::isfinite(x)) return edges.size() + 1;
  return static_cast<std::size_t>(std::lower_bound(edges.begin(), edges.end(), x) - edges.begin());
}

// Bin limit of n training rows: round(sqrt(n)), at least 4 and at most 64.
std::size_t vertical_bin_limit(std::size_t n);

// Edges of a feature from its finite values sorted ascending: none for fewer than `min_count`
// values or a constant column; otherwise up to b - 1 distinct quantiles, b = round(sqrt(count))
// clamped to [4, limit].
std::vector<double> vertical_feature_edges(std::span<const double> sorted, std::size_t min_count,
                                           std::size_t limit);

}  // namespace quorvel
