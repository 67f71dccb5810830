#pragma once
// Node steps of the depthwise grower for two split kinds: the randomized search of the
// extra-trees mode, and the audit that lets a root interval split stand only when it also wins on
// rows that did not choose it.
#include <cstdint>
#include <span>
#include <vector>

#include "tree/growers/node_toolkit.h"
#include "tree/splits/split_candidate.h"
#include "tree/splits/split_search_pooled.h"

namespace quorvel {

// Extra-trees mode: the node's best randomly drawn split over the numeric `candidates`, from its
// rows, against the best category-set split of the categorical ones, searched as without
// extra_trees. A cut along the order the node's own rows give the categories is chosen by those
// rows, not drawn; cut at random there and charged as a draw, it won the numeric draws on noise.
// The scratch vectors are resized to the toolkit's largest bin count.
SplitCandidate find_random_node_split(const NodeToolkit& kit, const GrowNode& node,
                                      std::span<const std::uint64_t> candidates, std::vector<double>& scratch_grad,
                                      std::vector<double>& scratch_hess);

// Extra-trees mode of the arbitrated grower (held-out rows judge drawn splits as they judge
// searched ones): each numeric candidate's best drawn split on the fitting rows, its gain combined
// with that split's gain on the node's held-out rows as the context's mode combines them, against
// each categorical candidate's searched and arbitrated split; the best (gain -inf when none gains).
SplitCandidate find_random_arbitrated_split(const NodeToolkit& kit, const GrowNode& node,
                                            std::span<const std::uint64_t> candidates,
                                            const PooledSearchContext& ctx);

// Interval audit: when `best` is an interval split found with interval splits allowed, the best
// split without them replaces it unless the interval split's loss reduction on a hash half of the
// node's rows beats the other's by 15%.
void audit_interval_split(const NodeToolkit& kit, const GrowNode& node, std::span<const std::uint64_t> candidates,
                          const NodeSearch& search, SplitCandidate& best);

}  // namespace quorvel
