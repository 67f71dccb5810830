#pragma once
// Pieces shared by the two multi-output round paths of "multiclass" (member rounds and ordered
// rounds): the grower settings of a member, the per-class leaves of a member structure, the
// round's dominant feature and every row's leaf of a structure.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "model/loop/stages.h"
#include "model/leaf_chain/leaf_chain.h"
#include "model/multiclass/coupled_values.h"
#include "model/multiclass/multiclass_run.h"
#include "tree/decision_tree.h"
#include "tree/growers/grow_multi_output.h"
#include "tree/growers/leaf_lookup_search.h"

namespace quorvel {

// multiclass_coupled_leaves, unless a model file averages probabilities.
bool coupled_round(const MulticlassRun& run);
// The class probabilities row by row (row r's K at r K) for the coupled mode's K x K sums; empty
// when the round is not coupled or has more classes than the block mode takes.
std::vector<double> coupled_probabilities(const MulticlassRun& run,
                                          const std::vector<std::vector<double>>& class_probs);

// The grower settings of member `member` of `members` from the model and the round: a main-effect
// member is shallow and searched plainly; mixed-policy rounds vary depth and lambda by member.
MultiOutputGrowParams member_params(const MulticlassRun& run, const TreeSample& sample, std::uint64_t seed,
                                    std::size_t member, std::size_t members, std::span<const double> probs = {});
// Whether that member grows an oblivious structure.
bool member_is_oblivious(const MulticlassRun& run, const TreeSample& sample, std::size_t member, std::size_t members);

// A member's structure from the oblivious grower or the general one.
DecisionTree grow_member_structure(const MulticlassRun& run, const TreeSample& sample, std::span<const std::uint32_t> rows,
                                   const MultiOutputGrowParams& params, bool oblivious);

// Class c's leaves of a member structure (run.out.grad / run.out.hess hold class c): the Newton
// refit over the member's rows (a robust refit when a robust mode is asked for), then their leaf
// models or lookup tables. An honest member estimates its leaves and leaf models from its held-out
// rows only, and plain lookups from the rows it was grown on. `lambda` is the member's; `keys`
// holds its planned lookup keys per node (none when nothing was planned); `leaf_ids` holds every
// row's leaf. Coupled values, when the member has them, replace class c's refit value at every
// node their rows reach, before the lookups are fitted.
void refit_class_leaves(const MulticlassRun& run, DecisionTree& tree, const TreeSample& sample,
                        std::span<const std::optional<CatTupleSpec>> keys, std::span<const std::uint32_t> leaf_ids,
                        double lambda, const CoupledValues& coupled = {}, std::size_t c = 0);

// The leaf chain of a round's K class trees. Their leaves are fitted by refit_class_leaves (honest
// ones included), so the chain only post-processes them: no honest re-estimation, no leaf models,
// and no Stein shrinkage, since the K trees share their splits and take one joint step, which a
// factor per class tree (from the spread of that class's leaves alone) would pull apart.
LeafChainOptions class_chain_options(const MulticlassRun& run);

// The round's dominant feature when it is a main-effect round: each feature scored by the sum of
// its signals over the classes (from run.class_grad / run.class_hess).
std::optional<std::uint64_t> dominant_feature(const MulticlassRun& run);

// Every training row's leaf of a structure; its K class copies share it.
std::vector<std::uint32_t> every_row_leaf(const MulticlassRun& run, const DecisionTree& tree);

}  // namespace quorvel
