#pragma once
// A tree's outputs held at their rows' own optimum on a loss that has no closed-form optimum (the
// logistic loss of "binary"): every unit that gives rows one value
// (a leaf, a lookup cell) or a value about a constant (a leaf with slopes) moves its rows no
// further than the point where the loss of those rows stops falling. A Newton value can pass it
// far: rows at a score where the curvature is small (rare positives at a probability of 0.002)
// give a step of 1 / p where the optimum is log of their share of positives over p.
#include <cstdint>
#include <functional>
#include <span>

#include "tree/binning/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/growers/leaf_rows.h"

namespace quorvel {

// Summed gradient and hessian.
struct RowTerms {
  double grad = 0.0, hess = 0.0;
};
// The loss's gradient and hessian of rows[i] at its score moved by shifts[i], its weight in them,
// into grad[i] and hess[i] (the spans of one call are of equal length).
using RowTermsAt = std::function<void(std::span<const std::uint32_t> rows, std::span<const double> shifts,
                                      std::span<double> grad, std::span<double> hess)>;

// Holds every unit of `tree` over the listed rows: where a unit's step (its value, or for a leaf
// with slopes the hessian-weighted mean of its rows' outputs) goes along its rows' descent and
// passes the point where their summed gradient changes sign, the step is set at that point (a leaf
// with slopes moves its constant, the slopes keep their shape). Steps short of the optimum, steps
// against the rows' gradient (a value a shrinkage set, an honest value from other rows) and units
// no listed row reaches are left alone.
// A row's leaf comes from `groups` when they tile the list with the tree's leaves, else from
// `leaf_ids` (as leaf_sums reads them) or a walk; with the column codes set aside and no such
// groups nothing is held. `share`: the part of its outputs the tree moves the scores by (a member
// of a round of M trees carries 1 / M), the learning rate apart. Deterministic whatever the thread
// count. True when a unit was held.
bool hold_at_optimum(DecisionTree& tree, const BinnedData& data, std::span<const std::uint32_t> rows,
                     std::span<const std::uint32_t> leaf_ids, LeafRowGroups groups, const RowTermsAt& terms,
                     double share = 1.0);

}  // namespace quorvel
