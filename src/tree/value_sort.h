#pragma once
// Ascending sort of non-NaN doubles that keeps equal values (-0.0 and 0.0) in input order, as a
// stable comparison sort would, but in linear time (LSD radix on order-preserving keys).
#include <cstdint>
#include <vector>

namespace quorvel {

// Sorts v ascending by `<`; equal values keep their input order. v must hold no NaN.
// `scratch` is reused between calls to avoid reallocation.
void sort_values_stable(std::vector<double>& v, std::vector<std::uint64_t>& scratch);

}  // namespace quorvel
