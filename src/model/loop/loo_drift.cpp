#include "model/loop/loo_drift.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/numeric.h"
#include "platform/parallel.h"

namespace quorvel {
namespace {

constexpr std::size_t kLossChunk = 1 << 14;

struct WeightedSum {
  double loss = 0.0, weight = 0.0;
};

WeightedSum add(WeightedSum a, WeightedSum b) { return {a.loss + b.loss, a.weight + b.weight}; }

double mean(WeightedSum s) {
  return s.weight > 0.0 ? s.loss / s.weight : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

bool LooDriftWatch::rose(double loss) noexcept {
  if (std::isnan(loss)) return false;
  if (loss > best_ + kTolerance * std::abs(best_)) return true;
  best_ = std::min(best_, loss);
  return false;
}

double binary_model_loss(std::span<const double> pred, std::span<const double> held_back,
                         std::span<const double> labels, const std::vector<double>* weights) {
  const std::size_t n = std::min(pred.size(), labels.size());
  const bool gap = held_back.size() >= n;
  const bool weighted = weights != nullptr && weights->size() >= n;
  const auto map = [&](std::size_t b, std::size_t e) {
    WeightedSum s;
    for (std::size_t i = b; i < e; ++i) {
      const double w = weighted ? (*weights)[i] : 1.0;
      if (!(w > 0.0)) continue;
      const double z = pred[i] + (gap ? held_back[i] : 0.0);
      s.loss += w * (softplus(z) - labels[i] * z);
      s.weight += w;
    }
    return s;
  };
  return mean(parallel_reduce_ordered(n, kLossChunk, WeightedSum{}, map, add));
}

double multiclass_model_loss(const std::vector<std::vector<double>>& scores,
                             const std::vector<std::vector<double>>& held_back,
                             std::span<const std::uint32_t> row_class, std::span<const double> class_weights) {
  const std::size_t k = scores.size();
  if (k == 0) return std::numeric_limits<double>::quiet_NaN();
  std::size_t n = row_class.size();
  for (const auto& s : scores) n = std::min(n, s.size());
  const auto score = [&](std::size_t c, std::size_t i) {
    const bool gap = c < held_back.size() && held_back[c].size() >= n;
    return scores[c][i] + (gap ? held_back[c][i] : 0.0);
  };
  const auto map = [&](std::size_t b, std::size_t e) {
    WeightedSum s;
    for (std::size_t i = b; i < e; ++i) {
      const std::uint32_t y = row_class[i];
      const double w = y < class_weights.size() ? class_weights[y] : 1.0;
      if (!(w > 0.0) || y >= k) continue;
      s.loss += w * (log_sum_exp(k, [&](std::size_t c) { return score(c, i); }) - score(y, i));
      s.weight += w;
    }
    return s;
  };
  return mean(parallel_reduce_ordered(n, kLossChunk, WeightedSum{}, map, add));
}

void take_held_back(std::vector<double>& pred, std::vector<double>& held_back) {
  const std::size_t n = std::min(pred.size(), held_back.size());
  for (std::size_t i = 0; i < n; ++i) pred[i] += held_back[i];
  held_back.clear();
  held_back.shrink_to_fit();
}

}  // namespace quorvel
