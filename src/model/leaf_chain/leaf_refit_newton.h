#pragma once
// Leaf re-estimation from per-leaf sums (a Newton step with L1 soft-thresholding and a ridge
// that grows for small leaves) and shrinkage of leaves by their row count.
#include <cstdint>
#include <span>
#include <vector>

#include "platform/numeric.h"
#include "tree/binning/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/splits/split_gain.h"
#include "tree/walks/leaf_sums.h"

namespace quorvel {

// Every leaf with a positive hessian sum H over its n rows gets
// -soft(G, l1) / (H + max(10 / n, 1) x lambda), blended with its old value by n / (beta + n)
// when beta > 0; its node_h_sum and node_count are written. Other leaves keep everything.
void refit_leaves_from_sums(DecisionTree& tree, const LeafSums& sums, double lambda, double beta, double l1);

// The refit of a tree whose splits and leaf values came from a split criterion's vectors: every
// leaf whose rows carry hessian takes the damped Newton step damped_newton_step(-soft(G, l1),
// H + max(10 / n, 1) x lambda, rate); a leaf whose rows carry none takes no step (0), as its
// value was never a step on the loss. Rate 0 gives the values of refit_leaves_from_sums.
void refit_surrogate_leaves(DecisionTree& tree, const LeafSums& sums, double lambda, double l1, double rate);

// The inner nodes of a tree whose leaves are the ones `sums` holds sums for: each takes the step
// of all the rows beneath it (its leaves' G, H and n added up) in the leaves' form,
// damped_newton_step(-soft(G, l1), H + max(10 / n, 1) x lambda, rate), and that H and n as its
// node_h_sum and node_count. One whose rows carry no hessian takes 0 when `surrogate` (its value
// was never a step on the loss) and keeps everything otherwise.
void refit_inner_nodes(DecisionTree& tree, const LeafSums& sums, double lambda, double l1, double rate,
                       bool surrogate);

// A tree grown on vectors other than the round's own, refitted on the round's gradient from
// `sums`: its leaves by refit_surrogate_leaves when the vectors were a split criterion's
// (`criterion`, at `rate`), else by refit_leaves_from_sums; its inner nodes too when `inner`
// (they keep values in the units of the other vectors otherwise, which shrinkage toward a
// parent and pruned prediction read).
void refit_on_round_gradient(DecisionTree& tree, const LeafSums& sums, double lambda, double l1, double rate,
                             bool criterion, bool inner);

// The same with the sums taken over the listed rows.
void refit_leaves_l1(DecisionTree& tree, const BinnedData& binned, const std::vector<double>& grad,
                     const std::vector<double>& hess, const std::vector<std::uint32_t>& rows, double lambda,
                     double beta, double l1);

// A tree fitted on a sample of the rows moves every row it routes by its leaf values. Each leaf
// value is kept between 0 and the Newton step -G / (H + lambda) of all the rows reaching the leaf
// (G, H: sums of grad and hess over every row of `binned`; `leaf_ids` as for leaf_sums): a few
// sampled rows of small hessian can ask for a step far beyond what the leaf's other rows bear.
// Only node values of leaves change, unless `whole_models`: a leaf whose output varies with the
// row (a lookup, ramp, pair or quadratic term) is then scaled whole, by the factor in [0, 1]
// nearest to the Newton step along its own outputs o over the same rows,
// -sum(g o) / (sum(h o^2) + lambda x mean(o^2)), which is that bound again for a constant leaf:
// its node value is only its output at code 0, and clamping it alone would move every row.
void bound_leaves_by_all_rows(DecisionTree& tree, const BinnedData& binned, std::span<const double> grad,
                              std::span<const double> hess, double lambda, std::span<const std::uint32_t> leaf_ids,
                              bool whole_models = false);

// Each leaf of n > 0 rows scaled by n / (k + n) unless that factor is at least 0.999999.
void shrink_leaves_by_count(DecisionTree& tree, double k);

// A refit of a tree in the middle of training: every leaf reached by `rows` moves by the Newton
// step a boosting round with the tree's structure would take from `grad` and `hess`, taken at
// scores that hold the tree (refit_leaves_l1 from zero over `rows` with lambda and l1, then
// shrink_leaves_by_count with count_shrink when that is above 0), times `alpha` when alpha < 1
// (a NaN alpha scales nothing). The step enters the scores at the tree's own step, as that
// round's tree would: the tree keeps what it carries, whatever its step and however far the
// start scores lie from the labels, and the step is damped as the rounds' steps are (a full
// Newton step from where a loss is flat, as it is early in a fit, lands far past the optimum).
// Every leaf that `sums` reaches whose hessian sum there rests flat for its rows' weight
// (rests_flat under the ridge `lambda`; `weights` by row id in units of their mean, empty: 1
// each) takes no step: all its outputs become 0. The sums are left as they are.
class TreeLeafSums;
void rest_flat_leaf_values(DecisionTree& tree, TreeLeafSums& sums, std::span<const double> weights, double lambda);

// A leaf without curvature takes no step and keeps everything (StepFloor).
struct StepFloor {
  double min_hess = 0.0;   // the hessian sum a leaf must reach, as a grown leaf (min_child_weight)
  double curvature = 0.0;  // > 0: the hessian per unit of row weight it must reach besides
                           // (kLeafCurvature: the grown leaves' rule, at every lambda_reg)
  std::span<const double> weights;  // the rows' weights (empty: 1 each) that unit counts
};
// A leaf whose hessian sum is below max(floor.min_hess, 1e-10), or below floor.curvature x the
// summed weight of its rows, takes no step. With `rate` > 0 (the loss's third derivative is at
// most rate x its second) each leaf takes the damped Newton step (damped_newton_step) in place of
// the Newton step, before count_shrink and alpha. The nodes keep the hessian masses they had
// (those the tree was grown on).
void step_leaves_l1(DecisionTree& tree, const BinnedData& binned, const std::vector<double>& grad,
                    const std::vector<double>& hess, const std::vector<std::uint32_t>& rows, double lambda,
                    double l1, double count_shrink, double alpha, const StepFloor& floor, double rate = 0.0);

// The curvature a refit steps on: each leaf whose rows have curvature (kLeafCurvature per row)
// but less than the leaf's rows had when the tree was grown (its node_h_sum per row of its
// node_count, times its rows now) has its rows' hessians scaled up to that. A leaf whose rows the
// rounds have since fitted with near certainty keeps the step its grown curvature allows: rows a
// nearly pure leaf holds against its class are otherwise pushed ever further into certainty, and
// the next round's leaf of such a row takes a Newton step of hundreds. `ids`: every row's leaf;
// rows whose `use` byte is 0 (empty: none) are not read. The curvature per row is per unit of
// `weights` (by row id; empty: 1 each), as the leaves' StepFloor reads it.
void floor_grown_curvature(const DecisionTree& tree, std::span<const std::uint32_t> ids,
                           std::span<const std::uint8_t> use, std::vector<double>& h,
                           std::span<const double> weights = {});
// The same over every row of `binned`, each routed through the tree.
void floor_grown_curvature(const DecisionTree& tree, const BinnedData& binned, std::vector<double>& h,
                           std::span<const double> weights);

}  // namespace quorvel
