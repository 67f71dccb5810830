// Binned, raw, soft and path-blended walks, leaf terms, the compiled walk and the batch
// prediction updates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include <tbb/task_arena.h>

#include "platform/failure.h"
#include "predict_fixtures.h"
#include "tree/binning/saved_edge_binning.h"
#include "tree/walks/batch_update.h"
#include "tree/walks/traversal_check.h"
#include "tree/leaf_terms.h"
#include "tree/walks/traversal.h"
#include "tree/walks/traversal_compiled.h"
#include "tree/walks/traversal_raw.h"
#include "tree/walks/traversal_soft.h"

namespace quorvel {
namespace {

using testing::one_leaf;
using testing::push_leaf;
using testing::split;
using testing::stump;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Output of `tree` on one row given as per-feature codes.
double bin_out(const DecisionTree& tree, const std::vector<std::uint16_t>& row) {
  return tree_output_bin_matrix(tree, {row.data(), row.size()}, 1, 0, {});
}

// A binned record of one row per entry of `rows` (each entry: the row's code per feature).
BinnedData binned_rows(const std::vector<std::vector<std::uint16_t>>& rows, std::size_t n_cols) {
  BinnedData b;
  b.n_rows = rows.size();
  b.n_features = n_cols;
  b.bin_indices.resize(rows.size() * n_cols);
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (std::size_t f = 0; f < n_cols; ++f) b.bin_indices[f * rows.size() + r] = rows[r][f];
  return b;
}

TEST(BinnedWalk, NumericCategoricalAndMissingRules) {
  DecisionTree num = stump(0, 10, -1.0, 1.0, /*missing_left=*/false);
  DecisionTree cat = stump(0, 0, -1.0, 1.0, /*missing_left=*/true);
  cat.is_cat_split[0] = true;
  cat.cat_left_masks[0] = {std::uint64_t{1} << 3};
  struct Case {
    const DecisionTree* tree;
    std::uint16_t code;
    double expected;
  } cases[] = {
      {&num, 0, -1.0},  {&num, 10, -1.0},          {&num, 11, 1.0},
      {&num, kMissingCode, 1.0},                     // missing follows missing_goes_left (right)
      {&cat, 3, -1.0},  {&cat, 4, 1.0},
      {&cat, 70, 1.0},                               // beyond a one-word bitset: right, not missing
      {&cat, kMissingCode, -1.0},
  };
  for (const auto& c : cases) EXPECT_EQ(bin_out(*c.tree, {c.code}), c.expected) << c.code;
}

TEST(BinnedWalk, OneNodeTreeAnswersItsValue) {
  const DecisionTree t = one_leaf(2.5);
  const BinnedData b = binned_rows({{1}, {kMissingCode}}, 1);
  for (std::uint64_t r = 0; r < 2; ++r) {
    EXPECT_EQ(leaf_index_binned(t, b, r), 0u);
    EXPECT_EQ(tree_output_binned(t, b, r), 2.5);
  }
}

TEST(BinnedWalk, ObliqueProjection) {
  DecisionTree t = stump(0, 0, -1.0, 1.0, /*missing_left=*/true);
  t.is_oblique_split[0] = true;
  t.oblique_features[0] = 0;
  t.oblique_features[1] = 1;
  t.oblique_weights[0] = 0.5f;
  t.oblique_weights[1] = 0.25f;
  t.oblique_thresholds[0] = 10.0f;
  EXPECT_EQ(bin_out(t, {10, 20}), -1.0);  // 5 + 5 <= 10
  EXPECT_EQ(bin_out(t, {10, 21}), 1.0);
  EXPECT_EQ(bin_out(t, {10, kMissingCode}), -1.0);  // missing b: missing direction
  t.missing_goes_left[0] = false;
  EXPECT_EQ(bin_out(t, {kMissingCode, 0}), 1.0);
  t.oblique_features[1] = kNoFeature;  // one-feature projection: 0.5 * 21 > 10
  EXPECT_EQ(bin_out(t, {21, 0}), 1.0);
  EXPECT_EQ(bin_out(t, {20, 0}), -1.0);
  t.oblique_features.resize(1);  // too short for node 0: always the missing direction
  EXPECT_EQ(bin_out(t, {0, 0}), 1.0);
}

DecisionTree cat_pair_stump(std::uint8_t k) {
  DecisionTree t = stump(0, 0, -1.0, 1.0, /*missing_left=*/false);
  t.cat_pair_feat2[0] = 1;
  t.cat_pair_bucket_map_a[0] = {0, 1, 7};
  t.cat_pair_bucket_map_b[0] = {1, 0, 7};
  t.cat_pair_k_buckets[0] = k;
  t.cat_pair_cell_mask[0] = (std::uint64_t{1} << 63) | (std::uint64_t{1} << 1);
  return t;
}

TEST(BinnedWalk, CategoricalPairCells) {
  const DecisionTree k8 = cat_pair_stump(8), k0 = cat_pair_stump(0), k9 = cat_pair_stump(9);
  struct Case {
    const DecisionTree* tree;
    std::uint16_t a, b;
    CatPairRoute route;
  } cases[] = {
      {&k8, 0, 0, CatPairRoute::Left},        // cell 1
      {&k8, 1, 1, CatPairRoute::Right},       // cell 8
      {&k8, 2, 2, CatPairRoute::Left},        // cell 63, the mask's top bit
      {&k9, 2, 0, CatPairRoute::Undecided},   // cell 9 * 7 + 1 = 64
      {&k8, 3, 0, CatPairRoute::Undecided},   // beyond bucket map a
      {&k8, 0, kMissingCode, CatPairRoute::Undecided},
      {&k0, 0, 0, CatPairRoute::Undecided},   // no buckets
  };
  for (const auto& c : cases) {
    const std::vector<std::uint16_t> row{c.a, c.b};
    EXPECT_EQ(cat_pair_goes_left_bin_matrix(*c.tree, 0, {row.data(), 2}, 1, 0), c.route) << c.a << "," << c.b;
    const double expected = c.route == CatPairRoute::Left ? -1.0 : 1.0;  // undecided: missing = right
    EXPECT_EQ(bin_out(*c.tree, row), expected);
  }
}

TEST(BinnedWalk, ScoreSplitsFollowTheRunningScore) {
  DecisionTree t = stump(0, 0, -1.0, 1.0, /*missing_left=*/false);
  t.split_features[0] = kScoreSplitFeature;
  t.oblique_thresholds[0] = 0.5f;
  const std::vector<std::uint16_t> row{0};
  const CodeMatrix m{row.data(), 1};
  EXPECT_EQ(tree_output_bin_matrix_with_score(t, m, 1, 0, {}, 0.5), -1.0);
  EXPECT_EQ(tree_output_bin_matrix_with_score(t, m, 1, 0, {}, 0.6), 1.0);
  t.missing_goes_left[0] = true;
  EXPECT_EQ(tree_output_bin_matrix_with_score(t, m, 1, 0, {}, kNaN), -1.0);
  EXPECT_EQ(tree_output_bin_matrix_with_score(t, m, 1, 0, {}, kInf), -1.0);
  // Without a score the marker is a column number beyond the matrix.
  EXPECT_THROW(tree_output_bin_matrix(t, m, 1, 0, {}), InternalFailure);
}

TEST(BinnedWalk, MalformedTreesFailInsteadOfReadingOutOfBounds) {
  const std::vector<std::uint16_t> row{0, 0};
  const CodeMatrix m{row.data(), 2};
  DecisionTree beyond = stump(0, 0, 1.0, 2.0);
  beyond.left_children[0] = 7;
  DecisionTree cycle = stump(0, 0, 1.0, 2.0);
  cycle.left_children[0] = 0;
  DecisionTree wide = stump(5, 0, 1.0, 2.0);
  DecisionTree empty;
  for (const DecisionTree* t : {&beyond, &cycle, &wide, &empty}) {
    EXPECT_THROW(tree_output_bin_matrix(*t, m, 1, 0, {}), InternalFailure);
    EXPECT_THROW(tree_output_row_major(*t, m, 2, 0), InternalFailure);
    EXPECT_FALSE(CompiledTree::compile(*t, 2).has_value());
  }
  // Cells inside the matrix but outside the row: another feature's column, the next row.
  const DecisionTree second = stump(1, 0, 1.0, 2.0);
  EXPECT_THROW(tree_output_bin_matrix(second, m, 1, 1, {}), InternalFailure);  // row 1 of a 1-row matrix
  EXPECT_THROW(tree_output_row_major_plain(second, m, 1, 0), InternalFailure);  // feature 1 of a 1-column row
}

TEST(BinnedWalk, RowMajorAndColumnMajorWalksAgreeWithTheNaiveWalk) {
  std::mt19937_64 rng(7);
  const std::size_t n_rows = 300, n_cols = 6;
  const auto col = testing::random_codes(rng, n_rows, n_cols, 140);
  const auto row = testing::transpose_codes(col, n_rows, n_cols);
  const BinnedData binned = [&] {
    BinnedData b;
    b.n_rows = n_rows;
    b.n_features = n_cols;
    b.bin_indices = col;
    return b;
  }();
  for (int k = 0; k < 20; ++k) {
    const DecisionTree t = testing::random_tree(rng, 1 + k % 7, n_cols, 140, k % 2 == 1);
    const auto compiled = CompiledTree::compile(t, n_cols);
    ASSERT_TRUE(compiled.has_value());
    for (std::size_t r = 0; r < n_rows; ++r) {
      const double expected =
          testing::naive_plain_output(t, 0, [&](std::uint32_t f) { return col[f * n_rows + r]; });
      const CodeMatrix cm{col.data(), col.size()}, rm{row.data(), row.size()};
      ASSERT_EQ(tree_output_bin_matrix_plain(t, cm, n_rows, r), expected);
      ASSERT_EQ(tree_output_bin_matrix(t, cm, n_rows, r, {}), expected);
      ASSERT_EQ(tree_output_row_major_plain(t, rm, n_cols, r), expected);
      ASSERT_EQ(tree_output_row_major(t, rm, n_cols, r), expected);
      ASSERT_EQ(compiled->output(row.data() + r * n_cols), expected);
      ASSERT_EQ(tree_output_binned(t, binned, r), expected);
      ASSERT_EQ(t.values[leaf_index_binned(t, binned, r)], expected);
    }
    std::vector<double> group(n_rows);
    compiled->outputs(row.data(), n_cols, n_rows, group.data());
    for (std::size_t r = 0; r < n_rows; ++r)
      ASSERT_EQ(group[r], testing::naive_plain_output(t, 0, [&](std::uint32_t f) { return col[f * n_rows + r]; }));
  }
}

TEST(BinnedWalk, CompiledWalkOfDeepAndUnevenTrees) {
  // A chain 40 deep (beyond the lock-step limit) and a stump next to a deep branch.
  DecisionTree chain = one_leaf(0.0);
  std::uint32_t node = 0;
  for (int d = 0; d < 40; ++d) node = split(chain, node, d % 3, static_cast<std::uint16_t>(d), d % 2 == 0, d, -d).second;
  DecisionTree uneven = stump(0, 5, 1.0, 2.0);
  node = 2;
  for (int d = 0; d < 9; ++d) node = split(uneven, node, 1, static_cast<std::uint16_t>(d * 3), true, d, 10 + d).first;
  std::mt19937_64 rng(9);
  const std::size_t n_rows = 77, n_cols = 3;
  const auto col = testing::random_codes(rng, n_rows, n_cols, 45);
  const auto row = testing::transpose_codes(col, n_rows, n_cols);
  for (const DecisionTree* t : {&chain, &uneven}) {
    const auto compiled = CompiledTree::compile(*t, n_cols);
    ASSERT_TRUE(compiled.has_value());
    std::vector<double> out(n_rows);
    compiled->outputs(row.data(), n_cols, n_rows, out.data());
    for (std::size_t r = 0; r < n_rows; ++r)
      ASSERT_EQ(out[r], testing::naive_plain_output(*t, 0, [&](std::uint32_t f) { return col[f * n_rows + r]; }));
  }
}

TEST(BinnedWalk, LookupLeavesReadTheirCodes) {
  DecisionTree t = stump(0, 5, 1.0, 2.0);
  CatLookup lookup;
  lookup.feature = 1;
  lookup.bin_values = {10, 20, 30};
  lookup.default_value = -1.0;
  t.cat_lookups[1] = lookup;
  const std::vector<std::uint16_t> codes{0, 1};  // features 0 and 1 of one row
  const std::vector<std::uint16_t> cll{0, 2};
  // Without lookup codes the bin codes stand in for them.
  EXPECT_EQ(tree_output_bin_matrix(t, {codes.data(), 2}, 1, 0, {}), 20.0);
  EXPECT_EQ(tree_output_bin_matrix(t, {codes.data(), 2}, 1, 0, {cll.data(), 2}), 30.0);
  BinnedData b = binned_rows({{0, 1}}, 2);
  EXPECT_EQ(tree_output_binned(t, b, 0), -1.0);  // no lookup codes in the record: the default
  b.cll_hash_bins = cll;
  EXPECT_EQ(tree_output_binned(t, b, 0), 30.0);
  std::vector<double> pred{0.5};
  add_tree_predictions_binned(t, b, pred, 2.0);
  EXPECT_EQ(pred[0], 60.5);
  // Leave-one-out adds the lookup's offset from the stored value (30 - 1) to the refit value. The
  // row is listed twice, so its leaf holds G = 2, H = 2: -(2 - 1) / ((2 - 1) + 1) = -0.5.
  std::vector<double> loo{0.0};
  add_tree_predictions_leave_one_out(t, b, loo, 1.0, std::vector<double>{1.0}, std::vector<double>{1.0}, 1.0, 0.0,
                                     std::vector<std::uint32_t>{0, 0});
  EXPECT_EQ(loo[0], -0.5 + 29.0);
}

// A tree of three leaves under two splits, with ramp, pair and quadratic terms on leaf 1.
DecisionTree tree_with_terms() {
  DecisionTree t = stump(0, 5, 1.0, 2.0);
  t.ramp_k = 2;
  t.ramp_features = {kNoFeature, kNoFeature, 0, 1, kNoFeature, kNoFeature};
  t.ramp_slopes = {0, 0, 0.5, 0.25, 0, 0};
  t.leaf_pair_features = {kNoFeature, kNoFeature, 0, 2, kNoFeature, kNoFeature};
  t.leaf_pair_slopes = {0, 0.125, 0};
  t.quad_n_interactions = 1;
  t.quad_pairs = {{1, 2}};
  t.quad_slopes = {0, 2.0, 0};
  return t;
}

TEST(LeafTerms, RampPairAndQuadraticTerms) {
  const DecisionTree t = tree_with_terms();
  struct Case {
    std::vector<std::uint16_t> row;  // codes of features 0, 1, 2
    double terms;
  } cases[] = {
      // ramp 4*0.5 + 2*0.25, pair 3*(4*0.125), quad 3*(2*2)
      {{4, 2, 3}, 2.0 + 0.5 + 1.5 + 12.0},
      // missing feature 1: no ramp slot 1, no quadratic term
      {{4, kMissingCode, 3}, 2.0 + 1.5},
      // missing feature 2: no pair term, no quadratic term
      {{4, 2, kMissingCode}, 2.0 + 0.5},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(eval_leaf_terms(t, 1, c.row.data(), 3, 1, 0), c.terms);
    EXPECT_DOUBLE_EQ(eval_leaf_terms_row_major(t, 1, c.row.data(), 3, 3, 0), c.terms);
    EXPECT_DOUBLE_EQ(bin_out(t, c.row), 1.0 + c.terms);
    EXPECT_DOUBLE_EQ(tree_output_row_major(t, {c.row.data(), 3}, 3, 0), 1.0 + c.terms);
  }
  const std::vector<std::uint16_t> row{4, 2, 3};
  EXPECT_EQ(eval_leaf_terms(t, 1, row.data(), 3, 1, 1), 0.0);  // row not below the stride
  EXPECT_EQ(eval_leaf_terms(t, 2, row.data(), 3, 1, 0), 0.0);  // a leaf without terms
  EXPECT_EQ(eval_leaf_terms(stump(0, 0, 1, 2), 1, row.data(), 3, 1, 0), 0.0);
  // A pair feature beyond the matrix stops before the pair and quadratic terms.
  EXPECT_DOUBLE_EQ(eval_leaf_terms(t, 1, row.data(), 2, 1, 0), 2.0 + 0.5);
}

TEST(LeafTerms, TermsWithoutRampSlopes) {
  DecisionTree t = tree_with_terms();
  t.ramp_slopes.clear();
  const std::vector<std::uint16_t> row{4, 2, 3};
  EXPECT_DOUBLE_EQ(eval_leaf_terms(t, 1, row.data(), 3, 1, 0), 1.5 + 12.0);
  EXPECT_EQ(eval_leaf_terms(t, 1, row.data(), 3, 1, 1), 0.0);
}

// Binned data with the given raw edges per feature (no rows), for raw walks.
BinnedData edges_only(std::vector<std::vector<double>> edges, std::vector<bool> categorical = {}) {
  BinnedData b;
  b.n_features = edges.size();
  b.bin_edges = std::move(edges);
  categorical.resize(b.n_features, false);
  b.is_categorical = categorical;
  return b;
}

double raw_out(const DecisionTree& t, const BinnedData& b, std::vector<double> row) {
  return tree_output_raw(t, 0, b, {row.data(), row.size()});
}

TEST(RawWalk, NumericThresholdOnRawEdges) {
  const BinnedData b = edges_only({{1.0, 2.0, 3.0}});
  const DecisionTree t = stump(0, 1, -1.0, 1.0, /*missing_left=*/false);
  const DecisionTree beyond = stump(0, 5, -1.0, 1.0);
  struct Case {
    double x;
    double expected, expected_beyond;
  } cases[] = {{2.0, -1, -1}, {-100, -1, -1}, {2.0000001, 1, -1}, {kNaN, 1, -1}, {1e9, 1, -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(raw_out(t, b, {c.x}), c.expected) << c.x;
    EXPECT_EQ(tree_output_raw_plain(t, b, {&c.x, 1}), c.expected) << c.x;
    EXPECT_EQ(raw_out(beyond, b, {c.x}), c.expected_beyond) << c.x;
  }
  EXPECT_EQ(raw_out(t, b, {}), 1.0);  // a column beyond the row is missing
}

// A categorical value that equals no level was never seen in training: as in the binned walks it
// goes the missing way (no nearby level stands in for it), at a category set and at a
// categorical pair alike, in every raw walk: the output, the leaf index, the path-blended and the
// soft walk.
TEST(RawWalk, UnseenCategoriesGoTheMissingWay) {
  const BinnedData b = edges_only({{0.0, 1.0, 2.0}}, {true});
  const BinnedData pb = edges_only({{10, 20, 30}, {1, 2, 3}}, {true, true});
  for (const bool missing_left : {true, false}) {
    DecisionTree t = stump(0, 0, 4.0, 8.0, missing_left);
    t.is_cat_split[0] = true;
    t.cat_left_masks[0] = {0b010};
    DecisionTree p = cat_pair_stump(8);  // cell (0, 0) left, (1, 1) right
    p.missing_goes_left[0] = missing_left;
    p.values = {100.0, 4.0, 8.0};
    for (DecisionTree* tree : {&t, &p}) {
      tree->values[0] = 100.0;
      tree->node_count = {40, 30, 10};  // counts that a blend of the children would use
      tree->node_h_sum = {4.0, 3.0, 1.0};
    }
    const double missing_way = missing_left ? 4.0 : 8.0;
    const auto expect_all = [&](const DecisionTree& tree, const BinnedData& bd, std::vector<double> row, double want) {
      const RawRow rr{row.data(), row.size()};
      EXPECT_EQ(raw_out(tree, bd, row), want);
      EXPECT_EQ(leaf_index_raw(tree, bd, rr), want == 4.0 ? 1u : 2u);
      EXPECT_EQ(tree_output_pruned(tree, 0, bd, rr, 0.0, 0), want);
      EXPECT_EQ(tree_output_soft(tree, bd, rr, 1.0, nullptr, 0), want);
    };
    for (const double x : {1.0, 2.0, 0.0, 0.7, 1.4, -5.0, kNaN}) {
      SCOPED_TRACE(::testing::Message() << "category set, x " << x << ", missing left " << missing_left);
      const bool level = x == 0.0 || x == 1.0 || x == 2.0;
      expect_all(t, b, {x}, level ? (x == 1.0 ? 4.0 : 8.0) : missing_way);
    }
    const struct {
      double a, b;
      double want;
    } pairs[] = {{10, 1, 4.0}, {20, 2, 8.0}, {15, 1, missing_way}, {10, 2.5, missing_way}, {12, 7, missing_way},
                 {kNaN, 1, missing_way}, {10, kNaN, missing_way}};
    for (const auto& c : pairs) {
      SCOPED_TRACE(::testing::Message() << "pair (" << c.a << ", " << c.b << "), missing left " << missing_left);
      expect_all(p, pb, {c.a, c.b}, c.want);
    }
  }
}

// A path as long as the tree is walked without recursion by every raw walk.
TEST(RawWalk, DeepPathsAreWalkedWithoutRecursion) {
  const BinnedData b = edges_only({{10, 20, 30}, {1, 2, 3}}, {true, true});
  DecisionTree t = one_leaf(0.0);
  std::uint32_t node = 0;
  const DecisionTree pair = cat_pair_stump(8);
  for (unsigned d = 0; d < 5000; ++d) {
    const std::uint32_t here = node;
    node = split(t, here, 0, 0, true, 1.0, 1.0).first;
    // A category-pair node whose cell (0, 0) goes left, deeper into the chain.
    t.cat_pair_feat2[here] = 1;
    t.cat_pair_bucket_map_a[here] = pair.cat_pair_bucket_map_a[0];
    t.cat_pair_bucket_map_b[here] = pair.cat_pair_bucket_map_b[0];
    t.cat_pair_k_buckets[here] = pair.cat_pair_k_buckets[0];
    t.cat_pair_cell_mask[here] = pair.cat_pair_cell_mask[0];
  }
  t.node_h_sum.assign(t.split_features.size(), 1.0);
  // A seen cell goes left at every node, and so does an unseen level (missing goes left).
  for (const std::vector<double>& row : {std::vector<double>{10.0, 1.0}, std::vector<double>{15.0, 1.0}}) {
    const RawRow rr{row.data(), 2};
    EXPECT_EQ(tree_output_raw(t, 0, b, rr), 1.0);
    EXPECT_EQ(tree_output_pruned(t, 0, b, rr, 0.0, 0), 1.0);
    EXPECT_EQ(leaf_index_raw(t, b, rr), t.split_features.size() - 2);  // the deepest left leaf
  }
}

TEST(RawWalk, CategoricalPairOnRawLevels) {
  const BinnedData b = edges_only({{10, 20, 30}, {1, 2, 3}}, {true, true});
  DecisionTree t = cat_pair_stump(8);
  EXPECT_EQ(raw_out(t, b, {10, 1}), -1.0);  // codes (0, 0): cell 1
  EXPECT_EQ(raw_out(t, b, {20, 2}), 1.0);   // codes (1, 1): cell 8
  EXPECT_EQ(raw_out(t, b, {30, 3}), -1.0);  // codes (2, 2): cell 63
  EXPECT_EQ(raw_out(t, b, {10}), 1.0);      // the pair's second column beyond the row is missing
}

TEST(RawWalk, ScoreSplitsAndTheirMarking) {
  DecisionTree t = stump(3, 3, -1.0, 1.0, /*missing_left=*/true);
  DecisionTree other = stump(2, 3, -1.0, 1.0);
  DecisionTree cat = stump(3, 3, -1.0, 1.0);
  cat.is_cat_split[0] = true;
  const std::vector<double> edges{0.5, 1.5, 2.5, 3.5};
  EXPECT_FALSE(mark_score_feature_splits(other, 3, edges));
  EXPECT_FALSE(mark_score_feature_splits(cat, 3, edges));
  EXPECT_EQ(cat.split_features[0], 3u);
  EXPECT_TRUE(mark_score_feature_splits(t, 3, edges));
  EXPECT_EQ(t.split_features[0], kScoreSplitFeature);
  EXPECT_EQ(t.oblique_thresholds[0], 3.5f);
  const BinnedData b = edges_only({{0}, {0}, {0}, edges});
  const std::vector<double> row{0, 0, 0, 0};
  EXPECT_EQ(tree_output_raw_with_score(t, 0, b, {row.data(), 4}, 3.5), -1.0);
  EXPECT_EQ(tree_output_raw_with_score(t, 0, b, {row.data(), 4}, 3.6), 1.0);
  EXPECT_EQ(tree_output_raw_with_score(t, 0, b, {row.data(), 4}, kInf), -1.0);
}

// An edge is the running score of training rows, which take the edge's bin and go left. The
// stored threshold is the smallest float not below the edge, so that those rows go left at
// prediction too (0.1 rounds to a float just above it, 0.3 to one just below it).
TEST(RawWalk, ScoreThresholdsKeepTheRowsAtTheEdgeLeft) {
  const BinnedData b = edges_only({{0}, {0}, {0}, {0.5, 1.5}});
  const std::vector<double> row{0, 0, 0, 0};
  for (const double edge : {0.1, 0.3, -0.3, 2.0 / 3.0, 1e10 + 0.5, 0.25}) {
    DecisionTree t = stump(3, 0, -1.0, 1.0);
    ASSERT_TRUE(mark_score_feature_splits(t, 3, {edge, edge + 1.0}));
    const float stored = t.oblique_thresholds[0];
    EXPECT_GE(static_cast<double>(stored), edge) << edge;
    EXPECT_LT(static_cast<double>(std::nextafter(stored, -std::numeric_limits<float>::infinity())), edge) << edge;
    EXPECT_EQ(tree_output_raw_with_score(t, 0, b, {row.data(), 4}, edge), -1.0) << edge;
    EXPECT_EQ(tree_output_raw_with_score(t, 0, b, {row.data(), 4}, std::nextafter(static_cast<double>(stored), kInf)),
              1.0)
        << edge;
  }
}

TEST(RawWalk, LeafTermsOnRawValues) {
  const BinnedData b = edges_only({{1, 2, 4, 8, 16}, {10, 20, 30, 40}, {0.5, 1.5, 2.5, 3.5}});
  const DecisionTree t = tree_with_terms();
  // x0 = 3 -> code 2 (goes left at bin 5), x1 = 25 -> 2, x2 = 3 -> 3
  const double terms = (2 * 0.5 + 2 * 0.25) + 3 * (2 * 0.125) + 3 * (2 * 2.0);
  EXPECT_DOUBLE_EQ(raw_out(t, b, {3, 25, 3}), 1.0 + terms);
  // A NaN ramp feature adds no ramp term (and drops the quadratic term that reads it).
  EXPECT_DOUBLE_EQ(raw_out(t, b, {3, kNaN, 3}), 1.0 + 2 * 0.5 + 3 * (2 * 0.125));
}

// Columns 0-2 numeric (30 edges), 3-4 categorical (levels 0..9).
BinnedData mixed_columns() {
  std::vector<std::vector<double>> edges(5);
  for (std::size_t f = 0; f < 3; ++f)
    for (int i = 0; i < 30; ++i) edges[f].push_back(i * 1.5 + 0.25);
  for (std::size_t f = 3; f < 5; ++f)
    for (int i = 0; i < 10; ++i) edges[f].push_back(i);
  return edges_only(edges, {false, false, false, true, true});
}

// A random tree on mixed_columns() whose internal nodes take the kinds in `kinds` at random:
// thresholds (bins up to two beyond the last edge index), category sets, intervals, oblique
// projections and categorical pairs.
DecisionTree random_mixed_tree(std::mt19937_64& rng, int depth, std::vector<SplitKind> kinds) {
  DecisionTree t = one_leaf(0.0);
  std::vector<std::uint32_t> frontier{0};
  for (int d = 0; d < depth; ++d) {
    std::vector<std::uint32_t> next;
    for (std::uint32_t p : frontier) {
      if (d > 1 && rng() % 5 == 0) continue;
      const SplitKind kind = kinds[rng() % kinds.size()];
      const bool categorical = kind == SplitKind::category_set || kind == SplitKind::cat_pair;
      const auto f = static_cast<std::uint32_t>(categorical ? 3 + rng() % 2 : rng() % 3);
      const auto bin = static_cast<std::uint16_t>(kind == SplitKind::threshold ? rng() % 32 : 0);
      const auto [l, r] = split(t, p, f, bin, rng() % 2 == 0);
      switch (kind) {
        case SplitKind::category_set:
        case SplitKind::interval:
          t.is_cat_split[p] = true;
          t.cat_left_masks[p] = {rng() & 0x7FFFFFFFull};  // levels and bins above 30 go right
          break;
        case SplitKind::oblique:
          t.is_oblique_split[p] = true;
          t.oblique_features[2 * p] = f;
          t.oblique_features[2 * p + 1] = rng() % 2 ? kNoFeature : static_cast<std::uint32_t>((f + 1) % 3);
          t.oblique_weights[2 * p] = 0.5f;
          t.oblique_weights[2 * p + 1] = -0.25f;
          t.oblique_thresholds[p] = static_cast<float>(rng() % 12);
          break;
        case SplitKind::cat_pair:
          t.split_features[p] = 3;
          t.cat_pair_feat2[p] = 4;
          t.cat_pair_k_buckets[p] = 3;
          t.cat_pair_bucket_map_a[p] = {0, 0, 1, 1, 2, 2, 0, 1, 2};  // level 9 beyond the map
          t.cat_pair_bucket_map_b[p] = {2, 1, 0, 2, 1, 0, 2, 1, 0, 1};
          t.cat_pair_cell_mask[p] = rng() & 0x1FF;
          break;
        default: break;
      }
      next.push_back(l);
      next.push_back(r);
    }
    frontier = std::move(next);
  }
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  for (double& v : t.values) v = value(rng);
  return t;
}

// Raw rows on mixed_columns(): numeric values below, within and above the edges and infinite;
// categorical values mostly on their levels, sometimes on levels never seen (10, 11, 2.5); about
// one in eight missing.
std::vector<double> random_mixed_row(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> value(-5.0, 60.0);  // the last numeric edge is 43.75
  const auto category = [&] {
    const auto c = rng() % 13;
    return c == 12 ? 2.5 : static_cast<double>(c);
  };
  std::vector<double> row(5);
  for (std::size_t f = 0; f < 5; ++f) {
    const auto pick = rng() % 16;
    row[f] = pick < 2 ? kNaN : f >= 3 ? category() : pick == 2 ? kInf : pick == 3 ? -kInf
             : pick == 4 ? 43.75 : value(rng);
  }
  return row;
}

// The same tree on the same rows: as raw values, and as the codes prediction gives them with
// the saved edges. Every split kind present must send them the same way, unseen categories
// included, in every walk that answers one leaf (the path-blended walk with tau 0, and the soft
// walk on trees without thresholds, the only splits it softens).
TEST(RawWalk, AgreesWithTheBinnedWalkOnEverySplitKind) {
  const BinnedData b = mixed_columns();
  using K = SplitKind;
  const std::vector<std::vector<K>> kind_sets = {
      {K::threshold}, {K::category_set}, {K::interval}, {K::oblique}, {K::cat_pair},
      {K::threshold, K::category_set, K::interval, K::oblique, K::cat_pair}};
  std::mt19937_64 rng(11);
  for (const auto& kinds : kind_sets) {
    for (int k = 0; k < 8; ++k) {
      const DecisionTree t = random_mixed_tree(rng, 5, kinds);
      const TreeKinds tk = tree_kinds(t);
      for (int r = 0; r < 300; ++r) {
        const std::vector<double> row = random_mixed_row(rng);
        std::vector<std::uint16_t> codes(5);
        for (std::size_t f = 0; f < 5; ++f) codes[f] = saved_edge_code(b.bin_edges[f], b.is_categorical[f], nullptr, row[f]);
        const RawRow raw{row.data(), row.size()};
        const std::uint32_t leaf = leaf_index_binned(t, binned_rows({codes}, 5), 0);
        const double expected = bin_out(t, codes);
        ASSERT_EQ(t.values[leaf], expected);
        ASSERT_EQ(leaf_index_raw(t, b, raw), leaf) << static_cast<int>(kinds[0]) << " row " << r;
        ASSERT_EQ(tree_output_raw(t, 0, b, raw), expected) << static_cast<int>(kinds[0]) << " row " << r << " "
                                                           << row[0] << "," << row[1] << "," << row[2] << ","
                                                           << row[3] << "," << row[4];
        ASSERT_EQ(tree_output_pruned(t, 0, b, raw, 0.0, 0), expected) << static_cast<int>(kinds[0]) << " row " << r;
        if (std::find(kinds.begin(), kinds.end(), K::threshold) == kinds.end()) {
          ASSERT_EQ(tree_output_soft(t, b, raw, 1.0, nullptr, 0), expected) << static_cast<int>(kinds[0]) << " row " << r;
        }
        if (tk.plain_raw()) {
          ASSERT_EQ(tree_output_raw_plain(t, b, raw), expected);
        }
        if (tk.plain_binned()) {
          ASSERT_EQ(tree_output_bin_matrix_plain(t, {codes.data(), 5}, 1, 0), expected);
        }
        if (tk.row_major_capable()) {
          ASSERT_EQ(tree_output_row_major(t, {codes.data(), 5}, 5, 0), expected);
        }
      }
    }
  }
}

// A candidate of every kind, made a node with apply_split_candidate: the partition's test and
// the binned walk of the finished tree send every row the same way.
TEST(SplitRoute, CandidatesAndTheirNodesRouteAlike) {
  using K = SplitKind;
  auto candidate = [](K kind, bool missing_left) {
    SplitCandidate c;
    c.kind = kind;
    c.missing_goes_left = missing_left;
    c.feature = kind == K::category_set || kind == K::cat_pair ? 3 : 1;
    c.threshold_bin = kind == K::threshold ? 12 : 0;
    if (kind == K::category_set || kind == K::interval) c.cat_left_mask = {0b1011001101};
    if (kind == K::oblique) {
      c.oblique_feature_a = 0, c.oblique_feature_b = 2;
      c.oblique_weight_a = 0.5f, c.oblique_weight_b = -0.25f, c.oblique_threshold = 3.0f;
    }
    if (kind == K::cat_pair) {
      c.cat_pair_feature_b = 4, c.cat_pair_k_buckets = 3, c.cat_pair_cell_mask = 0b101100110;
      c.cat_pair_bucket_map_a = {0, 0, 1, 1, 2, 2, 0, 1, 2};
      c.cat_pair_bucket_map_b = {2, 1, 0, 2, 1, 0, 2, 1, 0, 1};
    }
    return c;
  };
  std::mt19937_64 rng(5);
  const std::size_t n = 400;
  BinnedData b;
  b.n_rows = n;
  b.n_features = 5;
  b.bin_indices = testing::random_codes(rng, n, 5, 29);
  for (std::size_t r = 0; r < n; ++r)  // categorical columns on levels 0..9
    for (std::size_t f = 3; f < 5; ++f)
      if (b.bin_indices[f * n + r] != kMissingCode) b.bin_indices[f * n + r] %= 10;
  for (K kind : {K::threshold, K::category_set, K::interval, K::oblique, K::cat_pair}) {
    for (bool missing_left : {true, false}) {
      const SplitCandidate c = candidate(kind, missing_left);
      TreeNodes nodes = tree_nodes_with_capacity(3);
      push_leaf_node(nodes);
      const auto [left, right] = apply_split_candidate(nodes, 0, c, 0.0);
      const DecisionTree t = into_decision_tree(std::move(nodes));
      std::size_t lefts = 0;
      for (std::size_t r = 0; r < n; ++r) {
        const bool goes_left = split_goes_left(c, b, r);
        ASSERT_EQ(leaf_index_binned(t, b, r), goes_left ? left : right) << static_cast<int>(kind) << " row " << r;
        lefts += goes_left ? 1 : 0;
      }
      EXPECT_GT(lefts, 0u) << static_cast<int>(kind);  // both sides are reached
      EXPECT_LT(lefts, n) << static_cast<int>(kind);
    }
  }
}

double soft_out(const DecisionTree& t, const BinnedData& b, std::vector<double> row, double bw,
                std::vector<double> scale = {}) {
  return tree_output_soft(t, b, {row.data(), row.size()}, bw, scale.data(), scale.size());
}

TEST(SoftWalk, LogisticSharesAndHardMoves) {
  const BinnedData b = edges_only({{0.0, 1.0}});
  const DecisionTree t = stump(0, 0, 2.0, 6.0, /*missing_left=*/false);
  EXPECT_DOUBLE_EQ(soft_out(t, b, {0.0}, 1.0), 4.0);
  EXPECT_EQ(soft_out(t, b, {-20.0}, 1.0), 2.0 * (1.0 / (1.0 + std::exp(-20.0))));  // right share dropped
  EXPECT_EQ(soft_out(t, b, {kNaN}, 1.0), 6.0);  // missing: the whole weight goes right
  const double p = 1.0 / (1.0 + std::exp(-1.0));
  for (double s : {0.0, -3.0, 1.0}) EXPECT_DOUBLE_EQ(soft_out(t, b, {-1.0}, 1.0, {s}), 2.0 * p + 6.0 * (1 - p)) << s;
  EXPECT_DOUBLE_EQ(soft_out(t, b, {-1.0}, 1.0, {2.0}), [] {
    const double q = 1.0 / (1.0 + std::exp(-0.5));
    return 2.0 * q + 6.0 * (1 - q);
  }());
  EXPECT_EQ(soft_out(one_leaf(3.0), b, {0.0}, 1.0), 3.0);
}

TEST(SoftWalk, DeepTreesKeepAllTheirWeight) {
  // A left-leaning chain of 300 splits: every split sends a small share right, so the pending
  // right parts pile up far beyond a fixed stack of 127 entries.
  DecisionTree t = one_leaf(0.0);
  std::uint32_t node = 0;
  for (int d = 0; d < 300; ++d) node = split(t, node, 0, 0, true, 1.0, 1.0).first;
  const BinnedData b = edges_only({{0.0, 1.0}});
  // Share right at each split: 1 - sigmoid(6) ~ 0.0025; all leaves hold 1.0.
  const double sum = soft_out(t, b, {-6.0}, 1.0);
  EXPECT_NEAR(sum, 1.0, 1e-12);
}

// The leaves a row reaches with their shares, and the rest of the soft output (ramp terms):
// what the soft refit sums per leaf, with every share kept on a deep chain.
TEST(SoftWalk, LeafPartsAddUpToTheSoftOutput) {
  DecisionTree chain = one_leaf(0.0);
  std::uint32_t node = 0;
  for (int d = 0; d < 300; ++d) node = split(chain, node, 0, 0, true, 1.0, 2.0).first;
  DecisionTree ramp = stump(0, 0, 2.0, 6.0);
  ramp.ramp_k = 1;
  ramp.ramp_features = {kNoFeature, 0, 0};
  ramp.ramp_slopes = {0.0, 0.5, -0.25};
  const BinnedData b = edges_only({{0.0, 1.0}});
  for (const DecisionTree* t : {&chain, &ramp}) {
    for (const double x : {-6.0, 0.0, 0.5}) {
      const std::vector<double> row{x};
      std::vector<SoftLeafPart> parts;
      const double rest = soft_leaf_parts(*t, b, {row.data(), 1}, 1.0, nullptr, 0, parts);
      double weight = 0.0, values = 0.0;
      for (const SoftLeafPart& p : parts) {
        EXPECT_EQ(t->split_features[p.leaf], kLeafFeature);
        weight += p.weight;
        values += p.weight * t->values[p.leaf];
      }
      EXPECT_NEAR(weight, 1.0, 1e-3) << x;
      EXPECT_NEAR(values + rest, soft_out(*t, b, row, 1.0), 1e-12) << x;
      if (t == &ramp && x > 0.0) {
        EXPECT_NE(rest, 0.0);  // code 1 on both leaves' ramps
      }
    }
  }
}

TEST(PrunedWalk, BlendsNodeValuesByHessianMass) {
  const BinnedData b = edges_only({{0.0}});
  DecisionTree t = stump(0, 0, 8.0, 16.0);
  t.values[0] = 4.0;
  t.node_h_sum = {3.0, 1.0, 1.0};
  const std::vector<double> row{-1.0};
  const RawRow rr{row.data(), 1};
  EXPECT_DOUBLE_EQ(tree_output_pruned(t, 0, b, rr, 1.0, 0), 0.75 * 8.0 + 0.25 * 4.0);
  const double d25 = 3.0 / (std::ldexp(1.0, 20) * 1.0 + 3.0);
  EXPECT_DOUBLE_EQ(tree_output_pruned(t, 0, b, rr, 1.0, 25), (1 - d25) * 4.0 + 8.0 * d25);
  t.node_h_sum = {0.0, 0.0, 0.0};
  EXPECT_EQ(tree_output_pruned(t, 0, b, rr, 1.0, 0), 4.0);
  EXPECT_EQ(tree_output_pruned(one_leaf(5.0), 0, b, rr, 1.0, 0), 5.0);
}

TEST(PrunedWalk, NestedPathsBlendFromTheLeafUp) {
  const BinnedData b = edges_only({{0.0, 1.0}, {0.0, 1.0}});
  DecisionTree t = one_leaf(1.0);
  const auto [l, r] = split(t, 0, 0, 0, true, 2.0, 3.0);
  split(t, l, 1, 0, true, 5.0, 7.0);
  t.node_h_sum = {1.0, 3.0, 1.0, 1.0, 1.0};
  (void)r;
  const std::vector<double> row{-1.0, 1.0};  // left, then right
  const double tau = 0.5;
  const double d0 = 1.0 / (tau + 1.0), d1 = 3.0 / (2 * tau + 3.0);
  const double expected = (1 - d0) * 1.0 + ((1 - d1) * 2.0 + 7.0 * d1) * d0;
  EXPECT_DOUBLE_EQ(tree_output_pruned(t, 0, b, {row.data(), 2}, tau, 0), expected);
}

TEST(BatchUpdate, SequentialAndChunkedRowsGiveTheSameSums) {
  std::mt19937_64 rng(3);
  for (std::size_t n : {4095u, 4096u, 9000u}) {
    BinnedData b;
    b.n_rows = n;
    b.n_features = 3;
    b.bin_indices = testing::random_codes(rng, n, 3, 50);
    const DecisionTree t = testing::random_tree(rng, 4, 3, 50, true);
    std::vector<double> pred(n, 0.5), expected(n);
    for (std::size_t i = 0; i < n; ++i)
      expected[i] = testing::naive_plain_output(t, 0, [&](std::uint32_t f) { return b.bin_indices[f * n + i]; }) *
                        0.3 + 0.5;
    add_tree_predictions_binned(t, b, pred, 0.3);
    EXPECT_EQ(pred, expected) << n;
    std::vector<double> pred2(n, 0.5);
    add_tree_predictions_bin_matrix(t, {b.bin_indices.data(), b.bin_indices.size()}, n, pred2, 0.3, {});
    EXPECT_EQ(pred2, expected) << n;
  }
}

TEST(BatchUpdate, LeafIdsAreTrustedOrWalked) {
  const BinnedData b = binned_rows({{0}, {9}, {0}}, 1);
  const DecisionTree t = stump(0, 4, 1.0, 2.0);
  std::vector<double> pred(3, 0.0);
  // Row 0 claims leaf 2 (trusted), row 1 asks to be walked, row 2 claims leaf 1.
  add_tree_predictions_from_leaf_ids(t, b, std::vector<std::uint32_t>{2, 0xFFFFFFFFu, 1}, pred, 1.0);
  EXPECT_EQ(pred, (std::vector<double>{2.0, 2.0, 1.0}));
  // One id short: every row is walked.
  std::vector<double> walked(3, 0.0);
  add_tree_predictions_from_leaf_ids(t, b, std::vector<std::uint32_t>{2, 2}, walked, 1.0);
  EXPECT_EQ(walked, (std::vector<double>{1.0, 2.0, 1.0}));
  std::vector<double> bad(3, 0.0);
  EXPECT_THROW(add_tree_predictions_from_leaf_ids(t, b, std::vector<std::uint32_t>{9, 1, 1}, bad, 1.0),
               InternalFailure);
}

TEST(BatchUpdate, WithScoreReadsEachRowsOwnPrediction) {
  DecisionTree t = stump(0, 0, -1.0, 1.0, /*missing_left=*/true);
  t.split_features[0] = kScoreSplitFeature;
  t.oblique_thresholds[0] = 0.0f;
  const std::vector<std::uint16_t> codes{0, 0, 0};
  std::vector<double> pred{-0.5, 0.5, kNaN};
  add_tree_predictions_with_score(t, {codes.data(), 3}, 3, pred, 2.0, {});
  EXPECT_EQ(pred[0], -2.5);
  EXPECT_EQ(pred[1], 2.5);
  EXPECT_TRUE(std::isnan(pred[2]));  // NaN + anything; the walk itself went left without failing
}

TEST(BatchUpdate, LeaveOneOutValues) {
  // Rows 0 and 1 fall in leaf 1, row 2 in leaf 2, row 3 is not a fit row.
  const BinnedData b = binned_rows({{0}, {0}, {9}, {0}}, 1);
  const DecisionTree t = stump(0, 4, 10.0, 20.0);
  const std::vector<double> grad{1, 3, 5, 7}, hess{1, 1, 1, 1};
  const std::vector<std::uint32_t> fit{0, 1, 2};
  struct Case {
    double c, lambda;
    std::vector<double> expected;
  } cases[] = {
      {0.0, 1.0, {-3.0 / 2.0, -1.0 / 2.0, 20.0, 10.0}},
      {2.0, 1.0, {-3.0 / 2.0 * 1.0 / 3.0, -1.0 / 2.0 * 1.0 / 3.0, 20.0, 10.0}},
      {0.0, -1.0, {10.0, 10.0, 20.0, 10.0}},  // remaining hessian plus lambda is 0
  };
  for (const auto& c : cases) {
    std::vector<double> pred(4, 0.0);
    add_tree_predictions_leave_one_out(t, b, pred, 1.0, grad, hess, c.lambda, c.c, fit);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(pred[i], c.expected[i]) << c.c << " row " << i;
    // Leaves recorded by the grower (0xFFFFFFFF: walk that row) give the same update.
    std::vector<double> from_ids(4, 0.0);
    add_tree_predictions_leave_one_out(t, b, from_ids, 1.0, grad, hess, c.lambda, c.c, fit,
                                       std::vector<std::uint32_t>{1, 0xFFFFFFFFu, 2, 1});
    EXPECT_EQ(from_ids, pred) << c.c;
    std::vector<double> all_placed(4, 0.0);
    add_tree_predictions_leave_one_out(t, b, all_placed, 1.0, grad, hess, c.lambda, c.c, fit,
                                       std::vector<std::uint32_t>{1, 1, 2, 1});
    EXPECT_EQ(all_placed, pred) << c.c;
  }
  std::vector<double> pred(4, 0.0);
  EXPECT_THROW(add_tree_predictions_leave_one_out(t, b, pred, 1.0, grad, hess, 1.0, 0.0,
                                                  std::vector<std::uint32_t>{4}),
               InternalFailure);
}

TEST(BatchUpdate, LeaveOneOutRowsLeaveTheirLeafOnlyAsFarAsTheRidgeStandsIn) {
  // Rows 0 and 1 share leaf 1 (G = -2); row 0 holds almost none of its curvature. Taking all of
  // row 1 out leaves row 0's bare step, 1 / 1e-6; a row whose hessian exceeds the ridge takes
  // out only ridge / hessian of its gradient and hessian, so at lambda 0 every row keeps the
  // leaf's stored value.
  const BinnedData b = binned_rows({{0}, {0}, {9}, {0}}, 1);
  const DecisionTree t = stump(0, 4, 10.0, 20.0);
  const std::vector<double> grad{1, -3, 5, 7}, hess{1e-6, 0.5, 1, 1};
  const std::vector<std::uint32_t> fit{0, 1, 2};
  const double h = 1e-6 + 0.5;
  struct Case {
    double lambda, removable;
    std::vector<double> expected;
  } cases[] = {
      {0.0, kInf, {3.0 / 0.5, -1.0 / 1e-6, 20.0, 10.0}},
      {0.0, 0.0, {10.0, 10.0, 20.0, 10.0}},
      {0.25, 0.25, {3.0 / 0.75, 0.5 / h, 20.0, 10.0}},                  // row 1 takes out half of itself
      {1.0, 1.0, {3.0 / 1.5, -1.0 / (1e-6 + 1.0), 20.0, 10.0}},         // as without the bound
  };
  for (const auto& c : cases) {
    std::vector<double> walked(4, 0.0), recorded(4, 0.0);
    add_tree_predictions_leave_one_out(t, b, walked, 1.0, grad, hess, c.lambda, 0.0, fit, {}, {}, 1.0, c.removable);
    // Recorded leaves take the chunk kernel (four rows at a time where the CPU has AVX2).
    const std::vector<std::uint32_t> ids{1, 1, 2, 1};
    add_tree_predictions_leave_one_out(t, b, recorded, 1.0, grad, hess, c.lambda, 0.0,
                                       leaf_sums(t, b, fit, grad, hess, ids), ids, 1.0, {}, c.removable);
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_NEAR(walked[i], c.expected[i], 1e-9 * std::fabs(c.expected[i])) << c.lambda << " row " << i;
      EXPECT_EQ(recorded[i], walked[i]) << c.lambda << " row " << i;
    }
  }
}

// Large fit lists take the grouped, parallel leaf sums, or the grower's leaf groups when given:
// the update must equal, bit for bit, a sequential pass over the fit rows, with repeated rows
// (bootstrap) and rows left out. Groups that do not tile the fit rows are ignored.
// The held-back scores gain, in the update's own pass and on their rows alone, what each row's
// prediction did not take of the stored value: the stored update after the prediction's change is
// taken off, bit for bit, in the kernel of recorded leaves (c = 0) and in the general pass (count
// shrinkage, walked rows), for rows spread over several chunks, a chunk's first and last rows
// among them, and for every row.
TEST(BatchUpdate, LeaveOneOutHoldsBackWhatTheStoredUpdateWouldAddBeyondIt) {
  const std::size_t n = 20000;
  std::vector<std::vector<std::uint16_t>> rows(n);
  std::mt19937_64 gen(11);
  std::vector<double> grad(n), hess(n), start(n), held0(n);
  std::vector<std::uint32_t> fit, ids(n), every(n), some;
  for (std::size_t i = 0; i < n; ++i) {
    rows[i] = {static_cast<std::uint16_t>(gen() % 10)};
    ids[i] = rows[i][0] <= 4 ? 1 : 2;
    grad[i] = static_cast<double>(gen() % 2001) / 1000.0 - 1.0;
    hess[i] = 0.1 + static_cast<double>(gen() % 97) / 200.0;
    start[i] = static_cast<double>(gen() % 1001) / 500.0 - 1.0;
    held0[i] = static_cast<double>(gen() % 1001) / 2000.0;
    if (i % 5 != 0) fit.push_back(static_cast<std::uint32_t>(i));
    every[i] = static_cast<std::uint32_t>(i);
    if (i % 7 == 2 || i % 4096 == 0 || i % 4096 == 4095 || i + 1 == n) some.push_back(static_cast<std::uint32_t>(i));
  }
  const BinnedData b = binned_rows(rows, 1);
  const DecisionTree t = stump(0, 4, 0.7, -0.4);
  const double lr = 0.3;
  const double no_cap = std::numeric_limits<double>::infinity();
  for (const auto* listed : {&some, &every}) {
    for (const double c : {0.0, 2.0}) {
      for (const bool with_ids : {true, false}) {
        const std::span<const std::uint32_t> leaf =
            with_ids ? std::span<const std::uint32_t>(ids) : std::span<const std::uint32_t>{};
        std::vector<double> plain = start;
        add_tree_predictions_leave_one_out(t, b, plain, lr, grad, hess, 1.0, c, fit, leaf);
        std::vector<double> pred = start, held(listed->size());
        for (std::size_t j = 0; j < listed->size(); ++j) held[j] = held0[(*listed)[j]];
        add_tree_predictions_leave_one_out(t, b, pred, lr, grad, hess, 1.0, c, fit, leaf, {}, 1.0, no_cap,
                                           HeldBackRows{*listed, held});
        ASSERT_EQ(pred, plain) << c << " " << with_ids;
        std::size_t differ = 0;
        for (std::size_t j = 0; j < listed->size(); ++j) {
          const std::uint32_t i = (*listed)[j];
          const double stored = ids[i] == 1 ? 0.7 : -0.4;
          ASSERT_EQ(held[j], stored * lr + (held0[i] - (pred[i] - start[i]))) << c << " " << with_ids << " row " << i;
          differ += held[j] != held0[i] ? 1 : 0;
        }
        EXPECT_GT(differ, listed->size() / 2);  // the fit rows' leave-one-out values are not the stored ones
      }
    }
  }
  // Values not one per listed row, and rows out of order or beyond the rows, are refused.
  std::vector<double> pred = start, short_held(some.size() - 1, 0.0), held(3, 0.0);
  const std::vector<std::uint32_t> unordered{5, 3, 9}, beyond{1, 2, static_cast<std::uint32_t>(n)};
  EXPECT_THROW(add_tree_predictions_leave_one_out(t, b, pred, lr, grad, hess, 1.0, 0.0, fit, ids, {}, 1.0, no_cap,
                                                  HeldBackRows{some, short_held}),
               std::exception);
  for (const auto* bad : {&unordered, &beyond})
    EXPECT_THROW(add_tree_predictions_leave_one_out(t, b, pred, lr, grad, hess, 1.0, 0.0, fit, ids, {}, 1.0, no_cap,
                                                    HeldBackRows{*bad, held}),
                 std::exception);
}

TEST(BatchUpdate, LeaveOneOutLargeSampleMatchesSequentialSums) {
  const std::size_t n = 150000;
  std::vector<std::vector<std::uint16_t>> rows(n);
  std::mt19937_64 gen(7);
  std::vector<double> grad(n), hess(n);
  for (std::size_t i = 0; i < n; ++i) {
    rows[i] = {static_cast<std::uint16_t>(gen() % 10)};
    grad[i] = std::ldexp(static_cast<double>(gen() % 1000003), -7) - 3000.0;
    hess[i] = 0.25 + static_cast<double>(gen() % 97) / 31.0;
  }
  const BinnedData b = binned_rows(rows, 1);
  const DecisionTree t = stump(0, 4, 10.0, 20.0);
  std::vector<std::uint32_t> fit;
  for (std::size_t i = 0; i < 2 * n; ++i) {
    const auto r = static_cast<std::uint32_t>(gen() % n);
    if (r % 7 != 3) fit.push_back(r);  // every seventh row never fits
  }
  // The grower's layout: leaf 1's fit rows, then leaf 2's, each in fit order.
  std::vector<std::uint32_t> grouped;
  for (const int leaf : {1, 2})
    for (const std::uint32_t r : fit)
      if ((rows[r][0] <= 4 ? 1 : 2) == leaf) grouped.push_back(r);
  const std::uint64_t left = static_cast<std::uint64_t>(
      std::count_if(fit.begin(), fit.end(), [&](std::uint32_t r) { return rows[r][0] <= 4; }));
  const std::vector<LeafRowRange> leaves{{2, left, fit.size()}, {1, 0, left}};
  const std::vector<LeafRowRange> gap{{2, left + 1, fit.size()}, {1, 0, left}};
  const std::vector<LeafRowRange> not_leaf{{0, 0, fit.size()}};
  const std::vector<LeafRowGroups> variants{
      {}, {grouped, leaves}, {grouped, gap}, {grouped, not_leaf}, {std::span(grouped).first(left), leaves}};

  double g[3] = {0, 0, 0}, h[3] = {0, 0, 0};
  std::uint32_t cnt[3] = {0, 0, 0};
  std::vector<char> fitted(n, 0);
  for (const std::uint32_t r : fit) {
    const int l = rows[r][0] <= 4 ? 1 : 2;
    g[l] += grad[r];
    h[l] += hess[r];
    ++cnt[l];
    fitted[r] = 1;
  }
  for (std::size_t k = 0; k < 2 * variants.size(); ++k) {
    std::vector<double> pred(n, 0.5);
    // Every variant on one thread and on four: the same bits.
    tbb::task_arena(k % 2 == 0 ? 1 : 4).execute([&] {
      add_tree_predictions_leave_one_out(t, b, pred, 0.3, grad, hess, 1.0, 2.0, fit, {}, variants[k / 2]);
    });
    for (std::size_t i = 0; i < n; ++i) {
      const int l = rows[i][0] <= 4 ? 1 : 2;
      double v = l == 1 ? 10.0 : 20.0;
      if (fitted[i]) {
        const double others = static_cast<double>(cnt[l] - 1);
        v = -(g[l] - grad[i]) / ((h[l] - hess[i]) + 1.0) * others / (2.0 + others);
      }
      ASSERT_EQ(pred[i], v * 0.3 + 0.5) << "variant " << k << " row " << i;
    }
  }
  // Every row listed once, in the grower's layout: marking them all without reading the list
  // gives the update of the marks read from it.
  std::vector<std::uint32_t> every;
  for (const int leaf : {1, 2})
    for (std::uint32_t r = 0; r < n; ++r)
      if ((rows[r][0] <= 4 ? 1 : 2) == leaf) every.push_back(r);
  const auto every_left = static_cast<std::uint64_t>(
      std::count_if(rows.begin(), rows.end(), [](const auto& row) { return row[0] <= 4; }));
  const std::vector<LeafRowRange> every_leaves{{1, 0, every_left}, {2, every_left, n}};
  std::vector<std::vector<double>> updates;
  for (const bool once : {false, true})
    for (int threads : {1, 4}) {
      LeafRowGroups groups{every, every_leaves};
      groups.every_row_once = once;
      std::vector<double> pred(n, 0.5);
      tbb::task_arena(threads).execute([&] {
        add_tree_predictions_leave_one_out(t, b, pred, 0.3, grad, hess, 1.0, 0.0, every, {}, groups);
      });
      updates.push_back(std::move(pred));
    }
  std::vector<double> sequential(n, 0.5);
  add_tree_predictions_leave_one_out(t, b, sequential, 0.3, grad, hess, 1.0, 0.0, every, {}, {});
  for (const auto& u : updates) EXPECT_EQ(u, sequential);
  // A fit row beyond the data fails in either sum route, on any number of threads.
  std::vector<std::uint32_t> beyond = fit, beyond_grouped = grouped;
  beyond[fit.size() / 2] = static_cast<std::uint32_t>(n);
  beyond_grouped[left / 2] = static_cast<std::uint32_t>(n);
  for (const LeafRowGroups& groups : {LeafRowGroups{}, LeafRowGroups{beyond_grouped, leaves}}) {
    for (int threads : {1, 4}) {
      std::vector<double> pred(n, 0.5);
      tbb::task_arena(threads).execute([&] {
        EXPECT_THROW(add_tree_predictions_leave_one_out(t, b, pred, 0.3, grad, hess, 1.0, 2.0,
                                                        groups.rows.empty() ? beyond : fit, {}, groups),
                     InternalFailure);
      });
    }
  }
}

}  // namespace
}  // namespace quorvel
