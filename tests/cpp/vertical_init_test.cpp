#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "model/fit/vertical_init.h"
#include "model/model_record.h"
#include "model/predict/row_predict.h"
#include "test_data.h"

namespace quorvel {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Rows whose label depends on the first two of three columns (5% NaN); the third is noise.
struct PriorData {
  std::vector<double> x, y;
  std::size_t n = 0, c = 3;
};

PriorData prior_data(std::size_t n, const std::string& task, std::uint64_t seed = 3) {
  const auto m = testing::random_matrix(n, 3, seed, 0.05, -2.0, 2.0);
  PriorData d{m.values, std::vector<double>(n), n, 3};
  for (std::size_t r = 0; r < n; ++r) {
    const double a = std::isnan(m.at(r, 0)) ? 0.0 : m.at(r, 0);
    const double b = std::isnan(m.at(r, 1)) ? 0.0 : m.at(r, 1);
    const double s = std::sin(1.5 * a) + (b > 0.3 ? 0.8 : -0.4) + 0.4 * std::cos(11.0 * static_cast<double>(r));
    d.y[r] = task == "binary" ? (s > 0.1 ? 1.0 : 0.0) : s;
  }
  return d;
}

QuorvelModel prior_model(const std::string& task) {
  QuorvelModel m;
  m.task = task;
  m.vertical_init = true;
  m.base_score = task == "binary" ? 0.1 : 0.0;
  return m;
}

struct Fitted {
  QuorvelModel model;
  std::optional<std::vector<double>> start;
};

Fitted fit_prior(QuorvelModel m, const PriorData& d, const std::vector<double>* w = nullptr) {
  auto start = fit_vertical_prior(m, d.x, d.y, d.n, d.c, w);
  return {std::move(m), std::move(start)};
}

bool has_effect(const VerticalPrior& p) {
  for (const auto& e : p.effects)
    for (double v : e)
      if (std::abs(v) > 1e-12) return true;
  return false;
}

}  // namespace

TEST(VerticalPrior, BinLimitAndEdges) {
  EXPECT_EQ(vertical_bin_limit(9), 4u);
  EXPECT_EQ(vertical_bin_limit(100), 10u);
  EXPECT_EQ(vertical_bin_limit(10000), 64u);
  struct Case { const char* name; std::vector<double> sorted; std::size_t min_count, limit; std::vector<double> want; };
  std::vector<double> hundred(100);
  for (std::size_t i = 0; i < 100; ++i) hundred[i] = static_cast<double>(i);
  const Case cases[] = {
      {"four values: quantile positions 1, 2, 2", {1, 2, 3, 4}, 4, 10, {2, 3}},
      {"three values are too few", {1, 2, 3}, 4, 10, {}},
      {"seven values are too few for binary", {1, 2, 3, 4, 5, 6, 7}, 8, 10, {}},
      {"eight values get bins", {1, 2, 3, 4, 5, 6, 7, 8}, 8, 10, {3, 5, 6}},
      {"a constant column", {2, 2, 2, 2, 2}, 4, 10, {}},
      {"repeated values give distinct edges", {1, 1, 1, 1, 1, 1, 1, 1, 1, 2}, 4, 10, {1}},
      {"100 values under a limit of 10", hundred, 4, 10, {10, 20, 30, 40, 50, 59, 69, 79, 89}},
  };
  for (const auto& c : cases) EXPECT_EQ(vertical_feature_edges(c.sorted, c.min_count, c.limit), c.want) << c.name;
}

TEST(VerticalPrior, SlotOfAValue) {
  const std::vector<double> edges = {-1.0, 0.5, 2.0};
  struct Case { double x; std::size_t slot; };
  const Case cases[] = {{-5.0, 0}, {-1.0, 0}, {-0.99, 1}, {0.5, 1}, {2.0, 2}, {2.5, 3},
                        {kNan, 4}, {kInf, 4}, {-kInf, 4}};
  for (const auto& c : cases) EXPECT_EQ(vertical_prior_slot(edges, c.x), c.slot) << c.x;
  EXPECT_EQ(vertical_prior_slot({}, 3.0), 0u);
  EXPECT_EQ(vertical_prior_slot({}, kNan), 1u);
}

TEST(VerticalPrior, FittedOnlyForBinaryAndRegressionWhenAsked) {
  for (const char* task : {"regression", "binary", "poisson", "rank", "multiclass"}) {
    const PriorData d = prior_data(400, task == std::string("binary") ? "binary" : "regression");
    for (bool on : {false, true}) {
      QuorvelModel m = prior_model(task);
      m.vertical_init = on;
      m.vertical_prior = {2.5, {{1.0}}, {{0.0, 1.0, 2.0}}};  // an earlier fit's prior
      const Fitted f = fit_prior(m, d);
      const bool fitted = on && (task == std::string("regression") || task == std::string("binary"));
      SCOPED_TRACE(std::string(task) + (on ? " on" : " off"));
      ASSERT_EQ(f.start.has_value(), fitted);
      if (!fitted) {
        EXPECT_EQ(f.model.vertical_prior, VerticalPrior{});
        continue;
      }
      const VerticalPrior& p = f.model.vertical_prior;
      ASSERT_EQ(p.edges.size(), 3u);
      ASSERT_EQ(p.effects.size(), 3u);
      for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(p.effects[j].size(), p.edges[j].size() + 2);
      EXPECT_TRUE(has_effect(p));
      // Training starts from exactly the scores prediction gives the same rows.
      for (std::size_t r = 0; r < d.n; ++r)
        ASSERT_EQ((*f.start)[r], vertical_prior_sum(p, d.x.data() + r * d.c, d.c)) << r;
    }
  }
}

TEST(VerticalPrior, MeanIsTheStartOfEachTask) {
  const PriorData reg = prior_data(400, "regression");
  const Fitted r = fit_prior(prior_model("regression"), reg);
  double mean = 0.0;
  for (double v : reg.y) mean += v;
  EXPECT_NEAR(r.model.vertical_prior.mean, mean / 400.0, 1e-12);
  const Fitted b = fit_prior(prior_model("binary"), prior_data(400, "binary"));
  EXPECT_EQ(b.model.vertical_prior.mean, 0.1);  // the base_score it started from
}

// A feature that says nothing about the labels gets no effect; with no such feature at all the
// prior is emptied and training starts from base_score. Here rows come in pairs that share every
// value and have opposite labels, so every bin of every feature is balanced.
TEST(VerticalPrior, FeaturesWithoutSignalKeepNoEffect) {
  for (const char* task : {"regression", "binary"}) {
    SCOPED_TRACE(task);
    PriorData d = prior_data(1000, task);
    const PriorData signal = d;
    for (std::size_t r = 0; r < d.n; ++r) {
      d.y[r] = r % 2 == 0 ? 1.0 : (task == std::string("binary") ? 0.0 : -1.0);
      for (std::size_t j = 0; j < d.c; ++j) d.x[r * d.c + j] = signal.x[(r / 2) * d.c + j];
    }
    QuorvelModel m = prior_model(task);
    m.base_score = 0.0;
    m.vertical_prior.mean = 3.0;
    const Fitted none = fit_prior(m, d);
    EXPECT_FALSE(none.start);
    EXPECT_EQ(none.model.vertical_prior, VerticalPrior{});
    // The same columns with labels that follow them.
    EXPECT_TRUE(fit_prior(m, signal).start);
  }
}

TEST(VerticalPrior, CategoricalAndSparseColumnsGetNoBins) {
  PriorData d = prior_data(300, "binary");
  for (std::size_t r = 7; r < d.n; ++r) d.x[r * d.c + 2] = kNan;  // seven finite values remain
  QuorvelModel m = prior_model("binary");
  m.cat_features = {false, true, false};
  const Fitted f = fit_prior(m, d);
  ASSERT_TRUE(f.start);
  EXPECT_TRUE(f.model.vertical_prior.edges[1].empty());
  EXPECT_EQ(f.model.vertical_prior.effects[1], std::vector<double>{0.0});
  EXPECT_TRUE(f.model.vertical_prior.edges[2].empty());
  d.x[7 * d.c + 2] = 0.25;  // the eighth finite value
  EXPECT_FALSE(fit_prior(m, d).model.vertical_prior.edges[2].empty());
  // Flags of another length than the columns are not used.
  m.cat_features = {false, true};
  EXPECT_FALSE(fit_prior(m, d).model.vertical_prior.edges[1].empty());
}

TEST(VerticalPrior, CyclesAreClampedToOneToEight) {
  const PriorData d = prior_data(1500, "regression");
  auto prior = [&](std::uint64_t cycles) {
    QuorvelModel m = prior_model("regression");
    m.vertical_init_cycles = cycles;
    return fit_prior(m, d).model.vertical_prior;
  };
  EXPECT_EQ(prior(0), prior(1));
  EXPECT_EQ(prior(20), prior(8));
  EXPECT_NE(prior(1), prior(8));
}

// A row whose weight is zero plays no part: not in the sums, not in the edges.
TEST(VerticalPrior, ZeroWeightRowsAreLeftOut) {
  for (const char* task : {"regression", "binary"}) {
    SCOPED_TRACE(task);
    const PriorData d = prior_data(600, task);
    std::vector<double> w(d.n, 1.0);
    for (std::size_t r = 0; r < d.n; r += 4) w[r] = r % 8 == 0 ? 0.0 : -1.0;
    PriorData changed = d;
    for (std::size_t r = 0; r < d.n; r += 4) {
      changed.y[r] = task == std::string("binary") ? 1.0 - d.y[r] : d.y[r] + 5.0;
      for (std::size_t j = 0; j < d.c; ++j) changed.x[r * d.c + j] = 40.0 + static_cast<double>(r + j);
    }
    QuorvelModel m = prior_model(task);
    const Fitted a = fit_prior(m, d, &w);
    const Fitted b = fit_prior(m, changed, &w);
    ASSERT_TRUE(a.start);
    EXPECT_EQ(a.model.vertical_prior, b.model.vertical_prior);
    // With every weight zero, every row counts once, as for the start score.
    const std::vector<double> zeros(d.n, 0.0);
    EXPECT_EQ(fit_prior(m, d, &zeros).model.vertical_prior, fit_prior(m, d).model.vertical_prior);
  }
}

// Class weights that are not finite and positive count as 1, as in the start score and the
// gradients; an infinite one would otherwise make every sum NaN.
TEST(VerticalPrior, ClassWeightsThatAreNotFiniteCountAsOne) {
  const PriorData d = prior_data(600, "binary");
  QuorvelModel plain = prior_model("binary");
  plain.class_weights = {1.0, 1.0};
  const VerticalPrior want = fit_prior(plain, d).model.vertical_prior;
  ASSERT_TRUE(has_effect(want));
  for (const std::vector<double>& cw :
       {std::vector<double>{kInf, 1.0}, {1.0, kNan}, {-kInf, kInf}, {1.0}, {}}) {
    QuorvelModel m = prior_model("binary");
    m.class_weights = cw;
    EXPECT_EQ(fit_prior(m, d).model.vertical_prior, want);
  }
  QuorvelModel heavy = prior_model("binary");
  heavy.class_weights = {1.0, 4.0};
  EXPECT_NE(fit_prior(heavy, d).model.vertical_prior, want);
}

}  // namespace quorvel
