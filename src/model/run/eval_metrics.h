#pragma once
// Evaluation losses, lower is better: log-loss or 1 - AUC for "binary", the pairwise logistic
// loss or 1 - AUC for "rank", mean Poisson deviance for "poisson", mean squared error otherwise.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "model/run/objectives.h"

namespace quorvel {

// True for the metric names that select 1 - AUC ("auc", "1-auc", "roc_auc"; any letter case).
bool is_auc_metric(std::string_view eval_metric);

// Area under the ROC curve of the first n (score, label > 0.5) pairs; scores within 1e-12 of
// their group's first score share a mid-rank. Needs 0 < positives < n.
double roc_auc(const std::vector<double>& y, const std::vector<double>& pred, std::size_t n);

// Loss over the first n labels and predictions (n above either length: internal failure).
double eval_loss(const std::string& task, const std::string& eval_metric, const std::vector<double>& y,
                 const std::vector<double>& pred, std::size_t n);
// The same for a parsed task; `auc` when the metric selects 1 - AUC.
double eval_loss(Task task, bool auc, const std::vector<double>& y, const std::vector<double>& pred, std::size_t n);

// Class log-loss of "multiclass": the mean over the first n rows of -log softmax(scores)[y], with
// scores the row's K class scores (row-major, n x K) and y the class index of its label. NaN
// scores are left out of the row maximum; no rows give NaN. A label whose score lies outside
// the matrix is an internal failure (the fit refuses such labels beforehand).
double multiclass_eval_logloss(const std::vector<double>& y, const std::vector<double>& scores, std::size_t n,
                               std::size_t k);

}  // namespace quorvel
