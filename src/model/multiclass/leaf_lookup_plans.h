#pragma once
// Lookup plans of the leaves of a multi-output member tree: for each leaf with enough rows, the
// categorical feature, pair or triple whose cells best separate the gradients of all K classes.
// Each class tree copied from the member then fits its leaf's lookup table on that key.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tree/binning/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/growers/leaf_lookup_search.h"

namespace quorvel {

struct LeafLookupPlan {
  std::uint64_t n_cells = 1;
  std::uint64_t pair_stride = 0;    // multiplier of the first code; 0 = hashed pair cells
  std::uint64_t triple_stride = 0;  // multiplier of the pair index of a triple; 0 otherwise
  std::int32_t feature = -1;
  std::int32_t feature2 = -1;       // -1 = none
  std::int32_t feature3 = -1;       // -1 = none
};

struct LeafPlanSettings {
  std::size_t k = 0;  // classes
  double lambda = 1.0;
  double gamma = 0.0;
  double min_child_weight = 1.0;
};

// One optional plan per node of `tree`; only leaves reached by enough of `rows` get one.
// `grad` and `hess` are class-major (entry c * binned.n_rows + r). A lookup code at or above its
// column's table size (as a loaded file may hold) never counts.
std::vector<std::optional<LeafLookupPlan>> choose_leaf_lookup_plan(const DecisionTree& tree, const BinnedData& binned,
                                                                   std::span<const double> grad,
                                                                   std::span<const double> hess,
                                                                   std::span<const std::uint32_t> rows,
                                                                   const LeafPlanSettings& s);

// The fixed table key a plan gives the leaf-model search: its first feature, or its first two
// (a triple's table is keyed by its first pair).
std::vector<std::optional<CatTupleSpec>> plan_table_keys(std::span<const std::optional<LeafLookupPlan>> plans);

}  // namespace quorvel
