/*
 * Measures how far the levels of a categorical column differ beyond their label noise, and turns
 * that into a gradient step per level. Row residuals around a pooled ratio are summed by level,
 * and spread_from_levels splits them into a between-level variance tau2 and a noise.
 * column_spreads does this on a sample of rows for a set of columns. read_round_priors uses it to
 * pick columns whose prior is still NaN, then has read_level_anchor store tau2 and the followed
 * levels in the shared LevelAnchors. anchored_steps needs that stored state and returns no steps
 * for a column without a positive prior.
 */
#include "tree/splits/category_spread.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/parallel.h"
#include "tree/binning/binned_data.h"
#include "tree/binning/parked_codes.h"
#include "tree/splits/category_order.h"

namespace quorvel {

// Only levels with two rows or more tell anything, since products of different rows carry the
// level effect without the noise. Two rows of unit hessian with residuals 1 and 3 give e = 4, e2 =
// 10, h = h2 = 2: pairs gains (16 - 10) / 2 = 3, mass 2 - 1 = 1, within 10 - 16 * 2 / 4 = 2, and
// dof 1.
LevelSpread spread_from_levels(std::span<const LevelMoments> levels) {
  double pairs = 0.0, mass = 0.0, within = 0.0, pair_var = 0.0, dof = 0.0;
  for (const LevelMoments& l : levels) {
    if (!(l.h > 0.0)) continue;
    const double own = l.h - l.h2 / l.h;  // 0 for a category of one row
    if (!(own > 1e-12 * l.h)) continue;
    pairs += (l.e * l.e - l.e2) / l.h;
    mass += own;
    // Unbiased for any hessians: E[e2] = tau2 h2 + noise h and E[E^2] = tau2 h^2 + noise h, so
    // e2 - E^2 h2 / h^2 is noise (h - h2 / h). The form e2 - E^2 / h it replaced holds for unit
    // hessians only: under "binary" it read no noise at all, crediting a thin level its raw mean.
    within += l.e2 - l.e * l.e * l.h2 / (l.h * l.h);
    dof += l.h * l.h / l.h2 - 1.0;
    // e2^2 - e4 is the sum of e_i^2 e_j^2 over ordered pairs of different rows, so this estimates
    // the variance of the pair sum were there no level effect; the residuals 1 and 3 add 2 * (100
    // - 82) / 4 = 9.
    pair_var += 2.0 * std::fmax(l.e2 * l.e2 - l.e4, 0.0) / (l.h * l.h);
  }
  LevelSpread out;
  // read says only that some level had rows to compare. Sums that are not finite return with it
  // set but tau2 and noise at their defaults.
  out.read = mass > 0.0;
  if (!(mass > 0.0) || !std::isfinite(pairs) || !std::isfinite(within) || !std::isfinite(pair_var)) return out;
  out.noise = std::fmax(within / mass, 0.0);
  out.noise_dof = std::fmax(dof, 0.0);
  // The pair sum must exceed kSpreadZ of its standard errors before any spread is credited, so a
  // column whose pairs could be chance gets tau2 0.
  out.tau2 = std::fmax(pairs - kSpreadZ * std::sqrt(pair_var), 0.0) / mass;
  return out;
}

namespace {

// The spread of column f's levels below n_levels that `take` admits, over `rows` in their order:
// each row's gradient less the admitted rows' pooled ratio times its hessian, summed by level
// (spread_from_levels); unread where those rows hold no hessian.
template <class Take>
LevelSpread spread_of_levels(const BinnedData& b, std::uint64_t f, std::span<const double> grad,
                             std::span<const double> hess, std::span<const std::uint32_t> rows, std::size_t n_levels,
                             Take take) {
  // The pooled ratio must be known before residuals can be formed, hence two passes. The bound on
  // c is tested before take, which may index an array of n_levels.
  double g = 0.0, h = 0.0;
  for (const std::uint32_t r : rows) {
    const std::size_t c = feature_code(b, f, r);
    if (c < n_levels && take(c)) g += grad[r], h += hess[r];
  }
  if (!(h > 0.0)) return {};
  const double m = g / h;
  std::vector<LevelMoments> levels(n_levels);
  for (const std::uint32_t r : rows) {
    const std::size_t c = feature_code(b, f, r);
    if (c >= n_levels || !take(c)) continue;
    const double hi = hess[r], e = grad[r] - m * hi;
    LevelMoments& l = levels[c];
    l.e += e;
    l.h += hi;
    l.e2 += e * e;
    l.e4 += e * e * e * e;
    l.h2 += hi * hi;
  }
  return spread_from_levels(levels);
}

}  // namespace

std::vector<LevelSpread> column_spreads(const BinnedData& b, std::span<const std::uint64_t> features,
                                        std::span<const double> grad, std::span<const double> hess,
                                        std::span<const std::uint32_t> rows) {
  std::vector<LevelSpread> out(b.n_features);
  std::vector<std::uint64_t> cats;
  for (const std::uint64_t f : features)
    if (f < b.n_features && f < b.is_categorical.size() && b.is_categorical[f] && f < b.bin_edges.size() &&
        (codes_parked(b) || b.bin_indices.size() >= (f + 1) * b.n_rows))
      cats.push_back(f);
  if (cats.empty()) return out;
  const std::size_t n = b.n_rows;
  std::vector<std::uint32_t> taken;
  // Rounded up, so at most kSpreadRows rows are taken: one row more than twice kSpreadRows gives a
  // stride of 3, not 2.
  const std::size_t stride = rows.size() > kSpreadRows ? (rows.size() + kSpreadRows - 1) / kSpreadRows : 1;
  taken.reserve(rows.size() / stride + 1);
  for (std::size_t i = 0; i < rows.size(); i += stride) {
    const std::uint32_t r = rows[i];
    // A single row out of range abandons the reading of every column, leaving all of them at the
    // default.
    if (r >= n || r >= grad.size() || r >= hess.size()) return out;
    taken.push_back(r);
  }
  // Columns side by side; each column's sums run in row order, so the reading is the same for any
  // count of threads.
  parallel_for_each_index(cats.size(), [&](std::size_t j) {
    const std::uint64_t f = cats[j];
    out[f] = spread_of_levels(b, f, grad, hess, taken, b.bin_edges[f].size() + 1, [](std::size_t) { return true; });
  });
  return out;
}

void read_level_anchor(const BinnedData& b, std::uint64_t f, std::span<const double> grad, std::span<const double> hess,
                       std::span<const std::uint32_t> rows, std::span<const double> level_hess, LevelAnchors& a) {
  if (a.prior.size() != b.n_features) {
    a.prior.assign(b.n_features, std::numeric_limits<double>::quiet_NaN());
    a.tracked.assign(b.n_features, {});
    a.rows.assign(b.n_features, {});
    a.own.assign(b.n_features, {});
    a.walked.assign(b.n_features, {});
  }
  if (f >= b.n_features || f >= b.bin_edges.size()) return;
  // 0 marks the column as read without a spread, where NaN means not read yet; read_round_priors
  // retries only NaN.
  a.prior[f] = 0.0;
  const std::size_t n_levels = std::min(b.bin_edges[f].size() + 1, level_hess.size());
  double h = 0.0;
  for (std::size_t c = 0; c < n_levels; ++c) h += level_hess[c];
  // With 500 of hessian over 1,000 rows the rows floor is 10 * 0.5 = 5. A column of more than
  // kCatFewLevels edges uses 5 and follows fuller levels too; a smaller one uses max(5, 10) = 10
  // and follows only levels below it.
  const double floor = category_floor(many_category_levels(b.bin_edges[f].size()),
                                      category_hess_floor(kCatMinRows, h, rows.size()), kCatFewLevelMinHess);
  const bool every_level = many_category_levels(b.bin_edges[f].size());
  std::vector<std::uint8_t> tracked(n_levels, kNotFollowed);
  for (std::size_t c = 0; c < n_levels; ++c)
    if (level_hess[c] > 0.0)
      tracked[c] = level_hess[c] < floor ? kFollowedThin : every_level ? kFollowedFull : kNotFollowed;
  // The prior is the followed levels' spread.
  const LevelSpread spread =
      spread_of_levels(b, f, grad, hess, rows, n_levels, [&](std::size_t c) { return tracked[c] != 0; });
  a.prior[f] = spread.read && std::isfinite(spread.tau2) ? spread.tau2 : 0.0;
  // The per-level arrays are filled only past this point, so a reader must test the prior before
  // indexing them, as anchored_steps does.
  if (!(a.prior[f] > 0.0)) return;
  a.tracked[f] = std::move(tracked);
  std::vector<double>& counts = a.rows[f];
  std::vector<std::uint32_t>& walked = a.walked[f];
  counts.assign(n_levels, 0.0);
  walked.clear();
  // Counts run over every row of the data, not just `rows`; walked lists the rows of thin levels
  // alone, in ascending order.
  for (std::size_t r = 0; r < b.n_rows; ++r) {
    const std::size_t c = feature_code(b, f, static_cast<std::uint32_t>(r));
    if (c >= n_levels) continue;
    counts[c] += 1.0;
    if (a.tracked[f][c] == kFollowedThin) walked.push_back(static_cast<std::uint32_t>(r));
  }
  a.own[f].assign(n_levels, 0.0);
}

void level_sums(const BinnedData& b, std::uint64_t f, std::span<const double> grad, std::span<const double> hess,
                std::span<const std::uint32_t> rows, std::vector<double>& level_grad, std::vector<double>& level_hess) {
  const std::size_t n_levels = f < b.bin_edges.size() ? b.bin_edges[f].size() + 1 : 0;
  level_grad.assign(n_levels, 0.0);
  level_hess.assign(n_levels, 0.0);
  for (const std::uint32_t r : rows) {
    // A bad row is skipped here, while column_spreads gives up on one.
    if (r >= b.n_rows || r >= grad.size() || r >= hess.size()) continue;
    const std::size_t c = feature_code(b, f, r);
    if (c >= n_levels) continue;
    level_grad[c] += grad[r];
    level_hess[c] += hess[r];
  }
}

AnchoredColumn anchored_steps(const LevelAnchors& a, std::uint64_t f, double noise, std::span<const double> level_grad,
                              std::span<const double> level_hess) {
  AnchoredColumn out;
  if (f >= a.prior.size() || !(a.prior[f] > 0.0) || !(noise > 0.0) || !std::isfinite(noise)) return out;
  const std::vector<std::uint8_t>& tracked = a.tracked[f];
  const std::vector<double>& rows = a.rows[f];
  const std::vector<double>& own = a.own[f];
  const std::size_t n_levels = std::min({tracked.size(), level_grad.size(), level_hess.size()});
  // The hessian at which a level is believed by half: h / (h + lambda) equals tau2 h / (tau2 h +
  // noise).
  const double lambda = noise / a.prior[f];
  const auto followed = [&](std::size_t c) {
    return tracked[c] != kNotFollowed && level_hess[c] > 0.0 && rows[c] > 0.0;
  };
  // The levels' mean, each weighed by its credibility; the walked levels' mean contribution.
  double zm = 0.0, z = 0.0, d = 0.0, n = 0.0;
  for (std::size_t c = 0; c < n_levels; ++c)
    if (followed(c)) {
      const double w = level_hess[c] / (level_hess[c] + lambda);
      zm += w * level_grad[c] / level_hess[c];
      z += w;
      if (tracked[c] == kFollowedThin) {
        d += own[c];
        n += rows[c];
      }
    }
  if (!(z > 0.0) || !std::isfinite(zm) || !std::isfinite(d)) return out;
  const double m = zm / z, d_mean = n > 0.0 ? d / n : 0.0;
  out.step.assign(n_levels, 0.0);
  out.hess.assign(n_levels, 0.0);
  for (std::size_t c = 0; c < n_levels; ++c) {
    if (!followed(c)) continue;
    const double lh = level_hess[c];
    const double e = level_grad[c] - m * lh;
    // Movement counts relative to the row-weighted mean over the thin levels, so a shift common to
    // them all is no level's own. Fully followed levels count as unmoved.
    const double moved = tracked[c] == kFollowedThin ? own[c] / rows[c] - d_mean : 0.0;
    // With lambda 4, lh 4 and e 2, an unmoved level gets 2 / 8 = 0.25. Once moved is -0.5 the step
    // is (2 - 2) / 8 = 0.
    const double step = (e + lambda * moved) / (lh + lambda);
    // A step against the sign of e would pull the level back, so it becomes 0: moved -0.75 gives
    // -0.125 above while e is still 2. A NaN step fails the test as well.
    out.step[c] = step * e > 0.0 ? step : 0.0;
    out.hess[c] = lh;
  }
  return out;
}

void read_round_priors(const BinnedData& b, std::span<const std::uint64_t> features, std::span<const double> grad,
                       std::span<const double> hess, std::span<const std::uint32_t> rows, LevelAnchors& a) {
  std::vector<std::uint64_t> unread;
  for (const std::uint64_t f : features)
    if (f >= a.prior.size() || std::isnan(a.prior[f])) unread.push_back(f);
  if (unread.empty()) return;
  // As a tree's root reads a column: only where its rows show a spread (column_spreads).
  const std::vector<LevelSpread> spreads = column_spreads(b, unread, grad, hess, rows);
  std::vector<double> level_grad, level_hess;
  for (const std::uint64_t f : unread) {
    // A column skipped here keeps its NaN and is tried again on the next call.
    if (f >= spreads.size() || !spreads[f].read) continue;
    level_sums(b, f, grad, hess, rows, level_grad, level_hess);
    read_level_anchor(b, f, grad, hess, rows, level_hess, a);
  }
}

}  // namespace quorvel
