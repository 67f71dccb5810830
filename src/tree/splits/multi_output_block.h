#pragma once
// The block mode of the multi-output split search (multiclass_coupled_leaves): candidate splits
// scored with the full K x K softmax hessian diag(s) - PP of their rows, s = sum of the rows'
// class probabilities and PP = sum of their outer products, instead of independent class
// hessians. Small dense K x K solves in caller-owned work areas, the node's full-hessian Newton
// direction, and the per-bin probability sums of one feature.
//
// Bounds: the mode holds for 3 <= K <= kMaxBlockClasses only (above it a K^3 solve per candidate
// and K^2 sums per bin buy nothing the diagonal mode does not give; the search then stays
// diagonal). A feature keeps its K^2 per-bin products only while they fit kBlockBinBudget doubles;
// past that each bin's products are summed from its rows when a scan reaches it, so memory never
// grows with K^2 x bins.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvel {

inline constexpr std::size_t kMaxBlockClasses = 64;
inline constexpr std::size_t kBlockBinBudget = std::size_t{1} << 21;  // doubles (16 MB)

// Whether a search with these settings runs in the block mode.
bool block_mode_applies(bool coupled, std::size_t k, std::size_t stride, std::size_t n_probs);

// Work areas of one K x K solve, sized once per search and reused by every candidate.
struct BlockSolveWork {
  std::vector<double> m, l, y, x;
  void size_for(std::size_t k);
};

// Solves A x = b (A: k x k row-major; only its diagonal and lower triangle are read) by Cholesky
// into x. A pivot at or below 1e-30, or NaN, fails: x is then k zeros and the result false. `l`
// holds at least k * k entries; x at least k.
bool cholesky_solve_or_zero(std::size_t k, std::span<const double> a, std::span<const double> b, std::span<double> l,
                            std::span<double> x);

// g^T (diag(p) + lambda I - PP)^-1 g, K = |g|; 0 when it is not finite and positive, when the
// matrix is not positive definite, or when p or PP is too short. Reads PP's lower triangle.
double block_newton_score(std::span<const double> g, std::span<const double> p, std::span<const double> pp,
                          double lambda, BlockSolveWork& work);

// The unit-length, zero-mean Newton step of the node under its full class hessian: x solving
// (diag(s) + lambda I - PP) x = -g, centred and normalised. A failed solve, a short input, K < 2,
// or a norm that is not a finite number above 1e-12 gives newton_direction(g, s, lambda) instead;
// when that is not finite either (non-finite g), the one-vs-rest contrast of the last class. The
// result is never NaN.
std::vector<double> newton_direction_full_hessian(std::span<const double> g, std::span<const double> s,
                                                  std::span<const double> pp, double lambda);

// The node's block statistics: its positions' probabilities gathered in position order (position
// i's K at i K, read from row prob_rows[i], or rows[i] when prob_rows is empty; row-major r K + k),
// s (K) and the lower triangle of PP (K x K) summed over them in that order, and its score.
struct BlockNode {
  std::vector<double> gathered, s, pp;
  double q0 = 0.0;
  void build(std::span<const std::uint32_t> rows, std::span<const std::uint32_t> prob_rows,
             std::span<const double> probs, std::size_t k);
};

// Per-bin probability sums of one feature over a node's positions (`gathered` as in BlockNode):
// K sums per bin and the K x K product block per bin (lower triangle), each in position order;
// the missing rows apart.
class BlockFeatureSums {
 public:
  // Products are kept per bin while k * k * nb fits `budget` doubles; the sums are the same bits
  // either way.
  void build(const std::uint16_t* codes, std::span<const std::uint32_t> rows, std::span<const double> gathered,
             std::size_t k, std::size_t nb, std::size_t budget = kBlockBinBudget);
  // Adds bin b's sums to p (K) and pp (K x K, lower triangle).
  void add_bin(std::size_t b, std::span<double> p, std::span<double> pp);
  std::span<const double> missing_p() const { return pm_; }
  std::span<const double> missing_pp() const { return ppm_; }
  std::size_t missing_rows() const { return missing_rows_; }
  bool products_cached() const { return cached_; }

 private:
  void bin_products(std::size_t b, std::span<double> out) const;

  std::span<const double> gathered_;
  std::size_t k_ = 0, nb_ = 0, missing_rows_ = 0;
  bool cached_ = false;
  std::vector<std::uint32_t> start_, order_;  // positions grouped by bin, node order within a bin
  std::vector<double> ph_, pph_, pm_, ppm_, tmp_;
};

// What one feature evaluation of the block mode holds besides the node's statistics: the feature's
// bin sums, the running left sums and the solve work. Empty unless the mode runs; `node` is set for
// the duration of a node search in that mode.
struct BlockScratch {
  const BlockNode* node = nullptr;
  BlockFeatureSums bins;
  std::vector<double> pl, ppl;  // left sums of the candidate being built (missing rows excluded)
  std::vector<double> cl, cppl, cr, cppr;  // one option's left and right sums
  BlockSolveWork work;
  void size_for(std::size_t k);
};

}  // namespace quorvel
