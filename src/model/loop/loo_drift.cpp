/*
 * Turns per-row scores into a weighted mean loss over a list of rows and judges from successive
 * losses whether training has drifted. The binary and multiclass losses share one reduction shape:
 * sum weighted losses and weights per chunk, then divide. When no row counts the result is NaN,
 * which the watch skips without changing its state. The DART score buffer must be filled by
 * after_drop first, because the later steps only add to a buffer of matching size.
 */
#include "model/loop/loo_drift.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/numeric.h"
#include "platform/parallel.h"

namespace quorvel {
namespace {

// Fixed chunks of the watched rows, summed in order: the loss does not depend on the thread count.
constexpr std::size_t kLossChunk = 1 << 12;

struct WeightedSum {
  double loss = 0.0, weight = 0.0;
};

WeightedSum add(WeightedSum a, WeightedSum b) { return {a.loss + b.loss, a.weight + b.weight}; }

double mean(WeightedSum s) {
  return s.weight > 0.0 ? s.loss / s.weight : std::numeric_limits<double>::quiet_NaN();
}

// Weighted mean log loss over the listed rows (those below n), score(j, i) the score of rows[j] = i.
template <class Score>
double binary_loss(std::span<const double> labels, const std::vector<double>* weights,
                   std::span<const std::uint32_t> rows, std::size_t n, Score&& score) {
  // Weights that do not reach all n rows are ignored as a whole, so each row then counts 1.
  const bool weighted = weights != nullptr && weights->size() >= n;
  const auto map = [&](std::size_t b, std::size_t e) {
    WeightedSum s;
    for (std::size_t j = b; j < e; ++j) {
      const std::size_t i = rows[j];
      if (i >= n) continue;
      const double w = weighted ? (*weights)[i] : 1.0;
      // Written as a negation so that a NaN weight is skipped along with zero and negative ones.
      if (!(w > 0.0)) continue;
      const double z = score(j, i);
      // Log loss taken straight from the raw score, with no probability to round to 0 or 1; z = 0
      // with label 1 gives log 2, about 0.693.
      s.loss += w * (softplus(z) - labels[i] * z);
      s.weight += w;
    }
    return s;
  };
  return mean(parallel_reduce_ordered(rows.size(), kLossChunk, WeightedSum{}, map, add));
}

}  // namespace

bool LooDriftWatch::rose(double loss) noexcept {
  if (std::isnan(loss)) return false;
  last_ = loss;
  const double adjusted = loss - offset_;
  // The first loss passes because best_ is still infinite. With best_ and best_loss_ both 0.5 the
  // margin is 0.0005: 0.5004 is tolerated, 0.5006 is a rise. The margin scales with the raw loss,
  // since offset_ can bring best_ near zero.
  if (adjusted > best_ + kTolerance * std::abs(best_loss_)) return true;
  if (adjusted < best_) {
    best_ = adjusted;
    best_loss_ = loss;
  }
  return false;
}

void LooDriftWatch::rescaled(double loss) noexcept {
  if (std::isnan(loss) || std::isnan(last_)) return;
  // If rose() read 0.40 and the rescale gives 0.43, offset_ grows by 0.03; a next loss of 0.42
  // then counts as 0.39, a new best.
  offset_ += loss - last_;
  last_ = loss;
}

double binary_model_loss(std::span<const double> pred, std::span<const double> held_back,
                         std::span<const double> labels, const std::vector<double>* weights,
                         std::span<const std::uint32_t> rows) {
  const std::size_t n = std::min(pred.size(), labels.size());
  const bool gap = held_back.size() == rows.size();
  return binary_loss(labels, weights, rows, n,
                     [&](std::size_t j, std::size_t i) { return pred[i] + (gap ? held_back[j] : 0.0); });
}

double binary_rows_loss(std::span<const double> scores, std::span<const double> labels,
                        const std::vector<double>* weights, std::span<const std::uint32_t> rows) {
  if (scores.size() != rows.size()) return std::numeric_limits<double>::quiet_NaN();
  return binary_loss(labels, weights, rows, labels.size(), [&](std::size_t j, std::size_t) { return scores[j]; });
}

double multiclass_model_loss(const std::vector<std::vector<double>>& scores,
                             const std::vector<std::vector<double>>& held_back,
                             std::span<const std::uint32_t> row_class, std::span<const double> class_weights,
                             std::span<const std::uint32_t> rows) {
  const std::size_t k = scores.size();
  if (k == 0) return std::numeric_limits<double>::quiet_NaN();
  std::size_t n = row_class.size();
  for (const auto& s : scores) n = std::min(n, s.size());
  const auto score = [&](std::size_t c, std::size_t j, std::size_t i) {
    const bool gap = c < held_back.size() && held_back[c].size() == rows.size();
    return scores[c][i] + (gap ? held_back[c][j] : 0.0);
  };
  const auto map = [&](std::size_t b, std::size_t e) {
    WeightedSum s;
    for (std::size_t j = b; j < e; ++j) {
      const std::size_t i = rows[j];
      if (i >= n) continue;
      const std::uint32_t y = row_class[i];
      const double w = y < class_weights.size() ? class_weights[y] : 1.0;
      // The class check must precede the loss, which indexes the scores by y.
      if (!(w > 0.0) || y >= k) continue;
      s.loss += w * (log_sum_exp(k, [&](std::size_t c) { return score(c, j, i); }) - score(y, j, i));
      s.weight += w;
    }
    return s;
  };
  return mean(parallel_reduce_ordered(rows.size(), kLossChunk, WeightedSum{}, map, add));
}

void DropRescaleScores::after_drop(std::span<const double> pred, std::span<const double> held_back,
                                   std::span<const std::uint32_t> rows) {
  const std::size_t n = pred.size();
  if (rows.empty()) {
    scores_.assign(pred.begin(), pred.end());
    return;
  }
  const bool gap = held_back.size() == rows.size();
  scores_.resize(rows.size());
  // A row beyond pred still takes a slot, set to 0, so that scores_[j] stays paired with rows[j].
  for (std::size_t j = 0; j < rows.size(); ++j)
    scores_[j] = rows[j] < n ? pred[rows[j]] + (gap ? held_back[j] : 0.0) : 0.0;
}

// Called with -1 and then +1, it adds the restore's change: 1.5 after the drop, with pred going
// from 1.2 to 1.4, ends at 1.7.
void DropRescaleScores::take(std::span<const double> pred, std::span<const std::uint32_t> rows, double sign) {
  const std::size_t n = pred.size();
  if (rows.empty()) {
    if (scores_.size() != n) return;
    parallel_chunks(n, 1 << 14, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) scores_[i] += sign * pred[i];
    });
    return;
  }
  if (scores_.size() != rows.size()) return;
  for (std::size_t j = 0; j < rows.size(); ++j)
    if (rows[j] < n) scores_[j] += sign * pred[rows[j]];
}

}  // namespace quorvel
