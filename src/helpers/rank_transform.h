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

// Centred mid-ranks of `key` over rows weighing `weight` (in units of their mean): the rows are
// ordered by key, and each takes the weight of the rows before it plus half that of the rows tied
// with it, less half the total weight. A row whose weight is not positive and finite gets 0.
std::vector<double> weighted_centred_ranks(const std::vector<double>& key, const std::vector<double>& weight);

}  // namespace quorvel
