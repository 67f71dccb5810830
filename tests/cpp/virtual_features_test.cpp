// Virtual features: the value of every kind on raw rows and over columns, their registration as
// training columns, the codes of other row sets, the search's helpers and its acceptance, and
// the fit stage's agreement with what prediction computes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "model/features/virtual_features.h"
#include "model/features/virtual_scoring.h"
#include "model/features/virtual_search.h"
#include "model/file/model_checks.h"
#include "model/model_record.h"
#include "model/run/eval_set.h"
#include "model/run/fit_inputs.h"
#include "predict_fixtures.h"
#include "test_data.h"
#include "tree/binning/binning.h"
#include "tree/walks/traversal.h"
#include "tree/walks/traversal_raw.h"

namespace quorvel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// NaN compares unequal to itself, so a plain equality check would fail every case that expects
// NaN. Infinities of equal sign still match through ==, and so do 0.0 and -0.0.
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// Value of a definition under both rules on one row.
struct Values {
  double row;
  double column;
};

// Evaluates one definition twice on the same numbers: once from the flat row, once with each cell
// turned into a column of length one, so that row 0 of the column result is comparable with the
// row result.
Values both_rules(const VirtualFeatureDef& def, const std::vector<double>& row) {
  std::vector<std::vector<double>> columns;
  for (const double v : row) columns.push_back({v});
  return {eval_virtual_feature(def, row.data(), row.size()), compute_virtual_column(def, columns).at(0)};
}

// One table entry with a separate expectation for each rule, because the two rules part ways on
// infinite sources.
struct KindCase {
  const char* name;
  VirtualFeatureDef def;
  std::vector<double> row;
  double row_value;
  double column_value;
};

// The two expected values differ only where a source is infinite: the row rule carries the
// infinity through the formula, while the column rule gives NaN. Identity is the exception and
// passes the infinity on under both rules.
TEST(VirtualFeatures, EveryKindEvaluatesItsFormulaUnderBothRules) {
  // Levels are parallel to the per-level values in the cat cases. Category 2 matches index 1 and
  // yields 20; category 3 matches nothing and yields the fallback -1. For cat_dev_by the looked-up
  // value is subtracted: 25 - 50 = -25 on a match, 25 - 4 = 21 with the fallback.
  const std::vector<double> levels{1.0, 2.0, 5.0};
  // Worked values: the ratio divides by the absolute denominator plus the constant, so 6 / (0 +
  // 0.5) = 12 and 7 / (3 + 0.5) = 2. A value equal to its threshold counts as below it, which
  // closes gated_above, opens gated_below and gives walsh2 the sign -1. The cat_mean_by and
  // cat_std_by rows with a NaN number still return the level's value, since only the category
  // matters to them.
  const KindCase cases[] = {
      {"identity", {vfd::Identity{1}}, {0, 7.5}, 7.5, 7.5},
      {"identity of NaN", {vfd::Identity{0}}, {kNaN}, kNaN, kNaN},
      {"identity of inf", {vfd::Identity{0}}, {-kInf}, -kInf, -kInf},
      {"ratio by zero", {vfd::Ratio{0, 1, 0.5}}, {6, 0}, 12.0, 12.0},
      {"ratio by negative", {vfd::Ratio{0, 1, 0.5}}, {7, -3}, 2.0, 2.0},
      {"ratio of inf", {vfd::Ratio{0, 1, 0.5}}, {kInf, 1}, kInf, kNaN},
      {"diff", {vfd::Diff{1, 0}}, {2, 9}, 7.0, 7.0},
      {"product", {vfd::Product{0, 1}}, {-2, 4}, -8.0, -8.0},
      {"hinge_pos above", {vfd::HingePos{0, 1.5}}, {4}, 2.5, 2.5},
      {"hinge_pos below", {vfd::HingePos{0, 1.5}}, {-4}, 0.0, 0.0},
      {"hinge_pos of inf", {vfd::HingePos{0, 1.5}}, {kInf}, kInf, kNaN},
      {"hinge_pos inf at inf", {vfd::HingePos{0, kInf}}, {kInf}, 0.0, kNaN},
      {"hinge_neg", {vfd::HingeNeg{0, 1.5}}, {-0.5}, 2.0, 2.0},
      {"gated_above open", {vfd::GatedAbove{0, 1, 1.0}}, {2, 3}, 3.0, 3.0},
      {"gated_above closed at threshold", {vfd::GatedAbove{0, 1, 1.0}}, {1, 3}, 0.0, 0.0},
      {"gated_above gate inf", {vfd::GatedAbove{0, 1, 1.0}}, {kInf, 3}, 3.0, kNaN},
      {"gated_below open at threshold", {vfd::GatedBelow{0, 1, 1.0}}, {1, 3}, 3.0, 3.0},
      {"gated_below closed", {vfd::GatedBelow{0, 1, 1.0}}, {2, 3}, 0.0, 0.0},
      {"cat_mean_by match", {vfd::CatMeanBy{0, 1, levels, {10, 20, 50}, -1}}, {kNaN, 2}, 20.0, 20.0},
      {"cat_mean_by unseen", {vfd::CatMeanBy{0, 1, levels, {10, 20, 50}, -1}}, {0, 3}, -1.0, -1.0},
      {"cat_mean_by below all", {vfd::CatMeanBy{0, 1, levels, {10, 20, 50}, -1}}, {0, 0}, -1.0, -1.0},
      {"cat_mean_by no levels", {vfd::CatMeanBy{0, 1, {}, {}, -1}}, {0, 2}, -1.0, -1.0},
      {"cat_mean_by match beyond values", {vfd::CatMeanBy{0, 1, levels, {10, 20}, -1}}, {0, 5}, -1.0, -1.0},
      {"cat_mean_by NaN category", {vfd::CatMeanBy{0, 1, levels, {10, 20, 50}, -1}}, {0, kNaN}, kNaN, kNaN},
      {"cat_dev_by match", {vfd::CatDevBy{0, 1, levels, {10, 20, 50}, 4}}, {25, 5}, -25.0, -25.0},
      {"cat_dev_by unseen", {vfd::CatDevBy{0, 1, levels, {10, 20, 50}, 4}}, {25, 7}, 21.0, 21.0},
      {"cat_dev_by NaN number", {vfd::CatDevBy{0, 1, levels, {10, 20, 50}, 4}}, {kNaN, 1}, kNaN, kNaN},
      {"cat_std_by match", {vfd::CatStdBy{0, 1, levels, {0.5, 0.25, 2}, 9}}, {kNaN, 1}, 0.5, 0.5},
      {"log1p", {vfd::Log1p{0, 2.0}}, {std::exp(1.0) + 1.0}, 1.0, 1.0},
      {"log1p floored", {vfd::Log1p{0, 2.0}}, {1.0}, std::log(1e-9), std::log(1e-9)},
      {"log1p of -inf", {vfd::Log1p{0, 2.0}}, {-kInf}, std::log(1e-9), kNaN},
      {"sqrt_abs", {vfd::SqrtAbs{0}}, {-9}, 3.0, 3.0},
      {"square", {vfd::Square{0}}, {-3}, 9.0, 9.0},
      {"walsh2 at threshold", {vfd::Walsh2{0, 1.0, 1, 1.0}}, {1, 2}, -1.0, -1.0},
      {"walsh2 both above", {vfd::Walsh2{0, 1.0, 1, 1.0}}, {2, 2}, 1.0, 1.0},
      {"walsh2 both below", {vfd::Walsh2{0, 1.0, 1, 1.0}}, {0, 1}, 1.0, 1.0},
      {"walsh2 of inf", {vfd::Walsh2{0, 1.0, 1, 1.0}}, {kInf, 0}, -1.0, kNaN},
      {"walsh3", {vfd::Walsh3{0, 0.0, 1, 0.0, 2, 0.0}}, {1, -1, -1}, 1.0, 1.0},
      {"walsh3 with NaN", {vfd::Walsh3{0, 0.0, 1, 0.0, 2, 0.0}}, {1, -1, kNaN}, kNaN, kNaN},
  };
  for (const KindCase& c : cases) {
    const Values v = both_rules(c.def, c.row);
    EXPECT_TRUE(same(v.row, c.row_value)) << c.name << ": row rule gave " << v.row;
    EXPECT_TRUE(same(v.column, c.column_value)) << c.name << ": column rule gave " << v.column;
  }
}

// The mean and standard deviation lookups are left out of the list because they ignore their
// number column and stay finite when it is NaN.
TEST(VirtualFeatures, EveryKindOfTwoOrMoreSourcesIsNaNWhenASourceIsNaN) {
  // GatedBelow with gate 1.0 and threshold 0 is closed, yet a NaN in the gated column must still
  // give NaN and not the 0 of a closed gate. Likewise, CatDevBy with no levels must not treat a
  // NaN category as an unseen one and use its fallback.
  const VirtualFeatureDef defs[] = {{vfd::Ratio{0, 1, 1e-3}}, {vfd::Diff{0, 1}},        {vfd::Product{0, 1}},
                                    {vfd::GatedAbove{0, 1, 0}}, {vfd::GatedBelow{0, 1, 0}}, {vfd::Walsh2{0, 0, 1, 0}},
                                    {vfd::CatDevBy{0, 1, {}, {}, 0}}};
  for (const auto& def : defs)
    for (const std::vector<double>& row : {std::vector<double>{kNaN, 1.0}, std::vector<double>{1.0, kNaN}}) {
      const Values v = both_rules(def, row);
      EXPECT_TRUE(std::isnan(v.row) && std::isnan(v.column)) << def.kind_name();
    }
}

TEST(VirtualFeatures, ASourceBeyondTheRowOrTheColumnsIsAnInternalFailure) {
  // Column 3 is one past the end of the three-cell row below, the smallest index that is out of
  // range.
  const VirtualFeatureDef def{vfd::Diff{0, 3}};
  const std::vector<double> row{1, 2, 3};
  EXPECT_THROW(eval_virtual_feature(def, row.data(), row.size()), InternalFailure);
  EXPECT_THROW(compute_virtual_column(def, {{1}, {2}, {3}}), InternalFailure);
  // Here column 3 exists but holds one row where the others hold two, so uneven column lengths are
  // refused too.
  EXPECT_THROW(compute_virtual_column(def, {{1, 2}, {2, 3}, {3, 4}, {4}}), InternalFailure);
  // With no columns at all there are no rows to compute, so the result is empty even though the
  // definition names column 3.
  EXPECT_TRUE(compute_virtual_column(def, {}).empty());
}

// Training data of n rows and `width` raw columns, binned, with the values of one virtual column.
struct Registered {
  BinnedData data;
  std::vector<double> values;
};

// Builds data with a single constant raw column, which takes index 0, so the virtual feature under
// test is feature 1 in the checks that follow.
Registered register_values(std::vector<double> values) {
  const std::size_t n = values.size();
  const std::vector<double> x(n, 1.0);
  Registered r{build_binned_data(x.data(), n, 1, 32, {}, 0), std::move(values)};
  // The definition is only a label here: the raw column is 1.0 throughout, and registration
  // derives edges and codes from the values passed in.
  register_virtual_feature(r.data, VirtualFeatureDef{vfd::Identity{0}}, r.values);
  return r;
}

TEST(VirtualFeatures, RegistrationEdgesAndCodes) {
  {
    const Registered r = register_values({5.0, 2.0, kNaN, kNaN});  // two finite values
    // Two distinct values give one edge, the lower value. The 5.0 lies above it and shares code 0
    // with 2.0, because values beyond the last edge take the last code.
    EXPECT_EQ(r.data.bin_edges[1], std::vector<double>{2.0});
    EXPECT_EQ(std::vector<std::uint16_t>(r.data.column(1), r.data.column(1) + 4),
              (std::vector<std::uint16_t>{0, 0, kMissingCode, kMissingCode}));
  }
  {
    // One finite value: the non-finite rows are missing, and the edge is the value itself.
    const Registered r = register_values({kNaN, 3.0, kInf, kNaN});
    EXPECT_EQ(r.data.bin_edges[1], std::vector<double>{3.0});
    EXPECT_EQ(std::vector<std::uint16_t>(r.data.column(1), r.data.column(1) + 4),
              (std::vector<std::uint16_t>{kMissingCode, 0, kMissingCode, kMissingCode}));
    EXPECT_TRUE(r.data.feature_has_missing[1]);
    // The infinite row is left out of the count as well, so one of the four rows remains.
    EXPECT_EQ(r.data.feature_non_missing_count[1], 1u);
  }
  {
    std::vector<double> v(33);
    std::iota(v.begin(), v.end(), 0.0);
    // Reversed so that row 0 holds 32 and row 32 holds 0; the edges must come from the sorted
    // values and not from row order.
    std::reverse(v.begin(), v.end());
    const Registered r = register_values(v);
    // 33 distinct values exceed the limit of 31 edges. The edges run from 1 to 31, so neither the
    // smallest nor the largest value becomes one, and codes run from 0 to 30.
    ASSERT_EQ(r.data.bin_edges[1].size(), 31u);
    EXPECT_EQ(r.data.bin_edges[1].back(), 31.0);
    EXPECT_EQ(r.data.bin_edges[1].front(), 1.0);
    EXPECT_EQ(r.data.code(1, 0), 30);  // 32 shares the last code
    EXPECT_EQ(r.data.code(1, 32), 0);  // 0 lies below the first edge
  }
  {
    // 1000 values with many repeats: at most 31 edges, ascending and distinct.
    std::vector<double> v(1000);
    // 7919 leaves remainder 39 modulo 40, so the sequence steps through all 40 residues and each
    // value occurs 25 times. That is more distinct values than there can be edges.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>((i * 7919) % 40);
    const Registered r = register_values(v);
    const auto& e = r.data.bin_edges[1];
    EXPECT_LE(e.size(), 31u);
    // The predicate looks for a neighbouring pair that does not increase; reaching the end means
    // the edges are strictly ascending.
    EXPECT_TRUE(std::adjacent_find(e.begin(), e.end(), [](double a, double b) { return a >= b; }) == e.end());
  }
}

TEST(VirtualFeatures, RegistrationAppendsAWholeFeatureAndKeepsTheFirstIndex) {
  testing::RandomMatrix m = testing::random_matrix(200, 3, 5, 0.2);
  BinnedData data = build_binned_data(m.values.data(), 200, 3, 32, {}, 0);
  const VirtualFeatureDef a{vfd::Diff{0, 1}}, b{vfd::HingePos{2, 0.0}};
  register_virtual_feature(data, a, virtual_column_of_rows(a, m.values, 200, 3));
  // Virtual features take the ids after the raw columns, here 3 and then 4. The first id is set by
  // the first registration and must not move with later ones, and the raw count stays 3 while the
  // total grows to 5.
  EXPECT_EQ(data.virtual_first_id, 3u);
  register_virtual_feature(data, b, virtual_column_of_rows(b, m.values, 200, 3));
  EXPECT_EQ(data.virtual_first_id, 3u);
  EXPECT_EQ(data.n_features, 5u);
  EXPECT_EQ(data.n_raw_features, 3u);
  EXPECT_EQ(data.virtual_defs, (std::vector<VirtualFeatureDef>{a, b}));
  EXPECT_EQ(binned_inconsistency(data), std::nullopt);
  // One value short of the 200 rows: a column that does not cover every row is refused.
  EXPECT_THROW(register_virtual_feature(data, a, std::vector<double>(199)), InternalFailure);
}

// Rows with missing and infinite sources: the codes training registers for a virtual feature are
// the codes the same raw rows get at prediction, and a walk on raw rows reaches the leaf the
// binned training row reaches, for splits and for ramp terms on the feature.
TEST(VirtualFeatures, TrainingCodesAndRawWalksAgreeOnEveryRow) {
  testing::RandomMatrix m = testing::random_matrix(300, 3, 11, 0.15);
  // Puts an infinity into every 17th row, moving through the three columns and alternating in
  // sign, because infinite sources are where the row and column rules differ.
  for (std::size_t r = 0; r < 300; r += 17) m.at(r, r % 3) = r % 2 ? kInf : -kInf;
  BinnedData data = build_binned_data(m.values.data(), 300, 3, 32, {}, 0);
  const VirtualFeatureDef defs[] = {{vfd::GatedAbove{0, 1, 0.5}}, {vfd::Ratio{1, 2, 1e-3}}, {vfd::HingeNeg{2, 1.0}},
                                    {vfd::Walsh2{0, 0.0, 2, 0.0}}};
  for (const auto& def : defs) register_virtual_feature(data, def, virtual_column_of_rows(def, m.values, 300, 3));
  std::vector<std::uint16_t> codes;
  append_virtual_bins(data, codes, m.values, 300, 3);
  ASSERT_EQ(codes.size(), 4u * 300u);
  // The appended codes lie feature after feature, 300 per feature, and are compared in one sweep
  // that starts at feature 3 and runs through the four virtual columns of the training data.
  EXPECT_TRUE(std::equal(codes.begin(), codes.end(), data.column(3)));
  for (std::uint32_t f = 3; f < 7; ++f) {
    // Codes end at the number of edges less one, so a split at that last bin would have no
    // non-missing row beyond it; the loop stops before it. A feature with a single edge therefore
    // gets no walk here, only the code comparison above.
    const auto last = static_cast<std::uint16_t>(data.bin_edges[f].size() - 1);
    for (std::uint16_t bin = 0; bin < last; ++bin)
      for (const bool missing_left : {true, false}) {
        DecisionTree t = testing::stump(f, bin, -1.0, 1.0, missing_left);
        t.ramp_k = 1;
        // One ramp entry per node: none at the root and the feature itself at both leaves. The
        // slopes differ in sign and size, so a row that reaches the wrong leaf or uses another
        // ramp value shows in the output.
        t.ramp_features = {kNoFeature, f, f};
        t.ramp_slopes = {0.0, 0.25, -0.5};
        for (std::size_t r = 0; r < 300; ++r) {
          const double raw = tree_output_raw(t, 0, data, RawRow{m.values.data() + 3 * r, 3});
          // Exact equality is intended: both walks must do the same arithmetic. It also rules out
          // a NaN output, which would not equal itself.
          ASSERT_EQ(raw, tree_output_binned(t, data, r)) << "feature " << f << " bin " << bin << " row " << r;
        }
      }
  }
}

TEST(VirtualFeatures, SortedPairsMatchAStableSortOfTheFiniteRows) {
  std::mt19937_64 rng(9);
  const double specials[] = {kNaN, kInf, -kInf, 0.0, -0.0, 1e300, -1e-300};
  for (const std::size_t n : {0u, 1u, 50u, 5000u}) {
    // y is three longer than x, so its last values have no partner and must not appear among the
    // pairs.
    std::vector<double> x(n), y(n + 3);
    // About a quarter of the values are special and the rest are integers from -25 to 24, which
    // makes long runs of ties in the larger sizes.
    for (std::size_t i = 0; i < n; ++i) x[i] = rng() % 4 == 0 ? specials[rng() % 7] : static_cast<double>(rng() % 50) - 25;
    for (auto& v : y) v = rng() % 10 == 0 ? kNaN : static_cast<double>(rng() % 1000);
    std::vector<std::pair<double, double>> naive;
    for (std::size_t i = 0; i < n; ++i)
      if (std::isfinite(x[i]) && std::isfinite(y[i])) naive.emplace_back(x[i] == 0.0 ? 0.0 : x[i], y[i]);
    // Compares the first member only, so tied x values keep their row order and the y values
    // reveal any reordering.
    std::stable_sort(naive.begin(), naive.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const auto got = sorted_finite_pairs(x, y);
    ASSERT_EQ(got.size(), naive.size()) << n;
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].first, naive[i].first) << n << " at " << i;
      ASSERT_EQ(got[i].second, naive[i].second) << n << " at " << i;
      // Negative zero equals zero under ==, so the comparisons above cannot see it; the sign bit
      // shows whether zeros were normalised.
      ASSERT_FALSE(std::signbit(got[i].first) && got[i].first == 0.0);
    }
  }
}

TEST(VirtualFeatures, BestThresholdNeedsSixteenRowsOnEachSide) {
  for (const std::size_t left : {15u, 16u}) {
    std::vector<double> x, y;
    for (std::size_t i = 0; i < 40; ++i) {
      x.push_back(i < left ? 0.0 : 1.0);
      y.push_back(i < left ? -1.0 : 1.0);
    }
    // A row with a NaN x must neither count toward a side's 16 rows nor influence the threshold
    // through its large target.
    x.push_back(kNaN);
    y.push_back(5.0);
    const auto t = ltso_best_threshold(x, y);
    EXPECT_EQ(t.has_value(), left == 16u) << left;
    if (t) {
      // The threshold is the midpoint between the neighbouring values 0 and 1.
      EXPECT_EQ(*t, 0.5);
    }
  }
  // 31 rows cannot put 16 on each side, and equal values leave no point to split at.
  EXPECT_EQ(ltso_best_threshold(std::vector<double>(31, 1.0), std::vector<double>(31, 1.0)), std::nullopt);
}

TEST(VirtualFeatures, WinsorizingClampsTheExtremesAndZeroesNonFiniteValues) {
  std::vector<double> v(1000);
  std::iota(v.begin(), v.end(), 1.0);
  v.push_back(kNaN);
  const std::vector<double> w = winsorize_column(v);
  // Value i + 1 sits at index i. The largest, 1000, is pulled down to 999, while the smallest
  // keeps its value of 1.
  EXPECT_EQ(w[999], 999.0);
  EXPECT_EQ(w[0], 1.0);
  EXPECT_EQ(w[500], 501.0);
  EXPECT_EQ(w[1000], 0.0);
  // Infinities become 0 just as NaN does, and the single finite value is its own lower and upper
  // limit.
  EXPECT_EQ(winsorize_column(std::vector<double>{kNaN, 4.0, kInf}), (std::vector<double>{0.0, 4.0, 0.0}));
}

TEST(VirtualFeatures, StumpLeavesHoldTheLeastLeafSize) {
  // 30 usable rows: least leaf 8. The four large targets would be split off alone; the least
  // leaf moves the threshold to 7.5, between the evaluation values 7.4 and 7.6.
  std::vector<double> x(30), y(30);
  for (std::size_t i = 0; i < 30; ++i) {
    x[i] = static_cast<double>(i);
    y[i] = i < 4 ? 10.0 : -1.0;
  }
  const std::vector<double> xe{7.4, 7.6, kNaN, 1.0}, ye{1.0, -1.0, 2.0, kNaN};
  const auto g = ltso_stump_gains(x, y, xe, ye);
  ASSERT_TRUE(g.has_value());
  // Left mean (40 - 4) / 8, right mean -1; the NaN evaluation value is predicted as 0 and the
  // NaN target skipped.
  const double sse = (1.0 - 4.5) * (1.0 - 4.5) + 0.0 + 4.0;
  // The divisor is the plain sum of squares of the usable evaluation targets, 1 + 1 + 4 = 6, with
  // no mean taken off. The squared error is 12.25 + 0 + 4 = 16.25, so the gain is about -1.71: a
  // stump can do worse than predicting 0.
  EXPECT_DOUBLE_EQ(g->eval_gain, 1.0 - sse / 6.0);
  // 15 rows are too few to fit a stump, and in the next check a constant target leaves nothing to
  // explain; both return no result.
  EXPECT_FALSE(ltso_stump_gains(std::span(x).first(15), y, xe, ye).has_value());
  EXPECT_FALSE(ltso_stump_gains(x, std::vector<double>(30, 2.0), xe, ye).has_value());
}

// A source of fixed candidate columns for the acceptance.
struct Fixed {
  std::vector<VirtualFeatureDef> defs;
  std::vector<CandidateValues> values;
  int calls = 0;
  // The callback holds a pointer to this object, so the object must outlive the source it returns.
  CandidateSource source() {
    return {defs, [this](std::size_t i) {
              ++calls;
              return values.at(i);
            }};
  }
};

TEST(VirtualFeatures, AcceptanceTakesTheHonestDistinctCandidatesInScoreOrder) {
  const std::size_t n = 400;
  const std::vector<double> a = testing::random_vector(n, 1), b = testing::random_vector(n, 2);
  const std::vector<double> noise = testing::random_vector(n, 3);
  const std::vector<double> ea = testing::random_vector(n, 4), eb = testing::random_vector(n, 5);
  std::vector<double> y(n), ey(n), ey_flipped(n);
  for (std::size_t r = 0; r < n; ++r) {
    // Column a carries twice the weight of b, so it scores first, and the noise column has no part
    // in the target. Negating the evaluation targets reverses every relation learned in training,
    // so no candidate holds up there.
    y[r] = 2 * a[r] + b[r];
    ey[r] = 2 * ea[r] + eb[r];
    ey_flipped[r] = -ey[r];
  }
  Fixed f;
  // Each definition names its own position in the value list, which lets the checks below read
  // back which candidate was accepted.
  f.defs = {{vfd::Identity{0}}, {vfd::Identity{1}}, {vfd::Identity{2}}, {vfd::Identity{3}}};
  // Column 2 repeats column 1: equal scores keep the earlier, and the copy is then redundant.
  f.values = {{noise, noise}, {a, ea}, {a, ea}, {b, eb}};
  ScoringSettings s;
  s.max_accept = 3;
  struct Case {
    const char* name;
    const std::vector<double>* eval_targets;
    std::uint64_t max_accept;
    bool walsh_only;
    std::vector<std::size_t> expected;  // kinds' column numbers in acceptance order
  };
  // A limit of 3 still yields two, since the noise and the repeated column are turned away. In
  // walsh-only mode a limit of 0 lets one candidate through.
  const Case cases[] = {
      {"with evaluation", &ey, 3, false, {1, 3}},
      {"evaluation of the opposite sign", &ey_flipped, 3, false, {}},
      {"without evaluation", nullptr, 3, false, {1, 3}},
      {"limit 1", &ey, 1, false, {1}},
      {"limit 0", &ey, 0, false, {}},
      {"limit 0 in walsh-only mode", &ey, 0, true, {1}},
  };
  for (const Case& c : cases) {
    s.max_accept = c.max_accept;
    s.walsh_only = c.walsh_only;
    const auto accepted = score_and_accept(f.source(), y, c.eval_targets, s);
    std::vector<std::size_t> got;
    for (const auto& x : accepted) got.push_back(std::get<vfd::Identity>(x.def.kind).column);
    EXPECT_EQ(got, c.expected) << c.name;
    for (const auto& x : accepted) EXPECT_EQ(x.train_values, f.values[std::get<vfd::Identity>(x.def.kind).column].train);
  }
}

// The fit stage on rows with missing and infinite values, with a hold-out and (with fewer rows)
// without one: the registered codes are the codes prediction gives the same raw rows.
TEST(VirtualFeatures, FitStageRegistersWhatPredictionComputes) {
  ::setenv("QUORVEL_LTSO_ALLOW_NO_EVAL", "1", 1);
  for (const std::size_t n : {150u, 2000u}) {
    testing::RandomMatrix m = testing::random_matrix(n, 4, 21, 0.15);
    for (std::size_t r = 0; r < n; r += 13) m.at(r, r % 4) = r % 2 ? kInf : -kInf;
    FitInputs in;
    in.n_rows = n;
    in.n_features = 4;
    in.x = m.values;
    for (std::size_t r = 0; r < n; ++r) {
      // Missing and infinite inputs count as 0 in the target only, which keeps y finite while the
      // feature matrix keeps them.
      const double a = std::isfinite(m.at(r, 0)) ? m.at(r, 0) : 0.0, b = std::isfinite(m.at(r, 1)) ? m.at(r, 1) : 0.0;
      // b enters with full weight only where a exceeds 2, on top of a linear part in a - b, so the
      // target holds both a gate and a difference for the search to find.
      in.y.push_back((a > 2.0 ? b : 0.0) + 0.5 * (a - b));
    }
    QuorvelModel model;
    model.task = "regression";
    BinnedData data = build_binned_data(m.values.data(), n, 4, 32, {}, 0);
    virtual_feature_stage(model, data, nullptr, in, m.values);
    // Without at least one registered feature the comparisons below would pass on empty ranges.
    ASSERT_FALSE(data.virtual_defs.empty()) << n;
    EXPECT_EQ(data.n_features, 4 + data.virtual_defs.size());
    std::vector<std::uint16_t> codes;
    append_virtual_bins(data, codes, m.values, n, 4);
    EXPECT_TRUE(std::equal(codes.begin(), codes.end(), data.column(4))) << n;
    for (std::size_t d = 0; d < data.virtual_defs.size(); ++d)
      for (std::size_t r = 0; r < n; ++r)
        if (std::isnan(eval_virtual_feature(data.virtual_defs[d], m.values.data() + 4 * r, 4))) {
          // Checked in one direction only: a row value of NaN must be coded missing, but a missing
          // code may also stand where the row rule gives a number, as with an infinite gate.
          ASSERT_EQ(data.code(4 + d, r), kMissingCode) << n << " feature " << d << " row " << r;
        }
  }
  ::unsetenv("QUORVEL_LTSO_ALLOW_NO_EVAL");
}

}  // namespace
}  // namespace quorvel
