#include "tree/splits/split_random_search.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "platform/failure.h"
#include "platform/numeric.h"
#include "platform/parallel.h"
#include "tree/binning/binned_data.h"
#include "tree/histograms/histogram.h"
#include "tree/histograms/histogram_kernels.h"
#include "tree/splits/category_no_rows.h"
#include "tree/splits/category_order.h"
#include "tree/splits/split_search_feature.h"
#include "tree/splits/split_gain.h"

namespace quorvel {

namespace {

constexpr std::uint64_t kMaxDraws = 3;

// One drawn split's sides; tried as the best when admissible and strictly better.
struct Sides {
  double gl, hl, gr, hr;
};

// The node's constants (draw keys, parent term, missing-mass penalty) and the draws of one
// feature at a time. The gain has no L1, variance term, contrast penalty or jitter: the draws
// themselves are the randomness.
class RandomSearch {
 public:
  RandomSearch(const BinnedData& binned, const RandomSplitParams& p, double dispersion,
               const FeatureSearchParams::Rows& rows)
      : binned_(binned), p_(p), rows_(rows), dispersion_(dispersion),
        row_hess_(!rows.rows.empty() ? p.hess_sum / static_cast<double>(rows.rows.size()) : 0.0) {
    const double h = p.hess_sum;
    root_ = p.grad_sum * p.grad_sum / (h + p.lambda_reg);
    key_n_ = p.node_seed * 0x517cc1b727220a95ULL;
    key_c_ = p.node_seed * 0x9e3779b97f4a7c15ULL;
  }

  double gain(const Sides& s, std::uint64_t draws, double penalty) const { return gain(s, draws, penalty, root_); }
  // root: the parent's term of the sums the sides were taken from.
  double gain(const Sides& s, std::uint64_t draws, double penalty, double root) const {
    const double lambda = p_.lambda_reg;
    double g = 0.5 * (s.gl * s.gl / (s.hl + lambda) + s.gr * s.gr / (s.hr + lambda) - root) - p_.gamma;
    g = pessimism_shrink(g, s.hl, s.hr, p_.hess_sum, lambda, binned_.split_pessimism,
                         saturating_mul(std::max<std::uint64_t>(binned_.n_features, 1), draws),
                         binned_.label_noise_unit);
    return g - penalty;
  }

  bool admissible(const Sides& s, std::int8_t monotone) const {
    if (!(s.hl >= p_.min_child_hess) || !(s.hr >= p_.min_child_hess)) return false;
    if (monotone == 0) return true;
    const double wl = -s.gl / (s.hl + p_.lambda_reg), wr = -s.gr / (s.hr + p_.lambda_reg);
    return monotone > 0 ? wl <= wr : wr <= wl;
  }

  void numeric(std::uint64_t f, std::uint64_t pos, std::uint64_t nb, std::span<const double> gb,
               std::span<const double> hb, double gm, double hm, double penalty, std::int8_t monotone,
               SplitCandidate& best) const {
    std::vector<std::uint64_t> thresholds;
    for (std::uint64_t t = 0; t + 1 < nb; ++t)
      if (hb[t] > 0.0 || hb[t + 1] > 0.0) thresholds.push_back(t);
    if (thresholds.empty()) return;
    const std::uint64_t n_t = thresholds.size(), draws = std::min(kMaxDraws, n_t);
    const double gnm = p_.grad_sum - gm, hnm = p_.hess_sum - hm;
    for (std::uint64_t d = 0; d < draws; ++d) {
      std::uint64_t u = ((d * 0x9fb21c651e98df25ULL + pos + key_n_) * 0x9e3779b97f4a7c15ULL) >> 33;
      if (u >= n_t) u %= n_t;
      const std::uint64_t t = thresholds[u];
      double gl = 0.0, hl = 0.0;
      for (std::uint64_t b = 0; b <= t; ++b) gl += gb[b], hl += hb[b];
      const double gr = gnm - gl, hr = hnm - hl;
      for (const bool missing_left : {true, false}) {
        const Sides s = missing_left ? Sides{gm + gl, hm + hl, gr, hr} : Sides{gl, hl, gr + gm, hr + hm};
        if (!admissible(s, monotone)) continue;
        const double g = gain(s, draws, penalty);
        if (std::isfinite(g) && g > best.gain) {
          best = SplitCandidate{};
          best.gain = g;
          best.feature = f;
          best.threshold_bin = static_cast<std::uint16_t>(t);
          best.missing_goes_left = missing_left;
        }
      }
    }
  }

  void categorical(std::uint64_t f, std::uint64_t pos, std::uint64_t nb, std::span<const double> gb,
                   std::span<const double> hb, double gm, double hm, double penalty, SplitCandidate& best) const {
    std::vector<CategoryStat> present;
    for (std::uint64_t b = 0; b < nb; ++b)
      if (category_holds_rows(hb[b], p_.hess_sum)) present.push_back({b, gb[b], hb[b]});
    // Categories of too little hessian take no part and stay on the side the cut leaves; where
    // they hold the node, or the column is under the many-level rule (thin_group_searched), they
    // are pooled, so a cut may fall between the others and them.
    if (present.size() < 2) return;
    const bool many = many_level_rule(present, nb - 1, p_.cat_few_min_hess);
    const AnchoredColumn* const anchor = node_anchor(p_.cat_anchors, p_.cat_anchored_column, f);
    const double floor = anchored_floor(many, anchor, category_floor(many, p_.cat_min_hess, p_.cat_few_min_hess));
    std::vector<CategoryStat> stats;
    double gnm = p_.grad_sum - gm;
    const ThinGroup thin = thin_group(present, floor, many);
    const bool thin_hold_node = thin.holds_node, thin_ordered = thin.searched;
    if (thin_ordered) {
      // The thin categories by their credible sums, read as the searched split reads them: on the
      // node's rows where they hold the node, by the tree's reading of the column beside orderable
      // ones.
      const std::optional<ThinRowMoments> moments =
          thin_hold_node && floor < kEveryCategoryThin ? thin_row_moments(rows_, f, present, floor, nb) : std::nullopt;
      stats = credible_categories(present, floor, moments ? &*moments : nullptr, column_reading(p_.cat_columns, f),
                                  anchor);
      gnm = 0.0;
      for (const CategoryStat& c : stats) gnm += c.grad_sum;
    } else {
      stats = orderable_categories(present, floor);
    }
    if (stats.size() < 2) return;
    const double hnm = p_.hess_sum - hm;
    const double prior = hnm > 1e-10 ? (p_.grad_sum - gm) / hnm : 0.0;
    stable_sort_by_key(stats, thin_or(floor, [=](const CategoryStat& s) { return prior10_mean_key(s, prior); }));
    const double root = (gnm + gm) * (gnm + gm) / (p_.hess_sum + p_.lambda_reg);
    // The cut positions drawn from: every one, but those inside the thin categories' pool.
    std::vector<std::uint64_t> at_cut;
    for (std::uint64_t i = 0; i + 1 < stats.size(); ++i)
      if (!thin_ordered || !inside_thin_pool(stats[i], stats[i + 1], floor)) at_cut.push_back(i);
    if (at_cut.empty()) return;
    const std::uint64_t cuts = at_cut.size(), draws = std::min(kMaxDraws, cuts);
    for (std::uint64_t d = 0; d < draws; ++d) {
      std::uint64_t u = ((d * 0xd1b54a32d192ed03ULL + pos + key_c_) * 0x517cc1b727220a95ULL) >> 33;
      if (u >= cuts) u %= cuts;
      u = at_cut[u];
      double gl = 0.0, hl = 0.0;
      for (std::uint64_t i = 0; i <= u; ++i) gl += stats[i].grad_sum, hl += stats[i].hess_sum;
      // Missing rows always join the cut's first side here.
      const Sides s{gl + gm, hl + hm, gnm - gl, hnm - hl};
      if (!admissible(s, 0)) continue;
      const double g = gain(s, draws, penalty, root);
      if (std::isfinite(g) && g > best.gain) {
        best = SplitCandidate{};
        best.gain = g;
        best.feature = f;
        best.kind = SplitKind::category_set;
        // Stored as every category-set split is: the side away from a category of no rows.
        std::vector<std::uint64_t> first, with_rows;
        for (std::uint64_t i = 0; i <= u; ++i) first.push_back(stats[i].category);
        for (const CategoryStat& c : present) with_rows.push_back(c.category);
        OrientedSet set = orient_category_set(first, with_rows, true, s.gl, s.hl, p_.grad_sum, p_.hess_sum, hm);
        orient_no_row_side(set, present, no_row_noise(present, dispersion_, p_.hess_sum, row_hess_), p_.grad_sum,
                           p_.hess_sum, hm);
        best.cat_left_mask = std::move(set.mask);
        best.missing_goes_left = set.missing_left;
      }
    }
  }

  double missing_penalty(double hm) const { return missing_mass_penalty(p_.hess_sum, hm, dispersion_); }

 private:
  const BinnedData& binned_;
  const RandomSplitParams& p_;
  FeatureSearchParams::Rows rows_;  // the node's rows, whose codes read the thin categories' credibility
  double dispersion_ = 1.0;  // the node's gradient dispersion
  double row_hess_ = 0.0;    // the node's mean hessian per row
  double root_ = 0.0;
  std::uint64_t key_n_ = 0, key_c_ = 0;
};

constexpr std::size_t kParallelFeatures = 4;
constexpr std::uint64_t kParallelVisits = 100000;

}  // namespace

SplitCandidate find_best_random_split(const BinnedData& binned, std::span<const double> grad,
                                      std::span<const double> hess, std::span<const std::uint32_t> rows,
                                      std::span<const std::uint64_t> features, const RandomSplitParams& p,
                                      std::span<double> scratch_grad, std::span<double> scratch_hess) {
  const bool dispersed = any_feature_may_miss(binned, features) || any_feature_categorical(binned, features);
  const RandomSearch search(binned, p, dispersed ? gradient_dispersion(grad, rows, p.grad_sum, p.hess_sum) : 1.0,
                            FeatureSearchParams::Rows{&binned, grad, hess, rows, {}});
  // Each feature's draws depend only on its position, so features are evaluated apart (side by
  // side on large nodes) and reduced in list order: the first feature with the best gain wins,
  // as a single pass over the list would have it.
  auto evaluate = [&](std::uint64_t pos, std::span<double> sg, std::span<double> sh) {
    SplitCandidate best;
    const std::uint64_t f = features[pos];
    const std::uint64_t nb = feature_bin_count(binned, f);
    if (nb < 2) return best;
    if (sg.size() < nb || sh.size() < nb) fail("scratch histogram shorter than the feature's bins");
    const std::uint64_t begin = saturating_mul(f, binned.n_rows);
    if (begin > binned.bin_indices.size() || binned.bin_indices.size() - begin < binned.n_rows)
      fail("feature column outside the bin matrix");
    const std::span<const std::uint16_t> column(binned.bin_indices.data() + begin, binned.n_rows);
    const std::span<double> gb = sg.first(nb), hb = sh.first(nb);
    std::fill(gb.begin(), gb.end(), 0.0);
    std::fill(hb.begin(), hb.end(), 0.0);
    const GradHessSum missing = accumulate_bins_with_missing(column, rows, grad, hess, gb, hb, {});
    const double penalty = search.missing_penalty(missing.hess);
    if (at(binned.is_categorical, f))
      search.categorical(f, pos, nb, gb, hb, missing.grad, missing.hess, penalty, best);
    else
      search.numeric(f, pos, nb, gb, hb, missing.grad, missing.hess, penalty,
                     f < p.monotone.size() ? p.monotone[f] : std::int8_t{0}, best);
    return best;
  };
  std::vector<SplitCandidate> parts(features.size());
  if (features.size() < kParallelFeatures || saturating_mul(rows.size(), features.size()) < kParallelVisits) {
    for (std::size_t i = 0; i < features.size(); ++i) parts[i] = evaluate(i, scratch_grad, scratch_hess);
  } else {
    const std::size_t len = std::min(scratch_grad.size(), scratch_hess.size());
    parallel_for_each_index(features.size(), [&](std::size_t i) {
      std::vector<double> sg(len), sh(len);
      parts[i] = evaluate(i, sg, sh);
    });
  }
  SplitCandidate best;
  for (SplitCandidate& c : parts)
    if (c.gain > best.gain) best = std::move(c);
  return best;
}

}  // namespace quorvel
