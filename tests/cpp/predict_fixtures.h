#pragma once
// Trees built node by node, random plain trees and code matrices, and a naive recursive walk,
// shared by the prediction tests.
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "tree/decision_tree.h"
#include "tree/walks/traversal.h"

namespace quorvel::testing {

// Appends a leaf with every per-node default; returns its number.
inline std::uint32_t push_leaf(DecisionTree& t, double value = 0.0) {
  const auto id = static_cast<std::uint32_t>(push_leaf_node(t));
  t.values[id] = value;
  return id;
}

inline DecisionTree one_leaf(double value) {
  DecisionTree t;
  push_leaf(t, value);
  return t;
}

// Turns leaf p into a numeric split (code <= bin goes left); returns (left, right).
inline std::pair<std::uint32_t, std::uint32_t> split(DecisionTree& t, std::uint32_t p, std::uint32_t feature,
                                                     std::uint16_t bin, bool missing_left = true, double left = 0.0,
                                                     double right = 0.0) {
  const std::uint32_t l = push_leaf(t, left);
  const std::uint32_t r = push_leaf(t, right);
  t.split_features[p] = feature;
  t.split_bins[p] = bin;
  t.left_children[p] = l;
  t.right_children[p] = r;
  t.missing_goes_left[p] = missing_left;
  return {l, r};
}

// A stump on feature f at bin b with leaf values (left, right).
inline DecisionTree stump(std::uint32_t f, std::uint16_t b, double left, double right, bool missing_left = true) {
  DecisionTree t = one_leaf(0.0);
  split(t, 0, f, b, missing_left, left, right);
  return t;
}

// A random tree of the given depth with numeric and (when `categorical`) bitset nodes.
inline DecisionTree random_tree(std::mt19937_64& rng, int depth, std::uint32_t n_cols, std::uint16_t max_bin,
                                bool categorical) {
  DecisionTree t = one_leaf(0.0);
  std::vector<std::uint32_t> frontier{0};
  for (int d = 0; d < depth; ++d) {
    std::vector<std::uint32_t> next;
    for (std::uint32_t p : frontier) {
      if (d > 1 && rng() % 5 == 0) continue;  // some shallower leaves
      const auto f = static_cast<std::uint32_t>(rng() % n_cols);
      const auto b = static_cast<std::uint16_t>(rng() % (max_bin + 1));
      const auto [l, r] = split(t, p, f, b, rng() % 2 == 0);
      if (categorical && rng() % 3 == 0) {
        t.is_cat_split[p] = true;
        t.cat_left_masks[p] = {rng(), rng()};  // codes from 128 up go right
      }
      next.push_back(l);
      next.push_back(r);
    }
    frontier = std::move(next);
  }
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  for (std::size_t i = 0; i < t.values.size(); ++i) t.values[i] = value(rng);
  return t;
}

// Column-major codes n_rows x n_cols below max_code + 1, about one in ten missing.
inline std::vector<std::uint16_t> random_codes(std::mt19937_64& rng, std::size_t n_rows, std::size_t n_cols,
                                               std::uint16_t max_code) {
  std::vector<std::uint16_t> codes(n_rows * n_cols);
  for (auto& c : codes) c = rng() % 10 == 0 ? kMissingCode : static_cast<std::uint16_t>(rng() % (max_code + 1));
  return codes;
}

inline std::vector<std::uint16_t> transpose_codes(const std::vector<std::uint16_t>& col_major, std::size_t n_rows,
                                                  std::size_t n_cols) {
  std::vector<std::uint16_t> row_major(col_major.size());
  for (std::size_t r = 0; r < n_rows; ++r)
    for (std::size_t f = 0; f < n_cols; ++f) row_major[r * n_cols + f] = col_major[f * n_rows + r];
  return row_major;
}

// The plain walk written as plainly as possible: recursion on the node rule.
template <class CodeOf>
double naive_plain_output(const DecisionTree& t, std::size_t node, const CodeOf& code_of) {
  if (t.split_features[node] == kLeafFeature) return t.values[node];
  const std::uint16_t c = code_of(t.split_features[node]);
  bool left;
  if (c == kMissingCode) {
    left = t.missing_goes_left[node];
  } else if (t.is_cat_split[node]) {
    const auto& m = t.cat_left_masks[node];
    left = c / 64 < m.size() && ((m[c / 64] >> (c % 64)) & 1u);
  } else {
    left = c <= t.split_bins[node];
  }
  return naive_plain_output(t, left ? t.left_children[node] : t.right_children[node], code_of);
}

}  // namespace quorvel::testing
