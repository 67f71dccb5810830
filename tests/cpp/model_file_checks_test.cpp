#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "model/features/virtual_features.h"
#include "model/file/model_checks.h"
#include "model/model_record.h"
#include "test_data.h"
#include "tree/binning/binned_columns.h"
#include "tree/binning/binning.h"

namespace quorvel {
namespace {

// Root split on feature 1 (bin 3) with two leaves, every per-node array filled as training does.
DecisionTree stump() {
  TreeNodes nodes;
  push_leaf_node(nodes);
  set_node_split(nodes, 0, 1, 3, 0.0, true, false, {kNoFeature, kNoFeature}, {0.0f, 0.0f}, 0.0f, false, {});
  return into_decision_tree(std::move(nodes));
}

TEST(ModelChecks, TrainedTreesPass) {
  EXPECT_EQ(tree_inconsistency(stump(), 2), std::nullopt);
  DecisionTree with_terms = stump();
  with_terms.ramp_k = 2;
  with_terms.ramp_slopes.assign(6, 0.5);
  with_terms.ramp_features.assign(6, kNoFeature);
  with_terms.leaf_pair_slopes.assign(3, 0.0);
  with_terms.leaf_pair_features = {0, 1, kNoFeature, kNoFeature, 1, 0};
  with_terms.quad_pairs = {{0, 1}};
  with_terms.quad_n_interactions = 1;
  with_terms.quad_slopes.assign(3, 0.1);
  with_terms.node_h_sum.clear();
  with_terms.node_count.clear();
  with_terms.split_features[0] = kScoreSplitFeature;
  EXPECT_EQ(tree_inconsistency(with_terms, 2), std::nullopt);
}

// A stump with every leaf term filled: ramp_k 2, one interaction.
DecisionTree stump_with_terms() {
  DecisionTree t = stump();
  t.ramp_k = 2;
  t.ramp_slopes.assign(6, 0.5);
  t.ramp_features.assign(6, kNoFeature);
  t.leaf_pair_slopes.assign(3, 0.0);
  t.leaf_pair_features.assign(6, kNoFeature);
  t.quad_pairs = {{0, 1}};
  t.quad_n_interactions = 1;
  t.quad_slopes.assign(3, 0.1);
  return t;
}

// Every array of a three-node tree, one entry short and emptied.
TEST(ModelChecks, EveryTreeArrayLengthIsChecked) {
  const struct {
    std::string field;
    std::string short_by_one;
    std::string emptied;
  } cases[] = {
      {"split_features", "split_bins has 3 entries, expected 2", "no nodes"},
      {"split_bins", "split_bins has 2 entries, expected 3", "split_bins has 0 entries, expected 3"},
      {"values", "values has 2 entries, expected 3", "values has 0 entries, expected 3"},
      {"left_children", "left_children has 2 entries, expected 3", "left_children has 0 entries, expected 3"},
      {"right_children", "right_children has 2 entries, expected 3", "right_children has 0 entries, expected 3"},
      {"missing_goes_left", "missing_goes_left has 2 entries, expected 3",
       "missing_goes_left has 0 entries, expected 3"},
      {"is_oblique_split", "is_oblique_split has 2 entries, expected 3", "is_oblique_split has 0 entries, expected 3"},
      {"is_cat_split", "is_cat_split has 2 entries, expected 3", "is_cat_split has 0 entries, expected 3"},
      {"cat_left_masks", "cat_left_masks has 2 entries, expected 3", "cat_left_masks has 0 entries, expected 3"},
      {"oblique_features", "oblique_features has 5 entries, expected 6", "oblique_features has 0 entries, expected 6"},
      {"oblique_weights", "oblique_weights has 5 entries, expected 6", "oblique_weights has 0 entries, expected 6"},
      {"oblique_thresholds", "oblique_thresholds has 2 entries, expected 3",
       "oblique_thresholds has 0 entries, expected 3"},
      {"cat_lookups", "cat_lookups has 2 entries, expected 3", "cat_lookups has 0 entries, expected 3"},
      {"ramp_slopes", "ramp_slopes has 5 entries, expected 0 or 6",
       "ramp_slopes and ramp_features must both be empty or both filled"},
      {"ramp_features", "ramp_features has 5 entries, expected 0 or 6",
       "ramp_slopes and ramp_features must both be empty or both filled"},
      {"leaf_pair_slopes", "leaf_pair_slopes has 2 entries, expected 0 or 3", "passes"},
      {"leaf_pair_features", "leaf_pair_features has 5 entries, expected 0 or 6", "passes"},
      {"quad_slopes", "quad_slopes has 2 entries, expected 0 or 3", "passes"},
      {"quad_pairs", "quad_pairs has 0 entries, expected 1", "quad_pairs has 0 entries, expected 1"},
      {"node_h_sum", "node_h_sum has 2 entries, expected 0 or 3", "passes"},
      {"node_count", "node_count has 2 entries, expected 0 or 3", "passes"},
      {"cat_pair_feat2", "cat_pair_feat2 has 2 entries, expected 3", "cat_pair_feat2 has 0 entries, expected 3"},
      {"cat_pair_bucket_map_a", "cat_pair_bucket_map_a has 2 entries, expected 3",
       "cat_pair_bucket_map_a has 0 entries, expected 3"},
      {"cat_pair_bucket_map_b", "cat_pair_bucket_map_b has 2 entries, expected 3",
       "cat_pair_bucket_map_b has 0 entries, expected 3"},
      {"cat_pair_cell_mask", "cat_pair_cell_mask has 2 entries, expected 3",
       "cat_pair_cell_mask has 0 entries, expected 3"},
      {"cat_pair_k_buckets", "cat_pair_k_buckets has 2 entries, expected 3",
       "cat_pair_k_buckets has 0 entries, expected 3"},
  };
  // Applies edit to the array named `name`; false when the tree has no such array.
  const auto edit_array = [](DecisionTree& t, const std::string& name, bool empty) {
    bool found = false;
    for_each_field<DecisionTree>([&](const auto& f) {
      auto& v = t.*(f.member);
      if constexpr (requires { v.pop_back(); }) {
        if (f.name != name) return;
        found = true;
        if (empty) v.clear();
        else v.pop_back();
      }
    });
    return found;
  };
  ASSERT_EQ(tree_inconsistency(stump_with_terms(), 2), std::nullopt);
  for (const auto& c : cases) {
    DecisionTree shorter = stump_with_terms();
    DecisionTree emptied = stump_with_terms();
    ASSERT_TRUE(edit_array(shorter, c.field, false)) << c.field;
    edit_array(emptied, c.field, true);
    EXPECT_EQ(tree_inconsistency(shorter, 2).value_or("passes"), c.short_by_one) << c.field;
    EXPECT_EQ(tree_inconsistency(emptied, 2).value_or("passes"), c.emptied) << c.field;
  }
  // Every array of the tree has a row.
  std::size_t arrays = 0;
  DecisionTree probe;
  for_each_field<DecisionTree>([&](const auto& f) { arrays += requires { (probe.*(f.member)).pop_back(); }; });
  EXPECT_EQ(arrays, std::size(cases));

  // A hostile ramp_k or interaction count saturates rather than wrapping to a small length.
  DecisionTree huge = stump_with_terms();
  huge.ramp_k = std::uint64_t{1} << 63;
  EXPECT_EQ(tree_inconsistency(huge, 2).value_or("passes"),
            "ramp_slopes has 6 entries, expected 0 or 18446744073709551615");
}

TEST(ModelChecks, TreeFaultTable) {
  using Edit = std::function<void(DecisionTree&)>;
  const struct {
    Edit edit;
    std::string what;
  } cases[] = {
      {[](DecisionTree& t) { t = DecisionTree{}; }, "no nodes"},
      {[](DecisionTree& t) { t.values.pop_back(); }, "values has 2 entries, expected 3"},
      {[](DecisionTree& t) { t.cat_lookups.emplace_back(); }, "cat_lookups has 4 entries, expected 3"},
      {[](DecisionTree& t) { t.oblique_weights.pop_back(); }, "oblique_weights has 5 entries, expected 6"},
      {[](DecisionTree& t) { t.cat_pair_k_buckets.clear(); }, "cat_pair_k_buckets has 0 entries, expected 3"},
      {[](DecisionTree& t) { t.quad_n_interactions = 1; }, "quad_pairs has 0 entries, expected 1"},
      {[](DecisionTree& t) { t.node_h_sum.pop_back(); }, "node_h_sum has 2 entries, expected 0 or 3"},
      {[](DecisionTree& t) { t.ramp_slopes.assign(2, 0.0); }, "ramp_slopes has 2 entries, expected 0 or 3"},
      {[](DecisionTree& t) { t.ramp_slopes.assign(3, 0.0); }, "ramp_slopes and ramp_features must both be empty or both filled"},
      {[](DecisionTree& t) { t.leaf_pair_features.assign(3, 0); }, "leaf_pair_features has 3 entries, expected 0 or 6"},
      {[](DecisionTree& t) { t.left_children[0] = 0; }, "node 0 has child 0 (nodes 1 to 2 allowed)"},
      {[](DecisionTree& t) { t.right_children[0] = 3; }, "node 0 has child 3 (nodes 1 to 2 allowed)"},
      {[](DecisionTree& t) {
         // A cycle: node 1 made internal, pointing back to the root.
         t.split_features[1] = 0;
         t.left_children[1] = 0;
       },
       "node 1 has child 0 (nodes 2 to 2 allowed)"},
      {[](DecisionTree& t) { t.split_features[0] = 2; }, "node 0 splits on feature 2 of 2"},
      {[](DecisionTree& t) { t.split_features[0] = 0xFFFFFFFDu; }, "node 0 splits on feature 4294967293 of 2"},
      {[](DecisionTree& t) { t.oblique_features[3] = 7; }, "oblique_features refers to feature 7 of 2"},
      {[](DecisionTree& t) { t.cat_pair_feat2[0] = 2; }, "cat_pair_feat2 refers to feature 2 of 2"},
      {[](DecisionTree& t) {
         t.quad_pairs = {{0, 5}};
         t.quad_n_interactions = 1;
       },
       "quad_pairs refers to feature 5 of 2"},
      {[](DecisionTree& t) {
         t.cat_lookups[2] = CatLookup{};
         t.cat_lookups[2]->feature2 = 9;
       },
       "cat_lookups refers to feature 9 of 2"},
  };
  for (const auto& c : cases) {
    DecisionTree t = stump();
    c.edit(t);
    EXPECT_EQ(tree_inconsistency(t, 2).value_or("passes"), c.what);
  }
}

BinnedData binned() {
  BinnedData b;
  b.n_features = 2;
  b.n_rows = 3;
  b.bin_indices = {0, 1, 2, 65535, 0, 1};
  b.bin_edges = {{0.5, 1.5}, {0.0}};
  b.is_categorical = {false, false};
  b.feature_has_missing = {false, true};
  b.feature_non_missing_count = {3, 2};
  b.non_missing_offsets = {0, 0, 2};
  b.non_missing_row_indices = {1, 2};
  b.non_missing_bin_values = {0, 1};
  b.cll_hash_bins.assign(6, 0);
  b.cll_is_categorical = {false, false};
  b.cll_n_bins = {0, 0};
  b.n_raw_features = 2;
  return b;
}

// Per-tree weights from a file obey the setter's rule: finite, not negative (down to -5 where the
// corrective block refit writes its multipliers), and not so large that the weighted trees add
// up beyond the largest float, entries beyond the trees included; and a list that is not empty
// holds a weight for every tree. The setter takes and refuses the same weights (one per tree),
// with its own messages, so that a model's reported weights can be set back.
TEST(ModelChecks, TreeWeightFaultTable) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    std::vector<double> weights;
    bool refit;
    std::string what;  // empty: passes
    std::string setter;
  } cases[] = {
      {{}, false, "", ""},
      {{1.0, -0.0}, false, "", ""},
      {{5e307, 1.0}, false, "", ""},  // the trees reach 1e308 + 2
      {{-5.0, 5.0}, true, "", ""},
      {{-5.0, -0.0}, true, "", ""},
      // Prediction weighs a tree past the list's end by 1; early stopping leaves a longer list.
      {{0.5}, false, "dart_tree_weights has 1 entries, expected 0 or at least 2, one per tree",
       "tree weight length (1) must equal number of trees (2)"},
      {{0.5, 0.5, 0.5}, false, "", "tree weight length (3) must equal number of trees (2)"},
      // An entry beyond the trees is held to the same sum, as if it weighed the largest tree.
      {{1.0, 1.0, 1e308}, false,
       "dart_tree_weights[2] is 1e+308: the weighted trees reach beyond the largest float, so predictions would "
       "overflow",
       "tree weight length (3) must equal number of trees (2)"},
      {{1.0, 1.0, 0.5, -0.5}, false, "dart_tree_weights[3] is -0.5, expected a finite weight of at least 0",
       "tree weight length (4) must equal number of trees (2)"},
      {{1.0, -1.0}, false, "dart_tree_weights[1] is -1, expected a finite weight of at least 0",
       "tree weights must be finite and non-negative"},
      {{-1e-300, 1.0}, false, "dart_tree_weights[0] is -1e-300, expected a finite weight of at least 0",
       "tree weights must be finite and non-negative"},
      {{-1e308, 1.0}, true, "dart_tree_weights[0] is -1e+308, expected a finite weight of at least -5",
       "tree weights must be finite and at least -5 (the lowest block multiplier of corrective_block_refit)"},
      {{1.0, -5.5}, true, "dart_tree_weights[1] is -5.5, expected a finite weight of at least -5",
       "tree weights must be finite and at least -5 (the lowest block multiplier of corrective_block_refit)"},
      {{1.0, inf}, true, "dart_tree_weights[1] is inf, expected a finite weight of at least -5",
       "tree weights must be finite and at least -5 (the lowest block multiplier of corrective_block_refit)"},
      {{1.0, inf}, false, "dart_tree_weights[1] is inf, expected a finite weight of at least 0",
       "tree weights must be finite and non-negative"},
      {{nan, 1.0}, false, "dart_tree_weights[0] is nan, expected a finite weight of at least 0",
       "tree weights must be finite and non-negative"},
      {{1e308, 1.0}, false,
       "dart_tree_weights[0] is 1e+308: the weighted trees reach beyond the largest float, so predictions would "
       "overflow",
       "tree weights must keep predictions finite, found 1e+308 at index 0"},
      {{5e307, 5e307}, false,
       "dart_tree_weights[1] is 5e+307: the weighted trees reach beyond the largest float, so predictions would "
       "overflow",
       "tree weights must keep predictions finite, found 5e+307 at index 1"},
  };
  for (const auto& c : cases) {
    QuorvelModel m;
    m.learning_rate = 0.1;
    m.corrective_block_refit = c.refit;
    m.trees = {stump(), stump()};
    for (auto& tree : m.trees) tree.values = {0.5, -20.0, 2.0};
    m.dart_tree_weights = c.weights;
    EXPECT_EQ(tree_weight_inconsistency(m).value_or(""), c.what);
    // The setter takes what the file check passes (when there is one weight per tree).
    m.dart_tree_weights.clear();
    const auto r = set_tree_weights(m, c.weights);
    EXPECT_EQ(r.ok() ? std::string() : r.error().message, c.setter);
    EXPECT_EQ(m.dart_tree_weights, r.ok() ? c.weights : std::vector<double>{});
  }
}

TEST(ModelChecks, BinnedDataAsBuiltPasses) {
  const auto m = testing::random_matrix(50, 4, 3, 0.2, -10.0, 10.0, {false, true, false, true}, 5);
  BinnedData b = build_binned_data(m.values.data(), m.n_rows, m.n_features, 16, {false, true}, 0);
  EXPECT_EQ(binned_inconsistency(b), std::nullopt);
  // Engineered columns appended later have no lookup codes.
  append_numeric_columns(b, {m.column(0), m.column(2)}, 8);
  EXPECT_EQ(b.n_features, 6u);
  EXPECT_EQ(binned_inconsistency(b), std::nullopt);
}

TEST(ModelChecks, BinnedFaultTable) {
  EXPECT_EQ(binned_inconsistency(binned()), std::nullopt);
  using Edit = std::function<void(BinnedData&)>;
  const struct {
    Edit edit;
    std::string what;
  } cases[] = {
      {[](BinnedData& b) { b.n_rows = 4; }, "bin_indices has 6 entries, expected n_features * n_rows = 8"},
      {[](BinnedData& b) { b.n_features = 0x8000000000000000ull; },
       "bin_indices has 6 entries, expected n_features * n_rows = 18446744073709551615"},
      {[](BinnedData& b) { b.bin_edges.pop_back(); }, "bin_edges has 1 entries, expected n_features = 2"},
      {[](BinnedData& b) { b.feature_non_missing_count.push_back(1); },
       "feature_non_missing_count has 3 entries, expected n_features = 2"},
      {[](BinnedData& b) { b.non_missing_bin_values.pop_back(); }, "non_missing_bin_values has 1 entries, expected 2"},
      {[](BinnedData& b) { b.non_missing_offsets.pop_back(); },
       "non_missing_offsets has 2 entries, expected n_features + 1 = 3"},
      {[](BinnedData& b) { b.non_missing_offsets = {1, 1, 2}; }, "non_missing_offsets must start at 0"},
      {[](BinnedData& b) { b.non_missing_offsets = {0, 3, 2}; }, "non_missing_offsets must not decrease"},
      {[](BinnedData& b) { b.non_missing_offsets = {0, 0, 1}; }, "non_missing_offsets ends at 1, expected 2"},
      {[](BinnedData& b) { b.non_missing_row_indices[1] = 3; }, "non_missing_row_indices holds row 3 of 3"},
      {[](BinnedData& b) { b.cll_n_bins.pop_back(); }, "cll_n_bins has 1 entries, expected 2"},
      {[](BinnedData& b) { b.cll_hash_bins.pop_back(); },
       "cll_hash_bins has 5 entries, expected lookup columns * n_rows = 6"},
      {[](BinnedData& b) {
         b.cll_is_categorical.push_back(true);
         b.cll_n_bins.push_back(2);
       },
       "cll_is_categorical has 3 entries, expected at most n_features = 2"},
      {[](BinnedData& b) { b.n_raw_features = 3; }, "n_raw_features is 3, beyond n_features = 2"},
      {[](BinnedData& b) { b.bin_edges[1].assign(65535, 0.0); }, "bin_edges[1] has 65535 entries, expected at most 65534"},
      {[](BinnedData& b) { b.feature_non_missing_count[0] = 4; },
       "feature_non_missing_count[0] is 4, beyond n_rows = 3"},
      {[](BinnedData& b) { b.virtual_defs.push_back(VirtualFeatureDef{vfd::Square{0}}); },
       "virtual_defs without virtual_first_id"},
      {[](BinnedData& b) {
         b.virtual_first_id = 1;
         b.virtual_defs.assign(2, VirtualFeatureDef{vfd::Square{0}});
       },
       "virtual features 1 + 2 beyond n_features = 2"},
  };
  for (const auto& c : cases) {
    BinnedData b = binned();
    c.edit(b);
    EXPECT_EQ(binned_inconsistency(b).value_or("passes"), c.what);
  }
  // Fewer lookup columns than features is how appended engineered columns look.
  BinnedData fewer = binned();
  fewer.cll_is_categorical.pop_back();
  fewer.cll_n_bins.pop_back();
  fewer.cll_hash_bins.resize(3);
  EXPECT_EQ(binned_inconsistency(fewer), std::nullopt);
}

// Three raw columns and what a fit appends for one product, one cross and the fold evidence of
// one single-column tuple (its column, the overall aggregate, the single group's sum and max).
QuorvelModel engineered_model() {
  QuorvelModel m;
  m.task = "regression";
  const auto x = testing::random_matrix(40, 3, 7, 0.1, -5.0, 5.0, {false, false, true}, 4);
  m.binned = build_binned_data(x.values.data(), x.n_rows, x.n_features, 8, {false, false, true}, 0);
  append_numeric_columns(*m.binned, std::vector<std::vector<double>>(6, x.column(0)), 8);
  m.n_features = m.binned->n_features;
  m.numeric_interaction_pairs = {{0, 1}};
  m.categorical_interaction_pairs = {{1, 2}};
  m.cfe_tuples = {{2}};
  m.cfe_tables = {CfeTable{{11, CfeEntry{4.0, {1.5}}}, {12, CfeEntry{1.0, {0.5}}}}};
  m.cfe_prior = {0.25};
  m.cfe_n_out = 1;
  return m;
}

TEST(ModelChecks, EngineeredTablesFaultTable) {
  ASSERT_EQ(engineered_inconsistency(engineered_model()), std::nullopt);
  using Edit = std::function<void(QuorvelModel&)>;
  const struct {
    Edit edit;
    std::string what;
  } cases[] = {
      {[](QuorvelModel& m) { m.cfe_tuples = {{3}}; }, "cfe_tuples[0] names column 3 of 3 raw columns"},
      {[](QuorvelModel& m) { m.numeric_interaction_pairs = {{0, 8}}; },
       "numeric_interaction_pairs[0] names column 8 of 3 raw columns"},
      {[](QuorvelModel& m) { m.categorical_interaction_pairs = {{3, 0}}; },
       "categorical_interaction_pairs[0] names column 3 of 3 raw columns"},
      // One more table, one more engineered column: the raw width shrinks to 2.
      {[](QuorvelModel& m) { m.numeric_interaction_pairs.push_back({0, 1}); },
       "cfe_tuples[0] names column 2 of 2 raw columns"},
      {[](QuorvelModel& m) { m.binned->n_raw_features = 5; },
       "the tables give 6 engineered columns, beyond the 5 input columns of the binned data"},
      {[](QuorvelModel& m) { m.cfe_prior.clear(); }, "cfe_prior has 0 entries, expected at least cfe_n_out = 1"},
      {[](QuorvelModel& m) {
         m.task = "multiclass";
         m.cfe_n_out = 3;
         m.cfe_prior = {0.2, 0.3};
       },
       "cfe_prior has 2 entries, expected at least cfe_n_out = 3"},
      {[](QuorvelModel& m) { m.cfe_tables = {CfeTable{{11, CfeEntry{4.0, {1.5}}}, {12, CfeEntry{1.0, {}}}}}; },
       "cfe_tables[0] has an entry with 0 sums, expected at least 1"},
      {[](QuorvelModel& m) { m.cfe_resid_tables = {CfeTable{{11, CfeEntry{4.0, {}}}}}; },
       "cfe_resid_tables[0] has an entry with 0 sums, expected at least 1"},
  };
  for (const auto& c : cases) {
    QuorvelModel m = engineered_model();
    c.edit(m);
    EXPECT_EQ(engineered_inconsistency(m).value_or("passes"), c.what);
  }
  // Ordered target statistics: each entry adds its columns (two per single, three per pair or
  // triple) to the binned data, names raw columns and has its statistic table.
  const auto with_ctr = [](QuorvelModel& m, std::size_t columns) {
    append_numeric_columns(*m.binned, std::vector<std::vector<double>>(columns, std::vector<double>(40, 1.0)), 8);
    m.n_features = m.binned->n_features;
  };
  const struct {
    Edit edit;
    std::string what;
  } ctr_cases[] = {
      {[&](QuorvelModel& m) { with_ctr(m, 2); m.ordered_ctr_features = {3}; m.ordered_ctr_maps.resize(1); },
       "ordered_ctr_features[0] names column 3 of 3 raw columns"},
      {[&](QuorvelModel& m) { with_ctr(m, 2); m.ordered_ctr_features = {2}; },
       "ordered_ctr_maps has 0 entries, expected at least ordered_ctr_features = 1"},
      {[&](QuorvelModel& m) { with_ctr(m, 3); m.ordered_ctr_pair_features = {{0, 3}}; m.ordered_ctr_pair_maps.resize(1); },
       "ordered_ctr_pair_features[0] names column 3 of 3 raw columns"},
      {[&](QuorvelModel& m) { with_ctr(m, 3); m.ordered_ctr_pair_features = {{0, 1}}; },
       "ordered_ctr_pair_maps has 0 entries, expected at least ordered_ctr_pair_features = 1"},
      {[&](QuorvelModel& m) {
         with_ctr(m, 3);
         m.ordered_ctr_triple_features = {{0, 1, 7}};
         m.ordered_ctr_triple_maps.resize(1);
       },
       "ordered_ctr_triple_features[0] names column 7 of 3 raw columns"},
      {[&](QuorvelModel& m) { with_ctr(m, 3); m.ordered_ctr_triple_features = {{0, 1, 2}}; },
       "ordered_ctr_triple_maps has 0 entries, expected at least ordered_ctr_triple_features = 1"},
  };
  for (const auto& c : ctr_cases) {
    QuorvelModel m = engineered_model();
    c.edit(m);
    EXPECT_EQ(engineered_inconsistency(m).value_or("passes"), c.what);
  }
  // Tables past the tuples are never applied, and without binned data nothing predicts. An
  // ordered statistic without its count table or prior reads a count of 0 and the overall prior.
  const Edit harmless[] = {
      [](QuorvelModel& m) { m.cfe_tables.push_back(CfeTable{{1, CfeEntry{1.0, {}}}}); },
      [](QuorvelModel& m) { m.cfe_n_out = 0; m.cfe_prior.clear(); },
      [](QuorvelModel& m) { m.binned.reset(); m.cfe_tuples = {{9}}; },
      [&](QuorvelModel& m) { with_ctr(m, 2); m.ordered_ctr_features = {2}; m.ordered_ctr_maps.resize(1); },
  };
  for (const auto& edit : harmless) {
    QuorvelModel m = engineered_model();
    edit(m);
    EXPECT_EQ(engineered_inconsistency(m), std::nullopt);
  }
}

// Three input columns (the last two categorical) and one virtual feature (id 3) on them; the tree
// pairs the two categorical columns at its root and has a categorical lookup on column 2 and a
// numeric one on the virtual feature (read as the splits read it) at its leaves.
QuorvelModel row_read_model() {
  QuorvelModel m;
  m.task = "regression";
  const auto x = testing::random_matrix(40, 3, 7, 0.1, -5.0, 5.0, {false, true, true}, 4);
  m.binned = build_binned_data(x.values.data(), x.n_rows, x.n_features, 8, {false, true, true}, 0);
  register_virtual_feature(*m.binned, VirtualFeatureDef{vfd::Product{0, 1}}, x.column(0));
  m.n_features = m.binned->n_features;
  DecisionTree t = stump();
  t.cat_pair_feat2[0] = 2;
  t.cat_lookups[1] = CatLookup{};
  t.cat_lookups[1]->feature = 2;
  t.cat_lookups[2] = CatLookup{};
  t.cat_lookups[2]->feature = 3;
  t.cat_lookups[2]->is_numeric = true;
  m.trees = {stump(), t};
  return m;
}

TEST(ModelChecks, FeaturesReadFromTheRowFaultTable) {
  ASSERT_EQ(row_read_inconsistency(row_read_model()), std::nullopt);
  using Edit = std::function<void(QuorvelModel&)>;
  const auto tree = [](QuorvelModel& m) -> DecisionTree& { return m.trees[1]; };
  const struct {
    Edit edit;
    std::string what;
  } cases[] = {
      {[&](QuorvelModel& m) { tree(m).cat_pair_feat2[0] = 3; },
       "tree 1: node 0 pairs feature 3, expected a categorical column of the 3 input columns"},
      {[&](QuorvelModel& m) { tree(m).split_features[0] = 3; },
       "tree 1: node 0 pairs feature 3, expected a categorical column of the 3 input columns"},
      {[&](QuorvelModel& m) { tree(m).split_features[0] = kScoreSplitFeature; },
       "tree 1: node 0 pairs feature 4294967294, expected a categorical column of the 3 input columns"},
      {[&](QuorvelModel& m) { tree(m).cat_pair_feat2[0] = 0; },
       "tree 1: node 0 pairs feature 0, expected a categorical column of the 3 input columns"},
      {[&](QuorvelModel& m) { tree(m).cat_lookups[1]->feature = 3; },
       "tree 1: cat_lookups[1] reads feature 3, beyond the 3 input columns"},
      {[&](QuorvelModel& m) {
         tree(m).cat_lookups[1]->feature2 = 1;
         tree(m).cat_lookups[1]->feature3 = 3;
       },
       "tree 1: cat_lookups[1] reads feature 3, beyond the 3 input columns"},
      {[](QuorvelModel& m) { m.binned->virtual_defs[0] = VirtualFeatureDef{vfd::Product{0, 3}}; },
       "binned data: virtual_defs[0] reads column 3, beyond the 3 input columns"},
  };
  for (const auto& c : cases) {
    QuorvelModel m = row_read_model();
    c.edit(m);
    EXPECT_EQ(row_read_inconsistency(m).value_or("passes"), c.what);
  }
  // What no walk reads as a pair or reads from the row: a pair entry on a leaf or an oblique
  // node, a third lookup feature without a second, a numeric lookup on any feature.
  const Edit harmless[] = {
      [&](QuorvelModel& m) { tree(m).cat_pair_feat2[1] = 3; },
      [&](QuorvelModel& m) {
        tree(m).is_oblique_split[0] = true;
        tree(m).cat_pair_feat2[0] = 3;
      },
      [&](QuorvelModel& m) { tree(m).cat_lookups[1]->feature3 = 3; },
      [&](QuorvelModel& m) { tree(m).cat_lookups[2]->feature2 = 3; },
      [](QuorvelModel& m) { m.binned.reset(); },
  };
  for (const auto& edit : harmless) {
    QuorvelModel m = row_read_model();
    edit(m);
    EXPECT_EQ(row_read_inconsistency(m), std::nullopt);
  }
}

// Three raw columns (the third categorical, integer levels), two products appended after them and
// two virtual features from id 5 on, as a fit registers them: a ratio and the per-level means of
// column 0 by column 2.
QuorvelModel virtual_model() {
  QuorvelModel m;
  m.task = "regression";
  m.cat_features = {false, false, true};
  const auto x = testing::random_matrix(40, 3, 11, 0.1, -5.0, 5.0, m.cat_features, 3);
  m.binned = build_binned_data(x.values.data(), x.n_rows, x.n_features, 8, m.cat_features, 0);
  append_numeric_columns(*m.binned, {x.column(0), x.column(1)}, 8);
  m.numeric_interaction_pairs = {{0, 1}, {1, 2}};
  register_virtual_feature(*m.binned, VirtualFeatureDef{vfd::Ratio{0, 1, 1e-3}}, x.column(0));
  register_virtual_feature(*m.binned, VirtualFeatureDef{vfd::CatMeanBy{0, 2, {0.0, 1.0, 2.0}, {-1.0, 0.5, 2.0}, 0.25}},
                           x.column(1));
  m.n_features = m.binned->n_features;
  return m;
}

TEST(ModelChecks, VirtualFeaturesFaultTable) {
  ASSERT_EQ(virtual_inconsistency(virtual_model()), std::nullopt);
  using Edit = std::function<void(QuorvelModel&)>;
  const auto def = [](QuorvelModel& m, std::size_t j) -> VirtualFeatureDef& { return m.binned->virtual_defs[j]; };
  const auto cat = [&](QuorvelModel& m) -> vfd::CatMeanBy& { return std::get<vfd::CatMeanBy>(def(m, 1).kind); };
  // Column 2 as the fold evidence's demotion leaves it: one numeric bin (no categorical column
  // remains, so the running-score column may be given).
  const auto demote = [](QuorvelModel& m) {
    m.binned->is_categorical[2] = false;
    m.binned->bin_edges[2] = {0.0};
    m.cfe_tuples = {{2}};
  };
  const struct {
    Edit edit;
    std::string what;
  } cases[] = {
      {[](QuorvelModel& m) { m.binned->virtual_defs.pop_back(); },
       "binned data: virtual_defs has 1 entries, expected n_features - n_raw_features = 2"},
      {[](QuorvelModel& m) { m.binned->virtual_defs.clear(); },
       "binned data: virtual_defs has 0 entries, expected n_features - n_raw_features = 2"},
      // An engineered column counted as virtual, or the other way round.
      {[](QuorvelModel& m) { --m.binned->n_raw_features; },
       "binned data: virtual_defs has 2 entries, expected n_features - n_raw_features = 3"},
      {[](QuorvelModel& m) { m.binned->virtual_first_id = 4; },
       "binned data: virtual_first_id is 4, expected 5, the count of input columns"},
      {[](QuorvelModel& m) { m.binned->virtual_first_id = 0; },
       "binned data: virtual_first_id is 0, expected 5, the count of input columns"},
      {[](QuorvelModel& m) { m.binned->virtual_first_id = 6; },
       "binned data: virtual_first_id is 6, expected 5, the count of input columns"},
      // A running-score column the options do not give is a column without definition: a column
      // flagged in cat_features keeps it off, even one the fold evidence demoted.
      {[&](QuorvelModel& m) {
         demote(m);
         m.self_score_splits = true;
         upsert_numeric_column(*m.binned, false, 0, std::vector<double>(40, 0.5), 8);
       },
       "binned data: virtual_first_id is 5, expected 6, the count of input columns"},
      // Training computes virtual features from the raw columns only.
      {[&](QuorvelModel& m) { def(m, 0) = VirtualFeatureDef{vfd::Product{0, 3}}; },
       "binned data: virtual_defs[0] reads column 3 of the 3 raw columns"},
      {[&](QuorvelModel& m) { cat(m).num_i = 4; }, "binned data: virtual_defs[1] reads column 4 of the 3 raw columns"},
      {[&](QuorvelModel& m) { cat(m).values.pop_back(); },
       "binned data: virtual_defs[1].values has 2 entries, expected levels = 3"},
      {[&](QuorvelModel& m) { cat(m).levels.push_back(3.0); },
       "binned data: virtual_defs[1].values has 3 entries, expected levels = 4"},
      {[&](QuorvelModel& m) { cat(m).levels = {0.0, 2.0, 1.0}; },
       "binned data: virtual_defs[1].levels[2] is 1, expected above levels[1] = 2"},
      {[&](QuorvelModel& m) { cat(m).levels = {0.5, 0.5, 1.0}; },
       "binned data: virtual_defs[1].levels[1] is 0.5, expected above levels[0] = 0.5"},
      {[&](QuorvelModel& m) { def(m, 1) = VirtualFeatureDef{vfd::CatDevBy{0, 2, {0.0, 1.0}, {0.5}, 0.0}}; },
       "binned data: virtual_defs[1].means has 1 entries, expected levels = 2"},
      {[&](QuorvelModel& m) { def(m, 1) = VirtualFeatureDef{vfd::CatStdBy{0, 2, {1.0, -1.0}, {0.5, 1.5}, 0.0}}; },
       "binned data: virtual_defs[1].levels[1] is -1, expected above levels[0] = 1"},
      {[&](QuorvelModel& m) { std::get<vfd::Ratio>(def(m, 0).kind).eps_floor = 0.0; },
       "binned data: virtual_defs[0].eps_floor is 0, expected above 0"},
      {[&](QuorvelModel& m) { std::get<vfd::Ratio>(def(m, 0).kind).eps_floor = -0.5; },
       "binned data: virtual_defs[0].eps_floor is -0.5, expected above 0"},
      // Virtual values are numbers, and a per-category table reads a column the model declares
      // categorical, kept categorical in the binned data unless the fold evidence demoted it.
      {[](QuorvelModel& m) { m.binned->is_categorical[6] = true; },
       "binned data: is_categorical[6] is true for the virtual column of virtual_defs[1], expected false"},
      {[&](QuorvelModel& m) { cat(m).cat_j = 1; },
       "binned data: virtual_defs[1].cat_j names column 1, which cat_features marks numeric"},
      {[&](QuorvelModel& m) { def(m, 1) = VirtualFeatureDef{vfd::CatDevBy{0, 0, {0.0, 1.0}, {0.5, 1.5}, 0.0}}; },
       "binned data: virtual_defs[1].cat_j names column 0, which cat_features marks numeric"},
      {[](QuorvelModel& m) { m.cat_features = {false, false}; },
       "binned data: virtual_defs[1].cat_j names column 2, which cat_features marks numeric"},
      {[](QuorvelModel& m) { m.binned->is_categorical[2] = false; },
       "binned data: is_categorical[2] is false for categorical column 2 that virtual_defs[1] reads as categories, "
       "expected true (or the column demoted by the fold evidence)"},
      // Demoted columns keep the single edge 0.0, and only the fold evidence demotes.
      {[](QuorvelModel& m) {
         m.binned->is_categorical[2] = false;
         m.cfe_tuples = {{2}};
       },
       "binned data: is_categorical[2] is false for categorical column 2 that virtual_defs[1] reads as categories, "
       "expected true (or the column demoted by the fold evidence)"},
      {[](QuorvelModel& m) {
         m.binned->is_categorical[2] = false;
         m.binned->bin_edges[2] = {0.0};
         m.cfe_demote_raw = false;
         m.cfe_tuples = {{2}};
       },
       "binned data: is_categorical[2] is false for categorical column 2 that virtual_defs[1] reads as categories, "
       "expected true (or the column demoted by the fold evidence)"},
  };
  for (const auto& c : cases) {
    QuorvelModel m = virtual_model();
    c.edit(m);
    EXPECT_EQ(virtual_inconsistency(m).value_or("passes"), c.what);
  }

  // Without virtual features the first id keeps the all-ones mark binning gives it.
  QuorvelModel none = engineered_model();
  ASSERT_EQ(virtual_inconsistency(none), std::nullopt);
  none.binned->virtual_first_id = none.binned->n_features;
  EXPECT_EQ(virtual_inconsistency(none).value_or("passes"),
            "binned data: virtual_first_id is 9 without virtual_defs, expected 18446744073709551615");

  // What a fit may leave: no running-score column beside a demoted categorical one, one or no
  // level, an empty per-category table, any other kind on raw columns.
  const Edit harmless[] = {
      [&](QuorvelModel& m) {
        demote(m);
        m.self_score_splits = true;
      },
      [&](QuorvelModel& m) { cat(m) = vfd::CatMeanBy{0, 2, {}, {}, 0.0}; },
      [&](QuorvelModel& m) { cat(m) = vfd::CatMeanBy{1, 2, {-3.5}, {0.5}, 0.0}; },
      demote,
      [&](QuorvelModel& m) { def(m, 0) = VirtualFeatureDef{vfd::Walsh3{0, 0.5, 1, -0.5, 2, 1.0}}; },
      [&](QuorvelModel& m) { def(m, 0) = VirtualFeatureDef{vfd::Identity{2}}; },
      [](QuorvelModel& m) { m.binned.reset(); },
  };
  for (const auto& edit : harmless) {
    QuorvelModel m = virtual_model();
    edit(m);
    EXPECT_EQ(virtual_inconsistency(m), std::nullopt);
  }
}

}  // namespace
}  // namespace quorvel
