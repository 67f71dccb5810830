#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tbb/task_arena.h>

#include "model/fit/fit_driver.h"
#include "model/leaf_chain/leaf_chain.h"
#include "model/loop/fit_context.h"
#include "model/loop/fold_tracks.h"
#include "model/loop/stages.h"
#include "model/model_record.h"
#include "model/run/fit_inputs.h"
#include "model/run/objectives.h"
#include "predict_fixtures.h"
#include "test_data.h"
#include "tree/binning/binned_data.h"
#include "tree/walks/batch_update.h"
#include "tree/walks/traversal_raw.h"

namespace quorvel {
namespace {

constexpr std::size_t kRows = 24;

// One feature whose rows alternate between codes 0 and 1 in runs of three.
BinnedData alternating_column() {
  BinnedData d;
  d.n_rows = kRows;
  d.n_features = 1;
  for (std::size_t r = 0; r < kRows; ++r) d.bin_indices.push_back(static_cast<std::uint16_t>((r / 3) % 2));
  d.bin_edges.assign(1, {0.0, 1.0});
  d.is_categorical.assign(1, false);
  return d;
}

// Each row's own-fold prediction after one tree, from the leaves given: start minus step x the
// Newton value of the row's leaf over the rows of the other folds (rows skipped where that
// hessian mass is not above 1e-10).
std::vector<double> out_of_fold_moved(const std::vector<double>& start, const std::vector<std::uint8_t>& fold,
                                      const std::vector<std::uint32_t>& leaf, const std::vector<double>& g,
                                      const std::vector<double>& h, double lambda, double step) {
  std::vector<double> want = start;
  for (std::size_t r = 0; r < start.size(); ++r) {
    double go = 0.0, ho = 0.0;
    for (std::size_t q = 0; q < start.size(); ++q)
      if (leaf[q] == leaf[r] && fold[q] != fold[r]) {
        go += g[q];
        ho += h[q];
      }
    if (ho > 1e-10 && ho + lambda > 1e-10) want[r] -= step * go / (ho + lambda);
  }
  return want;
}

}  // namespace

// The grower's leaf ids serve where they are given for every row; 0xFFFFFFFF and a list of
// another length mean the rows are walked through the tree.
TEST(FoldOrdered, RecordedLeavesServeAndOtherRowsAreWalked) {
  const BinnedData d = alternating_column();
  const DecisionTree tree = testing::stump(0, 0, -1.0, 1.0);
  const std::vector<double> start(kRows, 0.25), g = testing::random_vector(kRows, 5), h(kRows, 0.5);
  std::vector<std::uint32_t> walked(kRows);
  for (std::size_t r = 0; r < kRows; ++r) walked[r] = d.bin_indices[r] == 0 ? 1u : 2u;
  // Recorded ids that put the first half of the rows in the left leaf whatever their code, and
  // leave one row to the walk.
  std::vector<std::uint32_t> recorded(kRows);
  for (std::size_t r = 0; r < kRows; ++r) recorded[r] = r < kRows / 2 ? 1u : 2u;
  recorded[20] = 0xFFFFFFFFu;
  std::vector<std::uint32_t> used = recorded;
  used[20] = walked[20];
  struct Case { const char* name; std::vector<std::uint32_t> given, want; };
  const Case cases[] = {
      {"none recorded", {}, walked},
      {"one short", std::vector<std::uint32_t>(kRows - 1, 7u), walked},
      {"recorded", recorded, used},
  };
  for (const Case& c : cases) {
    FoldTracks tracks(3, 9, {start});
    tracks.advance(tree, d, c.given, g, h, 0, 0.5, 0.3);
    const std::vector<double> want = out_of_fold_moved(start, tracks.folds(), c.want, g, h, 0.5, 0.3);
    ASSERT_EQ(tracks.tracks().size(), 1u) << c.name;
    for (std::size_t r = 0; r < kRows; ++r) EXPECT_DOUBLE_EQ(tracks.tracks()[0][r], want[r]) << c.name << " " << r;
  }
}

// Set-up: one track of n_rows (a row only ever reads its own fold's prediction), and fold
// ordering off under ordered boosting, negative correlation, DART and below 4 rows per fold.
TEST(FoldOrdered, SetUpHoldsOneTrackWhereFoldOrderingApplies) {
  struct Case { const char* name; std::size_t rows; std::function<void(QuorvelModel&)> set; bool ordered; std::size_t k; };
  const Case cases[] = {
      {"on", 40, [](QuorvelModel&) {}, false, 3},
      {"12 rows", 12, [](QuorvelModel&) {}, false, 3},
      {"11 rows", 11, [](QuorvelModel&) {}, false, 0},
      {"ordered boosting", 40, [](QuorvelModel&) {}, true, 0},
      {"ncl_lambda", 40, [](QuorvelModel& m) { m.ncl_lambda = 0.5; }, false, 0},
      {"dart_rate", 40, [](QuorvelModel& m) { m.dart_rate = 0.2; }, false, 0},
      {"off by default", 40, [](QuorvelModel& m) { m.fold_ordered = 0; }, false, 0},
  };
  for (const Case& c : cases) {
    QuorvelModel m;
    m.fold_ordered = 3;
    m.seed = 4;
    c.set(m);
    const std::vector<double> start = testing::random_vector(c.rows, 2);
    const std::optional<FoldTracks> t = single_output_fold_tracks(m, c.ordered, start);
    ASSERT_EQ(t.has_value(), c.k > 0) << c.name;
    if (!t) continue;
    EXPECT_EQ(t->n_folds(), c.k) << c.name;
    ASSERT_EQ(t->tracks().size(), 1u) << c.name;
    EXPECT_EQ(t->tracks()[0], start) << c.name;
    EXPECT_EQ(t->folds(), FoldTracks(c.k, 4 + 77178, {start}).folds()) << c.name;
  }
}

// Whichever rule adds the tree to the training predictions, the own-fold predictions move by
// the tree's out-of-fold leaf values, taken with the round's gradients, at the tree's step and
// its share of the round (a member of a round of several trees carries 1 / members).
TEST(FoldOrdered, EveryTrainingUpdateMovesTheFoldTrack) {
  enum class Sums { none, sample, next_round };
  struct Case { const char* name; const char* task; bool honest; Sums sums; bool plain; double share; };
  const Case cases[] = {
      {"regression: plain", "regression", false, Sums::none, true, 1.0},
      {"regression: one of three trees", "regression", false, Sums::none, true, 1.0 / 3.0},
      {"binary honest: plain", "binary", true, Sums::none, true, 1.0},
      {"binary: leave-one-out", "binary", false, Sums::none, false, 1.0},
      {"binary: leave-one-out, one of two trees", "binary", false, Sums::none, false, 0.5},
      {"binary: leave-one-out on the sample's sums", "binary", false, Sums::sample, false, 1.0},
      {"binary: leave-one-out asked for the next round's gradients", "binary", false, Sums::next_round, false, 1.0},
  };
  BinnedData d = alternating_column();
  const DecisionTree grown = testing::stump(0, 0, -0.4, 0.6);
  std::vector<std::uint32_t> leaf(kRows);
  for (std::size_t r = 0; r < kRows; ++r) leaf[r] = d.bin_indices[r] == 0 ? 1u : 2u;
  const std::vector<double> start = testing::random_vector(kRows, 3), g = testing::random_vector(kRows, 4);
  const std::vector<double> h = testing::random_vector(kRows, 6, 0.1, 0.3);
  std::vector<double> labels(kRows);
  for (std::size_t r = 0; r < kRows; ++r) labels[r] = static_cast<double>(r % 2);
  for (const Case& c : cases) {
    QuorvelModel m;
    m.task = c.task;
    m.honest = c.honest;
    m.fold_ordered = 3;
    const FitContext ctx = make_fit_context(m, d, kRows, 4, 1, std::nullopt);
    ASSERT_EQ(ctx.plain_update || ctx.honest, c.plain) << c.name;
    const RoundSettings round = round_settings(ctx, 0, {});
    OutputState out;
    init_output_state(ctx, start, {}, out);
    out.grad = g;
    out.hess = h;
    out.folds = single_output_fold_tracks(m, false, start);
    ASSERT_TRUE(out.folds.has_value()) << c.name;
    TreeSample sample;
    sample.rows = testing::all_rows(kRows);
    sample.roles.fit_is_sample = true;
    sample.member_scale = c.share;
    const TreeWorkspace ws;
    std::optional<TreeLeafSums> sums;
    if (c.sums != Sums::none) sums.emplace(grown, d, sample.rows, out.grad, out.hess, ws.leaf_ids, LeafRowGroups{});
    const std::optional<RowGradients> next = row_gradients(round_objective(ctx, 1));
    ASSERT_TRUE(next.has_value()) << c.name;
    DecisionTree tree = grown;
    const double step = 0.3;
    const bool next_taken = update_predictions_stage(ctx, round, d, tree, step, sample, ws, sums ? &*sums : nullptr,
                                                     labels, nullptr, nullptr, out,
                                                     c.sums == Sums::next_round ? &*next : nullptr);
    EXPECT_FALSE(next_taken) << c.name;
    EXPECT_NE(out.pred, start) << c.name;
    const std::vector<double> want =
        out_of_fold_moved(start, out.folds->folds(), leaf, g, h, round.lambda, step * c.share);
    for (std::size_t r = 0; r < kRows; ++r) EXPECT_NEAR(out.folds->tracks()[0][r], want[r], 1e-15) << c.name << " " << r;
  }
}

// A refit during training (refine_every) moves each tree's leaves by a Newton step on all rows;
// the fold tracks follow it on the other folds' rows: the tree's share of a row's own-fold score
// becomes step x (its leaf's value before the refit + alpha x the Newton step of the leaf's rows
// of the other folds), replacing what the tree added before, so that a second refit does not add
// the out-of-fold step again. Sample weights weigh both.
TEST(FoldOrdered, RefitsDuringTrainingMoveTheFoldTracks) {
  BinnedData d = alternating_column();
  std::vector<std::uint32_t> leaf(kRows);
  for (std::size_t r = 0; r < kRows; ++r) leaf[r] = d.bin_indices[r] == 0 ? 1u : 2u;
  const std::vector<double> start = testing::random_vector(kRows, 3), labels = testing::random_vector(kRows, 8);
  const std::vector<double> g0 = testing::random_vector(kRows, 4), h0 = testing::random_vector(kRows, 6, 0.1, 0.3);
  const std::vector<double> weights = testing::random_vector(kRows, 9, 0.2, 2.0);
  for (const double alpha : {1.0, 0.5}) {
    for (const bool weighted : {false, true}) {
      SCOPED_TRACE(std::to_string(alpha) + (weighted ? " weighted" : ""));
      QuorvelModel m;
      m.fold_ordered = 3;
      m.refine_every = 1;
      m.refine_alpha = alpha;
      const FitContext ctx = make_fit_context(m, d, kRows, 4, 1, std::nullopt);
      const RoundSettings round = round_settings(ctx, 0, {});
      OutputState out;
      init_output_state(ctx, start, {}, out);
      out.folds = single_output_fold_tracks(m, false, start);
      ASSERT_TRUE(out.folds.has_value());
      const std::vector<std::uint8_t> folds = out.folds->folds();
      std::vector<DecisionTree> trees{testing::stump(0, 0, -0.4, 0.6)};
      const double step = 0.3;
      out.folds->advance(trees[0], d, {}, g0, h0, 0, ctx.lambda_reg, step);
      add_tree_predictions_binned(trees[0], d, out.pred, step);
      const std::vector<double> zeros(kRows, 0.0), tree_weights{step / ctx.learning_rate};
      for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        const std::vector<double> old = trees[0].values;
        periodic_refinement(ctx, round, d, labels, weighted ? &weights : nullptr, trees, tree_weights, out);
        ASSERT_NE(trees[0].values, old);
        // out.grad and out.hess hold the (weighted) gradients the refit of the one tree took.
        const std::vector<double> oof = out_of_fold_moved(zeros, folds, leaf, out.grad, out.hess, ctx.lambda_reg, step);
        for (std::size_t r = 0; r < kRows; ++r)
          EXPECT_NEAR(out.folds->tracks()[0][r], start[r] + step * old[leaf[r]] + alpha * oof[r], 1e-12) << r;
      }
    }
  }
}

namespace {

QuorvelModel fit_folded(const std::function<void(QuorvelModel&)>& set, const char* task, std::uint64_t fold_ordered,
                        int threads, std::uint64_t n_rounds = 10, std::size_t n_rows = 3000) {
  QuorvelModel model;
  model.task = task;
  model.seed = 11;
  model.max_depth = 3;
  model.fold_ordered = fold_ordered;
  set(model);
  const bool binary = std::string(task) == "binary";
  FitInputs in = testing::two_signal_inputs(n_rows, 17, [&](double a, double b, std::size_t r) {
    const double s = 1.2 * a - 0.8 * b * b + 0.5 * std::sin(3.0 * static_cast<double>(r));
    return binary ? (s > 0.0 ? 1.0 : 0.0) : (std::string(task) == "poisson" ? std::exp(0.5 * s) : s);
  });
  in.n_rounds = n_rounds;
  tbb::task_arena arena(threads);
  arena.execute([&] { run_fit_driver(model, in); });
  return model;
}

}  // namespace

// Fold ordering changes the trees on every update route and grower, and they do not depend on
// the thread count.
TEST(FoldOrdered, FitsChangeAndAreThreadIndependent) {
  struct Case { const char* name; const char* task; std::function<void(QuorvelModel&)> set; };
  const Case cases[] = {
      {"regression", "regression", [](QuorvelModel&) {}},
      {"binary leave-one-out", "binary", [](QuorvelModel&) {}},
      {"binary honest", "binary", [](QuorvelModel& m) { m.honest = true; }},
      {"poisson", "poisson", [](QuorvelModel&) {}},
      {"leafwise (recorded leaves)", "regression",
       [](QuorvelModel& m) { m.grow_policy = "leafwise"; m.max_leaves = 10; }},
      {"two trees a round", "binary", [](QuorvelModel& m) { m.n_trees_per_round = 2; }},
      {"subsampled", "binary", [](QuorvelModel& m) { m.subsample_rate = 0.6; }},
  };
  for (const Case& c : cases) {
    const QuorvelModel plain = fit_folded(c.set, c.task, 0, 4);
    const QuorvelModel one = fit_folded(c.set, c.task, 5, 1), many = fit_folded(c.set, c.task, 5, 8);
    EXPECT_EQ(one.trees, many.trees) << c.name;
    EXPECT_NE(one.trees, plain.trees) << c.name;
    EXPECT_EQ(one.trees.size(), plain.trees.size()) << c.name;
  }
}

// The own-fold predictions steer the splits: after the first tree (grown where every track still
// equals the start score) each row's track has moved by the first tree's out-of-fold leaf value,
// and the second tree has the splits a plain fit grows from those scores. Its leaf values come
// from the training predictions and are not compared.
TEST(FoldOrdered, LaterTreesSplitOnTheOutOfFoldGradients) {
  const auto set = [](QuorvelModel& m) { m.max_depth = 4; };
  constexpr std::size_t kFitRows = 300;
  const QuorvelModel folded = fit_folded(set, "regression", 3, 2, 2, kFitRows);
  ASSERT_EQ(folded.trees.size(), 2u);
  ASSERT_TRUE(folded.binned.has_value());
  FitInputs in = testing::two_signal_inputs(kFitRows, 17, [](double a, double b, std::size_t r) {
    return 1.2 * a - 0.8 * b * b + 0.5 * std::sin(3.0 * static_cast<double>(r));
  });
  const std::size_t n = in.n_rows;
  const std::vector<double> start(n, folded.base_score);
  std::vector<std::uint32_t> leaf(n);
  std::vector<double> g(n), h(n, 1.0);
  for (std::size_t r = 0; r < n; ++r) {
    leaf[r] = leaf_index_raw(folded.trees[0], *folded.binned, RawRow{in.x.data() + r * in.n_features, in.n_features});
    g[r] = start[r] - in.y[r];
  }
  const std::vector<std::uint8_t> folds = FoldTracks(3, folded.seed + 77178, {start}).folds();
  const std::vector<double> track =
      out_of_fold_moved(start, folds, leaf, g, h, folded.lambda_reg, folded.learning_rate);
  ASSERT_NE(track, start);

  QuorvelModel plain;
  plain.seed = folded.seed;
  plain.max_depth = 4;
  in.n_rounds = 1;
  in.init_score = track;
  run_fit_driver(plain, in);
  ASSERT_EQ(plain.trees.size(), 1u);
  const DecisionTree& second = folded.trees[1];
  EXPECT_EQ(second.split_features, plain.trees[0].split_features);
  EXPECT_EQ(second.split_bins, plain.trees[0].split_bins);
  // Not the splits of the training predictions' gradients, or the test shows nothing.
  const QuorvelModel unfolded = fit_folded(set, "regression", 0, 2, 2, kFitRows);
  EXPECT_NE(std::make_pair(unfolded.trees[1].split_features, unfolded.trees[1].split_bins),
            std::make_pair(second.split_features, second.split_bins));
}

}  // namespace quorvel
