/*
 * Re-tests an already chosen split by cross-checking two halves of the node's rows. A hash deals
 * the rows out, one pass sums each half, and each half's child values are then scored on the other
 * half. The blend mixes the two results into the candidate's gain, which can only fall or stay as
 * it was. When the halves are too small or a score is not finite, the gain is left alone.
 */
#include "tree/splits/split_honest.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/failure.h"
#include "platform/numeric.h"
#include "tree/binning/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/splits/split_gain.h"
#include "tree/splits/split_search_feature.h"

namespace quorvel {

namespace {

// The check itself needs 64 rows with at least 24 in each half, while the blend asks for 96, so a
// call through the blend has always met the first limit.
constexpr std::size_t kCheckMinRows = 64;
constexpr std::size_t kHalfMinRows = 24;
constexpr std::size_t kBlendMinRows = 96;

// Which half a row falls in: a hash of its id and the seed, so a node, feature and seed always
// give the same halves.
bool in_half_b(std::uint32_t row, std::uint64_t seed) {
  std::uint64_t h = (static_cast<std::uint64_t>(row) * 0xd6e8fd9d50d51735ULL) ^ seed;
  h = (h ^ (h >> 33)) * 0xff51afd7ed558ccdULL;
  // Each row's bit is drawn without regard to the others, so the halves are seldom equal in size.
  // That is why their counts are tested later.
  return (((h >> 33) ^ h) & 1u) != 0;
}

}  // namespace

namespace {

// One pass over the node's rows: each row's half, and per half the sums of all its rows and of
// those the split sends left. `goes_left(r)` is the split's rule on row r.
struct Halves {
  RowSetSums a, b;
  std::size_t n_a = 0, n_b = 0;
};

template <class GoesLeft>
Halves split_into_halves(std::span<const double> grad, std::span<const double> hess,
                         std::span<const std::uint32_t> rows, std::uint64_t seed, GoesLeft goes_left) {
  // One bound covers both arrays, so the plain indexing of grad and hess in the loop stays in
  // range after a single test.
  const std::size_t limit = std::min(grad.size(), hess.size());
  Halves out;
  for (std::uint32_t r : rows) {
    if (r >= limit) fail_index(r, limit);
    const double g = grad[r], h = hess[r];
    const bool in_b = in_half_b(r, seed);
    RowSetSums& s = in_b ? out.b : out.a;
    (in_b ? out.n_b : out.n_a) += 1;
    s.grad += g;
    s.hess += h;
    if (goes_left(r)) {
      s.left_grad += g;
      s.left_hess += h;
    }
  }
  return out;
}

Halves halves_of(const BinnedData& binned, std::span<const double> grad, std::span<const double> hess,
                 std::span<const std::uint32_t> rows, const SplitCandidate& c, std::uint64_t seed) {
  // The rules of plain splits read the feature's column directly; the rest go through the
  // routing rule row by row.
  const bool plain = c.kind == SplitKind::threshold || c.kind == SplitKind::category_set ||
                     c.kind == SplitKind::interval;
  // The saturating product cannot wrap round to a small number and let a short matrix pass. If
  // this test fails, rows go through split_goes_left instead of a raw column pointer.
  const bool column_ok = c.feature < binned.n_features &&
                         binned.bin_indices.size() >= saturating_mul(c.feature + 1, binned.n_rows);
  if (!plain || !column_ok)
    return split_into_halves(grad, hess, rows, seed, [&](std::uint32_t r) { return split_goes_left(c, binned, r); });
  const std::uint16_t* column = binned.column(c.feature);
  const std::size_t n = binned.n_rows;
  const bool missing_left = c.missing_goes_left;
  if (c.kind == SplitKind::threshold) {
    const std::uint16_t bin = c.threshold_bin;
    return split_into_halves(grad, hess, rows, seed, [&](std::uint32_t r) {
      // The earlier bound came from the gradient arrays, which may be longer than the column, so
      // the column needs its own.
      if (r >= n) fail_index(r, n);
      const std::uint16_t code = column[r];
      return code == kMissingCode ? missing_left : code <= bin;
    });
  }
  // Category sets and intervals share this path because both look up a row's code in the
  // candidate's left mask.
  return split_into_halves(grad, hess, rows, seed, [&](std::uint32_t r) {
    if (r >= n) fail_index(r, n);
    const std::uint16_t code = column[r];
    return code == kMissingCode ? missing_left : cat_mask_goes_left(c.cat_left_mask, code);
  });
}

}  // namespace

std::optional<std::pair<double, double>> honest_split_check(const BinnedData& binned, std::span<const double> grad,
                                                            std::span<const double> hess,
                                                            std::span<const std::uint32_t> rows, double g, double h,
                                                            const SplitCandidate& candidate, double lambda,
                                                            double l1, double min_child_hess, std::uint64_t seed) {
  if (rows.size() < kCheckMinRows) return std::nullopt;
  Halves halves = halves_of(binned, grad, hess, rows, candidate, seed);
  if (halves.n_a < kHalfMinRows || halves.n_b < kHalfMinRows) return std::nullopt;
  // Half B's totals are the node's minus half A's.
  halves.b.grad = g - halves.a.grad;
  // The left sums of half B still come from the pass, so g and h must be the totals of exactly
  // these rows; otherwise B's right child would absorb the difference.
  halves.b.hess = h - halves.a.hess;
  if (min_child_hess > halves.a.hess || min_child_hess > halves.b.hess) return std::nullopt;
  // Each half supplies the child values once and is scored once. Every row is therefore judged by
  // values it did not help to set, and the two results together cover the whole node.
  const double ab = holdout_gain_of_sums(halves.a, halves.b, lambda, l1, min_child_hess);
  const double ba = holdout_gain_of_sums(halves.b, halves.a, lambda, l1, min_child_hess);
  // A child under the hessian floor in the fitting half gives minus infinity. That becomes "no
  // verdict" here, not a bad score for the split.
  if (!std::isfinite(ab) || !std::isfinite(ba)) return std::nullopt;
  return std::pair{ab, ba};
}

bool honest_blend_applies(const BinnedData& binned, std::size_t n_rows) {
  return binned.split_pessimism > 0.0 && n_rows >= kBlendMinRows;
}

void apply_honest_blend(SplitCandidate& c, const BinnedData& binned, std::span<const double> grad,
                        std::span<const double> hess, std::span<const std::uint32_t> rows,
                        const FeatureSearchParams& p) {
  const double pessimism = binned.split_pessimism;
  if (!honest_blend_applies(binned, rows.size()) || !std::isfinite(c.gain) || !(c.gain > 0.0)) return;
  // grad_sum and hess_sum have to be the totals over rows, as half B is derived from them. The
  // seed depends on the node and the feature, so repeating the call gives the same halves.
  const auto halves = honest_split_check(binned, grad, hess, rows, p.grad_sum, p.hess_sum, c, p.lambda_reg, p.l1_reg,
                                         p.min_child_hess, honest_seed(p.node_seed, c.feature));
  if (!halves) return;
  const double honest = halves->first + halves->second;
  if (!std::isfinite(honest)) return;
  // The honest share starts just above 0.12 and grows with the pessimism: 0.05 gives 0.20, and
  // from 0.125 upwards it stays at 0.32.
  const double m = std::min(0.32, 1.6 * pessimism + 0.12);
  const double blended = m * honest + (1.0 - m) * c.gain;
  // With m = 0.2 and a gain of 10, an honest result of 5 gives 9 and one of -50 gives -2. An
  // honest result of 15 would give 11, so the cap keeps 10.
  const double capped = std::min(c.gain, blended);
  if (!std::isnan(capped)) c.gain = capped;
}

}  // namespace quorvel
