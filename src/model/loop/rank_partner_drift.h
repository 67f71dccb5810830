#pragma once
// "rank" rounds step on one fixed partner a row: each row's gradient is that of its pair alone, a
// one-pair sample of its pairs against the whole other class. Where leaves hold few rows (levels
// of many-level columns, a handful of copies of a row), the trees fit the sampled pairs and not the
// classes: the pair loss of the model over every (positive, negative) pair, the loss it is
// evaluated on, stops falling and then rises round after round, while the sampled pairs keep
// separating. The loop watches that loss (with LooDriftWatch's rise test); once it rises, the
// rounds step on every pair (rank_pair_gradients). Fits whose pair loss keeps falling keep their
// partners bit for bit.
#include <cstddef>
#include <span>
#include <vector>

namespace quorvel {

// Rows the watch reads at most: beyond, an even stride of the rows, so that it costs a small share
// of a round.
inline constexpr std::size_t kRankWatchRows = std::size_t{1} << 14;

// The model's mean logistic loss over the (positive, negative) pairs of the training rows
// (pairwise_logistic_loss; weights null or one per row), read on every row up to kRankWatchRows
// and on every ceil(n / kRankWatchRows)-th row beyond. NaN without a pair.
double rank_model_loss(std::span<const double> pred, std::span<const double> labels,
                       const std::vector<double>* weights);

}  // namespace quorvel
