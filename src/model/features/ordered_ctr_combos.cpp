/*
 * Builds columns from pairs of kept single columns and, for binary labels, from triples.
 * fit_ordered_ctr_combos first gives each kept column its row groups and saved statistics.
 * best_combos then scores every subset by how far its own smoothed statistic improves on the mean
 * of its members', and fit_combos computes out-of-fold columns for the winners. Scoring reads the
 * saved tables, while the excess columns read the out-of-fold singles, which must lie in `singles`
 * two per entry in model order. Pairs come before triples in the output and in the random draws.
 */
#include "model/features/ordered_ctr_combos.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "model/model_record.h"
#include "platform/failure.h"
#include "platform/numeric.h"
#include "platform/random.h"

namespace quorvel {
namespace {

// A kept single column as the combinations read it: its column, each row's group and each
// group's saved statistic.
struct Member {
  std::uint64_t column = 0;
  KeyCountSums groups;
  std::vector<double> stat;  // per group
};

template <std::size_t N>
struct Combo {
  std::array<std::size_t, N> pos{};  // positions among the kept single columns
  double score = 0.0;
};

template <std::size_t N>
void combo_keys(std::span<const double> x, std::size_t n_rows, std::size_t n_cols, const std::vector<Member>& members,
                const std::array<std::size_t, N>& pos, std::vector<std::int64_t>& keys) {
  keys.resize(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) {
    std::array<std::int64_t, N> k{};
    for (std::size_t i = 0; i < N; ++i) k[i] = ctr_value_key(x[r * n_cols + members[pos[i]].column]);
    keys[r] = ctr_combo_key<N>(k);
  }
}

// The mean of the members' values value(0), value(1), ... added in member order.
template <std::size_t N, class Value>
double member_mean(Value value) {
  // apply_combo_row adds its members in this same order, starting from the first; keep the two
  // alike so that training and prediction form the excess in one way.
  double s = value(0);
  for (std::size_t i = 1; i < N; ++i) s += value(i);
  return s / static_cast<double>(N);
}

// Score of a combination against the mean of its members' statistics, or NaN when it is no
// candidate (too few rows per key, no positive finite score).
// Keys seen only on rows of weight 0 are no keys here.
template <std::size_t N>
double combo_score(const CtrSettings& cs, std::span<const double> y, std::size_t n_rows,
                   const std::vector<Member>& members, const std::array<std::size_t, N>& pos,
                   std::span<const std::int64_t> keys) {
  const KeyCountSums groups = key_count_sum_map(keys, y, cs.weights);
  const std::size_t weighed = groups.weighed();
  // With 1000 rows and a floor of 5, up to 200 keys pass and 201 do not. Testing for fewer than 2
  // first also avoids a division by zero.
  if (weighed < 2 || static_cast<double>(cs.cell_floor) > cs.rows / static_cast<double>(weighed)) return NAN;
  std::vector<double> base(groups.size(), 0.0);
  for (std::size_t r = 0; r < n_rows; ++r) {
    const double w = cs.weights.empty() ? 1.0 : cs.weights[r];
    if (!(w > 0.0)) continue;
    // Rows of one combined key normally share their members' keys, so dividing by the weighted
    // count gives back that common mean: weights 1 and 3 at a mean of 0.4 sum to 1.6, and 1.6 / 4
    // = 0.4.
    base[groups.group_of_row[r]] += w * member_mean<N>([&](std::size_t i) {
      const Member& mb = members[pos[i]];
      return mb.stat[mb.groups.group_of_row[r]];
    });
  }
  double score = 0.0, counted = 0.0;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const double n = groups.counts[g];
    if (n < static_cast<double>(cs.min_count)) continue;
    counted += n;
    const double b = cs.binary ? ctr_clip(base[g] / n) : base[g] / n;
    score += ctr_cell_score(cs, n, groups.sums[g], b);
  }
  return ctr_accepted(cs, score, counted) ? score : NAN;
}

// Every N-subset of the members in lexicographic order of positions, scored; the best kept.
template <std::size_t N>
std::vector<Combo<N>> best_combos(const CtrSettings& cs, std::span<const double> x, std::span<const double> y,
                                  std::size_t n_rows, std::size_t n_cols, const std::vector<Member>& members) {
  std::vector<Combo<N>> out;
  const std::size_t L = members.size();
  // Must come before the loop, where L - N is unsigned and would wrap around.
  if (L < N) return out;
  std::vector<std::int64_t> keys;  // one combination's keys at a time
  std::array<std::size_t, N> pos{};
  for (std::size_t i = 0; i < N; ++i) pos[i] = i;
  // Each subset groups all rows afresh, so the work grows quickly with the number of kept columns:
  // 20 of them make 190 pairs and 1140 triples.
  while (true) {
    combo_keys<N>(x, n_rows, n_cols, members, pos, keys);
    const double score = combo_score<N>(cs, y, n_rows, members, pos, keys);
    if (!std::isnan(score)) out.push_back({pos, score});
    // Finds the rightmost position that can still move, advances it and packs the later ones right
    // behind it. With L = 4 and N = 2, (0, 3) is followed by (1, 2); after (2, 3) nothing can move
    // and the loop ends.
    std::size_t i = N;
    while (i > 0 && pos[i - 1] == L - N + (i - 1)) --i;
    if (i == 0) break;
    ++pos[i - 1];
    for (std::size_t j = i; j < N; ++j) pos[j] = pos[j - 1] + 1;
  }
  // Stable, so equal scores stay in lexicographic order and the cut below is repeatable.
  std::stable_sort(out.begin(), out.end(), [](const Combo<N>& a, const Combo<N>& b) { return a.score > b.score; });
  if (out.size() > cs.top) out.resize(static_cast<std::size_t>(cs.top));
  return out;
}

// Out-of-fold columns of the kept combinations: statistic, count and excess over the members'
// out-of-fold statistics.
template <std::size_t N>
void fit_combos(const std::vector<Combo<N>>& kept, const CtrSettings& cs, std::span<const double> x,
                std::span<const double> y, std::size_t n_rows, std::size_t n_cols, const std::vector<Member>& members,
                const Columns& singles, ChaChaRng& rng, std::vector<std::array<std::uint64_t, N>>& features,
                std::vector<CtrMap>& maps, std::vector<CtrMap>& count_maps, Columns& out) {
  std::vector<std::int64_t> keys;
  for (const Combo<N>& c : kept) {
    combo_keys<N>(x, n_rows, n_cols, members, c.pos, keys);
    KFoldStats s =
        kfold_target_stats(keys, y, n_rows, cs.mean, cs.smooth, cs.permutations, rng, cs.interrupt, cs.weights);
    std::array<const std::vector<double>*, N> oof{};  // the members' out-of-fold statistics
    std::array<std::uint64_t, N> cols{};
    for (std::size_t i = 0; i < N; ++i) {
      // Singles alternate statistic and count, so the statistic of member 3 is column 6.
      oof[i] = &at(singles, 2 * c.pos[i]);
      // Stays in member order, which is best single first and not ascending by column. The key
      // depends on that order, and apply_combo_row rebuilds it from this array.
      cols[i] = members[c.pos[i]].column;
    }
    std::vector<double> excess(n_rows);
    for (std::size_t r = 0; r < n_rows; ++r)
      excess[r] = s.oof[r] - member_mean<N>([&](std::size_t i) { return (*oof[i])[r]; });
    // Moved only now because the excess loop above still reads s.oof.
    out.push_back(std::move(s.oof));
    out.push_back(std::move(s.logc));
    out.push_back(std::move(excess));
    features.push_back(cols);
    maps.push_back(std::move(s.stat));
    count_maps.push_back(std::move(s.count));
  }
}

}  // namespace

// Gain of a key's smoothed statistic over the base b, for n rows with label sum t. With smooth 10,
// pseudo 3, n = 10, t = 7 and b = 0.3 the statistic is 10 / 20 = 0.5: the binary log-likelihood
// gain is about 2.57, the squared form 10 * 0.2 * 0.2 = 0.4. The binary gain can be negative where
// b is the members' mean and fits the labels better.
double ctr_cell_score(const CtrSettings& cs, double n, double t, double b) {
  if (cs.binary) {
    const double p = ctr_clip((cs.pseudo + t) / (cs.smooth + n));
    return (t * std::log(p) + (n - t) * std::log(1.0 - p)) - (t * std::log(b) + (n - t) * std::log(1.0 - b));
  }
  const double d = (t + cs.pseudo) / (cs.smooth + n) - b;
  return n * (d * d);
}

bool ctr_accepted(const CtrSettings& cs, double score, double counted) {
  // `counted` holds only rows of keys that reached the minimum, so a minimum of 20 asks for 40
  // such rows. The finite test also rejects NaN, which the sorts could not order.
  return counted >= 2.0 * static_cast<double>(cs.min_count) && std::isfinite(score) && score > 0.0;
}

Columns fit_ordered_ctr_combos(QuorvelModel& model, std::span<const double> x, std::span<const double> y,
                               std::size_t n_rows, std::size_t n_cols, const CtrSettings& cs, const Columns& singles,
                               ChaChaRng& rng) {
  Columns out;
  const std::size_t L = model.ordered_ctr_features.size();
  if (L < 2) return out;
  // y.first(n_rows) below requires at least that many labels.
  check(y.size() >= n_rows, "ordered target statistics: fewer labels than rows");
  std::vector<Member> members(L);
  for (std::size_t i = 0; i < L; ++i) {
    Member& mb = members[i];
    mb.column = model.ordered_ctr_features[i];
    std::vector<std::int64_t> keys(n_rows);
    for (std::size_t r = 0; r < n_rows; ++r) keys[r] = ctr_value_key(x[r * n_cols + mb.column]);
    mb.groups = key_count_sum_map(keys, y.first(n_rows), cs.weights);
    mb.stat.resize(mb.groups.size());
    for (std::size_t g = 0; g < mb.groups.size(); ++g) {
      const auto it = model.ordered_ctr_maps[i].find(mb.groups.keys[g]);
      // A key without a table entry takes the mean, the same value an unseen key gets at
      // prediction.
      mb.stat[g] = it == model.ordered_ctr_maps[i].end() ? cs.mean : it->second;
    }
  }
  const auto pairs = best_combos<2>(cs, x, y, n_rows, n_cols, members);
  fit_combos<2>(pairs, cs, x, y, n_rows, n_cols, members, singles, rng, model.ordered_ctr_pair_features,
                model.ordered_ctr_pair_maps, model.ordered_ctr_pair_count_maps, out);
  if (!cs.binary) return out;
  // With only two kept columns best_combos returns nothing here, and no triples are added.
  const auto triples = best_combos<3>(cs, x, y, n_rows, n_cols, members);
  fit_combos<3>(triples, cs, x, y, n_rows, n_cols, members, singles, rng, model.ordered_ctr_triple_features,
                model.ordered_ctr_triple_maps, model.ordered_ctr_triple_count_maps, out);
  return out;
}

}  // namespace quorvel
