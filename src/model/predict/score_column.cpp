#include "model/predict/score_column.h"

#include <algorithm>

#include "model/model_record.h"
#include "model/run/objectives.h"

namespace quorvel {

bool score_column_enabled(const QuorvelModel& m, const BinnedData& data) {
  // A flagged column counts even where cat_fold_evidence demoted it to a numeric one: that fit
  // walks its trees over the binned rows after training, which score splits cannot take.
  const auto set = [](bool b) { return b; };
  const bool any_categorical = std::any_of(data.is_categorical.begin(), data.is_categorical.end(), set) ||
                               std::any_of(m.cat_features.begin(), m.cat_features.end(), set);
  return m.self_score_splits && parse_task(m.task) != Task::poisson && m.grow_policy == "depthwise" &&
         !any_categorical && m.dart_rate <= 0.0 && m.refine_every == 0 && m.n_refine == 0 && m.n_leaf_splits == 0 &&
         m.sign_confidence_gamma <= 0.0 && !m.ramp && !m.leaf_linear && !m.adaptive_leaf_experts &&
         m.cat_lookup_smooth <= 0.0 && !m.sparse_oblique_splits && !m.interval_splits &&
         !(m.ordered_boost && m.subsample_rate < 1.0);
}

std::uint64_t score_column_bins(const QuorvelModel& m, std::size_t n_rows) {
  return std::min<std::uint64_t>(std::max<std::uint64_t>(n_rows / 4, 32), m.num_bins);
}

std::size_t input_column_count(const QuorvelModel& m, const BinnedData& data) {
  const bool score_column = m.task != "multiclass" && score_column_enabled(m, data);
  return score_column && data.n_raw_features > 0 ? data.n_raw_features - 1 : data.n_raw_features;
}

}  // namespace quorvel
