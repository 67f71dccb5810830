#include "tree/histogram_row_major.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/failure.h"
#include "platform/numeric.h"
#include "platform/parallel.h"
#include "tree/binned_data.h"

namespace quorvel {

namespace {

constexpr std::size_t kSequentialBelow = 16384;
constexpr std::size_t kChunk = 16384;
constexpr std::size_t kWave = 64;
constexpr std::size_t kAhead = 24;
constexpr std::size_t kNearCacheBytes = 65536;

bool has_missing_flag(const BinnedData& b, std::uint64_t f) {
  return f < b.feature_has_missing.size() && b.feature_has_missing[f];
}

// Adds the (g, h) pair to the pair at p with one 128-bit add: each lane is the same IEEE double
// addition as the scalar one, so the sums are the same bits.
inline void add_pair(double* p, __m128d gh) { _mm_storeu_pd(p, _mm_add_pd(_mm_loadu_pd(p), gh)); }

inline __m128d pair_of(const double* grad, const double* hess, std::uint32_t r) {
  return _mm_unpacklo_pd(_mm_load_sd(grad + r), _mm_load_sd(hess + r));
}

// Where a row's slot positions come from: byte entries (the code, nb(f) for a missing code), or
// the 16-bit row-major codes plus one (a missing code 0xFFFF wraps to 0), for slots that keep
// the missing pair first. Either way no code needs a test: they were checked beforehand.
constexpr std::size_t kEntryBase = 0;  // byte entries: bins first, the missing pair at nb(f)
constexpr std::size_t kCodeBase = 1;   // codes plus one: the missing pair first, then the bins

inline std::size_t position(const std::uint8_t* e, std::size_t f) { return e[f]; }
inline std::size_t position(const std::uint16_t* c, std::size_t f) {
  return static_cast<std::uint16_t>(c[f] + 1u);
}

// Adds rows [0, n) of the list to slots [j0, j1) of `buf`: interleaved (g, h) pairs, slot j at
// 2 * width * j. Rows go in list order.
template <bool kIdentity, class E>
void add_rows(const E* cells, std::size_t nf, const std::uint32_t* rows, std::size_t n, const double* grad,
              const double* hess, const std::uint64_t* features, std::size_t j0, std::size_t j1, std::size_t width,
              double* buf) {
  const std::size_t step = 2 * width;
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) {
      const std::uint32_t ra = rows[i + kAhead];
      const E* ahead = cells + static_cast<std::size_t>(ra) * nf;
      __builtin_prefetch(ahead + (kIdentity ? j0 : 0));
      __builtin_prefetch(ahead + (kIdentity ? j1 : nf) - 1);
      __builtin_prefetch(grad + ra);
      __builtin_prefetch(hess + ra);
    }
    const std::uint32_t r = rows[i];
    const __m128d gh = pair_of(grad, hess, r);
    const E* e = cells + static_cast<std::size_t>(r) * nf;
    double* slot = buf + step * j0;
    std::size_t j = j0;
    for (; j + 4 <= j1; j += 4, slot += 4 * step) {
      const std::size_t e0 = position(e, kIdentity ? j : features[j]);
      const std::size_t e1 = position(e, kIdentity ? j + 1 : features[j + 1]);
      const std::size_t e2 = position(e, kIdentity ? j + 2 : features[j + 2]);
      const std::size_t e3 = position(e, kIdentity ? j + 3 : features[j + 3]);
      add_pair(slot + 2 * e0, gh);
      add_pair(slot + step + 2 * e1, gh);
      add_pair(slot + 2 * step + 2 * e2, gh);
      add_pair(slot + 3 * step + 2 * e3, gh);
    }
    for (; j < j1; ++j, slot += step) add_pair(slot + 2 * position(e, kIdentity ? j : features[j]), gh);
  }
}

// Without the record's checks: every code of the node's rows on the listed features must be one
// of the feature's bins or a missing code of a feature that has them.
void check_codes(const std::uint16_t* codes, std::size_t nf, std::span<const std::uint32_t> rows,
                 std::span<const std::uint64_t> features, const std::uint32_t* n_bins,
                 const std::uint32_t* missing_code) {
  std::uint32_t bad = 0;
  for (std::uint32_t r : rows) {
    const std::uint16_t* c = codes + static_cast<std::size_t>(r) * nf;
    for (std::size_t j = 0; j < features.size(); ++j) {
      const std::uint32_t v = c[features[j]];
      bad |= static_cast<std::uint32_t>(v >= n_bins[j]) & static_cast<std::uint32_t>(v != missing_code[j]);
    }
  }
  if (bad) fail("bin code beyond the histogram slot");
}

// acc[i] += part[i] over [lo, hi).
void add_into(double* acc, const double* part, std::size_t lo, std::size_t hi) {
  std::size_t i = lo;
  for (; i + 2 <= hi; i += 2) add_pair(acc + i, _mm_loadu_pd(part + i));
  for (; i < hi; ++i) acc[i] += part[i];
}

bool features_are_identity(const BinnedData& b, std::span<const std::uint64_t> features) {
  if (features.size() != b.n_features) return false;
  for (std::size_t j = 0; j < features.size(); ++j)
    if (features[j] != j) return false;
  return true;
}

// Whether the record's checks cover the node's features (built with the row-major copy and
// agreeing with the bin counts); a feature flagged there is an internal failure.
bool checked_beforehand(const BinnedData& b, std::span<const std::uint64_t> features, const std::uint32_t* n_bins) {
  if (!has_row_major_checks(b)) return false;
  const RowMajorEntries& e = b.row_major_entries;
  for (std::size_t j = 0; j < features.size(); ++j)
    if (e.n_bins[features[j]] != n_bins[j]) return false;
  for (std::uint64_t f : features)
    if (e.bad_code[f]) fail("bin code beyond the histogram slot");
  return true;
}

// Copies the interleaved sums of m slots into the set: entry i of `sums` is slot slots[i] (slot i
// when `slots` is null); bins start at pair `base`, the missing pair sits at nb(f) or at 0.
void store_slots(const double* sums, std::size_t width, std::size_t base, const std::uint32_t* n_bins,
                 const std::uint32_t* missing_code, std::size_t m, const std::size_t* slots, NodeHistograms& set) {
  const std::size_t stride = set.stride;
  for (std::size_t i = 0; i < m; ++i) {
    const std::size_t j = slots == nullptr ? i : slots[i];
    const double* slot = sums + 2 * width * i;
    double* gs = set.grad.data() + j * stride;
    double* hs = set.hess.data() + j * stride;
    const std::size_t nb = n_bins[i];
    const double* bins = slot + 2 * base;
    for (std::size_t c = 0; c < nb; ++c) {
      gs[c] = bins[2 * c];
      hs[c] = bins[2 * c + 1];
    }
    const double* missing = slot + (base == 0 ? 2 * nb : 0);
    const bool may_miss = missing_code[i] == kMissingCode;
    set.missing_grad[j] = may_miss ? missing[0] : 0.0;
    set.missing_hess[j] = may_miss ? missing[1] : 0.0;
  }
}

}  // namespace

// The 16-bit row-major copy, or byte entries that stand for it: built for this shape, with every
// feature's bin count as it is now (a replaced column would leave them stale).
bool has_row_major_copy(const BinnedData& b) {
  if (!b.row_major_bins.empty() && b.row_major_bins.size() == saturating_mul(b.n_features, b.n_rows)) return true;
  const RowMajorEntries& e = b.row_major_entries;
  if (e.entries.empty() || !has_row_major_checks(b)) return false;
  for (std::size_t f = 0; f < b.n_features; ++f)
    if (e.n_bins[f] != feature_bin_count(b, f)) return false;
  return true;
}

// Features with missing values whose non-missing cells are few enough that walking the sparse
// index beats a pass over the node's rows.
bool sparse_eligible(const BinnedData& b, std::uint64_t f, std::size_t n_node_rows) {
  if (!has_missing_flag(b, f)) return false;
  const std::uint64_t nm = f < b.feature_non_missing_count.size() ? b.feature_non_missing_count[f] : b.n_rows;
  return saturating_mul(4, nm) <= saturating_mul(3, b.n_rows) && nm < saturating_mul(2, n_node_rows);
}

bool row_major_route(const BinnedData& b, std::span<const std::uint64_t> features, std::size_t n_node_rows,
                     const NodeHistograms& set) {
  if (!has_row_major_copy(b)) return false;
  const std::uint64_t width = saturating_mul(features.size(), set.stride);
  if (set.grad.size() < width || set.hess.size() < width || set.missing_grad.size() < features.size() ||
      set.missing_hess.size() < features.size())
    return false;
  for (std::uint64_t f : features) {
    if (f >= b.n_features || sparse_eligible(b, f, n_node_rows)) return false;
    if (feature_bin_count(b, f) > set.stride) return false;
  }
  return true;
}

void build_row_major(const BinnedData& b, std::span<const double> grad, std::span<const double> hess,
                     std::span<const std::uint32_t> rows, std::span<const std::uint64_t> features,
                     NodeHistograms& set, HistogramWorkspace& ws) {
  const std::size_t stride = set.stride, k = features.size();
  const std::size_t width = stride + 1, span2 = 2 * k * width;
  if (stride == 0 || k == 0 || rows.empty()) {
    std::fill_n(set.grad.begin(), k * stride, 0.0);
    std::fill_n(set.hess.begin(), k * stride, 0.0);
    std::fill_n(set.missing_grad.begin(), k, 0.0);
    std::fill_n(set.missing_hess.begin(), k, 0.0);
    return;
  }
  const bool identity = features_are_identity(b, features);
  ws.n_bins.resize(k);
  ws.missing_code.resize(k);
  for (std::size_t j = 0; j < k; ++j) {
    ws.n_bins[j] = static_cast<std::uint32_t>(feature_bin_count(b, features[j]));
    ws.missing_code[j] = has_missing_flag(b, features[j]) ? kMissingCode : 0x10000u;
  }
  const bool checked = checked_beforehand(b, features, ws.n_bins.data());
  if (!checked)
    check_codes(b.row_major_bins.data(), b.n_features, rows, features, ws.n_bins.data(), ws.missing_code.data());
  const bool narrow = checked && !b.row_major_entries.entries.empty();
  const std::uint8_t* entries = b.row_major_entries.entries.data();
  const std::uint16_t* codes = b.row_major_bins.data();
  const std::size_t base = narrow ? kEntryBase : kCodeBase;

  // Slots split into groups when the node, and the nodes built side by side with it, have too few
  // chunks to keep the workers busy; each group is accumulated on its own, and a bin's sum still
  // runs over the rows in list order, so the grouping changes nothing but the parallelism.
  const std::size_t n_chunks = rows.size() < kSequentialBelow ? 1 : chunk_count(rows.size(), kChunk);
  const std::size_t busy_chunks = chunk_count(std::max(rows.size(), ws.side_by_side_rows), kChunk);
  const std::size_t groups = busy_chunks < 8 && saturating_mul(rows.size(), k) >= 65536
                                 ? std::clamp<std::size_t>(k / 7, 1, 8 / n_chunks)
                                 : 1;
  auto accumulate = [&](std::size_t lo, std::size_t hi, std::size_t group, double* buf) {
    const std::size_t j0 = k * group / groups, j1 = k * (group + 1) / groups;
    std::fill(buf + 2 * width * j0, buf + 2 * width * j1, 0.0);
    const std::uint32_t* r = rows.data() + lo;
    const std::size_t n = hi - lo, nf = b.n_features;
    const double* g = grad.data();
    const double* h = hess.data();
    const std::uint64_t* fs = features.data();
    // Dense rows (at least every other row of their span) walk the slots in parts small enough to
    // stay near the core's first-level cache; the rows' entries are read again from the second
    // level. Scattered rows would fetch their lines again, so they take every slot at once.
    const bool dense = n > 0 && r[n - 1] >= r[0] && r[n - 1] - r[0] < 2 * n;
    const std::size_t parts = dense ? chunk_count(2 * width * (j1 - j0) * sizeof(double), kNearCacheBytes) : 1;
    for (std::size_t p = 0; p < parts; ++p) {
      const std::size_t a = j0 + (j1 - j0) * p / parts, z = j0 + (j1 - j0) * (p + 1) / parts;
      if (narrow) {
        if (identity)
          add_rows<true>(entries, nf, r, n, g, h, fs, a, z, width, buf);
        else
          add_rows<false>(entries, nf, r, n, g, h, fs, a, z, width, buf);
      } else {
        if (identity)
          add_rows<true>(codes, nf, r, n, g, h, fs, a, z, width, buf);
        else
          add_rows<false>(codes, nf, r, n, g, h, fs, a, z, width, buf);
      }
    }
  };

  ws.sums.resize(span2);
  double* acc = ws.sums.data();
  if (rows.size() < kSequentialBelow) {
    parallel_for_each_index(groups, [&](std::size_t g) { accumulate(0, rows.size(), g, acc); });
  } else {
    // Fixed chunks of rows, each summed on its own and then added into the accumulator in chunk
    // order (the first copied), so the result does not depend on scheduling. Chunks go in waves
    // to bound the scratch.
    const std::size_t wave = std::min<std::size_t>(n_chunks, kWave);
    ws.chunk_sums.resize(wave * span2);
    for (std::size_t first = 0; first < n_chunks; first += wave) {
      const std::size_t n_parts = std::min(wave, n_chunks - first);
      parallel_for_each_index(n_parts * groups, [&](std::size_t t) {
        const std::size_t c = t / groups;
        const std::size_t lo = (first + c) * kChunk, hi = std::min(rows.size(), lo + kChunk);
        accumulate(lo, hi, t % groups, ws.chunk_sums.data() + c * span2);
      });
      const double* parts = ws.chunk_sums.data();
      const std::size_t skip = first == 0 ? 1 : 0;
      if (first == 0) std::memcpy(acc, parts, span2 * sizeof(double));
      parallel_chunks(
          span2, 1024,
          [&](std::size_t lo, std::size_t hi) {
            for (std::size_t c = skip; c < n_parts; ++c) add_into(acc, parts + c * span2, lo, hi);
          },
          saturating_mul(n_parts, span2) < 65536 ? span2 + 1 : 0);
    }
  }
  store_slots(acc, width, base, ws.n_bins.data(), ws.missing_code.data(), k, nullptr, set);
}

void build_row_major_slots(const BinnedData& b, std::span<const double> grad, std::span<const double> hess,
                           std::span<const std::uint32_t> rows, std::span<const std::uint64_t> features,
                           std::span<const std::size_t> slots, NodeHistograms& set) {
  const std::size_t m = slots.size(), stride = set.stride, width = stride + 1;
  std::vector<std::uint64_t> fs(m);
  std::vector<std::uint32_t> n_bins(m), missing_code(m);
  for (std::size_t i = 0; i < m; ++i) {
    fs[i] = features[slots[i]];
    if (fs[i] >= b.n_features) fail_index(fs[i], b.n_features);
    const std::uint64_t nb = feature_bin_count(b, fs[i]);
    if (stride < nb) fail("histogram slot shorter than the feature's bins");
    n_bins[i] = static_cast<std::uint32_t>(nb);
    missing_code[i] = has_missing_flag(b, fs[i]) ? kMissingCode : 0x10000u;
  }
  const bool checked = checked_beforehand(b, fs, n_bins.data());
  if (!checked) check_codes(b.row_major_bins.data(), b.n_features, rows, fs, n_bins.data(), missing_code.data());
  const bool narrow = checked && !b.row_major_entries.entries.empty();
  std::vector<double> buf(2 * width * m, 0.0);
  if (narrow)
    add_rows<false>(b.row_major_entries.entries.data(), b.n_features, rows.data(), rows.size(), grad.data(),
                    hess.data(), fs.data(), 0, m, width, buf.data());
  else
    add_rows<false>(b.row_major_bins.data(), b.n_features, rows.data(), rows.size(), grad.data(), hess.data(),
                    fs.data(), 0, m, width, buf.data());
  store_slots(buf.data(), width, narrow ? kEntryBase : kCodeBase, n_bins.data(), missing_code.data(), m, slots.data(),
              set);
}

}  // namespace quorvel
