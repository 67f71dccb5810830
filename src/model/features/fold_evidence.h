#pragma once
// Categorical fold evidence: numeric columns saying how far the target of a row's group (the
// rows sharing its values in a tuple of categorical columns) lies from the overall target.
// The fit searches the tuples and encodes the training rows out of fold; the apply rebuilds the
// columns of new rows from the saved tables. Both produce the same column layout:
//   one output (K = 1): per tuple its evidence column (then its dual-prior and counter columns
//     when those settings are on), the overall aggregate, then for the single, pair and wide
//     (3-4 columns) groups that hold a tuple their sum column and, with cfe_aggmax, max column;
//   K > 1 ("multiclass"): per class its sum column and, with cfe_aggmax, max column.
// The residual tables of the fit driver give one column per tuple and then their aggregate.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "model/encoding_tables.h"
#include "model/run/interrupt.h"

namespace quorvel {

struct QuorvelModel;

using Columns = std::vector<std::vector<double>>;

// How a cell's mean is compared with the prior: by difference ("regression", "poisson",
// "rank"), or by clamped log-odds difference ("binary", "multiclass").
enum class EvidenceMode { residual, log_odds };
EvidenceMode evidence_mode(const std::string& task);

// max(cfe_smooth, 1e-6)
double evidence_smoothing(double cfe_smooth);

// The values one tuple gives every row: n_rows x K evidence and dual-prior values (the latter
// only when asked for), n_rows counter values (likewise), and the tuple's arity.
struct TupleEvidence {
  std::vector<double> evidence;
  std::vector<double> dual_prior;
  std::vector<double> counter;
  std::size_t arity = 0;
};

struct EvidenceSettings {
  std::size_t n_out = 1;             // K
  std::vector<double> prior;         // K values
  double smooth = 20.0;              // s, already floored
  EvidenceMode mode = EvidenceMode::residual;
  bool dual_prior = false;
  bool counter = false;
  bool aggmax = true;
};

EvidenceSettings evidence_settings(const QuorvelModel& model);

// Cell encodings of a count n and its sums (K values) for a tuple of the given arity; the
// outputs receive K values each.
void encode_cell(const EvidenceSettings& es, std::size_t arity, double n, const double* sums, double* evidence,
                 double* dual_prior, double* counter);
// ((S + s*d) / (s + n) - d) * n / (1.32 s + n)
double encode_residual_cell(double n, double sum, double prior, double smooth);

// The columns of the layout above from the per-tuple values, in tuple order (their vectors are
// moved into the result). The tuples carry values for `outputs` only (ascending, n_rows x
// outputs.size()); every other output is +0 in every row of every tuple.
Columns evidence_columns(const EvidenceSettings& es, std::span<const std::size_t> outputs,
                         std::vector<TupleEvidence>&& tuples, std::size_t n_rows);

// Penalised between-group score of the grouping the keys define (targets: n_rows x K; each row
// counts with its weight, 1 when `weights` is empty).
double key_group_score(std::span<const std::uint64_t> keys, std::span<const double> targets, std::size_t n_out,
                       std::span<const double> prior, double smooth, std::span<const double> weights = {});

// Searches the tuples, fits their tables into the model (cfe_tuples, cfe_tables, cfe_prior,
// cfe_n_out, emptied first) and returns the out-of-fold training columns. x is row-major
// n_rows x n_features, y has n_rows labels. Returns nothing below 40 rows, with the option off,
// without categorical columns or with fewer than two classes for "multiclass".
// With `weights` (n_rows sample weights; empty: every row weighs 1) each row counts in the
// prior, the scores and the tables with its weight in units of the mean positive weight: a row
// of weight 0 leaves its key in a table but adds nothing to its count or sums, so its label
// plays no part.
// Its time grows with the rows and the tuples, so `interrupt` is asked between the search's
// steps and, on the calling thread, before each tuple it takes and each fold of a tuple's
// encoding; a stop throws FitInterrupted.
Columns fit_cat_fold_evidence(QuorvelModel& model, std::span<const double> x, std::size_t n_rows,
                              std::size_t n_features, std::span<const double> y, std::span<const double> weights = {},
                              const InterruptPoll& interrupt = {});

// The fold-evidence columns of new rows from the saved tables. `interrupt` (training reads the
// columns of its own rows too) is asked on the calling thread as the rows are encoded; a stop
// throws FitInterrupted.
Columns apply_cfe_tables(const QuorvelModel& model, std::span<const double> x, std::size_t n_rows,
                         std::size_t n_features, const InterruptPoll& interrupt = {});

// The residual columns of new rows: one per residual table, then their aggregate.
Columns apply_cfe_residual_tables(const QuorvelModel& model, std::span<const double> x, std::size_t n_rows,
                                  std::size_t n_features);

// How many columns apply_cfe_tables gives a non-empty matrix.
std::size_t cfe_column_count(const QuorvelModel& model);

// Folds of the fit: F = min(16, max(2, min(max(2, folds), n_rows / 8))).
std::size_t evidence_fold_count(std::uint64_t folds, std::size_t n_rows);
// Row r's fold: rows shuffled with the generator seeded from `seed`, position p gets p mod F.
std::vector<std::uint8_t> shuffled_folds(std::size_t n_rows, std::size_t n_folds, std::uint64_t seed);

}  // namespace quorvel
