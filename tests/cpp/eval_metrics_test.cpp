/*
 * Checks eval_loss, roc_auc and pairwise_logistic_loss against values worked out by hand and
 * against slow loops over all pairs. ROC AUC gets separate checks for near ties and for agreement
 * with a pair count. The pairwise loss is compared with brute_pairwise on generated scores, then
 * tried on shifted, relabelled and infinite ones. Generated inputs come from fixed formulas or a
 * fixed seed, so a failure repeats exactly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "model/run/eval_metrics.h"
#include "model/run/pairwise_loss.h"
#include "platform/failure.h"

namespace quorvel {

TEST(EvalLoss, TableOfTasksAndMetrics) {
  struct Case { const char* task; const char* metric; std::vector<double> y, pred; double want; };
  const double ll_half = std::log(2.0);
  // The wanted values are losses, so an AUC metric appears as 1 - AUC. In the first row the
  // positives score 0.4 and 0.8 and win three of four pairs (0.4 loses to 0.5), hence 1 - 0.75.
  // The regression row asks for AUC but gets the mean squared error, (1 + 4) / 2 = 2.5.
  const Case cases[] = {
      {"binary", "auc", {0, 1, 0, 1}, {0.1, 0.4, 0.5, 0.8}, 0.25},
      {"binary", "ROC_AUC", {0, 1, 0, 1}, {0.1, 0.4, 0.5, 0.8}, 0.25},
      {"rank", "1-Auc", {0, 1, 0, 1}, {0.1, 0.4, 0.5, 0.8}, 0.25},
      {"binary", "auc", {0, 1, 1, 0}, {0.3, 0.3, 0.3, 0.3}, 0.5},
      {"binary", "auc", {1, 1}, {0.0, 0.0}, ll_half},  // one class: log-loss instead
      {"binary", "auto", {0, 1}, {0.0, 0.0}, ll_half},
      {"rank", "auto", {2, 3}, {1.0, 1.0}, std::log1p(std::exp(-1.0))},  // no pair: labels read as 1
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
  // A row count larger than the vectors is an internal failure, not a loss over the rows present.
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
  // Sixty rows share eleven scores, so many of the 24 * 36 = 864 positive-negative pairs tie, and
  // a tie must count as half a win.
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

namespace quorvel {
namespace {

// Every (positive, negative) pair visited: the definition the fast sum must meet.
double brute_pairwise(const std::vector<double>& y, const std::vector<double>& s, const std::vector<double>& w) {
  double total = 0.0, wp = 0.0, wn = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) (y[i] > 0.5 ? wp : wn) += w[i];
  for (std::size_t i = 0; i < y.size(); ++i)
    for (std::size_t j = 0; j < y.size(); ++j)
      if (y[i] > 0.5 && y[j] <= 0.5) {
        // log(1 + exp(d)) is rewritten for d > 0 because exp overflows: at d = 1000 the plain form
        // gives infinity, this one 1000.
        const double d = s[j] - s[i];
        total += w[i] * w[j] * (d > 0.0 ? d + std::log1p(std::exp(-d)) : std::log1p(std::exp(d)));
      }
  // Each positive meets each negative, so the pair weights sum to wp * wn; with one class absent
  // this is 0 / 0, a NaN.
  return total / (wp * wn);
}

}  // namespace

TEST(PairwiseLoss, MatchesEveryPairOnScoreLayouts) {
  // Scores packed in one bin, spread over many, far apart, with ties, and at a large offset.
  struct Layout { const char* name; double spread, offset; int clusters; };
  const Layout layouts[] = {{"one bin", 0.3, 0.0, 1}, {"unit spread", 2.0, 0.0, 1},
                            {"wide", 60.0, 0.0, 1},   {"clusters far apart", 1.5, 0.0, 5},
                            {"offset", 5.0, 1e6, 1},  {"ties", 0.0, 0.25, 3}};
  std::uint64_t state = 88172645463325252ull;
  // A xorshift step, which needs a nonzero state; the top 53 bits divided by 2^53 give a value in
  // [0, 1). The state runs on through the layouts, so inserting a layout changes the data of those
  // after it.
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  for (const Layout& l : layouts)
    for (const bool weighted : {false, true}) {
      std::vector<double> y, s, w;
      for (int i = 0; i < 700; ++i) {
        y.push_back(static_cast<double>(static_cast<int>(next() * 4.0)));  // labels 0..3
        const double cluster = 90.0 * static_cast<int>(next() * l.clusters);
        // Positives are raised by 0.4 spreads so the classes overlap only in part. With spread 0
        // the scores repeat exactly: 0.25, 90.25 or 180.25.
        s.push_back(l.offset + cluster + l.spread * (next() - 0.5) + (y.back() > 0.5 ? 0.4 * l.spread : 0.0));
        w.push_back(weighted ? (next() < 0.2 ? 0.0 : 0.1 + 3.0 * next()) : 1.0);
      }
      const double want = brute_pairwise(y, s, w);
      // An empty weight vector must act as weight 1 on each row, which is what brute_pairwise
      // receives here.
      const double got = pairwise_logistic_loss(y, s, weighted ? w : std::vector<double>{}, y.size());
      EXPECT_NEAR(got, want, 1e-12 * std::max(1.0, want)) << l.name << (weighted ? " weighted" : "");
    }
}

TEST(PairwiseLoss, IgnoresAShiftAndReadsLabelsAsClasses) {
  const std::vector<double> y{0, 1, 2, 3, 0, 3}, s{0.1, 0.5, -0.2, 1.5, 0.7, 0.0};
  std::vector<double> shifted = s;
  for (double& v : shifted) v += 37.0;
  const double base = pairwise_logistic_loss(y, s, {}, y.size());
  EXPECT_NEAR(pairwise_logistic_loss(y, shifted, {}, y.size()), base, 1e-13);
  // Labels 1, 2 and 3 are all positives: the same as labels 0/1.
  const std::vector<double> binary{0, 1, 1, 1, 0, 1};
  EXPECT_EQ(pairwise_logistic_loss(binary, s, {}, y.size()), base);
  EXPECT_NEAR(base, brute_pairwise(y, s, std::vector<double>(y.size(), 1.0)), 1e-15);
  EXPECT_EQ(eval_loss("rank", "auto", y, s, y.size()), base);
}

TEST(PairwiseLoss, EdgesWithoutPairsOrWithInfiniteScores) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  // Taking vectors by value lets the cases below pass braced lists. The inner call needs its
  // namespace, since the bare name would mean this lambda.
  const auto pairwise_logistic_loss = [](std::vector<double> y, std::vector<double> s, std::vector<double> w,
                                         std::size_t n) { return quorvel::pairwise_logistic_loss(y, s, w, n); };
  EXPECT_TRUE(std::isnan(pairwise_logistic_loss({1, 2, 3}, {0.0, 1.0, 2.0}, {}, 3)));  // one class
  EXPECT_TRUE(std::isnan(pairwise_logistic_loss({0, 1}, {0.0, 1.0}, {1.0, 0.0}, 2)));  // weight 0
  EXPECT_TRUE(std::isnan(pairwise_logistic_loss({0, 1}, {std::nan(""), 1.0}, {}, 2)));
  // The negative lies infinitely far above the positive, so the pair's loss is infinite; a
  // positive at -infinity gives the same.
  EXPECT_EQ(pairwise_logistic_loss({0, 1}, {inf, 1.0}, {}, 2), inf);
  EXPECT_EQ(pairwise_logistic_loss({0, 1}, {0.0, -inf}, {}, 2), inf);
  // A positive at +inf loses nothing; the pair of finite scores keeps its own loss.
  EXPECT_NEAR(pairwise_logistic_loss({0, 1, 1}, {0.0, inf, 0.0}, {}, 3), std::log(2.0) / 2.0, 1e-15);
}

}  // namespace quorvel
