/*
 * Replaces the constant output of a grown tree's leaves by a small model where one pays: a lookup
 * table, a ramp linear in one or two binned numeric features, or such a ramp with a product term.
 * fit_leaf_models groups the rows by leaf, derives one output bound for the whole tree, then fits
 * the leaves in parallel through fit_best_leaf_model. There the table search goes first and a ramp
 * displaces its result only on a strictly larger gain. The ramps are ridge-regularised Newton fits
 * on x = code / m, stored as slopes per code. A winner is held within the bound and written to the
 * tree before it is compared with the table the grower may have left in the node.
 */
#include "tree/growers/leaf_models.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "platform/failure.h"
#include "platform/numeric.h"
#include "platform/parallel.h"
#include "tree/binning/binned_data.h"
#include "tree/splits/split_gain.h"
#include "tree/walks/traversal.h"

namespace quorvel {
namespace {

// Fills feature_b of a one-feature fit; n_ramp_features = 1 keeps the code that stores the fit
// from reading it as a column.
constexpr std::uint64_t kNoRampFeature = 0xFFFFFFFFFFFFFFFFull;

// A feature past the end of the mask counts as not flagged, so an empty mask flags nothing.
bool flagged(const std::vector<bool>& mask, std::uint64_t f) { return f < mask.size() && mask[f]; }

// Numeric features a ramp may use, ascending.
std::vector<std::uint64_t> ramp_features(const LeafRowsInput& in) {
  std::vector<std::uint64_t> out;
  const BinnedData& b = in.binned;
  // An empty skip_feature compares unequal to every f, so then no column is held back.
  for (std::uint64_t f = 0; f < b.n_features; ++f)
    if (!flagged(b.is_categorical, f) && !flagged(b.cll_is_categorical, f) && f != in.skip_feature) out.push_back(f);
  return out;
}

// A feature's coordinates: x = code / m_f, 0 for a missing code.
struct Coordinate {
  // Points into binned.bin_indices without owning it, at the start of the feature's column, so the
  // binned data must outlive the coordinate.
  const std::uint16_t* codes;
  double m;
  bool present(std::uint32_t r) const { return codes[r] != kMissingCode; }
  double x(std::uint32_t r) const { return codes[r] == kMissingCode ? 0.0 : static_cast<double>(codes[r]) / m; }
};

// The leaf's rows that carry weight (a positive hessian). A row of sample weight 0, or drawn 0
// times, adds nothing to a fit, so it counts toward none of the row counts a ramp needs.
double weighted_count(const LeafRowsInput& in) {
  std::uint64_t n = 0;
  for (const std::uint32_t r : in.rows) n += at(in.hess, r) > 0.0 ? 1 : 0;
  return static_cast<double>(n);
}

// Columns are stored one after another, n_rows codes each. The whole column is checked here once
// because Coordinate then indexes by row without a check, which relies on every row being below
// n_rows. The divisor is at least 1, so a feature without edges does not divide by zero.
Coordinate coordinate(const BinnedData& b, std::uint64_t f) {
  const std::uint64_t end = saturating_mul(saturating_add(f, 1), b.n_rows);
  if (end > b.bin_indices.size()) fail_index(end, b.bin_indices.size());
  const double m = static_cast<double>(std::max<std::size_t>(at(b.bin_edges, f).size(), 1));
  return {b.bin_indices.data() + f * b.n_rows, m};
}

// beta is the slope per unit of x, not per code, and mu is the hessian-weighted mean of x over the
// leaf.
struct RampOne {
  double gain = 0.0;
  std::uint64_t feature = 0;
  double beta = 0.0;
  double mu = 0.0;
};

// The one-feature ramp of f, when it has a positive finite gain.
std::optional<RampOne> one_feature_ramp(const LeafRowsInput& in, std::uint64_t f, double lambda, double hess,
                                        double n) {
  const Coordinate c = coordinate(in.binned, f);
  double sg = 0.0, sh = 0.0, shh = 0.0;
  std::uint64_t count = 0;
  std::uint16_t lo = 0xFFFF, hi = 0;
  for (const std::uint32_t r : in.rows) {
    // A missing code has x = 0 and would add nothing to these sums, so skipping it changes no sum.
    // Such rows still weigh in through hess, in.grad_sum and n, which cover the whole leaf.
    if (!c.present(r)) continue;
    const double x = c.x(r), g = at(in.grad, r), h = at(in.hess, r);
    sg += g * x;
    sh += h * x;
    shh += h * x * x;
    // Rows without positive hessian stay in the sums but do not count as support for the ramp.
    if (!(h > 0.0)) continue;
    ++count;
    lo = std::min(lo, c.codes[r]);
    hi = std::max(hi, c.codes[r]);
  }
  // A slope needs six weighted rows with a code, and at least two different codes among them.
  if (count < 6 || !(lo < hi)) return std::nullopt;
  const double mu = sh / hess;
  const double s = shh - sh * mu;
  if (!(s > 1e-12)) return std::nullopt;
  // Centring x at mu makes the slope independent of the leaf's constant: s is the weighted spread
  // of x and d the gradient along it. Take eight rows of h = 1, four at x = 0 with g = 0.5 and
  // four at x = 0.5 with g = -0.5, and lambda = 0.5. Then mu = 0.25, s = 1 - 2 * 0.25 = 0.5, d =
  // -1, denom = 1, so beta = 1 and the raw gain is 0.5.
  const double d = sg - in.grad_sum * mu;
  const double denom = s + lambda;
  double gain = 0.5 * d * d / denom;
  // Discounts the gain of small leaves: 8 rows keep half of it. The two-feature ramp uses 16 and
  // the product term 24, so at n = 24 the three keep 0.75, 0.6 and 0.5, and a model with more
  // coefficients has to earn more raw gain.
  if (gain > 0.0 && std::isfinite(gain)) gain *= n / (n + 8.0);
  if (!(gain > 0.0) || !std::isfinite(gain)) return std::nullopt;
  return RampOne{gain, f, -d / denom, mu};
}

// The first min(count, 4) features by descending gain (ties keep ascending feature order).
std::vector<std::uint64_t> top_four(std::vector<RampOne> accepted) {
  std::stable_sort(accepted.begin(), accepted.end(), [](const RampOne& a, const RampOne& b) { return a.gain > b.gain; });
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; i < accepted.size() && i < 4; ++i) out.push_back(accepted[i].feature);
  return out;
}

// Must stay the same divisor as in coordinate(): a slope beta in x becomes beta / scale per code,
// since beta * (code / m) = (beta / m) * code.
double scale(const BinnedData& b, std::uint64_t f) {
  return static_cast<double>(std::max<std::size_t>(at(b.bin_edges, f).size(), 1));
}

std::optional<LeafModelFit> best_ramp(const LeafRowsInput& in, const std::vector<std::uint64_t>& features, double n) {
  // The floors keep the divisions below defined when the regularisation or the hessian sum is
  // zero; fmax also drops a NaN in favour of the floor.
  const double lambda = std::fmax(in.lambda_reg, 1e-12);
  const double hess = std::fmax(in.hess_sum, 1e-12);
  const double v = in.value;
  const BinnedData& b = in.binned;
  std::optional<LeafModelFit> best;
  std::vector<RampOne> accepted;
  for (const std::uint64_t f : features) {
    const auto r = one_feature_ramp(in, f, lambda, hess, n);
    if (!r) continue;
    accepted.push_back(*r);
    // A strict comparison leaves ties with the lower feature index. The feature has already joined
    // accepted, so it can still enter a pair.
    if (best && !(r->gain > best->gain)) continue;
    LeafModelFit fit;
    fit.kind = LeafModelKind::ramp;
    fit.feature_a = f;
    fit.feature_b = kNoRampFeature;
    fit.slope_a = r->beta / scale(b, f);
    fit.slope_b = 0.0;
    fit.n_ramp_features = 1;
    // The stored value is the output at code 0, placed so that the hessian-weighted mean output
    // stays v. With v = 0.1, mu = 0.25, beta = 1 and four bins, value is -0.15 and the slope 0.25
    // per code: code 2 gives 0.35, and equal weight on codes 0 and 2 averages 0.1. Missing codes
    // get the output of code 0.
    fit.value = v - r->mu * r->beta;
    fit.gain = r->gain;
    best = std::move(fit);
  }
  // Beyond this point at least two ramps were accepted, so best holds a value and can be
  // dereferenced in the pair loop.
  if (accepted.size() < 2) return best;
  const std::vector<std::uint64_t> top = top_four(std::move(accepted));
  // At most four features remain, hence at most six pairs, each costing a full pass over the
  // leaf's rows.
  for (std::size_t i = 0; i < top.size(); ++i)
    for (std::size_t j = i + 1; j < top.size(); ++j) {
      const std::uint64_t fa = top[i], fb = top[j];
      const Coordinate ca = coordinate(b, fa), cb = coordinate(b, fb);
      double sga = 0, sgb = 0, sha = 0, shb = 0, saa = 0, sbb = 0, sab = 0;
      std::uint64_t na = 0, nb = 0;
      std::uint16_t loa = 0xFFFF, hia = 0, lob = 0xFFFF, hib = 0;
      for (const std::uint32_t r : in.rows) {
        const double g = at(in.grad, r), h = at(in.hess, r);
        const double xa = ca.x(r), xb = cb.x(r);
        sga += g * xa;
        sgb += g * xb;
        sha += h * xa;
        shb += h * xb;
        saa += h * xa * xa;
        sbb += h * xb * xb;
        sab += h * xa * xb;
        if (!(h > 0.0)) continue;
        // Support is counted per feature, so a row missing one code still supports the other; its
        // missing coordinate enters the sums as 0.
        if (ca.present(r)) {
          ++na;
          loa = std::min(loa, ca.codes[r]);
          hia = std::max(hia, ca.codes[r]);
        }
        if (cb.present(r)) {
          ++nb;
          lob = std::min(lob, cb.codes[r]);
          hib = std::max(hib, cb.codes[r]);
        }
      }
      if (na < 6 || nb < 6 || !(loa < hia) || !(lob < hib)) continue;
      const double mua = sha / hess, mub = shb / hess;
      const double daa = saa - sha * mua + lambda, dbb = sbb - shb * mub + lambda;
      if (!(daa > 1e-12) || !(dbb > 1e-12)) continue;
      // Both are the centred cross moment sab - sha * shb / hess, computed in two ways; they
      // differ only by rounding.
      const double c1 = sab - shb * mua, c2 = sab - sha * mub;
      const double det = daa * dbb - c1 * c2;
      // A determinant near zero means the two columns carry almost the same information, so their
      // slopes could not be told apart; a NaN fails this test too.
      if (!(det > 1e-12)) continue;
      const double da = sga - mua * in.grad_sum, db = sgb - mub * in.grad_sum;
      // Cramer's rule for the 2x2 system whose right side is (-da, -db). With no cross moment it
      // reduces to ba = -da / daa and bb = -db / dbb, the one-feature solutions.
      const double ba = (c2 * db - dbb * da) / det, bb = (c1 * da - daa * db) / det;
      double gain = 0.5 * (-da * ba - db * bb);
      if (gain > 0.0 && std::isfinite(gain)) gain *= n / (n + 16.0);
      // best starts as the strongest one-feature ramp, so a second feature is taken only when it
      // still gains more after the heavier discount.
      if (!(gain > 0.0) || !std::isfinite(gain) || !(gain > best->gain)) continue;
      LeafModelFit fit;
      fit.kind = LeafModelKind::ramp;
      fit.feature_a = fa;
      fit.feature_b = fb;
      fit.slope_a = ba / scale(b, fa);
      fit.slope_b = bb / scale(b, fb);
      fit.n_ramp_features = 2;
      fit.value = v - mua * ba - mub * bb;
      fit.gain = gain;
      best = std::move(fit);
    }
  return best;
}

// Solves a 3x3 system by Gauss-Jordan elimination with partial pivoting; false when singular.
bool solve3(std::array<std::array<double, 3>, 3> a, std::array<double, 3>& r) {
  // On success r holds the solution; on failure it is left partly reduced and must not be used.
  // The matrix is a copy, so the caller's stays intact.
  for (int col = 0; col < 3; ++col) {
    int pivot = col;
    for (int row = col + 1; row < 3; ++row)
      if (std::fabs(a[row][col]) > std::fabs(a[pivot][col])) pivot = row;
    // The pivot test is absolute, not relative to the matrix's size, and its negated form also
    // refuses a NaN pivot.
    if (!(std::fabs(a[pivot][col]) > 1e-12)) return false;
    std::swap(a[pivot], a[col]);
    std::swap(r[pivot], r[col]);
    const double p = a[col][col];
    for (int k = 0; k < 3; ++k) a[col][k] /= p;
    r[col] /= p;
    for (int row = 0; row < 3; ++row) {
      if (row == col) continue;
      const double factor = a[row][col];
      if (!(std::fabs(factor) > 1e-18)) continue;
      for (int k = 0; k < 3; ++k) a[row][k] -= factor * a[col][k];
      r[row] -= factor * r[col];
    }
  }
  return true;
}

// Fits value + a * xa + b * xb + c * xa * xb. Candidates are ranked by their one-feature gain, so
// a feature that matters only through the product, with no gain of its own, is never tried here.
std::optional<LeafModelFit> best_pair_term(const LeafRowsInput& in, const std::vector<std::uint64_t>& features,
                                           double n) {
  const double lambda = in.lambda_reg > 1e-12 ? in.lambda_reg : 1e-12;
  const double hess = in.hess_sum > 1e-12 ? in.hess_sum : 1e-12;
  const BinnedData& b = in.binned;
  std::vector<RampOne> ranked;
  for (const std::uint64_t f : features)
    if (const auto r = one_feature_ramp(in, f, lambda, hess, n)) ranked.push_back(*r);
  if (ranked.size() < 2) return std::nullopt;
  const std::vector<std::uint64_t> top = top_four(std::move(ranked));
  const double G = in.grad_sum;
  std::optional<LeafModelFit> best;
  for (std::size_t i = 0; i < top.size(); ++i)
    for (std::size_t j = i + 1; j < top.size(); ++j) {
      const std::uint64_t fa = top[i], fb = top[j];
      const Coordinate ca = coordinate(b, fa), cb = coordinate(b, fb);
      std::array<double, 3> sh{}, sg{};
      std::array<std::array<double, 3>, 3> s{};
      std::uint64_t both = 0;
      double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
      for (const std::uint32_t r : in.rows) {
        const double g = at(in.grad, r), h = at(in.hess, r);
        // The product coordinate is 0 as soon as either code is missing, so such a row informs
        // only the feature it has.
        const std::array<double, 3> x{ca.x(r), cb.x(r), ca.x(r) * cb.x(r)};
        for (int k = 0; k < 3; ++k) {
          sh[k] += h * x[k];
          sg[k] += g * x[k];
          for (int l = 0; l < 3; ++l) s[k][l] += h * x[k] * x[l];
        }
        if (h > 0.0 && ca.present(r) && cb.present(r)) {
          ++both;
          lo = std::min(lo, x[2]);
          hi = std::max(hi, x[2]);
        }
      }
      // The product slope needs eight weighted rows with both codes present and a product that
      // varies among them.
      if (both <= 7 || !(lo < hi)) continue;
      std::array<double, 3> mu{};
      for (int k = 0; k < 3; ++k) mu[k] = sh[k] / hess;
      std::array<std::array<double, 3>, 3> a{};
      std::array<double, 3> rhs{};
      for (int k = 0; k < 3; ++k) {
        // Centres each moment by the weighted means, as the smaller ramps do, and lets lambda
        // penalise all three slopes but not the constant.
        for (int l = 0; l < 3; ++l) a[k][l] = s[k][l] - sh[k] * mu[l];
        a[k][k] += lambda;
        rhs[k] = -(sg[k] - mu[k] * G);
      }
      // rhs goes in as the negated centred gradient and comes back as the three slopes.
      if (!solve3(a, rhs)) continue;
      double sum = 0.0;
      for (int k = 0; k < 3; ++k) sum += (sg[k] - mu[k] * G) * rhs[k];
      // The slopes point against the gradient, so sum is negative for a useful fit and half its
      // negation is the loss reduction.
      double gain = 0.5 * -sum;
      if (gain > 0.0 && std::isfinite(gain)) gain *= n / (n + 24.0);
      if (!std::isfinite(gain) || !(gain > 0.0) || (best && !(gain > best->gain))) continue;
      LeafModelFit fit;
      fit.kind = LeafModelKind::ramp_pair;
      fit.feature_a = fa;
      fit.feature_b = fb;
      const double ma = scale(b, fa), mb = scale(b, fb);
      fit.slope_a = rhs[0] / ma;
      fit.slope_b = rhs[1] / mb;
      // The product of two scaled coordinates carries both divisors. With ma = 4, mb = 10 and a
      // coefficient of 2, the slope is 0.05 per code product: codes 2 and 5 give 0.5, the same as
      // 2 * 0.5 * 0.5.
      fit.pair_slope = rhs[2] / (ma * mb);
      fit.n_ramp_features = 2;
      fit.value = in.value - mu[0] * rhs[0] - mu[1] * rhs[1] - mu[2] * rhs[2];
      fit.gain = gain;
      best = std::move(fit);
    }
  return best;
}

// Ties keep the earlier candidate and a NaN gain never wins, so the order of the calls sets the
// preference: table, then ramp, then product term.
void offer(std::optional<LeafModelFit> candidate, std::optional<LeafModelFit>& best) {
  if (!candidate) return;
  if (best ? candidate->gain > best->gain : candidate->gain > 0.0) best = std::move(candidate);
}

// The output of a ramp at the codes (ca, cb) of its features, as prediction sums it.
double ramp_output(const LeafModelFit& f, double ca, double cb) {
  double out = f.value + ca * f.slope_a;
  if (f.n_ramp_features >= 2) out += cb * f.slope_b;
  if (f.kind == LeafModelKind::ramp_pair) out += cb * (ca * f.pair_slope);
  return out;
}

// Shrinks a ramp toward the leaf's constant c (at most |bound|) by the largest factor in [0, 1]
// that keeps its output within [-bound, bound] at every code; the output is bilinear in the
// codes, so the corners of the code box bound it (a missing code reads as code 0). False when
// nothing of the ramp is left.
bool damp_ramp(LeafModelFit& f, const BinnedData& b, double c, double bound) {
  // The corners run from code 0 to the last bin, scale - 1. For a one-feature ramp top_b is 0, so
  // the same corners are merely visited twice.
  const double top_a = scale(b, f.feature_a) - 1.0;
  const double top_b = f.n_ramp_features >= 2 ? scale(b, f.feature_b) - 1.0 : 0.0;
  double factor = 1.0;
  for (const double ca : {0.0, top_a})
    for (const double cb : {0.0, top_b}) {
      const double d = ramp_output(f, ca, cb) - c;
      if (!std::isfinite(d)) return false;
      // room is the signed distance from c to the limit on the side the corner lies. With c = 0.5,
      // bound = 1 and a corner output of 2.5, d = 2 and room = 0.5, so the factor is 0.25 and the
      // corner lands on 0.5 + 0.25 * 2 = 1.
      const double room = d > 0.0 ? bound - c : -bound - c;
      if (std::fabs(d) > std::fabs(room)) factor = std::min(factor, std::fabs(room) / std::fabs(d));
    }
  // The factor reaches 0 when c already sits on the limit that the ramp would cross, and so also
  // when bound is 0 and the ramp is not.
  if (!(factor > 0.0)) return false;
  if (factor < 1.0) {
    // The value shrinks toward c while the slopes shrink toward 0; together they scale output - c
    // by the same factor at every code.
    f.value = c + factor * (f.value - c);
    f.slope_a *= factor;
    f.slope_b *= factor;
    f.pair_slope *= factor;
  }
  return true;
}

// The second-order loss change, sum g o + h o^2 / 2, of the rows' outputs o (lower is better).
template <class Output>
double newton_loss(std::span<const std::uint32_t> rows, std::span<const double> grad, std::span<const double> hess,
                   const Output& out) {
  double sum = 0.0;
  for (const std::uint32_t r : rows) {
    const double o = out(r);
    sum += at(grad, r) * o + 0.5 * at(hess, r) * o * o;
  }
  return sum;
}

}  // namespace

LeafModelFit fit_best_leaf_model(const LeafRowsInput& in) {
  std::optional<LeafModelFit> best;
  if (auto lookup = search_leaf_lookup(in)) {
    LeafModelFit fit;
    fit.kind = LeafModelKind::lookup;
    fit.lookup = std::move(lookup->lookup);
    fit.gain = lookup->gain;
    best = std::move(fit);
  }
  const double n = weighted_count(in);
  // Ramps need at least eight weighted rows and a hessian sum above min_child_weight; the table
  // search above is not held to this test.
  const double floor = std::fmax(in.min_child_weight, 1e-10);
  if (n > 7 && in.hess_sum > floor) {
    const std::vector<std::uint64_t> features = ramp_features(in);
    offer(best_ramp(in, features, n), best);
    // The product term is tried from twelve weighted rows on and only for two to ten usable
    // features.
    if (n > 11 && features.size() >= 2 && features.size() <= 10) offer(best_pair_term(in, features, n), best);
  }
  if (!best || !(best->gain > 0.0)) return {};
  return std::move(*best);
}

void fit_leaf_models(DecisionTree& tree, const BinnedData& binned, std::span<const double> grad,
                     std::span<const double> hess, std::span<const std::uint32_t> rows,
                     const LeafModelSettings& settings) {
  const std::size_t n_nodes = tree.split_features.size();
  // Node i owns slots 2 * i and 2 * i + 1 of the ramp and pair feature arrays and one pair slope.
  // Resizing fills only new slots, so entries already there survive until the leaf loop clears
  // them.
  tree.ramp_k = 2;
  tree.ramp_features.resize(saturating_mul(n_nodes, 2), kNoFeature);
  tree.ramp_slopes.resize(saturating_mul(n_nodes, 2), 0.0);
  tree.leaf_pair_features.resize(saturating_mul(n_nodes, 2), kNoFeature);
  tree.leaf_pair_slopes.resize(n_nodes, 0.0);
  tree.cat_lookups.resize(n_nodes);
  if (tree.values.size() < n_nodes) fail("tree values shorter than its nodes");

  // Rows grouped by leaf, each group in the order of `rows`.
  std::vector<std::uint32_t> leaf_of(rows.size());
  // Each chunk writes its own range of leaf_of, and the tree is not modified until all rows have
  // been placed.
  parallel_chunks(rows.size(), 1 << 14, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) leaf_of[i] = leaf_index_binned(tree, binned, rows[i]);
  });
  // A counting sort: counts go one slot ahead, so the running sum turns them into group starts.
  // For leaves {2, 0, 2} among three nodes, start goes from {0, 1, 0, 2} to {0, 1, 1, 3}, and node
  // 2 owns positions 1 and 2.
  std::vector<std::size_t> start(n_nodes + 1, 0);
  for (const std::uint32_t l : leaf_of) {
    if (l >= n_nodes) fail_index(l, n_nodes);
    ++start[l + 1];
  }
  for (std::size_t i = 0; i < n_nodes; ++i) start[i + 1] += start[i];
  std::vector<std::uint32_t> grouped(rows.size());
  {
    // The write cursors are a copy because start must keep the group limits for the loops below.
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < rows.size(); ++i) grouped[next[leaf_of[i]]++] = rows[i];
  }
  std::vector<std::uint32_t> leaves;
  // Leaves of fewer than two rows are not fitted; they keep their value and any table they hold.
  for (std::size_t i = 0; i < n_nodes; ++i)
    if (tree.split_features[i] == kLeafFeature && start[i + 1] - start[i] > 1) leaves.push_back(static_cast<std::uint32_t>(i));
  // The largest step a leaf of the tree would take were all its rows to pull one way, and the
  // step cap. The leaf values alone are no measure: rows whose pulls cancel (a tree that did not
  // split holds about 0) leave a model of them nothing to step by.
  double bound = settings.max_output;
  if (settings.within_one_way_steps) {
    double largest = 0.0;
    for (std::size_t i = 0; i < n_nodes; ++i) {
      if (tree.split_features[i] != kLeafFeature) continue;
      double pull = 0.0, g = 0.0, h = 0.0;
      // pull adds magnitudes, so opposing rows do not cancel. With g = 3 and -1, h = 1 each and
      // lambda 0, pull / h is 2, while the leaf's own Newton step has size 1.
      for (std::size_t q = start[i]; q < start[i + 1]; ++q) {
        pull += std::fabs(at(grad, grouped[q]));
        g += at(grad, grouped[q]);
        h += at(hess, grouped[q]);
      }
      // A log-mean leaf's value counts as held at its rows' optimum: its Newton value, r - 1, lies
      // far past it where the rows hold many more counts than the score predicts, and a ramp
      // allowed that far sends rows of no counts up by as much.
      const double value = settings.log_mean && start[i + 1] > start[i] ? bound_log_mean(tree.values[i], g, h)
                                                                         : tree.values[i];
      if (std::isfinite(value)) largest = std::max(largest, std::fabs(value));
      const double newton = pull / (h + settings.lambda_reg);
      const double step = settings.log_mean ? bound_log_mean(newton, -pull, h) : newton;
      // The division above may have given infinity or NaN; the test on the denominator and on the
      // step discards both.
      if (h + settings.lambda_reg > 0.0 && std::isfinite(step)) largest = std::max(largest, step);
    }
    // The bound can be 0, when each leaf value and pull is 0; then a ramp that moves at all is
    // dropped and tables are clamped to 0.
    bound = std::min(bound, largest);
  } else {
    // Squared error: its Newton steps are exact, yet only at the codes of the rows a ramp was
    // fitted on; rows of no weight and rows outside the sample reach its other codes too. It is
    // held within the farthest any row's own optimum lies, max |g| / h over the rows of positive
    // hessian (at least the largest |value| of the tree's leaves).
    double farthest = 0.0;
    for (std::size_t i = 0; i < n_nodes; ++i)
      if (tree.split_features[i] == kLeafFeature && std::isfinite(tree.values[i]))
        farthest = std::max(farthest, std::fabs(tree.values[i]));
    for (const std::uint32_t r : rows) {
      // Lambda takes no part: a row of g = -6 and h = 2 allows a distance of 3. A row of zero
      // hessian divides by zero, and the next test leaves it out.
      const double h = at(hess, r), step = std::fabs(at(grad, r)) / h;
      if (h > 0.0 && std::isfinite(step)) farthest = std::max(farthest, step);
    }
    bound = std::min(bound, farthest);
  }

  // Each task writes only the slots of its own node and reads shared data that no task changes,
  // which is what lets the leaves run in parallel.
  parallel_for_each_index(leaves.size(), [&](std::size_t k) {
    const std::size_t i = leaves[k];
    const std::span<const std::uint32_t> leaf_rows(grouped.data() + start[i], start[i + 1] - start[i]);
    // The table the grower ended this node with: the node did not split because it beat the
    // node's best split, so the leaf keeps it unless its model fits the same rows better.
    std::optional<CatLookup> ended = std::move(tree.cat_lookups[i]);
    // Kept because a ramp overwrites the value with its output at code 0; the grower's table needs
    // the original back if it wins.
    const double constant = tree.values[i];
    // Moving out of an optional leaves it engaged with a moved-from table, so it has to be reset
    // or the leaf would still appear to have one.
    tree.cat_lookups[i].reset();
    tree.ramp_features[2 * i] = tree.ramp_features[2 * i + 1] = kNoFeature;
    tree.ramp_slopes[2 * i] = tree.ramp_slopes[2 * i + 1] = 0.0;
    tree.leaf_pair_features[2 * i] = tree.leaf_pair_features[2 * i + 1] = kNoFeature;
    tree.leaf_pair_slopes[i] = 0.0;
    // The sums must cover exactly leaf_rows, since the centred moments of the ramps hold only if G
    // and H belong to the same rows.
    double g = 0.0, h = 0.0;
    for (const std::uint32_t r : leaf_rows) {
      g += at(grad, r);
      h += at(hess, r);
    }
    // table_keys may be shorter than the node count or hold no key for this node; the search then
    // gets a null spec.
    const LeafRowsInput in{.binned = binned,
                           .grad = grad,
                           .hess = hess,
                           .rows = leaf_rows,
                           .grad_sum = g,
                           .hess_sum = h,
                           .value = tree.values[i],
                           .lambda_reg = settings.lambda_reg,
                           .gamma = settings.gamma,
                           .min_child_weight = settings.min_child_weight,
                           .cat_lookup_smooth = settings.cat_lookup_smooth,
                           .adaptive_cat_lookup_smooth = settings.adaptive_cat_lookup_smooth,
                           .spec = i < settings.table_keys.size() && settings.table_keys[i] ? &*settings.table_keys[i]
                                                                                             : nullptr,
                           .tuple = settings.tuple ? &*settings.tuple : nullptr,
                           .skip_feature = settings.skip_feature};
    LeafModelFit fit = fit_best_leaf_model(in);
    switch (fit.kind) {
      case LeafModelKind::none:
        break;
      case LeafModelKind::lookup:
        // Table cells are independent, so each is clamped alone; a ramp is instead shrunk as a
        // whole, which keeps its shape.
        for (double& v : fit.lookup.bin_values) v = std::clamp(v, -bound, bound);
        fit.lookup.default_value = std::clamp(fit.lookup.default_value, -bound, bound);
        tree.cat_lookups[i] = std::move(fit.lookup);
        break;
      case LeafModelKind::ramp:
      case LeafModelKind::ramp_pair: {
        // Clamping the constant meets damp_ramp's need for a centre within the bound. When nothing
        // of the ramp is left, the leaf stays at its constant.
        if (!damp_ramp(fit, binned, std::clamp(tree.values[i], -bound, bound), bound)) break;
        tree.values[i] = fit.value;
        const std::uint64_t used = std::min<std::uint64_t>(fit.n_ramp_features, 2);
        const std::uint64_t feats[2] = {fit.feature_a, fit.feature_b};
        const double slopes[2] = {fit.slope_a, fit.slope_b};
        for (std::uint64_t j = 0; j < used; ++j) {
          tree.ramp_features[2 * i + j] = static_cast<std::uint32_t>(feats[j]);
          tree.ramp_slopes[2 * i + j] = slopes[j];
        }
        // The product term names its features again in the pair slots, besides the two linear
        // slopes stored above.
        if (fit.kind == LeafModelKind::ramp_pair && used == 2) {
          tree.leaf_pair_features[2 * i] = static_cast<std::uint32_t>(fit.feature_a);
          tree.leaf_pair_features[2 * i + 1] = static_cast<std::uint32_t>(fit.feature_b);
          tree.leaf_pair_slopes[i] = fit.pair_slope;
        }
        break;
      }
    }
    if (!ended) return;
    // The grower's table gets the same bound before the comparison, so the losses are those of the
    // outputs that would really be kept.
    for (double& v : ended->bin_values) v = std::clamp(v, -bound, bound);
    ended->default_value = std::clamp(ended->default_value, -bound, bound);
    const auto ended_out = [&](std::uint32_t r) {
      return lookup_value_binned(*ended, binned.bin_indices.data(), binned.bin_indices.size(),
                                 binned.cll_hash_bins.data(), binned.cll_hash_bins.size(), binned.n_rows, r);
    };
    // Reads the model back through the tree, so the fit has to be stored first; a leaf that got no
    // model is scored by its constant.
    const auto model_out = [&](std::uint32_t r) { return leaf_output_binned(tree, binned, i, r); };
    // The grower's table returns only on a strictly lower loss; a tie or a NaN loss keeps what was
    // just fitted.
    if (!(newton_loss(leaf_rows, grad, hess, ended_out) < newton_loss(leaf_rows, grad, hess, model_out))) return;
    // Undoes everything a ramp may have written, so the leaf does not carry a table and ramp
    // slopes at once.
    tree.values[i] = constant;
    tree.ramp_features[2 * i] = tree.ramp_features[2 * i + 1] = kNoFeature;
    tree.ramp_slopes[2 * i] = tree.ramp_slopes[2 * i + 1] = 0.0;
    tree.leaf_pair_features[2 * i] = tree.leaf_pair_features[2 * i + 1] = kNoFeature;
    tree.leaf_pair_slopes[i] = 0.0;
    tree.cat_lookups[i] = std::move(ended);
  });
}

}  // namespace quorvel
