#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "platform/failure.h"
#include "test_data.h"
#include "tree/binning/binned_columns.h"
#include "tree/binning/binned_data.h"
#include "tree/binning/binning.h"
#include "tree/histograms/grad_sums.h"
#include "tree/histograms/histogram.h"
#include "tree/histograms/histogram_kernels.h"
#include "tree/histograms/histogram_row_major.h"
#include "tree/histograms/scratch_allocator.h"
#include "tree/binning/saved_edge_binning.h"

namespace quorvel {
namespace {

// Four lanes by position mod 4, combined (s2 + s3) + (s0 + s1), tail added in order.
GradHessSum reference_sum(const std::vector<double>& g, const std::vector<double>& h,
                          const std::vector<std::uint32_t>& rows) {
  double lg[4] = {0, 0, 0, 0}, lh[4] = {0, 0, 0, 0};
  const std::size_t full = rows.size() / 4 * 4;
  for (std::size_t i = 0; i < full; ++i) {
    lg[i % 4] += g[rows[i]];
    lh[i % 4] += h[rows[i]];
  }
  double sg = (lg[2] + lg[3]) + (lg[0] + lg[1]), sh = (lh[2] + lh[3]) + (lh[0] + lh[1]);
  for (std::size_t i = full; i < rows.size(); ++i) {
    sg += g[rows[i]];
    sh += h[rows[i]];
  }
  return {sg, sh};
}

TEST(SumGradHess, FixedLaneOrderForEveryTailLength) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> mag(-30.0, 30.0);
  std::vector<double> g(64), h(64);
  for (std::size_t i = 0; i < g.size(); ++i) {
    g[i] = std::ldexp(mag(rng), static_cast<int>(mag(rng)));
    h[i] = std::ldexp(std::fabs(mag(rng)), static_cast<int>(mag(rng)));
  }
  for (std::size_t n : {0u, 1u, 3u, 4u, 5u, 7u, 8u, 13u, 64u}) {
    std::vector<std::uint32_t> rows(n);
    for (auto& r : rows) r = static_cast<std::uint32_t>(rng() % g.size());
    const GradHessSum got = sum_grad_hess(g, h, rows);
    const GradHessSum want = reference_sum(g, h, rows);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got.grad), std::bit_cast<std::uint64_t>(want.grad)) << n;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got.hess), std::bit_cast<std::uint64_t>(want.hess)) << n;
  }
}

TEST(SumGradHess, LaneOrderDiffersFromPlainOrder) {
  // Lanes: (s2 + s3) + (s0 + s1) = 2 + 1e16, exact; in plain order each 1 is lost against 1e16.
  const std::vector<double> g = {1e16, 0.0, 1.0, 1.0};
  const std::vector<double> h = {0.0, 0.0, 0.0, 0.0};
  const std::vector<std::uint32_t> rows = {0, 1, 2, 3};
  EXPECT_EQ(sum_grad_hess(g, h, rows).grad, 1e16 + 2.0);
  double plain = 0.0;
  for (double x : g) plain += x;
  EXPECT_EQ(plain, 1e16);  // each 1 alone is lost against 1e16
}

TEST(SumGradHess, RowBeyondArraysIsInternalFailure) {
  const std::vector<double> g = {1.0, 2.0, 3.0}, h = {1.0, 1.0};
  EXPECT_THROW(sum_grad_hess(g, h, std::vector<std::uint32_t>{0, 2}), InternalFailure);
  EXPECT_THROW(sum_grad_hess(g, h, std::vector<std::uint32_t>{0, 1, 0, 1, 5}), InternalFailure);
  EXPECT_EQ(sum_grad_hess(g, h, std::vector<std::uint32_t>{}), (GradHessSum{0.0, 0.0}));
}

struct Fixture {
  BinnedData binned;
  std::vector<double> grad, hess;
};

Fixture make_fixture(std::size_t n_rows, std::size_t n_features, double missing_rate, std::uint64_t seed,
                     std::vector<bool> cat = {}) {
  std::vector<bool> integer_cols = cat;
  auto x = testing::random_matrix(n_rows, n_features, seed, missing_rate, -10.0, 10.0, integer_cols, 12);
  Fixture fx;
  fx.binned = build_binned_data(x.values.data(), n_rows, n_features, 32, cat, 0);
  fx.grad = testing::random_vector(n_rows, seed + 1, -2.0, 2.0);
  fx.hess = testing::random_vector(n_rows, seed + 2, 0.1, 1.0);
  return fx;
}

std::uint64_t max_bin_count(const BinnedData& b) {
  std::uint64_t m = 1;
  for (std::uint64_t f = 0; f < b.n_features; ++f) m = std::max(m, feature_bin_count(b, f));
  return m;
}

// Naive twin: per feature, rows in list order, missing codes to the missing pair.
NodeHistograms reference_histograms(const Fixture& fx, const std::vector<std::uint32_t>& rows,
                                    const std::vector<std::uint64_t>& features, std::uint64_t stride) {
  NodeHistograms s;
  s.stride = stride;
  s.n_features = features.size();
  s.grad.assign(stride * features.size(), 0.0);
  s.hess.assign(stride * features.size(), 0.0);
  s.missing_grad.assign(features.size(), 0.0);
  s.missing_hess.assign(features.size(), 0.0);
  for (std::size_t j = 0; j < features.size(); ++j) {
    for (std::uint32_t r : rows) {
      const std::uint16_t c = fx.binned.bin_indices[features[j] * fx.binned.n_rows + r];
      if (c == 0xFFFF) {
        s.missing_grad[j] += fx.grad[r];
        s.missing_hess[j] += fx.hess[r];
      } else {
        s.grad[j * stride + c] += fx.grad[r];
        s.hess[j * stride + c] += fx.hess[r];
      }
    }
  }
  return s;
}

// Compares the meaningful bins of every slot; exact unless a tolerance is given.
void expect_same_bins(const Fixture& fx, const NodeHistograms& got, const NodeHistograms& want,
                      const std::vector<std::uint64_t>& features, double tol, const char* what) {
  for (std::size_t j = 0; j < features.size(); ++j) {
    const std::uint64_t nb = feature_bin_count(fx.binned, features[j]);
    for (std::uint64_t c = 0; c < nb; ++c) {
      const std::size_t i = want.slot_offset(j) + c, k = got.slot_offset(j) + c;
      if (tol == 0.0) {
        ASSERT_EQ(got.grad[k], want.grad[i]) << what << " slot " << j << " bin " << c;
        ASSERT_EQ(got.hess[k], want.hess[i]) << what << " slot " << j << " bin " << c;
      } else {
        ASSERT_NEAR(got.grad[k], want.grad[i], tol) << what << " slot " << j << " bin " << c;
        ASSERT_NEAR(got.hess[k], want.hess[i], tol) << what << " slot " << j << " bin " << c;
      }
    }
    if (tol == 0.0) {
      ASSERT_EQ(got.missing_grad[j], want.missing_grad[j]) << what << " slot " << j;
      ASSERT_EQ(got.missing_hess[j], want.missing_hess[j]) << what << " slot " << j;
    } else {
      ASSERT_NEAR(got.missing_grad[j], want.missing_grad[j], tol) << what << " slot " << j;
      ASSERT_NEAR(got.missing_hess[j], want.missing_hess[j], tol) << what << " slot " << j;
    }
  }
}

TEST(NodeHistograms, MatchNaiveSumsOnEveryRoute) {
  struct Case {
    const char* name;
    std::size_t n_rows;
    double missing_rate;
    int row_kind;  // 0 whole in order, 1 random subset, 2 with duplicates, 3 empty
    bool row_major;
    bool entries_alone = false;
  };
  const Case cases[] = {
      {"whole, missing (sparse index walk)", 3000, 0.7, 0, false},
      {"subset, missing", 3000, 0.3, 1, false},
      {"bootstrap duplicates", 3000, 0.2, 2, false},
      {"empty rows", 500, 0.2, 3, false},
      {"whole, no missing", 5000, 0.0, 0, false},
      {"row-major, small", 5000, 0.0, 1, true},
      {"row-major, chunked", 40000, 0.0, 0, true},
      {"missing, codes from the row-major copy", 3000, 0.3, 2, true},
      {"few missing, row-major, in order", 6000, 0.05, 1, true},
      {"few missing, row-major, chunked", 50000, 0.05, 0, true},
      {"byte entries alone, small", 5000, 0.0, 1, true, true},
      {"byte entries alone, chunked", 40000, 0.0, 0, true, true},
      {"byte entries alone, few missing", 6000, 0.05, 2, true, true},
  };
  for (const Case& c : cases) {
    Fixture fx = make_fixture(c.n_rows, 6, c.missing_rate, 11, {false, true, false, false, true, false});
    if (c.entries_alone) {
      prepare_row_major_kernels(fx.binned);
      ASSERT_TRUE(fx.binned.row_major_bins.empty()) << c.name;
      ASSERT_FALSE(fx.binned.row_major_entries.entries.empty()) << c.name;
    } else if (c.row_major) {
      ensure_row_major_bins(fx.binned);
    }
    std::vector<std::uint32_t> rows;
    std::mt19937_64 rng(3);
    if (c.row_kind == 0) {
      rows.resize(c.n_rows);
      std::iota(rows.begin(), rows.end(), 0u);
    } else if (c.row_kind == 1) {
      for (std::uint32_t r = 0; r < c.n_rows; ++r)
        if (rng() % 3 != 0) rows.push_back(r);
      std::shuffle(rows.begin(), rows.end(), rng);
    } else if (c.row_kind == 2) {
      for (std::size_t i = 0; i < c.n_rows; ++i) rows.push_back(static_cast<std::uint32_t>(rng() % c.n_rows));
    }
    const std::vector<std::uint64_t> features = {5, 0, 1, 3, 4};
    const std::uint64_t stride = max_bin_count(fx.binned) + 3;
    HistogramPool pool = make_histogram_pool(features.size(), stride);
    NodeHistograms set = take_histograms(pool);
    // Stale values must not leak into the built bins.
    std::fill(set.grad.begin(), set.grad.end(), 123.0);
    std::fill(set.missing_hess.begin(), set.missing_hess.end(), 9.0);
    build_node_histograms(fx.binned, fx.grad, fx.hess, rows, features, set);
    const NodeHistograms want = reference_histograms(fx, rows, features, stride);
    // Routes that reorder additions (sparse walk, chunked row-major) agree to rounding.
    const double tol = (c.row_kind == 0 && c.missing_rate > 0) || c.n_rows >= 16384 ? 1e-9 : 0.0;
    expect_same_bins(fx, set, want, features, tol, c.name);
  }
}

TEST(NodeHistograms, ReplacedColumnIsNotReadFromStaleEntries) {
  Fixture fx = make_fixture(3000, 4, 0.0, 17);
  prepare_row_major_kernels(fx.binned);
  std::vector<double> values(3000);
  for (std::size_t r = 0; r < values.size(); ++r) values[r] = static_cast<double>((r * 7919) % 101);
  upsert_numeric_column(fx.binned, true, 2, values, 16);
  std::vector<std::uint32_t> rows(3000);
  std::iota(rows.begin(), rows.end(), 0u);
  const std::vector<std::uint64_t> features = {0, 1, 2, 3};
  const std::uint64_t stride = max_bin_count(fx.binned) + 1;
  HistogramPool pool = make_histogram_pool(features.size(), stride);
  NodeHistograms set = take_histograms(pool);
  build_node_histograms(fx.binned, fx.grad, fx.hess, rows, features, set);
  expect_same_bins(fx, set, reference_histograms(fx, rows, features, stride), features, 0.0, "replaced column");
}

TEST(NodeHistograms, RowMajorSlotGroupsSumInRowOrder) {
  // Enough features and rows that the row-major route splits its slots into groups.
  for (std::size_t n : {12000u, 30000u}) {
    Fixture fx = make_fixture(n, 16, 0.0, 41);
    ensure_row_major_bins(fx.binned);
    std::vector<std::uint32_t> rows;
    std::mt19937_64 rng(8);
    for (std::uint32_t r = 0; r < n; ++r)
      if (rng() % 5 != 0) rows.push_back(r);
    std::shuffle(rows.begin(), rows.end(), rng);
    std::vector<std::uint64_t> features(16);
    std::iota(features.begin(), features.end(), 0u);
    HistogramPool pool = make_histogram_pool(16, max_bin_count(fx.binned));
    NodeHistograms set = take_histograms(pool);
    build_node_histograms(fx.binned, fx.grad, fx.hess, rows, features, set);
    const double tol = rows.size() >= 16384 ? 1e-9 : 0.0;
    expect_same_bins(fx, set, reference_histograms(fx, rows, features, pool.stride), features, tol, "grouped");
    NodeHistograms one = take_histograms(pool);
    tbb::task_arena(1).execute([&] { build_node_histograms(fx.binned, fx.grad, fx.hess, rows, features, one); });
    EXPECT_EQ(one.grad, set.grad);
    EXPECT_EQ(one.hess, set.hess);
    // Built as one of a level's nodes, the slots are not grouped; the sums stay the same.
    NodeHistograms level = take_histograms(pool);
    HistogramWorkspace ws;
    ws.side_by_side_rows = 40 * 16384;
    build_node_histograms(fx.binned, fx.grad, fx.hess, rows, features, level, ws);
    EXPECT_EQ(level.grad, set.grad);
    EXPECT_EQ(level.hess, set.hess);
  }
}

// Naive twin of the row-by-row route: below 16384 rows, rows in list order; from 16384 rows on,
// chunks of 16384 rows summed from zero and added in chunk order.
NodeHistograms chunked_reference(const Fixture& fx, const std::vector<std::uint32_t>& rows,
                                 const std::vector<std::uint64_t>& features, std::uint64_t stride) {
  if (rows.size() < 16384) return reference_histograms(fx, rows, features, stride);
  NodeHistograms total;
  for (std::size_t lo = 0; lo < rows.size(); lo += 16384) {
    const std::vector<std::uint32_t> chunk(rows.begin() + lo, rows.begin() + std::min(rows.size(), lo + 16384));
    NodeHistograms part = reference_histograms(fx, chunk, features, stride);
    if (lo == 0) {
      total = std::move(part);
      continue;
    }
    for (std::size_t i = 0; i < total.grad.size(); ++i) {
      total.grad[i] += part.grad[i];
      total.hess[i] += part.hess[i];
    }
    for (std::size_t j = 0; j < features.size(); ++j) {
      total.missing_grad[j] += part.missing_grad[j];
      total.missing_hess[j] += part.missing_hess[j];
    }
  }
  return total;
}

TEST(NodeHistograms, RowMajorEntriesAndCodesGiveTheChunkOrderSums) {
  struct Case {
    const char* name;
    std::size_t n_rows;
    double missing_rate;
    int row_kind;  // 0 whole in order, 1 shuffled subset, 2 with duplicates
    std::vector<std::uint64_t> features;
  };
  const Case cases[] = {
      {"small subset, every feature", 3000, 0.0, 1, {0, 1, 2, 3, 4, 5}},
      {"one row short of chunking", 16383, 0.05, 0, {0, 1, 2, 3, 4, 5}},
      {"two chunks, every feature", 16384 * 2, 0.05, 0, {0, 1, 2, 3, 4, 5}},
      {"chunked duplicates, some features", 50000, 0.05, 2, {5, 0, 3}},
      {"chunked subset, reordered features", 70000, 0.0, 1, {4, 2, 5, 1, 0}},
  };
  for (const Case& c : cases) {
    Fixture fx = make_fixture(c.n_rows, 6, c.missing_rate, 17, {false, true, false, false, false, true});
    ensure_row_major_bins(fx.binned);
    ASSERT_FALSE(fx.binned.row_major_entries.entries.empty()) << c.name;
    std::vector<std::uint32_t> rows;
    std::mt19937_64 rng(5);
    if (c.row_kind == 0) {
      rows.resize(c.n_rows);
      std::iota(rows.begin(), rows.end(), 0u);
    } else if (c.row_kind == 1) {
      for (std::uint32_t r = 0; r < c.n_rows; ++r)
        if (rng() % 4 != 0) rows.push_back(r);
      std::shuffle(rows.begin(), rows.end(), rng);
    } else {
      for (std::size_t i = 0; i < c.n_rows; ++i) rows.push_back(static_cast<std::uint32_t>(rng() % c.n_rows));
    }
    const std::uint64_t stride = max_bin_count(fx.binned) + 2;
    HistogramPool pool = make_histogram_pool(c.features.size(), stride);
    const NodeHistograms want = chunked_reference(fx, rows, c.features, stride);
    // From the byte entries, then from the 16-bit codes once the entries are gone.
    for (bool entries : {true, false}) {
      if (!entries) fx.binned.row_major_entries = RowMajorEntries{};
      NodeHistograms set = take_histograms(pool);
      std::fill(set.hess.begin(), set.hess.end(), -1.0);
      build_node_histograms(fx.binned, fx.grad, fx.hess, rows, c.features, set);
      expect_same_bins(fx, set, want, c.features, 0.0, c.name);
    }
  }
}

TEST(NodeHistograms, MostlyMissingFeaturesKeepEveryOtherSlotInRowOrder) {
  // Two mostly missing features send the node to the per-feature route (with the sparse switch
  // off, every slot reads the rows); scattered rows read the slots from the row-major copy,
  // summed in list order without chunks.
  const std::size_t n = 40000, nf = 10;
  auto x = testing::random_matrix(n, nf, 29, 0.05, -10.0, 10.0);
  std::mt19937_64 rng(4);
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c : {1u, 6u})
      if (rng() % 2 == 0) x.values[r * nf + c] = std::nan("");
  Fixture fx;
  fx.binned = build_binned_data(x.values.data(), n, nf, 32, {}, 0);
  fx.grad = testing::random_vector(n, 30, -2.0, 2.0);
  fx.hess = testing::random_vector(n, 31, 0.1, 1.0);
  ensure_row_major_bins(fx.binned);
  std::vector<std::uint32_t> rows;
  for (std::uint32_t r = 0; r < n; ++r)
    if (rng() % 3 != 0) rows.push_back(r);
  std::shuffle(rows.begin(), rows.end(), rng);
  const std::vector<std::uint64_t> features = {9, 1, 0, 2, 3, 4, 5, 6, 7, 8};
  const std::uint64_t stride = max_bin_count(fx.binned);
  HistogramPool pool = make_histogram_pool(features.size(), stride);
  const NodeHistograms want = reference_histograms(fx, rows, features, stride);
  struct Case {
    const char* name;
    bool entries;
    std::size_t side_by_side_rows;
  };
  for (const Case& c : {Case{"entries, slots in groups", true, 0}, Case{"entries, one pass", true, 1u << 20},
                        Case{"codes, slots in groups", false, 0}, Case{"codes, one pass", false, 1u << 20}}) {
    if (!c.entries) fx.binned.row_major_entries = RowMajorEntries{};
    NodeHistograms set = take_histograms(pool);
    std::fill(set.grad.begin(), set.grad.end(), 7.0);
    HistogramWorkspace ws;
    ws.side_by_side_rows = c.side_by_side_rows;
    build_node_histograms(fx.binned, fx.grad, fx.hess, rows, features, set, ws);
    expect_same_bins(fx, set, want, features, 0.0, c.name);
  }
}

// 256 bins with missing values: bin 255 escapes from the byte entries. On the per-feature route's
// row passes (a mostly missing feature reads its sparse index), every bin must be the sum of the
// 16-bit codes, bit for bit.
TEST(RowMajorEntries, EscapesGiveTheSumsOfTheCodesBesideTheSparseIndex) {
  const std::size_t n = 40000, nf = 14;
  auto x = testing::random_matrix(n, nf, 41, 0.03, -10.0, 10.0);
  std::mt19937_64 rng(9);
  for (std::size_t r = 0; r < n; ++r)
    x.values[r * nf + nf - 1] = rng() % 5 < 3 ? std::nan("") : static_cast<double>(rng() % 50);
  Fixture fx;
  fx.binned = build_binned_data(x.values.data(), n, nf, 256, {}, 0);
  fx.grad = testing::random_vector(n, 42, -2.0, 2.0);
  fx.hess = testing::random_vector(n, 43, 0.1, 1.0);
  ASSERT_EQ(max_bin_count(fx.binned), 256u);
  ASSERT_LT(feature_bin_count(fx.binned, nf - 1), 255u);
  prepare_row_major_kernels(fx.binned);
  ASSERT_TRUE(fx.binned.row_major_bins.empty());
  ASSERT_TRUE(fx.binned.row_major_entries.has_escapes());
  std::vector<std::uint32_t> run(n), shuffled;
  std::iota(run.begin(), run.end(), 0u);
  for (std::uint32_t r = 0; r < n; ++r)
    if (rng() % 4 != 0) shuffled.push_back(r);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  const std::vector<std::uint64_t> with_sparse = {13, 2, 7, 0, 5};
  Fixture codes = fx;
  codes.binned.drop_row_major_cache();
  ensure_row_major_bins(codes.binned, column_code_stretch(codes.binned), true);
  ASSERT_FALSE(codes.binned.row_major_entries.has_escapes());
  for (const auto* rows : {&shuffled, &run}) {
    HistogramPool pool = make_histogram_pool(with_sparse.size(), 256);
    NodeHistograms want = take_histograms(pool), got = take_histograms(pool);
    HistogramWorkspace ws_codes, ws_entries;
    build_node_histograms(codes.binned, codes.grad, codes.hess, *rows, with_sparse, want, ws_codes);
    std::fill(got.grad.begin(), got.grad.end(), 5.0);
    build_node_histograms(fx.binned, fx.grad, fx.hess, *rows, with_sparse, got, ws_entries);
    expect_same_bins(fx, got, want, with_sparse, 0.0, rows == &run ? "whole" : "shuffled");
  }
}

// Every third feature has 256 bins and missing values (257 positions, bin 255 escaping from the
// byte entries), beside 256 bins without missing values and 40 bins with them. A share of the
// escaping features' present cells is moved to bin 255, and every 50th row holds bin 255 on all
// of them: more escapes than a row's slots.
Fixture escape_fixture(std::size_t n_rows, std::size_t nf, double share_255, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0), value(-10.0, 10.0);
  std::vector<double> x(n_rows * nf);
  for (std::size_t r = 0; r < n_rows; ++r)
    for (std::size_t f = 0; f < nf; ++f) {
      double& v = x[r * nf + f];
      if (f % 3 == 0) v = unit(rng) < 0.04 ? std::nan("") : value(rng);
      if (f % 3 == 1) v = value(rng);
      if (f % 3 == 2) v = unit(rng) < 0.05 ? std::nan("") : std::floor(unit(rng) * 40.0);
    }
  Fixture fx;
  fx.binned = build_binned_data(x.data(), n_rows, nf, 256, {}, 0);
  for (std::size_t f = 0; f < nf; f += 3) {
    std::uint16_t* col = fx.binned.bin_indices.data() + f * n_rows;
    for (std::size_t r = 0; r < n_rows; ++r)
      if (col[r] != kMissingCode && (r % 50 == 7 || unit(rng) < share_255)) col[r] = 255;
  }
  fx.grad = testing::random_vector(n_rows, seed + 1, -2.0, 2.0);
  fx.hess = testing::random_vector(n_rows, seed + 2, 0.1, 1.0);
  return fx;
}

// A row's escapes: from its slots, or from the index when it overflows them.
std::vector<std::uint16_t> row_escapes(const RowMajorEntries& e, std::uint32_t r) {
  std::vector<std::uint16_t> out;
  const std::uint8_t* slots = e.entries.data() + r * e.row_bytes + e.n_features;
  for (std::size_t k = 0; k < e.escape_slots; ++k) {
    std::uint16_t c;
    std::memcpy(&c, slots + 2 * k, sizeof(c));
    if (c == e.overflow()) {
      const std::size_t i = e.find_overflow(r, 0);
      return {e.overflow_codes.begin() + static_cast<std::ptrdiff_t>(e.overflow_first[i]),
              e.overflow_codes.begin() + static_cast<std::ptrdiff_t>(e.overflow_first[i + 1])};
    }
    if (c == e.no_escape()) break;
    out.push_back(c);
  }
  return out;
}

// Byte entries with escapes must give the sums of the 16-bit copy, bit for bit, on every route
// that reads them: runs of rows and scattered ones, chunked or not, whole feature lists and
// reordered subsets, slot groups, the small node of a wide set and the parts of a wide one, at
// any thread count.
TEST(RowMajorEntries, EscapedBin255GivesTheSumsOfThe16BitCopy) {
  enum Rows { run, shuffled, ascending, repeated };
  struct Case {
    const char* name;
    std::size_t n_rows, n_features;
    Rows rows;
    bool subset;  // a reordered subset of the features
    std::size_t side_by_side_rows;
  };
  const Case cases[] = {
      {"chunked run in slot groups", 40000, 15, run, false, 0},
      {"short run", 9000, 15, run, false, 0},
      {"chunked scattered rows in slot groups", 40000, 15, shuffled, false, 0},
      {"dense ascending rows side by side", 40000, 15, ascending, false, 1u << 22},
      {"repeated rows", 20000, 15, repeated, false, 0},
      {"feature subset, scattered rows", 40000, 15, shuffled, true, 0},
      {"feature subset, run", 9000, 15, run, true, 0},
      {"small node of a wide set", 3000, 150, shuffled, true, 0},
      {"small run of a wide set", 3000, 150, run, false, 0},
      {"wide set, chunked run in parts", 20000, 150, run, false, 0},
      {"wide set, chunked scattered rows", 20000, 150, shuffled, false, 1u << 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Few enough escapes a row on the wide set that two slots hold most rows' escapes.
    Fixture fx = escape_fixture(c.n_rows, c.n_features, c.n_features > 50 ? 0.003 : 0.02, 71);
    ASSERT_EQ(feature_bin_count(fx.binned, 0), 256u);
    Fixture codes = fx;
    prepare_row_major_kernels(fx.binned);
    const RowMajorEntries& e = fx.binned.row_major_entries;
    ASSERT_TRUE(fx.binned.row_major_bins.empty());
    ASSERT_TRUE(e.has_escapes());
    // Rows with no escape, with one, and with more than their slots; each row's escapes are the
    // escaping features it holds bin 255 on.
    std::size_t none = 0, one = 0;
    for (std::uint32_t r = 0; r < c.n_rows; ++r) {
      std::vector<std::uint16_t> want;
      for (std::size_t f = 0; f < c.n_features; f += 3)
        if (fx.binned.code(f, r) == 255) want.push_back(static_cast<std::uint16_t>(f));
      ASSERT_EQ(row_escapes(e, r), want) << r;
      none += want.empty();
      one += want.size() == 1;
    }
    EXPECT_GT(none, 0u);
    EXPECT_GT(one, 0u);
    EXPECT_FALSE(e.overflow_rows.empty());
    codes.binned.drop_row_major_cache();
    ensure_row_major_bins(codes.binned, column_code_stretch(codes.binned), true);
    ASSERT_TRUE(codes.binned.row_major_entries.entries.empty());

    std::vector<std::uint32_t> rows;
    std::mt19937_64 rng(6);
    for (std::uint32_t r = 0; r < c.n_rows; ++r) {
      if (c.rows == run) rows.push_back(r);
      if ((c.rows == shuffled || c.rows == ascending) && rng() % 3 != 0) rows.push_back(r);
      if (c.rows == repeated) rows.push_back(static_cast<std::uint32_t>(rng() % c.n_rows));
    }
    if (c.rows == shuffled) std::shuffle(rows.begin(), rows.end(), rng);
    std::vector<std::uint64_t> features(c.n_features);
    std::iota(features.begin(), features.end(), 0u);
    if (c.subset) {
      std::shuffle(features.begin(), features.end(), rng);
      features.resize(c.n_features * 2 / 3);
    }
    std::vector<std::uint64_t> widths(features.size());
    for (std::size_t j = 0; j < features.size(); ++j) widths[j] = feature_bin_count(fx.binned, features[j]);
    for (int threads : {1, 8}) {
      HistogramPool pool = make_histogram_pool_by_widths(widths);
      NodeHistograms want = take_histograms(pool), got = take_histograms(pool);
      std::fill(got.grad.begin(), got.grad.end(), 3.0);
      std::fill(got.missing_hess.begin(), got.missing_hess.end(), 3.0);
      HistogramWorkspace ws_codes, ws_entries;
      ws_codes.side_by_side_rows = ws_entries.side_by_side_rows = c.side_by_side_rows;
      tbb::task_arena(threads).execute([&] {
        build_node_histograms(codes.binned, codes.grad, codes.hess, rows, features, want, ws_codes);
        build_node_histograms(fx.binned, fx.grad, fx.hess, rows, features, got, ws_entries);
      });
      for (std::size_t i = 0; i < want.grad.size(); ++i) {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(got.grad[i]), std::bit_cast<std::uint64_t>(want.grad[i])) << i;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(got.hess[i]), std::bit_cast<std::uint64_t>(want.hess[i])) << i;
      }
      for (std::size_t j = 0; j < features.size(); ++j) {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(got.missing_grad[j]), std::bit_cast<std::uint64_t>(want.missing_grad[j]));
        ASSERT_EQ(std::bit_cast<std::uint64_t>(got.missing_hess[j]), std::bit_cast<std::uint64_t>(want.missing_hess[j]));
      }
    }
  }
}

// Escape slots: two when at most one row in 16 overflows them; none otherwise (more slots fit
// slower than the 16-bit copy), and then no entries. Rows `share` in 100 hold bin 255 on `many` escaping features, the others on `few`.
TEST(RowMajorEntries, EscapeSlotsAreTheFewestWithFewOverflows) {
  struct Case {
    std::size_t escaping, plain;  // features with 257 positions, and with 256 bins alone
    std::size_t share, many, few;
    std::size_t slots;
  };
  const Case cases[] = {
      {40, 0, 3, 9, 1, 2},     // three rows in 100 overflow two slots: few enough
      {40, 0, 6, 3, 2, 2},     // six in 100: still few enough
      {40, 0, 7, 3, 2, 0},     // seven in 100 are too many: the 16-bit copy
      {40, 0, 10, 20, 1, 0},   // one in ten
      {1, 12, 100, 1, 0, 2},   // every row holds the one escape
      {12, 0, 0, 0, 2, 2},     // every row fills its slots
  };
  for (const Case& c : cases) {
    const std::size_t n = 4000, nf = c.escaping + c.plain;
    SCOPED_TRACE(::testing::Message() << c.escaping << " " << c.share << " " << c.many);
    BinnedData b;
    b.n_features = nf;
    b.n_rows = n;
    b.bin_edges.assign(nf, std::vector<double>(256));
    for (auto& edges : b.bin_edges) std::iota(edges.begin(), edges.end(), 0.0);
    b.is_categorical.assign(nf, false);
    b.feature_has_missing.assign(nf, false);
    b.bin_indices.assign(n * nf, 7);
    for (std::size_t f = 0; f < c.escaping; ++f) {
      b.feature_has_missing[f] = true;
      for (std::size_t r = 0; r < n; ++r) {
        const std::size_t holds = r % 100 < c.share ? c.many : c.few;
        std::uint16_t& code = b.bin_indices[f * n + r];
        if ((f + r) % c.escaping < holds) code = 255;
        else if (r % 7 == 0) code = kMissingCode;
      }
    }
    for (std::size_t f = c.escaping; f < nf; ++f)
      for (std::size_t r = 0; r < n; r += 3) b.bin_indices[f * n + r] = 255;
    ASSERT_TRUE(row_major_entries_may_fit(b));
    const RowMajorEntries e = build_row_major_entries(b);
    EXPECT_EQ(e.escape_slots, c.slots);
    EXPECT_EQ(e.entries.empty(), c.slots == 0);
    if (c.slots == 0) continue;
    EXPECT_EQ(e.row_bytes, nf + 2 * c.slots);
    for (std::uint32_t r = 0; r < n; ++r) {
      std::vector<std::uint16_t> want;
      for (std::size_t f = 0; f < nf; ++f) {
        const std::uint16_t code = b.code(f, r);
        const std::uint8_t byte = e.entries[r * e.row_bytes + f];
        // Bin 255 and a missing code of an escaping feature share the byte 255.
        if (f < c.escaping && code == 255) want.push_back(static_cast<std::uint16_t>(f));
        ASSERT_EQ(byte, code == kMissingCode ? 255 : code) << r << " " << f;
      }
      ASSERT_EQ(row_escapes(e, r), want) << r;
    }
  }
}

// Features of every width side by side: 256 bins with missing values (escaped from byte entries),
// a few bins, 256 bins without missing values, a categorical of 30 levels with missing values, 100
// bins; optionally a categorical of 600 levels, whose codes need the 16-bit copy.
Fixture make_mixed_fixture(std::size_t n_rows, std::size_t n_features, bool wide_category, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> value(-10.0, 10.0);
  std::vector<double> x(n_rows * n_features);
  std::vector<bool> cat(n_features, false);
  for (std::size_t f = 0; f < n_features; ++f) cat[f] = f % 5 == 3 || (wide_category && f == 1);
  // Few enough rows with more escapes than their slots that the byte entries are kept.
  const std::uint64_t missing_per_mille = n_features > 50 ? 10 : 30;
  for (std::size_t r = 0; r < n_rows; ++r) {
    for (std::size_t f = 0; f < n_features; ++f) {
      double v;
      if (wide_category && f == 1)
        v = static_cast<double>(rng() % 600);
      else if (f % 5 == 0)
        v = rng() % 1000 < missing_per_mille ? std::nan("") : value(rng);
      else if (f % 5 == 1)
        v = rng() % 100 < 5 ? std::nan("") : static_cast<double>(rng() % 5);
      else if (f % 5 == 2)
        v = value(rng);
      else if (f % 5 == 3)
        v = rng() % 100 < 2 ? std::nan("") : static_cast<double>(rng() % 30);
      else
        v = static_cast<double>(rng() % 100);
      x[r * n_features + f] = v;
    }
  }
  Fixture fx;
  fx.binned = build_binned_data(x.data(), n_rows, n_features, 256, cat, 0);
  fx.grad = testing::random_vector(n_rows, seed + 1, -2.0, 2.0);
  fx.hess = testing::random_vector(n_rows, seed + 2, 0.1, 1.0);
  return fx;
}

// The row-by-row route lays each slot out as wide as its feature needs; on features of mixed
// widths, with escapes, missing codes, wide categories and sets too wide for one buffer, every
// bin must be the plain per-feature sum in chunk order, bit for bit, at any thread count.
TEST(NodeHistograms, RowMajorMixedWidthsGiveThePlainSums) {
  struct Case {
    const char* name;
    std::size_t n_rows;
    std::size_t n_features;
    bool wide_category;
    int row_kind;  // 0 whole in order, 1 shuffled subset, 2 with duplicates, 3 ascending subset
    bool subset;   // a reordered subset of the features
    std::size_t side_by_side_rows;
  };
  const Case cases[] = {
      {"escapes, small shuffled node", 6000, 15, false, 1, false, 0},
      {"escapes, chunked run in slot groups", 40000, 15, false, 0, false, 0},
      {"escapes, chunked duplicates side by side", 40000, 15, false, 2, true, 1u << 22},
      {"wide category, small node", 5000, 15, true, 1, true, 0},
      {"wide category, chunked shuffled", 40000, 15, true, 1, false, 0},
      {"wide category, chunked side by side", 70000, 10, true, 3, false, 1u << 22},
      {"wide set, small scattered node in parts", 3000, 160, false, 3, false, 0},
      {"wide set, run of rows in parts", 6000, 160, false, 0, false, 0},
      {"wide set, duplicates, feature subset", 6000, 160, true, 2, true, 1u << 22},
      {"wide set, chunked", 20000, 160, false, 1, false, 0},
  };
  for (const Case& c : cases) {
    Fixture fx = make_mixed_fixture(c.n_rows, c.n_features, c.wide_category, 61);
    prepare_row_major_kernels(fx.binned);
    ASSERT_EQ(fx.binned.row_major_entries.entries.empty(), c.wide_category) << c.name;
    ASSERT_EQ(fx.binned.row_major_entries.has_escapes(), !c.wide_category) << c.name;
    if (c.wide_category) {
      ASSERT_GT(feature_bin_count(fx.binned, 1), 512u) << c.name;
    }
    std::vector<std::uint32_t> rows;
    std::mt19937_64 rng(6);
    for (std::uint32_t r = 0; r < c.n_rows; ++r) {
      if (c.row_kind == 0) rows.push_back(r);
      if ((c.row_kind == 1 || c.row_kind == 3) && rng() % 3 != 0) rows.push_back(r);
      if (c.row_kind == 2) rows.push_back(static_cast<std::uint32_t>(rng() % c.n_rows));
    }
    if (c.row_kind == 1) std::shuffle(rows.begin(), rows.end(), rng);
    std::vector<std::uint64_t> features(c.n_features);
    std::iota(features.begin(), features.end(), 0u);
    if (c.subset) {
      std::shuffle(features.begin(), features.end(), rng);
      features.resize(c.n_features * 2 / 3);
    }
    const std::uint64_t stride = max_bin_count(fx.binned) + 1;
    // Slots of one width, or each as wide as its feature's bins.
    std::vector<std::uint64_t> widths(features.size());
    for (std::size_t j = 0; j < features.size(); ++j) widths[j] = feature_bin_count(fx.binned, features[j]);
    HistogramPool pools[] = {make_histogram_pool(features.size(), stride), make_histogram_pool_by_widths(widths)};
    const NodeHistograms want = chunked_reference(fx, rows, features, stride);
    for (HistogramPool& pool : pools)
      for (int threads : {1, 8}) {
        NodeHistograms set = take_histograms(pool);
        std::fill(set.grad.begin(), set.grad.end(), 3.0);
        std::fill(set.missing_hess.begin(), set.missing_hess.end(), 3.0);
        HistogramWorkspace ws;
        ws.side_by_side_rows = c.side_by_side_rows;
        tbb::task_arena(threads).execute(
            [&] { build_node_histograms(fx.binned, fx.grad, fx.hess, rows, features, set, ws); });
        expect_same_bins(fx, set, want, features, 0.0, c.name);
      }
  }
}

// Escapes are not used when too many rows would overflow their slots: the 16-bit copy is kept.
TEST(RowMajorEntries, ManyOverflowingRowsKeepTheCodes) {
  const std::size_t n = 20000, nf = 14;
  auto x = testing::random_matrix(n, nf, 51, 0.05, -10.0, 10.0);
  BinnedData b = build_binned_data(x.values.data(), n, nf, 256, {}, 0);
  // Every fourth row holds bin 255 on every feature: more escapes than the most slots.
  for (std::size_t f = 0; f < nf; ++f)
    for (std::size_t r = 0; r < n; r += 4)
      if (b.bin_indices[f * n + r] != kMissingCode) b.bin_indices[f * n + r] = 255;
  ASSERT_TRUE(row_major_entries_may_fit(b));
  ASSERT_FALSE(row_major_entries_fit(b));
  // Tried and refused, the entries leave their checks alone; building the checks alone (as the
  // 16-bit copy does once entries were refused) gives the same record.
  const RowMajorEntries tried = build_row_major_entries(b);
  const RowMajorEntries checks = build_row_major_entries(b, column_code_stretch(b), false);
  EXPECT_TRUE(tried.entries.empty());
  EXPECT_EQ(tried.row_bytes, checks.row_bytes);
  EXPECT_EQ(tried.escaped, checks.escaped);
  EXPECT_EQ(tried.n_bins, checks.n_bins);
  EXPECT_EQ(tried.bad_code, checks.bad_code);
  EXPECT_TRUE(checks.entries.empty() && checks.overflow_rows.empty() && !checks.has_escapes());
  prepare_row_major_kernels(b);
  EXPECT_TRUE(b.row_major_entries.entries.empty());
  EXPECT_EQ(b.row_major_bins.size(), n * nf);
  EXPECT_TRUE(has_row_major_copy(b));
  EXPECT_TRUE(has_row_major_checks(b));
  EXPECT_EQ(b.row_major_entries.escaped, tried.escaped);
}

TEST(RowMajorEntries, BytesOnlyWhenEveryEntryFits) {
  // 256 bins fit a byte without missing values; with them the missing entry (256) does not.
  struct Case {
    double missing_rate;
    std::uint64_t bins;
    bool fits;
  };
  for (const Case& c : {Case{0.0, 256, true}, Case{0.1, 256, false}, Case{0.1, 255, true}}) {
    auto x = testing::random_matrix(4000, 3, 23, c.missing_rate, -10.0, 10.0);
    BinnedData b = build_binned_data(x.values.data(), 4000, 3, c.bins, {}, 0);
    ASSERT_EQ(max_bin_count(b), c.bins);
    ensure_row_major_bins(b);
    EXPECT_EQ(row_major_entries_fit(b), c.fits) << c.bins << " " << c.missing_rate;
    EXPECT_TRUE(has_row_major_checks(b));
    EXPECT_EQ(b.row_major_entries.entries.empty(), !c.fits);
    if (!c.fits) continue;
    for (std::size_t r = 0; r < 4000; ++r) {
      for (std::size_t f = 0; f < 3; ++f) {
        const std::uint16_t code = b.code(f, r);
        const std::uint64_t want = code == 0xFFFF ? feature_bin_count(b, f) : code;
        ASSERT_EQ(b.row_major_entries.entries[r * 3 + f], want) << r << " " << f;
      }
    }
    EXPECT_EQ(b.row_major_entries.bad_code, std::vector<std::uint8_t>(3, 0));
  }
}

TEST(NodeHistograms, SparseMaskRouteMatchesDenseSums) {
  Fixture fx = make_fixture(4000, 2, 0.8, 21);
  std::vector<std::uint32_t> rows;
  for (std::uint32_t r = 0; r < 4000; r += 2) rows.push_back(r);
  std::vector<std::uint8_t> mask(4000, 0);
  double g = 0.0, h = 0.0;
  for (std::uint32_t r : rows) {
    mask[r] = 1;
    g += fx.grad[r];
    h += fx.hess[r];
  }
  const std::uint64_t nb = feature_bin_count(fx.binned, 1);
  std::vector<double> gs(nb, 5.0), hs(nb, 5.0);
  const GradHessSum miss = build_feature_histogram(1, fx.binned, fx.grad, fx.hess, rows, mask, false, g, h, gs, hs);
  const NodeHistograms want = reference_histograms(fx, rows, {1}, nb);
  for (std::uint64_t c = 0; c < nb; ++c) {
    EXPECT_NEAR(gs[c], want.grad[c], 1e-9);
    EXPECT_NEAR(hs[c], want.hess[c], 1e-9);
  }
  EXPECT_NEAR(miss.grad, want.missing_grad[0], 1e-9);
  EXPECT_NEAR(miss.hess, want.missing_hess[0], 1e-9);
}

// A bootstrap sample lists rows as often as they were drawn; every route must add a row once per
// listing. A sorted draw of n rows that holds the first and the last row looks like the whole
// matrix at its ends, and the mask of the sparse route must carry the repeat counts.
std::vector<std::uint32_t> sorted_bootstrap(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint32_t> rows = {0, static_cast<std::uint32_t>(n - 1)};
  while (rows.size() < n) rows.push_back(static_cast<std::uint32_t>(rng() % n));
  std::sort(rows.begin(), rows.end());
  return rows;
}

TEST(NodeHistograms, BootstrapRowsCountAsOftenAsListed) {
  struct Case {
    const char* name;
    double missing_rate;
    int layout;  // 0 columns only, 1 row-major copy, 2 byte entries alone
  };
  const Case cases[] = {
      {"mostly missing (sparse index), columns", 0.6, 0},
      {"mostly missing (sparse index), row-major copy", 0.6, 1},
      {"few missing, columns", 0.1, 0},
      {"few missing, row-major copy", 0.1, 1},
      {"few missing, byte entries alone", 0.1, 2},
  };
  const std::size_t n = 3000;
  for (const Case& c : cases) {
    Fixture fx = make_fixture(n, 5, c.missing_rate, 31, {false, true, false, false, false});
    if (c.layout == 1) ensure_row_major_bins(fx.binned);
    if (c.layout == 2) prepare_row_major_kernels(fx.binned);
    const std::vector<std::uint32_t> rows = sorted_bootstrap(n, 7);
    ASSERT_NE(std::adjacent_find(rows.begin(), rows.end()), rows.end());
    const std::vector<std::uint64_t> features = {0, 1, 2, 3, 4};
    const std::uint64_t stride = max_bin_count(fx.binned) + 1;
    const NodeHistograms want = reference_histograms(fx, rows, features, stride);
    HistogramPool pool = make_histogram_pool(features.size(), stride);
    NodeHistograms all = take_histograms(pool);
    build_node_histograms(fx.binned, fx.grad, fx.hess, rows, features, all);
    expect_same_bins(fx, all, want, features, 1e-9, c.name);
    // One feature at a time: over the list, and through a mask of repeat counts.
    std::vector<std::uint8_t> counts(n, 0);
    double g = 0.0, h = 0.0;
    for (std::uint32_t r : rows) {
      ++counts[r];
      g += fx.grad[r];
      h += fx.hess[r];
    }
    for (std::size_t j = 0; j < features.size(); ++j) {
      const std::uint64_t nb = feature_bin_count(fx.binned, features[j]);
      const NodeHistograms one = reference_histograms(fx, rows, {features[j]}, nb);
      for (const bool masked : {false, true}) {
        std::vector<double> gs(nb, 7.0), hs(nb, 7.0);
        const GradHessSum miss =
            build_feature_histogram(features[j], fx.binned, fx.grad, fx.hess, rows,
                                    masked ? std::span<const std::uint8_t>(counts) : std::span<const std::uint8_t>(),
                                    false, g, h, gs, hs);
        for (std::uint64_t b = 0; b < nb; ++b) {
          ASSERT_NEAR(gs[b], one.grad[b], 1e-9) << c.name << " feature " << j << " masked " << masked;
          ASSERT_NEAR(hs[b], one.hess[b], 1e-9) << c.name << " feature " << j << " masked " << masked;
        }
        ASSERT_NEAR(miss.grad, one.missing_grad[0], 1e-9) << c.name << " feature " << j << " masked " << masked;
        ASSERT_NEAR(miss.hess, one.missing_hess[0], 1e-9) << c.name << " feature " << j << " masked " << masked;
      }
    }
  }
}

TEST(NodeHistograms, SiblingBySubtraction) {
  Fixture fx = make_fixture(2000, 4, 0.25, 5, {false, false, true, false});
  std::vector<std::uint32_t> all(2000), left, right;
  std::iota(all.begin(), all.end(), 0u);
  for (std::uint32_t r : all) (fx.grad[r] < 0.3 ? left : right).push_back(r);
  const std::vector<std::uint64_t> features = {0, 1, 2, 3};
  const std::uint64_t stride = max_bin_count(fx.binned);
  std::vector<std::uint64_t> widths;
  for (std::uint64_t f : features) widths.push_back(feature_bin_count(fx.binned, f));
  ASSERT_LT(widths[2], stride);  // the categorical column is narrower than the numeric ones
  for (HistogramPool pool : {make_histogram_pool(4, stride), make_histogram_pool_by_widths(widths)}) {
    NodeHistograms parent = take_histograms(pool), child = take_histograms(pool), sibling = take_histograms(pool);
    build_node_histograms(fx.binned, fx.grad, fx.hess, all, features, parent);
    build_node_histograms(fx.binned, fx.grad, fx.hess, left, features, child);
    subtract_node_histograms(parent, child, sibling);
    expect_same_bins(fx, sibling, reference_histograms(fx, right, features, stride), features, 1e-9, "sibling");
  }
  HistogramPool pool = make_histogram_pool(4, stride);
  NodeHistograms parent = take_histograms(pool), sibling = take_histograms(pool), short_set;
  EXPECT_THROW(subtract_node_histograms(parent, short_set, sibling), InternalFailure);
}

TEST(HistogramPool, ReuseShapeAndStaleValues) {
  HistogramPool pool = make_histogram_pool(2, 4);
  NodeHistograms a = take_histograms(pool);
  EXPECT_EQ(a.grad, std::vector<double>(8, 0.0));
  EXPECT_EQ(a.missing_hess, std::vector<double>(2, 0.0));
  a.grad[7] = 42.0;
  give_back_histograms(pool, std::move(a));
  ASSERT_EQ(pool.free.size(), 1u);
  NodeHistograms b = take_histograms(pool);
  EXPECT_EQ(b.grad[7], 42.0);  // kept, never read beyond a feature's bins
  EXPECT_TRUE(pool.free.empty());
  b.stride = 5;
  give_back_histograms(pool, std::move(b));
  EXPECT_TRUE(pool.free.empty());  // another shape is dropped
  HistogramPool wider = make_histogram_pool(3, 4);
  NodeHistograms small = take_histograms(pool);
  small.grad.assign(8, 1.0);
  wider.free.push_back(std::move(small));
  wider.free.back().stride = 4;
  NodeHistograms grown = take_histograms(wider);
  EXPECT_EQ(grown.grad.size(), 12u);
  EXPECT_EQ(grown.grad[7], 1.0);
  EXPECT_EQ(grown.grad[8], 0.0);
  EXPECT_EQ(grown.n_features, 3u);

  // Slots of their own widths: laid end to end, and a set of other widths is dropped.
  const std::vector<std::uint64_t> widths = {3, 1000, 2};
  HistogramPool own = make_histogram_pool_by_widths(widths);
  EXPECT_TRUE(pool_has_widths(own, widths));
  EXPECT_FALSE(pool_has_widths(own, std::vector<std::uint64_t>{3, 1000, 3}));
  EXPECT_FALSE(pool_has_widths(wider, widths));
  NodeHistograms c = take_histograms(own);
  EXPECT_EQ(c.grad.size(), 1005u);
  EXPECT_EQ(c.width(), 1005u);
  EXPECT_EQ(c.grad_slot(1).size(), 1000u);
  EXPECT_EQ(c.hess_slot(2).data(), c.hess.data() + 1003);
  EXPECT_THROW((void)c.grad_slot(3), InternalFailure);
  c.offsets[1] = 4;
  give_back_histograms(own, std::move(c));
  EXPECT_TRUE(own.free.empty());
}

TEST(NodeHistograms, BadCodesAndShortSlotsAreInternalFailures) {
  Fixture fx = make_fixture(100, 2, 0.0, 9);
  std::vector<std::uint32_t> rows(100);
  std::iota(rows.begin(), rows.end(), 0u);
  const std::vector<std::uint64_t> features = {0, 1};
  HistogramPool pool = make_histogram_pool(2, max_bin_count(fx.binned));
  NodeHistograms set = take_histograms(pool);
  fx.binned.bin_indices[1 * 100 + 17] = static_cast<std::uint16_t>(feature_bin_count(fx.binned, 1));
  EXPECT_THROW(build_node_histograms(fx.binned, fx.grad, fx.hess, rows, features, set), InternalFailure);
  fx.binned.bin_indices[1 * 100 + 17] = 0;
  rows.push_back(100);
  EXPECT_THROW(build_node_histograms(fx.binned, fx.grad, fx.hess, rows, features, set), InternalFailure);
  rows.pop_back();
  NodeHistograms tiny = take_histograms(pool);
  tiny.grad.resize(3);
  EXPECT_THROW(build_node_histograms(fx.binned, fx.grad, fx.hess, rows, features, tiny), InternalFailure);
  // A slot of its own width narrower than its feature's bins, by either route.
  for (bool row_major : {false, true}) {
    Fixture g = fx;
    if (row_major) ensure_row_major_bins(g.binned);
    const std::vector<std::uint64_t> narrow = {feature_bin_count(g.binned, 0), feature_bin_count(g.binned, 1) - 1};
    HistogramPool own = make_histogram_pool_by_widths(narrow);
    NodeHistograms short_slot = take_histograms(own);
    EXPECT_THROW(build_node_histograms(g.binned, g.grad, g.hess, rows, features, short_slot), InternalFailure)
        << row_major;
  }

  // Row by row through the row-major copy: a code past the feature's bins, or a missing code in
  // a feature recorded without missing values, is caught there too.
  // Both from the byte entries and from the 16-bit codes.
  for (std::uint16_t bad : {static_cast<std::uint16_t>(feature_bin_count(fx.binned, 1)), std::uint16_t{0xFFFF}}) {
    for (bool entries : {true, false}) {
      Fixture fr = make_fixture(100, 2, 0.0, 9);
      fr.binned.bin_indices[1 * 100 + 17] = bad;
      ensure_row_major_bins(fr.binned);
      EXPECT_EQ(fr.binned.row_major_entries.bad_code, (std::vector<std::uint8_t>{0, 1}));
      if (!entries) fr.binned.row_major_entries = RowMajorEntries{};
      EXPECT_THROW(build_node_histograms(fr.binned, fr.grad, fr.hess, rows, features, set), InternalFailure)
          << bad << " " << entries;
    }
  }
}

TEST(NodeHistograms, SameBitsOnOneThreadAndMany) {
  Fixture fx = make_fixture(40000, 8, 0.0, 31);
  Fixture fm = make_fixture(40000, 8, 0.4, 32);
  ensure_row_major_bins(fx.binned);
  std::vector<std::uint32_t> rows;
  for (std::uint32_t r = 0; r < 40000; ++r)
    if (r % 5 != 1) rows.push_back(r);
  const std::vector<std::uint64_t> features = {0, 1, 2, 3, 4, 5, 6, 7};
  for (const Fixture* f : {&fx, &fm}) {
    HistogramPool pool = make_histogram_pool(8, max_bin_count(f->binned));
    NodeHistograms one = take_histograms(pool), many = take_histograms(pool);
    tbb::task_arena(1).execute([&] { build_node_histograms(f->binned, f->grad, f->hess, rows, features, one); });
    tbb::task_arena(8).execute([&] { build_node_histograms(f->binned, f->grad, f->hess, rows, features, many); });
    EXPECT_EQ(one.grad, many.grad);
    EXPECT_EQ(one.hess, many.hess);
    EXPECT_EQ(one.missing_grad, many.missing_grad);
  }
}

// A caller's (g, h) pairs stand for the two arrays: the same bits on the row-major route, in one
// chunk and in many, rows in a shuffled order.
TEST(NodeHistograms, GradientPairsGiveTheBitsOfTheArrays) {
  struct Case {
    std::size_t n_rows, n_listed;
    double missing_rate;
  };
  for (const Case& c : {Case{40000, 40000, 0.0}, Case{40000, 30000, 0.05}, Case{9000, 700, 0.1}}) {
    Fixture fx = make_fixture(c.n_rows, 6, c.missing_rate, 61, {false, true, false, false, false, true});
    prepare_row_major_kernels(fx.binned);
    std::vector<std::uint32_t> rows(c.n_rows);
    std::iota(rows.begin(), rows.end(), 0u);
    std::mt19937_64 gen(5);
    std::shuffle(rows.begin(), rows.end(), gen);
    rows.resize(c.n_listed);
    std::vector<double> pairs(2 * c.n_rows);
    for (std::size_t r = 0; r < c.n_rows; ++r) {
      pairs[2 * r] = fx.grad[r];
      pairs[2 * r + 1] = fx.hess[r];
    }
    const std::vector<std::uint64_t> features = {0, 1, 2, 3, 4, 5};
    HistogramPool pool = make_histogram_pool(6, max_bin_count(fx.binned) + 2);
    NodeHistograms plain = take_histograms(pool), paired = take_histograms(pool);
    HistogramWorkspace ws_plain, ws_paired;
    ws_paired.pairs = pairs.data();
    ASSERT_TRUE(row_major_route(fx.binned, features, rows.size(), paired));
    build_node_histograms(fx.binned, fx.grad, fx.hess, rows, features, plain, ws_plain);
    build_node_histograms(fx.binned, fx.grad, fx.hess, rows, features, paired, ws_paired);
    EXPECT_EQ(plain.grad, paired.grad) << c.n_listed;
    EXPECT_EQ(plain.hess, paired.hess) << c.n_listed;
    EXPECT_EQ(plain.missing_grad, paired.missing_grad) << c.n_listed;
    EXPECT_EQ(plain.missing_hess, paired.missing_hess) << c.n_listed;
    // And they are read: pairs that differ from the arrays change the sums.
    for (std::size_t r = 0; r < c.n_rows; ++r) pairs[2 * r] += 1.0;
    build_node_histograms(fx.binned, fx.grad, fx.hess, rows, features, paired, ws_paired);
    EXPECT_NE(plain.grad, paired.grad) << c.n_listed;
  }
}

TEST(ScratchAllocator, AlignsLargeBlocksToHugePageBoundaries) {
  for (std::size_t n : {std::size_t{3}, std::size_t{1000}, kHugePage / sizeof(double), 3 * kHugePage / 8 + 5}) {
    std::vector<double, ScratchAllocator<double>> v(n, 1.5);
    const auto address = reinterpret_cast<std::uintptr_t>(v.data());
    EXPECT_EQ(address % (n * sizeof(double) >= kHugePage ? kHugePage : 64), 0u) << n;
    v.back() += 1.0;  // the whole block is usable
    EXPECT_EQ(v.back(), 2.5);
    std::vector<double, ScratchAllocator<double>> copy = v;
    EXPECT_EQ(copy, v);
    // The huge-page variant: the same blocks, huge pages only asked for.
    std::vector<double, HugePageAllocator<double>> huge(v.begin(), v.end());
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(huge.data()) % (n * sizeof(double) >= kHugePage ? kHugePage : 64), 0u);
    EXPECT_TRUE(std::equal(huge.begin(), huge.end(), v.begin(), v.end()));
  }
}

TEST(SparseBlocksSwitch, ValuesOfTheEnvironmentVariable) {
  const struct {
    const char* value;
    bool on;
  } cases[] = {{nullptr, false}, {"0", false},    {"false", false}, {"FALSE", false}, {"fAlSe", false},
               {"", true},       {"1", true},     {"00", true},     {"no", true},     {"false ", true},
               {"\xff", false},  {"\xc3\xa9", true}, {"\xc3", false}, {"\xed\xa0\x80", false}};
  for (const auto& c : cases)
    EXPECT_EQ(sparse_blocks_from_value(c.value), c.on) << (c.value ? c.value : "(unset)");
}

}  // namespace
}  // namespace quorvel
