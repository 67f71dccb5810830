#pragma once
// Per-round schedules (rank-mix and focus weights of "binary", tree depth by phase, L2 weight)
// and the gradient modifiers applied after the round's gradients are computed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/phase_schedule.h"

namespace quorvel {

// Depth of the first phase with (r + 1) / n_rounds <= its fraction, else max_depth.
std::uint64_t round_depth(const PhaseList& phases, std::uint64_t max_depth, std::size_t r, std::size_t n_rounds);

// lambda_reg x (1 + schedule x r / (n_rounds - 1)) when n_rounds >= 2 and schedule > 0.
double round_lambda(double lambda_reg, double lambda_schedule, std::size_t r, std::size_t n_rounds);

// The saved rank-mix and focus weights of "binary" and the values they take in round r.
struct BinarySchedule {
  double rank_mix_alpha = 0.0;
  double rank_mix_start_frac = 0.0;
  double binary_focus_gamma = 0.0;
  double binary_focus_end_frac = 0.0;
};
struct RoundLossWeights { double rank_mix_alpha, binary_focus_gamma; };
RoundLossWeights round_loss_weights(const BinarySchedule& saved, bool binary, std::size_t r, std::size_t n_rounds);

// Multiplies each row's gradient and hessian by its cleaned weight (finite and > 0, else 0).
// A weight list shorter than the gradient is an internal failure.
void apply_sample_weights(const std::vector<double>& weights, std::vector<double>& grad, std::vector<double>& hess);

// Gradient momentum of factor beta: from the second round on blends the stored vectors in,
// then stores the current ones.
void apply_momentum(double beta, bool first_round, std::vector<double>& grad, std::vector<double>& hess,
                    std::vector<double>& m_grad, std::vector<double>& m_hess);

// Second-moment scaling (beta2, eps): v, the running per-row mean of the squared gradient, takes
// `grad`; `factor` is set to each row's multiplier, the root of v's mean over rows over (eps + the
// root of the row's own v).
void second_moment_factors(double beta2, double eps, const std::vector<double>& grad, std::vector<double>& v,
                           std::vector<double>& factor);

// Clips gradients to [-c, c]; NaN stays NaN.
void clip_gradients(double c, std::vector<double>& grad);

// The split-criterion vectors the growers split on, when they differ from the gradients:
// "auc" with "binary" gives y - mean(y) with unit hessians, both times the row's weight and the
// mean weighted when `weights` is given (a row of weight 0 gets 0 and 0); "rank" gives each row
// hess x r and hess, r the centred mid-rank of its grad / hess among the rows of positive hessian,
// each counting by its hessian in units of their mean (0 and 0 for the others); "sign" the signs,
// with `weights` over the rows of positive weight only, both vectors times the row's weight in
// units of the mean positive weight (0 and 0 elsewhere). Nothing when the criterion leaves the
// vectors as they are.
std::optional<std::pair<std::vector<double>, std::vector<double>>> split_transform(
    std::string_view split_criterion, bool binary, std::span<const double> y, const std::vector<double>& grad,
    const std::vector<double>& hess, const std::vector<double>* weights = nullptr);

}  // namespace quorvel
