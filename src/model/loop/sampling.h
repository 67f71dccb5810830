#pragma once
// Row samples of the trees: plain fraction sampling (with or without replacement), the samples
// of a multi-tree round, fraction-of-a-list sampling, gradient-based sampling and bootstrap
// weights. Every function documents the order in which it draws from the generator.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/random.h"

namespace quorvel {

using RowIds = std::vector<std::uint32_t>;

// k = floor(n x rate) rows (saturating; NaN or negative gives 0). Without replacement: every
// row in order when k >= n (no draws), else a forward partial Fisher-Yates of k positions.
// With replacement: min(k, n) draws of a uniform row.
RowIds sample_rows(double rate, bool with_replacement, ChaChaRng& rng, std::size_t n);
// The same into `out`, whose storage is reused when every row is taken in order.
void sample_rows_into(RowIds& out, double rate, bool with_replacement, ChaChaRng& rng, std::size_t n);

struct GroupSampling {
  double subsample_rate = 1.0;
  bool use_bootstrap = false;
  bool antithetic_subtrees = false;
};
// One sample per tree of a round of m trees (one sample when m < 2).
std::vector<RowIds> sample_rows_for_group(const GroupSampling& s, ChaChaRng& rng, std::size_t n, std::size_t m);

// The same samples handed out one at a time, so a round of many trees holds one sample rather
// than one per tree. Construction takes every draw of the round from `rng` (it ends where
// sample_rows_for_group leaves it); next() gives the samples in tree order, replaying the draws
// from a copy of the generator as it stood before them.
class RowGroupSampler {
 public:
  RowGroupSampler(const GroupSampling& s, ChaChaRng& rng, std::size_t n, std::size_t m);
  // Sample of the next tree into `out`; an internal failure after the m-th.
  void next(RowIds& out);

 private:
  GroupSampling s_;
  std::size_t n_, m_, given_ = 0;
  ChaChaRng replay_;
  RowIds perm_;      // antithetic windows: the round's one shuffle
  std::size_t window_ = 0;
  bool antithetic_ = false;
};

// max(floor(len x rate), 1) ids of the list: all of them (copied) without replacement when that
// covers the list; with replacement min(k, len) uniform picks; else forward partial Fisher-Yates.
std::vector<std::uint32_t> sample_index_subset(bool with_replacement, ChaChaRng& rng,
                                               const std::vector<std::uint32_t>& ids, double rate);

struct GradientSampling {
  double top_rate = 0.0;
  double other_rate = 0.0;
  std::string mode = "newton";
  double anneal = 0.0;
  double lambda_reg = 1.0;
};
// A second gradient and hessian that a tree's row weights scale as they scale its own pair (the
// pair fold ordering chooses splits on); none when both are null.
struct TwinVectors {
  std::vector<double>* grad = nullptr;
  std::vector<double>* hess = nullptr;
  void scale(std::uint32_t row, double w) const;
};

// Gradient-based sampling of round r of n_rounds: the rows of largest score (|g| for "classic",
// else g^2 / (h + max(lambda, 1e-6))) plus a random part of the rest whose gradient and hessian
// (and the twin's) are multiplied by (1 - top) / other in place.
RowIds gradient_based_sample(const GradientSampling& s, ChaChaRng& rng, std::vector<double>& grad,
                             std::vector<double>& hess, std::size_t r, std::size_t n_rounds, TwinVectors twin = {});

// Bootstrap weights of temperature t > 0 multiplied into the gradient and hessian (and the
// twin's) of every fit row in order, one uniform draw per row (a row listed twice is weighted
// twice).
void apply_bootstrap_weights(double temperature, ChaChaRng& rng, const RowIds& fit_rows,
                             std::vector<double>& grad, std::vector<double>& hess, TwinVectors twin = {});

}  // namespace quorvel
