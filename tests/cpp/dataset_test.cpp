/*
 * Builds Dataset records through dataset_new and compares what they hold with expected bin edges,
 * codes, stored settings or error messages. Small helpers turn a generated matrix or a single
 * column of distinct values into DatasetArgs, and each test then changes the fields it is about.
 * The tests start with the training side (bin count, clamped setting, copies of the input), go on
 * to empty and refused inputs, and end with evaluation rows coded by the edges learned from the
 * training rows. Results are checked with ok() before value() or error() is read from them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/run/dataset.h"
#include "test_data.h"
#include "tree/binning/binning.h"

namespace quorvel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Copies the matrix values, so a test can still compare the finished record with `m` after the
// arguments have been moved into dataset_new. Flags, bin counts and the category cap keep their
// defaults until the caller sets them.
DatasetArgs args_from(const testing::RandomMatrix& m, std::vector<double> y) {
  DatasetArgs a;
  a.x = m.values;
  a.n_rows = m.n_rows;
  a.n_features = m.n_features;
  a.y = std::move(y);
  return a;
}

// One column holding 0, 1, ..., n - 1: every row a distinct value, so the numeric edges number
// exactly the effective bin count whenever it does not exceed n.
DatasetArgs distinct_column(std::size_t n, std::uint64_t num_bins) {
  DatasetArgs a;
  a.n_rows = n;
  a.n_features = 1;
  for (std::size_t i = 0; i < n; ++i) a.x.push_back(static_cast<double>(i));
  a.y.assign(n, 0.0);
  a.num_bins = num_bins;
  return a;
}

// The expected edges follow min(num_bins, max(32, rows / 4)) with integer division. With 256
// requested, 131 rows give 32, 132 give 33 and 1000 give 250, while 2000 rows would give 500 and
// are held to 256. The floor of 32 does not raise a smaller request: 16 stays 16 at every row
// count.
TEST(Dataset, EffectiveBinCountFollowsRowsAndRequest) {
  struct Case { std::size_t rows; std::uint64_t num_bins; std::size_t edges; };
  const Case cases[] = {
      {100, 256, 32}, {131, 256, 32}, {132, 256, 33}, {1000, 256, 250}, {2000, 256, 256},
      {100, 16, 16},  {1000, 16, 16}, {2000, 16, 16},
  };
  for (const auto& c : cases) {
    auto r = dataset_new(distinct_column(c.rows, c.num_bins));
    ASSERT_TRUE(r.ok()) << c.rows;
    const Dataset& d = r.value();
    EXPECT_EQ(d.binned.bin_edges.at(0).size(), c.edges) << c.rows << " rows, num_bins " << c.num_bins;
    EXPECT_EQ(dataset_bin_count(c.num_bins, c.rows), c.edges);
    EXPECT_EQ(d.num_bins, c.num_bins) << "the requested count is kept, not the effective one";
  }
  // Codes are u16 with 0xFFFF reserved: no more than 65535 bins whatever was asked.
  EXPECT_EQ(dataset_bin_count(100000, 400000), 65535u);
}

// Negative numbers and NaN are both stored as zero, and positive values such as 3.0 pass through
// with no upper limit at 1.
TEST(Dataset, SplitPessimismIsClampedAndTheOtherSettingsStayZero) {
  struct Case { double given; double stored; };
  const Case cases[] = {{-1.0, 0.0}, {kNaN, 0.0}, {-0.0, 0.0}, {0.0, 0.0}, {0.5, 0.5}, {3.0, 3.0}};
  for (const auto& c : cases) {
    DatasetArgs a = distinct_column(10, 256);
    a.split_pessimism = c.given;
    auto r = dataset_new(std::move(a));
    ASSERT_TRUE(r.ok());
    const BinnedData& b = r.value().binned;
    EXPECT_EQ(b.split_pessimism, c.stored) << c.given;
    // -0.0 compares equal to 0.0, so the equality check above cannot tell them apart; the sign bit
    // shows that a plain positive zero was stored.
    EXPECT_FALSE(std::signbit(b.split_pessimism)) << c.given;
    EXPECT_EQ(b.cat_prototype_bins, 0u);
    EXPECT_EQ(b.cat_audit_strength, 0.0);
    EXPECT_EQ(b.split_contrast_penalty, 0.0);
    EXPECT_EQ(b.signal_gate, 0.0);
  }
}

TEST(Dataset, RecordHoldsCopiesAndTheBinsOfX) {
  const std::vector<bool> cats{false, true, false};
  const auto m = testing::random_matrix(300, 3, 11, 0.1, -5.0, 5.0, cats, 6);
  const auto y = testing::random_vector(300, 12);
  struct Case { std::vector<bool> given; std::vector<bool> used; std::uint64_t max_cat_bins; };
  // Empty flags stand for no categorical columns and are expanded to one false per column. The
  // last case repeats the flagged columns with a cap of 3 levels.
  const Case cases[] = {{{}, {false, false, false}, 0}, {cats, cats, 0}, {cats, cats, 3}};
  for (const auto& c : cases) {
    DatasetArgs a = args_from(m, y);
    a.cat_features = c.given;
    a.max_cat_bins = c.max_cat_bins;
    a.num_bins = 64;
    auto r = dataset_new(std::move(a));
    ASSERT_TRUE(r.ok());
    const Dataset& d = r.value();
    EXPECT_EQ(d.cat_features, c.used);
    EXPECT_EQ(d.max_cat_bins, c.max_cat_bins);
    EXPECT_EQ(d.raw.size(), m.values.size());
    // NaN is unequal to itself, so comparing the two vectors whole would fail on missing cells;
    // each cell must be equal or be NaN on both sides.
    for (std::size_t i = 0; i < m.values.size(); ++i)
      ASSERT_TRUE(d.raw[i] == m.values[i] || (std::isnan(d.raw[i]) && std::isnan(m.values[i])));
    EXPECT_EQ(d.labels, y);
    // Calling the binning directly with 64 is a fair reference because 300 / 4 = 75 exceeds the
    // request, so the effective count is 64 too. With fewer than 256 rows the two could differ.
    BinnedData want = build_binned_data(m.values.data(), 300, 3, 64, c.used, c.max_cat_bins);
    EXPECT_EQ(d.binned, want);
    EXPECT_EQ(dataset_n_rows(d), 300u);
    EXPECT_EQ(dataset_n_features(d), 3u);
    EXPECT_EQ(dataset_n_features_raw(d), 3u);
    EXPECT_FALSE(dataset_has_eval(d));
  }
}

TEST(Dataset, EmptyMatricesBuild) {
  struct Case { std::size_t rows, cols; };
  // No cells at all, columns without rows, and rows without columns. The two evaluation rows
  // always match the training width, so they are accepted and yield 2 x cols codes: 0, 6 and 0.
  for (const Case c : {Case{0, 0}, Case{0, 3}, Case{5, 0}}) {
    DatasetArgs a;
    a.n_rows = c.rows;
    a.n_features = c.cols;
    a.x.assign(c.rows * c.cols, 1.0);
    a.y.assign(c.rows, 0.0);
    auto r = dataset_new(std::move(a), EvalMatrix{std::vector<double>(2 * c.cols, 1.0), 2, c.cols},
                         std::vector<double>{1.0, 2.0});
    ASSERT_TRUE(r.ok()) << c.rows << "x" << c.cols;
    EXPECT_EQ(dataset_n_features(r.value()), c.cols);
    EXPECT_EQ(r.value().eval->codes.size(), 2 * c.cols);
  }
}

TEST(Dataset, RefusedInputsAndTheirMessages) {
  struct Case {
    const char* name;
    std::size_t y_len;
    std::vector<bool> cats;
    // An unset eval_rows leaves the evaluation matrix out and an unset eval_y_len leaves its
    // labels out, so either can be given alone.
    std::optional<std::size_t> eval_rows, eval_cols, eval_y_len;
    std::string message;
  };
  const std::vector<bool> three{false, false, true};
  // Two cases break several rules at once to fix which message wins. "y first" also has wrong
  // flags, width and evaluation labels, yet reports the y length; "width first" has 3 labels for 4
  // rows, yet reports the width.
  const Case cases[] = {
      {"short y", 9, {}, {}, {}, {}, "y length (9) must equal X rows (10)"},
      {"long y", 11, {}, {}, {}, {}, "y length (11) must equal X rows (10)"},
      {"y first", 9, {true}, 4, 5, 1, "y length (9) must equal X rows (10)"},
      {"short flags", 10, {true, false}, {}, {}, {}, "cat_features length (2) must equal X width (3)"},
      {"long flags", 10, {true, false, true, false}, {}, {}, {}, "cat_features length (4) must equal X width (3)"},
      {"eval_x alone", 10, three, 4, 3, {}, "eval_x and eval_y must be provided together"},
      {"eval_y alone", 10, three, {}, {}, 4, "eval_x and eval_y must be provided together"},
      {"eval width", 10, three, 4, 2, 4, "eval_x width (2) must equal X width (3)"},
      {"width first", 10, three, 4, 2, 3, "eval_x width (2) must equal X width (3)"},
      {"eval_y length", 10, three, 4, 3, 5, "eval_y length (5) must equal eval_x rows (4)"},
  };
  const auto m = testing::random_matrix(10, 3, 3, 0.0, 0.0, 4.0, three, 4);
  for (const auto& c : cases) {
    DatasetArgs a = args_from(m, std::vector<double>(c.y_len, 1.0));
    a.cat_features = c.cats;
    std::optional<EvalMatrix> ex;
    // eval_cols is read only when eval_rows is set, so a case that gives one must give the other.
    if (c.eval_rows) ex = EvalMatrix{std::vector<double>(*c.eval_rows * *c.eval_cols, 1.0), *c.eval_rows, *c.eval_cols};
    std::optional<std::vector<double>> ey;
    if (c.eval_y_len) ey = std::vector<double>(*c.eval_y_len, 0.0);
    auto r = dataset_new(std::move(a), std::move(ex), std::move(ey));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), Error::value(c.message)) << c.name;
  }
}

TEST(Dataset, EvalPairingCheck) {
  EXPECT_TRUE(check_eval_pairing(false, false).ok());
  EXPECT_TRUE(check_eval_pairing(true, true).ok());
  EXPECT_FALSE(check_eval_pairing(true, false).ok());
  EXPECT_FALSE(check_eval_pairing(false, true).ok());
}

// Coding the training rows with their own edges must give back the training codes and lookup
// codes, for numeric, categorical and capped categorical columns alike (levels dropped by the
// cap included).
TEST(Dataset, EvalSetOfTheTrainingRowsRepeatsTheTrainingCodes) {
  const std::vector<bool> cats{false, true, true, false};
  // 0 leaves the categories uncapped; 3 makes the cap drop levels, whose rows must get the same
  // shared code on both sides.
  for (const std::uint64_t max_cat : {0u, 3u}) {
    const auto m = testing::random_matrix(400, 4, 21 + max_cat, 0.15, -3.0, 3.0, cats, 9);
    DatasetArgs a = args_from(m, testing::random_vector(400, 5));
    a.cat_features = cats;
    a.max_cat_bins = max_cat;
    const auto eval_y = testing::random_vector(400, 6);
    auto r = dataset_new(std::move(a), EvalMatrix{m.values, 400, 4}, eval_y);
    ASSERT_TRUE(r.ok());
    const Dataset& d = r.value();
    ASSERT_TRUE(dataset_has_eval(d));
    const EvalSet& e = *d.eval;
    EXPECT_EQ(e.n_rows, 400u);
    EXPECT_EQ(e.labels, eval_y);
    // Only the size is compared, since the values may hold NaN, which would make equal copies
    // compare unequal.
    EXPECT_EQ(e.raw.size(), m.values.size());
    EXPECT_EQ(e.codes, d.binned.bin_indices) << "max_cat_bins " << max_cat;
    EXPECT_EQ(e.cll_codes, d.binned.cll_hash_bins) << "max_cat_bins " << max_cat;
  }
}

// New values: numeric ones clamp into the end bins; an unseen category is missing when every
// training level was kept, and takes the shared code of the dropped levels under the cap.
TEST(Dataset, EvalSetCodesNewValues) {
  // Column 0 numeric 1..10 (4 bins -> edges 3, 6, 8, 10); column 1 categorical, levels 1 and 2
  // both kept; column 2 categorical 7 x3, 3 x2, 5 x2, 9 x1, 2 kept (3 and 7).
  const double col2[10] = {7, 7, 7, 3, 3, 5, 5, 9, kNaN, kNaN};
  // The training matrix is filled row by row. Column 1 has exactly as many levels as the cap of 2
  // and loses none, whereas column 2 has four and loses 5 and 9. Levels 3 and 5 tie at two rows
  // each, and the smaller value is the one kept.
  DatasetArgs a;
  a.n_rows = 10;
  a.n_features = 3;
  for (int r = 0; r < 10; ++r) {
    a.x.push_back(r + 1.0);
    a.x.push_back(r % 2 + 1.0);
    a.x.push_back(col2[r]);
  }
  a.y.assign(10, 0.0);
  a.cat_features = {false, true, true};
  a.num_bins = 4;
  a.max_cat_bins = 2;
  // One evaluation row's values and the code expected in each column. A numeric edge belongs to
  // the bin below it: 3.0 gets code 0 and 3.5 gets code 1. In column 2 the kept levels 3 and 7 get
  // codes 0 and 1, and dropped levels share code 2, the next one after them.
  struct Row { double v0, v1, v2; std::uint16_t c0, c1, c2; };
  const Row rows[] = {
      {-100.0, 1.0, 3.0, 0, 0, 0},
      {3.0, 2.0, 7.0, 0, 1, 1},
      {3.5, 2.0, 5.0, 1, 1, 2},
      // 9 was folded into the unkept-level code by the cap; 11 and 2.5 were never seen: missing.
      {10.0, 9.0, 9.0, 3, kMissingCode, 2},
      {1e9, 2.5, 11.0, 3, kMissingCode, kMissingCode},
      {2.0, 1.0, 5.5, 0, 0, kMissingCode},
      {kNaN, kNaN, kNaN, kMissingCode, kMissingCode, kMissingCode},
  };
  EvalMatrix ex{{}, std::size(rows), 3};
  for (const auto& r : rows) ex.values.insert(ex.values.end(), {r.v0, r.v1, r.v2});
  auto res = dataset_new(std::move(a), std::move(ex), std::vector<double>(std::size(rows), 1.0));
  ASSERT_TRUE(res.ok());
  const Dataset& d = res.value();
  // The expected codes in `rows` hold only for these edges, so the test stops here if the binning
  // chose others.
  ASSERT_EQ(d.binned.bin_edges[0], (std::vector<double>{3, 6, 8, 10}));
  ASSERT_EQ(d.binned.bin_edges[2], (std::vector<double>{3, 7}));
  const EvalSet& e = *d.eval;
  const std::size_t n = std::size(rows);
  for (std::size_t i = 0; i < n; ++i) {
    // Codes are stored column by column, unlike the row-by-row input values, so column c of row i
    // is at c * n + i. With 7 rows, column 2 of row 3 is at 17.
    EXPECT_EQ(e.codes[0 * n + i], rows[i].c0) << "row " << i;
    EXPECT_EQ(e.codes[1 * n + i], rows[i].c1) << "row " << i;
    EXPECT_EQ(e.codes[2 * n + i], rows[i].c2) << "row " << i;
    // Lookup codes: categorical columns repeat their codes, the numeric column is 0.
    EXPECT_EQ(e.cll_codes[0 * n + i], 0) << "row " << i;
    EXPECT_EQ(e.cll_codes[1 * n + i], rows[i].c1) << "row " << i;
    EXPECT_EQ(e.cll_codes[2 * n + i], rows[i].c2) << "row " << i;
  }
}

}  // namespace
}  // namespace quorvel
