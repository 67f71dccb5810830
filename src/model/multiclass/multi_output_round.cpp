// The multi-output round of "multiclass": m member trees grown on the gradients of all K classes
// at once, then every member structure stored as K class trees, each with leaves re-estimated
// from its own class's gradients and passed through the class-tree leaf chain. Honest members grow
// on part of their rows and estimate on the rest; a main-effect round's first member splits on
// the round's dominant feature alone; leaf models take the lookup key planned for the leaf from
// every class's gradients; a single round that averages probabilities stores class shares.
#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "model/leaf_chain/leaf_cat_lookups.h"
#include "model/leaf_chain/leaf_refit_newton.h"
#include "model/leaf_chain/leaf_steps.h"
#include "model/leaf_chain/lookup_refit.h"
#include "model/leaf_chain/robust_refit.h"
#include "model/loop/feature_masks.h"
#include "model/model_record.h"
#include "model/multiclass/coupled_values.h"
#include "model/multiclass/joint_class_lookups.h"
#include "model/multiclass/leaf_lookup_plans.h"
#include "model/multiclass/light_leaves.h"
#include "model/multiclass/multi_output_parts.h"
#include "model/multiclass/multiclass_run.h"
#include "platform/failure.h"
#include "platform/numeric.h"
#include "platform/parallel.h"
#include "tree/growers/grow_multi_output.h"
#include "tree/growers/grow_multi_output_oblivious.h"
#include "tree/growers/leaf_models.h"
#include "tree/splits/multi_output_block.h"
#include "tree/walks/batch_update.h"
#include "tree/walks/leaf_sums.h"
#include "tree/walks/traversal.h"

namespace quorvel {

bool coupled_round(const MulticlassRun& run) { return run.model.multiclass_coupled_leaves && !run.model.prob_avg; }

std::vector<double> coupled_probabilities(const MulticlassRun& run,
                                          const std::vector<std::vector<double>>& class_probs) {
  std::vector<double> probs;
  const std::size_t n = run.n_rows, k = run.k;
  if (!coupled_round(run) || k > kMaxBlockClasses) return probs;
  probs.resize(n * k);
  for (std::size_t c = 0; c < k; ++c)
    for (std::size_t r = 0; r < n; ++r) probs[r * k + c] = class_probs[c][r];
  return probs;
}

MultiOutputGrowParams member_params(const MulticlassRun& run, const TreeSample& sample, std::uint64_t seed,
                                    std::size_t member, std::size_t members, std::span<const double> probs) {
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
  p.cat_pair = run.ctx.grower.cat_pair;
  p.coupled = coupled_round(run);
  p.probs = probs;
  // The main-effect member: its one feature, shallow and searched plainly.
  if (sample.variant.main_effect) {
    p.depth_limit = std::max<std::uint64_t>(1, std::min(m.max_depth, m.main_effect_depth));
    p.random_splits = false;
    p.adaptive = false;
    return p;
  }
  // Mixed-policy rounds of three or more: every second member of three is shallower, more
  // regularised and of the other policy, every third deeper and less regularised.
  if (m.hetero_trees && members >= 3 && member % 3 == 1) {
    p.depth_limit = std::max<std::uint64_t>(2, std::max<std::uint64_t>(m.max_depth, 1) - 1);
    p.lambda_reg = 2.0 * run.round.lambda;
    p.random_splits = false;
    p.adaptive = false;
  } else if (m.hetero_trees && members >= 3 && member % 3 == 2) {
    p.depth_limit = saturating_add(m.max_depth, 1);
    p.lambda_reg = 0.5 * run.round.lambda;
    p.adaptive = false;
  }
  return p;
}

bool member_is_oblivious(const MulticlassRun& run, const TreeSample& sample, std::size_t member, std::size_t members) {
  const QuorvelModel& m = run.model;
  if (sample.variant.main_effect) return false;
  const bool oblivious = m.grow_policy == "oblivious";
  if (m.hetero_trees && members >= 3 && member % 3 == 1) return !oblivious;
  if (m.hetero_trees && members >= 3 && member % 3 == 2) return false;
  return oblivious;
}

// Class c's leaves of a member structure: the Newton refit over the member's rows (a robust
// refit when a robust mode is asked for), its inner nodes' Newton refit, then the leaves' models
// or lookup tables. An honest member estimates its leaves and leaf models from its held-out rows
// only, and plain lookups from the rows it was grown on. `keys` holds the member's planned lookup keys per node (none when
// nothing was planned); `leaf_ids` holds every row's leaf.
void refit_class_leaves(const MulticlassRun& run, DecisionTree& tree, const TreeSample& sample,
                        std::span<const std::optional<CatTupleSpec>> keys, std::span<const std::uint32_t> leaf_ids,
                        double lambda, const CoupledValues& coupled, std::size_t c) {
  const QuorvelModel& m = run.model;
  const RobustLeafOptions robust{lambda, m.honest ? m.honest_tau : 0.0, m.leaf_trim_pct, m.leaf_median,
                                 m.leaf_median_blend, m.leaf_mad_clip, m.leaf_adaptive_blend_kappa, true};
  // The structure's inner nodes hold class 0's Newton values and every class's hessian: class c's
  // take its own steps over the rows the splits were chosen on (shrinkage toward a parent and
  // pruned prediction read them).
  const bool grown_on_sample = &sample.fit_rows() == &sample.rows;
  const LeafSums grown = leaf_sums(tree, run.data, sample.fit_rows(), run.out.grad, run.out.hess, leaf_ids);
  if (m.honest) {
    refit_leaves_robust(tree, run.data, run.out.grad, run.out.hess, sample.roles.held_out, robust, leaf_ids);
    if (m.cat_lookup_smooth > 0.0 && !m.adaptive_leaf_experts)
      refit_leaves_and_lookups(tree, run.data, run.out.grad, run.out.hess, sample.roles.held_out, lambda,
                               m.cat_lookup_smooth, m.min_child_weight, leaf_ids);
  } else if (robust.any()) {
    refit_leaves_robust(tree, run.data, run.out.grad, run.out.hess, sample.rows, robust, leaf_ids);
  } else if (grown_on_sample) {
    refit_leaves_from_sums(tree, grown, lambda, 0.0, 0.0);
  } else {
    refit_leaves_from_sums(tree, leaf_sums(tree, run.data, sample.rows, run.out.grad, run.out.hess, leaf_ids),
                           lambda, 0.0, 0.0);
  }
  refit_inner_nodes(tree, grown, lambda, 0.0, 0.0, false);
  if (run.ctx.grower.flat_leaves && flat_rule_in_force(lambda)) {
    std::vector<double> mass;
    if (!run.row_units.empty())
      mass = leaf_sums(tree, run.data, sample.fit_rows(), run.row_units, run.row_units, leaf_ids).grad;
    rest_flat_inner_nodes(tree, grown, mass, lambda);
  }
  if (coupled.present()) {
    check(coupled.counts.size() == tree.size() && coupled.values.size() == tree.size() * run.k,
          "coupled values of another tree");
    for (std::size_t i = 0; i < tree.size(); ++i)
      if (coupled.counts[i] != 0) tree.values[i] = coupled.values[i * run.k + c];
  }
  if (m.adaptive_leaf_experts) {
    LeafModelSettings s = leaf_model_settings_for(*run.ctx.leaf_chain.options.leaf_models, run.data, lambda);
    if (!keys.empty()) {
      // The planned keys replace the search's own choice of lookup columns.
      s.adaptive_cat_lookup_smooth = false;
      s.tuple.reset();
      s.table_keys = keys;
    }
    fit_leaf_models(tree, run.data, run.out.grad, run.out.hess, m.honest ? sample.roles.held_out : sample.rows, s);
  } else if (m.cat_lookup_smooth > 0.0) {
    fit_leaf_cat_lookups(tree, run.data, run.out.grad, run.out.hess, sample.fit_rows(), lambda, m.gamma,
                         m.min_child_weight, m.cat_lookup_smooth);
  }
}

LeafChainOptions class_chain_options(const MulticlassRun& run) {
  LeafChainOptions o = run.ctx.leaf_chain.options;
  if (o.honest) {
    o.honest = o.honest_regradient = false;
    o.lookup_refit_smooth = 0.0;
    // An honest member's leaves come from rows its splits never saw: not shrunk, as honest trees.
    o.stein_leaves = false;
  }
  // Otherwise each class tree's leaves are shrunk on its own class's gradients as a one-output
  // tree's are. Unshrunk, the joint trees fitted noise round after round: three classes of pure
  // noise on 1,000 rows reached a held-out log-loss of 1.52 against the constant's 1.10 (1.12 now),
  // and 2,000 ID levels of 1.5 rows 1.15 against 1.08 (1.06 now).
  o.leaf_models.reset();
  return o;
}

// The round's dominant feature when it is a main-effect round: each feature scored by the sum of
// its signals over the classes.
std::optional<std::uint64_t> dominant_feature(const MulticlassRun& run) {
  const QuorvelModel& m = run.model;
  const std::size_t n = run.n_rows, d = run.ctx.n_features;
  if (m.main_effect_interval == 0 || d == 0 || (run.round.r + 1) % m.main_effect_interval != 0) return std::nullopt;
  std::vector<std::pair<std::uint64_t, double>> scores(d);
  std::vector<double> g(n), h(n);
  for (std::size_t f = 0; f < d; ++f) scores[f] = {f, 0.0};
  for (std::size_t c = 0; c < run.k; ++c) {
    std::copy_n(run.class_grad.begin() + static_cast<std::ptrdiff_t>(c * n), n, g.begin());
    std::copy_n(run.class_hess.begin() + static_cast<std::ptrdiff_t>(c * n), n, h.begin());
    for (std::size_t f = 0; f < d; ++f)
      scores[f].second += score_feature_signal(m.split_pessimism, run.data, f, g, h, run.round.lambda);
  }
  return find_dominant_feature(m.gamma, scores, false, 0);
}

// The training and evaluation scores of a class tree with coupled values: a member row's output
// counts (n - 1)/n of its leaf's, n the member rows behind the leaf's coupled value (none for
// n <= 1), so that a row's own gradient does not pull its score; other rows get the full output.
void coupled_score_update(MulticlassRun& run, const DecisionTree& tree, const std::vector<std::uint8_t>& member,
                          std::span<const std::uint32_t> leaf_ids, const CoupledValues& coupled) {
  const double step = run.ctx.learning_rate;
  std::vector<double>& pred = run.out.pred;
  check(pred.size() == run.n_rows && leaf_ids.size() == run.n_rows && member.size() == run.n_rows,
        "scores of another row count");
  parallel_chunks(run.n_rows, 1 << 12, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) {
      const std::uint32_t leaf = leaf_ids[r];
      double o = leaf_output_binned(tree, run.data, leaf, r);
      if (member[r]) {
        const double n = leaf < coupled.counts.size() ? static_cast<double>(coupled.counts[leaf]) : 0.0;
        o = n <= 1.0 ? 0.0 : o * (n - 1.0) / n;
      }
      pred[r] += step * o;
    }
  });
  if (run.eval) {
    check(run.out.eval_pred.size() >= run.eval->n_rows, "evaluation scores shorter than the evaluation rows");
    add_tree_predictions_bin_matrix(tree, CodeMatrix{run.eval->codes.data(), run.eval->codes.size()}, run.eval->n_rows,
                                    run.out.eval_pred, step,
                                    CodeMatrix{run.eval->cll_codes.data(), run.eval->cll_codes.size()});
  }
}

// A joint class lookup replaces the node's lookup and its leaf terms (ramps, pair and interaction
// terms), as far as the tree holds them.
void take_joint_lookups(DecisionTree& tree, std::span<const std::optional<CatLookup>> lookups) {
  for (std::size_t i = 0; i < lookups.size() && i < tree.size(); ++i) {
    if (!lookups[i]) continue;
    tree.cat_lookups[i] = lookups[i];
    for (std::size_t t = i * tree.ramp_k; t < (i + 1) * tree.ramp_k; ++t) {
      if (t < tree.ramp_features.size()) tree.ramp_features[t] = kNoFeature;
      if (t < tree.ramp_slopes.size()) tree.ramp_slopes[t] = 0.0;
    }
    if (2 * i + 1 < tree.leaf_pair_features.size())
      tree.leaf_pair_features[2 * i] = tree.leaf_pair_features[2 * i + 1] = kNoFeature;
    if (i < tree.leaf_pair_slopes.size()) tree.leaf_pair_slopes[i] = 0.0;
    for (std::size_t t = i * tree.quad_n_interactions; t < (i + 1) * tree.quad_n_interactions; ++t)
      if (t < tree.quad_slopes.size()) tree.quad_slopes[t] = 0.0;
  }
}

// Every training row's leaf of a structure; its K class copies share it.
DecisionTree grow_member_structure(const MulticlassRun& run, const TreeSample& sample, std::span<const std::uint32_t> rows,
                                   const MultiOutputGrowParams& params, bool oblivious) {
  if (oblivious)
    return grow_multi_output_tree_oblivious(run.data, run.class_grad, run.class_hess, rows, sample.mask, params);
  return grow_multi_output_tree(run.data, run.class_grad, run.class_hess, rows, sample.mask, params);
}

std::vector<std::uint32_t> every_row_leaf(const MulticlassRun& run, const DecisionTree& tree) {
  std::vector<std::uint32_t> leaf(run.n_rows);
  parallel_chunks(run.n_rows, 1 << 14, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) leaf[i] = leaf_index_binned(tree, run.data, i);
  });
  return leaf;
}

namespace {

// Negative correlation in a class's leaves: each leaf's Newton step on the class gradient plus
// `shift` over `rows`, kept between 0 and the leaf's value (its Newton step on the class
// gradient alone), so the shift can only damp a leaf.
void damp_by_shift(DecisionTree& tree, const MulticlassRun& run, std::span<const std::uint32_t> rows,
                   std::span<const std::uint32_t> leaf_ids, const std::vector<double>& shift, double lambda) {
  std::vector<double> g(run.out.grad.begin(), run.out.grad.begin() + static_cast<std::ptrdiff_t>(run.n_rows));
  for (std::size_t i = 0; i < run.n_rows; ++i) g[i] += shift[i];
  const LeafSums s = leaf_sums(tree, run.data, rows, g, run.out.hess, leaf_ids);
  for (std::size_t i = 0; i < tree.size(); ++i) {
    if (tree.split_features[i] != kLeafFeature || s.count[i] == 0) continue;
    const double den = s.hess[i] + lambda;
    if (!(den > 0.0) || !std::isfinite(den) || !std::isfinite(s.grad[i])) continue;
    const double shifted = -s.grad[i] / den;
    const double v = tree.values[i];
    tree.values[i] = std::min(std::max(shifted, std::min(v, 0.0)), std::max(v, 0.0));
  }
}

// A single-round fit of a model file that averages probabilities (prob_avg): node i of the class-k
// copy of member j holds the smoothed share of member j's rows at i labelled k, or the class prior
// where none arrive. `first` is the round's first stored tree.
void probability_leaves(MulticlassRun& run, const std::vector<DecisionTree>& structures,
                        const std::vector<TreeSample>& samples, std::size_t first) {
  const std::size_t k = run.k, members = run.members;
  std::vector<double> prior(k, 0.5);
  for (const std::uint32_t y : run.row_class)
    if (y < k) prior[y] += 1.0;
  double total = 0.0;
  for (const double p : prior) total += p;
  if (!(total > 1e-12)) total = 1e-12;
  for (double& p : prior) p /= total;
  const double a = std::max(run.model.label_smooth, 0.0) * static_cast<double>(k);
  for (std::size_t j = 0; j < members; ++j) {
    const DecisionTree& structure = structures[j];
    const std::size_t nodes = structure.size();
    const TreeSample& sample = samples[j];
    const RowIds& rows = run.model.honest && !sample.roles.held_out.empty() ? sample.roles.held_out : sample.rows;
    std::vector<double> n_node(nodes, 0.0), n_class(nodes * k, 0.0);
    for (const std::uint32_t r : rows) {
      const std::uint32_t leaf = leaf_index_binned(structure, run.data, r);
      check(leaf < nodes, "a row's leaf beyond its tree");
      n_node[leaf] += 1.0;
      const std::uint32_t y = at(run.row_class, r);
      if (y < k) n_class[leaf * k + y] += 1.0;
    }
    for (std::size_t c = 0; c < k; ++c) {
      std::vector<double>& values = at(run.model.trees, first + c * members + j).values;
      check(values.size() >= nodes, "a class tree shorter than its member");
      for (std::size_t i = 0; i < nodes; ++i)
        values[i] = n_node[i] > 0.0 ? (a * prior[c] + n_class[i * k + c]) / (n_node[i] + a) : prior[c];
    }
  }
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
  // A single round that averages probabilities grows and fits on unit hessians.
  const bool probability_round = run.n_rounds == 1 && run.model.prob_avg;
  if (probability_round) {
    std::fill(run.class_hess.begin(), run.class_hess.end(), 1.0);
    std::fill(run.out.hess.begin(), run.out.hess.begin() + static_cast<std::ptrdiff_t>(n), 1.0);
  }

  const std::vector<double> probs = coupled_probabilities(run, run.prob);

  // Members: every draw (row samples, then per member its mask and its seed) is taken before
  // the member is grown, so the trees depend on the seed alone.
  std::optional<RowGroupSampler> groups;
  if (members >= 2) groups.emplace(run.ctx.groups, run.rng, n, members);
  const std::optional<std::uint64_t> main_effect = dominant_feature(run);
  std::vector<TreeSample> samples(members);
  std::vector<DecisionTree> structures(members);
  std::vector<double> member_lambda(members, run.round.lambda);
  // Out-of-bag bits of honest members, kept for each of the member's class trees.
  std::vector<std::vector<std::uint64_t>> in_sample;
  for (std::size_t j = 0; j < members; ++j) {
    if (run.interrupt && *run.interrupt && (*run.interrupt)()) throw FitInterrupted{};
    TreeSlot slot;
    slot.member = j;
    slot.members = members;
    slot.groups = groups ? &*groups : nullptr;
    slot.main_effect = main_effect;
    const std::size_t bits_before = in_sample.size();
    const bool drawn = draw_tree_sample(run.ctx, run.round, slot, run.data, run.rng, run.out.grad, run.out.hess,
                                        samples[j], in_sample);
    const RowRoles& roles = samples[j].roles;
    check(drawn && !roles.arbitrated && roles.calibration.empty() && (run.model.honest || roles.held_out.empty()),
          "a member tree's sample was not drawn plainly");
    if (in_sample.size() == bits_before) in_sample.emplace_back();
    const std::uint64_t seed = run.rng.next_u64();
    const MultiOutputGrowParams params = member_params(run, samples[j], seed, j, members, probs);
    member_lambda[j] = params.lambda_reg;
    structures[j] = grow_member_structure(run, samples[j], samples[j].fit_rows(), params,
                                          member_is_oblivious(run, samples[j], j, members));
  }

  // Coupled values of every member, from its held-out rows when honest.
  std::vector<CoupledValues> coupled(members);
  std::vector<std::vector<std::uint8_t>> member_rows(members);
  if (!probs.empty()) {
    const CoupledSettings settings = coupled_settings(run.model, k);
    for (std::size_t j = 0; j < members; ++j) {
      const TreeSample& sample = samples[j];
      coupled[j] = solve_coupled_node_values(structures[j], run.data, run.labels, probs,
                                             run.model.honest ? sample.roles.held_out : sample.rows, settings);
      member_rows[j].assign(n, 0);
      for (const std::uint32_t r : sample.rows) at(member_rows[j], r) = 1;
    }
  }

  // Negative correlation: each member's output (its structure's placeholder values) counts
  // against every class of the round's leaves, the same shift for every class.
  std::vector<double> ncl_shift;
  if (run.model.ncl_lambda > 0.0 && members >= 2) {
    ncl_shift.assign(n, 0.0);
    const double f = run.model.ncl_lambda / static_cast<double>(members);
    for (std::size_t j = 0; j + 1 < members; ++j)
      parallel_chunks(n, 1 << 14, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) ncl_shift[i] += f * tree_output_binned(structures[j], run.data, i);
      });
  }

  const LeafChain class_chain = build_leaf_chain(class_chain_options(run));

  // Lookup plans: per member, the key of each leaf's table, chosen from every class's gradients.
  std::vector<std::vector<std::optional<CatTupleSpec>>> keys(members);
  // Joint class lookups (a model file's multiclass_joint_cll): per member, K lists of node lookups.
  std::vector<std::vector<std::vector<std::optional<CatLookup>>>> joint(members);
  const QuorvelModel& m = run.model;
  if (m.adaptive_leaf_experts && m.cat_lookup_smooth > 0.0 && k >= 3) {
    const LeafPlanSettings plan{k, run.round.lambda, m.gamma, m.min_child_weight};
    const JointLookupSettings joint_settings{coupled_settings(m, k), m.min_child_weight, m.cat_lookup_smooth};
    for (std::size_t j = 0; j < members; ++j) {
      const TreeSample& sample = samples[j];
      const RowIds& rows = m.honest ? sample.roles.held_out : sample.rows;
      const std::vector<std::optional<LeafLookupPlan>> plans =
          choose_leaf_lookup_plan(structures[j], run.data, run.class_grad, run.class_hess, rows, plan);
      keys[j] = plan_table_keys(plans);
      if (m.multiclass_joint_cll && coupled[j].present())
        joint[j] = fit_joint_class_lookups(structures[j], run.data, run.labels, probs, rows, plans, coupled[j],
                                           joint_settings);
    }
  }

  std::vector<std::vector<std::uint32_t>> leaves(members);
  for (std::size_t j = 0; j < members; ++j) leaves[j] = every_row_leaf(run, structures[j]);
  // Whether the class leaves are the Newton refit over the member's rows (refit_class_leaves).
  const RobustLeafOptions robust{0.0, m.honest ? m.honest_tau : 0.0, m.leaf_trim_pct, m.leaf_median,
                                 m.leaf_median_blend, m.leaf_mad_clip, m.leaf_adaptive_blend_kappa, true};
  const bool plain_newton_leaves = !m.honest && !robust.any() && !m.adaptive_leaf_experts &&
                                   !(m.cat_lookup_smooth > 0.0) && !probability_round;

  // Per-class leaves, class-major and member-minor, as every class path stores its trees.
  for (std::size_t c = 0; c < k; ++c) {
    std::copy_n(run.class_grad.begin() + static_cast<std::ptrdiff_t>(c * n), n, run.out.grad.begin());
    std::copy_n(run.class_hess.begin() + static_cast<std::ptrdiff_t>(c * n), n, run.out.hess.begin());
    swap_class_scores(run, c);
    for (std::size_t j = 0; j < members; ++j) {
      DecisionTree tree = clone_decision_tree(structures[j]);
      TreeSample& sample = samples[j];
      refit_class_leaves(run, tree, sample, keys[j], leaves[j], member_lambda[j], coupled[j], c);
      if (!joint[j].empty()) take_joint_lookups(tree, joint[j][c]);
      if (!ncl_shift.empty())
        damp_by_shift(tree, run, m.honest ? sample.roles.held_out : sample.rows, leaves[j], ncl_shift,
                      member_lambda[j]);
      TreeLeafSums sums(tree, run.data, sample.rows, run.out.grad, run.out.hess, leaves[j], {});
      // The structure met the hessian floor on all classes together; a class leaf with less than
      // the floor of its own class's curvature takes the Newton step of its nearest ancestor that
      // holds it, as the leaves of a per-class tree always do.
      if (plain_newton_leaves && ncl_shift.empty() && !coupled[j].present() && joint[j].empty()) {
        const double lambda = member_lambda[j];
        hold_light_leaves(tree, sums.edit(), class_leaf_floor(m.min_child_weight), lambda,
                          [lambda](std::size_t, double g, double h, std::uint32_t n) {
                            return -g / (h + std::max(10.0 / static_cast<double>(n), 1.0) * lambda);
                          });
        // And one whose rows have lost their curvature takes no step, as a grown leaf does.
        std::vector<double> mass;
        if (!run.row_units.empty())
          mass = leaf_sums(tree, run.data, sample.rows, run.row_units, run.row_units, leaves[j]).grad;
        rest_flat_leaves(tree, sums.edit(), mass, lambda);
      }
      LeafChainTree chain{tree, sums};
      chain.data = &run.data;
      chain.grad = run.out.grad;
      chain.hess = run.out.hess;
      chain.lambda = member_lambda[j];
      chain.members = members;
      chain.round = run.round.r;
      if (m.honest) chain.held_out = sample.roles.held_out;
      chain.ensemble = run.model.trees;
      const double weight = run_leaf_chain(class_chain, chain);
      check(weight == 1.0, "class trees carry weight 1");
      sample.loo_scale = run.tree_scale;
      if (coupled[j].present()) {
        coupled_score_update(run, tree, member_rows[j], leaves[j], coupled[j]);
      } else {
        std::swap(run.ws.leaf_ids, leaves[j]);
        run.ws.leaf_ids_nodes = tree.size();
        update_predictions_stage(run.ctx, run.round, run.data, tree, run.ctx.learning_rate * weight, sample, run.ws,
                                 &sums, run.labels, nullptr, run.eval, run.out);
        std::swap(run.ws.leaf_ids, leaves[j]);
      }
      if (!in_sample[j].empty()) run.model.tree_in_sample.push_back(in_sample[j]);
      store_class_tree(run, std::move(tree));
    }
    swap_class_scores(run, c);
  }
  // The scores keep the refit values: the round's evaluation loss is theirs.
  if (probability_round) probability_leaves(run, structures, samples, run.model.trees.size() - k * members);
}

}  // namespace quorvel
