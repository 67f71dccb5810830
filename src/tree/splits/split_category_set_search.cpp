// Category-set splits of a categorical feature: the node's categories are put in several orders
// and the prefixes of each order are scanned as the left set.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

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

// Up to `take` positions of the largest finite scores, ties keeping the earlier position. The
// positions are distinct, so ordering by (score, position) picks what a stable sort of the whole
// list by score would, and only the first `take` need sorting (a few of up to a thousand).
void set_top_positions(std::vector<bool>& mask, std::vector<std::pair<double, std::size_t>>& scored,
                       std::size_t take) {
  const std::size_t k = std::min(take, scored.size());
  const auto before = [](const auto& a, const auto& b) {
    return a.first > b.first || (a.first == b.first && a.second < b.second);
  };
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(k), scored.end(), before);
  for (std::size_t i = 0; i < k; ++i) mask[scored[i].second] = true;
}


// ThinRowMoments of `stats` over n positions, at(j) giving position j's code, gradient and hessian
// (false where the position cannot be read); none where one cannot, or where the positions do not
// give back the categories' sums (rows other than those the sums were taken over).
template <class At>
std::optional<ThinRowMoments> moments_over(std::size_t n, At&& at, std::span<const CategoryStat> stats,
                                           double min_hess, std::uint64_t bin_count) {
  constexpr std::uint32_t kNone = 0xFFFFFFFF;
  std::vector<std::uint32_t> slot(static_cast<std::size_t>(bin_count), kNone);
  for (std::size_t i = 0; i < stats.size(); ++i)
    if (stats[i].category < bin_count && !orderable_hess(stats[i].hess_sum, min_hess))
      slot[stats[i].category] = static_cast<std::uint32_t>(i);
  const double m = thin_pool_mean(stats, min_hess);
  ThinRowMoments out;
  out.e2.assign(stats.size(), 0.0);
  out.e4.assign(stats.size(), 0.0);
  out.h2.assign(stats.size(), 0.0);
  std::vector<double> g(stats.size(), 0.0), h(stats.size(), 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    std::uint16_t code = 0;
    double gi = 0.0, hi = 0.0;
    if (!at(j, code, gi, hi)) return std::nullopt;
    if (code >= bin_count || slot[code] == kNone) continue;
    const std::size_t i = slot[code];
    const double e = gi - m * hi;
    g[i] += gi;
    h[i] += hi;
    out.e2[i] += e * e;
    out.e4[i] += e * e * e * e;
    out.h2[i] += hi * hi;
  }
  double off = 0.0, scale = 0.0;
  for (std::size_t i = 0; i < stats.size(); ++i) {
    if (stats[i].category >= bin_count || slot[stats[i].category] == kNone) continue;
    off += std::fabs(g[i] - stats[i].grad_sum) + std::fabs(h[i] - stats[i].hess_sum);
    scale += std::fabs(stats[i].grad_sum) + stats[i].hess_sum;
  }
  if (!(off <= 1e-9 * scale)) return std::nullopt;
  return out;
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
  const auto at = [&](std::size_t j, std::uint16_t& code, double& g, double& h) {
    const std::uint32_t r = node.rows[j];
    if (r >= n || r >= node.grad.size() || r >= node.hess.size()) return false;
    code = own_codes ? node.codes[j] : parked ? parked_code(b, feature, r) : b.bin_indices[feature * n + r];
    g = node.grad[r];
    h = node.hess[r];
    return true;
  };
  return moments_over(node.rows.size(), at, stats, min_hess, bin_count);
}

std::optional<ThinRowMoments> thin_row_moments(const std::uint16_t* codes, std::span<const std::uint32_t> rows,
                                               std::span<const double> gg, std::span<const double> hg,
                                               std::span<const double> direction, std::span<const CategoryStat> stats,
                                               double min_hess, std::uint64_t bin_count) {
  const std::size_t k = direction.size();
  if (codes == nullptr || k == 0 || gg.size() < rows.size() * k || hg.size() < rows.size() * k) return std::nullopt;
  const auto at = [&](std::size_t j, std::uint16_t& code, double& g, double& h) {
    code = codes[rows[j]];
    g = 0.0;
    h = 0.0;
    for (std::size_t c = 0; c < k; ++c) {
      g += direction[c] * gg[j * k + c];
      h += hg[j * k + c];
    }
    return true;
  };
  return moments_over(rows.size(), at, stats, min_hess, bin_count);
}

std::vector<bool> select_candidate_thresholds(std::span<const CategoryStat> stats, std::uint64_t limit) {
  const std::size_t n = stats.size();
  if (n < 2) return {};
  const std::uint64_t b = limit == 0 ? std::min<std::uint64_t>(n, 64) : limit == 1 ? 2 : std::min<std::uint64_t>(limit, n);
  std::vector<bool> mask(n - 1, true);
  if (n <= 32 || limit >= n) return mask;
  double w = 0.0;
  for (const CategoryStat& s : stats) w += s.hess_sum;
  if (!(w > 1e-12) || !std::isfinite(w)) return mask;

  std::fill(mask.begin(), mask.end(), false);
  // Hessian quantiles.
  double cum = 0.0;
  std::uint64_t level = 1;
  for (std::size_t p = 0; p + 1 < n; ++p) {
    cum += stats[p].hess_sum;
    while (level < b && cum >= static_cast<double>(level) * w / static_cast<double>(b)) {
      mask[p] = true;
      ++level;
    }
  }
  mask[0] = true;
  mask[n - 2] = true;
  // Strongest contrasts between neighbouring categories.
  auto mean = [&](std::size_t i) { return stats[i].grad_sum / (stats[i].hess_sum + 1e-12); };
  std::vector<std::pair<double, std::size_t>> scored;
  scored.reserve(n - 1);
  for (std::size_t p = 0; p + 1 < n; ++p) {
    const double hp = stats[p].hess_sum, hq = stats[p + 1].hess_sum;
    const double c = std::fabs(mean(p + 1) - mean(p)) * std::sqrt(std::fmax(0.0, hp * hq / (hp + hq + 1e-12)));
    if (std::isfinite(c)) scored.push_back({c, p});
  }
  const std::uint64_t k3 = b / 3 >= 3 ? b / 3 : 2;
  set_top_positions(mask, scored, std::min<std::uint64_t>({8, n - 1, k3}));
  // Best split scores of the prefixes.
  double g_total = 0.0;
  for (const CategoryStat& s : stats) g_total += s.grad_sum;
  scored.clear();
  double gl = 0.0, hl = 0.0;
  for (std::size_t p = 0; p + 1 < n; ++p) {
    gl += stats[p].grad_sum;
    hl += stats[p].hess_sum;
    if (!(hl > 1e-12) || !(w - hl > 1e-12)) continue;
    const double gr = g_total - gl;
    const double sc = gl * gl / (hl + 1e-12) + gr * gr / (w - hl + 1e-12) - g_total * g_total / (w + 1e-12);
    if (std::isfinite(sc)) scored.push_back({sc, p});
  }
  const std::uint64_t k4 = b / 4 >= 3 ? b / 4 : 2;
  set_top_positions(mask, scored, std::min<std::uint64_t>({6, n - 1, k4}));
  return mask;
}

SplitCandidate search_category_set(const KindSearch& in) {
  const SplitSettings& s = in.settings;
  const FeatureBinSums& bins = in.bins;
  const FeatureSearchParams& p = in.p;
  const std::uint64_t key = in.key;
  const double gm = bins.missing_grad, hm = bins.missing_hess;
  const double gn = p.grad_sum - gm, hn = p.hess_sum - hm;
  const double mch = p.min_child_hess;
  std::vector<CategoryStat> stats;
  for (std::uint64_t c = 0; c < bins.bin_count; ++c)
    if (category_holds_rows(bins.hess[c], p.hess_sum)) stats.push_back({c, bins.grad[c], bins.hess[c]});
  SplitCandidate result = empty_candidate(bins.feature);
  if (stats.size() < 2) return result;

  const double prior = hn > 1e-10 ? gn / hn : 0.0;
  const bool many = many_level_rule(stats, bins.bin_count - 1, p.cat_rule.few_min_hess);
  const double floor = category_floor(many, p.cat_min_hess, p.cat_rule.few_min_hess);
  // Two groups of orderings. The orderable categories' own, the thin ones going with the
  // complement of every set; and where thin categories hold the node (thin_group_searched), one
  // more of every category, the thin ones by their credible sums (credible_categories), whose cuts
  // are scored on those sums. The first keeps every cut the rule gave; the second adds the cuts
  // between the orderable categories and the thin ones, and among thin ones of a real spread.
  struct Group {
    std::vector<std::vector<CategoryStat>> orderings;
    double grad_total;  // the non-missing rows' gradient total the cuts are scored against
    double pen;         // the noise charge
  };
  std::vector<Group> groups;
  {
    const std::vector<CategoryStat> orderable = orderable_categories(stats, floor);
    Group own{many ? many_level_orderings(orderable, prior, p.cat_smooth, floor)
                   : build_category_orderings(orderable, prior, p.cat_smooth, s.cat_prototype_bins, floor,
                                              stats.size()),
              gn, 0.0};
    if (p.cat_rule.noise_charge && many && !own.orderings.empty())
      own.pen = category_set_noise_gain(orderable.size(), p.grad_dispersion);
    groups.push_back(std::move(own));
    if (thin_group_searched(stats, floor)) {
      // The node's rows read the thin categories' spread from the rows that share a category (a
      // pair's cells too, by the rows' own codes), the noise held within the tree's reading of the
      // column.
      const std::optional<ThinRowMoments> moments =
          thin_row_moments(p.node_rows, bins.feature, stats, floor, bins.bin_count);
      const std::vector<CategoryStat> credible =
          credible_categories(stats, floor, moments ? &*moments : nullptr, p.cat_rule.column(bins.feature));
      Group thin{{credible_ordering(credible, prior, p.cat_smooth, many, floor)}, 0.0, 0.0};
      for (const CategoryStat& c : thin.orderings[0]) thin.grad_total += c.grad_sum;
      if (p.cat_rule.noise_charge && many)
        thin.pen = category_set_noise_gain(orderable.size() + 1, p.grad_dispersion);
      if (thin.orderings[0].size() >= 2) groups.push_back(std::move(thin));
    }
  }
  double best_gain = -kInf;
  std::size_t best_group = 0, best_order = 0, best_pos = 0;
  bool best_left = true;
  double best_lg = kNaN, best_lh = kNaN;
  for (std::size_t gi = 0; gi < groups.size(); ++gi) {
    const Group& group = groups[gi];
    const double gc = group.grad_total, pen = group.pen;
    // The scorer's node total is the group's own.
    FeatureSearchParams own_p = p;
    own_p.grad_sum = gc + gm;
    const CandidateScorer scorer{in.scorer.settings, gi == 0 ? p : own_p, in.scorer.feature, in.scorer.missing_penalty};
    for (std::size_t o = 0; o < group.orderings.size(); ++o) {
      const auto& order = group.orderings[o];
      std::vector<bool> mask = select_candidate_thresholds(order, s.cat_prototype_bins);
      if (gi != 0) drop_thin_pool_cuts(mask, order, floor);
      std::uint64_t n_set = 0;
      for (bool m : mask) n_set += m ? 1 : 0;
      const std::uint64_t cuts = std::max<std::uint64_t>(1, n_set);
      const Shrink shrinks[2] = {
          {s.split_pessimism, saturating_mul(std::max<std::uint64_t>(1, s.n_features), cuts), s.label_noise_unit},
          {s.cat_audit_strength, n_set, s.label_noise_unit}};
      double yg = 0.0, yh = 0.0;
      for (std::size_t pos = 0; pos + 1 < order.size(); ++pos) {
        yg += order[pos].grad_sum;
        yh += order[pos].hess_sum;
        if (!mask[pos]) continue;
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
  const auto& order = groups[best_group].orderings[best_order];
  std::vector<std::uint64_t> left, present;
  for (std::size_t i = 0; i <= best_pos; ++i) left.push_back(order[i].category);
  if (best_group != 0) {
    // The child's own sums, not the credible ones.
    best_lg = best_left ? gm : 0.0;
    for (std::size_t i = 0; i <= best_pos; ++i) best_lg += bins.grad[order[i].category];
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
