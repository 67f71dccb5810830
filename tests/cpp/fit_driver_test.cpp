/*
 * Checks model fitting from end to end: input validation, training with evaluation losses, early
 * stopping, interruption, and the passes that run before and after the boosting rounds. Most tests
 * build an empty model for a task, generate seeded rows whose labels follow those rows, fit, and
 * compare trees or losses with a second fit or a score worked out separately. Two entry points are
 * used. fit_from_raw returns a Result and leaves the rows in its inputs, so tests read them again
 * afterwards. run_fit_driver returns no Result, can throw FitInterrupted and may release the rows,
 * so tests hand it a copy when they need the data again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "model/fit/fit_driver.h"
#include "model/loop/boosting_loop.h"
#include "model/loop/fit_context.h"
#include "model/model_record.h"
#include "model/passes/pass_rows.h"
#include "model/predict/batch_predict.h"
#include "model/predict/ensemble_eval.h"
#include "model/run/eval_metrics.h"
#include "model/run/fit_inputs.h"
#include "predict_fixtures.h"
#include "test_data.h"
#include "tree/binning/saved_edge_binning.h"
#include "tree/walks/batch_update.h"

namespace quorvel {
namespace {

// Builds inputs that pass validation as they stand, so a test can break one property and know
// which check answers. The rows and labels are constant and carry no signal, which makes them fit
// for the checks but not for learning.
FitInputs inputs(std::size_t rows, std::size_t cols) {
  FitInputs in;
  in.n_rows = rows;
  in.n_features = cols;
  in.x.assign(rows * cols, 0.5);
  in.y.assign(rows, 1.0);
  return in;
}

std::string message(const Result<void>& r) { return r.ok() ? "" : r.error().message; }

}  // namespace

TEST(FitInputs, ExpectedScoreLength) {
  using Labels = std::vector<double>;
  // One score per row outside multiclass: the label 5 does not turn 10 rows into 60 scores here,
  // as it does for multiclass below.
  EXPECT_EQ(expected_score_length("regression", Labels{0, 5}, 10), 10u);
  EXPECT_EQ(expected_score_length("multiclass", Labels{0, 1, 2}, 10), 30u);
  // The class count is the largest label plus one, not the number of distinct labels: {0, 5} means
  // 6 classes, so 10 rows need 60 scores although labels 1 to 4 do not occur.
  EXPECT_EQ(expected_score_length("multiclass", Labels{0, 5}, 10), 60u);
  EXPECT_EQ(expected_score_length("multiclass", Labels{}, 10), 10u);
  // Labels that name no class, negative or NaN, leave the count at one class, as an empty label
  // list does: 4 rows times 1 class gives 4.
  EXPECT_EQ(expected_score_length("multiclass", Labels{-3, std::numeric_limits<double>::quiet_NaN()}, 4), 4u);
  // A label too large for the length to be represented saturates at the largest 64-bit value
  // instead of wrapping round to a small length that a start score could match by accident.
  EXPECT_EQ(expected_score_length("multiclass", Labels{1e300}, 2), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(expected_score_length("multiclass", Labels{std::numeric_limits<double>::infinity()}, 1),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(FitInputs, AbsurdClassCountsAreRefusedBeforeAnyBufferIsSized) {
  using Labels = std::vector<double>;
  // 65535 is the last label accepted: classes count from 0, so it makes 65536 classes, exactly the
  // limit. The loop below starts one label higher.
  EXPECT_TRUE(check_class_count("multiclass", Labels{0, 1, 65535}).ok());
  // The limit concerns multiclass only. A regression target of 1e12 is an ordinary number, not a
  // class index.
  EXPECT_TRUE(check_class_count("regression", Labels{1e12}).ok());
  for (double label : {65536.0, 1e12, std::numeric_limits<double>::infinity()}) {
    auto r = check_class_count("multiclass", Labels{0, label});
    ASSERT_FALSE(r.ok()) << label;
    EXPECT_EQ(r.error().kind, ErrorKind::ValueError);
    EXPECT_NE(r.error().message.find("(at most 65536 classes are supported), found "), std::string::npos);
  }
  // The same refusal has to come out of the full validation, not only from the separate class
  // check, since the fit goes through validate_fit_inputs.
  FitInputs in = inputs(6, 2);
  in.y[0] = 1e15;
  EXPECT_FALSE(validate_fit_inputs("multiclass", in).ok());
}

TEST(FitInputs, ChecksRunInOrderWithTheirMessages) {
  // Each case holds its own copy of the inputs, so a block may go on changing its local `in` after
  // a push_back without altering the cases already stored.
  struct Case { const char* name; FitInputs in; const char* task; std::string want; };
  std::vector<Case> cases;
  cases.push_back({"valid", inputs(6, 2), "regression", ""});
  {
    FitInputs in = inputs(6, 2);
    in.y.pop_back();
    in.init_score = std::vector<double>(3);  // later check: the y length is reported first
    cases.push_back({"y short", in, "regression", "y length (5) must equal X rows (6)"});
  }
  {
    FitInputs in = inputs(0, 2);
    in.init_score = std::vector<double>(3);  // later check: the missing rows are reported first
    cases.push_back({"no rows", in, "regression", "X must have at least one row"});
  }
  {
    FitInputs in = inputs(100, 1);
    in.init_score = std::vector<double>(99);
    cases.push_back({"init", in, "regression", "init_score length (99) must equal expected length (100)"});
  }
  {
    FitInputs in = inputs(10, 1);
    // Labels up to 2 make 3 classes, so 10 rows expect 30 start scores. One score per row, enough
    // for regression, is refused here.
    in.y = {0, 1, 2, 0, 1, 2, 0, 1, 2, 0};
    in.init_score = std::vector<double>(10);
    cases.push_back({"multiclass init", in, "multiclass", "init_score length (10) must equal expected length (30)"});
  }
  {
    FitInputs in = inputs(6, 1);
    in.sample_weight = std::vector<double>(5);
    cases.push_back({"weights", in, "regression", "sample_weight length (5) must equal n_rows (6)"});
  }
  {
    FitInputs in = inputs(6, 2);
    // The fields are the evaluation rows, their row count, their width and their labels. The 9
    // values agree with 3 rows of 3 columns and there are 3 labels, so the width against the 2
    // training columns is the only mismatch.
    in.eval = RawEvalInput{std::vector<double>(9), 3, 3, std::vector<double>(3)};
    cases.push_back({"eval width", in, "regression", "eval_x width (3) must equal X width (2)"});
  }
  {
    FitInputs in = inputs(6, 2);
    in.eval = RawEvalInput{std::vector<double>(6), 3, 2, std::vector<double>(4)};
    cases.push_back({"eval y", in, "regression", "eval_y length (4) must equal eval_x rows (3)"});
  }
  {
    FitInputs in = inputs(6, 2);
    in.eval_init_score = std::vector<double>(3);
    cases.push_back({"eval init without eval", in, "regression", "eval_init_score requires eval_x/eval_y"});
  }
  {
    FitInputs in = inputs(6, 2);
    in.eval = RawEvalInput{std::vector<double>(6), 3, 2, std::vector<double>(3)};
    // The evaluation start scores are measured against the 3 evaluation rows, not the 6 training
    // rows: a length of 4 is refused, and the case below passes with 3.
    in.eval_init_score = std::vector<double>(4);
    cases.push_back({"eval init", in, "regression", "eval_init_score length (4) must equal expected length (3)"});
  }
  {
    FitInputs in = inputs(6, 2);
    in.eval = RawEvalInput{std::vector<double>(6), 3, 2, std::vector<double>(3)};
    in.eval_init_score = std::vector<double>(3);
    in.init_score = std::vector<double>(6);
    in.sample_weight = std::vector<double>(6);
    cases.push_back({"all present", in, "regression", ""});
  }
  {
    FitInputs in = inputs(6, 2);
    // A weight of 0 at index 1 is accepted; only the negative one at index 2 is reported. Zero
    // weights are a supported way to take rows out of a fit, as a later test shows.
    in.sample_weight = std::vector<double>{1, 0, -2, 1, 1, 1};
    cases.push_back({"negative weight", in, "regression", "sample_weight must not be negative, found -2 at index 2"});
  }
  {
    FitInputs in = inputs(6, 2);
    // Binary labels may be fractions, so 0.25 passes. Two labels lie outside the range, 3 at index
    // 3 and -1 at index 5, and the message must name the first.
    in.y = {0, 1, 0.25, 3, 1, -1};
    cases.push_back({"binary label", in, "binary", "y must hold binary labels in [0, 1], found 3 at index 3"});
    cases.push_back({"other tasks keep theirs", in, "regression", ""});
    in.y[3] = std::numeric_limits<double>::infinity();  // not finite: reported as such first
    cases.push_back({"binary infinite label", in, "binary", "y must be finite, found inf at index 3"});
  }
  {
    FitInputs in = inputs(6, 2);
    in.y = {0, 1, 0.25, 0.75, 1, 0};
    in.eval = RawEvalInput{std::vector<double>(6), 3, 2, std::vector<double>{1, 0, -0.5}};
    cases.push_back({"binary eval label", in, "binary", "eval_y must hold binary labels in [0, 1], found -0.5 at index 2"});
  }
  {
    FitInputs in = inputs(6, 2);
    // Poisson labels need not be whole, so 2.5 passes. The sign test has no tolerance: even
    // -1e-300 is refused.
    in.y = {0, 1, 2.5, -1e-300, 4, 0};
    cases.push_back(
        {"poisson label", in, "poisson", "y must hold non-negative poisson labels, found -1e-300 at index 3"});
    in.y[3] = -0.0;  // zero, whatever its sign
    cases.push_back({"poisson zero label", in, "poisson", ""});
    in.y[3] = std::numeric_limits<double>::quiet_NaN();
    cases.push_back({"poisson nan label", in, "poisson", "y must be finite, found nan at index 3"});
    in.y[3] = 1;
    in.eval = RawEvalInput{std::vector<double>(6), 3, 2, std::vector<double>{1, -2, 0}};
    cases.push_back(
        {"poisson eval label", in, "poisson", "eval_y must hold non-negative poisson labels, found -2 at index 1"});
    cases.push_back({"regression keeps its labels", in, "regression", ""});
  }
  {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    FitInputs in = inputs(4, 3);
    // Four rows of three columns, stored row by row. Column 1 reads nan, -inf, nan, -inf and has
    // no finite value, so it is refused. Column 2 holds both infinities and a nan but also 5,
    // which is enough for it to pass.
    in.x = {1, nan, -inf, 2, -inf, inf, 3, nan, 5, 4, -inf, nan};
    cases.push_back({"infinite column", in, "regression",
                     "x column 1 holds only infinite values (-inf, missing values aside): give it a finite value or "
                     "drop it"});
    // Index 7 is row 2, column 1 (2 * 3 + 1). A single finite value makes the column acceptable,
    // although its other cells stay infinite or missing.
    in.x[7] = 0.0;
    cases.push_back({"a finite value", in, "regression", ""});
  }
  for (const auto& c : cases) {
    const auto r = validate_fit_inputs(c.task, c.in);
    EXPECT_EQ(message(r), c.want) << c.name;
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind, ErrorKind::ValueError) << c.name;
    }
  }
}

}  // namespace quorvel

namespace quorvel {
namespace {

// Rows with a nonlinear signal in the first two features and 5% missing cells.
FitInputs synthetic(std::size_t rows, std::size_t cols, std::uint64_t seed, const std::string& task) {
  // The seed fixes both the values and which cells are missing, so two calls with the same
  // arguments give the same data. Tests that compare two fits exactly depend on this.
  auto m = testing::random_matrix(rows, cols, seed, 0.05, -2.0, 2.0);
  FitInputs in;
  in.n_rows = rows;
  in.n_features = cols;
  in.y.resize(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    // A missing cell counts as 0 in the label formula only; the NaN stays in x. Without this the
    // NaN would pass into y, which must be finite.
    const double a = std::isnan(m.at(r, 0)) ? 0.0 : m.at(r, 0);
    const double b = std::isnan(m.at(r, 1)) ? 0.0 : m.at(r, 1);
    // The cosine depends on the row number and not on any feature, so it acts as repeatable noise
    // that trees can't learn from the columns. The whole sum stays at or below 1 + 1 + 0.3 = 2.3.
    const double s = std::sin(2.0 * a) + (b > 0.5 ? 1.0 : -0.5) + 0.3 * std::cos(7.0 * static_cast<double>(r));
    // Each task gets labels it accepts: 0 or 1 for binary and rank, whole non-negative counts for
    // poisson. With s = 0 the poisson label is floor(1 * 2) = 2; with s = -1 it is floor(0.607 *
    // 2) = 1.
    if (task == "binary" || task == "rank") in.y[r] = s > 0.2 ? 1.0 : 0.0;
    else if (task == "poisson") in.y[r] = std::floor(std::exp(0.5 * s) * 2.0);
    else in.y[r] = s;
  }
  // The values are moved out last, because the loop above still reads them through m.
  in.x = std::move(m.values);
  return in;
}

void add_eval(FitInputs& in, std::size_t rows, std::uint64_t seed, const std::string& task) {
  // The width comes from the training inputs, so the two sets can't disagree. Callers pass a seed
  // other than the training one, otherwise the evaluation rows would repeat training rows.
  FitInputs e = synthetic(rows, in.n_features, seed, task);
  in.eval = RawEvalInput{std::move(e.x), rows, in.n_features, std::move(e.y)};
}

QuorvelModel model_for(const std::string& task) {
  QuorvelModel m;
  m.task = task;
  return m;
}

// Raw scores of rows coded with the trained edges, from scratch: base score plus every tree.
std::vector<double> rescore(const QuorvelModel& m, const std::vector<double>& x, std::size_t rows, std::size_t cols) {
  // Needs a fitted model: the bin edges come from its binned data, and the optional is read
  // without a check.
  const BinnedData& b = *m.binned;
  const auto codes = bin_matrix_columns(x.data(), rows, cols, b.bin_edges, b.is_categorical, unkept_level_features(b));
  std::vector<double> pred(rows, m.base_score);
  for (std::size_t t = 0; t < m.trees.size(); ++t) {
    // A tree beyond the end of the weight list counts with weight 1, so an empty list means an
    // unweighted ensemble. The weight multiplies the learning rate: a weight of 0.5 at rate 0.1
    // adds 0.05 times the leaf value.
    const double w = t < m.dart_tree_weights.size() ? m.dart_tree_weights[t] : 1.0;
    add_tree_predictions_bin_matrix(m.trees[t], CodeMatrix{codes.data(), codes.size()}, rows, pred,
                                    m.learning_rate * w, CodeMatrix{});
  }
  return pred;
}

}  // namespace

TEST(FitDriver, EveryTaskLearnsAndTracksItsEvaluationLoss) {
  for (const std::string task : {"regression", "binary", "poisson", "rank"}) {
    QuorvelModel model = model_for(task);
    FitInputs in = synthetic(800, 4, 1, task);
    add_eval(in, 300, 2, task);
    in.n_rounds = 20;
    // Assertions that stop the test guard the lines after them: val_losses.back() on an empty
    // list, or reading an absent binned value, would be undefined behaviour rather than a failed
    // check.
    ASSERT_TRUE(fit_from_raw(model, in).ok()) << task;
    ASSERT_EQ(model.trees.size(), 20u) << task;
    ASSERT_EQ(model.val_losses.size(), 20u);
    ASSERT_TRUE(model.binned.has_value());
    EXPECT_EQ(model.n_features, 4u);
    EXPECT_LT(model.val_losses.back(), model.val_losses.front()) << task;
    EXPECT_GT(model.best_round, 0u);
    // The loop's incremental evaluation predictions equal a fresh prediction of the same rows.
    const auto fresh = rescore(model, in.eval->x, 300, 4);
    // The loop adds each tree to its running predictions, while rescore starts from the raw rows
    // again. The two agree only if binning, tree weights and base score are treated alike; the
    // tolerance leaves room for rounding.
    EXPECT_NEAR(eval_loss(task, model.eval_metric, in.eval->y, fresh, 300), model.val_losses.back(), 1e-9) << task;
  }
}

TEST(FitDriver, StartScoreOverwritesBaseScoreExceptForRank) {
  QuorvelModel reg = model_for("regression");
  // No label from synthetic exceeds 2.3, so 7.0 can't be their mean. A fit that kept the old value
  // would fail the comparison below.
  reg.base_score = 7.0;
  FitInputs in = synthetic(200, 3, 3, "regression");
  double mean = 0.0;
  for (const double v : in.y) mean += v;
  mean /= 200.0;
  ASSERT_TRUE(fit_from_raw(reg, in).ok());
  EXPECT_NEAR(reg.base_score, mean, 1e-12);
  QuorvelModel rank = model_for("rank");
  // A value set by the caller has to survive a rank fit unchanged, hence the exact comparison
  // below.
  rank.base_score = 0.25;
  FitInputs rin = synthetic(200, 3, 3, "rank");
  rin.n_rounds = 2;
  ASSERT_TRUE(fit_from_raw(rank, rin).ok());
  EXPECT_EQ(rank.base_score, 0.25);
  EXPECT_TRUE(rank.binned.has_value());
  EXPECT_EQ(rank.best_round, 0u);  // no evaluation set
  EXPECT_TRUE(rank.val_losses.empty());
}

TEST(FitDriver, LabelNoiseUnitIsTheWeightedLabelVarianceUnderRegression) {
  // With these weights the mean is (1 + 2 + 2 * 3) / 4 = 2.25 and the variance is (1.5625 + 0.0625
  // + 2 * 0.5625) / 4 = 0.6875. If the label 100 with weight 0 took part in any way, both would be
  // far off.
  const std::vector<double> y{1, 2, 3, 100}, w{1, 1, 2, 0};
  struct Case {
    const char* task;
    std::vector<double> labels, weights;
    double unit;
  };
  // The squared distance of such labels from their mean overflows a double, which leads to the
  // infinite variance case in the table.
  const double big = std::numeric_limits<double>::max();
  const std::vector<Case> cases{
      {"regression", {1, 2, 3, 4}, {}, 1.25},
      {"regression", y, w, 0.6875},  // mean 2.25; the row of weight 0 counts for nothing
      {"regression", {3, 3, 3}, {}, 1.0},  // no spread: 1
      {"regression", y, {0, 0, 0, 0}, 1.0},
      {"regression", {-big, big}, {}, 1.0},  // an infinite variance: 1
      {"binary", {0, 1, 1, 0}, {}, 1.0},
      {"poisson", {0, 5, 9, 1}, {}, 1.0},
      {"rank", {0, 3, 1, 2}, {}, 1.0},
      {"multiclass", {0, 2, 1, 2}, {}, 1.0},
  };
  // An empty weight list means equal weights: for 1, 2, 3, 4 the mean is 2.5 and the variance
  // (2.25 + 0.25 + 0.25 + 2.25) / 4 = 1.25. For the other tasks the unit is 1 whatever the spread
  // of the labels.
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(label_noise_unit(c.task, c.labels, c.weights), c.unit) << c.task;
  // Labels c times larger: a unit c^2 times larger.
  for (const double scale : {1e-3, 1e3}) {
    std::vector<double> scaled(y);
    for (double& v : scaled) v *= scale;
    // The tolerance grows with the square of the scale as the unit does. A fixed one would be
    // meaningless at 1e-3, where the unit itself is only 6.875e-7.
    EXPECT_NEAR(label_noise_unit("regression", scaled, w), scale * scale * 0.6875, 1e-14 * scale * scale);
  }
  // The fit leaves it on its binned data.
  QuorvelModel reg = model_for("regression");
  FitInputs in = synthetic(200, 3, 3, "regression");
  in.n_rounds = 2;
  // Copied before the fit, so the expected unit is worked out from the labels that went in.
  const std::vector<double> labels = in.y;
  ASSERT_TRUE(fit_from_raw(reg, in).ok());
  ASSERT_TRUE(reg.binned.has_value());
  EXPECT_EQ(reg.binned->label_noise_unit, label_noise_unit("regression", labels, {}));
  // 1 is also the fallback value, so this makes sure that the equality above compares a variance
  // really computed from the labels.
  EXPECT_NE(reg.binned->label_noise_unit, 1.0);
}

TEST(FitDriver, SecondFitStartsFromAnEmptyHistory) {
  QuorvelModel model = model_for("regression");
  FitInputs in = synthetic(400, 3, 4, "regression");
  add_eval(in, 100, 5, "regression");
  in.n_rounds = 6;
  ASSERT_TRUE(fit_from_raw(model, in).ok());
  // A copy is needed, since the next fit replaces the list in the model.
  const auto first = model.val_losses;
  in.n_rounds = 4;
  ASSERT_TRUE(fit_from_raw(model, in).ok());
  EXPECT_EQ(model.val_losses.size(), 4u);
  EXPECT_EQ(model.trees.size(), 4u);
  // The first four losses match exactly although the first fit ran six rounds: the planned number
  // of rounds must not influence the rounds already done.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(model.val_losses[i], first[i]);  // same data, same seed
  FitInputs plain = synthetic(400, 3, 4, "regression");
  plain.n_rounds = 3;
  // A fit without evaluation rows has to clear the losses and best round of the fit before it, not
  // just leave them unwritten.
  ASSERT_TRUE(fit_from_raw(model, plain).ok());
  EXPECT_TRUE(model.val_losses.empty());
  EXPECT_EQ(model.best_round, 0u);
}

TEST(FitDriver, EarlyStoppingTruncatesUnlessAllTreesAreKept) {
  for (const bool keep : {false, true}) {
    QuorvelModel model = model_for("regression");
    // Full steps, deep trees, no regularisation and added label noise make the model overfit
    // quickly. The evaluation loss then stops improving long before round 200, which the test
    // needs for early stopping to act at all.
    model.learning_rate = 1.0;
    model.max_depth = 8;
    model.min_child_weight = 0.0;
    model.lambda_reg = 0.0;
    model.early_stopping_rounds = 3;
    model.keep_all_trees = keep;
    FitInputs in = synthetic(300, 6, 6, "regression");
    // The row number is the seed, so the noise is the same for both values of keep.
    for (std::size_t r = 0; r < 300; ++r) in.y[r] += testing::random_vector(1, r)[0] * 3.0;  // noise to overfit
    add_eval(in, 300, 7, "regression");
    in.n_rounds = 200;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(fit_from_raw(model, in).ok());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // silent without verbose
    const std::size_t rounds = model.val_losses.size();
    ASSERT_LT(rounds, 200u);
    // best_round counts from 1, and training ends after 3 rounds without a better loss: with the
    // best at round 5 there are 8 losses. The model then has 5 trees, or 8 when all are kept.
    EXPECT_EQ(model.best_round + 3, rounds);
    EXPECT_EQ(model.trees.size(), keep ? rounds : model.best_round);
    // The weight list is not shortened along with the trees, so it may be longer than the tree
    // list. Code that pairs them should loop over the trees, as rescore does.
    EXPECT_EQ(model.dart_tree_weights.size(), rounds);
  }
}

TEST(FitDriver, ProgressLinesGoToStandardError) {
  QuorvelModel model = model_for("regression");
  model.verbose = 2;
  FitInputs in = synthetic(200, 3, 8, "regression");
  add_eval(in, 50, 9, "regression");
  in.n_rounds = 5;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(fit_from_raw(model, in).ok());
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test.
  EXPECT_EQ(err.rfind("[1]\tvalid-loss=", 0), 0u);
  EXPECT_NE(err.find("\n[2]\tvalid-loss="), std::string::npos);
  EXPECT_NE(err.find("\n[4]\tvalid-loss="), std::string::npos);
  // With verbose at 2, five rounds print three lines: the first round, then rounds 2 and 4.
  // Counting the line ends shows that rounds 3 and 5 print nothing.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3);
}

TEST(FitDriver, InputChecksLeaveTheModelUntouched) {
  QuorvelModel model = model_for("regression");
  FitInputs in = synthetic(100, 2, 10, "regression");
  in.n_rounds = 2;
  ASSERT_TRUE(fit_from_raw(model, in).ok());
  // Copied so that the trees from before the refused call can be compared with those after it.
  const auto trees = model.trees;
  FitInputs bad = synthetic(100, 2, 11, "regression");
  bad.y.pop_back();
  const auto r = fit_from_raw(model, bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::value("y length (99) must equal X rows (100)"));
  EXPECT_EQ(model.trees, trees);
  // The width of 5 differs from the fitted 2, and the call is refused for its weights. If the
  // width were recorded before the checks were done, n_features would show 5 afterwards.
  FitInputs wide = synthetic(100, 5, 11, "regression");
  wide.sample_weight = std::vector<double>(3);
  EXPECT_FALSE(fit_from_raw(model, wide).ok());
  EXPECT_EQ(model.n_features, 2u) << "a refused call records nothing";
}

// Rows read in place train the model that a copy of them trains; a copy the driver owns is
// dropped after binning unless a later stage reads raw rows.
TEST(FitDriver, RowsInPlaceOrOwnedAndReleasedAfterBinning) {
  // Stays unchanged and outlives the loop. Each case copies it, and the in-place case points into
  // its buffers, which must stay alive for the whole fit because a view doesn't own its rows.
  const FitInputs base = [] {
    FitInputs in = synthetic(300, 3, 14, "regression");
    add_eval(in, 60, 15, "regression");
    in.n_rounds = 4;
    return in;
  }();
  struct Case { const char* name; bool in_place; bool vertical_init; bool x_kept; };
  const Case cases[] = {
      {"owned", false, false, false},
      {"in place", true, false, false},
      {"owned, read again by the vertical initialisation", false, true, true},
  };
  QuorvelModel reference = model_for("regression");
  FitInputs ref_in = base;
  run_fit_driver(reference, ref_in);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuorvelModel model = model_for("regression");
    model.vertical_init = c.vertical_init;
    FitInputs in = base;
    if (c.in_place) {
      // The owned vectors are emptied as the views are set, so the training and evaluation rows
      // have one source only and the fit can't quietly read the copy.
      in.x.clear();
      in.x_view = base.x.data();
      in.eval->x.clear();
      in.eval->x_view = base.eval->x.data();
    }
    run_fit_driver(model, in);
    // The vertical initialisation is a different training setting, so its model isn't compared
    // with the reference; that case is about whether the rows are kept.
    if (!c.vertical_init) {
      EXPECT_EQ(model.trees, reference.trees);
      EXPECT_EQ(model.val_losses, reference.val_losses);
      EXPECT_EQ(model.binned, reference.binned);
    }
    // In the in-place case x was already emptied above. An owned x must be empty after the fit
    // unless the vertical initialisation still needed it.
    EXPECT_EQ(in.x.empty(), c.in_place || !c.x_kept);
    EXPECT_TRUE(in.eval->x.empty()) << "the evaluation rows are read once";
    // Capacity rather than size is checked: a vector that was only cleared has size 0 but still
    // holds its memory.
    EXPECT_EQ(model.binned->row_major_bins.capacity(), 0u) << "the row-major copy serves training only";
  }
}

// "poisson" predicts exp(score): a bound on the scores settles most fits; a walk over the rows
// settles the others, so a bound above the limit that no row reaches refuses nothing.
TEST(FitDriver, PoissonScoresWhoseExpOverflowsAreFound) {
  QuorvelModel model = model_for("poisson");
  FitInputs in = synthetic(100, 2, 12, "poisson");
  in.n_rounds = 1;
  ASSERT_TRUE(fit_from_raw(model, in).ok());
  EXPECT_FALSE(first_overflowing_prediction(model, nullptr).has_value());
  // Two trees of the same split with opposite leaves: the bound is 800, every row's score 0.
  const std::uint16_t mid = 10;
  // Repeats the routing of the stumps below: codes up to mid go left, and so do missing cells. The
  // row number can index bin_indices directly because only feature 0 is needed.
  const auto goes_left = [&](std::size_t row) {
    const std::uint16_t code = model.binned->bin_indices[row];  // feature 0's column comes first
    return code <= mid || code == kMissingCode;
  };
  // The largest leaves add up to 400 + 400 = 800, and exp overflows a double a little above 709,
  // so the bound alone can't clear the model. Each row meets 400 and -400, or the reverse, and
  // scores 0.
  model.trees = {testing::stump(0, mid, 400.0, -400.0), testing::stump(0, mid, -400.0, 400.0)};
  // With no tree weights, a learning rate of 1 and a base score of 0, each score is the plain sum
  // of leaf values, which allows the exact comparison with 800 below.
  model.dart_tree_weights.clear();
  model.learning_rate = 1.0;
  model.base_score = 0.0;
  EXPECT_FALSE(first_overflowing_prediction(model, nullptr).has_value());
  // The same leaves twice: the rows left of the split reach 800.
  model.trees[1] = model.trees[0];
  const auto over = first_overflowing_prediction(model, nullptr);
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(over->score, 800.0);
  EXPECT_TRUE(goes_left(over->row));
  // The reported row must be the first one that overflows, so no earlier row may go left.
  for (std::size_t i = 0; i < over->row; ++i) EXPECT_FALSE(goes_left(i)) << i;
  // Start scores count as prediction counts them.
  std::vector<double> start(100, -500.0);
  // A start score of -500 brings the left rows to 300 and the right rows to -1300, and exp
  // overflows for neither.
  EXPECT_FALSE(first_overflowing_prediction(model, &start).has_value());
  // The trees are the same, but regression doesn't put its scores through exp, so a score of 800
  // is acceptable.
  model.task = "regression";
  EXPECT_FALSE(first_overflowing_prediction(model, nullptr).has_value());
}

TEST(FitDriver, ZeroRoundsAndTreesPerRound) {
  QuorvelModel model = model_for("regression");
  FitInputs in = synthetic(100, 2, 12, "regression");
  add_eval(in, 30, 13, "regression");
  in.n_rounds = 0;
  // A fit of zero rounds still bins the rows, so the model ends up with binned data but no trees.
  ASSERT_TRUE(fit_from_raw(model, in).ok());
  EXPECT_TRUE(model.trees.empty());
  EXPECT_EQ(model.best_round, 0u);
  EXPECT_TRUE(model.binned.has_value());
  EXPECT_EQ(trees_per_round(model, 10), 1u);
  model.n_trees_per_round = 3;
  EXPECT_EQ(trees_per_round(model, 10), 3u);
  model.cyclic_features = true;
  model.cyclic_max_features_per_round = 4;
  // In cyclic mode the configured 3 trees per round no longer count. The number follows the
  // features, here 10, held down by the cap of 4.
  EXPECT_EQ(trees_per_round(model, 10), 4u);
}

TEST(FitDriver, SampleWeightsOfZeroRemoveRows) {
  // Rows with weight 0 carry no gradient: doubling their labels changes nothing.
  QuorvelModel a = model_for("regression"), b = model_for("regression");
  FitInputs in = synthetic(300, 3, 14, "regression");
  in.n_rounds = 5;
  in.sample_weight = std::vector<double>(300, 1.0);
  for (std::size_t r = 0; r < 300; r += 3) (*in.sample_weight)[r] = 0.0;
  FitInputs changed = in;
  for (std::size_t r = 0; r < 300; r += 3) changed.y[r] *= 2.0;
  ASSERT_TRUE(fit_from_raw(a, in).ok());
  ASSERT_TRUE(fit_from_raw(b, changed).ok());
  EXPECT_EQ(a.trees, b.trees);
  // The start score has to ignore the rows of weight 0 as well. An unweighted label mean would
  // move with the doubled labels.
  EXPECT_EQ(a.base_score, b.base_score);
}

TEST(FitDriver, SameModelOnOneOrEightThreads) {
  auto run = [](int threads) {
    QuorvelModel model = model_for("binary");
    // Row and column sampling are switched on so that random draws take part in the comparison:
    // they must depend on the seed and not on how work is shared out between threads.
    model.subsample_rate = 0.8;
    model.colsample_bytree = 0.7;
    model.seed = 42;
    FitInputs in = synthetic(9000, 6, 15, "binary");
    add_eval(in, 5000, 16, "binary");
    in.n_rounds = 8;
    // Parallel work started inside execute runs in this arena, so its size limits the threads of
    // the fit without changing any global setting.
    tbb::task_arena arena(threads);
    arena.execute([&] { run_fit_driver(model, in); });
    return model;
  };
  const QuorvelModel one = run(1), eight = run(8);
  // Exact equality is intended. Floating-point addition depends on order, so sums collected in an
  // order set by thread timing could differ in the last bits and fail here.
  EXPECT_EQ(one.trees, eight.trees);
  EXPECT_EQ(one.val_losses, eight.val_losses);
  EXPECT_EQ(one.base_score, eight.base_score);
  EXPECT_EQ(*one.binned, *eight.binned);
  EXPECT_EQ(one.trees.size(), 8u);
}

TEST(FitDriver, ScoreColumnTurnsSplitsIntoScoreSplits) {
  QuorvelModel model = model_for("regression");
  model.self_score_splits = true;
  FitInputs in = synthetic(500, 3, 17, "regression");
  add_eval(in, 200, 18, "regression");
  in.n_rounds = 15;
  ASSERT_TRUE(fit_from_raw(model, in).ok());
  EXPECT_EQ(model.binned->n_features, 4u);  // the score column was added
  EXPECT_EQ(model.n_features, 3u);          // set before training, from the driver's columns
  std::size_t score_splits = 0;
  for (const auto& t : model.trees) {
    for (std::size_t node = 0; node < t.size(); ++node) {
      // The three input columns have indices 0 to 2, so the added score column is index 3. A split
      // left on index 3 would refer to a column that raw input rows don't have.
      EXPECT_NE(t.split_features[node], 3u);  // splits on it became score splits
      if (t.split_features[node] == kScoreSplitFeature) {
        ++score_splits;
        EXPECT_TRUE(std::isfinite(t.oblique_thresholds[node]));  // the running-score threshold
      }
    }
  }
  EXPECT_GT(score_splits, 0u);
}

}  // namespace quorvel

namespace quorvel {

TEST(EnsembleEvalLoss, FreshRawPredictionMatchesTheLoopsLoss) {
  QuorvelModel model = model_for("regression");
  FitInputs in = synthetic(400, 3, 19, "regression");
  add_eval(in, 120, 20, "regression");
  in.n_rounds = 10;
  ASSERT_TRUE(fit_from_raw(model, in).ok());
  EvalSet set;
  set.n_rows = 120;
  // The evaluation rows and labels are still in the inputs because fit_from_raw leaves them there.
  set.labels = in.eval->y;
  set.raw = in.eval->x;
  EXPECT_NEAR(ensemble_eval_loss(model, *model.binned, &set, nullptr, 0.0, 3, {}), model.val_losses.back(), 1e-9);
  // Five start scores for 120 rows are ignored and the base score is used instead. The value 100
  // is far from any label, so using even some of them would change the loss visibly.
  const std::vector<double> wrong_length(5, 100.0);
  EXPECT_NEAR(ensemble_eval_loss(model, *model.binned, &set, &wrong_length, 0.0, 3, {}), model.val_losses.back(), 1e-9);
  // Start scores of the right length take the place of the base score. Moving each one up by 1
  // spoils the predictions, so the loss must rise.
  const std::vector<double> shifted(120, model.base_score + 1.0);
  EXPECT_GT(ensemble_eval_loss(model, *model.binned, &set, &shifted, 0.0, 3, {}), model.val_losses.back());
  // One value fewer than 120 * 3 means the rows can't be scored. That gives an infinite loss, as
  // does a missing evaluation set, so such a result never looks better than a finite one.
  set.raw.pop_back();
  EXPECT_TRUE(std::isinf(ensemble_eval_loss(model, *model.binned, &set, nullptr, 0.0, 3, {})));
  EXPECT_TRUE(std::isinf(ensemble_eval_loss(model, *model.binned, nullptr, nullptr, 0.0, 3, {})));
}

// The passes after training judge the model by this loss, so it must be the loss of what
// predict answers on the same rows: start scores, vertical prior, tree weights and soft routing.
TEST(EnsembleEvalLoss, IsTheLossOfPredictOnTheEvaluationRows) {
  struct Case {
    const char* name;
    const char* task;
    bool prior, weights, init;
    double bandwidth;
  };
  const Case cases[] = {
      {"plain", "regression", false, false, false, 0.0},
      {"vertical prior", "regression", true, false, false, 0.0},
      {"tree weights", "regression", false, true, false, 0.0},
      {"start scores over the prior", "regression", true, false, true, 0.0},
      {"soft routing", "regression", true, true, false, 0.5},
      {"binary soft", "binary", true, true, true, 0.8},
  };
  for (const Case& c : cases) {
    QuorvelModel model = model_for(c.task);
    FitInputs in = synthetic(400, 3, 21, c.task);
    add_eval(in, 150, 22, c.task);
    in.n_rounds = 8;
    ASSERT_TRUE(fit_from_raw(model, in).ok()) << c.name;
    // The prior is set by hand after the fit, so scoring is tested with a prior of known values
    // and without the initialisation that would otherwise produce one.
    if (c.prior) model.vertical_prior = VerticalPrior{0.4, {{0.0}, {}, {}}, {{-0.3, 0.2, 0.1}, {0.0}, {0.0}}};
    if (c.weights)
      for (std::size_t t = 0; t < model.trees.size(); ++t) model.dart_tree_weights.push_back(0.5 + 0.1 * static_cast<double>(t));
    model.soft_predict_bandwidth = c.bandwidth;
    std::vector<double> init(150);
    // The start scores rise from 0 to 1.49 and differ for each row, so scores matched to the wrong
    // rows would change the loss.
    for (std::size_t i = 0; i < init.size(); ++i) init[i] = 0.01 * static_cast<double>(i);
    EvalSet set;
    set.n_rows = 150;
    set.labels = in.eval->y;
    set.raw = in.eval->x;
    // Absent start scores are passed as a null pointer with length 0; the loss call below
    // expresses the same thing with a null pointer to the vector.
    const auto predicted = predict_batch(model, set.raw.data(), 150, 3, c.init ? init.data() : nullptr, c.init ? 150 : 0);
    ASSERT_TRUE(predicted.ok()) << c.name;
    const double expected = eval_loss(model.task, model.eval_metric, set.labels, predicted.value(), 150);
    const double got = ensemble_eval_loss(model, *model.binned, &set, c.init ? &init : nullptr, c.bandwidth, 3,
                                          feature_bin_widths(model.binned->bin_edges, 3));
    // Only a few units in the last place are tolerated, much less than in the test above: both
    // sides must apply the same steps, not merely come close.
    EXPECT_DOUBLE_EQ(got, expected) << c.name;
  }
}

// The passes after training (linear-term check, bandwidth choice) give the same model on any
// number of threads.
TEST(PassesAfterTraining, SameModelOnOneOrEightThreads) {
  auto run = [](int threads) {
    QuorvelModel model = model_for("regression");
    model.adaptive_leaf_experts = true;
    model.leaf_linear = true;
    // A negative bandwidth isn't used as a width itself: the fit ends with a positive one, which
    // the last check of this test confirms.
    model.soft_leaf_bandwidth = -1.0;
    model.soft_leaf_passes = 2;
    model.learning_rate = 0.1;
    FitInputs in = synthetic(9000, 4, 23, "regression");
    add_eval(in, 5000, 24, "regression");
    in.n_rounds = 6;
    tbb::task_arena arena(threads);
    arena.execute([&] { run_fit_driver(model, in); });
    return model;
  };
  const QuorvelModel one = run(1), eight = run(8);
  EXPECT_EQ(one.trees, eight.trees);
  EXPECT_EQ(one.soft_predict_bandwidth, eight.soft_predict_bandwidth);
  EXPECT_GT(one.soft_predict_bandwidth, 0.0);
}

}  // namespace quorvel

namespace quorvel {

TEST(BoostingLoop, MainEffectRoundsSplitOnOneFeatureOnly) {
  QuorvelModel model = model_for("regression");
  model.main_effect_interval = 2;
  model.main_effect_depth = 1;
  FitInputs in = synthetic(600, 4, 21, "regression");
  in.n_rounds = 6;
  ASSERT_TRUE(fit_from_raw(model, in).ok());
  ASSERT_EQ(model.trees.size(), 6u);
  for (std::size_t t = 0; t < 6; ++t) {
    const auto& tree = model.trees[t];
    // With an interval of 2 the main-effect rounds are the odd ones counted from 0: trees 1, 3 and
    // 5. Depth 1 allows a root and two leaves, hence at most 3 nodes.
    if (t % 2 == 1) {
      EXPECT_LE(tree.size(), 3u) << t;  // depth 1
      // Index 0 is the root, so its feature is the one that any other split would have to share;
      // leaves carry kLeafFeature instead.
      for (const auto f : tree.split_features) EXPECT_TRUE(f == kLeafFeature || f == tree.split_features[0]) << t;
    } else {
      EXPECT_GT(tree.size(), 3u) << t;
    }
  }
}

TEST(BoostingLoop, HonestOutOfBagTreesRecordTheirSample) {
  QuorvelModel model = model_for("regression");
  model.honest = true;
  model.honest_fraction = 0.0;
  model.subsample_rate = 0.7;
  model.n_refine = 1;
  FitInputs in = synthetic(130, 3, 22, "regression");
  in.n_rounds = 3;
  run_fit_driver(model, in);
  ASSERT_EQ(model.tree_in_sample.size(), 3u);
  // Each tree keeps one bit per row, packed into 64-bit words: 130 rows need 3 words. A row drawn
  // twice would set the same bit again and leave fewer than 91 ones, so the count shows a draw
  // without repetition.
  for (const auto& bits : model.tree_in_sample) {
    ASSERT_EQ(bits.size(), 3u);  // ceil(130 / 64)
    std::size_t ones = 0;
    for (const auto w : bits) ones += static_cast<std::size_t>(__builtin_popcountll(w));
    EXPECT_EQ(ones, 91u);  // floor(130 x 0.7) distinct rows
  }
}

}  // namespace quorvel

namespace quorvel {

TEST(BoostingLoop, PeriodicRefinementMovesValuesByRefineAlpha) {
  auto fit = [](std::uint64_t every, double alpha) {
    QuorvelModel model = model_for("regression");
    model.refine_every = every;
    model.refine_alpha = alpha;
    FitInputs in = synthetic(300, 3, 23, "regression");
    in.n_rounds = 7;
    run_fit_driver(model, in);
    return model;
  };
  // Three fits on the same data: no refinement, refinement with alpha 0, and refinement with alpha
  // 1. Alpha 0 must leave the leaf values exactly as they were, while alpha 1 must change them.
  const QuorvelModel plain = fit(0, 1.0), frozen = fit(5, 0.0), refined = fit(5, 1.0);
  for (std::size_t t = 0; t < 5; ++t) EXPECT_EQ(frozen.trees[t].values, plain.trees[t].values) << t;
  EXPECT_NE(refined.trees[0].values, plain.trees[0].values);
  // Refinement changes values inside existing trees and adds none: 7 rounds still give 7 trees.
  EXPECT_EQ(refined.trees.size(), 7u);
}

TEST(BoostingLoop, LeafCorrectionAndSplitCriteriaStillLearn) {
  for (const char* criterion : {"newton", "rank", "sign"}) {
    QuorvelModel model = model_for("regression");
    model.split_criterion = criterion;
    model.leaf_correction = 1;
    FitInputs in = synthetic(400, 3, 24, "regression");
    add_eval(in, 200, 25, "regression");
    in.n_rounds = 10;
    ASSERT_TRUE(fit_from_raw(model, in).ok());
    // Asks for more than a slight fall: a first loss of 1.0 must end below 0.7, so a criterion
    // that hardly learns fails.
    EXPECT_LT(model.val_losses.back(), 0.7 * model.val_losses.front()) << criterion;
  }
}

}  // namespace quorvel

namespace quorvel {

TEST(BoostingLoop, CyclicRoundsGrowOneTreePerFeature) {
  QuorvelModel model = model_for("regression");
  model.cyclic_features = true;
  FitInputs in = synthetic(500, 3, 26, "regression");
  in.n_rounds = 2;
  ASSERT_TRUE(fit_from_raw(model, in).ok());
  // Two rounds over three features make six trees. Tree t belongs to feature t % 3, so tree 4, the
  // second of round two, may split on feature 1 only.
  ASSERT_EQ(model.trees.size(), 6u);
  for (std::size_t t = 0; t < 6; ++t)
    for (const auto f : model.trees[t].split_features)
      if (f != kLeafFeature) {
        EXPECT_EQ(f, t % 3) << t;
      }
}

}  // namespace quorvel


namespace quorvel {

// The passes after the rounds can outlast them: they ask the poll before every tree they revisit;
// the virtual-feature search before the rounds asks it before every candidate.
TEST(FitDriver, InterruptPollStopsThePassesAfterTheRounds) {
  // The settings are plain function pointers, which works because the lambdas in the table capture
  // nothing.
  struct Case { const char* name; void (*set)(QuorvelModel&); };
  const Case cases[] = {
      {"n_refine", [](QuorvelModel& m) { m.n_refine = 2; }},
      {"n_leaf_splits", [](QuorvelModel& m) { m.n_leaf_splits = 1; }},
      {"soft_leaf_bandwidth", [](QuorvelModel& m) { m.soft_leaf_bandwidth = 0.5; }},
  };
  for (const auto& c : cases) {
    QuorvelModel model = model_for("regression");
    c.set(model);
    FitInputs in = synthetic(300, 3, 4, "regression");
    in.n_rounds = 5;
    int polls = 0;
    // One poll per round, then the first poll of the passes answers true.
    const InterruptPoll poll = [&] { return ++polls > 5; };
    EXPECT_THROW(run_fit_driver(model, in, poll), FitInterrupted) << c.name;
    // Exactly 6 polls means that the first pass asked at once and that nobody asked again after
    // the true answer.
    EXPECT_EQ(polls, 6) << c.name;
  }
  // The virtual-feature search, before the rounds, asks it before every candidate.
  QuorvelModel model = model_for("regression");
  model.jit_ltso_enabled = true;
  FitInputs in = synthetic(300, 3, 4, "regression");
  in.n_rounds = 5;
  int polls = 0;
  // The counter only rises from 0, so the answer is never true and the fit runs to its end while
  // the polls are counted.
  run_fit_driver(model, in, [&] { return ++polls < 0; });
  // Five polls belong to the five rounds. More than ten others must come from the search, which
  // shows that it asks repeatedly and not once at its start.
  EXPECT_GT(polls, 5 + 10);
}

// Ordered target statistics, before the rounds, shuffle the rows into folds as often as the
// record says (a model file may raise the count): the poll is asked before every fold, so the
// first true answer stops even a count no fit could finish.
TEST(FitDriver, InterruptPollStopsTheOrderedStatisticShuffles) {
  for (const char* task : {"regression", "binary"}) {
    SCOPED_TRACE(task);
    FitInputs in = synthetic(300, 3, 4, task);
    in.n_rounds = 5;
    for (std::size_t r = 0; r < in.n_rows; ++r) {  // column 1 as categories 0..7
      // The rows are stored one after another, so column 1 of row r is at r * 3 + 1. Missing cells
      // are left as they are; a value of 0.3 becomes floor(2.3 * 2) = 4.
      double& v = in.x[r * 3 + 1];
      if (!std::isnan(v)) v = std::floor((v + 2.0) * 2.0);
    }
    const auto ordered_model = [&](std::uint64_t permutations) {
      QuorvelModel m = model_for(task);
      m.cat_features = {false, true, false};
      m.ordered_ctr = true;
      m.ordered_ctr_permutations = permutations;
      return m;
    };
    // Two shuffles of five folds for the kept column, then one poll per tree.
    QuorvelModel model = ordered_model(2);
    FitInputs copy = in;
    int polls = 0;
    run_fit_driver(model, copy, [&] { return ++polls < 0; });
    // Makes sure that the statistics were really built. Otherwise the polls counted next would say
    // nothing about the shuffles.
    ASSERT_FALSE(model.ordered_ctr_features.empty());
    EXPECT_GE(polls, 5 + 2 * 5);
    // The third poll, inside the first shuffle, stops the fit.
    model = ordered_model(std::uint64_t{1} << 62);
    copy = in;
    polls = 0;
    // Two false answers, then a true one. A shuffle asks once for each of its five folds, so the
    // third poll falls inside the first shuffle.
    EXPECT_THROW(run_fit_driver(model, copy, [&] { return ++polls > 2; }), FitInterrupted);
    EXPECT_EQ(polls, 3);
  }
}

// The poll is asked before every tree; the first true answer stops the fit right there, however
// many rounds or trees per round were asked for.
TEST(FitDriver, InterruptPollStopsBetweenTrees) {
  // answer_after is the number of false answers before the first true one. The poll comes before
  // each tree, so each false answer lets one tree grow: with 4 trees per round, 6 answers give one
  // full round and 2 trees of the next.
  struct Case { std::uint64_t per_round; std::uint64_t rounds; int answer_after; std::size_t trees; };
  const Case cases[] = {
      {1, 1000, 3, 3},
      {4, 1000, 6, 6},                       // in the middle of the second round
      {1000000, 1, 5, 5},                    // a round of a million trees reserves nothing up front
      {1, std::uint64_t{1} << 63, 2, 2},
  };
  for (const auto& c : cases) {
    QuorvelModel model = model_for("regression");
    model.n_trees_per_round = c.per_round;
    FitInputs in = synthetic(300, 3, 4, "regression");
    in.n_rounds = c.rounds;
    int polls = 0;
    const InterruptPoll poll = [&] { return ++polls > c.answer_after; };
    EXPECT_THROW(run_fit_driver(model, in, poll), FitInterrupted) << c.per_round;
    EXPECT_EQ(polls, c.answer_after + 1) << c.per_round;
    // The trees finished before the exception stay in the model, so an interrupted caller finds a
    // partly trained model and not its earlier state.
    EXPECT_EQ(model.trees.size(), c.trees) << c.per_round;
  }
  // A poll that never answers true changes nothing: same trees as without one.
  QuorvelModel a = model_for("binary"), b = model_for("binary");
  FitInputs in = synthetic(300, 3, 4, "binary");
  in.n_rounds = 5;
  // Copied before the first fit, because run_fit_driver may release the rows it is given and the
  // second fit needs the same data.
  FitInputs copy = in;
  int polls = 0;
  run_fit_driver(a, in, [&] { return ++polls < 0; });
  run_fit_driver(b, copy);
  EXPECT_EQ(polls, 5);
  EXPECT_EQ(a.trees, b.trees);
}

}  // namespace quorvel
