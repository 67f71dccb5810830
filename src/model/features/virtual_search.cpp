/*
 * Builds a list of candidate feature definitions from the training columns, then hands it to
 * score_and_accept with a callback that turns a definition into values on demand. The numeric
 * columns are ranked by variance to choose a base set, and the hinge, ratio, difference, gated,
 * sign-product and per-category candidates are all formed from that set. Definitions and their
 * winsorize flags grow in step and must stay fixed once scoring starts, because the callback looks
 * both up by index and caches clamping bounds under the same index. Environment variables switch
 * candidate families on or off and set beam widths, and a value that can't be read falls back to a
 * default.
 */
#include "model/features/virtual_search.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "platform/failure.h"

namespace quorvel {
namespace {

// Stands for a missing sign. It carries through multiplication, so a product is missing wherever
// one of its factors is.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Decodes each sequence instead of just checking its shape, so overlong forms, surrogates and
// values past 0x10FFFF are refused too. For the bytes E2 82 AC, cp goes 0x2, 0x82, 0x20AC, which
// is above the three-byte minimum of 0x800 and is accepted.
bool valid_utf8(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned char c = *p;
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++p;
      continue;
    }
    if ((c & 0xE0) == 0xC0) extra = 1, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) extra = 2, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) extra = 3, cp = c & 0x07;
    else return false;
    // Must come before the continuation bytes are read: a sequence cut short by the end of the
    // string would otherwise be read past its end.
    if (static_cast<std::size_t>(end - p) <= extra) return false;
    for (std::size_t i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // The smallest code point that needs this many bytes. C0 80 decodes to 0, below 0x80, and is
    // rejected as overlong.
    const std::uint32_t min = extra == 1 ? 0x80 : extra == 2 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += extra + 1;
  }
  return true;
}

// Accepts digits after at most one '+'. A lone '+', a blank or a minus sign gives none, and so
// does a value past 64 bits: 18446744073709551616 is refused, not wrapped or clamped.
std::optional<std::uint64_t> parse_unsigned(const std::string& s) {
  std::size_t i = s.size() > 0 && s[0] == '+' ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  std::uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, static_cast<std::uint64_t>(s[i] - '0'), &v))
      return std::nullopt;
  }
  return v;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Stricter than env_off_word: "true" or "01" does not count as set.
bool env_exactly_one(const char* name) { return ltso_env(name) == std::optional<std::string>("1"); }

// Only these three spellings mean off, the words in any case; another value, such as "no", counts
// as on.
bool env_off_word(const std::string& v) { return v == "0" || lower(v) == "false" || lower(v) == "off"; }

// A decimal float as a plain number, "inf" or "nan" (any case), with an optional sign; no blanks,
// no hexadecimal.
std::optional<double> parse_float(const std::string& s) {
  // strtod skips leading blanks by itself, so they have to be refused here.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return std::nullopt;
  // An 'x' would let strtod read hexadecimal, and '(' would let it read the "nan(...)" form.
  for (const char c : s)
    if (c == 'x' || c == 'X' || c == '(') return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  // Trailing text makes the whole value invalid. Overflow does not: "1e999" comes back as
  // infinity.
  if (end != s.c_str() + s.size()) return std::nullopt;
  return v;
}

struct Moments {
  std::size_t count = 0;
  double mean = 0.0;
  double variance = 0.0;  // population
};

// Two passes over the finite values, mean first, then squared deviations: 1 and 3 give mean 2 and
// variance 1. With a single finite value, count is 1 but mean and variance stay 0, so callers that
// care must look at count.
Moments finite_moments(std::span<const double> v) {
  Moments m;
  double sum = 0.0;
  for (const double x : v)
    if (std::isfinite(x)) {
      sum += x;
      ++m.count;
    }
  if (m.count < 2) return m;
  m.mean = sum / static_cast<double>(m.count);
  double ss = 0.0;
  for (const double x : v)
    if (std::isfinite(x)) ss += (x - m.mean) * (x - m.mean);
  m.variance = ss / static_cast<double>(m.count);
  return m;
}

// The defaults clamp nothing; they are what a column with fewer than 2 finite values gets.
struct WinsorBounds {
  double lo = -std::numeric_limits<double>::infinity();
  double hi = std::numeric_limits<double>::infinity();
};

WinsorBounds winsor_bounds(std::span<const double> column) {
  std::vector<double> finite;
  for (const double x : column)
    if (std::isfinite(x)) finite.push_back(x);
  if (finite.size() < 2) return {};
  // Two order statistics: selections, not a sort.
  const double last = static_cast<double>(finite.size() - 1);
  // Indexes are truncated toward zero. With 1000 finite values last is 999, so lo is index 0 and
  // hi is index 998, the second largest value.
  const auto lo = finite.begin() + static_cast<std::ptrdiff_t>(0.001 * last);
  const auto hi = finite.begin() + static_cast<std::ptrdiff_t>(0.999 * last);
  std::nth_element(finite.begin(), hi, finite.end());
  const double hi_value = *hi;
  // After the first selection everything before hi is no larger than it, so the lower statistic
  // can be sought in that part alone. When lo equals hi that range does not contain lo, hence the
  // separate case in the return.
  std::nth_element(finite.begin(), lo, hi);
  return {lo == hi ? hi_value : *lo, hi_value};
}

void apply_winsor(std::vector<double>& v, WinsorBounds b) {
  // Missing and infinite values become 0.0 without being clamped, so a 0.0 can lie outside the
  // bounds: with bounds 5 and 9 it stays 0.0.
  for (double& x : v) x = !std::isfinite(x) ? 0.0 : x < b.lo ? b.lo : x > b.hi ? b.hi : x;
}

// One base item of the Walsh products: a feature, its threshold and its sign column.
struct WalshBase {
  std::size_t feature = 0;
  double threshold = 0.0;
  std::vector<double> signs;
};

// Fallback threshold for a base column where no split was found. An even count averages the two
// middle values; their sum can overflow, which is why the result is tested again.
std::optional<double> finite_median(std::span<const double> column) {
  std::vector<double> v;
  for (const double x : column)
    if (std::isfinite(x)) v.push_back(x);
  if (v.size() < 2) return std::nullopt;
  std::sort(v.begin(), v.end());
  const std::size_t h = v.size() / 2;
  const double m = v.size() % 2 == 1 ? v[h] : (v[h - 1] + v[h]) * 0.5;
  if (!std::isfinite(m)) return std::nullopt;
  return m;
}

// The base items in base order; features without a usable threshold or signs are skipped.
std::vector<WalshBase> walsh_bases(const FeatureColumns& columns, std::span<const std::size_t> base,
                                   std::span<const double> targets) {
  std::vector<WalshBase> out;
  for (const std::size_t f : base) {
    const std::vector<double>& x = at(columns, f);
    if (x.empty()) continue;
    // The split threshold depends on the targets and needs at least 32 usable pairs; the median
    // needs 2 finite values and no targets, so short columns can still take part.
    std::optional<double> t = ltso_best_threshold(x, targets);
    if (!t) t = finite_median(x);
    if (!t) continue;
    WalshBase item{f, *t, std::vector<double>(x.size())};
    std::size_t finite = 0;
    for (std::size_t r = 0; r < x.size(); ++r) {
      // A value equal to the threshold gets -1. Missing rows get NaN, not a sign, so that the
      // correlation leaves them out.
      item.signs[r] = !std::isfinite(x[r]) ? kNaN : x[r] > *t ? 1.0 : -1.0;
      finite += std::isfinite(item.signs[r]) ? 1 : 0;
    }
    if (finite >= 2) out.push_back(std::move(item));
  }
  return out;
}

// Score of a sign product against the targets; the product is built in `scratch` and dropped.
double product_score(std::span<const double> targets, std::vector<double>& scratch,
                     std::initializer_list<const std::vector<double>*> factors) {
  // Needs at least one factor, and each later one must have at least as many rows as the first,
  // whose length sets the loop. `scratch` is reused between calls to avoid an allocation per
  // product.
  const std::vector<double>& first = **factors.begin();
  scratch.assign(first.begin(), first.end());
  for (auto it = factors.begin() + 1; it != factors.end(); ++it)
    for (std::size_t r = 0; r < scratch.size(); ++r) scratch[r] *= (**it)[r];
  // The absolute value ranks a product that moves against the targets as high as one that moves
  // with them.
  return std::fabs(ltso_corr(scratch, targets));
}

// winsorized[i] belongs to defs[i]. Adding through add() keeps the two the same length; the index
// is also the candidate's number during scoring.
struct Generated {
  std::vector<VirtualFeatureDef> defs;
  std::vector<bool> winsorized;
  void add(VirtualFeatureDef d, bool w) {
    defs.push_back(std::move(d));
    winsorized.push_back(w);
  }
};

// A beam search: score all pairs, keep the best, then extend only the kept pairs by a third item.
// With 16 items and default beams, 120 pairs are scored and up to 32 kept, which leads to at most
// 32 * 14 = 448 triple scorings and 16 emitted triples.
void walsh_candidates(Generated& g, const FeatureColumns& columns, std::span<const std::size_t> base,
                      std::span<const double> targets) {
  // At least one pair is allowed through even if the variable says 0, whereas 0 for the triple
  // beam turns triples off.
  const std::uint64_t pair_beam = std::max<std::uint64_t>(ltso_env_unsigned("QUORVEL_LTSO_WALSH_PAIR_BEAM", 32), 1);
  const std::uint64_t triple_beam = ltso_env_unsigned("QUORVEL_LTSO_WALSH_TRIPLE_BEAM", 16);
  const std::vector<WalshBase> items = walsh_bases(columns, base, targets);
  std::vector<double> scratch;
  struct Scored {
    double score;
    std::array<std::size_t, 3> items;
  };
  // Only the scores of the pairs and triples are kept; the columns of the emitted ones are
  // rebuilt from their definitions when they are scored.
  std::vector<Scored> pairs;
  for (std::size_t p = 0; p < items.size(); ++p)
    for (std::size_t q = p + 1; q < items.size(); ++q) {
      const double s = product_score(targets, scratch, {&items[p].signs, &items[q].signs});
      // Drops NaN and exact zeros, the latter being also what a product with fewer than 2 usable
      // rows scores. The third index is filler for a pair.
      if (s > 0.0 && std::isfinite(s)) pairs.push_back({s, {p, q, 0}});
    }
  // Stable, so equal scores keep the order of the base items and the cut at the beam is
  // repeatable.
  std::stable_sort(pairs.begin(), pairs.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
  if (pairs.size() > pair_beam) pairs.resize(pair_beam);
  for (const Scored& s : pairs) {
    const WalshBase &a = items[s.items[0]], &b = items[s.items[1]];
    g.add(VirtualFeatureDef{vfd::Walsh2{static_cast<std::uint32_t>(a.feature), a.threshold,
                                        static_cast<std::uint32_t>(b.feature), b.threshold}},
          false);
  }
  if (triple_beam == 0 || items.size() <= 2 || pairs.empty()) return;
  std::vector<Scored> triples;
  for (const Scored& pq : pairs)
    for (std::size_t r = 0; r < items.size(); ++r) {
      const std::size_t p = pq.items[0], q = pq.items[1];
      if (r == p || r == q) continue;
      const double s = product_score(targets, scratch, {&items[p].signs, &items[q].signs, &items[r].signs});
      if (!(s > 0.0 && std::isfinite(s))) continue;
      std::array<std::size_t, 3> abc{p, q, r};
      // The same three items can be reached from up to three kept pairs; sorting the indexes gives
      // them one common key.
      std::sort(abc.begin(), abc.end());
      triples.push_back({s, abc});
    }
  // Signs multiply exactly, so copies of a triple have equal scores whatever the factor order.
  // Breaking ties by the indexes then puts the copies side by side, which the duplicate check in
  // the emitting loop relies on.
  std::stable_sort(triples.begin(), triples.end(), [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.items < b.items;
  });
  std::uint64_t emitted = 0;
  for (std::size_t i = 0; i < triples.size() && emitted < triple_beam; ++i) {
    // Compares with the previous entry, not the last emitted one; copies don't use up the beam.
    if (i > 0 && triples[i].items == triples[i - 1].items) continue;
    const WalshBase &a = items[triples[i].items[0]], &b = items[triples[i].items[1]], &c = items[triples[i].items[2]];
    g.add(VirtualFeatureDef{vfd::Walsh3{static_cast<std::uint32_t>(a.feature), a.threshold,
                                        static_cast<std::uint32_t>(b.feature), b.threshold,
                                        static_cast<std::uint32_t>(c.feature), c.threshold}},
          false);
    ++emitted;
  }
}

// Categorical columns the category candidates are built from, at most this many (the first in
// column order that qualify): three candidates per base feature each, so without a bound the
// candidate set, and the time of every pass over it, grows with the number of such columns.
constexpr std::size_t kMaxCategoryColumns = 16;

// At most 128 distinct finite values.
bool few_levels(const std::vector<double>& xc) {
  std::vector<double> distinct;
  for (const double x : xc)
    if (std::isfinite(x)) distinct.push_back(x);
  std::sort(distinct.begin(), distinct.end());
  // unique removes only neighbouring repeats, so the sort above is required. A column without
  // finite values has 0 levels and passes.
  return std::unique(distinct.begin(), distinct.end()) - distinct.begin() <= 128;
}

// Per-level statistics of numeric column n within the levels of categorical column c.
void category_candidates(Generated& g, const FeatureColumns& columns, std::size_t c, std::span<const std::size_t> base,
                         double w) {
  // Both the mean and the spread of a level are pulled toward the whole column's value with weight
  // w, as if w extra rows had it. With w = 10 and an overall mean of 10, a level of 5 rows with
  // mean 4 gets (4 * 5 + 10 * 10) / 15 = 8. Small levels therefore stay near the overall value and
  // large ones keep their own.
  const std::vector<double>& xc = at(columns, c);
  for (const std::size_t n : base) {
    const std::vector<double>& xn = at(columns, n);
    std::vector<std::pair<double, double>> pairs;
    for (std::size_t r = 0; r < std::min(xc.size(), xn.size()); ++r)
      if (std::isfinite(xc[r]) && std::isfinite(xn[r])) pairs.emplace_back(xc[r], xn[r]);
    if (pairs.size() < 4) continue;
    // Brings the rows of a level together for the grouping loop and leaves `levels` ascending.
    // Stability keeps row order inside a level, so the sums are repeatable.
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<double> values(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) values[i] = pairs[i].second;
    const Moments all = finite_moments(values);
    const double m = all.mean;
    // The floor keeps the spread above zero when the numeric column is constant.
    const double sigma = std::max(std::sqrt(all.variance), 1e-6);
    std::vector<double> levels, means, spreads;
    // Each turn handles one run [b, e) of equal level values and then jumps to its end; e always
    // passes b, so k is at least 1.
    for (std::size_t b = 0; b < pairs.size();) {
      std::size_t e = b;
      while (e < pairs.size() && pairs[e].first == pairs[b].first) ++e;
      const double k = static_cast<double>(e - b);
      double sum = 0.0;
      for (std::size_t i = b; i < e; ++i) sum += pairs[i].second;
      const double mu = sum / k;
      double ss = 0.0;
      for (std::size_t i = b; i < e; ++i) ss += (pairs[i].second - mu) * (pairs[i].second - mu);
      const double s = std::sqrt(ss / k);
      levels.push_back(pairs[b].first);
      means.push_back((mu * k + w * m) / (w + k));
      spreads.push_back((s * k + w * sigma) / (w + k));
      b = e;
    }
    // With a single level, the level mean and spread would be the same number for every row of
    // that level and tell nothing apart.
    if (levels.size() < 2) continue;
    const auto ni = static_cast<std::uint32_t>(n), cj = static_cast<std::uint32_t>(c);
    g.add(VirtualFeatureDef{vfd::CatMeanBy{ni, cj, levels, means, m}}, false);
    g.add(VirtualFeatureDef{vfd::CatDevBy{ni, cj, levels, means, m}}, true);
    // The vectors are moved only here, in their last use; moving them earlier would leave the
    // definitions built afterwards with empty tables.
    g.add(VirtualFeatureDef{vfd::CatStdBy{ni, cj, std::move(levels), std::move(spreads), sigma}}, false);
  }
}

}  // namespace

std::optional<std::string> ltso_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  // Copied at once, since later changes to the environment may invalidate the pointer from getenv.
  std::string s(v);
  if (!valid_utf8(s)) return std::nullopt;
  return s;
}

std::uint64_t ltso_env_unsigned(const char* name, std::uint64_t fallback) {
  const auto v = ltso_env(name);
  if (!v) return fallback;
  // A readable 0 is returned as 0, not replaced by the fallback; callers that can't use 0 raise it
  // themselves.
  return parse_unsigned(*v).value_or(fallback);
}

// Walks the cuts of the sorted pairs with a running left sum, so after the sort the search is
// linear. Maximizing sum²/count over both sides is the same as minimizing the squared error around
// the two side means.
std::optional<double> ltso_best_threshold(std::span<const double> column, std::span<const double> targets) {
  const std::vector<std::pair<double, double>> pairs = sorted_finite_pairs(column, targets);
  const std::size_t n = pairs.size();
  if (n < 32) return std::nullopt;
  double total = 0.0;
  for (const auto& p : pairs) total += p.second;
  double best = 0.0, left = 0.0;
  std::optional<double> threshold;
  for (std::size_t l = 1; l < n; ++l) {
    left += pairs[l - 1].second;
    // Equal neighbours can't be separated by a threshold, so no cut is taken between them. The
    // left sum is updated before this test because skipped positions still count toward later
    // cuts.
    if (l < 16 || n - l < 16 || pairs[l - 1].first == pairs[l].first) continue;
    const double right = total - left;
    // With 32 pairs only l = 16 is allowed; if the lower half of the targets is -1 and the upper
    // half 1, the score is 256 / 16 + 256 / 16 = 32.
    const double score = left * left / static_cast<double>(l) + right * right / static_cast<double>(n - l);
    // The strict comparison keeps the lowest cut among equal scores, and targets that are all zero
    // give no threshold.
    if (score > 0.0 && score > best) {
      best = score;
      threshold = (pairs[l - 1].first + pairs[l].first) * 0.5;
    }
  }
  return threshold;
}

std::vector<double> winsorize_column(std::span<const double> column) {
  std::vector<double> out(column.begin(), column.end());
  // The bounds come from the untouched input, so replacing missing values by 0.0 does not shift
  // them.
  apply_winsor(out, winsor_bounds(column));
  return out;
}

std::vector<AcceptedVirtualFeature> search_ltso_features(const FeatureColumns& columns,
                                                         std::span<const std::size_t> numeric,
                                                         std::span<const std::size_t> categorical,
                                                         std::span<const double> targets, const LtsoSettings& settings,
                                                         const FeatureColumns* eval_columns,
                                                         const std::vector<double>* eval_targets) {
  if (!settings.enabled) return {};
  const bool eval_on = eval_columns != nullptr && eval_targets != nullptr;
  // Without evaluation rows the search returns nothing unless the variable is exactly "1"; giving
  // just one of the two evaluation arguments counts as having none.
  if (!eval_on && !env_exactly_one("QUORVEL_LTSO_ALLOW_NO_EVAL")) return {};
  ScoringSettings scoring;
  scoring.debug = env_exactly_one("QUORVEL_LTSO_DEBUG");
  {
    const auto v = ltso_env("QUORVEL_LTSO_WALSH_ONLY");
    scoring.walsh_only = v && !env_off_word(*v);
  }

  // Base features: the numeric ones of largest variance, ties in list order.
  std::vector<std::pair<double, std::size_t>> by_variance;
  for (const std::size_t f : numeric) by_variance.emplace_back(finite_moments(at(columns, f)).variance, f);
  // The order chosen here carries on: it sets which column comes first in ratios, differences and
  // products, and the order in which candidates reach the greedy acceptance.
  std::stable_sort(by_variance.begin(), by_variance.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::size_t> base;
  // A limit of 0 leaves the base empty, and the function then returns without candidates.
  for (std::size_t i = 0; i < by_variance.size() && i < settings.top_features; ++i) base.push_back(by_variance[i].second);

  Generated g;
  if (!scoring.walsh_only) {
    std::vector<std::pair<std::size_t, double>> thresholds;
    for (std::size_t ia = 0; ia < base.size(); ++ia) {
      const std::size_t a = base[ia];
      const auto ai = static_cast<std::uint32_t>(a);
      if (const auto t = ltso_best_threshold(at(columns, a), targets)) {
        thresholds.emplace_back(a, *t);
        g.add(VirtualFeatureDef{vfd::HingePos{ai, *t}}, true);
        g.add(VirtualFeatureDef{vfd::HingeNeg{ai, *t}}, true);
      }
      // Each unordered pair is visited once, with the column of larger or equal variance first, so
      // there is one ratio and one difference per pair.
      for (std::size_t ib = ia + 1; ib < base.size(); ++ib) {
        const std::size_t b = base[ib];
        const Moments mb = finite_moments(at(columns, b));
        // Scales with the spread of the second column: a standard deviation of 20 at scale 0.001
        // gives 0.02. The floor of 1e-6 covers constant columns, and a column with fewer than 2
        // finite values uses the scale itself.
        const double eps = mb.count < 2 ? std::max(settings.ratio_eps_scale, 1e-6)
                                        : std::max(settings.ratio_eps_scale * std::sqrt(mb.variance), 1e-6);
        const auto bi = static_cast<std::uint32_t>(b);
        g.add(VirtualFeatureDef{vfd::Ratio{ai, bi, eps}}, true);
        g.add(VirtualFeatureDef{vfd::Diff{ai, bi}}, false);
      }
    }
    // Unlike the ratios, these use ordered pairs: a column that has a threshold gates each of the
    // other base columns, from above and from below.
    for (const auto& [a, t] : thresholds)
      for (const std::size_t b : base) {
        if (b == a) continue;
        const auto ai = static_cast<std::uint32_t>(a), bi = static_cast<std::uint32_t>(b);
        g.add(VirtualFeatureDef{vfd::GatedAbove{ai, bi, t}}, true);
        g.add(VirtualFeatureDef{vfd::GatedBelow{ai, bi, t}}, true);
      }
  }
  {
    const auto v = ltso_env("QUORVEL_LTSO_WALSH");
    // On unless switched off. If it is off while walsh_only is set, no family produces anything
    // and the search ends with an empty result.
    const bool walsh = !v || !env_off_word(*v);
    if (walsh && base.size() >= 2) walsh_candidates(g, columns, base, targets);
  }
  if (!scoring.walsh_only && !base.empty()) {
    std::size_t used = 0;
    for (const std::size_t c : categorical) {
      if (used == kMaxCategoryColumns) break;
      // Columns with too many levels are passed over without using one of the limited places.
      if (!few_levels(at(columns, c))) continue;
      category_candidates(g, columns, c, base, settings.cat_prior_weight);
      ++used;
    }
  }
  if (g.defs.empty()) return {};

  scoring.null_alpha = settings.null_alpha;
  scoring.honest_ratio = settings.honest_ratio;
  scoring.min_eval_gain = settings.min_eval_gain;
  scoring.max_accept = settings.max_accept;
  if (scoring.walsh_only) {
    const auto mult = ltso_env("QUORVEL_LTSO_WALSH_NULL_MULT");
    const std::optional<double> m = mult ? parse_float(*mult) : std::nullopt;
    // An unset or unreadable value gives 2.5 and values below 1 are raised to 1. NaN needs its own
    // case because std::max(NaN, 1.0) returns the NaN.
    scoring.walsh_null_mult = !m ? 2.5 : std::isnan(*m) ? 1.0 : std::max(*m, 1.0);
    scoring.walsh_max_accept = std::max<std::uint64_t>(ltso_env_unsigned("QUORVEL_LTSO_WALSH_MAX_ACCEPT", 1), 1);
  }

  // A candidate's columns are rebuilt from its definition whenever the scan needs them; the
  // winsorizing bounds, which take a sort, are kept.
  std::vector<std::optional<std::pair<WinsorBounds, WinsorBounds>>> bounds(g.defs.size());
  // The callback refers to locals of this function and the source views g.defs, so neither may
  // outlive this call, and no candidate may be added from here on.
  const CandidateSource source{g.defs, [&](std::size_t i) {
                                 // Runs on every request for values, including repeated ones for
                                 // the same candidate, and before the columns are built, so a
                                 // throw stops the search without further work.
                                 if (settings.poll) settings.poll();
                                 CandidateValues v;
                                 v.train = compute_virtual_column(g.defs[i], columns);
                                 if (eval_on) v.eval = compute_virtual_column(g.defs[i], *eval_columns);
                                 if (g.winsorized[i]) {
                                   // Taken from the raw values on the first request. Later
                                   // requests rebuild the same raw values, so the kept bounds
                                   // still fit and the result is the same each time, as
                                   // CandidateSource requires. Training and evaluation values have
                                   // separate bounds.
                                   if (!bounds[i])
                                     bounds[i].emplace(winsor_bounds(v.train),
                                                       eval_on ? winsor_bounds(v.eval) : WinsorBounds{});
                                   apply_winsor(v.train, bounds[i]->first);
                                   if (eval_on) apply_winsor(v.eval, bounds[i]->second);
                                 }
                                 return v;
                               }};
  return score_and_accept(source, targets, eval_on ? eval_targets : nullptr, scoring);
}

}  // namespace quorvel
