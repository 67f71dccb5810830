/*
 * Decides whether a fit's monotone constraints can be kept, reading the model without changing it.
 * One pass settles the refusals tied to a single column; the model-wide settings are tested only
 * afterwards, and the first failing test supplies the message.
 */
#include "model/fit/monotone_check.h"

#include <string>

#include "model/model_record.h"

namespace quorvel {

Result<void> check_monotone_constraints(const QuorvelModel& model, const std::vector<bool>& cat_features,
                                        std::size_t n_columns) {
  const auto& constraints = model.monotone_constraints;
  bool any = false;
  // Walks the entries, not the columns: with 3 columns, {1, 0, 0, 0} passes the width test, while
  // {0, 0, 0, 1} is refused at index 3.
  for (std::size_t f = 0; f < constraints.size(); ++f) {
    if (constraints[f] == 0) continue;
    any = true;
    const std::string entry = "monotone_constraints[" + std::to_string(f) + "]";
    if (f >= n_columns)
      return Error::value(entry + " constrains a column the training data does not have (" +
                          std::to_string(n_columns) + " columns)");
    // A column past the end of the flags counts as numeric.
    if (f < cat_features.size() && cat_features[f])
      return Error::value(entry + " constrains a categorical feature; its categories have no order to keep");
  }
  // An all-zero list acts like an empty one, so the settings below stay usable.
  if (!any) return {};
  if (model.grow_policy == "oblivious")
    return Error::value(
        "monotone_constraints cannot be kept by grow_policy=\"oblivious\", whose levels split all their nodes by one "
        "rule; use \"depthwise\", \"leafwise\", \"trunk1_balanced\" or \"adaptive\"");
  // Leaf terms alone pass; a refit count above zero must accompany them.
  if ((model.leaf_linear || model.leaf_quadratic) && (model.n_refine > 0 || model.n_leaf_splits > 0))
    return Error::value(
        "monotone_constraints cannot be kept by leaf_linear or leaf_quadratic terms, which n_refine and "
        "n_leaf_splits refit without the constraint's order; drop the leaf terms or the constraints");
  if (model.task == "multiclass" && model.multi_output_tree)
    return Error::value(
        "monotone_constraints cannot be kept by multi_output_tree=True, whose splits serve every class at once; "
        "grow one tree per class instead");
  return {};
}

}  // namespace quorvel
