#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "model/run/eval_metrics.h"
#include "platform/failure.h"

namespace quorvel {

TEST(EvalLoss, TableOfTasksAndMetrics) {
  struct Case { const char* task; const char* metric; std::vector<double> y, pred; double want; };
  const double ll_half = std::log(2.0);
  const Case cases[] = {
      {"binary", "auc", {0, 1, 0, 1}, {0.1, 0.4, 0.5, 0.8}, 0.25},
      {"binary", "ROC_AUC", {0, 1, 0, 1}, {0.1, 0.4, 0.5, 0.8}, 0.25},
      {"rank", "1-Auc", {0, 1, 0, 1}, {0.1, 0.4, 0.5, 0.8}, 0.25},
      {"binary", "auc", {0, 1, 1, 0}, {0.3, 0.3, 0.3, 0.3}, 0.5},
      {"binary", "auc", {1, 1}, {0.0, 0.0}, ll_half},  // one class: log-loss instead
      {"binary", "auto", {0, 1}, {0.0, 0.0}, ll_half},
      {"binary", "auto", {0}, {1000.0}, -std::log(1.0 - (1.0 - 1e-15))},  // ~34.54, finite
      {"poisson", "auto", {0}, {0.0}, 2.0},
      {"poisson", "auto", {2}, {std::log(2.0)}, 0.0},
      {"regression", "auc", {1, 2}, {0, 0}, 2.5},
      {"multiclass", "auto", {1}, {3}, 4.0},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(eval_loss(c.task, c.metric, c.y, c.pred, c.y.size()), c.want, 1e-9) << c.task << " " << c.metric;
  }
  EXPECT_TRUE(std::isnan(eval_loss("regression", "auto", {}, {}, 0)));
  EXPECT_THROW((void)eval_loss("regression", "auto", {1.0}, {1.0}, 2), InternalFailure);
}

TEST(EvalLoss, AucGroupsCompareWithTheGroupsFirstScore) {
  // 0.0 and 0.6e-12 tie; 1.2e-12 is 1.2e-12 away from the group's first score: its own group.
  const std::vector<double> pred{0.0, 0.6e-12, 1.2e-12};
  // Ranks: {1.5, 1.5}, {3}. Positive = row 1 (rank 1.5): AUC = (1.5 - 1) / 2 = 0.25.
  EXPECT_NEAR(roc_auc({0, 1, 0}, pred, 3), 0.25, 1e-12);
  // Positive = row 2 (rank 3): AUC = (3 - 1) / 2 = 1.
  EXPECT_NEAR(roc_auc({0, 0, 1}, pred, 3), 1.0, 1e-12);
}

TEST(EvalLoss, AucMatchesPairCountingOnRandomScores) {
  std::vector<double> y, pred;
  for (int i = 0; i < 60; ++i) {
    y.push_back((i * 7) % 5 < 2 ? 1.0 : 0.0);
    pred.push_back(static_cast<double>((i * 37) % 11));  // many ties
  }
  double wins = 0, pairs = 0;
  for (std::size_t i = 0; i < y.size(); ++i)
    for (std::size_t j = 0; j < y.size(); ++j)
      if (y[i] > 0.5 && y[j] < 0.5) {
        pairs += 1;
        wins += pred[i] > pred[j] ? 1.0 : (pred[i] == pred[j] ? 0.5 : 0.0);
      }
  EXPECT_NEAR(roc_auc(y, pred, y.size()), wins / pairs, 1e-12);
}

}  // namespace quorvel
