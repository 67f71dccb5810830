#pragma once
// Per-leaf gradient and hessian sums of one tree over a row list: the one place they are taken,
// shared by the leaf re-estimation steps and the leave-one-out prediction update.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tree/binning/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/growers/leaf_rows.h"

namespace quorvel {

struct LeafSums {
  std::vector<double> grad, hess;    // per node of the tree; 0 for nodes no listed row reaches
  std::vector<std::uint32_t> count;  // listed rows per node (a repeated row counts each time)
  std::vector<std::uint8_t> listed;  // per row of the matrix: 1 when the list holds it
};

// Sums over `rows` (each leaf adds its rows in list order, whatever the thread count). A row's
// leaf comes from `groups` when they are the grower's leaves of exactly this list, else from
// `leaf_ids` (empty, or one entry per matrix row with 0xFFFFFFFF for "walk it"), else from a
// walk of the row. A row or leaf out of range is an internal failure.
LeafSums leaf_sums(const DecisionTree& tree, const BinnedData& binned, std::span<const std::uint32_t> rows,
                   std::span<const double> grad, std::span<const double> hess,
                   std::span<const std::uint32_t> leaf_ids = {}, LeafRowGroups groups = {});

// The grower's leaf groups in their order along the list, when they tile a list of k rows with
// distinct leaves of `tree`; nothing otherwise.
std::optional<std::vector<LeafRowRange>> tiling_leaf_groups(const DecisionTree& tree, LeafRowGroups groups,
                                                            std::size_t k);

// The listed rows grouped by the leaf they reach: node i's rows are rows[start[i] .. start[i + 1]),
// in list order (a repeated row appears each time it is listed). Leaves come from `leaf_ids` as
// for leaf_sums, else from a walk. A row or leaf out of range is an internal failure.
struct LeafRowLists {
  std::vector<std::size_t> start;   // one per node, plus the end
  std::vector<std::uint32_t> rows;
  std::span<const std::uint32_t> of(std::size_t node) const {
    return {rows.data() + start[node], start[node + 1] - start[node]};
  }
};
LeafRowLists leaf_row_lists(const DecisionTree& tree, const BinnedData& binned, std::span<const std::uint32_t> rows,
                            std::span<const std::uint32_t> leaf_ids = {});

}  // namespace quorvel
