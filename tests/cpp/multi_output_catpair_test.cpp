// Categorical-pair splits of multi-output nodes (diagonal and block mode), the node search and
// grower that use them, and the bucket state of ordered multi-output rounds.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include "model/multiclass/ordered_buckets.h"
#include "platform/failure.h"
#include "test_data.h"
#include "tree/binning/binned_data.h"
#include "tree/binning/binning.h"
#include "tree/decision_tree.h"
#include "tree/growers/grow_multi_output.h"
#include "tree/splits/multi_output_block.h"
#include "tree/splits/multi_output_catpair.h"
#include "tree/splits/multi_output_kernels.h"
#include "tree/splits/multi_output_search.h"
#include "tree/walks/traversal.h"

namespace quorvel {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
using testing::all_rows;

// Features 0 and 2 categorical with `la` and `lb` levels, feature 1 numeric noise; the class of a
// row is (a + 2 b) mod K (a missing level read as 0), so only the pair tells it. Class-major
// softmax gradients at probabilities near 1/K.
struct PairData {
  BinnedData binned;
  std::size_t k = 3;
  std::vector<double> grad, hess;
};

PairData make_pairs(std::size_t n, std::size_t k, int la, int lb, std::uint64_t seed, double missing = 0.05) {
  auto x = testing::random_matrix(n, 3, seed, missing, -3.0, 3.0, {true, false, true}, std::max(la, lb));
  std::mt19937_64 rng(seed + 1);
  std::uniform_real_distribution<double> noise(-1.0, 1.0);
  for (std::size_t r = 0; r < n; ++r) {
    if (!std::isnan(x.at(r, 0))) x.at(r, 0) = std::fmod(x.at(r, 0), la);
    if (!std::isnan(x.at(r, 2))) x.at(r, 2) = std::fmod(x.at(r, 2), lb);
  }
  PairData d;
  d.k = k;
  d.binned = build_binned_data(x.values.data(), n, 3, 32, {true, false, true}, 0);
  d.grad.assign(k * n, 0.0);
  d.hess.assign(k * n, 0.0);
  for (std::size_t r = 0; r < n; ++r) {
    const double a = std::isnan(x.at(r, 0)) ? 0.0 : x.at(r, 0), b = std::isnan(x.at(r, 2)) ? 0.0 : x.at(r, 2);
    const std::size_t y = static_cast<std::size_t>(a + 2.0 * b + (noise(rng) > 0.8 ? 1.0 : 0.0)) % k;
    for (std::size_t j = 0; j < k; ++j) {
      const double p = (1.0 + 0.2 * noise(rng)) / static_cast<double>(k);
      d.grad[j * n + r] = p - (j == y ? 1.0 : 0.0);
      d.hess[j * n + r] = p * (1.0 - p);
    }
  }
  return d;
}

struct Node {
  std::vector<std::uint32_t> rows;
  std::vector<std::uint64_t> features{0, 1, 2};
  std::vector<double> g, h;
  MultiOutputNode view;
};

Node node_of(const PairData& d, std::size_t n_rows) {
  Node nd{all_rows(n_rows), {0, 1, 2}, {}, {}, MultiOutputNode{d.binned, d.grad, d.hess}};
  nd.g.assign(d.k, 0.0);
  nd.h.assign(d.k, 0.0);
  class_sums(nd.rows, {}, d.grad, d.hess, d.k, d.binned.n_rows, nd.g, nd.h);
  MultiOutputNode& v = nd.view;
  v.k = d.k;
  v.stride = d.binned.n_rows;
  v.rows = nd.rows;
  v.features = nd.features;
  v.node_grad = nd.g;
  v.node_hess = nd.h;
  v.lambda = 1.0;
  v.gamma = 0.05;
  v.min_child_hess = 1.0;
  return nd;
}

CatPairParams pair_params(std::uint64_t k_buckets) {
  CatPairParams p;
  p.top_k = 4;
  p.min_node_rows = 100;
  p.max_node_depth = 2;
  p.gain_margin = 1.05;
  p.k_buckets = k_buckets;
  p.enabled = true;
  return p;
}

// The penalised gain of the split that sends the rows marked in `left` left, summed row by row.
double naive_gain(const PairData& d, const MultiOutputNode& n, const std::vector<bool>& left, std::uint64_t choices) {
  const std::size_t k = d.k, stride = d.binned.n_rows;
  std::vector<double> gl(k, 0.0), hl(k, 0.0);
  for (std::size_t i = 0; i < n.rows.size(); ++i)
    if (left[i])
      for (std::size_t j = 0; j < k; ++j) {
        gl[j] += d.grad[j * stride + n.rows[i]];
        hl[j] += d.hess[j * stride + n.rows[i]];
      }
  double sl = 0.0, sr = 0.0, child = 0.0, parent = 0.0;
  for (std::size_t j = 0; j < k; ++j) {
    const double gr = n.node_grad[j] - gl[j], hr = n.node_hess[j] - hl[j];
    sl += hl[j];
    sr += hr;
    child += gl[j] * gl[j] / (hl[j] + n.lambda) + gr * gr / (hr + n.lambda);
    parent += n.node_grad[j] * n.node_grad[j] / (n.node_hess[j] + n.lambda);
  }
  if (sl < n.min_child_hess || sr < n.min_child_hess) return -kInf;
  double gain = 0.5 * (child - parent) - n.gamma;
  const double p = d.binned.split_pessimism;
  if (p > 0.0 && gain > 0.0) {
    const double m = std::min(sl, sr);
    const double v = 0.5 * (1.0 / (sl + n.lambda) + 1.0 / (sr + n.lambda) - 1.0 / (sl + sr + n.lambda));
    const double q = p * std::log(std::max(2.0, static_cast<double>(d.binned.n_features * choices)));
    gain = gain * m / (m + q) - std::max(v, 0.0) * q;
  }
  return gain;
}

// Field-wise equality with the child sums (NaN when unset) compared as bit patterns.
bool same_split(const SplitCandidate& a, const SplitCandidate& b) {
  SplitCandidate x = a, y = b;
  x.left_grad_sum = x.left_hess_sum = y.left_grad_sum = y.left_hess_sum = 0.0;
  return std::isnan(a.left_grad_sum) == std::isnan(b.left_grad_sum) && x == y;
}

std::vector<bool> routed_left(const PairData& d, const SplitCandidate& c, std::span<const std::uint32_t> rows) {
  std::vector<bool> left(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) left[i] = split_goes_left(c, d.binned, rows[i]);
  return left;
}

TEST(MultiOutputCatPair, SmallGridsTryEverySubsetOfTheirCellsWithMissingRowsEitherWay) {
  for (const std::size_t k : {std::size_t{2}, std::size_t{3}, std::size_t{4}}) {
    PairData d = make_pairs(700, k, 2, 2, 40 + k);
    d.binned.split_pessimism = 0.2;
    Node nd = node_of(d, 600);
    // One bucket per feature: the bucketed pass has a single cell, so only the small-grid pass splits.
    const SplitCandidate got = find_best_cat_pair_split_multi_output(nd.view, newton_direction(nd.g, nd.h, 1.0), 0.0,
                                                                     0.0, pair_params(1));
    ASSERT_EQ(got.kind, SplitKind::cat_pair) << k;
    const std::size_t nb = d.binned.bin_edges[0].size() + 1;
    ASSERT_EQ(nb, 3u);
    EXPECT_EQ(got.cat_pair_k_buckets, 3);
    EXPECT_EQ(got.cat_pair_bucket_map_a, (std::vector<std::uint8_t>{0, 1, 2}));
    EXPECT_EQ(got.cat_pair_bucket_map_b, (std::vector<std::uint8_t>{0, 1, 2}));
    EXPECT_EQ(std::set<std::uint64_t>({got.feature, got.cat_pair_feature_b}), (std::set<std::uint64_t>{0, 2}));
    // Brute force over every proper subset of the non-empty cells and both missing directions.
    std::vector<std::uint64_t> cells;
    for (std::uint64_t cell = 0; cell < 9; ++cell) {
      bool seen = false;
      for (const std::uint32_t r : nd.rows) {
        const std::uint16_t a = d.binned.code(got.feature, r), b = d.binned.code(got.cat_pair_feature_b, r);
        seen = seen || (a != kMissingCode && b != kMissingCode && a * 3u + b == cell);
      }
      if (seen) cells.push_back(cell);
    }
    const std::uint64_t choices = (std::uint64_t{1} << (cells.size() - 1)) - 1;
    double best = -kInf;
    for (std::uint64_t s = 1; s + 1 < (std::uint64_t{1} << cells.size()); ++s)
      for (const bool missing_left : {true, false}) {
        SplitCandidate c = got;
        c.cat_pair_cell_mask = 0;
        for (std::size_t p = 0; p < cells.size(); ++p)
          if ((s >> p) & 1u) c.cat_pair_cell_mask |= std::uint64_t{1} << cells[p];
        c.missing_goes_left = missing_left;
        best = std::max(best, naive_gain(d, nd.view, routed_left(d, c, nd.rows), choices));
      }
    EXPECT_NEAR(got.gain, best, 1e-9) << k;
    EXPECT_NEAR(naive_gain(d, nd.view, routed_left(d, got, nd.rows), choices), got.gain, 1e-9) << k;
    EXPECT_EQ(got.cat_pair_cell_mask & ~((std::uint64_t{1} << 9) - 1), 0u);
  }
}

TEST(MultiOutputCatPair, LargerGridsSweepBucketCellsCutAlongTheCodeOrder) {
  // 6 and 5 codes: 30 cells, beyond the small-grid pass.
  PairData d = make_pairs(3000, 3, 5, 4, 7);
  Node nd = node_of(d, 3000);
  for (const std::uint64_t kb : {std::uint64_t{2}, std::uint64_t{3}, std::uint64_t{8}}) {
    const SplitCandidate got = find_best_cat_pair_split_multi_output(nd.view, newton_direction(nd.g, nd.h, 1.0), 1.0,
                                                                     0.0, pair_params(kb));
    ASSERT_EQ(got.kind, SplitKind::cat_pair);
    EXPECT_EQ(got.cat_pair_k_buckets, kb);
    for (const auto* map : {&got.cat_pair_bucket_map_a, &got.cat_pair_bucket_map_b}) {
      // Present codes in runs of nearly equal size: position r of n goes to bucket floor(r kb / n).
      const std::size_t n = map->size() - 1;  // every level is present; the not-kept code is not
      std::vector<std::size_t> size(kb, 0), expected(kb, 0);
      for (std::size_t c = 0; c < n; ++c) ++size.at((*map)[c]);
      for (std::size_t r = 0; r < n; ++r) ++expected[std::min<std::size_t>(kb - 1, r * kb / n)];
      EXPECT_EQ(size, expected);
    }
    if (kb * kb < 64) {
      EXPECT_EQ(got.cat_pair_cell_mask >> (kb * kb), 0u);
    }
    const std::uint64_t cells = static_cast<std::uint64_t>(__builtin_popcountll(got.cat_pair_cell_mask));
    EXPECT_GE(cells, 1u);
    // The reported split routes rows as scored (its cell count bounds the sweep's choices).
    const double routed = naive_gain(d, nd.view, routed_left(d, got, nd.rows), 1);
    EXPECT_NEAR(routed, got.gain, 1e-9);
  }
}

TEST(MultiOutputCatPair, GatesAndTheBarLeaveTheCandidateEmpty) {
  PairData d = make_pairs(700, 3, 2, 2, 5);
  Node nd = node_of(d, 600);
  const std::vector<double> dir = newton_direction(nd.g, nd.h, 1.0);
  const auto search = [&](const MultiOutputNode& n, CatPairParams p, double best_gain = 0.0) {
    return find_best_cat_pair_split_multi_output(n, dir, 0.0, best_gain, p);
  };
  const SplitCandidate found = search(nd.view, pair_params(2));
  ASSERT_TRUE(std::isfinite(found.gain));
  ASSERT_GT(found.gain, 0.0);
  struct Case {
    const char* what;
    std::size_t k = 3;
    std::uint64_t depth = 0;
    std::size_t rows = 600;
    std::vector<std::uint64_t> features{0, 1, 2};
    CatPairParams params;
    double best_gain = 0.0;
    bool searched = false;
  };
  CatPairParams off = pair_params(2), kb0 = off, kb9 = off, top1 = off, margin = off;
  off.enabled = false;
  kb0.k_buckets = 0;
  kb9.k_buckets = 9;
  top1.top_k = 1;
  CatPairParams at_depth = pair_params(2), rows_limit = pair_params(2);
  at_depth.max_node_depth = 1;
  rows_limit.min_node_rows = 600;
  const Case cases[] = {
      {"one output", 1, 0, 600, {0, 1, 2}, pair_params(2)},
      {"switched off", 3, 0, 600, {0, 1, 2}, off},
      {"below the depth limit", 3, 2, 600, {0, 1, 2}, at_depth},
      {"at the depth limit", 3, 1, 600, {0, 1, 2}, at_depth, 0.0, true},
      {"one row short", 3, 0, 599, {0, 1, 2}, rows_limit},
      {"at the row minimum", 3, 0, 600, {0, 1, 2}, rows_limit, 0.0, true},
      {"one categorical feature", 3, 0, 600, {0, 1}, pair_params(2)},
      {"no buckets", 3, 0, 600, {0, 1, 2}, kb0},
      {"81 cells", 3, 0, 600, {0, 1, 2}, kb9},
      {"one ranked feature", 3, 0, 600, {0, 1, 2}, top1},
      {"a gain at the bar", 3, 0, 600, {0, 1, 2}, margin, found.gain / 1.05 * (1.0 + 1e-12)},
      {"a gain above the bar", 3, 0, 600, {0, 1, 2}, margin, found.gain / 1.05 * (1.0 - 1e-9), true},
      {"a NaN best gain", 3, 0, 600, {0, 1, 2}, margin, std::numeric_limits<double>::quiet_NaN(), true},
  };
  for (const Case& c : cases) {
    PairData dk = c.k == 3 ? d : make_pairs(700, c.k, 2, 2, 5);
    Node n = node_of(dk, c.rows);
    n.view.features = c.features;
    n.view.depth = c.depth;
    const SplitCandidate got = find_best_cat_pair_split_multi_output(n.view, dir, 0.0, c.best_gain, c.params);
    if (c.searched) {
      EXPECT_EQ(got.kind, SplitKind::cat_pair) << c.what;
      EXPECT_TRUE(std::isfinite(got.gain)) << c.what;
    } else {
      EXPECT_TRUE(same_split(got, SplitCandidate{})) << c.what;
    }
  }
}

TEST(MultiOutputCatPair, NodeSearchAndGrowerTakeAPairOnlyWhenItBeatsEveryFeature) {
  const PairData d = make_pairs(2000, 3, 3, 3, 11);
  Node nd = node_of(d, 2000);
  MultiOutputScratch scratch(d.k, multi_output_max_bins(d.binned));
  const SplitCandidate plain = find_best_split_multi_output(nd.view, scratch);
  const CatPairParams params = pair_params(8);
  nd.view.cat_pair = &params;
  const SplitCandidate with_pairs = find_best_split_multi_output(nd.view, scratch);
  ASSERT_EQ(with_pairs.kind, SplitKind::cat_pair);
  EXPECT_GT(with_pairs.gain, plain.gain * params.gain_margin);
  const SplitCandidate pair_alone = find_best_cat_pair_split_multi_output(
      nd.view, newton_direction(nd.g, nd.h, 1.0), nd.view.cat_smooth, plain.gain, params);
  EXPECT_TRUE(same_split(with_pairs, pair_alone));
  // A bar no pair reaches keeps the ordinary split.
  CatPairParams high = params;
  high.gain_margin = 1e6;
  nd.view.cat_pair = &high;
  EXPECT_TRUE(same_split(find_best_split_multi_output(nd.view, scratch), plain));

  // The grower places the pair at the root, and every row reaches the child the split sends it to.
  MultiOutputGrowParams p;
  p.k = d.k;
  p.gamma = nd.view.gamma;
  p.depth_limit = 2;
  p.cat_pair = params;
  const std::vector<std::uint8_t> mask(3, 1);
  const DecisionTree tree = grow_multi_output_tree(d.binned, d.grad, d.hess, nd.rows, mask, p);
  ASSERT_NE(tree.cat_pair_feat2[0], kNoFeature);
  std::uint32_t left = 0;
  for (const std::uint32_t r : nd.rows) left += split_goes_left(with_pairs, d.binned, r) ? 1 : 0;
  EXPECT_EQ(tree.node_count[tree.left_children[0]], left);
  EXPECT_EQ(tree.node_count[tree.right_children[0]], nd.rows.size() - left);
  p.cat_pair.enabled = false;
  const DecisionTree without = grow_multi_output_tree(d.binned, d.grad, d.hess, nd.rows, mask, p);
  EXPECT_TRUE(std::all_of(without.cat_pair_feat2.begin(), without.cat_pair_feat2.end(),
                          [](std::uint32_t f) { return f == kNoFeature; }));
}

// ---- The block mode (multiclass_coupled_leaves) ----

// Softmax probabilities that lean on the cell of the two categorical features, their gradients
// and hessians; the class of a row follows the pair too, but not the leaning.
struct BlockPairData {
  PairData d;
  std::vector<double> probs;  // row-major
};

BlockPairData make_block_pairs(std::size_t n, std::size_t k, int la, int lb, std::uint64_t seed) {
  BlockPairData out;
  out.d = make_pairs(n, k, la, lb, seed);
  PairData& d = out.d;
  std::mt19937_64 rng(seed + 3);
  std::normal_distribution<double> noise(0.0, 0.6);
  out.probs.assign(n * k, 0.0);
  for (std::size_t r = 0; r < n; ++r) {
    const std::uint16_t a = d.binned.code(0, r), b = d.binned.code(2, r);
    const std::size_t lean = (a == kMissingCode ? 0u : a * 2u + 1u) + (b == kMissingCode ? 0u : b);
    double sum = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
      out.probs[r * k + j] = std::exp(noise(rng) + (j == lean % k ? 2.5 : 0.0));
      sum += out.probs[r * k + j];
    }
    // The class the rows' gradients point at: the one make_pairs chose.
    std::size_t y = 0;
    for (std::size_t j = 0; j < k; ++j)
      if (d.grad[j * n + r] < 0.0) y = j;
    for (std::size_t j = 0; j < k; ++j) {
      const double p = out.probs[r * k + j] /= sum;
      d.grad[j * n + r] = p - (j == y ? 1.0 : 0.0);
      d.hess[j * n + r] = p * (1.0 - p);
    }
  }
  return out;
}

// Full sums of a set of rows: gradients, hessians, probabilities and their full outer products.
struct RowSums {
  std::vector<double> g, h, p, pp;
};
RowSums row_sums(const BlockPairData& bd, std::span<const std::uint32_t> rows) {
  const std::size_t k = bd.d.k, n = bd.d.binned.n_rows;
  RowSums s{std::vector<double>(k), std::vector<double>(k), std::vector<double>(k), std::vector<double>(k * k)};
  for (const std::uint32_t r : rows)
    for (std::size_t i = 0; i < k; ++i) {
      s.g[i] += bd.d.grad[i * n + r];
      s.h[i] += bd.d.hess[i * n + r];
      s.p[i] += bd.probs[r * k + i];
      for (std::size_t j = 0; j < k; ++j) s.pp[i * k + j] += bd.probs[r * k + i] * bd.probs[r * k + j];
    }
  return s;
}

double naive_block_score(const RowSums& s, double lambda) { return testing::naive_block_decrement(s.g, s.p, s.pp, lambda); }

// The block gain of the split that sends the rows marked in `left` left: the left child's sums
// from its rows, the right child's as the node's totals minus those, the parent's score `parent`
// (pessimism and penalties off).
double naive_block_gain(const BlockPairData& bd, const MultiOutputNode& n, const RowSums& totals,
                        const std::vector<bool>& left, double parent) {
  std::vector<std::uint32_t> l;
  for (std::size_t i = 0; i < n.rows.size(); ++i)
    if (left[i]) l.push_back(n.rows[i]);
  const RowSums sl = row_sums(bd, l);
  RowSums sr = totals;
  for (std::size_t i = 0; i < sr.g.size(); ++i) {
    sr.g[i] -= sl.g[i];
    sr.h[i] -= sl.h[i];
    sr.p[i] -= sl.p[i];
  }
  for (std::size_t i = 0; i < sr.pp.size(); ++i) sr.pp[i] -= sl.pp[i];
  const double hl = std::accumulate(sl.h.begin(), sl.h.end(), 0.0), hr = std::accumulate(sr.h.begin(), sr.h.end(), 0.0);
  if (hl < n.min_child_hess || hr < n.min_child_hess) return -kInf;
  const double gain = 0.5 * (naive_block_score(sl, n.lambda) + naive_block_score(sr, n.lambda) - parent) - n.gamma;
  return std::isfinite(gain) ? gain : -kInf;
}

// A node of the block data with its block inputs (the node's probability totals, full matrix).
struct BlockPairNode {
  Node nd;
  RowSums totals;
  CatPairBlock block;
};
BlockPairNode block_pair_node(const BlockPairData& bd, std::size_t n_rows) {
  BlockPairNode b{node_of(bd.d, n_rows), {}, {}};
  b.nd.view.probs = bd.probs;
  b.totals = row_sums(bd, b.nd.rows);
  b.block = {true, b.totals.p, b.totals.pp, naive_block_score(b.totals, b.nd.view.lambda)};
  return b;
}

// The best cell subset of the 3 x 3 code grid of features 0 and 2 by brute force: each subset of
// the non-empty cells that leaves the last one on the right (the other half are the same splits
// mirrored, but the right child's sums are the node's minus the left ones), missing rows either
// way, scored by `gain_of(left rows)`.
template <class GainOf>
SplitCandidate brute_force_grid(const PairData& d, const MultiOutputNode& n, GainOf gain_of) {
  std::vector<std::uint64_t> cells;
  for (std::uint64_t cell = 0; cell < 9; ++cell)
    for (const std::uint32_t r : n.rows) {
      const std::uint16_t a = d.binned.code(0, r), b = d.binned.code(2, r);
      if (a != kMissingCode && b != kMissingCode && a * 3u + b == cell) {
        cells.push_back(cell);
        break;
      }
    }
  SplitCandidate best;
  best.kind = SplitKind::cat_pair;
  best.feature = 0;
  best.cat_pair_feature_b = 2;
  best.cat_pair_bucket_map_a = best.cat_pair_bucket_map_b = {0, 1, 2};
  best.cat_pair_k_buckets = 3;
  SplitCandidate c = best;
  best.gain = -kInf;
  for (std::uint64_t s = 1; s < (std::uint64_t{1} << (cells.size() - 1)); ++s)
    for (const bool missing_left : {true, false}) {
      c.cat_pair_cell_mask = 0;
      for (std::size_t p = 0; p < cells.size(); ++p)
        if ((s >> p) & 1u) c.cat_pair_cell_mask |= std::uint64_t{1} << cells[p];
      c.missing_goes_left = missing_left;
      c.gain = gain_of(routed_left(d, c, n.rows));
      if (c.gain > best.gain + 1e-12) best = c;
    }
  return best;
}

// The cells and missing direction of a pair split as the set of rows it sends left (a mask and its
// complement with the missing rows the other way are the same split).
std::vector<bool> left_rows_up_to_side(const PairData& d, const SplitCandidate& c, std::span<const std::uint32_t> rows) {
  std::vector<bool> left = routed_left(d, c, rows);
  if (!left.empty() && !left[0]) left.flip();
  return left;
}

TEST(MultiOutputCatPairBlock, SmallGridGainIsTheBruteForceBlockGainAndItsChoiceDiffersFromTheDiagonal) {
  // Data on which the two modes pick different cells (the diagonal choice: its own brute force).
  for (const auto& [k, seed] : {std::pair{std::size_t{3}, std::uint64_t{2}}, std::pair{std::size_t{4}, std::uint64_t{24}}}) {
    const BlockPairData bd = make_block_pairs(600, k, 2, 2, seed);
    BlockPairNode b = block_pair_node(bd, 600);
    const MultiOutputNode& n = b.nd.view;
    const std::vector<double> dir = newton_direction(b.nd.g, b.nd.h, 1.0);
    // One bucket per feature: only the small-grid pass splits.
    const SplitCandidate got = find_best_cat_pair_split_multi_output(n, dir, 0.0, 0.0, pair_params(1), b.block);
    ASSERT_EQ(got.kind, SplitKind::cat_pair) << k;
    ASSERT_EQ(std::set<std::uint64_t>({got.feature, got.cat_pair_feature_b}), (std::set<std::uint64_t>{0, 2}));
    const double parent = b.block.parent;
    const SplitCandidate want =
        brute_force_grid(bd.d, n, [&](const std::vector<bool>& left) { return naive_block_gain(bd, n, b.totals, left, parent); });
    EXPECT_NEAR(got.gain, want.gain, 1e-9 * std::fabs(want.gain)) << k;
    EXPECT_EQ(left_rows_up_to_side(bd.d, got, n.rows), left_rows_up_to_side(bd.d, want, n.rows)) << k;
    // The diagonal search (not wanted, or its own brute force) sends other rows left on this data.
    const SplitCandidate diagonal = find_best_cat_pair_split_multi_output(n, dir, 0.0, 0.0, pair_params(1));
    const SplitCandidate diagonal_want = brute_force_grid(
        bd.d, n, [&](const std::vector<bool>& left) { return naive_gain(bd.d, n, left, 1); });
    EXPECT_EQ(left_rows_up_to_side(bd.d, diagonal, n.rows), left_rows_up_to_side(bd.d, diagonal_want, n.rows)) << k;
    EXPECT_NE(left_rows_up_to_side(bd.d, got, n.rows), left_rows_up_to_side(bd.d, diagonal, n.rows)) << k;
  }
}

TEST(MultiOutputCatPairBlock, BucketSweepScoresItsChoiceByTheBlockGain) {
  // 6 and 5 codes: beyond the small grids, the bucket cells are swept in their projected order.
  const BlockPairData bd = make_block_pairs(3000, 4, 5, 4, 9);
  BlockPairNode b = block_pair_node(bd, 3000);
  const MultiOutputNode& n = b.nd.view;
  const std::vector<double> dir = newton_direction(b.nd.g, b.nd.h, 1.0);
  for (const std::uint64_t kb : {std::uint64_t{3}, std::uint64_t{8}}) {
    const SplitCandidate got = find_best_cat_pair_split_multi_output(n, dir, 1.0, 0.0, pair_params(kb), b.block);
    ASSERT_EQ(got.kind, SplitKind::cat_pair) << kb;
    EXPECT_EQ(got.cat_pair_k_buckets, kb);
    EXPECT_NEAR(naive_block_gain(bd, n, b.totals, routed_left(bd.d, got, n.rows), b.block.parent), got.gain,
                1e-9 * std::fabs(got.gain))
        << kb;
  }
}

TEST(MultiOutputCatPairBlock, NodeSearchPassesItsBlockStatisticsAndManyClassesStayDiagonal) {
  struct Case {
    std::size_t k;
    bool block;
  } cases[] = {{3, true}, {65, false}};
  for (const Case& c : cases) {
    const BlockPairData bd = make_block_pairs(1500, c.k, 2, 2, 31 + c.k);
    BlockPairNode b = block_pair_node(bd, 1500);
    MultiOutputNode& n = b.nd.view;
    const CatPairParams params = pair_params(1);
    n.cat_pair = &params;
    n.coupled = true;
    MultiOutputScratch scratch(c.k, multi_output_max_bins(bd.d.binned));
    const SplitCandidate searched = find_best_split_multi_output(n, scratch);
    n.coupled = false;
    const SplitCandidate plain = find_best_split_multi_output(n, scratch);
    ASSERT_EQ(searched.kind, SplitKind::cat_pair) << c.k;
    // What the pair search gives with the node's block inputs (its direction is the full-hessian one).
    const std::vector<double> dir =
        c.block ? newton_direction_full_hessian(b.nd.g, b.totals.p, b.totals.pp, n.lambda)
                : newton_direction(b.nd.g, b.nd.h, n.lambda);
    const SplitCandidate direct = find_best_cat_pair_split_multi_output(n, dir, 0.0, -kInf, params, b.block);
    EXPECT_NEAR(searched.gain, direct.gain, 1e-9 * std::fabs(direct.gain)) << c.k;
    EXPECT_EQ(searched.cat_pair_cell_mask, direct.cat_pair_cell_mask) << c.k;
    // Above 64 classes the wish for blocks is ignored: the diagonal split, bit for bit.
    EXPECT_EQ(same_split(searched, plain), !c.block) << c.k;
  }
}

TEST(MultiOutputCatPairBlock, NonFiniteBlockScoresCountAsZeroAndNonFiniteGainsAreDropped) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    double row_prob;    // written into one probability of row 7 (finite: left alone)
    double parent;      // replaces the parent block score when not 0
  } cases[] = {{"clean", 0.0, 0.0}, {"a NaN probability", nan, 0.0}, {"an infinite probability", kInf, 0.0},
               {"a NaN parent score", 0.0, nan}, {"an infinite parent score", 0.0, kInf}};
  for (const Case& c : cases) {
    BlockPairData bd = make_block_pairs(600, 3, 2, 2, 73);
    if (c.row_prob != 0.0) bd.probs[7 * 3 + 1] = c.row_prob;
    BlockPairNode b = block_pair_node(bd, 600);
    if (c.parent != 0.0) b.block.parent = c.parent;
    const MultiOutputNode& n = b.nd.view;
    const SplitCandidate got =
        find_best_cat_pair_split_multi_output(n, newton_direction(b.nd.g, b.nd.h, 1.0), 0.0, 0.0, pair_params(1), b.block);
    if (!std::isfinite(b.block.parent)) {
      EXPECT_TRUE(same_split(got, SplitCandidate{})) << c.what;
      continue;
    }
    // A child whose sums are not finite scores 0, as a block that is not positive definite does.
    const SplitCandidate want = brute_force_grid(
        bd.d, n, [&](const std::vector<bool>& left) { return naive_block_gain(bd, n, b.totals, left, b.block.parent); });
    ASSERT_TRUE(std::isfinite(want.gain)) << c.what;
    if (want.gain > 0.0) {
      EXPECT_NEAR(got.gain, want.gain, 1e-9 * std::fabs(want.gain)) << c.what;
    } else {
      EXPECT_TRUE(same_split(got, SplitCandidate{})) << c.what;
    }
  }
}

TEST(MultiOutputCatPairBlock, CellSumsHoldOneGridOfAtMost64CellsSizedOnce) {
  // K = 64 (the largest block K) and 64 bucket cells: 64 K^2 products, whatever the codes.
  const std::size_t k = 64;
  CatPairBlockCells cells;
  cells.size_for(k, 64);
  const std::size_t held = cells.doubles_held();
  EXPECT_EQ(held, 64 * k + 64 * k * k + k + k * k);
  std::vector<double> prob(k);
  for (std::size_t j = 0; j < k; ++j) prob[j] = static_cast<double>(j + 1) / 100.0;
  std::vector<double> p(k, 0.0), pp(k * k, 0.0);
  for (const std::size_t grid : {std::size_t{12}, std::size_t{64}, std::size_t{9}}) {
    cells.clear(grid);
    cells.add(grid - 1, prob.data());
    cells.add(grid - 1, prob.data());
    cells.add_missing(prob.data());
    std::fill(p.begin(), p.end(), 0.0);
    std::fill(pp.begin(), pp.end(), 0.0);
    cells.add_cell_to(grid - 1, p, pp);
    EXPECT_EQ(p[5], 2.0 * prob[5]);
    EXPECT_EQ(pp[5 * k + 3], 2.0 * prob[5] * prob[3]);
    EXPECT_EQ(pp[3 * k + 5], 0.0);  // lower triangle only
    EXPECT_EQ(cells.missing_pp()[5 * k + 3], prob[5] * prob[3]);
    EXPECT_EQ(cells.doubles_held(), held);  // no grid allocates
  }
  EXPECT_THROW(cells.clear(65), InternalFailure);
  EXPECT_THROW(cells.add(64, prob.data()), InternalFailure);
}

TEST(MultiOutputCatPairBlock, CoupledTreesWithPairsAreThreadIndependent) {
  // Five features (pair search at the root and below) and enough rows for the parallel feature fold.
  const std::size_t n = 24000, k = 4;
  const BlockPairData bd0 = make_block_pairs(n, k, 3, 3, 55);
  auto x = testing::random_matrix(n, 5, 56, 0.05, -2.0, 2.0, {true, false, true, false, false}, 3);
  BlockPairData bd = bd0;
  for (std::size_t r = 0; r < n; ++r) {
    x.at(r, 0) = bd0.d.binned.code(0, r) == kMissingCode ? std::numeric_limits<double>::quiet_NaN()
                                                          : static_cast<double>(bd0.d.binned.code(0, r));
    x.at(r, 2) = bd0.d.binned.code(2, r) == kMissingCode ? std::numeric_limits<double>::quiet_NaN()
                                                          : static_cast<double>(bd0.d.binned.code(2, r));
  }
  bd.d.binned = build_binned_data(x.values.data(), n, 5, 32, {true, false, true, false, false}, 0);
  const std::vector<std::uint32_t> rows = all_rows(n);
  MultiOutputGrowParams p;
  p.k = k;
  p.depth_limit = 3;
  p.gamma = 0.05;
  p.coupled = true;
  p.probs = bd.probs;
  p.cat_pair = pair_params(4);
  p.cat_pair.max_node_depth = 1;
  const std::vector<std::uint8_t> mask(5, 1);
  DecisionTree one, eight;
  tbb::task_arena(1).execute([&] { one = grow_multi_output_tree(bd.d.binned, bd.d.grad, bd.d.hess, rows, mask, p); });
  tbb::task_arena(8).execute([&] { eight = grow_multi_output_tree(bd.d.binned, bd.d.grad, bd.d.hess, rows, mask, p); });
  EXPECT_EQ(one, eight);
  EXPECT_TRUE(std::any_of(one.cat_pair_feat2.begin(), one.cat_pair_feat2.end(),
                          [](std::uint32_t f) { return f != kNoFeature; }));
}

// ---- Bucket state of ordered multi-output rounds ----

DecisionTree constant_tree(double value) {
  TreeNodes nodes = tree_nodes_with_capacity(1);
  push_leaf_node(nodes);
  nodes.values[0] = value;
  return into_decision_tree(std::move(nodes));
}

TEST(OrderedBuckets, RowsAreDealtAlongOneShuffleAndEachBucketTrainsOnTheOthers) {
  // Rows, buckets asked for, buckets made.
  for (const auto& [n, requested, expected] :
       {std::tuple{10u, 4u, 4u}, std::tuple{3u, 4u, 3u}, std::tuple{9u, 1u, 1u}}) {
    OrderedBuckets b(n, requested, 2, 77, {0.5, -0.5});
    ASSERT_EQ(b.count(), expected);
    std::vector<std::size_t> size(expected, 0);
    for (std::size_t r = 0; r < n; ++r) ++size.at(b.bucket_of(r));
    for (std::size_t i = 0; i < expected; ++i) {
      // Positions p, p + nb, ... of the shuffle: the first n mod nb buckets hold one row more.
      EXPECT_EQ(size[i], n / expected + (i < n % expected ? 1 : 0));
      const std::vector<std::uint32_t>& rows = b.training_rows(i);
      EXPECT_EQ(rows.size(), n - size[i]);
      std::vector<std::uint32_t> want;
      for (std::size_t other = 0; other < expected; ++other)
        for (std::uint32_t r = 0; r < n; ++r)
          if (other != i && b.bucket_of(r) == other) want.push_back(r);
      EXPECT_EQ(rows, want);
    }
    const auto& start = b.ordered_scores();
    EXPECT_EQ(start[0], std::vector<double>(n, 0.5));
    EXPECT_EQ(start[1], std::vector<double>(n, -0.5));
  }
  EXPECT_THROW(OrderedBuckets(10, 0, 2, 1, {}), InternalFailure);
}

TEST(OrderedBuckets, RebuiltCopiesEqualTheCopiesTheRoundsAdded) {
  // Two rounds of K = 3 classes, 4 buckets and 2 members stored class-major, bucket-major and
  // member-minor: a rebuild from the stored trees gives every bucket back its own trees.
  const std::size_t n = 11, k = 3, nb = 4, members = 2;
  const BinnedData data = build_binned_data(std::vector<double>(n, 1.0).data(), n, 1, 4, {false}, 0);
  OrderedBuckets added(n, nb, k, 5, {});
  OrderedBuckets rebuilt(n, nb, k, 5, {});
  std::vector<DecisionTree> trees;
  std::vector<double> weights;
  for (std::size_t round = 0; round < 2; ++round)
    for (std::size_t c = 0; c < k; ++c)
      for (std::size_t b = 0; b < nb; ++b)
        for (std::size_t j = 0; j < members; ++j) {
          const double v = 1.0 + static_cast<double>(trees.size()) * 0.37;
          trees.push_back(constant_tree(v));
          weights.push_back(1.0);
          added.add(b, c, std::vector<double>(n, v), 0.3);
        }
  rebuilt.rebuild(trees, weights, data, members, 0.3);
  EXPECT_EQ(rebuilt.ordered_scores(), added.ordered_scores());
  for (std::size_t r = 0; r < n; ++r) EXPECT_NE(added.ordered_scores()[0][r], 0.0);
}

}  // namespace
}  // namespace quorvel
