#pragma once
// Coding new raw matrices (row-major f64, n_rows x n_features) with the edges and categorical
// flags a BinnedData already holds, and the record's own row-major code copy.
//
// A categorical value gets the index of the level it equals; a value training coded with the
// unkept-level code (a level the category cap left out) gets that code, len(levels), again; any
// other value was never seen in training and is missing. `unkept` holds, per feature (it may be
// shorter or empty), the values training gave the unkept-level code (BinnedData::unkept_levels).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tree/binning/binned_data.h"

namespace quorvel {

using UnkeptLevels = std::vector<std::vector<double>>;

// The record's per-feature values coded with the unkept-level code.
const UnkeptLevels& unkept_level_features(const BinnedData& binned) noexcept;

// The unkept values of feature f, or null when it has none.
const std::vector<double>* unkept_levels_of(const UnkeptLevels& unkept, std::size_t f) noexcept;

// Code of a categorical value: level index, unkept-level code or 0xFFFF (NaN, unseen, no levels).
// `unkept` is the feature's list of unkept values, or null.
std::uint16_t category_code(const std::vector<double>& levels, const std::vector<double>* unkept, double x) noexcept;
// The same with feature f's levels and unkept values in a trained record.
std::uint16_t category_code(const BinnedData& binned, std::size_t f, double x);

// Saved-edge code of one value of a feature (0xFFFF for NaN, no edges or an unseen category).
std::uint16_t saved_edge_code(const std::vector<double>& edges, bool categorical, const std::vector<double>* unkept,
                              double x) noexcept;

// Codes of feature f (row order). f must be below bin_edges.size().
std::vector<std::uint16_t> bin_column_with_edges(const double* x, std::size_t n_rows, std::size_t n_features,
                                                 const std::vector<std::vector<double>>& bin_edges,
                                                 const std::vector<bool>& is_categorical, std::size_t f,
                                                 const UnkeptLevels& unkept = {});

// Column-major codes of all features (parallel per feature).
std::vector<std::uint16_t> bin_matrix_columns(const double* x, std::size_t n_rows, std::size_t n_features,
                                              const std::vector<std::vector<double>>& bin_edges,
                                              const std::vector<bool>& is_categorical,
                                              const UnkeptLevels& unkept = {});

// Row-major codes of all features (parallel over rows).
std::vector<std::uint16_t> bin_matrix_row_major(const double* x, std::size_t n_rows, std::size_t n_features,
                                                const std::vector<std::vector<double>>& bin_edges,
                                                const std::vector<bool>& is_categorical,
                                                const UnkeptLevels& unkept = {});

// Column-major lookup codes: categorical features by their levels, hash-masked numeric features
// by the 256-bucket hash, every other feature 0.
std::vector<std::uint16_t> bin_cll_codes(const double* x, std::size_t n_rows, std::size_t n_features,
                                         const std::vector<bool>& hash_mask, const std::vector<bool>& is_categorical,
                                         const std::vector<std::vector<double>>& bin_edges,
                                         const UnkeptLevels& unkept = {});

// The same three codings with the edges, flags and unkept values of a trained record.
std::vector<std::uint16_t> bin_matrix_columns(const double* x, std::size_t n_rows, std::size_t n_features,
                                              const BinnedData& binned);
std::vector<std::uint16_t> bin_matrix_row_major(const double* x, std::size_t n_rows, std::size_t n_features,
                                                const BinnedData& binned);
std::vector<std::uint16_t> bin_cll_codes(const double* x, std::size_t n_rows, std::size_t n_features,
                                         const std::vector<bool>& hash_mask, const BinnedData& binned);

// Builds binned.row_major_bins unless it already has n_rows * n_features entries (from the codes
// `codes` reads, by default the columns). `entries_refused`: byte entries were just tried on these
// codes and did not pay, so only their checks are built beside the copy.
void ensure_row_major_bins(BinnedData& binned);
void ensure_row_major_bins(BinnedData& binned, const CodeStretch& codes, bool entries_refused = false);

// What the row-by-row histogram kernels read: the one-byte entries alone when every feature's
// slot positions fit a byte (half the memory, and no 16-bit copy is built), else the 16-bit
// row-major copy with its checks.
void prepare_row_major_kernels(BinnedData& binned);
void prepare_row_major_kernels(BinnedData& binned, const CodeStretch& codes);

}  // namespace quorvel
