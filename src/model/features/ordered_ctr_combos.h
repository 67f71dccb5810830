#pragma once
// The pair and triple stage of the ordered target statistics, run by fit_ordered_ctr right
// after its single columns are kept.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "model/features/ordered_ctr.h"

namespace quorvel {

// Key of a pair (N = 2) or triple (N = 3) of value keys, members in their stored order.
template <std::size_t N>
std::int64_t ctr_combo_key(const std::array<std::int64_t, N>& k) {
  if constexpr (N == 2) return ctr_pair_key(k[0], k[1]);
  else return ctr_triple_key(k[0], k[1], k[2]);
}

// What the single stage derived from the model and the labels.
struct CtrSettings {
  double smooth = 30.0;        // s, floored
  double rows = 0.0;           // weighted row count
  double mean = 0.0;           // weighted label mean, the prior
  double pseudo = 0.0;         // s * mean
  std::uint64_t permutations = 1;
  std::uint64_t min_count = 1;  // m, floored at 1
  std::uint64_t cell_floor = 5;  // rows a pair or triple needs per key on average
  std::uint64_t top = 0;        // most entries kept per stage
  bool binary = false;
  InterruptPoll interrupt;      // asked by every out-of-fold pass
  std::span<const double> weights;  // per row in units of the mean positive weight; empty: all 1
};

// Score of a key with (weighted) count n and label sum t against the base rate b: for "binary" the
// log-likelihood gain of the smoothed rate over b (b already clamped), otherwise
// n * (smoothed mean - b)^2.
double ctr_cell_score(const CtrSettings& cs, double n, double t, double b);

// Whether a scored grouping is a candidate: finite and positive, over a counted weight of at
// least 2m.
bool ctr_accepted(const CtrSettings& cs, double score, double counted);

// clamp(v, 1e-6, 0.999999)
double ctr_clip(double v);

// Scores every pair of the kept single columns (and, for "binary", every triple), keeps the
// best, records their members and tables in the model and returns their three columns each.
// `singles` are the single stage's columns (out-of-fold statistic and count of each kept column,
// in the order of model.ordered_ctr_features).
Columns fit_ordered_ctr_combos(QuorvelModel& model, std::span<const double> x, std::span<const double> y,
                               std::size_t n_rows, std::size_t n_cols, const CtrSettings& cs, const Columns& singles,
                               ChaChaRng& rng);

}  // namespace quorvel
