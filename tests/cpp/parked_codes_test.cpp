#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/failure.h"
#include "tree/binning/binned_data.h"
#include "tree/binning/binning.h"
#include "tree/binning/parked_codes.h"
#include "tree/binning/saved_edge_binning.h"
#include "tree/growers/row_partition.h"
#include "tree/histograms/histogram.h"
#include "tree/splits/split_candidate.h"
#include "tree/walks/batch_update.h"
#include "tree/walks/traversal.h"
#include "predict_fixtures.h"

namespace quorvel {
namespace {

// Codes of `rows` x `cols` normal values with a share of NaN, binned with `bins` bins per column;
// with `every_255`, every such row holds bin 255 on each present cell of a column of 256 bins.
BinnedData binned_sample(std::size_t rows, std::size_t cols, double nan_share, std::uint64_t bins,
                         std::size_t every_255 = 0) {
  std::mt19937_64 rng(11);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> unit;
  std::vector<double> x(rows * cols);
  for (double& v : x) v = unit(rng) < nan_share ? std::nan("") : normal(rng);
  BinnedData b = build_binned_data(x.data(), rows, cols, bins, {}, 0);
  for (std::size_t f = 0; f < cols && every_255 > 0; ++f)
    for (std::size_t r = 0; r < rows && feature_bin_count(b, f) == 256; r += every_255)
      if (b.bin_indices[f * rows + r] != kMissingCode) b.bin_indices[f * rows + r] = 255;
  return b;
}

SplitCandidate threshold(std::uint64_t feature, std::uint16_t bin, bool missing_left) {
  SplitCandidate c;
  c.feature = feature;
  c.threshold_bin = bin;
  c.missing_goes_left = missing_left;
  return c;
}

enum class Copy { bytes, escaped_with_overflow, wide };

struct Shape {
  std::string name;
  std::size_t rows, cols;
  double nan_share;
  std::uint64_t bins;
  Copy copy;  // the row-major copy the shape gets
  std::size_t every_255 = 0;
};

// Byte entries without escapes, with escapes (256 bins and a missing code, some rows overflowing
// their escape slots), and the 16-bit row-major copy (too many rows overflow; too few features
// for escapes to pay; more bins than a byte holds).
const Shape kShapes[] = {
    {"255 bins and missing values", 3000, 4, 0.05, 255, Copy::bytes},
    {"256 bins without missing values", 3000, 4, 0.0, 256, Copy::bytes},
    {"256 bins and missing values, escaped", 6000, 14, 0.04, 256, Copy::escaped_with_overflow, 40},
    {"256 bins and many bin-255 rows, 16-bit copy", 6000, 14, 0.04, 256, Copy::wide, 4},
    {"256 bins and missing values, few features, 16-bit copy", 6000, 6, 0.04, 256, Copy::wide},
    {"1000 bins, 16-bit copy", 4000, 3, 0.05, 1000, Copy::wide},
};

void expect_copy(const BinnedData& b, Copy copy) {
  EXPECT_EQ(!b.row_major_bins.empty(), copy == Copy::wide);
  EXPECT_EQ(b.row_major_entries.has_escapes(), copy == Copy::escaped_with_overflow);
  if (copy == Copy::escaped_with_overflow) {
    EXPECT_FALSE(b.row_major_entries.overflow_rows.empty());
  }
}

// While set aside every code reads as it was, and the codes come back exactly, the row-major
// copy and the narrow copy gone.
TEST(ParkedCodes, ReadAsTheyWereAndComeBackExactly) {
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(s.name);
    BinnedData b = binned_sample(s.rows, s.cols, s.nan_share, s.bins, s.every_255);
    const std::vector<std::uint16_t> before = b.bin_indices;
    ASSERT_TRUE(park_column_codes(b));
    expect_copy(b, s.copy);
    EXPECT_TRUE(codes_parked(b));
    EXPECT_TRUE(b.bin_indices.empty());
    std::size_t wrong = 0;
    for (std::size_t f = 0; f < s.cols; ++f)
      for (std::uint32_t r = 0; r < s.rows; ++r) wrong += parked_code(b, f, r) != before[f * s.rows + r];
    EXPECT_EQ(wrong, 0u);
    unpark_column_codes(b);
    EXPECT_FALSE(codes_parked(b));
    EXPECT_EQ(b.bin_indices, before);
    EXPECT_TRUE(b.narrow_codes.empty());
    EXPECT_TRUE(b.row_major_bins.empty());
    EXPECT_TRUE(b.row_major_entries.entries.empty());
  }
}

// A partition of set-aside codes sends every row where the columns send it, missing rows and
// codes of 255 and above among them.
TEST(ParkedCodes, PartitionMatchesTheColumns) {
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(s.name);
    const BinnedData columns = binned_sample(s.rows, s.cols, s.nan_share, s.bins, s.every_255);
    BinnedData parked = clone_binned_data(columns);
    ASSERT_TRUE(park_column_codes(parked));
    for (const std::uint16_t bin : {std::uint16_t{3}, std::uint16_t{128}, std::uint16_t{254}, std::uint16_t{255}})
      for (const bool missing_left : {false, true}) {
        const SplitCandidate c = threshold(s.cols - 1, bin, missing_left);
        std::vector<std::uint32_t> a, b;
        for (std::uint32_t r = 0; r < s.rows; r += 1 + r % 3) a.push_back(r);
        b = a;
        const std::size_t left_a = partition_rows(a, c, columns);
        const std::size_t left_b = partition_rows(b, c, parked);
        EXPECT_EQ(left_a, left_b) << "bin " << bin << " missing left " << missing_left;
        EXPECT_EQ(a, b) << "bin " << bin << " missing left " << missing_left;
      }
  }
}

// A categorical column of more levels than a byte holds (the 16-bit copy): its category-set
// splits partition set-aside codes as the columns do, and the histograms of any rows (the
// held-out rows of an arbitrated split among them) sum the same.
TEST(ParkedCodes, CategoricalSplitsAndHistogramsMatchTheColumns) {
  constexpr std::size_t kRows = 5000;
  std::mt19937_64 rng(5);
  std::vector<double> x(kRows * 2), g(kRows), h(kRows);
  for (std::size_t r = 0; r < kRows; ++r) {
    x[r * 2] = static_cast<double>(rng() % 700);
    x[r * 2 + 1] = r % 11 == 0 ? std::nan("") : std::sin(static_cast<double>(r));
    g[r] = std::cos(static_cast<double>(r));
    h[r] = 0.5 + static_cast<double>(r % 3);
  }
  const BinnedData columns = build_binned_data(x.data(), kRows, 2, 256, {true, false}, 0);
  BinnedData parked = clone_binned_data(columns);
  ASSERT_TRUE(park_column_codes(parked));
  expect_copy(parked, Copy::wide);
  SplitCandidate c;
  c.kind = SplitKind::category_set;
  c.feature = 0;
  c.cat_left_mask.assign(11, 0);
  for (std::size_t code = 0; code < 700; code += 3) c.cat_left_mask[code / 64] |= std::uint64_t{1} << (code % 64);
  std::vector<std::uint32_t> a;
  for (std::uint32_t r = kRows; r-- > 0;)
    if (r % 4 != 1) a.push_back(r);
  std::vector<std::uint32_t> b = a;
  EXPECT_EQ(partition_rows(a, c, columns), partition_rows(b, c, parked));
  EXPECT_EQ(a, b);
  const std::vector<std::uint64_t> features{0, 1};
  HistogramPool pool = make_histogram_pool(2, 702);
  NodeHistograms want = take_histograms(pool), got = take_histograms(pool);
  build_node_histograms(columns, g, h, a, features, want);
  build_node_histograms(parked, g, h, a, features, got);
  EXPECT_EQ(want.grad, got.grad);
  EXPECT_EQ(want.hess, got.hess);
  EXPECT_EQ(want.missing_grad, got.missing_grad);
  EXPECT_EQ(want.missing_hess, got.missing_hess);
}

// A tree walks set-aside codes to the leaves the columns send their rows to, by every copy the
// codes may be set aside in (numeric and category-set splits, missing cells, codes of 255 and
// above): the training scores can be rebuilt from the trees while a fit holds its codes aside.
TEST(ParkedCodes, TreesWalkThemAsTheColumns) {
  std::mt19937_64 rng(3);
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(s.name);
    const BinnedData columns = binned_sample(s.rows, s.cols, s.nan_share, s.bins, s.every_255);
    BinnedData parked = clone_binned_data(columns);
    ASSERT_TRUE(park_column_codes(parked));
    for (int k = 0; k < 6; ++k) {
      const DecisionTree t = testing::random_tree(rng, 2 + k, static_cast<std::uint32_t>(s.cols),
                                                  static_cast<std::uint16_t>(s.bins), k % 2 == 1);
      std::size_t wrong = 0;
      for (std::uint32_t r = 0; r < s.rows; ++r) wrong += leaf_index_binned(t, parked, r) != leaf_index_binned(t, columns, r);
      EXPECT_EQ(wrong, 0u) << "tree " << k;
      std::vector<double> want(s.rows, 0.5), got(s.rows, 0.5);
      add_tree_predictions_binned(t, columns, want, 0.3);
      add_tree_predictions_binned(t, parked, got, 0.3);
      EXPECT_EQ(want, got) << "tree " << k;
    }
    EXPECT_THROW(leaf_index_binned(testing::stump(static_cast<std::uint32_t>(s.cols), 1, 0.0, 1.0), parked, 0),
                 InternalFailure);  // a feature beyond the matrix
  }
}

// What the leave-one-out update holds back on some rows, added to their training scores, is the
// model's score there: the start and every tree's stored output, walked on set-aside codes, up to
// rounding; from the grower's recorded leaves (the four-row kernel) and walked (the general pass).
TEST(ParkedCodes, TrainingScoresAndWhatWasHeldBackAddUpToTheTreesWalkedOnThem) {
  const Shape& s = kShapes[0];
  BinnedData parked = binned_sample(s.rows, s.cols, s.nan_share, s.bins);
  ASSERT_TRUE(park_column_codes(parked));
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<std::uint32_t> fit, watched;
  for (std::uint32_t r = 0; r < s.rows; ++r) {
    if (r % 4 != 1) fit.push_back(r);
    if (r % 3 == 0) watched.push_back(r);
  }
  std::vector<DecisionTree> trees;
  for (int k = 0; k < 6; ++k)
    trees.push_back(testing::random_tree(rng, 3, static_cast<std::uint32_t>(s.cols), static_cast<std::uint16_t>(s.bins),
                                         false));
  for (const bool recorded : {true, false}) {
    std::vector<double> pred(s.rows, 0.2), held(watched.size(), 0.0), g(s.rows), h(s.rows);
    std::size_t moved = 0;
    for (const DecisionTree& t : trees) {
      for (std::size_t r = 0; r < s.rows; ++r) {
        g[r] = unit(rng) - 0.5 - 0.1 * pred[r];
        h[r] = 0.1 + unit(rng);
      }
      std::vector<std::uint32_t> ids(recorded ? s.rows : 0);
      for (std::size_t r = 0; r < ids.size(); ++r) ids[r] = leaf_index_binned(t, parked, r);
      const std::vector<double> before = pred;
      add_tree_predictions_leave_one_out(t, parked, pred, 0.3, g, h, 1.0, 0.0, leaf_sums(t, parked, fit, g, h, ids),
                                         ids, 1.0, {}, 1.0, HeldBackRows{watched, held});
      for (std::size_t r = 0; r < s.rows; ++r)
        moved += pred[r] - before[r] != 0.3 * t.values[leaf_index_binned(t, parked, r)];
    }
    EXPECT_GT(moved, s.rows);  // the fit rows did not take the stored values
    std::vector<double> model(s.rows, 0.2);
    for (const DecisionTree& t : trees) add_tree_predictions_binned(t, parked, model, 0.3);
    double worst = 0.0;
    for (std::size_t j = 0; j < watched.size(); ++j)
      worst = std::max(worst, std::abs(pred[watched[j]] + held[j] - model[watched[j]]));
    EXPECT_LT(worst, 1e-12) << recorded;
  }
}

// Codes the row-major copy cannot tell apart (a code no bin or missing value takes) stay in place.
TEST(ParkedCodes, StayWhenTheRowMajorCopyCannotTellThem) {
  BinnedData b = binned_sample(3000, 4, 0.05, 255);
  b.bin_indices[2 * 3000 + 7] = 600;
  const std::vector<std::uint16_t> before = b.bin_indices;
  EXPECT_FALSE(park_column_codes(b));
  EXPECT_FALSE(codes_parked(b));
  EXPECT_EQ(b.bin_indices, before);
}

}  // namespace
}  // namespace quorvel
