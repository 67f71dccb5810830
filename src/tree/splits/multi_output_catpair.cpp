#include "tree/splits/multi_output_catpair.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <vector>

#include "platform/failure.h"
#include "platform/numeric.h"
#include "tree/binning/binned_data.h"
#include "tree/splits/category_order.h"
#include "tree/splits/multi_output_block.h"
#include "tree/splits/multi_output_kernels.h"
#include "tree/splits/node_challengers.h"
#include "tree/splits/split_route.h"
#include "tree/splits/split_search_feature.h"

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

// The node and the split score every stage shares. The left sums of the candidate being built
// live here (missing rows apart), sized once per search, as do the block mode's cell sums and
// solve work.
class PairSearch {
 public:
  PairSearch(const MultiOutputNode& n, std::span<const double> w, double u, const CatPairBlock& b, bool block,
             std::size_t max_cells)
      : n_(n), k_(n.k), w_(w), u_(u), block_(block), parent_block_(b.parent), p_(b.p), pp_(b.pp), gl_(n.k),
        hl_(n.k), gr_(n.k), lg_(n.k), lh_(n.k) {
    check(n.grad.size() >= k_ * n.stride && n.hess.size() >= k_ * n.stride, "gradients shorter than K x rows");
    check(n.node_grad.size() >= k_ && n.node_hess.size() >= k_, "node sums shorter than the class count");
    check(n.grad_rows.empty() || n.grad_rows.size() == n.rows.size(), "gradient rows of another length");
    for (std::size_t j = 0; j < k_; ++j) parent_ += n.node_grad[j] * n.node_grad[j] / (n.node_hess[j] + n.lambda);
    if (block_) {
      cells_.size_for(k_, max_cells);
      work_.size_for(k_);
      for (auto* v : {&pl_, &cl_, &cr_}) v->assign(k_, 0.0);
      for (auto* v : {&ppl_, &cppl_, &cppr_}) v->assign(k_ * k_, 0.0);
    }
  }

  std::size_t k() const { return k_; }

  // Adds every node row to the sums of its cell (cell_of(position) -> cell, kNone when a code is
  // missing, kAside for a row the split sends right whatever its cells: it adds nothing to the
  // left side); with `with_block` (the pair searches of the block mode) its probabilities too.
  template <class CellOf>
  void accumulate(CellSums& s, std::size_t cells, bool with_block, CellOf cell_of) {
    s.k = k_;
    s.reset(cells);
    const bool b = with_block && block_;
    if (b) cells_.clear(cells);
    for (std::size_t i = 0; i < n_.rows.size(); ++i) {
      const std::uint64_t cell = cell_of(n_.rows[i]);
      if (cell == kAside) continue;
      const std::size_t r = n_.grad_rows.empty() ? n_.rows[i] : n_.grad_rows[i];
      check(r < n_.stride, "row beyond the gradients");
      double* g = cell == kNone ? s.gm.data() : &at(s.g, static_cast<std::size_t>(cell * k_));
      double* h = cell == kNone ? s.hm.data() : &s.h[cell * k_];
      for (std::size_t j = 0; j < k_; ++j) {
        g[j] += n_.grad[j * n_.stride + r];
        h[j] += n_.hess[j * n_.stride + r];
      }
      if (!b) continue;
      const double* prob = n_.probs.data() + r * k_;
      if (cell == kNone)
        cells_.add_missing(prob);
      else
        cells_.add(static_cast<std::size_t>(cell), prob);
    }
    stage_block_ = b;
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

  // A column's codes (`column`, the node's present ones in s) in bucket order, as a single-output
  // pair search orders them: by their credible means along w (credible_categories, every code read
  // as thin on the node's rows), so a code of a few rows sits where its level's effect, not its
  // noise, puts it.
  void order_codes(const CellSums& s, const std::uint16_t* column, std::vector<std::uint64_t>& codes) {
      std::vector<CategoryStat> stats;
    stats.reserve(codes.size());
    for (const std::uint64_t c : codes) {
      double num = 0.0, den = 0.0;
      for (std::size_t j = 0; j < k_; ++j) {
        num += w(j) * s.g[c * k_ + j];
        den += s.h[c * k_ + j];
      }
      stats.push_back({c, num, den});
    }
    if (gathered_g_.empty()) gather_class_rows(n_.rows, n_.grad_rows, n_.grad, n_.hess, k_, n_.stride, gathered_g_, gathered_h_);
    std::vector<double> dir(k_);
    for (std::size_t j = 0; j < k_; ++j) dir[j] = w(j);
    const std::optional<ThinRowMoments> moments = thin_row_moments(column, n_.rows, gathered_g_, gathered_h_, dir,
                                                                   stats, kEveryCategoryThin, s.g.size() / k_);
    const std::vector<CategoryStat> credible =
        credible_categories(stats, kEveryCategoryThin, moments ? &*moments : nullptr, nullptr);
    std::vector<double> keys(s.g.size() / k_, 0.0);
    for (const CategoryStat& c : credible) keys[c.category] = c.grad_sum / std::fmax(c.hess_sum, 1e-300);
    std::stable_sort(codes.begin(), codes.end(), [&](std::uint64_t a, std::uint64_t b) { return keys[a] < keys[b]; });
  }

  // The left side of the candidate being built: cleared, then grown cell by cell.
  void clear_left() {
    std::fill(lg_.begin(), lg_.end(), 0.0);
    std::fill(lh_.begin(), lh_.end(), 0.0);
    if (stage_block_) {
      std::fill(pl_.begin(), pl_.end(), 0.0);
      std::fill(ppl_.begin(), ppl_.end(), 0.0);
    }
  }
  void add_left(const CellSums& s, std::uint64_t cell) {
    for (std::size_t j = 0; j < k_; ++j) {
      lg_[j] += s.g[cell * k_ + j];
      lh_[j] += s.h[cell * k_ + j];
    }
    if (stage_block_) cells_.add_cell_to(static_cast<std::size_t>(cell), pl_, ppl_);
  }

  // The penalised gain of the split whose left side holds the cells added since clear_left, plus
  // the missing rows when missing_left; -inf when a child is below the hessian floor or the gain
  // is not finite. `choices` counts the candidates of the stage (the pessimism and audit counts).
  double score(const CellSums& s, bool missing_left, std::uint64_t choices) {
    const double lam = n_.lambda;
    double hl = 0.0, hr = 0.0;
    for (std::size_t j = 0; j < k_; ++j) {
      gl_[j] = lg_[j] + (missing_left ? s.gm[j] : 0.0);
      hl_[j] = lh_[j] + (missing_left ? s.hm[j] : 0.0);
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
    if (stage_block_) gain = 0.5 * (block_children(missing_left) - parent_block_) - n_.gamma;
    if (n_.gain_penalty > 0.0) gain -= 0.5 * n_.gain_penalty * penalty;
    const double m = std::max(0.0, std::min(hl, hr));
    const double d = std::max(0.0, 0.5 * (1.0 / std::max(hl + lam, 1e-12) + 1.0 / std::max(hr + lam, 1e-12) -
                                          1.0 / std::max(hl + hr + lam, 1e-12)));
    const auto shrink = [&](double q, double unit) { gain = gain * m / std::max(m + q, 1e-12) - d * q * unit; };
    const double p = n_.data.split_pessimism;
    if (p > 0.0 && std::isfinite(gain) && gain > 0.0) {
      const std::uint64_t f = std::max<std::uint64_t>(1, n_.data.n_features);
      shrink(p * std::log(std::max(2.0, static_cast<double>(saturating_mul(f, choices)))), n_.data.label_noise_unit);
    }
    const double a = n_.data.cat_audit_strength;
    if (a > 0.0 && std::isfinite(gain) && gain > 0.0)
      shrink(a * std::log(std::max(2.0, static_cast<double>(choices))), n_.data.label_noise_unit);
    return std::isfinite(gain) ? gain : -kInf;
  }

  static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
  static constexpr std::uint64_t kAside = kNone - 1;

  // The stored form of the split whose left side holds the cells of `left` of the sums s, and
  // the missing rows when missing_left.
  OrientedCells stored(const CellSums& s, std::uint64_t left, bool missing_left) const {
    std::uint64_t present = 0;
    double lh = 0.0, h = 0.0, hm = 0.0;
    for (const std::uint64_t c : s.present()) {
      present |= std::uint64_t{1} << c;
      if ((left >> c) & 1u) lh += s.hess_total(static_cast<std::size_t>(c));
    }
    for (std::size_t j = 0; j < k_; ++j) {
      hm += s.hm[j];
      h += n_.node_hess[j];
    }
    return orient_pair_cells(left, present, missing_left, missing_left ? lh + hm : lh, h, hm);
  }

 private:
  double w(std::size_t j) const { return j < w_.size() ? w_[j] : 0.0; }

  // Block scores of both children: the left probability sums (with the missing rows' when they go
  // left) and the node's minus those on the right, lower triangles only.
  double block_children(bool missing_left) {
    const std::span<const double> pm = cells_.missing_p(), ppm = cells_.missing_pp();
    for (std::size_t i = 0; i < k_; ++i) {
      cl_[i] = pl_[i] + (missing_left ? pm[i] : 0.0);
      cr_[i] = p_[i] - cl_[i];
      for (std::size_t j = 0; j <= i; ++j) {
        const std::size_t ij = i * k_ + j;
        cppl_[ij] = ppl_[ij] + (missing_left ? ppm[ij] : 0.0);
        cppr_[ij] = pp_[ij] - cppl_[ij];
      }
    }
    for (std::size_t j = 0; j < k_; ++j) gr_[j] = n_.node_grad[j] - gl_[j];
    return block_newton_score(gl_, cl_, cppl_, n_.lambda, work_) + block_newton_score(gr_, cr_, cppr_, n_.lambda, work_);
  }

  const MultiOutputNode& n_;
  const std::size_t k_;
  std::span<const double> w_;
  const double u_;
  const bool block_;
  const double parent_block_;
  std::span<const double> p_, pp_;
  bool stage_block_ = false;  // the sums of the current stage carry probabilities
  double parent_ = 0.0;
  std::vector<double> gl_, hl_, gr_, lg_, lh_;
  CatPairBlockCells cells_;
  std::vector<double> pl_, ppl_, cl_, cppl_, cr_, cppr_;
  BlockSolveWork work_;
  std::vector<double> gathered_g_, gathered_h_;  // the node's gradients by position, once gathered
};

// The best of an ordered sweep: for every prefix of `order`, missing rows left then right.
struct SweepBest {
  double gain = -kInf;
  std::size_t position = 0;
  bool missing_left = true;
};

SweepBest sweep(PairSearch& ps, const CellSums& s, std::span<const std::uint64_t> order) {
  const std::size_t n = order.size();
  SweepBest best;
  ps.clear_left();
  for (std::size_t j = 0; j + 1 < n; ++j) {
    ps.add_left(s, order[j]);
    for (const bool missing_left : {true, false}) {
      const double g = ps.score(s, missing_left, n - 1);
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

void CatPairBlockCells::size_for(std::size_t k, std::size_t max_cells) {
  k_ = k;
  max_cells_ = max_cells;
  p_.assign(max_cells * k, 0.0);
  pp_.assign(max_cells * k * k, 0.0);
  pm_.assign(k, 0.0);
  ppm_.assign(k * k, 0.0);
}

void CatPairBlockCells::clear(std::size_t cells) {
  check(cells <= max_cells_, "more pair cells than the block sums hold");
  std::fill_n(p_.begin(), cells * k_, 0.0);
  std::fill_n(pp_.begin(), cells * k_ * k_, 0.0);
  std::fill(pm_.begin(), pm_.end(), 0.0);
  std::fill(ppm_.begin(), ppm_.end(), 0.0);
}

namespace {

void add_row(const double* prob, std::size_t k, double* p, double* pp) {
  for (std::size_t i = 0; i < k; ++i) {
    p[i] += prob[i];
    double* row = pp + i * k;
    for (std::size_t j = 0; j <= i; ++j) row[j] += prob[j] * prob[i];
  }
}

}  // namespace

void CatPairBlockCells::add(std::size_t cell, const double* prob) {
  check(cell < max_cells_, "pair cell beyond the block sums");
  add_row(prob, k_, p_.data() + cell * k_, pp_.data() + cell * k_ * k_);
}

void CatPairBlockCells::add_missing(const double* prob) { add_row(prob, k_, pm_.data(), ppm_.data()); }

void CatPairBlockCells::add_cell_to(std::size_t cell, std::span<double> p, std::span<double> pp) const {
  check(cell < max_cells_ && p.size() >= k_ && pp.size() >= k_ * k_, "pair cell beyond the block sums");
  const double* cp = p_.data() + cell * k_;
  const double* cpp = pp_.data() + cell * k_ * k_;
  for (std::size_t i = 0; i < k_; ++i) {
    p[i] += cp[i];
    for (std::size_t j = 0; j <= i; ++j) pp[i * k_ + j] += cpp[i * k_ + j];
  }
}

SplitCandidate find_best_cat_pair_split_multi_output(const MultiOutputNode& node, std::span<const double> direction,
                                                     double prior, double best_gain, const CatPairParams& params,
                                                     const CatPairBlock& block) {
  const BinnedData& data = node.data;
  if (node.k < 2 || !params.enabled || node.depth > params.max_node_depth || node.rows.size() < params.min_node_rows)
    return SplitCandidate{};
  std::vector<std::uint64_t> categorical;
  for (const std::uint64_t f : node.features)
    if (f < data.is_categorical.size() && data.is_categorical[f]) categorical.push_back(f);
  if (categorical.size() < 2) return SplitCandidate{};

  const std::size_t k = node.k;
  const bool block_mode = block.wanted && block_mode_applies(true, k, node.stride, node.probs.size()) &&
                          block.p.size() >= k && block.pp.size() >= k * k;
  const std::uint64_t kb = params.k_buckets;
  const std::size_t max_cells = static_cast<std::size_t>(
      std::max<std::uint64_t>(kMaxGridCells, kb * kb <= kMaxCells ? kb * kb : 0));
  PairSearch ps(node, direction, prior, block, block_mode, max_cells);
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
    ps.accumulate(sums, nb, false, [&](std::uint32_t r) {
      const std::uint16_t c = codes[r];
      return c == kMissingCode ? PairSearch::kNone : static_cast<std::uint64_t>(c);
    });
    std::vector<std::uint64_t> order = sums.present();
    if (order.size() < 2) continue;
    ps.order_codes(sums, codes, order);
    const SweepBest best = sweep(ps, sums, order);
    if (std::isfinite(best.gain)) screened.push_back({f, best.gain, std::move(order), nb});
  }
  std::stable_sort(screened.begin(), screened.end(),
                   [](const Screened& a, const Screened& b) { return a.gain > b.gain; });
  if (kb == 0 || kb * kb > kMaxCells) return SplitCandidate{};
  const std::size_t top = static_cast<std::size_t>(std::min<std::uint64_t>(params.top_k, screened.size()));
  if (top < 2) return SplitCandidate{};

  // Bucket maps: the present codes cut into kb runs of nearly equal size along their order; a code
  // without rows here has no bucket.
  std::vector<std::vector<std::uint8_t>> maps(top);
  for (std::size_t i = 0; i < top; ++i) {
    const Screened& s = screened[i];
    maps[i].assign(s.codes, kNoBucket);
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
      ps.accumulate(sums, na * nb, true, [&](std::uint32_t r) {
        const std::uint16_t a = ca[r], b = cb[r];
        if (a == kMissingCode || b == kMissingCode) return PairSearch::kNone;
        check(a < na && b < nb, "a code beyond its feature's bins");
        return static_cast<std::uint64_t>(a) * nb + b;
      });
      const std::vector<std::uint64_t> cells = sums.present();
      const std::size_t c = cells.size();
      if (c < 2 || c > kMaxGridCells) continue;
      const std::uint64_t subsets = (std::uint64_t{1} << (c - 1)) - 1;
      double pair_gain = -kInf;
      std::uint64_t pair_mask = 0;
      bool pair_missing_left = true;
      for (std::uint64_t mask = 1; mask <= subsets; ++mask) {
        ps.clear_left();
        for (std::size_t p = 0; p < c; ++p)
          if ((mask >> p) & 1u) ps.add_left(sums, cells[p]);
        for (const bool missing_left : {true, false}) {
          const double g = ps.score(sums, missing_left, subsets);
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
      const OrientedCells set = ps.stored(sums, cell_mask, pair_missing_left);
      offer(pair_candidate(pair_gain, fa, fb, identity_map(na), identity_map(nb), nb, set.mask, set.missing_left));
    }
  }

  // Every pair of bucketed features: ordered prefixes of the non-empty bucket cells.
  for (std::size_t i = 0; i < top; ++i) {
    for (std::size_t j = i + 1; j < top; ++j) {
      const std::uint64_t fa = screened[i].feature, fb = screened[j].feature;
      const std::vector<std::uint8_t>&ma = maps[i], &mb = maps[j];
      const std::uint16_t *ca = column(fa), *cb = column(fb);
      ps.accumulate(sums, kb * kb, true, [&](std::uint32_t r) {
        const std::uint16_t a = ca[r], b = cb[r];
        if (a == kMissingCode || b == kMissingCode) return PairSearch::kNone;
        if (at(ma, a) == kNoBucket || at(mb, b) == kNoBucket) return PairSearch::kAside;
        return static_cast<std::uint64_t>(at(ma, a)) * kb + at(mb, b);
      });
      std::vector<std::uint64_t> cells = sums.present();
      if (cells.size() < 2) continue;
      ps.order_by_key(sums, cells);
      const SweepBest best = sweep(ps, sums, cells);
      if (!std::isfinite(best.gain)) continue;
      std::uint64_t cell_mask = 0;
      for (std::size_t p = 0; p <= best.position; ++p) cell_mask |= std::uint64_t{1} << cells[p];
      const OrientedCells set = ps.stored(sums, cell_mask, best.missing_left);
      offer(pair_candidate(best.gain, fa, fb, ma, mb, kb, set.mask, set.missing_left));
    }
  }
  return result;
}

}  // namespace quorvel
