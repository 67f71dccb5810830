#pragma once
// Coding new raw matrices (row-major f64, n_rows x n_features) with the edges and categorical
// flags a BinnedData already holds, and the record's own row-major code copy.
//
// `unkept` (per feature, may be shorter or empty) marks categorical features whose training
// codes use the unkept-level code (levels dropped by the category cap): a value matching no kept
// level gets that code (len(levels)) as in training; elsewhere an unseen category is missing.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tree/binning/binned_data.h"

namespace quorvel {

// Per feature: categorical and its training column holds the unkept-level code.
std::vector<bool> unkept_level_features(const BinnedData& binned);

// Saved-edge code of one value of a feature (0xFFFF for NaN, no edges or an unseen category).
std::uint16_t saved_edge_code(const std::vector<double>& edges, bool categorical, bool unkept, double x) noexcept;

// Codes of feature f (row order). f must be below bin_edges.size().
std::vector<std::uint16_t> bin_column_with_edges(const double* x, std::size_t n_rows, std::size_t n_features,
                                                 const std::vector<std::vector<double>>& bin_edges,
                                                 const std::vector<bool>& is_categorical, std::size_t f,
                                                 const std::vector<bool>& unkept = {});

// Column-major codes of all features (parallel per feature).
std::vector<std::uint16_t> bin_matrix_columns(const double* x, std::size_t n_rows, std::size_t n_features,
                                              const std::vector<std::vector<double>>& bin_edges,
                                              const std::vector<bool>& is_categorical,
                                              const std::vector<bool>& unkept = {});

// Row-major codes of all features (parallel over rows).
std::vector<std::uint16_t> bin_matrix_row_major(const double* x, std::size_t n_rows, std::size_t n_features,
                                                const std::vector<std::vector<double>>& bin_edges,
                                                const std::vector<bool>& is_categorical,
                                                const std::vector<bool>& unkept = {});

// Column-major lookup codes: categorical features by their levels, hash-masked numeric features
// by the 256-bucket hash, every other feature 0.
std::vector<std::uint16_t> bin_cll_codes(const double* x, std::size_t n_rows, std::size_t n_features,
                                         const std::vector<bool>& hash_mask, const std::vector<bool>& is_categorical,
                                         const std::vector<std::vector<double>>& bin_edges,
                                         const std::vector<bool>& unkept = {});

// The same three codings with the edges, flags and unkept-level marks of a trained record.
std::vector<std::uint16_t> bin_matrix_columns(const double* x, std::size_t n_rows, std::size_t n_features,
                                              const BinnedData& binned);
std::vector<std::uint16_t> bin_matrix_row_major(const double* x, std::size_t n_rows, std::size_t n_features,
                                                const BinnedData& binned);
std::vector<std::uint16_t> bin_cll_codes(const double* x, std::size_t n_rows, std::size_t n_features,
                                         const std::vector<bool>& hash_mask, const BinnedData& binned);

// Builds binned.row_major_bins unless it already has n_rows * n_features entries.
void ensure_row_major_bins(BinnedData& binned);

// What the row-by-row histogram kernels read: the one-byte entries alone when every feature's
// slot positions fit a byte (half the memory, and no 16-bit copy is built), else the 16-bit
// row-major copy with its checks.
void prepare_row_major_kernels(BinnedData& binned);

}  // namespace quorvel
