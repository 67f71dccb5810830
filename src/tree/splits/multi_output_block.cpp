/*
 * Scores splits and picks node directions for multi-class trees with the full class-by-class
 * softmax hessian, solved by Cholesky. A node's probabilities are first gathered by position and
 * summed with their outer products; a feature's bins are then summed from that gathered copy, and
 * a scan adds them one at a time to running left sums. Products are held as lower triangles
 * throughout, and both solves build their matrix from such a triangle. A solve that fails yields a
 * zero score or a fallback direction, so numerical trouble does not stop the search.
 */
#include "tree/splits/multi_output_block.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "platform/cholesky.h"
#include "platform/failure.h"
#include "tree/binning/binned_data.h"
#include "tree/splits/multi_output_kernels.h"

namespace quorvel {
namespace {

// Adds the lower triangle of p p^T to pp (KT > 0: a compile-time K).
template <std::size_t KT = 0>
inline void add_outer_lower(const double* p, std::size_t k_runtime, double* pp) {
  // A compile-time KT fixes the loop bounds; the runtime count is read only when KT is 0.
  const std::size_t k = KT == 0 ? k_runtime : KT;
  for (std::size_t i = 0; i < k; ++i) {
    const double pi = p[i];
    double* row = pp + i * k;
    for (std::size_t j = 0; j <= i; ++j) row[j] += p[j] * pi;
  }
}

// One pass in position order over a node's rows: every bin's K sums and K x K products (missing
// rows into pm, ppm), each summed in the node's row order.
template <std::size_t KT>
std::size_t fill_bin_sums(const std::uint16_t* codes, std::span<const std::uint32_t> rows, const double* gathered,
                          std::size_t k_runtime, std::size_t nb, double* ph, double* pph, double* pm, double* ppm) {
  const std::size_t k = KT == 0 ? k_runtime : KT;
  std::size_t missing = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Codes are indexed by row id but the gathered probabilities by position in the node, so
    // `rows[i]` and `i` must not be swapped.
    const std::uint16_t b = codes[rows[i]];
    const double* pr = gathered + i * k;
    double* p = pm;
    double* pp = ppm;
    if (b != kMissingCode) {
      check(b < nb, "bin code beyond the feature's bins");
      p = ph + b * k;
      pp = pph + b * k * k;
    } else {
      ++missing;
    }
    for (std::size_t c = 0; c < k; ++c) p[c] += pr[c];
    add_outer_lower<KT>(pr, k, pp);
  }
  return missing;
}

}  // namespace

bool block_mode_applies(bool coupled, std::size_t k, std::size_t stride, std::size_t n_probs) {
  // Testing k >= 3 first keeps the division away from zero, and dividing avoids overflow in k *
  // stride. With K = 3 and 100 rows, 300 probabilities pass, while 299 give 99 and fail.
  return coupled && k >= 3 && k <= kMaxBlockClasses && n_probs / k >= stride;
}

void BlockSolveWork::size_for(std::size_t k) {
  m.assign(k * k, 0.0);
  l.assign(k * k, 0.0);
  y.assign(k, 0.0);
  x.assign(k, 0.0);
}


bool cholesky_solve_or_zero(std::size_t k, std::span<const double> a, std::span<const double> b, std::span<double> l,
                            std::span<double> x) {
  check(k >= 1 && a.size() >= k * k && b.size() >= k && l.size() >= k * k && x.size() >= k,
        "block solve shorter than its system");
  return dense_cholesky_solve(k, a.data(), b.data(), l.data(), x.data());
}

double block_newton_score(std::span<const double> g, std::span<const double> p, std::span<const double> pp,
                          double lambda, BlockSolveWork& work) {
  const std::size_t k = g.size();
  if (k == 0 || p.size() < k || pp.size() < k * k) return 0.0;
  // Work areas grow only when too small; a larger one still serves, since entries are addressed
  // with this call's k.
  if (work.m.size() < k * k || work.x.size() < k) work.size_for(k);
  double* m = work.m.data();
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = 0; j < i; ++j) m[i * k + j] = -pp[i * k + j];
    // When a row's probabilities sum to 1, its hessian maps the all-ones vector to 0: for p =
    // (0.5, 0.3, 0.2) the first row is 0.25, -0.15, -0.10. A positive lambda on the diagonal lifts
    // that direction so the factorisation can succeed.
    m[i * k + i] = p[i] + lambda - pp[i * k + i];
  }
  if (!cholesky_solve_or_zero(k, work.m, g, work.l, work.x)) return 0.0;
  double e = 0.0;
  for (std::size_t i = 0; i < k; ++i) e += g[i] * work.x[i];
  return std::isfinite(e) && e > 0.0 ? e : 0.0;
}

std::vector<double> newton_direction_full_hessian(std::span<const double> g, std::span<const double> s,
                                                  std::span<const double> pp, double lambda) {
  const std::size_t k = g.size();
  if (k < 2 || s.size() < k || pp.size() < k * k) return newton_direction(g, s, lambda);
  std::vector<double> a(k * k, 0.0), l(k * k, 0.0), rhs(k), x(k);
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = 0; j < i; ++j) a[i * k + j] = -pp[i * k + j];
    a[i * k + i] = s[i] + lambda - pp[i * k + i];
    // The sign makes x a descent step; block_newton_score solves with +g because its quadratic
    // form is the same for either sign.
    rhs[i] = -g[i];
  }
  if (cholesky_solve_or_zero(k, a, rhs, l, x)) {
    // Adding one constant to every class leaves softmax unchanged, so the mean carries no
    // information. For x = (3, 1, -1) the centred step is (2, 0, -2), of norm 2.83, which becomes
    // (0.707, 0, -0.707).
    double mean = 0.0;
    for (const double v : x) mean += v;
    mean /= static_cast<double>(k);
    double ss = 0.0;
    for (double& v : x) {
      v -= mean;
      ss += v * v;
    }
    const double norm = std::sqrt(ss);
    // A NaN or infinite norm (non-finite sums) falls back like a degenerate step.
    if (std::isfinite(norm) && norm > 1e-12) {
      for (double& v : x) v /= norm;
      return x;
    }
  }
  std::vector<double> d = newton_direction(g, s, lambda);
  // Non-finite gradient sums leave even the diagonal step NaN: order along the one-vs-rest
  // contrast of the last class, as a zero gradient does.
  if (!std::all_of(d.begin(), d.end(), [](double v) { return std::isfinite(v); }))
    d = newton_direction(std::vector<double>(k, 0.0), std::vector<double>(k, 0.0), lambda);
  return d;
}

// Fills everything but `q0`, which keeps its earlier value.
void BlockNode::build(std::span<const std::uint32_t> rows, std::span<const std::uint32_t> prob_rows,
                      std::span<const double> probs, std::size_t k) {
  check(prob_rows.empty() || prob_rows.size() == rows.size(), "probability rows do not match the rows");
  gathered.resize(rows.size() * k);
  s.assign(k, 0.0);
  pp.assign(k * k, 0.0);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::size_t r = prob_rows.empty() ? rows[i] : prob_rows[i];
    check((r + 1) * k <= probs.size(), "row beyond the probabilities");
    double* g = gathered.data() + i * k;
    std::copy_n(probs.data() + r * k, k, g);
    for (std::size_t c = 0; c < k; ++c) s[c] += g[c];
    add_outer_lower(g, k, pp.data());
  }
}

void BlockFeatureSums::build(const std::uint16_t* codes, std::span<const std::uint32_t> rows,
                             std::span<const double> gathered, std::size_t k, std::size_t nb, std::size_t budget) {
  check(gathered.size() >= rows.size() * k, "gathered probabilities shorter than the rows");
  // Only a view is kept: without cached products, add_bin reads it later, so the caller's buffer
  // must outlive the scan and stay unchanged.
  gathered_ = gathered;
  k_ = k;
  nb_ = nb;
  ph_.assign(nb * k, 0.0);
  pm_.assign(k, 0.0);
  ppm_.assign(k * k, 0.0);
  // Division keeps the test free of overflow. At the default budget 512 bins leave 4096 doubles
  // each, just enough for K = 64; 513 leave 4087, and the products are not cached.
  cached_ = k * k <= budget / std::max<std::size_t>(nb, 1);
  if (cached_) {
    pph_.assign(nb * k * k, 0.0);
    const auto fill = [&](auto kt) {
      missing_rows_ = fill_bin_sums<decltype(kt)::value>(codes, rows, gathered.data(), k, nb, ph_.data(), pph_.data(),
                                                        pm_.data(), ppm_.data());
    };
    switch (k) {
      case 3: fill(std::integral_constant<std::size_t, 3>{}); break;
      case 4: fill(std::integral_constant<std::size_t, 4>{}); break;
      case 5: fill(std::integral_constant<std::size_t, 5>{}); break;
      case 6: fill(std::integral_constant<std::size_t, 6>{}); break;
      case 7: fill(std::integral_constant<std::size_t, 7>{}); break;
      case 8: fill(std::integral_constant<std::size_t, 8>{}); break;
      default: fill(std::integral_constant<std::size_t, 0>{}); break;
    }
    return;
  }
  // Too many bins for K x K each: positions grouped by bin (stable), each bin's products summed
  // from its rows when a scan adds the bin.
  pph_.clear();
  tmp_.assign(k * k, 0.0);
  // A counting sort with one slot per bin, one for missing rows and a leading zero. With nb = 2
  // and codes 1, missing, 0, 1, the starts become 0, 1, 3, 4 and the order 2, 0, 3, 1.
  start_.assign(nb + 2, 0);
  for (const std::uint32_t r : rows) {
    const std::uint16_t b = codes[r];
    const std::size_t slot = b == kMissingCode ? nb : b;
    check(slot <= nb, "bin code beyond the feature's bins");
    ++start_[slot + 1];
  }
  for (std::size_t b = 0; b + 1 < start_.size(); ++b) start_[b + 1] += start_[b];
  missing_rows_ = start_[nb + 1] - start_[nb];
  order_.resize(rows.size());
  // The write cursors are a copy, because `start_` must still mark the group bounds afterwards.
  std::vector<std::uint32_t> next(start_.begin(), start_.end() - 1);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::uint16_t b = codes[rows[i]];
    order_[next[b == kMissingCode ? nb : b]++] = static_cast<std::uint32_t>(i);
  }
  for (std::size_t b = 0; b <= nb; ++b) {
    double* p = b == nb ? pm_.data() : ph_.data() + b * k;
    for (std::uint32_t j = start_[b]; j < start_[b + 1]; ++j) {
      const double* pr = gathered.data() + static_cast<std::size_t>(order_[j]) * k;
      for (std::size_t c = 0; c < k; ++c) p[c] += pr[c];
      // Missing rows' products are summed now since add_bin accepts real bins only.
      if (b == nb) add_outer_lower(pr, k, ppm_.data());
    }
  }
}

// Valid only after an uncached build, the one path that fills `start_` and `order_`.
void BlockFeatureSums::bin_products(std::size_t b, std::span<double> out) const {
  std::fill(out.begin(), out.end(), 0.0);
  for (std::uint32_t j = start_[b]; j < start_[b + 1]; ++j)
    add_outer_lower(gathered_.data() + static_cast<std::size_t>(order_[j]) * k_, k_, out.data());
}

void BlockFeatureSums::add_bin(std::size_t b, std::span<double> p, std::span<double> pp) {
  check(b < nb_, "bin beyond the feature's bins");
  const std::size_t k = k_;
  for (std::size_t c = 0; c < k; ++c) p[c] += ph_[b * k + c];
  const double* src = pph_.data() + b * k * k;
  if (!cached_) {
    // The bin is totalled from zero in `tmp_` and then added as one term. Adding its rows straight
    // into `pp` would round differently from the cached path. As `tmp_` is overwritten by each
    // call, concurrent scans cannot share this object.
    bin_products(b, tmp_);
    src = tmp_.data();
  }
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = 0; j <= i; ++j) pp[i * k + j] += src[i * k + j];
}

// Zeroes the running sums too, but leaves `node` and `bins` as they are.
void BlockScratch::size_for(std::size_t k) {
  pl.assign(k, 0.0);
  ppl.assign(k * k, 0.0);
  cl.assign(k, 0.0);
  cppl.assign(k * k, 0.0);
  cr.assign(k, 0.0);
  cppr.assign(k * k, 0.0);
  work.size_for(k);
}

}  // namespace quorvel
