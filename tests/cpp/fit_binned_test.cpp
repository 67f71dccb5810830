/*
 * Tests training a model from a dataset whose columns are already binned, so that several models
 * can share one binning. prepare_fit_binned checks the model against the dataset and gathers the
 * inputs: its own copy of the bins, plus references to the dataset's labels, raw rows and
 * evaluation set. fit_from_binned then takes those inputs by move and writes trees, losses, start
 * score and bins into the model. The earlier tests pin which check answers first, the exact
 * messages, and that preparing leaves the model's categorical flags alone. The later ones run the
 * driver itself and compare it with a fit on the raw matrix, with a repeated fit and with an
 * interrupted one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/fit/fit_binned_driver.h"
#include "model/fit/fit_driver.h"
#include "model/model_record.h"
#include "model/run/dataset.h"
#include "model/run/fit_inputs.h"
#include "test_data.h"

namespace quorvel {
namespace {

// 200 rows, columns 0 and 2 numeric, column 1 categorical; with an evaluation set of 40 rows.
Dataset small_dataset(std::vector<double> labels = {}, std::uint64_t num_bins = 256, std::uint64_t max_cat_bins = 0) {
  const std::vector<bool> cats{false, true, false};
  const auto m = testing::random_matrix(200, 3, 7, 0.1, -2.0, 2.0, cats, 5);
  const auto e = testing::random_matrix(40, 3, 8, 0.1, -2.0, 2.0, cats, 6);
  DatasetArgs a;
  a.x = m.values;
  a.n_rows = 200;
  a.n_features = 3;
  // Given labels are class labels: the evaluation rows get class 0, a class of every label set.
  std::vector<double> eval_y = labels.empty() ? testing::random_vector(40, 10) : std::vector<double>(40, 0.0);
  // This must stay after eval_y is built: both lines ask labels.empty(), and the move here may
  // leave the vector empty, which would give class-label datasets random evaluation labels.
  a.y = labels.empty() ? testing::random_vector(200, 9) : std::move(labels);
  a.cat_features = cats;
  a.num_bins = num_bins;
  a.max_cat_bins = max_cat_bins;
  // Differs from the values the tests set on their models (0.25, 0.3), so a fit input that carried
  // the dataset's setting over would be noticed.
  a.split_pessimism = 0.75;
  auto r = dataset_new(std::move(a), EvalMatrix{e.values, 40, 3}, std::move(eval_y));
  check(r.ok(), "small_dataset");
  return std::move(r).value();
}

TEST(FitBinned, OptionsThatNeedRawColumnsAreRefusedFirst) {
  const std::string msg =
      "fit_binned cannot reuse cached bins when auto_interactions, auto_cat_interactions, ordered_ctr, or "
      "jit_ltso_enabled are active; use normal fit() for those configs";
  // Pointers to members let the loop switch on one option at a time on a fresh model, so each flag
  // is shown to cause the refusal by itself.
  bool QuorvelModel::*flags[] = {&QuorvelModel::auto_interactions, &QuorvelModel::auto_cat_interactions,
                                 &QuorvelModel::ordered_ctr, &QuorvelModel::jit_ltso_enabled};
  const Dataset d = small_dataset();
  for (auto flag : flags) {
    QuorvelModel m;
    m.*flag = true;
    m.num_bins = 17;  // would fail the next check
    EXPECT_EQ(check_fit_binned_options(m).error(), Error::value(msg));
    // The start score has one entry for 200 rows and would be refused too. Getting the options
    // message shows that this check runs ahead of both the binning and the length checks.
    auto r = prepare_fit_binned(m, d, 3, std::vector<double>(1), std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, msg);
    // The dataset's flags are 0 1 0, so a model that had already taken them over would no longer
    // be empty here.
    EXPECT_TRUE(m.cat_features.empty()) << "nothing copied before the refusal";
  }
  // Fold evidence tables are built from the raw rows as they are binned.
  QuorvelModel evidence;
  // This option has a message of its own, in the singular, apart from the shared one for the four
  // flags above.
  evidence.cat_fold_evidence = true;
  auto r = prepare_fit_binned(evidence, d, 3, std::nullopt, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "fit_binned cannot reuse cached bins when cat_fold_evidence is active; use normal fit() for that config");
  // The counterpart: a model with default options passes, so the refusals above come from the
  // flags that were set.
  EXPECT_TRUE(check_fit_binned_options(QuorvelModel{}).ok());
}

TEST(FitBinned, ADatasetWithoutRowsIsRefusedBeforeAnythingIsCopied) {
  DatasetArgs a;
  a.n_features = 2;
  // The dataset has flags to copy although it has no rows, which gives the check on m.cat_features
  // below something to detect.
  a.cat_features = {false, true};
  auto built = dataset_new(std::move(a), std::nullopt, std::nullopt);
  ASSERT_TRUE(built.ok());  // an empty dataset can be built; there is nothing to train on
  QuorvelModel m;
  auto r = prepare_fit_binned(m, built.value(), 3, std::nullopt, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::value("dataset X must have at least one row"));
  EXPECT_TRUE(m.cat_features.empty());
}

TEST(FitBinned, BinningOptionsMustMatchTheDataset) {
  const Dataset d = small_dataset();  // num_bins 256 (effective 50), max_cat_bins 0, flags 0 1 0
  struct Case {
    const char* name;
    std::uint64_t num_bins, max_cat_bins;
    std::vector<bool> cats;
    // Empty means the options must be accepted; otherwise this is the full expected text.
    std::optional<std::string> message;
  };
  // Rows with several mismatches fix the order of the checks. With 128, 4 and {true} all three
  // settings are wrong and num_bins is named; with num_bins right, max_cat_bins is named before
  // the flags. An empty flag list is accepted as "not stated", while three explicit false values
  // are a statement that column 1 is numeric, and are refused.
  const Case cases[] = {
      {"match", 256, 0, {false, true, false}, {}},
      {"model without flags", 256, 0, {}, {}},
      {"requested count, not the effective one", 50, 0, {}, "model num_bins (50) must match QuorvelDataset num_bins (256)"},
      {"num_bins first", 128, 4, {true}, "model num_bins (128) must match QuorvelDataset num_bins (256)"},
      {"max_cat_bins", 256, 4, {true}, "model max_cat_bins (4) must match QuorvelDataset max_cat_bins (0)"},
      {"one flag differs", 256, 0, {false, true, true}, "model cat_features must match QuorvelDataset cat_features"},
      {"all numeric", 256, 0, {false, false, false}, "model cat_features must match QuorvelDataset cat_features"},
      {"shorter", 256, 0, {false, true}, "model cat_features must match QuorvelDataset cat_features"},
      {"longer", 256, 0, {false, true, false, false}, "model cat_features must match QuorvelDataset cat_features"},
  };
  for (const auto& c : cases) {
    QuorvelModel m;
    m.num_bins = c.num_bins;
    m.max_cat_bins = c.max_cat_bins;
    m.cat_features = c.cats;
    auto r = check_fit_binned_binning(m, d);
    if (c.message) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), Error::value(*c.message)) << c.name;
    } else {
      EXPECT_TRUE(r.ok()) << c.name;
    }
  }
}

TEST(FitBinned, CopiesTakeTheModelSplitSettingsAndLeaveTheDatasetAlone) {
  const Dataset d = small_dataset();
  // A full copy taken before preparing, so that the comparison near the end can detect a write to
  // the shared dataset.
  const Dataset before = d;
  QuorvelModel m;
  m.split_pessimism = 0.25;
  m.cat_prototype_bins = 3;
  m.cat_audit_strength = 0.5;
  m.split_contrast_penalty = 1.5;
  m.signal_gate = 2.5;
  auto r = prepare_fit_binned(m, d, 7, std::nullopt, std::vector<double>(200, 1.0));
  ASSERT_TRUE(r.ok());
  // in.labels, in.raw and in.eval refer to storage inside d, as the address checks below show, so
  // a dataset has to outlive the inputs prepared from it.
  const FitBinnedInputs& in = r.value();
  EXPECT_EQ(in.binned.split_pessimism, 0.25) << "the dataset's own 0.75 is not used";
  EXPECT_EQ(in.binned.cat_prototype_bins, 3u);
  EXPECT_EQ(in.binned.cat_audit_strength, 0.5);
  EXPECT_EQ(in.binned.split_contrast_penalty, 1.5);
  EXPECT_EQ(in.binned.signal_gate, 2.5);
  // Puts the five settings back to the dataset's values, 0.75 and four zeros, and compares the
  // whole record. This covers the remaining fields without naming them; a sixth setting taken from
  // the model would have to be reset here as well.
  BinnedData settings_back = in.binned;
  settings_back.split_pessimism = 0.75;
  settings_back.cat_prototype_bins = 0;
  settings_back.cat_audit_strength = settings_back.split_contrast_penalty = settings_back.signal_gate = 0.0;
  EXPECT_EQ(settings_back, d.binned) << "everything but the five settings is the dataset's";
  EXPECT_EQ(in.labels, &d.labels) << "the dataset's labels, read in place";
  EXPECT_EQ(in.raw.data(), d.raw.data()) << "the raw rows are the dataset's, read in place";
  EXPECT_EQ(in.raw.size(), d.raw.size());
  ASSERT_EQ(in.eval, &*d.eval) << "the dataset's evaluation set, read in place";
  EXPECT_EQ(in.eval->codes, d.eval->codes);
  EXPECT_EQ(in.eval->cll_codes, d.eval->cll_codes);
  EXPECT_EQ(in.eval->labels, d.eval->labels);
  EXPECT_EQ(in.eval->n_rows, 40u);
  EXPECT_EQ(in.n_rows, 200u);
  EXPECT_EQ(in.n_features_raw, 3u);
  EXPECT_EQ(in.n_rounds, 7u);
  EXPECT_FALSE(in.init_score.has_value());
  EXPECT_EQ(in.sample_weight, std::vector<double>(200, 1.0));
  EXPECT_EQ(in.cat_features, d.cat_features) << "a model without flags trains with the dataset's";
  EXPECT_TRUE(m.cat_features.empty()) << "the model takes them only by training";
  // The dataset is untouched, so a second model sees the same bins.
  EXPECT_EQ(d.binned, before.binned);
  EXPECT_EQ(d.binned.split_pessimism, 0.75);
  QuorvelModel other;
  auto r2 = prepare_fit_binned(other, d, 1, std::nullopt, std::nullopt);
  ASSERT_TRUE(r2.ok());
  // Only the bin indices are compared, because the five split settings come from each model and
  // differ between m and other.
  EXPECT_EQ(r2.value().binned.bin_indices, in.binned.bin_indices);
}

TEST(FitBinned, ScoreAndWeightLengths) {
  std::vector<double> three_classes(200);
  std::vector<double> two_labels(200, 0.0);
  for (std::size_t i = 0; i < 200; ++i) three_classes[i] = static_cast<double>(i % 3);
  // One label of 5 among zeros: two distinct labels, but the class count follows the largest
  // label, so there are 5 + 1 = 6 classes.
  two_labels[4] = 5.0;
  struct Case {
    const char* name;
    std::string task;
    std::vector<double> labels;
    std::optional<std::size_t> init_len, weight_len;
    std::optional<std::string> message;
  };
  // Start scores need one value per row, or rows times classes for "multiclass": 200 * 3 = 600 for
  // labels 0 to 2, and 200 * 6 = 1200 for labels 0 and 5. Weights stay at one per row whatever the
  // class count. When both lengths are wrong, as with 201 and 3, the start score is reported.
  const Case cases[] = {
      {"rows", "regression", {}, 200, 200, {}},
      {"short score", "regression", {}, 199, {}, "init_score length (199) must equal expected length (200)"},
      {"score before weight", "binary", {}, 201, 3, "init_score length (201) must equal expected length (200)"},
      {"three classes", "multiclass", three_classes, 600, {}, {}},
      {"three classes, one per row", "multiclass", three_classes, 200, {}, "init_score length (200) must equal expected length (600)"},
      {"labels 0 and 5", "multiclass", two_labels, 1200, {}, {}},
      {"weights count rows", "multiclass", three_classes, {}, 200, {}},
      {"short weights", "regression", {}, {}, 199, "sample_weight length (199) must equal n_rows (200)"},
      {"task string is exact", "Multiclass", three_classes, 200, {},
       "task must be one of \"regression\", \"binary\", \"poisson\", \"rank\", \"multiclass\", found \"Multiclass\""},
  };
  for (const auto& c : cases) {
    const Dataset d = small_dataset(c.labels);
    QuorvelModel m;
    m.task = c.task;
    std::optional<std::vector<double>> init, weight;
    if (c.init_len) init = std::vector<double>(*c.init_len, 0.0);
    if (c.weight_len) weight = std::vector<double>(*c.weight_len, 1.0);
    // init is passed as a copy, not moved, because it is compared with the prepared score below.
    auto r = prepare_fit_binned(m, d, 1, init, weight);
    if (c.message) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), Error::value(*c.message)) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name;
      EXPECT_EQ(r.value().init_score, init) << c.name;
    }
    EXPECT_TRUE(m.cat_features.empty()) << c.name << ": the checks only read the model";
  }
}

// The trained fields get values unlike those of a new record, and the whole model is then
// compared. A trained-state field added later needs such a value here too; left at its default, it
// would compare equal whether or not it is cleared.
TEST(FitBinned, ClearingEmptiesTheTrainedStateAndKeepsTheRest) {
  QuorvelModel m;
  m.trees.resize(3);
  m.tree_in_sample = {{1, 2}};
  m.dart_tree_weights = {0.5};
  m.val_losses = {1.0, 0.5};
  m.best_round = 4;
  m.n_classes = 3;
  m.multiclass_trees_per_class = 2;
  m.multiclass_tree_lr_scale = 0.5;
  m.vertical_prior = VerticalPrior{1.5, {{0.0, 1.0}}, {{0.1, 0.2, 0.3, 0.4}}};
  m.cat_offset_maps = {CtrMap{{1, 2.0}}};
  m.feature_usage_ema = {0.3};
  m.numeric_interaction_pairs = {{0, 1}};
  m.numeric_interaction_edges = {{1.0}};
  m.categorical_interaction_pairs = {{1, 2}};
  m.categorical_interaction_edges = {{2.0}};
  m.sumdiff_pairs = {{0, 2}};
  m.sumdiff_edges = {{3.0}};
  m.ordered_ctr_features = {1};
  m.ordered_ctr_priors = {0.5};
  m.ordered_ctr_maps = m.ordered_ctr_count_maps = m.ordered_ctr_pair_maps = m.cat_offset_maps;
  m.ordered_ctr_pair_count_maps = m.ordered_ctr_triple_maps = m.ordered_ctr_triple_count_maps = m.cat_offset_maps;
  m.ordered_ctr_pair_features = {{0, 1}};
  m.ordered_ctr_triple_features = {{0, 1, 2}};
  m.ordered_ctr_prior = 0.4;
  m.cfe_tuples = {{0, 1}};
  m.cfe_tables = {CfeTable{{7, CfeEntry{2.0, {1.0}}}}};
  m.cfe_prior = {0.2};
  m.cfe_resid_tables = m.cfe_tables;
  m.cfe_n_out = 1;
  m.cfe_resid_prior = 0.6;
  // Kept: options, start scores, the categorical flags and the stored bins.
  m.learning_rate = 0.05;
  m.base_score = 2.5;
  m.class_base_scores = {0.1, -0.1};
  m.cat_features = {true};
  m.binned = BinnedData{};
  m.n_features = 9;

  QuorvelModel want;  // the trained-state fields of a new record, the rest as set above
  want.learning_rate = m.learning_rate;
  want.base_score = m.base_score;
  want.class_base_scores = m.class_base_scores;
  want.cat_features = m.cat_features;
  want.binned = m.binned;
  want.n_features = m.n_features;
  // The prior is cleared in part: its mean of 1.5 survives, so a plain new record would not be
  // equal.
  want.vertical_prior.mean = 1.5;  // only the edges and effects are dropped
  clear_binned_fit_state(m);
  EXPECT_TRUE(m == want);
  EXPECT_TRUE(m.vertical_prior.effects.empty());
}

TEST(FitBinned, StartScoreByTask) {
  // The mean is 12 / 4 = 3, which is the regression start score; "poisson" starts from its
  // logarithm. The largest label is 6, so "multiclass" gets seven class scores, including classes
  // 4 and 5 that no row has.
  const std::vector<double> y{1.0, 2.0, 3.0, 6.0};
  struct Case { std::string task; std::optional<double> base; bool classes_set; };
  const Case cases[] = {
      {"regression", 3.0, false},
      {"poisson", std::log(3.0), false},
      {"rank", {}, false},
      {"multiclass", {}, true},
  };
  for (const auto& c : cases) {
    QuorvelModel m;
    m.task = c.task;
    // Neither value can result from these labels, so finding -7 or {9} afterwards means the field
    // was not written.
    m.base_score = -7.0;
    m.class_base_scores = {9.0};
    apply_start_score(m, y, 4, nullptr);
    EXPECT_DOUBLE_EQ(m.base_score, c.base.value_or(-7.0)) << c.task;
    if (c.classes_set) {
      EXPECT_EQ(m.class_base_scores.size(), 7u) << c.task;  // classes 0..6
    } else {
      // Tasks with a single start score also empty the class scores left by an earlier fit. "rank"
      // has no start score and leaves both fields as they were.
      EXPECT_EQ(m.class_base_scores, c.base ? std::vector<double>{} : std::vector<double>{9.0}) << c.task;
    }
  }
}

// With no rounds the driver's own work shows alone: reset, start score, prior, stored bins.
TEST(FitBinnedDriver, ResetsStartsAndStoresTheBins) {
  const Dataset d = small_dataset(std::vector<double>(200, 2.0));
  struct Case { const char* name; std::string task; bool init_score; double base_score; };
  // All labels are 2.0, so the regression mean is 2.0. It is still stored when start scores are
  // given per row, while "rank" keeps the -4.0 set below.
  const Case cases[] = {
      {"regression", "regression", false, 2.0},
      {"rank keeps its base score", "rank", false, -4.0},
      {"given start scores drop the prior", "regression", true, 2.0},
  };
  for (const auto& c : cases) {
    QuorvelModel m;
    m.task = c.task;
    m.base_score = -4.0;
    m.split_pessimism = 0.3;
    m.trees.resize(2);
    m.val_losses = {1.0};
    m.cfe_tuples = {{0, 1}};
    m.vertical_prior = VerticalPrior{0.5, {{1.0}}, {{0.1, 0.2, 0.3}}};
    m.binned = BinnedData{};
    m.n_features = 11;
    std::optional<std::vector<double>> init;
    if (c.init_score) init = std::vector<double>(200, 0.5);
    auto r = prepare_fit_binned(m, d, 0, init, std::nullopt);
    ASSERT_TRUE(r.ok()) << c.name;
    // Copied before the next line moves the inputs away; r must not be read for the bins after
    // that.
    BinnedData expected_bins = r.value().binned;
    fit_from_binned(m, std::move(r).value());
    EXPECT_EQ(m.n_features, 3u) << c.name;
    EXPECT_TRUE(m.trees.empty()) << c.name;
    EXPECT_TRUE(m.val_losses.empty()) << c.name;
    EXPECT_TRUE(m.cfe_tuples.empty()) << c.name;
    EXPECT_TRUE(m.vertical_prior.edges.empty() && m.vertical_prior.effects.empty()) << c.name;
    EXPECT_DOUBLE_EQ(m.base_score, c.base_score) << c.name;
    ASSERT_TRUE(m.binned.has_value()) << c.name;
    EXPECT_EQ(*m.binned, expected_bins) << c.name;
    EXPECT_EQ(m.binned->split_pessimism, 0.3) << c.name;
  }
}

// Without engineered columns a fit on the dataset must learn exactly what a fit on the same raw
// matrix learns: same bins, start score, trees and evaluation losses.
TEST(FitBinnedDriver, MatchesTheRawFitOnTheSameMatrix) {
  const std::vector<bool> cats{false, true, false};
  const auto x = testing::random_matrix(300, 3, 31, 0.1, -2.0, 2.0, cats, 5);
  const auto ex = testing::random_matrix(60, 3, 32, 0.1, -2.0, 2.0, cats, 5);
  // Non-negative labels (a "poisson" case runs too), missing values counting as 0.
  auto label = [](const testing::RandomMatrix& m, std::size_t r) {
    const double a = m.at(r, 0), b = m.at(r, 2);
    // A missing a needs no test, since NaN > 0.0 is false. A missing b does, because fabs would
    // pass the NaN on into the label. Example: a = 1.2 and b = -0.8 give 1 + 0.4 = 1.4.
    return (a > 0.0 ? 1.0 : 0.0) + (std::isnan(b) ? 0.0 : 0.5 * std::fabs(b));
  };
  std::vector<double> y(300), ey(60);
  for (std::size_t r = 0; r < 300; ++r) y[r] = label(x, r);
  for (std::size_t r = 0; r < 60; ++r) ey[r] = label(ex, r);
  struct Case { std::string task; bool eval, init, weights; };
  const Case cases[] = {
      {"regression", false, false, false},
      {"regression", true, true, true},
      {"poisson", true, false, true},
  };
  for (const auto& c : cases) {
    ModelOptions o;
    o.task = c.task;
    o.max_depth = 3;
    o.num_bins = 64;
    // Set on the model only, not in the DatasetArgs below. The two fits can agree on bins and
    // trees only if preparing carries it into the copied bins.
    o.split_pessimism = 0.1;
    o.cat_features = cats;
    o.early_stopping_rounds = c.eval ? 2 : 0;
    std::optional<std::vector<double>> init, weights;
    if (c.init) init = testing::random_vector(300, 33, -0.2, 0.2);
    if (c.weights) weights = testing::random_vector(300, 34, 0.5, 2.0);

    QuorvelModel from_raw = new_model_record(o);
    FitInputs fi;
    fi.x = x.values;
    fi.n_rows = 300;
    fi.n_features = 3;
    fi.y = y;
    fi.n_rounds = 6;
    if (c.eval) fi.eval = RawEvalInput{ex.values, 60, 3, ey};
    fi.init_score = init;
    fi.sample_weight = weights;
    ASSERT_TRUE(fit_from_raw(from_raw, std::move(fi)).ok());

    DatasetArgs a;
    a.x = x.values;
    a.n_rows = 300;
    a.n_features = 3;
    a.y = y;
    a.cat_features = cats;
    // Has to equal o.num_bins, as do the categorical flags; otherwise prepare_fit_binned refuses
    // the pair and nothing is compared.
    a.num_bins = 64;
    std::optional<EvalMatrix> emat;
    std::optional<std::vector<double>> ey_opt;
    if (c.eval) {
      emat = EvalMatrix{ex.values, 60, 3};
      ey_opt = ey;
    }
    auto d = dataset_new(std::move(a), std::move(emat), std::move(ey_opt));
    ASSERT_TRUE(d.ok());
    QuorvelModel from_bins = new_model_record(o);
    auto in = prepare_fit_binned(from_bins, d.value(), 6, init, weights);
    ASSERT_TRUE(in.ok());
    fit_from_binned(from_bins, std::move(in).value());

    // Two fits that learned nothing would also be equal, so the comparison needs at least one
    // tree. The checks that follow are exact, with no tolerance for rounding.
    ASSERT_FALSE(from_raw.trees.empty()) << c.task;
    EXPECT_EQ(from_bins.trees, from_raw.trees) << c.task;
    EXPECT_EQ(from_bins.base_score, from_raw.base_score) << c.task;
    EXPECT_EQ(from_bins.val_losses, from_raw.val_losses) << c.task;
    EXPECT_EQ(from_bins.best_round, from_raw.best_round) << c.task;
    EXPECT_EQ(from_bins.binned, from_raw.binned) << c.task;
    EXPECT_EQ(from_bins.n_features, from_raw.n_features) << c.task;
    // Evaluation losses are recorded exactly when an evaluation set was given, so the loss
    // comparison above is not between two empty lists in the cases with one.
    EXPECT_EQ(from_raw.val_losses.empty(), !c.eval) << c.task;
  }
}

// A second fit replaces the first; two models on one dataset learn the same trees.
TEST(FitBinnedDriver, RefitReplacesAndTheDatasetIsReusable) {
  const Dataset d = small_dataset();
  ModelOptions o;
  o.max_depth = 2;
  o.cat_features = {};
  // ASSERT_TRUE returns from the lambda only, not from the test, so the test goes on after a
  // failed preparation and the later checks fail as well.
  auto fit = [&](QuorvelModel& m, std::uint64_t rounds) {
    auto in = prepare_fit_binned(m, d, rounds, std::nullopt, std::nullopt);
    ASSERT_TRUE(in.ok());
    fit_from_binned(m, std::move(in).value());
  };
  QuorvelModel a = new_model_record(o), b = new_model_record(o);
  fit(a, 4);
  const std::size_t trees_after_four = a.trees.size();
  ASSERT_GT(trees_after_four, 0u);
  fit(a, 2);
  // If the second fit added to the first, the count could not fall below the one after four
  // rounds.
  EXPECT_LT(a.trees.size(), trees_after_four) << "the second fit starts from no trees";
  // Model a has been trained twice before this and b never. Equal trees, losses and bins show that
  // earlier fits leave nothing behind in the model or the dataset.
  fit(a, 4);
  fit(b, 4);
  EXPECT_EQ(a.trees, b.trees);
  EXPECT_EQ(a.val_losses, b.val_losses);
  EXPECT_EQ(a.binned, b.binned);
}

}  // namespace
}  // namespace quorvel

namespace quorvel {

TEST(FitBinnedDriver, InterruptPollStopsBetweenTrees) {
  const Dataset d = small_dataset();
  // The poll is asked once before each tree. With 0 the first answer already stops the fit and no
  // tree exists; with 4, polls one to four let a tree be built and the fifth stops it. The trees
  // finished by then stay in the model although the call throws.
  for (const int answer_after : {0, 4}) {
    QuorvelModel m;
    // 100 rounds are far more than the four trees wanted, so the fit ends through the poll and not
    // by running out of rounds.
    auto r = prepare_fit_binned(m, d, 100, std::nullopt, std::nullopt);
    ASSERT_TRUE(r.ok());
    int polls = 0;
    EXPECT_THROW(fit_from_binned(m, std::move(r).value(), [&] { return ++polls > answer_after; }), FitInterrupted);
    EXPECT_EQ(m.trees.size(), static_cast<std::size_t>(answer_after));
  }
}

}  // namespace quorvel
