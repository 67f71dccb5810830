#pragma once
// Joint class lookups of a member tree (a model file's multiclass_joint_cll, with coupled class
// values): each planned leaf table filled for all K classes at once, one Newton step with the
// full class hessian per cell, shrunk toward the leaf's coupled value.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "model/multiclass/coupled_values.h"
#include "model/multiclass/leaf_lookup_plans.h"
#include "tree/binning/binned_data.h"
#include "tree/cat_lookup.h"
#include "tree/decision_tree.h"

namespace quorvel {

struct JointLookupSettings {
  CoupledSettings solve;          // K, lambda_reg, newton_decrement_cap, label smoothing, class weights
  double min_child_weight = 1.0;  // a cell counts with at least this hessian mass
  double smooth = 0.0;            // cat_lookup_smooth
};

// K lists (class 0 first) of one optional lookup per node of the member tree. Every entry is empty
// unless the coupled values and plans match the tree; a leaf gets lookups when it has a plan on
// valid features, at least max(8, 2K) rows and two cells of enough hessian mass. `rows` are the
// member's rows; labels per training row; probs row-major.
std::vector<std::vector<std::optional<CatLookup>>> fit_joint_class_lookups(
    const DecisionTree& tree, const BinnedData& data, std::span<const double> labels, std::span<const double> probs,
    std::span<const std::uint32_t> rows, std::span<const std::optional<LeafLookupPlan>> plans,
    const CoupledValues& coupled, const JointLookupSettings& s);

}  // namespace quorvel
