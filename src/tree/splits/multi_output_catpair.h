#pragma once
// Categorical-pair splits of a multi-output node: the rows of chosen cells of the grid that two
// categorical features form go left. A pair can separate classes that neither feature separates
// alone. The node's categorical features are screened by their best ordered split, the best few
// are bucketed along their projected category order, and every pair of them is searched, all
// subsets of the cells of small code grids and ordered prefixes of the bucket cells. Every
// candidate is scored by the penalised K-output Newton gain, with independent class hessians or,
// in the block mode of multiclass_coupled_leaves, the full softmax hessian of each child's rows.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tree/growers/grow_inputs.h"
#include "tree/splits/multi_output_search.h"
#include "tree/splits/split_candidate.h"

namespace quorvel {

// The block mode's inputs: whether the caller wants it, the node's probability totals p (K) and
// outer-product totals pp (K x K row-major, lower triangle read), and parent, the
// block_newton_score of the node's gradient sums under them. The mode holds when wanted, 3 <= K
// <= kMaxBlockClasses, node.probs holds K values for every row of the stride (read at grad_rows
// like the gradients), p holds K values and pp K x K; otherwise the search is diagonal. Screening
// is diagonal in either mode.
struct CatPairBlock {
  bool wanted = false;
  std::span<const double> p{}, pp{};
  double parent = 0.0;
};

// Per-cell probability sums of the block mode: K sums and a K x K product block (lower triangle)
// per cell, and the same for the rows missing a code. One search sizes them once for the largest
// grid it holds (at most 64 cells), so memory is cells x K^2, never codes x K^2, and no candidate
// allocates.
class CatPairBlockCells {
 public:
  void size_for(std::size_t k, std::size_t max_cells);
  // Zeroes the sums of cells 0 .. cells - 1 and the missing sums; more cells than sized for is an
  // internal failure.
  void clear(std::size_t cells);
  void add(std::size_t cell, const double* prob);  // K probabilities of one row
  void add_missing(const double* prob);
  // Adds the sums of `cell` to p (K) and pp (K x K, lower triangle).
  void add_cell_to(std::size_t cell, std::span<double> p, std::span<double> pp) const;
  std::span<const double> missing_p() const { return pm_; }
  std::span<const double> missing_pp() const { return ppm_; }
  std::size_t doubles_held() const { return p_.capacity() + pp_.capacity() + pm_.capacity() + ppm_.capacity(); }

 private:
  std::size_t k_ = 0, max_cells_ = 0;
  std::vector<double> p_, pp_, pm_, ppm_;
};

// The best categorical-pair split of `node` (its rows, candidate features, K sums, lambda, gamma,
// hessian floor, gain_penalty and depth; gradients read as the node search reads them), or the
// empty candidate (gain -inf). `direction` is the node's direction (entries beyond it count as
// 0), `prior` the weight of the node's projected mean in the category and cell orders. A pair
// split is kept only with a finite gain strictly above best_gain x gain_margin (0 when best_gain
// is not positive and finite). Searched only when K >= 2, params.enabled, depth <=
// max_node_depth and the node has at least min_node_rows rows. Draws nothing, sequential. `block`:
// see CatPairBlock; the pair searches then score children by block_newton_score and parent by
// block.parent (a child whose block score is not finite scores 0, a non-finite gain is dropped).
SplitCandidate find_best_cat_pair_split_multi_output(const MultiOutputNode& node, std::span<const double> direction,
                                                     double prior, double best_gain, const CatPairParams& params,
                                                     const CatPairBlock& block = {});

}  // namespace quorvel
