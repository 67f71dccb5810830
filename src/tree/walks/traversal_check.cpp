/*
 * Scans a tree's arrays to tell which node and leaf kinds it holds; a flag once set stays set, so
 * one matching entry is enough.
 */
#include "tree/walks/traversal_check.h"

#include "tree/walks/traversal.h"

namespace quorvel {

TreeKinds tree_kinds(const DecisionTree& tree) {
  TreeKinds k;
  for (bool b : tree.is_oblique_split) k.oblique = k.oblique || b;
  for (std::uint32_t f : tree.oblique_features) k.oblique = k.oblique || f != kNoFeature;
  for (std::uint32_t f : tree.cat_pair_feat2) k.cat_pair = k.cat_pair || f != kNoFeature;
  for (std::uint32_t f : tree.split_features) k.score = k.score || f == kScoreSplitFeature;
  for (const auto& l : tree.cat_lookups) k.lookup = k.lookup || l.has_value();
  // Presence alone decides: slope arrays filled with zeros still count as terms.
  k.terms = !tree.ramp_slopes.empty() || !tree.leaf_pair_slopes.empty() || !tree.quad_slopes.empty();
  for (bool b : tree.is_cat_split) k.cat_split = k.cat_split || b;
  return k;
}

}  // namespace quorvel
