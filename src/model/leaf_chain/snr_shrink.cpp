/*
 * Scales leaf values toward zero where the per-row values x vary widely around their leaf mean.
 * One pass over the rows gathers each leaf's count, sum and sum of squares, and a pass over the
 * nodes turns them into a factor of at most 1.
 */
#include "model/leaf_chain/snr_shrink.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "model/leaf_chain/leaf_post.h"
#include "platform/failure.h"
#include "tree/walks/traversal.h"

namespace quorvel {

void shrink_leaves_by_snr(DecisionTree& tree, const BinnedData& data, std::span<const double> x,
                          std::span<const std::uint32_t> rows, double power) {
  if (!(power > 0.0) || tree.values.empty()) return;
  const std::size_t n = tree.values.size();
  std::vector<double> s(n, 0.0), q(n, 0.0);
  std::vector<std::uint64_t> count(n, 0);
  const std::vector<std::uint32_t> leaves = leaves_of_rows(tree, data, rows);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const std::uint32_t r = rows[k], leaf = leaves[k];
    check(leaf < n, "leaf index outside the tree");
    const double v = at(x, r);
    s[leaf] += v;
    q[leaf] += v * v;
    count[leaf] += 1;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (count[i] < 2 || at(tree.split_features, i) != kLeafFeature) continue;
    const double c = static_cast<double>(count[i]);
    const double mean = s[i] / c, m2 = mean * mean;
    // Rounding can take this difference slightly below zero, hence the floor.
    const double var = std::max(q[i] / c - m2, 0.0);
    const double d = var / c + m2;
    // Rows with x of 1 and 3 give m2 4, var 1, d 4.5 and ratio 0.889.
    const double ratio = d > 1e-30 ? std::min(1.0, m2 / d) : 1.0;
    tree.values[i] *= std::pow(ratio, power);
  }
}

}  // namespace quorvel
