#pragma once
// Scoring and greedy acceptance of virtual-feature candidates: a permutation-null threshold, an
// honest check against evaluation rows, and one acceptance per pass with the accepted column's
// linear effect removed from the working residual before the next.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tree/virtual_feature_def.h"

namespace quorvel {

// Correlation over the rows below the shorter length where both values are finite; 0 with
// fewer than 2 such rows. Variances are floored at 1e-12.
double ltso_corr(std::span<const double> u, std::span<const double> v);

struct StumpGains {
  double train_gain = 0.0;
  double eval_gain = 0.0;
};

// The rows below the shorter length where both values are finite, as (x, y) pairs sorted by x
// ascending; equal x keep their row order (-0.0 is read as 0.0). A radix sort: every candidate
// of the search is sorted at least once.
std::vector<std::pair<double, double>> sorted_finite_pairs(std::span<const double> x, std::span<const double> y);

// One-split stump fitted on (x, y) and measured on (xe, ye); none when it cannot be fitted or
// measured.
std::optional<StumpGains> ltso_stump_gains(std::span<const double> x, std::span<const double> y,
                                           std::span<const double> xe, std::span<const double> ye);

// The fixed-seed xorshift of the null thresholds.
struct LtsoShuffle {
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  std::uint64_t next();
  std::vector<double> shuffled(std::span<const double> v);
};

// Values of one candidate: its training values and, when the search has evaluation rows, its
// evaluation values.
struct CandidateValues {
  std::vector<double> train;
  std::vector<double> eval;
};

struct AcceptedVirtualFeature {
  std::vector<double> train_values;
  VirtualFeatureDef def;
  double score = 0.0;
};

struct ScoringSettings {
  double null_alpha = 0.05;
  double honest_ratio = 0.15;
  double min_eval_gain = 0.001;
  std::uint64_t max_accept = 0;
  bool walsh_only = false;
  bool debug = false;
  double walsh_null_mult = 2.5;
  std::uint64_t walsh_max_accept = 1;
};

// Candidates are given as definitions with a way to compute their values: the values of one
// candidate are built when it is looked at and dropped afterwards, so the scan keeps no more
// than a few columns however many candidates there are. `values(i)` must return the same
// values every time for the same i.
struct CandidateSource {
  std::span<const VirtualFeatureDef> defs;
  std::function<CandidateValues(std::size_t)> values;
};

// Runs the acceptance over the candidates in their order; `eval_targets` is null without
// evaluation rows. Returns the accepted features in acceptance order.
std::vector<AcceptedVirtualFeature> score_and_accept(const CandidateSource& candidates,
                                                     std::span<const double> train_targets,
                                                     const std::vector<double>* eval_targets,
                                                     const ScoringSettings& settings);

}  // namespace quorvel
