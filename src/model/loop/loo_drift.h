#pragma once
// The leave-one-out update moves a fit row's training score by its leaf's value without the row's
// own gradient, so the training scores are not the model's. On ordinary data the gap stays small
// and holds the trees back from fitting the rows' own noise. Where copies of a row, or rows of one
// category level, share leaves, each row's leafmates lean against its own label round after round:
// the rounds push the scores further than the model needs and the model that predicts walks away
// from the scores the rounds fit, its own training loss rising until it is worse than the
// constant model. The watch follows the model's scores (the training scores plus what the update
// held back) and their loss; once that loss lies beyond its best so far by more than step noise,
// the update steps aside: the training scores take the model's and every later tree its stored
// values.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace quorvel {

class LooDriftWatch {
 public:
  // True the first time `loss` (the model's mean training loss after a round) lies beyond the
  // best one seen by more than the tolerance; a NaN loss is not read.
  bool rose(double loss) noexcept;

  // Relative rise of the model's training loss over its best that sets the update aside: above
  // the wobble of a fit that descends (rounding, a sampled or dropped tree), far below a drift.
  static constexpr double kTolerance = 1e-3;

 private:
  double best_ = std::numeric_limits<double>::infinity();
};

// Weighted mean log loss of the scores pred + held_back (held_back empty: pred alone) for labels
// in [0, 1]; weights null or one per row.
double binary_model_loss(std::span<const double> pred, std::span<const double> held_back,
                         std::span<const double> labels, const std::vector<double>* weights);

// Mean softmax loss over the rows of the class-major scores plus what was held back (a class's
// entry empty: nothing), each row weighted by its class's weight (empty: 1).
double multiclass_model_loss(const std::vector<std::vector<double>>& scores,
                             const std::vector<std::vector<double>>& held_back,
                             std::span<const std::uint32_t> row_class, std::span<const double> class_weights);

// The training scores take the model's: pred += held_back, and held_back is emptied, so the
// update records no more.
void take_held_back(std::vector<double>& pred, std::vector<double>& held_back);

}  // namespace quorvel
