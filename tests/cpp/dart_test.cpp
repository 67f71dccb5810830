#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "model/loop/dart.h"
#include "model/loop/fit_context.h"
#include "model/loop/stages.h"
#include "model/run/eval_set.h"
#include "platform/random.h"
#include "tree/binning/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/walks/traversal.h"

namespace quorvel {
namespace {

constexpr std::size_t kFeatures = 3;
constexpr std::uint16_t kBins = 8;
constexpr double kRate = 0.4;
constexpr double kLr = 0.3;

// Column-major random codes of n rows, 5% missing.
std::vector<std::uint16_t> random_codes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint16_t> c(n * kFeatures);
  for (auto& v : c) v = rng() % 20 == 0 ? std::uint16_t{0xFFFF} : static_cast<std::uint16_t>(rng() % kBins);
  return c;
}

BinnedData binned(std::size_t n, std::uint64_t seed) {
  BinnedData d;
  d.n_rows = n;
  d.n_features = kFeatures;
  d.bin_indices = random_codes(n, seed);
  d.bin_edges.assign(kFeatures, std::vector<double>{0, 1, 2, 3, 4, 5, 6});
  d.is_categorical.assign(kFeatures, false);
  d.feature_has_missing.assign(kFeatures, true);
  return d;
}

// A depth-2 tree on two features with leaf values drawn from `rng`; with `ramp`, every leaf adds
// a slope times feature 0's code, so the outputs are not the leaf values alone.
DecisionTree random_tree(std::mt19937_64& rng, bool ramp = false) {
  std::uniform_real_distribution<double> value(-2.0, 2.0);
  TreeNodes nodes = tree_nodes_with_capacity(7);
  (void)push_leaf_node(nodes);
  const auto f = [&] { return static_cast<std::uint32_t>(rng() % kFeatures); };
  const auto b = [&] { return static_cast<std::uint16_t>(rng() % (kBins - 1)); };
  const auto [l, r] = set_node_split(nodes, 0, f(), b(), 0.0, rng() % 2 == 0, false, {kNoFeature, kNoFeature},
                                     {0.0f, 0.0f}, 0.0f, false, {});
  (void)set_node_split(nodes, l, f(), b(), 0.0, true, false, {kNoFeature, kNoFeature}, {0.0f, 0.0f}, 0.0f, false, {});
  (void)set_node_split(nodes, r, f(), b(), 0.0, false, false, {kNoFeature, kNoFeature}, {0.0f, 0.0f}, 0.0f, false, {});
  DecisionTree tree = into_decision_tree(std::move(nodes));
  for (auto& v : tree.values) v = value(rng);
  if (ramp) {
    tree.ramp_slopes.assign(tree.values.size(), 0.125);
    tree.ramp_features.assign(tree.values.size(), 0);
  }
  return tree;
}

struct DartRun {
  std::vector<double> pred, eval_pred, weights;
  std::vector<std::size_t> dropped_counts;
  std::vector<double> best_weights;  // the weights when round 5 was marked best
  std::size_t cached = 0, cached_bytes = 0;
};

// The tree count of round r in a fit of rounds of up to `max_members` trees: 1, 2, 3, 1, ...
std::size_t members_of(std::size_t r, std::size_t max_members) { return 1 + r % max_members; }

// Rounds of drop, the round's new trees at its weight, restore; round 5 is marked as the best.
DartRun run_rounds(const BinnedData& data, const EvalSet& eval, std::size_t cache_bytes, std::size_t rounds,
                   std::size_t max_members) {
  std::mt19937_64 tree_rng(3);
  ChaChaRng rng(17);
  DartRounds dart(kRate, kLr, data, data.n_rows, &eval, true, cache_bytes);
  std::vector<DecisionTree> trees;
  DartRun run;
  run.pred.assign(data.n_rows, 0.5);
  run.eval_pred.assign(eval.n_rows, 0.5);
  const CodeMatrix codes{eval.codes.data(), eval.codes.size()};
  for (std::size_t r = 0; r < rounds; ++r) {
    run.dropped_counts.push_back(dart.drop(rng, trees, run.weights, run.pred));
    const double w = dart.new_tree_weight();
    for (std::size_t m = 0; m < members_of(r, max_members); ++m) {
      trees.push_back(random_tree(tree_rng, r % 4 == 3));
      for (std::size_t i = 0; i < data.n_rows; ++i) run.pred[i] += kLr * w * tree_output_binned(trees.back(), data, i);
      for (std::size_t i = 0; i < eval.n_rows; ++i)
        run.eval_pred[i] += kLr * w * tree_output_bin_matrix(trees.back(), codes, eval.n_rows, i, {});
      run.weights.push_back(w);
      // The grower's leaf of most rows; the others are walked.
      std::vector<std::uint32_t> ids(data.n_rows);
      for (std::size_t i = 0; i < data.n_rows; ++i)
        ids[i] = i % 3 == 0 ? 0xFFFFFFFFu : leaf_index_binned(trees.back(), data, i);
      dart.tree_added(trees.back(), r,
                      r % 2 == 0 ? std::span<const std::uint32_t>(ids) : std::span<const std::uint32_t>{});
    }
    dart.restore(trees, run.weights, run.pred, run.eval_pred);
    if (r == 5) {
      dart.best_round_reached(trees.size());
      run.best_weights = run.weights;
    }
  }
  std::vector<double> truncated = run.weights;
  dart.restore_best_weights(truncated);
  const auto best = static_cast<std::ptrdiff_t>(run.best_weights.size());
  EXPECT_EQ(std::vector<double>(truncated.begin(), truncated.begin() + best), run.best_weights);
  EXPECT_EQ(std::vector<double>(truncated.begin() + best, truncated.end()),
            std::vector<double>(run.weights.begin() + best, run.weights.end()));
  run.cached = dart.cached_trees();
  run.cached_bytes = dart.cached_bytes();
  return run;
}

}  // namespace

// The drops, weights and predictions follow the rule step by step, whether the outputs of the
// dropped trees come from the cache or from walking the trees again, in rounds of one tree and
// in rounds of several: a round is drawn once, and its trees are dropped and shrunk together.
TEST(Dart, DropAndRestoreEqualTheRuleWithAnyCacheBudget) {
  const std::size_t n = 5000, n_eval = 4500, rounds = 14;
  const BinnedData data = binned(n, 1);
  EvalSet eval;
  eval.n_rows = n_eval;
  eval.codes = random_codes(n_eval, 2);

  // Trees of plain leaves keep a byte a training row, the others their outputs; every tree keeps
  // its outputs on the evaluation rows.
  const std::size_t leaves = n + n_eval * sizeof(double), outputs = (n + n_eval) * sizeof(double);
  constexpr std::size_t kAny = ~std::size_t{0};
  struct Case {
    std::size_t max_members, bytes, cached;  // kAny: every tree is cached
  };
  for (const Case& c : {Case{1, 0, 0}, Case{1, 3 * leaves + outputs + 7, 4}, Case{1, DartRounds::kDefaultCacheBytes, kAny},
                        Case{3, 0, 0}, Case{3, DartRounds::kDefaultCacheBytes, kAny}}) {
    SCOPED_TRACE(testing::Message() << c.max_members << " members, " << c.bytes << " bytes");
    // The rule itself, round by round over every row, with its own copy of the generator.
    std::mt19937_64 tree_rng(3);
    ChaChaRng rng(17);
    std::vector<DecisionTree> trees;
    std::vector<std::size_t> round_of;  // each tree's round
    std::vector<double> pred(n, 0.5), weights;
    std::vector<std::size_t> counts;
    for (std::size_t r = 0; r < rounds; ++r) {
      std::vector<std::size_t> dropped;  // rounds
      for (std::size_t u = 0; u < r; ++u)
        if (rng.next_double() < kRate) dropped.push_back(u);
      const auto in_dropped = [&](std::size_t t) {
        return std::find(dropped.begin(), dropped.end(), round_of[t]) != dropped.end();
      };
      for (std::size_t t = 0; t < trees.size(); ++t)
        if (in_dropped(t))
          for (std::size_t i = 0; i < n; ++i) pred[i] -= kLr * weights[t] * tree_output_binned(trees[t], data, i);
      counts.push_back(dropped.size());
      const double k = static_cast<double>(dropped.size());
      const double w = dropped.empty() ? 1.0 : 1.0 / (k + kLr);
      const std::size_t before = trees.size();
      for (std::size_t m = 0; m < members_of(r, c.max_members); ++m) {
        trees.push_back(random_tree(tree_rng, r % 4 == 3));
        round_of.push_back(r);
        for (std::size_t i = 0; i < n; ++i) pred[i] += kLr * w * tree_output_binned(trees.back(), data, i);
        weights.push_back(w);
      }
      for (std::size_t t = 0; t < before; ++t) {
        if (!in_dropped(t)) continue;
        weights[t] *= k / (k + kLr);
        for (std::size_t i = 0; i < n; ++i) pred[i] += kLr * weights[t] * tree_output_binned(trees[t], data, i);
      }
    }
    ASSERT_GT(*std::max_element(counts.begin(), counts.end()), 2u);

    const DartRun run = run_rounds(data, eval, c.bytes, rounds, c.max_members);
    EXPECT_EQ(run.cached, c.cached == kAny ? trees.size() : c.cached);
    EXPECT_LE(run.cached_bytes, c.bytes);
    EXPECT_EQ(run.dropped_counts, counts);
    EXPECT_EQ(run.weights, weights);
    EXPECT_EQ(run.pred, pred);
    // The evaluation rows carry every tree at its current weight, as prediction weighs them.
    const CodeMatrix codes{eval.codes.data(), eval.codes.size()};
    for (std::size_t i = 0; i < n_eval; ++i) {
      double want = 0.5;
      for (std::size_t t = 0; t < trees.size(); ++t)
        want += kLr * weights[t] * tree_output_bin_matrix(trees[t], codes, n_eval, i, {});
      ASSERT_NEAR(run.eval_pred[i], want, 1e-12) << "row " << i;
    }
  }
}

TEST(Dart, NoDrawsWithoutTreesAndNothingDroppedAtRateZero) {
  const BinnedData data = binned(10, 4);
  ChaChaRng rng(5), twin(5);
  std::vector<double> pred(10, 1.0);
  DartRounds dart(kRate, kLr, data, 10, nullptr, false);
  EXPECT_EQ(dart.drop(rng, {}, {}, pred), 0u);
  EXPECT_EQ(rng.next_u64(), twin.next_u64());  // round 0 takes no draw
  std::mt19937_64 tree_rng(1);
  std::vector<DecisionTree> trees{random_tree(tree_rng)};
  dart.tree_added(trees[0], 0);
  DartRounds off(0.0, kLr, data, 10, nullptr, false);
  EXPECT_EQ(off.drop(rng, trees, {}, pred), 0u);
  EXPECT_EQ(off.new_tree_weight(), 1.0);
}

// The weights after a round that drops k trees: each new tree 1 / (k + lr) whatever the dropped
// trees weighed, each dropped tree k / (k + lr) of its weight, the others untouched; and the
// predictions move with them.
TEST(Dart, RoundWeighsNewTreesOneOverKPlusOneAndShrinksTheDropped) {
  const std::size_t n = 40;
  const BinnedData data = binned(n, 12);
  std::mt19937_64 tree_rng(4);
  struct Case {
    std::vector<double> before;  // the earlier trees' weights
    double rate;                 // 1 drops every tree, 0.5 about half of them
    std::uint64_t seed;
  };
  // First: three dropped trees of weight 1 give the new tree 1 / 3.3 and keep 3 / 3.3 each.
  for (const Case& c : {Case{{1.0, 1.0, 1.0}, 1.0, 1}, Case{{1.0, 0.5}, 1.0, 2}, Case{{0.2, 0.05, 0.4, 0.1}, 1.0, 3},
                       Case{{1.0, 0.3, 0.7, 0.6, 0.9, 0.25}, 0.5, 7}}) {
    SCOPED_TRACE(c.before.size());
    std::vector<DecisionTree> trees;
    for (std::size_t t = 0; t < c.before.size(); ++t) trees.push_back(random_tree(tree_rng));
    DartRounds dart(c.rate, kLr, data, n, nullptr, false);
    for (std::size_t t = 0; t < trees.size(); ++t) dart.tree_added(trees[t], t);
    const auto sum_of = [&](const std::vector<double>& w) {
      std::vector<double> p(n, 0.0);
      for (std::size_t t = 0; t < w.size(); ++t)
        for (std::size_t i = 0; i < n; ++i) p[i] += kLr * w[t] * tree_output_binned(trees[t], data, i);
      return p;
    };
    std::vector<double> weights = c.before, pred = sum_of(weights);
    ChaChaRng rng(c.seed), twin(c.seed);
    std::vector<bool> dropped;
    for (std::size_t t = 0; t < trees.size(); ++t) dropped.push_back(twin.next_double() < c.rate);
    const std::size_t k = dart.drop(rng, trees, weights, pred);
    ASSERT_EQ(k, static_cast<std::size_t>(std::count(dropped.begin(), dropped.end(), true)));
    ASSERT_GE(k, 2u);
    const double kd = static_cast<double>(k);
    EXPECT_EQ(dart.new_tree_weight(), 1.0 / (kd + kLr));
    trees.push_back(random_tree(tree_rng));
    weights.push_back(dart.new_tree_weight());
    for (std::size_t i = 0; i < n; ++i) pred[i] += kLr * weights.back() * tree_output_binned(trees.back(), data, i);
    dart.tree_added(trees.back(), trees.size());
    dart.restore(trees, weights, pred, {});
    for (std::size_t t = 0; t < c.before.size(); ++t)
      EXPECT_EQ(weights[t], dropped[t] ? c.before[t] * (kd / (kd + kLr)) : c.before[t]) << "tree " << t;
    EXPECT_EQ(dart.dropped_count(), 0u);
    EXPECT_EQ(dart.new_tree_weight(), 1.0);  // the round is over
    const std::vector<double> want = sum_of(weights);
    for (std::size_t i = 0; i < n; ++i) ASSERT_NEAR(pred[i], want[i], 1e-12) << "row " << i;
  }
}

// A refinement takes each tree out of the training predictions and puts it back at the step it
// has in them, learning_rate x its weight: afterwards they are still the weighted sum of the trees.
TEST(Dart, RefinementMovesTrainingPredictionsWithEachTreesWeight) {
  const std::size_t n = 300;
  const BinnedData data = binned(n, 6);
  std::mt19937_64 tree_rng(8);
  std::vector<DecisionTree> trees{random_tree(tree_rng), random_tree(tree_rng), random_tree(tree_rng)};
  const std::vector<double> weights{0.5, 0.25, 1.0};
  FitContext ctx;
  ctx.n_rows = n;
  ctx.learning_rate = kLr;
  RoundSettings round;
  OutputState out;
  out.pred.assign(n, 0.5);
  out.grad.assign(n, 0.0);
  out.hess.assign(n, 0.0);
  for (std::size_t t = 0; t < trees.size(); ++t)
    for (std::size_t i = 0; i < n; ++i) out.pred[i] += kLr * weights[t] * tree_output_binned(trees[t], data, i);
  std::mt19937_64 label_rng(9);
  std::vector<double> labels(n);
  for (auto& y : labels) y = static_cast<double>(label_rng() % 1000) / 100.0;
  const std::vector<double> before = trees[0].values;
  periodic_refinement(ctx, round, data, labels, nullptr, trees, weights, out);
  ASSERT_NE(trees[0].values, before);
  for (std::size_t i = 0; i < n; ++i) {
    double want = 0.5;
    for (std::size_t t = 0; t < trees.size(); ++t) want += kLr * weights[t] * tree_output_binned(trees[t], data, i);
    ASSERT_NEAR(out.pred[i], want, 1e-12) << "row " << i;
  }
}

}  // namespace quorvel
