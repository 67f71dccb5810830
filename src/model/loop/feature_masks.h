#pragma once
// Which features a tree may split on: column sampling (optionally steered away from recently
// used features), per-tree views of the features, the dominant-feature rule of main-effect
// trees, and how many trees a round grows.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/random.h"

namespace quorvel {

// One byte per feature, 1 = the feature may be split on.
using FeatureMaskBytes = std::vector<std::uint8_t>;

struct MaskSettings {
  double colsample_bytree = 1.0;
  double diversity_penalty = 0.0;
  std::vector<double> feature_usage_ema;
  std::vector<std::uint32_t> feature_view_groups;
  std::uint64_t n_trees_per_round = 1;
};

FeatureMaskBytes column_sample_mask(const MaskSettings& s, ChaChaRng& rng, std::size_t n);
FeatureMaskBytes build_tree_feature_mask(const MaskSettings& s, ChaChaRng& rng, std::size_t n,
                                         std::size_t r, std::size_t m);

// The feature that clearly dominates the (id, score) pairs, if any.
std::optional<std::uint64_t> find_dominant_feature(double min_score,
                                                   const std::vector<std::pair<std::uint64_t, double>>& pairs,
                                                   bool exclude, std::uint64_t excluded);

// Per-feature usage average over the trees' split features (split_features of each tree, in
// training order), tree t weighted (1 - d) d^(T-1-t); a feature counts once per tree.
std::vector<double> feature_usage_average(const std::vector<const std::vector<std::uint32_t>*>& tree_splits,
                                          std::size_t n, double decay);

struct RoundSizeSettings {
  bool cyclic_features = false;
  std::uint64_t cyclic_max_features_per_round = 0;
  bool adaptive_cyclic_order = false;
  bool cyclic_feature_reuse = false;
  std::uint64_t cyclic_revisit_trees = 0;
  std::uint64_t n_trees_per_round = 1;
};
std::uint64_t count_trees_per_round(const RoundSizeSettings& s, std::uint64_t n_features);


struct BinnedData;

// One-pass gain estimate of splitting feature f on gradients g and hessians h (0 when nothing
// to gain), discounted by pessimism p when its two hashed halves disagree.
double score_feature_signal(double pessimism, const BinnedData& data, std::size_t f, const std::vector<double>& g,
                            const std::vector<double>& h, double lambda);

// find_dominant_feature over the signals of every feature in id order.
std::optional<std::uint64_t> pick_dominant_feature(double min_score, double pessimism, const BinnedData& data,
                                                   const std::vector<double>& g, const std::vector<double>& h,
                                                   double lambda, bool exclude, std::uint64_t excluded);


// Partner of feature f: the other feature with the largest positive interaction gain on an
// s x s grid of their codes above min_pressure_ratio x the signal of f (first on ties).
std::optional<std::uint64_t> cyclic_partner_check(const BinnedData& data, std::size_t f, const std::vector<double>& g,
                                                  const std::vector<double>& h, double lambda, double pessimism,
                                                  double min_pressure_ratio, std::uint64_t grid_bins);

struct CyclicSettings {
  bool adaptive_order = false;
  bool feature_reuse = false;
  double revisit_min_pressure_ratio = 0.0;
  bool partner_features = false;
  double partner_min_pressure_ratio = 0.0;
  std::uint64_t partner_bins = 8;
  double split_pessimism = 0.0;
};

// The one-feature-per-tree choice of the trees of a round grown one after the other.
class CyclicChooser {
 public:
  // Round state from the round's gradients; signals are computed once per round.
  CyclicChooser(const CyclicSettings& s, const BinnedData& data, std::size_t n_features, const std::vector<double>& g,
                const std::vector<double>& h, double lambda);

  struct Choice {
    FeatureMaskBytes mask;
    std::optional<std::uint64_t> anchor;  // root feature when the partner check ran
  };
  // Tree m of round r with M trees; none when the round grows no further trees.
  std::optional<Choice> choose(std::size_t m, std::size_t r, std::size_t trees_in_round);

 private:
  const CyclicSettings s_;
  const BinnedData& data_;
  std::size_t n_;
  const std::vector<double>& g_;
  const std::vector<double>& h_;
  double lambda_;
  std::vector<double> signal_;
  std::vector<std::uint64_t> queue_;
  std::vector<std::uint64_t> reuse_;
  double pressure_ = 0.0;
  std::uint64_t last_ = 0;
  bool have_last_ = false;
};

}  // namespace quorvel
