#pragma once
// Coupled class values of a multi-output tree (multiclass_coupled_leaves): every node reached by
// the listed rows gets a K-vector of class values, one regularised Newton step of the softmax loss
// with the full K x K class hessian of its rows, centred and capped by its Newton decrement. The
// class copies of the tree take their node values from it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tree/binning/binned_data.h"
#include "tree/decision_tree.h"

namespace quorvel {

struct QuorvelModel;

struct CoupledSettings {
  std::size_t k = 0;              // classes
  double lambda = 1.0;            // lambda_reg
  double decrement_cap = 0.0;     // newton_decrement_cap; <= 0 caps at 1
  double label_smooth = 0.0;
  std::vector<double> class_weights;  // used only with exactly K entries
};

CoupledSettings coupled_settings(const QuorvelModel& model, std::size_t k);

// values: n_nodes x K, node-major (0 where no listed row arrives); counts: the listed rows through
// each node. Both empty when K is above kMaxBlockClasses: a K x K system per node is then not
// solved and the caller keeps its own per-class values.
struct CoupledValues {
  std::vector<double> values;
  std::vector<std::uint32_t> counts;
  bool present() const { return !counts.empty(); }
};

// labels per training row; probs row-major (r K + k) over the training rows. Every node of a row's
// path receives its gradient and hessian, summed in list order. Memory is O(K^2 + rows): the nodes
// are visited depth first, each summing its own rows, never one K x K block per node at once.
CoupledValues solve_coupled_node_values(const DecisionTree& tree, const BinnedData& data,
                                        std::span<const double> labels, std::span<const double> probs,
                                        std::span<const std::uint32_t> rows, const CoupledSettings& s);

}  // namespace quorvel
