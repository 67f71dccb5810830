#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

#include "model/encoding_tables.h"

namespace quorvel {
namespace {

// The flat table against a hash map given the same entries: every key finds the entry it was
// last given, absent keys find nothing, and the order of the entries does not change equality.
TEST(CfeTable, FindsWhatAMapGivenTheSameEntriesHolds) {
  std::mt19937_64 rng(7);
  for (const std::size_t n : {0, 1, 5, 1000, 20000}) {
    std::vector<std::uint64_t> keys;
    std::vector<double> counts, sums;
    std::vector<std::size_t> offsets{0};
    std::unordered_map<std::uint64_t, std::vector<double>> reference;
    for (std::size_t i = 0; i < n; ++i) {
      // Small keys repeat (about a third of the entries); some keys differ only in high bits.
      const std::uint64_t key = i % 3 == 0 ? rng() % 64 : i % 3 == 1 ? rng() : (rng() % 8) << 61;
      const std::size_t width = rng() % 3;
      std::vector<double> entry{static_cast<double>(i)};
      for (std::size_t k = 0; k < width; ++k) entry.push_back(static_cast<double>(rng() % 100));
      keys.push_back(key);
      counts.push_back(entry[0]);
      sums.insert(sums.end(), entry.begin() + 1, entry.end());
      offsets.push_back(sums.size());
      reference[key] = entry;
    }
    const CfeTable table(keys, counts, offsets, sums);
    ASSERT_EQ(table.size(), reference.size()) << n;
    for (const auto& [key, entry] : reference) {
      const auto cell = table.find(key);
      ASSERT_TRUE(cell.has_value()) << n << " " << key;
      EXPECT_EQ(cell->count, entry[0]);
      EXPECT_TRUE(std::equal(cell->sums.begin(), cell->sums.end(), entry.begin() + 1, entry.end()));
    }
    for (int probe = 0; probe < 2000; ++probe) {
      const std::uint64_t key = rng();
      EXPECT_EQ(table.find(key).has_value(), reference.count(key) == 1);
    }
    // The same entries in reverse order, each key given once: an equal table.
    std::vector<std::uint64_t> rkeys;
    std::vector<double> rcounts, rsums;
    std::vector<std::size_t> roffsets{0};
    for (std::size_t i = table.size(); i-- > 0;) {
      const CfeCell cell = table.cell(i);
      rkeys.push_back(table.key(i));
      rcounts.push_back(cell.count);
      rsums.insert(rsums.end(), cell.sums.begin(), cell.sums.end());
      roffsets.push_back(rsums.size());
    }
    const CfeTable reversed(rkeys, rcounts, roffsets, rsums);
    EXPECT_EQ(reversed, table);
    if (n > 0) {
      rcounts[0] += 1;
      EXPECT_NE(CfeTable(rkeys, rcounts, roffsets, rsums), table);
    }
  }
}

}  // namespace
}  // namespace quorvel
