#pragma once
// The phase schedule option: comma-separated "fraction:depth" items such as
// "0.25:3, 0.6:5, 1:full". One parser serves the boosting loop, which reads the phases, and the
// option checks, which refuse a schedule holding an item the loop could not read.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel {

// (fraction, depth) pairs in the order written; a blank item (an empty schedule, a trailing
// comma) gives none. A fraction beyond the largest float is infinite, as "inf" is.
using PhaseList = std::vector<std::pair<double, std::uint64_t>>;
PhaseList parse_phase_schedule(std::string_view schedule, std::uint64_t max_depth);

// The first item the option checks refuse, or none (the empty schedule has no item; one of white
// space alone is a blank item): one that is blank or not "fraction:depth" (the fraction a decimal
// float of at least 0, inf included, with nothing around it, the depth a whole number or "full",
// white space only around the item and after the colon).
std::optional<std::string_view> first_unreadable_phase(std::string_view schedule);

}  // namespace quorvel
