#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "model/model_record.h"
#include "model/passes/soft_routing.h"
#include "model/run/interrupt.h"
#include "predict_fixtures.h"
#include "test_data.h"
#include "tree/binning/binning.h"
#include "tree/walks/traversal_soft.h"

namespace quorvel {

TEST(SoftRouting, FeatureWidthsAreTheMeanEdgeSpacing) {
  const std::vector<std::vector<double>> edges{{0.0, 2.5, 5.0, 7.5, 10.0}, {3.0}, {1.0, 1.0}, {}};
  EXPECT_EQ(feature_bin_widths(edges, 5), (std::vector<double>{2.0, 1.0, 1.0, 1.0, 1.0}));
}

// Labels that a one-leaf tree of value v plus its ramp term predicts exactly: the refit must give
// the value back, not fit the ramp's share into it a second time (which would shift every row by
// the ramp's mean). A tree of weight 0 has nothing to fit.
TEST(SoftRouting, RefitHoldsRampTermsAndFitsTheTreesShare) {
  const std::size_t n = 200;
  const auto m = testing::random_matrix(n, 1, 9, 0.0, -2.0, 2.0);
  const BinnedData b = build_binned_data(m.values.data(), n, 1, 32, {false}, 0);
  DecisionTree t = testing::one_leaf(0.3);
  t.ramp_k = 1;
  t.ramp_features = {0};
  t.ramp_slopes = {0.02};
  for (const double weight : {0.5, 0.0}) {
    QuorvelModel model;
    model.learning_rate = 0.4;
    model.lambda_reg = 0.0;
    model.base_score = 1.0;
    model.trees = {t};
    model.dart_tree_weights = {weight};
    const double u = 0.4 * weight, v = 1.7;
    std::vector<double> y(n);
    for (std::size_t r = 0; r < n; ++r)
      y[r] = 1.0 + u * (v + 0.02 * static_cast<double>(b.bin_indices[r]));
    const PassRows rows{b, y, n, m.values, 1};
    refit_leaves_soft(model, rows, 0.5, feature_bin_widths(b.bin_edges, 1));
    if (weight == 0.0) {
      EXPECT_EQ(model.trees[0].values[0], 0.3);
      continue;
    }
    EXPECT_NEAR(model.trees[0].values[0], v, 1e-9);
    EXPECT_EQ(model.trees[0].node_count[0], n);
    EXPECT_DOUBLE_EQ(model.trees[0].node_h_sum[0], static_cast<double>(n));
    for (std::size_t r = 0; r < n; r += 17)
      EXPECT_NEAR(1.0 + u * tree_output_soft(model.trees[0], b, {m.values.data() + r, 1}, 0.5, nullptr, 0), y[r], 1e-9);
  }
}

// The refit passes over the rows once through every tree, then once per tree. It asks whether to
// stop at least every 1,024 rows of each pass, the first included (on large data seconds of work
// before any tree's turn), so a stop waits for no more than that; and a stop asked for ends it at
// once, wherever it comes.
TEST(SoftRouting, RefitAsksToStopThroughEveryPassOverTheRows) {
  const std::size_t n = 3 * 1024, chunks = 3;  // run on this thread: every point asks
  const auto m = testing::random_matrix(n, 1, 4, 0.0, -2.0, 2.0);
  const BinnedData b = build_binned_data(m.values.data(), n, 1, 32, {false}, 0);
  QuorvelModel model;
  model.learning_rate = 0.3;
  model.trees = {testing::stump(0, 16, -0.5, 0.5), testing::stump(0, 8, 0.2, -0.2)};
  const std::vector<DecisionTree> trees = model.trees;
  std::vector<double> y(m.values.begin(), m.values.end());
  std::size_t asked = 0, stop_at = 0;
  const InterruptPoll poll = [&] { return ++asked == stop_at; };
  PassRows rows{b, y, n, m.values, 1};
  rows.interrupt = &poll;
  const std::vector<double> widths = feature_bin_widths(b.bin_edges, 1);
  refit_leaves_soft(model, rows, 0.5, widths);
  const std::size_t points = asked;
  EXPECT_GE(points, (trees.size() + 1) * chunks);
  for (stop_at = 1; stop_at <= points; ++stop_at) {
    asked = 0;
    model.trees = trees;
    EXPECT_THROW(refit_leaves_soft(model, rows, 0.5, widths), FitInterrupted);
    EXPECT_EQ(asked, stop_at);
  }
}

}  // namespace quorvel
