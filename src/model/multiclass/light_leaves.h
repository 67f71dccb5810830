#pragma once
// Class leaves that hold less of their class's curvature than the hessian floor. A per-class
// depth-wise tree never makes one (a split must leave min_child_weight on both sides), but an
// oblivious level splits every node by one rule, and a multi-output structure checks the floor on
// all classes together: such a leaf's Newton step -G/H is unbounded as lambda_reg goes to 0.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "tree/decision_tree.h"
#include "tree/walks/leaf_sums.h"

namespace quorvel {

// The class trees' hessian floor: min_child_weight, at least 1e-10 (NaN gives 1e-10).
double class_leaf_floor(double min_child_weight);

// A node stands on its own when its hessian sum plus the ridge `lambda` reaches `floor` (the ridge
// bounds the step as the floor would). Every leaf with rows that does not takes the value of its
// nearest ancestor that does, `value(node, G, H, n)` of that ancestor's sums, and the leaf's
// entries of `sums` become the ancestor's (so a leave-one-out update reads the step the leaf
// stores); a leaf with no such ancestor keeps its own. Returns how many leaves were held.
std::size_t hold_light_leaves(DecisionTree& tree, LeafSums& sums, double floor, double lambda,
                              const std::function<double(std::size_t, double, double, std::uint32_t)>& value);

// Every leaf with rows that the rule of the grown leaves takes (rests_flat under the ridge
// `lambda`) takes no step: its outputs become 0, and so do its entries of `sums`, its count among
// them (a leave-one-out update then keeps the stored 0). `mass[i]` is the weight of leaf i's
// rows (empty: its count). Returns how many leaves rest.
std::size_t rest_flat_leaves(DecisionTree& tree, LeafSums& sums, std::span<const double> mass, double lambda);

// The same rule for the inner nodes, each read as the step of all the rows beneath it: `grown`
// holds the leaves' sums over the rows the tree was grown on and `mass` their weights (empty: the
// counts). A node whose rows lack curvature gets value 0.
void rest_flat_inner_nodes(DecisionTree& tree, const LeafSums& grown, std::span<const double> mass, double lambda);

}  // namespace quorvel
