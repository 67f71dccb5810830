#pragma once
// The tables of the engineered categorical columns.
//   CtrMap:   signed 64-bit category key -> double
//   CfeTable: unsigned 64-bit tuple key  -> {row count, per-output sums}
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvel {

using CtrMap = std::unordered_map<std::int64_t, double>;

// One entry of a fold-evidence table as a file holds it: the key's row count and its sums.
struct CfeEntry {
  double count = 0.0;
  std::vector<double> sums;
  bool operator==(const CfeEntry&) const = default;
};

// A key's entry as a table hands it out; the sums stay in the table.
struct CfeCell {
  double count = 0.0;
  std::span<const double> sums;
};

// A fold-evidence table: per tuple key, a row count and per-output sums. A fitted table holds one
// entry for every group of a tuple's values, hundreds of thousands on large data, so the entries
// live in a few flat arrays (with an open-addressing index for lookups) rather than one node
// and one array each: built, copied and freed in a few allocations. Entries keep the order they
// were given in; a key given twice keeps its later entry, as a file's repeated key does.
class CfeTable {
 public:
  CfeTable() = default;
  CfeTable(std::initializer_list<std::pair<std::uint64_t, CfeEntry>> entries);
  // Entry i of `keys` counts counts[i] rows and has the sums sums[offsets[i], offsets[i+1]);
  // `offsets` holds keys.size() + 1 ascending positions starting at 0.
  CfeTable(std::vector<std::uint64_t> keys, std::vector<double> counts, std::vector<std::size_t> offsets,
           std::vector<double> sums);
  // Entries of `width` sums each: entry i has sums[i*width, (i+1)*width).
  CfeTable(std::vector<std::uint64_t> keys, std::vector<double> counts, std::vector<double> sums, std::size_t width);

  std::size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }
  std::uint64_t key(std::size_t i) const { return keys_[i]; }
  CfeCell cell(std::size_t i) const {
    return {counts_[i], std::span<const double>(sums_.data() + offsets_[i], offsets_[i + 1] - offsets_[i])};
  }
  std::optional<CfeCell> find(std::uint64_t key) const;

  // The same keys with the same counts and sums, in whatever order.
  friend bool operator==(const CfeTable& a, const CfeTable& b);

 private:
  void index();

  std::vector<std::uint64_t> keys_;
  std::vector<double> counts_;
  std::vector<std::size_t> offsets_{0};
  std::vector<double> sums_;
  std::vector<std::uint32_t> slots_;  // entry + 1 per slot, 0 for an empty slot; a power of two long
};

}  // namespace quorvel
