#include "tree/splits/split_honest.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "tree/binning/binned_data.h"
#include "tree/histograms/grad_sums.h"
#include "tree/splits/split_gain.h"
#include "tree/splits/split_search_feature.h"

namespace quorvel {

namespace {

constexpr std::size_t kCheckMinRows = 64;
constexpr std::size_t kHalfMinRows = 24;
constexpr std::size_t kBlendMinRows = 96;

// Which half a row falls in: a hash of its id and the seed, so a node, feature and seed always
// give the same halves.
bool in_half_b(std::uint32_t row, std::uint64_t seed) {
  std::uint64_t h = (static_cast<std::uint64_t>(row) * 0xd6e8fd9d50d51735ULL) ^ seed;
  h = (h ^ (h >> 33)) * 0xff51afd7ed558ccdULL;
  return (((h >> 33) ^ h) & 1u) != 0;
}

}  // namespace

std::optional<std::pair<double, double>> honest_split_check(const BinnedData& binned, std::span<const double> grad,
                                                            std::span<const double> hess,
                                                            std::span<const std::uint32_t> rows, double g, double h,
                                                            const SplitCandidate& candidate, double lambda,
                                                            double l1, double min_child_hess, std::uint64_t seed) {
  if (rows.size() < kCheckMinRows) return std::nullopt;
  std::vector<std::uint32_t> a, b;
  a.reserve(rows.size() / 2 + 1);
  b.reserve(rows.size() / 2 + 1);
  for (std::uint32_t r : rows) (in_half_b(r, seed) ? b : a).push_back(r);
  if (a.size() < kHalfMinRows || b.size() < kHalfMinRows) return std::nullopt;
  const GradHessSum sa = sum_grad_hess(grad, hess, a);
  const double gb = g - sa.grad, hb = h - sa.hess;
  if (min_child_hess > sa.hess || min_child_hess > hb) return std::nullopt;
  const double ab = holdout_split_gain(binned, grad, hess, a, b, sa.grad, sa.hess, gb, hb, candidate, lambda, l1,
                                       min_child_hess);
  const double ba = holdout_split_gain(binned, grad, hess, b, a, gb, hb, sa.grad, sa.hess, candidate, lambda, l1,
                                       min_child_hess);
  if (!std::isfinite(ab) || !std::isfinite(ba)) return std::nullopt;
  return std::pair{ab, ba};
}

void apply_honest_blend(SplitCandidate& c, const BinnedData& binned, std::span<const double> grad,
                        std::span<const double> hess, std::span<const std::uint32_t> rows,
                        const FeatureSearchParams& p) {
  const double pessimism = binned.split_pessimism;
  if (!(pessimism > 0.0) || rows.size() < kBlendMinRows || !std::isfinite(c.gain) || !(c.gain > 0.0)) return;
  const auto halves = honest_split_check(binned, grad, hess, rows, p.grad_sum, p.hess_sum, c, p.lambda_reg, p.l1_reg,
                                         p.min_child_hess, honest_seed(p.node_seed, c.feature));
  if (!halves) return;
  const double honest = halves->first + halves->second;
  if (!std::isfinite(honest)) return;
  const double m = std::min(0.32, 1.6 * pessimism + 0.12);
  const double blended = m * honest + (1.0 - m) * c.gain;
  const double capped = std::min(c.gain, blended);
  if (!std::isnan(capped)) c.gain = capped;
}

}  // namespace quorvel
