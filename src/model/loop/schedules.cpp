#include "model/loop/schedules.h"

#include <algorithm>
#include <cmath>

#include "helpers/rank_transform.h"
#include "platform/failure.h"
#include "platform/unit_weights.h"

namespace quorvel {

std::uint64_t round_depth(const PhaseList& phases, std::uint64_t max_depth, std::size_t r, std::size_t n_rounds) {
  const double t_next = static_cast<double>(r + 1) / static_cast<double>(n_rounds);
  for (const auto& [fraction, depth] : phases)
    if (t_next <= fraction) return depth;
  return max_depth;
}

double round_lambda(double lambda_reg, double lambda_schedule, std::size_t r, std::size_t n_rounds) {
  if (n_rounds >= 2 && lambda_schedule > 0.0)
    return lambda_reg * (1.0 + lambda_schedule * static_cast<double>(r) / static_cast<double>(n_rounds - 1));
  return lambda_reg;
}

RoundLossWeights round_loss_weights(const BinarySchedule& saved, bool binary, std::size_t r, std::size_t n_rounds) {
  RoundLossWeights w{saved.rank_mix_alpha, saved.binary_focus_gamma};
  if (!binary) return w;
  const double t = static_cast<double>(r) / static_cast<double>(n_rounds);
  if (saved.rank_mix_alpha > 0.0) w.rank_mix_alpha = t + 1e-12 >= saved.rank_mix_start_frac ? saved.rank_mix_alpha : 0.0;
  if (saved.binary_focus_gamma > 0.0 && saved.binary_focus_end_frac > 0.0)
    w.binary_focus_gamma = t + 1e-12 < saved.binary_focus_end_frac ? saved.binary_focus_gamma : 0.0;
  return w;
}

void apply_sample_weights(const std::vector<double>& weights, std::vector<double>& grad, std::vector<double>& hess) {
  if (weights.size() < grad.size()) fail_index(weights.size(), weights.size());
  for (std::size_t i = 0; i < grad.size(); ++i) {
    const double w = weights[i];
    const double clean = (std::isfinite(w) && w > 0.0) ? w : 0.0;
    grad[i] *= clean;
    at(hess, i) *= clean;
  }
}

void apply_momentum(double beta, bool first_round, std::vector<double>& grad, std::vector<double>& hess,
                    std::vector<double>& m_grad, std::vector<double>& m_hess) {
  const std::size_t n = grad.size();
  check(hess.size() == n && m_grad.size() == n && m_hess.size() == n, "momentum buffers differ in length");
  for (std::size_t i = 0; i < n; ++i) {
    if (!first_round) {
      grad[i] = (1.0 - beta) * grad[i] + beta * m_grad[i];
      hess[i] = (1.0 - beta) * hess[i] + beta * m_hess[i];
    }
    m_grad[i] = grad[i];
    m_hess[i] = hess[i];
  }
}

void second_moment_factors(double beta2, double eps, const std::vector<double>& grad, std::vector<double>& v,
                           std::vector<double>& factor) {
  const std::size_t n = grad.size();
  check(v.size() == n, "second-moment buffer differs in length");
  factor.resize(n);
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = beta2 * v[i] + (1.0 - beta2) * grad[i] * grad[i];
    sum += v[i];
  }
  double mean = sum / static_cast<double>(n);
  if (std::isnan(mean)) mean = eps * eps;
  const double s = std::sqrt(std::max(mean, eps * eps));
  for (std::size_t i = 0; i < n; ++i) factor[i] = s / (eps + std::sqrt(v[i]));
}

void clip_gradients(double c, std::vector<double>& grad) {
  for (auto& g : grad)
    if (!std::isnan(g)) g = std::min(c, std::max(-c, g));
}

std::optional<std::pair<std::vector<double>, std::vector<double>>> split_transform(
    std::string_view split_criterion, bool binary, std::span<const double> y, const std::vector<double>& grad,
    const std::vector<double>& hess, const std::vector<double>* weights) {
  if (split_criterion == "auc" && binary) {
    const std::size_t n = grad.size();
    check(y.size() >= n && (weights == nullptr || weights->size() >= n), "split transform: labels or weights too short");
    const auto weight = [&](std::size_t i) { return weights == nullptr ? 1.0 : (*weights)[i]; };
    double sum = 0.0, total = 0.0;
    for (std::size_t i = 0; i < n; ++i)
      if (weight(i) > 0.0) {  // a weightless row's label is never read
        sum += weight(i) * y[i];
        total += weight(i);
      }
    const double mean = total > 0.0 ? sum / total : 0.0;
    std::vector<double> g(n, 0.0), h(n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
      if (weight(i) > 0.0) {
        g[i] = weight(i) * (y[i] - mean);
        h[i] = weight(i);
      }
    return std::make_pair(std::move(g), std::move(h));
  }
  if (split_criterion == "rank") {
    // Each row's Newton step -g / h, ranked with the rows counting by their hessians, and the
    // round's own hessians kept: a leaf's summed ranks then weigh its rows as the loss does (a
    // rare class as much as a common one when the loss balances them), lambda_reg and
    // min_child_weight read the hessian sums they read under "newton", and a row's weight,
    // whatever multiplies both its vectors, counts once, in its hessian.
    const std::size_t n = grad.size();
    check(hess.size() >= n, "split transform: hessians too short");
    const std::vector<double> units = unit_weights(hess, n);
    std::vector<double> step(n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
      if (units[i] > 0.0) step[i] = grad[i] / hess[i];
    const std::vector<double> ranks = weighted_centred_ranks(step, units);
    std::vector<double> g(n, 0.0), h(n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
      if (units[i] > 0.0) {
        h[i] = hess[i];
        g[i] = hess[i] * ranks[i];
      }
    return std::make_pair(std::move(g), std::move(h));
  }
  if (weights == nullptr) return rank_transform(grad, split_criterion);
  // Weighted rows: only rows of positive weight take a sign, and each weighs by its weight in
  // units of the mean positive weight, so that a row of weight 0 does not split and the weights
  // act by their ratios alone.
  const std::size_t n = grad.size();
  check(weights->size() >= n, "split transform: weights too short");
  const std::vector<double> units = unit_weights(*weights, n);
  std::vector<double> kept;
  std::vector<std::size_t> where;
  for (std::size_t i = 0; i < n; ++i)
    if (units[i] > 0.0) {
      kept.push_back(grad[i]);
      where.push_back(i);
    }
  auto ranked = rank_transform(kept, split_criterion);
  if (!ranked) return ranked;
  std::vector<double> g(n, 0.0), h(n, 0.0);
  for (std::size_t k = 0; k < where.size(); ++k) {
    const double u = units[where[k]];
    g[where[k]] = u * ranked->first[k];
    h[where[k]] = u * ranked->second[k];
  }
  return std::make_pair(std::move(g), std::move(h));
}

}  // namespace quorvel
