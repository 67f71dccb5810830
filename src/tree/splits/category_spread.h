#pragma once
// How far a node's categories spread beyond noise, read from the rows that share a category. A
// search then pulls each category toward the pool by tau2 h / (tau2 h + noise): a category of a few
// rows is credited with what its rows show for certain, whatever the node's count of rows a
// category, and one of a single row, which shows nothing, stands at the pool.
#include <cmath>
#include <cstddef>
#include <limits>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvel {

// Sums over one category's rows, e = g - m h against the categories' pooled mean m.
struct LevelMoments {
  double e = 0.0, h = 0.0, e2 = 0.0, e4 = 0.0, h2 = 0.0;
};

inline constexpr double kNoNoise = std::numeric_limits<double>::infinity();  // a noise that pools every thin category
// Standard errors of the pairs' spread that a spread must pass to be credited.
inline constexpr double kSpreadZ = 4.0;

struct LevelSpread {
  bool read = false;   // whether any category held two rows
  double tau2 = 0.0;   // spread of the categories' means beyond noise, per unit of hessian squared
  double noise = 0.0;  // the rows' noise per unit of hessian, read inside the categories
  double noise_dof = 0.0;  // the rows' degrees of freedom behind `noise`: rows less categories
  // The noise the reading shows for certain as an upper bound: kSpreadZ standard errors above it.
  double noise_bound() const {
    return noise_dof > 0.0 ? noise * (1.0 + kSpreadZ * std::sqrt(2.0 / noise_dof)) : kNoNoise;
  }
};

// The reading of column `feature` in `columns` (by feature id); null where it was not read.
inline const LevelSpread* column_reading(std::span<const LevelSpread> columns, std::uint64_t feature) {
  return feature < columns.size() && columns[feature].read ? &columns[feature] : nullptr;
}

// The pairs of rows that share a category carry its effect: the sum over categories of
// (E^2 - sum e^2) / H is tau2 times the sum of (H - sum h^2 / H) on average, noise leaving it at 0
// however unevenly it falls on the rows, and the variance of those pair terms is
// 2 sum((e2^2 - e4) / H^2). Only what the pairs show beyond kSpreadZ of their standard errors is
// credited, so categories of no effect read no spread; without pairs (a row a category) none.
LevelSpread spread_from_levels(std::span<const LevelMoments> levels);

struct BinnedData;

// The tree's reading of each categorical column of `features` (indexed by feature id; other entries
// unread) over `rows`, at most kSpreadRows of them taken at an even stride: the noise a node weighs
// its thin categories against, read where many pairs make it steady.
inline constexpr std::size_t kSpreadRows = 65536;
std::vector<LevelSpread> column_spreads(const BinnedData& b, std::span<const std::uint64_t> features,
                                        std::span<const double> grad, std::span<const double> hess,
                                        std::span<const std::uint32_t> rows);

// CategoryRule::anchored_column (and GrowNode's): every column's anchored steps, or none.
inline constexpr std::uint64_t kEveryAnchoredColumn = ~std::uint64_t{0};
inline constexpr std::uint64_t kNoAnchoredColumn = ~std::uint64_t{0} - 1;

// A categorical column's credible steps for one tree, anchored at the fit's start
// (anchored_steps), by level code: `step`, the level's remaining credible step in gradient units
// (its mean gradient's excess over the thin levels', less how far the fit has moved it already,
// shrunk by the column's prior; 0 where the fit has reached the level's credible value), and
// `hess`, its hessian over the tree's rows (0 for a level the fit does not follow).
struct AnchoredColumn {
  std::vector<double> step, hess;
  // Whether a node's category `code` of hessian sum h holds every row of the level: its step is
  // then the level's, read on every row the tree has of it.
  bool holds(std::uint64_t code, double h) const {
    return code < hess.size() && hess[code] > 0.0 && h >= (1.0 - 1e-9) * hess[code];
  }
};

// What a fit keeps of its categorical columns from tree to tree (one per output; fit state, never
// stored in the model). The pairs of rows that share a level read the column's spread in-sample:
// once the fit has moved a level by a share c of its rows' mean, the pairs read (1 - c)^2 tau2 -
// c (2 - c) noise / n, which reaches 0 well before the credible share n tau2 / (n tau2 + noise)
// (levels of 5 rows: 0.59 against 0.83), and thin levels stopped being learned within ten rounds.
// So a column's spread is read once, by the first tree that reads the column (`prior`), and each
// thin level carries how far the column's own splits have moved its rows (`own`: the sum over its
// rows of the score the trees give less the score they give the row with the column's code
// unseen); a level's remaining step is the prior's credible step on its rows less that.
//
// On a column of many levels (many_category_levels) the fit follows every level: a search of a node
// that holds whole levels then stands each one at its step, a well-filled one as a thin one, with no
// floor between them (on the 200,000-row categorical bench AUC 0.7742 -> 0.7812 beside ordering the
// well-filled ones by their raw means). Only the thin ones' own moves are walked for (kFollowedThin):
// a level of the floor's rows or more is credited nearly all of its mean, so what the column has
// moved it changes its step little, and walking every row of every level took the bench 1.76 times
// its fit time.
inline constexpr std::uint8_t kNotFollowed = 0, kFollowedThin = 1, kFollowedFull = 2;
struct LevelAnchors {
  std::vector<double> prior;                       // by feature id: the spread read first (NaN: not yet)
  std::vector<std::vector<std::uint8_t>> tracked;  // by feature id, per level: kNotFollowed / kFollowedThin / Full
  std::vector<std::vector<double>> rows;           // by feature id, per level: its rows in the matrix
  std::vector<std::vector<double>> own;            // by feature id, per level: its rows' contributions
  std::vector<std::vector<std::uint32_t>> walked;  // by feature id: the rows of its thin levels, ascending
  std::vector<AnchoredColumn> columns;             // by feature id: the current tree's steps
};

// The anchored steps of column `feature` in `anchors` (by feature id); null where there are none.
inline const AnchoredColumn* column_anchor(std::span<const AnchoredColumn> anchors, std::uint64_t feature) {
  return feature < anchors.size() && !anchors[feature].step.empty() ? &anchors[feature] : nullptr;
}

// The steps of column `feature` a node takes, its anchored column (GrowNode::anchored_column) being
// `anchored_column`: column_anchor at the root and below cuts on the column itself, else null.
inline const AnchoredColumn* node_anchor(std::span<const AnchoredColumn> anchors, std::uint64_t anchored_column,
                                         std::uint64_t feature) {
  if (anchored_column != kEveryAnchoredColumn && anchored_column != feature) return nullptr;
  return column_anchor(anchors, feature);
}

// The first reading of categorical column f, by a tree over `rows` whose levels' hessian sums are
// `level_hess`: the levels the fit follows, on a column of many levels every one with rows (those a
// search can hold thin, below kCatMinRows rows at the tree's mean curvature, kFollowedThin), on one
// of few levels the thin ones only (below that and below kCatFewLevelMinHess); their spread read
// from their pairs of rows (spread_from_levels), the prior, 0 where they show none; each level's
// rows in the matrix.
void read_level_anchor(const BinnedData& b, std::uint64_t f, std::span<const double> grad, std::span<const double> hess,
                       std::span<const std::uint32_t> rows, std::span<const double> level_hess, LevelAnchors& a);

// The gradient and hessian sums of column f's levels over `rows` (by code), in row order.
void level_sums(const BinnedData& b, std::uint64_t f, std::span<const double> grad, std::span<const double> hess,
                std::span<const std::uint32_t> rows, std::vector<double>& level_grad, std::vector<double>& level_hess);

// The tree's steps of column f from its levels' gradient and hessian sums over the tree's rows and
// the noise the tree reads inside them: for each followed level, lambda = noise / prior and the
// step (E + lambda D) / (H + lambda), E its gradient excess over the followed levels' mean (each
// level's mean weighed by its credibility H / (H + lambda): the mean a new level is expected at, not
// that of the heaviest levels' rows) and D its rows' mean contribution less the thin ones' (0 for a
// level not walked for, kFollowedFull), and 0 where that opposes E (the fit has moved the level as
// far as its rows credibly show).
AnchoredColumn anchored_steps(const LevelAnchors& a, std::uint64_t f, double noise, std::span<const double> level_grad,
                              std::span<const double> level_hess);

// The first reading (read_level_anchor) of every categorical column of `features` not read yet, over
// `rows`: a round of trees grown side by side reads it before they grow, so that none writes the
// fit's anchors while the others read them.
void read_round_priors(const BinnedData& b, std::span<const std::uint64_t> features, std::span<const double> grad,
                       std::span<const double> hess, std::span<const std::uint32_t> rows, LevelAnchors& a);

}  // namespace quorvel
