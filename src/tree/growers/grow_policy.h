#pragma once
// The grow policies a fit can ask for, parsed once when the fit starts.
#include <cstdint>
#include <string_view>

namespace quorvel {

// `arbitrated` is no name a fit gives: the boosting loop picks it for a depthwise tree whose
// sample holds rows out to arbitrate its splits.
enum class GrowPolicy : std::uint8_t { depthwise, leafwise, trunk1_balanced, oblivious, adaptive, arbitrated };

// A policy name no grower knows grows depth-wise, as "depthwise" does.
// The deepest an oblivious tree grows, whatever the depth limit asked: every level splits all its
// nodes, with rows or without, so the leaves double at each level whatever the data (2^16 =
// 65,536 leaves in 131,071 nodes here). The other policies split only nodes that hold rows and
// keep the limit as given.
inline constexpr std::uint64_t kMaxObliviousDepth = 16;

constexpr GrowPolicy parse_grow_policy(std::string_view name) noexcept {
  if (name == "leafwise") return GrowPolicy::leafwise;
  if (name == "trunk1_balanced") return GrowPolicy::trunk1_balanced;
  if (name == "oblivious") return GrowPolicy::oblivious;
  if (name == "adaptive") return GrowPolicy::adaptive;
  return GrowPolicy::depthwise;
}

}  // namespace quorvel
