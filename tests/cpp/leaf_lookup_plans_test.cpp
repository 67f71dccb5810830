#include <gtest/gtest.h>

#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "model/multiclass/leaf_lookup_plans.h"
#include "tree/binning/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/growers/leaf_lookup_search.h"
#include "tree/growers/leaf_models.h"

namespace quorvel {
namespace {

// Lookup columns only: `codes[f][r]`, column f's table holding `n_bins[f]` codes (0: not a lookup
// column).
BinnedData lookup_matrix(const std::vector<std::vector<std::uint16_t>>& codes, const std::vector<std::size_t>& n_bins) {
  BinnedData b;
  b.n_features = codes.size();
  b.n_rows = codes[0].size();
  for (std::size_t f = 0; f < codes.size(); ++f) {
    b.bin_indices.insert(b.bin_indices.end(), codes[f].begin(), codes[f].end());
    b.cll_hash_bins.insert(b.cll_hash_bins.end(), codes[f].begin(), codes[f].end());
    b.is_categorical.push_back(n_bins[f] > 0);
    b.cll_is_categorical.push_back(n_bins[f] > 0);
    b.cll_n_bins.push_back(n_bins[f]);
    b.bin_edges.emplace_back(std::max<std::size_t>(n_bins[f], 1), 0.0);
  }
  return b;
}

// Class-major softmax gradients at zero scores for labels y over k classes.
void softmax_at_zero(const std::vector<std::size_t>& y, std::size_t k, std::vector<double>& g, std::vector<double>& h) {
  const std::size_t n = y.size();
  const double p = 1.0 / static_cast<double>(k);
  g.assign(k * n, 0.0);
  h.assign(k * n, p * (1.0 - p));
  for (std::size_t c = 0; c < k; ++c)
    for (std::size_t r = 0; r < n; ++r) g[c * n + r] = p - (y[r] == c ? 1.0 : 0.0);
}

DecisionTree one_leaf() {
  DecisionTree t;
  push_leaf_node(t);
  return t;
}

struct PlanCase {
  std::string name;
  std::vector<std::vector<std::uint16_t>> codes;
  std::vector<std::size_t> n_bins;
  std::vector<std::size_t> y;
  std::optional<LeafLookupPlan> expected;
};

// Two columns whose codes decide the class together; each alone tells part of it.
PlanCase joint_pair(std::size_t n, std::uint16_t na, std::uint16_t nb, std::string name) {
  PlanCase c{std::move(name), {{}, {}}, {na, nb}, {}, std::nullopt};
  for (std::size_t r = 0; r < n; ++r) {
    const auto a = static_cast<std::uint16_t>(r % na), b = static_cast<std::uint16_t>((r / na) % nb);
    c.codes[0].push_back(a);
    c.codes[1].push_back(b);
    c.y.push_back(2 * a < na && 2 * b < nb ? 1 : (a + b) % 2 == 0 ? 0 : 2);
  }
  return c;
}

TEST(LeafLookupPlans, ChoiceOfTheLeafKey) {
  std::vector<PlanCase> cases;
  // Column 1 alone tells more, so it leads the pair and column 0's 2 codes are the stride.
  cases.push_back(joint_pair(96, 2, 4, "a direct pair"));
  cases.back().expected = LeafLookupPlan{8, 2, 0, 1, 0, -1};
  // 20 x 20 codes make 400 cells: the pair is hashed into clamp(400 / 10, 8, 32) buckets.
  cases.push_back(joint_pair(400, 20, 20, "a hashed pair"));
  cases.back().expected = LeafLookupPlan{32, 0, 0, 0, 1, -1};
  PlanCase one = joint_pair(96, 2, 4, "one lookup column");
  one.n_bins[1] = 0;
  cases.push_back(one);
  cases.push_back(joint_pair(7, 2, 4, "seven rows"));
  PlanCase flat = joint_pair(96, 2, 4, "one informative column");
  for (auto& code : flat.codes[1]) code = 0;
  flat.n_bins[1] = 2;
  cases.push_back(flat);
  // Codes at or above their table size (a loaded file's) count in no cell, so the plan is the one
  // of the rows whose codes fit.
  PlanCase beyond = joint_pair(96, 2, 4, "codes beyond the table");
  for (std::size_t r = 0; r < 96; r += 3) {
    beyond.codes[1][r] = 40;
    beyond.y[r] = r % 2;
  }
  cases.push_back(beyond);
  cases.back().expected = LeafLookupPlan{8, 2, 0, 1, 0, -1};

  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    const BinnedData b = lookup_matrix(c.codes, c.n_bins);
    std::vector<double> g, h;
    softmax_at_zero(c.y, 3, g, h);
    std::vector<std::uint32_t> rows(c.y.size());
    std::iota(rows.begin(), rows.end(), 0u);
    const auto plans = choose_leaf_lookup_plan(one_leaf(), b, g, h, rows, LeafPlanSettings{3, 1.0, 0.0, 0.1});
    ASSERT_EQ(plans.size(), 1u);
    ASSERT_EQ(plans[0].has_value(), c.expected.has_value());
    if (!c.expected) continue;
    const LeafLookupPlan& p = *plans[0];
    const LeafLookupPlan& e = *c.expected;
    EXPECT_EQ(std::vector<std::uint64_t>({p.n_cells, p.pair_stride, p.triple_stride}),
              std::vector<std::uint64_t>({e.n_cells, e.pair_stride, e.triple_stride}));
    EXPECT_EQ(std::vector<int>({p.feature, p.feature2, p.feature3}), std::vector<int>({e.feature, e.feature2, e.feature3}));
  }
}

TEST(LeafLookupPlans, APlannedKeyFixesTheLeafTableAndSkipsCodesBeyondIt) {
  // Column 1 holds a code (7) at or above its table size 4, as a loaded file may; its rows add to
  // no cell instead of failing (row 5's cell 11 is beyond the table) or landing in another cell
  // (row 4's cell 7 is that of row 3).
  const BinnedData b = lookup_matrix({{0, 0, 1, 1, 0, 1, 0, 1}, {0, 1, 2, 3, 7, 7, 1, 2}}, {2, 4});
  const std::vector<double> g{-2.0, 1.0, 1.0, -2.0, 0.0, 0.0, 1.0, 1.0}, h(8, 1.0);
  DecisionTree tree = one_leaf();
  const std::vector<std::optional<CatTupleSpec>> keys{CatTupleSpec{8, 4, 0, 1}};
  LeafModelSettings s;
  s.lambda_reg = 1.0;
  s.min_child_weight = 0.5;
  s.cat_lookup_smooth = 1.0;
  s.table_keys = keys;
  std::vector<std::uint32_t> rows(8);
  std::iota(rows.begin(), rows.end(), 0u);
  fit_leaf_models(tree, b, g, h, rows, s);
  ASSERT_TRUE(tree.cat_lookups[0].has_value());
  const CatLookup& lookup = *tree.cat_lookups[0];
  EXPECT_EQ(lookup.feature, 0u);
  EXPECT_EQ(lookup.feature2, 1u);
  EXPECT_EQ(lookup.pair_stride, 4u);
  ASSERT_EQ(lookup.bin_values.size(), 8u);
  // Cells (0, 0) and (1, 3) hold one row of gradient -2 each: they move the same way, the cells
  // of gradient +1 the other way.
  EXPECT_EQ(lookup.bin_values[0], lookup.bin_values[7]);
  EXPECT_GT(lookup.bin_values[0], lookup.default_value);
  EXPECT_LT(lookup.bin_values[1], lookup.default_value);
  EXPECT_EQ(lookup.bin_values[1], lookup.bin_values[6]);
}

}  // namespace
}  // namespace quorvel
