/*
 * Turns the 16-bit column codes into row-major entries of one byte a feature, and marks the
 * features that hold a code outside their bins. A feature with 257 positions is one too many for a
 * byte, so its code 255 is told apart by escape slots at the end of the row, and rows with more
 * escapes than slots go to side lists. The build first decides from bin counts, then from a count
 * of overflowing rows, whether entries are worth writing; the code check runs either way. Chunks
 * fill their own buffers in parallel, and these are joined in chunk order so the lists stay
 * ascending by row.
 */
#include "tree/binning/row_major_entries.h"

#include <algorithm>
#include <cstring>

#include "platform/failure.h"
#include "platform/numeric.h"
#include "platform/parallel.h"
#include "tree/binning/binned_data.h"
#include "tree/histograms/histogram.h"

namespace quorvel {

namespace {

constexpr std::size_t kRowChunk = 4096;
// Escapes pay two extra adds a row, the 16-bit copy about a fifth more per cell: with fewer
// features, or with more than one row in kOverflowShare overflowing, the copy is faster while
// it is small. A large one (tall data) costs as much memory as the codes themselves, and there
// the entries' fewer bytes a row make up for the adds (measured on 10M rows x 10).
constexpr std::size_t kEscapeMinFeatures = 12;
constexpr std::size_t kEscapeLargeCopyBytes = std::size_t{64} << 20;
constexpr std::size_t kOverflowShare = 16;

// The flag vector may be shorter than the feature count; a feature past its end counts as having
// no missing values.
bool missing_flag(const BinnedData& b, std::size_t f) {
  return f < b.feature_has_missing.size() && b.feature_has_missing[f];
}

// Positions a feature's codes take: its bins, and one more for missing values.
std::uint64_t positions(const BinnedData& b, std::size_t f) {
  return feature_bin_count(b, f) + (missing_flag(b, f) ? 1 : 0);
}

}  // namespace

// Returns the index of the row in overflow_rows, which must be ascending. The hint is only a
// starting guess: one that is past the end or lies beyond the row falls back to searching the
// whole list. A row that is not listed is a failure, not a normal result.
std::size_t RowMajorEntries::find_overflow(std::uint32_t row, std::size_t hint) const {
  const std::size_t n = overflow_rows.size();
  // Galloping from the hint: the search costs the log of the distance to the row, not of n.
  std::size_t lo = 0, hi = n;
  if (hint < n && overflow_rows[hint] <= row) {
    lo = hint;
    std::size_t step = 1;
    // With hint 0 and the row at index 5, lo goes 0, 1, 3; index 7 is already past the row, so the
    // search below covers [3, 8).
    while (lo + step < n && overflow_rows[lo + step] <= row) {
      lo += step;
      step *= 2;
    }
    hi = std::min(n, lo + step + 1);
  }
  const auto it = std::lower_bound(overflow_rows.begin() + static_cast<std::ptrdiff_t>(lo),
                                   overflow_rows.begin() + static_cast<std::ptrdiff_t>(hi), row);
  if (it == overflow_rows.end() || *it != row) fail("row-major entries: overflowing row not listed");
  return static_cast<std::size_t>(it - overflow_rows.begin());
}

bool row_major_entries_fit(const BinnedData& b) {
  for (std::size_t f = 0; f < b.n_features; ++f)
    if (positions(b, f) > 256) return false;
  return true;
}

// A test on the shape and bin counts alone. True is not final when some feature needs escapes: the
// build may still decline after counting the overflowing rows.
bool row_major_entries_may_fit(const BinnedData& b) {
  if (row_major_entries_fit(b)) return true;
  // With 10 features the copy takes 20 bytes a row, so it counts as large from 3,355,444 rows.
  const bool large_copy = saturating_mul(2 * b.n_features, b.n_rows) >= kEscapeLargeCopyBytes;
  // Escapes are stored as 16-bit feature indices, so the feature bound also keeps values free for
  // the marks that are not features.
  if ((b.n_features < kEscapeMinFeatures && !large_copy) || b.n_features + 1 >= 0xFFFF) return false;
  for (std::size_t f = 0; f < b.n_features; ++f)
    if (positions(b, f) > 257) return false;
  return true;
}

// The returned pointer is indexed by absolute row, so the range and the scratch buffer go unused.
// It points into bin_indices: the stretch must not be used after that vector is freed or
// reallocated.
CodeStretch column_code_stretch(const BinnedData& b) {
  check(b.bin_indices.size() >= b.n_rows * b.n_features, "row-major copy: code matrix shorter than n_rows * n_features");
  const std::uint16_t* cols = b.bin_indices.data();
  const std::size_t n_rows = b.n_rows;
  return [cols, n_rows](std::size_t f, std::size_t, std::size_t, std::vector<std::uint16_t>&) {
    return cols + f * n_rows;
  };
}

RowMajorEntries build_row_major_entries(const BinnedData& b) { return build_row_major_entries(b, column_code_stretch(b)); }

// When the entries do not fit or are not wanted, they stay empty but n_bins and bad_code are still
// filled.
RowMajorEntries build_row_major_entries(const BinnedData& b, const CodeStretch& codes, bool try_entries) {
  RowMajorEntries out;
  const std::size_t n_rows = b.n_rows, nf = b.n_features;
  const bool plain = row_major_entries_fit(b);
  bool fits = try_entries && row_major_entries_may_fit(b);
  out.n_rows = n_rows;
  out.n_features = nf;
  out.n_bins.resize(nf);
  out.escaped.assign(nf, 0);
  std::vector<std::uint32_t> missing_code(nf);
  std::vector<std::size_t> escaping;
  for (std::size_t f = 0; f < nf; ++f) {
    out.n_bins[f] = static_cast<std::uint32_t>(feature_bin_count(b, f));
    // A value no u16 code takes when the feature has no missing values.
    missing_code[f] = missing_flag(b, f) ? kMissingCode : 0x10000u;
    if (fits && !plain && positions(b, f) == 257) {
      out.escaped[f] = 1;
      escaping.push_back(f);
    }
  }
  const std::size_t chunks = chunk_count(n_rows, kRowChunk);
  if (fits && !plain) {
    // Whether few enough rows overflow their slots, known before any entry is written: only the
    // escaping features are read.
    std::vector<std::size_t> chunk_overflows(chunks, 0);
    parallel_chunks(n_rows, kRowChunk, [&](std::size_t begin, std::size_t end) {
      std::vector<std::uint8_t> per_row(end - begin, 0);
      // One scratch buffer is enough here, since each feature's stretch is used up before the next
      // is fetched.
      std::vector<std::uint16_t> scratch;
      for (const std::size_t f : escaping) {
        const std::uint16_t* src = codes(f, begin, end, scratch);
        // Saturates past kEscapeSlots: only whether a row overflows matters.
        for (std::size_t r = begin; r < end; ++r)
          per_row[r - begin] = static_cast<std::uint8_t>(
              std::min<std::size_t>(per_row[r - begin] + (src[r] == 255 ? 1 : 0), kEscapeSlots + 1));
      }
      chunk_overflows[begin / kRowChunk] =
          static_cast<std::size_t>(std::count(per_row.begin(), per_row.end(), kEscapeSlots + 1));
    });
    std::size_t overflowing = 0;
    for (const std::size_t c : chunk_overflows) overflowing += c;
    // Of 1600 rows, 100 overflowing ones are accepted (100 * 16 = 1600) and 101 are not.
    fits = overflowing * kOverflowShare <= n_rows;
    if (fits) out.escape_slots = kEscapeSlots;
  }
  if (!fits) {
    out.escaped.assign(nf, 0);
    escaping.clear();
  }
  out.row_bytes = nf + 2 * out.escape_slots;
  if (fits) out.entries.resize(n_rows * out.row_bytes);
  std::uint8_t* entries = out.entries.data();
  const std::size_t rb = out.row_bytes, slots = out.escape_slots;
  // A byte for each chunk and feature, so threads never write the same element and need no lock.
  std::vector<std::uint8_t> chunk_bad(chunks * nf, 0);
  // Each chunk's overflowing rows and their escapes, joined in chunk order afterwards.
  std::vector<std::vector<std::uint32_t>> chunk_rows(chunks);
  std::vector<std::vector<std::uint16_t>> chunk_codes(chunks);
  std::vector<std::vector<std::uint32_t>> chunk_counts(chunks);
  std::vector<std::vector<std::uint32_t>> chunk_escape_rows(chunks);
  std::vector<std::vector<std::uint16_t>> chunk_escape_codes(chunks);
  parallel_chunks(n_rows, kRowChunk, [&](std::size_t begin, std::size_t end) {
    const std::size_t ch = begin / kRowChunk;
    std::uint8_t* bad = chunk_bad.data() + ch * nf;
    // One buffer per feature, because the escape loop below reads all the stretches again through
    // srcs.
    std::vector<std::vector<std::uint16_t>> scratch(nf);
    std::vector<const std::uint16_t*> srcs(nf);
    for (std::size_t f = 0; f < nf; ++f) {
      const std::uint16_t* src = srcs[f] = codes(f, begin, end, scratch[f]);
      const std::uint32_t nb = out.n_bins[f], mc = missing_code[f];
      std::uint32_t any = 0;
      for (std::size_t r = begin; r < end; ++r) {
        const std::uint32_t c = src[r];
        // With 10 bins and missing values, 9 and 0xFFFF pass and 10 is flagged; without missing
        // values 0xFFFF is flagged too.
        any |= static_cast<std::uint32_t>(c >= nb) & static_cast<std::uint32_t>(c != mc);
      }
      bad[f] = static_cast<std::uint8_t>(any);
      if (!fits) continue;
      // A flagged code never reaches a histogram, so its entry only has to stay in a byte.
      if (out.escaped[f]) {
        // Byte 255 stands for both code 255 and the last position. With 256 bins and missing
        // values, 254 stays 254, while 255 and 0xFFFF both become 255; only the former is listed
        // as an escape below.
        for (std::size_t r = begin; r < end; ++r) {
          const std::uint32_t c = src[r];
          entries[r * rb + f] = static_cast<std::uint8_t>(c < 255 ? c : 255);
        }
      } else {
        for (std::size_t r = begin; r < end; ++r) {
          const std::uint32_t c = src[r];
          // Missing takes the position after the last bin. It fits the byte: with missing values,
          // an unescaped feature has at most 255 bins.
          entries[r * rb + f] = static_cast<std::uint8_t>(c < nb ? c : (c == mc ? nb : 0));
        }
      }
    }
    if (slots == 0) return;
    std::uint16_t found[kEscapeSlots];
    std::vector<std::uint16_t> row_codes;
    for (std::size_t r = begin; r < end; ++r) {
      std::size_t n = 0;
      row_codes.clear();
      for (const std::size_t f : escaping) {
        if (srcs[f][r] != 255) continue;
        const auto code = static_cast<std::uint16_t>(f);
        // The slots take only the first escapes, but row_codes keeps them all in case the row
        // overflows.
        if (n < slots) found[n] = code;
        row_codes.push_back(code);
        chunk_escape_rows[ch].push_back(static_cast<std::uint32_t>(r));
        chunk_escape_codes[ch].push_back(code);
        ++n;
      }
      if (n > slots) {
        chunk_rows[ch].push_back(static_cast<std::uint32_t>(r));
        chunk_codes[ch].insert(chunk_codes[ch].end(), row_codes.begin(), row_codes.end());
        chunk_counts[ch].push_back(static_cast<std::uint32_t>(n));
        // The first slot then holds the overflow mark instead of a feature, and the loop below
        // blanks the rest.
        found[0] = out.overflow();
        n = 1;
      }
      for (; n < slots; ++n) found[n] = out.no_escape();
      // Copied as bytes because the slots start at an odd offset when the feature count is odd.
      std::memcpy(entries + r * rb + nf, found, slots * sizeof(std::uint16_t));
    }
  });
  out.bad_code.assign(nf, 0);
  for (std::size_t c = 0; c < chunk_bad.size(); ++c) out.bad_code[c % nf] |= chunk_bad[c];
  if (slots == 0) return out;
  std::size_t overflowing = 0, total = 0, escapes = 0;
  for (std::size_t ch = 0; ch < chunks; ++ch) {
    overflowing += chunk_rows[ch].size();
    total += chunk_codes[ch].size();
    escapes += chunk_escape_rows[ch].size();
  }
  out.escape_rows.reserve(escapes);
  out.escape_codes.reserve(escapes);
  // Joining in chunk order keeps the rows ascending, and find_overflow's search depends on the
  // same order in the overflow lists.
  for (std::size_t ch = 0; ch < chunks; ++ch) {
    out.escape_rows.insert(out.escape_rows.end(), chunk_escape_rows[ch].begin(), chunk_escape_rows[ch].end());
    out.escape_codes.insert(out.escape_codes.end(), chunk_escape_codes[ch].begin(), chunk_escape_codes[ch].end());
  }
  out.overflow_rows.reserve(overflowing);
  out.overflow_codes.reserve(total);
  for (std::size_t ch = 0; ch < chunks; ++ch) {
    out.overflow_rows.insert(out.overflow_rows.end(), chunk_rows[ch].begin(), chunk_rows[ch].end());
    out.overflow_codes.insert(out.overflow_codes.end(), chunk_codes[ch].begin(), chunk_codes[ch].end());
  }
  // Running offsets: the codes of overflowing row i are overflow_codes[first[i]] up to first[i +
  // 1]. Counts 3 and 5 give 0, 3, 8.
  out.overflow_first.reserve(overflowing + 1);
  out.overflow_first.push_back(0);
  for (std::size_t ch = 0; ch < chunks; ++ch)
    for (const std::uint32_t n : chunk_counts[ch]) out.overflow_first.push_back(out.overflow_first.back() + n);
  return out;
}

// Tells whether the stored result has the shape of this record. Empty entries pass, as bad_code is
// filled without them; only sizes are compared, not codes.
bool has_row_major_checks(const BinnedData& b) {
  const RowMajorEntries& e = b.row_major_entries;
  return e.n_rows == b.n_rows && e.n_features == b.n_features && e.n_bins.size() == b.n_features &&
         e.bad_code.size() == b.n_features && e.escaped.size() == b.n_features && e.row_bytes >= b.n_features &&
         (e.entries.empty() || e.entries.size() == b.n_rows * e.row_bytes);
}

}  // namespace quorvel
