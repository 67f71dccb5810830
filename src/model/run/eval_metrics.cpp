/*
 * Turns labels and raw model scores into a single loss for each call. The string form of eval_loss
 * resolves the task and metric names, then hands over to the Task form, which checks both lengths
 * before its loops index the vectors directly. There, binary and rank use roc_auc only when asked
 * for and when both classes occur; rank otherwise takes the pairwise loss, and the log-loss is
 * what remains for both. multiclass_eval_logloss stands apart because it reads k scores per row.
 */
#include "model/run/eval_metrics.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <numeric>

#include "model/run/pairwise_loss.h"
#include "platform/failure.h"
#include "platform/numeric.h"

namespace quorvel {

bool is_auc_metric(std::string_view eval_metric) {
  std::string lower(eval_metric);
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "auc" || lower == "1-auc" || lower == "roc_auc";
}

double roc_auc(const std::vector<double>& y, const std::vector<double>& pred, std::size_t n) {
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // NaN scores take the ends of the total order instead of breaking the sort.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return total_less(pred[a], pred[b]); });
  // Rank-sum method: add the positives' 1-based ranks, subtract the least sum they could have, and
  // divide by the number of positive-negative pairs. Labels 0, 1, 0, 1 with scores 0.1, 0.4, 0.4,
  // 0.8 have ranks 1, 2.5, 2.5, 4, so (6.5 - 3) / 4 = 0.875.
  double rank_sum = 0.0, positives = 0.0;
  std::size_t a = 0;
  while (a < n) {
    const double first = pred[order[a]];
    // Distance is measured from the group's first score, so small steps cannot chain: 0, 0.8e-12
    // and 1.6e-12 form two groups.
    std::size_t b = a;
    while (b + 1 < n && std::fabs(pred[order[b + 1]] - first) <= 1e-12) ++b;
    const double mid = (static_cast<double>(a) + static_cast<double>(b) + 2.0) / 2.0;
    for (std::size_t k = a; k <= b; ++k) {
      if (y[order[k]] > 0.5) {
        rank_sum += mid;
        positives += 1.0;
      }
    }
    a = b + 1;
  }
  const double negatives = static_cast<double>(n) - positives;
  const double auc = (rank_sum - positives * (positives + 1.0) / 2.0) / (positives * negatives);
  return std::min(std::max(auc, 0.0), 1.0);
}

double eval_loss(const std::string& task, const std::string& eval_metric, const std::vector<double>& y,
                 const std::vector<double>& pred, std::size_t n) {
  return eval_loss(parse_task(task), is_auc_metric(eval_metric), y, pred, n);
}

double eval_loss(Task task, bool auc, const std::vector<double>& y, const std::vector<double>& pred, std::size_t n) {
  // n - 1 cannot wrap here, since n above a size is at least 1.
  if (n > y.size()) fail_index(n - 1, y.size());
  if (n > pred.size()) fail_index(n - 1, pred.size());
  const double dn = static_cast<double>(n);
  if (task == Task::rank || task == Task::binary) {
    if (auc && n >= 1) {
      std::size_t p = 0;
      for (std::size_t i = 0; i < n; ++i) p += y[i] > 0.5;
      if (p > 0 && p < n) return 1.0 - roc_auc(y, pred, n);
    }
    // A rank score only orders the rows: its loss is that of the pairs, which a shift of every
    // score leaves alone, with the labels read as training reads them. Without a pair, as 1 - AUC
    // without one, the log-loss of the labels so read.
    const bool rank = task == Task::rank;
    if (rank) {
      std::size_t p = 0;
      for (std::size_t i = 0; i < n; ++i) p += y[i] > 0.5;
      if (p > 0 && p < n) return pairwise_logistic_loss(y, pred, {}, n);
    }
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      // The clamp keeps both logarithms finite: a score of 1000 against label 0 costs about 34.5
      // instead of infinity.
      const double p = std::min(std::max(1.0 / (1.0 + std::exp(-pred[i])), 1e-15), 1.0 - 1e-15);
      const double label = rank ? (y[i] > 0.5 ? 1.0 : 0.0) : y[i];
      sum += label * std::log(p) + (1.0 - label) * std::log(1.0 - p);
    }
    return -sum / dn;
  }
  if (task == Task::poisson) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double mu = std::max(std::exp(pred[i]), 1e-15);
      // y * log(y / mu) tends to 0 as y does, so a zero label leaves just mu and log(0) is never
      // taken.
      sum += y[i] > 0.0 ? y[i] * std::log(y[i] / mu) - (y[i] - mu) : mu;
    }
    return 2.0 * sum / dn;
  }
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += (pred[i] - y[i]) * (pred[i] - y[i]);
  return sum / dn;
}

double multiclass_eval_logloss(const std::vector<double>& y, const std::vector<double>& scores, std::size_t n,
                               std::size_t k) {
  if (n > y.size()) fail_index(n - 1, y.size());
  double sum = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t base = j * k;
    double m = -std::numeric_limits<double>::infinity();
    for (std::size_t c = 0; c < k; ++c) {
      const double s = at(scores, base + c);
      if (!std::isnan(s) && s > m) m = s;
    }
    double total = 0.0;
    // Subtracting the row maximum makes the largest term 1, so exp cannot overflow: scores 1000
    // and 1001 give a total of about 1.368, and class 1 a loss of about 0.313.
    for (std::size_t c = 0; c < k; ++c) total += std::exp(scores[base + c] - m);
    const std::uint64_t cls = saturating_cast<std::uint64_t>(y[j]);
    check(cls < k, "evaluation label beyond the class count");
    sum += -(scores[base + cls] - m - std::log(total));
  }
  return sum / static_cast<double>(n);
}

}  // namespace quorvel
