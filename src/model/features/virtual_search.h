#pragma once
// The virtual-feature search: candidate definitions built from the numeric and categorical
// columns of the training matrix (hinges, ratios, differences, gated values, Walsh sign products,
// per-category statistics), scored against the targets and accepted greedily.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model/features/virtual_scoring.h"

namespace quorvel {

struct LtsoSettings {
  std::uint64_t top_features = 16;
  std::uint64_t max_accept = 0;
  double null_alpha = 0.05;
  double ratio_eps_scale = 0.001;
  double cat_prior_weight = 10.0;
  double honest_ratio = 0.15;
  double min_eval_gain = 0.001;
  bool enabled = true;
  // Called before each candidate is scored; may throw to stop the search.
  std::function<void()> poll;
};

using FeatureColumns = std::vector<std::vector<double>>;

// The value of an environment variable; none when unset or not valid UTF-8.
std::optional<std::string> ltso_env(const char* name);
// Decimal digits with an optional leading '+', within 64 bits; anything else gives `fallback`.
std::uint64_t ltso_env_unsigned(const char* name, std::uint64_t fallback);

// Threshold of the best single split of `column` against `targets` (at least 16 pairs a side);
// none with fewer than 32 usable pairs or no improving split.
std::optional<double> ltso_best_threshold(std::span<const double> column, std::span<const double> targets);

// Non-finite values become 0.0; with at least 2 finite values the rest are clamped to the
// 0.1% and 99.9% order statistics.
std::vector<double> winsorize_column(std::span<const double> column);

// `eval_columns` and `eval_targets` are both given or both null.
std::vector<AcceptedVirtualFeature> search_ltso_features(const FeatureColumns& columns,
                                                         std::span<const std::size_t> numeric,
                                                         std::span<const std::size_t> categorical,
                                                         std::span<const double> targets, const LtsoSettings& settings,
                                                         const FeatureColumns* eval_columns,
                                                         const std::vector<double>* eval_targets);

}  // namespace quorvel
