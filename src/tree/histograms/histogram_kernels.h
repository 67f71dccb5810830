#pragma once
// Accumulation kernels: add each listed row's gradient and hessian to the bin of its code on
// one column. The inner loops have no data-dependent branches: a missing code (0xFFFF) and a
// code beyond the bins are both steered into a spare slot by a conditional move, and a code
// beyond the bins is reported once the loop is done.
#include <emmintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/failure.h"
#include "tree/binning/binned_data.h"
#include "tree/histograms/grad_sums.h"

namespace quorvel {

namespace histogram_detail {

// Gradient/hessian source of row position i: either looked up through the row id, or read from
// pairs gathered into row-list order beforehand (same values, so the same sums bit for bit).
struct ByRowId {
  const double* grad;
  const double* hess;
  __m128d pair(std::size_t, std::uint32_t row) const {
    return _mm_unpacklo_pd(_mm_load_sd(grad + row), _mm_load_sd(hess + row));
  }
};
struct Gathered {
  const double* gh;  // pairs (g, h) in row-list order
  __m128d pair(std::size_t i, std::uint32_t) const { return _mm_loadu_pd(gh + 2 * i); }
};

// buf[2s], buf[2s + 1] += (g, h) with one 128-bit add: each lane is the scalar IEEE addition.
inline void add_pair_at(double* buf, std::uint32_t s, __m128d gh) {
  double* p = buf + 2 * static_cast<std::size_t>(s);
  _mm_storeu_pd(p, _mm_add_pd(_mm_loadu_pd(p), gh));
}

// Adds rows into `buf`, interleaved (g, h) pairs over n_bins + 1 slots; slot n_bins collects
// missing codes (kMissing) and out-of-range codes. Returns true when a non-missing code was
// out of range. Rows are visited in list order, so every bin sums in row order.
template <bool kMissing, class Source>
bool accumulate_interleaved(const std::uint16_t* column, const std::uint32_t* rows, std::size_t n,
                            const Source& src, double* buf, std::uint32_t n_bins) {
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
    add_pair_at(buf, s0, src.pair(i, r0));
    add_pair_at(buf, s1, src.pair(i + 1, r1));
    add_pair_at(buf, s2, src.pair(i + 2, r2));
    add_pair_at(buf, s3, src.pair(i + 3, r3));
  }
  for (; i < n; ++i) {
    const std::uint32_t r = rows[i];
    add_pair_at(buf, slot_of(column[r]), src.pair(i, r));
  }
  return bad != 0;
}

// Scratch for one accumulation: interleaved pairs on the stack for ordinary bin counts.
class InterleavedBins {
 public:
  explicit InterleavedBins(std::uint32_t n_bins) : n_(n_bins) {
    const std::size_t len = 2 * (static_cast<std::size_t>(n_bins) + 1);
    if (len <= kStack) {
      data_ = stack_;
    } else {
      heap_.resize(len);
      data_ = heap_.data();
    }
  }
  double* data() { return data_; }
  // Loads the slots' current values (so sums continue from them) and the missing pair.
  void load(const double* grad_slot, const double* hess_slot, GradHessSum missing) {
    for (std::uint32_t b = 0; b < n_; ++b) {
      data_[2 * b] = grad_slot[b];
      data_[2 * b + 1] = hess_slot[b];
    }
    data_[2 * n_] = missing.grad;
    data_[2 * n_ + 1] = missing.hess;
  }
  GradHessSum store(double* grad_slot, double* hess_slot) const {
    for (std::uint32_t b = 0; b < n_; ++b) {
      grad_slot[b] = data_[2 * b];
      hess_slot[b] = data_[2 * b + 1];
    }
    return {data_[2 * n_], data_[2 * n_ + 1]};
  }

 private:
  static constexpr std::size_t kStack = 2 * 1025;
  std::uint32_t n_;
  double* data_ = nullptr;
  double stack_[kStack];
  std::vector<double> heap_;
};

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
  InterleavedBins bins(n_bins);
  bins.load(grad_slot, hess_slot, missing);
  const bool bad = accumulate_interleaved<kMissing>(column, rows.data(), rows.size(), src, bins.data(), n_bins);
  if (bad) fail("bin code beyond the histogram slot");
  return bins.store(grad_slot, hess_slot);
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
