// Category-set splits of a categorical feature: the node's categories are put in several orders
// and the prefixes of each order are scanned as the left set.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <iterator>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/numeric.h"
#include "tree/binning/binned_data.h"
#include "tree/binning/parked_codes.h"
#include "tree/splits/category_no_rows.h"
#include "tree/splits/category_order.h"
#include "tree/splits/split_kind_search.h"

namespace quorvel {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kNoScore = -kInf;  // a cut TopPositions is not offered

// Up to `take` positions of the largest finite scores, ties keeping the earlier position. The
// positions are distinct, so ordering by (score, position) picks what a stable sort of the whole
// list by score would, whatever order the scores are offered in; `take` is a few, so they are kept
// in a short sorted list as the scores come (most are turned away by one comparison with its last).
class TopPositions {
 public:
  explicit TopPositions(std::size_t take) : k_(std::min<std::size_t>(take, kMax)) {}
  void offer(double score, std::size_t pos) {
    if (k_ == 0) return;
    if (n_ == k_ && !before(score, pos, top_[n_ - 1])) return;
    std::size_t i = n_ < k_ ? n_++ : n_ - 1;
    for (; i > 0 && before(score, pos, top_[i - 1]); --i) top_[i] = top_[i - 1];
    top_[i] = {score, pos};
  }
  // Offers score[p] for every p < m, kNoScore standing for none (block_max a buffer). A cut's score
  // seldom beats the few best: along an ordering the prefixes' scores rise to one peak, so offered
  // in turn nearly every one on the way up would. Blocks of positions go instead, the one of the
  // highest score first; a block whose highest is below the last kept offers nothing.
  void offer_all(const double* score, std::size_t m, std::vector<double>& block_max) {
    if (k_ == 0) return;
    constexpr std::size_t kBlock = 16;
    const std::size_t blocks = (m + kBlock - 1) / kBlock;
    block_max.resize(blocks);
    std::size_t first = 0;
    for (std::size_t j = 0; j < blocks; ++j) {
      double top = kNoScore;
      for (std::size_t p = j * kBlock, e = std::min(m, p + kBlock); p < e; ++p)
        top = score[p] > top ? score[p] : top;
      block_max[j] = top;
      if (top > block_max[first]) first = j;
    }
    const auto offer_block = [&](std::size_t j) {
      for (std::size_t p = j * kBlock, e = std::min(m, p + kBlock); p < e; ++p)
        if (score[p] > kNoScore) offer(score[p], p);
    };
    if (blocks == 0 || !(block_max[first] > kNoScore)) return;
    offer_block(first);
    for (std::size_t j = 0; j < blocks; ++j)
      if (j != first && block_max[j] > kNoScore && !(n_ == k_ && block_max[j] < top_[n_ - 1].first)) offer_block(j);
  }
  void set(unsigned char* mask) const {
    for (std::size_t i = 0; i < n_; ++i) mask[top_[i].second] = 1;
  }

 private:
  static constexpr std::size_t kMax = 8;
  static bool before(double score, std::size_t pos, const std::pair<double, std::size_t>& b) {
    return score > b.first || (score == b.first && pos < b.second);
  }
  std::size_t k_, n_ = 0;
  std::pair<double, std::size_t> top_[kMax];
};

// A thread's buffers for the cuts of one ordering: the prefix sums of the gradient and hessian
// (entries 0..p), a byte a cut, and each position's own hessian, mean and cut value (its contrast,
// then its score), laid out for the passes that rank the cuts.
struct CutScratch {
  std::vector<double> g, h;
  std::vector<unsigned char> mask;
  std::vector<double> own_h, mean, value, block_max;
};

// value[p] = |mean[p + 1] - mean[p]| * sqrt(max(0, h[p] h[p + 1] / (h[p] + h[p + 1] + 1e-12))) for
// p < m: the contrast of neighbours p and p + 1. Two cuts at once where the target has SSE2 (its
// division and square root round as the scalar ones do); the search spends more on these than on
// anything else of an ordering.
void contrasts_of(const double* mean, const double* h, std::size_t m, double* value) {
  std::size_t p = 0;
#if defined(__SSE2__)
  const __m128d eps = _mm_set1_pd(1e-12), zero = _mm_setzero_pd();
  const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFF));  // all but the sign
  for (; p + 2 <= m; p += 2) {
    const __m128d m0 = _mm_loadu_pd(mean + p), m1 = _mm_loadu_pd(mean + p + 1);
    const __m128d h0 = _mm_loadu_pd(h + p), h1 = _mm_loadu_pd(h + p + 1);
    const __m128d d = _mm_and_pd(_mm_sub_pd(m1, m0), magnitude);
    // max(q, 0) is 0 where q is NaN, as std::fmax(0.0, q) is.
    const __m128d q = _mm_max_pd(_mm_div_pd(_mm_mul_pd(h0, h1), _mm_add_pd(_mm_add_pd(h0, h1), eps)), zero);
    _mm_storeu_pd(value + p, _mm_mul_pd(d, _mm_sqrt_pd(q)));
  }
#endif
  for (; p < m; ++p) {
    const double hp = h[p], hq = h[p + 1];
    value[p] = std::fabs(mean[p + 1] - mean[p]) * std::sqrt(std::fmax(0.0, hp * hq / (hp + hq + 1e-12)));
  }
}

// select_candidate_thresholds into `out` (mask bytes, n - 1 of them), with the ordering's prefix
// sums, summed in the order a scan of its prefixes sums them.
void candidate_cuts(std::span<const CategoryStat> stats, std::uint64_t limit, CutScratch& out) {
  const std::size_t n = stats.size();
  out.g.resize(n);
  out.h.resize(n);
  {
    double gl = 0.0, hl = 0.0;
    for (std::size_t p = 0; p < n; ++p) {
      gl += stats[p].grad_sum;
      hl += stats[p].hess_sum;
      out.g[p] = gl;
      out.h[p] = hl;
    }
  }
  if (n < 2) {
    out.mask.clear();
    return;
  }
  const std::uint64_t b = limit == 0 ? std::min<std::uint64_t>(n, 64) : limit == 1 ? 2 : std::min<std::uint64_t>(limit, n);
  out.mask.assign(n - 1, 1);
  if (n <= 32 || limit >= n) return;
  const double w = out.h[n - 1];
  if (!(w > 1e-12) || !std::isfinite(w)) return;

  unsigned char* mask = out.mask.data();
  std::fill(out.mask.begin(), out.mask.end(), 0);
  // Hessian quantiles: each level's first position, from the last level's on, whose prefix
  // reaches it (no prefix is NaN, w being finite).
  {
    const double* h = out.h.data();
    std::size_t p = 0;
    for (std::uint64_t level = 1; level < b; ++level) {
      const double next = static_cast<double>(level) * w / static_cast<double>(b);
      while (p + 1 < n && h[p] < next) ++p;
      if (p + 1 >= n) break;
      mask[p] = 1;
    }
  }
  mask[0] = 1;
  mask[n - 2] = 1;
  // Strongest contrasts between neighbouring categories.
  out.own_h.resize(n);
  out.mean.resize(n);
  out.value.resize(n - 1);
  double* own_h = out.own_h.data();
  double* mean = out.mean.data();
  double* value = out.value.data();
  for (std::size_t i = 0; i < n; ++i) {
    own_h[i] = stats[i].hess_sum;
    mean[i] = stats[i].grad_sum / (stats[i].hess_sum + 1e-12);
  }
  contrasts_of(mean, own_h, n - 1, value);
  for (std::size_t p = 0; p + 1 < n; ++p) value[p] = std::isfinite(value[p]) ? value[p] : kNoScore;
  const std::uint64_t k3 = b / 3 >= 3 ? b / 3 : 2;
  TopPositions contrasts(static_cast<std::size_t>(std::min<std::uint64_t>({8, n - 1, k3})));
  contrasts.offer_all(value, n - 1, out.block_max);
  contrasts.set(mask);
  // Best split scores of the prefixes.
  const double g_total = out.g[n - 1];
  const double* g = out.g.data();
  const double* h = out.h.data();
  const double whole = g_total * g_total / (w + 1e-12);
  for (std::size_t p = 0; p + 1 < n; ++p) {
    const double gl = g[p], hl = h[p], gr = g_total - gl;
    const double sc = gl * gl / (hl + 1e-12) + gr * gr / (w - hl + 1e-12) - whole;
    value[p] = hl > 1e-12 && w - hl > 1e-12 && std::isfinite(sc) ? sc : kNoScore;
  }
  const std::uint64_t k4 = b / 4 >= 3 ? b / 4 : 2;
  TopPositions scores(static_cast<std::size_t>(std::min<std::uint64_t>({6, n - 1, k4})));
  scores.offer_all(value, n - 1, out.block_max);
  scores.set(mask);
}

// Sums over one thin category's positions.
struct ThinSums {
  double g = 0.0, h = 0.0, e2 = 0.0, e4 = 0.0, h2 = 0.0;
};

// Adds positions [lo, hi) to `sums` (by slot[code]); false where a position cannot be read.
template <class CodeAt, class GradAt, class GradAhead>
bool add_thin_positions(std::size_t lo, std::size_t hi, CodeAt& code_at, GradAt& grad_at, GradAhead& grad_ahead,
                        const std::uint32_t* slot, std::uint64_t bin_count, double m, ThinSums* sums) {
  constexpr std::uint32_t kNone = 0xFFFFFFFF;
  // Blocks of positions: the thin ones' positions first (a read of codes alone, fetched ahead),
  // then their gradients, fetched ahead too; a strided read otherwise waits on every row.
  constexpr std::size_t kBlock = 512, kAhead = 8;
  std::pair<std::uint32_t, std::uint32_t> hits[kBlock];  // position, slot
  for (std::size_t b0 = lo; b0 < hi; b0 += kBlock) {
    const std::size_t b1 = std::min(hi, b0 + kBlock);
    std::size_t k = 0;
    for (std::size_t j = b0; j < b1; ++j) {
      std::uint16_t code = 0;
      if (!code_at(j, code)) return false;
      if (code >= bin_count || slot[code] == kNone) continue;
      hits[k++] = {static_cast<std::uint32_t>(j - b0), slot[code]};
    }
    for (std::size_t t = 0; t < k; ++t) {
      if (t + kAhead < k) grad_ahead(b0 + hits[t + kAhead].first);
      double gi = 0.0, hi_ = 0.0;
      grad_at(b0 + hits[t].first, gi, hi_);
      ThinSums& a = sums[hits[t].second];
      const double e = gi - m * hi_;
      a.g += gi;
      a.h += hi_;
      a.e2 += e * e;
      a.e4 += e * e * e * e;
      a.h2 += hi_ * hi_;
    }
  }
  return true;
}

// ThinRowMoments of `stats` over n positions, code_at(j) giving position j's code (fetching
// a later one's ahead) and grad_at(j, g, h) its gradient and hessian (grad_ahead(j) fetching them);
// none where the positions do not give back the categories' sums (rows other than those the sums
// were taken over). Only the thin categories' positions are read past their code: they are a
// small share of a node's rows.
template <class CodeAt, class GradAt, class GradAhead>
std::optional<ThinRowMoments> moments_over(std::size_t n, CodeAt&& code_at, GradAt&& grad_at, GradAhead&& grad_ahead,
                                           std::span<const CategoryStat> stats, double min_hess,
                                           std::uint64_t bin_count) {
  constexpr std::uint32_t kNone = 0xFFFFFFFF;
  // A thread's slot table is kept between calls, every entry kNone but while a call runs: filling
  // one of the column's levels a node would cost as much as reading a small node's rows.
  thread_local std::vector<std::uint32_t> slot;
  if (slot.size() < bin_count) slot.resize(static_cast<std::size_t>(bin_count), kNone);
  std::vector<std::uint32_t> of;  // the stats position of each thin slot
  for (std::size_t i = 0; i < stats.size(); ++i)
    if (stats[i].category < bin_count && !orderable_hess(stats[i].hess_sum, min_hess) &&
        slot[stats[i].category] == kNone) {
      slot[stats[i].category] = static_cast<std::uint32_t>(of.size());
      of.push_back(static_cast<std::uint32_t>(i));
    }
  const std::size_t w = of.size();
  std::vector<ThinSums> sums(w);
  const bool readable = add_thin_positions(0, n, code_at, grad_at, grad_ahead, slot.data(), bin_count,
                                           thin_pool_mean(stats, min_hess), sums.data());
  for (const std::uint32_t i : of) slot[stats[i].category] = kNone;
  if (!readable) return std::nullopt;
  ThinRowMoments out;
  out.e2.assign(stats.size(), 0.0);
  out.e4.assign(stats.size(), 0.0);
  out.h2.assign(stats.size(), 0.0);
  double off = 0.0, scale = 0.0;
  for (std::size_t t = 0; t < w; ++t) {
    const std::size_t i = of[t];
    off += std::fabs(sums[t].g - stats[i].grad_sum) + std::fabs(sums[t].h - stats[i].hess_sum);
    scale += std::fabs(stats[i].grad_sum) + stats[i].hess_sum;
    out.e2[i] = sums[t].e2;
    out.e4[i] = sums[t].e4;
    out.h2[i] = sums[t].h2;
  }
  if (!(off <= 1e-9 * scale)) return std::nullopt;
  return out;
}

// The category of the entry that stands for the thin categories pooled.
constexpr std::uint64_t kPooled = std::numeric_limits<std::uint64_t>::max();

// A thread's buffers for one search of a column's category sets, kept between calls: a search
// runs for every categorical column of every node, on some hundreds of categories each.
struct SetScratch {
  std::vector<CategoryStat> stats;  // the first of them the node's categories
  // (key, position in stats) of the orderable categories and of the thin ones.
  std::vector<std::pair<double, std::size_t>> up, thin;
  std::vector<double> credible_grad;  // a thin category's credible gradient sum, by position in stats
  std::vector<CategoryStat> ascending, descending, every;
  std::vector<std::vector<CategoryStat>> few;  // a column of few levels' orderings
  std::vector<std::uint64_t> pooled, left, present;
  std::vector<std::size_t> cut_at;  // the positions of an ordering's cuts
  CutScratch cuts;
};

// The calling thread's SetScratch, looked up once a search: a thread-local read in a shared
// library is a call, which the search would otherwise repeat at every use.
[[gnu::noinline]] SetScratch& set_scratch() {
  thread_local SetScratch t;
  return t;
}

}  // namespace

std::optional<ThinRowMoments> thin_row_moments(const FeatureSearchParams::Rows& node, std::uint64_t feature,
                                               std::span<const CategoryStat> stats, double min_hess,
                                               std::uint64_t bin_count) {
  if (node.binned == nullptr) return std::nullopt;
  const BinnedData& b = *node.binned;
  const std::size_t n = b.n_rows;
  const bool own_codes = !node.codes.empty();
  if (own_codes && node.codes.size() != node.rows.size()) return std::nullopt;
  if (!own_codes && feature >= b.n_features) return std::nullopt;
  // The codes as the partitions read them: set aside (parked_code) or the column-major ones.
  const bool parked = codes_parked(b), row_major = parked && b.narrow_codes.empty();
  const std::size_t have = !parked ? b.bin_indices.size() : row_major ? b.row_major_bins.size() : b.narrow_codes.size();
  if (!own_codes && have < (row_major ? b.n_features : feature + 1) * n) return std::nullopt;
  const std::size_t limit = std::min({n, node.grad.size(), node.hess.size()});
  const std::uint32_t* rows = node.rows.data();
  const double* grad = node.grad.data();
  const double* hess = node.hess.data();
  const std::size_t count = node.rows.size();
  const auto grad_at = [&](std::size_t j, double& g, double& h) {
    g = grad[rows[j]];
    h = hess[rows[j]];
  };
  const auto grad_ahead = [&](std::size_t j) {
    __builtin_prefetch(grad + rows[j]);
    __builtin_prefetch(hess + rows[j]);
  };
  // One loop a layout of the codes, so the rows' loop carries no choice between them; code_of
  // reads row r's code, cell_of gives its address to fetch ahead (null: none).
  constexpr std::size_t kCodesAhead = 16;
  const auto over = [&](auto&& code_of, auto&& cell_of) {
    const auto code_at = [&](std::size_t j, std::uint16_t& code) {
      if (j + kCodesAhead < count && rows[j + kCodesAhead] < limit) {
        if (const void* cell = cell_of(rows[j + kCodesAhead])) __builtin_prefetch(cell);
      }
      const std::uint32_t r = rows[j];
      if (r >= limit) return false;
      code = code_of(j, r);
      return true;
    };
    return moments_over(count, code_at, grad_at, grad_ahead, stats, min_hess, bin_count);
  };
  const auto nothing = [](std::uint32_t) -> const void* { return nullptr; };
  if (own_codes) return over([&](std::size_t j, std::uint32_t) { return node.codes[j]; }, nothing);
  if (!parked) {
    const std::uint16_t* column = b.bin_indices.data() + feature * n;
    return over([=](std::size_t, std::uint32_t r) { return column[r]; },
                [=](std::uint32_t r) -> const void* { return column + r; });
  }
  if (row_major) {
    const std::uint16_t* cells = b.row_major_bins.data() + feature;
    const std::size_t width = b.n_features;
    return over([=](std::size_t, std::uint32_t r) { return cells[static_cast<std::size_t>(r) * width]; },
                [=](std::uint32_t r) -> const void* { return cells + static_cast<std::size_t>(r) * width; });
  }
  return over([&](std::size_t, std::uint32_t r) { return parked_code(b, feature, r); }, nothing);
}

std::optional<ThinRowMoments> thin_row_moments(const std::uint16_t* codes, std::span<const std::uint32_t> rows,
                                               std::span<const double> gg, std::span<const double> hg,
                                               std::span<const double> direction, std::span<const CategoryStat> stats,
                                               double min_hess, std::uint64_t bin_count) {
  const std::size_t k = direction.size();
  if (codes == nullptr || k == 0 || gg.size() < rows.size() * k || hg.size() < rows.size() * k) return std::nullopt;
  const auto code_at = [&](std::size_t j, std::uint16_t& code) {
    code = codes[rows[j]];
    return true;
  };
  const auto grad_at = [&](std::size_t j, double& g, double& h) {
    g = 0.0;
    h = 0.0;
    for (std::size_t c = 0; c < k; ++c) {
      g += direction[c] * gg[j * k + c];
      h += hg[j * k + c];
    }
  };
  return moments_over(rows.size(), code_at, grad_at, [](std::size_t) {}, stats, min_hess, bin_count);
}

std::vector<bool> select_candidate_thresholds(std::span<const CategoryStat> stats, std::uint64_t limit) {
  thread_local CutScratch cuts;
  candidate_cuts(stats, limit, cuts);
  return std::vector<bool>(cuts.mask.begin(), cuts.mask.end());
}

SplitCandidate search_category_set(const KindSearch& in) {
  const SplitSettings& s = in.settings;
  const FeatureBinSums& bins = in.bins;
  const FeatureSearchParams& p = in.p;
  const std::uint64_t key = in.key;
  const double gm = bins.missing_grad, hm = bins.missing_hess;
  const double gn = p.grad_sum - gm, hn = p.hess_sum - hm;
  const double mch = p.min_child_hess;
  SetScratch& t = set_scratch();
  // The categories that hold rows, written to a buffer of the column's every level (grown, never
  // filled): the column's levels are read at every call, some thousands of them.
  if (t.stats.size() < bins.bin_count) t.stats.resize(static_cast<std::size_t>(bins.bin_count));
  std::size_t held = 0;
  {
    const double* grad = bins.grad.data();
    const double* hess = bins.hess.data();
    CategoryStat* out = t.stats.data();
    const double node_hess = p.hess_sum;
    // Every level written, the count moved on by those that hold rows: which levels a node holds
    // follows no pattern a branch could learn.
    for (std::uint64_t c = 0; c < bins.bin_count; ++c) {
      out[held] = {c, grad[c], hess[c]};
      held += category_holds_rows(hess[c], node_hess) ? 1 : 0;
    }
  }
  const std::span<const CategoryStat> stats(t.stats.data(), held);
  SplitCandidate result = empty_candidate(bins.feature);
  if (stats.size() < 2) return result;

  const double prior = hn > 1e-10 ? gn / hn : 0.0;
  const bool many = many_level_rule(stats, bins.bin_count - 1, p.cat_rule.few_min_hess);
  const AnchoredColumn* const anchor = p.cat_rule.anchor(bins.feature);
  const double floor = anchored_floor(many, anchor, category_floor(many, p.cat_min_hess, p.cat_rule.few_min_hess));
  const bool every_anchored = !(floor < kEveryCategoryThin);
  // Two groups of orderings. The orderable categories' own, the thin ones going with the
  // complement of every set; and where thin categories hold the node, or a column of many levels
  // holds any (thin_group_searched), one more of every category, the thin ones by their credible
  // sums (credible_categories), whose cuts are scored on those sums. The first keeps every cut the
  // rule gave; the second adds the cuts between the orderable categories and the thin ones, and
  // among thin ones of a real spread.
  struct Group {
    std::span<const CategoryStat> orderings[5];
    std::size_t count = 0;
    double grad_total = 0.0;  // the non-missing rows' gradient total the cuts are scored against
    double pen = 0.0;         // the noise charge
  };
  Group groups[2];
  std::size_t n_groups = 0;
  t.pooled.clear();  // the thin categories of a kPooled entry
  {
    Group& own = groups[n_groups++];
    own.grad_total = gn;
    std::size_t orderable = 0;
    if (many) {
      // many_level_orderings, read off its keys: the thin group's ordering merges the same keys.
      many_level_keys(stats, prior, p.cat_smooth, floor, t.up);
      orderable = t.up.size();
      if (orderable >= 2) {
        t.ascending.resize(orderable);
        t.descending.resize(orderable);
        for (std::size_t j = 0; j < orderable; ++j)
          t.ascending[j] = t.descending[orderable - 1 - j] = stats[t.up[j].second];
        own.orderings[own.count++] = t.ascending;
        own.orderings[own.count++] = t.descending;
      }
    } else {
      const std::vector<CategoryStat> kept = orderable_categories(stats, floor);
      orderable = kept.size();
      t.few = build_category_orderings(kept, prior, p.cat_smooth, s.cat_prototype_bins, floor, stats.size());
      for (const auto& order : t.few)
        if (own.count < std::size(own.orderings)) own.orderings[own.count++] = order;
    }
    if (p.cat_rule.noise_charge && many && own.count != 0)
      own.pen = category_set_noise_gain(orderable, p.grad_dispersion);
    const ThinGroup thin_group_of = thin_group(stats, floor, many);
    const bool thin_hold_node = thin_group_of.holds_node;
    if (thin_group_of.searched) {
      // Where thin categories hold the node, its rows read their spread from the rows that share a
      // category (a pair's cells too, by the rows' own codes), the noise held within the tree's
      // reading of the column. Beside orderable ones the tree's reading stands for both: a pass over
      // the node's rows there, at nearly every node of a many-level column, cost the 200k-row
      // categorical bench half its fit time again at about the same held-out figures.
      // Where every category stands at its level's step, no pass over the node's rows is needed.
      const std::optional<ThinRowMoments> moments =
          thin_hold_node && !every_anchored ? thin_row_moments(p.node_rows, bins.feature, stats, floor, bins.bin_count)
                                            : std::nullopt;
      const ThinCredit credit =
          thin_credit(stats, floor, moments ? &*moments : nullptr, p.cat_rule.column(bins.feature), anchor);
      std::vector<CategoryStat>& every = t.every;
      every.clear();
      if (credit.pools_all() && !thin_hold_node) {
        // Every thin category at the pool's mean, and orderable ones to cut between: the pool
        // stands as one entry among the orderable categories' ascending order, at its place by
        // its mean (the key credible_ordering gives each of them), whose cuts inside the pool
        // would all be dropped. Sorting a node's every category for that cost the 200k-row
        // categorical bench as much again as its fit.
        CategoryStat pool{kPooled, 0.0, 0.0};
        for (const CategoryStat& c : stats)
          if (!orderable_hess(c.hess_sum, floor)) {
            pool.grad_sum += c.grad_sum;
            pool.hess_sum += c.hess_sum;
            t.pooled.push_back(c.category);
          }
        const double pool_key = pool.grad_sum / std::fmax(pool.hess_sum, 1e-300);
        bool placed = false;
        for (const auto& [k, i] : t.up) {
          if (!placed && k > pool_key) every.push_back(pool), placed = true;
          every.push_back(stats[i]);
        }
        if (!placed) every.push_back(pool);
      } else if (many) {
        // credible_ordering of credible_thin_sums: the orderable categories keep their sums and
        // keys, already sorted; the thin ones are sorted alone and merged in by the same order.
        // Those the fit has settled (ThinCredit::settled) all stand at the pool's mean, where no
        // cut parts them: they enter as one pooled entry, whose place is the same and which spares
        // sorting them (most of a many-level column's thin levels once the fit has learned them).
        const double pool = thin_pool_mean(stats, floor);
        t.thin.clear();
        t.credible_grad.resize(stats.size());
        CategoryStat settled{kPooled, 0.0, 0.0};
        for (std::size_t i = 0; i < stats.size(); ++i) {
          const double h = stats[i].hess_sum;
          // An orderable category's own sum, so that an entry of the merge is read the same
          // way whichever list it comes from.
          t.credible_grad[i] = stats[i].grad_sum;
          if (orderable_hess(h, floor)) continue;
          if (credit.settled(stats[i])) {
            settled.grad_sum += h * pool;
            settled.hess_sum += h;
            t.pooled.push_back(stats[i].category);
            continue;
          }
          const double g = credit.sum(stats[i], pool);
          t.credible_grad[i] = g;
          t.thin.push_back({g / std::fmax(h, 1e-300), i});
        }
        if (settled.hess_sum > 0.0) t.thin.push_back({pool, stats.size()});
        sort_keyed(t.thin);
        const std::size_t n_up = t.up.size(), n_thin = t.thin.size();
        every.resize(n_up + n_thin);
        CategoryStat* out = every.data();
        const double* cg = t.credible_grad.data();
        const auto entry = [&](std::size_t i) {
          return i == stats.size() ? settled : CategoryStat{stats[i].category, cg[i], stats[i].hess_sum};
        };
        // The two lists' heads compared in turn; which one goes next is a coin toss to the
        // branch predictor, so it is picked by value rather than by a branch.
        std::size_t a = 0, b = 0, k = 0;
        while (a < n_up && b < n_thin) {
          const bool from_thin = keyed_before(t.thin[b], t.up[a]);
          const std::size_t i = from_thin ? t.thin[b].second : t.up[a].second;
          b += from_thin;
          a += !from_thin;
          out[k++] = entry(i);
        }
        for (; a < n_up; ++a) out[k++] = entry(t.up[a].second);
        for (; b < n_thin; ++b) out[k++] = entry(t.thin[b].second);
      } else {
        every = credible_ordering(credible_thin_sums(stats, floor, credit), prior, p.cat_smooth,
                                  many, floor);
      }
      if (every.size() >= 2) {
        Group& thin = groups[n_groups++];
        thin.orderings[thin.count++] = every;
        for (const CategoryStat& c : every) thin.grad_total += c.grad_sum;
        if (p.cat_rule.noise_charge && many) thin.pen = category_set_noise_gain(orderable + 1, p.grad_dispersion);
      }
    }
  }
  double best_gain = -kInf;
  std::size_t best_group = 0, best_order = 0, best_pos = 0;
  bool best_left = true;
  double best_lg = kNaN, best_lh = kNaN;
  for (std::size_t gi = 0; gi < n_groups; ++gi) {
    const Group& group = groups[gi];
    const double gc = group.grad_total, pen = group.pen;
    // The scorer's node total is the group's own.
    FeatureSearchParams own_p = p;
    own_p.grad_sum = gc + gm;
    const CandidateScorer scorer{in.scorer.settings, gi == 0 ? p : own_p, in.scorer.feature, in.scorer.missing_penalty};
    for (std::size_t o = 0; o < group.count; ++o) {
      const std::span<const CategoryStat> order = group.orderings[o];
      candidate_cuts(order, s.cat_prototype_bins, t.cuts);
      const unsigned char* mask = t.cuts.mask.data();
      const std::size_t n_cuts = t.cuts.mask.size();
      // The cuts offered, in order: a long ordering's mask holds a few dozen among thousands of
      // bytes, passed over eight at a time.
      std::vector<std::size_t>& cut_at = t.cut_at;
      cut_at.clear();
      for (std::size_t pos = 0; pos < n_cuts; ++pos) {
        if (pos + 8 <= n_cuts) {
          std::uint64_t eight;
          std::memcpy(&eight, mask + pos, 8);
          if (eight == 0) {
            pos += 7;
            continue;
          }
        }
        // The thin group offers no cut inside the pool of thin categories (drop_thin_pool_cuts).
        if (mask[pos] && !(gi != 0 && inside_thin_pool(order[pos], order[pos + 1], floor))) cut_at.push_back(pos);
      }
      const std::uint64_t n_set = cut_at.size();
      const std::uint64_t cuts = std::max<std::uint64_t>(1, n_set);
      const Shrink shrinks[2] = {
          {s.split_pessimism, saturating_mul(std::max<std::uint64_t>(1, s.n_features), cuts), s.label_noise_unit},
          {s.cat_audit_strength, n_set, s.label_noise_unit}};
      for (const std::size_t pos : cut_at) {
        // The prefix's sums as a scan of every position sums them.
        const double yg = t.cuts.g[pos], yh = t.cuts.h[pos];
        const std::uint64_t k = key + 2 * static_cast<std::uint64_t>(pos);
        {
          const double gl = yg + gm, hl = yh + hm, gr = gc - yg, hr = hn - yh;
          if (hl >= mch && hr >= mch) {
            const double g = scorer.gain(gl, hl, gr, hr, cuts, shrinks, 2, k) - pen;
            if (std::isfinite(g) && g > best_gain) {
              best_gain = g, best_group = gi, best_order = o, best_pos = pos, best_left = true, best_lg = gl,
              best_lh = hl;
            }
          }
        }
        {
          const double gl = yg, hl = yh, gr = gc - yg + gm, hr = hn - yh + hm;
          if (hl >= mch && hr >= mch) {
            const double g = scorer.gain(gl, hl, gr, hr, cuts, shrinks, 2, k + 1) - pen;
            if (std::isfinite(g) && g > best_gain) {
              best_gain = g, best_group = gi, best_order = o, best_pos = pos, best_left = false, best_lg = gl,
              best_lh = hl;
            }
          }
        }
      }
    }
  }
  if (!(best_gain > -kInf)) return result;
  const std::span<const CategoryStat> order = groups[best_group].orderings[best_order];
  std::vector<std::uint64_t>& left = t.left;
  std::vector<std::uint64_t>& present = t.present;
  left.clear();
  present.clear();
  for (std::size_t i = 0; i <= best_pos; ++i) {
    if (order[i].category == kPooled)
      left.insert(left.end(), t.pooled.begin(), t.pooled.end());
    else
      left.push_back(order[i].category);
  }
  if (best_group != 0) {
    // The child's own sums, not the credible ones.
    best_lg = best_left ? gm : 0.0;
    for (const std::uint64_t c : left) best_lg += bins.grad[c];
  }
  for (const CategoryStat& c : stats) present.push_back(c.category);
  OrientedSet set = orient_category_set(left, present, best_left, best_lg, best_lh, p.grad_sum, p.hess_sum, hm);
  orient_no_row_side(set, stats,
                     no_row_noise(stats, p.grad_dispersion, p.hess_sum, p.cat_min_hess / p.cat_rule.min_rows),
                     p.grad_sum, p.hess_sum, hm);
  result.gain = best_gain;
  result.kind = SplitKind::category_set;
  result.threshold_bin = 0;
  result.missing_goes_left = set.missing_left;
  result.left_grad_sum = set.left_grad;
  result.left_hess_sum = set.left_hess;
  result.cat_left_mask = std::move(set.mask);
  return result;
}

}  // namespace quorvel
