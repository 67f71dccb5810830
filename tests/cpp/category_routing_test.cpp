// Where categorical splits of every kind send what their node's rows never showed: a category
// without rows in the node, a cell of a categorical pair without rows, and a missing value where
// the node had no missing rows all go one way: a category set's right child (its mask lists the
// side away from the credible mean of a category of no rows), a pair's heavier child (by hessian;
// its stored cells are the lighter child's). Checked against the rows of each node, split kind by
// split kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "test_data.h"
#include "tree/binning/binned_data.h"
#include "tree/binning/binning.h"
#include "tree/decision_tree.h"
#include "tree/growers/grow_multi_output.h"
#include "tree/growers/grow_multi_output_oblivious.h"
#include "tree/histograms/grad_sums.h"
#include "tree/histograms/histogram.h"
#include "tree/splits/multi_output_catpair.h"
#include "tree/splits/multi_output_kernels.h"
#include "tree/splits/node_challengers.h"
#include "tree/splits/split_random_search.h"
#include "tree/splits/split_route.h"

namespace quorvel {
namespace {

using RowHess = std::function<double(std::uint32_t)>;

// What one check of a split against its node's rows found.
struct RuleCount {
  int unseen = 0;        // categories, cells or missing values the node's rows never showed
  int heavy_left = 0;    // pair splits whose left child was the heavier
  int splits = 0;        // splits with a heavier child
};

// Checks the categorical split `rule` (a category set or a categorical pair) against the node's
// rows: every code of a tested feature that no row of the node holds, every cell of a pair no row
// falls in, and the missing value when no row is missing, go right (a category set, and a pair
// searched as its crossed column: `pair_as_set`) or with the heavier child (a multi-output pair).
template <class Rule>
void expect_follows_rule(SplitKind kind, const Rule& rule, bool missing_left, const BinnedData& b,
                         std::span<const std::uint32_t> rows, const RowHess& hess, const std::string& what,
                         RuleCount& count, bool pair_as_set = false) {
  const bool pair = kind == SplitKind::cat_pair, heavier_rule = pair && !pair_as_set;
  ASSERT_TRUE(pair || kind == SplitKind::category_set) << what;
  const std::uint64_t fa = rule.feature(), fb = pair ? rule.feature_b() : fa;
  const auto goes_left = [&](std::uint16_t ca, std::uint16_t cb) {
    const CodeReader read{[&](std::uint64_t f) -> std::uint16_t { return f == fa ? ca : f == fb ? cb : kMissingCode; }};
    return route_goes_left(route_split(kind, rule, read), missing_left);
  };
  const auto cell = [&](std::uint16_t ca, std::uint16_t cb) {
    return rule.k_buckets() * rule.map_a().at(ca) + rule.map_b().at(cb);
  };
  const std::uint64_t na = feature_bin_count(b, fa), nb = feature_bin_count(b, fb);
  std::vector<bool> seen_a(na, false), seen_b(nb, false);
  std::set<std::uint64_t> cells;
  bool missing = false;
  double h = 0.0, hl = 0.0;
  for (const std::uint32_t r : rows) {
    const std::uint16_t ca = b.code(fa, r), cb = b.code(fb, r);
    h += hess(r);
    if (goes_left(ca, cb)) hl += hess(r);
    if (ca != kMissingCode) seen_a.at(ca) = true;
    if (cb != kMissingCode) seen_b.at(cb) = true;
    if (ca == kMissingCode || cb == kMissingCode)
      missing = true;
    else if (pair)
      cells.insert(cell(ca, cb));
  }
  if (hl == h - hl) return;  // either child is the heavier
  const bool heavy_left = hl > h - hl;
  ++count.splits;
  count.heavy_left += heavier_rule && heavy_left ? 1 : 0;  // such a pair's stored cells are its lighter child's
  const auto expect = [&](std::uint16_t ca, std::uint16_t cb, const char* which) {
    EXPECT_EQ(goes_left(ca, cb), heavier_rule && heavy_left) << what << ": " << which << " " << ca << ", " << cb;
    ++count.unseen;
  };
  if (!missing) expect(kMissingCode, kMissingCode, "missing");
  for (std::uint16_t ca = 0; ca < na; ++ca) {
    if (seen_a[ca]) continue;
    if (!pair) expect(ca, ca, "category without rows");
    for (std::uint16_t cb = 0; pair && cb < nb; ++cb) expect(ca, cb, "first category without rows");
  }
  for (std::uint16_t cb = 0; pair && cb < nb; ++cb) {
    if (seen_b[cb]) continue;
    for (std::uint16_t ca = 0; ca < na; ++ca) expect(ca, cb, "second category without rows");
  }
  for (std::uint16_t ca = 0; pair && ca < na; ++ca)
    for (std::uint16_t cb = 0; seen_a[ca] && cb < nb; ++cb)
      if (seen_b[cb] && !cells.count(cell(ca, cb))) expect(ca, cb, "cell without rows");
}

// The same for every categorical node of a grown tree, with the rows that reach it; `by_level`
// (a symmetric tree, breadth first, one rule a level): for every level, with the level's rows.
void expect_tree_follows_rule(const DecisionTree& t, const BinnedData& b, std::span<const std::uint32_t> rows,
                              const RowHess& hess, const std::string& what, RuleCount& count, bool by_level = false) {
  const auto group = [&](std::uint64_t p) {
    if (!by_level) return p;
    std::uint64_t depth = 0;
    while (p + 1 >= (std::uint64_t{2} << depth)) ++depth;
    return (std::uint64_t{1} << depth) - 1;  // the level's first node
  };
  std::vector<std::vector<std::uint32_t>> at_node(t.size());
  for (const std::uint32_t r : rows) {
    const CodeReader read{[&](std::uint64_t f) { return b.code(f, r); }};
    std::uint64_t p = 0;
    while (t.split_features[p] != kLeafFeature) {
      at_node[group(p)].push_back(r);
      p = route_child(t, p, route_node<kKindsWithoutScore>(t, p, read));
    }
  }
  for (std::uint64_t p = 0; p < t.size(); ++p) {
    if (t.split_features[p] == kLeafFeature || group(p) != p) continue;
    const SplitKind kind = node_split_kind(t, p, b.is_categorical);
    if (kind != SplitKind::category_set && kind != SplitKind::cat_pair) continue;
    expect_follows_rule(kind, NodeRule{t, p}, t.missing_goes_left[p], b, at_node[p], hess, what + " node " + std::to_string(p),
                        count);
  }
}

// Column 0 categorical of `levels` levels, column 1 numeric; the label effect of a level is
// strong for the first few, so that cuts and pairs fall where a few levels stand apart.
testing::RandomMatrix categorical_matrix(std::size_t n, int levels, std::uint64_t seed, double missing,
                                         std::size_t n_cat = 1) {
  std::vector<bool> cat(n_cat + 1, true);
  cat.back() = false;
  return testing::random_matrix(n, n_cat + 1, seed, missing, -3.0, 3.0, cat, levels);
}

std::vector<bool> cat_flags(std::size_t n_cat) {
  std::vector<bool> cat(n_cat + 1, true);
  cat.back() = false;
  return cat;
}

TEST(CategoryRouting, RandomCutsSendWhatTheNodeNeverShowedToTheSideOfMostLevels) {
  RuleCount count;
  for (const double missing : {0.0, 0.1}) {
    const auto x = categorical_matrix(1500, 12, 7, missing);
    const BinnedData b = build_binned_data(x.values.data(), 1500, 2, 32, cat_flags(1), 0);
    std::vector<double> grad = testing::random_vector(1500, 8, -1.0, 1.0), hess = testing::random_vector(1500, 9, 0.2, 1.0);
    std::vector<std::uint32_t> rows;  // a node where levels 9 to 11 have no rows
    for (std::uint32_t r = 0; r < 1500; ++r) {
      const double a = x.at(r, 0);
      if (!std::isnan(a)) grad[r] += a < 3 ? -2.0 : 0.3;
      if (std::isnan(a) || a < 9) rows.push_back(r);
    }
    const GradHessSum s = sum_grad_hess(grad, hess, rows);
    std::vector<double> sg(64), sh(64);
    const std::vector<std::uint64_t> feature = {0};
    for (std::uint64_t seed = 0; seed < 40; ++seed) {
      RandomSplitParams p;
      p.grad_sum = s.grad;
      p.hess_sum = s.hess;
      p.lambda_reg = 1.0;
      p.min_child_hess = 1.0;
      p.node_seed = seed;
      const SplitCandidate c = find_best_random_split(b, grad, hess, rows, feature, p, sg, sh);
      ASSERT_EQ(c.kind, SplitKind::category_set) << seed;
      expect_follows_rule(c.kind, CandidateRule{c}, c.missing_goes_left, b, rows, [&](std::uint32_t r) { return hess[r]; },
                          "seed " + std::to_string(seed) + " missing " + std::to_string(missing), count);
    }
  }
  EXPECT_GT(count.splits, 60);
  EXPECT_GT(count.unseen, 3 * count.splits);
}

// K-class gradients at probabilities near 1/K; the class is the sum of the categorical columns'
// levels modulo min(K, levels), so with two columns only their pair tells it.
struct ClassData {
  BinnedData binned;
  std::vector<double> grad, hess;
};

ClassData class_data(std::size_t n, std::size_t k, int levels, std::uint64_t seed, double missing, std::size_t n_cat) {
  const auto x = categorical_matrix(n, levels, seed, missing, n_cat);
  ClassData d{build_binned_data(x.values.data(), n, n_cat + 1, 32, cat_flags(n_cat), 0), {}, {}};
  std::mt19937_64 rng(seed + 1);
  std::uniform_real_distribution<double> noise(-1.0, 1.0);
  d.grad.assign(k * n, 0.0);
  d.hess.assign(k * n, 0.0);
  for (std::size_t r = 0; r < n; ++r) {
    std::size_t level = 0;
    for (std::size_t f = 0; f < n_cat; ++f) level += std::isnan(x.at(r, f)) ? 0 : static_cast<std::size_t>(x.at(r, f));
    const std::size_t y = (level % std::min<std::size_t>(k, levels) + (noise(rng) > 0.8 ? 1 : 0)) % k;
    for (std::size_t j = 0; j < k; ++j) {
      const double p = (1.0 + 0.3 * noise(rng)) / static_cast<double>(k);
      d.grad[j * n + r] = p - (j == y ? 1.0 : 0.0);
      d.hess[j * n + r] = p * (1.0 - p);
    }
  }
  return d;
}

RowHess class_hess(const ClassData& d, std::size_t k) {
  const std::size_t n = d.binned.n_rows;
  return [&d, k, n](std::uint32_t r) {
    double s = 0.0;
    for (std::size_t j = 0; j < k; ++j) s += d.hess[j * n + r];
    return s;
  };
}

TEST(CategoryRouting, MultiOutputRandomCutsFollowTheRuleInEveryNode) {
  RuleCount count;
  for (const double missing : {0.0, 0.08}) {
    const ClassData d = class_data(3000, 4, 12, 21, missing, 1);
    const std::vector<std::uint32_t> rows = testing::all_rows(3000);
    for (std::uint64_t seed = 0; seed < 6; ++seed) {
      MultiOutputGrowParams p;
      p.k = 4;
      p.depth_limit = 5;
      p.seed = seed;
      p.random_splits = true;
      const DecisionTree t = grow_multi_output_tree(d.binned, d.grad, d.hess, rows, std::vector<std::uint8_t>(2, 1), p);
      expect_tree_follows_rule(t, d.binned, rows, class_hess(d, 4), "seed " + std::to_string(seed), count);
    }
  }
  EXPECT_GT(count.splits, 20);
  EXPECT_GT(count.unseen, count.splits);
  EXPECT_EQ(count.heavy_left, 0);
}

TEST(CategoryRouting, MultiOutputSymmetricTreesFollowTheRuleOnEveryLevel) {
  RuleCount count;
  for (const double missing : {0.0, 0.08}) {
    // Two categorical columns: a level's split on one leaves categories of the other without rows
    // in some nodes, but the rule reads the level's rows.
    const ClassData d = class_data(3000, 3, 12, 23, missing, 2);
    const std::vector<std::uint32_t> rows = testing::all_rows(3000);
    for (std::uint64_t depth = 2; depth <= 5; ++depth) {
      MultiOutputGrowParams p;
      p.k = 3;
      p.depth_limit = depth;
      const DecisionTree t =
          grow_multi_output_tree_oblivious(d.binned, d.grad, d.hess, rows, std::vector<std::uint8_t>(3, 1), p);
      expect_tree_follows_rule(t, d.binned, rows, class_hess(d, 3), "depth " + std::to_string(depth), count, true);
    }
  }
  EXPECT_GT(count.splits, 8);
  EXPECT_GT(count.unseen, 0);
  EXPECT_EQ(count.heavy_left, 0);
}

TEST(CategoryRouting, CategoricalPairsSendWhatTheNodeNeverShowedRightAsTheirCrossedColumnWould) {
  RuleCount count;
  for (const double missing : {0.0, 0.06}) {
    for (std::uint64_t seed = 0; seed < 8; ++seed) {
      const auto x = categorical_matrix(2400, 7, 30 + seed, missing, 2);
      const BinnedData b = build_binned_data(x.values.data(), 2400, 3, 32, cat_flags(2), 0);
      std::vector<double> grad(2400), hess = testing::random_vector(2400, seed, 0.3, 1.0);
      std::vector<std::uint32_t> rows;  // level 6 of the first column has no rows here
      std::mt19937_64 rng(seed);
      std::uniform_real_distribution<double> noise(-0.5, 0.5);
      for (std::uint32_t r = 0; r < 2400; ++r) {
        const double a = std::isnan(x.at(r, 0)) ? 0.0 : x.at(r, 0), c = std::isnan(x.at(r, 1)) ? 0.0 : x.at(r, 1);
        // An interaction of the two columns, one side of it far larger than the other.
        grad[r] = ((static_cast<int>(a) + static_cast<int>(c) + static_cast<int>(seed)) % 4 == 0 ? -1.5 : 0.5) + noise(rng);
        if (x.at(r, 0) != 6.0) rows.push_back(r);
      }
      const GradHessSum s = sum_grad_hess(grad, hess, rows);
      CatPairParams params;
      params.enabled = true;
      params.top_k = 2;
      params.k_buckets = 3 + seed % 4;
      params.min_node_rows = 16;
      FeatureSearchParams node;
      node.grad_sum = s.grad;
      node.hess_sum = s.hess;
      node.lambda_reg = 1.0;
      node.min_child_hess = 1.0;
      node.cat_smooth = 1.0;
      node.cat_min_hess = node.cat_rule.node_floor(s.hess, rows.size());
      const SplitCandidate c =
          find_best_cat_pair_split(b, grad, hess, rows, std::vector<std::uint64_t>{0, 1, 2}, node, 0, -1.0, params);
      ASSERT_EQ(c.kind, SplitKind::cat_pair) << seed;
      expect_follows_rule(c.kind, CandidateRule{c}, c.missing_goes_left, b, rows, [&](std::uint32_t r) { return hess[r]; },
                          "seed " + std::to_string(seed) + " missing " + std::to_string(missing), count, true);
    }
  }
  EXPECT_GT(count.splits, 12);
  EXPECT_GT(count.unseen, 3 * count.splits);
}

TEST(CategoryRouting, MultiOutputCategoricalPairsFollowTheRuleInEveryNode) {
  RuleCount count;
  for (const double missing : {0.0, 0.06}) {
    // Two levels (and the code of unkept levels, without rows) make a grid small enough for every
    // subset of cells; nine levels, one of them without rows here, are bucketed.
    for (const int levels : {2, 9}) {
      const ClassData d = class_data(3000, 3, levels, 40 + levels, missing, 2);
      std::vector<std::uint32_t> rows;
      for (std::uint32_t r = 0; r < 3000; ++r)
        if (levels == 2 || d.binned.code(0, r) != 1) rows.push_back(r);
      for (std::uint64_t seed = 0; seed < 4; ++seed) {
        MultiOutputGrowParams p;
        p.k = 3;
        p.depth_limit = 3;
        p.seed = seed;
        p.cat_pair.enabled = true;
        p.cat_pair.top_k = 2;
        p.cat_pair.k_buckets = 3 + seed;
        p.cat_pair.min_node_rows = 16;
        p.cat_pair.gain_margin = 1.0;
        const DecisionTree t = grow_multi_output_tree(d.binned, d.grad, d.hess, rows, std::vector<std::uint8_t>(3, 1), p);
        bool paired = false;
        for (std::uint64_t i = 0; i < t.size(); ++i)
          paired = paired || (t.split_features[i] != kLeafFeature && t.cat_pair_feat2[i] != kNoFeature);
        EXPECT_TRUE(paired) << levels << " " << seed;
        expect_tree_follows_rule(t, d.binned, rows, class_hess(d, 3),
                                 std::to_string(levels) + " levels, seed " + std::to_string(seed), count);
      }
    }
  }
  EXPECT_GT(count.splits, 20);
  EXPECT_GT(count.unseen, count.splits);
  EXPECT_EQ(count.heavy_left, 0);
}

}  // namespace
}  // namespace quorvel
