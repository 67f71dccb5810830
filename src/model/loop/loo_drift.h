#pragma once
// The leave-one-out update moves a fit row's training score by its leaf's value without the row's
// own gradient, so the training scores are not the model's. On ordinary data the gap stays small
// and holds the trees back from fitting the rows' own noise. Where copies of a row, or rows of one
// category level, share leaves, each row's leafmates lean against its own label round after round:
// the rounds push the scores further than the model needs and the model that predicts walks away
// from the scores the rounds fit, its own training loss rising until it is worse than the
// constant model. The watch follows the model's scores (the training scores plus what the update
// held back) and their loss on a sample of rows fixed for the fit; once that loss lies beyond its
// best so far by more than step noise, the update steps aside: the training scores take the
// model's and every later tree its stored values.
//
// What the update held back is kept on the watched rows alone (at most kLooWatchRows of them,
// recorded in the update's own pass), so the watch costs no memory that grows with the rows. When
// it fires, every row's training score is rebuilt from the model itself: the start scores and
// every tree at the step prediction gives it (DART weights, a member's share and a refit's
// changes included), walked on the codes the fit holds then (tree/walks/traversal.h).
//
// A DART round also moves the earlier trees: it shrinks the rounds it dropped, and that alone can
// raise the training loss by more than the tolerance (a round that drops many rounds late in a
// fit). What the drop and restore do to the loss is measured apart (the loss of the model with
// the rescaled trees but without the round's new ones) and not counted as a rise: the watch reads
// what the trees added round after round do to the loss, which a drift raises and a fit that
// descends lowers.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace quorvel {

class LooDriftWatch {
 public:
  // True the first time `loss` (the model's mean training loss after a round), less what the
  // rescales reported so far added, lies beyond the best one seen by more than the tolerance; a
  // NaN loss is not read.
  bool rose(double loss) noexcept;

  // A DART round's drop and restore, not its new trees, took the loss from the one rose() read
  // last to `loss`: that change is not counted as a rise or a fall. A NaN loss is not read.
  void rescaled(double loss) noexcept;

  // Relative rise of the model's training loss over its best that sets the update aside: above
  // the wobble of a fit that descends (rounding, a sampled tree), far below a drift.
  static constexpr double kTolerance = 1e-3;

 private:
  double best_ = std::numeric_limits<double>::infinity();  // the least loss less offset_ seen
  double best_loss_ = std::numeric_limits<double>::infinity();  // the loss read then: the scale
  double last_ = std::numeric_limits<double>::quiet_NaN();  // the loss rose() read last
  double offset_ = 0.0;  // what the rescales changed the loss by, summed
};

// The watch reads the model's loss on the rows of positive weight, every one up to kLooWatchRows
// and an even stride of them beyond: the same rows every round, so the loss moves as the whole
// training loss does, at a cost that does not grow with the rows (read on every row of a
// million-row "binary" fit, the loss took about a ninth of each round's instructions).
inline constexpr std::size_t kLooWatchRows = std::size_t{1} << 16;

// The watched rows of n rows, weight(i) the weight of row i.
template <class Weight>
std::vector<std::uint32_t> loo_watch_rows(std::size_t n, Weight&& weight) {
  std::size_t positive = 0;
  for (std::size_t i = 0; i < n; ++i) positive += weight(i) > 0.0 ? 1 : 0;
  const std::size_t stride = positive > kLooWatchRows ? (positive + kLooWatchRows - 1) / kLooWatchRows : 1;
  std::vector<std::uint32_t> rows;
  rows.reserve(positive / stride + 1);
  std::size_t seen = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!(weight(i) > 0.0)) continue;
    if (seen++ % stride == 0) rows.push_back(static_cast<std::uint32_t>(i));
  }
  return rows;
}

// Weighted mean log loss over `rows` of the scores pred + held_back, held_back[j] that of rows[j]
// (held_back empty: pred alone), for labels in [0, 1]; weights null or one per row.
double binary_model_loss(std::span<const double> pred, std::span<const double> held_back,
                         std::span<const double> labels, const std::vector<double>* weights,
                         std::span<const std::uint32_t> rows);

// The same with the score of rows[j] given as scores[j].
double binary_rows_loss(std::span<const double> scores, std::span<const double> labels,
                        const std::vector<double>* weights, std::span<const std::uint32_t> rows);

// Mean softmax loss over `rows` of the class-major scores plus what was held back (a class's
// entry one per listed row, as for binary_model_loss, or empty: nothing), each row weighted by its
// class's weight (empty: 1).
double multiclass_model_loss(const std::vector<std::vector<double>>& scores,
                             const std::vector<std::vector<double>>& held_back,
                             std::span<const std::uint32_t> row_class, std::span<const double> class_weights,
                             std::span<const std::uint32_t> rows);

// The scores a DART round's drop and restore leave on some rows (`rows`, or every row when
// empty), without the round's new trees: the model's scores after the drop, less the training
// scores before the restore, plus those after it (the new trees move only the training scores and
// what is held back between the two). after_drop's held_back: one per listed row, or empty.
class DropRescaleScores {
 public:
  void after_drop(std::span<const double> pred, std::span<const double> held_back,
                  std::span<const std::uint32_t> rows);
  void before_restore(std::span<const double> pred, std::span<const std::uint32_t> rows) { take(pred, rows, -1.0); }
  void after_restore(std::span<const double> pred, std::span<const std::uint32_t> rows) { take(pred, rows, 1.0); }
  const std::vector<double>& scores() const noexcept { return scores_; }
  void clear() noexcept { scores_.clear(); }

 private:
  void take(std::span<const double> pred, std::span<const std::uint32_t> rows, double sign);
  std::vector<double> scores_;
};

}  // namespace quorvel
