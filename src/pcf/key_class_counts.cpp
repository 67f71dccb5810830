/*
 * Tallies the fit rows by key and label in one pass, stopping at the first label out of range, so
 * the caller gets a complete table or an error.
 */
#include "pcf/key_class_counts.h"

#include <string>

namespace quorvel {

Result<KeyClassCounts> count_labels_by_key(std::span<const std::int64_t> keys_fit,
                                           std::span<const std::int64_t> y_fit, std::uint64_t n_classes) {
  check(keys_fit.size() == y_fit.size(), "keys and labels differ in length");
  KeyClassCounts table(n_classes);
  for (std::size_t i = 0; i < keys_fit.size(); ++i) {
    const std::int64_t y = y_fit[i];
    // With 3 classes, -1 and 3 are refused here, before record's own check.
    if (y < 0 || static_cast<std::uint64_t>(y) >= n_classes)
      return Error::value("label " + std::to_string(y) + " outside [0, " + std::to_string(n_classes) + ")");
    table.record(keys_fit[i], static_cast<std::uint64_t>(y));
  }
  return table;
}

}  // namespace quorvel
