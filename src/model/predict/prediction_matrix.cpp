/*
 * Tells whether the model holds any engineered-column data, and builds the widened matrix the
 * trees index by passing the caller's rows through augment_features.
 */
#include "model/predict/prediction_matrix.h"

#include <span>

#include "model/features/augmented_matrix.h"
#include "model/model_record.h"

namespace quorvel {

bool has_engineered_columns(const QuorvelModel& model) {
  return !model.numeric_interaction_pairs.empty() || !model.categorical_interaction_pairs.empty() ||
         !model.ordered_ctr_features.empty() || !model.ordered_ctr_pair_features.empty() ||
         !model.ordered_ctr_triple_features.empty() || !model.cfe_tuples.empty() || !model.cfe_resid_tables.empty();
}

PredictionMatrix build_prediction_matrix(const QuorvelModel& model, const double* x, std::size_t n_rows,
                                         std::size_t n_cols) {
  // The span is made from a bare pointer, so x must really hold n_rows * n_cols values.
  AugmentedMatrix m = augment_features(model, std::span<const double>(x, n_rows * n_cols), n_rows, n_cols);
  return PredictionMatrix{std::move(m.cells), static_cast<std::size_t>(m.n_cols)};
}

}  // namespace quorvel
