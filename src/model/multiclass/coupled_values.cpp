/*
 * Solves a vector of class values for each tree node that listed rows reach. Nodes are first given
 * entry and exit numbers, and each row is walked to its leaf once. A depth-first walk then sums
 * the gradient and hessian of a node's rows, solves that node's system, and partitions the row
 * positions in place between the two children. The gradient and hessian buffers are shared by all
 * nodes, so a node must be solved before the walk moves on.
 */
#include "model/multiclass/coupled_values.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "helpers/linear_solve.h"
#include "model/model_record.h"
#include "platform/failure.h"
#include "platform/numeric.h"
#include "tree/splits/multi_output_block.h"
#include "tree/walks/traversal.h"

namespace quorvel {
namespace {

// Depth-first entry and exit numbers: node q lies in p's subtree iff in[p] <= in[q] < out[p].
void subtree_intervals(const DecisionTree& tree, std::vector<std::uint32_t>& in, std::vector<std::uint32_t>& out) {
  // A root with two leaves gets in = 0, 1, 2 and out = 3, 2, 3. Nodes that cannot be reached from
  // the root keep the empty interval 0, 0.
  const std::size_t n = tree.values.size();
  in.assign(n, 0);
  out.assign(n, 0);
  std::uint32_t clock = 0;
  std::vector<std::pair<std::uint32_t, bool>> stack{{0u, false}};
  while (!stack.empty()) {
    const auto [p, done] = stack.back();
    stack.pop_back();
    check(p < n, "child beyond the tree");
    if (done) {
      out[p] = clock;
      continue;
    }
    in[p] = clock++;
    // Pushed beneath the children, so it is popped once the whole subtree is numbered and the
    // clock gives the exit number.
    stack.push_back({p, true});
    if (at(tree.split_features, p) != kLeafFeature) {
      const std::uint32_t l = at(tree.left_children, p), r = at(tree.right_children, p);
      // Indices that grow along every path rule out cycles, so the walk ends.
      check(l > p && r > p, "a child before its parent");
      stack.push_back({r, false});
      stack.push_back({l, false});
    }
  }
}

// One node's Newton step from its sums: (H + r I) x = -G, centred, capped by its decrement.
void solve_node(const CoupledSettings& s, std::uint32_t count, const std::vector<double>& g,
                const std::vector<double>& h_lower, std::span<double> out) {
  const std::size_t k = s.k;
  // The ridge shrinks towards lambda as rows accumulate: lambda 1 gives 1.5 at 4 rows and 1.1 at
  // 100. The softmax hessian is singular along equal shifts of all classes, so the floor of 1e-6
  // keeps the system solvable when lambda is 0.
  const double r = std::max(s.lambda / std::sqrt(static_cast<double>(std::max<std::uint32_t>(count, 1))) + s.lambda,
                            1e-6);
  std::vector<double> a(k * k), b(k);
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = 0; j < i; ++j) a[i * k + j] = a[j * k + i] = h_lower[i * k + j];
    a[i * k + i] = h_lower[i * k + i] + r;
    b[i] = -g[i];
  }
  std::vector<double> x = solve_spd(k, a, b);
  // Adding one constant to every class leaves the softmax unchanged, so the mean is removed.
  double mean = 0.0;
  for (const double v : x) mean += v;
  mean /= static_cast<double>(k);
  for (double& v : x) v -= mean;
  double d = 0.0;
  for (std::size_t i = 0; i < k; ++i) d += g[i] * x[i];
  d = -d;
  const double cap = s.decrement_cap > 0.0 ? s.decrement_cap : 1.0;
  // With d = 4 and a cap of 1 the step is halved. A d that is not finite leaves the step unscaled.
  if (std::isfinite(d) && d > cap * cap) {
    const double f = cap / std::sqrt(d);
    for (double& v : x) v *= f;
  }
  std::copy(x.begin(), x.end(), out.begin());
}

}  // namespace

CoupledSettings coupled_settings(const QuorvelModel& model, std::size_t k) {
  return CoupledSettings{k, model.lambda_reg, model.newton_decrement_cap, model.label_smooth, model.class_weights};
}

CoupledValues solve_coupled_node_values(const DecisionTree& tree, const BinnedData& data,
                                        std::span<const double> labels, std::span<const double> probs,
                                        std::span<const std::uint32_t> rows, const CoupledSettings& s) {
  const std::size_t k = s.k, n_nodes = tree.values.size();
  CoupledValues res;
  // Empty counts make present() false. An empty row list instead returns zeros of full size.
  if (k == 0 || k > kMaxBlockClasses) return res;
  res.values.assign(n_nodes * k, 0.0);
  res.counts.assign(n_nodes, 0);
  if (rows.empty()) return res;
  check(n_nodes > 0, "rows listed for a tree without nodes");
  std::vector<std::uint32_t> in, out;
  subtree_intervals(tree, in, out);
  // Each row's leaf decides its side at every node of its path.
  std::vector<std::uint32_t> leaf_in(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    check(rows[i] < labels.size() && (static_cast<std::size_t>(rows[i]) + 1) * k <= probs.size(),
          "row beyond the labels or probabilities");
    // Keeping the leaf's entry number turns the side taken at any node into an interval test, with
    // no further tree walk.
    leaf_in[i] = in[leaf_index_binned(tree, data, rows[i])];
  }
  std::vector<std::size_t> idx(rows.size());  // positions in rows, grouped by node as the walk descends
  for (std::size_t i = 0; i < rows.size(); ++i) idx[i] = i;
  const bool weighted = s.class_weights.size() == k;
  std::vector<double> g(k), h(k * k), t(k);
  struct Task {
    std::uint32_t node;
    std::size_t begin, end;
  };
  std::vector<Task> stack{{0u, 0, rows.size()}};
  std::vector<std::size_t> spare_idx(rows.size());
  while (!stack.empty()) {
    const Task task = stack.back();
    stack.pop_back();
    const std::uint32_t p = task.node;
    std::fill(g.begin(), g.end(), 0.0);
    std::fill(h.begin(), h.end(), 0.0);
    // The node's rows in list order: the partitions below are stable.
    for (std::size_t q = task.begin; q < task.end; ++q) {
      const std::uint32_t r = rows[idx[q]];
      const std::uint64_t y = saturating_cast<std::uint64_t>(labels[r]);
      // A label of k or more gets weight 1 and matches no class in the one-hot below; the test on
      // y also guards the index.
      const double w = weighted && y < k ? s.class_weights[y] : 1.0;
      for (std::size_t i = 0; i < k; ++i) {
        const double onehot = y == i ? 1.0 : 0.0;
        // With k = 4 and smoothing 0.1, the row's own class gets 0.925 and the others 0.025 each.
        t[i] = s.label_smooth > 0.0 ? (1.0 - s.label_smooth) * onehot + s.label_smooth / static_cast<double>(k)
                                    : onehot;
      }
      const double* p_r = probs.data() + static_cast<std::size_t>(r) * k;
      for (std::size_t i = 0; i < k; ++i) {
        g[i] += w * (p_r[i] - t[i]);
        // Only the lower triangle is summed; solve_node mirrors it.
        for (std::size_t j = 0; j < i; ++j) h[i * k + j] += w * (-p_r[i] * p_r[j]);
        h[i * k + i] += w * p_r[i] * (1.0 - p_r[i]);
      }
    }
    const std::size_t count = task.end - task.begin;
    res.counts[p] = static_cast<std::uint32_t>(std::min<std::size_t>(count, UINT32_MAX));
    if (count > 0) solve_node(s, res.counts[p], g, h, std::span<double>(res.values).subspan(p * k, k));
    // Nodes below an empty one are not visited and keep their zero values and counts.
    if (tree.split_features[p] == kLeafFeature || count == 0) continue;
    const std::uint32_t l = tree.left_children[p], rc = tree.right_children[p];
    // Stable partition: rows whose leaf lies in the left subtree first.
    std::size_t nl = 0, nr = 0;
    for (std::size_t q = task.begin; q < task.end; ++q) {
      const std::uint32_t e = leaf_in[idx[q]];
      // The write position never passes q, so no unread entry is overwritten. Right-hand rows wait
      // in spare_idx and are copied in behind the left ones.
      if (in[l] <= e && e < out[l]) idx[task.begin + nl++] = idx[q];
      else spare_idx[nr++] = idx[q];
    }
    std::copy_n(spare_idx.begin(), nr, idx.begin() + static_cast<std::ptrdiff_t>(task.begin + nl));
    // The children own disjoint ranges of idx, so partitioning one leaves the other's rows in
    // place.
    stack.push_back({rc, task.begin + nl, task.end});
    stack.push_back({l, task.begin, task.begin + nl});
  }
  return res;
}

}  // namespace quorvel
