#include "tree/binning.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "platform/failure.h"
#include "tree/bin_search.h"
#include "platform/numeric.h"
#include "platform/parallel.h"
#include "tree/value_sort.h"

namespace quorvel {

namespace {

// Fills `codes` (n entries) by the numeric rule and returns the non-missing count.
std::size_t code_numeric(const double* col, std::size_t n, const std::vector<double>& edges, std::uint16_t* codes) {
  std::size_t present = 0;
  for (std::size_t r = 0; r < n; ++r) {
    const double x = col[r];
    if (std::isnan(x)) {
      codes[r] = kMissingCode;
    } else {
      codes[r] = numeric_code(edges, x);
      ++present;
    }
  }
  return present;
}

// Categorical codes: the index of the value's level, or `unkept` when it is no kept level.
std::size_t code_categorical(const double* col, std::size_t n, const std::vector<double>& levels,
                             std::uint16_t unkept, std::uint16_t* codes) {
  std::size_t present = 0;
  for (std::size_t r = 0; r < n; ++r) {
    const double x = col[r];
    if (std::isnan(x)) {
      codes[r] = kMissingCode;
      continue;
    }
    const auto i = static_cast<std::size_t>(lower_bound_index(levels.data(), levels.size(), x));
    codes[r] = (i < levels.size() && levels[i] == x) ? static_cast<std::uint16_t>(i) : unkept;
    ++present;
  }
  return present;
}

std::vector<double> categorical_levels_capped(const std::vector<double>& sorted, std::uint64_t cap) {
  // Truncation toward zero is monotone, so equal keys form runs in the sorted values.
  std::vector<std::pair<std::int64_t, std::uint64_t>> counts;
  for (const double x : sorted) {
    const auto key = saturating_cast<std::int64_t>(x);
    if (!counts.empty() && counts.back().first == key) {
      ++counts.back().second;
    } else {
      counts.emplace_back(key, 1);
    }
  }
  std::sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  const std::size_t n_kept = static_cast<std::size_t>(std::min<std::uint64_t>(cap, counts.size()));
  std::vector<double> kept(n_kept);
  for (std::size_t i = 0; i < n_kept; ++i) kept[i] = static_cast<double>(counts[i].first);
  std::sort(kept.begin(), kept.end());
  return kept;
}

// Bins one contiguous column into `codes` (n entries); returns the bins without their codes.
FeatureBins bin_column_into(const double* col, std::size_t n, bool categorical, std::uint64_t max_cat_bins,
                            std::uint64_t bins, std::uint16_t* codes) {
  FeatureBins out;
  out.is_categorical = categorical;
  std::vector<double> v;
  v.reserve(n);
  for (std::size_t r = 0; r < n; ++r)
    if (!std::isnan(col[r])) v.push_back(col[r]);
  {
    std::vector<std::uint64_t> scratch;
    sort_values_stable(v, scratch);
  }
  std::size_t present = 0;
  if (!categorical) {
    out.edges = numeric_quantile_edges(v, bins);
    present = code_numeric(col, n, out.edges, codes);
  } else {
    std::size_t n_levels = 0;
    for (std::size_t i = 0; i < v.size(); ++i) n_levels += (i == 0 || v[i] != v[i - 1]);  // -0.0 == 0.0
    // The unkept-level code equals the kept count and must stay below the missing code.
    const std::uint64_t cap = std::min<std::uint64_t>(max_cat_bins == 0 ? 0xFFFF : max_cat_bins, kMaxKeptLevels);
    if (n_levels <= cap && n_levels % 65536 != 65535) {
      out.edges = std::move(v);
      out.edges.erase(std::unique(out.edges.begin(), out.edges.end()), out.edges.end());
    } else {
      out.edges = categorical_levels_capped(v, cap);
    }
    // Uncapped: every present value is a level, so the unkept code never occurs.
    present = code_categorical(col, n, out.edges, static_cast<std::uint16_t>(out.edges.size()), codes);
  }
  out.has_missing = present < n;
  out.non_missing_count = static_cast<std::uint32_t>(present);
  return out;
}

// Column f of a row-major matrix, copied once so the passes over it read contiguous memory.
std::vector<double> copy_column(const double* x, std::size_t n_rows, std::size_t n_features, std::size_t f) {
  std::vector<double> col(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) col[r] = x[r * n_features + f];
  return col;
}

bool flagged(const std::vector<bool>& mask, std::size_t i) { return i < mask.size() && mask[i]; }

}  // namespace

std::size_t effective_bin_count(std::size_t num_bins, std::size_t n_rows) noexcept {
  const std::size_t base = n_rows < 132 ? 32 : n_rows / 4;
  return std::min<std::size_t>({num_bins, base, kMaxBinCount});
}

std::size_t supervised_prebin_count(std::size_t num_bins, std::size_t n_rows) noexcept {
  const std::size_t bins = effective_bin_count(num_bins, n_rows);
  std::size_t pre = n_rows <= 65 ? 32 : n_rows / 2;
  pre = std::min<std::size_t>({pre, saturating_mul(4, bins), 512});
  return std::max(pre, bins);
}

std::vector<double> numeric_quantile_edges(const std::vector<double>& v, std::uint64_t bins) {
  bins = std::min(bins, kMaxBinCount);
  const std::size_t k = v.size();
  if (k == 0) return {0.0};
  if (v.front() == v.back()) return {v.front()};
  std::vector<double> edges;
  edges.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(bins, k) + 1));
  const double fb = static_cast<double>(bins);
  const double fk = static_cast<double>(k);
  for (std::uint64_t l = 1; l < bins; ++l) {
    const double q = (static_cast<double>(l) / fb) * fk;
    const auto i = static_cast<std::size_t>(std::min<std::uint64_t>(k - 1, saturating_cast<std::uint64_t>(q)));
    if (edges.empty() || v[i] > edges.back()) edges.push_back(v[i]);
  }
  if (edges.empty() || v[k - 1] > edges.back()) edges.push_back(v[k - 1]);
  // An infinite edge could never be written to a model file. The largest finite magnitude in its
  // place gives every value the same code, the infinities included (lower_bound is clamped to
  // the last edge), except a value of exactly +-DBL_MAX.
  constexpr double big = std::numeric_limits<double>::max();
  if (std::isinf(edges.front()) && edges.front() < 0) {
    edges.front() = -big;
    if (edges.size() > 1 && edges[1] <= -big) edges.erase(edges.begin());
  }
  if (std::isinf(edges.back()) && edges.back() > 0) {
    edges.back() = big;
    if (edges.size() > 1 && edges[edges.size() - 2] >= big) edges.pop_back();
  }
  return edges;
}

std::uint16_t numeric_code(const std::vector<double>& edges, double x) noexcept {
  if (edges.empty()) return 0;
  const auto i = static_cast<std::size_t>(lower_bound_index(edges.data(), edges.size(), x));
  return static_cast<std::uint16_t>(std::min(i, edges.size() - 1));
}

FeatureBins bin_numeric_values(const double* values, std::size_t n, std::uint64_t bins) {
  std::vector<std::uint16_t> codes(n);
  FeatureBins b = bin_column_into(values, n, false, 0, bins, codes.data());
  b.codes = std::move(codes);
  return b;
}

FeatureBins compute_feature_bins(const double* x, std::size_t n_rows, std::size_t n_features, std::size_t feature,
                                 const std::vector<bool>& cat_mask, std::uint64_t max_cat_bins, std::uint64_t bins) {
  check(feature < n_features, "compute_feature_bins: feature beyond the matrix");
  std::vector<std::uint16_t> codes(n_rows);
  const std::vector<double> col = copy_column(x, n_rows, n_features, feature);
  FeatureBins b = bin_column_into(col.data(), n_rows, flagged(cat_mask, feature), max_cat_bins, bins, codes.data());
  b.codes = std::move(codes);
  return b;
}

BinnedData build_binned_data(const double* x, std::size_t n_rows, std::size_t n_features, std::uint64_t bins,
                             const std::vector<bool>& cat_mask, std::uint64_t max_cat_bins) {
  // Row ids and non-missing counts are stored as u32.
  check(n_rows <= std::numeric_limits<std::uint32_t>::max(), "build_binned_data: too many rows for u32 row ids");
  BinnedData b;
  b.n_rows = n_rows;
  b.n_features = n_features;
  b.n_raw_features = n_features;
  b.bin_indices.assign(n_rows * n_features, 0);

  // Each feature writes its own column of bin_indices; edges and flags are collected per feature.
  std::vector<FeatureBins> per_feature(n_features);
  parallel_for_each_index(n_features, [&](std::size_t f) {
    const std::vector<double> col = copy_column(x, n_rows, n_features, f);
    per_feature[f] = bin_column_into(col.data(), n_rows, flagged(cat_mask, f), max_cat_bins, bins,
                                     b.bin_indices.data() + f * n_rows);
  });

  b.bin_edges.reserve(n_features);
  b.is_categorical.reserve(n_features);
  b.feature_has_missing.reserve(n_features);
  b.feature_non_missing_count.reserve(n_features);
  b.non_missing_offsets.reserve(n_features + 1);
  b.non_missing_offsets.push_back(0);
  for (std::size_t f = 0; f < n_features; ++f) {
    FeatureBins& fb = per_feature[f];
    b.bin_edges.push_back(std::move(fb.edges));
    b.is_categorical.push_back(fb.is_categorical);
    b.feature_has_missing.push_back(fb.has_missing);
    b.feature_non_missing_count.push_back(fb.non_missing_count);
    const std::size_t entries = fb.has_missing ? fb.non_missing_count : 0;
    b.non_missing_offsets.push_back(b.non_missing_offsets.back() + entries);
  }

  // Sparse index: every feature with missing values fills its own range, in row order.
  const std::size_t total = b.non_missing_offsets.back();
  b.non_missing_row_indices.resize(total);
  b.non_missing_bin_values.resize(total);
  parallel_for_each_index(n_features, [&](std::size_t f) {
    if (!b.feature_has_missing[f]) return;
    std::size_t out = b.non_missing_offsets[f];
    const std::size_t end = b.non_missing_offsets[f + 1];
    const std::uint16_t* col = b.bin_indices.data() + f * n_rows;
    for (std::size_t r = 0; r < n_rows; ++r) {
      if (col[r] == kMissingCode) continue;
      check(out < end, "build_binned_data: sparse index overflow");
      b.non_missing_row_indices[out] = static_cast<std::uint32_t>(r);
      b.non_missing_bin_values[out] = col[r];
      ++out;
    }
    check(out == end, "build_binned_data: sparse index count mismatch");
  });

  // Lookup codes: categorical columns repeat their codes; the others stay 0 with no table.
  b.cll_is_categorical = b.is_categorical;
  b.cll_hash_bins.assign(n_rows * n_features, 0);
  b.cll_n_bins.assign(n_features, 0);
  for (std::size_t f = 0; f < n_features; ++f) {
    if (!b.is_categorical[f]) continue;
    b.cll_n_bins[f] = b.bin_edges[f].size() + 1;
    std::copy_n(b.bin_indices.data() + f * n_rows, n_rows, b.cll_hash_bins.data() + f * n_rows);
  }
  return b;
}

}  // namespace quorvel
