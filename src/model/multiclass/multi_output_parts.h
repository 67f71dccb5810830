#pragma once
// Pieces shared by the two multi-output round paths of "multiclass" (member rounds and ordered
// rounds): the grower settings of a member, the per-class leaves of a member structure, the
// round's dominant feature and every row's leaf of a structure.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "model/loop/stages.h"
#include "model/multiclass/multiclass_run.h"
#include "tree/decision_tree.h"
#include "tree/growers/grow_multi_output.h"
#include "tree/growers/leaf_lookup_search.h"

namespace quorvel {

// The grower settings of a member tree from the model and the round; a main-effect member is
// shallow and searched plainly.
MultiOutputGrowParams member_params(const MulticlassRun& run, const TreeSample& sample, std::uint64_t seed);

// A member's structure: the oblivious grower under grow_policy "oblivious", except for a
// main-effect member, which keeps the general grower.
DecisionTree grow_member_structure(const MulticlassRun& run, const TreeSample& sample, std::span<const std::uint32_t> rows,
                                   const MultiOutputGrowParams& params);

// Class c's leaves of a member structure (run.out.grad / run.out.hess hold class c): the Newton
// refit over the member's rows (a robust refit when a robust mode is asked for), then their leaf
// models or lookup tables. An honest member estimates its leaves and leaf models from its held-out
// rows only, and plain lookups from the rows it was grown on. `keys` holds the member's planned
// lookup keys per node (none when nothing was planned); `leaf_ids` holds every row's leaf.
void refit_class_leaves(const MulticlassRun& run, DecisionTree& tree, const TreeSample& sample,
                        std::span<const std::optional<CatTupleSpec>> keys, std::span<const std::uint32_t> leaf_ids);

// The round's dominant feature when it is a main-effect round: each feature scored by the sum of
// its signals over the classes (from run.class_grad / run.class_hess).
std::optional<std::uint64_t> dominant_feature(const MulticlassRun& run);

// Every training row's leaf of a structure; its K class copies share it.
std::vector<std::uint32_t> every_row_leaf(const MulticlassRun& run, const DecisionTree& tree);

}  // namespace quorvel
