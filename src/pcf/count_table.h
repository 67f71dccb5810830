#pragma once
// Class counts of labelled rows per key: for every distinct key a total and a dense run of
// n_classes counts. Counts are float64 holding whole numbers (sums of 1.0, exact), so readers
// compute with them in float64 directly and no result depends on the order in which rows were
// recorded or on the order of the entries.
//
// Layout: an open-addressing index (linear probing, power-of-two capacity, at most half full)
// maps a key to its entry number, and each entry is one stride of n_classes + 1 doubles, the
// total first. A lookup thus touches one slot and one entry; std::unordered_map's bucket and
// node indirections made the per-row lookups of 10-million-row calls several times slower.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "platform/failure.h"

namespace quorvel {

// One key's entry, read where it lies in its table.
struct ClassCounts {
  std::span<const double> counts;  // n_classes values; element c counts the rows labelled c
  double total = 0.0;              // the number of rows with this key
};

// splitmix64's finaliser: spreads patterned keys (multiples of a power of two, small
// consecutive integers) over the low bits that pick a slot.
constexpr std::uint64_t mix_bits(std::uint64_t z) noexcept {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Hash gives a 64-bit value that tells keys apart; the table mixes it with a seed of its own,
// drawn at random per table, so no fixed set of keys can pile up in one run of slots. Nothing
// read from a table depends on the seed. Key must be equality-comparable and cheap to copy.
template <class Key, class Hash>
class CountTable {
 public:
  explicit CountTable(std::uint64_t n_classes) : n_classes_(n_classes), seed_(random_seed()) {}

  std::uint64_t n_classes() const noexcept { return n_classes_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  // Adds one row with this key and label; the entry is made (all zeros) at the key's first row.
  // Returns the entry's number, valid for entry() as long as the table lives.
  std::size_t record(const Key& key, std::uint64_t label) {
    check(label < n_classes_, "label outside the class range of a count table");
    const std::size_t e = find_or_insert(key);
    const std::size_t stride = n_classes_ + 1;
    at(cells_, e * stride) += 1.0;
    at(cells_, e * stride + 1 + label) += 1.0;
    return e;
  }

  static constexpr std::size_t npos = std::numeric_limits<std::size_t>::max();

  // The key's entry number, or npos when the table does not hold the key.
  std::size_t find_entry(const Key& key) const noexcept {
    if (size_ == 0) return npos;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = slot_of(key) & mask;; s = (s + 1) & mask) {
      const Slot& slot = slots_[s];
      if (slot.entry == kEmpty || slot.key == key) return slot.entry;
    }
  }

  std::optional<ClassCounts> find(const Key& key) const {
    const std::size_t e = find_entry(key);
    if (e == npos) return std::nullopt;
    return entry(e);
  }

  ClassCounts entry(std::size_t e) const {
    const std::size_t stride = n_classes_ + 1;
    check(e < size_ && (e + 1) * stride <= cells_.size(), "count table entry out of range");
    const double* base = cells_.data() + e * stride;
    return ClassCounts{std::span<const double>(base + 1, n_classes_), base[0]};
  }

 private:
  static constexpr std::size_t kEmpty = npos;
  struct Slot {
    Key key{};
    std::size_t entry = kEmpty;
  };

  std::size_t find_or_insert(const Key& key) {
    if (2 * (size_ + 1) > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = slot_of(key) & mask;; s = (s + 1) & mask) {
      Slot& slot = slots_[s];
      if (slot.entry == kEmpty) {
        check(n_classes_ < std::numeric_limits<std::size_t>::max() / sizeof(double), "class count too large");
        slot = Slot{key, size_};
        cells_.resize(cells_.size() + n_classes_ + 1, 0.0);
        return size_++;
      }
      if (slot.key == key) return slot.entry;
    }
  }

  void grow() {
    const std::size_t capacity = slots_.empty() ? 16 : 2 * slots_.size();
    check(std::has_single_bit(capacity), "count table capacity overflow");
    std::vector<Slot> old(capacity);
    old.swap(slots_);
    const std::size_t mask = capacity - 1;
    for (const Slot& slot : old) {
      if (slot.entry == kEmpty) continue;
      std::size_t s = slot_of(slot.key) & mask;
      while (slots_[s].entry != kEmpty) s = (s + 1) & mask;
      slots_[s] = slot;
    }
  }

  static std::uint64_t random_seed() {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }
  std::size_t slot_of(const Key& key) const noexcept {
    return static_cast<std::size_t>(mix_bits(static_cast<std::uint64_t>(Hash{}(key)) ^ seed_));
  }

  std::uint64_t n_classes_;
  std::uint64_t seed_;
  std::size_t size_ = 0;
  std::vector<Slot> slots_;    // empty, or a power of two in size
  std::vector<double> cells_;  // entry e: total, then n_classes counts, at e * (n_classes + 1)
};

}  // namespace quorvel
