#include "model/leaf_chain/leaf_chain.h"

#include <algorithm>

#include "model/leaf_chain/leaf_steps.h"
#include "model/leaf_chain/tree_scaling.h"
#include "model/model_record.h"
#include "model/run/eval_metrics.h"

namespace quorvel {
namespace {

// The chain in order. A row's gate says whether the step can act at all in a fit with these
// options; a step whose gate fails is left out of the fit's list.
struct StepRow {
  bool (*gate)(const LeafChainOptions&);
  LeafStep step;
};

constexpr bool always(const LeafChainOptions&) { return true; }

constexpr StepRow kSteps[] = {
    // Re-estimation. Leaves grown on other vectors are first refitted on the round's gradients, so
    // that the Stein shrinkage acts on the values the tree keeps.
    {[](const LeafChainOptions& o) { return o.true_gradient_refit; }, leaf_step_true_gradient_refit},
    {[](const LeafChainOptions& o) { return o.stein_leaves && !o.honest && !stein_after_sample_bound(o); },
     leaf_step_stein},
    {[](const LeafChainOptions& o) { return o.honest_regradient; }, leaf_step_honest_gradients},
    // Class trees re-estimate only when honest.
    {[](const LeafChainOptions& o) { return o.honest || (o.robust.any() && !o.class_tree); }, leaf_step_robust_refit},
    {[](const LeafChainOptions& o) { return o.honest && o.lookup_refit_smooth > 0.0; }, leaf_step_honest_lookups},
    {[](const LeafChainOptions& o) { return o.leaf_models.has_value(); }, leaf_step_leaf_models},
    {[](const LeafChainOptions& o) { return o.oblivious_lookup_smooth > 0.0; }, leaf_step_oblivious_lookups},
    {[](const LeafChainOptions& o) { return o.experts; }, leaf_step_expert_admission},
    {[](const LeafChainOptions& o) { return o.sample_bound; }, leaf_step_sample_bound},
    {stein_after_sample_bound, leaf_step_stein_after_bound},
    {[](const LeafChainOptions& o) { return o.task == Task::poisson; }, leaf_step_log_mean_bound},
    {[](const LeafChainOptions& o) { return o.task == Task::binary; }, leaf_step_optimum_hold},
    // Scaling and weight.
    {[](const LeafChainOptions& o) { return !o.class_tree; }, leaf_step_member_scale},
    {[](const LeafChainOptions& o) { return o.n_rounds >= 2 && o.lr_decay < 1.0; }, leaf_step_lr_decay},
    {[](const LeafChainOptions& o) { return o.n_rows >= 100; }, leaf_step_step_factor},
    {[](const LeafChainOptions& o) { return o.max_delta_step > 0.0; }, leaf_step_step_cap},
    {[](const LeafChainOptions& o) { return o.class_tree; }, leaf_step_member_scale},
    {always, leaf_step_tree_weight},
    // Shrinkage and caps.
    // Class trees shrink by count before the hierarchy, single-output trees after it.
    {[](const LeafChainOptions& o) { return o.class_tree && o.count_prior > 0.0; }, leaf_step_count_shrink},
    {[](const LeafChainOptions& o) { return o.hierarchical_shrinkage > 0.0; }, leaf_step_hierarchical_shrink},
    {[](const LeafChainOptions& o) { return !o.class_tree && o.count_prior > 0.0; }, leaf_step_count_shrink},
    {[](const LeafChainOptions& o) { return o.leaf_eb.on; }, leaf_step_leaf_eb},
    {[](const LeafChainOptions& o) { return o.sibling_smooth > 0.0; }, leaf_step_sibling_smooth},
    {[](const LeafChainOptions& o) { return o.sign_confidence_gamma > 0.0; }, leaf_step_sign_confidence},
    {[](const LeafChainOptions& o) { return o.newton_decrement_cap > 0.0; }, leaf_step_decrement_cap},
    {[](const LeafChainOptions& o) { return o.lookup_gate; }, leaf_step_lookup_gate},
};

}  // namespace

RowTermsAt binary_row_terms(const ObjectiveSettings& s, std::span<const double> y, std::span<const double> pred,
                            const std::vector<double>* weights) {
  std::optional<RowGradients> kernel = row_gradients(s);
  if (s.task != Task::binary || !kernel) return {};
  // The focus weights shape the steps, not the loss the leaves are held on.
  kernel->focus_gamma = 0.0;
  return [k = *kernel, y, pred, weights](std::span<const std::uint32_t> rows, std::span<const double> shifts,
                                         std::span<double> grad, std::span<double> hess) {
    constexpr std::size_t kBlock = 256;
    double yb[kBlock], sb[kBlock];
    for (std::size_t b = 0; b < rows.size(); b += kBlock) {
      const std::size_t n = std::min(kBlock, rows.size() - b);
      for (std::size_t i = 0; i < n; ++i) {
        yb[i] = y[rows[b + i]];
        sb[i] = pred[rows[b + i]] + shifts[b + i];
      }
      k.fill(yb, sb, grad.data() + b, hess.data() + b, 0, n);
      if (weights == nullptr) continue;
      for (std::size_t i = 0; i < n; ++i) {
        const double w = clean_weight((*weights)[rows[b + i]]);
        grad[b + i] *= w;
        hess[b + i] *= w;
      }
    }
  };
}

double loss_curvature_rate(const QuorvelModel& model) {
  // Squared error (and Huber's) has no third derivative; the logistic losses of "binary" and
  // "rank" and the exp(s) of "poisson" have one at most their second; the pairwise term that
  // rank_mix_alpha adds to "binary" works at 1 / temperature.
  if (model.task == "regression") return 0.0;
  if (model.task == "binary" && model.rank_mix_alpha > 0.0)
    return std::max(1.0, 1.0 / std::max(model.rank_pair_temperature, 0.05));
  return 1.0;
}

LeafChainOptions leaf_chain_options(const QuorvelModel& model, bool true_gradient_refit, double count_prior,
                                    std::uint64_t n_rounds, std::size_t n_rows) {
  LeafChainOptions o;
  o.lr_decay = model.lr_decay;
  o.max_delta_step = model.max_delta_step;
  o.l1_reg = model.l1_reg;
  o.count_prior = count_prior;
  o.true_gradient_refit = true_gradient_refit;
  o.curvature_rate = loss_curvature_rate(model);
  o.stein_leaves = model.stein_leaves;
  o.stein_levels = model.stein_levels;
  o.stein_clamp_noise = model.task != "regression";
  o.monotone = model.monotone_constraints;
  o.honest = model.honest;
  o.honest_regradient = model.honest && model.bagging_temperature > 0.0;
  o.robust = RobustLeafOptions{0.0,
                               model.honest_tau,
                               model.leaf_trim_pct,
                               model.leaf_median,
                               model.leaf_median_blend,
                               model.leaf_mad_clip,
                               model.leaf_adaptive_blend_kappa,
                               model.task != "regression"};
  // Experts and oblivious trees fit their lookups elsewhere; an honest tree's experts weigh the
  // grower's lookups against their own models on the held-out rows, so those lookups are
  // re-estimated on them first.
  if ((!model.adaptive_leaf_experts || model.honest) && model.grow_policy != "oblivious")
    o.lookup_refit_smooth = model.cat_lookup_smooth;
  else if (!model.adaptive_leaf_experts)
    o.oblivious_lookup_smooth = model.cat_lookup_smooth;
  o.gamma = model.gamma;
  o.min_child_weight = model.min_child_weight;
  o.hierarchical_shrinkage = model.hierarchical_shrinkage;
  // Trees fitted on a row sample, by a loss whose hessian moves with the score: a sample leaf of
  // small hessian would move the rows outside the sample by far more than a Newton step. An
  // honest tree likewise: a leaf whose few held-out rows carry little hessian (at lambda_reg 0,
  // one row near a saturated probability) would take a step of thousands.
  const bool goss = model.task != "multiclass" && model.goss_top_rate > 0.0 && model.goss_other_rate > 0.0 &&
                    model.bagging_temperature <= 0.0;
  o.sample_with_replacement = model.use_bootstrap;
  o.sample_bound =
      (model.subsample_rate < 1.0 || model.use_bootstrap || goss || model.honest) && model.task != "regression";
  o.n_rounds = n_rounds;
  o.n_rows = n_rows;
  o.lambda_reg = model.lambda_reg;
  o.leaf_eb = LeafEbSettings{model.leaf_eb, model.leaf_eb_min_trees, model.leaf_eb_scale};
  o.sibling_smooth = model.leaf_sibling_smooth;
  o.sign_confidence_gamma = model.task == "binary" ? model.sign_confidence_gamma : 0.0;
  o.newton_decrement_cap = model.newton_decrement_cap;
  o.lookup_gate = model.adaptive_leaf_experts && model.cat_lookup_smooth > 0.0;
  o.task = parse_task(model.task);
  o.eval_auc = is_auc_metric(model.eval_metric);
  o.learning_rate = model.learning_rate;
  ExpertSettings& e = o.expert;
  e.binary = model.task == "binary";
  e.max_terms = model.expert_max_terms;
  e.min_leaf = model.expert_min_leaf;
  e.min_cal = model.expert_min_cal;
  e.ridge_lambda = model.expert_ridge_lambda;
  e.alpha_max = model.expert_alpha_max;
  e.param_penalty = model.expert_param_penalty;
  e.se_multiplier = model.expert_se_multiplier;
  e.epsilon = model.expert_epsilon;
  e.shadow_trials = model.expert_shadow_trials;
  e.learning_rate = model.learning_rate;
  e.seed = model.seed;
  e.max_output = step_cap(model.max_delta_step);
  o.leaf_models = leaf_model_settings(model);
  return o;
}

LeafChain build_leaf_chain(const LeafChainOptions& options) {
  LeafChain chain{options, {}};
  for (const StepRow& row : kSteps)
    if (row.gate(options)) chain.steps.push_back(row.step);
  return chain;
}

double run_leaf_chain(const LeafChain& chain, LeafChainTree& t) {
  t.weight = 1.0;
  for (const LeafStep step : chain.steps) step(chain.options, t);
  return t.weight;
}

}  // namespace quorvel
