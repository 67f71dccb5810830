#pragma once
// Accumulation kernels: add each listed row's gradient and hessian, of one output or of K
// (multi-output trees), to the bin of its code on one column. A single-output fit runs them at
// K = 1, where they reduce to one (g, h) pair per row. The inner loops have no data-dependent
// branches: a missing code (0xFFFF) and a code beyond the bins are both steered into a spare slot
// by a conditional move, and a code beyond the bins is reported once the loop is done.
#include <emmintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "platform/failure.h"
#include "tree/binning/binned_data.h"
#include "tree/histograms/grad_sums.h"

namespace quorvel {

namespace histogram_detail {

// Gradient/hessian source of output c at row position i: looked up through the row id (outputs
// `stride` apart, class-major), through a gradient row of its own (a search on permuted
// gradients), or read from values gathered into row-list order beforehand (same values, so the
// same sums bit for bit). One output (c = 0) reads exactly what a single-output fit reads.
struct ByRowId {
  const double* grad;
  const double* hess;
  std::size_t stride = 0;
  __m128d pair(std::size_t, std::uint32_t row, std::size_t c = 0) const {
    const std::size_t at = c * stride + row;
    return _mm_unpacklo_pd(_mm_load_sd(grad + at), _mm_load_sd(hess + at));
  }
};
struct ByGradRow {
  const double* grad;
  const double* hess;
  std::size_t stride;
  const std::uint32_t* grad_rows;  // the gradient row of each position
  __m128d pair(std::size_t i, std::uint32_t, std::size_t c = 0) const {
    const std::size_t at = c * stride + grad_rows[i];
    return _mm_unpacklo_pd(_mm_load_sd(grad + at), _mm_load_sd(hess + at));
  }
};
struct Gathered {
  const double* gh;  // pairs (g, h) in row-list order
  __m128d pair(std::size_t i, std::uint32_t, std::size_t = 0) const { return _mm_loadu_pd(gh + 2 * i); }
};
// K outputs gathered by position: position i's gradients at gg[i K + c], hessians at hg[i K + c].
template <std::size_t KT>
struct GatheredOutputs {
  const double* gg;
  const double* hg;
  std::size_t k;
  __m128d pair(std::size_t i, std::uint32_t, std::size_t c = 0) const {
    const std::size_t at = i * (KT == 0 ? k : KT) + c;
    return _mm_unpacklo_pd(_mm_load_sd(gg + at), _mm_load_sd(hg + at));
  }
};

// p[0], p[1] += (g, h) with one 128-bit add: each lane is the scalar IEEE addition, so the sums
// are the same bits as two scalar ones.
inline void add_pair(double* p, __m128d gh) { _mm_storeu_pd(p, _mm_add_pd(_mm_loadu_pd(p), gh)); }

// buf[2s], buf[2s + 1] += (g, h).
inline void add_pair_at(double* buf, std::size_t s, __m128d gh) { add_pair(buf + 2 * s, gh); }

// Adds the K output pairs of row position i (row id `row`) to slot s: pair s K + c of output c.
template <std::size_t KT, class Source>
inline void add_outputs_at(double* buf, std::uint32_t s, const Source& src, std::size_t i, std::uint32_t row,
                           std::size_t k_runtime) {
  const std::size_t k = KT == 0 ? k_runtime : KT;
  const std::size_t base = static_cast<std::size_t>(s) * k;
  for (std::size_t c = 0; c < k; ++c) add_pair_at(buf, base + c, src.pair(i, row, c));
}

// Adds rows into `buf`, interleaved (g, h) pairs over n_bins + 1 slots of K outputs (KT the
// output count when it is a compile-time constant, else 0 and `k` says it); slot n_bins collects
// missing codes (kMissing) and out-of-range codes. Returns true when a non-missing code was out
// of range. Rows are visited in list order, so every bin sums in row order.
template <bool kMissing, std::size_t KT = 1, class Source>
bool accumulate_interleaved(const std::uint16_t* column, const std::uint32_t* rows, std::size_t n,
                            const Source& src, double* buf, std::uint32_t n_bins, std::size_t k = KT) {
  unsigned bad = 0;
  auto slot_of = [&](std::uint32_t c) -> std::uint32_t {
    if constexpr (kMissing) {
      const bool missing = c == kMissingCode;
      bad |= static_cast<unsigned>((c >= n_bins) & !missing);
      const std::uint32_t clipped = c < n_bins ? c : n_bins;
      return missing ? n_bins : clipped;
    } else {
      bad |= static_cast<unsigned>(c >= n_bins);
      return c < n_bins ? c : n_bins;
    }
  };
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const std::uint32_t r0 = rows[i], r1 = rows[i + 1], r2 = rows[i + 2], r3 = rows[i + 3];
    const std::uint32_t s0 = slot_of(column[r0]), s1 = slot_of(column[r1]);
    const std::uint32_t s2 = slot_of(column[r2]), s3 = slot_of(column[r3]);
    add_outputs_at<KT>(buf, s0, src, i, r0, k);
    add_outputs_at<KT>(buf, s1, src, i + 1, r1, k);
    add_outputs_at<KT>(buf, s2, src, i + 2, r2, k);
    add_outputs_at<KT>(buf, s3, src, i + 3, r3, k);
  }
  for (; i < n; ++i) {
    const std::uint32_t r = rows[i];
    add_outputs_at<KT>(buf, slot_of(column[r]), src, i, r, k);
  }
  return bad != 0;
}

// Scratch for one accumulation: interleaved pairs of n_bins + 1 slots of K outputs, on the stack
// for ordinary bin counts of one output. The slots' own layout is bin-major, output c of bin b at
// b K + c, gradients and hessians apart.
template <std::size_t KT = 1>
class InterleavedBins {
 public:
  explicit InterleavedBins(std::uint32_t n_bins, std::size_t k = KT) : n_(n_bins), k_(KT == 0 ? k : KT) {
    const std::size_t len = 2 * (static_cast<std::size_t>(n_bins) + 1) * k_;
    if (len <= kStack) {
      data_ = stack_;
    } else {
      heap_.resize(len);
      data_ = heap_.data();
    }
  }
  double* data() { return data_; }
  std::size_t k() const { return k_; }
  // Loads the slots' current values (so sums continue from them) and the missing pairs.
  void load(const double* grad_slot, const double* hess_slot, const double* missing_grad,
            const double* missing_hess) {
    const std::size_t m = static_cast<std::size_t>(n_) * k_;
    for (std::size_t b = 0; b < m; ++b) {
      data_[2 * b] = grad_slot[b];
      data_[2 * b + 1] = hess_slot[b];
    }
    for (std::size_t c = 0; c < k_; ++c) {
      data_[2 * (m + c)] = missing_grad[c];
      data_[2 * (m + c) + 1] = missing_hess[c];
    }
  }
  void clear() { std::fill_n(data_, 2 * (static_cast<std::size_t>(n_) + 1) * k_, 0.0); }
  void store(double* grad_slot, double* hess_slot, double* missing_grad, double* missing_hess) const {
    const std::size_t m = static_cast<std::size_t>(n_) * k_;
    for (std::size_t b = 0; b < m; ++b) {
      grad_slot[b] = data_[2 * b];
      hess_slot[b] = data_[2 * b + 1];
    }
    for (std::size_t c = 0; c < k_; ++c) {
      missing_grad[c] = data_[2 * (m + c)];
      missing_hess[c] = data_[2 * (m + c) + 1];
    }
  }

 private:
  static constexpr std::size_t kStack = 2 * 1025;
  std::uint32_t n_;
  std::size_t k_;
  double* data_ = nullptr;
  double stack_[kStack];
  std::vector<double> heap_;
};

// Resolves a runtime output count into a compile-time one for the common small counts (1 to 8);
// larger counts pass 0, "read the runtime count".
template <class Fn>
void with_output_count(std::size_t k, Fn&& fn) {
  switch (k) {
    case 1: fn(std::integral_constant<std::size_t, 1>{}); break;
    case 2: fn(std::integral_constant<std::size_t, 2>{}); break;
    case 3: fn(std::integral_constant<std::size_t, 3>{}); break;
    case 4: fn(std::integral_constant<std::size_t, 4>{}); break;
    case 5: fn(std::integral_constant<std::size_t, 5>{}); break;
    case 6: fn(std::integral_constant<std::size_t, 6>{}); break;
    case 7: fn(std::integral_constant<std::size_t, 7>{}); break;
    case 8: fn(std::integral_constant<std::size_t, 8>{}); break;
    default: fn(std::integral_constant<std::size_t, 0>{}); break;
  }
}

// Largest row id of a list (0 for an empty list).
inline std::uint32_t max_row_id(std::span<const std::uint32_t> rows) {
  std::uint32_t m = 0;
  for (std::uint32_t r : rows) m = r > m ? r : m;
  return m;
}

// Every row id must index the column and both gradient arrays.
inline void check_rows(std::span<const std::uint32_t> rows, std::size_t limit) {
  if (rows.empty()) return;
  const std::uint32_t m = max_row_id(rows);
  if (m >= limit) fail_index(m, limit);
}

template <bool kMissing, class Source>
GradHessSum accumulate_into_slots(const std::uint16_t* column, std::span<const std::uint32_t> rows,
                                  const Source& src, double* grad_slot, double* hess_slot, std::uint32_t n_bins,
                                  GradHessSum missing) {
  InterleavedBins<1> bins(n_bins);
  bins.load(grad_slot, hess_slot, &missing.grad, &missing.hess);
  const bool bad = accumulate_interleaved<kMissing>(column, rows.data(), rows.size(), src, bins.data(), n_bins);
  if (bad) fail("bin code beyond the histogram slot");
  bins.store(grad_slot, hess_slot, &missing.grad, &missing.hess);
  return missing;
}

}  // namespace histogram_detail

// Adds every listed row to the bin of its code in `column` (a column of n_rows codes). For
// features without missing values: every code must be a bin of the slot.
inline void accumulate_bins(std::span<const std::uint16_t> column, std::span<const std::uint32_t> rows,
                            std::span<const double> grad, std::span<const double> hess,
                            std::span<double> grad_slot, std::span<double> hess_slot) {
  histogram_detail::check_rows(rows, std::min({column.size(), grad.size(), hess.size()}));
  const auto n_bins = static_cast<std::uint32_t>(std::min(grad_slot.size(), hess_slot.size()));
  histogram_detail::accumulate_into_slots<false>(column.data(), rows, histogram_detail::ByRowId{grad.data(), hess.data()},
                                                 grad_slot.data(), hess_slot.data(), n_bins, {});
}

// As accumulate_bins, but rows whose code is 0xFFFF add to the missing pair (continuing from
// the pair's incoming values), which is returned.
inline GradHessSum accumulate_bins_with_missing(std::span<const std::uint16_t> column,
                                                std::span<const std::uint32_t> rows, std::span<const double> grad,
                                                std::span<const double> hess, std::span<double> grad_slot,
                                                std::span<double> hess_slot, GradHessSum missing) {
  histogram_detail::check_rows(rows, std::min({column.size(), grad.size(), hess.size()}));
  const auto n_bins = static_cast<std::uint32_t>(std::min(grad_slot.size(), hess_slot.size()));
  return histogram_detail::accumulate_into_slots<true>(column.data(), rows,
                                                       histogram_detail::ByRowId{grad.data(), hess.data()},
                                                       grad_slot.data(), hess_slot.data(), n_bins, missing);
}

}  // namespace quorvel
