#pragma once
// The evaluation loss of "rank": the logistic loss of every positive row (label above 0.5)
// against every negative one, computed without visiting every pair.
#include <cstddef>
#include <span>

namespace quorvel {

// Mean over the (positive, negative) pairs of the first n rows of log(1 + exp(s_neg - s_pos)),
// each pair weighed w_pos x w_neg (`weights` empty: every row weighs 1; a row of weight 0 or
// below takes part in no pair). NaN when there is no pair or a score is NaN; +inf when a positive
// scores -inf or a negative +inf. The rows are sorted into unit bins of score: pairs of bins more
// than 40 apart (so more than 40 apart in score) take the loss's series up to its term in e^-|d|,
// d = s_pos - s_neg (e^-d, or -d + e^d), whose next term is below 1e-17 of it, summed by running
// sums; nearer bin pairs take a
// 40-term expansion of the loss around the gap of their bins from the moments of each bin's
// offsets, or are summed pair by pair where they hold few pairs. The result matches the sum over
// every pair to rounding, in O(n log n) plus at most 81 bin pairs a bin, on one thread.
double pairwise_logistic_loss(std::span<const double> y, std::span<const double> scores,
                              std::span<const double> weights, std::size_t n);

}  // namespace quorvel
