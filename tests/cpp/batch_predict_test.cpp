// The batch prediction layer: argument checks and their order, width checks, the walk modes it
// chooses, and the layouts of its results.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "model/model_record.h"
#include "platform/failure.h"
#include "predict_fixtures.h"
#include "test_data.h"
#include "model/predict/batch_predict.h"
#include "tree/binning/binning.h"

namespace quorvel {
namespace {

using testing::stump;

constexpr const char* kUntrained = "Model not trained yet. Call fit() first.";

// Compares the kind and the whole text, so rewording a message in the prediction layer also means
// changing the tests here.
template <class T>
void expect_error(const Result<T>& r, ErrorKind kind, const std::string& message) {
  // A failed ASSERT leaves only this helper, which keeps error() from being called on a good
  // result; the calling test goes on.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, kind);
  EXPECT_EQ(r.error().message, message);
}

// A regression model trained on a random matrix: its binned data and random plain trees.
struct Trained {
  testing::RandomMatrix x;
  QuorvelModel model;
};

// Kinds of trees a fixture holds; each sends predict down another kernel.
enum class Forest { numeric, categorical, leaf_terms };

// Builds a model by hand, without a fit: binned data from a random matrix, plus random trees. One
// seed drives both the matrix and the trees, so a fixture is the same on each run.
Trained trained(std::size_t n_rows, std::size_t n_cols, int n_trees, std::uint64_t seed,
                Forest forest = Forest::numeric) {
  // Column 1 is the one that can be categorical, and only in the categorical forest.
  const std::vector<bool> cat{false, forest == Forest::categorical};
  Trained t{testing::random_matrix(n_rows, n_cols, seed, 0.1, -10.0, 10.0, cat, 8), {}};
  t.model.binned = build_binned_data(t.x.values.data(), n_rows, n_cols, 32, cat, 0);
  std::mt19937_64 rng(seed);
  for (int i = 0; i < n_trees; ++i) {
    DecisionTree tree = testing::random_tree(rng, 1 + i % 5, n_cols, 31, false);
    for (std::size_t p = 0; p < tree.split_features.size(); ++p) {
      // Nodes that already test column 1 become category splits. Each mask takes one more draw
      // from the generator, so the trees after it differ from those a numeric forest gets from the
      // same seed.
      if (forest == Forest::categorical && tree.split_features[p] == 1) {
        tree.is_cat_split[p] = true;
        tree.cat_left_masks[p] = {rng() & 0xFF};
      }
    }
    if (forest == Forest::leaf_terms) {
      // One slot per node, each naming column 0 with the same small slope.
      tree.ramp_features.assign(tree.split_features.size(), 0);
      tree.ramp_slopes.assign(tree.split_features.size(), 0.01);
    }
    t.model.trees.push_back(tree);
  }
  // Tests below repeat this rate and the start score of 0.5 as literals, so a change here must be
  // carried over to them.
  t.model.learning_rate = 0.3;
  t.model.base_score = 0.5;
  t.model.n_classes = 1;
  return t;
}

TEST(BatchPredict, ChecksComeInOrderWithTheirMessages) {
  QuorvelModel untrained;
  // Three start scores fit neither 2 rows nor 2 rows times 3 classes, so the length error must
  // show up before the untrained one.
  const std::vector<double> x(4, 0.0), init(3, 0.0);
  expect_error(predict_batch(untrained, x.data(), 2, 2, init.data(), 3), ErrorKind::ValueError,
               "predict: init_score length (3) must equal expected length (2)");
  expect_error(predict_truncated_batch(untrained, x.data(), 2, 2, 1, init.data(), 3), ErrorKind::ValueError,
               "predict_truncated: init_score length (3) must equal expected length (2)");
  untrained.task = "multiclass";
  untrained.n_classes = 3;
  // Multiclass wants one start score per row and class: 2 * 3 = 6.
  expect_error(predict_batch(untrained, x.data(), 2, 2, init.data(), 3), ErrorKind::ValueError,
               "predict: init_score length (3) must equal expected length (6)");
  // The checkpoint list is empty here as well, so this also shows that the task is checked before
  // an empty list is answered.
  expect_error(predict_checkpoints_batch(untrained, x.data(), 2, 2, {}, nullptr, 0), ErrorKind::ValueError,
               "predict_checkpoints: multiclass not supported (use predict_truncated)");
  untrained.task = "regression";
  const std::vector<std::uint64_t> cps{1};
  // With no checkpoints there is nothing to compute, so even an untrained model gives an empty
  // result and not an error.
  auto empty = predict_checkpoints_batch(untrained, x.data(), 2, 2, {}, nullptr, 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().empty());
  // Without start scores the length check has nothing to object to, and the untrained error comes
  // through.
  expect_error(predict_batch(untrained, x.data(), 2, 2, nullptr, 0), ErrorKind::RuntimeError, kUntrained);
  expect_error(predict_truncated_batch(untrained, x.data(), 2, 2, 1, nullptr, 0), ErrorKind::RuntimeError, kUntrained);
  expect_error(predict_checkpoints_batch(untrained, x.data(), 2, 2, cps, nullptr, 0), ErrorKind::RuntimeError,
               kUntrained);
  expect_error(predict_with_tree_mask_batch(untrained, x.data(), 2, 2, {}), ErrorKind::RuntimeError, kUntrained);
  expect_error(predict_pruned_batch(untrained, x.data(), 2, 2, 1.0), ErrorKind::RuntimeError, kUntrained);
  expect_error(leaf_indices_batch(untrained, x.data(), 2, 2), ErrorKind::RuntimeError, kUntrained);
  // A short init score would be read beyond its end; a longer one is accepted.
  expect_error(predict_checkpoints_batch(untrained, x.data(), 2, 2, cps, init.data(), 1), ErrorKind::ValueError,
               "predict_checkpoints: init_score length (1) must be at least the number of rows (2)");
  // The same surplus of 3 scores for 2 rows that predict_batch refuses above is accepted by the
  // checkpoint entry.
  auto t = trained(2, 2, 1, 3);
  EXPECT_TRUE(predict_checkpoints_batch(t.model, t.x.values.data(), 2, 2, cps, init.data(), 3).ok());
}

TEST(BatchPredict, RowsOfAnotherWidthThanTrainingAreRefused) {
  auto t = trained(50, 3, 2, 4);
  // Each buffer really holds the shape it is passed with, so the column count is the only thing
  // wrong with the call.
  const std::vector<double> narrow(50 * 2, 1.0), wide(50 * 4, 1.0);
  const std::string narrow_msg = ": x has 2 columns but the model was trained on 3";
  const std::string wide_msg = ": x has 4 columns but the model was trained on 3";
  for (bool soft : {false, true}) {
    // The last pass leaves the bandwidth at 0.5, and the calls after the loop run with that
    // setting.
    t.model.soft_predict_bandwidth = soft ? 0.5 : 0.0;
    expect_error(predict_batch(t.model, narrow.data(), 50, 2, nullptr, 0), ErrorKind::ValueError,
                 "predict" + narrow_msg);
    expect_error(predict_batch(t.model, wide.data(), 50, 4, nullptr, 0), ErrorKind::ValueError, "predict" + wide_msg);
  }
  expect_error(predict_truncated_batch(t.model, wide.data(), 50, 4, 1, nullptr, 0), ErrorKind::ValueError,
               "predict_truncated" + wide_msg);
  expect_error(predict_with_tree_mask_batch(t.model, narrow.data(), 50, 2, {}), ErrorKind::ValueError,
               "predict_with_tree_mask" + narrow_msg);
  expect_error(predict_pruned_batch(t.model, narrow.data(), 50, 2, 1.0), ErrorKind::ValueError,
               "predict_pruned" + narrow_msg);
  expect_error(leaf_indices_batch(t.model, wide.data(), 50, 4), ErrorKind::ValueError, "leaf_indices" + wide_msg);
  const std::vector<std::uint64_t> cps{1};
  expect_error(predict_checkpoints_batch(t.model, narrow.data(), 50, 2, cps, nullptr, 0), ErrorKind::ValueError,
               "predict_checkpoints" + narrow_msg);
}

// Each forest kind takes its own route on a matrix of the training width (raw values against
// the saved edges, compiled code walks, per-row code walks); the raw walks
// of the variants must give the same values on the training rows.
TEST(BatchPredict, CodedRawAndVariantWalksAgree) {
  const std::size_t n = 3000, d = 4;
  for (Forest forest : {Forest::numeric, Forest::categorical, Forest::leaf_terms}) {
    SCOPED_TRACE(static_cast<int>(forest));
    auto t = trained(n, d, 25, 8, forest);
    const double* x = t.x.values.data();
    auto coded = predict_batch(t.model, x, n, d, nullptr, 0);
    ASSERT_TRUE(coded.ok());
    ASSERT_EQ(coded.value().size(), n);
    auto masked = predict_with_tree_mask_batch(t.model, x, n, d, {});
    // A tau of 0 makes path_confidence h / (0 + h) = 1, or 1 outright when h is 0, so blending (1
    // - 1) * value + inner * 1 hands the deepest value up unchanged.
    auto pruned = predict_pruned_batch(t.model, x, n, d, 0.0);
    // Asking for 1000 trees of a forest of 25 must give the full prediction, not an error.
    auto truncated = predict_truncated_batch(t.model, x, n, d, 1000, nullptr, 0);
    // The counts are deliberately not ascending: results come as one block of n rows per
    // checkpoint, in the order asked. The first block is the full forest, the second the bare
    // start score of 0.5.
    const std::vector<std::uint64_t> cps{25, 0};
    auto checkpoints = predict_checkpoints_batch(t.model, x, n, d, cps, nullptr, 0);
    auto leaves = leaf_indices_batch(t.model, x, n, d);
    for (auto* r : {&masked, &pruned, &truncated}) {
      ASSERT_TRUE(r->ok());
      // Exact equality, not closeness: the entries must add the same terms in the same order.
      EXPECT_EQ(r->value(), coded.value());
    }
    ASSERT_TRUE(checkpoints.ok() && leaves.ok());
    ASSERT_EQ(checkpoints.value().size(), 2 * n);
    ASSERT_EQ(leaves.value().size(), n * 25);
    for (std::size_t r = 0; r < n; ++r) {
      EXPECT_EQ(checkpoints.value()[r], coded.value()[r]);
      EXPECT_EQ(checkpoints.value()[n + r], 0.5);
      double from_leaves = 0.5;
      for (std::size_t k = 0; k < 25; ++k) {
        // Leaf numbers are row-major with 25 per row, so tree 3 of row 2 sits at index 53.
        const auto leaf = leaves.value()[r * 25 + k];
        ASSERT_EQ(t.model.trees[k].split_features[leaf], kLeafFeature);
        // Adds tree after tree from the start score, with weight times rate formed first. Another
        // order or grouping could round differently and break the exact comparison below.
        from_leaves += (1.0 * 0.3) * t.model.trees[k].values[leaf];
      }
      // Rebuilding from leaf values alone leaves out the ramp terms, so that forest is exempt.
      if (forest != Forest::leaf_terms) {
        EXPECT_EQ(from_leaves, coded.value()[r]);
      }
    }
  }
}

TEST(BatchPredict, WeightsTransformsAndLayouts) {
  const std::size_t n = 40, d = 3;
  auto t = trained(n, d, 6, 12);
  const double* x = t.x.values.data();
  auto plain = predict_batch(t.model, x, n, d, nullptr, 0).value();
  // Only the task name changes and the trees stay the same, so any difference from plain comes
  // from the output transform.
  t.model.task = "poisson";
  auto poisson = predict_batch(t.model, x, n, d, nullptr, 0).value();
  auto poisson_masked = predict_with_tree_mask_batch(t.model, x, n, d, {}).value();
  for (std::size_t r = 0; r < n; ++r) {
    EXPECT_DOUBLE_EQ(poisson[r], std::exp(plain[r]));
    // The masked entry gives the raw score for a Poisson model; the exponential is left to the
    // caller.
    EXPECT_EQ(poisson_masked[r], plain[r]);
  }
  t.model.task = "multiclass";
  t.model.n_classes = 3;
  t.model.multiclass_trees_per_class = 1;
  auto multi = predict_batch(t.model, x, n, d, nullptr, 0);
  ASSERT_TRUE(multi.ok());
  EXPECT_EQ(multi.value().size(), n * 3);
  auto multi_masked = predict_with_tree_mask_batch(t.model, x, n, d, {});
  ASSERT_TRUE(multi_masked.ok());
  EXPECT_EQ(multi_masked.value(), multi.value());
  auto none = predict_batch(t.model, x, 0, d, nullptr, 0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value().empty());
  // A trained model without trees answers its start scores.
  t.model.task = "poisson";
  // The binned data stays, so the model still counts as trained, unlike the default-built one that
  // earns the untrained error. n_classes is still 3 here, yet a Poisson task answers one value per
  // row.
  t.model.trees.clear();
  EXPECT_EQ(predict_batch(t.model, x, n, d, nullptr, 0).value(), std::vector<double>(n, std::exp(0.5)));
  const std::vector<double> init(n, 2.0);
  // Start scores replace the base score and are not added to it: the answer is exp(2.0), not
  // exp(2.5).
  EXPECT_EQ(predict_batch(t.model, x, n, d, init.data(), n).value(), std::vector<double>(n, std::exp(2.0)));
}

// Trees damaged the way a hand-edited model file could damage them: every prediction entry either
// answers, reports an error, or fails with an InternalFailure; none reads out of bounds (the
// sanitizer build checks the last part).
TEST(BatchPredict, DamagedTreesNeverReadOutOfBounds) {
  const std::size_t n = 30, d = 3;
  std::mt19937_64 rng(99);
  // Draws from 0 to below - 1; below must not be 0, as the remainder would be undefined.
  const auto any = [&](std::uint64_t below) { return static_cast<std::uint32_t>(rng() % below); };
  int answered = 0, failed = 0;
  for (int round = 0; round < 300; ++round) {
    // Odd rounds use the categorical forest, so both kinds of split meet the damage.
    auto t = trained(n, d, 3, 40 + round % 7, round % 2 ? Forest::categorical : Forest::numeric);
    DecisionTree& tree = t.model.trees[any(3)];
    const std::uint32_t nodes = static_cast<std::uint32_t>(tree.split_features.size());
    const std::uint32_t p = any(nodes);
    switch (any(14)) {
      // The new child may be a harmless node, the node itself, an ancestor, or one of three ids
      // past the end, so a walk that took it unchecked could loop or overrun.
      case 0: tree.left_children[p] = any(nodes + 3); break;
      case 1: tree.right_children[p] = any(nodes + 3); break;
      case 2: tree.split_features[p] = round % 3 == 0 ? kScoreSplitFeature : any(d + 3); break;
      // Any 16-bit value may come up, most of them far beyond the number of edges a column has
      // here.
      case 3: tree.split_bins[p] = static_cast<std::uint16_t>(rng()); break;
      case 4: tree.cat_pair_feat2[p] = any(d + 2); tree.cat_pair_bucket_map_a[p] = {0, 1}; break;
      case 5: tree.is_oblique_split[p] = true; tree.oblique_features[2 * p] = any(d + 2); break;
      // any(nodes) is at most nodes - 1, so this and the three resizes after it leave an array
      // with fewer entries than the tree has nodes.
      case 6: tree.values.resize(any(nodes)); break;
      case 7: tree.left_children.resize(any(nodes)); break;
      case 8: tree.cat_left_masks.resize(any(nodes)); break;
      case 9: tree.cat_lookups.resize(any(nodes)); break;
      case 10:
        // The ramp count and both array lengths are drawn independently, so a slot may have a
        // feature but no slope, or no feature at all.
        tree.ramp_k = any(4);
        tree.ramp_features.assign(any(2 * nodes), any(d + 2));
        tree.ramp_slopes.assign(any(2 * nodes + 1), 0.5);
        break;
      case 11:
        tree.quad_n_interactions = any(3);
        tree.quad_pairs.assign(any(3), {any(d + 2), any(d + 2)});
        tree.quad_slopes.assign(any(3 * nodes), 0.25);
        break;
      case 12: {
        CatLookup l;
        l.feature = any(d + 2);
        l.feature2 = any(2) ? kNoFeature : any(d + 2);
        // The value table (0 to 4 entries) and the coarse bin count (0 to 3) are drawn apart and
        // need not fit each other.
        l.bin_values.assign(any(5), 1.0);
        l.is_numeric = any(2) == 0;
        l.n_coarse_bins = any(4);
        tree.cat_lookups[p] = l;
        break;
      }
      // Takes the one draw left, 13. path_confidence reads a node beyond the end of node_h_sum as
      // mass 0.
      default: tree.node_count.assign(any(nodes), 1); tree.node_h_sum.resize(any(nodes)); break;
    }
    const double* x = t.x.values.data();
    std::vector<double> wide(n * (d + 2), 0.5);
    // An error returned as a Result counts as answered. Only InternalFailure is caught, so any
    // other exception fails the test.
    const auto attempt = [&](auto&& call) {
      try {
        (void)call();
        ++answered;
      } catch (const InternalFailure&) {
        ++failed;
      }
    };
    // The damaged tree is tried with a zero and a positive bandwidth, each on rows of the training
    // width and on rows two columns wider.
    for (double bw : {0.0, 0.7}) {
      t.model.soft_predict_bandwidth = bw;
      attempt([&] { return predict_batch(t.model, x, n, d, nullptr, 0); });
      attempt([&] { return predict_batch(t.model, wide.data(), n, d + 2, nullptr, 0); });
    }
    t.model.cat_lookup_smooth = 1.0;
    attempt([&] { return predict_truncated_batch(t.model, x, n, d, 2, nullptr, 0); });
    attempt([&] { return predict_checkpoints_batch(t.model, x, n, d, std::vector<std::uint64_t>{1, 3}, nullptr, 0); });
    attempt([&] { return predict_with_tree_mask_batch(t.model, x, n, d, {}); });
    attempt([&] { return predict_pruned_batch(t.model, x, n, d, 1.0); });
    attempt([&] { return leaf_indices_batch(t.model, x, n, d); });
  }
  // The damage reached the walks: some calls fail, the harmless damage still answers.
  EXPECT_GT(failed, 100);
  // Each round makes 9 attempts, 2700 in all. The two floors are loose; they only notice when the
  // damage stops mattering or when nearly everything fails.
  EXPECT_GT(answered, 100);
}

}  // namespace
}  // namespace quorvel
