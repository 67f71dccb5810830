#pragma once
// Split-criterion transforms of gradients: centred mid-ranks ("rank") or signs ("sign"), each
// with unit hessians. Any other criterion, or no rows, gives nothing.
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel {

std::optional<std::pair<std::vector<double>, std::vector<double>>> rank_transform(
    const std::vector<double>& g, std::string_view criterion);

}  // namespace quorvel
