#include "tree/splits/category_order.h"

#include <algorithm>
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

using Keyed = std::pair<double, std::size_t>;

// How many times a range is split into buckets: one still crowded after that many (a far outlier
// each time) is sorted by comparisons.
constexpr int kBucketDepth = 4;
// Ranges this short are sorted by insertion.
constexpr std::size_t kInsertionRange = 16;

// sort_keyed's buffers of a thread.
struct KeyedScratch {
  std::vector<Keyed> aside, aux;
  std::vector<std::uint32_t> bucket;
  std::vector<std::uint32_t> ends[kBucketDepth];
};
[[gnu::noinline]] KeyedScratch& keyed_scratch() {
  thread_local KeyedScratch t;
  return t;
}

// keyed_before where no key is NaN.
bool number_before(const Keyed& a, const Keyed& b) {
  return a.first < b.first || (a.first == b.first && a.second < b.second);
}

// Entries in ascending position by key alone: equal keys (both zeros too) are never moved past
// each other, so they keep their positions' order.
void insertion_by_key(Keyed* a, std::size_t m) {
  for (std::size_t i = 1; i < m; ++i) {
    const Keyed v = a[i];
    std::size_t j = i;
    for (; j > 0 && v.first < a[j - 1].first; --j) a[j] = a[j - 1];
    a[j] = v;
  }
}

// Sorts a[0, m) (keys not NaN, positions ascending) by key, equal keys by position. The keys' span
// is cut into 2m buckets of equal width: a bucket's number, (key - lo) * 2m / span rounded down,
// never falls as the key rises (each step rounds monotonically), so the buckets in turn, each kept
// in position order and sorted alone, give the whole order; both zeros fall in one bucket. A
// node's keys crowd about a few values, so twice as many buckets as keys, which halve the
// insertion's moves, cost less than the moves they spare.
void bucket_sort(Keyed* a, std::size_t m, Keyed* aux, std::uint32_t* bucket, int depth, KeyedScratch& t) {
  if (m <= kInsertionRange) {
    insertion_by_key(a, m);
    return;
  }
  double lo = a[0].first, hi = a[0].first;
  for (std::size_t i = 1; i < m; ++i) {
    lo = a[i].first < lo ? a[i].first : lo;
    hi = a[i].first > hi ? a[i].first : hi;
  }
  if (!(hi > lo)) return;  // one key: already in position order
  const std::size_t buckets = 2 * m;
  const double span = hi - lo, scale = static_cast<double>(buckets) / span;
  if (depth >= kBucketDepth || !std::isfinite(span) || !std::isfinite(scale)) {
    std::sort(a, a + m, number_before);
    return;
  }
  std::vector<std::uint32_t>& end = t.ends[depth];
  end.assign(buckets, 0);
  for (std::size_t i = 0; i < m; ++i) {
    // At most `buckets` (span * scale rounded up): a signed conversion, one instruction.
    std::size_t b = static_cast<std::size_t>(static_cast<std::int64_t>((a[i].first - lo) * scale));
    b = b < buckets ? b : buckets - 1;
    bucket[i] = static_cast<std::uint32_t>(b);
    ++end[b];
  }
  std::uint32_t sum = 0;
  for (std::size_t b = 0; b < buckets; ++b) {
    const std::uint32_t here = end[b];
    end[b] = sum;
    sum += here;
  }
  for (std::size_t i = 0; i < m; ++i) aux[end[bucket[i]]++] = a[i];
  std::copy(aux, aux + m, a);
  // Crowded buckets are split again; one pass of insertion then orders the rest, where no entry
  // moves past more than its own bucket's few.
  std::size_t from = 0;
  for (std::size_t b = 0; b < buckets; ++b) {
    const std::size_t to = end[b];
    if (to - from > kInsertionRange) bucket_sort(a + from, to - from, aux + from, bucket + from, depth + 1, t);
    from = to;
  }
  insertion_by_key(a, m);
}

}  // namespace

void sort_keyed(std::vector<std::pair<double, std::size_t>>& keyed) {
  // NaN keys are set aside first, in the order they came, so what is sorted compares as numbers.
  const std::size_t n = keyed.size();
  std::size_t kept = 0;
  while (kept < n && !std::isnan(keyed[kept].first)) ++kept;
  KeyedScratch& t = keyed_scratch();
  if (kept < n) {
    std::vector<Keyed>& aside = t.aside;
    aside.clear();
    for (std::size_t i = kept; i < n; ++i) {
      if (std::isnan(keyed[i].first))
        aside.push_back(keyed[i]);
      else
        keyed[kept++] = keyed[i];
    }
    std::copy(aside.begin(), aside.end(), keyed.begin() + static_cast<std::ptrdiff_t>(kept));
  }
  if (kept <= kInsertionRange) {
    insertion_by_key(keyed.data(), kept);
    return;
  }
  // The searches sort some hundreds of keys a call, tens of thousands of calls a fit: buckets by
  // value pass over them about five times, where a radix sort of their 64 bits passed nine.
  if (t.aux.size() < kept) t.aux.resize(kept);
  if (t.bucket.size() < kept) t.bucket.resize(kept);
  bucket_sort(keyed.data(), kept, t.aux.data(), t.bucket.data(), 0, t);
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
