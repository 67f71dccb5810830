#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <tbb/task_arena.h>

#include "model/features/augmented_matrix.h"
#include "model/features/ordered_ctr.h"
#include "model/fit/fit_driver.h"
#include "model/model_record.h"
#include "model/predict/batch_predict.h"
#include "platform/failure.h"
#include "platform/random.h"
#include "tree/binning/binned_columns.h"
#include "tree/binning/binning.h"
#include "tree/binning/saved_edge_binning.h"

namespace quorvel {
namespace {

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

double clip(double v) { return std::min(std::max(v, 1e-6), 0.999999); }

// ---- Brute-force twin: every statistic straight from its definition ----

struct BruteStats {
  std::vector<double> oof, logc;
  std::map<std::int64_t, double> stat, count;
};

double weight(const std::vector<double>& w, std::size_t r) { return w.empty() ? 1.0 : w[r]; }

// The weight the statistics are pulled toward the prior with: the labels' variance within a key
// over the variance of the keys' true means (their weighted variance less what the within-key
// variance explains) on a column of more than 32 keys; infinite where the keys vary no more than
// the labels dealt to them at random, give or take two standard deviations of that scatter (with
// the keys' sizes and the labels' kurtosis); s on fewer keys or none of two rows.
double brute_strength(const std::vector<std::int64_t>& keys, const std::vector<double>& y, double s,
                      const std::vector<double>& w) {
  std::map<std::int64_t, std::pair<double, double>> g;  // count, label sum
  double n = 0, t = 0;
  for (std::size_t r = 0; r < keys.size(); ++r)
    if (weight(w, r) > 0) g[keys[r]].first += weight(w, r), g[keys[r]].second += weight(w, r) * y[r], n += weight(w, r),
                          t += weight(w, r) * y[r];
  const double k = static_cast<double>(g.size());
  if (k <= 32 || n - k < 1) return s;
  double within = 0, between = 0, c2 = 0;
  for (std::size_t r = 0; r < keys.size(); ++r)
    if (weight(w, r) > 0) {
      const auto& e = g[keys[r]];
      within += weight(w, r) * (y[r] - e.second / e.first) * (y[r] - e.second / e.first);
    }
  double thin = 0, m2 = 0, m4 = 0;
  for (const auto& [key, e] : g)
    between += e.first * (e.second / e.first - t / n) * (e.second / e.first - t / n), c2 += e.first * e.first,
        thin += 1 / e.first;
  for (std::size_t r = 0; r < keys.size(); ++r)
    if (weight(w, r) > 0) {
      const double d = y[r] - t / n;
      m2 += weight(w, r) * d * d / n, m4 += weight(w, r) * d * d * d * d / n;
    }
  const double kurtosis = m2 > 0 ? m4 / (m2 * m2) - 3 : 0;
  within /= n - k;
  const double tau2 = (between - (k - 1) * within) / (n - c2 / n);
  const double var = 2 * (n - k) / ((k - 1) * (n + 1)) + kurtosis * (thin - k * k / n) / ((k - 1) * (k - 1));
  const double dev = std::sqrt(std::max(var, 0.0)) * (n - 1) / (n - k);
  return tau2 > 0 && between > (k - 1) * within * (1 + 2 * dev) ? within / tau2 : kInf;
}

// Folds drawn as the estimator draws them; each row's out-of-fold values counted row by row,
// every row with its weight (all 1 when `w` is empty).
BruteStats brute_kfold(const std::vector<std::int64_t>& keys, const std::vector<double>& y, double prior, double s0,
                       std::uint64_t perms, ChaChaRng& rng, const std::vector<double>& w = {}) {
  const double s = brute_strength(keys, y, s0, w);
  const auto pulled = [&](double t, double c) { return std::isinf(s) ? prior : (t + prior * s) / (s + c); };
  const std::size_t n = keys.size(), k = n < 3 ? 2 : std::min<std::size_t>(n, 5);
  BruteStats b{std::vector<double>(n, 0.0), std::vector<double>(n, 0.0), {}, {}};
  for (std::uint64_t p = 0; p < perms; ++p) {
    std::vector<std::uint32_t> perm(n);
    std::iota(perm.begin(), perm.end(), 0u);
    if (n >= 2) rng.partial_shuffle(std::span<std::uint32_t>(perm), n);
    std::vector<std::size_t> fold(n);
    for (std::size_t e = 0; e < k; ++e)
      for (std::size_t q = n * e / k; q < n * (e + 1) / k; ++q) fold[perm[q]] = e;
    for (std::size_t r = 0; r < n; ++r) {
      double c = 0, t = 0;
      for (std::size_t q = 0; q < n; ++q)
        if (keys[q] == keys[r] && fold[q] != fold[r] && weight(w, q) > 0) c += weight(w, q), t += weight(w, q) * y[q];
      b.oof[r] += pulled(t, c);
      b.logc[r] += std::log(1 + c);
    }
  }
  for (std::size_t r = 0; r < n; ++r) b.oof[r] /= static_cast<double>(perms), b.logc[r] /= static_cast<double>(perms);
  std::map<std::int64_t, std::pair<double, double>> full;
  for (std::size_t r = 0; r < n; ++r) {
    auto& ct = full[keys[r]];  // a key of weight 0 still gets its entries
    if (weight(w, r) > 0) ct.first += weight(w, r), ct.second += weight(w, r) * y[r];
  }
  // New rows read (k - 1) / k of each key's rows, as a training row did.
  const double share = static_cast<double>(k - 1) / static_cast<double>(k);
  for (const auto& [key, ct] : full) {
    b.stat[key] = pulled(share * ct.second, share * ct.first);
    b.count[key] = std::log(1 + share * ct.first);
  }
  return b;
}

struct Fixture {
  std::vector<double> x, y, w;  // w: sample weights, empty when the rows carry none
  std::size_t rows = 0, cols = 0;
  std::vector<bool> cats;
  double at(std::size_t r, std::size_t f) const { return x[r * cols + f]; }
};

// Six columns: categorical 0 (4 levels), 1 (3 levels, NaN among them), 2 (5 levels), 4 (a weak
// one of 3 levels) and 5 (one value everywhere); column 3 is numeric. The label depends on the
// pair of columns 0 and 1 beyond their single effects, on column 2, and on hashed noise.
Fixture ctr_fixture(const std::string& task, std::size_t rows) {
  Fixture f;
  f.rows = rows;
  f.cols = 6;
  f.cats = {true, true, true, false, true, true};
  for (std::size_t r = 0; r < rows; ++r) {
    const std::uint64_t h = (r + 11) * 0x9E3779B97F4A7C15ull;
    const double a = static_cast<double>((h >> 17) % 4), c = static_cast<double>((h >> 29) % 5);
    const double b = (h >> 23) % 7 == 0 ? kNan : static_cast<double>((h >> 23) % 3);
    const double w = static_cast<double>((h >> 41) % 3) + 0.5, u = static_cast<double>((h >> 5) % 1000) / 1000.0;
    f.x.insert(f.x.end(), {a, b, c, u, w, 7.0});
    const double noise = static_cast<double>((h >> 50) % 100) / 100.0;
    const double signal = (a == (std::isnan(b) ? 3.0 : b) ? 1.2 : 0.0) + 0.25 * c + 0.4 * noise + (w > 2 ? 0.2 : 0.0);
    if (task == "binary") f.y.push_back(signal > 1.3 ? 1.0 : 0.0);
    else if (task == "multiclass") f.y.push_back(signal > 1.6 ? 2.0 : signal > 0.9 ? 1.0 : 0.0);
    else f.y.push_back(signal);
  }
  return f;
}

QuorvelModel ctr_model(const std::string& task, const Fixture& f) {
  QuorvelModel m;
  m.task = task;
  m.seed = 17;
  m.cat_features = f.cats;
  m.ordered_ctr = true;
  return m;
}

// Sample weights of 0 (about a third of the rows), 1 and 2, times 3: a row counts as weight / (mean
// positive weight) rows.
std::vector<double> zero_one_two_weights(std::size_t rows) {
  std::vector<double> w(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    const std::uint64_t h = (r + 5) * 0xD1B54A32D192ED03ull;
    w[r] = 3.0 * static_cast<double>((h >> 33) % 3);
  }
  return w;
}

std::vector<std::int64_t> brute_keys(const Fixture& f, const std::vector<std::uint64_t>& cols) {
  std::vector<std::int64_t> keys(f.rows);
  for (std::size_t r = 0; r < f.rows; ++r) {
    std::vector<std::int64_t> k;
    for (const auto c : cols) k.push_back(ctr_value_key(f.at(r, c)));
    keys[r] = k.size() == 1 ? k[0] : k.size() == 2 ? ctr_pair_key(k[0], k[1]) : ctr_triple_key(k[0], k[1], k[2]);
  }
  return keys;
}

double cell_score(bool binary, double n, double t, double base, double s, double mean) {
  const double smoothed = (t + s * mean) / (s + n);
  if (!binary) return n * (smoothed - base) * (smoothed - base);
  const double p = clip(smoothed);
  return t * std::log(p) + (n - t) * std::log(1 - p) - t * std::log(base) - (n - t) * std::log(1 - base);
}

struct BruteFit {
  std::vector<std::uint64_t> singles;
  std::vector<U64Pair> pairs;
  std::vector<U64Triple> triples;
  std::vector<BruteStats> stats;  // singles, pairs, triples
  std::vector<double> priors;
  Columns columns;
};

template <class Tuple>
void keep_top(std::vector<std::pair<double, Tuple>>& c, std::size_t top) {
  std::stable_sort(c.begin(), c.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  if (c.size() > top) c.resize(top);
}

// Every task but "multiclass"; s, m and the cell floor from the model as the fit reads them. A row
// weighs w / (mean positive w); a row of weight 0 is in no group a score sees.
BruteFit brute_fit(const Fixture& f, const QuorvelModel& m) {
  BruteFit out;
  const bool binary = m.task == "binary";
  std::vector<double> u;
  if (!f.w.empty()) {
    double total = 0, positive = 0;
    for (const double v : f.w)
      if (v > 0) total += v, positive += 1;
    for (const double v : f.w) u.push_back(v / (total / positive));
  }
  double n = 0, label_sum = 0;
  for (std::size_t r = 0; r < f.rows; ++r) n += weight(u, r), label_sum += weight(u, r) * f.y[r];
  const double s = m.ordered_ctr_smooth, mean = label_sum / n;
  const double min_count = static_cast<double>(std::max<std::uint64_t>(m.ordered_ctr_min_count, 1));
  const double floor = static_cast<double>(std::max<std::uint64_t>(m.ordered_ctr_min_count, 5));
  // Score of a grouping against a per-row base (the mean, or the members' mean statistic).
  const auto score_of = [&](const std::vector<std::int64_t>& keys, const std::vector<double>& base_row, bool pair_floor) {
    std::map<std::int64_t, std::array<double, 3>> g;  // n, t, u
    for (std::size_t r = 0; r < f.rows; ++r) {
      if (!(weight(u, r) > 0)) continue;
      auto& e = g[keys[r]];
      e[0] += weight(u, r), e[1] += weight(u, r) * f.y[r], e[2] += weight(u, r) * base_row[r];
    }
    if (g.size() < 2 || (pair_floor && floor > n / static_cast<double>(g.size()))) return kNan;
    double score = 0, counted = 0;
    for (const auto& [key, e] : g) {
      if (e[0] < min_count) continue;
      counted += e[0];
      const double base = pair_floor ? e[2] / e[0] : mean;
      score += cell_score(binary, e[0], e[1], binary ? clip(base) : base, s, mean);
    }
    return counted >= 2 * min_count && std::isfinite(score) && score > 0 ? score : kNan;
  };
  std::vector<std::pair<double, std::uint64_t>> singles;
  for (std::uint64_t c = 0; c < f.cols; ++c) {
    // A column whose keys vary no more than their rows' labels do is not kept.
    const bool spread = f.cats[c] && !std::isinf(brute_strength(brute_keys(f, {c}), f.y, s, u));
    const double score = spread ? score_of(brute_keys(f, {c}), std::vector<double>(f.rows, mean), false) : kNan;
    if (!std::isnan(score)) singles.push_back({score, c});
  }
  keep_top(singles, m.ordered_ctr_top_features);
  ChaChaRng rng(m.seed ^ 0xC7A5CE57ull);
  const auto add = [&](const std::vector<std::uint64_t>& cols, const std::vector<std::size_t>& members) {
    BruteStats b = brute_kfold(brute_keys(f, cols), f.y, mean, s, m.ordered_ctr_permutations, rng, u);
    out.columns.push_back(b.oof);
    out.columns.push_back(b.logc);
    if (!members.empty()) {
      std::vector<double> excess(f.rows);
      for (std::size_t r = 0; r < f.rows; ++r) {
        double sum = 0;
        for (const auto i : members) sum += out.stats[i].oof[r];
        excess[r] = b.oof[r] - sum / static_cast<double>(members.size());
      }
      out.columns.push_back(excess);
    }
    out.stats.push_back(std::move(b));
  };
  for (const auto& [score, c] : singles) {
    out.singles.push_back(c);
    out.priors.push_back(mean);
    add({c}, {});
  }
  // The members' mean saved statistic of every row.
  const auto member_base = [&](const std::vector<std::size_t>& pos) {
    std::vector<double> base(f.rows, 0.0);
    for (std::size_t r = 0; r < f.rows; ++r) {
      for (const auto i : pos) base[r] += out.stats[i].stat.at(ctr_value_key(f.at(r, out.singles[i])));
      base[r] /= static_cast<double>(pos.size());
    }
    return base;
  };
  const std::size_t L = out.singles.size();
  std::vector<std::pair<double, std::vector<std::size_t>>> pairs, triples;
  for (std::size_t i = 0; i < L; ++i)
    for (std::size_t j = i + 1; j < L; ++j) {
      const double score = score_of(brute_keys(f, {out.singles[i], out.singles[j]}), member_base({i, j}), true);
      if (!std::isnan(score)) pairs.push_back({score, {i, j}});
    }
  keep_top(pairs, m.ordered_ctr_top_features);
  for (const auto& [score, pos] : pairs) {
    out.pairs.push_back({out.singles[pos[0]], out.singles[pos[1]]});
    add({out.singles[pos[0]], out.singles[pos[1]]}, pos);
  }
  if (!binary) return out;
  for (std::size_t i = 0; i < L; ++i)
    for (std::size_t j = i + 1; j < L; ++j)
      for (std::size_t l = j + 1; l < L; ++l) {
        const std::vector<std::uint64_t> cols = {out.singles[i], out.singles[j], out.singles[l]};
        const double score = score_of(brute_keys(f, cols), member_base({i, j, l}), true);
        if (!std::isnan(score)) triples.push_back({score, {i, j, l}});
      }
  keep_top(triples, m.ordered_ctr_top_features);
  for (const auto& [score, pos] : triples) {
    out.triples.push_back({out.singles[pos[0]], out.singles[pos[1]], out.singles[pos[2]]});
    add({out.singles[pos[0]], out.singles[pos[1]], out.singles[pos[2]]}, pos);
  }
  return out;
}

void expect_columns_near(const Columns& got, const Columns& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t c = 0; c < got.size(); ++c) {
    ASSERT_EQ(got[c].size(), want[c].size()) << what << " column " << c;
    for (std::size_t r = 0; r < got[c].size(); ++r)
      ASSERT_NEAR(got[c][r], want[c][r], 1e-12) << what << " column " << c << " row " << r;
  }
}

void expect_map_near(const CtrMap& got, const std::map<std::int64_t, double>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (const auto& [key, v] : want) {
    const auto it = got.find(key);
    ASSERT_NE(it, got.end()) << what << " key " << key;
    EXPECT_NEAR(it->second, v, 1e-12) << what << " key " << key;
  }
}

// ---- Keys ----

TEST(OrderedCtr, KeysFollowTheirDefinition) {
  const struct { double v; std::int64_t key; } values[] = {
      {2.3, 2}, {2.7, 2}, {-0.5, 0}, {0.5, 0}, {-1.0, -1}, {-2.9, -2}, {kNan, kMin},
      {kInf, kMax}, {-kInf, kMin}, {1e300, kMax}, {-1e300, kMin}, {9.3e18, kMax},
  };
  for (const auto& c : values) EXPECT_EQ(ctr_value_key(c.v), c.key) << c.v;
  EXPECT_EQ(ctr_pair_key(0, 0), 0);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(ctr_pair_key(1, 2)), 0x59958D12C5D20945ull);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(ctr_triple_key(1, 2, 3)), 0x6C4BBF5EB85117E3ull);
  EXPECT_NE(ctr_pair_key(1, 2), ctr_pair_key(2, 1));
  EXPECT_NE(ctr_value_key(kNan), ctr_value_key(0.0));
}

// ---- Out-of-fold estimator ----

TEST(OrderedCtr, OutOfFoldStatisticsMatchBruteForce) {
  const struct {
    std::vector<std::int64_t> keys;
    std::vector<double> y;
    double prior, s;
    std::uint64_t perms;
  } cases[] = {
      {{5}, {1.0}, 0.5, 30.0, 1},
      {{5, 5}, {1.0, 0.0}, 0.5, 30.0, 1},
      {{1, 2, 1, 1, 2, 3, 1}, {1, 0, 1, 0, 1, 1, 0}, 0.25, 2.0, 1},
      {{1, 2, 1, 1, 2, 3, 1, 2, 2, 1, 4, 1, 3}, {0.5, -1, 2, 0, 1, 1, 3, 0.25, 1, 1, 0, 2, -2}, 0.3, 1.5, 3},
      {std::vector<std::int64_t>(40, kMin), std::vector<double>(40, 1.0), 0.1, 4.0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.keys.size() << " rows, " << c.perms << " permutations");
    ChaChaRng rng(99), twin(99);
    const KFoldStats got = kfold_target_stats(c.keys, c.y, c.keys.size(), c.prior, c.s, c.perms, rng);
    const BruteStats want = brute_kfold(c.keys, c.y, c.prior, c.s, c.perms, twin);
    expect_columns_near({got.oof, got.logc}, {want.oof, want.logc}, "out of fold");
    expect_map_near(got.stat, want.stat, "statistics");
    expect_map_near(got.count, want.count, "counts");
    EXPECT_EQ(rng.next_u64(), twin.next_u64()) << "the estimator draws exactly its shuffles";
  }
  // Two rows of one key fall into the two folds whatever the shuffle: each sees the other's label.
  for (const std::uint64_t seed : {1u, 2u, 3u}) {
    ChaChaRng rng(seed);
    const std::vector<std::int64_t> keys = {5, 5};
    const std::vector<double> y = {1.0, 0.0};
    const KFoldStats s = kfold_target_stats(keys, y, 2, 0.5, 30.0, 1, rng);
    EXPECT_DOUBLE_EQ(s.oof[0], 15.0 / 31.0);
    EXPECT_DOUBLE_EQ(s.oof[1], 16.0 / 31.0);
    EXPECT_DOUBLE_EQ(s.logc[0], std::log(2.0));
  }
  ChaChaRng rng(1);
  const std::vector<double> y(3, 1.0);
  EXPECT_THROW(kfold_target_stats(std::vector<std::int64_t>(4, 1), y, 4, 0.5, 1.0, 1, rng), InternalFailure);
}

// A column of many keys, most of them thin: its statistics are pulled toward the prior by the
// strength its keys show, all the way where they spread no more than noise.
TEST(OrderedCtr, ManyThinKeysArePulledByTheStrengthTheyShow) {
  for (const double effect : {0.0, 1.0}) {
    std::vector<std::int64_t> keys;
    std::vector<double> y, w;
    for (std::size_t r = 0; r < 600; ++r) {
      const std::uint64_t h = (r + 3) * 0x9E3779B97F4A7C15ull;
      const auto key = static_cast<std::int64_t>(r % 7 == 0 ? (h >> 20) % 200 : (h >> 20) % 12);
      keys.push_back(key);
      y.push_back(effect * static_cast<double>(key % 5) + static_cast<double>((h >> 40) % 100) / 50.0);
      w.push_back(r % 9 == 0 ? 0.0 : 1.0);
    }
    SCOPED_TRACE(::testing::Message() << "effect " << effect);
    ChaChaRng rng(5), twin(5);
    const KFoldStats got = kfold_target_stats(keys, y, keys.size(), 1.0, 30.0, 2, rng, {}, w);
    const BruteStats want = brute_kfold(keys, y, 1.0, 30.0, 2, twin, w);
    expect_columns_near({got.oof, got.logc}, {want.oof, want.logc}, "out of fold");
    expect_map_near(got.stat, want.stat, "statistics");
    const double s = ctr_key_strength(key_count_sum_map(keys, y, w), ctr_label_moments(y, y.size(), w), 30.0);
    if (effect == 0.0) {
      EXPECT_TRUE(std::isinf(s));
      for (const auto& [key, v] : got.stat) EXPECT_EQ(v, 1.0) << "key " << key;
    } else {
      // Effects of spread ~1.4 under label noise of ~0.58: a key needs well under 30 rows to count.
      EXPECT_GT(s, 0.0);
      EXPECT_LT(s, 1.0);
    }
  }
}

// A row of weight 0 keeps its key in the tables (with the prior and a count of 0 when no other
// row has it) but adds nothing to any count or sum; a row of weight 2 counts as two copies of it.
TEST(OrderedCtr, RowsCountByTheirWeight) {
  const struct {
    std::vector<std::int64_t> keys;
    std::vector<double> y, w;
  } cases[] = {
      {{1, 2, 1, 1, 2, 3, 1}, {1, 0, 1, 0, 1, 1, 0}, {1, 0, 2, 1, 1, 0, 2}},
      {{4, 4, 7, 7, 7, 9, 4, 9, 7}, {0.5, -1, 2, 3, 1, -2, 0.25, 4, 1}, {2, 2, 0, 1, 2, 0, 1, 0, 1}},
      {std::vector<std::int64_t>(12, kMin), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2}},
  };
  const double prior = 0.4, s = 1.5;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.keys.size() << " rows");
    const std::size_t n = c.keys.size();
    ChaChaRng rng(7), twin(7);
    const KFoldStats got = kfold_target_stats(c.keys, c.y, n, prior, s, 2, rng, {}, c.w);
    const BruteStats want = brute_kfold(c.keys, c.y, prior, s, 2, twin, c.w);
    expect_columns_near({got.oof, got.logc}, {want.oof, want.logc}, "out of fold");
    expect_map_near(got.stat, want.stat, "statistics");
    expect_map_near(got.count, want.count, "counts");

    // The labels of the weight-0 rows are never read.
    std::vector<double> other = c.y;
    for (std::size_t r = 0; r < n; ++r)
      if (c.w[r] == 0) other[r] = 1e6 + static_cast<double>(r);
    ChaChaRng again(7);
    const KFoldStats moved = kfold_target_stats(c.keys, other, n, prior, s, 2, again, {}, c.w);
    EXPECT_EQ(moved.oof, got.oof);
    EXPECT_EQ(moved.logc, got.logc);
    EXPECT_EQ(moved.stat, got.stat);
    EXPECT_EQ(moved.count, got.count);

    // Full-data counts and sums: each row repeated w times, a row of weight 0 dropped.
    std::vector<std::int64_t> copies_keys;
    std::vector<double> copies_y;
    for (std::size_t r = 0; r < n; ++r)
      for (int k = 0; k < static_cast<int>(c.w[r]); ++k) copies_keys.push_back(c.keys[r]), copies_y.push_back(c.y[r]);
    const KeyCountSums weighted = key_count_sum_map(c.keys, c.y, c.w), copies = key_count_sum_map(copies_keys, copies_y);
    for (std::size_t g = 0; g < weighted.size(); ++g) {
      const auto at = std::find(copies.keys.begin(), copies.keys.end(), weighted.keys[g]);
      if (at == copies.keys.end()) {
        EXPECT_EQ(weighted.counts[g], 0.0) << "key " << weighted.keys[g];
        EXPECT_EQ(weighted.sums[g], 0.0) << "key " << weighted.keys[g];
        EXPECT_DOUBLE_EQ(got.stat.at(weighted.keys[g]), prior);
        EXPECT_EQ(got.count.at(weighted.keys[g]), 0.0);
        continue;
      }
      const std::size_t h = static_cast<std::size_t>(at - copies.keys.begin());
      EXPECT_EQ(weighted.counts[g], copies.counts[h]) << "key " << weighted.keys[g];
      EXPECT_NEAR(weighted.sums[g], copies.sums[h], 1e-12) << "key " << weighted.keys[g];
    }
    EXPECT_EQ(weighted.weighed(), copies.size());
  }
}

// The fit reads the weights in units of their mean positive weight, and never a label of weight 0.
TEST(OrderedCtr, WeightedFitReadsNoLabelOfWeightZero) {
  const Fixture f = ctr_fixture("binary", 400);
  const std::vector<double> w = zero_one_two_weights(f.rows);
  std::vector<double> scaled = w, flipped = f.y;
  for (double& v : scaled) v *= 0.25;
  for (std::size_t r = 0; r < f.rows; ++r)
    if (w[r] == 0) flipped[r] = 1.0 - flipped[r];
  const auto fit = [&](const std::vector<double>& y, const std::vector<double>& weights) {
    QuorvelModel m = ctr_model("binary", f);
    m.ordered_ctr_top_features = 3;
    const Columns cols = fit_ordered_ctr(m, f.x, y, f.rows, f.cols, weights);
    return std::make_pair(m, cols);
  };
  const auto [base, base_cols] = fit(f.y, w);
  ASSERT_FALSE(base.ordered_ctr_pair_features.empty());
  for (const auto& [what, y, weights] : {std::make_tuple("flipped labels of weight 0", flipped, w),
                                         std::make_tuple("weights times 0.25", f.y, scaled)}) {
    const auto [m, cols] = fit(y, weights);
    EXPECT_EQ(m, base) << what;
    EXPECT_EQ(cols, base_cols) << what;
  }
  // Without a positive weight nothing is kept.
  QuorvelModel none = ctr_model("binary", f);
  EXPECT_TRUE(fit_ordered_ctr(none, f.x, f.y, f.rows, f.cols, std::vector<double>(f.rows, 0.0)).empty());
  EXPECT_TRUE(none.ordered_ctr_features.empty());
}

// The poll is asked before every fold of every shuffle and changes nothing while it answers
// false; its first true answer stops the shuffles, however many were asked for.
TEST(OrderedCtr, OutOfFoldShufflesAskTheInterruptPoll) {
  const std::vector<std::int64_t> keys = {1, 2, 1, 1, 2, 3, 1, 2};
  const std::vector<double> y = {1, 0, 1, 0, 1, 1, 0, 1};
  ChaChaRng rng(5), twin(5);
  int polls = 0;
  const KFoldStats asked = kfold_target_stats(keys, y, 8, 0.5, 2.0, 3, rng, [&] { return ++polls < 0; });
  EXPECT_EQ(polls, 3 * 5);
  const KFoldStats plain = kfold_target_stats(keys, y, 8, 0.5, 2.0, 3, twin);
  EXPECT_EQ(asked.oof, plain.oof);
  polls = 0;
  EXPECT_THROW(kfold_target_stats(keys, y, 8, 0.5, 2.0, std::uint64_t{1} << 62, rng, [&] { return ++polls > 7; }),
               FitInterrupted);
  EXPECT_EQ(polls, 8);
}

// ---- Fit ----

TEST(OrderedCtr, FitMatchesBruteForce) {
  const struct {
    std::string task;
    std::uint64_t top, perms, min_count;
    bool weighted;
  } cases[] = {
      {"binary", 3, 1, 2, false},     {"binary", 16, 2, 0, false}, {"regression", 16, 1, 2, false},
      {"poisson", 2, 1, 3, false},    {"binary", 3, 1, 2, true},   {"binary", 16, 2, 0, true},
      {"regression", 16, 2, 2, true}, {"poisson", 2, 1, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task + " top " + std::to_string(c.top) + " permutations " + std::to_string(c.perms) +
                 (c.weighted ? " weighted" : ""));
    Fixture f = ctr_fixture(c.task, 400);
    if (c.weighted) f.w = zero_one_two_weights(f.rows);
    QuorvelModel m = ctr_model(c.task, f);
    m.ordered_ctr_top_features = c.top;
    m.ordered_ctr_permutations = c.perms;
    m.ordered_ctr_min_count = c.min_count;
    const Columns cols = fit_ordered_ctr(m, f.x, f.y, f.rows, f.cols, f.w);
    const BruteFit want = brute_fit(f, m);
    ASSERT_GE(want.singles.size(), std::min<std::uint64_t>(c.top, 3u));
    EXPECT_EQ(m.ordered_ctr_features, want.singles);
    EXPECT_EQ(m.ordered_ctr_pair_features, want.pairs);
    EXPECT_EQ(m.ordered_ctr_triple_features, want.triples);
    // Unweighted, the label mean is summed as the twin sums it; weighted, the units may round apart.
    if (c.weighted) expect_columns_near({m.ordered_ctr_priors}, {want.priors}, "priors");
    else EXPECT_EQ(m.ordered_ctr_priors, want.priors);
    EXPECT_NEAR(m.ordered_ctr_prior, want.priors[0], 1e-15);
    expect_columns_near(cols, want.columns, "training columns");
    std::vector<const CtrMap*> maps, counts;
    for (std::size_t i = 0; i < m.ordered_ctr_maps.size(); ++i)
      maps.push_back(&m.ordered_ctr_maps[i]), counts.push_back(&m.ordered_ctr_count_maps[i]);
    for (std::size_t i = 0; i < m.ordered_ctr_pair_maps.size(); ++i)
      maps.push_back(&m.ordered_ctr_pair_maps[i]), counts.push_back(&m.ordered_ctr_pair_count_maps[i]);
    for (std::size_t i = 0; i < m.ordered_ctr_triple_maps.size(); ++i)
      maps.push_back(&m.ordered_ctr_triple_maps[i]), counts.push_back(&m.ordered_ctr_triple_count_maps[i]);
    ASSERT_EQ(maps.size(), want.stats.size());
    for (std::size_t i = 0; i < maps.size(); ++i) {
      expect_map_near(*maps[i], want.stats[i].stat, "statistics " + std::to_string(i));
      expect_map_near(*counts[i], want.stats[i].count, "counts " + std::to_string(i));
    }
    EXPECT_EQ(cols.size(), ordered_ctr_column_count(m));
  }
  // The fixture keeps pairs for every task and exactly one triple, for "binary" only.
  const Fixture f = ctr_fixture("binary", 400);
  QuorvelModel m = ctr_model("binary", f);
  m.ordered_ctr_top_features = 3;
  fit_ordered_ctr(m, f.x, f.y, f.rows, f.cols);
  EXPECT_FALSE(m.ordered_ctr_pair_features.empty());
  EXPECT_EQ(m.ordered_ctr_triple_features.size(), 1u);
}

TEST(OrderedCtr, PerClassStatisticsMatchBruteForce) {
  const Fixture f = ctr_fixture("multiclass", 300);
  QuorvelModel m = ctr_model("multiclass", f);
  const Columns cols = fit_ordered_ctr(m, f.x, f.y, f.rows, f.cols);
  const std::size_t k = 3;
  std::vector<double> prior(k, 0.0);
  for (const double v : f.y) prior[static_cast<std::size_t>(v)] += 1.0 / static_cast<double>(f.rows);
  // Singles by the class log-likelihood gain, each column once per class.
  std::vector<std::pair<double, std::uint64_t>> singles;
  for (std::uint64_t c = 0; c < f.cols; ++c) {
    if (!f.cats[c]) continue;
    std::map<std::int64_t, std::array<double, 3>> cnt;
    const auto keys = brute_keys(f, {c});
    for (std::size_t r = 0; r < f.rows; ++r) cnt[keys[r]][static_cast<std::size_t>(f.y[r])] += 1;
    if (cnt.size() < 2) continue;
    double score = 0;
    for (const auto& [key, per] : cnt) {
      const double n = per[0] + per[1] + per[2];
      for (std::size_t cl = 0; cl < k; ++cl)
        if (n >= 2 && per[cl] > 0)
          score += per[cl] * (std::log(clip((30 * clip(prior[cl]) + per[cl]) / (n + 30))) - std::log(clip(prior[cl])));
    }
    if (score > 0) singles.push_back({score, c});
  }
  keep_top(singles, 16);
  ChaChaRng rng(m.seed ^ 0xC7A5CE57ull);
  Columns want;
  std::vector<std::uint64_t> features;
  for (const auto& [score, c] : singles)
    for (std::size_t cl = 0; cl < k; ++cl) {
      std::vector<double> z(f.rows);
      for (std::size_t r = 0; r < f.rows; ++r) z[r] = f.y[r] == static_cast<double>(cl) ? 1.0 : 0.0;
      const BruteStats b = brute_kfold(brute_keys(f, {c}), z, clip(prior[cl]), 30.0, 1, rng);
      want.push_back(b.oof);
      want.push_back(b.logc);
      features.push_back(c);
      expect_map_near(m.ordered_ctr_maps.at(features.size() - 1), b.stat, "class statistics");
    }
  ASSERT_FALSE(singles.empty());
  EXPECT_EQ(m.ordered_ctr_features, features);
  EXPECT_DOUBLE_EQ(m.ordered_ctr_prior, 1.0 / 3.0);
  EXPECT_TRUE(m.ordered_ctr_pair_features.empty());
  expect_columns_near(cols, want, "per-class columns");
}

TEST(OrderedCtr, GatesLeaveNothingFitted) {
  const Fixture f = ctr_fixture("binary", 120);
  struct Inputs {
    QuorvelModel m;
    std::vector<double> x, y;
    std::size_t rows;
  };
  using Edit = std::function<void(Inputs&)>;
  const struct {
    std::string what;
    Edit edit;
    bool mean_prior;  // the stage ran but kept nothing: the prior holds the label mean
  } cases[] = {
      {"switch off", [](Inputs& in) { in.m.ordered_ctr = false; }, false},
      {"no columns kept", [](Inputs& in) { in.m.ordered_ctr_top_features = 0; }, false},
      {"zero rows", [](Inputs& in) { in.rows = 0; }, false},
      {"constant column", [](Inputs& in) { in.m.cat_features = {false, false, false, false, false, true}; }, true},
      {"rare keys", [](Inputs& in) {
         in.m.cat_features = {false, false, false, true};
         for (std::size_t r = 0; r < in.rows; ++r) in.x[r * 6 + 3] = static_cast<double>(r / 2);
         in.m.ordered_ctr_min_count = 3;
       }, true},
      {"one class", [](Inputs& in) {
         in.m.task = "multiclass";
         std::fill(in.y.begin(), in.y.end(), 0.0);
       }, false},
  };
  for (const auto& c : cases) {
    Inputs in{ctr_model("binary", f), f.x, f.y, f.rows};
    // Left-overs of an earlier fit are emptied.
    in.m.ordered_ctr_features = {1};
    in.m.ordered_ctr_maps = {CtrMap{{1, 0.5}}};
    in.m.ordered_ctr_pair_features = {{0, 1}};
    in.m.ordered_ctr_prior = 9.0;
    c.edit(in);
    EXPECT_TRUE(fit_ordered_ctr(in.m, in.x, in.y, in.rows, f.cols).empty()) << c.what;
    EXPECT_TRUE(in.m.ordered_ctr_features.empty() && in.m.ordered_ctr_maps.empty() &&
                in.m.ordered_ctr_pair_features.empty())
        << c.what;
    const double mean = std::accumulate(in.y.begin(), in.y.end(), 0.0) / static_cast<double>(in.rows);
    EXPECT_DOUBLE_EQ(in.m.ordered_ctr_prior, c.mean_prior ? mean : 0.0) << c.what;
  }
}

// A label is the class the class trees make of it (truncated toward zero), so fractional labels
// give the statistics of their integer parts; the class count is bounded before it sizes anything.
TEST(OrderedCtr, PerClassLabelsBecomeTheTreesClasses) {
  const Fixture f = ctr_fixture("multiclass", 200);
  QuorvelModel whole = ctr_model("multiclass", f), shifted = whole;
  std::vector<double> y = f.y;
  for (double& v : y) v += 0.6;
  const Columns want = fit_ordered_ctr(whole, f.x, f.y, f.rows, f.cols);
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(fit_ordered_ctr(shifted, f.x, y, f.rows, f.cols), want);
  EXPECT_EQ(shifted.ordered_ctr_features, whole.ordered_ctr_features);
  EXPECT_EQ(shifted.ordered_ctr_priors, whole.ordered_ctr_priors);
  EXPECT_EQ(shifted.ordered_ctr_maps, whole.ordered_ctr_maps);
  EXPECT_EQ(shifted.ordered_ctr_prior, 1.0 / 3.0);
  y[5] = 1e18;
  EXPECT_THROW(fit_ordered_ctr(shifted, f.x, y, f.rows, f.cols), InternalFailure);
}

// ---- Apply ----

TEST(OrderedCtr, ApplyReadsTheFullTables) {
  const Fixture f = ctr_fixture("binary", 400);
  QuorvelModel m = ctr_model("binary", f);
  m.ordered_ctr_top_features = 3;
  fit_ordered_ctr(m, f.x, f.y, f.rows, f.cols);
  ASSERT_EQ(m.ordered_ctr_features.size(), 3u);
  ASSERT_FALSE(m.ordered_ctr_pair_features.empty());
  ASSERT_EQ(m.ordered_ctr_triple_features.size(), 1u);
  // The record whose levels code the raw columns, as training built it.
  const BinnedData record = build_binned_data(f.x.data(), f.rows, f.cols, 32, f.cats, 0);
  // Training rows, then unseen values, a missing value in every column, and an unseen NaN; then
  // codes that are no level though their truncation is one (1.5 and 1 truncate to 1, a level of
  // column 0 and the key of level 1.5 of column 4), and the infinities and values past the 64-bit
  // integers, whose truncation is NaN's key.
  std::vector<double> x(f.x.begin(), f.x.begin() + 6 * 20);
  x.insert(x.end(), {50, 50, 50, 0.5, 50, 7, kNan, kNan, kNan, kNan, kNan, kNan});
  x.insert(x.end(), {1.5, 0.25, 2.5, 0.5, 1.0, 7, -kInf, kInf, -1e300, 0.5, -1e19, 7});
  const std::size_t rows = 24;
  const Columns got = apply_ordered_ctr(m, record, x, rows, f.cols);
  ASSERT_EQ(got.size(), ordered_ctr_column_count(m));
  const double prior = m.ordered_ctr_prior;
  const auto key = [&](std::uint64_t col, double v) { return ctr_code_key(record, col, v); };
  const auto stat = [&](std::size_t i, std::optional<std::int64_t> k) {
    const auto it = k ? m.ordered_ctr_maps[i].find(*k) : m.ordered_ctr_maps[i].end();
    return it == m.ordered_ctr_maps[i].end() ? prior : it->second;
  };
  const auto position = [&](std::uint64_t col) {
    return static_cast<std::size_t>(std::find(m.ordered_ctr_features.begin(), m.ordered_ctr_features.end(), col) -
                                    m.ordered_ctr_features.begin());
  };
  const auto combo = [&](const CtrMap& map, const CtrMap& count, std::optional<std::int64_t> k, double members,
                         Columns& out, std::size_t r) {
    out[0][r] = k && map.contains(*k) ? map.at(*k) : prior;
    out[1][r] = k && count.contains(*k) ? count.at(*k) : 0.0;
    out[2][r] = out[0][r] - members;
  };
  Columns want;
  for (std::size_t i = 0; i < m.ordered_ctr_features.size(); ++i) {
    Columns c(2, std::vector<double>(rows));
    for (std::size_t r = 0; r < rows; ++r) {
      const std::optional<std::int64_t> k = key(m.ordered_ctr_features[i], x[r * 6 + m.ordered_ctr_features[i]]);
      c[0][r] = stat(i, k);
      c[1][r] = k && m.ordered_ctr_count_maps[i].contains(*k) ? m.ordered_ctr_count_maps[i].at(*k) : 0.0;
    }
    want.insert(want.end(), c.begin(), c.end());
  }
  for (std::size_t j = 0; j < m.ordered_ctr_pair_features.size(); ++j) {
    const auto [a, b] = m.ordered_ctr_pair_features[j];
    Columns c(3, std::vector<double>(rows));
    for (std::size_t r = 0; r < rows; ++r) {
      const auto ka = key(a, x[r * 6 + a]), kb = key(b, x[r * 6 + b]);
      const auto k = ka && kb ? std::optional(ctr_pair_key(*ka, *kb)) : std::nullopt;
      combo(m.ordered_ctr_pair_maps[j], m.ordered_ctr_pair_count_maps[j], k,
            (stat(position(a), ka) + stat(position(b), kb)) / 2, c, r);
    }
    want.insert(want.end(), c.begin(), c.end());
  }
  const auto [a, b, t] = m.ordered_ctr_triple_features[0];
  Columns c(3, std::vector<double>(rows));
  for (std::size_t r = 0; r < rows; ++r) {
    const auto ka = key(a, x[r * 6 + a]), kb = key(b, x[r * 6 + b]), kt = key(t, x[r * 6 + t]);
    const auto k = ka && kb && kt ? std::optional(ctr_triple_key(*ka, *kb, *kt)) : std::nullopt;
    combo(m.ordered_ctr_triple_maps[0], m.ordered_ctr_triple_count_maps[0], k,
          (stat(position(a), ka) + stat(position(b), kb) + stat(position(t), kt)) / 3, c, r);
  }
  want.insert(want.end(), c.begin(), c.end());
  expect_columns_near(got, want, "apply");
  // Unseen keys: the prior and a count of 0; the pair's excess is its prior less the prior.
  EXPECT_EQ(got[0][20], m.ordered_ctr_priors[0]);
  EXPECT_EQ(got[1][20], 0.0);
  EXPECT_EQ(got[8][20], 0.0);
  // Codes that are no level read what an unseen one reads, as the trees read them unseen.
  for (std::size_t r : {22, 23})
    for (std::size_t i = 0; i < m.ordered_ctr_features.size(); ++i) {
      EXPECT_EQ(got[2 * i][r], m.ordered_ctr_priors[i]) << r << " " << i;
      EXPECT_EQ(got[2 * i + 1][r], 0.0) << r << " " << i;
    }
  EXPECT_FALSE(key(0, 1.5) || key(4, 1.0) || key(0, -kInf) || key(0, kInf) || key(0, -1e300) || key(0, 1e19));
  EXPECT_EQ(key(4, 1.5), std::optional(ctr_value_key(1.5)));
  EXPECT_EQ(key(1, kNan), std::optional(ctr_value_key(kNan)));

  // Enough rows to be cut into chunks: each row still gets its own values.
  std::vector<double> many;
  for (int copy = 0; copy < 250; ++copy) many.insert(many.end(), x.begin(), x.end());
  const Columns chunked = apply_ordered_ctr(m, record, many, rows * 250, f.cols);
  ASSERT_EQ(chunked.size(), got.size());
  for (std::size_t c = 0; c < got.size(); ++c)
    for (std::size_t r = 0; r < rows * 250; ++r) ASSERT_EQ(chunked[c][r], got[c][r % rows]) << c << " " << r;

  // An entry naming a column the matrix lacks, or without a table, gives no columns.
  QuorvelModel narrow = m;
  narrow.ordered_ctr_features[1] = 9;
  EXPECT_EQ(apply_ordered_ctr(narrow, record, x, rows, f.cols).size(), ordered_ctr_column_count(m) - 2);
  narrow = m;
  narrow.ordered_ctr_maps.pop_back();
  narrow.ordered_ctr_count_maps.clear();
  narrow.ordered_ctr_priors.clear();
  const Columns short_lists = apply_ordered_ctr(narrow, record, x, rows, f.cols);
  ASSERT_EQ(short_lists.size(), ordered_ctr_column_count(m) - 2);
  EXPECT_EQ(short_lists[0][20], prior);
  EXPECT_EQ(short_lists[1][0], 0.0);
  EXPECT_THROW(apply_ordered_ctr(m, record, std::vector<double>(5, 0.0), 1, f.cols), InternalFailure);
}

// ---- The fit driver ----

struct DriverData {
  FitInputs in;
  std::vector<double> eval_x;
};

DriverData driver_data(const std::string& task, std::size_t rows, std::size_t eval_rows) {
  const Fixture f = ctr_fixture(task, rows + eval_rows);
  DriverData d;
  d.in.n_rows = rows;
  d.in.n_features = f.cols;
  d.in.x.assign(f.x.begin(), f.x.begin() + static_cast<std::ptrdiff_t>(rows * f.cols));
  d.in.y.assign(f.y.begin(), f.y.begin() + static_cast<std::ptrdiff_t>(rows));
  d.eval_x.assign(f.x.begin() + static_cast<std::ptrdiff_t>(rows * f.cols), f.x.end());
  for (std::size_t r = 0; r < eval_rows; r += 3) d.eval_x[r * f.cols] = 40.0 + static_cast<double>(r);  // unseen
  d.in.eval = RawEvalInput{d.eval_x, eval_rows, f.cols, std::vector<double>(f.y.begin() + static_cast<std::ptrdiff_t>(rows), f.y.end())};
  d.in.n_rounds = 8;
  return d;
}

QuorvelModel driver_model(const std::string& task) {
  QuorvelModel m = ctr_model(task, ctr_fixture(task, 1));
  m.ordered_ctr_top_features = 3;
  m.auto_cat_interactions = true;
  m.cat_fold_evidence = true;
  m.early_stopping_rounds = 3;
  return m;
}

TEST(OrderedCtr, DriverAppendsTheColumnsAndEvaluationRowsMatchPrediction) {
  for (const std::string task : {"binary", "multiclass"}) {
    SCOPED_TRACE(task);
    DriverData d = driver_data(task, 500, 150);
    QuorvelModel m = driver_model(task);
    run_fit_driver(m, d.in);
    const BinnedData& b = *m.binned;
    ASSERT_FALSE(m.ordered_ctr_features.empty());
    const std::size_t first = 6 + m.categorical_interaction_pairs.size(), n_ctr = ordered_ctr_column_count(m);
    ASSERT_EQ(b.n_raw_features, 6 + engineered_column_count(m));
    // The training columns sit after the crosses, coded from the out-of-fold values.
    QuorvelModel refit = driver_model(task);
    const Columns train = fit_ordered_ctr(refit, d.in.x, d.in.y, 500, 6);
    ASSERT_EQ(train.size(), n_ctr);
    const auto edge = [&](std::size_t i) { return b.bin_edges.begin() + static_cast<std::ptrdiff_t>(i); };
    std::vector<std::uint16_t> codes;
    append_column_codes_numeric(codes, 500, train, {edge(first), edge(first + n_ctr)});
    EXPECT_EQ(codes, std::vector<std::uint16_t>(b.bin_indices.begin() + static_cast<std::ptrdiff_t>(first * 500),
                                                b.bin_indices.begin() + static_cast<std::ptrdiff_t>((first + n_ctr) * 500)));
    // Evaluation rows were coded from the full tables exactly as prediction codes them.
    EngineeredEdges edges;
    edges.ordered_ctr.assign(edge(first), edge(first + n_ctr));
    edges.fold_evidence.assign(edge(first + n_ctr), edge(b.n_raw_features));
    const RawEvalInput eval_rows{d.eval_x, 150, 6, std::vector<double>(150, 0.0)};
    const EvalSet eval = prepare_eval_set(m, b, eval_rows, false, edges);
    const AugmentedMatrix rebuilt = augment_features(m, d.eval_x, 150, 6);
    ASSERT_EQ(rebuilt.n_cols, b.n_raw_features);
    EXPECT_EQ(eval.codes, bin_matrix_columns(rebuilt.cells.data(), 150, rebuilt.n_cols, b));
    EXPECT_TRUE(predict_batch(m, d.eval_x.data(), 150, 6, nullptr, 0).ok());
  }
}

TEST(OrderedCtr, SameModelOnOneOrEightThreads) {
  const auto run = [](int threads) {
    DriverData d = driver_data("binary", 600, 100);
    QuorvelModel m = driver_model("binary");
    m.ordered_ctr_permutations = 2;
    tbb::task_arena arena(threads);
    arena.execute([&] { run_fit_driver(m, d.in); });
    return m;
  };
  const QuorvelModel one = run(1), eight = run(8);
  EXPECT_FALSE(one.ordered_ctr_pair_features.empty());
  EXPECT_EQ(one.ordered_ctr_maps, eight.ordered_ctr_maps);
  EXPECT_EQ(one.ordered_ctr_pair_maps, eight.ordered_ctr_pair_maps);
  EXPECT_EQ(one.ordered_ctr_triple_maps, eight.ordered_ctr_triple_maps);
  EXPECT_EQ(*one.binned, *eight.binned);
  EXPECT_EQ(one.trees, eight.trees);
}

}  // namespace
}  // namespace quorvel
