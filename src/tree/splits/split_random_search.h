#pragma once
// Randomized split search (extra trees): per candidate feature, at most three thresholds (or
// three cut points along a smoothed ordering of the categories) drawn by a pure hash of the node
// seed, the feature's position and the draw, so a node's search needs no generator state. The
// categorical cuts follow the category-set rule: a category below the hessian floor takes no
// part and goes with the side the cut leaves, and the stored set is the side away from a category
// of no rows (category_no_rows.h). The growers hand it numeric columns only: under extra_trees a
// categorical column takes its searched category-set split, since a cut along the order the
// node's own rows give its categories is chosen by those rows, not drawn.
#include <cstdint>
#include <span>

#include "tree/splits/category_order.h"
#include "tree/splits/split_candidate.h"

namespace quorvel {

struct BinnedData;

struct RandomSplitParams {
  double grad_sum = 0.0;  // G over the node's rows
  double hess_sum = 0.0;  // H
  double lambda_reg = 0.0;
  double gamma = 0.0;
  double min_child_hess = 1e-10;
  std::uint64_t node_seed = 0;
  std::span<const std::int8_t> monotone;  // per feature; a feature beyond it is unconstrained
  double cat_min_hess = kCatMinRows;  // hessian a category needs to take part in a cut (the rule's node_floor)
  double cat_few_min_hess = kCatFewLevelMinHess;  // the hessian floor beneath it on columns of few levels
  // The tree's reading of its categorical columns by feature id (column_spreads); may be empty.
  std::span<const LevelSpread> cat_columns;
  // The fit's anchored steps of its categorical columns by feature id (anchor_columns); may be empty.
  std::span<const AnchoredColumn> cat_anchors;
  std::uint64_t cat_anchored_column = kEveryAnchoredColumn;  // as CategoryRule::anchored_column
};

// Best of the drawn splits over `features` (gain -inf when none is admissible). The scratch
// arrays must hold at least the largest bin count of the listed features.
SplitCandidate find_best_random_split(const BinnedData& binned, std::span<const double> grad,
                                      std::span<const double> hess, std::span<const std::uint32_t> rows,
                                      std::span<const std::uint64_t> features, const RandomSplitParams& p,
                                      std::span<double> scratch_grad, std::span<double> scratch_hess);

}  // namespace quorvel
