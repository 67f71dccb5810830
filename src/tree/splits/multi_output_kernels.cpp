/*
 * Turns the gradients of a node with K outputs into the sums, histograms and orderings that split
 * searches read. One group of functions adds up rows per class, in total or per bin. Another
 * derives zero-mean directions of unit length from the K sums, and the sort functions project each
 * category onto such a direction to get the single number it is ordered by. Gradients arrive class
 * by class, class c of row r at c * stride + r; gather_class_rows rewrites them row by row, the
 * layout build_class_histograms_gathered expects. Nothing is kept between calls, and sizes are
 * checked before the shared kernels get raw pointers.
 */
#include "tree/splits/multi_output_kernels.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "platform/failure.h"
#include "tree/binning/binned_data.h"
#include "tree/histograms/grad_sums.h"
#include "tree/histograms/histogram_kernels.h"

namespace quorvel {
namespace {

// NaN-last strict order on doubles.
bool nan_last_less(double a, double b) noexcept {
  // With a NaN on the left the answer is false even against another NaN, so NaNs are equivalent to
  // each other and greater than every number. A plain a < b would make a NaN equivalent to all
  // numbers at once, which is not the strict weak order std::stable_sort requires.
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}
bool nan_last_equal(double a, double b) noexcept { return std::isnan(a) ? std::isnan(b) : a == b; }

// The class histograms' buffers hold the feature's bins.
void check_histogram_shape(std::size_t k, std::size_t nb, const ClassHistograms& out) {
  // Classes sit `slice` entries apart, so a slice may be longer than the feature's bins but not
  // shorter. With k = 3, nb = 10 and slice = 16, gh and hh need 48 entries each, while gm and hm
  // need one per class.
  check(out.slice >= nb && out.gh.size() >= k * out.slice && out.hh.size() >= k * out.slice &&
            out.gm.size() >= k && out.hm.size() >= k,
        "class histograms shorter than the feature's bins");
}

// Runs the shared histogram kernel over K classes from `src`, from zero, into `out`.
template <std::size_t KT, class Source>
void class_histograms(const std::uint16_t* codes, std::span<const std::uint32_t> rows, const Source& src,
                      std::size_t k, std::size_t nb, const ClassHistograms& out) {
  const auto n_bins = static_cast<std::uint32_t>(nb);
  histogram_detail::InterleavedBins<KT> bins(n_bins, k);
  bins.clear();
  const bool bad = histogram_detail::accumulate_interleaved<true, KT>(codes, rows.data(), rows.size(), src,
                                                                       bins.data(), n_bins, k);
  // The kernel reports a bad code through its return value, so this test has to come before the
  // store: `out` is not written from a pass that met a code outside the bins.
  if (bad) fail("bin code beyond the histogram slot");
  bins.store(out.gh.data(), out.hh.data(), out.gm.data(), out.hm.data());
}

// Per-class sums through the shared gradient-sum kernel: position i reads row row_at(i).
template <class RowAt>
void output_sums(std::size_t n, const RowAt& row_at, std::span<const double> grad, std::span<const double> hess,
                 std::size_t k, std::size_t stride, std::span<double> g, std::span<double> h) {
  check(g.size() >= k && h.size() >= k, "class sums shorter than the class count");
  check(grad.size() >= k * stride && hess.size() >= k * stride, "gradients shorter than K x rows");
  histogram_detail::with_output_count(k, [&](auto kt) {
    sum_outputs<decltype(kt)::value>(n, row_at, grad.data(), hess.data(), stride, k, stride, g.data(), h.data());
  });
}

}  // namespace

// Takes the Newton step -g / (h + lambda) per class, removes the mean and scales to length 1, so
// only differences between classes count. For K = 1 centring would leave nothing, hence the fixed
// {1.0}.
std::vector<double> newton_direction(std::span<const double> g, std::span<const double> h, double lambda) {
  const std::size_t k = g.size();
  if (k == 0) return {};
  if (k == 1) return {1.0};
  check(h.size() >= k, "hessian shorter than the gradient");
  std::vector<double> x(k);
  for (std::size_t i = 0; i < k; ++i) {
    const double den = h[i] + lambda;
    x[i] = -g[i] / (den >= 1e-12 ? den : 1e-12);  // a NaN denominator counts as below the floor
  }
  const double mean = std::accumulate(x.begin(), x.end(), 0.0) / static_cast<double>(k);
  double ss = 0.0;
  for (double& v : x) {
    v -= mean;
    ss += v * v;
  }
  double n = std::sqrt(ss);
  // All steps are practically equal, so the centred vector has no direction. The fallback
  // contrasts the class of largest |g| with the rest; >= lets the last of tied classes win. For K
  // = 3 and j = 0 it is (1, -0.5, -0.5), already zero-mean, with ss = 1.5, which becomes about
  // (0.816, -0.408, -0.408).
  if (n <= 1e-12) {
    std::size_t j = 0;
    for (std::size_t i = 1; i < k; ++i)
      if (std::fabs(g[i]) >= std::fabs(g[j])) j = i;
    const double rest = -1.0 / static_cast<double>(k - 1);
    ss = 0.0;
    for (std::size_t i = 0; i < k; ++i) {
      x[i] = i == j ? 1.0 : rest;
      ss += x[i] * x[i];
    }
    n = std::sqrt(ss);
  }
  if (n > 1e-12)
    for (double& v : x) v /= n;
  return x;
}

// Centres and normalises v, then appends it unless it is constant, not finite or a near repeat of
// a listed vector. Callers learn of a drop only from the unchanged list size. A vector and its
// negative count as different.
void push_unit_direction(std::vector<std::vector<double>>& list, std::vector<double> v) {
  if (v.empty()) return;
  const double mean = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
  double ss = 0.0;
  for (double& x : v) {
    x -= mean;
    ss += x * x;
  }
  const double n = std::sqrt(ss);
  if (!std::isfinite(n) || n <= 1e-12) return;
  for (double& x : v) x /= n;
  for (const std::vector<double>& u : list) {
    if (u.size() != v.size()) continue;
    double l1 = 0.0;
    for (std::size_t i = 0; i < v.size(); ++i) l1 += std::fabs(u[i] - v[i]);
    if (l1 < 1e-8) return;
  }
  list.push_back(std::move(v));
}

// Offers d, then -g, then each class against the rest, then pairs of classes, and calls fn for
// those push_unit_direction accepts. The reference fn gets points into `kept`, which later offers
// shrink or reallocate, so fn must copy what it wants to keep. A d shorter than g is padded with
// zeros.
void for_each_candidate_direction(std::span<const double> d, std::span<const double> g,
                                  const std::function<void(const std::vector<double>&)>& fn) {
  const std::size_t k = std::max(d.size(), g.size());
  if (k < 2) return;
  check(g.size() >= k, "gradient shorter than the class count");
  // `kept` holds d and -g as pushed; with K = 2 every later vector may repeat an earlier one, so
  // all are kept (at most 2 + 2 + 1 of them).
  std::vector<std::vector<double>> kept;
  const auto offer = [&](std::vector<double> v) {
    const std::size_t before = kept.size();
    push_unit_direction(kept, std::move(v));
    if (kept.size() == before) return;
    fn(kept.back());
    // For K > 2 a contrast leaves again once fn has seen it, so `kept` does not grow with the
    // number of pairs.
    if (k > 2 && kept.size() > 2) kept.pop_back();
  };
  std::vector<double> v(k, 0.0);
  std::copy(d.begin(), d.end(), v.begin());
  offer(v);
  for (std::size_t i = 0; i < k; ++i) v[i] = -g[i];
  offer(v);
  // This is 1 or 0 when d or -g was dropped. The pop in `offer` then does not fire for the first
  // contrasts, since `kept` has at most 2 entries, and the resize below removes them instead.
  const std::size_t anchors = kept.size();
  const auto offer_later = [&](std::vector<double> w) {
    // Contrasts and pair vectors differ from each other for K >= 3: compare with d and -g only.
    if (k > 2) kept.resize(anchors);
    offer(std::move(w));
  };
  const double rest = -1.0 / static_cast<double>(k - 1);
  for (std::size_t j = 0; j < k; ++j) {
    for (std::size_t i = 0; i < k; ++i) v[i] = i == j ? 1.0 : rest;
    offer_later(v);
  }
  std::vector<std::size_t> top(k);
  std::iota(top.begin(), top.end(), std::size_t{0});
  std::stable_sort(top.begin(), top.end(),
                   [&](std::size_t a, std::size_t b) { return nan_last_less(-std::fabs(g[a]), -std::fabs(g[b])); });
  // Up to 8 classes all pairs are tried, 28 for K = 8; above that only the 5 classes of largest
  // |g|, giving 10 pairs.
  const std::size_t f = k <= 8 ? k : 5;
  for (std::size_t a = 0; a + 1 < f; ++a) {
    for (std::size_t b = a + 1; b < f; ++b) {
      std::fill(v.begin(), v.end(), 0.0);
      v[top[a]] = 1.0;
      v[top[b]] = -1.0;
      offer_later(v);
    }
  }
}

std::vector<std::vector<double>> candidate_directions(std::span<const double> d, std::span<const double> g) {
  std::vector<std::vector<double>> list;
  for_each_candidate_direction(d, g, [&](const std::vector<double>& v) { list.push_back(v); });
  return list;
}

// Orders categories by their gradient sums projected on d, divided by the hessian summed over
// classes, with prior weight l pulling towards m. With l = 10, m = 0.2, a projection of 4 and
// hessians summing to 30 the key is (2 + 4) / 40 = 0.15. A 0 / 0 key is NaN and sorts last.
void sort_category_stats_by_projected_value(std::span<CategoryOutputStats> records, std::size_t k,
                                            std::span<const double> d, double l, double m) {
  check(d.size() >= k, "direction shorter than the class count");
  std::vector<std::pair<double, std::size_t>> keyed(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const CategoryOutputStats& r = records[i];
    check(r.grad_sums.size() >= k, "category sums shorter than the class count");
    double num = l * m, den = l;
    for (std::size_t c = 0; c < k; ++c) num += d[c] * r.grad_sums[c];
    for (const double h : r.hess_sums) den += h;
    keyed[i] = {num / den, i};
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return nan_last_less(a.first, b.first); });
  std::vector<CategoryOutputStats> sorted;
  sorted.reserve(records.size());
  // Records are moved only after sorting the small keys, and each index occurs once, so none is
  // read after being moved from.
  for (const auto& e : keyed) sorted.push_back(std::move(records[e.second]));
  std::move(sorted.begin(), sorted.end(), records.begin());
}

// Row c of q holds the k values of category c. Classes beyond the end of d add nothing to the
// projection.
void sort_category_ids_by_projection(std::span<std::uint64_t> ids, std::size_t k, std::span<const double> d,
                                     std::span<const double> q, std::span<const double> t) {
  const std::size_t n = std::min(d.size(), k);
  struct Keyed {
    double p, tie;
    std::uint64_t id;
  };
  std::vector<Keyed> keyed(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::uint64_t c = ids[i];
    double p = 0.0;
    for (std::size_t j = 0; j < n; ++j) p += d[j] * at(q, static_cast<std::size_t>(c) * k + j);
    keyed[i] = {p, at(t, static_cast<std::size_t>(c)), c};
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    // Two NaN projections count as equal here, so t still decides between them; ids tied on both
    // keep their incoming order.
    if (!nan_last_equal(a.p, b.p)) return nan_last_less(a.p, b.p);
    return nan_last_less(a.tie, b.tie);
  });
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = keyed[i].id;
}

void sort_ids_by_value(std::span<std::uint64_t> ids, std::span<const double> value) {
  // The comparator indexes `value` unguarded, so every id is checked first.
  for (const std::uint64_t c : ids) check(c < value.size(), "category beyond its values");
  std::stable_sort(ids.begin(), ids.end(),
                   [&](std::uint64_t a, std::uint64_t b) { return nan_last_less(value[a], value[b]); });
}

void build_class_histograms(const std::uint16_t* codes, std::span<const std::uint32_t> rows,
                            std::span<const std::uint32_t> grad_rows, std::span<const double> grad,
                            std::span<const double> hess, std::size_t k, std::size_t stride, std::size_t nb,
                            const ClassHistograms& out) {
  check(k >= 1, "no outputs");
  check(grad.size() >= k * stride && hess.size() >= k * stride, "gradients shorter than K x rows");
  check(grad_rows.empty() || grad_rows.size() == rows.size(), "gradient rows do not match the rows");
  check_histogram_shape(k, nb, out);
  // Both lists are checked before the kernel runs, `rows` even when gradients are read at
  // grad_rows.
  for (const std::uint32_t r : rows) check(r < stride, "row beyond the gradients");
  for (const std::uint32_t r : grad_rows) check(r < stride, "row beyond the gradients");
  histogram_detail::with_output_count(k, [&](auto kt) {
    constexpr std::size_t KT = decltype(kt)::value;
    if (grad_rows.empty())
      class_histograms<KT>(codes, rows, histogram_detail::ByRowId{grad.data(), hess.data(), stride}, k, nb, out);
    else
      class_histograms<KT>(codes, rows,
                           histogram_detail::ByGradRow{grad.data(), hess.data(), stride, grad_rows.data()}, k, nb,
                           out);
  });
}

void build_class_histograms_gathered(const std::uint16_t* codes, std::span<const std::uint32_t> rows,
                                     std::span<const double> gg, std::span<const double> hg, std::size_t k,
                                     std::size_t nb, const ClassHistograms& out) {
  check(k >= 1, "no outputs");
  check(gg.size() >= rows.size() * k && hg.size() >= rows.size() * k, "gathered gradients shorter than the rows");
  check_histogram_shape(k, nb, out);
  histogram_detail::with_output_count(k, [&](auto kt) {
    constexpr std::size_t KT = decltype(kt)::value;
    class_histograms<KT>(codes, rows, histogram_detail::GatheredOutputs<KT>{gg.data(), hg.data(), k}, k, nb, out);
  });
}

// Transposes the node's gradients so that the K values of one position are adjacent. With K = 3
// and stride = 100, position 0 holding row 7 copies grad[207] to gg[2] for class 2. The outputs
// are resized and overwritten, so their capacity can be reused across calls.
void gather_class_rows(std::span<const std::uint32_t> rows, std::span<const std::uint32_t> grad_rows,
                       std::span<const double> grad, std::span<const double> hess, std::size_t k, std::size_t stride,
                       std::vector<double>& gg, std::vector<double>& hg) {
  check(grad.size() >= k * stride && hess.size() >= k * stride, "gradients shorter than K x rows");
  check(grad_rows.empty() || grad_rows.size() == rows.size(), "gradient rows do not match the rows");
  gg.resize(rows.size() * k);
  hg.resize(rows.size() * k);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::size_t r = grad_rows.empty() ? rows[i] : grad_rows[i];
    check(r < stride, "row beyond the gradients");
    for (std::size_t c = 0; c < k; ++c) {
      gg[i * k + c] = grad[c * stride + r];
      hg[i * k + c] = hess[c * stride + r];
    }
  }
}

void class_sums(std::span<const std::uint32_t> rows, std::span<const std::uint32_t> grad_rows,
                std::span<const double> grad, std::span<const double> hess, std::size_t k, std::size_t stride,
                std::span<double> g, std::span<double> h) {
  check(grad_rows.empty() || grad_rows.size() == rows.size(), "gradient rows do not match the rows");
  const std::span<const std::uint32_t> read = grad_rows.empty() ? rows : grad_rows;
  const std::uint32_t* r = read.data();
  output_sums(read.size(), [r](std::size_t i) -> std::size_t { return r[i]; }, grad, hess, k, stride, g, h);
}

// Sums a subset of the node given by positions in the row list, not by row ids: positions {2, 0}
// over rows {5, 9, 11} read rows 11 and 5, or the entries of grad_rows at those positions when it
// is given.
void position_class_sums(std::span<const std::size_t> positions, std::span<const std::uint32_t> rows,
                         std::span<const std::uint32_t> grad_rows, std::span<const double> grad,
                         std::span<const double> hess, std::size_t k, std::size_t stride, std::span<double> g,
                         std::span<double> h) {
  check(grad_rows.empty() || grad_rows.size() == rows.size(), "gradient rows do not match the rows");
  const std::span<const std::uint32_t> read = grad_rows.empty() ? rows : grad_rows;
  for (const std::size_t i : positions) check(i < read.size(), "position beyond the rows");
  const std::uint32_t* r = read.data();
  const std::size_t* p = positions.data();
  output_sums(positions.size(), [r, p](std::size_t i) -> std::size_t { return r[p[i]]; }, grad, hess, k, stride, g,
              h);
}

}  // namespace quorvel
