/*
 * Builds the row lists that trees train on, and rescales gradients where a sample has to stand for
 * more rows than it holds. Plain sampling truncates n x rate to a count, then takes all rows in
 * order, draws with repeats, or partly shuffles the ids and keeps the front. A round of several
 * trees either repeats that per tree or cuts overlapping or disjoint windows from one shared
 * permutation. Results depend on the order of draws from the caller's generator, so reordering or
 * adding a draw changes later samples.
 */
#include "model/loop/sampling.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <span>

#include "platform/failure.h"
#include "platform/numeric.h"
#include "platform/parallel.h"

namespace quorvel {
namespace {

void fill_in_order(RowIds& ids, std::size_t n) {
  ids.resize(n);
  // Each chunk starts counting at its own offset b, so the chunks write disjoint ranges and the
  // result does not depend on how they are scheduled.
  parallel_chunks(n, 1 << 16, [&](std::size_t b, std::size_t e) {
    std::iota(ids.begin() + b, ids.begin() + e, static_cast<std::uint32_t>(b));
  });
}

RowIds iota_rows(std::size_t n) {
  RowIds ids;
  fill_in_order(ids, n);
  return ids;
}

}  // namespace

RowIds sample_rows(double rate, bool with_replacement, ChaChaRng& rng, std::size_t n) {
  RowIds ids;
  sample_rows_into(ids, rate, with_replacement, rng, n);
  return ids;
}

void sample_rows_into(RowIds& out, double rate, bool with_replacement, ChaChaRng& rng, std::size_t n) {
  const std::uint64_t k = saturating_cast<std::uint64_t>(static_cast<double>(n) * rate);
  if (n == 0) {
    out.clear();
    return;
  }
  if (with_replacement) {
    // The cap at n means a rate above 1 still gives n draws, not more.
    out.resize(std::min<std::uint64_t>(k, n));
    for (auto& v : out) v = static_cast<std::uint32_t>(rng.uniform(0, n));
    return;
  }
  fill_in_order(out, n);
  if (k >= n) return;
  // Only the first k positions are needed, so the resize below drops the unsampled tail.
  forward_partial_fisher_yates(rng, std::span<std::uint32_t>(out), k);
  out.resize(k);
}

std::vector<RowIds> sample_rows_for_group(const GroupSampling& s, ChaChaRng& rng, std::size_t n, std::size_t m) {
  std::vector<RowIds> out;
  if (m < 2) {
    out.push_back(sample_rows(s.subsample_rate, s.use_bootstrap, rng, n));
    return out;
  }
  if (s.antithetic_subtrees && !s.use_bootstrap && s.subsample_rate > 0.0 && s.subsample_rate < 1.0 && n >= 1) {
    const std::size_t floor_k = saturating_cast<std::uint64_t>(s.subsample_rate * static_cast<double>(n));
    // Keeps a window between 1 and n - 1 rows: with n = 10, a rate of 0.05 truncates to 0 and
    // becomes 1. For n = 1 the window is the single row.
    const std::size_t c = std::min(std::max<std::size_t>(n - 1, 1), std::max<std::size_t>(floor_k, 1));
    RowIds perm = iota_rows(n);
    if (n >= 2) rng.shuffle(std::span<std::uint32_t>(perm));
    for (std::size_t j = 0; j < m; ++j) {
      // Spreads the starts evenly over the permutation: n = 10 and m = 4 give 0, 2, 5, 7. With m =
      // 2 and 5-row windows the two trees get complementary halves. The 128-bit product keeps n *
      // j from overflowing.
      const std::size_t start = static_cast<std::size_t>(
          (static_cast<unsigned __int128>(n) * j / m));
      RowIds w(c);
      for (std::size_t i = 0; i < c; ++i) w[i] = perm[(start + i) % n];
      out.push_back(std::move(w));
    }
    return out;
  }
  for (std::size_t j = 0; j < m; ++j) out.push_back(sample_rows(s.subsample_rate, s.use_bootstrap, rng, n));
  return out;
}

namespace {

// Has to stay the same test as in sample_rows_for_group, or the two would draw differently for the
// same settings.
bool antithetic_windows(const GroupSampling& s, std::size_t n, std::size_t m) {
  return m >= 2 && s.antithetic_subtrees && !s.use_bootstrap && s.subsample_rate > 0.0 && s.subsample_rate < 1.0 &&
         n >= 1;
}

}  // namespace

// replay_ copies the generator in the initializer list, before the body advances rng; next()
// relies on that earlier state.
RowGroupSampler::RowGroupSampler(const GroupSampling& s, ChaChaRng& rng, std::size_t n, std::size_t m)
    : s_(s), n_(n), m_(std::max<std::size_t>(m, 1)), replay_(rng), antithetic_(antithetic_windows(s, n, m)) {
  if (antithetic_) {
    const std::size_t floor_k = saturating_cast<std::uint64_t>(s.subsample_rate * static_cast<double>(n));
    window_ = std::min(std::max<std::size_t>(n - 1, 1), std::max<std::size_t>(floor_k, 1));
    perm_ = iota_rows(n);
    if (n >= 2) rng.shuffle(std::span<std::uint32_t>(perm_));
    return;
  }
  // Every row in order, no draw: nothing to replay.
  const std::uint64_t k = saturating_cast<std::uint64_t>(static_cast<double>(n) * s.subsample_rate);
  if (n == 0 || (!s.use_bootstrap && k >= n)) return;
  RowIds skipped;
  // The samples are thrown away; drawing them moves rng to where the round ends.
  for (std::size_t j = 0; j < m_; ++j) sample_rows_into(skipped, s.subsample_rate, s.use_bootstrap, rng, n);
}

void RowGroupSampler::next(RowIds& out) {
  if (given_ >= m_) fail("more row samples asked of a round than it has trees");
  const std::size_t j = given_++;
  if (antithetic_) {
    const std::size_t start = static_cast<std::size_t>((static_cast<unsigned __int128>(n_) * j / m_));
    out.resize(window_);
    for (std::size_t i = 0; i < window_; ++i) out[i] = perm_[(start + i) % n_];
    return;
  }
  // replay_ carries on from the previous call, so the j-th call reproduces the j-th sample drawn
  // in the constructor.
  sample_rows_into(out, s_.subsample_rate, s_.use_bootstrap, replay_, n_);
}

std::vector<std::uint32_t> sample_index_subset(bool with_replacement, ChaChaRng& rng,
                                               const std::vector<std::uint32_t>& ids, double rate) {
  const std::size_t len = ids.size();
  if (len == 0) return {};
  // At least one id is picked from a non-empty list, even when the rate truncates to 0.
  const std::uint64_t k = std::max<std::uint64_t>(saturating_cast<std::uint64_t>(static_cast<double>(len) * rate), 1);
  if (!with_replacement && k >= len) return ids;
  if (with_replacement) {
    const std::size_t draws = static_cast<std::size_t>(std::min<std::uint64_t>(k, len));
    std::vector<std::uint32_t> out(draws);
    for (auto& v : out) v = ids[rng.uniform(0, len)];
    return out;
  }
  std::vector<std::uint32_t> copy = ids;
  forward_partial_fisher_yates(rng, std::span<std::uint32_t>(copy), k);
  copy.resize(k);
  return copy;
}

void TwinVectors::scale(std::uint32_t row, double w) const {
  if (grad == nullptr || hess == nullptr) return;
  at(*grad, row) *= w;
  at(*hess, row) *= w;
}

RowIds gradient_based_sample(const GradientSampling& s, ChaChaRng& rng, std::vector<double>& grad,
                             std::vector<double>& hess, std::size_t r, std::size_t n_rounds, TwinVectors twin) {
  const bool classic = s.mode == "classic";
  // Classic scores ignore the hessian, but the hessians of the randomly added rows are still
  // scaled below.
  const std::size_t n = classic ? grad.size() : std::min(grad.size(), hess.size());
  std::vector<double> score(n);
  const double lam = std::max(s.lambda_reg, 1e-6);
  for (std::size_t i = 0; i < n; ++i)
    score[i] = classic ? std::fabs(grad[i]) : grad[i] * grad[i] / (hess[i] + lam);
  double t = s.top_rate;
  if (n_rounds >= 2 && s.anneal > 0.0) {
    const double progress = static_cast<double>(r) / static_cast<double>(n_rounds - 1);
    // The extra share fades linearly to zero by the last round: top_rate 0.2, anneal 0.3 and 11
    // rounds give 0.5 at r = 0, 0.35 at r = 5 and 0.2 at r = 10.
    t = std::min(0.99, std::max(0.01, t + s.anneal * (1.0 - progress)));
  }
  t = std::min(0.99, std::max(0.01, t));
  const double o = std::min(0.99, std::max(0.0, s.other_rate));
  const std::size_t n_top = std::max<std::size_t>(saturating_cast<std::uint64_t>(t * static_cast<double>(n)), 1);
  const std::size_t n_other = saturating_cast<std::uint64_t>(o * static_cast<double>(n));
  // Descending score, ties by ascending id (a total order, so the result is fully determined).
  RowIds order = iota_rows(n);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return total_less(score[b], score[a]); });
  // n_top is at least 1, so with no rows it exceeds n and must be capped here.
  const std::size_t top = std::min(n, n_top);
  RowIds sample(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(top));
  if (n_other > 0 && n_top < n) {
    RowIds rest(order.begin() + static_cast<std::ptrdiff_t>(n_top), order.end());
    const std::size_t k = std::min(n_other, n - n_top);
    forward_partial_fisher_yates(rng, std::span<std::uint32_t>(rest), k);
    // Lets the drawn rows stand for the whole remainder: with t = 0.2, o = 0.1 and 100 rows, 10 of
    // the other 80 are drawn and weighted by 8. o is above zero here because n_other is.
    const double w = (1.0 - t) / o;
    for (std::size_t i = 0; i < k; ++i) {
      sample.push_back(rest[i]);
      if (w > 0.0 && w != 1.0) {
        at(grad, rest[i]) *= w;
        at(hess, rest[i]) *= w;
        twin.scale(rest[i], w);
      }
    }
  }
  return sample;
}

void apply_bootstrap_weights(double temperature, ChaChaRng& rng, const RowIds& fit_rows,
                             std::vector<double>& grad, std::vector<double>& hess, TwinVectors twin) {
  for (const std::uint32_t row : fit_rows) {
    const double u = rng.next_double();
    // The inner floor keeps the logarithm finite when u is 0, and the outer one keeps the weight
    // positive when u is near 1. At temperature 1, u = 0.5 gives about 0.693.
    const double w = std::max(0.001, -temperature * std::log(std::max(u, 1e-300)));
    at(grad, row) *= w;
    at(hess, row) *= w;
    twin.scale(row, w);
  }
}

}  // namespace quorvel
