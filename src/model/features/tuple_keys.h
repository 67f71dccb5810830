#pragma once
// The 64-bit key of a row for a tuple of raw columns. Keys are written to model files as table
// keys, so this function is part of the file format and must not change.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvel {

// A row with a non-finite value in a tuple column belongs to no group; every real key has its
// top bit clear, so it never equals this one.
inline constexpr std::uint64_t kMissingTupleKey = 0x8000000000000000ull;

// Key of one row (`row` holds at least max(cols) + 1 values).
std::uint64_t tuple_key(const double* row, std::span<const std::uint64_t> cols) noexcept;

// One key per row of the row-major matrix x (n_rows x n_features). A tuple column at or past
// n_features, or a matrix shorter than n_rows x n_features, is an internal failure.
std::vector<std::uint64_t> hash_tuple_keys(std::span<const double> x, std::size_t n_rows, std::size_t n_features,
                                           std::span<const std::uint64_t> cols);

}  // namespace quorvel
