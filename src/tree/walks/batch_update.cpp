#include "tree/walks/batch_update.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QV_LOO_AVX2 1
#endif

#include "platform/failure.h"
#include "platform/parallel.h"
#include "tree/cat_lookup.h"
#include "tree/leaf_terms.h"
#include "tree/walks/leaf_sums.h"

namespace quorvel {
namespace {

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

}  // namespace

bool tree_outputs_leaf_values(const DecisionTree& tree) {
  if (!tree.ramp_slopes.empty() || !tree.leaf_pair_slopes.empty() || !tree.quad_slopes.empty()) return false;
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

namespace {

#ifdef QV_LOO_AVX2
bool avx2_available() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

// Whether every row of [b, e) has a recorded leaf below `limit`.
#ifdef QV_LOO_AVX2
__attribute__((target_clones("avx2", "default")))
#endif
bool leaves_below(const std::uint32_t* leaf, std::size_t b, std::size_t e, std::uint32_t limit) {
  std::uint32_t top = 0;
  for (std::size_t i = b; i < e; ++i) top = std::max(top, leaf[i]);
  return top < limit;
}

// pred[i] = values[leaf[i]] * lr + pred[i] over [b, e), every leaf recorded and below the value count.
void stored_rows_plain(const double* values, const std::uint32_t* leaf, double lr, double* pred, std::size_t b,
                       std::size_t e) {
  for (std::size_t i = b; i < e; ++i) pred[i] = values[leaf[i]] * lr + pred[i];
}

#ifdef QV_LOO_AVX2
// The same four rows at a time, lane by lane the same operations.
__attribute__((target("avx2"))) void stored_rows_avx2(const double* values, const std::uint32_t* leaf, double lr,
                                                       double* pred, std::size_t b, std::size_t e) {
  const __m256d scale = _mm256_set1_pd(lr), zero = _mm256_setzero_pd();
  const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  std::size_t i = b;
  for (; i + 4 <= e; i += 4) {
    const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(leaf + i));
    const __m256d v = _mm256_mask_i32gather_pd(zero, values, l, all, 8);
    _mm256_storeu_pd(pred + i, _mm256_add_pd(_mm256_mul_pd(v, scale), _mm256_loadu_pd(pred + i)));
  }
  _mm256_zeroupper();  // before the tail call: see loo_rows_avx2
  stored_rows_plain(values, leaf, lr, pred, i, e);
}
#endif

}  // namespace

void add_tree_predictions_from_leaf_ids(const DecisionTree& tree, const BinnedData& binned,
                                        std::span<const std::uint32_t> leaf_ids, std::span<double> pred, double lr,
                                        const RowChunkHook& after_chunk) {
  const std::size_t n = pred.size();
  if (!tree_outputs_leaf_values(tree) || leaf_ids.size() != n) {
    add_tree_predictions_binned(tree, binned, pred, lr);
    if (after_chunk && n > 0) parallel_chunks(n, kRowChunk, after_chunk);
    return;
  }
  const auto limit =
      static_cast<std::uint32_t>(std::min<std::size_t>(tree.values.size(), std::numeric_limits<std::int32_t>::max()));
  const auto body = [&](std::size_t b, std::size_t e) {
    // A chunk whose leaves are all recorded and in range skips the per-row checks.
    if (!leaves_below(leaf_ids.data(), b, e, limit)) {
      for (std::size_t i = b; i < e; ++i)
        pred[i] = at(tree.values, recorded_or_walked_leaf(tree, binned, leaf_ids, i)) * lr + pred[i];
    } else {
#ifdef QV_LOO_AVX2
      if (avx2_available())
        stored_rows_avx2(tree.values.data(), leaf_ids.data(), lr, pred.data(), b, e);
      else
#endif
        stored_rows_plain(tree.values.data(), leaf_ids.data(), lr, pred.data(), b, e);
    }
    if (after_chunk) after_chunk(b, e);
  };
  if (n <= 8191) return body(0, n);
  parallel_chunks(n, kRowChunk, body);
}

void add_tree_predictions_with_score(const DecisionTree& tree, CodeMatrix codes, std::uint64_t stride,
                                     std::span<double> pred, double lr, CodeMatrix cll_codes) {
  for_rows(pred.size(), 4095, kRowChunk, [&](std::size_t i) {
    const double s = pred[i];
    pred[i] = tree_output_bin_matrix_with_score(tree, codes, stride, i, cll_codes, s) * lr + s;
  });
}

namespace {

// Every row's leaf, once: the grower's record when it placed every row, else walked where it
// has none. Empty when the grower's record can be used as it is.
std::vector<std::uint32_t> walked_leaves(const DecisionTree& tree, const BinnedData& binned, std::size_t n,
                                         std::span<const std::uint32_t> leaf_ids) {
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
  return walked;
}

// The share of its gradient and hessian a row takes out of its leaf: all of them while its
// hessian is at most `removable`, else removable / hessian of them (NaN for a NaN hessian). A row
// that takes out nothing keeps the stored value: the sums here are of the round's gradients,
// which need not be the ones the leaf was solved on.
inline double removed_share(double h, double removable) { return h <= removable ? 1.0 : removable / h; }

// What the leave-one-out pass reads and writes, for the chunk kernels.
struct LooRows {
  const double* g;             // leaf sums per node
  const double* h;
  const std::uint32_t* cnt;
  const std::uint8_t* marked;  // per row: a fit row
  const double* gp;            // per row
  const double* hp;
  const double* values;        // stored leaf values per node
  const std::uint32_t* leaf;   // per row
  double* out;
  double lambda, lr, loo_scale;
  double removable;  // the most hessian a row takes out of its leaf's denominator
};

// Rows [b, e) whose leaves are all recorded and in range, for a tree whose outputs are its leaf
// values and without the count shrinkage: the same operations as the general pass, row by row.
void loo_rows_plain(const LooRows& k, std::size_t b, std::size_t e) {
  for (std::size_t i = b; i < e; ++i) {
    const std::uint32_t l = k.leaf[i];
    double v = k.values[l];
    if (k.marked[i] && k.cnt[l] >= 2) {
      const double s = removed_share(k.hp[i], k.removable);
      const double d = (k.h[l] - s * k.hp[i]) + k.lambda;
      if (s > 0.0 && d > 1e-10) v = k.loo_scale * (-(k.g[l] - s * k.gp[i]) / d);
    }
    k.out[i] = (v + 0.0) * k.lr + k.out[i];
  }
}

#ifdef QV_LOO_AVX2
// The same four rows at a time: every lane does the scalar pass's IEEE operations (the quotient
// is also taken where the stored value is kept, and then dropped), so the bits are the same.
__attribute__((target("avx2"))) void loo_rows_avx2(const LooRows& k, std::size_t b, std::size_t e) {
  const __m256d lambda = _mm256_set1_pd(k.lambda), lr = _mm256_set1_pd(k.lr), scale = _mm256_set1_pd(k.loo_scale);
  const __m256d removable = _mm256_set1_pd(k.removable), one = _mm256_set1_pd(1.0);
  const __m256d floor = _mm256_set1_pd(1e-10), sign = _mm256_set1_pd(-0.0), zero = _mm256_setzero_pd();
  const __m128i two = _mm_set1_epi32(2), none = _mm_setzero_si128(), every = _mm_set1_epi32(-1);
  const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  // The masked gathers with every lane on: the unmasked ones start from an undefined register.
  std::size_t i = b;
  for (; i + 4 <= e; i += 4) {
    const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(k.leaf + i));
    const __m256d gl = _mm256_mask_i32gather_pd(zero, k.g, l, all, 8);
    const __m256d hl = _mm256_mask_i32gather_pd(zero, k.h, l, all, 8);
    const __m256d stored = _mm256_mask_i32gather_pd(zero, k.values, l, all, 8);
    const __m128i cl = _mm_mask_i32gather_epi32(none, reinterpret_cast<const int*>(k.cnt), l, every, 4);
    const __m256d hp = _mm256_loadu_pd(k.hp + i);
    const __m256d share =
        _mm256_blendv_pd(_mm256_div_pd(removable, hp), one, _mm256_cmp_pd(hp, removable, _CMP_LE_OQ));
    const __m256d d = _mm256_add_pd(_mm256_sub_pd(hl, _mm256_mul_pd(share, hp)), lambda);
    const __m256d num = _mm256_xor_pd(_mm256_sub_pd(gl, _mm256_mul_pd(share, _mm256_loadu_pd(k.gp + i))), sign);
    const __m256d loo = _mm256_mul_pd(scale, _mm256_div_pd(num, d));
    std::int32_t marks;
    std::memcpy(&marks, k.marked + i, sizeof marks);
    const __m128i unmarked = _mm_cmpeq_epi32(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(marks)), none);
    const __m128i counted = _mm_cmpeq_epi32(_mm_max_epu32(cl, two), cl);  // cnt >= 2, unsigned
    const __m256d rows_ok = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm_andnot_si128(unmarked, counted)));
    const __m256d takes = _mm256_cmp_pd(share, zero, _CMP_GT_OQ);
    const __m256d use = _mm256_and_pd(_mm256_and_pd(rows_ok, takes), _mm256_cmp_pd(d, floor, _CMP_GT_OQ));
    const __m256d v = _mm256_add_pd(_mm256_blendv_pd(stored, loo, use), zero);
    _mm256_storeu_pd(k.out + i, _mm256_add_pd(_mm256_mul_pd(v, lr), _mm256_loadu_pd(k.out + i)));
  }
  // The compiler leaves the upper halves dirty on a tail call, and the SSE code after this
  // (the gradient hook's exp among it) would then run several times slower.
  _mm256_zeroupper();
  loo_rows_plain(k, i, e);
}
#endif

// `leaf` has one entry per row (0xFFFFFFFF: walk the row) or is empty (walk every row).
void apply_leave_one_out(const DecisionTree& tree, const BinnedData& binned, std::span<double> pred, double lr,
                         std::span<const double> grad, std::span<const double> hess, double lambda, double c,
                         const LeafSums& sums, std::span<const std::uint32_t> leaf, double loo_scale,
                         const RowChunkHook& after_chunk, double removable, HeldBackRows held) {
  const std::size_t n = pred.size();
  if (n == 0) return;
  if (held.rows.size() != held.values.size()) fail("held-back scores of another row count");
  for (std::size_t j = 0; j < held.rows.size(); ++j)
    if (held.rows[j] >= n || (j > 0 && held.rows[j] <= held.rows[j - 1])) fail("held-back rows out of order");
  // Without a ridge every row keeps the stored value, a row without curvature too.
  if (!(removable > 0.0)) removable = -1.0;
  const std::size_t m = tree.split_features.size();
  if (sums.grad.size() != m || sums.hess.size() != m || sums.count.size() != m || sums.listed.size() != n)
    fail("leaf sums of another tree or row count");
  if (!leaf.empty() && leaf.size() != n) fail("leaf ids of another row count");
  if (grad.size() < n || hess.size() < n) fail("index out of range");
  const double* const g = sums.grad.data();
  const double* const h = sums.hess.data();
  const std::uint32_t* const cnt = sums.count.data();
  const std::uint8_t* const marked = sums.listed.data();
  const double* const gp = grad.data();
  const double* const hp = hess.data();
  const double* const values = tree.values.data();
  const std::size_t n_values = tree.values.size();
  double* const out = pred.data();
  const bool has_extra = !tree_outputs_leaf_values(tree);
  // The common chunk (leaves recorded, outputs the leaf values, no count shrinkage) takes a
  // kernel without the per-row checks and branches; a 0xFFFFFFFF id fails the range check.
  const std::size_t limit = std::min<std::size_t>({n_values, m, std::numeric_limits<std::int32_t>::max()});
  const bool plain_kernel = !has_extra && !(c > 0) && !leaf.empty();
  const LooRows rows{g, h, cnt, marked, gp, hp, values, leaf.data(), out, lambda, lr, loo_scale, removable};
  const std::uint32_t* const watched = held.rows.data();
  double* const kept = held.values.data();
  const auto body = [&](std::size_t b, std::size_t e) {
    // The chunk's rows of those held back on, [w, w_end) of the list: few beside the chunk's rows.
    const auto first_at = [&](std::size_t row) {
      return static_cast<std::size_t>(std::lower_bound(held.rows.begin(), held.rows.end(), row) - held.rows.begin());
    };
    const std::size_t w_first = first_at(b), w_end = first_at(e);
    std::size_t w = w_first;
    if (plain_kernel && leaves_below(leaf.data(), b, e, static_cast<std::uint32_t>(limit))) {
      // The kernels move the scores alone: the held-back rows' scores before them are kept here.
      if (w_end - w_first > kRowChunk) fail("update chunk beyond its size");
      double before[kRowChunk];
      for (; w < w_end; ++w) before[w - w_first] = out[watched[w]];
#ifdef QV_LOO_AVX2
      if (avx2_available())
        loo_rows_avx2(rows, b, e);
      else
#endif
        loo_rows_plain(rows, b, e);
      for (w = w_first; w < w_end; ++w) {
        const std::uint32_t i = watched[w];
        kept[w] = values[leaf[i]] * lr + (kept[w] - (out[i] - before[w - w_first]));
      }
      if (after_chunk) after_chunk(b, e);
      return;
    }
    for (std::size_t i = b; i < e; ++i) {
      const std::uint32_t l = recorded_or_walked_leaf(tree, binned, leaf, i);
      if (l >= n_values || l >= m) fail_index(l, std::min(n_values, m));
      const double stored = values[l];
      double v = stored;
      if (marked[i] && cnt[l] >= 2) {
        const double s = removed_share(hp[i], removable);
        const double d = (h[l] - s * hp[i]) + lambda;
        if (s > 0.0 && d > 1e-10) {
          v = loo_scale * (-(g[l] - s * gp[i]) / d);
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
      const double before = out[i];
      out[i] = (v + extra) * lr + before;
      if (w < w_end && watched[w] == i) {
        const double model = has_extra ? tree_output_binned(tree, binned, i) : stored;
        kept[w] = model * lr + (kept[w] - (out[i] - before));
        ++w;
      }
    }
    if (after_chunk) after_chunk(b, e);
  };
  if (n <= 4095) {
    body(0, n);
    return;
  }
  parallel_chunks(n, kRowChunk, body);
}


}  // namespace

void add_tree_predictions_leave_one_out(const DecisionTree& tree, const BinnedData& binned, std::span<double> pred,
                                        double lr, std::span<const double> grad, std::span<const double> hess,
                                        double lambda, double c, std::span<const std::uint32_t> fit_rows,
                                        std::span<const std::uint32_t> leaf_ids, LeafRowGroups groups,
                                        double loo_scale, double removable_hess, HeldBackRows held_back) {
  if (pred.empty()) return;
  const std::vector<std::uint32_t> walked = walked_leaves(tree, binned, pred.size(), leaf_ids);
  const std::span<const std::uint32_t> leaf = walked.empty() ? leaf_ids : std::span<const std::uint32_t>(walked);
  apply_leave_one_out(tree, binned, pred, lr, grad, hess, lambda, c,
                      leaf_sums(tree, binned, fit_rows, grad, hess, leaf, groups), leaf, loo_scale, {}, removable_hess,
                      held_back);
}

void add_tree_predictions_leave_one_out(const DecisionTree& tree, const BinnedData& binned, std::span<double> pred,
                                        double lr, std::span<const double> grad, std::span<const double> hess,
                                        double lambda, double c, const LeafSums& sums,
                                        std::span<const std::uint32_t> leaf_ids, double loo_scale,
                                        const RowChunkHook& after_chunk, double removable_hess,
                                        HeldBackRows held_back) {
  if (pred.empty()) return;
  // Each row's leaf is read or walked in the update pass itself: the sums are already taken.
  const std::span<const std::uint32_t> ids =
      leaf_ids.size() == pred.size() ? leaf_ids : std::span<const std::uint32_t>{};
  apply_leave_one_out(tree, binned, pred, lr, grad, hess, lambda, c, sums, ids, loo_scale, after_chunk, removable_hess,
                      held_back);
}

}  // namespace quorvel
