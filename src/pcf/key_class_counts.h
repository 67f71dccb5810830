#pragma once
// The table of class counts per key over the labelled fit rows.
#include <cstdint>
#include <span>

#include "pcf/count_table.h"
#include "platform/result.h"

namespace quorvel {

struct KeyHash {
  std::size_t operator()(std::int64_t k) const noexcept { return static_cast<std::size_t>(k); }
};

using KeyClassCounts = CountTable<std::int64_t, KeyHash>;

// Counts every fit row (keys_fit[i], y_fit[i]) in row order. A label outside [0, n_classes)
// stops the build with ValueError "label {} outside [0, {})" naming the first such row's label.
// The caller guarantees equal lengths and n_classes >= 1.
Result<KeyClassCounts> count_labels_by_key(std::span<const std::int64_t> keys_fit,
                                           std::span<const std::int64_t> y_fit, std::uint64_t n_classes);

}  // namespace quorvel
