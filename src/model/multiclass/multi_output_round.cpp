// The multi-output round of "multiclass": m member trees grown on the gradients of all K classes
// at once, then every member structure stored as K class trees, each with leaves re-estimated
// from its own class's gradients and passed through the class-tree leaf chain.
#include <utility>
#include <vector>

#include "model/leaf_chain/leaf_cat_lookups.h"
#include "model/leaf_chain/leaf_refit_newton.h"
#include "model/leaf_chain/robust_refit.h"
#include "model/model_record.h"
#include "model/multiclass/multiclass_run.h"
#include "platform/failure.h"
#include "platform/parallel.h"
#include "tree/growers/grow_multi_output.h"
#include "tree/walks/leaf_sums.h"
#include "tree/walks/traversal.h"

namespace quorvel {
namespace {

MultiOutputGrowParams member_params(const MulticlassRun& run, std::uint64_t seed) {
  const QuorvelModel& m = run.model;
  MultiOutputGrowParams p;
  p.k = run.k;
  p.lambda_reg = run.round.lambda;
  p.gamma = m.gamma;
  p.depth_limit = m.max_depth;
  p.min_child_weight = m.min_child_weight;
  p.colsample_bylevel = m.colsample_bylevel;
  p.seed = seed;
  p.random_strength = m.random_strength;
  p.cat_smooth = m.cat_smooth;
  p.gain_penalty = m.gain_penalty;
  p.random_splits = m.extra_trees && m.prob_avg;
  p.adaptive = m.grow_policy == "adaptive";
  return p;
}

// Class c's leaves of a member structure: the Newton refit over the member's rows (a robust
// refit when a robust mode is asked for), then their lookup tables when cat_lookup_smooth asks
// for them. `leaf_ids` holds every row's leaf.
void refit_class_leaves(const MulticlassRun& run, DecisionTree& tree, const std::vector<std::uint32_t>& rows,
                        std::span<const std::uint32_t> leaf_ids) {
  const QuorvelModel& m = run.model;
  const RobustLeafOptions robust{run.round.lambda, 0.0, m.leaf_trim_pct, m.leaf_median, m.leaf_median_blend,
                                 m.leaf_mad_clip, m.leaf_adaptive_blend_kappa};
  if (robust.any())
    refit_leaves_robust(tree, run.data, run.out.grad, run.out.hess, rows, robust, leaf_ids);
  else
    refit_leaves_from_sums(tree, leaf_sums(tree, run.data, rows, run.out.grad, run.out.hess, leaf_ids),
                           run.round.lambda, 0.0, 0.0);
  if (m.cat_lookup_smooth > 0.0)
    fit_leaf_cat_lookups(tree, run.data, run.out.grad, run.out.hess, rows, run.round.lambda, m.gamma,
                         m.min_child_weight, m.cat_lookup_smooth);
}

// Every training row's leaf of a structure; its K class copies share it.
std::vector<std::uint32_t> every_row_leaf(const MulticlassRun& run, const DecisionTree& tree) {
  std::vector<std::uint32_t> leaf(run.n_rows);
  parallel_chunks(run.n_rows, 1 << 14, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) leaf[i] = leaf_index_binned(tree, run.data, i);
  });
  return leaf;
}

}  // namespace

void multi_output_round(MulticlassRun& run) {
  const std::size_t n = run.n_rows, k = run.k, members = run.members;
  run.class_grad.resize(k * n);
  run.class_hess.resize(k * n);
  for (std::size_t c = 0; c < k; ++c) {
    fill_class_gradient(run, c, run.out.grad, run.out.hess);
    std::copy(run.out.grad.begin(), run.out.grad.begin() + static_cast<std::ptrdiff_t>(n),
              run.class_grad.begin() + static_cast<std::ptrdiff_t>(c * n));
    std::copy(run.out.hess.begin(), run.out.hess.begin() + static_cast<std::ptrdiff_t>(n),
              run.class_hess.begin() + static_cast<std::ptrdiff_t>(c * n));
  }

  // Members: every draw (row samples, then per member its mask and its seed) is taken before
  // the member is grown, so the trees depend on the seed alone.
  std::optional<RowGroupSampler> groups;
  if (members >= 2) groups.emplace(run.ctx.groups, run.rng, n, members);
  std::vector<TreeSample> samples(members);
  std::vector<DecisionTree> structures(members);
  for (std::size_t j = 0; j < members; ++j) {
    if (run.interrupt && *run.interrupt && (*run.interrupt)()) throw FitInterrupted{};
    TreeSlot slot;
    slot.member = j;
    slot.members = members;
    slot.groups = groups ? &*groups : nullptr;
    const bool drawn = draw_tree_sample(run.ctx, run.round, slot, run.data, run.rng, run.out.grad, run.out.hess,
                                        samples[j], run.model.tree_in_sample);
    check(drawn && samples[j].plain_roles(), "a member tree's sample was not drawn plainly");
    const std::uint64_t seed = run.rng.next_u64();
    structures[j] = grow_multi_output_tree(run.data, run.class_grad, run.class_hess, samples[j].rows, samples[j].mask,
                                           member_params(run, seed));
  }

  std::vector<std::vector<std::uint32_t>> leaves(members);
  for (std::size_t j = 0; j < members; ++j) leaves[j] = every_row_leaf(run, structures[j]);

  // Per-class leaves, class-major and member-minor, as every class path stores its trees.
  for (std::size_t c = 0; c < k; ++c) {
    std::copy_n(run.class_grad.begin() + static_cast<std::ptrdiff_t>(c * n), n, run.out.grad.begin());
    std::copy_n(run.class_hess.begin() + static_cast<std::ptrdiff_t>(c * n), n, run.out.hess.begin());
    std::swap(run.out.pred, run.scores[c]);
    if (run.eval) std::swap(run.out.eval_pred, run.eval_scores[c]);
    for (std::size_t j = 0; j < members; ++j) {
      DecisionTree tree = clone_decision_tree(structures[j]);
      TreeSample& sample = samples[j];
      refit_class_leaves(run, tree, sample.rows, leaves[j]);
      TreeLeafSums sums(tree, run.data, sample.rows, run.out.grad, run.out.hess, leaves[j], {});
      LeafChainTree chain{tree, sums};
      chain.lambda = run.round.lambda;
      chain.members = members;
      chain.round = run.round.r;
      chain.ensemble = run.model.trees;
      const double weight = run_leaf_chain(run.ctx.leaf_chain, chain);
      check(weight == 1.0, "class trees carry weight 1");
      sample.loo_scale = run.tree_scale;
      std::swap(run.ws.leaf_ids, leaves[j]);
      run.ws.leaf_ids_nodes = tree.size();
      update_predictions_stage(run.ctx, run.round, run.data, tree, run.ctx.learning_rate * weight, sample, run.ws,
                               &sums, run.labels, nullptr, run.eval, run.out);
      std::swap(run.ws.leaf_ids, leaves[j]);
      store_class_tree(run, std::move(tree));
    }
    std::swap(run.out.pred, run.scores[c]);
    if (run.eval) std::swap(run.out.eval_pred, run.eval_scores[c]);
  }
}

}  // namespace quorvel
