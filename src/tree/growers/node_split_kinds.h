#pragma once
// Node steps of the depthwise grower for two split kinds: the randomized search of the
// extra-trees mode, and the audit that lets a root interval split stand only when it also wins on
// rows that did not choose it.
#include <cstdint>
#include <span>
#include <vector>

#include "tree/growers/node_toolkit.h"
#include "tree/splits/split_candidate.h"

namespace quorvel {

// Extra-trees mode: the node's best randomly drawn split over `candidates`, from its rows. The
// scratch vectors are resized to the toolkit's largest bin count.
SplitCandidate find_random_node_split(const NodeToolkit& kit, const GrowNode& node,
                                      std::span<const std::uint64_t> candidates, std::vector<double>& scratch_grad,
                                      std::vector<double>& scratch_hess);

// Interval audit: when `best` is an interval split found with interval splits allowed, the best
// split without them replaces it unless the interval split's loss reduction on a hash half of the
// node's rows beats the other's by 15%.
void audit_interval_split(const NodeToolkit& kit, const GrowNode& node, std::span<const std::uint64_t> candidates,
                          const NodeSearch& search, SplitCandidate& best);

}  // namespace quorvel
