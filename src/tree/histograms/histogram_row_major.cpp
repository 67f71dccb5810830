#include "tree/histograms/histogram_row_major.h"

#include <emmintrin.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/failure.h"
#include "platform/numeric.h"
#include "platform/parallel.h"
#include "tree/binning/binned_data.h"
#include "tree/histograms/histogram_kernels.h"

namespace quorvel {

namespace {

constexpr std::size_t kSequentialBelow = 16384;
constexpr std::size_t kChunk = 16384;
constexpr std::size_t kWave = 64;
constexpr std::size_t kWaveBytes = std::size_t{8} << 20;
constexpr std::size_t kGroupedWaveBytes = std::size_t{2} << 20;
// Nodes below kSequentialBelow rows whose slots take more than this are summed a part at a time.
constexpr std::size_t kSmallSetBytes = std::size_t{256} << 10;
constexpr std::size_t kAhead = 24;
constexpr std::size_t kNearCacheBytes = 65536;
// At most this many slot groups share a chunk.
constexpr std::size_t kMaxGroups = 8;

bool has_missing_flag(const BinnedData& b, std::uint64_t f) {
  return f < b.feature_has_missing.size() && b.feature_has_missing[f];
}

using histogram_detail::add_pair;

// Where the kernels read a row's (g, h): the two arrays, the pairs side by side when the caller
// made them (HistogramWorkspace::pairs), or, with a null `hess`, the gradients and hessians that
// are all 1.0 (HistogramWorkspace::unit_hess), the same value added without fetching it.
struct GradSource {
  const double* grad;
  const double* hess;
  const double* pairs = nullptr;
};

inline __m128d pair_of(const GradSource& s, std::uint32_t r) {
  if (s.pairs != nullptr) return _mm_loadu_pd(s.pairs + 2 * static_cast<std::size_t>(r));
  if (s.hess == nullptr) return _mm_unpacklo_pd(_mm_load_sd(s.grad + r), _mm_set_sd(1.0));
  return _mm_unpacklo_pd(_mm_load_sd(s.grad + r), _mm_load_sd(s.hess + r));
}

inline void prefetch_pair(const GradSource& s, std::uint32_t r) {
  if (s.pairs != nullptr) {
    __builtin_prefetch(s.pairs + 2 * static_cast<std::size_t>(r));
    return;
  }
  __builtin_prefetch(s.grad + r);
  if (s.hess != nullptr) __builtin_prefetch(s.hess + r);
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

// Where the escapes of byte entries go, for the slots of one pass: per escape code c (a
// feature), target[2c] is the offset of its bin-255 pair and target[2c + 1] that of its missing
// pair in the buffer; features outside the pass take a dummy pair for both.
struct EscapeTargets {
  const RowMajorEntries* entries = nullptr;
  std::vector<std::size_t> target;
  bool any = false;  // an escaped feature's slot is in the pass
};

// Positions of an escaped feature's missing pair (where its bytes of 255 add) and bin 255.
constexpr std::size_t kEscapedMissing = 255;
constexpr std::size_t kEscapedBin = 256;

// Where slot j's pairs start in a working buffer, in doubles: each slot as wide as its feature
// needs (its bins, the missing pair, an escaped feature's bin 255 after its missing pair), one
// after another. When every slot has the same width, `step` holds it (in doubles) and the
// kernels step by it.
struct SlotLayout {
  const std::size_t* off = nullptr;  // k + 1 entries: off[k] is where the slots end
  std::size_t step = 0;              // 0 when the widths differ
};

// Pairs slot j takes: positions 0..nb(f) (the bins and the missing pair, in either base), or
// up to kEscapedBin for a feature whose byte entries escape.
inline std::size_t slot_width(std::uint32_t n_bins, bool escaped) {
  return escaped ? kEscapedBin + 1 : static_cast<std::size_t>(n_bins) + 1;
}

// Lays out k slots into `off` (k + 1 offsets in doubles); escaped[j] may be null.
SlotLayout lay_out_slots(const std::uint32_t* n_bins, const std::uint8_t* escaped, std::size_t k,
                         std::vector<std::size_t>& off) {
  off.resize(k + 1);
  off[0] = 0;
  bool uniform = true;
  for (std::size_t j = 0; j < k; ++j) {
    const std::size_t w = slot_width(n_bins[j], escaped != nullptr && escaped[j]);
    off[j + 1] = off[j] + 2 * w;
    uniform = uniform && off[j + 1] - off[j] == off[1];
  }
  return {off.data(), uniform ? off[1] : 0};
}

// Targets for slots [j0, j1) (slot j holds features[j], or feature j with `identity`).
void fill_escape_targets(EscapeTargets& t, const RowMajorEntries& e, const std::uint64_t* features, bool identity,
                         std::size_t j0, std::size_t j1, const SlotLayout& layout, std::size_t dummy) {
  t.entries = &e;
  t.any = false;
  t.target.assign(2 * e.n_features + 4, dummy);
  for (std::size_t j = j0; j < j1; ++j) {
    const std::uint64_t f = identity ? j : features[j];
    if (!e.escaped[f]) continue;
    t.target[2 * f] = layout.off[j] + 2 * kEscapedBin;
    t.target[2 * f + 1] = layout.off[j] + 2 * kEscapedMissing;
    t.any = true;
  }
}

// A row's escapes (the features `codes[0, n)`): its bin-255 bytes add at their features' missing
// pairs like its missing cells, so those pairs are kept in `saved` before the row's bytes are
// added, and put back after, the row's pair then going to bin 255. In reverse, so that escapes
// sharing the dummy pair leave it as it was too.
inline void keep_missing_pairs(const double* buf, const std::size_t* target, const std::uint16_t* codes,
                               std::size_t n, double* saved) {
  for (std::size_t k = 0; k < n; ++k) _mm_storeu_pd(saved + 2 * k, _mm_loadu_pd(buf + target[2 * codes[k] + 1]));
}
inline void move_escapes_to_bin255(double* buf, const std::size_t* target, const std::uint16_t* codes, std::size_t n,
                                   const double* saved, __m128d gh) {
  for (std::size_t k = n; k-- > 0;) {
    _mm_storeu_pd(buf + target[2 * codes[k] + 1], _mm_loadu_pd(saved + 2 * k));
    add_pair(buf + target[2 * codes[k]], gh);
  }
}

// The escapes of one pass over a list of rows, gathered beforehand when the slots are walked in
// several passes (each would otherwise read every row's escapes): at[k] is the position in the
// list of the row of escape k (ascending), code[k] its feature, whose slot the pass holds.
struct EscapeEvents {
  const std::uint32_t* at = nullptr;
  const std::uint16_t* code = nullptr;
  std::size_t n = 0;
};

// Escapes of rows [0, n) of the list, bucketed by the pass that holds their feature (pass_of[f],
// or kNoPass for none): bucket q is at/code[first[q] .. first[q + 1]).
constexpr std::uint32_t kNoPass = 0xFFFFFFFFu;

// Per escaping feature f, which of n passes holds its slot (out[f], kNoPass for none): pass q
// holds slots [a, z) = bounds(q) (slot j is features[j], or feature j with `identity`).
template <class Bounds>
void map_passes(const RowMajorEntries& e, const std::uint64_t* features, bool identity, std::size_t n, Bounds bounds,
                std::vector<std::uint32_t>& out) {
  out.assign(e.n_features + 2, kNoPass);
  for (std::size_t q = 0; q < n; ++q) {
    const auto [a, z] = bounds(q);
    for (std::size_t j = a; j < z; ++j) {
      const std::uint64_t f = identity ? j : features[j];
      if (e.escaped[f]) out[f] = static_cast<std::uint32_t>(q);
    }
  }
}
struct EventBuckets {
  std::vector<std::uint32_t> at, tmp_at, tmp_pass;
  std::vector<std::uint16_t> code, tmp_code;
  std::vector<std::size_t> first, tmp_fill;
  EscapeEvents of(std::size_t q) const { return {at.data() + first[q], code.data() + first[q], first[q + 1] - first[q]}; }
};

void collect_escapes(const RowMajorEntries& e, const std::uint32_t* rows, std::size_t n, const std::uint32_t* pass_of,
                     std::size_t n_passes, EventBuckets& out) {
  out.tmp_at.clear();
  out.tmp_code.clear();
  out.tmp_pass.clear();
  out.first.assign(n_passes + 1, 0);
  const std::size_t nf = e.n_features, rb = e.row_bytes;
  const std::uint16_t none = e.no_escape(), overflow = e.overflow();
  std::size_t cursor = 0, n_rows_read = n;
  const auto add = [&](std::size_t i, std::uint16_t c) {
    const std::uint32_t q = pass_of[c];
    if (q == kNoPass) return;
    out.tmp_at.push_back(static_cast<std::uint32_t>(i));
    out.tmp_code.push_back(c);
    out.tmp_pass.push_back(q);
    ++out.first[q + 1];
  };
  // Strictly ascending rows find their escapes in the index, walking both in step, without
  // reading the rows' slots; rows spread thinly over the index read their own slots instead.
  bool ascending = n > 0;
  for (std::size_t i = 1; i < n && ascending; ++i) ascending = rows[i - 1] < rows[i];
  const auto& er = e.escape_rows;
  std::size_t k = 0, k_end = 0;
  if (ascending) {
    k = static_cast<std::size_t>(std::lower_bound(er.begin(), er.end(), rows[0]) - er.begin());
    k_end = static_cast<std::size_t>(std::upper_bound(er.begin() + static_cast<std::ptrdiff_t>(k), er.end(), rows[n - 1]) -
                                     er.begin());
    ascending = k_end - k <= 4 * n;
  }
  if (ascending) {
    std::size_t i = 0;
    for (; k < k_end; ++k) {
      while (rows[i] < er[k]) ++i;
      if (rows[i] == er[k]) add(i, e.escape_codes[k]);
    }
    n_rows_read = 0;
  }
  for (std::size_t i = 0; i < n_rows_read; ++i) {
    const std::uint8_t* slots = e.entries.data() + static_cast<std::size_t>(rows[i]) * rb + nf;
    for (std::size_t k = 0; k < kEscapeSlots; ++k) {
      std::uint16_t c;
      std::memcpy(&c, slots + 2 * k, sizeof(c));
      if (c == none) break;
      if (c == overflow) {
        cursor = e.find_overflow(rows[i], cursor);
        for (std::uint64_t x = e.overflow_first[cursor]; x < e.overflow_first[cursor + 1]; ++x)
          add(i, e.overflow_codes[x]);
        break;
      }
      add(i, c);
    }
  }
  for (std::size_t q = 0; q < n_passes; ++q) out.first[q + 1] += out.first[q];
  out.at.resize(out.tmp_at.size());
  out.code.resize(out.tmp_at.size());
  std::vector<std::size_t>& fill = out.tmp_fill;
  fill.assign(out.first.begin(), out.first.end() - 1);
  for (std::size_t k = 0; k < out.tmp_at.size(); ++k) {
    const std::size_t to = fill[out.tmp_pass[k]]++;
    out.at[to] = out.tmp_at[k];
    out.code[to] = out.tmp_code[k];
  }
}

// Adds rows [0, n) of the list to slots [j0, j1) of `buf`: interleaved (g, h) pairs, slot j at
// layout.off[j]. Rows go in list order. Row r's cells start at r * rb, its feature f at cell f.
// With escapes, a row's bin-255 cells add at their missing pairs like its missing cells; those
// pairs are put back afterwards as they were before the row, and the row's pair goes to bin 255.
// Rows up to `ahead` of the list are prefetched (the list may go on past the n rows added).
template <bool kIdentity, bool kEscaped, bool kUniform, class E>
void add_rows(const E* cells, std::size_t rb, const std::uint32_t* rows, std::size_t n, const GradSource& gs,
              const std::uint64_t* features, std::size_t j0, std::size_t j1,
              const SlotLayout& layout, double* buf, const EscapeTargets* escapes = nullptr,
              std::size_t ahead_end = 0) {
  const std::size_t step = layout.step;
  const std::size_t* off = layout.off;
  const std::size_t* target = kEscaped ? escapes->target.data() : nullptr;
  const RowMajorEntries* en = kEscaped ? escapes->entries : nullptr;
  const std::size_t nf = kEscaped ? en->n_features : 0;
  const std::uint16_t overflow = kEscaped ? en->overflow() : 0;
  const std::uint16_t none = kEscaped ? en->no_escape() : 0;
  std::size_t cursor = 0;  // into the overflow index: rows mostly ascend, so it mostly moves on
  const std::size_t list_end = std::max(n, ahead_end);
  std::uint16_t slot_codes[kEscapeSlots];
  double slot_saved[2 * kEscapeSlots];
  std::vector<double> overflow_saved;
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < list_end) {
      const std::uint32_t ra = rows[i + kAhead];
      const E* ahead = cells + static_cast<std::size_t>(ra) * rb;
      __builtin_prefetch(ahead + (kIdentity ? j0 : 0));
      __builtin_prefetch(ahead + (kIdentity && !kEscaped ? j1 : rb) - 1);
      prefetch_pair(gs, ra);
    }
    const std::uint32_t r = rows[i];
    const __m128d gh = pair_of(gs, r);
    const E* e = cells + static_cast<std::size_t>(r) * rb;
    // The row's escapes, and the missing pairs their bytes will add to, as they are now.
    [[maybe_unused]] std::size_t n_escapes = 0;
    [[maybe_unused]] const std::uint16_t* codes = slot_codes;
    [[maybe_unused]] double* saved = slot_saved;
    if constexpr (kEscaped) {
      std::memcpy(&slot_codes[0], e + nf, sizeof(std::uint16_t));
      if (slot_codes[0] == overflow) [[unlikely]] {
        cursor = en->find_overflow(r, cursor);
        const std::uint64_t k0 = en->overflow_first[cursor];
        codes = en->overflow_codes.data() + k0;
        n_escapes = static_cast<std::size_t>(en->overflow_first[cursor + 1] - k0);
        if (overflow_saved.size() < 2 * n_escapes) overflow_saved.resize(2 * n_escapes);
        saved = overflow_saved.data();
      } else if (slot_codes[0] != none) {
        n_escapes = 1;
        while (n_escapes < kEscapeSlots) {
          std::memcpy(&slot_codes[n_escapes], e + nf + 2 * n_escapes, sizeof(std::uint16_t));
          if (slot_codes[n_escapes] == none) break;
          ++n_escapes;
        }
      }
      keep_missing_pairs(buf, target, codes, n_escapes, saved);
    }
    std::size_t j = j0;
    for (; j + 4 <= j1; j += 4) {
      const std::size_t e0 = position(e, kIdentity ? j : features[j]);
      const std::size_t e1 = position(e, kIdentity ? j + 1 : features[j + 1]);
      const std::size_t e2 = position(e, kIdentity ? j + 2 : features[j + 2]);
      const std::size_t e3 = position(e, kIdentity ? j + 3 : features[j + 3]);
      if constexpr (kUniform) {
        double* slot = buf + step * j;
        add_pair(slot + 2 * e0, gh);
        add_pair(slot + step + 2 * e1, gh);
        add_pair(slot + 2 * step + 2 * e2, gh);
        add_pair(slot + 3 * step + 2 * e3, gh);
      } else {
        add_pair(buf + off[j] + 2 * e0, gh);
        add_pair(buf + off[j + 1] + 2 * e1, gh);
        add_pair(buf + off[j + 2] + 2 * e2, gh);
        add_pair(buf + off[j + 3] + 2 * e3, gh);
      }
    }
    for (; j < j1; ++j)
      add_pair(buf + (kUniform ? step * j : off[j]) + 2 * position(e, kIdentity ? j : features[j]), gh);
    if constexpr (kEscaped) move_escapes_to_bin255(buf, target, codes, n_escapes, saved, gh);
  }
}

// The byte-entry pass over slots [j0, j1), the 16-bit one, or, with `escapes` set (targets for
// the same slots), the byte pass that also takes the rows' escapes, from their slots or from
// `events`.
template <bool kIdentity, bool kUniform>
void add_rows_laid_out(const BinnedData& b, bool narrow, const std::uint32_t* rows, std::size_t n,
                       const GradSource& gs, const std::uint64_t* features, std::size_t j0,
                       std::size_t j1, const SlotLayout& layout, double* buf, const EscapeTargets* escapes,
                       const EscapeEvents* events) {
  const RowMajorEntries& e = b.row_major_entries;
  if (!narrow) {
    add_rows<kIdentity, false, kUniform>(b.row_major_bins.data(), b.n_features, rows, n, gs, features, j0,
                                         j1, layout, buf);
  } else if (escapes == nullptr) {
    add_rows<kIdentity, false, kUniform>(e.entries.data(), e.row_bytes, rows, n, gs, features, j0, j1,
                                         layout, buf);
  } else if (events != nullptr) {
    // Stretches of rows without escapes take the plain byte pass; a row with escapes is added
    // alone, its missing pairs kept before it and put back after it.
    const std::size_t* target = escapes->target.data();
    std::vector<double> saved;
    std::size_t i = 0, k = 0;
    while (i < n) {
      const std::size_t stop = k < events->n ? events->at[k] : n;
      if (stop > i)
        add_rows<kIdentity, false, kUniform>(e.entries.data(), e.row_bytes, rows + i, stop - i, gs, features, j0,
                                             j1, layout, buf, nullptr, n - i);
      if (stop == n) break;
      std::size_t k1 = k;
      while (k1 < events->n && events->at[k1] == stop) ++k1;
      saved.resize(2 * (k1 - k));
      keep_missing_pairs(buf, target, events->code + k, k1 - k, saved.data());
      add_rows<kIdentity, false, kUniform>(e.entries.data(), e.row_bytes, rows + stop, 1, gs, features, j0, j1,
                                           layout, buf, nullptr, n - stop);
      move_escapes_to_bin255(buf, target, events->code + k, k1 - k, saved.data(), pair_of(gs, rows[stop]));
      k = k1;
      i = stop + 1;
    }
  } else {
    add_rows<kIdentity, true, kUniform>(e.entries.data(), e.row_bytes, rows, n, gs, features, j0, j1,
                                        layout, buf, escapes);
  }
}

template <bool kIdentity>
void add_rows_of(const BinnedData& b, bool narrow, const std::uint32_t* rows, std::size_t n, const GradSource& gs,
                 const std::uint64_t* features, std::size_t j0, std::size_t j1,
                 const SlotLayout& layout, double* buf, const EscapeTargets* escapes,
                 const EscapeEvents* events = nullptr) {
  if (layout.step != 0)
    add_rows_laid_out<kIdentity, true>(b, narrow, rows, n, gs, features, j0, j1, layout, buf, escapes, events);
  else
    add_rows_laid_out<kIdentity, false>(b, narrow, rows, n, gs, features, j0, j1, layout, buf, escapes, events);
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

// Copies the interleaved sums of m slots into the set: entry i of `sums` (at off[i]) is slot
// slots[i] (slot first + i when `slots` is null); bins start at pair `base`, the missing pair
// sits at nb(f) or at 0, or, for a feature whose entries escape (escaped[i], when given), at
// kEscapedMissing, with bin 255 at kEscapedBin.
void store_slots(const double* sums, const std::size_t* off, std::size_t base, const std::uint32_t* n_bins,
                 const std::uint32_t* missing_code, std::size_t m, const std::size_t* slots, NodeHistograms& set,
                 const std::uint8_t* escaped = nullptr, std::size_t first = 0) {
  for (std::size_t i = 0; i < m; ++i) {
    const std::size_t j = slots == nullptr ? first + i : slots[i];
    const double* slot = sums + off[i];
    double* gs = set.grad.data() + set.slot_offset(j);
    double* hs = set.hess.data() + set.slot_offset(j);
    const bool escapes = escaped != nullptr && escaped[i];
    const std::size_t nb = n_bins[i];
    const double* bins = slot + 2 * base;
    for (std::size_t c = 0; c < (escapes ? 255 : nb); ++c) {
      gs[c] = bins[2 * c];
      hs[c] = bins[2 * c + 1];
    }
    if (escapes) {
      gs[255] = slot[2 * kEscapedBin];
      hs[255] = slot[2 * kEscapedBin + 1];
    }
    const double* missing = escapes ? slot + 2 * kEscapedMissing : slot + (base == 0 ? 2 * nb : 0);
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

bool has_row_major_copy(const BinnedData& b, std::span<const std::uint64_t> features) {
  if (!b.row_major_bins.empty() && b.row_major_bins.size() == saturating_mul(b.n_features, b.n_rows)) return true;
  const RowMajorEntries& e = b.row_major_entries;
  if (e.entries.empty() || !has_row_major_checks(b)) return false;
  for (const std::uint64_t f : features)
    if (f >= b.n_features || e.n_bins[f] != feature_bin_count(b, f)) return false;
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
  if (!has_row_major_copy(b, features)) return false;
  const std::size_t k = features.size();
  if (!set.offsets.empty() && (k > set.n_features || set.offsets.size() != set.n_features + 1)) return false;
  const std::uint64_t width = set.offsets.empty() ? saturating_mul(k, set.stride) : set.offsets[k];
  if (set.grad.size() < width || set.hess.size() < width || set.missing_grad.size() < k ||
      set.missing_hess.size() < k)
    return false;
  for (std::size_t j = 0; j < k; ++j) {
    const std::uint64_t f = features[j];
    if (f >= b.n_features || sparse_eligible(b, f, n_node_rows)) return false;
    if (feature_bin_count(b, f) > set.slot_width(j)) return false;
  }
  return true;
}

void build_row_major(const BinnedData& b, std::span<const double> grad, std::span<const double> hess,
                     std::span<const std::uint32_t> rows, std::span<const std::uint64_t> features,
                     NodeHistograms& set, HistogramWorkspace& ws) {
  const std::size_t k = features.size();
  const std::size_t width = set.offsets.empty() ? k * set.stride : set.offsets[k];
  if (width == 0 || k == 0 || rows.empty()) {
    std::fill_n(set.grad.begin(), width, 0.0);
    std::fill_n(set.hess.begin(), width, 0.0);
    std::fill_n(set.missing_grad.begin(), k, 0.0);
    std::fill_n(set.missing_hess.begin(), k, 0.0);
    return;
  }
  const bool identity = features_are_identity(b, features);
  const GradSource gs{grad.data(), ws.unit_hess ? nullptr : hess.data(), ws.unit_hess ? nullptr : ws.pairs};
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
  const bool escapes = narrow && b.row_major_entries.has_escapes();
  const std::size_t base = narrow ? kEntryBase : kCodeBase;
  if (escapes) {
    ws.escaped.resize(k);
    for (std::size_t j = 0; j < k; ++j) ws.escaped[j] = b.row_major_entries.escaped[features[j]];
  }
  // Slots as wide as their features need, then a dummy pair per group of slots for the escapes
  // of features outside it.
  const SlotLayout layout = lay_out_slots(ws.n_bins.data(), escapes ? ws.escaped.data() : nullptr, k, ws.slot_offsets);
  const std::size_t* off = layout.off;
  const std::size_t slots_end = off[k], span2 = slots_end + (escapes ? 2 * kMaxGroups : 0);

  // Slots split into groups when the node, and the nodes built side by side with it, have too few
  // chunks to keep the workers busy; each group is accumulated on its own, and a bin's sum still
  // runs over the rows in list order, so the grouping changes nothing but the parallelism.
  const std::size_t n_chunks = rows.size() < kSequentialBelow ? 1 : chunk_count(rows.size(), kChunk);
  const std::size_t busy_chunks = chunk_count(std::max(rows.size(), ws.side_by_side_rows), kChunk);
  const bool may_group = busy_chunks < 8 && saturating_mul(rows.size(), k) >= 65536 && k / 7 >= 2;
  // Chunks go in waves, each chunk's sums in a buffer of their own: a wave holds about
  // kWaveBytes of them, a whole number of rounds of the workers (at least one), or, when the
  // slots split into groups, which keep the workers busy with fewer chunks, kGroupedWaveBytes.
  const auto workers = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  const std::size_t chunk_bytes = std::max<std::size_t>(1, span2 * sizeof(double));
  const std::size_t by_bytes = kWaveBytes / chunk_bytes;
  const std::size_t wave = std::min({n_chunks, kWave,
                                     may_group ? std::max<std::size_t>(1, kGroupedWaveBytes / chunk_bytes)
                                               : std::max(workers, by_bytes / workers * workers)});
  const std::size_t groups = may_group ? std::clamp<std::size_t>(k / 7, 1, kMaxGroups / wave) : 1;
  // The passes over each group's slots: one over the whole group for scattered rows; for dense
  // rows (at least every other row of their span), parts small enough to stay near the core's
  // first-level cache, the rows' entries read again from the second level (scattered rows would
  // fetch their lines again). Each pass takes the escapes of its own slots; the targets are the
  // same for every chunk.
  struct Pass {
    std::size_t a, z;
    EscapeTargets targets;
  };
  std::vector<Pass> passes;
  std::vector<std::size_t> group_passes(2 * groups + 1, 0);  // group g: scattered, then dense
  const auto add_pass = [&](std::size_t a, std::size_t z, std::size_t group) {
    Pass& p = passes.emplace_back(Pass{a, z, {}});
    if (escapes)
      fill_escape_targets(p.targets, b.row_major_entries, features.data(), identity, a, z, layout,
                          slots_end + 2 * group);
  };
  for (std::size_t g = 0; g < groups; ++g) {
    const std::size_t j0 = k * g / groups, j1 = k * (g + 1) / groups;
    add_pass(j0, j1, g);
    group_passes[2 * g + 1] = passes.size();
    const std::size_t bytes = (off[j1] - off[j0]) * sizeof(double);
    const std::size_t parts = chunk_count(bytes, kNearCacheBytes);
    std::size_t a = j0;
    for (std::size_t p = 0; p < parts; ++p) {
      // Parts of about equal bytes: slots up to where the part's share of the group ends.
      std::size_t z = a;
      const std::size_t end = off[j0] + (off[j1] - off[j0]) * (p + 1) / parts;
      while (z < j1 && (off[z] < end || z == a)) ++z;
      if (p + 1 == parts) z = j1;
      if (z == a) continue;  // an earlier part took this one's share
      add_pass(a, z, g);
      a = z;
    }
    group_passes[2 * g + 2] = passes.size();
  }
  // Per group, which of its dense passes holds each escaping feature: a dense node gathers its
  // escapes once, and each pass then reads only its own.
  std::vector<std::vector<std::uint32_t>> pass_of(escapes ? groups : 0);
  for (std::size_t g = 0; g < pass_of.size(); ++g) {
    const std::size_t q0 = group_passes[2 * g + 1];
    map_passes(b.row_major_entries, features.data(), identity, group_passes[2 * g + 2] - q0,
               [&](std::size_t q) { return std::pair{passes[q0 + q].a, passes[q0 + q].z}; }, pass_of[g]);
  }
  auto accumulate = [&](std::size_t lo, std::size_t hi, std::size_t group, double* buf) {
    const std::size_t j0 = k * group / groups, j1 = k * (group + 1) / groups;
    std::fill(buf + off[j0], buf + off[j1], 0.0);
    const std::size_t dummy = slots_end + 2 * group;
    if (escapes) std::fill(buf + dummy, buf + dummy + 2, 0.0);
    const std::uint32_t* r = rows.data() + lo;
    const std::size_t n = hi - lo;
    const std::uint64_t* fs = features.data();
    const bool dense = n > 0 && r[n - 1] >= r[0] && r[n - 1] - r[0] < 2 * n;
    const std::size_t first = group_passes[2 * group + (dense ? 1 : 0)];
    const std::size_t last = group_passes[2 * group + (dense ? 2 : 1)];
    const bool gathered = escapes && dense && last - first > 1;
    EventBuckets buckets;
    if (gathered) collect_escapes(b.row_major_entries, r, n, pass_of[group].data(), last - first, buckets);
    for (std::size_t q = first; q < last; ++q) {
      const Pass& p = passes[q];
      EscapeEvents events;
      if (gathered) events = buckets.of(q - first);
      // A pass without escapes among its rows takes the plain byte pass.
      const EscapeTargets* with = escapes && p.targets.any && (!gathered || events.n > 0) ? &p.targets : nullptr;
      const EscapeEvents* from = gathered ? &events : nullptr;
      if (identity)
        add_rows_of<true>(b, narrow, r, n, gs, fs, p.a, p.z, layout, buf, with, from);
      else
        add_rows_of<false>(b, narrow, r, n, gs, fs, p.a, p.z, layout, buf, with, from);
    }
  };

  if (rows.size() < kSequentialBelow && span2 * sizeof(double) > kSmallSetBytes) {
    // A small node of a wide set: each group sums its slots a part at a time in a buffer of its
    // own and stores the part into the set, so the scratch is kSmallSetBytes, not every slot. A
    // bin still sums the node's rows in list order from zero.
    const std::size_t share = kSmallSetBytes / sizeof(double) / groups;
    // Parts: runs of slots of at most `share` doubles (or one wider slot), each slot's pairs at
    // rel[j] from its part's start.
    std::vector<std::size_t> rel(k + 1), part_first;
    std::vector<std::size_t> group_parts(groups + 1, 0);
    std::size_t widest = 0;
    for (std::size_t g = 0; g < groups; ++g) {
      const std::size_t j0 = k * g / groups, j1 = k * (g + 1) / groups;
      for (std::size_t a = j0; a < j1;) {
        std::size_t z = a + 1;
        while (z < j1 && off[z + 1] - off[a] <= share) ++z;
        for (std::size_t j = a; j < z; ++j) rel[j] = off[j] - off[a];
        widest = std::max(widest, off[z] - off[a]);
        part_first.push_back(a);
        a = z;
      }
      group_parts[g + 1] = part_first.size();
    }
    part_first.push_back(k);
    const std::size_t buf_len = widest + 2;  // the part's slots, then the dummy pair
    ws.sums.resize(groups * buf_len);
    const SlotLayout parts{rel.data(), 0};
    const RowMajorEntries& e = b.row_major_entries;
    const std::uint32_t* r = rows.data();
    const std::size_t n = rows.size();
    parallel_for_each_index(groups, [&](std::size_t g) {
      double* buf = ws.sums.data() + g * buf_len;
      EscapeTargets targets;
      // With several parts the group's escapes are gathered once, each part then reading its own.
      const std::size_t p0 = group_parts[g], n_parts = group_parts[g + 1] - p0;
      const bool gathered = escapes && n_parts > 1;
      EventBuckets buckets;
      if (gathered) {
        std::vector<std::uint32_t> part_of;
        map_passes(e, features.data(), identity, n_parts,
                   [&](std::size_t p) { return std::pair{part_first[p0 + p], part_first[p0 + p + 1]}; }, part_of);
        collect_escapes(e, r, n, part_of.data(), n_parts, buckets);
      }
      for (std::size_t p = p0; p < p0 + n_parts; ++p) {
        const std::size_t a = part_first[p], z = part_first[p + 1];
        const std::size_t len = off[z] - off[a];
        std::fill(buf, buf + len + 2, 0.0);
        if (escapes) fill_escape_targets(targets, e, features.data(), identity, a, z, parts, len);
        EscapeEvents events;
        if (gathered) events = buckets.of(p - p0);
        const EscapeTargets* with = escapes && targets.any && (!gathered || events.n > 0) ? &targets : nullptr;
        const EscapeEvents* from = gathered ? &events : nullptr;
        if (identity)
          add_rows_of<true>(b, narrow, r, n, gs, features.data(), a, z, parts, buf, with, from);
        else
          add_rows_of<false>(b, narrow, r, n, gs, features.data(), a, z, parts, buf, with, from);
        store_slots(buf, rel.data() + a, base, ws.n_bins.data() + a, ws.missing_code.data() + a, z - a, nullptr,
                    set, escapes ? ws.escaped.data() + a : nullptr, a);
      }
    });
    return;
  }
  ws.sums.resize(span2);
  double* acc = ws.sums.data();
  if (rows.size() < kSequentialBelow) {
    parallel_for_each_index(groups, [&](std::size_t g) { accumulate(0, rows.size(), g, acc); });
  } else {
    // Fixed chunks of rows, each summed on its own and then added into the accumulator in chunk
    // order (the first copied), so the result depends neither on scheduling nor on the waves.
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
  store_slots(acc, off, base, ws.n_bins.data(), ws.missing_code.data(), k, nullptr, set,
              escapes ? ws.escaped.data() : nullptr);
}

void build_row_major_slots(const BinnedData& b, std::span<const double> grad, std::span<const double> hess,
                           std::span<const std::uint32_t> rows, std::span<const std::uint64_t> features,
                           std::span<const std::size_t> slots, NodeHistograms& set) {
  const std::size_t m = slots.size();
  std::vector<std::uint64_t> fs(m);
  std::vector<std::uint32_t> n_bins(m), missing_code(m);
  for (std::size_t i = 0; i < m; ++i) {
    fs[i] = features[slots[i]];
    if (fs[i] >= b.n_features) fail_index(fs[i], b.n_features);
    const std::uint64_t nb = feature_bin_count(b, fs[i]);
    if (set.slot_width(slots[i]) < nb) fail("histogram slot shorter than the feature's bins");
    n_bins[i] = static_cast<std::uint32_t>(nb);
    missing_code[i] = has_missing_flag(b, fs[i]) ? kMissingCode : 0x10000u;
  }
  const bool checked = checked_beforehand(b, fs, n_bins.data());
  if (!checked) check_codes(b.row_major_bins.data(), b.n_features, rows, fs, n_bins.data(), missing_code.data());
  const bool narrow = checked && !b.row_major_entries.entries.empty();
  const bool escapes = narrow && b.row_major_entries.has_escapes();
  std::vector<std::uint8_t> escaped(m, 0);
  for (std::size_t i = 0; i < m && escapes; ++i) escaped[i] = b.row_major_entries.escaped[fs[i]];
  std::vector<std::size_t> offsets;
  const SlotLayout layout = lay_out_slots(n_bins.data(), escaped.data(), m, offsets);
  std::vector<double> buf(offsets[m] + 2, 0.0);  // the slots, then the dummy pair
  EscapeTargets targets;
  if (escapes) fill_escape_targets(targets, b.row_major_entries, fs.data(), false, 0, m, layout, offsets[m]);
  add_rows_of<false>(b, narrow, rows.data(), rows.size(), GradSource{grad.data(), hess.data()}, fs.data(), 0, m, layout,
                     buf.data(), targets.any ? &targets : nullptr);
  store_slots(buf.data(), offsets.data(), narrow ? kEntryBase : kCodeBase, n_bins.data(), missing_code.data(), m,
              slots.data(), set, escaped.data());
}

}  // namespace quorvel
