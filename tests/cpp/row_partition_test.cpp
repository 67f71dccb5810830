#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tree/binning/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/growers/row_partition.h"
#include "tree/splits/split_candidate.h"

namespace quorvel {
namespace {

// One feature whose row r holds code r: every u16 code once, the missing code last.
BinnedData every_code() {
  BinnedData b;
  b.n_rows = 0x10000;
  b.n_features = 1;
  b.bin_indices.resize(b.n_rows);
  for (std::uint32_t r = 0; r < 0x10000; ++r) b.bin_indices[r] = static_cast<std::uint16_t>(r);
  b.is_categorical = {true};
  return b;
}

SplitCandidate threshold(std::uint16_t bin, bool missing_left) {
  SplitCandidate c;
  c.threshold_bin = bin;
  c.missing_goes_left = missing_left;
  return c;
}

SplitCandidate by_mask(SplitKind kind, std::vector<std::uint64_t> mask, bool missing_left) {
  SplitCandidate c;
  c.kind = kind;
  c.cat_left_mask = std::move(mask);
  c.missing_goes_left = missing_left;
  return c;
}

// The table is a cache of the rule: on every code, the missing code and codes beyond a threshold
// or a mask among them, it sends a row where split_goes_left does.
TEST(CodeSides, AgreesWithTheRuleOnEveryCode) {
  const BinnedData b = every_code();
  std::vector<std::uint64_t> wide(1100, 0x8000000000000001ull);  // more words than there are codes
  wide.back() = ~0ull;
  struct Case {
    std::string name;
    SplitCandidate split;
  };
  const Case cases[] = {
      {"threshold at 0, missing left", threshold(0, true)},
      {"threshold at 0, missing right", threshold(0, false)},
      {"threshold at 254, missing left", threshold(254, true)},
      {"threshold at 254, missing right", threshold(254, false)},
      {"threshold at the last present code, missing right", threshold(0xFFFE, false)},
      {"threshold at the missing code, missing right", threshold(0xFFFF, false)},
      {"category set, empty mask, missing left", by_mask(SplitKind::category_set, {}, true)},
      {"category set, one word, missing right", by_mask(SplitKind::category_set, {0b1011}, false)},
      {"category set, 1000 levels, missing left",
       by_mask(SplitKind::category_set, std::vector<std::uint64_t>(16, 0x5A5A5A5A00FF00F1ull), true)},
      {"category set, last level of a word, missing right",
       by_mask(SplitKind::category_set, {0x8000000000000000ull, 0, 1}, false)},
      {"category set wider than the codes, missing right", by_mask(SplitKind::category_set, wide, false)},
      {"category set wider than the codes, missing left", by_mask(SplitKind::category_set, wide, true)},
      {"interval, missing left", by_mask(SplitKind::interval, {0b11100}, true)},
      {"interval, missing right", by_mask(SplitKind::interval, {0, ~0ull, 3}, false)},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(CodeSides::covers(c.split)) << c.name;
    const CodeSides sides(c.split);
    int lefts = 0;
    for (std::uint32_t code = 0; code < 0x10000; ++code) {
      const bool want = split_goes_left(c.split, b, code);
      ASSERT_EQ(sides.goes_left(static_cast<std::uint16_t>(code)), want) << c.name << ", code " << code;
      lefts += want;
    }
    // Each case sends rows both ways (the empty mask only its missing rows left): a table that
    // sent everything one way would not pass unseen.
    EXPECT_GT(lefts, 0) << c.name;
    EXPECT_LT(lefts, 0x10000) << c.name;
  }
}

TEST(CodeSides, CoversOnlyTheSplitsDecidedByOneCode) {
  SplitCandidate c;
  for (SplitKind kind : {SplitKind::threshold, SplitKind::category_set, SplitKind::interval}) {
    c.kind = kind;
    EXPECT_TRUE(CodeSides::covers(c));
  }
  for (SplitKind kind : {SplitKind::oblique, SplitKind::cat_pair, SplitKind::score}) {
    c.kind = kind;
    EXPECT_FALSE(CodeSides::covers(c));
  }
}

}  // namespace
}  // namespace quorvel
