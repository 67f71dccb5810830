/*
 * Checks every code of the column-major matrix against its feature's bins and, when all features
 * fit a byte, transposes the codes into row-major byte entries. Rows are handled in parallel
 * chunks, each with its own flags, which are merged once the chunks are done.
 */
#include "tree/row_major_entries.h"

#include <algorithm>

#include "platform/parallel.h"
#include "tree/binned_data.h"
#include "tree/histogram.h"

namespace quorvel {

namespace {

constexpr std::size_t kRowChunk = 4096;

bool missing_flag(const BinnedData& b, std::size_t f) {
  return f < b.feature_has_missing.size() && b.feature_has_missing[f];
}

}  // namespace

bool row_major_entries_fit(const BinnedData& b) {
  for (std::size_t f = 0; f < b.n_features; ++f) {
    // Missing values take one extra entry value, nb itself: 255 bins plus missing use 0 to 255 and
    // fit, 256 plus missing do not.
    const std::uint64_t top = feature_bin_count(b, f) + (missing_flag(b, f) ? 1 : 0);
    if (top > 256) return false;
  }
  return true;
}

RowMajorEntries build_row_major_entries(const BinnedData& b) {
  RowMajorEntries out;
  const std::size_t n_rows = b.n_rows, nf = b.n_features;
  const bool fits = row_major_entries_fit(b);
  check(b.bin_indices.size() >= n_rows * nf, "row-major entries: code matrix shorter than n_rows * n_features");
  out.n_rows = n_rows;
  out.n_features = nf;
  out.n_bins.resize(nf);
  std::vector<std::uint32_t> missing_code(nf);
  for (std::size_t f = 0; f < nf; ++f) {
    out.n_bins[f] = static_cast<std::uint32_t>(feature_bin_count(b, f));
    // A value no u16 code takes when the feature has no missing values.
    missing_code[f] = missing_flag(b, f) ? kMissingCode : 0x10000u;
  }
  // The new elements are uninitialised, so the loop below has to write each one, flagged codes
  // included. When the codes do not fit, entries stays empty and the checks still run.
  if (fits) out.entries.resize(n_rows * nf);
  std::uint8_t* entries = out.entries.data();
  const std::uint16_t* cols = b.bin_indices.data();
  std::vector<std::uint8_t> chunk_bad(chunk_count(n_rows, kRowChunk) * nf, 0);
  parallel_chunks(n_rows, kRowChunk, [&](std::size_t begin, std::size_t end) {
    // Each chunk writes its own nf bytes, so workers share no element. This relies on begin being
    // a multiple of kRowChunk: begin = 8192 is chunk 2.
    std::uint8_t* bad = chunk_bad.data() + begin / kRowChunk * nf;
    for (std::size_t f = 0; f < nf; ++f) {
      const std::uint16_t* src = cols + f * n_rows;
      const std::uint32_t nb = out.n_bins[f], mc = missing_code[f];
      std::uint32_t any = 0;
      for (std::size_t r = begin; r < end; ++r) {
        const std::uint32_t c = src[r];
        any |= static_cast<std::uint32_t>(c >= nb) & static_cast<std::uint32_t>(c != mc);
      }
      // A flagged code never reaches a histogram, so its entry only has to stay in a byte.
      if (fits)
        for (std::size_t r = begin; r < end; ++r) {
          const std::uint32_t c = src[r];
          // With nb = 10, code 7 stays 7, a missing code becomes 10 and a stray 12 becomes 0.
          entries[r * nf + f] = static_cast<std::uint8_t>(c < nb ? c : (c == mc ? nb : 0));
        }
      bad[f] = static_cast<std::uint8_t>(any);
    }
  });
  out.bad_code.assign(nf, 0);
  // Index c is chunk * nf + f, so the remainder is the feature. With nf = 0 the array is empty and
  // the division never runs.
  for (std::size_t c = 0; c < chunk_bad.size(); ++c) out.bad_code[c % nf] |= chunk_bad[c];
  return out;
}

bool has_row_major_checks(const BinnedData& b) {
  const RowMajorEntries& e = b.row_major_entries;
  // Compares shapes, not contents: codes changed in place need a rebuild to be checked again.
  // Empty entries are accepted because the codes may not fit a byte.
  return e.n_rows == b.n_rows && e.n_features == b.n_features && e.n_bins.size() == b.n_features &&
         e.bad_code.size() == b.n_features && (e.entries.empty() || e.entries.size() == b.n_rows * b.n_features);
}

}  // namespace quorvel
