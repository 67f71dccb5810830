/*
 * Builds leave-own-fold-out posterior rows by subtraction instead of recounting. One pass counts
 * labels per (fold, key) and remembers each row's entry number; a second pass looks the key up in
 * the all-rows table, subtracts the own-fold counts and passes the difference to write_seen_row.
 * The subtraction is meaningful only when both tables come from the same keys and labels. Rows
 * with a negative fold id are skipped in both passes and keep the zeros the buffer starts with.
 */
#include "pcf/oof_rows.h"

#include <algorithm>
#include <limits>

#include "pcf/posterior_rows.h"
#include "platform/failure.h"

namespace quorvel {

std::size_t FoldKeyHash::operator()(const FoldKey& k) const noexcept {
  // Folds and keys are often small consecutive integers, which a plain xor would collide.
  return static_cast<std::size_t>(static_cast<std::uint64_t>(k.key) ^
                                  (static_cast<std::uint64_t>(k.fold) * 0x9e3779b97f4a7c15ULL));
}

FoldKeyClassCounts count_labels_by_fold_and_key(std::span<const std::int64_t> keys_fit,
                                                std::span<const std::int64_t> y_fit,
                                                std::span<const std::int64_t> fold_ids, std::uint64_t n_classes,
                                                std::vector<std::size_t>* row_entries) {
  check(keys_fit.size() == y_fit.size() && keys_fit.size() == fold_ids.size(), "fit arrays differ in length");
  FoldKeyClassCounts table(n_classes);
  // Rows in no fold keep 0, which is also a possible entry number, so a reader must test the fold
  // id before using the value.
  if (row_entries) row_entries->assign(keys_fit.size(), 0);
  for (std::size_t i = 0; i < keys_fit.size(); ++i) {
    if (fold_ids[i] < 0) continue;
    // The cast to unsigned below would turn -1 into a huge class index, so negatives stop here.
    check(y_fit[i] >= 0, "negative label reached the fold counts");
    const std::size_t e = table.record(FoldKey{fold_ids[i], keys_fit[i]}, static_cast<std::uint64_t>(y_fit[i]));
    if (row_entries) (*row_entries)[i] = e;
  }
  return table;
}

std::vector<double> fill_oof_posterior_rows(std::span<const std::int64_t> keys_fit,
                                            std::span<const std::int64_t> y_fit,
                                            std::span<const std::int64_t> fold_ids,
                                            const KeyClassCounts& all_rows, std::uint64_t n_classes, double alpha,
                                            std::span<const double> global_prior, double prior_entropy) {
  std::vector<std::size_t> own_entry;
  const FoldKeyClassCounts own_fold = count_labels_by_fold_and_key(keys_fit, y_fit, fold_ids, n_classes, &own_entry);
  const std::size_t width = posterior_row_width(n_classes);
  // Equals n_classes as a size_t; the range check in posterior_row_width has already run.
  const std::size_t nc = width - 3;
  check(global_prior.size() == nc && all_rows.n_classes() == n_classes, "prior length differs from n_classes");
  // Dividing the limit avoids the overflow that multiplying rows, width and 8 could cause; width
  // is at least 4, so no division by zero.
  check(keys_fit.size() <= std::numeric_limits<std::size_t>::max() / sizeof(double) / width,
        "out-of-fold buffer size overflows");
  std::vector<double> out(keys_fit.size() * width, 0.0);
  // A block of rows at a time: first the all-rows entries and the out-of-fold counts are
  // gathered in short loops whose cache misses overlap, then the rows are written.
  constexpr std::size_t kBlock = 1024;
  const std::size_t stride = nc + 1;  // out-of-fold total, then the counts
  // Sized for the largest block: 2500 rows run as 1024, 1024 and 452, and the scratch is indexed
  // by i - begin.
  std::vector<std::size_t> all_entry(std::min(kBlock, keys_fit.size()));
  std::vector<double> oof(all_entry.size() * stride);
  for (std::size_t begin = 0; begin < keys_fit.size(); begin += kBlock) {
    const std::size_t end = std::min(keys_fit.size(), begin + kBlock);
    for (std::size_t i = begin; i < end; ++i)
      all_entry[i - begin] = fold_ids[i] < 0 ? KeyClassCounts::npos : all_rows.find_entry(keys_fit[i]);
    for (std::size_t i = begin; i < end; ++i) {
      if (fold_ids[i] < 0) continue;
      const std::size_t e = all_entry[i - begin];
      // Must precede entry(e), since npos numbers no entry.
      check(e != KeyClassCounts::npos, "a fit row's key is missing from the all-rows table");
      const ClassCounts all = all_rows.entry(e);
      const ClassCounts own = own_fold.entry(at(own_entry, i));
      double* o = oof.data() + (i - begin) * stride;
      // With all-rows counts {3, 1} and own-fold counts {1, 1}, the totals 4 and 2 leave 2, and
      // the counts left are {2, 0}.
      o[0] = all.total - own.total;
      for (std::size_t c = 0; c < nc; ++c) o[1 + c] = all.counts[c] - own.counts[c];
    }
    for (std::size_t i = begin; i < end; ++i) {
      if (fold_ids[i] < 0) continue;
      const double* o = oof.data() + (i - begin) * stride;
      const std::span<double> row(out.data() + i * width, width);
      // A key confined to one fold leaves a total of 0; with alpha 0 as well, write_seen_row would
      // divide 0 by 0.
      if (o[0] > 0.0) {
        write_seen_row(row, std::span<const double>(o + 1, nc), o[0], alpha, global_prior, prior_entropy);
      } else {
        // No row with this key outside the fold: the prior, with exact zeros behind it.
        std::copy(global_prior.begin(), global_prior.end(), row.begin());
      }
    }
  }
  return out;
}

}  // namespace quorvel
