#include "tree/splits/category_order.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "platform/failure.h"

namespace quorvel {

double credibility_mean_key(const CategoryStat& s, double prior_mean, double tau2) {
  const double h = std::fmax(s.hess_sum, 1e-12);
  return prior_mean + (s.grad_sum / h - prior_mean) * (tau2 * h) / (tau2 * h + 1.0);
}

double z_score_key(const CategoryStat& s, double prior_mean, double d) {
  return (s.grad_sum - s.hess_sum * prior_mean) / std::sqrt(s.hess_sum + d);
}

double cell_mean_key(std::uint64_t i, std::span<const double> grad_sums, std::span<const double> hess_sums,
                     double node_mean, double weight) {
  if (i >= 64) fail_index(i, 64);
  return (at(grad_sums, i) + node_mean * weight) / (at(hess_sums, i) + weight);
}

namespace {

bool same_categories(const std::vector<CategoryStat>& a, const std::vector<CategoryStat>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].category != b[i].category) return false;
  return true;
}

void append_distinct(std::vector<std::vector<CategoryStat>>& result, std::vector<CategoryStat>&& order) {
  for (const auto& existing : result)
    if (same_categories(existing, order)) return;
  result.push_back(std::move(order));
}

}  // namespace

namespace {

// sort_keyed's buffers of a thread.
struct KeyedScratch {
  std::vector<std::pair<double, std::size_t>> aside, out;
  std::vector<std::pair<std::uint64_t, std::size_t>> radix, other;
};
[[gnu::noinline]] KeyedScratch& keyed_scratch() {
  thread_local KeyedScratch t;
  return t;
}

}  // namespace

void sort_keyed(std::vector<std::pair<double, std::size_t>>& keyed) {
  // NaN keys are set aside first, in the order they came, so what is sorted compares as numbers.
  const std::size_t n = keyed.size();
  std::size_t kept = 0;
  while (kept < n && !std::isnan(keyed[kept].first)) ++kept;
  if (kept < n) {
    std::vector<std::pair<double, std::size_t>>& aside = keyed_scratch().aside;
    aside.clear();
    for (std::size_t i = kept; i < n; ++i) {
      if (std::isnan(keyed[i].first))
        aside.push_back(keyed[i]);
      else
        keyed[kept++] = keyed[i];
    }
    std::copy(aside.begin(), aside.end(), keyed.begin() + static_cast<std::ptrdiff_t>(kept));
  }
  constexpr std::size_t kRadixFrom = 128;
  if (kept < kRadixFrom) {
    std::sort(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(kept), keyed_before);
    return;
  }
  // The searches sort some hundreds of keys a call, tens of thousands of calls a fit: a radix sort
  // of the keys' bits, in an order that ranks as the numbers do (both zeros as one), is stable,
  // so equal keys keep their ascending positions, as keyed_before has them.
  KeyedScratch& t = keyed_scratch();
  std::vector<std::pair<std::uint64_t, std::size_t>>& a = t.radix;
  std::vector<std::pair<std::uint64_t, std::size_t>>& b = t.other;
  a.resize(kept);
  b.resize(kept);
  std::uint32_t count[8][256] = {};
  for (std::size_t i = 0; i < kept; ++i) {
    const double k = keyed[i].first == 0.0 ? 0.0 : keyed[i].first;
    std::uint64_t u = std::bit_cast<std::uint64_t>(k);
    u = (u >> 63) != 0 ? ~u : u | (std::uint64_t{1} << 63);
    a[i] = {u, i};
    for (int d = 0; d < 8; ++d) ++count[d][(u >> (8 * d)) & 0xFF];
  }
  for (int d = 0; d < 8; ++d) {
    std::uint32_t* c = count[d];
    if (c[(a[0].first >> (8 * d)) & 0xFF] == kept) continue;  // every key shares this byte
    std::uint32_t sum = 0;
    for (int v = 0; v < 256; ++v) {
      const std::uint32_t here = c[v];
      c[v] = sum;
      sum += here;
    }
    for (std::size_t i = 0; i < kept; ++i) b[c[(a[i].first >> (8 * d)) & 0xFF]++] = a[i];
    a.swap(b);
  }
  std::vector<std::pair<double, std::size_t>>& out = t.out;
  out.resize(kept);
  for (std::size_t i = 0; i < kept; ++i) out[i] = keyed[a[i].second];
  std::copy(out.begin(), out.end(), keyed.begin());
}

bool many_level_rule(std::span<const CategoryStat> stats, std::uint64_t column_levels, double few_min_hess) {
  if (many_category_levels(stats.size())) return true;
  // A node's few categories of a column of many levels keep the few-level rule: thin there, they
  // are the tail a set split has already isolated, not the levels of a thin column.
  if (many_category_levels(column_levels)) return false;
  for (const CategoryStat& s : stats)
    if (orderable_hess(s.hess_sum, few_min_hess)) return false;
  return true;
}

std::vector<CategoryStat> orderable_categories(std::span<const CategoryStat> stats, double min_hess) {
  std::vector<CategoryStat> out;
  for (const CategoryStat& s : stats)
    if (orderable_hess(s.hess_sum, min_hess)) out.push_back(s);
  return out;
}

double category_noise(std::span<const CategoryStat> stats, double dispersion, double node_hess, double row_hess) {
  constexpr double kUnknown = std::numeric_limits<double>::infinity();
  if (!(dispersion > 0.0) || !std::isfinite(dispersion) || !(node_hess > 0.0) || !(row_hess > 0.0)) return kUnknown;
  double g = 0.0, h = 0.0, between = 0.0;
  for (const CategoryStat& s : stats)
    if (s.hess_sum > 0.0) {
      g += s.grad_sum;
      h += s.hess_sum;
      between += s.grad_sum * s.grad_sum / s.hess_sum;
    }
  if (!(h > 0.0)) return kUnknown;
  // In the rows' units (a category's sum over its rows, h / row_hess of them): the rows' spread,
  // dispersion * H, is the noise over n - k rows (in hessian, H - k * row_hess) and the
  // categories' spread together.
  between = (between - g * g / h) * row_hess;
  const double dof = node_hess - static_cast<double>(stats.size()) * row_hess;
  if (!(dof > 2.0 * row_hess)) return kUnknown;
  const double within = (dispersion * node_hess - between) / dof;
  if (!(within > 0.0) || !std::isfinite(within)) return kUnknown;
  return std::fmin(within, dispersion);
}

double thin_pool_mean(std::span<const CategoryStat> stats, double min_hess) {
  double g = 0.0, h = 0.0;
  for (const CategoryStat& s : stats)
    if (s.hess_sum > 0.0 && !orderable_hess(s.hess_sum, min_hess)) g += s.grad_sum, h += s.hess_sum;
  return h > 0.0 ? g / h : 0.0;
}

namespace {

// The credit of the spread alone: the node's pairs, or the tree's reading of the column.
ThinCredit thin_spread_credit(std::span<const CategoryStat> stats, double min_hess, const ThinRowMoments* rows,
                              const LevelSpread* column) {
  const auto thin = [&](const CategoryStat& s) { return s.hess_sum > 0.0 && !orderable_hess(s.hess_sum, min_hess); };
  if (rows != nullptr && rows->e2.size() == stats.size() && rows->e4.size() == stats.size() &&
      rows->h2.size() == stats.size()) {
    const double pool = thin_pool_mean(stats, min_hess);
    std::vector<LevelMoments> levels;
    for (std::size_t i = 0; i < stats.size(); ++i)
      if (thin(stats[i]))
        levels.push_back({stats[i].grad_sum - pool * stats[i].hess_sum, stats[i].hess_sum, rows->e2[i], rows->e4[i],
                          rows->h2[i]});
    // The noise: the column's over the tree's rows where the tree read it, or the node's own where
    // its pairs show it lower for certain (below the tree's even kSpreadZ standard errors above their
    // reading: a cell of a category pair, where the other column's effect no longer counts as noise).
    // A node's few pairs read it noisily, and where they read it low they credit thin categories past
    // their rows.
    const LevelSpread spread = spread_from_levels(levels);
    if (column == nullptr) return {spread.tau2, spread.noise};
    return {spread.tau2, std::fmin(column->noise, spread.noise_bound())};
  }
  if (column != nullptr) return {column->tau2, column->noise};
  return {0.0, kNoNoise};
}

}  // namespace

ThinCredit thin_credit(std::span<const CategoryStat> stats, double min_hess, const ThinRowMoments* rows,
                       const LevelSpread* column, const AnchoredColumn* anchor) {
  const auto thin = [&](const CategoryStat& s) { return s.hess_sum > 0.0 && !orderable_hess(s.hess_sum, min_hess); };
  ThinCredit out = thin_spread_credit(stats, min_hess, rows, column);
  if (anchor != nullptr)
    for (const CategoryStat& s : stats)
      if (thin(s) && anchor->holds(s.category, s.hess_sum)) {
        out.anchored = anchor;
        break;
      }
  return out;
}

std::vector<CategoryStat> credible_categories(std::span<const CategoryStat> stats, double min_hess,
                                              const ThinRowMoments* rows, const LevelSpread* column,
                                              const AnchoredColumn* anchor) {
  return credible_thin_sums(stats, min_hess, thin_credit(stats, min_hess, rows, column, anchor));
}

std::vector<CategoryStat> credible_thin_sums(std::span<const CategoryStat> stats, double min_hess,
                                             const ThinCredit& credit) {
  std::vector<CategoryStat> out(stats.begin(), stats.end());
  const double pool = thin_pool_mean(stats, min_hess);
  for (CategoryStat& s : out) {
    if (!(s.hess_sum > 0.0) || orderable_hess(s.hess_sum, min_hess)) continue;
    s.grad_sum = credit.sum(s, pool);
  }
  return out;
}

ThinGroup thin_group(std::span<const CategoryStat> stats, double min_hess, bool many_levels) {
  std::size_t orderable = 0;
  double thin = 0.0, total = 0.0;
  for (const CategoryStat& s : stats) {
    if (!(s.hess_sum > 0.0)) continue;
    total += s.hess_sum;
    if (orderable_hess(s.hess_sum, min_hess)) {
      ++orderable;
    } else {
      thin += s.hess_sum;
    }
  }
  ThinGroup out;
  if (!(thin > 0.0)) return out;
  out.holds_node = orderable < 2 && (thin >= kCatThinShare * total || orderable_hess(thin, min_hess));
  out.searched = many_levels || out.holds_node;
  return out;
}

std::vector<CategoryStat> credible_ordering(std::span<const CategoryStat> stats, double prior_mean, double smoothing,
                                            bool many_levels, double min_hess) {
  std::vector<CategoryStat> order(stats.begin(), stats.end());
  const double weight = many_levels ? many_level_smoothing(smoothing) : smoothing;
  stable_sort_by_key(order, thin_or(min_hess, [=](const CategoryStat& s) { return smoothed_mean_key(s, prior_mean, weight); }));
  return order;
}

void many_level_keys(std::span<const CategoryStat> stats, double prior_mean, double smoothing, double min_hess,
                     std::vector<std::pair<double, std::size_t>>& keyed) {
  const double weight = many_level_smoothing(smoothing);
  keyed.clear();
  for (std::size_t i = 0; i < stats.size(); ++i)
    if (orderable_hess(stats[i].hess_sum, min_hess)) keyed.push_back({smoothed_mean_key(stats[i], prior_mean, weight), i});
  sort_keyed(keyed);
}

std::vector<std::vector<CategoryStat>> many_level_orderings(std::span<const CategoryStat> stats, double prior_mean,
                                                            double smoothing, double min_hess) {
  std::vector<std::vector<CategoryStat>> result;
  std::vector<std::pair<double, std::size_t>> keyed;
  many_level_keys(stats, prior_mean, smoothing, min_hess, keyed);
  if (keyed.size() < 2) return result;
  std::vector<CategoryStat> up;
  up.reserve(keyed.size());
  for (const auto& [key, i] : keyed) up.push_back(stats[i]);
  // Descending too: the rare categories stay with the complement whichever end the set takes.
  std::vector<CategoryStat> down(up.rbegin(), up.rend());
  result.push_back(std::move(up));
  append_distinct(result, std::move(down));
  return result;
}

std::vector<std::uint64_t> category_mask(std::span<const std::uint64_t> categories) {
  std::uint64_t top = 0;
  for (const std::uint64_t c : categories) top = std::max(top, c);
  std::vector<std::uint64_t> mask(static_cast<std::size_t>(top / 64) + 1, 0);
  for (const std::uint64_t c : categories) mask[c / 64] |= std::uint64_t{1} << (c % 64);
  return mask;
}

OrientedSet orient_category_set(std::span<const std::uint64_t> left, std::span<const std::uint64_t> present,
                                bool missing_left, double lg, double lh, double g, double h, double missing_hess) {
  OrientedSet out;
  std::vector<std::uint64_t> cats(left.begin(), left.end());
  out.missing_left = missing_left;
  out.left_grad = lg;
  out.left_hess = lh;
  if (lh > h - lh) {
    // The present categories not in `left`, read off left's bit mask.
    const std::vector<std::uint64_t> in_left = category_mask(left);
    cats.clear();
    for (const std::uint64_t c : present) {
      const std::uint64_t word = c / 64;
      if (word >= in_left.size() || ((in_left[word] >> (c % 64)) & 1u) == 0) cats.push_back(c);
    }
    out.missing_left = !missing_left;
    out.left_grad = g - lg;
    out.left_hess = h - lh;
  }
  // No missing rows here: missing and unseen values have nothing to follow but the bulk.
  if (!(missing_hess > 0.0)) out.missing_left = false;
  out.mask = category_mask(cats);
  return out;
}

std::vector<std::vector<CategoryStat>> build_category_orderings(std::span<const CategoryStat> stats,
                                                                double prior_mean, double smoothing,
                                                                std::uint64_t prototype_limit, double min_hess,
                                                                std::size_t present) {
  const std::size_t k = present == 0 ? stats.size() : present;
  if (many_category_levels(k)) return many_level_orderings(stats, prior_mean, smoothing, min_hess);
  const std::vector<CategoryStat> input = orderable_categories(stats, min_hess);
  if (input.size() < 2) return {};
  std::vector<std::vector<CategoryStat>> result;

  if (k <= 32) {
    std::vector<CategoryStat> by_id = input;
    std::stable_sort(by_id.begin(), by_id.end(),
                     [](const CategoryStat& a, const CategoryStat& b) { return a.category < b.category; });
    append_distinct(result, std::move(by_id));
  }
  {
    std::vector<CategoryStat> order = input;
    stable_sort_by_key(order, [&](const CategoryStat& s) { return smoothed_mean_key(s, prior_mean, smoothing); });
    append_distinct(result, std::move(order));
  }
  if (k >= 3) {
    double h_total = 0.0, s1 = 0.0, s2 = 0.0;
    for (const CategoryStat& s : input) h_total += s.hess_sum;
    for (const CategoryStat& s : input) {
      const double h = std::fmax(s.hess_sum, 1e-12), hp = std::fmax(s.hess_sum, 0.0);
      const double dev = s.grad_sum / h - prior_mean;
      s1 += hp * dev * dev;
      s2 += hp / h;
    }
    const double denom = std::fmax(h_total, 1e-12);
    // Spread of the category means around the prior minus the spread expected from noise.
    const double tau2 = std::fmax(0.0, s1 / denom - s2 / denom);
    if (tau2 != std::numeric_limits<double>::infinity() && tau2 > 1e-12) {
      std::vector<CategoryStat> order = input;
      stable_sort_by_key(order, [&](const CategoryStat& s) { return credibility_mean_key(s, prior_mean, tau2); });
      append_distinct(result, std::move(order));
    }
  }
  if (prototype_limit != 0 && k > std::max<std::uint64_t>(32, prototype_limit)) {
    std::vector<CategoryStat> plain = input;
    stable_sort_by_key(plain, [](const CategoryStat& s) { return plain_mean_key(s); });
    append_distinct(result, std::move(plain));
    std::vector<CategoryStat> z = input;
    const double d = std::fmax(smoothing, 1.0);
    stable_sort_by_key(z, [&](const CategoryStat& s) { return z_score_key(s, prior_mean, d); });
    append_distinct(result, std::move(z));
  }
  return result;
}

}  // namespace quorvel
