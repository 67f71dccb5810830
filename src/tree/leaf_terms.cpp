/*
 * Adds up a leaf's extra output for one row from three sources: ramp terms, one pair term and
 * quadratic terms. Both public functions reduce their matrix layout to an index callback and a
 * test that the row is inside, then share one template that reads codes through that callback.
 */
#include "tree/leaf_terms.h"

#include <limits>
#include <optional>

#include "platform/failure.h"
#include "platform/numeric.h"
#include "tree/binning/binned_data.h"

namespace quorvel {
namespace {

// The largest u64 is at least any codes_len, so the bounds test in code_at rejects it without a
// separate overflow case.
constexpr std::uint64_t kBeyond = std::numeric_limits<std::uint64_t>::max();

// The two layouts differ only in where a feature's code lives and in when the row itself lies
// outside the matrix; `index(f)` answers kBeyond for a cell outside the matrix.
template <class Index>
double leaf_terms(const DecisionTree& tree, std::uint64_t leaf, const std::uint16_t* codes,
                  std::size_t codes_len, bool row_inside, Index index) {
  auto code_at = [&](std::uint64_t f) -> std::optional<std::uint16_t> {
    const std::uint64_t i = index(f);
    if (i >= codes_len) return std::nullopt;
    return codes[i];
  };
  double sum = 0.0;
  if (!tree.ramp_slopes.empty()) {
    if (!row_inside) return 0.0;
    const std::uint64_t k = tree.ramp_k;
    // Leaf l owns slots l * k to l * k + k - 1: with k = 2, leaf 3 reads slots 6 and 7 and needs 8
    // features. Saturation keeps an overflowing product huge, so the test fails instead of passing
    // on a wrapped small number.
    if (k > 0 && tree.ramp_features.size() >= saturating_mul(saturating_add(leaf, 1), k)) {
      for (std::uint64_t s = 0; s < k; ++s) {
        const std::uint64_t slot = leaf * k + s;
        const std::uint32_t f = tree.ramp_features[slot];
        if (f == kNoFeature) continue;
        const auto c = code_at(f);
        if (!c || *c == kMissingCode) continue;
        sum += static_cast<double>(*c) * at(tree.ramp_slopes, slot);
      }
    }
  } else if (!row_inside || (tree.leaf_pair_slopes.empty() && tree.quad_slopes.empty())) {
    return 0.0;
  }
  if (leaf < tree.leaf_pair_slopes.size() && saturating_add(saturating_mul(leaf, 2), 1) < tree.leaf_pair_features.size()) {
    const std::uint32_t a = tree.leaf_pair_features[2 * leaf];
    const std::uint32_t b = tree.leaf_pair_features[2 * leaf + 1];
    if (a != kNoFeature && b != kNoFeature) {
      const auto ca = code_at(a);
      const auto cb = code_at(b);
      // A code beyond the matrix ends the evaluation with the sum so far; a missing code drops
      // just the pair term.
      if (!ca || !cb) return sum;
      if (*ca != kMissingCode && *cb != kMissingCode)
        sum += static_cast<double>(*cb) * (static_cast<double>(*ca) * tree.leaf_pair_slopes[leaf]);
    }
  }
  const std::uint64_t n = tree.quad_n_interactions;
  if (!tree.quad_slopes.empty() && n > 0 && tree.quad_slopes.size() >= saturating_mul(saturating_add(leaf, 1), n)) {
    for (std::uint64_t m = 0; m < n; ++m) {
      // The pairs are shared by all leaves, while the slopes are stored per leaf, n at a time.
      const auto& [a, b] = at(tree.quad_pairs, m);
      const auto ca = code_at(a);
      const auto cb = code_at(b);
      if (!ca || !cb || *ca == kMissingCode || *cb == kMissingCode) continue;
      sum += static_cast<double>(*cb) * (static_cast<double>(*ca) * at(tree.quad_slopes, leaf * n + m));
    }
  }
  return sum;
}

}  // namespace

double eval_leaf_terms(const DecisionTree& tree, std::uint64_t leaf, const std::uint16_t* codes,
                       std::size_t codes_len, std::uint64_t stride, std::uint64_t row) {
  // Without row < stride, row 100 of a 100-row column would read row 0 of the next feature.
  return leaf_terms(tree, leaf, codes, codes_len, row < stride, [&](std::uint64_t f) {
    std::uint64_t i;
    if (__builtin_mul_overflow(f, stride, &i) || __builtin_add_overflow(i, row, &i)) return kBeyond;
    return i;
  });
}

double eval_leaf_terms_row_major(const DecisionTree& tree, std::uint64_t leaf, const std::uint16_t* codes,
                                 std::size_t codes_len, std::uint64_t n_cols, std::uint64_t row) {
  std::uint64_t base;
  const bool base_ok = !__builtin_mul_overflow(row, n_cols, &base);
  // With n_cols = 0 every row would start at 0, hence the first test. A wrapped base is never
  // used, since leaf_terms returns before calling the index.
  const bool inside = n_cols > 0 && base_ok && base < codes_len;
  return leaf_terms(tree, leaf, codes, codes_len, inside, [&](std::uint64_t f) {
    std::uint64_t i;
    if (__builtin_add_overflow(base, f, &i)) return kBeyond;
    return i;
  });
}

}  // namespace quorvel
