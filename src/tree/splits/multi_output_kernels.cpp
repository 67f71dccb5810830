#include "tree/splits/multi_output_kernels.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "platform/failure.h"
#include "tree/binning/binned_data.h"

namespace quorvel {
namespace {

// NaN-last strict order on doubles.
bool nan_last_less(double a, double b) noexcept {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}
bool nan_last_equal(double a, double b) noexcept { return std::isnan(a) ? std::isnan(b) : a == b; }

// Resolves a runtime class count into a compile-time one for the common small counts; 0 means
// "read the runtime count".
template <class Fn>
void with_class_count(std::size_t k, Fn&& fn) {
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

template <std::size_t KT, bool kIndirect>
void fill_histograms(const std::uint16_t* codes, std::span<const std::uint32_t> rows,
                     std::span<const std::uint32_t> grad_rows, const double* grad, const double* hess,
                     std::size_t k_runtime, std::size_t stride, std::size_t nb, const ClassHistograms& o) {
  const std::size_t k = KT == 0 ? k_runtime : KT;
  double* gh = o.gh.data();
  double* hh = o.hh.data();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::uint32_t r = rows[i];
    const std::size_t gr = kIndirect ? grad_rows[i] : r;
    const std::uint16_t b = codes[r];
    if (b == kMissingCode) {
      for (std::size_t c = 0; c < k; ++c) {
        o.gm[c] += grad[c * stride + gr];
        o.hm[c] += hess[c * stride + gr];
      }
      continue;
    }
    check(b < nb, "bin code beyond the feature's bins");
    for (std::size_t c = 0; c < k; ++c) {
      gh[b * k + c] += grad[c * stride + gr];
      hh[b * k + c] += hess[c * stride + gr];
    }
  }
}

template <std::size_t KT>
void fill_gathered(const std::uint16_t* codes, std::span<const std::uint32_t> rows, const double* gg, const double* hg,
                   std::size_t k_runtime, std::size_t nb, const ClassHistograms& o) {
  const std::size_t k = KT == 0 ? k_runtime : KT;
  double* gh = o.gh.data();
  double* hh = o.hh.data();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::uint16_t b = codes[rows[i]];
    const double* g = gg + i * k;
    const double* h = hg + i * k;
    if (b == kMissingCode) {
      for (std::size_t c = 0; c < k; ++c) {
        o.gm[c] += g[c];
        o.hm[c] += h[c];
      }
      continue;
    }
    check(b < nb, "bin code beyond the feature's bins");
    for (std::size_t c = 0; c < k; ++c) {
      gh[b * k + c] += g[c];
      hh[b * k + c] += h[c];
    }
  }
}

void clear_histograms(std::size_t k, std::size_t nb, const ClassHistograms& out) {
  check(out.slice >= nb && out.gh.size() >= k * out.slice && out.hh.size() >= k * out.slice &&
            out.gm.size() >= k && out.hm.size() >= k,
        "class histograms shorter than the feature's bins");
  std::fill_n(out.gh.begin(), nb * k, 0.0);
  std::fill_n(out.hh.begin(), nb * k, 0.0);
  std::fill_n(out.gm.begin(), k, 0.0);
  std::fill_n(out.hm.begin(), k, 0.0);
}

}  // namespace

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
    if (k > 2 && kept.size() > 2) kept.pop_back();
  };
  std::vector<double> v(k, 0.0);
  std::copy(d.begin(), d.end(), v.begin());
  offer(v);
  for (std::size_t i = 0; i < k; ++i) v[i] = -g[i];
  offer(v);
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
  for (const auto& e : keyed) sorted.push_back(std::move(records[e.second]));
  std::move(sorted.begin(), sorted.end(), records.begin());
}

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
    if (!nan_last_equal(a.p, b.p)) return nan_last_less(a.p, b.p);
    return nan_last_less(a.tie, b.tie);
  });
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = keyed[i].id;
}

void sort_ids_by_value(std::span<std::uint64_t> ids, std::span<const double> value) {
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
  clear_histograms(k, nb, out);
  for (const std::uint32_t r : rows) check(r < stride, "row beyond the gradients");
  for (const std::uint32_t r : grad_rows) check(r < stride, "row beyond the gradients");
  with_class_count(k, [&](auto kt) {
    if (grad_rows.empty())
      fill_histograms<decltype(kt)::value, false>(codes, rows, grad_rows, grad.data(), hess.data(), k, stride, nb, out);
    else
      fill_histograms<decltype(kt)::value, true>(codes, rows, grad_rows, grad.data(), hess.data(), k, stride, nb, out);
  });
}

void build_class_histograms_gathered(const std::uint16_t* codes, std::span<const std::uint32_t> rows,
                                     std::span<const double> gg, std::span<const double> hg, std::size_t k,
                                     std::size_t nb, const ClassHistograms& out) {
  check(k >= 1, "no outputs");
  check(gg.size() >= rows.size() * k && hg.size() >= rows.size() * k, "gathered gradients shorter than the rows");
  clear_histograms(k, nb, out);
  with_class_count(k, [&](auto kt) {
    fill_gathered<decltype(kt)::value>(codes, rows, gg.data(), hg.data(), k, nb, out);
  });
}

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
  check(g.size() >= k && h.size() >= k, "class sums shorter than the class count");
  check(grad_rows.empty() || grad_rows.size() == rows.size(), "gradient rows do not match the rows");
  std::fill_n(g.begin(), k, 0.0);
  std::fill_n(h.begin(), k, 0.0);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::size_t r = grad_rows.empty() ? rows[i] : grad_rows[i];
    for (std::size_t c = 0; c < k; ++c) {
      g[c] += at(grad, c * stride + r);
      h[c] += at(hess, c * stride + r);
    }
  }
}

}  // namespace quorvel
