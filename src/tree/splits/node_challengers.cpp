#include "tree/splits/node_challengers.h"

#include <cmath>

namespace quorvel {
namespace {

constexpr std::uint64_t kChallengeMinRows = 16;

// A node-level search: may replace the node's best split, by its own rule.
using NodeChallenger = void (*)(const NodeChallengeInput&, SplitCandidate&);

// Offered when the best split so far is not oblique; must beat it strictly (the search itself
// asks for the margin).
void cat_pair_challenger(const NodeChallengeInput& in, SplitCandidate& best) {
  const GrowParams& p = in.params;
  if (!p.cat_pair.enabled || best.kind == SplitKind::oblique) return;
  SplitCandidate c =
      find_best_cat_pair_split(in.binned, in.grad, in.hess, in.rows, in.candidates, in.search, in.depth, best.gain,
                               p.cat_pair);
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

}  // namespace quorvel
