#include "tree/splits/node_challengers.h"

#include <cmath>
#include <vector>

#include "tree/binning/binned_data.h"
#include "tree/histograms/grad_sums.h"
#include "tree/splits/split_gain.h"

namespace quorvel {
namespace {

constexpr std::size_t kHalvesMinRows = 64;
constexpr std::size_t kHalfMinRows = 24;
constexpr std::uint64_t kChallengeMinRows = 16;

// A node-level search: may replace the node's best split, by its own rule.
using NodeChallenger = void (*)(const NodeChallengeInput&, SplitCandidate&);

// Offered when the best split so far is not oblique; must beat it strictly (the search itself
// asks for the margin).
void cat_pair_challenger(const NodeChallengeInput& in, SplitCandidate& best) {
  const GrowParams& p = in.params;
  if (!p.cat_pair.enabled || best.kind == SplitKind::oblique) return;
  SplitCandidate c = find_best_cat_pair_split(in.binned, in.grad, in.hess, in.rows, in.candidates, in.grad_sum,
                                              in.hess_sum, p.lambda_reg, p.l1_reg, p.gamma, in.min_child_hess,
                                              p.cat_smooth, in.depth, best.gain, p.cat_pair);
  if (c.gain > best.gain) best = std::move(c);
}

// Offered at nodes of at least 16 rows with two candidate features; the self-score column stays
// out of it.
void oblique_challenger(const NodeChallengeInput& in, SplitCandidate& best) {
  const GrowParams& p = in.params;
  if (!p.sparse_oblique_splits || in.candidates.size() < 2 || in.rows.size() < kChallengeMinRows) return;
  SplitCandidate c = find_best_oblique_split(in.binned, in.grad, in.hess, in.rows, in.candidates, in.grad_sum,
                                             in.hess_sum, p.lambda_reg, p.gamma, in.min_child_hess,
                                             p.monotone_constraints, in.histograms, p.score_feature);
  if (std::isfinite(c.gain) && c.gain > best.gain) best = std::move(c);
}

// In the order the node step runs them.
constexpr NodeChallenger kNodeChallengers[] = {
    cat_pair_challenger,
    oblique_challenger,
};

}  // namespace

void challenge_node_split(const NodeChallengeInput& in, SplitCandidate& best) {
  if (in.params.extra_trees) return;  // randomized splits are never challenged
  for (const NodeChallenger challenge : kNodeChallengers) challenge(in, best);
}

std::optional<std::pair<double, double>> node_split_halves_check(const BinnedData& binned,
                                                                 std::span<const double> grad,
                                                                 std::span<const double> hess,
                                                                 std::span<const std::uint32_t> rows, double g,
                                                                 double h, const SplitCandidate& candidate,
                                                                 double lambda, double l1, double min_child_hess,
                                                                 std::uint64_t seed) {
  if (rows.size() < kHalvesMinRows) return std::nullopt;
  std::vector<std::uint32_t> half_a, half_b;
  half_a.reserve(rows.size() / 2 + 1);
  half_b.reserve(rows.size() / 2 + 1);
  for (const std::uint32_t r : rows) {
    std::uint64_t x = (std::uint64_t{r} * 0xd6e8fd9d50d51735ULL) ^ seed;
    x = (x ^ (x >> 33)) * 0xff51afd7ed558ccdULL;
    (((x >> 33) ^ x) & 1u ? half_b : half_a).push_back(r);
  }
  if (half_a.size() < kHalfMinRows || half_b.size() < kHalfMinRows) return std::nullopt;
  const GradHessSum a = sum_grad_hess(grad, hess, half_a);
  const double gb = g - a.grad, hb = h - a.hess;
  if (min_child_hess > a.hess || min_child_hess > hb) return std::nullopt;
  const double ab =
      holdout_split_gain(binned, grad, hess, half_a, half_b, a.grad, a.hess, gb, hb, candidate, lambda, l1, min_child_hess);
  const double ba =
      holdout_split_gain(binned, grad, hess, half_b, half_a, gb, hb, a.grad, a.hess, candidate, lambda, l1, min_child_hess);
  if (!std::isfinite(ab) || !std::isfinite(ba)) return std::nullopt;
  return std::pair{ab, ba};
}

}  // namespace quorvel
