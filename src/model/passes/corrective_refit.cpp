#include "model/passes/corrective_refit.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "helpers/linear_solve.h"
#include "model/features/augmented_matrix.h"
#include "model/model_record.h"
#include "model/passes/ensemble_scores.h"
#include "model/predict/prediction_matrix.h"
#include "model/predict/row_predict.h"
#include "model/run/interrupt.h"
#include "platform/failure.h"
#include "platform/parallel.h"
#include "platform/random.h"
#include "platform/unit_weights.h"
#include "tree/walks/traversal_check.h"
#include "tree/walks/traversal_raw.h"

namespace quorvel {
namespace {

constexpr std::size_t kRowChunk = 4096;
constexpr std::size_t kMinFoldRows = 24;
constexpr double kMaxMultiplier = kMaxBlockMultiplier;  // the model-file checks allow weights down to -it

// Row chunks of the sums over rows: fixed by the row and block counts, so every sum comes out
// the same on any number of threads; larger with many blocks, to bound the per-chunk matrices.
std::size_t sum_chunk(std::size_t n_blocks) { return std::max<std::size_t>(kRowChunk, 16 * n_blocks * n_blocks); }

// Chunks handed to the pool between two interrupt polls.
constexpr std::size_t kChunksPerPoll = 16;

// Asks the caller's interrupt poll, on the driver's thread, and stops the refit when it says so.
// The refit writes the model only at its end, so a stop leaves the model as it was.
struct StopCheck {
  const InterruptPoll* poll = nullptr;
  void operator()() const {
    if (poll != nullptr && *poll && (*poll)()) throw FitInterrupted{};
  }
};

// parallel_reduce_ordered over [0, n) a batch of chunks at a time, with a poll before each
// batch: the chunks and their left-to-right fold are the same, and so is the result.
template <class T, class Map, class Combine>
T polled_reduce_ordered(std::size_t n, std::size_t chunk, T init, Map&& map, Combine&& combine,
                        const StopCheck& stop) {
  chunk = std::max<std::size_t>(chunk, 1);
  const std::size_t batch = chunk * kChunksPerPoll;
  T acc = std::move(init);
  for (std::size_t first = 0; first < n; first += batch) {
    stop();
    const std::size_t len = std::min(batch, n - first);
    acc = parallel_reduce_ordered(
        len, chunk, std::move(acc), [&](std::size_t b, std::size_t e) { return map(first + b, first + e); }, combine);
  }
  return acc;
}

// The rows a fit or a loss reads: all of them, those of one fold, or those of every other fold.
// A row of weight 0 is never read: its label must not move the multipliers.
struct RowFilter {
  enum class Kind { all, in_fold, out_of_fold } kind = Kind::all;
  const std::vector<std::uint32_t>* folds = nullptr;
  std::uint32_t fold = 0;
  std::span<const double> weights;  // empty: every row weighs 1

  bool operator()(std::size_t r) const {
    if (!weights.empty() && !(weights[r] > 0.0)) return false;
    if (kind == Kind::all) return true;
    return ((*folds)[r] == fold) == (kind == Kind::in_fold);
  }
};

// The blocks' contributions to a set of rows: C (rows x B, row-major), the start score of each
// row as prediction has it, and the labels.
struct BlockRows {
  std::size_t n = 0;
  std::size_t blocks = 0;
  std::vector<double> contrib;
  std::vector<double> start;
  std::span<const double> labels;
  std::span<const double> weights;  // empty: every row weighs 1
  std::size_t n_weighted = 0;       // rows of positive weight

  double weight(std::size_t r) const { return weights.empty() ? 1.0 : weights[r]; }
  const double* row(std::size_t r) const { return contrib.data() + r * blocks; }
  double margin(std::size_t r, const std::vector<double>& c) const {
    double eta = start[r];
    const double* cr = row(r);
    for (std::size_t b = 0; b < blocks; ++b) eta += c[b] * cr[b];
    return eta;
  }
};

// The start scores prediction gives rows of x before any tree, and the contributions of every
// block, each tree weighted as prediction weights it. Score splits compare the running score
// (start plus the trees before, without the categorical offsets, as in prediction).
BlockRows block_rows(const QuorvelModel& model, const BinnedData& binned, std::span<const double> x,
                     std::size_t n_rows, std::size_t n_raw, std::span<const double> tree_x, std::size_t tree_width,
                     const std::vector<double>* init_score, std::span<const double> labels,
                     const std::vector<std::uint32_t>& block_of_tree, std::size_t n_blocks, const StopCheck& stop) {
  RowPredictInputs start_in;
  start_in.raw_x = x.data();
  start_in.raw_width = n_raw;
  start_in.n_rows = n_rows;
  start_in.base_score = model.base_score;
  start_in.vertical_prior = &model.vertical_prior;
  start_in.cat_offset_maps = model.cat_offset_maps;
  start_in.binary_offsets = model.task == "binary";
  if (init_score) {
    start_in.init_score = init_score->data();
    start_in.init_len = init_score->size();
  }
  const std::size_t n_trees = model.trees.size();
  std::vector<TreeKinds> kinds;
  kinds.reserve(n_trees);
  for (const auto& tree : model.trees) kinds.push_back(tree_kinds(tree));
  std::vector<double> step(n_trees);
  for (std::size_t t = 0; t < n_trees; ++t)
    step[t] = (t < model.dart_tree_weights.size() ? model.dart_tree_weights[t] : 1.0) * model.learning_rate;

  BlockRows rows;
  rows.n = n_rows;
  rows.blocks = n_blocks;
  rows.contrib.assign(n_rows * n_blocks, 0.0);
  rows.start.resize(n_rows);
  rows.labels = labels;
  // Rows are independent, so how they are cut changes nothing: chunks of about 2^20 tree walks,
  // handed to the pool kChunksPerPoll at a time with a poll between.
  const std::size_t chunk = std::clamp<std::size_t>((std::size_t{1} << 20) / std::max<std::size_t>(n_trees, 1),
                                                    64, kRowChunk);
  const std::size_t batch = chunk * kChunksPerPoll;
  for (std::size_t first = 0; first < n_rows; first += batch) {
    stop();
    parallel_chunks(std::min(batch, n_rows - first), chunk, [&](std::size_t b, std::size_t e) {
      for (std::size_t r = first + b; r < first + e; ++r) {
        rows.start[r] = predict_row(start_in, r);
        double s = predict_truncated_row(start_in, r, 0);
        const RawRow row{tree_x.data() + r * tree_width, tree_width};
        double* cr = rows.contrib.data() + r * n_blocks;
        for (std::size_t t = 0; t < n_trees; ++t) {
          const DecisionTree& tree = model.trees[t];
          const double out = kinds[t].score         ? tree_output_raw_with_score(tree, 0, binned, row, s)
                             : kinds[t].plain_raw() ? tree_output_raw_plain(tree, binned, row)
                                                    : tree_output_raw(tree, 0, binned, row);
          const double g = step[t] * out;
          cr[block_of_tree[t]] += g;
          s += g;
        }
      }
    });
  }
  return rows;
}

// The matrix the trees index for rows of x; none when it is not as wide as the training data
// (virtual features, the running-score column).
struct TreeMatrix {
  AugmentedMatrix built;
  std::span<const double> values;
  std::size_t width = 0;
};

std::optional<TreeMatrix> tree_matrix(const QuorvelModel& model, const BinnedData& binned, std::span<const double> x,
                                      std::size_t n_rows, std::size_t n_raw) {
  TreeMatrix m;
  if (has_engineered_columns(model)) {
    m.built = augment_features(model, x, n_rows, n_raw);
    m.values = m.built.cells;
    m.width = m.built.n_cols;
  } else {
    m.values = x.first(std::min(x.size(), n_rows * n_raw));
    m.width = n_raw;
  }
  if (m.width != binned.n_features || m.values.size() != n_rows * m.width) return std::nullopt;
  return m;
}

// Sums of a weighted normal system over the selected rows: M = Σ a_r C_r C_rᵀ (upper triangle
// filled), v = Σ b_r C_r, the row count, and whether a value was not finite.
struct NormalSums {
  std::vector<double> m, v;
  std::size_t count = 0;
  bool bad = false;
};

template <class RowTerms>
NormalSums normal_sums(const BlockRows& rows, const RowFilter& filter, RowTerms&& terms, const StopCheck& stop) {
  const std::size_t nb = rows.blocks;
  NormalSums init;
  init.m.assign(nb * nb, 0.0);
  init.v.assign(nb, 0.0);
  NormalSums s = polled_reduce_ordered(
      rows.n, sum_chunk(nb), init,
      [&](std::size_t begin, std::size_t end) {
        NormalSums part = init;
        for (std::size_t r = begin; r < end; ++r) {
          if (!filter(r)) continue;
          const double* cr = rows.row(r);
          const auto [a, b] = terms(r);
          bool finite = std::isfinite(a) && std::isfinite(b);
          for (std::size_t i = 0; i < nb; ++i) finite = finite && std::isfinite(cr[i]);
          if (!finite) {
            part.bad = true;
            continue;
          }
          ++part.count;
          for (std::size_t i = 0; i < nb; ++i) {
            part.v[i] += b * cr[i];
            const double ac = a * cr[i];
            for (std::size_t j = i; j < nb; ++j) part.m[i * nb + j] += ac * cr[j];
          }
        }
        return part;
      },
      [](NormalSums acc, const NormalSums& p) {
        for (std::size_t k = 0; k < acc.m.size(); ++k) acc.m[k] += p.m[k];
        for (std::size_t k = 0; k < acc.v.size(); ++k) acc.v[k] += p.v[k];
        acc.count += p.count;
        acc.bad = acc.bad || p.bad;
        return acc;
      },
      stop);
  for (std::size_t i = 0; i < nb; ++i)
    for (std::size_t j = 0; j < i; ++j) s.m[i * nb + j] = s.m[j * nb + i];
  return s;
}

// The solution of M x = v; none when the solve fails or gives a value that is not finite.
std::optional<std::vector<double>> solve(std::size_t nb, const std::vector<double>& m, const std::vector<double>& v) {
  std::vector<double> l, y, x;
  if (!cholesky_solve(nb, m, v, l, y, x) || x.size() != nb) return std::nullopt;
  if (!std::all_of(x.begin(), x.end(), [](double e) { return std::isfinite(e); })) return std::nullopt;
  return x;
}

std::optional<std::vector<double>> fit_least_squares(const BlockRows& rows, const std::vector<double>& target,
                                                     const RowFilter& filter, double ridge, const StopCheck& stop) {
  const std::size_t nb = rows.blocks;
  NormalSums s = normal_sums(
      rows, filter, [&](std::size_t r) { return std::pair{rows.weight(r), rows.weight(r) * target[r]}; }, stop);
  if (s.bad || s.count <= nb) return std::nullopt;
  double trace = 0.0;
  for (std::size_t i = 0; i < nb; ++i) trace += s.m[i * nb + i];
  const double o = trace / static_cast<double>(nb);
  if (!std::isfinite(o) || !(o > 1e-18)) return std::nullopt;
  // The ridge pulls every multiplier toward 1, the plain sum: its fit then never explains the
  // selected rows worse than the plain sum does. Pulled toward 0 it would shrink the ensemble.
  const double pull = ridge * o + 1e-12 * o;
  for (std::size_t i = 0; i < nb; ++i) {
    s.m[i * nb + i] += pull;
    s.v[i] += pull;
  }
  return solve(nb, s.m, s.v);
}

double positive(double label) { return label > 0.5 ? 1.0 : 0.0; }

double sigmoid50(double eta) { return 1.0 / (1.0 + std::exp(-std::clamp(eta, -50.0, 50.0))); }

// The ridge is scaled as the least-squares one is, by the blocks' summed curvature over the
// selected rows: trace(Σ_r h_r C_r C_rᵀ) / B, with h_r = max(p(1 - p), 1e-8) the logistic curvature
// of row r at the plain sum (every multiplier 1, where the ridge pulls and the iterations start),
// as the least-squares trace has h_r = 1. A scale taken per row instead (a mean) would leave the
// pull n times weaker than the same corrective_lambda gives "regression".
std::optional<std::vector<double>> fit_logistic(const BlockRows& rows, const RowFilter& filter, double ridge,
                                                const StopCheck& stop) {
  const std::size_t nb = rows.blocks;
  const std::vector<double> ones(nb, 1.0);
  double q = 0.0;
  std::size_t count = 0;
  for (std::size_t r = 0; r < rows.n; ++r) {
    if (!filter(r)) continue;
    const double* cr = rows.row(r);
    double sq = 0.0;
    for (std::size_t b = 0; b < nb; ++b) {
      if (!std::isfinite(cr[b])) return std::nullopt;
      sq += cr[b] * cr[b];
    }
    const double p = sigmoid50(rows.margin(r, ones));
    q += rows.weight(r) * std::max(p * (1.0 - p), 1e-8) * sq;
    ++count;
  }
  if (count <= nb) return std::nullopt;
  const double scale = q / static_cast<double>(nb);
  if (!std::isfinite(scale) || !(scale > 1e-18)) return std::nullopt;
  const double lambda = std::max(scale, 1e-12) * ridge;
  std::vector<double> w(nb, 1.0);
  for (int iter = 0; iter < 12; ++iter) {
    NormalSums s = normal_sums(
        rows, filter,
        [&](std::size_t r) {
          const double p = sigmoid50(rows.margin(r, w));
          const double weight = rows.weight(r);
          return std::pair{weight * std::max(p * (1.0 - p), 1e-8), weight * (positive(rows.labels[r]) - p)};
        },
        stop);
    if (s.bad) return std::nullopt;
    for (std::size_t b = 0; b < nb; ++b) {
      s.v[b] -= (w[b] - 1.0) * lambda;
      s.m[b * nb + b] += lambda;
    }
    const auto delta = solve(nb, s.m, s.v);
    if (!delta) return std::nullopt;
    double largest = 0.0;
    for (std::size_t b = 0; b < nb; ++b) {
      const double d = std::clamp((*delta)[b], -1.0, 1.0);
      w[b] = std::clamp(w[b] + d, -kMaxMultiplier, kMaxMultiplier);
      largest = std::max(largest, std::abs(d));
    }
    if (largest < 1e-5) break;
  }
  return w;
}

// Weighted sum of the logistic losses of the selected rows under multipliers c; none when no
// row was selected or the sum is not finite.
std::optional<double> logistic_loss(const BlockRows& rows, const RowFilter& filter, const std::vector<double>& c) {
  double sum = 0.0;
  std::size_t count = 0;
  for (std::size_t r = 0; r < rows.n; ++r) {
    if (!filter(r)) continue;
    const double eta = std::clamp(rows.margin(r, c), -50.0, 50.0);
    sum += rows.weight(r) * std::log1p(std::exp(rows.labels[r] > 0.5 ? -eta : eta));
    ++count;
  }
  if (count == 0 || !std::isfinite(sum)) return std::nullopt;
  return sum;
}

// Weighted sum of the squared errors of the selected rows under multipliers c.
std::optional<double> squared_error(const BlockRows& rows, const RowFilter& filter, const std::vector<double>& c) {
  double sum = 0.0;
  for (std::size_t r = 0; r < rows.n; ++r) {
    if (!filter(r)) continue;
    const double e = rows.labels[r] - rows.margin(r, c);
    sum += rows.weight(r) * e * e;
  }
  if (!std::isfinite(sum)) return std::nullopt;
  return sum;
}

std::vector<double> blend(const std::vector<double>& w, double beta) {
  std::vector<double> c(w.size());
  for (std::size_t b = 0; b < w.size(); ++b) c[b] = (std::clamp(w[b], -kMaxMultiplier, kMaxMultiplier) - 1.0) * beta + 1.0;
  return c;
}

struct RefitSettings {
  bool binary = false;
  double ridge = 1.0;
  double beta = 1.0;
  double rho = 0.0;
};

std::optional<std::vector<double>> fit_multipliers(const RefitSettings& s, const BlockRows& rows,
                                                   const std::vector<double>& target, const RowFilter& filter,
                                                   const StopCheck& stop) {
  return s.binary ? fit_logistic(rows, filter, s.ridge, stop) : fit_least_squares(rows, target, filter, s.ridge, stop);
}

// K-fold audit on the training rows: each fold's multipliers, fitted on the other folds, must
// beat the plain sum on the fold by more than the price of B parameters.
bool audit_passes(const RefitSettings& s, const BlockRows& rows, const std::vector<double>& target,
                  const std::vector<std::uint32_t>& folds, std::uint32_t k_folds, const StopCheck& stop) {
  const std::size_t nb = rows.blocks;
  const std::vector<double> ones(nb, 1.0);
  double e_new = 0.0, e_old = 0.0;
  std::size_t n_a = 0;
  for (std::uint32_t k = 0; k < k_folds; ++k) {
    const RowFilter train{RowFilter::Kind::out_of_fold, &folds, k, rows.weights};
    const RowFilter held{RowFilter::Kind::in_fold, &folds, k, rows.weights};
    stop();
    const auto w = fit_multipliers(s, rows, target, train, stop);
    if (!w) return false;
    const std::vector<double> c = blend(*w, s.beta);
    if (s.binary) {
      const auto l_old = logistic_loss(rows, held, ones), l_new = logistic_loss(rows, held, c);
      if (!l_old || !l_new) return false;
      e_old += *l_old;
      e_new += *l_new;
      continue;
    }
    std::size_t in_fold = 0;
    for (std::size_t r = 0; r < rows.n; ++r) {
      if (!held(r)) continue;
      const double* cr = rows.row(r);
      if (!std::isfinite(target[r]) || !std::all_of(cr, cr + nb, [](double v) { return std::isfinite(v); }))
        return false;
      double fitted = 0.0, plain = 0.0;
      for (std::size_t b = 0; b < nb; ++b) {
        fitted += c[b] * cr[b];
        plain += cr[b];
      }
      e_new += rows.weight(r) * (target[r] - fitted) * (target[r] - fitted);
      e_old += rows.weight(r) * (target[r] - plain) * (target[r] - plain);
      ++in_fold;
    }
    if (in_fold < kMinFoldRows) return false;
    n_a += in_fold;
  }
  if (!std::isfinite(e_new) || !std::isfinite(e_old) || !(e_old > 1e-24)) return false;
  const double b = static_cast<double>(nb);
  if (s.binary)
    return e_new + std::log(static_cast<double>(std::max<std::size_t>(rows.n_weighted, 2))) * b / 2.0 <=
           (1.0 - s.rho) * e_old;
  const double na = static_cast<double>(n_a);
  return n_a >= kMinFoldRows && e_new <= (1.0 - s.rho) * e_old &&
         na * std::log(std::max(e_new / e_old, 1e-30)) + b * std::log(na) <= 0.0;
}

// The check on the evaluation rows: the multipliers must beat the plain sum there by more than
// the price of B parameters.
bool evaluation_accepts(const RefitSettings& s, const BlockRows& eval, const std::vector<double>& c) {
  const std::vector<double> ones(eval.blocks, 1.0);
  const double nb = static_cast<double>(eval.blocks);
  const double big_n = static_cast<double>(std::max<std::size_t>(eval.n, 2));
  if (s.binary) {
    const RowFilter all{};
    const auto l0 = logistic_loss(eval, all, ones), l1 = logistic_loss(eval, all, c);
    if (!l0 || !l1) return false;
    return !(*l1 + std::log(big_n) * nb / 2.0 > (1.0 - s.rho) * *l0);
  }
  const auto e0 = squared_error(eval, RowFilter{}, ones), e1 = squared_error(eval, RowFilter{}, c);
  if (!e0 || !e1) return false;
  if (*e1 > (1.0 - s.rho) * *e0) return false;
  return !(nb * std::log(big_n) + big_n * std::log(std::max(*e1 / std::max(*e0, 1e-30), 1e-30)) > 0.0);
}

}  // namespace

std::vector<std::uint32_t> corrective_block_of_tree(std::size_t n_trees, std::size_t n_blocks) {
  std::vector<std::uint32_t> block(n_trees, 0);
  for (std::size_t b = 0; b < n_blocks; ++b) {
    const std::size_t start = b * n_trees / n_blocks;
    const std::size_t end = std::min(n_trees, std::max((b + 1) * n_trees / n_blocks, start + 1));
    for (std::size_t t = start; t < end; ++t) block[t] = static_cast<std::uint32_t>(b);
  }
  return block;
}

std::optional<AuditFolds> corrective_audit_folds(double fraction, std::size_t n_rows, std::size_t n_blocks,
                                                 std::uint64_t seed, bool binary) {
  const double a = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 0.5);
  if (!(a > 0.0) || n_rows < 80 || n_blocks + 2 >= n_rows) return std::nullopt;
  const auto k = static_cast<std::uint32_t>(std::min(std::max(std::round(1.0 / a), 2.0), 10.0));
  const std::uint64_t salt = binary ? 0xB10CC0A7E57B1A5EULL : 0xC0B10C0A7E575EEDULL;
  AuditFolds folds{std::vector<std::uint32_t>(n_rows), k};
  std::vector<std::size_t> sizes(k, 0);
  for (std::size_t i = 0; i < n_rows; ++i) {
    folds.fold[i] = static_cast<std::uint32_t>(splitmix64_mix((seed ^ salt) + 0x9E3779B97F4A7C15ULL + i) % k);
    ++sizes[folds.fold[i]];
  }
  const std::size_t largest = *std::max_element(sizes.begin(), sizes.end());
  const std::size_t smallest = *std::min_element(sizes.begin(), sizes.end());
  if (smallest < kMinFoldRows || n_rows - largest < std::max<std::size_t>(32, n_blocks + 2)) return std::nullopt;
  return folds;
}

void run_corrective_block_refit(QuorvelModel& model, const BinnedData& binned, std::span<const double> x,
                                std::size_t n_rows, std::size_t n_raw, std::span<const double> labels,
                                const std::vector<double>* init_score, const std::vector<double>* sample_weight,
                                const CorrectiveEvalRows* eval, const InterruptPoll* interrupt) {
  const StopCheck stop{interrupt};
  const bool binary = model.task == "binary";
  const std::size_t n_trees = model.trees.size();
  if (!model.corrective_block_refit || !(binary || model.task == "regression")) return;
  if (labels.size() != n_rows || n_rows == 0 || !(std::abs(model.learning_rate) > 1e-15)) return;
  if (n_trees < model.corrective_min_trees || model.dart_rate > 0.0) return;
  const std::size_t b0 = static_cast<std::size_t>(std::min<std::uint64_t>(model.corrective_blocks, n_trees));
  if (b0 > std::max<std::size_t>(n_rows - 1, 1)) return;
  const std::size_t nb = std::max<std::size_t>(b0, 1);
  if (init_score) check(init_score->size() >= n_rows, "corrective refit: initial scores shorter than the rows");

  const auto matrix = tree_matrix(model, binned, x, n_rows, n_raw);
  if (!matrix) return;
  const std::vector<std::uint32_t> block_of_tree = corrective_block_of_tree(n_trees, nb);
  BlockRows rows =
      block_rows(model, binned, x, n_rows, n_raw, matrix->values, matrix->width, init_score, labels, block_of_tree, nb,
                 stop);
  // The rows weigh as training weighed them, in units of their mean positive weight so that the
  // audit's price of B parameters means the same at any scale of the weights.
  const std::vector<double> row_weights = unit_weights(pass_row_weights(sample_weight, n_rows), n_rows);
  rows.weights = row_weights;
  rows.n_weighted = row_weights.empty() ? n_rows
                                        : static_cast<std::size_t>(std::count_if(row_weights.begin(), row_weights.end(),
                                                                                 [](double w) { return w > 0.0; }));
  const RowFilter all{RowFilter::Kind::all, nullptr, 0, rows.weights};
  std::vector<double> target(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) target[r] = labels[r] - rows.start[r];

  // The evaluation rows, when they can be rebuilt as prediction sees them.
  std::optional<BlockRows> eval_rows;
  if (eval && eval->n_rows > 0 && eval->labels.size() == eval->n_rows && eval->raw.size() == eval->n_rows * n_raw &&
      (!eval->init_score || eval->init_score->size() == eval->n_rows)) {
    if (const auto em = tree_matrix(model, binned, eval->raw, eval->n_rows, n_raw))
      eval_rows = block_rows(model, binned, eval->raw, eval->n_rows, n_raw, em->values, em->width, eval->init_score,
                             eval->labels, block_of_tree, nb, stop);
  }

  RefitSettings s;
  s.binary = binary;
  s.ridge = std::max(model.corrective_lambda, 0.0);
  s.beta = model.corrective_blend;
  s.rho = model.corrective_min_rel_improve;
  if (const auto folds = corrective_audit_folds(model.corrective_audit_fraction, n_rows, nb, model.seed, binary)) {
    if (!audit_passes(s, rows, target, folds->fold, folds->k, stop)) return;
  }
  const auto w = fit_multipliers(s, rows, target, all, stop);
  if (!w) return;
  const std::vector<double> c = blend(*w, s.beta);
  // Never a correction that fits the weighted training rows worse than the plain sum.
  const std::vector<double> ones(nb, 1.0);
  const auto l_plain = binary ? logistic_loss(rows, all, ones) : squared_error(rows, all, ones);
  const auto l_fitted = binary ? logistic_loss(rows, all, c) : squared_error(rows, all, c);
  if (!l_plain || !l_fitted || *l_fitted > *l_plain) return;
  if (eval_rows && !evaluation_accepts(s, *eval_rows, c)) return;

  std::vector<double> weights(n_trees);
  for (std::size_t t = 0; t < n_trees; ++t)
    weights[t] = (t < model.dart_tree_weights.size() ? model.dart_tree_weights[t] : 1.0) * c[block_of_tree[t]];
  model.dart_tree_weights = std::move(weights);
}

}  // namespace quorvel
