/*
 * Keeps running sums of what each row gets from trees that were not trained on it, and uses them
 * in two ways. add_out_of_sample feeds the sums tree by tree; blend_predictions scales them up to
 * the whole ensemble and mixes them with the ordinary predictions; monitor_out_of_sample turns the
 * same scaled estimate into a loss and adjusts step_factor. All of them share one OrderedBoost,
 * whose row count is fixed when it is made. The tree count passed in must match the trees behind
 * the sums, because it sets the scale.
 */
#include "model/loop/ordered_boost.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "model/run/objectives.h"
#include "platform/failure.h"
#include "platform/parallel.h"
#include "tree/walks/traversal.h"

namespace quorvel {

OrderedBoost make_ordered_boost(std::size_t n_rows, double base_score) {
  OrderedBoost ob;
  ob.sum.assign(n_rows, 0.0);
  ob.sum_sq.assign(n_rows, 0.0);
  ob.count.assign(n_rows, 0);
  ob.blended.assign(n_rows, base_score);
  ob.monitor_on = n_rows >= 100;
  // Starting at infinity makes the first finite monitored loss count as an improvement.
  ob.best = std::numeric_limits<double>::infinity();
  return ob;
}

void blend_predictions(OrderedBoost& ob, std::size_t r, std::uint64_t n_rounds, std::size_t n_trees,
                       double base_score, std::span<const double> pred) {
  const std::size_t n = ob.sum.size();
  check(pred.size() >= n, "predictions shorter than the ordered-boost rows");
  // Half a cosine wave rising from 0 in round 0 towards 1: a quarter of the way through it is
  // about 0.15, halfway 0.5. The first round therefore uses the plain predictions.
  const double ramp =
      (1.0 - std::cos(std::numbers::pi * static_cast<double>(r) / static_cast<double>(n_rounds))) / 2.0;
  const double t = static_cast<double>(n_trees);
  std::vector<double> d;
  for (std::size_t i = 0; i < n; ++i)
    if (ob.count[i] >= 2) d.push_back(std::fabs(t / ob.count[i] * ob.sum[i] - base_score));
  // The reference variance that a row's own variance is measured against. It stays 0.25 when no
  // row has two out-of-sample trees; otherwise it is the square of half the median, and the 1e-6
  // floor keeps the later division away from zero.
  double var = 0.25;
  if (!d.empty()) {
    const std::size_t mid = d.size() / 2;
    std::nth_element(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(mid), d.end());
    const double m = std::max(d[mid], 1e-6);
    var = (m / 2.0) * (m / 2.0);
  }
  parallel_chunks(n, 8192, [&](std::size_t b, std::size_t end) {
    for (std::size_t i = b; i < end; ++i) {
      const std::uint32_t c = ob.count[i];
      // No tree has left this row out yet, so there is no estimate to blend and c can't be a
      // divisor.
      if (c == 0) {
        ob.blended[i] = pred[i];
        continue;
      }
      const double cd = static_cast<double>(c);
      // The sum covers only c of the t trees, so it is scaled by t / c: with 10 trees, 4 of them
      // out of sample and a sum of 0.8, the estimate is 2 above the base score.
      const double e = ob.sum[i] * t / cd + base_score;
      const double mean = ob.sum[i] / cd;
      const double v = ob.sum_sq[i] / cd - mean * mean;
      // Three factors in [0, 1] multiply. Besides the ramp, a row whose variance equals var gets
      // half, and the count term gives 0.27 at one tree, 0.5 at three and nears 1 with more.
      // Clamping v at 0 absorbs a slightly negative variance from rounding.
      const double w = ramp * (1.0 / (std::max(v, 0.0) / var + 1.0)) * (1.0 / (std::exp(-(cd - 3.0) / 2.0) + 1.0));
      ob.blended[i] = w * e + (1.0 - w) * pred[i];
    }
  });
}

void add_out_of_sample(OrderedBoost& ob, const DecisionTree& tree, const BinnedData& data,
                       std::span<const std::uint32_t> sample, double step) {
  const std::size_t n = ob.sum.size();
  // The flags are cleared for each tree, since the buffer still holds the previous tree's sample.
  ob.in_sample.assign(n, 0);
  for (const auto r : sample) at(ob.in_sample, r) = 1;
  // Each row is written by one chunk only, so the result does not depend on the split.
  parallel_chunks(n, 4096, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      if (ob.in_sample[i]) continue;
      const double o = tree_output_binned(tree, data, i) * step;
      ob.sum[i] += o;
      ob.sum_sq[i] += o * o;
      ob.count[i] += 1;
    }
  });
}

void monitor_out_of_sample(OrderedBoost& ob, bool logistic, std::span<const double> labels, std::size_t n_trees,
                           double base_score, std::span<const double> weights) {
  if (!ob.monitor_on || n_trees < 5) return;
  const std::size_t n = ob.sum.size();
  const double t = static_cast<double>(n_trees);
  check(labels.size() >= n, "labels shorter than the ordered-boost rows");
  check(weights.empty() || weights.size() >= n, "row weights shorter than the ordered-boost rows");
  // Chunk sums folded in chunk order: the same loss on any number of threads.
  struct Part {
    double loss = 0.0;
    double weight = 0.0;
    std::size_t rows = 0;
  };
  const Part total = parallel_reduce_ordered(
      n, 8192, Part{},
      [&](std::size_t b, std::size_t e) {
        Part p;
        for (std::size_t i = b; i < e; ++i) {
          const double w = weights.empty() ? 1.0 : clean_weight(weights[i]);
          // The negated test also drops a NaN weight. A dropped row adds to neither the loss nor
          // the row count tested below.
          if (ob.count[i] < 2 || !(w > 0.0)) continue;
          const double m = base_score + t / ob.count[i] * ob.sum[i];
          const double y = labels[i];
          double loss = 0.0;
          if (logistic) {
            // Keeps the probability off 0 and 1, where a logarithm would be infinite.
            const double pr = std::min(std::max(1.0 / (1.0 + std::exp(-m)), 1e-15), 0.999999999999999);
            loss = -(y * std::log(pr) + (1.0 - y) * std::log(1.0 - pr));
          } else {
            loss = (m - y) * (m - y);
          }
          // Without weights the plain sum, bit for bit.
          p.loss += weights.empty() ? loss : w * loss;
          p.weight += w;
          ++p.rows;
        }
        return p;
      },
      [](Part a, Part b) { return Part{a.loss + b.loss, a.weight + b.weight, a.rows + b.rows}; });
  // With fewer than 20 usable rows the round counts neither as a gain nor as a stall.
  if (total.rows < 20) return;
  const double mean = total.loss / (weights.empty() ? static_cast<double>(total.rows) : total.weight);
  // A smaller gain still counts as a stall and leaves best alone: from a best of 0.5 the loss must
  // fall below 0.4995.
  if (mean < 0.999 * ob.best) {
    ob.best = mean;
    ob.stall = 0;
    return;
  }
  ob.stall += 1;
  if (ob.stall >= 3 && ob.step_factor > 0.25) {
    // Successive cuts give 0.7, 0.49, 0.343 and then 0.25, where the floor holds. A later gain
    // resets the stall count but does not raise the factor again.
    ob.step_factor = std::max(0.7 * ob.step_factor, 0.25);
    ob.stall = 0;
  }
}

}  // namespace quorvel
