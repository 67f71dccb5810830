/*
 * Sends a tree request to the grower of its policy through a constant table indexed by the
 * policy's enum value. Where a row carries settings, they are written into a private copy of the
 * params and a rebuilt request goes to the grower, so the caller's params stay as they were. Other
 * requests pass straight through.
 */
#include "tree/growers/grow_tree.h"

#include <array>
#include <cstddef>

#include "platform/failure.h"
#include "tree/growers/grow_arbitrated.h"
#include "tree/growers/grow_depthwise.h"
#include "tree/growers/grow_leafwise.h"
#include "tree/growers/grow_oblivious.h"

namespace quorvel {

namespace {

using Grower = DecisionTree (*)(const GrowRequest&);
using Settings = void (*)(GrowParams&);

// One row per policy: its grower and what the policy sets in the tree's settings (null: nothing).
struct GrowerRow {
  GrowPolicy policy;
  Grower grow;
  Settings settings;
};

constexpr std::array kGrowers = {
    GrowerRow{GrowPolicy::depthwise, &grow_tree_depthwise, nullptr},
    GrowerRow{GrowPolicy::leafwise, &grow_tree_leafwise, [](GrowParams& p) { p.trunk1_balanced = false; }},
    GrowerRow{GrowPolicy::trunk1_balanced, &grow_tree_leafwise, [](GrowParams& p) { p.trunk1_balanced = true; }},
    GrowerRow{GrowPolicy::oblivious, &grow_tree_oblivious, nullptr},
    GrowerRow{GrowPolicy::adaptive, &grow_tree_depthwise, [](GrowParams& p) { p.adaptive = true; }},
    GrowerRow{GrowPolicy::arbitrated, &grow_tree_depthwise_arbitrated, nullptr},
};

// Lookup is by position, so a row out of place would run another policy's grower.
constexpr bool rows_in_enum_order() {
  for (std::size_t i = 0; i < kGrowers.size(); ++i)
    if (static_cast<std::size_t>(kGrowers[i].policy) != i) return false;
  return true;
}
static_assert(rows_in_enum_order(), "one grower row per policy, in the order of the enum");

}  // namespace

DecisionTree grow_tree_by_policy(GrowPolicy policy, const GrowRequest& request) {
  const auto index = static_cast<std::size_t>(policy);
  // The static_assert compares the rows present, so an enumerator appended without a row compiles
  // and stops here.
  if (index >= kGrowers.size()) fail("grow policy without a grower");
  const GrowerRow& row = kGrowers[index];
  if (row.settings == nullptr) return row.grow(request);
  // Both locals outlive the call, which growers that hold references to the request's params rely
  // on.
  GrowParams params = request.params;
  row.settings(params);
  GrowRequest adjusted{request.binned, request.grad,   request.hess,     request.rows,   request.feature_mask,
                       params,         request.extras, request.leaf_ids, request.scratch};
  return row.grow(adjusted);
}

}  // namespace quorvel
