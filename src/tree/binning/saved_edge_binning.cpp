/*
 * Turns raw doubles into 16-bit bin codes using edges and category levels fixed earlier, and
 * builds the row-major form of a record's own codes. Cells coded by edges or levels go through
 * saved_edge_code, so a value gets the same code in row-major and column-major output; the hashed
 * features of bin_cll_codes take another path. The overloads taking a BinnedData hand its fields
 * to the general ones. prepare_row_major_kernels prefers byte entries and otherwise relies on
 * ensure_row_major_bins, which fills the 16-bit copy through a CodeStretch.
 */
#include "tree/binning/saved_edge_binning.h"

#include <algorithm>
#include <cmath>

#include "platform/failure.h"
#include "tree/binning/bin_search.h"
#include "platform/parallel.h"
#include "tree/cat_lookup.h"
#include "tree/histograms/histogram_row_major.h"

namespace quorvel {

namespace {

// A mask may be shorter than the feature count, even empty: features past its end count as not
// flagged.
bool flagged(const std::vector<bool>& mask, std::size_t i) { return i < mask.size() && mask[i]; }

// Per-feature coding inputs resolved once per call, so the cell loops read plain arrays.
struct FeatureCoder {
  // The pointers borrow from the caller's vectors, so a coder must not outlive them; `unkept` is
  // null when the feature has no such values.
  const std::vector<double>* edges;
  bool categorical;
  const std::vector<double>* unkept;
};

std::vector<FeatureCoder> feature_coders(std::size_t n_features, const std::vector<std::vector<double>>& bin_edges,
                                         const std::vector<bool>& is_categorical, const UnkeptLevels& unkept) {
  check(n_features <= bin_edges.size(), "saved-edge binning: more features than edge arrays");
  std::vector<FeatureCoder> coders(n_features);
  for (std::size_t f = 0; f < n_features; ++f)
    coders[f] = {&bin_edges[f], flagged(is_categorical, f), unkept_levels_of(unkept, f)};
  return coders;
}

inline std::uint16_t code_with(const FeatureCoder& c, double x) noexcept {
  return saved_edge_code(*c.edges, c.categorical, c.unkept, x);
}

// Rows handed to a worker at a time, and so also the longest stretch ensure_row_major_bins asks of
// a CodeStretch in one call.
constexpr std::size_t kRowChunk = 1024;

}  // namespace

const UnkeptLevels& unkept_level_features(const BinnedData& binned) noexcept { return binned.unkept_levels; }

// A list that is too short and an empty entry both give null, so category_code has a single case
// to test. The result points into `unkept`.
const std::vector<double>* unkept_levels_of(const UnkeptLevels& unkept, std::size_t f) noexcept {
  return f < unkept.size() && !unkept[f].empty() ? &unkept[f] : nullptr;
}

std::uint16_t category_code(const std::vector<double>& levels, const std::vector<double>* unkept, double x) noexcept {
  const std::size_t m = levels.size();
  if (std::isnan(x) || m == 0) return kMissingCode;
  // The search needs `levels` ascending and stored as category_level_key gives them. If the keys
  // equal the values and levels are {1, 3, 7}, 3 gets code 1; 5 stops at index 2, where 7 differs,
  // so it gets code 3 if it is among the unkept values and the missing code if not.
  const double key = category_level_key(x);
  const auto i = static_cast<std::size_t>(lower_bound_index(levels.data(), m, key));
  // The search only tells where the key would stand, hence the equality test. The fallback below
  // needs `unkept` ascending, and m under kMissingCode because a code of m would otherwise read as
  // missing.
  if (i < m && levels[i] == key) return static_cast<std::uint16_t>(i);
  // Training gave the values of the levels the cap left out the code after the last level.
  if (unkept != nullptr && m < kMissingCode && std::binary_search(unkept->begin(), unkept->end(), key))
    return static_cast<std::uint16_t>(m);
  return kMissingCode;
}

std::uint16_t category_code(const BinnedData& binned, std::size_t f, double x) {
  return category_code(at(binned.bin_edges, f), unkept_levels_of(binned.unkept_levels, f), x);
}

std::uint16_t saved_edge_code(const std::vector<double>& edges, bool categorical, const std::vector<double>* unkept,
                              double x) noexcept {
  if (categorical) return category_code(edges, unkept, x);
  const std::size_t m = edges.size();
  if (std::isnan(x) || m == 0) return kMissingCode;
  // Edges are inclusive upper bounds: with edges {1.0, 2.5, 4.0}, 2.5 gets code 1 and 2.6 gets
  // code 2. A value above the last edge, such as 9.0, finds index 3 and is clamped into the last
  // bin.
  const auto i = static_cast<std::size_t>(lower_bound_index(edges.data(), edges.size(), x));
  return static_cast<std::uint16_t>(std::min(i, m - 1));
}

std::vector<std::uint16_t> bin_column_with_edges(const double* x, std::size_t n_rows, std::size_t n_features,
                                                 const std::vector<std::vector<double>>& bin_edges,
                                                 const std::vector<bool>& is_categorical, std::size_t f,
                                                 const UnkeptLevels& unkept) {
  check(f < bin_edges.size() && f < n_features, "bin_column_with_edges: feature beyond the edge arrays");
  const FeatureCoder c{&bin_edges[f], flagged(is_categorical, f), unkept_levels_of(unkept, f)};
  std::vector<std::uint16_t> codes(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) codes[r] = code_with(c, x[r * n_features + f]);
  return codes;
}

std::vector<std::uint16_t> bin_matrix_columns(const double* x, std::size_t n_rows, std::size_t n_features,
                                              const std::vector<std::vector<double>>& bin_edges,
                                              const std::vector<bool>& is_categorical,
                                              const UnkeptLevels& unkept) {
  const auto coders = feature_coders(n_features, bin_edges, is_categorical, unkept);
  std::vector<std::uint16_t> out(n_rows * n_features, 0);
  // Each worker writes just its own column, so no locking is needed: with 3 rows, feature 2 owns
  // cells 6 to 8.
  parallel_for_each_index(n_features, [&](std::size_t f) {
    const FeatureCoder& c = coders[f];
    std::uint16_t* col = out.data() + f * n_rows;
    for (std::size_t r = 0; r < n_rows; ++r) col[r] = code_with(c, x[r * n_features + f]);
  });
  return out;
}

std::vector<std::uint16_t> bin_matrix_row_major(const double* x, std::size_t n_rows, std::size_t n_features,
                                                const std::vector<std::vector<double>>& bin_edges,
                                                const std::vector<bool>& is_categorical,
                                                const UnkeptLevels& unkept) {
  const auto coders = feature_coders(n_features, bin_edges, is_categorical, unkept);
  std::vector<std::uint16_t> out(n_rows * n_features, 0);
  if (n_features == 0) return out;
  parallel_chunks(n_rows, kRowChunk, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      const double* row = x + r * n_features;
      std::uint16_t* dst = out.data() + r * n_features;
      for (std::size_t f = 0; f < n_features; ++f) dst[f] = code_with(coders[f], row[f]);
    }
  });
  return out;
}

std::vector<std::uint16_t> bin_cll_codes(const double* x, std::size_t n_rows, std::size_t n_features,
                                         const std::vector<bool>& hash_mask, const std::vector<bool>& is_categorical,
                                         const std::vector<std::vector<double>>& bin_edges,
                                         const UnkeptLevels& unkept) {
  // The zeros stay for features that are neither categorical nor hash-masked. A feature that is
  // both is coded by its levels, since that test comes first.
  std::vector<std::uint16_t> out(n_rows * n_features, 0);
  for (std::size_t f = 0; f < n_features; ++f) {
    std::uint16_t* col = out.data() + f * n_rows;
    if (flagged(is_categorical, f)) {
      const FeatureCoder c{&at(bin_edges, f), true, unkept_levels_of(unkept, f)};
      for (std::size_t r = 0; r < n_rows; ++r) col[r] = code_with(c, x[r * n_features + f]);
    } else if (flagged(hash_mask, f)) {
      for (std::size_t r = 0; r < n_rows; ++r) {
        const double v = x[r * n_features + f];
        col[r] = std::isnan(v) ? kMissingCode : lookup_hash_bucket(v);
      }
    }
  }
  return out;
}

std::vector<std::uint16_t> bin_matrix_columns(const double* x, std::size_t n_rows, std::size_t n_features,
                                              const BinnedData& binned) {
  return bin_matrix_columns(x, n_rows, n_features, binned.bin_edges, binned.is_categorical,
                            binned.unkept_levels);
}

std::vector<std::uint16_t> bin_matrix_row_major(const double* x, std::size_t n_rows, std::size_t n_features,
                                                const BinnedData& binned) {
  return bin_matrix_row_major(x, n_rows, n_features, binned.bin_edges, binned.is_categorical,
                              binned.unkept_levels);
}

std::vector<std::uint16_t> bin_cll_codes(const double* x, std::size_t n_rows, std::size_t n_features,
                                         const std::vector<bool>& hash_mask, const BinnedData& binned) {
  return bin_cll_codes(x, n_rows, n_features, hash_mask, binned.is_categorical, binned.bin_edges,
                       binned.unkept_levels);
}

void ensure_row_major_bins(BinnedData& binned) {
  if (binned.row_major_bins.size() == binned.n_rows * binned.n_features && has_row_major_checks(binned)) return;
  ensure_row_major_bins(binned, column_code_stretch(binned));
}

void ensure_row_major_bins(BinnedData& binned, const CodeStretch& codes, bool entries_refused) {
  const std::size_t n_rows = binned.n_rows, n_features = binned.n_features;
  const std::size_t total = n_rows * n_features;
  // Only the size is compared, not the codes, so a copy of the right size is kept as it is and at
  // most its checks are rebuilt.
  if (binned.row_major_bins.size() == total) {
    if (!has_row_major_checks(binned))
      binned.row_major_entries = build_row_major_entries(binned, codes, !entries_refused);
    return;
  }
  // Left unwritten until the parallel fill, whose workers then fault the pages in.
  decltype(binned.row_major_bins) rows(total);
  parallel_chunks(n_rows, kRowChunk, [&](std::size_t begin, std::size_t end) {
    // One buffer per chunk, so workers never decode into the same memory. It is reused from
    // feature to feature, so `src` must be used up before the next call of `codes`.
    std::vector<std::uint16_t> scratch;
    for (std::size_t f = 0; f < n_features; ++f) {
      const std::uint16_t* src = codes(f, begin, end, scratch);
      for (std::size_t r = begin; r < end; ++r) rows[r * n_features + f] = src[r];
    }
  });
  binned.row_major_bins = std::move(rows);
  binned.row_major_entries = build_row_major_entries(binned, codes, !entries_refused);
}

void prepare_row_major_kernels(BinnedData& binned) {
  if (has_row_major_copy(binned)) return;
  prepare_row_major_kernels(binned, column_code_stretch(binned));
}

void prepare_row_major_kernels(BinnedData& binned, const CodeStretch& codes) {
  if (has_row_major_copy(binned)) return;
  // A yes here is provisional: the build can still turn the entries down, which then shows as
  // has_row_major_copy being false.
  if (row_major_entries_may_fit(binned)) {
    // Swapping with an empty vector releases the memory, which clear() would not, so the 16-bit
    // buffer is not held while the byte entries are built. The size of 0 also makes
    // ensure_row_major_bins fill a fresh copy if they are refused.
    decltype(binned.row_major_bins)().swap(binned.row_major_bins);
    binned.row_major_entries = build_row_major_entries(binned, codes);
    if (has_row_major_copy(binned)) return;
    ensure_row_major_bins(binned, codes, true);
    return;
  }
  ensure_row_major_bins(binned, codes);
}

}  // namespace quorvel
