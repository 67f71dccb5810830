#pragma once
// Ordered target statistics: a categorical raw column becomes two numeric columns, the smoothed
// label mean of the rows sharing the row's category and ln(1 + their count). Training rows get
// out-of-fold values (a row's own label never reaches its feature), averaged over shuffled fold
// assignments; new rows get the tables saved in the model, built from the same share of every
// key's rows as a training row's values were. The strongest columns are
// then combined into pairs (and, for "binary", triples), each adding its statistic, its count
// and its excess over the mean of its members' statistics.
//
// Column layout, the same in training and at prediction: two per single entry, then three per
// pair, then three per triple. For "multiclass" each kept column stands once per class (with the
// class prior) and there are no pairs or triples.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "model/encoding_tables.h"
#include "model/features/fold_evidence.h"
#include "model/run/interrupt.h"

namespace quorvel {

struct QuorvelModel;
struct BinnedData;
class ChaChaRng;

// Category keys. These are written to model files as table keys and must not change.
// A value truncated toward zero with saturation; NaN is a category of its own (-2^63).
std::int64_t ctr_value_key(double v) noexcept;
// Mixes of value keys in wrapping 64-bit arithmetic; the order of the members matters.
std::int64_t ctr_pair_key(std::int64_t a, std::int64_t b) noexcept;
std::int64_t ctr_triple_key(std::int64_t a, std::int64_t b, std::int64_t c) noexcept;

// The key a new row's value v of categorical column f is read by: its ctr_value_key where `record`
// codes it as one of f's training levels (category_code, the rule the trees route raw values by,
// the levels the category cap left out included), NaN's key for NaN, and none for any other value.
// A category training never saw (a fraction, an integer beyond the levels, an infinity, a value past
// the 64-bit integers) so reads the table's prior, as the trees read it unseen, instead of the key
// its truncation shares with a level or with NaN.
std::optional<std::int64_t> ctr_code_key(const BinnedData& record, std::size_t f, double v);

// Rows grouped by key, groups numbered in order of first appearance, with each group's weighted
// row count and weighted label sum (rows added in row order). Sums taken group by group therefore
// do not depend on hashing.
struct KeyCountSums {
  std::vector<std::uint32_t> group_of_row;
  std::vector<std::int64_t> keys;
  std::vector<double> counts;
  std::vector<double> sums;
  std::size_t size() const { return keys.size(); }
  // Groups of positive count: a key seen only on rows of weight 0 is in the list but weighs nothing.
  std::size_t weighed() const;
};

// Over the first min(keys, labels) rows. Each row counts with its weight (1 when `weights` is
// empty, else it holds at least that many values): a row of weight 0 keeps its key in the list
// but adds nothing to its count or sum, and its label is never read.
KeyCountSums key_count_sum_map(std::span<const std::int64_t> keys, std::span<const double> labels,
                               std::span<const double> weights = {});

// What the noise test of ctr_key_strength reads of the labels: their weighted squares and their
// excess kurtosis about their weighted mean (0 when they do not vary).
struct CtrLabelMoments {
  double squares = 0.0;
  double kurtosis = 0.0;
};
// Of the first n rows, weighted as key_count_sum_map weighs them.
CtrLabelMoments ctr_label_moments(std::span<const double> labels, std::size_t n, std::span<const double> weights = {});

// The weight, in rows, a column's statistics are pulled toward the prior with. On a column of
// many levels (more keys of positive count than kCatFewLevels), most of them thin: the scatter of
// the labels within a key over the spread of the keys' true means, read from the full-data counts
// and sums and the labels' moments, or +inf (every statistic the prior) where the keys spread no
// more than the labels dealt to them at random would, give or take two standard deviations of
// that scatter. The deviation counts the keys' sizes and the labels' tails: thin keys of
// heavy-tailed labels (counts) scatter more under noise than thin keys of light-tailed ones. A
// thin key so stays near the prior on a column of small effects and takes about its own mean on
// one of large effects. Elsewhere (few levels, or no key of two rows): `smooth`.
double ctr_key_strength(const KeyCountSums& full, const CtrLabelMoments& labels, double smooth);

struct KFoldStats {
  std::vector<double> oof;   // out-of-fold statistic per row
  std::vector<double> logc;  // out-of-fold ln(1 + count) per row
  // For new rows, from f = (K - 1) / K of every key's rows, the share a training row's values
  // were read from: key -> (f * sum + prior * s) / (f * count + s) (s: ctr_key_strength) and
  // key -> ln(1 + f * count), count and sum over all n rows.
  CtrMap stat;
  CtrMap count;
};

// Out-of-fold statistics of n rows, each pulled toward the prior with the weight ctr_key_strength
// reads from the n rows. P times, the rows are shuffled into K = (n < 3 ? 2 : min(n, 5)) folds and
// each row gets the statistic of the other folds; the P values are averaged.
// Keys and labels must hold n values, and so must `weights` unless it is empty (every row weighs
// 1); counts and sums are weighted as key_count_sum_map weighs them, while every row, of weight 0
// too, takes its place in the shuffles and gets its values. `interrupt` is asked before every
// fold (FitInterrupted is thrown when it says to stop): P is the caller's, and n x P can be any
// amount of work.
KFoldStats kfold_target_stats(std::span<const std::int64_t> keys, std::span<const double> labels, std::size_t n,
                              double prior, double smooth, std::uint64_t permutations, ChaChaRng& rng,
                              const InterruptPoll& interrupt = {}, std::span<const double> weights = {});

// Rewrites the ordered-statistic fields of the model (emptied first) and returns the training
// columns. x is row-major n_rows x n_cols, y holds the labels. Nothing is kept unless
// `ordered_ctr` is on and `ordered_ctr_top_features` > 0. With `weights` (n_rows sample weights;
// empty: every row weighs 1; "multiclass" reads none) each row counts in the prior, the column
// scores and the tables as weight / (mean positive weight) rows, so that the smoothing weighs
// against row counts at any scale of the weights: a row of weight 0 leaves its key in a table but
// adds nothing to its count or sums, so its label plays no part. Without a positive weight
// nothing is kept.
// `interrupt` is asked as kfold_target_stats asks it.
Columns fit_ordered_ctr(QuorvelModel& model, std::span<const double> x, std::span<const double> y,
                        std::size_t n_rows, std::size_t n_cols, std::span<const double> weights = {},
                        const InterruptPoll& interrupt = {});

// The same columns for new rows from the saved tables (see KFoldStats), each value read by its
// ctr_code_key under `record` (the training record, whose levels code the raw columns), the prior
// for a key training never saw. Entries naming a column at or past n_cols, or without a table,
// give no columns.
Columns apply_ordered_ctr(const QuorvelModel& model, const BinnedData& record, std::span<const double> x,
                          std::size_t n_rows, std::size_t n_cols);

// How many columns apply_ordered_ctr gives a matrix every entry applies to.
std::size_t ordered_ctr_column_count(const QuorvelModel& model);

}  // namespace quorvel
