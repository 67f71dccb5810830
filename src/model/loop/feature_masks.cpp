/*
 * Decides which features a tree may split on and measures how much each feature promises under the
 * current gradients. Masks hold one byte per feature and come from random column sampling, from a
 * rotation over feature views, or from the cyclic chooser. The signal score, a gain over a
 * feature's bins, serves both the search for a dominant feature and the cyclic order. The chooser
 * scores its features once at construction, and its calls then use up a shared queue and reuse
 * counts, so their order matters.
 */
#include "model/loop/feature_masks.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <limits>
#include <span>

#include "platform/failure.h"
#include "platform/numeric.h"
#include "tree/binning/binned_data.h"

namespace quorvel {

FeatureMaskBytes column_sample_mask(const MaskSettings& s, ChaChaRng& rng, std::size_t n) {
  const double c = s.colsample_bytree, d = s.diversity_penalty;
  FeatureMaskBytes mask(n, 0);
  // With nothing to sample or penalise, the full mask is returned without touching the generator.
  if (c >= 1.0 && !(d > 0.0)) {
    std::fill(mask.begin(), mask.end(), 1);
    return mask;
  }
  // At least one feature and at most n: a share of 0.5 of 10 features gives 5, and 0.01 of 10 is
  // raised to 1.
  const std::size_t k =
      c >= 1.0 ? n : std::min<std::size_t>(n, std::max<std::uint64_t>(saturating_cast<std::uint64_t>(c * static_cast<double>(n)), 1));
  // With a column share of 1 or more, k is n and this path marks every feature, yet still takes n
  // draws.
  if (d > 0.0 && s.feature_usage_ema.size() == n) {
    double e_max = 0.0;
    for (const double e : s.feature_usage_ema)
      if (!std::isnan(e)) e_max = std::max(e_max, e);
    std::vector<double> key(n);
    for (std::size_t j = 0; j < n; ++j) {
      const double u = rng.next_double();
      // Gumbel noise minus a usage penalty: keeping the k largest keys samples without
      // replacement, favouring rarely used features. The most used feature loses the full d, one
      // used half as much loses d / 2. The floor on u keeps the inner logarithm finite.
      key[j] = -std::log(-std::log(std::max(u, 1e-15))) - s.feature_usage_ema[j] / std::max(e_max, 1e-9) * d;
    }
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Largest key first; the stable sort leaves the lower index ahead on equal keys.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return total_less(key[b], key[a]); });
    for (std::size_t i = 0; i < k; ++i) mask[order[i]] = 1;
    return mask;
  }
  std::vector<std::size_t> ids(n);
  std::iota(ids.begin(), ids.end(), std::size_t{0});
  // The first k places of a random permutation are a uniform sample without replacement.
  if (n >= 2) rng.shuffle(std::span<std::size_t>(ids));
  for (std::size_t i = 0; i < k; ++i) mask[ids[i]] = 1;
  return mask;
}

// Group 0 marks shared features and groups 1 to `views` the views; a tree sees the shared features
// plus one view. Without usable groups it falls back to plain column sampling. On the view path
// the diversity penalty plays no part.
FeatureMaskBytes build_tree_feature_mask(const MaskSettings& s, ChaChaRng& rng, std::size_t n, std::size_t r,
                                         std::size_t m) {
  const auto& groups = s.feature_view_groups;
  const std::uint32_t views = groups.empty() ? 0 : *std::max_element(groups.begin(), groups.end());
  if (groups.size() != n || n == 0 || views == 0) return column_sample_mask(s, rng, n);
  const std::uint64_t per_round = std::max<std::uint64_t>(s.n_trees_per_round, 1);
  const std::uint64_t slot = saturating_add(m, saturating_mul(per_round, r));
  // The view rotates with the running tree number. With 2 trees per round and 3 views, tree 1 of
  // round 1 has slot 3 and gets view 3 % 3 + 1 = 1.
  const std::uint32_t view = static_cast<std::uint32_t>(slot % views) + 1;
  std::vector<std::size_t> shared, viewed;
  for (std::size_t j = 0; j < n; ++j) {
    if (groups[j] == 0) shared.push_back(j);
    else if (groups[j] == view) viewed.push_back(j);
  }
  // A group number that no feature carries would leave the tree without a view, so it samples from
  // all features instead.
  if (shared.empty() || viewed.empty()) return column_sample_mask(s, rng, n);
  std::vector<std::size_t> cand = shared;
  cand.insert(cand.end(), viewed.begin(), viewed.end());
  FeatureMaskBytes mask(n, 0);
  if (s.colsample_bytree >= 1.0) {
    for (const std::size_t j : cand) mask[j] = 1;
    return mask;
  }
  const std::size_t k = std::min<std::size_t>(
      cand.size(), std::max<std::uint64_t>(saturating_cast<std::uint64_t>(s.colsample_bytree * static_cast<double>(cand.size())), 1));
  if (cand.size() >= 2) rng.shuffle(std::span<std::size_t>(cand));
  bool any_shared = false, any_view = false;
  for (std::size_t i = 0; i < k; ++i) {
    mask[cand[i]] = 1;
    (groups[cand[i]] == 0 ? any_shared : any_view) = true;
  }
  // Sampling may miss one of the two kinds; a feature of that kind is then added, so the mask can
  // hold k + 1 features. Both cannot be missing, as k is at least 1.
  if (!any_shared) mask[shared[rng.uniform(0, shared.size())]] = 1;
  if (!any_view) mask[viewed[rng.uniform(0, viewed.size())]] = 1;
  return mask;
}

// A feature dominates when it is strong both against the total and against the runner-up. The
// excluded feature is removed first, so it counts in neither the total nor the ranking.
std::optional<std::uint64_t> find_dominant_feature(double min_score,
                                                   const std::vector<std::pair<std::uint64_t, double>>& pairs,
                                                   bool exclude, std::uint64_t excluded) {
  std::vector<std::pair<std::uint64_t, double>> kept;
  for (const auto& p : pairs)
    if (std::isfinite(p.second) && p.second > 0.0 && !(exclude && p.first == excluded)) kept.push_back(p);
  if (kept.empty()) return std::nullopt;
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  double total = 0.0;
  for (const auto& p : kept) total += p.second;
  if (!(total > 1e-12) || !std::isfinite(total)) return std::nullopt;
  const double top = kept[0].second;
  // A lone candidate is compared with 0, which makes its ratio huge.
  const double second = kept.size() > 1 ? kept[1].second : 0.0;
  const double share = top / total;
  const double ratio = top / (second + 1e-12);
  // Twice an even share, held between 0.045 and 0.22: 20 candidates give 0.1, 5 give 0.22 and 100
  // give 0.045.
  const double tau = std::min(0.22, std::max(0.045, 2.0 / static_cast<double>(kept.size())));
  if (!(top > std::max(min_score, 0.0) + 1e-12)) return std::nullopt;
  // A large share needs a lead of just 3 percent, a small one 75 percent. Scores of 10, 9 and
  // eighteen times 1 give a share of 10 / 37 = 0.27 against 0.1 and a ratio of 1.11, so the first
  // dominates.
  const bool dominant = share >= tau ? ratio >= 1.03 : ratio >= 1.75;
  if (!dominant) return std::nullopt;
  return kept[0].first;
}

std::vector<double> feature_usage_average(const std::vector<const std::vector<std::uint32_t>*>& tree_splits,
                                          std::size_t n, double decay) {
  std::vector<double> ema(n, 0.0);
  const std::size_t trees = tree_splits.size();
  if (trees == 0) return ema;
  // Weight of the oldest tree; dividing by the decay at each step brings the newest to 1 - decay.
  // Three trees at decay 0.9 weigh 0.081, 0.09 and 0.1.
  double w = (1.0 - decay) * std::pow(decay, static_cast<double>(trees - 1));
  std::vector<std::uint8_t> seen(n, 0);
  for (const auto* splits : tree_splits) {
    std::fill(seen.begin(), seen.end(), 0);
    for (const std::uint32_t f : *splits) {
      if (f >= n || seen[f]) continue;  // leaves and score splits are not feature ids
      // A feature counts once per tree, however many splits use it.
      seen[f] = 1;
      ema[f] += w;
    }
    if (decay > 1e-9) w /= decay;
  }
  return ema;
}

std::uint64_t count_trees_per_round(const RoundSizeSettings& s, std::uint64_t n_features) {
  const std::uint64_t base = std::max<std::uint64_t>(s.n_trees_per_round, 1);
  if (!s.cyclic_features) return base;
  // A cap of 0 or above the feature count means one tree per feature.
  std::uint64_t c = (s.cyclic_max_features_per_round != 0 && s.cyclic_max_features_per_round <= n_features)
                        ? s.cyclic_max_features_per_round
                        : n_features;
  c = std::max<std::uint64_t>(c, 1);
  if (s.adaptive_cyclic_order && s.cyclic_feature_reuse) {
    const std::uint64_t v = s.cyclic_revisit_trees != 0 ? s.cyclic_revisit_trees : base;
    // Reuse adds revisit trees, at most 16. With 10 features, no cap, a base of 1 and no revisit
    // setting the round has 10 + 1 = 11 trees.
    c = saturating_add(c, std::min<std::uint64_t>(v, 16));
  }
  return c;
}

namespace {

// Gain of cutting the rows into all their bins at once, compared with keeping them together. Bins
// with next to no hessian are skipped.
double bin_gain(const std::vector<double>& gs, const std::vector<double>& hs, std::size_t bins, double g, double h,
                double lambda) {
  double gain = 0.0;
  for (std::size_t c = 0; c < bins; ++c)
    if (hs[c] > 1e-12) gain += gs[c] * gs[c] / (hs[c] + lambda);
  return gain - g * g / (h + lambda);
}

}  // namespace

// Scores feature f by its bin gain, lowered when two halves of the rows disagree about it. Returns
// 0 when there is nothing to split or the gain is not positive and finite.
double score_feature_signal(double pessimism, const BinnedData& data, std::size_t f, const std::vector<double>& g,
                            const std::vector<double>& h, double lambda) {
  const std::size_t n = data.n_rows;
  if (f >= data.n_features || n == 0) return 0.0;
  constexpr std::size_t kMaxCode = 4096;
  std::vector<double> gs(kMaxCode + 1, 0.0), hs(kMaxCode + 1, 0.0);
  std::vector<double> half_g[2] = {std::vector<double>(kMaxCode + 1, 0.0), std::vector<double>(kMaxCode + 1, 0.0)};
  std::vector<double> half_h[2] = {std::vector<double>(kMaxCode + 1, 0.0), std::vector<double>(kMaxCode + 1, 0.0)};
  double gt = 0.0, ht = 0.0, half_gt[2] = {0.0, 0.0}, half_ht[2] = {0.0, 0.0};
  std::size_t bins = 0;
  const std::uint16_t* col = data.column(f);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint16_t c = col[i];
    // The arrays have 4097 places, so code 4096 still fits. Skipped rows stay out of the totals
    // too, which keeps the bin sums and the parent term on the same rows.
    if (c == kMissingCode || c > kMaxCode) continue;
    const double gi = at(g, i), hi = std::max(at(h, i), 1e-12);
    // A hash of feature and row assigns the half, so the division is repeatable, differs between
    // features and uses no random generator.
    const std::uint64_t z = (static_cast<std::uint64_t>(f) * 0x9e3779b97f4a7c15ULL) ^
                            (static_cast<std::uint64_t>(i) * 0xd6e8fd9d50d51735ULL);
    const std::size_t k = static_cast<std::size_t>(((z >> 33) ^ z) & 1);
    gs[c] += gi;
    hs[c] += hi;
    gt += gi;
    ht += hi;
    half_g[k][c] += gi;
    half_h[k][c] += hi;
    half_gt[k] += gi;
    half_ht[k] += hi;
    bins = std::max<std::size_t>(bins, std::size_t{c} + 1);
  }
  const double lam = std::max(lambda, 1e-12);
  // `bins` is the highest code seen plus one; below 2 there is nothing to separate.
  if (ht <= 1e-12 || bins < 2) return 0.0;
  const double gain = bin_gain(gs, hs, bins, gt, ht, lam);
  if (!(gain > 0.0) || !std::isfinite(gain)) return 0.0;
  if (pessimism > 0.0 && n >= 64 && half_ht[0] > 1e-12 && half_ht[1] > 1e-12) {
    double halves[2];
    for (int k = 0; k < 2; ++k) {
      const double v = bin_gain(half_g[k], half_h[k], bins, half_gt[k], half_ht[k], lam);
      halves[k] = (v > 0.0 && std::isfinite(v)) ? v : 0.0;
    }
    // Each half holds about half the rows and so about half of a steady gain; doubling the weaker
    // one makes it comparable with the full gain.
    const double b = 2.0 * std::min(halves[0], halves[1]);
    const double p = std::min(pessimism, 0.5);
    if (b <= 0.0) return gain * (1.0 - p);
    // The factor falls as the halves fall short and as bins grow more numerous. With 8 bins, p =
    // 0.2, gain 10 and b = 6 it is 1 - 2.079 x 0.2 x 0.4 = 0.834, for a score of about 5.0.
    double q = 1.0 - std::max(std::log(static_cast<double>(bins)), 1.0) * p * (1.0 - std::min(1.0, b / (gain + 1e-12)));
    q = std::min(std::max(q, 0.35), 1.0);
    return std::min(gain, b) * q;
  }
  return gain;
}

std::optional<std::uint64_t> pick_dominant_feature(double min_score, double pessimism, const BinnedData& data,
                                                   const std::vector<double>& g, const std::vector<double>& h,
                                                   double lambda, bool exclude, std::uint64_t excluded) {
  std::vector<std::pair<std::uint64_t, double>> pairs;
  for (std::size_t f = 0; f < data.n_features; ++f)
    pairs.emplace_back(f, score_feature_signal(pessimism, data, f, g, h, lambda));
  return find_dominant_feature(min_score, pairs, exclude, excluded);
}

namespace {

// Sum over cells with hessian above 1e-12 of G^2 / (H + lambda), and how many such cells.
std::pair<double, std::size_t> cell_gain(const std::vector<double>& gs, const std::vector<double>& hs, double lam) {
  double gain = 0.0;
  std::size_t cells = 0;
  for (std::size_t c = 0; c < gs.size(); ++c) {
    if (hs[c] > 1e-12) {
      gain += gs[c] * gs[c] / (hs[c] + lam);
      ++cells;
    }
  }
  return {gain, cells};
}

}  // namespace

// Looks for the feature whose joint grid with f gains most beyond what the two gain separately.
// The winner must exceed a share of f's own signal; otherwise nothing is returned.
std::optional<std::uint64_t> cyclic_partner_check(const BinnedData& data, std::size_t f, const std::vector<double>& g,
                                                  const std::vector<double>& h, double lambda, double pessimism,
                                                  double min_pressure_ratio, std::uint64_t grid_bins) {
  const std::size_t nf = data.n_features, n = data.n_rows;
  if (nf < 2 || f >= nf || n == 0) return std::nullopt;
  const double threshold = std::max(min_pressure_ratio, 0.0) * score_feature_signal(pessimism, data, f, g, h, lambda);
  const std::size_t side = static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(grid_bins, 2), 32));
  const double lam = std::max(lambda, 1e-12);
  auto is_cat = [&](std::size_t j) { return j < data.is_categorical.size() && data.is_categorical[j]; };
  auto n_bins = [&](std::size_t j) { return std::max<std::size_t>(at(data.bin_edges, j).size(), 1); };
  std::optional<std::uint64_t> best;
  double best_gain = threshold;
  for (std::size_t j = 0; j < nf; ++j) {
    // The grid merges neighbouring codes, which is meaningful only where codes are ordered, so a
    // categorical feature on either side rules the pair out.
    if (j == f || is_cat(f) || is_cat(j)) continue;
    const std::size_t bf = n_bins(f), bj = n_bins(j);
    if (bf == 1 || bj == 1) continue;
    std::vector<double> gs(side * side, 0.0), hs(side * side, 0.0);
    double gt = 0.0, ht = 0.0;
    const std::uint16_t* cf = data.column(f);
    const std::uint16_t* cj = data.column(j);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t a = cf[i], b = cj[i];
      // Only rows with both values present count, in the cells as in the totals, so all the gains
      // of a pair rest on the same rows.
      if (a == kMissingCode || b == kMissingCode || a >= bf || b >= bj) continue;
      // Scales a code to a grid cell: code 37 of 100 on a side of 8 falls in cell 8 x 37 / 100 =
      // 2.
      const std::size_t x = std::min(side - 1, side * a / bf), y = std::min(side - 1, side * b / bj);
      const double gi = at(g, i), hi = std::max(at(h, i), 1e-12);
      gs[x * side + y] += gi;
      hs[x * side + y] += hi;
      gt += gi;
      ht += hi;
    }
    if (ht <= 1e-12) continue;
    const auto [full, cells] = cell_gain(gs, hs, lam);
    if (cells < 2) continue;
    std::vector<double> rg(side, 0.0), rh(side, 0.0), cg(side, 0.0), ch(side, 0.0);
    for (std::size_t x = 0; x < side; ++x)
      for (std::size_t y = 0; y < side; ++y) {
        // Row and column sums give the gain of each feature alone on the same grid.
        rg[x] += gs[x * side + y];
        rh[x] += hs[x * side + y];
        cg[y] += gs[x * side + y];
        ch[y] += hs[x * side + y];
      }
    const double base = gt * gt / (ht + lam);
    const double row_gain = cell_gain(rg, rh, lam).first, col_gain = cell_gain(cg, ch, lam).first;
    // What remains after both single gains is the interaction. A full gain of 10 with base 1, rows
    // 4 and columns 3 leaves 10 - 1 - 3 - 2 = 4.
    double e = full - base - std::max(row_gain - base, 0.0) - std::max(col_gain - base, 0.0);
    if (!(e > 0.0) || !std::isfinite(e)) e = 0.0;
    // The strict comparison keeps the lower index on ties.
    if (e > best_gain) {
      best_gain = e;
      best = j;
    }
  }
  return best;
}

CyclicChooser::CyclicChooser(const CyclicSettings& s, const BinnedData& data, std::size_t n_features,
                             const std::vector<double>& g, const std::vector<double>& h, double lambda)
    : s_(s), data_(data), n_(n_features), g_(g), h_(h), lambda_(lambda) {
  // The signals are taken once here and choose does not refresh them. The queue holds the features
  // not yet picked in the first pass.
  if (s_.adaptive_order && n_ > 0) {
    signal_.resize(n_);
    for (std::size_t f = 0; f < n_; ++f) signal_[f] = score_feature_signal(s_.split_pessimism, data_, f, g_, h_, lambda_);
    queue_.resize(n_);
    std::iota(queue_.begin(), queue_.end(), std::uint64_t{0});
    if (s_.feature_reuse) {
      reuse_.assign(n_, 0);
      if (s_.revisit_min_pressure_ratio > 0.0) pressure_ = *std::max_element(signal_.begin(), signal_.end());
    }
  }
}

std::optional<CyclicChooser::Choice> CyclicChooser::choose(std::size_t m, std::size_t r, std::size_t trees_in_round) {
  Choice choice;
  choice.mask.assign(n_, 0);
  if (n_ == 0) return choice;
  // Plain rotation over the running tree number: with 5 features and 3 trees per round, tree 2 of
  // round 1 gets (2 + 3) % 5 = 0.
  const std::size_t rotating = (m + trees_in_round * r) % n_;
  std::size_t f = rotating;
  if (!s_.adaptive_order) {
    f = rotating;
  } else if (s_.feature_reuse && queue_.empty()) {
    const double top = *std::max_element(signal_.begin(), signal_.end());
    if (pressure_ > 0.0 && s_.revisit_min_pressure_ratio > 0.0 && top < s_.revisit_min_pressure_ratio * pressure_)
      return std::nullopt;
    if (!reuse_.empty()) {
      double best = -std::numeric_limits<double>::infinity();
      for (std::size_t j = 0; j < n_; ++j) {
        // Each earlier use adds 0.65 to the divisor and an immediate repeat multiplies it by 1.35.
        // A signal of 10 used once and last scores 10 / 2.2275 = 4.49 and loses to an 8 used once,
        // at 8 / 1.65 = 4.85.
        const double penalty = (1.0 + 0.65 * static_cast<double>(reuse_[j])) * ((have_last_ && j == last_) ? 1.35 : 1.0);
        const double v = signal_[j] / penalty;
        if (v > best) {
          best = v;
          f = j;
        }
      }
      reuse_[f] += 1;
    }
    last_ = f;
    have_last_ = true;
  } else {
    // The first pass takes the strongest unused feature, the lower index on ties. Without reuse,
    // an empty queue leaves f at the rotating choice.
    if (!queue_.empty()) {
      std::size_t pick = 0;
      for (std::size_t k = 1; k < queue_.size(); ++k)
        if (signal_[queue_[k]] > signal_[queue_[pick]]) pick = k;
      f = queue_[pick];
      queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(pick));
    }
    // reuse_ has entries only when reuse is on; first-pass picks are counted so that revisits
    // start from fair penalties.
    if (f < reuse_.size()) {
      reuse_[f] += 1;
      last_ = f;
      have_last_ = true;
    }
  }
  choice.mask[f] = 1;
  // The partner joins the anchor in the mask, so the tree may split on both; the anchor is
  // reported even when no partner qualifies.
  if (s_.partner_features) {
    const auto partner = cyclic_partner_check(data_, f, g_, h_, lambda_, s_.split_pessimism,
                                              s_.partner_min_pressure_ratio, s_.partner_bins);
    if (partner && *partner < n_) choice.mask[*partner] = 1;
    choice.anchor = f;
  }
  return choice;
}

}  // namespace quorvel
