/*
 * Turns model parameters into leaf-model settings, adapts them to one tree's data and lambda, and
 * fits the leaf models with them. leaf_model_settings yields nothing when the experts are off,
 * while leaf_step_leaf_models needs settings to be present, so it may run only where they are.
 */
#include "model/leaf_chain/leaf_steps.h"
#include "model/leaf_chain/tree_scaling.h"
#include "model/model_record.h"

namespace quorvel {

std::optional<LeafModelSettings> leaf_model_settings(const QuorvelModel& m) {
  if (!m.adaptive_leaf_experts) return std::nullopt;
  LeafModelSettings s;
  s.gamma = m.gamma;
  s.min_child_weight = m.min_child_weight;
  s.cat_lookup_smooth = m.cat_lookup_smooth;
  s.adaptive_cat_lookup_smooth = m.adaptive_cat_lookup_smooth;
  s.within_one_way_steps = m.task != "regression";
  s.log_mean = m.task == "poisson";
  // Bounded before a round's member scale, which the cap's share of the round already counts.
  s.max_output = step_cap(m.max_delta_step);
  if (m.cat_tuple_lookups && m.cat_lookup_smooth > 0.0 && m.task != "regression")
    s.tuple = CatTupleParams{m.cat_tuple_max_order, m.cat_tuple_top_features, m.cat_tuple_hash_bins,
                             m.cat_tuple_min_leaf, m.cat_tuple_gain_margin, 1};
  return s;
}

// Works on a copy, so the same base settings can serve trees with other lambdas or columns.
LeafModelSettings leaf_model_settings_for(const LeafModelSettings& s, const BinnedData& data, double lambda) {
  LeafModelSettings out = s;
  out.lambda_reg = lambda;
  if (out.tuple) {
    std::size_t lookup_columns = 0;
    for (std::size_t f = 0; f < data.n_features; ++f)
      if (f < data.cll_is_categorical.size() && data.cll_is_categorical[f] && f < data.cll_n_bins.size() &&
          data.cll_n_bins[f] >= 2)
        ++lookup_columns;
    // A tuple combines at least two columns. With one categorical column of 5 bins and another of
    // a single bin the count is 1, and tuples are dropped for this tree.
    if (lookup_columns < 2) out.tuple.reset();
  }
  return out;
}

void leaf_step_leaf_models(const LeafChainOptions& o, LeafChainTree& t) {
  const TreeLeafSums& sums = t.fit_sums;
  // An honest tree's leaves are estimated on rows its splits never saw; its leaf models too.
  const std::span<const std::uint32_t> rows = o.honest && !t.held_out.empty() ? t.held_out : sums.rows();
  fit_leaf_models(t.tree, sums.data(), sums.grad(), sums.hess(), rows,
                  leaf_model_settings_for(*o.leaf_models, sums.data(), t.lambda));
}

}  // namespace quorvel
