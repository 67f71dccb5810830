#pragma once
// Monotone constraints are kept by a test in the split searches of the trees that take them; a
// fit whose trees, features or width could not keep a constraint it was given is refused rather
// than trained without it.
#include <cstddef>
#include <vector>

#include "platform/result.h"

namespace quorvel {

struct QuorvelModel;

// ValueError, in this order, when a non-zero entry of `monotone_constraints`:
// - lies at or beyond the training width `n_columns` (the raw columns of the fit);
// - belongs to a column flagged in `cat_features`, the flags the fit will use (categories have no order);
// - meets grow_policy "oblivious", whose levels split all their nodes by one rule;
// - meets leaf_linear or leaf_quadratic terms that n_refine or n_leaf_splits refit;
// - meets multi_output_tree on the "multiclass" task, whose splits serve every class at once.
// fit_binned passes the dataset's flags, which the model takes only by training.
Result<void> check_monotone_constraints(const QuorvelModel& model, const std::vector<bool>& cat_features,
                                        std::size_t n_columns);

}  // namespace quorvel
