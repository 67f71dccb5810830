#pragma once
// Orders of a node's categories by statistics of their gradient and hessian sums. Categorical
// split searches try only the prefixes of these orders instead of every subset.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numbers>
#include <span>
#include <utility>
#include <vector>

#include "tree/splits/category_spread.h"
#include "tree/splits/split_candidate.h"

namespace quorvel {

// Whether a category whose hessian sum is h holds rows of a node (or level) of hessian node_hess.
// A histogram derived as parent - child leaves a category the child took whole the rounding of two
// summation orders, not rows: counted as present, a category the node never held took a side of
// a set split by that rounding, and codes unseen in training went with it (a "multiclass" set split
// sent the unseen level 11 left beside levels 0-10 of its node). Sums within kCategoryResidue of
// the node's hessian hold no rows; a real category that light changes no split.
inline constexpr double kCategoryResidue = 1e-12;
inline bool category_holds_rows(double h, double node_hess) { return h > kCategoryResidue * std::fabs(node_hess); }

// Ordering keys, each used ascending.
inline double smoothed_mean_key(const CategoryStat& s, double prior_mean, double weight) {
  return (s.grad_sum + prior_mean * weight) / (s.hess_sum + weight);
}
inline double plain_mean_key(const CategoryStat& s) { return s.grad_sum / (s.hess_sum + 1e-12); }
double credibility_mean_key(const CategoryStat& s, double prior_mean, double tau2);
double z_score_key(const CategoryStat& s, double prior_mean, double d);
inline double prior10_mean_key(const CategoryStat& s, double prior_mean) {
  return (s.grad_sum + 10.0 * prior_mean) / (s.hess_sum + 10.0);
}
// Key of cell i (below 64) of per-cell gradient and hessian sums.
double cell_mean_key(std::uint64_t i, std::span<const double> grad_sums, std::span<const double> hess_sums,
                     double node_mean, double weight);

// Whether keyed entry a goes before b: NaN keys last, then ascending key, then position (the
// second member, distinct within a list): a total order, so any sort by it gives what a stable
// sort by key would.
inline bool keyed_before(const std::pair<double, std::size_t>& a, const std::pair<double, std::size_t>& b) {
  const bool na = std::isnan(a.first), nb = std::isnan(b.first);
  if (na != nb) return nb;
  if (!na && a.first != b.first) return a.first < b.first;
  return a.second < b.second;
}

// Sorts `keyed` (entries in ascending position) by keyed_before.
void sort_keyed(std::vector<std::pair<double, std::size_t>>& keyed);

// Stable ascending sort of `stats` by key(stat); equal keys keep their input order and NaN
// keys go last.
template <class Key>
void stable_sort_by_key(std::vector<CategoryStat>& stats, Key&& key) {
  // Keyed by position too (sort_keyed), without the merge buffer a stable sort takes (the
  // searches sort a node's every category).
  thread_local std::vector<std::pair<double, std::size_t>> keyed;
  thread_local std::vector<CategoryStat> sorted;
  keyed.resize(stats.size());
  for (std::size_t i = 0; i < stats.size(); ++i) keyed[i] = {key(stats[i]), i};
  sort_keyed(keyed);
  sorted.resize(stats.size());
  for (std::size_t i = 0; i < keyed.size(); ++i) sorted[i] = stats[keyed[i].second];
  stats.swap(sorted);
}

// The rule every search of category sets follows: a category with fewer rows behind it than
// kCatMinRows rows at the node's mean curvature (category_hess_floor) holds too few rows for its
// ratio to mean anything, so it takes no place in an ordering and goes with the complement of the
// set. Counting rows, not hessian, keeps the floor the same for every task's curvature: at 10 of
// hessian a "binary" level needed some 40 rows, and a column of ~15 rows a level took no part at
// all. A column of few levels keeps 10 of hessian as a floor beneath that (category_floor). On a
// column of many levels (more than kCatFewLevels present in the node, or, on a column of few
// levels, none holding 10 of hessian: many_level_rule) the others are ordered by their ratio smoothed with kCatSmooth
// of hessian at the node's mean plus the user's cat_smooth (many_level_smoothing), and a set is
// taken from either end of that order; under a task whose loss is a log-likelihood its gain is
// charged the noise gain of its count of categories (category_set_noise_gain). Other columns of
// few levels keep every ordering and are not charged: a column that acts only with another shows
// no gain of its own on the node it is first split on. The level search of oblivious trees orders
// the level's totals, each summed over all the level's nodes, so its categories stay about as full
// at every level as at the root; at the node searches' floor the levels a few rows short of it
// were left out of every level of every tree. Its floor is kCatLevelMinHess of hessian.
inline constexpr std::size_t kCatFewLevels = 32;
inline constexpr double kCatMinRows = 10.0;
inline constexpr double kCatFewLevelMinHess = 10.0;
inline constexpr double kCatLevelMinHess = 5.0;
inline constexpr double kCatSmooth = 10.0;

// The hessian a category needs in a node of n_rows rows and hessian sum node_hess: min_rows rows
// at the node's mean curvature (min_rows itself where the node holds no rows or no hessian).
inline double category_hess_floor(double min_rows, double node_hess, std::size_t n_rows) {
  if (n_rows == 0 || !(node_hess > 0.0) || !std::isfinite(node_hess)) return min_rows;
  return min_rows * (node_hess / static_cast<double>(n_rows));
}

// A fit's settings of the rule: the rows floor, the hessian floor beneath it on columns of few
// levels, and whether many-level sets are charged their noise gain (tasks of a log-likelihood
// loss). node_floor is the rows floor in hessian for one node.
struct CategoryRule {
  double min_rows = kCatMinRows;
  double few_min_hess = kCatFewLevelMinHess;
  bool noise_charge = false;
  // The tree's reading of its categorical columns by feature id (column_spreads), whose noise a node
  // weighs its thin categories against; empty where the search has none (it reads its own node).
  std::span<const LevelSpread> columns;
  // The tree's reading of `feature`; null where there is none.
  const LevelSpread* column(std::uint64_t feature) const { return column_reading(columns, feature); }
  // The fit's anchored steps of its categorical columns by feature id (anchor_columns); empty
  // where the fit keeps none.
  std::span<const AnchoredColumn> anchors;
  // The column whose anchored steps a node takes: a node holds every row of a level, and so takes
  // its step, at the root and below cuts on the level's own column only. Below a cut on another
  // column a level of one or a few rows may still fall whole into the node, but the node then
  // reads its own share of the column, and ordering every such level on its own at every depth
  // took the 200,000-row categorical bench 1.20 times the fit time of the build before the anchored
  // steps, for no held-out gain.
  std::uint64_t anchored_column = kEveryAnchoredColumn;
  const AnchoredColumn* anchor(std::uint64_t feature) const { return node_anchor(anchors, anchored_column, feature); }
  double node_floor(double node_hess, std::size_t n_rows) const {
    return category_hess_floor(min_rows, node_hess, n_rows);
  }
};

// The gain that noise alone reaches on the best cut of k categories put in order of their ratios:
// about (k - 1) / pi in log-likelihood units (the best two-way cut of a sorted order keeps 2 / pi of
// the spread between categories, whose sum of squares is chi-square of k - 1 degrees), times the
// node's gradient dispersion to put it in the gain's units. Under a log-likelihood the hessian is
// the gradients' variance, so the dispersion stays near 1 whatever signal is left unfitted; under
// squared error it is the residual variance, which holds that signal, and a charge of it blocked
// real level effects (held-out 0.305 -> 0.471 on 200 levels), so squared error is not charged.
inline double category_set_noise_gain(std::size_t k, double dispersion) {
  if (k < 2 || !(dispersion > 0.0)) return 0.0;
  return dispersion * static_cast<double>(k - 1) / std::numbers::pi;
}

// Whether a category's hessian sum h is enough to be ordered against the floor min_hess (a
// category_hess_floor; kCatMinRows at unit curvature where not told otherwise); sums that differ
// from the floor in their last bits only (the same rows under rescaled weights) all count as enough.
inline bool orderable_hess(double h, double min_hess = kCatMinRows) { return h >= min_hess * (1.0 - 1e-9); }

// Whether a node's k present categories fall under the many-level rule.
inline bool many_category_levels(std::size_t k) { return k > kCatFewLevels; }

// Whether a node's categories of one column of column_levels levels (positive hessian sums) fall
// under the many-level rule: more than kCatFewLevels of them, or, on a column of kCatFewLevels
// levels or fewer, none with few_min_hess of hessian (kCatFewLevelMinHess but where told
// otherwise), a column of few levels as thin as one of many.
bool many_level_rule(std::span<const CategoryStat> stats, std::uint64_t column_levels, double few_min_hess);

// The floor of a search of a node's categories: node_floor (a category_hess_floor) under the
// many-level rule, and at least few_min_hess of hessian on a column of few levels. The rows floor
// alone let the categories of ~12 rows in at every depth of a 30-level column and its fits ran
// 14 % behind those of the hessian floor; the many-level rule meets them with the noise charge.
inline double category_floor(bool many_levels, double node_floor, double few_min_hess) {
  return many_levels ? node_floor : std::fmax(node_floor, few_min_hess);
}

// The smoothing weight of the many-level ordering: the rule's own kCatSmooth, and cat_smooth on top
// of it, so that any positive cat_smooth smooths further than the default does.
inline double many_level_smoothing(double cat_smooth) { return kCatSmooth + std::fmax(cat_smooth, 0.0); }

// The categories of `stats` with at least min_hess of hessian.
std::vector<CategoryStat> orderable_categories(std::span<const CategoryStat> stats, double min_hess = kCatMinRows);

// The label noise behind a node's category sums, per unit of hessian: the node's gradient
// dispersion with the spread between the categories of `stats` (one column's, missing rows as one
// more) taken out, so that a column's own effect does not count as noise. row_hess is the node's
// mean hessian per row. +inf where the node's rows leave nothing to tell it by (about every row a
// category of its own, or no dispersion measured).
double category_noise(std::span<const CategoryStat> stats, double dispersion, double node_hess, double row_hess);

// `stats` with every thin category's gradient sum (hessian below min_hess) replaced by its
// credible share: its mean pulled toward the mean of all the thin categories pooled, by
// tau2 * h / (tau2 * h + noise). Thin categories of no real spread (tau2 0) all stand at the pool's
// mean, so a search cuts between the orderable categories and the thin ones pooled; thin categories
// of a real effect are ordered by it. The gain of a cut over these sums is what the cut is worth on
// new rows of the same categories, not what noise gives a sorted order of thin means.
//
// tau2 and the noise are read from the rows that share a category (spread_from_levels): the node's
// (`rows`, thin_row_moments), the noise held within `column`'s (the tree's reading), which is
// steadier; the node's own noise only where its pairs show it lower for certain. Where the node's
// rows are not at hand (an "oblivious" level sums several nodes), `column`'s reading stands for
// both; without either, every thin category stands at the pool. The node's gradient dispersion is
// not used: it weighs rows by their hessian, so where a fit has grown confident its light rows carry
// far more noise than their hessian says, and a no-effect column's thin means spread twice as wide
// as the dispersion gave (1,000 levels without an effect, "multiclass": held-out 0.798 -> 0.866).
// The credible share of a category's gradient sum g (hessian h): its mean pulled toward the pool's
// mean by tau2 h / (tau2 h + noise); the pool's mean itself where tau2 is 0.
inline double credible_sum(double g, double h, double pool, double tau2, double noise) {
  const double w = tau2 > 0.0 ? tau2 * h / (tau2 * h + noise) : 0.0;
  return h * pool + w * (g - h * pool);
}
struct ThinRowMoments {
  // Per category of `stats` (0 for the orderable ones): the sums over its rows of e^2, of e^4 and
  // of h^2, e = g - m h with m the thin categories' pooled mean (thin_pool_mean).
  std::vector<double> e2, e4, h2;
};
//
// Where the fit anchors the column (`anchor`, anchor_columns) and the node holds every row of
// a thin category, that category stands at the pool's mean plus its level's anchored step instead:
// the level's credible step read on all its rows, less what the fit has moved it already. A node
// holding part of a level knows only its share of the level's rows; there the node's own reading
// stands.
std::vector<CategoryStat> credible_categories(std::span<const CategoryStat> stats, double min_hess,
                                              const ThinRowMoments* rows, const LevelSpread* column,
                                              const AnchoredColumn* anchor = nullptr);
// What credible_categories pulls the thin categories by (credible_thin_sums): tau2 and the noise,
// and the column's anchored steps where the node holds a thin category whole.
struct ThinCredit {
  double tau2 = 0.0;
  double noise = kNoNoise;
  const AnchoredColumn* anchored = nullptr;
  // Whether every thin category stands at the pool's mean: no anchored step, and no spread read
  // or no noise to weigh it by.
  bool pools_all() const { return anchored == nullptr && (!(tau2 > 0.0) || !(noise < kNoNoise)); }
  // Whether thin category s stands at the pool's mean by an anchored step of 0: the fit has
  // moved its level as far as its rows credibly show.
  bool settled(const CategoryStat& s) const {
    return anchored != nullptr && anchored->holds(s.category, s.hess_sum) && anchored->step[s.category] == 0.0;
  }
  // The credible gradient sum of thin category s, the thin pool's mean being `pool`.
  double sum(const CategoryStat& s, double pool) const {
    if (anchored != nullptr && anchored->holds(s.category, s.hess_sum))
      return s.hess_sum * (pool + anchored->step[s.category]);
    return credible_sum(s.grad_sum, s.hess_sum, pool, tau2, noise);
  }
};
ThinCredit thin_credit(std::span<const CategoryStat> stats, double min_hess, const ThinRowMoments* rows,
                       const LevelSpread* column, const AnchoredColumn* anchor = nullptr);
// The min_hess under which every category counts as thin: pair buckets order a column's every
// category by its credible mean.
inline constexpr double kEveryCategoryThin = std::numeric_limits<double>::infinity();
// The floor of a search whose node takes the anchored steps of a column under the many-level rule
// (`anchor`, CategoryRule::anchor): none, every category standing at its level's step as a thin one
// does (the fit follows every level of such a column, read_level_anchor); `floor` elsewhere.
inline double anchored_floor(bool many_levels, const AnchoredColumn* anchor, double floor) {
  return many_levels && anchor != nullptr ? kEveryCategoryThin : floor;
}
// `stats` with every thin category's (below min_hess) gradient sum replaced by its credible sum
// (ThinCredit::sum): pulled toward the thin pool's mean by tau2 h / (tau2 h + noise), all at the
// pool's mean where tau2 is 0, or at the pool's mean plus its anchored step.
std::vector<CategoryStat> credible_thin_sums(std::span<const CategoryStat> stats, double min_hess,
                                             const ThinCredit& credit);
// The thin categories' (below min_hess) pooled gradient-to-hessian ratio; 0 where they hold no hessian.
double thin_pool_mean(std::span<const CategoryStat> stats, double min_hess);

// Whether a search also orders the thin categories of `stats` (below min_hess): on a column under
// the many-level rule (many_levels) wherever it holds one (2,000 levels of about 4 rows, the few of
// 10 rows or more ordered alone: held-out loss 0.83 -> 0.71 of a constant's 1.50); elsewhere where
// the thin ones hold the node: fewer than two categories are orderable, so no set could be formed
// without them, and the thin ones hold kCatThinShare of the categories' hessian or more, or, pooled,
// min_hess themselves (as much as one orderable category needs). Elsewhere the thin tail of a
// column of few levels goes with the complement of each set as before: its cuts, taken wherever a
// node held a thin category, cost the 1M categorical bench 0.0006-0.0012 of AUC, and the cut of one
// orderable level from a thin tail lighter than it 0.0013 (there the tails were under the floor
// pooled); on 200 levels of 3,000 rows ("regression") they raised held-out loss from 0.136 to
// 0.164. The share alone left a pool of ample rows out where the hessian per row grows with the
// prediction: under "poisson" a level of 100 rows at a mean of 7.59 held three times the hessian of
// the 160 rows of 20 thin levels beside it, and stalled there for 8.56.
inline constexpr double kCatThinShare = 0.25;
// Both answers of one pass: whether the thin categories hold the node, and whether a search orders
// them (holds_node, or any thin category on a column under the many-level rule).
struct ThinGroup {
  bool holds_node = false;
  bool searched = false;
};
ThinGroup thin_group(std::span<const CategoryStat> stats, double min_hess, bool many_levels);
inline bool thin_group_searched(std::span<const CategoryStat> stats, double min_hess, bool many_levels = false) {
  return thin_group(stats, min_hess, many_levels).searched;
}

// Whether a cut between neighbours a and b of an ordering would split the pool of thin categories
// (both below min_hess, at the same credible mean): such a cut sends thin categories of one
// credible mean apart by their numbers alone, and is not offered.
inline bool inside_thin_pool(const CategoryStat& a, const CategoryStat& b, double min_hess) {
  if (orderable_hess(a.hess_sum, min_hess) || orderable_hess(b.hess_sum, min_hess)) return false;
  const double ma = a.grad_sum / a.hess_sum, mb = b.grad_sum / b.hess_sum;
  return std::fabs(ma - mb) <= 1e-12 * (std::fabs(ma) + std::fabs(mb)) || ma == mb;
}

// Clears the cuts of `mask` (one per position of `order` but the last) inside_thin_pool.
inline void drop_thin_pool_cuts(std::vector<bool>& mask, std::span<const CategoryStat> order, double min_hess) {
  for (std::size_t p = 0; p + 1 < order.size() && p < mask.size(); ++p)
    if (inside_thin_pool(order[p], order[p + 1], min_hess)) mask[p] = false;
}

// The key thin categories (below min_hess) are ordered by: their own (credible) mean, already
// pulled toward the pool's; others keep `key`.
template <class Key>
auto thin_or(double min_hess, Key key) {
  return [=](const CategoryStat& s) {
    return orderable_hess(s.hess_sum, min_hess) ? key(s) : s.grad_sum / std::fmax(s.hess_sum, 1e-300);
  };
}

// The orderable categories of `stats` (at least min_hess) as (key, position in stats), sorted
// ascending (keyed_before) by the many-level ordering's key: the ratio smoothed at prior_mean with
// many_level_smoothing(smoothing).
void many_level_keys(std::span<const CategoryStat> stats, double prior_mean, double smoothing, double min_hess,
                     std::vector<std::pair<double, std::size_t>>& keyed);

// The many-level orderings of the orderable categories of `stats` (many_level_keys), ascending and
// descending.
std::vector<std::vector<CategoryStat>> many_level_orderings(std::span<const CategoryStat> stats, double prior_mean,
                                                            double smoothing, double min_hess = kCatMinRows);

// The bit mask of `categories` (bit c % 64 of word c / 64), one word at least.
std::vector<std::uint64_t> category_mask(std::span<const std::uint64_t> categories);

// Stores a category-set split so the mask lists the lighter child's categories: a category the
// node's rows never showed, and one unseen in training, then goes with the heavier child. The
// split sends `left` (categories of `present`) and the missing rows when missing_left to the
// left; lg, lh are that side's sums, g, h the node's, missing_hess the node's missing rows'. A
// node without missing rows sends missing (and so unseen) values to the heavier child too. The
// searches then hand the result to orient_no_row_side (category_no_rows.h), which moves what the
// node never showed to the side of a category of no rows; multi-output pairs keep this form.
struct OrientedSet {
  std::vector<std::uint64_t> mask;
  bool missing_left = true;
  double left_grad = 0.0, left_hess = 0.0;
};
OrientedSet orient_category_set(std::span<const std::uint64_t> left, std::span<const std::uint64_t> present,
                                bool missing_left, double lg, double lh, double g, double h, double missing_hess);

// Up to five distinct candidate orders of the node's orderable categories (input: ascending
// category, positive hessian sums); under the many-level rule, many_level_orderings. min_hess is
// the floor of orderable_hess.
// present is the count of the node's categories (stats.size() where 0), which the orderings
// tried depend on.
std::vector<std::vector<CategoryStat>> build_category_orderings(std::span<const CategoryStat> stats,
                                                                double prior_mean, double smoothing,
                                                                std::uint64_t prototype_limit,
                                                                double min_hess = kCatMinRows,
                                                                std::size_t present = 0);

// The ordering of every category of `stats` (thin ones' sums credible_categories') that the
// searches add to those of the orderable ones where a node holds thin categories: ascending, the
// orderable ones by their ratio smoothed as their own orderings smooth it (many_level_smoothing
// under the many-level rule, `smoothing` otherwise), the thin ones by their credible mean.
std::vector<CategoryStat> credible_ordering(std::span<const CategoryStat> stats, double prior_mean, double smoothing,
                                            bool many_levels, double min_hess);

}  // namespace quorvel
