#pragma once
// The depthwise grower's per-node steps that look past the node's own best split: the look-ahead
// re-ranking of its candidates and the lookup-table leaf that can replace a split or a stopped
// leaf's constant.
#include <cstdint>
#include <optional>
#include <span>

#include "tree/cat_lookup.h"
#include "tree/growers/node_toolkit.h"

namespace quorvel {

// Re-ranks the node's best split by look-ahead priority when lookahead_alpha > 0, the node is at
// least two levels above the depth limit, has 16 rows, 2 candidates and a positive best gain.
void look_ahead_step(const NodeToolkit& kit, const GrowNode& node, std::span<const std::uint64_t> candidates,
                     bool allow_interval, SplitCandidate& best);

// The table of a node whose best lookup feature beats max(best_gain, 0); none when
// cat_lookup_smooth <= 0 or no table does.
std::optional<CatLookup> split_node_lookup(const NodeToolkit& kit, const GrowNode& node, double value,
                                           double best_gain);

// The table of a node the stop rules made a leaf (no gain comparison).
std::optional<CatLookup> stopped_node_lookup(const NodeToolkit& kit, const GrowNode& node, double value);

}  // namespace quorvel
