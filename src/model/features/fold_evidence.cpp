/*
 * Encodes categorical columns as smoothed target statistics, for training and for prediction.
 * Fitting ranks single columns, then pairs, triples and quadruples of the best ones, and keeps the
 * tuples with a positive score. Each kept tuple gives training values from the folds other than
 * the row's own, and a table of sums over all rows. Prediction looks keys up in those tables, and
 * both paths go through encode_cell and evidence_columns, so formulas and column order agree.
 * Tuples and tables pair up by position, for the residual tables too.
 */
#include "model/features/fold_evidence.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>

#include "model/features/key_groups.h"
#include "model/features/tuple_keys.h"
#include "model/model_record.h"
#include "model/run/fit_inputs.h"
#include "platform/failure.h"
#include "platform/numeric.h"
#include "platform/parallel.h"
#include "platform/random.h"
#include "platform/unit_weights.h"

namespace quorvel {
namespace {

// Divides a sum over T tuples by T^0.723, which lies between a plain sum and a mean.
constexpr double kAggExponent = 0.723;
constexpr double kScoreExponent = 0.539;
constexpr std::size_t kMinRows = 40;
constexpr std::size_t kMaxSingles = 64;
constexpr std::size_t kTopSingles = 12;
constexpr std::size_t kWideBase = 6;
// Added to the model seed for the fold shuffle; the residual rounds add another offset and so
// split the rows differently.
constexpr std::uint64_t kFoldSeedOffset = 3326;

// Keeps log-odds finite: probabilities of 0 and 1 end up at about -13.8 and 13.8.
double clip(double v) { return std::min(std::max(v, 1e-6), 0.999999); }
// Needs a value strictly between 0 and 1, so callers clip first.
double logit(double v) { return std::log(v / (1.0 - v)); }

// Largest log-odds shift one tuple may claim. Wider tuples, whose groups tend to hold fewer rows,
// get a tighter bound.
double arity_clamp(std::size_t arity) { return arity == 1 ? 3.605 : arity == 2 ? 2.699 : 2.02; }

// The shift of a smoothed mean v from its prior p: a plain difference for residual mode, a bounded
// log-odds difference otherwise. With v = 0.99 and p = 0.1 the log-odds differ by about 6.79, cut
// to 3.605 for a single column and to 2.02 for three or more.
double transform(const EvidenceSettings& es, double v, double p, double c) {
  if (es.mode == EvidenceMode::residual) return v - p;
  return std::min(c, std::max(-c, logit(clip(v)) - logit(clip(p))));
}

// The prior on the scale of the evidence. Aggregate sums add it back, so a row without evidence
// shows the base level there rather than 0.
double base_of(const EvidenceSettings& es, double p) {
  return es.mode == EvidenceMode::residual ? p : logit(clip(p));
}

// Maxima start at minus infinity, which remains when there is nothing to compare; such a cell
// becomes 0, the value of no evidence.
double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

double weight_of(std::span<const double> weights, std::size_t r) { return weights.empty() ? 1.0 : weights[r]; }

// 0 = single, 1 = pair, 2 = wide
std::size_t arity_group(std::size_t arity) { return arity <= 1 ? 0 : arity == 2 ? 1 : 2; }

struct Candidate {
  double score = 0.0;
  std::vector<std::uint64_t> tuple;
};

// Scores every tuple (in parallel, results in input order), keeps the positive ones and sorts
// them by score, descending and stable.
std::vector<Candidate> scored(std::vector<std::vector<std::uint64_t>> tuples, std::span<const double> x,
                              std::size_t n_rows, std::size_t n_features, std::span<const double> targets,
                              const EvidenceSettings& es, std::span<const double> weights, StopPoints& stop) {
  std::vector<double> scores(tuples.size());
  // Each task writes only its own slot, so the scores do not depend on how the work is scheduled.
  parallel_for_each_index(tuples.size(), [&](std::size_t i) {
    stop();
    const auto keys = hash_tuple_keys(x, n_rows, n_features, tuples[i]);
    scores[i] = key_group_score(keys, targets, es.n_out, es.prior, es.smooth, weights);
  });
  std::vector<Candidate> out;
  // Tuples with zero or negative scores stay in the list; callers test for a score above 0 when
  // they pick from it.
  for (std::size_t i = 0; i < tuples.size(); ++i) out.push_back({scores[i], std::move(tuples[i])});
  // NaN compares false, so a stable sort on > would not be a strict weak order with NaN in the
  // list; ranking all and keeping positives later leaves ties in input order either way.
  std::stable_sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) {
    // NaN ranks as minus infinity, behind every finite score.
    const double sa = std::isnan(a.score) ? -std::numeric_limits<double>::infinity() : a.score;
    const double sb = std::isnan(b.score) ? -std::numeric_limits<double>::infinity() : b.score;
    return sa > sb;
  });
  return out;
}

// Every k-subset of `base` (positions in lexicographic order).
std::vector<std::vector<std::uint64_t>> subsets(const std::vector<std::uint64_t>& base, std::size_t k) {
  std::vector<std::vector<std::uint64_t>> out;
  std::vector<std::size_t> pos(k);
  std::iota(pos.begin(), pos.end(), std::size_t{0});
  // An empty result, not one empty tuple, for k = 0 or for a base with fewer than k members.
  if (k == 0 || k > base.size()) return out;
  while (true) {
    std::vector<std::uint64_t> t;
    for (const std::size_t p : pos) t.push_back(base[p]);
    out.push_back(std::move(t));
    // Finds the last position that can still advance; the ones behind it already stand at their
    // largest value. For four members and k = 2, {0, 3} has its second position at the limit, so
    // the first steps to 1 and the second restarts behind it: {1, 2}. When no position can move,
    // {2, 3} was the last subset.
    std::size_t i = k;
    while (i > 0 && pos[i - 1] == base.size() - k + (i - 1)) --i;
    if (i == 0) break;
    ++pos[i - 1];
    for (std::size_t j = i; j < k; ++j) pos[j] = pos[j - 1] + 1;
  }
  return out;
}

// Appends the first `limit` sorted candidates that have a positive score.
void take_positive(std::vector<std::vector<std::uint64_t>>& tuples, const std::vector<Candidate>& sorted,
                   std::size_t limit) {
  // The list is sorted downward, so the positive scores come first and the limit is not spent on
  // worthless tuples while better ones remain.
  for (std::size_t i = 0; i < std::min(limit, sorted.size()); ++i)
    if (sorted[i].score > 0) tuples.push_back(sorted[i].tuple);
}

// The two results of fitting one tuple: values for the training rows over the encoded outputs, and
// a table as wide as the model's full output count.
struct TupleFit {
  TupleEvidence values;
  CfeTable table;
};

// Out-of-fold values of one tuple and its full-data table. The own-fold statistics are summed
// fold by fold so that only one fold's group sums are held at a time.
TupleFit fit_tuple(const EvidenceSettings& es, std::span<const double> x, std::size_t n_rows, std::size_t n_features,
                   std::span<const double> targets, std::span<const double> weights,
                   const std::vector<std::uint64_t>& tuple, const std::vector<std::vector<std::uint32_t>>& fold_rows,
                   std::span<const std::size_t> outputs, std::size_t n_out, StopPoints& stop) {
  stop();
  // K counts only the outputs being encoded, while n_out is the width of the stored table;
  // outputs[k] gives the place of encoded output k in it.
  const std::size_t K = es.n_out;
  KeyGroups groups = group_keys(hash_tuple_keys(x, n_rows, n_features, tuple));
  const std::size_t G = groups.keys.size();
  std::vector<double> count(G, 0.0), sums(G * K, 0.0);
  for (std::size_t r = 0; r < n_rows; ++r) {
    const std::uint32_t g = groups.group_of_row[r];
    // Rows without a group have a missing key; they add to no sum.
    if (g == kNoGroup) continue;
    const double w = weight_of(weights, r);
    count[g] += w;
    for (std::size_t k = 0; k < K; ++k) sums[g * K + k] += w * targets[r * K + k];
  }
  TupleFit fit;
  TupleEvidence& v = fit.values;
  v.arity = tuple.size();
  // Rows without a group keep these zeros, meaning no shift from the prior.
  v.evidence.assign(n_rows * K, 0.0);
  if (es.dual_prior) v.dual_prior.assign(n_rows * K, 0.0);
  if (es.counter) v.counter.assign(n_rows, 0.0);
  std::vector<double> fold_count(G), fold_sums(G * K), oof(K);
  for (const auto& rows : fold_rows) {
    stop();
    std::fill(fold_count.begin(), fold_count.end(), 0.0);
    std::fill(fold_sums.begin(), fold_sums.end(), 0.0);
    // The fold has to be summed completely before any of its rows is encoded, hence two passes
    // over the same rows.
    for (const std::uint32_t r : rows) {
      const std::uint32_t g = groups.group_of_row[r];
      if (g == kNoGroup) continue;
      const double w = weight_of(weights, r);
      fold_count[g] += w;
      for (std::size_t k = 0; k < K; ++k) fold_sums[g * K + k] += w * targets[r * K + k];
    }
    for (const std::uint32_t r : rows) {
      const std::uint32_t g = groups.group_of_row[r];
      if (g == kNoGroup) continue;
      // Removes the whole own fold from the group's total, and with it the row's own target. A
      // group with count 10 and sum 4, of which the fold holds 3 rows and a sum of 2, encodes from
      // count 7 and sum 2.
      for (std::size_t k = 0; k < K; ++k) oof[k] = sums[g * K + k] - fold_sums[g * K + k];
      encode_cell(es, v.arity, count[g] - fold_count[g], oof.data(), v.evidence.data() + r * K,
                  es.dual_prior ? v.dual_prior.data() + r * K : nullptr, es.counter ? &v.counter[r] : nullptr);
    }
  }
  // Spreads the sums to full width. With outputs {0, 2} and n_out = 3, encoded output 1 lands in
  // column 2 and column 1 stays 0.
  std::vector<double> full(G * n_out, 0.0);
  for (std::size_t g = 0; g < G; ++g)
    for (std::size_t k = 0; k < K; ++k) full[g * n_out + outputs[k]] = sums[g * K + k];
  fit.table = CfeTable(std::move(groups.keys), std::move(count), std::move(full), n_out);
  return fit;
}

// The tuples a model applies: the first min(len(tables), len(tuples)).
std::size_t applied_tuples(const std::vector<std::vector<std::uint64_t>>& tuples, std::size_t tables) {
  // The smaller count keeps one index valid in both lists.
  return std::min(tuples.size(), tables);
}

std::vector<std::size_t> every_output(std::size_t n_out) {
  std::vector<std::size_t> all(n_out);
  std::iota(all.begin(), all.end(), std::size_t{0});
  return all;
}

// The settings of the listed outputs alone.
EvidenceSettings restricted(const EvidenceSettings& es, std::span<const std::size_t> outputs) {
  // Smoothing, mode and switches carry over; only the output count and the prior are narrowed.
  // at() throws if the prior does not cover a listed output.
  EvidenceSettings r = es;
  r.n_out = outputs.size();
  r.prior.clear();
  for (const std::size_t k : outputs) r.prior.push_back(es.prior.at(k));
  return r;
}

// The outputs whose evidence can differ from +0 in some row of the first T tables. An output
// with prior 0 and sum 0 in every entry encodes to logit(clip(0)) - logit(clip(0)) = 0, times a
// credibility factor that is finite and not negative for every count that is finite and not
// negative: exactly +0, the value of a row without a cell. A table with any other count, or
// with an entry short of sums, keeps every output.
std::vector<std::size_t> active_outputs(const EvidenceSettings& es, const std::vector<CfeTable>& tables,
                                        std::size_t T) {
  const std::size_t K = es.n_out;
  // A single output is kept even when all its sums are 0, because the one-output layout in
  // evidence_columns reads the values as one per row.
  if (K <= 1) return every_output(K);
  std::vector<std::uint8_t> on(K, 0);
  for (std::size_t k = 0; k < K; ++k) on[k] = es.prior.at(k) != 0.0;
  for (std::size_t t = 0; t < T; ++t)
    for (std::size_t i = 0; i < tables[t].size(); ++i) {
      const CfeCell entry = tables[t].cell(i);
      // The sign test also turns away a count of -0, which would give -0 instead of +0.
      if (!std::isfinite(entry.count) || std::signbit(entry.count) || entry.sums.size() < K) return every_output(K);
      // A NaN sum compares unequal to 0 and so keeps its output.
      for (std::size_t k = 0; k < K; ++k) on[k] |= entry.sums[k] != 0.0;
    }
  std::vector<std::size_t> out;
  for (std::size_t k = 0; k < K; ++k)
    if (on[k]) out.push_back(k);
  return out;
}

}  // namespace

EvidenceMode evidence_mode(const std::string& task) {
  // Any task other than these two is encoded as a plain difference from the prior.
  return task == "binary" || task == "multiclass" ? EvidenceMode::log_odds : EvidenceMode::residual;
}

// The floor keeps every denominator positive for a count of 0. NaN fails the comparison and takes
// the floor as well.
double evidence_smoothing(double cfe_smooth) { return cfe_smooth > 1e-6 ? cfe_smooth : 1e-6; }

EvidenceSettings evidence_settings(const QuorvelModel& model) {
  EvidenceSettings es;
  es.n_out = static_cast<std::size_t>(model.cfe_n_out);
  es.prior = model.cfe_prior;
  es.smooth = evidence_smoothing(model.cfe_smooth);
  es.mode = evidence_mode(model.task);
  es.dual_prior = model.cfe_dual_prior;
  es.counter = model.cfe_counter;
  es.aggmax = model.cfe_aggmax;
  return es;
}

void encode_cell(const EvidenceSettings& es, std::size_t arity, double n, const double* sums, double* evidence,
                 double* dual_prior, double* counter) {
  // Encodes one cell from its count and sums, for out-of-fold totals and table entries alike. It
  // shrinks twice: the prior counts as s extra rows in the mean, then n / (1.32 s + n) scales the
  // shift. For a single column in log-odds mode with s = 10, p = 0.5, n = 30 and sum = 24, the
  // mean is 0.725, the shift about 0.969 and the evidence about 0.673.
  const double s = es.smooth, c = arity_clamp(arity);
  check(es.prior.size() >= es.n_out, "fold evidence: prior shorter than the output count");
  for (std::size_t k = 0; k < es.n_out; ++k) {
    const double p = es.prior[k];
    evidence[k] = transform(es, (s * p + sums[k]) / (s + n), p, c) * n / (1.32 * s + n);
    // The same cell with 16 times the smoothing, so that only large groups move far from 0; the
    // example above gives about 0.03 here.
    if (dual_prior != nullptr)
      dual_prior[k] = transform(es, (16.0 * s * p + sums[k]) / (16.0 * s + n), p, c) * n / (16.0 * s + n);
  }
  // Subtracting a fold from a weighted total can leave a count slightly below 0 through rounding,
  // so it is raised to 0 first.
  if (counter != nullptr) *counter = std::log1p(std::max(n, 0.0));
}

double encode_residual_cell(double n, double sum, double prior, double smooth) {
  // The residual-mode formula of encode_cell for one output. With n = 10, sum = 6, prior = 0.1 and
  // smooth = 10 the mean is 0.35, the shift 0.25 and the result about 0.108. A count of 0 gives 0.
  return ((sum + smooth * prior) / (smooth + n) - prior) * n / (1.32 * smooth + n);
}

Columns evidence_columns(const EvidenceSettings& es, std::span<const std::size_t> outputs,
                         std::vector<TupleEvidence>&& tuples, std::size_t n_rows) {
  Columns out;
  const std::size_t K = es.n_out, T = tuples.size(), A = outputs.size();
  // Order matters because the loop over several outputs walks this list once, with a cursor that
  // only moves forward.
  check(A <= K && std::is_sorted(outputs.begin(), outputs.end()), "fold evidence: outputs out of order");
  // Eight tuples divide by about 4.5. The floor of 1 avoids 0 / 0 when there are no tuples.
  const double divisor = std::pow(static_cast<double>(std::max<std::size_t>(T, 1)), kAggExponent);
  const double ninf = -std::numeric_limits<double>::infinity();
  if (K == 1) {
    // One output: evidence holds one value per row, so the loops below index it by row alone.
    const double w = base_of(es, es.prior.at(0));
    // The aggregates first, so that the per-tuple columns can be moved out afterwards.
    Columns aggregates;
    std::vector<double> overall(n_rows, 0.0);
    for (const auto& t : tuples)
      for (std::size_t r = 0; r < n_rows; ++r) overall[r] += t.evidence[r];
    for (double& v : overall) v = v / divisor + w;
    aggregates.push_back(std::move(overall));
    // One aggregate each for singles, pairs and wider tuples. A group without members adds no
    // column, which cfe_column_count has to mirror.
    for (std::size_t group = 0; group < 3; ++group) {
      std::size_t members = 0;
      std::vector<double> sum(n_rows, 0.0), max(n_rows, ninf);
      for (const auto& t : tuples) {
        if (arity_group(t.arity) != group) continue;
        ++members;
        for (std::size_t r = 0; r < n_rows; ++r) {
          sum[r] += t.evidence[r];
          max[r] = std::max(max[r], t.evidence[r]);
        }
      }
      if (members == 0) continue;
      const double d = std::pow(static_cast<double>(members), kAggExponent);
      for (double& v : sum) v = v / d + w;
      aggregates.push_back(std::move(sum));
      if (es.aggmax) {
        // The maximum stays a shift around 0; unlike the sums it does not get the base added.
        for (double& v : max) v = finite_or_zero(v);
        aggregates.push_back(std::move(max));
      }
    }
    // Fixes the column order: for each tuple its evidence, then the optional dual prior and
    // counter, and after all tuples the aggregates. Trees refer to columns by position, so fit and
    // prediction both take the order from here.
    for (auto& t : tuples) {
      out.push_back(std::move(t.evidence));
      if (es.dual_prior) out.push_back(std::move(t.dual_prior));
      if (es.counter) out.push_back(std::move(t.counter));
    }
    for (auto& a : aggregates) out.push_back(std::move(a));
    return out;
  }
  // With several outputs only aggregates come out, a sum and optionally a maximum per output; the
  // column count does not grow with the tuples.
  for (std::size_t k = 0, a = 0; k < K; ++k) {
    const double w = logit(clip(es.prior.at(k)));
    const bool listed = a < A && outputs[a] == k;
    if (!listed) {
      // Every tuple gives this output +0 in every row: the sum is the base, the max is 0.
      out.emplace_back(n_rows, 0.0 / divisor + w);
      if (es.aggmax) out.emplace_back(n_rows, 0.0);
      continue;
    }
    std::vector<double> sum(n_rows, 0.0), max(n_rows, ninf);
    for (const auto& t : tuples)
      for (std::size_t r = 0; r < n_rows; ++r) {
        const double e = t.evidence[r * A + a];
        sum[r] += e;
        max[r] = std::max(max[r], e);
      }
    // Moves on only after a listed output, so that a stays the position of the next listed one.
    ++a;
    for (double& v : sum) v = v / divisor + w;
    out.push_back(std::move(sum));
    if (es.aggmax) {
      for (double& v : max) v = finite_or_zero(v);
      out.push_back(std::move(max));
    }
  }
  return out;
}

double key_group_score(std::span<const std::uint64_t> keys, std::span<const double> targets, std::size_t n_out,
                       std::span<const double> prior, double smooth, std::span<const double> weights) {
  const KeyGroups groups = group_keys(keys);
  const std::size_t G = groups.keys.size();
  // One group cannot separate rows, and a score of 0 makes the callers drop the tuple.
  if (G < 2) return 0.0;
  std::vector<double> count(G, 0.0), sums(G * n_out, 0.0);
  for (std::size_t r = 0; r < keys.size(); ++r) {
    const std::uint32_t g = groups.group_of_row[r];
    if (g == kNoGroup) continue;
    const double w = weight_of(weights, r);
    count[g] += w;
    for (std::size_t k = 0; k < n_out; ++k) sums[g * n_out + k] += w * targets[r * n_out + k];
  }
  double d = 0.0;
  for (std::size_t g = 0; g < G; ++g)
    for (std::size_t k = 0; k < n_out; ++k) {
      // Distance of the group's sum from what the prior predicts for its weight; squared and
      // divided by the smoothed weight, it lets small groups add little.
      const double dev = sums[g * n_out + k] - prior[k] * count[g];
      d += dev * dev / (smooth + count[g]);
    }
  // Charges a tuple for its number of groups. With prior 0.5, smoothing 10 and two groups of 20
  // rows with sums 15 and 5, each adds 25 / 30, and 1.667 divided by about 1.328 scores about
  // 1.25.
  return d / std::pow(std::log(static_cast<double>(G)) + 1.0, kScoreExponent);
}

std::size_t cfe_column_count(const QuorvelModel& model) {
  if (model.cfe_tuples.empty() || model.cfe_n_out == 0) return 0;
  const std::size_t per_agg = model.cfe_aggmax ? 2 : 1;
  // Mirrors the layout of evidence_columns for several outputs: 3 outputs with the maximum
  // switched on make 6 columns.
  if (model.cfe_n_out > 1) return static_cast<std::size_t>(model.cfe_n_out) * per_agg;
  const std::size_t T = applied_tuples(model.cfe_tuples, model.cfe_tables.size());
  // One output: five tuples of all three arity groups, with dual prior, counter and maximum on,
  // give 5 * 3 + 1 + 3 * 2 = 22 columns.
  std::size_t n = T * (1 + (model.cfe_dual_prior ? 1 : 0) + (model.cfe_counter ? 1 : 0)) + 1;
  std::array<bool, 3> present{};
  for (std::size_t t = 0; t < T; ++t) present[arity_group(model.cfe_tuples[t].size())] = true;
  for (const bool p : present) n += p ? per_agg : 0;
  return n;
}

std::size_t evidence_fold_count(std::uint64_t folds, std::size_t n_rows) {
  // Aims at 8 rows or more per fold: 10 folds asked for on 40 rows become 5. The result is held
  // between 2 and 16, so a fold number fits the byte shuffled_folds stores.
  const std::uint64_t f = std::min<std::uint64_t>(std::max<std::uint64_t>(folds, 2), n_rows / 8);
  return static_cast<std::size_t>(std::min<std::uint64_t>(16, std::max<std::uint64_t>(2, f)));
}

std::vector<std::uint8_t> shuffled_folds(std::size_t n_rows, std::size_t n_folds, std::uint64_t seed) {
  std::vector<std::uint32_t> order(n_rows);
  std::iota(order.begin(), order.end(), 0u);
  ChaChaRng rng(seed);
  rng.shuffle(std::span<std::uint32_t>(order));
  std::vector<std::uint8_t> fold(n_rows);
  // Dealing the shuffled rows out in turn keeps fold sizes within one of each other: 10 rows in 3
  // folds make 4, 3 and 3. The same seed and sizes repeat the same split.
  for (std::size_t p = 0; p < n_rows; ++p) fold[order[p]] = static_cast<std::uint8_t>(p % n_folds);
  return fold;
}

Columns fit_cat_fold_evidence(QuorvelModel& model, std::span<const double> x, std::size_t n_rows,
                              std::size_t n_features, std::span<const double> y, std::span<const double> weights,
                              const InterruptPoll& interrupt) {
  // Emptied before the early returns, so a fit that finds nothing leaves a model for which
  // apply_cfe_tables returns no columns.
  model.cfe_tuples.clear();
  model.cfe_tables.clear();
  model.cfe_prior.clear();
  model.cfe_n_out = 0;
  if (n_rows < kMinRows || !model.cat_fold_evidence || n_features == 0) return {};
  std::vector<std::uint64_t> candidates;
  for (std::size_t j = 0; j < n_features && j < model.cat_features.size(); ++j)
    if (model.cat_features[j]) candidates.push_back(j);
  if (candidates.empty()) return {};
  check(y.size() >= n_rows, "fold evidence: fewer labels than rows");
  check(weights.empty() || weights.size() >= n_rows, "fold evidence: fewer weights than rows");
  // Weights in units of their mean positive weight, so that the smoothing weighs against row
  // counts at any scale of the weights; without a positive weight no label can be read.
  // "multiclass" reads no sample weight.
  const std::vector<double> row_units =
      model.task == "multiclass" ? std::vector<double>{} : unit_weights(weights, n_rows);
  if (!row_units.empty() && std::none_of(row_units.begin(), row_units.end(), [](double u) { return u > 0.0; }))
    return {};
  const std::span<const double> w(row_units);

  // The output count and prior were just cleared in the model, so both are empty here and are set
  // below for the task at hand.
  EvidenceSettings es = evidence_settings(model);
  // The search and the encodings run over the outputs that have rows (`work`): a class without
  // rows has prior 0 and sum 0 in every group, so it adds nothing to a score and encodes to +0
  // everywhere; its table sums and columns are filled in afterwards. The one-hot sums are counts,
  // exact in any order.
  std::vector<double> targets;
  std::vector<std::size_t> outputs;
  if (model.task == "multiclass") {
    std::uint64_t largest = 0;
    bool any = false;
    for (std::size_t i = 0; i < n_rows; ++i) {
      if (!std::isfinite(y[i]) || y[i] < 0) continue;
      any = true;
      largest = std::max(largest, saturating_cast<std::uint64_t>(std::round(y[i])));
    }
    // Classes run from 0 to the largest label: labels 0, 1 and 4 make k = 5. The addition
    // saturates, so a huge label cannot wrap round to 0 and pass the check below.
    const std::uint64_t k = saturating_add(largest, 1);
    if (!any || k < 2) return {};
    // The fit refuses such labels before it starts; this guards the allocation below.
    check(k <= kMaxClasses, "fold evidence: class count beyond the supported range");
    es.n_out = static_cast<std::size_t>(k);
    std::vector<std::uint32_t> row_class(n_rows);
    std::vector<double> rows_of(es.n_out, 0.0);
    for (std::size_t i = 0; i < n_rows; ++i) {
      const std::uint64_t c = std::min<std::uint64_t>(saturating_cast<std::uint64_t>(std::round(y[i])), k - 1);
      row_class[i] = static_cast<std::uint32_t>(c);
      rows_of[c] += 1.0;
    }
    // Maps a class to its place among the classes with rows. For labels 0, 1 and 4, outputs is {0,
    // 1, 4}, class 4 sits at position 2, and the one-hot targets are 3 wide instead of 5.
    std::vector<std::uint32_t> position(es.n_out, 0);
    for (std::size_t c = 0; c < es.n_out; ++c)
      if (rows_of[c] > 0) {
        position[c] = static_cast<std::uint32_t>(outputs.size());
        outputs.push_back(c);
      }
    targets.assign(n_rows * outputs.size(), 0.0);
    for (std::size_t i = 0; i < n_rows; ++i) targets[i * outputs.size() + position[row_class[i]]] = 1.0;
    es.prior.assign(es.n_out, 0.0);
    // The prior keeps its full width, with 0 for classes without rows; that 0 is what lets
    // active_outputs skip them in prediction.
    for (std::size_t c = 0; c < es.n_out; ++c) es.prior[c] = rows_of[c] / static_cast<double>(n_rows);
  } else {
    es.n_out = 1;
    outputs = {0};
    targets.assign(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(n_rows));
    es.prior.assign(1, 0.0);
    double total = 0.0;
    // The prior is the weighted mean label, or the plain mean when the weights are empty.
    for (std::size_t i = 0; i < n_rows; ++i) {
      es.prior[0] += weight_of(w, i) * targets[i];
      total += weight_of(w, i);
    }
    es.prior[0] /= total;
  }
  const std::size_t K = es.n_out;
  const EvidenceSettings work = restricted(es, outputs);

  const std::size_t F = evidence_fold_count(model.cfe_folds, n_rows);
  const std::vector<std::uint8_t> fold = shuffled_folds(n_rows, F, model.seed + kFoldSeedOffset);
  std::vector<std::vector<std::uint32_t>> fold_rows(F);
  // Rows enter each fold's list in ascending order, so the sums in fit_tuple are added in a fixed
  // order.
  for (std::size_t r = 0; r < n_rows; ++r) fold_rows[fold[r]].push_back(static_cast<std::uint32_t>(r));

  StopPoints stop(interrupt);
  // Single columns.
  std::vector<std::vector<std::uint64_t>> singles;
  for (const std::uint64_t j : candidates) singles.push_back({j});
  // Singles go in by column index, and the stable sort keeps that order for equal scores.
  std::vector<Candidate> ranked = scored(std::move(singles), x, n_rows, n_features, targets, work, w, stop);
  std::vector<std::uint64_t> kept;
  for (const Candidate& c : ranked)
    if (c.score > 0 && kept.size() < kMaxSingles) kept.push_back(c.tuple[0]);
  if (kept.empty()) return {};
  std::vector<std::vector<std::uint64_t>> tuples;
  for (const std::uint64_t j : kept) tuples.push_back({j});
  // Wider tuples are built from the best singles only, which bounds the search: 12 columns give at
  // most 66 pairs, and the best 6 at most 20 triples and 15 quadruples. Members stand in rank
  // order, and the tuple is stored that way, so prediction hashes its columns in the same order.
  const std::vector<std::uint64_t> top(kept.begin(), kept.begin() + std::min(kTopSingles, kept.size()));
  const std::vector<std::uint64_t> base(top.begin(), top.begin() + std::min(kWideBase, top.size()));
  if (model.cfe_max_pairs > 0 && kept.size() >= 2)
    take_positive(tuples, scored(subsets(top, 2), x, n_rows, n_features, targets, work, w, stop),
                  model.cfe_max_pairs);
  if (model.cfe_max_triples > 0 && kept.size() >= 3)
    take_positive(tuples, scored(subsets(base, 3), x, n_rows, n_features, targets, work, w, stop),
                  model.cfe_max_triples);
  if (model.cfe_max_quads > 0 && kept.size() >= 4)
    take_positive(tuples, scored(subsets(base, 4), x, n_rows, n_features, targets, work, w, stop),
                  model.cfe_max_quads);

  std::vector<TupleFit> fits(tuples.size());
  parallel_for_each_index(tuples.size(), [&](std::size_t t) {
    // Encodes with the narrowed settings but passes the full K for the table width.
    fits[t] = fit_tuple(work, x, n_rows, n_features, targets, w, tuples[t], fold_rows, outputs, K, stop);
  }, 1);
  stop();
  std::vector<TupleEvidence> values;
  values.reserve(fits.size());
  // Values and tables are taken in tuple order, which keeps table t paired with tuple t.
  for (auto& f : fits) {
    values.push_back(std::move(f.values));
    model.cfe_tables.push_back(std::move(f.table));
  }
  Columns columns = evidence_columns(es, outputs, std::move(values), n_rows);
  // Stored last. If an interrupt or a failed check leaves the function earlier, the tuple list is
  // still empty and prediction applies no evidence.
  model.cfe_tuples = std::move(tuples);
  model.cfe_prior = es.prior;
  model.cfe_n_out = K;
  return columns;
}

Columns apply_cfe_tables(const QuorvelModel& model, std::span<const double> x, std::size_t n_rows,
                         std::size_t n_features, const InterruptPoll& interrupt) {
  StopPoints stop(interrupt);
  if (model.cfe_tuples.empty() || n_rows == 0 || model.cfe_n_out == 0) return {};
  const EvidenceSettings es = evidence_settings(model);
  const std::size_t K = es.n_out;
  // Tested here because active_outputs and restricted read the prior for each output.
  check(es.prior.size() >= K, "fold evidence: prior shorter than the output count");
  const std::size_t T = applied_tuples(model.cfe_tuples, model.cfe_tables.size());
  // Only the outputs some table gives evidence for are encoded (see active_outputs).
  const std::vector<std::size_t> outputs = active_outputs(es, model.cfe_tables, T);
  const EvidenceSettings work = restricted(es, outputs);
  const std::size_t A = outputs.size();
  std::vector<TupleEvidence> values(T);
  parallel_for_each_index(T, [&](std::size_t t) {
    const auto& tuple = model.cfe_tuples[t];
    const CfeTable& table = model.cfe_tables[t];
    TupleEvidence& v = values[t];
    v.arity = tuple.size();
    // Rows with a missing key, or a key the table lacks, keep 0 and so fall back to the prior.
    v.evidence.assign(n_rows * A, 0.0);
    if (es.dual_prior) v.dual_prior.assign(n_rows * A, 0.0);
    if (es.counter) v.counter.assign(n_rows, 0.0);
    std::vector<double> sums(A);
    stop();
    const auto keys = hash_tuple_keys(x, n_rows, n_features, tuple);
    for (std::size_t r = 0; r < n_rows; ++r) {
      // Asks again every 65536 rows, so a large matrix does not hold off an interrupt until the
      // tuple is done.
      if ((r & 0xFFFF) == 0) stop();
      if (keys[r] == kMissingTupleKey) continue;
      const std::optional<CfeCell> cell = table.find(keys[r]);
      if (!cell) continue;
      check(cell->sums.size() >= K, "fold evidence: table entry with fewer sums than outputs");
      // Picks the active outputs from the full-width entry, matching the narrowed prior in work.
      for (std::size_t a = 0; a < A; ++a) sums[a] = cell->sums[outputs[a]];
      // Uses the total count and sums of the group, with no fold taken out. For a training row the
      // result can therefore differ from its value in fitting.
      encode_cell(work, v.arity, cell->count, sums.data(), v.evidence.data() + r * A,
                  es.dual_prior ? v.dual_prior.data() + r * A : nullptr, es.counter ? &v.counter[r] : nullptr);
    }
  }, 1);
  return evidence_columns(es, outputs, std::move(values), n_rows);
}

Columns apply_cfe_residual_tables(const QuorvelModel& model, std::span<const double> x, std::size_t n_rows,
                                  std::size_t n_features) {
  if (model.cfe_resid_tables.empty() || n_rows == 0 || model.cfe_tuples.empty()) return {};
  const double s = evidence_smoothing(model.cfe_smooth), d = model.cfe_resid_prior;
  const std::size_t T = applied_tuples(model.cfe_tuples, model.cfe_resid_tables.size());
  Columns out;
  std::vector<double> total(n_rows, 0.0);
  for (std::size_t t = 0; t < T; ++t) {
    const CfeTable& table = model.cfe_resid_tables[t];
    const auto keys = hash_tuple_keys(x, n_rows, n_features, model.cfe_tuples[t]);
    std::vector<double> column(n_rows, 0.0);
    for (std::size_t r = 0; r < n_rows; ++r) {
      if (keys[r] == kMissingTupleKey) continue;
      const std::optional<CfeCell> cell = table.find(keys[r]);
      if (!cell) continue;
      check(!cell->sums.empty(), "fold evidence: residual table entry without a sum");
      // Unlike the training column, which leaves the row's own fold out, this encodes the totals
      // of the table. The prior and smoothing are those of the fit.
      column[r] = encode_residual_cell(cell->count, cell->sums[0], d, s);
      total[r] += column[r];
    }
    out.push_back(std::move(column));
  }
  // Counts the model's tuples rather than the tables applied, as residual_rounds_stage does when
  // it builds the sum column.
  const double divisor = std::pow(static_cast<double>(model.cfe_tuples.size()), kAggExponent);
  for (double& v : total) v = v / divisor + d;
  out.push_back(std::move(total));
  return out;
}

}  // namespace quorvel
