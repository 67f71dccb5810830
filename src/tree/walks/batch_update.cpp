#include "tree/walks/batch_update.h"

#include <algorithm>
#include <vector>

#include "platform/failure.h"
#include "platform/parallel.h"
#include "tree/cat_lookup.h"
#include "tree/leaf_terms.h"

namespace quorvel {
namespace {

constexpr std::size_t kLeafSortBelow = 65536;
constexpr std::size_t kLeafSortChunk = 65536;
constexpr std::size_t kRowChunk = 4096;

// Rows up to the limit run in order on the calling thread; larger batches are cut into fixed
// chunks of `chunk` rows spread over the caller's pool. Each row's update depends on that row
// alone, and no chunk boundary depends on the thread count.
template <class RowFn>
void for_rows(std::size_t n, std::size_t sequential_limit, std::size_t chunk, RowFn&& fn) {
  if (n == 0) return;
  const auto body = [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) fn(i);
  };
  if (n <= sequential_limit) {
    body(0, n);
    return;
  }
  parallel_chunks(n, chunk, body);
}

// Row i's leaf: the grower's record when it has one (0xFFFFFFFF: none), else walked.
std::uint32_t recorded_or_walked_leaf(const DecisionTree& tree, const BinnedData& binned,
                                      std::span<const std::uint32_t> leaf_ids, std::size_t i) {
  const std::uint32_t id = i < leaf_ids.size() ? leaf_ids[i] : 0xFFFFFFFFu;
  return id == 0xFFFFFFFFu ? leaf_index_binned(tree, binned, i) : id;
}

// Per-leaf gradient and hessian sums over the fit rows, each leaf's rows added in fit-row order,
// and the fit rows marked. The rows are first grouped by leaf with a stable counting sort in
// fixed chunks, so the leaves can be summed in parallel with the bits of one sequential pass.
void leaf_sums_in_fit_order(std::span<const std::uint32_t> fit_rows, std::span<const std::uint32_t> leaf,
                            std::span<const double> grad, std::span<const double> hess, std::vector<double>& g,
                            std::vector<double>& h, std::vector<std::uint32_t>& cnt,
                            std::vector<std::uint8_t>& marked) {
  const std::size_t k = fit_rows.size(), m = g.size(), n = leaf.size();
  if (k < kLeafSortBelow) {
    for (const std::uint32_t r : fit_rows) {
      at(marked, r) = 1;
      const std::uint32_t l = leaf[r];
      at(g, l) += at(grad, r);
      at(h, l) += at(hess, r);
      at(cnt, l) += 1;
    }
    return;
  }
  if (grad.size() < n || hess.size() < n) fail("index out of range");
  const std::size_t chunks = chunk_count(k, kLeafSortChunk);
  std::vector<std::uint32_t> counts(chunks * m, 0);
  // Each chunk counts its rows per leaf into its own row of `counts` and reports a bad row.
  const bool bad = parallel_reduce_ordered(
      k, kLeafSortChunk, char{0},
      [&](std::size_t b, std::size_t e) {
        std::uint32_t* c = counts.data() + (b / kLeafSortChunk) * m;
        char out = 0;
        for (std::size_t i = b; i < e; ++i) {
          const std::uint32_t r = fit_rows[i];
          if (r >= n || leaf[r] >= m) {
            out = 1;
            continue;
          }
          ++c[leaf[r]];
        }
        return out;
      },
      [](char a, char b) { return static_cast<char>(a | b); });
  if (bad) fail("index out of range");
  // Starts of each (leaf, chunk) run: leaves in order, chunks in order within a leaf.
  std::vector<std::size_t> leaf_start(m + 1, 0);
  std::size_t pos = 0;
  for (std::size_t l = 0; l < m; ++l) {
    leaf_start[l] = pos;
    for (std::size_t c = 0; c < chunks; ++c) {
      const std::uint32_t v = counts[c * m + l];
      counts[c * m + l] = static_cast<std::uint32_t>(pos);
      pos += v;
    }
  }
  leaf_start[m] = pos;
  std::vector<std::uint32_t> grouped(k);
  parallel_chunks(k, kLeafSortChunk, [&](std::size_t b, std::size_t e) {
    std::uint32_t* next = counts.data() + (b / kLeafSortChunk) * m;
    for (std::size_t i = b; i < e; ++i) grouped[next[leaf[fit_rows[i]]]++] = fit_rows[i];
  });
  // A row lies in one leaf only, so its repeats in a bootstrap sample are all marked by one task.
  parallel_for_each_index(m, [&](std::size_t l) {
    double gs = 0.0, hs = 0.0;
    for (std::size_t i = leaf_start[l]; i < leaf_start[l + 1]; ++i) {
      marked[grouped[i]] = 1;
      gs += grad[grouped[i]];
      hs += hess[grouped[i]];
    }
    g[l] = gs;
    h[l] = hs;
    cnt[l] = static_cast<std::uint32_t>(leaf_start[l + 1] - leaf_start[l]);
  });
}

// The same sums from the grower's leaf groups; false (nothing written) when the groups do not
// tile the fit rows with distinct leaves of the tree.
bool leaf_sums_from_groups(const DecisionTree& tree, LeafRowGroups groups, std::size_t k,
                           std::span<const double> grad, std::span<const double> hess, std::vector<double>& g,
                           std::vector<double>& h, std::vector<std::uint32_t>& cnt, std::vector<std::uint8_t>& marked) {
  const std::size_t m = g.size(), n = marked.size();
  if (groups.leaves.empty() || groups.rows.size() != k) return false;
  std::vector<LeafRowRange> leaves(groups.leaves.begin(), groups.leaves.end());
  std::sort(leaves.begin(), leaves.end(),
            [](const LeafRowRange& a, const LeafRowRange& b) { return a.start < b.start; });
  std::vector<std::uint8_t> seen(m, 0);
  std::uint64_t pos = 0;
  for (const LeafRowRange& l : leaves) {
    if (l.start != pos || l.end < l.start || l.node >= m || seen[l.node]) return false;
    if (tree.split_features[l.node] != kLeafFeature) return false;
    seen[l.node] = 1;
    pos = l.end;
  }
  if (pos != k) return false;
  if (grad.size() < n || hess.size() < n) fail("index out of range");
  // The largest leaves first: each leaf is one sequential sum, and the longest bounds the wait.
  std::stable_sort(leaves.begin(), leaves.end(),
                   [](const LeafRowRange& a, const LeafRowRange& b) { return a.end - a.start > b.end - b.start; });
  // One leaf per task; each reports whether it met a row beyond the data.
  const bool bad = parallel_reduce_ordered(
      leaves.size(), 1, char{0},
      [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
          const LeafRowRange& l = leaves[i];
          double gs = 0.0, hs = 0.0;
          // A row sits in one leaf only, so its repeats are all marked by this task.
          for (std::uint64_t j = l.start; j < l.end; ++j) {
            const std::uint32_t r = groups.rows[j];
            if (r >= n) return char{1};
            marked[r] = 1;
            gs += grad[r];
            hs += hess[r];
          }
          g[l.node] = gs;
          h[l.node] = hs;
          cnt[l.node] = static_cast<std::uint32_t>(l.end - l.start);
        }
        return char{0};
      },
      [](char a, char b) { return static_cast<char>(a | b); }, 2);
  if (bad) fail("index out of range");
  return true;
}

}  // namespace

bool tree_outputs_leaf_values(const DecisionTree& tree) {
  if (!tree.ramp_slopes.empty()) return false;
  return std::none_of(tree.cat_lookups.begin(), tree.cat_lookups.end(), [](const auto& l) { return l.has_value(); });
}

void add_tree_predictions_binned(const DecisionTree& tree, const BinnedData& binned, std::span<double> pred,
                                 double lr) {
  if (tree_outputs_leaf_values(tree)) {
    for_rows(pred.size(), 4095, kRowChunk, [&](std::size_t i) {
      pred[i] = at(tree.values, leaf_index_binned(tree, binned, i)) * lr + pred[i];
    });
  } else {
    for_rows(pred.size(), 4095, kRowChunk,
             [&](std::size_t i) { pred[i] = tree_output_binned(tree, binned, i) * lr + pred[i]; });
  }
}

void add_tree_predictions_bin_matrix(const DecisionTree& tree, CodeMatrix codes, std::uint64_t stride,
                                     std::span<double> pred, double lr, CodeMatrix cll_codes) {
  for_rows(pred.size(), 4095, kRowChunk, [&](std::size_t i) {
    pred[i] = tree_output_bin_matrix(tree, codes, stride, i, cll_codes) * lr + pred[i];
  });
}

void add_tree_predictions_from_leaf_ids(const DecisionTree& tree, const BinnedData& binned,
                                        std::span<const std::uint32_t> leaf_ids, std::span<double> pred, double lr) {
  if (!tree_outputs_leaf_values(tree) || leaf_ids.size() != pred.size()) {
    add_tree_predictions_binned(tree, binned, pred, lr);
    return;
  }
  for_rows(pred.size(), 8191, kRowChunk, [&](std::size_t i) {
    pred[i] = at(tree.values, recorded_or_walked_leaf(tree, binned, leaf_ids, i)) * lr + pred[i];
  });
}

void add_tree_predictions_with_score(const DecisionTree& tree, CodeMatrix codes, std::uint64_t stride,
                                     std::span<double> pred, double lr, CodeMatrix cll_codes) {
  for_rows(pred.size(), 4095, kRowChunk, [&](std::size_t i) {
    const double s = pred[i];
    pred[i] = tree_output_bin_matrix_with_score(tree, codes, stride, i, cll_codes, s) * lr + s;
  });
}

void add_tree_predictions_leave_one_out(const DecisionTree& tree, const BinnedData& binned, std::span<double> pred,
                                        double lr, std::span<const double> grad, std::span<const double> hess,
                                        double lambda, double c, std::span<const std::uint32_t> fit_rows,
                                        std::span<const std::uint32_t> leaf_ids, LeafRowGroups groups) {
  const std::size_t n = pred.size();
  if (n == 0) return;
  const std::size_t m = tree.split_features.size();
  // Every row's leaf, once: the grower's record when it placed every row, else walked where it
  // has none.
  const bool have_ids = leaf_ids.size() == n;
  const bool all_placed =
      have_ids && parallel_reduce_ordered(
                      n, 1 << 16, char{1},
                      [&](std::size_t b, std::size_t e) {
                        return static_cast<char>(std::find(leaf_ids.begin() + b, leaf_ids.begin() + e,
                                                           0xFFFFFFFFu) == leaf_ids.begin() + e);
                      },
                      [](char a, char b) { return static_cast<char>(a && b); });
  std::vector<std::uint32_t> walked;
  if (!all_placed) {
    const std::span<const std::uint32_t> ids = have_ids ? leaf_ids : std::span<const std::uint32_t>{};
    walked.resize(n);
    for_rows(n, 8191, kRowChunk, [&](std::size_t i) { walked[i] = recorded_or_walked_leaf(tree, binned, ids, i); });
  }
  const std::span<const std::uint32_t> leaf = all_placed ? leaf_ids : std::span<const std::uint32_t>(walked);
  std::vector<double> g(m, 0.0), h(m, 0.0);
  std::vector<std::uint32_t> cnt(m, 0);
  std::vector<std::uint8_t> marked(n, 0);
  if (!leaf_sums_from_groups(tree, groups, fit_rows.size(), grad, hess, g, h, cnt, marked))
    leaf_sums_in_fit_order(fit_rows, leaf, grad, hess, g, h, cnt, marked);
  const bool has_extra = !tree_outputs_leaf_values(tree);
  for_rows(n, 4095, kRowChunk, [&](std::size_t i) {
    const std::uint32_t l = leaf[i];
    const double stored = at(tree.values, l);
    double v = stored;
    if (marked[i] && cnt[l] >= 2) {
      const double d = (h[l] - at(hess, i)) + lambda;
      if (d > 1e-10) {
        v = -(g[l] - at(grad, i)) / d;
        if (c > 0) {
          const double others = static_cast<double>(cnt[l] - 1);
          v = v * others / (c + others);
        }
      }
    }
    double extra = 0.0;
    if (has_extra) {
      const auto& lookup = at(tree.cat_lookups, l);
      if (lookup)
        extra = lookup_value_binned(*lookup, binned.bin_indices.data(), binned.bin_indices.size(),
                                    binned.cll_hash_bins.data(), binned.cll_hash_bins.size(), binned.n_rows, i) -
                stored;
      else
        extra = eval_leaf_terms(tree, l, binned.bin_indices.data(), binned.bin_indices.size(), binned.n_rows, i);
    }
    pred[i] = (v + extra) * lr + pred[i];
  });
}

}  // namespace quorvel
