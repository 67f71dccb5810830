/*
 * Grows a few boosted trees on the binned data, tallies which features split directly beneath one
 * another, and turns the best pairs into extra training columns. discover_interactions drives it:
 * one probe_counts pass feeds tree_candidates twice, once for numeric and once for categorical
 * pairs, while correlation_pairs proposes further numeric pairs from the raw matrix. Both rankings
 * go through sort_candidates, so ties resolve the same way in each run. The probe must finish
 * before columns are appended, because its counts are keyed by raw feature index. Product columns
 * go into the data first and cross columns after them, and the model receives each pair together
 * with its column's bin edges.
 */
#include "model/features/interactions.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "model/features/augmented_matrix.h"
#include "model/model_record.h"
#include "platform/failure.h"
#include "platform/parallel.h"
#include "tree/binning/binned_columns.h"
#include "tree/growers/grow_depthwise.h"
#include "tree/walks/batch_update.h"

namespace quorvel {
namespace {

// Scales each probe tree's output before it joins the running prediction, so a single tree does
// not use up the signal the next ones split on.
constexpr double kProbeRate = 0.3;
// Rows (at the node's mean curvature) a category needs to take part in a probe tree's category-set
// search, on columns of few levels too (no hessian floor beneath it). The probes look for pairs that
// act together, which show only where a category is split below another column's split: at the
// fit's floor the categories of a 30-level column on ~900 rows fall under it one level down and no
// pair is found. Probe trees only count splits, so a noisy order costs nothing.
constexpr double kProbeCatMinRows = 1.0;
// Applies on top of the budget: with a budget of 10, at most 8 crosses are still added.
constexpr std::size_t kMaxCrosses = 8;
// The pair search grows with the square of the column count: 128 columns already mean 8128 pairs,
// each streaming all the rows.
constexpr std::size_t kMaxCorrelationFeatures = 128;
// The rows are split into two halves, so this leaves at least 32 in each before non-finite or
// weightless rows drop out.
constexpr std::size_t kMinCorrelationRows = 64;

// The flag vector may be shorter than the feature count; a feature past its end counts as numeric.
bool is_categorical_feature(const QuorvelModel& m, std::size_t f) {
  return f < m.cat_features.size() && m.cat_features[f];
}

double weight_of(std::span<const double> weights, std::size_t r) { return weights.empty() ? 1.0 : weights[r]; }

// The weighted label mean moved to the scale the probe predicts on: log for poisson, log-odds for
// binary, unchanged for other tasks. A binary mean of 0.25 gives log(0.25 / 0.75) = -1.10. The
// clamps keep the result finite when all labels are equal, and with no positive weight the mean is
// taken as 0.
double start_prediction(const std::string& task, std::span<const double> y, std::span<const double> weights,
                        std::size_t n_rows) {
  double sum = 0.0, total = 0.0;
  for (std::size_t i = 0; i < n_rows; ++i) {
    const double w = weight_of(weights, i);
    if (!(w > 0.0)) continue;  // a weightless row's label is never read
    sum += w * y[i];
    total += w;
  }
  const double m = total > 0.0 ? sum / total : 0.0;
  if (task == "poisson") return std::log(std::max(m, 1e-6));
  if (task == "binary") {
    const double p = std::min(std::max(m, 1e-6), 0.999999);
    return std::log(p / (1.0 - p));
  }
  return m;
}

// The probe's gradients and hessians, each row's times its weight as training weighs them.
void probe_gradients(const QuorvelModel& m, std::span<const double> f, std::span<const double> y,
                     std::span<const double> weights, std::vector<double>& g, std::vector<double>& h) {
  const double delta = m.huber_delta;
  for (std::size_t i = 0; i < f.size(); ++i) {
    // Leaves before y[i] is touched, so even a NaN label on a weightless row cannot reach the
    // sums. The negated test also catches a NaN weight.
    if (!(weight_of(weights, i) > 0.0)) {
      g[i] = h[i] = 0.0;
      continue;
    }
    if (m.task == "binary") {
      const double p = 1.0 / (1.0 + std::exp(-f[i]));
      g[i] = p - y[i];
      h[i] = std::max(p * (1.0 - p), 1e-16);
    } else if (m.task == "poisson") {
      // The cap keeps a runaway prediction from turning the gradient and hessian infinite.
      const double mu = std::min(std::exp(f[i]), 1e15);
      g[i] = mu - y[i];
      h[i] = std::max(mu, 1e-16);
    } else if (m.task == "regression" && delta > 0) {
      const double r = f[i] - y[i];
      // NaN fails the comparisons below and would end up with gradient -delta, so it is passed on
      // explicitly in both values.
      if (std::isnan(r)) {
        g[i] = h[i] = r;
      } else if (std::abs(r) <= delta) {
        g[i] = r;
        h[i] = 1.0;
      } else {
        // Beyond delta the gradient is capped and the hessian shrinks so that g / h is still r.
        // With delta 1 and r = 4, g = 1 and h = 0.25: the row keeps its direction but pulls a
        // quarter as hard as a row with a small residual.
        g[i] = r > 0 ? delta : -delta;
        h[i] = delta / std::abs(r);
      }
    } else {
      g[i] = f[i] - y[i];
      h[i] = 1.0;
    }
    if (!weights.empty()) {
      g[i] *= weights[i];
      h[i] *= weights[i];
    }
  }
}

// Tallies over all probe trees: splits counts nodes per feature, and pairs counts parent-child
// links keyed (smaller, larger), so the order of the two splits does not matter.
struct Counts {
  std::map<std::uint64_t, std::uint64_t> splits;
  std::map<std::pair<std::uint64_t, std::uint64_t>, double> pairs;
};

// True only for a node that splits on a feature column; leaves and score splits carry marker
// values in the same field and must not be read as indices.
bool is_split(const DecisionTree& t, std::size_t node) {
  const std::uint32_t f = t.split_features[node];
  return f != kLeafFeature && f != kScoreSplitFeature;
}

// Boosts up to 15 trees, or 6 from 5000 rows on, and never more than n_rounds. Gradients are
// recomputed from the running prediction before each tree, so later trees split on what earlier
// ones left unexplained. The trees are dropped afterwards; only the tallies survive.
Counts probe_counts(const QuorvelModel& m, const BinnedData& data, std::span<const double> y,
                    std::span<const double> weights, std::size_t n_rows, std::size_t n_raw, std::uint64_t n_rounds) {
  Counts c;
  const std::uint64_t n_trees = std::min<std::uint64_t>(n_rounds, n_rows < 5000 ? 15 : 6);
  if (n_trees == 0 || n_rows == 0) return c;
  std::vector<double> pred(n_rows, start_prediction(m.task, y, weights, n_rows)), g(n_rows), h(n_rows);
  std::vector<std::uint32_t> rows(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) rows[r] = static_cast<std::uint32_t>(r);
  const std::vector<std::uint8_t> mask(data.n_features, 1);
  GrowParams params;
  params.lambda_reg = m.lambda_reg;
  params.gamma = m.gamma;
  params.max_depth = std::min<std::uint64_t>(m.max_depth, 6);
  params.min_child_weight = m.min_child_weight;
  params.cat_rule = CategoryRule{kProbeCatMinRows, 0.0, false, {}, {}};
  for (std::uint64_t i = 0; i < n_trees; ++i) {
    probe_gradients(m, pred, y, weights, g, h);
    params.seed = m.seed + i;
    const DecisionTree tree = grow_tree_depthwise(data, g, h, rows, mask, params);
    add_tree_predictions_binned(tree, data, pred, kProbeRate);
    const std::size_t nodes = tree.split_features.size();
    for (std::size_t n = 0; n < nodes; ++n) {
      if (tree.split_features[n] == kLeafFeature) continue;
      ++c.splits[tree.split_features[n]];
      if (!is_split(tree, n)) continue;
      // Each child is tested separately, so a parent on 3 with both children on 1 adds 2 to pair
      // (1, 3), while splits gains 1 for feature 3 and 2 for feature 1.
      for (const std::uint32_t child : {tree.left_children[n], tree.right_children[n]}) {
        if (child >= nodes || !is_split(tree, child)) continue;
        const std::uint64_t a = tree.split_features[n], b = tree.split_features[child];
        // Only links between two different raw columns count: a feature split again below itself
        // is no interaction, and columns past n_raw cannot be rebuilt from x.
        if (a >= n_raw || b >= n_raw || a == b) continue;
        c.pairs[{std::min(a, b), std::max(a, b)}] += 1.0;
      }
    }
  }
  return c;
}

// Falling back to the indices makes the order total, so equal scores cannot change which pairs
// survive a cut. Scores must not be NaN, which would break the ordering std::sort relies on.
void sort_candidates(std::vector<PairCandidate>& list) {
  std::sort(list.begin(), list.end(), [](const PairCandidate& x, const PairCandidate& y) {
    if (x.score != y.score) return x.score > y.score;
    if (x.a != y.a) return x.a < y.a;
    return x.b < y.b;
  });
}

// Keeps the pairs with both features in the set, so a numeric-categorical link is dropped for
// either set. The link count is scaled by the geometric mean of the two split counts: 2 links
// between features split 1 and 2 times score 2 * sqrt(2) = 2.83.
std::vector<PairCandidate> tree_candidates(const Counts& c, const std::vector<bool>& in_set) {
  std::vector<PairCandidate> out;
  const auto splits = [&](std::uint64_t f) {
    const auto it = c.splits.find(f);
    return it == c.splits.end() ? 0.0 : static_cast<double>(it->second);
  };
  for (const auto& [pair, count] : c.pairs) {
    const auto [a, b] = pair;
    if (a >= in_set.size() || b >= in_set.size() || !in_set[a] || !in_set[b]) continue;
    out.push_back({a, b, count * std::sqrt(splits(a) * splits(b))});
  }
  sort_candidates(out);
  return out;
}

// Weighted moments; a row of weight 0 is not added.
struct Moments {
  // rows counts the added rows regardless of weight, while n is their total weight; corr needs
  // both.
  double rows = 0, n = 0, su = 0, sv = 0, suu = 0, svv = 0, suv = 0;
  void add(double u, double v, double w) {
    if (!(w > 0.0)) return;
    rows += 1;
    n += w;
    su += w * u;
    sv += w * v;
    suu += w * u * u;
    svv += w * v * v;
    suv += w * u * v;
  }
  double corr() const {
    // Tests the row count, not the weight, so rescaling the weights cannot change whether a
    // correlation is trusted. The 0 returned here or for a constant column makes the caller drop
    // the pair.
    if (rows < 8) return 0.0;
    // Rounding can push these slightly below zero for a near-constant column, hence the clamp
    // before the square root.
    const double vu = std::max(suu - su * su / n, 0.0), vv = std::max(svv - sv * sv / n, 0.0);
    if (vu <= 1e-24 || vv <= 1e-24) return 0.0;
    return (suv - su * sv / n) / (std::sqrt(vu) * std::sqrt(vv));
  }
};

}  // namespace

std::vector<PairCandidate> correlation_pairs(std::span<const double> x, std::size_t n_rows, std::size_t n_raw,
                                             std::span<const double> y, const std::vector<std::uint64_t>& numeric,
                                             std::size_t budget, std::span<const double> weights) {
  std::vector<PairCandidate> out;
  const std::size_t nn = numeric.size();
  if (nn < 2 || nn > kMaxCorrelationFeatures || n_rows < kMinCorrelationRows || x.size() < n_rows * n_raw) return out;
  // Contiguous columns: every pair streams two of them instead of striding through the rows.
  std::vector<std::vector<double>> cols(nn, std::vector<double>(n_rows));
  parallel_for_each_index(nn, [&](std::size_t i) {
    for (std::size_t r = 0; r < n_rows; ++r) cols[i][r] = x[r * n_raw + numeric[i]];
  });
  std::vector<std::array<double, 2>> single(nn);
  // Each factor's own correlation on even and odd rows, the baseline its products have to beat.
  parallel_for_each_index(nn, [&](std::size_t i) {
    std::array<Moments, 2> m{};
    for (std::size_t r = 0; r < n_rows; ++r)
      if (std::isfinite(cols[i][r]) && std::isfinite(y[r])) m[r % 2].add(cols[i][r], y[r], weight_of(weights, r));
    single[i] = {m[0].corr(), m[1].corr()};
  });
  // One task per first feature; each pair's sums run over the rows in order, so the result does
  // not depend on how the tasks are spread.
  std::vector<std::vector<std::array<double, 2>>> pair_corr(nn);
  parallel_for_each_index(nn, [&](std::size_t i) {
    std::vector<std::array<Moments, 2>> m(nn);
    const std::vector<double>& a = cols[i];
    for (std::size_t j = i + 1; j < nn; ++j) {
      const std::vector<double>& b = cols[j];
      for (std::size_t r = 0; r < n_rows; ++r) {
        // Two finite factors can still overflow when multiplied, so the product is checked as
        // well.
        const double p = a[r] * b[r];
        if (std::isfinite(a[r]) && std::isfinite(b[r]) && std::isfinite(y[r]) && std::isfinite(p))
          m[j][r % 2].add(p, y[r], weight_of(weights, r));
      }
    }
    pair_corr[i].resize(nn);
    for (std::size_t j = i + 1; j < nn; ++j) pair_corr[i][j] = {m[j][0].corr(), m[j][1].corr()};
  });
  for (std::size_t i = 0; i < nn; ++i)
    for (std::size_t j = i + 1; j < nn; ++j) {
      const double re = pair_corr[i][j][0], ro = pair_corr[i][j][1];
      // The product must point the same way in both halves; a sign flip, or a zero from corr,
      // rejects the pair.
      if (re * ro <= 0) continue;
      const double ge = std::abs(re) - std::max(std::abs(single[i][0]), std::abs(single[j][0]));
      const double go = std::abs(ro) - std::max(std::abs(single[i][1]), std::abs(single[j][1]));
      // The weaker half decides. With product correlations 0.40 and 0.36 against best factors 0.30
      // and 0.31, the gains are 0.10 and 0.05, so gain is 0.05 and the score is 0.38 * 0.05 =
      // 0.019.
      const double gain = std::min(ge, go);
      if (!(gain > 0.025)) continue;
      const double score = (std::abs(re) + std::abs(ro)) / 2.0 * gain;
      if (score > 0 && std::isfinite(score))
        out.push_back({std::min(numeric[i], numeric[j]), std::max(numeric[i], numeric[j]), score});
    }
  sort_candidates(out);
  if (out.size() > budget) out.resize(budget);
  return out;
}

// Codes each value by its position among the sorted distinct levels: {7, NaN, 3, 7} has levels {3,
// 7} and codes 1, missing, 0, 1. Both checks come before the first change to data, and every
// per-feature array must then grow by one entry to stay aligned.
void append_categorical_column(BinnedData& data, const std::vector<double>& column) {
  check(column.size() == data.n_rows, "categorical column length differs from n_rows");
  std::vector<double> levels;
  for (const double v : column)
    if (!std::isnan(v)) levels.push_back(v);
  std::sort(levels.begin(), levels.end());
  levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
  if (levels.empty()) levels.push_back(0.0);
  // Codes must stay below kMissingCode, or a real level would read as missing.
  check(levels.size() < kMissingCode, "categorical column with too many levels");
  // A cached row-major copy would lack the new column.
  data.drop_row_major_cache();
  // Kept as an offset because the push_backs may reallocate; the pointer is formed only once the
  // column is complete.
  const std::size_t begin = data.bin_indices.size();
  std::uint32_t present = 0;
  for (const double v : column) {
    if (std::isnan(v)) {
      data.bin_indices.push_back(kMissingCode);
      continue;
    }
    const auto it = std::lower_bound(levels.begin(), levels.end(), v);
    data.bin_indices.push_back(static_cast<std::uint16_t>(it - levels.begin()));
    ++present;
  }
  const bool has_missing = present < column.size();
  data.bin_edges.push_back(std::move(levels));
  data.is_categorical.push_back(true);
  data.feature_has_missing.push_back(has_missing);
  data.feature_non_missing_count.push_back(present);
  append_sparse_index_entry(data, data.bin_indices.data() + begin, column.size(), has_missing);
  ++data.n_features;
  ++data.n_raw_features;
}

void discover_interactions(QuorvelModel& m, BinnedData& data, std::span<const double> x, std::size_t n_rows,
                           std::size_t n_raw, std::span<const double> y, std::span<const double> weights,
                           std::uint64_t n_rounds, std::uint64_t nb) {
  std::vector<std::uint64_t> numeric, categorical;
  std::vector<bool> is_numeric(n_raw, false), is_cat(n_raw, false);
  for (std::size_t f = 0; f < n_raw; ++f) {
    if (is_categorical_feature(m, f)) {
      categorical.push_back(f);
      is_cat[f] = true;
    } else {
      numeric.push_back(f);
      is_numeric[f] = true;
    }
  }
  const bool crosses = categorical.size() >= 2 && m.auto_cat_interactions && m.task != "poisson" &&
                       m.task != "regression";
  // Stops before the probe is paid for when neither kind of pair could be produced.
  if (!(numeric.size() >= 2 && m.auto_interactions) && !crosses) return;
  const std::size_t budget = m.max_interaction_features == 0 ? 10 : static_cast<std::size_t>(m.max_interaction_features);
  const Counts counts = probe_counts(m, data, y, weights, n_rows, n_raw, n_rounds);

  if (m.auto_interactions) {
    const std::vector<PairCandidate> a = tree_candidates(counts, is_numeric);
    const std::vector<PairCandidate> b = correlation_pairs(x, n_rows, n_raw, y, numeric, budget, weights);
    std::vector<U64Pair> chosen;
    const auto selected = [&](const PairCandidate& c) {
      return std::find(chosen.begin(), chosen.end(), U64Pair{c.a, c.b}) != chosen.end();
    };
    // Correlation pairs take at most half the budget, but at least one slot if there are any; tree
    // pairs then fill the rest without repeats. With a budget of 10 and 7 correlation pairs, 5 are
    // taken and up to 5 places go to the trees.
    const std::size_t from_b = std::min(b.size(), std::max<std::size_t>(1, budget / 2));
    for (std::size_t i = 0; i < from_b; ++i) chosen.push_back({b[i].a, b[i].b});
    for (const PairCandidate& c : a) {
      if (chosen.size() >= budget) break;
      if (!selected(c)) chosen.push_back({c.a, c.b});
    }
    if (!chosen.empty()) {
      // Taken before appending, so bin_edges[first + i] belongs to chosen[i]. The edges are
      // appended to the model's list while the pairs replace theirs, so the two line up by index
      // when the edge list starts empty.
      const std::size_t first = data.n_features;
      append_numeric_columns(data, product_columns(x, n_rows, n_raw, chosen), nb);
      m.numeric_interaction_pairs = chosen;
      for (std::size_t i = 0; i < chosen.size(); ++i) m.numeric_interaction_edges.push_back(data.bin_edges[first + i]);
    }
  }
  if (crosses) {
    const std::vector<PairCandidate> c = tree_candidates(counts, is_cat);
    // The crosses have their own allowance, not what the numeric pairs left over: a budget of 10
    // can add 10 products and 8 crosses.
    const std::size_t take = std::min({budget, c.size(), kMaxCrosses});
    std::vector<U64Pair> chosen;
    for (std::size_t i = 0; i < take; ++i) chosen.push_back({c[i].a, c[i].b});
    const Columns columns = cross_columns(x, n_rows, n_raw, chosen);
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      append_categorical_column(data, columns[i]);
      // The column just appended is the last one, so back() holds its levels; this has to run
      // before the next append.
      m.categorical_interaction_edges.push_back(data.bin_edges.back());
    }
    m.categorical_interaction_pairs = chosen;
  }
}

}  // namespace quorvel
