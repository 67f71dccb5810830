#pragma once
// The evaluation loss of the whole current ensemble on the raw evaluation rows, predicted from
// scratch as `predict` would predict them (hard splits, or soft splits at a bandwidth).
#include <cstddef>
#include <vector>

#include "model/run/eval_set.h"
#include "model/run/interrupt.h"
#include "tree/binning/binned_data.h"

namespace quorvel {

struct QuorvelModel;

// +inf when there is nothing to evaluate (no set, no rows, or a raw matrix that is not rows x
// n_cols). The rows start where prediction starts them: their start scores when these hold one
// value per row (others are ignored), else the vertical prior, else base_score; tree weights
// and the category offsets of "binary" count as in prediction. Margins, not transformed values.
// `interrupt`, when given, is asked between chunks of rows (FitInterrupted when it says stop).
double ensemble_eval_loss(const QuorvelModel& model, const BinnedData& data, const EvalSet* eval,
                          const std::vector<double>* eval_init_score, double bandwidth, std::size_t n_cols,
                          const std::vector<double>& scales, const InterruptPoll* interrupt = nullptr);

}  // namespace quorvel
