#include "tree/splits/split_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "platform/failure.h"
#include "platform/numeric.h"
#include "platform/parallel.h"
#include "tree/binning/binned_data.h"
#include "tree/histograms/histogram.h"
#include "tree/splits/split_honest.h"

namespace quorvel {

namespace {

constexpr std::uint32_t kNoSlot = 0xFFFFFFFF;
constexpr std::size_t kParallelFeatures = 4;
constexpr std::uint64_t kRowSearchParallelVisits = 100000;

std::int8_t monotone_of(std::span<const std::int8_t> monotone, std::uint64_t f) {
  return f < monotone.size() ? monotone[f] : 0;
}

SplitCandidate empty_result() { return SplitCandidate{}; }

// The node's settings with its gradient dispersion measured on its rows when a missing-mass
// penalty, a category-set charge or the noise of thin categories may be read (`needed`), and its
// rows for the thin categories; otherwise the settings as given.
FeatureSearchParams with_dispersion(const FeatureSearchParams& p, const BinnedData& binned,
                                    std::span<const double> grad, std::span<const double> hess,
                                    std::span<const std::uint32_t> rows, bool needed) {
  FeatureSearchParams out = p;
  if (needed) out.grad_dispersion = gradient_dispersion(grad, rows, p.grad_sum, p.hess_sum);
  out.node_rows = {&binned, grad, hess, rows, {}};
  return out;
}

// Whether a category-set search may read the dispersion: its charge, and the noise its thin
// categories are weighed against (credible_categories).
bool charged(const FeatureSearchParams&, const BinnedData& binned, std::span<const std::uint64_t> features) {
  return any_feature_categorical(binned, features);
}

// Caps each feature's best gain by the honest blend and picks the winner: the first candidate in
// list order whose weighted gain is strictly the largest (a NaN never wins). `weight(i)` weighs
// candidate i; absent candidates are skipped.
//
// The blend only lowers a gain, so a candidate whose weighted unblended gain is already below
// the best weighted blended gain found so far can neither win nor tie: it is left unblended and
// out of the race. Blending the candidates from the highest weighted gain down therefore picks
// the winner of blending every candidate, with only a few row passes per node.
template <class Weight>
SplitCandidate pick_best(std::vector<SplitCandidate>& parts, const std::vector<char>& present, const Weight& weight,
                         const BinnedData& binned, const NodeRows* rows, const FeatureSearchParams& p) {
  const bool blend = rows != nullptr && honest_blend_applies(binned, rows->rows.size());
  std::vector<char> eligible(present);
  if (blend) {
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < parts.size(); ++i)
      if (present[i]) order.push_back(i);
    // Highest weighted gain first; NaNs last; equal gains in list order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      const double wa = weight(a) * parts[a].gain, wb = weight(b) * parts[b].gain;
      return std::isnan(wb) ? !std::isnan(wa) : wa > wb;
    });
    double bar = -std::numeric_limits<double>::infinity();
    for (std::size_t i : order) {
      const double w = weight(i);
      if (w >= 0.0 && w * parts[i].gain < bar) {
        eligible[i] = 0;
        continue;
      }
      apply_honest_blend(parts[i], binned, rows->grad, rows->hess, rows->rows, p);
      const double blended = w * parts[i].gain;
      if (blended > bar) bar = blended;
    }
  }
  SplitCandidate best = empty_result();
  double best_weighted = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!eligible[i]) continue;
    const double w = weight(i) * parts[i].gain;
    if (w > best_weighted) {
      best_weighted = w;
      best = std::move(parts[i]);
    }
  }
  return best;
}

}  // namespace

SplitCandidate find_best_split_histograms(const NodeHistograms& set, std::span<const std::uint64_t> slot_features,
                                          std::span<const std::uint64_t> candidates, const BinnedData& binned,
                                          const NodeRows* rows, const NodeSearchParams& params,
                                          std::span<const double> weights) {
  std::vector<std::uint32_t> slot_of(binned.n_features, kNoSlot);
  for (std::size_t j = 0; j < slot_features.size(); ++j)
    if (slot_features[j] < binned.n_features) slot_of[slot_features[j]] = static_cast<std::uint32_t>(j);

  bool has_missing = false;  // in this node's slots
  for (const std::uint64_t f : candidates)
    if (f < binned.n_features && slot_of[f] != kNoSlot && at(set.missing_hess, slot_of[f]) > 0.0) has_missing = true;
  const FeatureSearchParams fp =
      rows != nullptr
          ? with_dispersion(params.feature, binned, rows->grad, rows->hess, rows->rows,
                            has_missing || charged(params.feature, binned, candidates))
          : params.feature;

  const auto weight_of_feature = [&](std::uint64_t f) { return f < weights.size() ? weights[f] : 1.0; };
  // The candidates that take part, in list order: those with a slot, and those without one that
  // cannot split under a negative weight (a search gives them gain -inf, which such a weight
  // makes +inf). The others could not change the winner and cost nothing.
  std::vector<std::uint64_t> taking;
  taking.reserve(std::min(candidates.size(), slot_features.size()));
  for (const std::uint64_t f : candidates) {
    if (f >= binned.n_features) continue;
    if (slot_of[f] != kNoSlot || (weight_of_feature(f) < 0.0 && !feature_can_split(binned, f))) taking.push_back(f);
  }
  std::vector<SplitCandidate> parts(taking.size());
  auto evaluate = [&](std::size_t i) {
    const std::uint64_t f = taking[i];
    const std::uint32_t j = slot_of[f];
    parts[i] = j == kNoSlot ? find_best_split_for_feature_histograms(f, binned, {}, {}, 0.0, 0.0, fp,
                                                                     monotone_of(params.monotone, f))
                            : find_best_split_for_feature_histograms(f, binned, set.grad_slot(j), set.hess_slot(j),
                                                                     at(set.missing_grad, j), at(set.missing_hess, j),
                                                                     fp, monotone_of(params.monotone, f));
  };
  if (taking.size() < kParallelFeatures) {
    for (std::size_t i = 0; i < taking.size(); ++i) evaluate(i);
  } else {
    parallel_for_each_index(taking.size(), evaluate);
  }
  // Weighted keep-best in candidate order; until a candidate is kept the bar is -inf.
  const auto weight_of = [&](std::size_t i) { return weight_of_feature(parts[i].feature); };
  const std::vector<char> present(parts.size(), 1);
  return pick_best(parts, present, weight_of, binned, rows, fp);
}

SplitCandidate find_best_split_rows(const BinnedData& binned, std::span<const double> grad,
                                    std::span<const double> hess, std::span<const std::uint32_t> rows,
                                    std::span<const std::uint64_t> features, const NodeSearchParams& params,
                                    std::span<double> scratch_grad, std::span<double> scratch_hess) {
  const FeatureSearchParams fp = with_dispersion(params.feature, binned, grad, hess, rows,
                                                 any_feature_may_miss(binned, features) ||
                                                     charged(params.feature, binned, features));

  std::vector<SplitCandidate> parts(features.size());
  auto evaluate = [&](std::size_t i, std::span<double> sg, std::span<double> sh) {
    const std::uint64_t f = features[i];
    parts[i] =
        find_best_split_for_feature_rows(binned, f, grad, hess, rows, fp, sg, sh, monotone_of(params.monotone, f));
  };
  if (features.size() < kParallelFeatures ||
      saturating_mul(rows.size(), features.size()) < kRowSearchParallelVisits) {
    for (std::size_t i = 0; i < features.size(); ++i) evaluate(i, scratch_grad, scratch_hess);
  } else {
    const std::size_t len = std::min(scratch_grad.size(), scratch_hess.size());
    parallel_for_each_index(features.size(), [&](std::size_t i) {
      std::vector<double> sg(len, 0.0), sh(len, 0.0);
      evaluate(i, sg, sh);
    });
  }
  const NodeRows node_rows{grad, hess, rows};
  const std::vector<char> present(features.size(), 1);
  return pick_best(parts, present, [](std::size_t) { return 1.0; }, binned, &node_rows, fp);
}

}  // namespace quorvel
