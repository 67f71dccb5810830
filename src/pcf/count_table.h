#pragma once
// Class counts of labelled rows per key: for every distinct key a dense run of n_classes counts
// and a total. Counts are float64 holding whole numbers (sums of 1.0, exact), so readers compute
// with them in float64 directly and no result depends on the order in which rows were recorded.
// Entries live in two flat arrays indexed through the hash map, so a new key costs one map
// node and an append, not a vector of its own.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "platform/failure.h"

namespace quorvel {

// One key's entry, read where it lies in its table.
struct ClassCounts {
  std::span<const double> counts;  // n_classes values; element c counts the rows labelled c
  double total = 0.0;              // the number of rows with this key
};

template <class Key, class Hash = std::hash<Key>>
class CountTable {
 public:
  explicit CountTable(std::uint64_t n_classes) : n_classes_(n_classes) {}

  std::uint64_t n_classes() const noexcept { return n_classes_; }
  std::size_t size() const noexcept { return totals_.size(); }
  bool empty() const noexcept { return totals_.empty(); }

  // Adds one row with this key and label; the entry is made (all zeros) at the key's first row.
  void record(const Key& key, std::uint64_t label) {
    check(label < n_classes_, "label outside the class range of a count table");
    const auto [it, inserted] = index_.try_emplace(key, totals_.size());
    if (inserted) {
      counts_.resize(counts_.size() + n_classes_, 0.0);
      totals_.push_back(0.0);
    }
    const std::size_t e = it->second;
    at(counts_, e * n_classes_ + label) += 1.0;
    at(totals_, e) += 1.0;
  }

  std::optional<ClassCounts> find(const Key& key) const {
    const auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    const std::size_t e = it->second;
    check(e < totals_.size() && (e + 1) * n_classes_ <= counts_.size(), "count table entry out of range");
    return ClassCounts{std::span<const double>(counts_.data() + e * n_classes_, n_classes_), totals_[e]};
  }

 private:
  std::uint64_t n_classes_;
  std::unordered_map<Key, std::size_t, Hash> index_;
  std::vector<double> counts_;  // entry-major: entry e holds [e * n_classes, (e + 1) * n_classes)
  std::vector<double> totals_;
};

}  // namespace quorvel
