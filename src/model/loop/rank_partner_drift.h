#pragma once
// "rank" rounds step on one fixed partner a row: each row's gradient is that of its own pair and of
// the pairs that drew it, a sample of its pairs against the whole other class. Where leaves hold few rows (levels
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

// The watch reads the pair loss on a sample of pairs fixed for the fit, cheap beside a round: the
// rows of positive weight (every row up to kRankWatchRows, an even stride of them beyond), each
// against kRankWatchPartners rows of the other class among them, drawn by a hash of the row's
// place and the draw (not the training partners' rule). Each pair weighs the product of its rows'
// weights.
inline constexpr std::size_t kRankWatchRows = std::size_t{1} << 13;
inline constexpr std::size_t kRankWatchPartners = 2;

class RankPairSample {
 public:
  // labels: above 0.5 is positive; weights null or one per row (a row of weight 0 is in no pair).
  RankPairSample(std::span<const double> labels, const std::vector<double>* weights);

  // The weighted mean of log(1 + exp(s_neg - s_pos)) over the sampled pairs at scores pred; NaN
  // without a pair (one class only).
  double loss(std::span<const double> pred) const;

  // The k-th drawn partner, among `others` rows of the other class, of the watched row at `place`.
  static std::size_t draw(std::size_t place, std::size_t k, std::size_t others) noexcept;

 private:
  std::vector<std::size_t> rows_;  // the watched rows: positives first, then negatives
  std::vector<double> weights_;    // their weights
  std::size_t n_pos_ = 0;
};

}  // namespace quorvel
