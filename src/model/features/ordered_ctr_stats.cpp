#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>

#include "model/features/ordered_ctr.h"
#include "platform/failure.h"
#include "platform/numeric.h"
#include "platform/random.h"
#include "tree/splits/category_order.h"

namespace quorvel {
namespace {

constexpr std::uint64_t kPairMulA = 0x9E3779B185EBCA87ull;
constexpr std::uint64_t kPairMulB = 0xC2B2AE3D27D4EB4Full;
constexpr std::uint64_t kFinishMul = 0xFF51AFD7ED558CCDull;

std::uint64_t finish(std::uint64_t h) noexcept {
  h ^= h >> 33;
  h *= kFinishMul;
  return h ^ (h >> 33);
}

std::uint64_t bits(std::int64_t k) noexcept { return std::bit_cast<std::uint64_t>(k); }

double weight_of(std::span<const double> weights, std::size_t r) { return weights.empty() ? 1.0 : weights[r]; }

// A statistic of sum t over count c pulled toward the prior with weight s.
double pulled(double t, double c, double prior, double s) {
  return std::isinf(s) ? prior : (t + prior * s) / (s + c);
}

}  // namespace

double ctr_key_strength(const KeyCountSums& full, const CtrLabelMoments& labels, double smooth) {
  double n = 0.0, t = 0.0, q = 0.0, c2 = 0.0, k = 0.0, thin = 0.0;
  for (std::size_t g = 0; g < full.size(); ++g) {
    const double c = full.counts[g];
    if (!(c > 0.0)) continue;
    n += c;
    t += full.sums[g];
    q += full.sums[g] * full.sums[g] / c;
    c2 += c * c;
    k += 1.0;
    thin += 1.0 / c;
  }
  // A column of few levels holds rows enough in each to keep the fixed smoothing; keys of one row
  // each show no scatter within a key.
  if (!many_category_levels(static_cast<std::size_t>(k)) || !(n - k >= 1.0)) return smooth;
  const double within = std::max(labels.squares - q, 0.0) / (n - k);
  const double spread_weight = n - c2 / n;
  const double between = q - t * t / n;
  const double tau2 = (between - (k - 1.0) * within) / spread_weight;
  if (!(spread_weight > 0.0) || !std::isfinite(tau2)) return smooth;
  // Under noise alone (the labels dealt to the keys at random) the keys' scatter is about
  // (k - 1) within-key variances, and its ratio to that varies, relative to 1, by
  //   sqrt(2 (n - k) / ((k - 1)(n + 1)) + kurtosis (sum 1/count - k^2 / n) / (k - 1)^2) (n - 1) / (n - k).
  // Thin keys of heavy-tailed labels ("poisson" counts, a rare class) scatter far more than the
  // first term alone allows: by it, about one in eight columns of many levels without effect
  // passed two deviations. Two of these deviations above noise count as spread.
  const double scatter = 2.0 * (n - k) / ((k - 1.0) * (n + 1.0)) +
                         labels.kurtosis * (thin - k * k / n) / ((k - 1.0) * (k - 1.0));
  const double deviation = std::sqrt(std::max(scatter, 0.0)) * (n - 1.0) / (n - k);
  if (!(between > (k - 1.0) * within * (1.0 + 2.0 * deviation)) || !(tau2 > 0.0))
    return std::numeric_limits<double>::infinity();
  return within / tau2;
}

CtrLabelMoments ctr_label_moments(std::span<const double> labels, std::size_t n, std::span<const double> weights) {
  const std::size_t rows = std::min(n, labels.size());
  double mass = 0.0, sum = 0.0;
  CtrLabelMoments out;
  for (std::size_t r = 0; r < rows; ++r) {
    const double w = weight_of(weights, r);
    if (!(w > 0.0)) continue;
    mass += w;
    sum += w * labels[r];
    out.squares += w * labels[r] * labels[r];
  }
  if (!(mass > 0.0)) return out;
  // Central moments in a second pass: raw ones cancel for labels far from 0.
  const double mean = sum / mass;
  double m2 = 0.0, m4 = 0.0;
  for (std::size_t r = 0; r < rows; ++r) {
    const double w = weight_of(weights, r);
    if (!(w > 0.0)) continue;
    const double d = (labels[r] - mean) * (labels[r] - mean);
    m2 += w * d;
    m4 += w * d * d;
  }
  m2 /= mass;
  m4 /= mass;
  if (m2 > 0.0 && std::isfinite(m4 / (m2 * m2))) out.kurtosis = m4 / (m2 * m2) - 3.0;
  return out;
}

std::int64_t ctr_value_key(double v) noexcept {
  if (std::isnan(v)) return std::numeric_limits<std::int64_t>::min();
  return saturating_cast<std::int64_t>(v);
}

std::int64_t ctr_pair_key(std::int64_t a, std::int64_t b) noexcept {
  return std::bit_cast<std::int64_t>(finish((bits(a) * kPairMulA) ^ (bits(b) * kPairMulB)));
}

std::int64_t ctr_triple_key(std::int64_t a, std::int64_t b, std::int64_t c) noexcept {
  const std::uint64_t h = bits(ctr_pair_key(a, b));
  return std::bit_cast<std::int64_t>(finish((h * kPairMulA) ^ (bits(c) * kPairMulB)));
}

std::size_t KeyCountSums::weighed() const {
  return static_cast<std::size_t>(std::count_if(counts.begin(), counts.end(), [](double c) { return c > 0.0; }));
}

KeyCountSums key_count_sum_map(std::span<const std::int64_t> keys, std::span<const double> labels,
                               std::span<const double> weights) {
  const std::size_t n = std::min(keys.size(), labels.size());
  check(n < std::numeric_limits<std::uint32_t>::max(), "key_count_sum_map: more rows than group ids");
  check(weights.empty() || weights.size() >= n, "key_count_sum_map: fewer weights than rows");
  KeyCountSums out;
  out.group_of_row.resize(n);
  std::unordered_map<std::int64_t, std::uint32_t> index;
  for (std::size_t r = 0; r < n; ++r) {
    const auto [it, added] = index.try_emplace(keys[r], static_cast<std::uint32_t>(out.keys.size()));
    if (added) {
      out.keys.push_back(keys[r]);
      out.counts.push_back(0.0);
      out.sums.push_back(0.0);
    }
    const std::uint32_t g = it->second;
    out.group_of_row[r] = g;
    const double w = weight_of(weights, r);
    if (!(w > 0.0)) continue;
    out.counts[g] += w;
    out.sums[g] += w * labels[r];
  }
  return out;
}

KFoldStats kfold_target_stats(std::span<const std::int64_t> keys, std::span<const double> labels, std::size_t n,
                              double prior, double smooth, std::uint64_t permutations, ChaChaRng& rng,
                              const InterruptPoll& interrupt, std::span<const double> weights) {
  check(keys.size() >= n && labels.size() >= n, "kfold_target_stats: fewer keys or labels than rows");
  check(weights.empty() || weights.size() >= n, "kfold_target_stats: fewer weights than rows");
  const KeyCountSums full = key_count_sum_map(keys.first(n), labels.first(n), weights);
  const std::size_t groups = full.size();
  const std::size_t folds = n < 3 ? 2 : std::min<std::size_t>(n, 5);
  const double s = ctr_key_strength(full, ctr_label_moments(labels, n, weights), smooth);
  const std::uint64_t rounds = std::max<std::uint64_t>(permutations, 1);

  KFoldStats out;
  out.oof.assign(n, 0.0);
  out.logc.assign(n, 0.0);
  std::vector<std::uint32_t> perm(n);
  std::vector<double> fold_count(groups, 0.0);
  std::vector<double> fold_sum(groups, 0.0);
  for (std::uint64_t p = 0; p < rounds; ++p) {
    std::iota(perm.begin(), perm.end(), std::uint32_t{0});
    if (n >= 2) rng.partial_shuffle(std::span<std::uint32_t>(perm), n);
    for (std::size_t e = 0; e < folds; ++e) {
      if (interrupt && interrupt()) throw FitInterrupted{};
      const std::span<const std::uint32_t> fold(perm.data() + n * e / folds, perm.data() + n * (e + 1) / folds);
      // The fold's own counts and sums, added in position order.
      for (const std::uint32_t r : fold) {
        const double w = weight_of(weights, r);
        if (!(w > 0.0)) continue;
        const std::uint32_t g = full.group_of_row[r];
        fold_count[g] += w;
        fold_sum[g] += w * labels[r];
      }
      for (const std::uint32_t r : fold) {
        const std::uint32_t g = full.group_of_row[r];
        // Fractional weights summed in another order can leave a hair below 0.
        const double c_out = std::max(full.counts[g] - fold_count[g], 0.0);
        const double t_out = full.sums[g] - fold_sum[g];
        out.oof[r] += pulled(t_out, c_out, prior, s);
        out.logc[r] += std::log(1.0 + c_out);
      }
      for (const std::uint32_t r : fold) {
        const std::uint32_t g = full.group_of_row[r];
        fold_count[g] = 0;
        fold_sum[g] = 0.0;
      }
    }
  }
  if (rounds > 1) {
    const double d = static_cast<double>(rounds);
    for (double& v : out.oof) v /= d;
    for (double& v : out.logc) v /= d;
  }
  // A training row's values came from its key's rows outside one fold of K, about (K - 1) / K of
  // them; a new row gets the same share of every key's count and sum, so that the trees read its
  // statistic and count on the scale they learnt them on. (The full count and sum would give a
  // statistic pulled less toward the prior and a count shifted up, a thin key of noise
  // as sure of itself as a thicker one was in training.)
  const double share = static_cast<double>(folds - 1) / static_cast<double>(folds);
  out.stat.reserve(groups);
  out.count.reserve(groups);
  for (std::size_t g = 0; g < groups; ++g) {
    const double c = share * full.counts[g];
    out.stat.emplace(full.keys[g], pulled(share * full.sums[g], c, prior, s));
    out.count.emplace(full.keys[g], std::log(1.0 + c));
  }
  return out;
}

}  // namespace quorvel
