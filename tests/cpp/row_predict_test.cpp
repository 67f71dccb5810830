// Per-row prediction: start scores, tree weights, masks, checkpoints, class layout, averaging,
// offsets, transforms, and agreement of the walk modes and the compiled kernel.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "predict_fixtures.h"
#include "test_data.h"
#include "model/predict/row_predict.h"
#include "tree/binning/saved_edge_binning.h"

namespace quorvel {
namespace {

using testing::one_leaf;
using testing::stump;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Raw-mode inputs over `x` (row-major, `width` columns) for the given trees.
struct Fixture {
  BinnedData binned;
  std::vector<DecisionTree> trees;
  std::vector<double> x;
  std::size_t width = 1;
  RowPredictInputs in;

  void prepare() {
    in.tree_x = in.raw_x = x.data();
    in.tree_width = in.raw_width = width;
    in.n_rows = x.size() / width;
    in.binned = &binned;
    in.trees = trees;
    in.kinds.clear();
    for (const auto& t : trees) in.kinds.push_back(tree_kinds(t));
  }
};

// Trees that are single leaves with the given values.
Fixture leaves(std::vector<double> values, std::vector<double> x = {0.0}) {
  Fixture f;
  f.binned.n_features = 1;
  f.binned.bin_edges = {{0.0}};
  f.binned.is_categorical = {false};
  for (double v : values) f.trees.push_back(one_leaf(v));
  f.x = std::move(x);
  f.prepare();
  return f;
}

TEST(RowPredict, StartScoreAndVerticalPrior) {
  VerticalPrior prior;
  prior.mean = 1.0;
  prior.edges = {{0.0, 1.0}, {5.0}, {0.0}};
  prior.effects = {{10, 20, 30, 40}, {7.0}, {100, 200}};  // feature 1 has one effect: skipped
  struct Case {
    double x0;
    double expected;
  } cases[] = {{-5, 11}, {0.5, 21}, {1.0, 21}, {2.0, 31}, {kNaN, 41}, {kInf, 41}, {-kInf, 41}};
  for (const auto& c : cases) {
    const std::vector<double> row{c.x0, 9.0};  // d = 2: feature 2 of the prior is beyond the row
    EXPECT_EQ(vertical_prior_sum(prior, row.data(), 2), c.expected) << c.x0;
  }
  // Feature 2 has no slot for missing values: a NaN adds nothing.
  const std::vector<double> row{0.5, 0.0, kNaN};
  EXPECT_EQ(vertical_prior_sum(prior, row.data(), 3), 21.0);

  Fixture f = leaves({}, {0.5, 3.0});
  f.in.base_score = -4.0;
  EXPECT_EQ(predict_row(f.in, 0), -4.0);
  f.in.vertical_prior = &prior;
  EXPECT_EQ(predict_row(f.in, 0), 21.0);
  const std::vector<double> init{0.25, 0.75};
  f.in.init_score = init.data();
  f.in.init_len = 2;
  EXPECT_EQ(predict_row(f.in, 1), 0.75);
  EXPECT_EQ(predict_truncated_row(f.in, 1, 5), 0.75);
  // The masked and pruned rows take no init score.
  EXPECT_EQ(predict_masked_row(f.in, 0, {}), 21.0);
  EXPECT_EQ(predict_pruned_row(f.in, 0, 1.0), 21.0);
}

TEST(RowPredict, TreeWeightsScaleAndMask) {
  Fixture f = leaves({1.0, 10.0, 100.0});
  f.in.scale = 0.5;
  const std::vector<double> weights{2.0};  // shorter than the tree list
  f.in.tree_weights = weights;
  EXPECT_EQ(predict_row(f.in, 0), 2.0 * 0.5 * 1.0 + 0.5 * 10.0 + 0.5 * 100.0);
  EXPECT_EQ(predict_truncated_row(f.in, 0, 2), 2.0 * 0.5 * 1.0 + 0.5 * 10.0);
  // Masks use no weights; trees beyond the mask take part.
  const std::vector<std::uint8_t> mask{0, 3};
  EXPECT_EQ(predict_masked_row(f.in, 0, mask), 0.5 * 10.0 + 0.5 * 100.0);
  EXPECT_EQ(predict_masked_row(f.in, 0, {}), 0.5 * 1.0 + 0.5 * 10.0 + 0.5 * 100.0);
  EXPECT_EQ(predict_pruned_row(f.in, 0, 1.0), 0.5 * 1.0 + 0.5 * 10.0 + 0.5 * 100.0);
}

TEST(RowPredict, PoissonTransformOnlyWhereTheMethodAppliesIt) {
  Fixture f = leaves({0.5, 0.25});
  f.in.poisson = true;
  EXPECT_DOUBLE_EQ(predict_row(f.in, 0), std::exp(0.75));
  EXPECT_DOUBLE_EQ(predict_truncated_row(f.in, 0, 1), std::exp(0.5));
  EXPECT_EQ(predict_masked_row(f.in, 0, {}), 0.75);
  EXPECT_EQ(predict_pruned_row(f.in, 0, 1.0), 0.75);
}

TEST(RowPredict, CheckpointsRecordTheRunningValue) {
  Fixture f = leaves({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  f.in.base_score = 100.0;
  const std::vector<std::uint64_t> checkpoints{0, 3, 100, 3, 1};
  std::vector<double> out(checkpoints.size(), -1.0);
  predict_checkpoints_row(f.in, 0, checkpoints, out);
  EXPECT_EQ(out, (std::vector<double>{100, 106, 155, 106, 101}));
}

TEST(RowPredict, CategoryOffsetsOfBinaryModels) {
  Fixture f = leaves({0.0}, {2.0, -3.0, kNaN, kInf, 2.7});
  f.width = 1;
  f.prepare();
  std::vector<CtrMap> maps(1);
  maps[0][2] = 0.5;
  maps[0][-3] = 0.25;
  maps[0][0] = 9.0;  // NaN must not look up key 0
  f.in.cat_offset_maps = maps;
  f.in.binary_offsets = true;
  EXPECT_EQ(predict_row(f.in, 0), 0.5);
  EXPECT_EQ(predict_row(f.in, 1), 0.25);
  EXPECT_EQ(predict_row(f.in, 2), 0.0);
  EXPECT_EQ(predict_row(f.in, 3), 0.0);
  EXPECT_EQ(predict_row(f.in, 4), 0.0);  // not an integer: never a category of training
  EXPECT_EQ(predict_truncated_row(f.in, 0, 1), 0.0);  // only predict adds offsets
}

TEST(RowPredict, MulticlassTreesAreStoredRoundByRoundClassByClass) {
  Fixture f = leaves({1, 2, 3, 4, 5, 6, 7, 8});
  f.in.n_classes = 3;
  f.in.trees_per_class = 2;
  const std::vector<double> base{0.5, 0.25, 0.125};
  f.in.class_base_scores = base;
  std::vector<double> out(3);
  predict_row_multiclass(f.in, 0, out);
  // Class 0: trees 0, 1, 6, 7; class 1: trees 2, 3; class 2: trees 4, 5.
  EXPECT_EQ(out, (std::vector<double>{0.5 + 18, 0.25 + 7, 0.125 + 11}));
  predict_truncated_row_multiclass(f.in, 0, 3, out);
  EXPECT_EQ(out, (std::vector<double>{0.5 + 3, 0.25 + 3, 0.125}));
  const std::vector<std::uint8_t> mask{1, 0};
  predict_masked_row_multiclass(f.in, 0, mask, out);
  EXPECT_EQ(out, (std::vector<double>{0.5 + 16, 0.25 + 7, 0.125 + 11}));
  // A base list of another length than K starts every class at 0.
  const std::vector<double> two{1.0, 1.0};
  f.in.class_base_scores = two;
  predict_pruned_row_multiclass(f.in, 0, 1.0, out);
  EXPECT_EQ(out, (std::vector<double>{18, 7, 11}));
  const std::vector<double> init{-1, -2, -3};
  f.in.init_score = init.data();
  f.in.init_len = 3;
  predict_row_multiclass(f.in, 0, out);
  EXPECT_EQ(out, (std::vector<double>{17, 5, 8}));
}

TEST(RowPredict, ClassAveragingGivesLogShares) {
  struct Case {
    std::vector<double> values;  // trees of classes 0, 0, 1, 1, 2, 2 (m = 2)
    std::vector<double> expected;
  } cases[] = {
      {{2, 2, 1, 1, 1, 1}, {std::log(0.5), std::log(0.25), std::log(0.25)}},
      {{0, 0, 0, 0, 0, 0}, {-std::log(3.0), -std::log(3.0), -std::log(3.0)}},
      {{1, 1, -2, -2, 0, 0}, {-std::log(3.0), -std::log(3.0), -std::log(3.0)}},
      {{1, 1, 1e-20, 0, 0, 0}, {std::log(1.0), std::log(1e-15), std::log(1e-15)}},
  };
  for (const auto& c : cases) {
    Fixture f = leaves(c.values);
    f.in.n_classes = 3;
    f.in.trees_per_class = 2;
    f.in.averaging = true;
    f.in.scale = 0.1;  // not applied when averaging
    std::vector<double> out(3);
    predict_row_multiclass(f.in, 0, out);
    for (int k = 0; k < 3; ++k) EXPECT_DOUBLE_EQ(out[k], c.expected[k]) << c.values[0] << " class " << k;
  }
  // The masked form divides by the walked trees of each class.
  Fixture f = leaves({3, 1, 1, 1, 2, 2});
  f.in.n_classes = 3;
  f.in.trees_per_class = 2;
  f.in.averaging = true;
  std::vector<double> out(3);
  const std::vector<std::uint8_t> mask{1, 0};  // class 0 keeps only the tree of value 3
  predict_masked_row_multiclass(f.in, 0, mask, out);
  EXPECT_DOUBLE_EQ(out[0], std::log(0.5));
  EXPECT_DOUBLE_EQ(out[1], std::log(1.0 / 6.0));
  EXPECT_DOUBLE_EQ(out[2], std::log(2.0 / 6.0));
}

TEST(RowPredict, ScoreSplitsSeeTheRunningScore) {
  Fixture f = leaves({1.0}, {0.0});
  DecisionTree t = stump(0, 0, -10.0, 10.0, /*missing_left=*/true);
  t.split_features[0] = kScoreSplitFeature;
  t.oblique_thresholds[0] = 0.5f;
  f.trees.push_back(t);
  f.prepare();
  EXPECT_EQ(predict_row(f.in, 0), 11.0);  // 1 > 0.5 after the first tree: right
  f.in.base_score = -1.0;
  EXPECT_EQ(predict_row(f.in, 0), -10.0);  // 0 <= 0.5
  // Column-major codes take the same decisions.
  const std::vector<std::uint16_t> codes{0};
  f.in.base_score = 0.0;
  f.in.mode = CodeMode::column_major;
  f.in.codes = {codes.data(), 1};
  EXPECT_EQ(predict_row(f.in, 0), 11.0);
}

TEST(RowPredict, PrunedTreesBlendOnlyForPositiveOrNaNTau) {
  Fixture f = leaves({});
  DecisionTree t = stump(0, 0, 8.0, 16.0);
  t.values[0] = 4.0;
  t.node_h_sum = {3.0, 1.0, 1.0};
  f.trees = {t};
  f.x = {-1.0};
  f.prepare();
  EXPECT_EQ(predict_pruned_row(f.in, 0, 0.0), 8.0);
  EXPECT_EQ(predict_pruned_row(f.in, 0, -1.0), 8.0);
  EXPECT_DOUBLE_EQ(predict_pruned_row(f.in, 0, 1.0), 0.25 * 4.0 + 0.75 * 8.0);
  EXPECT_EQ(predict_pruned_row(f.in, 0, kNaN), 8.0);  // weight 1 at every node
  f.trees[0].node_h_sum.clear();
  f.prepare();
  EXPECT_EQ(predict_pruned_row(f.in, 0, 1.0), 8.0);
}

TEST(RowPredict, SoftWalkOnlyInPredict) {
  Fixture f = leaves({});
  f.binned.bin_edges = {{0.0, 1.0}};
  f.trees = {stump(0, 0, 2.0, 6.0)};
  f.x = {0.0};
  f.prepare();
  f.in.bandwidth = 1.0;
  EXPECT_DOUBLE_EQ(predict_row(f.in, 0), 4.0);
  EXPECT_EQ(predict_truncated_row(f.in, 0, 1), 2.0);
  std::vector<double> out(1);
  predict_row_multiclass(f.in, 0, out);
  EXPECT_DOUBLE_EQ(out[0], 4.0);
}

// Random forests on a random matrix: raw rows, row-major codes, column-major codes and the
// compiled kernel give the same predictions (values stay within the edges).
TEST(RowPredict, WalkModesAndTheCompiledKernelAgree) {
  std::mt19937_64 rng(5);
  const std::size_t n_rows = 400, n_cols = 5;
  const auto m = testing::random_matrix(n_rows, n_cols, 21, 0.1, 0.0, 40.0, {false, true}, 6);
  Fixture f;
  f.width = n_cols;
  f.x = m.values;
  f.binned.n_features = n_cols;
  f.binned.is_categorical = {false, true, false, false, false};
  for (std::size_t c = 0; c < n_cols; ++c) {
    std::vector<double> e;
    if (c == 1)
      e = {0, 1, 2, 3, 4, 5};
    else
      for (int i = 0; i < 20; ++i) e.push_back(i * 2.0 + 2.0);  // last edge 40
    f.binned.bin_edges.push_back(e);
  }
  for (int t = 0; t < 12; ++t) {
    DecisionTree tree = testing::random_tree(rng, 1 + t % 6, n_cols, 19, false);
    for (std::size_t p = 0; p < tree.split_features.size(); ++p)
      if (tree.split_features[p] == 1) {  // categorical nodes on the categorical column
        tree.is_cat_split[p] = true;
        tree.cat_left_masks[p] = {rng() & 0x3F};
      }
    f.trees.push_back(tree);
  }
  f.prepare();
  const std::vector<double> weights{0.5, 2.0, 1.5};
  f.in.tree_weights = weights;
  f.in.scale = 0.3;
  f.in.base_score = 0.1;
  const auto row_major = bin_matrix_row_major(f.x.data(), n_rows, n_cols, f.binned.bin_edges, f.binned.is_categorical);
  const auto col_major = bin_matrix_columns(f.x.data(), n_rows, n_cols, f.binned.bin_edges, f.binned.is_categorical);
  std::vector<CompiledTree> compiled;
  for (const auto& t : f.trees) compiled.push_back(*CompiledTree::compile(t, n_cols));

  for (std::uint64_t k : {1u, 3u}) {
    f.in.n_classes = k;
    f.in.trees_per_class = k == 1 ? 1 : 2;
    for (bool averaging : {false, true}) {
      if (k == 1 && averaging) continue;
      f.in.averaging = averaging;
      const bool multiclass = k > 1;
      const auto predict_all = [&](CodeMode mode, const std::vector<std::uint16_t>& codes) {
        f.in.mode = mode;
        f.in.codes = {codes.data(), codes.size()};
        std::vector<double> out(n_rows * k);
        for (std::size_t r = 0; r < n_rows; ++r) {
          if (multiclass)
            predict_row_multiclass(f.in, r, std::span<double>(out).subspan(r * k, k));
          else
            out[r] = predict_row(f.in, r);
        }
        return out;
      };
      const auto raw = predict_all(CodeMode::raw, {});
      const auto rm = predict_all(CodeMode::row_major, row_major);
      const auto cm = predict_all(CodeMode::column_major, col_major);
      EXPECT_EQ(raw, rm) << k << averaging;
      EXPECT_EQ(raw, cm) << k << averaging;
      f.in.mode = CodeMode::row_major;
      f.in.codes = {row_major.data(), row_major.size()};
      std::vector<double> fast(n_rows * k);
      predict_rows_compiled(f.in, compiled, multiclass, 0, 150, std::span<double>(fast).subspan(0, 150 * k));
      predict_rows_compiled(f.in, compiled, multiclass, 150, n_rows,
                            std::span<double>(fast).subspan(150 * k, (n_rows - 150) * k));
      EXPECT_EQ(fast, rm) << k << averaging;
    }
  }
}

// Plain numeric trees compiled against the saved edges reach, on raw values, the leaves the
// row-major codes reach: also above the last edge (where the raw walk differs), at the edges,
// at infinities, for split bins beyond the edges and on columns without edges.
TEST(RowPredict, RawValueKernelMatchesTheCodeWalk) {
  std::mt19937_64 rng(17);
  const std::size_t n_rows = 500, n_cols = 3;
  Fixture f;
  f.width = n_cols;
  f.binned.n_features = n_cols;
  f.binned.is_categorical = {false, false, false};
  std::vector<double> e0;
  for (int i = 0; i < 20; ++i) e0.push_back(i * 2.0);  // 0 .. 38
  f.binned.bin_edges = {e0, {}, {5.0}};
  std::uniform_real_distribution<double> value(-10.0, 60.0);
  for (std::size_t i = 0; i < n_rows * n_cols; ++i) {
    const auto pick = rng() % 10;
    f.x.push_back(pick == 0 ? kNaN : pick == 1 ? static_cast<double>(2 * (rng() % 22)) : pick == 2 ? -kInf
                  : pick == 3 ? kInf : value(rng));
  }
  for (int t = 0; t < 10; ++t) {
    DecisionTree tree = testing::random_tree(rng, 2 + t % 5, n_cols, 24, false);
    // Split bins just below, at and beyond each column's last edge.
    for (std::size_t p = 0; p < tree.split_features.size(); ++p) {
      if (tree.split_features[p] == 0) tree.split_bins[p] = static_cast<std::uint16_t>(17 + rng() % 5);
      if (tree.split_features[p] == 2) tree.split_bins[p] = static_cast<std::uint16_t>(rng() % 2);
    }
    f.trees.push_back(tree);
  }
  f.prepare();
  f.in.scale = 0.7;
  const auto codes = bin_matrix_row_major(f.x.data(), n_rows, n_cols, f.binned.bin_edges, f.binned.is_categorical);
  f.in.mode = CodeMode::row_major;
  f.in.codes = {codes.data(), codes.size()};
  std::vector<CompiledRawTree> compiled;
  for (const auto& t : f.trees) compiled.push_back(*CompiledRawTree::compile(t, f.binned, n_cols));
  std::vector<double> fast(n_rows);
  predict_rows_compiled(f.in, compiled, false, 0, n_rows, fast);
  std::size_t above_last_edge = 0;
  for (std::size_t r = 0; r < n_rows; ++r) {
    ASSERT_EQ(fast[r], predict_row(f.in, r)) << r;
    f.in.mode = CodeMode::raw;
    ASSERT_EQ(fast[r], predict_row(f.in, r)) << r;  // the raw walk sends them the same way
    f.in.mode = CodeMode::row_major;
    above_last_edge += f.x[r * n_cols] > e0.back() ? 1 : 0;
  }
  EXPECT_GT(above_last_edge, 0u);  // the fixture does reach values above the last edge
  // Trees the raw kernel cannot take.
  DecisionTree cat = stump(0, 1, 1, 2);
  cat.is_cat_split[0] = true;
  EXPECT_FALSE(CompiledRawTree::compile(cat, f.binned, n_cols).has_value());
  f.binned.is_categorical[0] = true;
  EXPECT_FALSE(CompiledRawTree::compile(stump(0, 1, 1, 2), f.binned, n_cols).has_value());
  EXPECT_FALSE(CompiledRawTree::compile(stump(3, 1, 1, 2), f.binned, n_cols).has_value());
}

}  // namespace
}  // namespace quorvel
