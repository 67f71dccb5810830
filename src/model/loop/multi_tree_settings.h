#pragma once
// The options of rounds with several trees (members): negative correlation between members,
// mixed grow policies and the adaptive feature choices of negative-correlation rounds.
#include <cstdint>

namespace quorvel {

struct QuorvelModel;

struct MultiTreeSettings {
  double ncl_lambda = 0.0;         // > 0: members grown one after another, each on blended gradients
  bool hetero_trees = false;       // parallel members of rounds of 3+ trees vary policy, depth and lambda
  bool adaptive_root_anchor = false;
  double adaptive_root_anchor_penalty = 0.5;
  bool adaptive_feature_mask = false;
  double adaptive_feature_mask_penalty = 0.5;
  std::uint64_t n_refine = 0;      // > 0: members with an in-sample set keep a copy of it
};

MultiTreeSettings multi_tree_settings(const QuorvelModel& model);

}  // namespace quorvel
