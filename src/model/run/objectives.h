#pragma once
// Start scores from the labels and per-row gradients and hessians of the training loss, by task.
#include <cmath>
#include <cstddef>
#include <optional>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

struct QuorvelModel;

// The task of a fit, parsed once when it starts. A name no loss knows trains as squared error
// on the raw labels.
enum class Task : std::uint8_t { regression, binary, poisson, rank, multiclass, other };

constexpr Task parse_task(std::string_view name) noexcept {
  if (name == "regression") return Task::regression;
  if (name == "binary") return Task::binary;
  if (name == "poisson") return Task::poisson;
  if (name == "rank") return Task::rank;
  if (name == "multiclass") return Task::multiclass;
  return Task::other;
}

// What the loss of a single-output task reads from the model's options.
struct ObjectiveSettings {
  Task task = Task::regression;
  std::vector<double> class_weights;
  double binary_focus_gamma = 0.0;
  double rank_mix_alpha = 0.0;
  double rank_pair_temperature = 1.0;
  double huber_delta = 0.0;
};

// Class weights (w0, w1) of "binary": entries 0 and 1 when the list has at least two, each 1.0
// unless finite and positive.
struct ClassWeights { double w0 = 1.0, w1 = 1.0; };
ClassWeights binary_class_weights(const std::vector<double>& class_weights);

// A sample weight counts only when finite and positive; otherwise it is 0.
inline double clean_weight(double w) { return (std::isfinite(w) && w > 0.0) ? w : 0.0; }

// The start score the labels give. For "regression", "binary" and "poisson" `base_score` is
// set and `class_base_scores` emptied; "multiclass" fills `class_base_scores` only; any other
// task sets neither (both stay absent).
struct StartScore {
  std::optional<double> base_score;
  std::optional<std::vector<double>> class_base_scores;
};
StartScore start_score_from_labels(const std::string& task, const std::vector<double>& class_weights,
                                   std::span<const double> y, std::size_t n,
                                   const std::vector<double>* sample_weight);

// Fills grad[i] and hess[i] for every label i (n = y.size()) at the raw predictions pred.
// pred, grad and hess must hold at least n values (an internal failure otherwise). `weights`
// are the rows' sample weights (empty: every row weighs 1): only "rank" reads them here, to weigh
// every pair (rank_pair_gradients) and give a row of weight 0 a gradient and hessian of +0; the
// caller still weighs every row's gradient and hessian by its weight. "rank" steps on every pair
// of rows of different class: against one partner drawn a row for the fit, the trees fitted the
// drawn pairs (beside a many-level column their training loss fell to half that of the other
// pairs) and the held-out pair loss rose round after round.
void compute_gradients(const ObjectiveSettings& s, std::span<const double> y,
                       const std::vector<double>& pred, std::vector<double>& grad,
                       std::vector<double>& hess, std::span<const double> weights = {});

// The gradient and hessian of a loss whose row i depends on row i alone, for rows [b, e):
// compute_gradients fills every row with it, and a pass that has just updated a chunk's
// predictions can fill that chunk's next gradients while the rows are in cache.
struct RowGradients {
  Task task = Task::binary;  // binary or regression
  ClassWeights cw;
  double focus_gamma = 0.0;
  double huber_delta = 0.0;  // regression: 0 for squared error
  void fill(const double* y, const double* pred, double* grad, double* hess, std::size_t b, std::size_t e) const;
};
// The row kernel of the objective when it has one (binary without the rank mix, regression
// with a fixed Huber threshold): equal bits to compute_gradients, row by row.
std::optional<RowGradients> row_gradients(const ObjectiveSettings& s);

// The training loss the passes after the rounds check under "rank" (pass_training_loss) pairs every
// row with one row of the other class (label above 0.5 or not), fixed by the row's index: its
// loss is the logistic loss of the difference of the two scores. Only rows of
// positive weight (clean_weight of `weights`; empty: every row weighs 1) take part: a partner is
// drawn among the positive-weight rows of the other class with a chance in proportion to its
// weight, so that a row of weight 2 is drawn as often as two copies of it, and a row of weight 0
// is nobody's partner and is paired with itself (its own weight keeps it out of every sum). Row
// i takes slot q = (i x 0x9E3779B1) mod m of the m rows of the other class: when their weights
// are all equal (no weights, for one) its partner is the q-th of them; otherwise the row whose
// share of their summed weight holds the point (q + f) / m of it, f in (0, 1) hashed from i.
// The partner of each row; empty when the positive-weight rows hold one class only (the loss is
// then logistic per row).
std::vector<std::size_t> rank_partners(std::span<const double> y, std::span<const double> weights = {});

// "rank" over every pair of rows of different class: grad[i] and
// hess[i] of the pairwise logistic loss of all (positive, negative) pairs of positive-weight rows
// (clean_weight of `weights`; empty: every row weighs 1), each pair weighing w_i x w_j, scaled to
// (W+ + W-) / 2 times their weighted mean (W+, W-: the classes' summed weights), so that with
// classes of equal weight a row's terms are what a partner drawn at random gives on average. Exact up to
// 65,536 pairs, from 256-bin score histograms beyond. Like compute_gradients the terms are not yet
// multiplied by the row's own weight; a row of weight 0 gets +0. With one class only, the
// logistic loss per row.
void rank_pair_gradients(std::span<const double> y, const std::vector<double>& pred, std::vector<double>& grad,
                         std::vector<double>& hess, std::span<const double> weights = {});

// The threshold of the adaptive Huber loss (huber_delta < 0): 1.345 x 1.4826 x MAD of a
// strided sample of at most 16384 finite residuals; 0 (squared error) with 3 or fewer.
double adaptive_huber_delta(std::span<const double> y, const std::vector<double>& pred);

// The settings the model's options give the loss.
ObjectiveSettings objective_settings(const QuorvelModel& model);

}  // namespace quorvel
