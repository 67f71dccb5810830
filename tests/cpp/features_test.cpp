/*
 * Checks the columns derived from raw features: tuple keys, interaction products and crosses, fold
 * evidence and its residual tables. Keys and cells are compared with fixed values, while fold
 * evidence is recomputed by slow brute_ functions that group rows by their rounded values and
 * never touch the hashed keys. The later tests run the whole fit driver and require prediction to
 * rebuild the same columns in the same order: raw, products, crosses, fold evidence, residual.
 * Fixtures are computed from the row number, so runs are repeatable. Many checks ask for exact
 * equality, because a cell that differs slightly may fall into another bin.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "model/features/augmented_matrix.h"
#include "model/features/evidence_stages.h"
#include "model/features/fold_evidence.h"
#include "model/features/interactions.h"
#include "model/features/tuple_keys.h"
#include "model/fit/fit_driver.h"
#include "model/model_record.h"
#include "model/predict/batch_predict.h"
#include "model/run/fit_inputs.h"
#include "platform/failure.h"
#include "tree/binning/binned_columns.h"
#include "tree/binning/binning.h"
#include "tree/binning/saved_edge_binning.h"

namespace quorvel {
namespace {

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The columns in cols index straight into row, so row must reach the largest of them; values
// elsewhere in row have no effect on the key.
std::uint64_t key_of(const std::vector<double>& row, const std::vector<std::uint64_t>& cols) {
  return tuple_key(row.data(), cols);
}

// Pins exact keys, so any change to the hash shows here; tables keyed with the old hash would no
// longer be found. The list also shows that 2.5 and 3.0 share a key, that {1, 2} and {2, 1} do
// not, and that a NaN gives 2^63, above the other keys listed.
TEST(TupleKeys, CheckValues) {
  struct Case { std::vector<double> row; std::uint64_t key; };
  const std::vector<Case> cases = {
      {{0.0}, 8553630041458514877ull},        {{1.0}, 1044099908112788609ull},
      {{-1.0}, 8226164358251975597ull},       {{2.5}, 897516580932769398ull},
      {{3.0}, 897516580932769398ull},         {{1.0, 2.0}, 6912000558662313897ull},
      {{2.0, 1.0}, 4041491205425009200ull},   {{1.0, 2.0, 3.0}, 5919889688083916486ull},
      {{1e19}, 3361675249490176360ull},       {{kNan}, 9223372036854775808ull},
      {{}, 683565275ull},
  };
  for (const auto& c : cases) {
    std::vector<std::uint64_t> cols(c.row.size());
    for (std::size_t i = 0; i < cols.size(); ++i) cols[i] = i;
    // The empty tuple reads no column, so the NaN put here only gives data() something to point
    // at; the expected key is 683565275, not the missing one.
    const std::vector<double> row = c.row.empty() ? std::vector<double>{kNan} : c.row;
    EXPECT_EQ(key_of(row, cols), c.key) << c.row.size();
  }
}

TEST(TupleKeys, RoundingSaturationAndOrder) {
  struct Case { std::vector<double> a, b; bool same; };
  // Values are rounded to whole numbers with halves away from zero, so 2.5 becomes 3 and -0.5
  // becomes -1, while -0.4 becomes 0. Beyond the 64-bit integer range they saturate, which makes
  // 1e19 equal to 1e30 but keeps it apart from -1e19.
  const std::vector<Case> cases = {
      {{2.5}, {3.0}, true},     {{2.4}, {2.0}, true},    {{-0.5}, {-1.0}, true},  {{-0.5}, {0.0}, false},
      {{0.4}, {-0.0}, true},    {{-0.4}, {0.0}, true},   {{1e19}, {1e30}, true},  {{-1e19}, {-1e30}, true},
      {{1e19}, {-1e19}, false}, {{1.0, 2.0}, {2.0, 1.0}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::uint64_t> cols(c.a.size());
    for (std::size_t i = 0; i < cols.size(); ++i) cols[i] = i;
    EXPECT_EQ(key_of(c.a, cols) == key_of(c.b, cols), c.same) << c.a[0] << " " << c.b[0];
    // Keys of present values stay below the missing key, so a real tuple cannot be mistaken for a
    // missing one.
    EXPECT_LT(key_of(c.a, cols), kMissingTupleKey);
  }
  // A non-finite value in a tuple column makes that row's key missing, only that row's.
  const std::vector<double> x = {1.0, kNan, 1.0, 2.0, kInf, 2.0, 5.0, -kInf};
  const std::vector<std::uint64_t> both = {0, 1};
  const auto keys = hash_tuple_keys(x, 4, 2, both);
  EXPECT_EQ(keys[0], kMissingTupleKey);
  EXPECT_EQ(keys[1], key_of({1.0, 2.0}, both));
  EXPECT_EQ(keys[2], kMissingTupleKey);
  EXPECT_EQ(keys[3], kMissingTupleKey);
  // With no tuple columns even the rows that hold NaN or infinity get the ordinary empty key: only
  // columns named in the tuple can make a row missing.
  for (const auto k : hash_tuple_keys(x, 4, 2, {})) EXPECT_EQ(k, 683565275u);
  // The matrix has columns 0 and 1, so index 2 is the first one out of range.
  const std::vector<std::uint64_t> beyond = {2};
  EXPECT_THROW(hash_tuple_keys(x, 4, 2, beyond), InternalFailure);
}

TEST(AugmentedMatrix, ProductAndCrossCells) {
  struct Case { double a, b, product, cross; };
  // The cross of two present values is a small whole number, and different pairs may share one:
  // {-1, 0}, {infinity, 0} and {1e30, 0} all give 189. A NaN on the left makes both results NaN,
  // whereas infinity spoils only the product, since infinity * 0 is NaN.
  const std::vector<Case> cases = {
      {1, 2, 2, 129},     {0, 0, 0, 0},         {3, 5, 15, 44},         {-1, 0, -0.0, 189}, {0, -1, -0.0, 159},
      {2.9, 1, 2.9, 231}, {-2.9, 1, -2.9, 27}, {256, 0, 0, 0},         {kInf, 0, kNan, 189}, {1e30, 0, 0, 189},
      {-kInf, 0, kNan, 0}, {kNan, 5, kNan, kNan}, {kNan, 0, kNan, kNan},
  };
  for (const auto& c : cases) {
    const double p = interaction_product(c.a, c.b), x = interaction_cross(c.a, c.b);
    // NaN never equals itself, so those cases need isnan. EXPECT_EQ holds -0.0 and 0.0 equal, so
    // the sign of a zero product is not checked.
    if (std::isnan(c.product)) EXPECT_TRUE(std::isnan(p)) << c.a << " " << c.b;
    else EXPECT_EQ(p, c.product) << c.a << " " << c.b;
    if (std::isnan(c.cross)) EXPECT_TRUE(std::isnan(x)) << c.a << " " << c.b;
    else EXPECT_EQ(x, c.cross) << c.a << " " << c.b;
  }
  EXPECT_EQ(interaction_product(2, 3), 6.0);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(interaction_product(kNan, 1)), 0x7FF8000000000000ull);
}

TEST(AugmentedMatrix, BlocksInOrderAndRawCellsBitIdentical) {
  // A NaN with extra payload bits. Comparing bits is the only way to see whether the raw cell was
  // copied unchanged, as any comparison of NaN values fails.
  const double payload = std::bit_cast<double>(0x7FF8000000000123ull);
  const std::vector<double> x = {1, 2, 3, payload, 5, 6};  // 2 rows x 3 columns
  QuorvelModel m;
  // Without pairs or evidence tables the result is just the raw matrix; cell 3 is row 1, column 0.
  const AugmentedMatrix copy = augment_features(m, x, 2, 3);
  EXPECT_EQ(copy.n_cols, 3u);
  ASSERT_EQ(copy.cells.size(), 6u);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(copy.cells[3]), 0x7FF8000000000123ull);

  m.numeric_interaction_pairs = {{0, 1}, {1, 2}};
  m.categorical_interaction_pairs = {{0, 2}};
  const AugmentedMatrix a = augment_features(m, x, 2, 3);
  ASSERT_EQ(a.n_cols, 6u);
  // Each row holds its raw cells, then the products, then the crosses: 1, 2, 3, then 1 * 2 and 2 *
  // 3, then the cross of 1 and 3. Row 1 therefore starts at cell 6, and its second product, 5 * 6,
  // is cell 10.
  const std::vector<double> row0 = {1, 2, 3, 2, 6, interaction_cross(1, 3)};
  for (std::size_t c = 0; c < 6; ++c) EXPECT_EQ(a.cells[c], row0[c]) << c;
  EXPECT_EQ(std::bit_cast<std::uint64_t>(a.cells[6]), 0x7FF8000000000123ull);
  EXPECT_TRUE(std::isnan(a.cells[9]));  // NaN * 5
  EXPECT_EQ(a.cells[10], 30.0);
  EXPECT_TRUE(std::isnan(a.cells[11]));
  EXPECT_EQ(engineered_column_count(m), 3u);
}

// ---- Interaction discovery ----

// y = x0 * x1 + small terms over numeric columns; columns from `n_cat` on are categorical with
// effects that depend on pairs of neighbouring columns.
struct InteractionData {
  std::vector<double> x, y;
  std::size_t rows = 0, cols = 0;
};

// Builds a row-major matrix with n_num numeric columns first and n_cat categorical ones after
// them. The label depends on the product of columns 0 and 1 and on whether neighbouring categories
// agree, so an interaction search has a known answer.
InteractionData interaction_data(std::size_t rows, std::size_t n_num, std::size_t n_cat, bool binary) {
  InteractionData d;
  d.rows = rows;
  d.cols = n_num + n_cat;
  for (std::size_t r = 0; r < rows; ++r) {
    double s = 0.0;
    std::vector<double> row;
    // Numeric values lie in [-1, 1]; column 2 is ten times smaller, so that it stays a minor term
    // and does not compete with the product.
    for (std::size_t j = 0; j < n_num; ++j)
      row.push_back(std::sin(static_cast<double>(r * (j + 3) % 997)) * (j == 2 ? 0.1 : 1.0));
    for (std::size_t j = 0; j < n_cat; ++j) row.push_back(static_cast<double>((r * (j + 2) + r / 7) % 5));
    if (n_num >= 2) s += row[0] * row[1] + 0.1 * row[2];
    // Agreement of two neighbours adds 0.7 and disagreement takes 0.2: categories 1, 1, 4 give 0.7
    // - 0.2 = 0.5, which is label 1 in the binary form.
    for (std::size_t j = 0; j + 1 < n_cat; ++j)
      s += (static_cast<int>(row[n_num + j]) == static_cast<int>(row[n_num + j + 1]) ? 0.7 : -0.2);
    d.x.insert(d.x.end(), row.begin(), row.end());
    d.y.push_back(binary ? (s > 0 ? 1.0 : 0.0) : s);
  }
  return d;
}

TEST(Interactions, CorrelationPairsFindTheProduct) {
  const InteractionData d = interaction_data(400, 4, 0, false);
  const std::vector<std::uint64_t> numeric = {0, 1, 2, 3};
  const auto pairs = correlation_pairs(d.x, d.rows, d.cols, d.y, numeric, 10);
  ASSERT_FALSE(pairs.empty());
  EXPECT_EQ(pairs[0].a, 0u);
  EXPECT_EQ(pairs[0].b, 1u);
  // Pairs come best first, so a caller can cut the list at its budget.
  for (std::size_t i = 1; i < pairs.size(); ++i) EXPECT_GE(pairs[i - 1].score, pairs[i].score);
  EXPECT_TRUE(correlation_pairs(d.x, 63, d.cols, d.y, numeric, 10).empty());  // fewer than 64 rows
}

// Rows of weight 0 are left out of the correlations and the probe: labels that point at another
// pair there change nothing.
TEST(Interactions, RowsOfWeightZeroPlayNoPart) {
  const InteractionData d = interaction_data(600, 4, 0, false);
  std::vector<double> weights(d.rows), other = d.y;
  for (std::size_t r = 0; r < d.rows; ++r) {
    // Every third row weighs nothing and the others weigh 1 to 5. The weightless rows alone get
    // labels built from columns 2 and 3, scaled by 40 so that they would dominate if they were
    // read.
    weights[r] = r % 3 == 0 ? 0.0 : 1.0 + static_cast<double>(r % 5);
    if (weights[r] == 0.0) other[r] = 40.0 * d.x[r * d.cols + 2] * d.x[r * d.cols + 3];
  }
  const std::vector<std::uint64_t> numeric = {0, 1, 2, 3};
  const auto pairs = correlation_pairs(d.x, d.rows, d.cols, d.y, numeric, 10, weights);
  ASSERT_FALSE(pairs.empty());
  EXPECT_EQ(pairs[0].a, 0u);
  EXPECT_EQ(pairs[0].b, 1u);
  const auto same = correlation_pairs(d.x, d.rows, d.cols, other, numeric, 10, weights);
  ASSERT_EQ(same.size(), pairs.size());
  // The scores must match exactly, not nearly: a weightless row may not even enter a sum, a mean
  // or a rounding step with its label.
  for (std::size_t i = 0; i < pairs.size(); ++i)
    EXPECT_TRUE(same[i].a == pairs[i].a && same[i].b == pairs[i].b && same[i].score == pairs[i].score) << i;
  const auto unweighted = correlation_pairs(d.x, d.rows, d.cols, other, numeric, 10);
  ASSERT_FALSE(unweighted.empty());
  EXPECT_NE(unweighted[0].a, 0u);  // the weightless rows' labels would lead elsewhere

  std::vector<std::vector<U64Pair>> found;
  // The cast gives both list elements one pointer type, without which the braced list has no
  // common type. The model and binned data are made anew in the loop because discover_interactions
  // adds pairs to the one and columns to the other.
  for (const std::vector<double>* labels : {&d.y, static_cast<const std::vector<double>*>(&other)}) {
    QuorvelModel m;
    m.auto_interactions = true;
    m.max_interaction_features = 3;
    m.cat_features.assign(d.cols, false);
    BinnedData data = build_binned_data(d.x.data(), d.rows, d.cols, 64, m.cat_features, 0);
    discover_interactions(m, data, d.x, d.rows, d.cols, *labels, weights, 10, 64);
    found.push_back(m.numeric_interaction_pairs);
  }
  EXPECT_FALSE(found[0].empty());
  EXPECT_EQ(found[0], found[1]);
}

TEST(Interactions, StageGatesAndBudgets) {
  // Each case switches the two stages on or off and bounds what they may add. The want_..._max
  // fields are upper limits, while the want_some flags say whether at least one pair must be
  // found.
  struct Case {
    std::string name, task;
    std::size_t n_num, n_cat;
    bool numeric, crosses;
    std::uint64_t budget, rounds;
    std::size_t want_numeric_max, want_cross_max;
    bool want_some_numeric, want_some_cross;
  };
  // A budget of 0 does not mean no pairs: the second case still expects numeric ones. It has no
  // rounds, and then the crosses stay empty although the stage is on. In the last case twelve
  // categorical columns offer 66 pairs, far more than the eight allowed.
  const std::vector<Case> cases = {
      {"crosses need a classification task", "regression", 1, 3, false, true, 0, 10, 0, 0, false, false},
      {"no probe trees without rounds", "binary", 4, 3, true, true, 0, 0, 10, 0, true, false},
      {"a budget of one takes the best correlation pair", "regression", 4, 0, true, false, 1, 10, 1, 0, true, false},
      {"at most eight crosses", "binary", 1, 12, true, true, 50, 15, 0, 8, false, true},
  };
  for (const auto& c : cases) {
    const InteractionData d = interaction_data(600, c.n_num, c.n_cat, c.task == "binary");
    QuorvelModel m;
    m.task = c.task;
    m.auto_interactions = c.numeric;
    m.auto_cat_interactions = c.crosses;
    m.max_interaction_features = c.budget;
    m.cat_features.assign(d.cols, false);
    for (std::size_t j = c.n_num; j < d.cols; ++j) m.cat_features[j] = true;
    BinnedData data = build_binned_data(d.x.data(), d.rows, d.cols, 64, m.cat_features, 0);
    discover_interactions(m, data, d.x, d.rows, d.cols, d.y, {}, c.rounds, 64);
    SCOPED_TRACE(c.name);
    EXPECT_LE(m.numeric_interaction_pairs.size(), c.want_numeric_max);
    EXPECT_LE(m.categorical_interaction_pairs.size(), c.want_cross_max);
    EXPECT_EQ(!m.numeric_interaction_pairs.empty(), c.want_some_numeric);
    EXPECT_EQ(!m.categorical_interaction_pairs.empty(), c.want_some_cross);
    // Each chosen pair must have become a column of the binned data too, or the model and the data
    // would disagree on column numbers.
    EXPECT_EQ(data.n_features, d.cols + m.numeric_interaction_pairs.size() + m.categorical_interaction_pairs.size());
    EXPECT_EQ(data.n_raw_features, data.n_features);
    if (c.budget == 1) {
      // With room for one pair the product behind the labels has to win.
      EXPECT_EQ(m.numeric_interaction_pairs, (std::vector<U64Pair>{{0, 1}}));
    }
    // Cross columns are categorical, their levels the distinct values seen.
    for (std::size_t i = 0; i < m.categorical_interaction_pairs.size(); ++i) {
      // Cross columns follow the raw columns and the products: with 1 raw numeric, 12 categorical
      // and no products, the first cross is column 13.
      const std::size_t f = d.cols + m.numeric_interaction_pairs.size() + i;
      EXPECT_TRUE(data.is_categorical[f]);
      EXPECT_EQ(data.bin_edges[f], m.categorical_interaction_edges[i]);
      const auto [a, b] = m.categorical_interaction_pairs[i];
      EXPECT_LT(a, b);
      EXPECT_TRUE(m.cat_features[a] && m.cat_features[b]);
      // A categorical code is an index into the column's levels, so looking it up must give back
      // the exact cross value of the row.
      for (std::size_t r = 0; r < d.rows; ++r)
        ASSERT_EQ(data.bin_edges[f][data.code(f, r)], interaction_cross(d.x[r * d.cols + a], d.x[r * d.cols + b]));
    }
  }
  // A cross column with no value has the single level 0.0 and every row missing.
  BinnedData data = build_binned_data(std::vector<double>(3, 1.0).data(), 3, 1, 8, {}, 0);
  append_categorical_column(data, {kNan, kNan, kNan});
  EXPECT_EQ(data.bin_edges[1], std::vector<double>{0.0});
  for (std::size_t r = 0; r < 3; ++r) EXPECT_EQ(data.code(1, r), kMissingCode);
  EXPECT_TRUE(data.feature_has_missing[1]);
}

// ---- Fold evidence against a brute-force computation ----

struct Fixture {
  std::vector<double> x;
  std::size_t rows = 0, cols = 4;
  std::vector<double> y;
};

// Three categorical columns (the last one with NaN) and a numeric one.
Fixture evidence_fixture(const std::string& task, std::size_t rows) {
  Fixture f;
  f.rows = rows;
  for (std::size_t r = 0; r < rows; ++r) {
    const double c0 = static_cast<double>((r * 7) % 6), c1 = static_cast<double>((r * 5 + r / 9) % 4);
    const double c3 = r % 11 == 0 ? kNan : static_cast<double>((r / 3) % 3);
    f.x.insert(f.x.end(), {c0, c1, std::sin(static_cast<double>(r)), c3});
    const double s = 0.8 * c0 - 1.1 * c1 + (r % 11 == 0 ? 0.0 : c3) + std::cos(3.0 * static_cast<double>(r));
    // Binary labels cut s at 1.2, multiclass ones are 0 to 2, and the other tasks, poisson
    // included, take s as it is.
    if (task == "binary") f.y.push_back(s > 1.2 ? 1.0 : 0.0);
    else if (task == "multiclass") f.y.push_back(static_cast<double>(static_cast<int>(c0 + c1 + (r % 5 == 0)) % 3));
    else f.y.push_back(s);
  }
  return f;
}

QuorvelModel evidence_model(const std::string& task) {
  QuorvelModel m;
  m.task = task;
  m.seed = 11;
  // Columns 0, 1 and 3 are categorical, giving three singles, three pairs and one triple; with the
  // pair limit six tuples remain.
  m.cat_features = {true, true, false, true};
  m.cat_fold_evidence = true;
  m.cfe_max_pairs = 2;  // three pairs exist: the third is dropped
  m.cfe_smooth = 5.0;
  return m;
}

// The number of outputs comes from the largest label, not from the number of distinct ones: labels
// 0, 2 and 5 give six outputs, three of them without rows.
std::size_t out_count(const std::string& task, const std::vector<double>& y) {
  if (task != "multiclass") return 1;
  return static_cast<std::size_t>(*std::max_element(y.begin(), y.end())) + 1;
}

// Targets are stored row by row with k values each, so row i, class c is t[i * k + c]. With one
// output the labels are the targets.
std::vector<double> one_hot_targets(const std::vector<double>& y, std::size_t k) {
  if (k == 1) return y;
  std::vector<double> t(y.size() * k, 0.0);
  for (std::size_t i = 0; i < y.size(); ++i) t[i * k + static_cast<std::size_t>(y[i])] = 1.0;
  return t;
}

double brute_logit(double v) {
  // Without the clamp a category whose rows all share a label would give an infinite logit.
  v = std::clamp(v, 1e-6, 0.999999);
  return std::log(v / (1 - v));
}

// The group mean is pulled towards the prior p as if s extra rows had that value, and the
// difference from p is then scaled down again for small groups. For n = 4, sum = 6, p = 0.5, s = 2
// the mean is 7 / 6, the difference 0.6667 and the result 0.6667 * 4 / 6.64 = 0.4016. A group with
// n = 0 gives 0. In log-odds form the difference is capped, more tightly for longer tuples.
double brute_evidence(bool log_odds, double n, double sum, double p, double s, std::size_t arity) {
  const double mean = (s * p + sum) / (s + n);
  const double c = arity == 1 ? 3.605 : arity == 2 ? 2.699 : 2.02;
  const double e = log_odds ? std::clamp(brute_logit(mean) - brute_logit(p), -c, c) : mean - p;
  return e * n / (1.32 * s + n);
}

// Rows sharing rounded values in the tuple (rows with a NaN belong to none): row lists per group.
std::map<std::vector<long long>, std::vector<std::size_t>> brute_groups(const Fixture& f,
                                                                        const std::vector<std::uint64_t>& tuple) {
  std::map<std::vector<long long>, std::vector<std::size_t>> groups;
  for (std::size_t r = 0; r < f.rows; ++r) {
    std::vector<long long> values;
    bool present = true;
    for (const auto c : tuple) {
      const double v = f.x[r * f.cols + c];
      if (std::isnan(v)) present = false;
      else values.push_back(std::llround(v));
    }
    // Values are pushed in tuple order, so the position in the map key is the position in the
    // tuple; callers rely on this to rebuild a row.
    if (present) groups[values].push_back(r);
  }
  return groups;
}

double brute_score(const Fixture& f, const std::vector<std::uint64_t>& tuple, const std::vector<double>& targets,
                   std::size_t k, const std::vector<double>& prior, double s) {
  // A single group cannot tell rows apart and scores 0.
  const auto groups = brute_groups(f, tuple);
  if (groups.size() < 2) return 0.0;
  double d = 0.0;
  for (const auto& [values, rows] : groups)
    for (std::size_t c = 0; c < k; ++c) {
      double t = 0.0;
      for (const auto r : rows) t += targets[r * k + c];
      const double n = static_cast<double>(rows.size());
      // Adds the squared excess over the expected sum, damped for small groups. Ten rows with sum
      // 8, prior 0.5 and s = 5 add (8 - 5)^2 / 15 = 0.6.
      d += (t - prior[c] * n) * (t - prior[c] * n) / (s + n);
    }
  // Many groups fit noise more easily, so the total is divided by a slowly growing function of
  // their number; with 4 groups the divisor is about 1.6.
  return d / std::pow(std::log(static_cast<double>(groups.size())) + 1.0, 0.539);
}

// Per tuple, rows x K evidence values: out of fold (folds given) or from the full groups.
std::vector<std::vector<double>> brute_evidence_values(const Fixture& f, const QuorvelModel& m,
                                                       const std::vector<double>& targets, std::size_t k,
                                                       const std::vector<std::uint8_t>* fold) {
  std::vector<std::vector<double>> out;
  const bool log_odds = m.task == "binary" || m.task == "multiclass";
  for (const auto& tuple : m.cfe_tuples) {
    // Rows missing from every group, those with a NaN in the tuple, keep evidence 0.
    std::vector<double> ev(f.rows * k, 0.0);
    for (const auto& [values, rows] : brute_groups(f, tuple))
      for (const auto i : rows)
        for (std::size_t c = 0; c < k; ++c) {
          double n = 0.0, sum = 0.0;
          for (const auto j : rows) {
            // Skipping the whole fold of row i leaves out row i as well, so its own label never
            // enters its evidence. If all rows of a group share one fold, n stays 0 and so does
            // the evidence.
            if (fold != nullptr && (*fold)[j] == (*fold)[i]) continue;
            n += 1.0;
            sum += targets[j * k + c];
          }
          ev[i * k + c] = brute_evidence(log_odds, n, sum, m.cfe_prior[c], m.cfe_smooth, tuple.size());
        }
    out.push_back(std::move(ev));
  }
  return out;
}

// The expected columns of the layout from per-tuple evidence values.
std::vector<std::vector<double>> brute_columns(const QuorvelModel& m, const std::vector<std::vector<double>>& ev,
                                               std::size_t rows, std::size_t k) {
  // With one output the order is the evidence of each tuple, the overall sum, then a sum and a
  // maximum for each tuple length present: six tuples of lengths 1, 2 and 3 give 6 + 1 + 3 * 2 =
  // 13 columns. With k outputs there are only a sum and a maximum per class, so three classes give
  // 6.
  std::vector<std::vector<double>> cols;
  const std::size_t t_count = ev.size();
  const auto agg = [&](std::size_t c, const std::vector<std::size_t>& members, double base, bool max) {
    std::vector<double> col(rows);
    for (std::size_t r = 0; r < rows; ++r) {
      double sum = 0.0, best = -kInf;
      for (const auto t : members) {
        sum += ev[t][r * k + c];
        best = std::max(best, ev[t][r * k + c]);
      }
      // The sum is divided by the member count to the power 0.723, between a plain sum and a mean,
      // and is shifted by the base. The maximum ignores the base.
      col[r] = max ? best : sum / std::pow(static_cast<double>(members.size()), 0.723) + base;
    }
    return col;
  };
  std::vector<std::size_t> all(t_count);
  for (std::size_t t = 0; t < t_count; ++t) all[t] = t;
  if (k == 1) {
    // The base is on the scale of the evidence: log-odds for binary, the plain mean for other
    // single-output tasks.
    const double w = m.task == "binary" ? brute_logit(m.cfe_prior[0]) : m.cfe_prior[0];
    for (const auto& e : ev) cols.push_back(e);
    cols.push_back(agg(0, all, w, false));
    for (const auto& [lo, hi] : std::vector<std::pair<std::size_t, std::size_t>>{{1, 1}, {2, 2}, {3, 4}}) {
      std::vector<std::size_t> members;
      for (std::size_t t = 0; t < t_count; ++t)
        if (m.cfe_tuples[t].size() >= lo && m.cfe_tuples[t].size() <= hi) members.push_back(t);
      // A length without tuples adds no columns, so the layout depends on which tuples were kept.
      if (members.empty()) continue;
      cols.push_back(agg(0, members, w, false));
      cols.push_back(agg(0, members, w, true));
    }
    return cols;
  }
  for (std::size_t c = 0; c < k; ++c) {
    cols.push_back(agg(c, all, brute_logit(m.cfe_prior[c]), false));
    cols.push_back(agg(c, all, 0.0, true));
  }
  return cols;
}

// An ASSERT in here leaves only this function; the calling test goes on after it.
void expect_columns_near(const Columns& got, const std::vector<std::vector<double>>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t c = 0; c < got.size(); ++c) {
    ASSERT_EQ(got[c].size(), want[c].size()) << what << " column " << c;
    for (std::size_t r = 0; r < got[c].size(); ++r)
      ASSERT_NEAR(got[c][r], want[c][r], 1e-12) << what << " column " << c << " row " << r;
  }
}

TEST(FoldEvidence, TablesPriorsAndOutOfFoldColumnsMatchBruteForce) {
  // The last case leaves classes without rows (labels 0, 2 and 5 of six classes).
  const std::vector<std::pair<std::string, std::vector<double>>> cases = {
      {"regression", {}}, {"binary", {}}, {"multiclass", {}}, {"multiclass", {0.0, 2.0, 5.0}}};
  for (const auto& [task, relabel] : cases) {
    SCOPED_TRACE(task + (relabel.empty() ? "" : " with empty classes"));
    Fixture f = evidence_fixture(task, 160);
    // Labels 0, 1 and 2 become 0, 2 and 5, so classes 1, 3 and 4 have a prior of 0 and must still
    // get their columns.
    for (double& v : f.y)
      if (!relabel.empty()) v = relabel[static_cast<std::size_t>(v)];
    QuorvelModel m = evidence_model(task);
    // Fills the model's tuples, tables and prior and returns the training columns; the checks
    // below take these two results apart.
    const Columns cols = fit_cat_fold_evidence(m, f.x, f.rows, f.cols, f.y);
    const std::size_t k = out_count(task, f.y);
    const std::vector<double> targets = one_hot_targets(f.y, k);
    ASSERT_EQ(m.cfe_n_out, k);
    ASSERT_EQ(m.cfe_prior.size(), k);
    for (std::size_t c = 0; c < k; ++c) {
      double sum = 0.0;
      for (std::size_t r = 0; r < f.rows; ++r) sum += targets[r * k + c];
      EXPECT_NEAR(m.cfe_prior[c], sum / static_cast<double>(f.rows), 1e-15);
    }

    // Tuples: the positive singles by score, then the best cfe_max_pairs pairs, then the triple.
    std::vector<std::pair<double, std::uint64_t>> singles;
    for (const std::uint64_t j : {0u, 1u, 3u}) singles.push_back({brute_score(f, {j}, targets, k, m.cfe_prior, 5.0), j});
    // The sort is stable so that equal scores keep column order; another order would change the
    // tuples and, through them, the keys.
    std::stable_sort(singles.begin(), singles.end(), [](auto& a, auto& b) { return a.first > b.first; });
    std::vector<std::vector<std::uint64_t>> want_tuples;
    for (const auto& [score, j] : singles) {
      ASSERT_GT(score, 0.0);
      want_tuples.push_back({j});
    }
    const auto top = [&](std::size_t i) { return singles[i].second; };
    std::vector<std::pair<double, std::vector<std::uint64_t>>> pairs;
    // Pairs are built from the ranked singles, best first, and not in column order. The order
    // inside a tuple matters because {a, b} and {b, a} hash to different keys.
    for (std::size_t a = 0; a < 3; ++a)
      for (std::size_t b = a + 1; b < 3; ++b)
        pairs.push_back({brute_score(f, {top(a), top(b)}, targets, k, m.cfe_prior, 5.0), {top(a), top(b)}});
    std::stable_sort(pairs.begin(), pairs.end(), [](auto& a, auto& b) { return a.first > b.first; });
    for (std::size_t i = 0; i < 2; ++i)
      if (pairs[i].first > 0) want_tuples.push_back(pairs[i].second);
    want_tuples.push_back({top(0), top(1), top(2)});
    EXPECT_EQ(m.cfe_tuples, want_tuples);

    // Tables: one entry per group, full-data counts and sums.
    ASSERT_EQ(m.cfe_tables.size(), m.cfe_tuples.size());
    for (std::size_t t = 0; t < m.cfe_tuples.size(); ++t) {
      const auto groups = brute_groups(f, m.cfe_tuples[t]);
      ASSERT_EQ(m.cfe_tables[t].size(), groups.size());
      for (const auto& [values, rows] : groups) {
        std::vector<double> row(f.cols);
        // Puts the group's rounded values back into their columns; the rest stay 0 and are not
        // read. Since a rounded value hashes like the original, the key must be found in the
        // table.
        for (std::size_t i = 0; i < m.cfe_tuples[t].size(); ++i) row[m.cfe_tuples[t][i]] = static_cast<double>(values[i]);
        const auto cell = m.cfe_tables[t].find(key_of(row, m.cfe_tuples[t]));
        ASSERT_TRUE(cell.has_value());
        EXPECT_EQ(cell->count, static_cast<double>(rows.size()));
        ASSERT_EQ(cell->sums.size(), k);
        for (std::size_t c = 0; c < k; ++c) {
          double sum = 0.0;
          for (const auto r : rows) sum += targets[r * k + c];
          EXPECT_NEAR(cell->sums[c], sum, 1e-12);
        }
      }
    }

    // Training columns: out of fold.
    const auto fold = shuffled_folds(f.rows, evidence_fold_count(m.cfe_folds, f.rows), m.seed + 3326);
    const auto oof = brute_evidence_values(f, m, targets, k, &fold);
    expect_columns_near(cols, brute_columns(m, oof, f.rows, k), "training");
    EXPECT_EQ(cols.size(), cfe_column_count(m));

    // New rows: the training rows themselves get the full-table values.
    const auto full = brute_evidence_values(f, m, targets, k, nullptr);
    // With no folds a row's own label counts in its group, so these values differ from the
    // training columns although the rows are the same.
    expect_columns_near(apply_cfe_tables(m, f.x, f.rows, f.cols), brute_columns(m, full, f.rows, k), "apply");
  }
}

// Training reads the evidence columns out of fold, binned at quantiles of those values so that
// the categories stay apart; prediction reads the full tables. The stage hands over the codes
// prediction gives the training rows, with the same edges, for the passes that refit the trees.
TEST(FoldEvidence, TrainingRowsReadOutOfFoldValuesAndTheirPredictedCodesComeAlong) {
  for (const std::string task : {"regression", "binary", "multiclass"}) {
    SCOPED_TRACE(task);
    const Fixture f = evidence_fixture(task, 400);
    QuorvelModel m = evidence_model(task);
    BinnedData data = build_binned_data(f.x.data(), f.rows, f.cols, 64, m.cat_features, 0);
    // Copied before the stage appends its columns, so the same columns can be appended here
    // separately and compared.
    BinnedData quantiles = data;
    PredictedEvidenceCodes codes;
    const std::vector<std::vector<double>> edges =
        fold_evidence_stage(m, data, f.x, f.rows, f.cols, f.y, {}, 64, {}, &codes);
    // Fitting again with the same model and rows repeats what the stage did and gives the
    // out-of-fold values that the stage itself turns into codes.
    const Columns trained = fit_cat_fold_evidence(m, f.x, f.rows, f.cols, f.y);
    const Columns predicted = apply_cfe_tables(m, f.x, f.rows, f.cols);
    append_numeric_columns(quantiles, trained, 64);
    ASSERT_EQ(edges.size(), predicted.size());
    ASSERT_EQ(data.n_features, f.cols + predicted.size());
    ASSERT_EQ(codes.first, f.cols);
    ASSERT_EQ(codes.codes.size(), predicted.size());
    std::size_t cut = 0, moved = 0;
    for (std::size_t j = 0; j < predicted.size(); ++j) {
      const std::size_t col = f.cols + j;
      EXPECT_EQ(data.bin_edges[col], edges[j]);
      EXPECT_EQ(edges[j], quantiles.bin_edges[col]);
      cut += edges[j].size() > 2;
      for (std::size_t r = 0; r < f.rows; ++r) {
        ASSERT_EQ(data.code(col, r), quantiles.code(col, r)) << "column " << j << " row " << r;
        // These codes place the full-table values between the edges taken from out-of-fold values,
        // just as prediction would.
        ASSERT_EQ(codes.codes[j][r], numeric_code(edges[j], predicted[j][r])) << "column " << j << " row " << r;
        // Counts the rows whose two codes differ. Were it 0, the test could not tell the two kinds
        // of values apart.
        moved += codes.codes[j][r] != data.code(col, r);
      }
    }
    EXPECT_EQ(cut, predicted.size());  // every column keeps its values apart
    EXPECT_GT(moved, 0u);              // and prediction puts some training rows in other bins
  }
}

TEST(FoldEvidence, UnseenCategoriesGiveTheBases) {
  const Fixture f = evidence_fixture("binary", 120);
  QuorvelModel m = evidence_model("binary");
  ASSERT_FALSE(fit_cat_fold_evidence(m, f.x, f.rows, f.cols, f.y).empty());
  // Row 0 never-seen values, row 1 all missing, row 2 a seen row.
  std::vector<double> x = {99, 98, 0.5, 97, kNan, kNan, 0.5, kNan};
  x.insert(x.end(), f.x.begin(), f.x.begin() + 4);
  const Columns cols = apply_cfe_tables(m, x, 3, 4);
  // The layout starts with one column per tuple, so column t_count is the overall sum and the
  // later ones come in pairs of sum and maximum.
  const std::size_t t_count = m.cfe_tuples.size();
  const double w = brute_logit(m.cfe_prior[0]);
  for (std::size_t r = 0; r < 2; ++r) {
    // An unseen category and a missing value look alike: both give evidence 0, so the sums fall
    // back to the base and the maxima to 0.
    for (std::size_t t = 0; t < t_count; ++t) EXPECT_EQ(cols[t][r], 0.0);
    EXPECT_NEAR(cols[t_count][r], w, 1e-15);
    for (std::size_t c = t_count + 1; c < cols.size(); c += 2) {
      EXPECT_NEAR(cols[c][r], w, 1e-15);
      EXPECT_EQ(cols[c + 1][r], 0.0);
    }
  }
  EXPECT_NE(cols[0][2], 0.0);
}

TEST(FoldEvidence, GatesLeaveNothingFitted) {
  struct Case { std::string name; std::size_t rows; std::string task; bool option; std::vector<bool> cats; };
  // Each case fails a single condition of the fit, and the other conditions hold.
  const std::vector<Case> cases = {
      {"39 rows", 39, "binary", true, {true, true, false, true}},
      {"option off", 120, "binary", true, {false, false, false, false}},
      {"no categorical column", 120, "binary", false, {true, true, false, true}},
      {"one class", 120, "multiclass", true, {true, true, false, true}},
  };
  for (const auto& c : cases) {
    Fixture f = evidence_fixture(c.task, c.rows);
    // The case is chosen by its name, so renaming it would leave three classes in the labels and
    // the fit would go ahead.
    if (c.name == "one class") std::fill(f.y.begin(), f.y.end(), 0.0);
    QuorvelModel m = evidence_model(c.task);
    m.cat_fold_evidence = c.option;
    m.cat_features = c.cats;
    // Stale values from an earlier fit: a fit that does not run must still clear them, or
    // prediction would build columns no tree was trained on.
    m.cfe_tuples = {{0}};  // emptied by the call
    m.cfe_n_out = 3;
    EXPECT_TRUE(fit_cat_fold_evidence(m, f.x, f.rows, f.cols, f.y).empty()) << c.name;
    EXPECT_TRUE(m.cfe_tuples.empty() && m.cfe_tables.empty() && m.cfe_prior.empty()) << c.name;
    EXPECT_EQ(m.cfe_n_out, 0u) << c.name;
  }
  // Forty rows are the smallest fit, one more than the first case.
  const Fixture f = evidence_fixture("binary", 40);
  QuorvelModel m = evidence_model("binary");
  EXPECT_FALSE(fit_cat_fold_evidence(m, f.x, f.rows, f.cols, f.y).empty());
}

// Rows of weight 0 leave their keys in the tables but add nothing to the counts, sums or prior,
// so their labels change nothing; the other rows count with their weight in units of the mean
// positive weight. "multiclass" reads no weight: its fit is the unweighted one.
TEST(FoldEvidence, RowsOfWeightZeroAddNothing) {
  for (const std::string task : {"regression", "binary", "poisson", "multiclass"}) {
    SCOPED_TRACE(task);
    const Fixture f = evidence_fixture(task, 160);
    std::vector<double> weights(f.rows), other = f.y;
    for (std::size_t r = 0; r < f.rows; ++r) {
      // Of 160 rows 40 weigh 0, 40 weigh 3 and 80 weigh 1. The total is 200 over 120 positive
      // rows, a mean of 5 / 3, so a row counts 1.8 or 0.6 and the counts still sum to 120.
      weights[r] = r % 4 == 0 ? 0.0 : r % 2 == 0 ? 3.0 : 1.0;
      if (weights[r] == 0.0)
        other[r] = task == "binary" ? 1.0 - f.y[r] : task == "multiclass" ? std::fmod(f.y[r] + 1.0, 3.0) : -3.0 * f.y[r];
    }
    QuorvelModel a = evidence_model(task), b = evidence_model(task), plain = evidence_model(task);
    const Columns cols_a = fit_cat_fold_evidence(a, f.x, f.rows, f.cols, f.y, weights);
    const Columns cols_b = fit_cat_fold_evidence(b, f.x, f.rows, f.cols, other, weights);
    const Columns cols_plain = fit_cat_fold_evidence(plain, f.x, f.rows, f.cols, f.y);
    ASSERT_FALSE(cols_a.empty());
    if (task == "multiclass") {
      EXPECT_EQ(cols_a, cols_plain);
      EXPECT_EQ(a.cfe_tables, plain.cfe_tables);
      continue;
    }
    EXPECT_EQ(cols_a, cols_b);
    EXPECT_EQ(a.cfe_tuples, b.cfe_tuples);
    EXPECT_EQ(a.cfe_tables, b.cfe_tables);
    EXPECT_EQ(a.cfe_prior, b.cfe_prior);
    // The prior is the weighted mean; a cell counts its rows' weights over the mean positive weight.
    double sum = 0.0, total = 0.0, positive = 0.0;
    for (std::size_t r = 0; r < f.rows; ++r) {
      sum += weights[r] * f.y[r];
      total += weights[r];
      positive += weights[r] > 0.0 ? 1.0 : 0.0;
    }
    EXPECT_NEAR(a.cfe_prior.at(0), sum / total, 1e-12);
    // Dividing by the mean positive weight makes the result independent of the weights' scale, so
    // cfe_smooth keeps its meaning as a number of rows.
    const double unit = total / positive;
    const auto groups = brute_groups(f, a.cfe_tuples.at(0));
    for (const auto& [values, rows] : groups) {
      std::vector<double> row(f.cols);
      for (std::size_t i = 0; i < a.cfe_tuples[0].size(); ++i) row[a.cfe_tuples[0][i]] = static_cast<double>(values[i]);
      const auto cell = a.cfe_tables[0].find(key_of(row, a.cfe_tuples[0]));
      ASSERT_TRUE(cell.has_value());
      double count = 0.0, label_sum = 0.0;
      for (const auto r : rows) {
        count += weights[r] / unit;
        label_sum += weights[r] / unit * f.y[r];
      }
      EXPECT_NEAR(cell->count, count, 1e-12);
      ASSERT_FALSE(cell->sums.empty());
      EXPECT_NEAR(cell->sums[0], label_sum, 1e-9);
    }
  }
}

TEST(FoldEvidence, ShortTableListsApplyTheirOwnLength) {
  QuorvelModel m;
  m.task = "regression";
  m.cfe_smooth = 2.0;
  m.cfe_n_out = 1;
  m.cfe_prior = {0.5};
  m.cfe_tuples = {{0}, {1}};
  const std::vector<double> x = {1, 2, 3, 4};  // 2 rows x 2 columns
  // Two tuples but one table: columns are built for the tables present. The entry holds count 4
  // and sum 6 for value 1 in column 0, so row 0 finds it and row 1, with value 3, does not.
  m.cfe_tables = {CfeTable{{key_of({1, 0}, {0}), CfeEntry{4.0, {6.0}}}}};
  const Columns cols = apply_cfe_tables(m, x, 2, 2);
  ASSERT_EQ(cols.size(), 4u);  // one evidence column, overall, single-group sum and max
  EXPECT_NEAR(cols[0][0], brute_evidence(false, 4, 6, 0.5, 2.0, 1), 1e-15);
  EXPECT_EQ(cols[0][1], 0.0);
  // With one table the divisor is 1, so the overall sum is just 0.4016 + 0.5 = 0.9016.
  EXPECT_NEAR(cols[1][0], cols[0][0] + 0.5, 1e-15);

  m.cfe_resid_prior = 0.1;
  m.cfe_resid_tables = {CfeTable{{key_of({3, 0}, {0}), CfeEntry{3.0, {0.9}}}}};
  const Columns resid = apply_cfe_residual_tables(m, x, 2, 2);
  ASSERT_EQ(resid.size(), 2u);
  // The residual evidence is a plain difference: (0.9 + 0.2) / 5 = 0.22, less the prior 0.1, is
  // 0.12, and 0.12 * 3 / 5.64 = 0.0638. The column after it is 0.0638 / 2^0.723 + 0.1, about
  // 0.1387.
  const double v = ((0.9 + 2.0 * 0.1) / (2.0 + 3.0) - 0.1) * 3.0 / (1.32 * 2.0 + 3.0);
  EXPECT_EQ(resid[0][0], 0.0);
  EXPECT_NEAR(resid[0][1], v, 1e-15);
  EXPECT_NEAR(resid[1][1], v / std::pow(2.0, 0.723) + 0.1, 1e-15);  // divides by the tuple count
  EXPECT_EQ(engineered_column_count(m), 4u + 2u);
  EXPECT_TRUE(apply_cfe_tables(m, x, 0, 2).empty());
}

// ---- The fit driver's engineered columns and their rebuilding at prediction ----

struct DriverData {
  FitInputs in;
  std::vector<double> eval_x;
};

// Two high-cardinality categorical columns whose combination matters, a small one, and two
// numeric columns whose product matters; evaluation rows include categories training never saw.
DriverData driver_data(std::size_t rows, std::size_t eval_rows) {
  DriverData d;
  const auto make = [](std::size_t n, std::uint64_t salt, bool unseen, std::vector<double>& x, std::vector<double>& y) {
    for (std::size_t r = 0; r < n; ++r) {
      // One multiplied hash supplies all five values from different bit ranges, which makes them
      // look unrelated while staying repeatable. u and v run from -1 to 0.998.
      const std::uint64_t h = (r + salt) * 0x9E3779B97F4A7C15ull;
      double a = static_cast<double>((h >> 20) % 40), b = static_cast<double>((h >> 30) % 30);
      const double c = static_cast<double>((h >> 40) % 4);
      const double u = static_cast<double>((h >> 8) % 1000) / 500.0 - 1.0;
      const double v = static_cast<double>((h >> 44) % 1000) / 500.0 - 1.0;
      // Training values of a stay below 40, so 100 and above is certain to be unseen.
      if (unseen && r % 4 == 0) a = 100.0 + static_cast<double>(r);
      if (unseen && r % 7 == 0) b = kNan;
      x.insert(x.end(), {a, b, c, u, v});
      // A missing b counts as 0, because converting NaN to an integer is undefined. Equal
      // remainders by 3 raise the score, an effect neither column shows alone.
      const double s = (static_cast<long long>(a) % 3 == static_cast<long long>(std::isnan(b) ? 0 : b) % 3 ? 1.5 : -1.0) +
                       2.0 * u * v + 0.3 * c;
      y.push_back(s > 0 ? 1.0 : 0.0);
    }
  };
  d.in.n_rows = rows;
  d.in.n_features = 5;
  make(rows, 0, false, d.in.x, d.in.y);
  std::vector<double> ey;
  // The salt is larger than any row count used here, so evaluation rows hash from other numbers
  // than training rows.
  make(eval_rows, 77777, true, d.eval_x, ey);
  d.in.eval = RawEvalInput{d.eval_x, eval_rows, 5, ey};
  d.in.n_rounds = 12;
  return d;
}

QuorvelModel driver_model() {
  QuorvelModel m;
  m.task = "binary";
  m.seed = 5;
  m.cat_features = {true, true, true, false, false};
  m.cat_fold_evidence = true;
  m.auto_interactions = true;
  m.auto_cat_interactions = true;
  m.cfe_residual_rounds = 2;
  // Columns 0 and 1 have up to 40 and 30 levels and reach this limit; column 2 with its 4 levels
  // stays an ordinary categorical column.
  m.cfe_demote_min_card = 8;
  m.early_stopping_rounds = 0;
  return m;
}

// Codes are stored column by column, so columns first to last - 1 are one unbroken range.
std::vector<std::uint16_t> column_codes(const std::vector<std::uint16_t>& codes, std::size_t rows, std::size_t first,
                                        std::size_t last) {
  return {codes.begin() + static_cast<std::ptrdiff_t>(first * rows),
          codes.begin() + static_cast<std::ptrdiff_t>(last * rows)};
}

TEST(EngineeredColumns, PredictionRebuildsTheMatrixTrainingUsed) {
  DriverData d = driver_data(3000, 300);
  QuorvelModel m = driver_model();
  run_fit_driver(m, d.in);
  const BinnedData& b = *m.binned;
  const std::size_t n_raw = 5;
  ASSERT_FALSE(m.numeric_interaction_pairs.empty());
  ASSERT_FALSE(m.categorical_interaction_pairs.empty());
  ASSERT_FALSE(m.cfe_tuples.empty());
  ASSERT_EQ(m.cfe_resid_tables.size(), m.cfe_tuples.size());
  EXPECT_EQ(m.numeric_interaction_edges.size(), m.numeric_interaction_pairs.size());
  EXPECT_EQ(m.categorical_interaction_edges.size(), m.categorical_interaction_pairs.size());
  // The two wide categorical columns were demoted: one bin for every present row.
  for (const std::size_t f : {0u, 1u}) EXPECT_EQ(b.bin_edges[f], std::vector<double>{0.0});
  EXPECT_EQ(b.bin_edges[2].size(), 4u);

  const std::size_t engineered = engineered_column_count(m);
  ASSERT_EQ(n_raw + engineered, b.n_raw_features);
  // The first column after raw, products and crosses. Up to here training and prediction must
  // agree on every code; beyond it training used out-of-fold values.
  const std::size_t interactions = n_raw + m.numeric_interaction_pairs.size() + m.categorical_interaction_pairs.size();

  // Training rows: the rebuilt raw and interaction columns code exactly as training coded them;
  // the fold-evidence columns (out of fold in training) are rebuilt from the full tables.
  const AugmentedMatrix train = augment_features(m, d.in.x, d.in.n_rows, n_raw);
  ASSERT_EQ(train.n_cols, b.n_raw_features);
  const auto train_codes = bin_matrix_columns(train.cells.data(), d.in.n_rows, train.n_cols, b);
  EXPECT_EQ(column_codes(train_codes, d.in.n_rows, 0, interactions), column_codes(b.bin_indices, d.in.n_rows, 0, interactions));
  const Columns cfe = apply_cfe_tables(m, d.in.x, d.in.n_rows, n_raw);
  // The augmented matrix is stored by rows and the evidence by columns, hence the two ways of
  // indexing.
  for (std::size_t c = 0; c < cfe.size(); ++c)
    for (std::size_t r = 0; r < d.in.n_rows; ++r) ASSERT_EQ(train.cells[r * train.n_cols + interactions + c], cfe[c][r]);

  // New rows with unseen categories: the evaluation codes training used equal the codes of the
  // matrix prediction builds.
  const std::size_t cfe_end = interactions + cfe_column_count(m);
  // prepare_eval_set needs the edges of the evidence columns separately, so they are cut out of
  // the finished binning at the same borders as the columns.
  EngineeredEdges edges;
  edges.fold_evidence.assign(b.bin_edges.begin() + static_cast<std::ptrdiff_t>(interactions),
                             b.bin_edges.begin() + static_cast<std::ptrdiff_t>(cfe_end));
  edges.residual.assign(b.bin_edges.begin() + static_cast<std::ptrdiff_t>(cfe_end),
                        b.bin_edges.begin() + static_cast<std::ptrdiff_t>(b.n_raw_features));
  // Only the codes are compared, so the labels may all be 0.
  const RawEvalInput eval_rows{d.eval_x, 300, n_raw, std::vector<double>(300, 0.0)};
  const EvalSet eval = prepare_eval_set(m, b, eval_rows, false, edges);
  const AugmentedMatrix rebuilt = augment_features(m, d.eval_x, 300, n_raw);
  ASSERT_EQ(rebuilt.n_cols, b.n_features);
  EXPECT_EQ(eval.codes, bin_matrix_columns(rebuilt.cells.data(), 300, rebuilt.n_cols, b));

  // The width check counts the raw columns only.
  std::vector<double> wide(300 * 6, 0.0);
  // Six columns is wrong for a model of five raw ones, even though the trees see more: engineered
  // columns are never the caller's to supply.
  const auto r = predict_batch(m, wide.data(), 300, 6, nullptr, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::ValueError);
  EXPECT_EQ(r.error().message, "predict: x has 6 columns but the model was trained on 5");
  EXPECT_TRUE(leaf_indices_batch(m, d.eval_x.data(), 300, 5).ok());
  EXPECT_FALSE(leaf_indices_batch(m, wide.data(), 300, 6).ok());
}

TEST(EngineeredColumns, SameModelOnOneOrEightThreads) {
  const auto run = [](int threads) {
    DriverData d = driver_data(700, 200);
    QuorvelModel m = driver_model();
    // The arena caps the threads for all work started inside it. Sums that depended on how work is
    // split would differ in their last bits, and the exact comparisons below would fail.
    tbb::task_arena arena(threads);
    arena.execute([&] { run_fit_driver(m, d.in); });
    return m;
  };
  const QuorvelModel one = run(1), eight = run(8);
  EXPECT_FALSE(one.cfe_tuples.empty());
  EXPECT_EQ(one.cfe_tuples, eight.cfe_tuples);
  EXPECT_EQ(one.cfe_tables, eight.cfe_tables);
  EXPECT_EQ(one.cfe_resid_tables, eight.cfe_resid_tables);
  EXPECT_EQ(one.cfe_resid_prior, eight.cfe_resid_prior);
  EXPECT_EQ(one.numeric_interaction_pairs, eight.numeric_interaction_pairs);
  EXPECT_EQ(one.categorical_interaction_pairs, eight.categorical_interaction_pairs);
  // Dereferenced so that the contents are compared, not the two addresses.
  EXPECT_EQ(*one.binned, *eight.binned);
  EXPECT_EQ(one.trees, eight.trees);
}

TEST(EngineeredColumns, ResidualRoundsGates) {
  struct Case { std::string task; std::size_t rows; bool built; };
  // Binary with 80 rows builds the residual tables and with 79 does not, which pins the smallest
  // row count; poisson gets none at 100 rows, where regression does.
  for (const auto& c : std::vector<Case>{{"binary", 80, true}, {"binary", 79, false}, {"regression", 100, true},
                                         {"poisson", 100, false}}) {
    DriverData d = driver_data(c.rows, 10);
    if (c.task == "poisson") for (double& y : d.in.y) y *= 3.0;
    QuorvelModel m = driver_model();
    m.task = c.task;
    // Without interactions the width is just the 5 raw columns plus evidence and residual ones, so
    // it can be worked out below.
    m.auto_interactions = m.auto_cat_interactions = false;
    // A leftover value that a fit without residual tables has to reset to 0.
    m.cfe_resid_prior = 7.0;
    run_fit_driver(m, d.in);
    ASSERT_EQ(m.cfe_tuples.empty(), false) << c.task << c.rows;
    EXPECT_EQ(!m.cfe_resid_tables.empty(), c.built) << c.task << c.rows;
    if (!c.built) {
      EXPECT_EQ(m.cfe_resid_prior, 0.0);
    }
    // One residual column per tuple and one that combines them.
    const std::size_t resid = c.built ? m.cfe_tuples.size() + 1 : 0;
    EXPECT_EQ(m.binned->n_raw_features, 5 + cfe_column_count(m) + resid) << c.task << c.rows;
  }
}

TEST(FitInputs, MulticlassLabelsMustBeClassIndices) {
  struct Case { double label; bool ok; };
  // A label must be a finite whole number of at least 0. Negative zero passes, as it equals 0, and
  // so does 65535.
  for (const auto& c : std::vector<Case>{{2.0, true}, {-0.0, true}, {1.5, false}, {-1.0, false}, {kNan, false},
                                         {kInf, false}, {65535.0, true}}) {
    const std::vector<double> labels = {0.0, c.label};
    const auto r = check_class_labels("multiclass", labels);
    EXPECT_EQ(r.ok(), c.ok) << c.label;
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind, ErrorKind::ValueError);
    }
  }
  // Other tasks are not held to class indices, so a negative fraction is fine for regression.
  const std::vector<double> fractional = {-1.5};
  EXPECT_TRUE(check_class_labels("regression", fractional).ok());
  // Through the whole input check, after every other check.
  FitInputs in;
  in.n_rows = 3;
  in.n_features = 1;
  in.x = {0, 1, 2};
  in.y = {0, 1, 0.5};
  const auto whole = validate_fit_inputs("multiclass", in);
  ASSERT_FALSE(whole.ok());
  EXPECT_EQ(whole.error().message, "multiclass labels must be class indices 0, 1, ..., found 0.5 at index 2");
  // An evaluation set with the right width but no rows is refused with its own message.
  const auto r = check_eval_shape(3, 3, 0, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "eval_x must have at least one row");
}

}  // namespace
}  // namespace quorvel
