#include "tree/splits/split_search.h"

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

// Keep-best reduction in list order: a later candidate replaces the best only when strictly
// better, and a NaN never wins.
SplitCandidate reduce_in_order(std::vector<SplitCandidate>& parts) {
  SplitCandidate best = empty_result();
  bool kept = false;
  for (SplitCandidate& c : parts) {
    if (c.gain > (kept ? best.gain : -std::numeric_limits<double>::infinity())) {
      best = std::move(c);
      kept = true;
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

  std::vector<SplitCandidate> parts(candidates.size());
  std::vector<char> present(candidates.size(), 0);
  auto evaluate = [&](std::size_t i) {
    const std::uint64_t f = candidates[i];
    if (f >= binned.n_features || slot_of[f] == kNoSlot) return;
    const std::uint32_t j = slot_of[f];
    SplitCandidate c = find_best_split_for_feature_histograms(f, binned, set.grad_slot(j), set.hess_slot(j),
                                                              at(set.missing_grad, j), at(set.missing_hess, j),
                                                              params.feature, monotone_of(params.monotone, f));
    if (rows != nullptr) apply_honest_blend(c, binned, rows->grad, rows->hess, rows->rows, params.feature);
    parts[i] = std::move(c);
    present[i] = 1;
  };
  if (candidates.size() < kParallelFeatures) {
    for (std::size_t i = 0; i < candidates.size(); ++i) evaluate(i);
  } else {
    parallel_for_each_index(candidates.size(), evaluate);
  }

  // Weighted keep-best in candidate order; until a candidate is kept the bar is -inf.
  auto weight_of = [&](std::uint64_t f) { return f < weights.size() ? weights[f] : 1.0; };
  SplitCandidate best = empty_result();
  double best_weighted = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!present[i]) continue;
    const double w = weight_of(parts[i].feature) * parts[i].gain;
    if (w > best_weighted) {
      best_weighted = w;
      best = std::move(parts[i]);
    }
  }
  return best;
}

SplitCandidate find_best_split_rows(const BinnedData& binned, std::span<const double> grad,
                                    std::span<const double> hess, std::span<const std::uint32_t> rows,
                                    std::span<const std::uint64_t> features, const NodeSearchParams& params,
                                    std::span<double> scratch_grad, std::span<double> scratch_hess) {
  std::vector<SplitCandidate> parts(features.size());
  auto evaluate = [&](std::size_t i, std::span<double> sg, std::span<double> sh) {
    const std::uint64_t f = features[i];
    SplitCandidate c = find_best_split_for_feature_rows(binned, f, grad, hess, rows, params.feature, sg, sh,
                                                        monotone_of(params.monotone, f));
    apply_honest_blend(c, binned, grad, hess, rows, params.feature);
    parts[i] = std::move(c);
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
  return reduce_in_order(parts);
}

}  // namespace quorvel
