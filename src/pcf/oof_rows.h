#pragma once
// Out-of-fold posterior rows: each fit row in a fold (fold id >= 0) is encoded from the fit rows
// outside its fold, found as all-rows counts minus own-fold counts; a fit row in no fold (fold id
// < 0) gets a row of zeros but still counts for every other row with its key.
#include <cstdint>
#include <span>
#include <vector>

#include "pcf/count_table.h"
#include "pcf/key_class_counts.h"

namespace quorvel {

struct FoldKey {
  std::int64_t fold;  // a fold id, 0 or more
  std::int64_t key;
  bool operator==(const FoldKey&) const = default;
};

struct FoldKeyHash {
  std::size_t operator()(const FoldKey& k) const noexcept;
};

// The class counts of every (fold id, key) pair over the fit rows of that fold; one table keyed
// by the pair stands for one table per fold.
using FoldKeyClassCounts = CountTable<FoldKey, FoldKeyHash>;

// Records every fit row whose fold id is 0 or more under (fold id, key). Labels must already
// have been accepted by count_labels_by_key. When row_entries is given it receives, per fit row,
// the number of the row's own entry (unset for rows in no fold), so a later pass over the rows
// reads the entries without hashing again.
FoldKeyClassCounts count_labels_by_fold_and_key(std::span<const std::int64_t> keys_fit,
                                                std::span<const std::int64_t> y_fit,
                                                std::span<const std::int64_t> fold_ids, std::uint64_t n_classes,
                                                std::vector<std::size_t>* row_entries = nullptr);

// One out-of-fold row per fit row, row-major, n_classes + 3 columns. all_rows is the table that
// count_labels_by_key built from the same keys_fit and y_fit.
std::vector<double> fill_oof_posterior_rows(std::span<const std::int64_t> keys_fit,
                                            std::span<const std::int64_t> y_fit,
                                            std::span<const std::int64_t> fold_ids,
                                            const KeyClassCounts& all_rows, std::uint64_t n_classes, double alpha,
                                            std::span<const double> global_prior, double prior_entropy);

}  // namespace quorvel
