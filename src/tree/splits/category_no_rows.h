#pragma once
// Where a category-set split sends what its node's rows never showed: a category without rows in
// the node, a code unseen in training, and missing values where the node held none. Such a
// category is read as a category of no rows is under the credibility rule: at the credible mean
// of the node's categories, the mean a new category is expected at. The categories of a node are
// a draw of a column's levels, each weighed by its credibility tau2 h / (tau2 h + noise), so where
// a thin tail of many levels sits beside a few heavy ones the mean is the tail's: a new code is
// far more likely one more tail level than a head level. The split sends them to the child whose
// mean lies nearer that credible mean; with no spread between the categories (tau2 0) the credible
// mean is the node's own and that child is the heavier one.
#include <span>

#include "tree/splits/category_order.h"
#include "tree/splits/split_candidate.h"

namespace quorvel {

// The credible mean (gradient-to-hessian ratio) of a category of no rows among `stats`: the mean
// of the categories' ratios weighed by their credibility, tau2 their spread beyond `noise` (per
// unit of hessian; +inf when unknown), measured from the sums (Buhlmann-Straub). The node's own
// ratio where the categories show no spread beyond noise.
double no_row_category_mean(std::span<const CategoryStat> stats, double noise);

// Whether a category of no rows goes left: the child of sums (lg, lh) or (rg, rh) whose ratio lies
// nearer `mean`; on a tie, or where a side holds no hessian, the heavier child.
bool no_row_category_goes_left(double mean, double lg, double lh, double rg, double rh);

// The noise (per unit of hessian) no_row_category_mean weighs `stats` against: category_noise, or
// the node's dispersion where the rows leave category_noise nothing to tell it by.
double no_row_noise(std::span<const CategoryStat> stats, double dispersion, double node_hess, double row_hess);

// Orients a stored category set (orient_category_set's) so that what the node never showed takes
// the side of its credible mean: the mask lists the other side's categories (so categories outside
// it, the node's rowless ones and unseen codes, go right) and, where the node held no missing rows
// (missing_hess 0), missing values go right too. `stats` are the node's categories (positive
// hessian, the ones `present` lists), g and h the node's totals missing rows included.
void orient_no_row_side(OrientedSet& set, std::span<const CategoryStat> stats, double noise, double g, double h,
                        double missing_hess);

}  // namespace quorvel
