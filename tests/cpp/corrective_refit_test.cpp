#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "model/fit/fit_driver.h"
#include "model/model_record.h"
#include "model/passes/corrective_refit.h"
#include "model/predict/row_predict.h"
#include "test_data.h"

namespace quorvel {
namespace {

FitInputs signal_inputs(std::size_t rows, std::uint64_t seed, const std::string& task) {
  return testing::two_signal_inputs(rows, seed, [&](double a, double b, std::size_t r) {
    const double s = std::sin(2.0 * a) + (b > 0.5 ? 1.0 : -0.5) + 0.3 * std::cos(7.0 * static_cast<double>(r));
    return task == "binary" ? (s > 0.2 ? 1.0 : 0.0) : s;
  });
}

// A trained model whose trees fall short of the labels (small steps, few rounds), so that scaling
// blocks of trees up helps.
struct Trained {
  QuorvelModel model;
  FitInputs in;
};

Trained trained(const std::string& task, std::size_t rows = 400, std::uint64_t rounds = 20) {
  Trained t;
  t.model.task = task;
  t.model.learning_rate = 0.05;
  t.model.max_depth = 3;
  t.in = signal_inputs(rows, 5, task);
  t.in.n_rounds = rounds;
  FitInputs copy = t.in;
  run_fit_driver(t.model, copy);
  return t;
}

void refit(QuorvelModel& m, const FitInputs& in) {
  run_corrective_block_refit(m, *m.binned, in.x, in.n_rows, in.n_features, in.y, nullptr, nullptr, nullptr);
}

}  // namespace

TEST(CorrectiveRefit, BlocksCoverTheTreesInOrder) {
  struct Case { std::size_t trees, blocks; std::vector<std::uint32_t> first_of_block; };
  const Case cases[] = {
      {20, 16, {0, 1, 2, 3, 5, 6, 7, 8, 10, 11, 12, 13, 15, 16, 17, 18}},
      {16, 16, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      {17, 1, {0}},
      {100, 3, {0, 33, 66}},
  };
  for (const auto& c : cases) {
    const auto block = corrective_block_of_tree(c.trees, c.blocks);
    ASSERT_EQ(block.size(), c.trees);
    std::vector<std::uint32_t> first;
    for (std::size_t t = 0; t < c.trees; ++t) {
      if (t > 0) {
        ASSERT_TRUE(block[t] == block[t - 1] || block[t] == block[t - 1] + 1) << t;
      }
      if (t == 0 || block[t] != block[t - 1]) first.push_back(static_cast<std::uint32_t>(t));
    }
    EXPECT_EQ(first, c.first_of_block) << c.trees << " trees, " << c.blocks << " blocks";
  }
}

TEST(CorrectiveRefit, AuditFolds) {
  struct Case { double fraction; std::size_t rows; std::uint32_t k; };
  const Case cases[] = {{0.2, 1000, 5}, {0.3, 1000, 3}, {0.05, 1000, 10}, {0.7, 1000, 2}, {0.5, 200, 2},
                        {0.0, 1000, 0}, {std::numeric_limits<double>::quiet_NaN(), 1000, 0},
                        {0.5, 79, 0},   {0.1, 100, 0}};  // 79 rows; folds of 10 rows are too small
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.fraction) + " of " + std::to_string(c.rows));
    for (bool binary : {false, true}) {
      const auto folds = corrective_audit_folds(c.fraction, c.rows, 16, 7, binary);
      ASSERT_EQ(folds.has_value(), c.k > 0);
      if (!folds) continue;
      EXPECT_EQ(folds->k, c.k);
      std::vector<std::size_t> sizes(c.k, 0);
      for (auto f : folds->fold) ++sizes.at(f);
      for (auto s : sizes) EXPECT_GE(s, 24u);
    }
  }
  // The two tasks and two seeds draw different folds.
  const auto a = corrective_audit_folds(0.2, 500, 16, 7, false), b = corrective_audit_folds(0.2, 500, 16, 7, true),
             c = corrective_audit_folds(0.2, 500, 16, 8, false);
  EXPECT_NE(a->fold, b->fold);
  EXPECT_NE(a->fold, c->fold);
}

TEST(CorrectiveRefit, GatesLeaveTheWeightsAlone) {
  struct Case { const char* name; const char* task; std::uint64_t rounds; void (*set)(QuorvelModel&); };
  const Case cases[] = {
      {"switched off", "regression", 20, [](QuorvelModel& m) { m.corrective_block_refit = false; }},
      {"poisson", "poisson", 20, [](QuorvelModel&) {}},
      {"rank", "rank", 20, [](QuorvelModel&) {}},
      {"fewer trees than the minimum", "regression", 15, [](QuorvelModel&) {}},
      {"DART", "regression", 20, [](QuorvelModel& m) { m.dart_rate = 0.1; }},
      {"no learning rate", "binary", 20, [](QuorvelModel& m) { m.learning_rate = 0.0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Trained t = trained(c.task, 400, c.rounds);
    t.model.corrective_block_refit = true;
    c.set(t.model);
    const std::vector<double> before = t.model.dart_tree_weights;
    refit(t.model, t.in);
    EXPECT_EQ(t.model.dart_tree_weights, before);
  }
  // The control: the same refit with the gates open changes them.
  Trained t = trained("regression");
  t.model.corrective_block_refit = true;
  const std::vector<double> before = t.model.dart_tree_weights;
  refit(t.model, t.in);
  EXPECT_NE(t.model.dart_tree_weights, before);
}

// The contributions carry the weights the trees already have, and an accepted multiplier
// multiplies them: a model whose trees are weighted 0.5 is corrected as the same model with
// halved leaves.
TEST(CorrectiveRefit, StartsFromTheTreeWeightsPredictionUses) {
  for (const char* task : {"regression", "binary"}) {
    SCOPED_TRACE(task);
    Trained t = trained(task);
    t.model.corrective_block_refit = true;
    QuorvelModel weighted = t.model, halved = t.model;
    weighted.dart_tree_weights.assign(weighted.trees.size(), 0.5);
    halved.dart_tree_weights.assign(halved.trees.size(), 1.0);
    for (auto& tree : halved.trees)
      for (auto& v : tree.values) v *= 0.5;
    for (double blend : {0.0, 0.5, 1.0}) {
      SCOPED_TRACE(blend);
      QuorvelModel a = weighted, b = halved;
      a.corrective_blend = b.corrective_blend = blend;
      refit(a, t.in);
      refit(b, t.in);
      ASSERT_EQ(a.dart_tree_weights.size(), a.trees.size());
      for (std::size_t i = 0; i < a.trees.size(); ++i)
        EXPECT_NEAR(a.dart_tree_weights[i], 0.5 * b.dart_tree_weights[i], 1e-9) << i;
      if (blend == 0.0) EXPECT_EQ(a.dart_tree_weights, weighted.dart_tree_weights);
      else EXPECT_NE(b.dart_tree_weights, halved.dart_tree_weights);
    }
  }
}

// Evaluation rows given without initial scores start from the vertical prior, as prediction does:
// the training rows, each shifted by a large prior step the trees know nothing of, checked against
// themselves, accept the correction they chose. A check that left the prior out would see errors
// dominated by the missing step and reject it.
TEST(CorrectiveRefit, EvaluationRowsStartFromTheVerticalPrior) {
  Trained t = trained("regression");
  QuorvelModel& m = t.model;
  m.corrective_block_refit = true;
  m.corrective_blocks = 4;
  m.vertical_prior = {0.0, {{}, {}, {}, {0.0}}, {{0.0}, {0.0}, {0.0}, {-8.0, 8.0, 0.0}}};
  const std::size_t n = t.in.n_rows, c = t.in.n_features;
  std::vector<double> start(n), y(n);
  for (std::size_t r = 0; r < n; ++r) {
    start[r] = vertical_prior_sum(m.vertical_prior, t.in.x.data() + r * c, c);
    y[r] = t.in.y[r] + start[r];
  }
  QuorvelModel alone = m, checked = m;
  run_corrective_block_refit(alone, *m.binned, t.in.x, n, c, y, &start, nullptr, nullptr);
  ASSERT_NE(alone.dart_tree_weights, m.dart_tree_weights);
  const CorrectiveEvalRows eval{t.in.x, y, n, nullptr};
  run_corrective_block_refit(checked, *m.binned, t.in.x, n, c, y, &start, nullptr, &eval);
  EXPECT_EQ(checked.dart_tree_weights, alone.dart_tree_weights);
}

TEST(CorrectiveRefit, SameModelOnOneOrEightThreads) {
  for (const char* task : {"regression", "binary"}) {
    auto run = [&](int threads) {
      QuorvelModel m;
      m.task = task;
      m.learning_rate = 0.05;
      m.vertical_init = true;
      m.corrective_block_refit = true;
      m.corrective_audit_fraction = 0.2;
      FitInputs in = signal_inputs(20000, 9, task);
      FitInputs eval = signal_inputs(3000, 10, task);
      in.eval = RawEvalInput{std::move(eval.x), 3000, 4, std::move(eval.y)};
      in.n_rounds = 20;
      tbb::task_arena(threads).execute([&] { run_fit_driver(m, in); });
      return m;
    };
    const QuorvelModel one = run(1), eight = run(8);
    SCOPED_TRACE(task);
    EXPECT_FALSE(one.vertical_prior.effects.empty());
    EXPECT_EQ(one.vertical_prior, eight.vertical_prior);
    EXPECT_EQ(one.trees, eight.trees);
    EXPECT_EQ(one.val_losses, eight.val_losses);
    EXPECT_EQ(one.dart_tree_weights, eight.dart_tree_weights);
  }
}

}  // namespace quorvel

namespace quorvel {

// corrective_lambda means the same for both tasks: the ridge is scaled by the blocks' summed
// curvature over the rows, as the least-squares fit's loss is summed over them. Every row given
// twice doubles the loss and the ridge alike, so the multipliers stay; a ridge scaled per row (a
// mean) would stay while the loss doubles, and the multipliers would move away from 1.
TEST(CorrectiveRefit, RowsGivenTwiceKeepTheMultipliers) {
  for (const char* task : {"regression", "binary"}) {
    SCOPED_TRACE(task);
    Trained t = trained(task);
    t.model.corrective_block_refit = true;
    t.model.corrective_blocks = 4;
    QuorvelModel once = t.model, twice = t.model;
    refit(once, t.in);
    FitInputs doubled = t.in;
    doubled.x.insert(doubled.x.end(), t.in.x.begin(), t.in.x.end());
    doubled.y.insert(doubled.y.end(), t.in.y.begin(), t.in.y.end());
    doubled.n_rows = 2 * t.in.n_rows;
    refit(twice, doubled);
    ASSERT_EQ(once.dart_tree_weights.size(), once.trees.size());
    ASSERT_EQ(twice.dart_tree_weights.size(), twice.trees.size());
    for (std::size_t i = 0; i < once.trees.size(); ++i)
      EXPECT_NEAR(twice.dart_tree_weights[i], once.dart_tree_weights[i], 1e-9) << i;
    EXPECT_NE(once.dart_tree_weights, std::vector<double>(once.trees.size(), 1.0));
  }
}

// A stop asked for while the refit runs (at its first poll, or at a later one: during the
// contributions, the audit's folds or the fits' iterations) ends it with FitInterrupted and
// leaves the model unchanged; a poll that never asks changes nothing in the result.
TEST(CorrectiveRefit, InterruptStopsTheRefitAndLeavesTheModel) {
  for (const char* task : {"regression", "binary"}) {
    SCOPED_TRACE(task);
    Trained t = trained(task);
    t.model.corrective_block_refit = true;
    t.model.corrective_audit_fraction = 0.2;
    QuorvelModel plain = t.model;
    refit(plain, t.in);
    ASSERT_NE(plain.dart_tree_weights, t.model.dart_tree_weights);
    std::size_t polls = 0;
    const InterruptPoll count = [&] { ++polls; return false; };
    QuorvelModel counted = t.model;
    run_corrective_block_refit(counted, *counted.binned, t.in.x, t.in.n_rows, t.in.n_features, t.in.y, nullptr,
                               nullptr, nullptr, &count);
    EXPECT_EQ(counted.dart_tree_weights, plain.dart_tree_weights);
    ASSERT_GE(polls, 7u);  // at least the contributions, the five folds and the final fit
    for (std::size_t stop_at : {std::size_t{1}, polls / 2, polls}) {
      SCOPED_TRACE(stop_at);
      std::size_t asked = 0;
      const InterruptPoll stop = [&] { return ++asked == stop_at; };
      QuorvelModel m = t.model;
      EXPECT_THROW(run_corrective_block_refit(m, *m.binned, t.in.x, t.in.n_rows, t.in.n_features, t.in.y, nullptr,
                                              nullptr, nullptr, &stop),
                   FitInterrupted);
      EXPECT_EQ(asked, stop_at);
      EXPECT_EQ(m.dart_tree_weights, t.model.dart_tree_weights);
    }
  }
}

}  // namespace quorvel
