#include "tree/splits/multi_output_catpair.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "platform/failure.h"
#include "platform/numeric.h"
#include "tree/binning/binned_data.h"

namespace quorvel {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::uint64_t kMaxCells = 64;      // bits of the cell mask
constexpr std::uint64_t kMaxGridCells = 12;  // grids small enough for every subset of cells

// Codes of a categorical feature: its kept levels plus the code of the levels not kept.
std::size_t code_count(const BinnedData& d, std::uint64_t f) {
  return at(d.bin_edges, static_cast<std::size_t>(f)).size() + 1;
}

// Per-class gradient and hessian sums of the cells of one grid (or the codes of one feature),
// cell-major (cell c, class j at c K + j), and of the rows missing a code.
struct CellSums {
  std::size_t k = 0;
  std::vector<double> g, h, gm, hm;

  void reset(std::size_t cells) {
    g.assign(cells * k, 0.0);
    h.assign(cells * k, 0.0);
    gm.assign(k, 0.0);
    hm.assign(k, 0.0);
  }
  double hess_total(std::size_t cell) const {
    double s = 0.0;
    for (std::size_t j = 0; j < k; ++j) s += h[cell * k + j];
    return s;
  }
  // The cells with hessian mass, ascending.
  std::vector<std::uint64_t> present() const {
    std::vector<std::uint64_t> out;
    for (std::size_t c = 0; c < g.size() / std::max<std::size_t>(k, 1); ++c)
      if (hess_total(c) > 0.0) out.push_back(c);
    return out;
  }
};

// The node and the split score every stage shares.
class PairSearch {
 public:
  PairSearch(const MultiOutputNode& n, std::span<const double> w, double u)
      : n_(n), k_(n.k), w_(w), u_(u), gl_(n.k), hl_(n.k) {
    check(n.grad.size() >= k_ * n.stride && n.hess.size() >= k_ * n.stride, "gradients shorter than K x rows");
    check(n.node_grad.size() >= k_ && n.node_hess.size() >= k_, "node sums shorter than the class count");
    check(n.grad_rows.empty() || n.grad_rows.size() == n.rows.size(), "gradient rows of another length");
    for (std::size_t j = 0; j < k_; ++j) parent_ += n.node_grad[j] * n.node_grad[j] / (n.node_hess[j] + n.lambda);
  }

  std::size_t k() const { return k_; }

  // Adds every node row to the sums of its cell (cell_of(position) -> cell, or none when a code is
  // missing).
  template <class CellOf>
  void accumulate(CellSums& s, std::size_t cells, CellOf cell_of) const {
    s.k = k_;
    s.reset(cells);
    for (std::size_t i = 0; i < n_.rows.size(); ++i) {
      const std::uint64_t cell = cell_of(n_.rows[i]);
      const std::size_t r = n_.grad_rows.empty() ? n_.rows[i] : n_.grad_rows[i];
      check(r < n_.stride, "row beyond the gradients");
      double* g = cell == kNone ? s.gm.data() : &at(s.g, static_cast<std::size_t>(cell * k_));
      double* h = cell == kNone ? s.hm.data() : &s.h[cell * k_];
      for (std::size_t j = 0; j < k_; ++j) {
        g[j] += n_.grad[j * n_.stride + r];
        h[j] += n_.hess[j * n_.stride + r];
      }
    }
  }

  // The projected mean of the node's rows that have both codes: sum_j w_j (G_j - Gm_j) / sum_j (H_j - Hm_j).
  double prior_mean(const CellSums& s) const {
    double num = 0.0, den = 0.0;
    for (std::size_t j = 0; j < k_; ++j) {
      num += w(j) * (n_.node_grad[j] - s.gm[j]);
      den += n_.node_hess[j] - s.hm[j];
    }
    return den > 1e-10 ? num / den : 0.0;
  }

  // (sum_j w_j G_j(c) + m u) / (u + sum_j H_j(c)): the order of codes and cells.
  double key(const CellSums& s, std::size_t c, double m) const {
    double num = 0.0, den = 0.0;
    for (std::size_t j = 0; j < k_; ++j) {
      num += w(j) * s.g[c * k_ + j];
      den += s.h[c * k_ + j];
    }
    return (num + m * u_) / (u_ + den);
  }

  // Stable ascending order of the cells by key (a comparison with NaN is not "less").
  void order_by_key(const CellSums& s, std::vector<std::uint64_t>& cells) const {
    const double m = prior_mean(s);
    std::vector<double> keys(s.g.size() / k_, 0.0);
    for (const std::uint64_t c : cells) keys[c] = key(s, c, m);
    std::stable_sort(cells.begin(), cells.end(), [&](std::uint64_t a, std::uint64_t b) { return keys[a] < keys[b]; });
  }

  // The penalised gain of the split whose left side holds the cells summed in lg, lh, plus the
  // missing rows when missing_left; -inf when a child is below the hessian floor or the gain is
  // not finite. `choices` counts the candidates of the stage (the pessimism and audit counts).
  double score(const CellSums& s, std::span<const double> lg, std::span<const double> lh, bool missing_left,
               std::uint64_t choices) {
    const double lam = n_.lambda;
    double hl = 0.0, hr = 0.0;
    for (std::size_t j = 0; j < k_; ++j) {
      gl_[j] = lg[j] + (missing_left ? s.gm[j] : 0.0);
      hl_[j] = lh[j] + (missing_left ? s.hm[j] : 0.0);
      hl += hl_[j];
      hr += n_.node_hess[j] - hl_[j];
    }
    if (n_.min_child_hess > hl || n_.min_child_hess > hr) return -kInf;
    double child = 0.0, penalty = 0.0;
    for (std::size_t j = 0; j < k_; ++j) {
      const double gr = n_.node_grad[j] - gl_[j], hrj = n_.node_hess[j] - hl_[j];
      child += gl_[j] * gl_[j] / (hl_[j] + lam) + gr * gr / (hrj + lam);
      penalty += 1.0 / (hl_[j] + lam) + 1.0 / (hrj + lam) - 1.0 / (n_.node_hess[j] + lam);
    }
    double gain = 0.5 * (child - parent_) - n_.gamma;
    if (n_.gain_penalty > 0.0) gain -= 0.5 * n_.gain_penalty * penalty;
    const double m = std::max(0.0, std::min(hl, hr));
    const double d = std::max(0.0, 0.5 * (1.0 / std::max(hl + lam, 1e-12) + 1.0 / std::max(hr + lam, 1e-12) -
                                          1.0 / std::max(hl + hr + lam, 1e-12)));
    const auto shrink = [&](double q) { gain = gain * m / std::max(m + q, 1e-12) - d * q; };
    const double p = n_.data.split_pessimism;
    if (p > 0.0 && std::isfinite(gain) && gain > 0.0) {
      const std::uint64_t f = std::max<std::uint64_t>(1, n_.data.n_features);
      shrink(p * std::log(std::max(2.0, static_cast<double>(saturating_mul(f, choices)))));
    }
    const double a = n_.data.cat_audit_strength;
    if (a > 0.0 && std::isfinite(gain) && gain > 0.0) shrink(a * std::log(std::max(2.0, static_cast<double>(choices))));
    return std::isfinite(gain) ? gain : -kInf;
  }

  static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

 private:
  double w(std::size_t j) const { return j < w_.size() ? w_[j] : 0.0; }

  const MultiOutputNode& n_;
  const std::size_t k_;
  std::span<const double> w_;
  const double u_;
  double parent_ = 0.0;
  std::vector<double> gl_, hl_;
};

// The best of an ordered sweep: for every prefix of `order`, missing rows left then right.
struct SweepBest {
  double gain = -kInf;
  std::size_t position = 0;
  bool missing_left = true;
};

SweepBest sweep(PairSearch& ps, const CellSums& s, std::span<const std::uint64_t> order) {
  const std::size_t k = ps.k(), n = order.size();
  std::vector<double> lg(k, 0.0), lh(k, 0.0);
  SweepBest best;
  for (std::size_t j = 0; j + 1 < n; ++j) {
    for (std::size_t c = 0; c < k; ++c) {
      lg[c] += s.g[order[j] * k + c];
      lh[c] += s.h[order[j] * k + c];
    }
    for (const bool missing_left : {true, false}) {
      const double g = ps.score(s, lg, lh, missing_left, n - 1);
      if (g > best.gain) best = {g, j, missing_left};
    }
  }
  return best;
}

struct Screened {
  std::uint64_t feature = 0;
  double gain = -kInf;
  std::vector<std::uint64_t> order;  // present codes in projected order
  std::size_t codes = 0;
};

SplitCandidate pair_candidate(double gain, std::uint64_t a, std::uint64_t b, std::vector<std::uint8_t> map_a,
                              std::vector<std::uint8_t> map_b, std::uint64_t k, std::uint64_t mask,
                              bool missing_left) {
  SplitCandidate c;
  c.gain = gain;
  c.feature = a;
  c.kind = SplitKind::cat_pair;
  c.cat_pair_feature_b = static_cast<std::uint32_t>(b);
  c.cat_pair_bucket_map_a = std::move(map_a);
  c.cat_pair_bucket_map_b = std::move(map_b);
  c.cat_pair_k_buckets = static_cast<std::uint8_t>(k);
  c.cat_pair_cell_mask = mask;
  c.missing_goes_left = missing_left;
  return c;
}

std::vector<std::uint8_t> identity_map(std::size_t n) {
  std::vector<std::uint8_t> m(n);
  std::iota(m.begin(), m.end(), std::uint8_t{0});
  return m;
}

}  // namespace

SplitCandidate find_best_cat_pair_split_multi_output(const MultiOutputNode& node, std::span<const double> direction,
                                                     double prior, double best_gain, const CatPairParams& params) {
  const BinnedData& data = node.data;
  if (node.k < 2 || !params.enabled || node.depth > params.max_node_depth || node.rows.size() < params.min_node_rows)
    return SplitCandidate{};
  std::vector<std::uint64_t> categorical;
  for (const std::uint64_t f : node.features)
    if (f < data.is_categorical.size() && data.is_categorical[f]) categorical.push_back(f);
  if (categorical.size() < 2) return SplitCandidate{};

  PairSearch ps(node, direction, prior);
  const auto column = [&](std::uint64_t f) {
    check(f < data.n_features && data.bin_indices.size() >= (f + 1) * data.n_rows, "feature beyond the binned columns");
    return data.column(static_cast<std::size_t>(f));
  };
  CellSums sums;

  // Screening: each feature's best ordered split of its present codes.
  std::vector<Screened> screened;
  for (const std::uint64_t f : categorical) {
    const std::size_t nb = code_count(data, f);
    if (nb < 2) continue;
    const std::uint16_t* codes = column(f);
    ps.accumulate(sums, nb, [&](std::uint32_t r) {
      const std::uint16_t c = codes[r];
      return c == kMissingCode ? PairSearch::kNone : static_cast<std::uint64_t>(c);
    });
    std::vector<std::uint64_t> order = sums.present();
    if (order.size() < 2) continue;
    ps.order_by_key(sums, order);
    const SweepBest best = sweep(ps, sums, order);
    if (std::isfinite(best.gain)) screened.push_back({f, best.gain, std::move(order), nb});
  }
  std::stable_sort(screened.begin(), screened.end(),
                   [](const Screened& a, const Screened& b) { return a.gain > b.gain; });
  const std::uint64_t kb = params.k_buckets;
  if (kb == 0 || kb * kb > kMaxCells) return SplitCandidate{};
  const std::size_t top = static_cast<std::size_t>(std::min<std::uint64_t>(params.top_k, screened.size()));
  if (top < 2) return SplitCandidate{};

  // Bucket maps: the present codes cut into kb runs of nearly equal size along their order.
  std::vector<std::vector<std::uint8_t>> maps(top);
  for (std::size_t i = 0; i < top; ++i) {
    const Screened& s = screened[i];
    maps[i].assign(s.codes, 0);
    const std::uint64_t n = s.order.size();
    for (std::uint64_t r = 0; r < n; ++r)
      maps[i][s.order[r]] = static_cast<std::uint8_t>(std::min<std::uint64_t>(kb - 1, r * kb / n));
  }

  const double bar = best_gain > 0.0 && std::isfinite(best_gain) ? best_gain * params.gain_margin : 0.0;
  SplitCandidate result;
  const auto offer = [&](SplitCandidate c) {
    if (std::isfinite(c.gain) && c.gain > bar && c.gain > result.gain) result = std::move(c);
  };

  // Small code grids: every subset of the non-empty cells, the last one always on the right.
  for (std::size_t i = 0; i < top; ++i) {
    for (std::size_t j = i + 1; j < top; ++j) {
      const std::uint64_t fa = screened[i].feature, fb = screened[j].feature;
      const std::size_t na = screened[i].codes, nb = screened[j].codes;
      if (na < 2 || na > kMaxGridCells || nb > 255 || na * nb > kMaxGridCells) continue;
      const std::uint16_t *ca = column(fa), *cb = column(fb);
      ps.accumulate(sums, na * nb, [&](std::uint32_t r) {
        const std::uint16_t a = ca[r], b = cb[r];
        if (a == kMissingCode || b == kMissingCode) return PairSearch::kNone;
        check(a < na && b < nb, "a code beyond its feature's bins");
        return static_cast<std::uint64_t>(a) * nb + b;
      });
      const std::vector<std::uint64_t> cells = sums.present();
      const std::size_t c = cells.size();
      if (c < 2 || c > kMaxGridCells) continue;
      const std::uint64_t subsets = (std::uint64_t{1} << (c - 1)) - 1;
      const std::size_t k = ps.k();
      std::vector<double> lg(k), lh(k);
      double pair_gain = -kInf;
      std::uint64_t pair_mask = 0;
      bool pair_missing_left = true;
      for (std::uint64_t mask = 1; mask <= subsets; ++mask) {
        std::fill(lg.begin(), lg.end(), 0.0);
        std::fill(lh.begin(), lh.end(), 0.0);
        for (std::size_t p = 0; p < c; ++p) {
          if (!((mask >> p) & 1u)) continue;
          for (std::size_t q = 0; q < k; ++q) {
            lg[q] += sums.g[cells[p] * k + q];
            lh[q] += sums.h[cells[p] * k + q];
          }
        }
        for (const bool missing_left : {true, false}) {
          const double g = ps.score(sums, lg, lh, missing_left, subsets);
          if (g > pair_gain) {
            pair_gain = g;
            pair_mask = mask;
            pair_missing_left = missing_left;
          }
        }
      }
      if (!std::isfinite(pair_gain)) continue;
      std::uint64_t cell_mask = 0;
      for (std::size_t p = 0; p < c; ++p)
        if ((pair_mask >> p) & 1u) cell_mask |= std::uint64_t{1} << cells[p];
      offer(pair_candidate(pair_gain, fa, fb, identity_map(na), identity_map(nb), nb, cell_mask, pair_missing_left));
    }
  }

  // Every pair of bucketed features: ordered prefixes of the non-empty bucket cells.
  for (std::size_t i = 0; i < top; ++i) {
    for (std::size_t j = i + 1; j < top; ++j) {
      const std::uint64_t fa = screened[i].feature, fb = screened[j].feature;
      const std::vector<std::uint8_t>&ma = maps[i], &mb = maps[j];
      const std::uint16_t *ca = column(fa), *cb = column(fb);
      ps.accumulate(sums, kb * kb, [&](std::uint32_t r) {
        const std::uint16_t a = ca[r], b = cb[r];
        if (a == kMissingCode || b == kMissingCode) return PairSearch::kNone;
        return static_cast<std::uint64_t>(at(ma, a)) * kb + at(mb, b);
      });
      std::vector<std::uint64_t> cells = sums.present();
      if (cells.size() < 2) continue;
      ps.order_by_key(sums, cells);
      const SweepBest best = sweep(ps, sums, cells);
      if (!std::isfinite(best.gain)) continue;
      std::uint64_t cell_mask = 0;
      for (std::size_t p = 0; p <= best.position; ++p) cell_mask |= std::uint64_t{1} << cells[p];
      offer(pair_candidate(best.gain, fa, fb, ma, mb, kb, cell_mask, best.missing_left));
    }
  }
  return result;
}

}  // namespace quorvel
