#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "model/loop/multi_tree_round.h"
#include "model/loop/ncl_features.h"
#include "test_data.h"
#include "tree/binning/binning.h"

namespace quorvel {

TEST(MultiTreeRounds, NegativeCorrelationMemberCount) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<double> signals;
    std::size_t trees, want;
  };
  const Case cases[] = {
      {std::vector<double>(32, 1.0), 4, 4},  // n_eff 32: floor(sqrt(16))
      {std::vector<double>(8, 1.0), 4, 2},   // n_eff 8: floor(sqrt(4))
      {std::vector<double>(32, 1.0), 3, 3},  // capped by the trees per round
      {std::vector<double>(200, 2.5), 4, 4},
      {std::vector<double>(7, 1.0), 4, 1},   // floor(sqrt(3.5)) = 1
      {std::vector<double>(12, 0.0), 4, 1},  // no signal: one tree
      {{-1.0, -2.0, 0.0}, 4, 1},             // negative scores count as 0
      {{5.0}, 4, 1},                         // n_eff 1
      // Infinite signals are left out of both sums, but the feature count still caps n_eff.
      {{1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, inf, inf}, 4, 2},
      // One strong feature among many weak ones: n_eff = (10 + 20 x 0.5)^2 / (100 + 20 x 0.25) = 3.8.
      {{10.0, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5},
       4, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(ncl_member_count(c.signals, c.trees), c.want) << c.signals.size();
}

TEST(MultiTreeRounds, NegativeCorrelationBlend) {
  std::vector<double> g{1.0, -2.0, 4.0}, h{1.0, 1.0, 2.0};
  blend_toward(0.25, {3.0, 2.0, 0.0}, {2.0, 1.0, 2.0}, g, h);
  EXPECT_EQ(g, (std::vector<double>{1.5, -1.0, 3.0}));
  EXPECT_EQ(h, (std::vector<double>{1.25, 1.0, 2.0}));
  // The weight is clamped to [0, 1]: above 1 the new vectors replace the old.
  blend_toward(7.0, {3.0, 2.0, 0.0}, {2.0, 1.0, 2.0}, g, h);
  EXPECT_EQ(g, (std::vector<double>{3.0, 2.0, 0.0}));
}

// Three features whose signals on g = -(3 x0 + 2.6 x1 + 0.5 x2) order as s0 > s1 > s0 / 1.5 > s2.
struct AnchorFixture {
  testing::RandomMatrix m = testing::random_matrix(4000, 3, 5, 0.0, -1.0, 1.0);
  BinnedData data = build_binned_data(m.values.data(), m.n_rows, m.n_features, 64, {}, 0);
  std::vector<double> g, h;
  AnchorFixture() : g(m.n_rows), h(m.n_rows, 1.0) {
    for (std::size_t i = 0; i < m.n_rows; ++i) g[i] = -(3.0 * m.at(i, 0) + 2.6 * m.at(i, 1) + 0.5 * m.at(i, 2));
  }
  double signal(std::size_t f) const { return score_feature_signal(0.0, data, f, g, h, 1.0); }
};

TEST(MultiTreeRounds, AdaptiveRootAnchorAndMaskPenaliseWhatTheRoundUsed) {
  const AnchorFixture fx;
  const double s0 = fx.signal(0), s1 = fx.signal(1), s2 = fx.signal(2);
  ASSERT_TRUE(s0 > s1 && s1 > s0 / 1.5 && s0 / 1.5 > s2) << s0 << " " << s1 << " " << s2;
  MaskSettings masks;
  masks.colsample_bytree = 0.3;  // k = ceil(0.3 x 3) = 1
  struct Case {
    bool anchor, mask;
    std::vector<std::optional<std::uint64_t>> anchors;
    std::vector<FeatureMaskBytes> want;
  };
  const Case cases[] = {
      // Anchor alone: 0, then 1 (s0 / 1.5 < s1), then 0 again (s0 / 1.5 > s1 / 1.5); each anchor
      // is added to the per-tree mask, which draws from the generator as usual (all ones here).
      {true, false, {0, 1, 0}, {}},
      // Mask alone: the top feature by signal / (1 + 0.5 x times offered), no anchor.
      {false, true, {std::nullopt, std::nullopt, std::nullopt}, {{1, 0, 0}, {0, 1, 0}, {1, 0, 0}}},
      {true, true, {0, 1, 0}, {{1, 0, 0}, {0, 1, 0}, {1, 0, 0}}},
  };
  for (const Case& c : cases) {
    NclFeatureChooser chooser(NclFeatureSettings{c.anchor, 0.5, c.mask, 0.5, 0.0}, 3);
    ChaChaRng rng(3);
    MaskSettings s = masks;
    if (!c.mask) s.colsample_bytree = 1.0;
    for (std::size_t m = 0; m < 3; ++m) {
      FeatureMaskBytes mask;
      std::optional<std::uint64_t> anchor = 7;
      chooser.choose(fx.data, fx.g, fx.h, 1.0, s, rng, 0, m, mask, anchor);
      EXPECT_EQ(anchor, c.anchors[m]) << c.anchor << c.mask << m;
      EXPECT_EQ(mask, c.want.empty() ? FeatureMaskBytes(3, 1) : c.want[m]) << c.anchor << c.mask << m;
    }
  }
}

}  // namespace quorvel
