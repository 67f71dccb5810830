#include "tree/binning/binning.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/failure.h"
#include "tree/binning/bin_search.h"
#include "platform/numeric.h"
#include "platform/page_buffer.h"
#include "platform/parallel.h"
#include "tree/binning/value_sort.h"

namespace quorvel {

namespace {

// Above the key of every non-NaN value: missing cells sort last. The top half of a key is
// all ones only for NaN too.
constexpr std::uint64_t kNanKey = ~std::uint64_t{0};
constexpr std::uint32_t kNanTop = ~std::uint32_t{0};
// Columns whose keys are built from one read of the raw rows, then sorted side by side; fewer
// on tall data, so that the keys and their sort scratch stay within a bound (a long column's
// sort runs in parallel by itself).
constexpr std::size_t kColumnsPerPass = 8;
constexpr std::size_t kKeyScratchBytes = std::size_t{160} << 20;

std::size_t columns_per_pass(std::size_t columns, std::size_t n_rows, std::size_t key_bytes) {
  const std::size_t per_column = std::max<std::size_t>(1, 2 * key_bytes * n_rows);
  return std::min({kColumnsPerPass, columns, std::max<std::size_t>(1, kKeyScratchBytes / per_column)});
}
// Rows per task when the raw rows are read into keys.
constexpr std::size_t kKeyRows = 16384;
// Rows per task when coding: a block's raw rows stay in cache while every column is coded.
constexpr std::size_t kCodeRows = 2048;

// The j-th zero of a column (n_rows cells, stride apart) in row order, with its sign: sorted
// keys hold both zeros as one, and a stable sort keeps them in row order.
double nth_zero(const double* col, std::size_t n_rows, std::size_t stride, std::size_t j) {
  for (std::size_t r = 0; r < n_rows; ++r) {
    const double x = col[r * stride];
    if (x == 0.0 && j-- == 0) return x;
  }
  fail("sorted column: fewer zeros than keys of zero");
}

// The value of an order key whose low half is cleared: within 2^-20 of the value relative to it,
// and the same whether a column is held as full keys or as their top halves, so every way of
// binning a column reads the same figures. The top half of -inf alone decodes to NaN so.
double value_of_top(std::uint32_t top) {
  const double v = value_of_key(std::uint64_t{top} << 32);
  return std::isnan(v) ? -std::numeric_limits<double>::infinity() : v;
}

// A sorted list of values accessed by position.
struct SortedValues {
  const std::vector<double>& v;
  std::size_t size() const { return v.size(); }
  bool greater(std::size_t i, std::size_t j) const { return v[i] > v[j]; }
  double value(std::size_t i) const { return v[i]; }
  double approx(std::size_t i) const { return value_of_top(static_cast<std::uint32_t>(order_key(v[i]) >> 32)); }
};

// The non-NaN values of a column in ascending order, held as sorted order keys. Equal keys are
// equal values, so any sort of the keys gives the order of a stable sort of the values except
// for the signs of zeros: a stable sort keeps zeros in row order, so the sign of the j-th zero
// is read from the column.
class SortedColumn {
 public:
  SortedColumn(const std::uint64_t* keys, std::size_t k, const double* col, std::size_t n_rows, std::size_t stride)
      : keys_(keys), k_(k), col_(col), n_rows_(n_rows), stride_(stride) {}
  std::size_t size() const { return k_; }
  std::uint64_t key(std::size_t i) const { return keys_[i]; }
  bool greater(std::size_t i, std::size_t j) const { return keys_[i] > keys_[j]; }
  double approx(std::size_t i) const { return value_of_top(static_cast<std::uint32_t>(keys_[i] >> 32)); }
  double value(std::size_t i) const {
    const double v = value_of_key(keys_[i]);
    if (v != 0.0) return v;
    const auto zero_begin = static_cast<std::size_t>(std::lower_bound(keys_, keys_ + k_, keys_[i]) - keys_);
    return nth_zero(col_, n_rows_, stride_, i - zero_begin);
  }

 private:
  const std::uint64_t* keys_;
  std::size_t k_;
  const double* col_;
  std::size_t n_rows_;
  std::size_t stride_;
};

// Position of quantile l of `bins` among k sorted values.
std::size_t quantile_position(std::uint64_t l, std::uint64_t bins, std::size_t k) {
  const double q = (static_cast<double>(l) / static_cast<double>(bins)) * static_cast<double>(k);
  return static_cast<std::size_t>(std::min<std::uint64_t>(k - 1, saturating_cast<std::uint64_t>(q)));
}

// A heavy tail: the outermost quantile bin holds a few rows spread over far more of the value range
// than the bins next to it, so trees cannot tell its rows apart (a value 12 among rows near 7 where
// the rate grows as exp(x / 2)). Such a bin gets bins/16 edges of its own (edge_positions), and
// the body of the column gives up as many quantile bins, so the edges stay within the bin count.
// The bin is heavy when its span exceeds kTailFactor times what an exponential tail gives against
// the span of the next bins/16 bins inward: (ln r + 0.58) / ln(bins/16 + 1), r the rows per bin.
// Most Student-t and log-normal columns reach it, few exponential and almost no normal ones.
// Bins of fewer than kTailMinRows rows are left as they are: their rows are few enough already.
constexpr std::uint64_t kTailMinBins = 32;
constexpr double kTailMinRows = 8.0;
constexpr double kTailFactor = 1.5;

// The bins of the quantile body and the edges added inside each heavy outermost bin.
struct EdgeLayout {
  std::uint64_t body = 0;
  std::uint64_t low = 0;
  std::uint64_t high = 0;
};

// The layout of k sorted values; approx(i) is value_of_top of position i.
template <class Approx>
EdgeLayout edge_layout(const Approx& approx, std::size_t k, std::uint64_t bins) {
  bins = std::min(bins, kMaxBinCount);
  EdgeLayout out{bins, 0, 0};
  const double rows = static_cast<double>(k) / static_cast<double>(bins);
  if (bins < kTailMinBins || !(rows >= kTailMinRows)) return out;
  const std::uint64_t inner = bins / 16;
  const double limit = kTailFactor * (std::log(rows) + 0.58) / std::log(static_cast<double>(inner + 1));
  const auto at = [&](std::uint64_t l) { return approx(quantile_position(l, bins, k)); };
  // False for a NaN span (both ends infinite) and for ties across the inner bins.
  const auto heavy = [&](double outer, double inside) { return inside > 0.0 && outer > limit * inside; };
  if (heavy(at(1) - approx(0), at(1 + inner) - at(1))) out.low = inner;
  if (heavy(approx(k - 1) - at(bins - 1), at(bins - 1) - at(bins - 1 - inner))) out.high = inner;
  out.body = bins - out.low - out.high;
  return out;
}

// Every position an edge is taken from (ascending, may repeat), the largest value's excepted:
// layout.low positions inside the lowest body bin first, layout.high inside the highest last.
// Of a tail's edges, half give the outermost rows a bin each (the rows whose values stand
// furthest apart) and the rest cut the remaining rows of the bin evenly.
std::vector<std::size_t> edge_positions(std::size_t k, const EdgeLayout& layout) {
  std::vector<std::size_t> p;
  if (k == 0) return p;
  p.reserve(static_cast<std::size_t>(layout.body + layout.low + layout.high));
  const auto own = [](std::uint64_t m) { return m / 2; };
  const std::size_t low_end = quantile_position(1, layout.body, k);
  if (layout.low > 0) {
    const std::uint64_t a = std::min<std::uint64_t>(own(layout.low), low_end), rest = layout.low - a;
    for (std::uint64_t j = 0; j < a; ++j) p.push_back(static_cast<std::size_t>(j));
    const std::size_t from = a == 0 ? 0 : static_cast<std::size_t>(a - 1);
    for (std::uint64_t j = 1; j <= rest; ++j)
      p.push_back(from + static_cast<std::size_t>(j * (low_end - from) / (rest + 1)));
  }
  for (std::uint64_t l = 1; l < layout.body; ++l) p.push_back(quantile_position(l, layout.body, k));
  const std::size_t high_begin = quantile_position(layout.body - 1, layout.body, k);
  if (layout.high > 0) {
    const std::uint64_t a = std::min<std::uint64_t>(own(layout.high), k - 1 - high_begin), rest = layout.high - a;
    const std::size_t to = k - 1 - static_cast<std::size_t>(a);
    for (std::uint64_t j = 1; j <= rest; ++j)
      p.push_back(high_begin + static_cast<std::size_t>(j * (to - high_begin) / (rest + 1)));
    for (std::size_t i = to; i < k - 1; ++i) p.push_back(i);
  }
  return p;
}

// Every position quantile_edges reads among k sorted values, ascending: a tail's edges are
// midpoints, which read the value after theirs too.
std::vector<std::size_t> quantile_positions(std::size_t k, const EdgeLayout& layout) {
  if (k == 0) return {};
  std::vector<std::size_t> p = edge_positions(k, layout);
  const std::size_t n = p.size();
  for (std::size_t t = 0; t < n; ++t)
    if ((t < layout.low || t >= n - layout.high) && p[t] + 1 < k) p.push_back(p[t] + 1);
  p.push_back(0);
  p.push_back(k - 1);
  std::sort(p.begin(), p.end());
  p.erase(std::unique(p.begin(), p.end()), p.end());
  return p;
}

// A column sorted by the top halves of its order keys, with the full keys of a few positions
// resolved: the keys whose top half is that of a wanted position are collected (add), then
// sorted (finish). Values then compare and decode as in SortedColumn.
class ResolvedColumn {
 public:
  // tops: the sorted top halves, the k non-NaN ones first; positions: ascending, below k.
  ResolvedColumn(const std::uint32_t* tops, std::size_t k, const double* col, std::size_t n_rows, std::size_t stride,
                 const std::vector<std::size_t>& positions)
      : tops_(tops), k_(k), col_(col), n_rows_(n_rows), stride_(stride) {
    for (const std::size_t p : positions) {
      const std::uint32_t t = tops[p];
      if (!runs_.empty() && runs_.back().top == t) continue;
      const auto begin = static_cast<std::size_t>(std::lower_bound(tops, tops + k, t) - tops);
      runs_.push_back(Run{t, begin, {}});
    }
    // Open addressing on the wanted tops (at most half full): most cells miss after one probe.
    std::size_t slots = 16;
    while (slots < 2 * runs_.size()) slots *= 2;
    mask_ = slots - 1;
    table_top_.assign(slots, kNanTop);  // never the top of a non-NaN value
    table_run_.assign(slots, 0);
    for (std::size_t i = 0; i < runs_.size(); ++i) {
      std::size_t h = slot_of(runs_[i].top);
      while (table_top_[h] != kNanTop) h = (h + 1) & mask_;
      table_top_[h] = runs_[i].top;
      table_run_[h] = static_cast<std::uint32_t>(i);
    }
  }

  // Whether a key's top half is that of a wanted position (false for kNanKey). Thread-safe.
  bool wants(std::uint64_t key) const { return run_index(static_cast<std::uint32_t>(key >> 32)) < runs_.size(); }
  // Takes a wanted key; in any order.
  void add(std::uint64_t key) { runs_[run_index(static_cast<std::uint32_t>(key >> 32))].keys.push_back(key); }
  void finish() {
    for (Run& run : runs_) {
      const auto end = static_cast<std::size_t>(std::upper_bound(tops_, tops_ + k_, run.top) - tops_);
      check(run.keys.size() == end - run.begin, "resolved column: run length differs from the sorted tops");
      std::sort(run.keys.begin(), run.keys.end());
    }
  }

  std::size_t size() const { return k_; }
  bool greater(std::size_t i, std::size_t j) const { return key(i) > key(j); }
  double approx(std::size_t i) const { return value_of_top(tops_[i]); }
  double value(std::size_t i) const {
    const std::uint64_t k = key(i);
    const double v = value_of_key(k);
    if (v != 0.0) return v;
    const Run& run = run_of(i);
    const auto zero_begin =
        run.begin + static_cast<std::size_t>(std::lower_bound(run.keys.begin(), run.keys.end(), k) - run.keys.begin());
    return nth_zero(col_, n_rows_, stride_, i - zero_begin);
  }

 private:
  struct Run {
    std::uint32_t top;
    std::size_t begin;               // first sorted position with this top
    std::vector<std::uint64_t> keys;  // full keys of the run, ascending
  };

  const Run& run_of(std::size_t i) const {
    const std::uint32_t t = tops_[i];
    const auto it = std::lower_bound(runs_.begin(), runs_.end(), t, [](const Run& run, std::uint32_t v) { return run.top < v; });
    check(it != runs_.end() && it->top == t, "resolved column: position not resolved");
    return *it;
  }
  std::uint64_t key(std::size_t i) const {
    const Run& run = run_of(i);
    return run.keys[i - run.begin];
  }

  std::size_t slot_of(std::uint32_t t) const { return static_cast<std::size_t>((t * 0x9E3779B1u) >> 7) & mask_; }
  // The run of a top half, or runs_.size() when none is wanted.
  std::size_t run_index(std::uint32_t t) const {
    for (std::size_t h = slot_of(t); table_top_[h] != kNanTop; h = (h + 1) & mask_)
      if (table_top_[h] == t) return table_run_[h];
    return runs_.size();
  }

  const std::uint32_t* tops_;
  std::size_t k_;
  const double* col_;
  std::size_t n_rows_;
  std::size_t stride_;
  std::vector<Run> runs_;
  std::size_t mask_ = 0;
  std::vector<std::uint32_t> table_top_;
  std::vector<std::uint32_t> table_run_;
};

// An edge between two values a < b: their midpoint, or a when it is not finite or not between them.
double midpoint_edge(double a, double b) {
  const double mid = a / 2 + b / 2;
  return std::isfinite(mid) && mid > a && mid < b ? mid : a;
}

// Quantile edges of sorted values (see numeric_quantile_edges), comparing positions only.
template <class Sorted>
std::vector<double> quantile_edges(const Sorted& v, std::uint64_t bins) {
  const std::size_t k = v.size();
  if (k == 0) return {0.0};
  if (!v.greater(k - 1, 0)) return {v.value(0)};
  const EdgeLayout layout = edge_layout([&](std::size_t i) { return v.approx(i); }, k, bins);
  const std::vector<std::size_t> positions = edge_positions(k, layout);
  std::vector<double> edges;
  edges.reserve(std::min(positions.size(), k) + 1);
  std::size_t last = 0;  // position of the last edge
  for (std::size_t t = 0; t < positions.size(); ++t) {
    const std::size_t i = positions[t];
    if (!edges.empty() && !v.greater(i, last)) continue;
    last = i;
    // In a tail the rows stand far apart: a new value in a gap goes with the nearer row.
    const bool tail = t < layout.low || t >= positions.size() - layout.high;
    edges.push_back(tail && i + 1 < k && v.greater(i + 1, i) ? midpoint_edge(v.value(i), v.value(i + 1))
                                                              : v.value(i));
  }
  if (edges.empty() || v.greater(k - 1, last)) edges.push_back(v.value(k - 1));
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

std::vector<double> categorical_levels_capped(const SortedColumn& v, std::uint64_t cap) {
  // Truncation toward zero is monotone, so equal keys form runs in the sorted values.
  std::vector<std::pair<std::int64_t, std::uint64_t>> counts;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const auto key = saturating_cast<std::int64_t>(value_of_key(v.key(i)));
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

// The distinct values of the sorted column that are no kept level, as category_level_key gives them.
std::vector<double> unkept_values(const SortedColumn& v, const std::vector<double>& kept) {
  std::vector<double> out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0 && v.key(i) == v.key(i - 1)) continue;
    const double x = v.value(i);
    if (std::binary_search(kept.begin(), kept.end(), x)) continue;
    const double key = category_level_key(x);
    if (out.empty() || out.back() != key) out.push_back(key);
  }
  return out;
}

// Whether sorted position i starts a level: a value unlike the one before (-0.0 == 0.0), an
// infinity excepted after the largest finite value of its sign, whose level it shares.
bool starts_level(const SortedColumn& v, std::size_t i) {
  if (i == 0) return true;
  if (v.key(i) == v.key(i - 1)) return false;
  return category_level_key(value_of_key(v.key(i))) != category_level_key(value_of_key(v.key(i - 1)));
}

std::vector<double> categorical_levels(const SortedColumn& v, std::uint64_t max_cat_bins,
                                       std::vector<double>& unkept) {
  std::size_t n_levels = 0;
  for (std::size_t i = 0; i < v.size(); ++i) n_levels += starts_level(v, i);
  // The unkept-level code equals the kept count and must stay below the missing code.
  const std::uint64_t cap = std::min<std::uint64_t>(max_cat_bins == 0 ? 0xFFFF : max_cat_bins, kMaxKeptLevels);
  if (n_levels <= cap && n_levels % 65536 != 65535) {
    // Every level, as the first value of its run (a zero run starts with the column's first zero).
    std::vector<double> levels;
    levels.reserve(n_levels);
    for (std::size_t i = 0; i < v.size(); ++i)
      if (starts_level(v, i)) levels.push_back(category_level_key(v.value(i)));
    return levels;
  }
  std::vector<double> kept = categorical_levels_capped(v, cap);
  unkept = unkept_values(v, kept);
  return kept;
}

// The edges (or levels) of one column and its non-missing count.
struct ColumnEdges {
  std::vector<double> edges;
  std::size_t present = 0;
  std::vector<double> unkept;  // capped categorical column: the values given the unkept-level code
};

// Order keys of the column's n cells (stride apart); NaN gets kNanKey.
void fill_keys(const double* col, std::size_t n, std::size_t stride, std::uint64_t* keys) {
  for (std::size_t r = 0; r < n; ++r) {
    const double x = col[r * stride];
    keys[r] = std::isnan(x) ? kNanKey : order_key(x);
  }
}

// Sorts the column's keys (n entries, tmp as scratch) and derives its edges.
ColumnEdges edges_from_keys(std::uint64_t* keys, std::uint64_t* tmp, const double* col, std::size_t n,
                            std::size_t stride, bool categorical, std::uint64_t max_cat_bins, std::uint64_t bins) {
  const std::uint64_t* sorted = sort_order_keys(keys, tmp, n);
  const auto k = static_cast<std::size_t>(std::lower_bound(sorted, sorted + n, kNanKey) - sorted);
  const SortedColumn v(sorted, k, col, n, stride);
  ColumnEdges out;
  out.present = k;
  out.edges = categorical ? categorical_levels(v, max_cat_bins, out.unkept) : quantile_edges(v, bins);
  return out;
}

// Codes of n cells (stride apart) by the numeric rule, or by the categorical one (the index of
// the value's level, or the kept count for a value that is no kept level).
void code_cells(const double* col, std::size_t n, std::size_t stride, const std::vector<double>& edges,
                bool categorical, std::uint16_t* codes) {
  if (!categorical) {
    for (std::size_t r = 0; r < n; ++r) {
      const double x = col[r * stride];
      codes[r] = std::isnan(x) ? kMissingCode : numeric_code(edges, x);
    }
    return;
  }
  const auto unkept = static_cast<std::uint16_t>(edges.size());
  for (std::size_t r = 0; r < n; ++r) {
    const double x = col[r * stride];
    if (std::isnan(x)) {
      codes[r] = kMissingCode;
      continue;
    }
    const double key = category_level_key(x);
    const auto i = static_cast<std::size_t>(lower_bound_index(edges.data(), edges.size(), key));
    // Uncapped: every present value is a level, so the unkept code never occurs.
    codes[r] = (i < edges.size() && edges[i] == key) ? static_cast<std::uint16_t>(i) : unkept;
  }
}

// Bins one column (n cells, stride apart) into `codes`; returns the bins without their codes.
FeatureBins bin_column_into(const double* col, std::size_t n, std::size_t stride, bool categorical,
                            std::uint64_t max_cat_bins, std::uint64_t bins, std::uint16_t* codes) {
  std::vector<std::uint64_t> keys(2 * n);
  fill_keys(col, n, stride, keys.data());
  ColumnEdges e = edges_from_keys(keys.data(), keys.data() + n, col, n, stride, categorical, max_cat_bins, bins);
  code_cells(col, n, stride, e.edges, categorical, codes);
  FeatureBins out;
  out.edges = std::move(e.edges);
  out.is_categorical = categorical;
  out.has_missing = e.present < n;
  out.non_missing_count = static_cast<std::uint32_t>(e.present);
  out.unkept = std::move(e.unkept);
  return out;
}

bool flagged(const std::vector<bool>& mask, std::size_t i) { return i < mask.size() && mask[i]; }

// Codes per block when zeros are written and their pages given back (4 MB).
constexpr std::size_t kZeroBlock = std::size_t{1} << 21;
// Codes in the largest memory page in use (64 KB).
constexpr std::size_t kLargestPageCodes = 32768;

// Codes per piece that the copy of lookup codes writes only when one of them is not zero (4 KB).
constexpr std::size_t kCopyPiece = 2048;

// Copies the lookup codes, leaving the pages of zeros given back.
void copy_lookup_codes(const std::vector<std::uint16_t>& from, std::vector<std::uint16_t>& to) {
  assign_unresident_zeros(to, from.size());
  parallel_chunks(from.size(), kZeroBlock, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t a = lo; a < hi; a += kCopyPiece) {
      const std::uint16_t* piece = from.data() + a;
      const std::size_t n = std::min(kCopyPiece, hi - a);
      if (std::any_of(piece, piece + n, [](std::uint16_t c) { return c != 0; })) std::copy_n(piece, n, to.data() + a);
    }
  });
}

template <class M>
void copy_record_field(BinnedData& out, const BinnedData& b, M BinnedData::*member) {
  if constexpr (std::is_same_v<M, std::vector<std::uint16_t>>) {
    if (member == &BinnedData::cll_hash_bins) return copy_lookup_codes(b.cll_hash_bins, out.cll_hash_bins);
  }
  out.*member = b.*member;
}

// A few columns at a time: one read of the raw rows fills their keys (make_key of each value),
// then finish(j, column) runs on each column of the pass side by side, then after(columns, g)
// once for the pass's g columns. The scratch is a few columns of keys in pages of their own.
template <class Key, class MakeKey, class Finish, class After>
void column_key_passes(const double* x, std::size_t n_rows, std::size_t n_features,
                       const std::vector<std::size_t>& columns, Key* keys, std::size_t width, MakeKey&& make_key,
                       Finish&& finish, After&& after) {
  for (std::size_t g0 = 0; g0 < columns.size(); g0 += width) {
    const std::size_t g = std::min(width, columns.size() - g0);
    const std::size_t* cols = columns.data() + g0;
    parallel_chunks(n_rows, kKeyRows, [&](std::size_t b, std::size_t e) {
      for (std::size_t r = b; r < e; ++r) {
        const double* row = x + r * n_features;
        for (std::size_t j = 0; j < g; ++j) keys[j * n_rows + r] = make_key(row[cols[j]]);
      }
    });
    parallel_for_each_index(g, [&](std::size_t j) { finish(j, cols[j]); });
    after(cols, g);
  }
}

// Edges of every column. Numeric columns sort the top halves of their keys (half the passes
// of full keys) and resolve the full keys at the quantile positions only; categorical columns
// need every level and sort full keys.
std::vector<ColumnEdges> all_column_edges(const double* x, std::size_t n_rows, std::size_t n_features,
                                          std::uint64_t bins, const std::vector<bool>& cat_mask,
                                          std::uint64_t max_cat_bins) {
  std::vector<ColumnEdges> out(n_features);
  std::vector<std::size_t> numeric, categorical;
  for (std::size_t f = 0; f < n_features; ++f) (flagged(cat_mask, f) ? categorical : numeric).push_back(f);
  if (!numeric.empty()) {
    // Top halves only; the full keys of the wanted runs come from a second read of the rows.
    const std::size_t width = columns_per_pass(numeric.size(), n_rows, sizeof(std::uint32_t));
    PageBuffer<std::uint32_t> tops(width * n_rows), tmp(width * n_rows);
    std::vector<std::optional<ResolvedColumn>> resolved(width);
    std::vector<std::size_t> present(width);
    const auto top = [](double v) {
      return std::isnan(v) ? kNanTop : static_cast<std::uint32_t>(order_key(v) >> 32);
    };
    const auto resolve = [&](std::size_t j, std::size_t f) {
      const std::uint32_t* sorted = sort_order_keys(tops.data() + j * n_rows, tmp.data() + j * n_rows, n_rows);
      present[j] = static_cast<std::size_t>(std::lower_bound(sorted, sorted + n_rows, kNanTop) - sorted);
      const auto approx = [&](std::size_t i) { return value_of_top(sorted[i]); };
      const EdgeLayout layout = edge_layout(approx, present[j], bins);
      resolved[j].emplace(sorted, present[j], x + f, n_rows, n_features, quantile_positions(present[j], layout));
    };
    const auto full_keys = [&](const std::size_t* cols, std::size_t g) {
      // Keys found per block of rows and column, handed over in block order.
      std::vector<std::vector<std::uint64_t>> found(chunk_count(n_rows, kKeyRows) * g);
      parallel_chunks(n_rows, kKeyRows, [&](std::size_t b, std::size_t e) {
        std::vector<std::uint64_t>* mine = found.data() + (b / kKeyRows) * g;
        for (std::size_t r = b; r < e; ++r) {
          const double* row = x + r * n_features;
          for (std::size_t j = 0; j < g; ++j) {
            const double v = row[cols[j]];
            if (std::isnan(v)) continue;
            const std::uint64_t key = order_key(v);
            if (resolved[j]->wants(key)) mine[j].push_back(key);
          }
        }
      });
      parallel_for_each_index(g, [&](std::size_t j) {
        for (std::size_t c = j; c < found.size(); c += g)
          for (const std::uint64_t key : found[c]) resolved[j]->add(key);
        resolved[j]->finish();
        out[cols[j]] = ColumnEdges{quantile_edges(*resolved[j], bins), present[j], {}};
      });
    };
    column_key_passes(x, n_rows, n_features, numeric, tops.data(), width, top, resolve, full_keys);
  }
  if (!categorical.empty()) {
    const std::size_t width = columns_per_pass(categorical.size(), n_rows, sizeof(std::uint64_t));
    PageBuffer<std::uint64_t> keys(width * n_rows), tmp(width * n_rows);
    const auto full = [](double v) { return std::isnan(v) ? kNanKey : order_key(v); };
    column_key_passes(
        x, n_rows, n_features, categorical, keys.data(), width, full,
        [&](std::size_t j, std::size_t f) {
          const std::uint64_t* sorted = sort_order_keys(keys.data() + j * n_rows, tmp.data() + j * n_rows, n_rows);
          const auto k = static_cast<std::size_t>(std::lower_bound(sorted, sorted + n_rows, kNanKey) - sorted);
          ColumnEdges& e = out[f];
          e.present = k;
          e.edges = categorical_levels(SortedColumn(sorted, k, x + f, n_rows, n_features), max_cat_bins, e.unkept);
        },
        [](const std::size_t*, std::size_t) {});
  }
  return out;
}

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
  return quantile_edges(SortedValues{v}, bins);
}

std::uint16_t numeric_code(const std::vector<double>& edges, double x) noexcept {
  if (edges.empty()) return 0;
  const auto i = static_cast<std::size_t>(lower_bound_index(edges.data(), edges.size(), x));
  return static_cast<std::uint16_t>(std::min(i, edges.size() - 1));
}

FeatureBins bin_numeric_values(const double* values, std::size_t n, std::uint64_t bins) {
  std::vector<std::uint16_t> codes(n);
  FeatureBins b = bin_column_into(values, n, 1, false, 0, bins, codes.data());
  b.codes = std::move(codes);
  return b;
}

FeatureBins compute_feature_bins(const double* x, std::size_t n_rows, std::size_t n_features, std::size_t feature,
                                 const std::vector<bool>& cat_mask, std::uint64_t max_cat_bins, std::uint64_t bins) {
  check(feature < n_features, "compute_feature_bins: feature beyond the matrix");
  std::vector<std::uint16_t> codes(n_rows);
  FeatureBins b = bin_column_into(x + feature, n_rows, n_features, flagged(cat_mask, feature), max_cat_bins, bins,
                                  codes.data());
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
  std::vector<ColumnEdges> edges = all_column_edges(x, n_rows, n_features, bins, cat_mask, max_cat_bins);

  b.bin_edges.reserve(n_features);
  b.is_categorical.reserve(n_features);
  b.feature_has_missing.reserve(n_features);
  b.feature_non_missing_count.reserve(n_features);
  b.non_missing_offsets.reserve(n_features + 1);
  b.non_missing_offsets.push_back(0);
  for (std::size_t f = 0; f < n_features; ++f) {
    if (edges[f].unkept.empty()) continue;
    b.unkept_levels.resize(n_features);
    b.unkept_levels[f] = std::move(edges[f].unkept);
  }
  for (std::size_t f = 0; f < n_features; ++f) {
    const bool has_missing = edges[f].present < n_rows;
    b.bin_edges.push_back(std::move(edges[f].edges));
    b.is_categorical.push_back(flagged(cat_mask, f));
    b.feature_has_missing.push_back(has_missing);
    b.feature_non_missing_count.push_back(static_cast<std::uint32_t>(edges[f].present));
    const bool indexed = has_missing && keeps_sparse_entries(edges[f].present, n_rows);
    b.non_missing_offsets.push_back(b.non_missing_offsets.back() + (indexed ? edges[f].present : 0));
  }

  // Lookup codes: categorical columns repeat their codes (copied below); the others stay 0 with
  // no table, and their pages go back to the system before the codes are allocated.
  b.cll_is_categorical = b.is_categorical;
  assign_unresident_zeros(b.cll_hash_bins, n_rows * n_features);
  b.cll_n_bins.assign(n_features, 0);

  // Codes, a block of rows at a time: the block's raw rows stay in cache while every column is coded.
  b.bin_indices.assign(n_rows * n_features, 0);
  parallel_chunks(n_rows, kCodeRows, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t f = 0; f < n_features; ++f)
      code_cells(x + lo * n_features + f, hi - lo, n_features, b.bin_edges[f], b.is_categorical[f],
                 b.bin_indices.data() + f * n_rows + lo);
  });

  // Sparse index: every indexed feature fills its own range, in row order.
  const std::size_t total = b.non_missing_offsets.back();
  b.non_missing_row_indices.resize(total);
  b.non_missing_bin_values.resize(total);
  parallel_for_each_index(n_features, [&](std::size_t f) {
    if (b.non_missing_offsets[f] == b.non_missing_offsets[f + 1]) return;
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

  for (std::size_t f = 0; f < n_features; ++f) {
    if (!b.is_categorical[f]) continue;
    b.cll_n_bins[f] = b.bin_edges[f].size() + 1;
    std::copy_n(b.bin_indices.data() + f * n_rows, n_rows, b.cll_hash_bins.data() + f * n_rows);
  }
  return b;
}

void release_zero_lookup_pages(BinnedData& b) noexcept {
  release_zero_pages(b.cll_hash_bins.data(), b.cll_hash_bins.size());
}

void assign_unresident_zeros(std::vector<std::uint16_t>& codes, std::size_t n) {
  codes.clear();
  codes.reserve(n);
  for (std::size_t done = 0; done < n;) {
    const std::size_t end = std::min(n, done + kZeroBlock);
    codes.resize(end, 0);
    // The page the block shares with the previous one is whole only now.
    const std::size_t from = done - std::min(done, kLargestPageCodes);
    release_zero_pages(codes.data() + from, end - from);
    done = end;
  }
}

BinnedData copy_binned_record(const BinnedData& b) {
  BinnedData out;
  std::apply([&](const auto&... f) { (copy_record_field(out, b, f.member), ...); }, BinnedData::fields());
  out.unkept_levels = b.unkept_levels;
  return out;
}

}  // namespace quorvel
