#pragma once
// Look-ahead ranking of a node's split candidates: a split's priority adds to its own gain a
// bonus for what it makes possible one level further down (the best child split, or the
// children's leaf models), discounted for lopsided splits of small deep nodes and for wide
// feature searches.
#include <cstdint>
#include <optional>
#include <span>

#include "tree/splits/category_order.h"
#include "tree/splits/split_candidate.h"

namespace quorvel {

struct BinnedData;

// The node a look-ahead ranks candidates for, and the grower settings it reads.
struct LookaheadContext {
  const BinnedData& binned;
  std::span<const double> grad;
  std::span<const double> hess;
  std::span<const std::uint32_t> rows;  // the node's rows
  double grad_sum = 0.0;
  double hess_sum = 0.0;
  double min_child_hess = 1e-10;
  bool leaf_models = false;             // score children by leaf models instead of child splits
  double lambda_reg = 0.0;
  double l1_reg = 0.0;
  double gamma = 0.0;
  double cat_lookup_smooth = 0.0;
  std::uint64_t max_bins = 1;
  std::span<const std::uint64_t> candidates = {};
  std::uint64_t alt_seed_base = 0;      // node id + 31 x depth + seed (wrapping)
  double cat_smooth = 0.0;
  CategoryRule cat_rule = {};
  std::span<const std::int8_t> monotone = {};
  double gain_penalty = 0.0;
  double root_hess = 0.0;
  std::uint64_t depth = 0;
  std::uint64_t max_depth = 0;
  double lookahead_alpha = 0.0;
  std::optional<std::uint64_t> skip_feature = {};  // no leaf model may read it (the running-score column)
};

// What the candidate makes possible one level down; 0 when it cannot be scored.
double lookahead_score(const LookaheadContext& ctx, const SplitCandidate& cand);

// bonus x lookahead_alpha + ln(gain / unit + 1), unit the binned data's label_noise_unit (its bonus
// takes the one-level-down gain in the same unit); -infinity without a positive finite gain.
double node_split_priority(const LookaheadContext& ctx, const SplitCandidate& cand, double lookahead);

// Re-ranks `best` against the best split of every other candidate feature by priority; the
// alternatives search with `noise` and interval splits when `allow_interval`. Ties keep the
// earlier candidate.
void look_ahead(const LookaheadContext& ctx, double noise, bool allow_interval, SplitCandidate& best);

}  // namespace quorvel
