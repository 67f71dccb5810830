#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "model/encoding_tables.h"
#include "model/vertical_prior.h"
#include "platform/fields.h"
#include "tree/binned_data.h"
#include "tree/cat_lookup.h"
#include "tree/decision_tree.h"
#include "tree/split_candidate.h"
#include "tree/virtual_feature_def.h"

namespace quorvel {
namespace {

template <class T>
std::vector<std::string> field_names() {
  std::vector<std::string> names;
  for_each_field<T>([&](const auto& f) { names.emplace_back(f.name); });
  return names;
}

// The file order of each record's fields is fixed by saved models; a reorder breaks them.
TEST(RecordFields, NamesAndOrder) {
  EXPECT_EQ(field_names<DecisionTree>(),
            (std::vector<std::string>{
                "split_features", "split_bins", "values", "left_children", "right_children", "missing_goes_left",
                "is_oblique_split", "is_cat_split", "cat_left_masks", "oblique_features", "oblique_weights",
                "oblique_thresholds", "cat_lookups", "ramp_slopes", "ramp_features", "ramp_k", "leaf_pair_slopes",
                "leaf_pair_features", "quad_slopes", "quad_pairs", "quad_n_interactions", "node_h_sum",
                "node_count", "cat_pair_feat2", "cat_pair_bucket_map_a", "cat_pair_bucket_map_b",
                "cat_pair_cell_mask", "cat_pair_k_buckets"}));
  EXPECT_EQ(field_names<BinnedData>(),
            (std::vector<std::string>{
                "bin_indices", "bin_edges", "n_features", "n_rows", "is_categorical", "feature_has_missing",
                "feature_non_missing_count", "non_missing_offsets", "non_missing_row_indices",
                "non_missing_bin_values", "cll_hash_bins", "cll_is_categorical", "cll_n_bins", "n_raw_features",
                "virtual_first_id", "virtual_defs", "split_pessimism", "cat_prototype_bins", "cat_audit_strength",
                "split_contrast_penalty", "signal_gate"}));
  EXPECT_EQ(field_names<CatLookup>(),
            (std::vector<std::string>{"feature", "feature2", "feature3", "bin_values", "default_value", "is_numeric",
                                      "n_coarse_bins", "pair_stride", "triple_stride"}));
  EXPECT_EQ(field_names<VerticalPrior>(), (std::vector<std::string>{"mean", "edges", "effects"}));
  EXPECT_EQ(field_names<vfd::CatMeanBy>(),
            (std::vector<std::string>{"num_i", "cat_j", "levels", "values", "default"}));
  EXPECT_EQ(field_names<vfd::CatDevBy>(),
            (std::vector<std::string>{"num_i", "cat_j", "levels", "means", "default_mean"}));
  EXPECT_EQ(field_names<vfd::Walsh3>(),
            (std::vector<std::string>{"i", "threshold_i", "j", "threshold_j", "k", "threshold_k"}));
}

// Every TreeNodes array has the DecisionTree field of the same name at the same relative order.
TEST(RecordFields, TreeNodesIsDecisionTreeWithoutLeafTerms) {
  const std::set<std::string> leaf_terms = {"ramp_slopes", "ramp_features", "ramp_k", "leaf_pair_slopes",
                                            "leaf_pair_features", "quad_slopes", "quad_pairs",
                                            "quad_n_interactions"};
  std::vector<std::string> expected;
  for (const auto& n : field_names<DecisionTree>())
    if (!leaf_terms.count(n)) expected.push_back(n);
  EXPECT_EQ(field_names<TreeNodes>(), expected);
}

TEST(RecordFields, VirtualFeatureKindsInOrder) {
  const std::vector<std::string_view> names(kVirtualFeatureKindNames.begin(), kVirtualFeatureKindNames.end());
  EXPECT_EQ(names, (std::vector<std::string_view>{"Identity", "Ratio", "Diff", "Product", "HingePos", "HingeNeg",
                                                  "GatedAbove", "GatedBelow", "CatMeanBy", "CatDevBy", "CatStdBy",
                                                  "Log1p", "SqrtAbs", "Square", "Walsh2", "Walsh3"}));
  const VirtualFeatureDef d{vfd::Walsh2{1, 0.5, 2, -0.5}};
  EXPECT_EQ(d.kind_index(), 14u);
  EXPECT_EQ(d.kind_name(), "Walsh2");
  EXPECT_NE(d, (VirtualFeatureDef{vfd::Walsh2{1, 0.5, 2, -0.25}}));
}

TEST(RecordFields, BinnedDataEqualityIgnoresRowMajorCopy) {
  BinnedData a;
  a.n_rows = 2;
  a.n_features = 1;
  a.bin_indices = {0, 1};
  BinnedData b = a;
  b.row_major_bins = {0, 1};
  EXPECT_EQ(a, b);
  b.signal_gate = 0.5;
  EXPECT_NE(a, b);
  EXPECT_EQ(a.virtual_first_id, kNoVirtualFeature);
}

}  // namespace
}  // namespace quorvel
