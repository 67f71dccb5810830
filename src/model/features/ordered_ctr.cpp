/*
 * Picks the categorical columns whose smoothed label statistics fit the labels better than the
 * prior does, saves their tables in the model, and later turns new rows into columns of the same
 * layout. fit_ordered_ctr empties the model's fields, fills the settings and hands over to
 * fit_per_class or fit_singles. Both score all candidates first, keep the best, and only then draw
 * folds from a generator seeded by the model. fit_singles passes its columns and that generator on
 * to the combinations, which need the single entries already stored. apply_ordered_ctr walks the
 * saved lists by index, so their order fixes the column order.
 */
#include "model/features/ordered_ctr.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "model/features/ordered_ctr_combos.h"
#include "model/model_record.h"
#include "model/run/fit_inputs.h"
#include "platform/failure.h"
#include "platform/parallel.h"
#include "platform/random.h"
#include "platform/unit_weights.h"
#include "tree/binning/saved_edge_binning.h"

namespace quorvel {
namespace {

constexpr std::uint64_t kSeedMix = 0xC7A5CE57ull;
constexpr std::size_t kApplyChunk = 1024;
constexpr std::size_t kApplySequentialBelow = 4096;

// A column past the end of cat_features counts as not categorical.
bool categorical(const QuorvelModel& m, std::size_t f) { return f < m.cat_features.size() && m.cat_features[f]; }

void column_keys(std::span<const double> x, std::size_t n_rows, std::size_t n_cols, std::size_t f,
                 std::vector<std::int64_t>& keys) {
  keys.resize(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) keys[r] = ctr_value_key(x[r * n_cols + f]);
}

struct Candidate {
  std::uint64_t column = 0;
  double score = 0.0;
};

// Best first, ties in column order; only finite scores get here.
void keep_best(std::vector<Candidate>& c, std::uint64_t top) {
  // A NaN score would break the strict ordering the sort relies on, so callers pass scores through
  // ctr_accepted first.
  std::stable_sort(c.begin(), c.end(), [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  if (c.size() > top) c.resize(static_cast<std::size_t>(top));
}

// Takes only the two per-row columns out of `s`; the callers move its tables into the model
// afterwards.
void append(Columns& out, KFoldStats& s) {
  out.push_back(std::move(s.oof));
  out.push_back(std::move(s.logc));
}

// Single stage of every task but "multiclass", then the pairs and triples.
Columns fit_singles(QuorvelModel& m, std::span<const double> x, std::span<const double> y, std::size_t n_rows,
                    std::size_t n_cols, CtrSettings& cs) {
  // Adding to -0.0 leaves every value as it is, even -0.0, while a start at 0.0 would turn a sum
  // of negative zeros positive.
  double sum = -0.0;
  if (cs.weights.empty()) {
    for (const double v : y) sum += v;
    cs.rows = static_cast<double>(n_rows);
  } else {
    cs.rows = 0.0;
    // The label of a row without positive weight is not read, so even a NaN there cannot reach the
    // mean.
    for (std::size_t r = 0; r < n_rows; ++r)
      if (cs.weights[r] > 0.0) {
        sum += cs.weights[r] * y[r];
        cs.rows += cs.weights[r];
      }
  }
  cs.mean = sum / cs.rows;
  // The label sum of `smooth` imaginary rows at the mean. With smooth 10 and mean 0.3 it is 3, so
  // a key of 5 rows with label sum 4 gets (3 + 4) / (10 + 5), about 0.47.
  cs.pseudo = cs.smooth * cs.mean;
  m.ordered_ctr_prior = cs.mean;
  // ctr_cell_score takes the logarithm of both base and 1 - base for binary labels, so labels that
  // are all 0 or all 1 need the clip.
  const double base = cs.binary ? ctr_clip(cs.mean) : cs.mean;

  // Keys are rebuilt for the kept columns rather than held for every candidate.
  std::vector<Candidate> candidates;
  std::vector<std::int64_t> keys;
  const CtrLabelMoments labels = ctr_label_moments(y, n_rows, cs.weights);
  for (std::size_t f = 0; f < n_cols; ++f) {
    if (!categorical(m, f)) continue;
    column_keys(x, n_rows, n_cols, f, keys);
    const KeyCountSums stats = key_count_sum_map(keys, y, cs.weights);
    // With a single weighed key every row would get the same table value, which separates nothing.
    if (stats.weighed() < 2) continue;
    // Keys that spread no more than noise would give a statistic of the prior alone and a count
    // column of noise: a column of many thin levels without effect is not kept.
    if (std::isinf(ctr_key_strength(stats, labels, cs.smooth))) continue;
    double score = 0.0, counted = 0.0;
    for (std::size_t g = 0; g < stats.size(); ++g) {
      // A thin key adds to neither the score nor `counted`, so ctr_accepted judges a score by the
      // rows it was made from.
      if (stats.counts[g] < static_cast<double>(cs.min_count)) continue;
      counted += stats.counts[g];
      score += ctr_cell_score(cs, stats.counts[g], stats.sums[g], base);
    }
    if (ctr_accepted(cs, score, counted)) candidates.push_back({f, score});
  }
  keep_best(candidates, cs.top);
  if (candidates.empty()) return {};

  // One generator runs through the kept columns, best first, and then the combinations. Reordering
  // or dropping an entry therefore changes the shuffles of everything after it.
  ChaChaRng rng(m.seed ^ kSeedMix);
  Columns out;
  for (const Candidate& c : candidates) {
    column_keys(x, n_rows, n_cols, c.column, keys);
    KFoldStats s =
        kfold_target_stats(keys, y, n_rows, cs.mean, cs.smooth, cs.permutations, rng, cs.interrupt, cs.weights);
    append(out, s);
    // These four lists grow in step: index i names the column, prior, statistic table and count
    // table of one entry. The combinations and apply_ordered_ctr both rely on that.
    m.ordered_ctr_features.push_back(c.column);
    m.ordered_ctr_priors.push_back(cs.mean);
    m.ordered_ctr_maps.push_back(std::move(s.stat));
    m.ordered_ctr_count_maps.push_back(std::move(s.count));
  }
  // Runs after the loop because it reads the features and maps just stored and finds member i's
  // statistic at out[2 * i]. The result comes back as a separate list since `out` is its input;
  // appending it here puts the combinations behind the singles.
  Columns combos = fit_ordered_ctr_combos(m, x, y, n_rows, n_cols, cs, out, rng);
  for (auto& c : combos) out.push_back(std::move(c));
  return out;
}

// "multiclass": one statistic per class of every kept column. A label's class is the one the
// class trees give it.
Columns fit_per_class(QuorvelModel& m, std::span<const double> x, std::span<const double> y, std::size_t n_rows,
                      std::size_t n_cols, const CtrSettings& cs) {
  if (y.size() != n_rows) return {};
  // The class count comes from the labels: bounded before anything is sized by it.
  const std::uint64_t k64 = class_count(y);
  check(k64 <= kMaxClasses, "ordered target statistics: more classes than a fit accepts");
  const std::size_t k = static_cast<std::size_t>(k64);
  if (k < 2) return {};
  std::vector<std::uint32_t> row_class(n_rows);
  std::vector<double> prior(k, 0.0);
  for (std::size_t r = 0; r < n_rows; ++r) {
    row_class[r] = static_cast<std::uint32_t>(class_index(y[r]));
    prior[row_class[r]] += 1.0;
  }
  // Keeps each class share within 1e-6 and 0.999999, so that its logarithm in the score stays
  // finite.
  for (double& p : prior) p = ctr_clip(p / static_cast<double>(n_rows));
  // Each entry stores its own class prior; apply_ordered_ctr turns to this even share only where
  // the list of priors is too short.
  m.ordered_ctr_prior = 1.0 / static_cast<double>(k);

  std::vector<Candidate> candidates;
  std::vector<std::int64_t> keys;
  std::vector<std::uint64_t> cells(n_rows);
  for (std::size_t f = 0; f < n_cols; ++f) {
    if (!categorical(m, f)) continue;
    column_keys(x, n_rows, n_cols, f, keys);
    const KeyCountSums stats = key_count_sum_map(keys, y);
    if (stats.size() < 2) continue;
    // Rows of one key and class side by side: keys in first-seen order, classes ascending.
    for (std::size_t r = 0; r < n_rows; ++r) cells[r] = std::uint64_t{stats.group_of_row[r]} * k + row_class[r];
    std::sort(cells.begin(), cells.end());
    double score = 0.0, counted = 0.0;
    // Each pass handles one run of equal cells, so `cnt` is the number of rows with this key and
    // class. A class a key lacks has no run, and with a count of 0 it would add nothing.
    for (std::size_t i = 0; i < n_rows;) {
      std::size_t j = i;
      while (j < n_rows && cells[j] == cells[i]) ++j;
      const std::size_t g = static_cast<std::size_t>(cells[i] / k), c = static_cast<std::size_t>(cells[i] % k);
      const double n = stats.counts[g], cnt = static_cast<double>(j - i);
      // Log-likelihood gained over the class prior. With smooth 10, prior 0.2, n = 10 and cnt = 6
      // the share is (2 + 6) / 20 = 0.4, and the gain is 6 * ln(0.4 / 0.2), about 4.16.
      if (n >= static_cast<double>(cs.min_count))
        score += cnt * (std::log(ctr_clip((cs.smooth * prior[c] + cnt) / (n + cs.smooth))) - std::log(prior[c]));
      i = j;
    }
    // Summed over keys, not cells, so a key's rows count once however many classes they fall into.
    for (std::size_t g = 0; g < stats.size(); ++g)
      if (stats.counts[g] >= static_cast<double>(cs.min_count)) counted += stats.counts[g];
    if (ctr_accepted(cs, score, counted)) candidates.push_back({f, score});
  }
  keep_best(candidates, cs.top);
  if (candidates.empty()) return {};

  ChaChaRng rng(m.seed ^ kSeedMix);
  Columns out;
  std::vector<double> z(n_rows);
  for (const Candidate& cand : candidates) {
    column_keys(x, n_rows, n_cols, cand.column, keys);
    for (std::size_t c = 0; c < k; ++c) {
      // Each class is fitted as its own 0/1 label, which makes the statistic a smoothed class
      // share. A kept column with k = 3 thus adds three entries and six output columns.
      for (std::size_t r = 0; r < n_rows; ++r) z[r] = row_class[r] == c ? 1.0 : 0.0;
      KFoldStats s = kfold_target_stats(keys, z, n_rows, prior[c], cs.smooth, cs.permutations, rng, cs.interrupt);
      append(out, s);
      m.ordered_ctr_features.push_back(cand.column);
      m.ordered_ctr_priors.push_back(prior[c]);
      m.ordered_ctr_maps.push_back(std::move(s.stat));
      m.ordered_ctr_count_maps.push_back(std::move(s.count));
    }
  }
  return out;
}

// No table, no key and a key not in the table all end in the fallback. For counts the callers pass
// 0.0, which is ln(1 + 0).
double find_or(const CtrMap* map, std::optional<std::int64_t> key, double fallback) {
  if (map == nullptr || !key) return fallback;
  const auto it = map->find(*key);
  return it == map->end() ? fallback : it->second;
}

template <class T>
const T* entry_or_null(const std::vector<T>& list, std::size_t i) {
  // The pointer leads into the model's own list, so that list must not change while an Applied
  // entry is in use.
  return i < list.size() ? &list[i] : nullptr;
}

// The statistic map of the first single entry on column `col`, or none.
const CtrMap* member_map(const QuorvelModel& m, std::uint64_t col) {
  const auto& f = m.ordered_ctr_features;
  // A column that is not found gives the index f.size(), which entry_or_null turns into null as
  // long as there are no more maps than features.
  return entry_or_null(m.ordered_ctr_maps, static_cast<std::size_t>(std::find(f.begin(), f.end(), col) - f.begin()));
}

// An entry that gives columns: its raw columns (one for a single), its tables, the value of an
// unseen key, and for pairs and triples the statistic maps of its members.
template <std::size_t N>
struct Applied {
  std::array<std::uint64_t, N> cols{};
  const CtrMap* stat = nullptr;
  const CtrMap* count = nullptr;
  double prior = 0.0;
  std::array<const CtrMap*, N> members{};
  std::size_t first = 0;  // its first output column
};

template <std::size_t N>
std::vector<Applied<N>> applied_combos(const QuorvelModel& m, std::size_t n_cols,
                                       const std::vector<std::array<std::uint64_t, N>>& entries,
                                       const std::vector<CtrMap>& maps, const std::vector<CtrMap>& count_maps,
                                       std::size_t& n_out) {
  std::vector<Applied<N>> out;
  for (std::size_t j = 0; j < entries.size(); ++j) {
    const auto& cols = entries[j];
    if (std::any_of(cols.begin(), cols.end(), [&](std::uint64_t c) { return c >= n_cols; }) || j >= maps.size())
      continue;
    // Combinations use the model-wide prior because fit_combos builds their tables with that same
    // mean.
    Applied<N> a{cols, &maps[j], entry_or_null(count_maps, j), m.ordered_ctr_prior, {}, n_out};
    for (std::size_t i = 0; i < N; ++i) a.members[i] = member_map(m, cols[i]);
    out.push_back(a);
    // Advanced only for entries that are used, so the columns after a skipped entry close up
    // without a gap.
    n_out += 3;
  }
  return out;
}

// Statistic, count and excess over the members' mean statistic of one row.
template <std::size_t N>
void apply_combo_row(const Applied<N>& a, const BinnedData& record, const double* row, std::size_t r, Columns& out) {
  std::array<std::optional<std::int64_t>, N> k{};
  std::array<std::int64_t, N> keys{};
  bool seen = true;
  for (std::size_t i = 0; i < N; ++i) {
    k[i] = ctr_code_key(record, a.cols[i], row[a.cols[i]]);
    seen = seen && k[i].has_value();
    // The 0 is only a filler: with `seen` false the tuple key is dropped and no lookup uses it.
    keys[i] = k[i].value_or(0);
  }
  // A tuple with an unseen member is itself unseen.
  const std::optional<std::int64_t> key = seen ? std::optional(ctr_combo_key<N>(keys)) : std::nullopt;
  double members = 0.0;
  for (std::size_t i = 0; i < N; ++i) {
    // An unseen member still takes part in the mean, with the prior as its statistic.
    const double s = find_or(a.members[i], k[i], a.prior);
    members = i == 0 ? s : members + s;
  }
  const double stat = find_or(a.stat, key, a.prior);
  out[a.first][r] = stat;
  out[a.first + 1][r] = find_or(a.count, key, 0.0);
  // With a tuple statistic of 0.5 and members at 0.2 and 0.4 the excess is 0.5 - 0.3 = 0.2. A
  // tuple training never saw puts the prior in place of the 0.5.
  out[a.first + 2][r] = stat - members / static_cast<double>(N);
}

}  // namespace

// Keeps log(v) and log(1 - v) finite: 0 becomes 1e-6 and 1 becomes 0.999999. A NaN passes through
// both comparisons unchanged, and ctr_accepted then rejects the score it leads to.
double ctr_clip(double v) { return std::min(std::max(v, 1e-6), 0.999999); }

Columns fit_ordered_ctr(QuorvelModel& m, std::span<const double> x, std::span<const double> y, std::size_t n_rows,
                        std::size_t n_cols, std::span<const double> weights, const InterruptPoll& interrupt) {
  // Cleared ahead of every early return, so a refit that keeps nothing leaves no earlier entries
  // for apply_ordered_ctr to read.
  m.ordered_ctr_features.clear();
  m.ordered_ctr_priors.clear();
  m.ordered_ctr_maps.clear();
  m.ordered_ctr_count_maps.clear();
  m.ordered_ctr_pair_features.clear();
  m.ordered_ctr_pair_maps.clear();
  m.ordered_ctr_pair_count_maps.clear();
  m.ordered_ctr_triple_features.clear();
  m.ordered_ctr_triple_maps.clear();
  m.ordered_ctr_triple_count_maps.clear();
  m.ordered_ctr_prior = 0.0;
  if (n_cols == 0 || n_rows == 0 || !m.ordered_ctr || m.ordered_ctr_top_features == 0) return {};
  check(x.size() >= n_rows * n_cols, "fit_ordered_ctr: matrix shorter than n_rows x n_cols");
  CtrSettings cs;
  // A zero or negative setting is raised to a tiny positive one, which keeps smooth + n above
  // zero.
  cs.smooth = std::max(m.ordered_ctr_smooth, 1e-12);
  cs.permutations = std::max<std::uint64_t>(m.ordered_ctr_permutations, 1);
  // At least 1, so that keys without weight are not scored and combo_score does not divide by a
  // count of zero.
  cs.min_count = std::max<std::uint64_t>(m.ordered_ctr_min_count, 1);
  // The average number of rows a combination needs per key: a minimum count of 3 gives 5 here, one
  // of 8 gives 8.
  cs.cell_floor = std::max<std::uint64_t>(m.ordered_ctr_min_count, 5);
  cs.top = m.ordered_ctr_top_features;
  cs.binary = m.task == "binary";
  cs.interrupt = interrupt;
  if (m.task == "multiclass") return fit_per_class(m, x, y, n_rows, n_cols, cs);
  check(y.size() >= n_rows, "ordered target statistics: fewer labels than rows");
  check(weights.empty() || weights.size() >= n_rows, "ordered target statistics: fewer weights than rows");
  // Units of the mean positive weight, so that the smoothing weighs against row counts at any
  // scale of the weights; without a positive weight no label can be read.
  const std::vector<double> units = unit_weights(weights, n_rows);
  // Going on would leave cs.rows at 0 and the mean at 0 / 0.
  if (!units.empty() && std::none_of(units.begin(), units.end(), [](double u) { return u > 0.0; })) return {};
  cs.weights = units;
  return fit_singles(m, x, y, n_rows, n_cols, cs);
}

std::optional<std::int64_t> ctr_code_key(const BinnedData& record, std::size_t f, double v) {
  // NaN is answered before the record is consulted, so it keeps its key even for a column the
  // record does not list as categorical.
  if (std::isnan(v)) return ctr_value_key(v);
  if (f >= record.bin_edges.size() || f >= record.is_categorical.size() || !record.is_categorical[f]) return std::nullopt;
  if (category_code(record, f, v) == kMissingCode) return std::nullopt;
  return ctr_value_key(v);
}

Columns apply_ordered_ctr(const QuorvelModel& m, const BinnedData& record, std::span<const double> x,
                          std::size_t n_rows, std::size_t n_cols) {
  check(x.size() >= n_rows * n_cols, "apply_ordered_ctr: matrix shorter than n_rows x n_cols");
  // Running column offset shared by singles, pairs and triples. Two singles and one pair start at
  // 0, 2 and 4 and leave n_out at 7.
  std::size_t n_out = 0;
  std::vector<Applied<1>> singles;
  for (std::size_t i = 0; i < m.ordered_ctr_features.size(); ++i) {
    const std::uint64_t f = m.ordered_ctr_features[i];
    if (f >= n_cols || i >= m.ordered_ctr_maps.size()) continue;
    const double prior = i < m.ordered_ctr_priors.size() ? m.ordered_ctr_priors[i] : m.ordered_ctr_prior;
    singles.push_back({{f}, &m.ordered_ctr_maps[i], entry_or_null(m.ordered_ctr_count_maps, i), prior, {}, n_out});
    n_out += 2;
  }
  const auto pairs = applied_combos(m, n_cols, m.ordered_ctr_pair_features, m.ordered_ctr_pair_maps,
                                    m.ordered_ctr_pair_count_maps, n_out);
  const auto triples = applied_combos(m, n_cols, m.ordered_ctr_triple_features, m.ordered_ctr_triple_maps,
                                      m.ordered_ctr_triple_count_maps, n_out);
  // Sized in full before the chunks start. Each chunk then writes only elements of its own rows,
  // so no locking is needed.
  Columns out(n_out, std::vector<double>(n_rows));
  // Every row is computed on its own, so the chunks can run in any order.
  parallel_chunks(
      n_rows, kApplyChunk,
      [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
          const double* row = x.data() + r * n_cols;
          for (const Applied<1>& a : singles) {
            const std::optional<std::int64_t> k = ctr_code_key(record, a.cols[0], row[a.cols[0]]);
            out[a.first][r] = find_or(a.stat, k, a.prior);
            out[a.first + 1][r] = find_or(a.count, k, 0.0);
          }
          for (const Applied<2>& a : pairs) apply_combo_row(a, record, row, r, out);
          for (const Applied<3>& a : triples) apply_combo_row(a, record, row, r, out);
        }
      },
      kApplySequentialBelow);
  return out;
}

// Counts entries as stored, including those apply_ordered_ctr would skip, so the two agree only
// when every entry applies. A multiclass column is listed once per class and is counted that
// often.
std::size_t ordered_ctr_column_count(const QuorvelModel& m) {
  return 2 * m.ordered_ctr_features.size() + 3 * m.ordered_ctr_pair_features.size() +
         3 * m.ordered_ctr_triple_features.size();
}

}  // namespace quorvel
