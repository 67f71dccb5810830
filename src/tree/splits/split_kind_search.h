#pragma once
// What each split kind's search gets for one feature in one node. Every kind searches in its own
// file through one entry point; the table in split_search_feature.cpp lists them, so a new kind
// adds its file and one row there.
#include <cstdint>

#include "tree/splits/split_candidate.h"
#include "tree/splits/split_gain.h"
#include "tree/splits/split_search_feature.h"

namespace quorvel {

// A pessimism shrink: its strength, the number of cut points the gain was chosen from and the
// unit its variance charge is taken in (pessimism_shrink).
struct Shrink {
  double strength;
  std::uint64_t count;
  double unit;
};

// Scores candidates of one feature: Newton gain, variance term, shrinks, contrast penalty,
// missing-mass penalty, then the jitter.
struct CandidateScorer {
  const SplitSettings& settings;
  const FeatureSearchParams& p;
  std::uint64_t feature;
  double missing_penalty;

  double gain(double gl, double hl, double gr, double hr, std::uint64_t n_cuts, const Shrink* shrinks,
              std::size_t n_shrinks, std::uint64_t key) const {
    const double g_node = p.grad_sum, h_node = p.hess_sum, lambda = p.lambda_reg;
    double g = newton_split_gain(gl, hl, gr, hr, g_node, h_node, lambda, p.gamma, p.l1_reg);
    g = apply_variance_term(g, hl, hr, h_node, lambda, p.gain_penalty);
    for (std::size_t s = 0; s < n_shrinks; ++s)
      g = pessimism_shrink(g, hl, hr, h_node, lambda, shrinks[s].strength, shrinks[s].count, shrinks[s].unit);
    g = apply_split_contrast_penalty(settings, feature, g, gl, hl, gr, hr, lambda, p.l1_reg, n_cuts);
    g -= missing_penalty;
    if (p.noise > 0.0 && g > 0.0) g *= 1.0 + p.noise * gain_noise_unit(key);
    return g;
  }
};

// One feature's bins in one node, with the node's settings and the feature's scorer.
struct KindSearch {
  const SplitSettings& settings;
  const FeatureBinSums& bins;
  const FeatureSearchParams& p;
  std::int8_t monotone;
  BinSource source;
  CandidateScorer scorer;
  std::uint64_t key;  // gain-noise key of the feature in the node
};

// The no-split candidate of a feature (gain -inf).
inline SplitCandidate empty_candidate(std::uint64_t feature) {
  SplitCandidate c;
  c.feature = feature;
  return c;
}

// Entry points, one per kind: the feature's best split of that kind (gain -inf when none).
SplitCandidate search_threshold(const KindSearch& s);     // split_threshold_search.cpp
SplitCandidate search_category_set(const KindSearch& s);  // split_category_set_search.cpp
SplitCandidate search_interval(const KindSearch& s);      // split_interval_search.cpp
// Interval splits run for unconstrained numeric features when switched on, and replace the
// threshold split only when clearly better (1.5 times its positive part).
bool interval_applies(const KindSearch& s);
bool interval_replaces(const SplitCandidate& found, const SplitCandidate& best);

}  // namespace quorvel
