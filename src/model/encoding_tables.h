#pragma once
// Placeholder: the tables of the engineered categorical columns.
//   CtrMap:   signed 64-bit category key -> double
//   CfeTable: unsigned 64-bit tuple key  -> CfeEntry {count, per-output sums}
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace quorvel {

using CtrMap = std::unordered_map<std::int64_t, double>;

struct CfeEntry {
  double count = 0.0;
  std::vector<double> sums;
  bool operator==(const CfeEntry&) const = default;
};

using CfeTable = std::unordered_map<std::uint64_t, CfeEntry>;

}  // namespace quorvel
