/*
 * Tests pin down how the tree code stores its records, edits nodes and decides where a row goes.
 * The record checks list field names in order, since saved models depend on them, and the node
 * checks grow a TreeNodes by appending leaves and splitting them, then convert it into a
 * DecisionTree. The rule tables run split candidates and leaf lookups against tiny binned or raw
 * rows whose answers can be worked out by hand. Across these tests a missing or unusable code
 * takes a set fallback, the missing side for a split or the default value for a lookup, while a
 * feature or row outside the matrix raises InternalFailure.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <limits>

#include "json_test_text.h"
#include "model/encoding_tables.h"
#include "model/file/file_records.h"
#include "platform/failure.h"
#include "model/vertical_prior.h"
#include "platform/fields.h"
#include "tree/binning/binned_data.h"
#include "tree/cat_lookup.h"
#include "tree/decision_tree.h"
#include "tree/splits/split_candidate.h"
#include "tree/virtual_feature_def.h"

namespace quorvel {
namespace {

// Collects the names in the order for_each_field visits them, so comparing the result with a
// literal list checks spelling, order and completeness at once.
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
  // row_major_bins is a member of BinnedData but does not appear among these fields, which fits
  // the equality test further down, where it is left out of the comparison.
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
  // `default` is a C++ keyword, so the member behind this name must be called something else. The
  // list pins the name given to the field, not the member's identifier. CatDevBy differs here,
  // with `default_mean` as its last name.
  EXPECT_EQ(field_names<vfd::CatMeanBy>(),
            (std::vector<std::string>{"num_i", "cat_j", "levels", "values", "default"}));
  EXPECT_EQ(field_names<vfd::CatDevBy>(),
            (std::vector<std::string>{"num_i", "cat_j", "levels", "means", "default_mean"}));
  EXPECT_EQ(field_names<vfd::Walsh3>(),
            (std::vector<std::string>{"i", "threshold_i", "j", "threshold_j", "k", "threshold_k"}));
}

// Every TreeNodes array has the DecisionTree field of the same name at the same relative order.
TEST(RecordFields, TreeNodesIsDecisionTreeWithoutLeafTerms) {
  // These eight fields exist on DecisionTree but not on TreeNodes. A new field added to
  // DecisionTree must either go into TreeNodes at the same relative place or be listed here,
  // otherwise the comparison fails.
  const std::set<std::string> leaf_terms = {"ramp_slopes", "ramp_features", "ramp_k", "leaf_pair_slopes",
                                            "leaf_pair_features", "quad_slopes", "quad_pairs",
                                            "quad_n_interactions"};
  std::vector<std::string> expected;
  for (const auto& n : field_names<DecisionTree>())
    if (!leaf_terms.count(n)) expected.push_back(n);
  EXPECT_EQ(field_names<TreeNodes>(), expected);
}

// A kind's number is its position in the name list, counted from zero, so Walsh2 after fourteen
// other names must report 14. Inserting a name in the middle would shift the numbers of the kinds
// behind it.
TEST(RecordFields, VirtualFeatureKindsInOrder) {
  const std::vector<std::string_view> names(kVirtualFeatureKindNames.begin(), kVirtualFeatureKindNames.end());
  EXPECT_EQ(names, (std::vector<std::string_view>{"Identity", "Ratio", "Diff", "Product", "HingePos", "HingeNeg",
                                                  "GatedAbove", "GatedBelow", "CatMeanBy", "CatDevBy", "CatStdBy",
                                                  "Log1p", "SqrtAbs", "Square", "Walsh2", "Walsh3"}));
  const VirtualFeatureDef d{vfd::Walsh2{1, 0.5, 2, -0.5}};
  EXPECT_EQ(d.kind_index(), 14u);
  EXPECT_EQ(d.kind_name(), "Walsh2");
  // Changing just the last threshold must make two definitions unequal, so equality has to look at
  // the parameters and not only at the kind.
  EXPECT_NE(d, (VirtualFeatureDef{vfd::Walsh2{1, 0.5, 2, -0.25}}));
}

// Equality has to hold when one side has built its row-major copy and the other has not, yet still
// notice a change in a listed field such as signal_gate.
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

// ---- Node operations ------------------------------------------------------------------------

TEST(TreeNodes, RootDefaultsAndChildNumbering) {
  // The capacity counts nodes, so the columns that hold two entries per node must reserve twice as
  // much: 7 nodes need 14 oblique feature slots.
  TreeNodes t = tree_nodes_with_capacity(7);
  EXPECT_GE(t.oblique_features.capacity(), 14u);
  EXPECT_EQ(push_leaf_node(t), 0u);
  // A fresh leaf is marked by kLeafFeature, while an unused feature slot holds kNoFeature. Missing
  // values go left until a split says otherwise.
  EXPECT_EQ(t.split_features[0], kLeafFeature);
  EXPECT_TRUE(t.missing_goes_left[0]);
  EXPECT_EQ(t.oblique_features, (std::vector<std::uint32_t>{kNoFeature, kNoFeature}));
  EXPECT_EQ(t.cat_pair_feat2[0], kNoFeature);
  EXPECT_FALSE(t.cat_lookups[0].has_value());

  SplitCandidate numeric;
  numeric.feature = 3;
  numeric.threshold_bin = 5;
  numeric.missing_goes_left = false;
  numeric.cat_pair_bucket_map_a = {1, 2};  // not a pair split: dropped
  // Children are appended at the end and take the next two numbers, so the root's children are 1
  // and 2. Splitting node 2 before node 1 then gives 3 and 4, which shows that numbers follow the
  // order of splitting and not the position in the tree.
  EXPECT_EQ(apply_split_candidate(t, 0, numeric, 0.25), (std::pair<std::size_t, std::size_t>{1, 2}));
  EXPECT_EQ(apply_split_candidate(t, 2, numeric, -1.0), (std::pair<std::size_t, std::size_t>{3, 4}));
  EXPECT_EQ(t.size(), 5u);
  EXPECT_EQ(t.split_features[0], 3u);
  EXPECT_EQ(t.split_bins[0], 5u);
  // The last argument of apply_split_candidate is stored as the value of the node being split, so
  // node 2 keeps -1.0 even after it stops being a leaf.
  EXPECT_EQ(t.values[2], -1.0);
  EXPECT_EQ(t.left_children[2], 3u);
  EXPECT_EQ(t.right_children[2], 4u);
  EXPECT_FALSE(t.missing_goes_left[0]);
  EXPECT_TRUE(t.cat_pair_bucket_map_a[0].empty());
  EXPECT_EQ(t.split_features[1], kLeafFeature);
  // Five nodes exist, numbered 0 to 4, so 5 is the first number that must be refused.
  EXPECT_THROW(apply_split_candidate(t, 5, numeric, 0.0), InternalFailure);
}

TEST(TreeNodes, CandidateKindsBecomeNodes) {
  // Room is reserved for one node only, but three splits bring the tree to 1 + 3 * 2 = 7 nodes, so
  // the columns must also grow past their reservation.
  TreeNodes t = tree_nodes_with_capacity(1);
  push_leaf_node(t);
  // Each candidate fills only the columns its kind uses. The extra threshold and category mask are
  // set here on purpose, to show that a pair split does not carry them into the node, while its
  // own missing direction is kept.
  SplitCandidate pair;
  pair.kind = SplitKind::cat_pair;
  pair.feature = 2;
  pair.threshold_bin = 9;  // ignored: pair nodes keep bin 0
  pair.cat_pair_feature_b = 4;
  pair.cat_pair_bucket_map_a = {0, 1};
  pair.cat_pair_bucket_map_b = {1, 0, 1};
  pair.cat_pair_k_buckets = 2;
  pair.cat_pair_cell_mask = 0b1010;
  pair.cat_left_mask = {7};  // dropped
  pair.missing_goes_left = false;
  apply_split_candidate(t, 0, pair, 0.5);
  EXPECT_EQ(t.split_features[0], 2u);
  EXPECT_EQ(t.split_bins[0], 0u);
  EXPECT_EQ(t.cat_pair_feat2[0], 4u);
  EXPECT_EQ(t.cat_pair_bucket_map_b[0], (std::vector<std::uint8_t>{1, 0, 1}));
  EXPECT_EQ(t.cat_pair_cell_mask[0], 0b1010u);
  EXPECT_EQ(t.cat_pair_k_buckets[0], 2u);
  EXPECT_TRUE(t.cat_left_masks[0].empty());
  // A pair split is recognised by its second feature in cat_pair_feat2 and does not set
  // is_cat_split, which belongs to category-set splits.
  EXPECT_FALSE(t.is_cat_split[0]);
  EXPECT_FALSE(t.missing_goes_left[0]);
  EXPECT_EQ(t.oblique_features[0], kNoFeature);

  SplitCandidate oblique;
  oblique.kind = SplitKind::oblique;
  oblique.oblique_feature_a = 1;
  oblique.oblique_feature_b = 3;
  oblique.oblique_weight_a = 0.5f;
  oblique.oblique_weight_b = -2.0f;
  oblique.oblique_threshold = 1.5f;
  apply_split_candidate(t, 1, oblique, 0.0);
  EXPECT_TRUE(t.is_oblique_split[1]);
  // The two-per-node columns keep node i at entries 2 * i and 2 * i + 1, so node 1 owns entries 2
  // and 3.
  EXPECT_EQ(t.oblique_features[2], 1u);
  EXPECT_EQ(t.oblique_features[3], 3u);
  EXPECT_EQ(t.oblique_weights[3], -2.0f);
  EXPECT_EQ(t.oblique_thresholds[1], 1.5f);
  EXPECT_EQ(t.cat_pair_feat2[1], kNoFeature);

  SplitCandidate cat;
  cat.kind = SplitKind::category_set;
  cat.cat_left_mask = {0b101};
  apply_split_candidate(t, 2, cat, 0.0);
  EXPECT_TRUE(t.is_cat_split[2]);
  EXPECT_EQ(t.cat_left_masks[2], (std::vector<std::uint64_t>{0b101}));

  t.node_count[3] = 17;
  // The size is read before the move, because the columns of t cannot be relied on once they have
  // been handed over.
  const std::size_t n = t.size();
  const DecisionTree d = into_decision_tree(std::move(t));
  // The conversion starts without leaf terms: their arrays are empty and ramp_k is 1, not 0, while
  // quad_n_interactions is 0.
  EXPECT_EQ(d.ramp_k, 1u);
  EXPECT_EQ(d.quad_n_interactions, 0u);
  EXPECT_TRUE(d.ramp_slopes.empty() && d.ramp_features.empty() && d.leaf_pair_slopes.empty() &&
              d.leaf_pair_features.empty() && d.quad_slopes.empty() && d.quad_pairs.empty());
  EXPECT_EQ(d.node_count[3], 17u);
  // Columns are parallel and indexed by node number, so one that fell behind would be read out of
  // bounds. These eighteen have one entry per node. The two oblique columns checked afterwards
  // have two.
  for (std::size_t len : {d.split_features.size(), d.split_bins.size(), d.values.size(), d.left_children.size(),
                          d.right_children.size(), d.missing_goes_left.size(), d.is_oblique_split.size(),
                          d.is_cat_split.size(), d.cat_left_masks.size(), d.oblique_thresholds.size(),
                          d.cat_lookups.size(), d.node_h_sum.size(), d.node_count.size(), d.cat_pair_feat2.size(),
                          d.cat_pair_bucket_map_a.size(), d.cat_pair_bucket_map_b.size(),
                          d.cat_pair_cell_mask.size(), d.cat_pair_k_buckets.size()})
    EXPECT_EQ(len, n);
  EXPECT_EQ(d.oblique_features.size(), 2 * n);
  EXPECT_EQ(d.oblique_weights.size(), 2 * n);
}

// A new node appends each column's leaf value (two entries to the two-per-node columns), with
// room reserved up front; on a DecisionTree it leaves the leaf-term arrays alone.
TEST(TreeNodes, LeafAppendAndReservationCoverEveryColumn) {
  TreeNodes t = tree_nodes_with_capacity(5);
  // The lambda lets columns of different element types share one array of capacities, so a column
  // missed by the reservation shows up in the loop below.
  const auto reserved = [](const auto& v) { return v.capacity(); };
  const std::size_t per_node[] = {
      reserved(t.split_features),       reserved(t.split_bins),          reserved(t.values),
      reserved(t.left_children),        reserved(t.right_children),      reserved(t.missing_goes_left),
      reserved(t.is_oblique_split),     reserved(t.is_cat_split),        reserved(t.cat_left_masks),
      reserved(t.oblique_thresholds),   reserved(t.cat_lookups),         reserved(t.node_h_sum),
      reserved(t.node_count),           reserved(t.cat_pair_feat2),      reserved(t.cat_pair_bucket_map_a),
      reserved(t.cat_pair_bucket_map_b), reserved(t.cat_pair_cell_mask), reserved(t.cat_pair_k_buckets)};
  for (const std::size_t c : per_node) EXPECT_GE(c, 5u);
  EXPECT_GE(t.oblique_features.capacity(), 10u);
  EXPECT_GE(t.oblique_weights.capacity(), 10u);

  // Node 1 starts from non-default values so the appended leaf must bring its own.
  push_leaf_node(t);
  // Turning node 0 into a split also appends its two leaves, so the tree has three nodes here and
  // the next push must return 3.
  set_node_split(t, 0, 2, 9, 1.5, false, true, {3, 4}, {0.5f, 0.25f}, 2.5f, true, {6});
  DecisionTree d = into_decision_tree(std::move(t));
  d.ramp_k = 2;
  // Six entries equal ramp_k of 2 times the three nodes. The later push makes a fourth node, and
  // the sizes checked at the end must still be six.
  d.ramp_slopes.assign(6, 0.5);
  d.ramp_features.assign(6, 1);
  d.quad_n_interactions = 1;
  d.quad_pairs = {{0, 1}};
  EXPECT_EQ(push_leaf_node(d), 3u);
  EXPECT_EQ(d.size(), 4u);
  EXPECT_EQ(d.split_features[3], kLeafFeature);
  EXPECT_EQ(d.split_bins[3], 0u);
  EXPECT_EQ(d.values[3], 0.0);
  EXPECT_EQ(d.left_children[3], 0u);
  EXPECT_EQ(d.right_children[3], 0u);
  EXPECT_TRUE(d.missing_goes_left[3]);
  EXPECT_FALSE(d.is_oblique_split[3]);
  EXPECT_FALSE(d.is_cat_split[3]);
  EXPECT_TRUE(d.cat_left_masks[3].empty());
  // Node 0 keeps its own pair 3 and 4, and the three leaves add two kNoFeature entries each,
  // giving eight entries for four nodes.
  EXPECT_EQ(d.oblique_features, (std::vector<std::uint32_t>{3, 4, kNoFeature, kNoFeature, kNoFeature, kNoFeature,
                                                            kNoFeature, kNoFeature}));
  EXPECT_EQ(d.oblique_weights, (std::vector<float>{0.5f, 0.25f, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(d.oblique_thresholds[3], 0.0f);
  EXPECT_FALSE(d.cat_lookups[3].has_value());
  EXPECT_EQ(d.node_h_sum[3], 0.0);
  EXPECT_EQ(d.node_count[3], 0u);
  EXPECT_EQ(d.cat_pair_feat2[3], kNoFeature);
  EXPECT_TRUE(d.cat_pair_bucket_map_a[3].empty());
  EXPECT_TRUE(d.cat_pair_bucket_map_b[3].empty());
  EXPECT_EQ(d.cat_pair_cell_mask[3], 0u);
  EXPECT_EQ(d.cat_pair_k_buckets[3], 0u);
  EXPECT_EQ(d.ramp_slopes.size(), 6u);
  EXPECT_EQ(d.ramp_features.size(), 6u);
  EXPECT_EQ(d.quad_pairs.size(), 1u);
  EXPECT_EQ(d.ramp_k, 2u);
  EXPECT_TRUE(d.leaf_pair_slopes.empty() && d.leaf_pair_features.empty() && d.quad_slopes.empty());
}

// A tree written to the file must name every one of its fields when read back.
TEST(TreeNodes, EveryTreeKeyIsRequiredInAFile) {
  TreeNodes nodes;
  push_leaf_node(nodes);
  set_node_split(nodes, 0, 1, 3, 0.0, true, false, {kNoFeature, kNoFeature}, {0.0f, 0.0f}, 0.0f, false, {});
  JsonWriter w;
  RecordWriter c(w);
  record_io::write_value(c, into_decision_tree(std::move(nodes)), Encoding::natural);
  const testing::Members m = testing::members(w.take());
  // The written object must have exactly as many members as the record has fields. Without this
  // check, a key that was never written would make the loop below pass without testing its
  // removal.
  ASSERT_EQ(m.size(), field_names<DecisionTree>().size());
  for (const std::string& name : field_names<DecisionTree>()) {
    DecisionTree back;
    const std::string text = testing::object_of(testing::without(m, {name}));
    JsonReader r(text);
    // The starting text `read` stands for a read that finished without an error. It can never
    // equal the expected message, so a field that is silently optional fails the test.
    std::string error = "read";
    try {
      record_io::read_value(r, back, Encoding::natural);
    } catch (const JsonError& e) {
      // The position part is cut off because it depends on the text. If the marker is absent, find
      // returns npos and substr keeps the whole message.
      error = e.text().substr(0, e.text().find(" at line "));
    }
    EXPECT_EQ(error, "missing field `" + name + "`");
  }
}

// One row per case: codes of features 0..2 of a three-feature binned matrix.
BinnedData one_row(std::uint16_t a, std::uint16_t b, std::uint16_t c) {
  BinnedData d;
  d.n_rows = 1;
  d.n_features = 3;
  // With a single row, the code of feature f sits at index f, so the arguments can be read as the
  // codes of features 0, 1 and 2.
  d.bin_indices = {a, b, c};
  return d;
}

TEST(SplitGoesLeft, RuleTable) {
  const std::uint16_t M = kMissingCode;
  // Only the threshold is set. The case with a missing code therefore also checks that a default
  // candidate reads feature 0 and sends missing values left.
  auto numeric = [](std::uint16_t bin) {
    SplitCandidate c;
    c.threshold_bin = bin;
    return c;
  };
  // Bit n of the mask stands for category code n: 0b10 sends code 1 left and code 2 right. One
  // word covers codes 0 to 63, so code 64 goes right even when missing values go left.
  auto categorical = [](std::vector<std::uint64_t> mask, bool missing_left) {
    SplitCandidate c;
    c.kind = SplitKind::category_set;
    c.cat_left_mask = std::move(mask);
    c.missing_goes_left = missing_left;
    return c;
  };
  // A row goes left when the weighted sum is at most the threshold: 0.5 * 2 = 1.0 passes a
  // threshold of 1.0, and 0.5 * 3 = 1.5 does not. With kNoFeature as the second feature its weight
  // is ignored, and without a first feature the missing side decides, however large the threshold
  // is.
  auto oblique = [](std::uint32_t fa, std::uint32_t fb, float wa, float wb, float t, bool missing_left) {
    SplitCandidate c;
    c.kind = SplitKind::oblique;
    c.oblique_feature_a = fa;
    c.oblique_feature_b = fb;
    c.oblique_weight_a = wa;
    c.oblique_weight_b = wb;
    c.oblique_threshold = t;
    c.missing_goes_left = missing_left;
    return c;
  };
  auto pair = [](std::uint8_t k, bool missing_left) {
    SplitCandidate c;
    c.kind = SplitKind::cat_pair;
    c.feature = 0;
    c.cat_pair_feature_b = 1;
    // The maps turn category codes into buckets, and the cell is bucket a * K + bucket b. Codes 1
    // and 2 give buckets 7 and 7, so with K = 8 the cell is 7 * 8 + 7 = 63, the last bit of the
    // mask. Codes 1 and 1 with K = 9 give 7 * 9 + 1 = 64, which no longer fits, so the missing
    // side is taken.
    c.cat_pair_bucket_map_a = {0, 7, 7};
    c.cat_pair_bucket_map_b = {0, 1, 7};
    c.cat_pair_k_buckets = k;
    c.cat_pair_cell_mask = std::uint64_t{1} << 63;
    c.missing_goes_left = missing_left;
    return c;
  };
  struct Case { const char* name; SplitCandidate c; BinnedData row; bool left; };
  // Rows that reach a fallback are paired with the missing direction that tells it apart from a
  // normal answer. K = 0, a code past the end of its map and a missing code all follow
  // missing_goes_left.
  const Case cases[] = {
      {"numeric code at threshold", numeric(0), one_row(0, 0, 0), true},
      {"numeric code above threshold", numeric(0), one_row(1, 0, 0), false},
      {"numeric missing follows default", numeric(0), one_row(M, 0, 0), true},
      {"category bit set", categorical({0b10}, false), one_row(1, 0, 0), true},
      {"category bit clear", categorical({0b10}, true), one_row(2, 0, 0), false},
      {"code beyond the bitset goes right", categorical({~std::uint64_t{0}}, true), one_row(64, 0, 0), false},
      {"categorical missing", categorical({0}, true), one_row(M, 0, 0), true},
      {"oblique one feature", oblique(1, kNoFeature, 0.5f, 9.0f, 1.0f, false), one_row(0, 2, 0), true},
      {"oblique one feature above", oblique(1, kNoFeature, 0.5f, 9.0f, 1.0f, true), one_row(0, 3, 0), false},
      {"oblique two features", oblique(0, 2, 1.0f, -1.0f, 0.0f, false), one_row(3, 0, 4), true},
      {"oblique missing b", oblique(0, 2, 1.0f, -1.0f, 0.0f, false), one_row(3, 0, M), false},
      {"oblique without feature a", oblique(kNoFeature, 2, 1.0f, 1.0f, 100.0f, false), one_row(0, 0, 0), false},
      {"pair K=8 cell 63", pair(8, false), one_row(1, 2, 0), true},
      {"pair K=8 other cell", pair(8, false), one_row(0, 2, 0), false},
      {"pair K=9 cell 64", pair(9, false), one_row(1, 1, 0), false},
      {"pair K=9 cell 64 missing left", pair(9, true), one_row(1, 1, 0), true},
      {"pair K=0", pair(0, true), one_row(1, 2, 0), true},
      {"pair code beyond map", pair(8, true), one_row(3, 2, 0), true},
      {"pair missing code", pair(8, false), one_row(1, M, 0), false},
  };
  for (const auto& c : cases) EXPECT_EQ(split_goes_left(c.c, c.row, 0), c.left) << c.name;

  // The matrix has features 0 to 2, so 3 is the first one out of range. The largest 64-bit number
  // checks that the bounds test also holds where index arithmetic could wrap around, and the last
  // call asks for row 1 of a one-row matrix.
  SplitCandidate far = numeric(0);
  far.feature = 3;
  EXPECT_THROW(split_goes_left(far, one_row(0, 0, 0), 0), InternalFailure);
  far.feature = std::numeric_limits<std::uint64_t>::max();
  EXPECT_THROW(split_goes_left(far, one_row(0, 0, 0), 0), InternalFailure);
  EXPECT_THROW(split_goes_left(numeric(0), one_row(0, 0, 0), 1), InternalFailure);
}

// ---- Leaf lookups ----------------------------------------------------------------------------

CatLookup table(bool numeric, std::size_t n_bins, std::uint32_t f2, std::uint32_t f3, std::size_t len,
                std::size_t pair_stride = 0, std::size_t triple_stride = 0) {
  CatLookup l;
  l.feature = 0;
  l.feature2 = f2;
  l.feature3 = f3;
  l.is_numeric = numeric;
  l.n_coarse_bins = n_bins;
  l.pair_stride = pair_stride;
  l.triple_stride = triple_stride;
  l.default_value = -1.0;
  // Each entry holds its own index, so a looked-up value names the cell that was read. The default
  // of -1 cannot be mistaken for a cell.
  for (std::size_t i = 0; i < len; ++i) l.bin_values.push_back(double(i));
  return l;
}

// Numeric codes are scaled to coarse bins by (code * n_coarse_bins) >> 8. With four bins, 63 * 4 =
// 252 gives 0, 64 * 4 = 256 gives 1 and 255 gives 3, where larger codes are capped. A pair cell is
// coarse a * stride + coarse b, and a stride of 0 falls back to the number of bins.
TEST(CatLookupCells, CellTable) {
  struct Case { const char* name; CatLookup l; std::uint64_t c1, c2, c3; double value; };
  // A categorical pair without a stride is hashed: 1 * 257 + 2 = 259, reduced by the 100 entries
  // to 59. With stride 10, codes 3 and 4 give 34, while 10 and 4 give 104, which is past the end
  // and yields the default instead of wrapping. A strided triple is (1 * 10 + 2) * 7 + 3 = 87, and
  // when pair_stride is 0 the triple stride is not used either.
  const Case cases[] = {
      {"numeric code 63", table(true, 4, kNoFeature, kNoFeature, 16), 63, 0, 0, 0},
      {"numeric code 64", table(true, 4, kNoFeature, kNoFeature, 16), 64, 0, 0, 1},
      {"numeric code 255", table(true, 4, kNoFeature, kNoFeature, 16), 255, 0, 0, 3},
      {"numeric code 1000 capped", table(true, 4, kNoFeature, kNoFeature, 16), 1000, 0, 0, 3},
      {"numeric pair stride 0", table(true, 4, 1, kNoFeature, 16), 128, 255, 0, 2 * 4 + 3},
      {"numeric pair stride 5, feature3 unread", table(true, 4, 1, 2, 16, 5), 128, 255, 0, 2 * 5 + 3},
      {"cat pair hashed reduces", table(false, 0, 1, kNoFeature, 100), 1, 2, 0, 59},
      {"cat pair hashed below length", table(false, 0, 1, kNoFeature, 100), 0, 5, 0, 5},
      {"cat pair strided", table(false, 0, 1, kNoFeature, 100, 10), 3, 4, 0, 34},
      {"cat pair strided beyond", table(false, 0, 1, kNoFeature, 100, 10), 10, 4, 0, -1},
      {"cat triple fallback", table(false, 0, 1, 2, 1000, 0, 10), 1, 2, 3, 257 + 34 + 3},
      {"cat triple strided", table(false, 0, 1, 2, 1000, 10, 7), 1, 2, 3, 7 * 12 + 3},
      {"cat one feature last entry", table(false, 0, kNoFeature, kNoFeature, 3), 2, 0, 0, 2},
      {"cat one feature beyond", table(false, 0, kNoFeature, kNoFeature, 3), 3, 0, 0, -1},
      {"cat one feature ignores feature3", table(false, 0, kNoFeature, 1, 300), 200, 9, 9, 200},
      {"empty table", table(false, 0, 1, kNoFeature, 0), 0, 0, 0, -1},
  };
  for (const auto& c : cases) {
    const std::size_t cell = c.l.is_numeric ? numeric_lookup_cell(c.l, c.c1, c.c2)
                                            : categorical_lookup_cell(c.l, c.c1, c.c2, c.c3);
    // Cells outside the table become the default here. This covers the empty table too, where the
    // hashed form has no length to reduce by and must not take a remainder by zero.
    EXPECT_EQ(lookup_cell_value(c.l, cell), c.value) << c.name;
  }
}

TEST(CatLookupReads, BinnedRows) {
  // Two rows, three features; bin codes and lookup codes differ so the right matrix is read.
  const std::vector<std::uint16_t> codes = {64, kMissingCode, 255, 0, 7, 7};
  // Both matrices are stored column by column, so an entry is at feature * rows + row. In row 0
  // feature 0 has bin code 64 but lookup code 1, and feature 1 has 255 and 2.
  const std::vector<std::uint16_t> cll = {1, 2, 2, kMissingCode};  // two lookup columns only
  const CatLookup num = table(true, 4, kNoFeature, kNoFeature, 4);
  EXPECT_EQ(lookup_value_binned(num, codes.data(), 6, cll.data(), 4, 2, 0), 1.0);
  EXPECT_EQ(lookup_value_binned(num, codes.data(), 6, cll.data(), 4, 2, 1), -1.0);  // missing code
  const CatLookup num2 = table(true, 4, 1, kNoFeature, 16);
  EXPECT_EQ(lookup_value_binned(num2, codes.data(), 6, cll.data(), 4, 2, 0), 7.0);  // coarse 1 * 4 + 3
  CatLookup far = num;
  far.feature = 3;
  // A numeric table whose feature lies outside the bin matrix is an internal error, in contrast to
  // the categorical case below, where an absent lookup column gives the default.
  EXPECT_THROW(lookup_value_binned(far, codes.data(), 6, cll.data(), 4, 2, 0), InternalFailure);

  const CatLookup cat = table(false, 0, 1, kNoFeature, 0, 3);
  CatLookup cat_pair = cat;
  cat_pair.bin_values = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(lookup_value_binned(cat_pair, codes.data(), 6, cll.data(), 4, 2, 0), 1 * 3 + 2.0);
  EXPECT_EQ(lookup_value_binned(cat_pair, codes.data(), 6, cll.data(), 4, 2, 1), -1.0);  // missing
  CatLookup beyond = cat_pair;
  beyond.feature2 = 2;  // no lookup column 2: default, not a failure
  EXPECT_EQ(lookup_value_binned(beyond, codes.data(), 6, cll.data(), 4, 2, 0), -1.0);
  // No lookup matrix at all is handled like an absent column, so the categorical table answers
  // with its default.
  EXPECT_EQ(lookup_value_binned(cat_pair, codes.data(), 6, nullptr, 0, 2, 0), -1.0);
}

TEST(CatLookupReads, RawRows) {
  BinnedData b;
  b.bin_edges = {{2.0, 3.0}, {0.0}, {1.0, 5.0, 9.0}};
  // Feature 0 is coded by its exact levels in bin_edges. Feature 1 is categorical only for
  // lookups, so its codes come from hashing the value.
  b.is_categorical = {true, false, false};
  b.cll_is_categorical = {true, true};
  struct Case { double x; std::optional<std::uint64_t> code; };
  // Exact levels only, as binned rows are coded: a value near a level was never seen in training.
  const Case cases[] = {{1.7, std::nullopt}, {2.0, 0}, {3.0, 1}, {2.6, std::nullopt}, {3.4, std::nullopt},
                        {std::numeric_limits<double>::quiet_NaN(), std::nullopt}};
  for (const auto& c : cases) {
    const double row[] = {c.x, 0.0, 0.0};
    EXPECT_EQ(lookup_code_raw(0, row, 3, b), c.code) << c.x;
  }
  // Hashed column: -0.7 truncates to 0, 1.0 lands in the top byte of the multiplier.
  const double row[] = {2.0, -0.7, 6.0};
  EXPECT_EQ(lookup_code_raw(1, row, 3, b), std::optional<std::uint64_t>{0});
  const double one[] = {2.0, 1.0, 6.0};
  EXPECT_EQ(lookup_code_raw(1, one, 3, b), std::optional<std::uint64_t>{0x9e});
  // Both values lie beyond the signed 64-bit range, whose top is about 9.22e18, so they must be
  // clamped to the same key before hashing.
  EXPECT_EQ(lookup_hash_bucket(1e300), lookup_hash_bucket(9.3e18));  // saturated keys
  EXPECT_THROW(lookup_code_raw(3, row, 3, b), InternalFailure);

  // Two levels of feature 0 times 256 hash buckets give 512 cells. The row with 2.0 and 1.0 has
  // codes 0 and 0x9e and finds the one marked cell, while 2.4 matches no level, so the default is
  // returned.
  CatLookup cat = table(false, 0, 1, kNoFeature, 0, 256);
  cat.bin_values.assign(512, 0.0);
  cat.bin_values[0 * 256 + 0x9e] = 42.0;
  EXPECT_EQ(lookup_value_raw(cat, b, one, 3), 42.0);
  const double unseen[] = {2.4, 1.0, 6.0};
  EXPECT_EQ(lookup_value_raw(cat, b, unseen, 3), cat.default_value);

  // Numeric table on feature 2: 6.0 is bin 2 (of three edges), coarse (2 * 4) >> 8 = 0.
  CatLookup num = table(true, 4, kNoFeature, kNoFeature, 4);
  num.feature = 2;
  EXPECT_EQ(lookup_value_raw(num, b, row, 3), 0.0);
  const double nan_row[] = {2.0, 1.0, std::numeric_limits<double>::quiet_NaN()};
  EXPECT_EQ(lookup_value_raw(num, b, nan_row, 3), -1.0);

  // A numeric table on a virtual feature (training may choose one) reads the feature's value as
  // the splits do: 6.0 squared is 36, code 36 of the levels 0..255, coarse (36 * 4) >> 8 = 0;
  // 12.0 squared is 144, coarse 2. One beyond the definitions is missing.
  b.virtual_first_id = 3;
  b.virtual_defs = {VirtualFeatureDef{vfd::Square{2}}};
  b.bin_edges.emplace_back();
  for (int v = 0; v < 256; ++v) b.bin_edges.back().push_back(v);
  num.feature = 3;
  const double twelve[] = {2.0, 1.0, 12.0};
  EXPECT_EQ(lookup_value_raw(num, b, row, 3), 0.0);
  EXPECT_EQ(lookup_value_raw(num, b, twelve, 3), 2.0);
  num.feature = 4;
  EXPECT_EQ(lookup_value_raw(num, b, twelve, 3), -1.0);
}

// The result is the first edge not below the value, limited to the last edge: 3.0 lies between 2
// and 4 and gets index 2, and 99 gets 2 as well. NaN and an empty edge list have no index.
TEST(CatLookupReads, BinIndexForValue) {
  const std::vector<double> e = {1.0, 2.0, 4.0};
  EXPECT_EQ(bin_index_for_value(e, 0.0), std::optional<std::uint64_t>{0});
  EXPECT_EQ(bin_index_for_value(e, 2.0), std::optional<std::uint64_t>{1});
  EXPECT_EQ(bin_index_for_value(e, 3.0), std::optional<std::uint64_t>{2});
  EXPECT_EQ(bin_index_for_value(e, 99.0), std::optional<std::uint64_t>{2});
  EXPECT_EQ(bin_index_for_value(e, std::numeric_limits<double>::quiet_NaN()), std::nullopt);
  EXPECT_EQ(bin_index_for_value({}, 1.0), std::nullopt);
}

}  // namespace
}  // namespace quorvel
