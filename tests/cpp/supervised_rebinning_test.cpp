/*
 * Checks the supervised merging of a feature's bins into fewer segments, driven by per-row
 * targets. Targets are computed first, from labels and optional weights, and then passed to the
 * merge together with the binned data and a segment limit. One test compares the chosen segments
 * with an exhaustive search that scores partitions itself; others pin down when a feature is
 * declined, the exact target arithmetic and the effect of weights. The last test merges a whole
 * matrix in place and checks that its edges, dense codes and sparse index still agree.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "test_data.h"
#include "tree/binning/binning.h"
#include "tree/binning/saved_edge_binning.h"
#include "tree/binning/supervised_rebinning.h"

namespace quorvel {
namespace {

// One numeric feature with b bins; row r has code r % b (or missing), target given per row.
BinnedData column_with_bins(std::size_t b, const std::vector<std::uint16_t>& codes) {
  BinnedData d;
  d.n_rows = codes.size();
  d.n_features = 1;
  d.bin_indices = codes;
  // Bin i gets upper edge i + 0.5, so a merged edge shows which bin closes its segment: 7.5 means
  // bin 7. Only the dense codes are filled in; the sparse index fields keep their defaults.
  d.bin_edges = {std::vector<double>(b)};
  for (std::size_t i = 0; i < b; ++i) d.bin_edges[0][i] = double(i) + 0.5;
  d.is_categorical = {false};
  return d;
}

// Sums (G² - N * penalty) / (1 + N) over the segments, where N and G are a segment's row count and
// target sum. Ends are exclusive and ascending, and the last must equal the bin count or trailing
// bins go unscored. With penalty 0.5, a segment with N = 3 and G = 2 adds (4 - 1.5) / 4 = 0.625.
double partition_score(const std::vector<std::size_t>& ends, const std::vector<double>& n,
                       const std::vector<double>& g, double penalty) {
  double total = 0.0;
  std::size_t start = 0;
  for (std::size_t e : ends) {
    double cn = 0.0, cg = 0.0;
    for (std::size_t c = start; c < e; ++c) cn += n[c], cg += g[c];
    total += cg * cg / (1.0 + cn) - cn * penalty / (1.0 + cn);
    start = e;
  }
  return total;
}

// Exhaustive search over every partition of b bins into at most d segments.
std::vector<std::size_t> brute_force_ends(std::size_t b, std::size_t d, const std::vector<double>& n,
                                          const std::vector<double>& g, double penalty) {
  std::vector<std::size_t> best_ends;
  double best = -std::numeric_limits<double>::infinity();
  // Bit c - 1 of the mask places a cut before bin c: with b = 4, mask 5 (binary 101) gives ends
  // {1, 3, 4}. The shift needs b between 1 and 32, and the loop doubles with each extra bin.
  for (std::uint32_t mask = 0; mask < (1u << (b - 1)); ++mask) {
    std::vector<std::size_t> ends;
    for (std::size_t c = 1; c < b; ++c)
      if (mask & (1u << (c - 1))) ends.push_back(c);
    ends.push_back(b);
    if (ends.size() > d) continue;
    const double s = partition_score(ends, n, g, penalty);
    // The margin keeps rounding noise from replacing an equal partition, so ties go to the lowest
    // mask; mask 0, the single segment, is tried first.
    if (s > best + 1e-12) best = s, best_ends = ends;
  }
  return best_ends;
}

TEST(SupervisedRebin, MatchesExhaustiveSearch) {
  std::size_t multi_segment = 0;
  for (const std::uint64_t seed : {1u, 2u, 3u, 4u}) {
    const std::size_t b = 10, d = 4, n_rows = 400;
    // The standard fixes the output sequence of mt19937_64, and the plain modulo avoids
    // library-dependent distributions, so the draws repeat across platforms.
    std::mt19937_64 rng(seed);
    std::vector<std::uint16_t> codes(n_rows);
    std::vector<double> y(n_rows);
    for (std::size_t r = 0; r < n_rows; ++r) {
      codes[r] = static_cast<std::uint16_t>(rng() % b);
      y[r] = std::sin(double(codes[r])) + double(rng() % 100) / 50.0;  // signal + noise
    }
    const auto data = column_with_bins(b, codes);
    const auto t = supervised_rebin_targets(y.data(), n_rows, false);
    // Per-bin row counts and target sums are all the scorer needs; regression targets hold one
    // value per row, so t.values is indexed by row directly.
    std::vector<double> n(b, 0.0), g(b, 0.0);
    for (std::size_t r = 0; r < n_rows; ++r) n[codes[r]] += 1.0, g[codes[r]] += t.values[r];
    const auto expected = brute_force_ends(b, d, n, g, t.penalty);

    const auto result = supervised_rebin_feature(data, 0, d, t);
    ASSERT_TRUE(result.has_value());
    // Recovers exclusive ends from the map: a segment closes where the next bin maps elsewhere, or
    // at the last bin. A map of {0, 0, 1, 1} gives ends {2, 4}.
    std::vector<std::size_t> ends;
    for (std::size_t c = 0; c < b; ++c)
      if (c + 1 == b || result->map[c] != result->map[c + 1]) ends.push_back(c + 1);
    EXPECT_EQ(ends, expected) << "seed " << seed;
    multi_segment += ends.size() > 1;
    ASSERT_EQ(result->edges.size(), ends.size());
    // A merged segment keeps the upper edge of its last bin, hence the index ends[s] - 1.
    for (std::size_t s = 0; s < ends.size(); ++s) EXPECT_EQ(result->edges[s], data.bin_edges[0][ends[s] - 1]);
  }
  EXPECT_GT(multi_segment, 0u);  // the cases do exercise merges
}

TEST(SupervisedRebin, QualificationAndTies) {
  std::vector<std::uint16_t> codes;
  for (std::size_t r = 0; r < 64; ++r) codes.push_back(static_cast<std::uint16_t>(r % 8));
  const std::vector<double> zeros(64, 0.0);
  const auto flat = supervised_rebin_targets(zeros.data(), 64, false);
  // Every partition scores 0: the single segment wins.
  const auto one = supervised_rebin_feature(column_with_bins(8, codes), 0, 3, flat);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->edges, (std::vector<double>{7.5}));
  EXPECT_EQ(one->map, std::vector<std::uint16_t>(8, 0));

  // With a limit of 3, eight bins are merged above but seven are declined. Eight bins with a limit
  // of 8 are declined too, as is a categorical feature.
  std::vector<std::uint16_t> seven;
  for (std::size_t r = 0; r < 64; ++r) seven.push_back(static_cast<std::uint16_t>(r % 7));
  EXPECT_FALSE(supervised_rebin_feature(column_with_bins(7, seven), 0, 3, flat));
  EXPECT_FALSE(supervised_rebin_feature(column_with_bins(8, codes), 0, 8, flat));
  auto categorical = column_with_bins(8, codes);
  categorical.is_categorical = {true};
  EXPECT_FALSE(supervised_rebin_feature(categorical, 0, 3, flat));
  std::vector<std::uint16_t> wide(64, 0);
  EXPECT_FALSE(supervised_rebin_feature(column_with_bins(512, wide), 0, 400, flat));  // programme too large
}

TEST(SupervisedRebin, Targets) {
  const std::vector<double> binary = {0, 1, 1, 0};
  const auto t2 = supervised_rebin_targets(binary.data(), 4, true);
  EXPECT_EQ(t2.k, 2u);
  // Row-major, one column per class: the class indicator minus that class's frequency. Both
  // classes have frequency 0.5, so row 0 with label 0 gives 1 - 0.5 and 0 - 0.5.
  EXPECT_EQ(t2.values, (std::vector<double>{0.5, -0.5, -0.5, 0.5, -0.5, 0.5, 0.5, -0.5}));
  EXPECT_DOUBLE_EQ(t2.penalty, 0.5);
  const std::vector<double> labels = {0, 3.7, -2, std::numeric_limits<double>::quiet_NaN()};
  const auto t4 = supervised_rebin_targets(labels.data(), 4, true);
  EXPECT_EQ(t4.k, 4u);  // largest label 3.7 -> class 3; -2 and NaN are class 0
  // Class 3 holds one row of four and class 0 the other three, so the frequencies subtracted are
  // 0.25 and 0.75.
  EXPECT_EQ(t4.values[1 * 4 + 3], 1.0 - 0.25);
  EXPECT_EQ(t4.values[2 * 4 + 0], 1.0 - 0.75);
  const std::vector<double> reg = {1, 2, 3, 6};
  const auto t1 = supervised_rebin_targets(reg.data(), 4, false);
  // Deviations from the mean 3; the penalty is their mean square, (4 + 1 + 0 + 9) / 4.
  EXPECT_EQ(t1.values, (std::vector<double>{-2, -1, 0, 3}));
  EXPECT_DOUBLE_EQ(t1.penalty, 14.0 / 4.0);
}

// Weighted targets count each row with its weight over the mean positive weight (8/3 here): a row
// of weight 0 is left out of the mean, the penalty and every bin, whatever its label.
TEST(SupervisedRebin, WeightedTargets) {
  const std::vector<double> reg = {1000, 2, 3, 6}, weights = {0, 2, 2, 4};
  const auto t = supervised_rebin_targets(reg.data(), 4, false, weights.data());
  EXPECT_EQ(t.weights, (std::vector<double>{0, 0.75, 0.75, 1.5}));
  // The weighted mean is (0.75 * 2 + 0.75 * 3 + 1.5 * 6) / 3 = 4.25. The values are plain
  // deviations from it, not multiplied by the weights; the weights enter the penalty, whose
  // squares are weighted and divided by the weight sum 3.
  EXPECT_EQ(t.values, (std::vector<double>{0, -2.25, -1.25, 1.75}));
  EXPECT_DOUBLE_EQ(t.penalty, 9.5625 / 3.0);

  std::vector<std::uint16_t> codes;
  std::vector<double> y, w, other;
  for (std::size_t r = 0; r < 400; ++r) {
    codes.push_back(static_cast<std::uint16_t>(r % 10));
    y.push_back(std::sin(static_cast<double>(r % 10)) + static_cast<double>(r % 7) / 5.0);
    w.push_back(r % 3 == 0 ? 0.0 : 1.0 + static_cast<double>(r % 4));
    // The two label sets differ only on rows of weight 0, where this one alternates between 0 and
    // 40.
    other.push_back(w.back() == 0.0 ? 40.0 * static_cast<double>(r % 2) : y.back());
  }
  const auto data = column_with_bins(10, codes);
  const auto a = supervised_rebin_feature(data, 0, 4, supervised_rebin_targets(y.data(), 400, false, w.data()));
  const auto b = supervised_rebin_feature(data, 0, 4, supervised_rebin_targets(other.data(), 400, false, w.data()));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a, b);
  // Without weights those altered labels count, so the result must change; this shows that the
  // equality above comes from the weights.
  EXPECT_NE(a, supervised_rebin_feature(data, 0, 4, supervised_rebin_targets(other.data(), 400, false)));
}

// After re-binning, coding the training matrix with the merged edges gives the remapped codes,
// and the sparse index follows the remap.
TEST(SupervisedRebin, MergedEdgesAgreeWithSavedEdgeCoding) {
  const std::vector<bool> cat = {false, true, false};
  auto m = testing::random_matrix(2000, 3, 17, 0.1, -5.0, 5.0, cat, 20);
  std::vector<double> y(2000);
  // The target is a step function of column 0, which gives that column a real signal to merge on;
  // NaN rows get 0 so that no target is NaN.
  for (std::size_t r = 0; r < 2000; ++r) y[r] = std::isnan(m.at(r, 0)) ? 0.0 : std::floor(m.at(r, 0));
  auto b = build_binned_data(m.values.data(), 2000, 3, 64, cat, 0);
  // The merge below changes b in place, so the untouched parts need a copy to be compared with.
  const auto before = b;
  supervised_rebin(b, 6, supervised_rebin_targets(y.data(), 2000, false));
  EXPECT_LE(b.bin_edges[0].size(), 6u);
  EXPECT_EQ(b.bin_edges[1], before.bin_edges[1]);  // categorical: untouched
  // Coding the raw values afresh with the merged edges must match the remapped codes in every
  // cell, missing values included; otherwise data coded later with these edges would disagree with
  // the training codes.
  EXPECT_EQ(bin_matrix_columns(m.values.data(), 2000, 3, b.bin_edges, b.is_categorical), b.bin_indices);
  for (std::size_t f = 0; f < 3; ++f) {
    // Each feature owns the slice of the sparse arrays between two consecutive offsets, and each
    // entry there must equal the dense code of the same row.
    for (std::size_t p = b.non_missing_offsets[f]; p < b.non_missing_offsets[f + 1]; ++p)
      ASSERT_EQ(b.non_missing_bin_values[p], b.code(f, b.non_missing_row_indices[p]));
  }
  // Merging relabels bins but neither adds nor removes values, so the non-missing counts stay as
  // they were.
  EXPECT_EQ(b.feature_non_missing_count, before.feature_non_missing_count);
  EXPECT_EQ(b.cll_hash_bins, before.cll_hash_bins);
}

}  // namespace
}  // namespace quorvel
