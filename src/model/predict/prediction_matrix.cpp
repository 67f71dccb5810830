#include "model/predict/prediction_matrix.h"

#include "model/model_record.h"
#include "platform/failure.h"

namespace quorvel {

bool has_engineered_columns(const QuorvelModel& model) {
  return !model.numeric_interaction_pairs.empty() || !model.categorical_interaction_pairs.empty() ||
         !model.ordered_ctr_features.empty() || !model.ordered_ctr_pair_features.empty() ||
         !model.ordered_ctr_triple_features.empty() || !model.cfe_tuples.empty() || !model.cfe_resid_tables.empty();
}

// Rebuilding the engineered columns belongs to the feature-engineering code; until it is linked
// in here, a model that holds such columns cannot be used for prediction.
PredictionMatrix build_prediction_matrix(const QuorvelModel&, const double*, std::size_t, std::size_t) {
  fail("engineered columns cannot be rebuilt for prediction");
}

}  // namespace quorvel
