#include "model/loop/rank_partner_drift.h"

#include <algorithm>

#include "model/run/pairwise_loss.h"

namespace quorvel {

double rank_model_loss(std::span<const double> pred, std::span<const double> labels,
                       const std::vector<double>* weights) {
  const std::size_t n = std::min(pred.size(), labels.size());
  const bool weighted = weights != nullptr && weights->size() >= n;
  if (n <= kRankWatchRows) {
    const std::span<const double> w = weighted ? std::span<const double>(*weights) : std::span<const double>{};
    return pairwise_logistic_loss(labels, pred, w, n);
  }
  const std::size_t stride = (n + kRankWatchRows - 1) / kRankWatchRows;
  std::vector<double> s, y, w;
  const std::size_t m = (n + stride - 1) / stride;
  s.reserve(m);
  y.reserve(m);
  if (weighted) w.reserve(m);
  for (std::size_t i = 0; i < n; i += stride) {
    s.push_back(pred[i]);
    y.push_back(labels[i]);
    if (weighted) w.push_back((*weights)[i]);
  }
  return pairwise_logistic_loss(y, s, w, s.size());
}

}  // namespace quorvel
