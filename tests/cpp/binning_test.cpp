#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <tbb/task_arena.h>

#include "platform/failure.h"
#include "platform/numeric.h"
#include "platform/page_buffer.h"
#include "test_data.h"
#include "tree/binning/bin_search.h"
#include "tree/binning/binned_columns.h"
#include "tree/binning/row_major_entries.h"
#include "tree/binning/binning.h"
#include "tree/binning/saved_edge_binning.h"
#include "tree/binning/value_sort.h"

namespace quorvel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kBig = std::numeric_limits<double>::max();

// ---- Naive reference of the training binning -------------------------------------------------

std::vector<double> ref_numeric_edges(std::vector<double> v, std::uint64_t bins) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {0.0};
  if (v.front() == v.back()) return {v.front()};
  std::vector<double> e;
  for (std::uint64_t l = 1; l < bins; ++l) {
    std::size_t i = static_cast<std::size_t>((double(l) / double(bins)) * double(v.size()));
    i = std::min(i, v.size() - 1);
    if (e.empty() || v[i] > e.back()) e.push_back(v[i]);
  }
  if (v.back() > e.back()) e.push_back(v.back());
  return e;
}

// Number of edges strictly below x, clamped to the last code.
std::uint16_t ref_numeric_code(const std::vector<double>& e, double x) {
  std::size_t below = 0;
  for (double edge : e) below += edge < x;
  return static_cast<std::uint16_t>(std::min(below, e.size() - 1));
}

FeatureBins ref_feature(const std::vector<double>& col, bool categorical, std::uint64_t max_cat, std::uint64_t bins) {
  FeatureBins out;
  out.is_categorical = categorical;
  std::vector<double> present;
  for (double x : col)
    if (!std::isnan(x)) present.push_back(x);
  if (!categorical) {
    out.edges = ref_numeric_edges(present, bins);
    for (double x : col) out.codes.push_back(std::isnan(x) ? kMissingCode : ref_numeric_code(out.edges, x));
  } else {
    std::map<double, int> levels;
    for (double x : present) levels[x]++;
    const std::uint64_t cap = std::min<std::uint64_t>(max_cat == 0 ? 65535 : max_cat, 65534);
    if (levels.size() <= cap) {
      for (auto& [v, n] : levels) out.edges.push_back(v);
    } else {
      std::map<std::int64_t, int> counts;
      for (double x : present) counts[saturating_cast<std::int64_t>(x)]++;
      std::vector<std::pair<std::int64_t, int>> order(counts.begin(), counts.end());
      std::stable_sort(order.begin(), order.end(), [](auto& a, auto& b) { return a.second > b.second; });
      for (std::size_t i = 0; i < cap; ++i) out.edges.push_back(double(order[i].first));
      std::sort(out.edges.begin(), out.edges.end());
      // Every distinct value that is no kept level gets the unkept-level code, and is listed.
      for (auto& [v, n] : levels)
        if (std::find(out.edges.begin(), out.edges.end(), v) == out.edges.end()) out.unkept.push_back(v);
    }
    for (double x : col) {
      if (std::isnan(x)) {
        out.codes.push_back(kMissingCode);
        continue;
      }
      std::uint16_t code = static_cast<std::uint16_t>(out.edges.size());
      for (std::size_t i = 0; i < out.edges.size(); ++i)
        if (out.edges[i] == x) code = static_cast<std::uint16_t>(i);
      out.codes.push_back(code);
    }
  }
  out.non_missing_count = static_cast<std::uint32_t>(present.size());
  out.has_missing = present.size() < col.size();
  return out;
}

BinnedData ref_build(const testing::RandomMatrix& m, std::uint64_t bins, const std::vector<bool>& cat,
                     std::uint64_t max_cat) {
  BinnedData b;
  b.n_rows = m.n_rows;
  b.n_features = b.n_raw_features = m.n_features;
  b.non_missing_offsets.push_back(0);
  for (std::size_t f = 0; f < m.n_features; ++f) {
    const bool is_cat = f < cat.size() && cat[f];
    FeatureBins fb = ref_feature(m.column(f), is_cat, max_cat, bins);
    if (!fb.unkept.empty()) {
      b.unkept_levels.resize(m.n_features);
      b.unkept_levels[f] = fb.unkept;
    }
    b.bin_indices.insert(b.bin_indices.end(), fb.codes.begin(), fb.codes.end());
    const bool indexed = fb.has_missing && 4 * std::uint64_t{fb.non_missing_count} <= 3 * std::uint64_t{m.n_rows};
    for (std::size_t r = 0; r < m.n_rows && indexed; ++r) {
      if (fb.codes[r] == kMissingCode) continue;
      b.non_missing_row_indices.push_back(static_cast<std::uint32_t>(r));
      b.non_missing_bin_values.push_back(fb.codes[r]);
    }
    b.non_missing_offsets.push_back(b.non_missing_row_indices.size());
    b.is_categorical.push_back(is_cat);
    b.feature_has_missing.push_back(fb.has_missing);
    b.feature_non_missing_count.push_back(fb.non_missing_count);
    b.cll_is_categorical.push_back(is_cat);
    b.cll_n_bins.push_back(is_cat ? fb.edges.size() + 1 : 0);
    for (std::size_t r = 0; r < m.n_rows; ++r) b.cll_hash_bins.push_back(is_cat ? fb.codes[r] : 0);
    b.bin_edges.push_back(fb.edges);
  }
  return b;
}

BinnedData build(const testing::RandomMatrix& m, std::uint64_t bins, const std::vector<bool>& cat,
                 std::uint64_t max_cat) {
  return build_binned_data(m.values.data(), m.n_rows, m.n_features, bins, cat, max_cat);
}

testing::RandomMatrix one_column(const std::vector<double>& v) {
  return testing::RandomMatrix{v.size(), 1, v};
}

// ---- Kernels against their plain versions -------------------------------------------------------

std::vector<std::uint64_t> bits_of(const std::vector<double>& v) {
  std::vector<std::uint64_t> out;
  for (double x : v) out.push_back(std::bit_cast<std::uint64_t>(x));
  return out;
}

TEST(ValueSort, MatchesStableSortBitForBit) {
  std::vector<std::uint64_t> scratch;
  for (const std::size_t n : {0u, 5u, 300u, 5000u}) {
    for (const std::uint64_t seed : {1u, 2u}) {
      auto v = testing::random_vector(n, seed, -3.0, 3.0);
      std::mt19937_64 rng(seed);
      for (auto& x : v) {
        switch (rng() % 8) {  // ties, signed zeros, infinities, subnormals
          case 0: x = std::round(x); break;
          case 1: x = (rng() % 2) ? 0.0 : -0.0; break;
          case 2: x = (rng() % 2) ? kInf : -kInf; break;
          case 3: x = std::numeric_limits<double>::denorm_min() * double(rng() % 5) * ((rng() % 2) ? 1 : -1); break;
          default: break;
        }
      }
      auto expected = v;
      std::stable_sort(expected.begin(), expected.end());
      sort_values_stable(v, scratch);
      ASSERT_EQ(bits_of(v), bits_of(expected)) << "n " << n << " seed " << seed;
    }
  }
}

TEST(ValueSort, OrderKeysOfBothWidthsSortLikeStdSort) {
  std::mt19937_64 rng(3);
  for (const std::size_t n : {0u, 7u, 300u, 20000u, 2500001u}) {  // the last sorts in chunks side by side
    std::vector<std::uint64_t> wide(n), wide_tmp(n);
    for (auto& k : wide) k = (rng() % 3 == 0) ? (rng() & 0xFFFF0000FFFF0000ull) : rng();  // digits shared or not
    std::vector<std::uint32_t> narrow(n), narrow_tmp(n);
    for (std::size_t i = 0; i < n; ++i) narrow[i] = static_cast<std::uint32_t>(wide[i] >> 32);
    auto want_wide = wide;
    auto want_narrow = narrow;
    std::sort(want_wide.begin(), want_wide.end());
    std::sort(want_narrow.begin(), want_narrow.end());
    const std::uint64_t* w = sort_order_keys(wide.data(), wide_tmp.data(), n);
    const std::uint32_t* v = sort_order_keys(narrow.data(), narrow_tmp.data(), n);
    EXPECT_TRUE(std::equal(want_wide.begin(), want_wide.end(), w)) << n;
    EXPECT_TRUE(std::equal(want_narrow.begin(), want_narrow.end(), v)) << n;
  }
  // The key order is the numeric order, both zeros alike, and keys decode back.
  const std::vector<double> values = {-kInf, -2.0, -std::numeric_limits<double>::denorm_min(), -0.0, 0.0,
                                      std::numeric_limits<double>::denorm_min(), 1.0, kBig, kInf};
  for (std::size_t i = 0; i + 1 < values.size(); ++i) {
    EXPECT_LE(order_key(values[i]), order_key(values[i + 1]));
    EXPECT_EQ(order_key(values[i]) == order_key(values[i + 1]), values[i] == values[i + 1]);
    if (values[i] != 0.0) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(value_of_key(order_key(values[i]))), std::bit_cast<std::uint64_t>(values[i]));
    }
  }
}

TEST(BinSearch, MatchesStdLowerBound) {
  for (const std::size_t m : {1u, 2u, 3u, 8u, 255u, 256u}) {
    std::vector<double> e(m);
    for (std::size_t i = 0; i < m; ++i) e[i] = double(i) * 2.0;
    for (double x = -1.5; x <= double(2 * m) + 1.0; x += 0.5) {
      const auto expected = static_cast<std::size_t>(std::lower_bound(e.begin(), e.end(), x) - e.begin());
      ASSERT_EQ(lower_bound_index(e.data(), m, x), expected) << m << " " << x;
    }
    EXPECT_EQ(lower_bound_index(e.data(), m, kInf), m);
    EXPECT_EQ(lower_bound_index(e.data(), m, -kInf), 0u);
  }
  EXPECT_EQ(lower_bound_index(nullptr, 0, 1.0), 0u);
}

// ---- Training binning -----------------------------------------------------------------------

TEST(BuildBinnedData, WorkedExamples) {
  const auto num = build(one_column({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), 4, {}, 0);
  EXPECT_EQ(num.bin_edges[0], (std::vector<double>{3, 6, 8, 10}));
  EXPECT_EQ(num.bin_indices, (std::vector<std::uint16_t>{0, 0, 0, 1, 1, 1, 2, 2, 3, 3}));

  const auto cat = build(one_column({7, 3, 5, 7, 9, 3, 5, 7}), 256, {true}, 2);
  EXPECT_EQ(cat.bin_edges[0], (std::vector<double>{3, 7}));  // 3 beats 5 on the count tie
  EXPECT_EQ(cat.bin_indices, (std::vector<std::uint16_t>{1, 0, 2, 1, 2, 0, 2, 1}));
  EXPECT_EQ(cat.cll_n_bins, (std::vector<std::size_t>{3}));
  EXPECT_EQ(cat.cll_hash_bins, cat.bin_indices);
}

TEST(BuildBinnedData, ColumnEdgeCases) {
  struct Case {
    const char* name;
    std::vector<double> column;
    bool categorical;
    std::uint64_t max_cat;
    std::vector<double> edges;
    std::vector<std::uint16_t> codes;
  };
  const std::uint16_t M = kMissingCode;
  const Case cases[] = {
      {"all NaN numeric", {kNaN, kNaN}, false, 0, {0.0}, {M, M}},
      {"all NaN categorical", {kNaN, kNaN}, true, 0, {}, {M, M}},
      {"constant numeric", {2.5, kNaN, 2.5}, false, 0, {2.5}, {0, M, 0}},
      // Infinite edges become the largest finite magnitudes (a model file holds finite numbers
      // only); the codes stay those of the infinities.
      {"infinities are values", {-kInf, 0.0, kInf}, false, 0, {-kBig, 0.0, kBig}, {0, 1, 2}},
      {"infinity beside the largest finite", {kBig, kInf, 1.0}, false, 0, {1.0, kBig}, {1, 1, 0}},
      {"signed zeros are one level", {-0.0, 0.0, 1.0}, true, 0, {-0.0, 1.0}, {0, 0, 1}},
      // Infinite categories are levels held as the largest finite magnitudes, as numeric edges
      // are: one level with the largest finite value of their sign.
      {"infinite categories", {kInf, 1.0, -kInf, kInf, kNaN}, true, 0, {-kBig, 1.0, kBig}, {2, 1, 0, 2, M}},
      {"infinite category beside the largest finite", {kBig, kInf, -kBig, -kInf}, true, 0, {-kBig, kBig}, {1, 1, 0, 0}},
      {"non-integer value counts to its key but is unkept", {1.5, 1.0, 2.0, 2.0}, true, 2, {1.0, 2.0}, {2, 0, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<bool> mask{c.categorical};
    const auto b = build(one_column(c.column), 4, mask, c.max_cat);
    EXPECT_EQ(b.bin_edges[0], c.edges);
    EXPECT_EQ(b.bin_indices, c.codes);
    const auto missing = static_cast<std::size_t>(std::count(c.codes.begin(), c.codes.end(), M));
    EXPECT_EQ(b.feature_has_missing[0], missing > 0);
    EXPECT_EQ(b.feature_non_missing_count[0], c.codes.size() - missing);
    EXPECT_EQ(b.cll_n_bins[0], c.categorical ? c.edges.size() + 1 : 0);
    // New rows holding the training values get the training codes.
    for (std::size_t r = 0; r < c.column.size(); ++r)
      EXPECT_EQ(saved_edge_code(b.bin_edges[0], c.categorical, unkept_levels_of(b.unkept_levels, 0), c.column[r]),
                c.codes[r]) << r;
  }
}

TEST(BuildBinnedData, EffectiveBinCounts) {
  struct Case { std::size_t num_bins, n_rows, bins, prebins; };
  const Case cases[] = {
      {256, 100, 32, 50}, {256, 1000, 250, 500}, {256, 131, 32, 65}, {256, 132, 33, 66},
      {256, 60, 32, 32},  {4, 10000, 4, 16},
      // Codes must stay below the missing code whatever the option says.
      {1000000, 100000000, 65535, 65535},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(effective_bin_count(c.num_bins, c.n_rows), c.bins) << c.num_bins << " " << c.n_rows;
    EXPECT_EQ(supervised_prebin_count(c.num_bins, c.n_rows), c.prebins) << c.num_bins << " " << c.n_rows;
  }
}

TEST(BuildBinnedData, MatchesNaiveReference) {
  const std::vector<bool> cat = {false, true, false, true, true};
  auto m = testing::random_matrix(700, 6, 11, 0.15, -5.0, 5.0, cat, 12);
  for (std::size_t r = 0; r < m.n_rows; ++r) m.at(r, 2) = std::round(m.at(r, 2));  // many ties
  for (std::size_t r = 0; r < m.n_rows; ++r) m.at(r, 5) = 1.0;                      // no missing values
  for (std::size_t r = 1; r < m.n_rows; r += 2) m.at(r, 4) = kNaN;                  // mostly missing
  for (const std::uint64_t bins : {2u, 7u, 32u, 256u}) {
    for (const std::uint64_t max_cat : {0u, 3u}) {
      SCOPED_TRACE(::testing::Message() << "bins " << bins << " max_cat " << max_cat);
      const BinnedData b = build(m, bins, cat, max_cat);
      EXPECT_EQ(b, ref_build(m, bins, cat, max_cat));
      // Only the mostly missing column is indexed.
      EXPECT_EQ(b.non_missing_offsets[4], 0u);
      EXPECT_EQ(b.non_missing_offsets[5], b.feature_non_missing_count[4]);
      EXPECT_TRUE(b.feature_has_missing[0]);
    }
  }
}

TEST(BuildBinnedData, SameRecordOnOneOrManyThreads) {
  const std::vector<bool> cat = {true, false, false, true};
  const auto m = testing::random_matrix(3000, 9, 5, 0.2, -3.0, 3.0, cat, 40);
  BinnedData one, many;
  tbb::task_arena(1).execute([&] { one = build(m, 64, cat, 10); });
  tbb::task_arena(4).execute([&] { many = build(m, 64, cat, 10); });
  EXPECT_EQ(one, many);
}

// 65535 levels take the capped path even without a cap; no present value may get the missing code.
TEST(BuildBinnedData, CodesStayBelowMissingCode) {
  std::vector<double> levels(65535);
  for (std::size_t i = 0; i < levels.size(); ++i) levels[i] = double(i);
  levels.push_back(kNaN);
  const auto cat = build(one_column(levels), 256, {true}, 0);
  EXPECT_EQ(cat.bin_edges[0].size(), 65534u);
  EXPECT_EQ(cat.bin_indices[65534], 65534);  // the largest level is the one left out
  EXPECT_EQ(cat.bin_indices[65535], kMissingCode);
  EXPECT_EQ(cat.feature_non_missing_count[0], 65535u);

  const auto big_cap = build(one_column(levels), 256, {true}, 1000000);
  EXPECT_EQ(big_cap.bin_edges[0].size(), 65534u);

  std::vector<double> many(70000);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = double(i) * 0.5;
  const auto num = build(one_column(many), 100000, {}, 0);
  EXPECT_LE(num.bin_edges[0].size(), 65535u);
  EXPECT_EQ(*std::max_element(num.bin_indices.begin(), num.bin_indices.end()), num.bin_edges[0].size() - 1);
  EXPECT_EQ(num.feature_non_missing_count[0], 70000u);
}

// Several passes of columns and blocks of rows, categorical columns among them.
TEST(BuildBinnedData, WideTallMatrixMatchesNaiveReference) {
  std::vector<bool> cat(19, false);
  cat[2] = cat[9] = cat[17] = true;
  const auto m = testing::random_matrix(20000, 19, 31, 0.05, -3.0, 3.0, cat, 40);
  EXPECT_EQ(build(m, 64, cat, 20), ref_build(m, 64, cat, 20));
}

// A column whose outermost quantile bin holds a heavy tail (a few rows over far more of the range
// than the bins next to it) gets edges among those rows, within the bin count; columns with
// lighter tails keep their plain quantile edges. Every way of binning a column agrees.
TEST(BuildBinnedData, HeavyTailsGetEdgesAmongTheirOutermostValues) {
  constexpr std::size_t n = 5000;
  constexpr std::uint64_t bins = 256;
  struct Column {
    const char* name;
    double (*value)(double u);  // quantile function at u in (0, 1)
    bool heavy_low, heavy_high;
  };
  const Column columns[] = {
      {"pareto tail above", [](double u) { return 1.0 / std::sqrt(1.0 - u); }, false, true},
      {"pareto tail below", [](double u) { return -1.0 / std::sqrt(u); }, true, false},
      {"pareto tails both sides",
       [](double u) { return u < 0.5 ? 1.0 - 1.0 / std::sqrt(2.0 * u) : 1.0 / std::sqrt(2.0 - 2.0 * u) - 1.0; }, true,
       true},
      {"infinite tail above", [](double u) { return u > 0.9996 ? kInf : 1.0 / std::sqrt(1.0 - u); }, false, true},
      {"exponential", [](double u) { return -std::log(1.0 - u); }, false, false},
      {"uniform", [](double u) { return u; }, false, false},
  };
  std::mt19937 gen(5);
  testing::RandomMatrix m{n, std::size(columns), std::vector<double>(n * std::size(columns))};
  for (std::size_t f = 0; f < std::size(columns); ++f) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = columns[f].value((double(i) + 0.5) / double(n));
    std::shuffle(v.begin(), v.end(), gen);
    for (std::size_t r = 0; r < n; ++r) m.at(r, f) = v[r];
  }
  const BinnedData b = build(m, bins, {}, 0);
  for (std::size_t f = 0; f < std::size(columns); ++f) {
    SCOPED_TRACE(columns[f].name);
    const std::vector<double> col = m.column(f);
    std::vector<double> sorted = col;
    std::sort(sorted.begin(), sorted.end());
    const std::vector<double>& edges = b.bin_edges[f];
    EXPECT_EQ(edges, bin_numeric_values(col.data(), n, bins).edges);
    EXPECT_EQ(edges, numeric_quantile_edges(sorted, bins));
    if (!columns[f].heavy_low && !columns[f].heavy_high) {
      EXPECT_EQ(edges, ref_numeric_edges(col, bins));
      continue;
    }
    EXPECT_LE(edges.size(), bins);
    // The rows of each plain outermost bin: n / bins = 19 or 20 of them.
    const double top = sorted[n - n / bins - 1], bottom = sorted[n / bins];
    std::set<std::uint16_t> high_codes, low_codes;
    for (std::size_t r = 0; r < n; ++r) {
      if (col[r] > top) high_codes.insert(b.bin_indices[f * n + r]);
      if (col[r] < bottom) low_codes.insert(b.bin_indices[f * n + r]);
    }
    EXPECT_EQ(high_codes.size() >= 8, columns[f].heavy_high) << high_codes.size();
    EXPECT_EQ(low_codes.size() >= 8, columns[f].heavy_low) << low_codes.size();
    EXPECT_TRUE(std::isfinite(edges.back()));
    // A tail's edges sit midway between its rows: a new value in a gap goes with the nearer row.
    if (columns[f].heavy_low) {
      EXPECT_EQ(edges.front(), sorted[0] / 2 + sorted[1] / 2);
    }
    if (columns[f].heavy_high && std::isfinite(sorted[n - 1])) {
      EXPECT_EQ(edges[edges.size() - 2], sorted[n - 2] / 2 + sorted[n - 1] / 2);
    }
  }
}

// A stable sort keeps zeros in row order, so an edge or level that is a zero is the zero of the
// row that sorts there, with its sign; the model file writes that sign.
TEST(BuildBinnedData, ZeroEdgesKeepTheSignOfTheirRow) {
  auto stable_numeric = [](std::vector<double> v, std::uint64_t bins) {
    std::stable_sort(v.begin(), v.end());
    std::vector<double> e;
    for (std::uint64_t l = 1; l < bins; ++l) {
      const auto i = std::min(v.size() - 1, static_cast<std::size_t>((double(l) / double(bins)) * double(v.size())));
      if (e.empty() || v[i] > e.back()) e.push_back(v[i]);
    }
    if (e.empty() || v.back() > e.back()) e.push_back(v.back());
    return e;
  };
  auto stable_levels = [](std::vector<double> v) {
    std::stable_sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
  };
  std::mt19937_64 rng(5);
  for (const std::size_t n : {9u, 300u, 5000u}) {  // below and above the radix threshold
    for (int rep = 0; rep < 6; ++rep) {
      std::vector<double> col(n);
      for (auto& x : col) {
        switch (rng() % (rep % 2 == 0 ? 6 : 9)) {
          case 0: x = -0.0; break;
          case 1: x = 0.0; break;
          case 2: x = -1.0; break;
          case 3: x = 2.0; break;
          case 4: x = double(rng() % 5) - 2.5; break;
          case 5: x = kNaN; break;
          // Values that agree in their upper 32 bits, and subnormals beside the zeros.
          case 6: x = 1.0 + std::ldexp(double(rng() % 1000), -45); break;
          case 7: x = std::ldexp(double(rng() % 1000), -45); break;
          default: x = std::numeric_limits<double>::denorm_min() * double(rng() % 7) * ((rng() % 2) ? 1 : -1); break;
        }
      }
      std::vector<double> present;
      for (const double x : col)
        if (!std::isnan(x)) present.push_back(x);
      for (const std::uint64_t bins : {3u, 4u, 7u, 64u}) {
        SCOPED_TRACE(::testing::Message() << "n " << n << " rep " << rep << " bins " << bins);
        EXPECT_EQ(bits_of(build(one_column(col), bins, {}, 0).bin_edges[0]), bits_of(stable_numeric(present, bins)));
      }
      EXPECT_EQ(bits_of(build(one_column(col), 8, {true}, 0).bin_edges[0]), bits_of(stable_levels(present)));
    }
  }
  // Worked case: zeros in row order are +0 -0 -0 +0 +0 and the first edge lands on the second.
  const auto b = build(one_column({0.0, -0.0, 1.0, -1.0, -0.0, 0.0, 2.0, 0.0}), 4, {}, 0);
  EXPECT_EQ(bits_of(b.bin_edges[0]), bits_of({-0.0, 1.0, 2.0}));
}

TEST(PageBuffer, ZeroPagesGoBackAndStillReadAsZeros) {
  std::vector<std::uint16_t> v(1 << 20, 0);  // 2 MB
  for (const std::size_t i : {std::size_t{5000}, std::size_t{300000}, v.size() - 1}) v[i] = 7;
  const auto before = v;
  const std::size_t released = release_zero_pages(v.data(), v.size());
  EXPECT_EQ(v, before);
  EXPECT_GT(released, v.size() * sizeof(std::uint16_t) / 2);
  EXPECT_LT(released, v.size() * sizeof(std::uint16_t));
  std::vector<std::uint16_t> none(100, 1);
  EXPECT_EQ(release_zero_pages(none.data(), none.size()), 0u);
  EXPECT_EQ(release_zero_pages(nullptr, 0), 0u);

  PageBuffer<std::uint64_t> a(100000);
  EXPECT_TRUE(std::all_of(a.data(), a.data() + a.size(), [](std::uint64_t x) { return x == 0; }));
  a.data()[99999] = 3;
  PageBuffer<std::uint64_t> moved(std::move(a));
  EXPECT_EQ(moved.size(), 100000u);
  EXPECT_EQ(moved.data()[99999], 3u);
  EXPECT_EQ(a.data(), nullptr);
  moved = PageBuffer<std::uint64_t>(0);
  EXPECT_EQ(moved.size(), 0u);
}

// Bytes of [p, p + bytes) held in memory: the pages a bounded-memory buffer gave back are not.
std::size_t resident_bytes(const void* p, std::size_t bytes) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(p) / page * page;
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(p) + bytes;
  std::vector<unsigned char> in((end - first + page - 1) / page);
  if (in.empty()) return 0;
  EXPECT_EQ(mincore(reinterpret_cast<void*>(first), end - first, in.data()), 0);
  return static_cast<std::size_t>(std::count_if(in.begin(), in.end(), [](unsigned char c) { return c & 1; })) * page;
}

TEST(BoundedMemory, ZerosWrittenInBlocksAreNotResident) {
  // Sizes around the 2^21-code block, so the pages blocks share are checked too.
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{5000}, (std::size_t{1} << 21) + 3,
                              3 * (std::size_t{1} << 21) + 12345}) {
    std::vector<std::uint16_t> v(7, 9);
    assign_unresident_zeros(v, n);
    ASSERT_EQ(v.size(), n);
    // Only the pages at either end, which the vector shares with other memory, may stay.
    if (n > 100000) {
      EXPECT_LE(resident_bytes(v.data(), n * 2), 2 * std::size_t{65536}) << n;
    }
    EXPECT_TRUE(std::all_of(v.begin(), v.end(), [](std::uint16_t c) { return c == 0; })) << n;
  }
}

TEST(BoundedMemory, RecordCopyMatchesAndLeavesZeroLookupPagesOut) {
  // A tall record whose lookup codes are zeros except for a capped categorical column.
  const std::size_t rows = 700000;
  auto m = testing::random_matrix(rows, 3, 11, 0.05, -1.0, 1.0, {false, true, false}, 40);
  BinnedData b = build(m, 64, {false, true, false}, 10);
  b.split_pessimism = 0.5;
  ASSERT_FALSE(b.unkept_levels.empty());
  ensure_row_major_bins(b);
  const BinnedData c = copy_binned_record(b);
  const std::size_t zero_column_bytes = rows * sizeof(std::uint16_t);
  EXPECT_LE(resident_bytes(c.cll_hash_bins.data(), zero_column_bytes), std::size_t{65536})
      << "the first column's lookup codes are zeros";
  EXPECT_GE(resident_bytes(c.cll_hash_bins.data() + rows, zero_column_bytes), zero_column_bytes / 2)
      << "the categorical column's are copied";
  EXPECT_EQ(c, b);
  EXPECT_EQ(c.cll_hash_bins, b.cll_hash_bins);
  EXPECT_EQ(c.unkept_levels, b.unkept_levels);
  EXPECT_TRUE(c.row_major_bins.empty()) << "the row-major copy serves training only";
  EXPECT_FALSE(has_row_major_checks(c));
}

TEST(BoundedMemory, DroppedRowMajorCopiesGiveTheirMemoryBack) {
  // 256 bins and missing values: 257 positions, too many for byte entries, so three features
  // get the 16-bit copy; 16 features get byte entries with escapes.
  for (const std::size_t features : {std::size_t{3}, std::size_t{16}}) {
    const auto m = testing::random_matrix(4000, features, 5, 0.05);
    BinnedData b = build(m, 256, {}, 0);
    prepare_row_major_kernels(b);
    ASSERT_TRUE(b.row_major_bins.size() + b.row_major_entries.entries.size() > 0) << features;
    b.drop_row_major_cache();
    EXPECT_EQ(b.row_major_bins.capacity(), 0u) << features;
    EXPECT_EQ(b.row_major_entries.entries.capacity(), 0u) << features;
    EXPECT_FALSE(has_row_major_checks(b)) << features;
  }
}

TEST(BoundedMemory, FewFeaturesTakeByteEntriesWhenTheCopyWouldBeLarge) {
  // 256 bins and missing values (257 positions): byte entries need escapes. Only the shape is
  // read, so the records hold no codes.
  struct Case { std::size_t features, rows; bool entries; };
  const Case cases[] = {{10, 100000, false}, {10, 4000000, true}, {16, 100000, true}, {16, 4000000, true}};
  for (const auto& c : cases) {
    BinnedData b;
    b.n_features = c.features;
    b.n_rows = c.rows;
    b.bin_edges.assign(c.features, std::vector<double>(256, 0.0));
    for (std::size_t f = 0; f < 256; ++f) b.bin_edges[0][f] = static_cast<double>(f);
    for (auto& e : b.bin_edges) e = b.bin_edges[0];
    b.is_categorical.assign(c.features, false);
    b.feature_has_missing.assign(c.features, true);
    EXPECT_FALSE(row_major_entries_fit(b));
    EXPECT_EQ(row_major_entries_may_fit(b), c.entries) << c.features << " x " << c.rows;
  }
}

TEST(BuildBinnedData, FreshRecordDefaults) {
  const auto m = testing::random_matrix(50, 3, 2);
  const auto b = build(m, 16, {}, 0);
  EXPECT_EQ(b.non_missing_offsets.size(), 4u);
  EXPECT_EQ(b.virtual_first_id, kNoVirtualFeature);
  EXPECT_TRUE(b.virtual_defs.empty());
  EXPECT_TRUE(b.row_major_bins.empty());
  EXPECT_EQ(b.n_raw_features, 3u);
  EXPECT_EQ(b.split_pessimism, 0.0);
}

// ---- Saved-edge coding -----------------------------------------------------------------------

TEST(SavedEdges, CodeRuleTable) {
  const std::vector<double> edges = {1.0, 2.0, 4.0};
  const std::vector<double> folded = {-3.0, 0.5, 3.0, std::numeric_limits<double>::max()};
  const double inf = std::numeric_limits<double>::infinity();
  struct Case { double x; bool cat; bool capped; std::uint16_t code; };
  const Case cases[] = {
      {0.5, false, false, 0}, {1.0, false, false, 0}, {1.5, false, false, 1}, {4.0, false, false, 2},
      {9.0, false, false, 2}, {kNaN, false, false, kMissingCode}, {3.0, false, true, 2},
      // Uncapped: a level or missing (never seen in training); no matching within a distance.
      {2.0, true, false, 1},  {3.0, true, false, kMissingCode}, {9.0, true, false, kMissingCode},
      {1.9, true, false, kMissingCode},
      // Capped: a level, a value training folded into the unkept-level code, or never seen.
      {3.0, true, true, 3},   {2.0, true, true, 1}, {kNaN, true, true, kMissingCode}, {-3.0, true, true, 3},
      {0.5, true, true, 3},   {9.0, true, true, kMissingCode}, {2.5, true, true, kMissingCode},
      {inf, true, true, 3},   {-inf, true, true, kMissingCode},
  };
  for (const auto& c : cases)
    EXPECT_EQ(saved_edge_code(edges, c.cat, c.capped ? &folded : nullptr, c.x), c.code)
        << c.x << " " << c.cat << " " << c.capped;
  EXPECT_EQ(saved_edge_code({}, false, nullptr, 1.0), kMissingCode);
  EXPECT_EQ(saved_edge_code({}, true, &folded, 3.0), kMissingCode);
}

// The capped path keeps, per feature, the values it gave the unkept-level code: every present
// value that is no kept level (non-integers whose key is kept included), and nothing uncapped.
TEST(BuildBinnedData, CappedColumnsListTheirUnkeptValues) {
  const double inf = std::numeric_limits<double>::infinity();
  // Column 0: 7 x3, 3 x2, 5 x2, 9, 3.5 (key 3), -inf; capped at 2 keeps 3 and 7.
  const std::vector<double> col0 = {7, 3, 5, 7, 9, 3, 5, 7, 3.5, kNaN, -inf};
  // Column 1: two levels, within the cap.
  const std::vector<double> col1 = {1, 2, 2, 1, 1, 2, 2, 2, 1, 2, 1};
  std::vector<double> x;
  for (std::size_t r = 0; r < col0.size(); ++r) {
    x.push_back(col0[r]);
    x.push_back(col1[r]);
  }
  const auto b = build_binned_data(x.data(), col0.size(), 2, 16, {true, true}, 0);
  const auto capped = build_binned_data(x.data(), col0.size(), 2, 16, {true, true}, 2);
  EXPECT_TRUE(b.unkept_levels.empty());
  ASSERT_EQ(capped.bin_edges[0], (std::vector<double>{3, 7}));
  ASSERT_EQ(capped.unkept_levels.size(), 2u);
  EXPECT_EQ(capped.unkept_levels[0], (std::vector<double>{-std::numeric_limits<double>::max(), 3.5, 5, 9}));
  EXPECT_TRUE(capped.unkept_levels[1].empty());
  const FeatureBins one = compute_feature_bins(x.data(), col0.size(), 2, 0, {true, true}, 2, 16);
  EXPECT_EQ(one.unkept, capped.unkept_levels[0]);
  // Every training value codes back to its training code.
  for (std::size_t r = 0; r < col0.size(); ++r)
    EXPECT_EQ(category_code(capped, 0, col0[r]), capped.code(0, r)) << col0[r];
}

// Coding the training matrix with its own saved edges reproduces the training codes, including
// values the category cap left out; a category never seen in training is missing either way.
TEST(SavedEdges, TrainingMatrixReproducesTrainingCodes) {
  const std::vector<bool> cat = {true, false, true, false};
  auto m = testing::random_matrix(900, 4, 21, 0.1, -4.0, 4.0, cat, 30);
  // Non-integer categories too: they are levels of their own, or folded values under the cap.
  for (std::size_t r = 0; r < 900; r += 7)
    if (!std::isnan(m.values[r * 4])) m.values[r * 4] += 0.25;
  auto b = build(m, 32, cat, 8);  // feature 0 and 2 are capped
  const auto& unkept = unkept_level_features(b);
  ASSERT_EQ(unkept.size(), 4u);
  EXPECT_FALSE(unkept[0].empty());
  EXPECT_FALSE(unkept[2].empty());
  EXPECT_TRUE(unkept[1].empty() && unkept[3].empty());
  EXPECT_EQ(bin_matrix_columns(m.values.data(), m.n_rows, m.n_features, b.bin_edges, b.is_categorical, unkept),
            b.bin_indices);
  EXPECT_EQ(bin_cll_codes(m.values.data(), m.n_rows, m.n_features, {}, b.is_categorical, b.bin_edges, unkept),
            b.cll_hash_bins);
  for (std::size_t f = 0; f < m.n_features; ++f) {
    const auto col = bin_column_with_edges(m.values.data(), m.n_rows, m.n_features, b.bin_edges, b.is_categorical, f,
                                           unkept);
    EXPECT_TRUE(std::equal(col.begin(), col.end(), b.column(f)));
  }
  EXPECT_EQ(bin_matrix_columns(m.values.data(), m.n_rows, m.n_features, b), b.bin_indices);
  EXPECT_EQ(bin_cll_codes(m.values.data(), m.n_rows, m.n_features, {}, b), b.cll_hash_bins);
  const auto rows = bin_matrix_row_major(m.values.data(), m.n_rows, m.n_features, b);
  ensure_row_major_bins(b);
  EXPECT_TRUE(std::equal(rows.begin(), rows.end(), b.row_major_bins.begin(), b.row_major_bins.end()));
  // Values never seen in training: missing, capped or not; a folded value: the unkept-level code.
  const std::vector<double> unseen = {100.0, 0.0, 0.6, 1.0};
  const auto unseen_codes = bin_matrix_columns(unseen.data(), 1, 4, b);
  EXPECT_EQ(unseen_codes[0], kMissingCode);
  EXPECT_EQ(unseen_codes[2], kMissingCode);
  const std::vector<double> folded = {unkept[0].front(), 0.0, unkept[2].back(), 1.0};
  const auto codes = bin_matrix_columns(folded.data(), 1, 4, b);
  EXPECT_EQ(codes[0], b.bin_edges[0].size());
  EXPECT_EQ(codes[2], b.bin_edges[2].size());
  const auto uncapped = build(m, 32, cat, 0);
  EXPECT_TRUE(unkept_level_features(uncapped).empty());
  const auto codes2 = bin_matrix_columns(unseen.data(), 1, 4, uncapped);
  EXPECT_EQ(codes2[0], kMissingCode);
}

TEST(SavedEdges, RowMajorIsTransposeOfColumns) {
  const std::vector<bool> cat = {false, true};
  const auto m = testing::random_matrix(2500, 5, 8, 0.1, -2.0, 2.0, cat, 6);
  const auto b = build(m, 16, cat, 0);
  const auto new_rows = testing::random_matrix(2100, 5, 9, 0.1, -3.0, 3.0, cat, 9);
  const auto cols = bin_matrix_columns(new_rows.values.data(), 2100, 5, b.bin_edges, b.is_categorical);
  const auto rows = bin_matrix_row_major(new_rows.values.data(), 2100, 5, b.bin_edges, b.is_categorical);
  ASSERT_EQ(rows.size(), cols.size());
  for (std::size_t r = 0; r < 2100; ++r)
    for (std::size_t f = 0; f < 5; ++f) ASSERT_EQ(rows[r * 5 + f], cols[f * 2100 + r]);
  // Levels 6..8 were never seen in training: missing code.
  for (std::size_t r = 0; r < 2100; ++r) {
    if (new_rows.at(r, 1) >= 6.0) {
      ASSERT_EQ(cols[1 * 2100 + r], kMissingCode);
    }
  }
}

TEST(SavedEdges, LookupCodes) {
  // Columns: categorical with levels {1, 2}; hashed; plain numeric; categorical without levels.
  const std::vector<std::vector<double>> edges = {{1.0, 2.0}, {0.0}, {0.0}, {}};
  const std::vector<bool> is_cat = {true, false, false, true};
  const std::vector<bool> hash = {false, true};
  const std::vector<double> x = {2.0, 1.0, kNaN, 1.0,   //
                                 3.0, kNaN, 5.0, kNaN,  //
                                 1.0, -0.7, 1.0, 2.0};
  const auto codes = bin_cll_codes(x.data(), 3, 4, hash, is_cat, edges);
  const std::uint16_t M = kMissingCode;
  EXPECT_EQ(codes, (std::vector<std::uint16_t>{1, M, 0, 0x9e, M, 0, 0, 0, 0, M, M, M}));
}

TEST(SavedEdges, RowMajorCopyOfRecord) {
  const auto m = testing::random_matrix(1500, 3, 4);
  auto b = build(m, 8, {}, 0);
  ensure_row_major_bins(b);
  ASSERT_EQ(b.row_major_bins.size(), 4500u);
  for (std::size_t r = 0; r < 1500; ++r)
    for (std::size_t f = 0; f < 3; ++f) ASSERT_EQ(b.row_major_bins[r * 3 + f], b.code(f, r));
  b.row_major_bins[0] ^= 1;  // a second call keeps the cached copy as it is
  ensure_row_major_bins(b);
  EXPECT_NE(b.row_major_bins[0], b.code(0, 0));
  upsert_numeric_column(b, false, 0, testing::random_vector(1500, 3), 8);
  EXPECT_TRUE(b.row_major_bins.empty());
  ensure_row_major_bins(b);
  ASSERT_EQ(b.row_major_bins.size(), 6000u);
  for (std::size_t r = 0; r < 1500; ++r)
    for (std::size_t f = 0; f < 4; ++f) ASSERT_EQ(b.row_major_bins[r * 4 + f], b.code(f, r));
}

// ---- Adding binned columns -------------------------------------------------------------------

// The sparse index as rebuilt from scratch, for comparison.
BinnedData reindexed(BinnedData b) {
  rebuild_sparse_index(b);
  return b;
}

TEST(BinnedColumns, AppendKeepsSparseIndexConsistent) {
  const auto m = testing::random_matrix(300, 2, 14, 0.2);
  auto b = build(m, 16, {}, 0);
  const auto last = b.non_missing_offsets.back();
  std::vector<double> full = testing::random_vector(300, 1);
  std::vector<double> gappy = testing::random_vector(300, 2), few_gaps = gappy;
  for (std::size_t r = 0; r < 300; r += 3) gappy[r] = kNaN;
  few_gaps[3] = few_gaps[40] = kNaN;
  append_numeric_columns(b, {full, gappy, few_gaps}, 16);
  EXPECT_EQ(b.n_features, 5u);
  EXPECT_EQ(b.n_raw_features, 5u);
  EXPECT_EQ(b.non_missing_offsets[3], last);  // no missing values: no entries
  EXPECT_EQ(b.non_missing_offsets[4], last + 200);
  EXPECT_EQ(b.non_missing_offsets[5], last + 200);  // mostly present: not indexed
  EXPECT_TRUE(b.feature_has_missing[4]);
  EXPECT_EQ(b, reindexed(b));
  EXPECT_EQ(b.bin_edges[2], ref_numeric_edges(full, 16));
  // Lookup columns are not extended.
  EXPECT_EQ(b.cll_n_bins.size(), 2u);
}

TEST(BinnedColumns, AppendToEmptySparseIndexRebuildsIncludingNewColumn) {
  const auto m = testing::random_matrix(100, 2, 3, 0.3);
  auto b = build(m, 16, {}, 0);
  b.non_missing_offsets.clear();
  b.non_missing_row_indices.clear();
  b.non_missing_bin_values.clear();
  std::vector<double> gappy = testing::random_vector(100, 5);
  for (std::size_t r = 0; r < 100; r += 2) gappy[r] = kNaN;
  EXPECT_EQ(upsert_numeric_column(b, false, 0, gappy, 16), 2u);
  EXPECT_EQ(b.non_missing_offsets.size(), 4u);
  EXPECT_EQ(b, reindexed(b));
  EXPECT_EQ(b.non_missing_offsets[3] - b.non_missing_offsets[2], 50u);
}

TEST(BinnedColumns, ReplaceColumn) {
  const auto m = testing::random_matrix(200, 2, 6, 0.0);
  auto b = build(m, 16, {}, 0);
  std::vector<double> gappy = testing::random_vector(200, 7);
  for (std::size_t r = 1; r < 200; r += 2) gappy[r] = kNaN;
  const auto col = upsert_numeric_column(b, false, 0, gappy, 8);
  EXPECT_EQ(b.non_missing_row_indices.size(), 100u);
  // Replacing it with a full column removes its entries.
  EXPECT_EQ(upsert_numeric_column(b, true, col, testing::random_vector(200, 8), 8), col);
  EXPECT_TRUE(b.non_missing_row_indices.empty());
  EXPECT_FALSE(b.feature_has_missing[col]);
  EXPECT_EQ(b.feature_non_missing_count[col], 200u);
  EXPECT_EQ(b.n_features, 3u);
  EXPECT_EQ(b, reindexed(b));
  // Replacing a categorical column makes it numeric.
  b.is_categorical[0] = true;
  upsert_numeric_column(b, true, 0, gappy, 8);
  EXPECT_FALSE(b.is_categorical[0]);
  EXPECT_EQ(b.non_missing_row_indices.size(), 100u);
  EXPECT_EQ(b, reindexed(b));
  try {
    upsert_numeric_column(b, true, 3, gappy, 8);
    ADD_FAILURE() << "replace beyond n_features must fail";
  } catch (const InternalFailure& e) {
    EXPECT_EQ(e.message(), "assertion failed: col < self.n_features");
  }
  EXPECT_THROW(upsert_numeric_column(b, false, 0, std::vector<double>(5), 8), InternalFailure);
}

TEST(BinnedColumns, CodeAppenders) {
  std::vector<std::uint16_t> codes = {7};
  append_column_codes_numeric(codes, 3, {{0.5, kNaN, 9.0}, {1.0, 2.0, 3.0}, {4.0, 4.0, 4.0}},
                              {{1.0, 2.0}, {}});  // the third column has no edges: skipped
  EXPECT_EQ(codes, (std::vector<std::uint16_t>{7, 0, kMissingCode, 1, 0, 0, 0}));
  codes.clear();
  append_column_codes_categorical(codes, 3, {{2.0, 5.0, kNaN}}, {{1.0, 2.0, 3.0}});
  EXPECT_EQ(codes, (std::vector<std::uint16_t>{1, 3, kMissingCode}));
  EXPECT_THROW(append_column_codes_numeric(codes, 4, {{1.0}}, {{1.0}}), InternalFailure);
}

// Codes put into a column from elsewhere carry their missing rows into the flags, the counts and
// the sparse index, as a record built with them does.
TEST(ReplaceColumnCodes, SparseIndexFollowsTheNewCodes) {
  const std::size_t n = 200;
  std::vector<double> full(n * 2), sparse(n * 2);
  for (std::size_t r = 0; r < n; ++r) {
    full[r * 2] = sparse[r * 2] = static_cast<double>(r % 7);
    full[r * 2 + 1] = static_cast<double>(r % 11);
    sparse[r * 2 + 1] = r % 5 == 0 ? static_cast<double>(r % 11) : std::numeric_limits<double>::quiet_NaN();
  }
  const BinnedData dense = build_binned_data(full.data(), n, 2, 16, {false, false}, 0);
  const BinnedData holes = build_binned_data(sparse.data(), n, 2, 16, {false, false}, 0);
  ASSERT_FALSE(dense.feature_has_missing[1]);
  ASSERT_TRUE(holes.feature_has_missing[1]);
  const std::vector<std::uint16_t> codes(holes.column(1), holes.column(1) + n);
  const BinnedData copy = with_column_codes(dense, 1, {codes});
  EXPECT_FALSE(dense.feature_has_missing[1]);  // the original keeps its own
  BinnedData in_place = dense;
  replace_column_codes(in_place, 1, {codes});
  for (const BinnedData* b : std::vector<const BinnedData*>{&copy, &in_place}) {
    EXPECT_EQ(b->bin_indices, holes.bin_indices);
    EXPECT_EQ(b->feature_has_missing, holes.feature_has_missing);
    EXPECT_EQ(b->feature_non_missing_count, holes.feature_non_missing_count);
    EXPECT_EQ(b->non_missing_offsets, holes.non_missing_offsets);
    EXPECT_EQ(b->non_missing_row_indices, holes.non_missing_row_indices);
    EXPECT_EQ(b->non_missing_bin_values, holes.non_missing_bin_values);
    EXPECT_TRUE(b->row_major_bins.empty());
  }
  EXPECT_THROW(replace_column_codes(in_place, 2, {codes}), InternalFailure);
}

}  // namespace
}  // namespace quorvel
