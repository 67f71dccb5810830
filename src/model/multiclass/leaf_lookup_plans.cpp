/*
 * Chooses for each leaf of a tree which one, two or three categorical features should key its
 * lookup table. Rows are grouped by leaf, and every candidate key is scored by the second-order
 * gain of splitting the leaf's rows into the key's cells, summed over the classes, less a penalty
 * that grows with the number of usable cells. Single features are scored first, and those that
 * gain supply the pairs and triples. The winning plan records table size and strides, from which a
 * row's cell can be computed again later.
 */
#include "model/multiclass/leaf_lookup_plans.h"

#include <algorithm>
#include <cmath>

#include "platform/failure.h"
#include "platform/numeric.h"
#include "tree/walks/traversal.h"

namespace quorvel {
namespace {

constexpr std::uint64_t kSkip = ~std::uint64_t{0};
constexpr std::uint64_t kMaxDirectCells = 256;

struct Leaf {
  std::span<const std::uint32_t> rows;
  double base = 0.0;  // sum over classes of G^2 / (lambda + H) of the whole leaf
};

// Holds references and spans, so the binned data, gradients and settings must outlive it. Each
// gain call overwrites the same scratch vectors, which saves allocations but means that one scorer
// cannot serve two threads at once.
class PlanScorer {
 public:
  PlanScorer(const BinnedData& b, std::span<const double> g, std::span<const double> h, const LeafPlanSettings& s)
      : b_(b), g_(g), h_(h), s_(s) {}

  // An overflowing product saturates, so it meets the bound test instead of wrapping round to a
  // valid index.
  std::uint16_t code(std::size_t f, std::uint32_t r) const {
    const std::uint64_t i = saturating_add(saturating_mul(f, b_.n_rows), r);
    if (i >= b_.cll_hash_bins.size()) fail_index(i, b_.cll_hash_bins.size());
    return b_.cll_hash_bins[i];
  }
  std::uint64_t n_bins(std::size_t f) const { return std::max<std::uint64_t>(1, at(b_.cll_n_bins, f)); }
  // A code of f usable as a table index: present and below f's table size.
  bool usable(std::size_t f, std::uint16_t c) const { return c != kMissingCode && c < n_bins(f); }

  // Scores the leaf as a single cell. Rows with missing codes count here but not in the cells of
  // gain, so a feature that is often missing usually has less to show against this base.
  double base(std::span<const std::uint32_t> rows) const {
    double sum = 0.0;
    for (std::size_t c = 0; c < s_.k; ++c) {
      double gs = 0.0, hs = 0.0;
      for (const std::uint32_t r : rows) {
        gs += g_[c * b_.n_rows + r];
        hs += h_[c * b_.n_rows + r];
      }
      sum += gs * gs / (s_.lambda + hs);
    }
    return sum;
  }

  // 0.5 (S - base) - penalty * gamma * sqrt(v) over the cells of `cell_of`, S over the cells whose
  // hessian mass (all classes) is at least min_child_weight; NaN with fewer than `min_valid`.
  template <class CellOf>
  double gain(const Leaf& leaf, std::uint64_t n_cells, CellOf cell_of, double penalty, std::uint64_t min_valid) {
    // Cells do not depend on the class, so each row's cell is computed once and reused in the loop
    // over classes.
    cell_.resize(leaf.rows.size());
    for (std::size_t i = 0; i < leaf.rows.size(); ++i) cell_[i] = cell_of(leaf.rows[i]);
    contrib_.assign(n_cells, 0.0);
    weight_.assign(n_cells, 0.0);
    for (std::size_t c = 0; c < s_.k; ++c) {
      gs_.assign(n_cells, 0.0);
      hs_.assign(n_cells, 0.0);
      for (std::size_t i = 0; i < leaf.rows.size(); ++i) {
        if (cell_[i] == kSkip) continue;
        gs_[cell_[i]] += g_[c * b_.n_rows + leaf.rows[i]];
        hs_[cell_[i]] += h_[c * b_.n_rows + leaf.rows[i]];
      }
      for (std::size_t j = 0; j < n_cells; ++j) {
        contrib_[j] += gs_[j] * gs_[j] / (s_.lambda + hs_[j]);
        weight_[j] += hs_[j];
      }
    }
    // For one class with lambda 1, two cells with G of 3 and -3 and H of 2 each sum to 9 / 3 + 9 /
    // 3 = 6 against a base of 0. With gamma 0.5 and penalty 1 the gain is 3 - 0.5 * sqrt(2), about
    // 2.29.
    double sum = 0.0;
    std::uint64_t valid = 0;
    for (std::size_t j = 0; j < n_cells; ++j)
      if (weight_[j] >= s_.min_child_weight) {
        sum += contrib_[j];
        ++valid;
      }
    // Callers test isfinite, so NaN drops the candidate whatever the sign of its gain would be.
    if (valid < min_valid) return std::nan("");
    return 0.5 * (sum - leaf.base) - penalty * s_.gamma * std::sqrt(static_cast<double>(valid));
  }

 private:
  const BinnedData& b_;
  std::span<const double> g_, h_;
  const LeafPlanSettings& s_;
  std::vector<std::uint64_t> cell_;
  std::vector<double> contrib_, weight_, gs_, hs_;
};

std::int32_t feature_id(std::size_t f) { return static_cast<std::int32_t>(f); }

// Needs leaf.base set beforehand. Returns a plan only when at least two features gain on their
// own; one useful feature is not enough, even for a single-feature plan.
std::optional<LeafLookupPlan> plan_leaf(PlanScorer& scorer, const Leaf& leaf, const std::vector<std::size_t>& features,
                                        std::size_t k) {
  const std::size_t n = leaf.rows.size();
  // Single features, ranked by gain (stable, so the lower id wins ties).
  std::vector<std::pair<double, std::size_t>> ranked;
  for (const std::size_t f : features) {
    const std::uint64_t nb = scorer.n_bins(f);
    const double g = scorer.gain(
        leaf, nb,
        [&](std::uint32_t r) -> std::uint64_t {
          const std::uint16_t c = scorer.code(f, r);
          return scorer.usable(f, c) ? c : kSkip;
        },
        1.0, 2);
    if (std::isfinite(g) && g > 0.0) ranked.emplace_back(g, f);
  }
  if (ranked.size() < 2) return std::nullopt;
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // Bounds the search: six features make 15 pairs and 20 triples, where 13 would make 78 and 286.
  if (features.size() >= 13 && ranked.size() >= 7) ranked.resize(6);
  const double best_single = ranked[0].first;

  // Pairs: direct cells when the two tables multiply to at most 256, else hashed buckets.
  const std::uint64_t buckets = std::clamp<std::uint64_t>(n / 10, 8, 32);
  double best_pair = 0.0;
  std::optional<LeafLookupPlan> pair;
  for (std::size_t i = 0; i < ranked.size(); ++i)
    for (std::size_t j = i + 1; j < ranked.size(); ++j) {
      const std::size_t f = ranked[i].second, h = ranked[j].second;
      const std::uint64_t nf = scorer.n_bins(f), nh = scorer.n_bins(h);
      const std::uint64_t cells = nf * nh;
      const bool direct = cells >= 1 && cells <= kMaxDirectCells;
      // The bucket count follows the leaf size: 50 rows give 8, 200 give 20 and 1000 give 32.
      const std::uint64_t n_cells = direct ? cells : buckets;
      const double g = scorer.gain(
          leaf, n_cells,
          [&](std::uint32_t r) -> std::uint64_t {
            const std::uint16_t a = scorer.code(f, r), c = scorer.code(h, r);
            if (a == kMissingCode || c == kMissingCode) return kSkip;
            // Hashing takes codes beyond a feature's table too, since the modulo brings them into
            // range. A direct cell needs both codes in range: with nh = 4, codes 2 and 3 give 3 +
            // 2 * 4 = 11.
            if (!direct) return (std::uint64_t{a} * 257 + c) % buckets;
            return scorer.usable(f, a) && scorer.usable(h, c) ? c + a * nh : kSkip;
          },
          1.5, 2);
      // The strict comparison keeps the earlier pair on a tie, and starting from 0 leaves out
      // pairs that gain nothing.
      if (std::isfinite(g) && g > best_pair) {
        best_pair = g;
        // A pair stride of 0 tells readers of the plan that the cells are hashed.
        pair = LeafLookupPlan{n_cells, direct ? nh : 0, 0, feature_id(f), feature_id(h), -1};
      }
    }

  // Triples, direct cells only, on leaves with rows enough for them.
  double best_triple = 0.0;
  std::optional<LeafLookupPlan> triple;
  // Up to three classes need 48 rows; beyond that the need grows with K, so five classes need 80.
  if (n >= (k <= 3 ? 48 : 16 * k) && ranked.size() >= 3)
    for (std::size_t x = 0; x < ranked.size(); ++x)
      for (std::size_t y = x + 1; y < ranked.size(); ++y)
        for (std::size_t z = y + 1; z < ranked.size(); ++z) {
          const std::size_t fa = ranked[x].second, fb = ranked[y].second, fc = ranked[z].second;
          const std::uint64_t na = scorer.n_bins(fa), nb = scorer.n_bins(fb), nc = scorer.n_bins(fc);
          if (na * nb * nc > kMaxDirectCells) continue;
          // A triple carries the heaviest penalty factor, 2 against 1.5 for pairs and 1 for single
          // features, and must fill three usable cells instead of two.
          const double g = scorer.gain(
              leaf, na * nb * nc,
              [&](std::uint32_t r) -> std::uint64_t {
                const std::uint16_t a = scorer.code(fa, r), b = scorer.code(fb, r), c = scorer.code(fc, r);
                if (!scorer.usable(fa, a) || !scorer.usable(fb, b) || !scorer.usable(fc, c)) return kSkip;
                // The last feature varies fastest, matching the strides nb and nc stored below:
                // with nb = 4 and nc = 5, codes 2, 3 and 1 give 1 + 5 * (3 + 4 * 2) = 56.
                return c + nc * (b + nb * a);
              },
              2.0, 3);
          if (std::isfinite(g) && g > best_triple) {
            best_triple = g;
            triple = LeafLookupPlan{na * nb * nc, nb, nc, feature_id(fa), feature_id(fb), feature_id(fc)};
          }
        }

  // Ties go to the key with fewer features, because each larger key has to be strictly better.
  if (triple && best_triple > std::max(best_pair, best_single)) return triple;
  if (pair && best_pair > best_single) return pair;
  const std::size_t f = ranked[0].second;
  return LeafLookupPlan{scorer.n_bins(f), 0, 0, feature_id(f), -1, -1};
}

}  // namespace

std::vector<std::optional<LeafLookupPlan>> choose_leaf_lookup_plan(const DecisionTree& tree, const BinnedData& binned,
                                                                   std::span<const double> grad,
                                                                   std::span<const double> hess,
                                                                   std::span<const std::uint32_t> rows,
                                                                   const LeafPlanSettings& s) {
  const std::size_t n_nodes = tree.split_features.size();
  std::vector<std::optional<LeafLookupPlan>> plans(n_nodes);
  check(grad.size() >= s.k * binned.n_rows && hess.size() >= s.k * binned.n_rows,
        "class gradients shorter than K x the rows");
  std::vector<std::size_t> features;
  for (std::size_t f = 0; f < binned.n_features; ++f)
    if (f < binned.cll_is_categorical.size() && binned.cll_is_categorical[f] && f < binned.cll_n_bins.size() &&
        binned.cll_n_bins[f] >= 2)
      features.push_back(f);
  if (features.size() < 2) return plans;

  // The rows of each node, in the order of `rows`.
  std::vector<std::uint32_t> leaf_of(rows.size());
  // Counts are kept one place ahead so that the running sum turns them into offsets: nodes with 3,
  // 0 and 2 rows give 0, 3, 3, 5, and node 2 owns positions 3 and 4.
  std::vector<std::size_t> start(n_nodes + 1, 0);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    leaf_of[i] = leaf_index_binned(tree, binned, rows[i]);
    if (leaf_of[i] >= n_nodes) fail_index(leaf_of[i], n_nodes);
    ++start[leaf_of[i] + 1];
  }
  for (std::size_t i = 0; i < n_nodes; ++i) start[i + 1] += start[i];
  std::vector<std::uint32_t> grouped(rows.size());
  // A separate cursor per node moves during the fill, since start is still needed for the leaf
  // bounds.
  std::vector<std::size_t> next(start.begin(), start.end() - 1);
  for (std::size_t i = 0; i < rows.size(); ++i) grouped[next[leaf_of[i]]++] = rows[i];

  const std::size_t min_rows = 2 * s.k <= 8 ? 8 : 2 * s.k;
  PlanScorer scorer(binned, grad, hess, s);
  for (std::size_t i = 0; i < n_nodes; ++i) {
    if (tree.split_features[i] != kLeafFeature || start[i + 1] - start[i] < min_rows) continue;
    Leaf leaf;
    leaf.rows = std::span<const std::uint32_t>(grouped.data() + start[i], start[i + 1] - start[i]);
    leaf.base = scorer.base(leaf.rows);
    plans[i] = plan_leaf(scorer, leaf, features, s.k);
  }
  return plans;
}

// Keys stay aligned with the plans by node index, and a node without a plan keeps an empty key.
std::vector<std::optional<CatTupleSpec>> plan_table_keys(std::span<const std::optional<LeafLookupPlan>> plans) {
  std::vector<std::optional<CatTupleSpec>> keys(plans.size());
  for (std::size_t i = 0; i < plans.size(); ++i) {
    if (!plans[i]) continue;
    const LeafLookupPlan& p = *plans[i];
    CatTupleSpec key;
    key.n_cells = p.n_cells;
    key.pair_stride = p.pair_stride;
    key.feature = static_cast<std::uint32_t>(p.feature);
    key.feature2 = p.feature2 < 0 ? kNoFeature : static_cast<std::uint32_t>(p.feature2);
    keys[i] = key;
  }
  return keys;
}

}  // namespace quorvel
