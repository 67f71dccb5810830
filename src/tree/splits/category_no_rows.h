#pragma once
// Where a category-set split sends what its node's rows never showed: a category without rows in
// the node, a code unseen in training, and missing values where the node held none. Such a
// category is read as a category of no rows is under the credibility rule: at the credible mean of
// the node's categories, each weighed by its credibility tau2 h / (tau2 h + noise), the mean a new
// category is expected at. The split sends it to the side whose own categories, weighed alike, stand
// nearest that mean: where the ordering puts it. Beside a thin tail of many levels that is the
// tail's side, not the heaviest level's: a new code is far more likely one more tail level. With no
// spread between the categories (tau2 0) every category weighs by its hessian, the mean is the
// node's own, and that side is the heavier child.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tree/splits/category_order.h"
#include "tree/splits/split_candidate.h"

namespace quorvel {

// The noise (per unit of hessian) a category of no rows weighs `stats` against: category_noise, or
// the node's dispersion where the rows leave category_noise nothing to tell it by.
double no_row_noise(std::span<const CategoryStat> stats, double dispersion, double node_hess, double row_hess);

// Orients a stored category set (orient_category_set's) so that what the node never showed takes
// the side of its credible mean: the mask lists the other side's categories (so categories outside
// it, the node's rowless ones and unseen codes, go right) and, where the node held no missing rows
// (missing_hess 0), missing values go right too. `stats` are the node's categories (positive
// hessian, the ones `present` lists), g and h the node's totals missing rows included.
void orient_no_row_side(OrientedSet& set, std::span<const CategoryStat> stats, double noise, double g, double h,
                        double missing_hess);

// The same for a split of k outputs (multi_output_tree): a category of no rows stands at each
// output's credible mean, and goes to the side whose categories' credible means lie nearer (summed squared
// distances). The outputs' losses are log-likelihoods, whose hessian is the gradients' variance, so
// the noise per unit of hessian is 1. grad_hist[b * k + c], hess_hist[b * k + c] are category b's
// sums for output c (b of `present`), missing_grad, missing_hess the node's missing rows' per output.
void orient_no_row_side_outputs(OrientedSet& set, std::span<const std::uint64_t> present, std::size_t k,
                                std::span<const double> grad_hist, std::span<const double> hess_hist,
                                std::span<const double> missing_grad, std::span<const double> missing_hess);

}  // namespace quorvel
