#pragma once
// Categorical-pair splits of a multi-output node: the rows of chosen cells of the grid that two
// categorical features form go left. A pair can separate classes that neither feature separates
// alone. The node's categorical features are screened by their best ordered split, the best few
// are bucketed along their projected category order, and every pair of them is searched, all
// subsets of the cells of small code grids and ordered prefixes of the bucket cells. Every
// candidate is scored by the penalised K-output Newton gain with independent class hessians.
#include <cstdint>
#include <span>

#include "tree/growers/grow_inputs.h"
#include "tree/splits/multi_output_search.h"
#include "tree/splits/split_candidate.h"

namespace quorvel {

// The best categorical-pair split of `node` (its rows, candidate features, K sums, lambda, gamma,
// hessian floor, gain_penalty and depth; gradients read as the node search reads them), or the
// empty candidate (gain -inf). `direction` is the node's direction (entries beyond it count as
// 0), `prior` the weight of the node's projected mean in the category and cell orders. A pair
// split is kept only with a finite gain strictly above best_gain x gain_margin (0 when best_gain
// is not positive and finite). Searched only when K >= 2, params.enabled, depth <=
// max_node_depth and the node has at least min_node_rows rows. Draws nothing, sequential.
SplitCandidate find_best_cat_pair_split_multi_output(const MultiOutputNode& node, std::span<const double> direction,
                                                     double prior, double best_gain, const CatPairParams& params);

}  // namespace quorvel
