#pragma once
// The evaluation loss of "rank": the logistic loss of every positive row (label above 0.5)
// against every negative one, computed without visiting every pair.
#include <cstddef>
#include <span>

namespace quorvel {

// Mean over the (positive, negative) pairs of the first n rows of log(1 + exp(s_neg - s_pos)),
// each pair weighed w_pos x w_neg (`weights` empty: every row weighs 1; a row of weight 0 or
// below takes part in no pair). NaN when there is no pair or a score is NaN; +inf when a positive
// scores -inf or a negative +inf. Pairs more than 40 apart in score take their loss from the
// first term of its series (exp of minus the gap; the next term is below 1e-17 of it), pairs
// nearer from a 40-term expansion around the gap of their unit bins (error below 1e-15 of log 2
// a pair) unless there are few of them; the result is the same for every thread count and does
// not depend on the order of the rows beyond the last bits.
double pairwise_logistic_loss(std::span<const double> y, std::span<const double> scores,
                              std::span<const double> weights, std::size_t n);

}  // namespace quorvel
