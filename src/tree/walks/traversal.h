#pragma once
// Walks of one binned row through a DecisionTree: over a BinnedData, over a separate
// column-major code matrix (optionally with the row's running score for score splits), and the
// reduced walks for plain trees on column-major and row-major codes.
//
// Every walk checks each index it reads (node, child, code cell); a violated bound is an
// InternalFailure. Children must lie after their parent, so a walk always ends. Every walk decides
// a node by the routing rule of tree/splits/split_route.h.
#include <cstddef>
#include <cstdint>

#include "tree/binning/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/splits/split_route.h"

namespace quorvel {

enum class CatPairRoute { Right, Left, Undecided };

// A code matrix with its element count.
struct CodeMatrix {
  const std::uint16_t* data = nullptr;
  std::size_t len = 0;
};

// The leaf a binned row reaches; while a fit has set the column codes aside
// (tree/binning/parked_codes.h) the walk reads the codes it keeps instead, so a tree whose outputs
// are its leaf values can be walked then too (lookups and leaf terms read bin_indices alone).
std::uint32_t leaf_index_binned(const DecisionTree& tree, const BinnedData& binned, std::uint64_t row);
double tree_output_binned(const DecisionTree& tree, const BinnedData& binned, std::uint64_t row);
// Whether node p of the tree splits on feature f (as its feature, a categorical pair's second
// column or one of an oblique split's two); false for a leaf.
bool node_reads_feature(const DecisionTree& tree, std::uint64_t p, std::uint64_t f);
// The leaf the row reaches, and the one it reaches with feature `unseen` read as a code training
// never saw.
struct LeafPair {
  std::uint32_t seen = 0, unseen = 0;
};
LeafPair leaves_binned_unseen(const DecisionTree& tree, const BinnedData& binned, std::uint64_t row,
                              std::uint64_t unseen);
// The output of `leaf` for a binned row that reaches it (its lookup's cell, else value + terms).
double leaf_output_binned(const DecisionTree& tree, const BinnedData& binned, std::uint64_t leaf, std::uint64_t row);

// codes: column-major, stride = its row count. cll_codes may be empty: categorical lookups then
// read their codes from `codes`.
double tree_output_bin_matrix(const DecisionTree& tree, CodeMatrix codes, std::uint64_t stride, std::uint64_t row,
                              CodeMatrix cll_codes);
double tree_output_bin_matrix_with_score(const DecisionTree& tree, CodeMatrix codes, std::uint64_t stride,
                                         std::uint64_t row, CodeMatrix cll_codes, double score);

CatPairRoute cat_pair_goes_left_binned(const DecisionTree& tree, std::uint64_t node, const BinnedData& binned,
                                       std::uint64_t row);
CatPairRoute cat_pair_goes_left_bin_matrix(const DecisionTree& tree, std::uint64_t node, CodeMatrix codes,
                                           std::uint64_t stride, std::uint64_t row);

// Reduced walks (numeric, categorical and missing tests only) for trees without oblique,
// categorical-pair or score splits and without lookups; the plain ones answer values[leaf].
double tree_output_bin_matrix_plain(const DecisionTree& tree, CodeMatrix codes, std::uint64_t stride,
                                    std::uint64_t row);
double tree_output_row_major_plain(const DecisionTree& tree, CodeMatrix codes, std::uint64_t n_cols,
                                   std::uint64_t row);
// values[leaf] plus the leaf terms on the row-major codes.
double tree_output_row_major(const DecisionTree& tree, CodeMatrix codes, std::uint64_t n_cols, std::uint64_t row);

}  // namespace quorvel
