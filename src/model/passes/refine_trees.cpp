#include "model/passes/refine_trees.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "model/leaf_chain/stein_shrinkage.h"
#include "model/leaf_chain/tree_scaling.h"
#include "model/passes/ensemble_scores.h"
#include "model/passes/leaf_term_layout.h"
#include "model/run/objectives.h"
#include "platform/failure.h"
#include "platform/numeric.h"
#include "platform/parallel.h"
#include "platform/random.h"
#include "tree/splits/split_gain.h"
#include "tree/walks/traversal.h"

namespace quorvel {
namespace {

enum class Loss : std::uint8_t { squared, logistic, poisson, rank };

// The loss the refinement fits: the task's own where squared error on the raw score would fit
// the wrong target (a "poisson" score is a log-mean, a "rank" score only orders the rows).
Loss refine_loss(const std::string& task) {
  if (task == "binary") return Loss::logistic;
  if (task == "poisson") return Loss::poisson;
  if (task == "rank") return Loss::rank;
  return Loss::squared;
}

constexpr double kMinHess = 1e-16;

// Gradient and hessian in z of the loss at score z and label y of a loss whose row depends on its
// own score alone ("rank" takes its terms from every pair: rank_pair_gradients).
std::pair<double, double> loss_grad_hess(Loss loss, double z, double y) {
  switch (loss) {
    case Loss::logistic:
    case Loss::rank: {
      const double p = 1.0 / (1.0 + std::exp(-z));
      return {p - y, std::max(p * (1.0 - p), kMinHess)};
    }
    case Loss::poisson: {
      const double mu = std::min(std::exp(z), 1e15);
      return {mu - y, std::max(mu, kMinHess)};
    }
    case Loss::squared:
      break;
  }
  return {z - y, 1.0};
}

using Sums = std::pair<double, double>;
Sums add(Sums a, Sums b) { return {a.first + b.first, a.second + b.second}; }

// One tree's turn of a pass, with its buffers kept from tree to tree.
struct TreeTurn {
  Loss loss;
  const BinnedData& data;
  const LeafTermLayout& layout;
  LeafTermSolver terms;  // only its output() is used, which is safe from several threads
  std::span<const double> labels;
  std::vector<double>& scores;
  std::vector<double> g, h, o, c0;
  // "rank": the weights that put the used rows, and only they, in pairs; the scores of a trial
  // step and their pair terms.
  std::vector<double> pair_weight, trial, tg, th;
  std::vector<std::uint8_t> use;
  std::vector<LeafTermFit> fits;
  std::span<const double> weight;  // per row, or empty: every row weighs 1
  double member_share = 1.0;
  // Whether a tree moves by damping x its step x the step factor of the way to its re-solve, or
  // by the step factor alone.
  bool damped = false;
  double damping = 0.0;
  double cap = std::numeric_limits<double>::infinity();  // the step cap of a stored value
  // The Stein shrinkage the fit's trees took (stein_leaves), which each re-solve takes too; none
  // where the fit's leaves are plain Newton steps.
  std::optional<SteinOptions> stein;
  std::vector<double> clipped;  // per node: what the cap took off its rows' contribution, or empty

  TreeTurn(Loss l, const BinnedData& d, const LeafTermLayout& lay, std::span<const double> y, std::vector<double>& s,
           std::span<const double> w)
      : loss(l), data(d), layout(lay), terms(lay, d), labels(y), scores(s), g(s.size()), h(s.size()), o(s.size()),
        c0(s.size()), use(s.size()), weight(w) {}

  // "rank": g and h become the terms of every pair of used rows of different class at `at`
  // (rank_pair_gradients; one class only: the logistic loss per row), each row's weighed by its
  // weight, as the rounds' are. Unused rows get 0.
  void rank_terms(const std::vector<double>& at, std::vector<double>& gr, std::vector<double>& hr) {
    const std::size_t n = scores.size();
    pair_weight.resize(n);
    for (std::size_t r = 0; r < n; ++r) pair_weight[r] = use[r] ? (weight.empty() ? 1.0 : weight[r]) : 0.0;
    rank_pair_gradients(labels.first(n), at, gr, hr, pair_weight);
    for (std::size_t r = 0; r < n; ++r) {
      gr[r] *= pair_weight[r];
      hr[r] *= pair_weight[r];
    }
  }

  // "rank": the step factor in [0, 2] where the derivative in a of the used rows' pair loss at
  // score + a x o, plus the ridge's, crosses 0. That derivative, sum o x g, rises with a (the loss
  // is convex), so the root is bracketed and every step stays inside the bracket: the Newton step
  // on the rows' own curvature sum h o^2, which leaves out what the pairs share, or else halving.
  double rank_step_factor(Sums ridge) {
    const std::size_t n = scores.size();
    trial.resize(n);
    tg.resize(n);
    th.resize(n);
    const auto slope = [&](double a) {
      for (std::size_t r = 0; r < n; ++r) trial[r] = scores[r] + a * o[r];
      rank_terms(trial, tg, th);
      Sums s{ridge.first + a * ridge.second, ridge.second};
      for (std::size_t r = 0; r < n; ++r)
        if (use[r]) s = add(s, Sums{o[r] * tg[r], th[r] * o[r] * o[r]});
      return s;
    };
    double lo = 0.0, hi = 2.0, a = 1.0;
    for (int step = 0; step < 8; ++step) {
      const auto [d, c] = slope(a);
      if (!std::isfinite(d)) break;
      (d > 0.0 ? hi : lo) = a;
      const double next = a - d / c;
      const bool inside = std::isfinite(next) && next > lo && next < hi;
      const double moved = inside ? next : 0.5 * (lo + hi);
      const bool settled = std::fabs(moved - a) < 1e-4;
      a = moved;
      if (settled || hi - lo < 1e-3) break;
    }
    return std::min(std::max(a, 0.0), 2.0);
  }

  // Step factor a of the move o: the minimiser, in [0, 2], of the used rows' loss of score + a x o
  // plus the leaves' ridge, which adds ridge.first + a x ridge.second to the derivative in a;
  // closed form for squared error, at most five Newton steps from 1 otherwise.
  double step_factor(Sums ridge) {
    if (loss == Loss::rank) return rank_step_factor(ridge);
    const std::size_t n = scores.size();
    const auto reduce = [&](auto&& row) {
      return parallel_reduce_ordered(
          n, kPassRowChunk, Sums{0.0, 0.0},
          [&](std::size_t b, std::size_t e) {
            Sums s{0.0, 0.0};
            if (weight.empty()) {
              for (std::size_t r = b; r < e; ++r)
                if (use[r]) s = add(s, row(r));
            } else {
              for (std::size_t r = b; r < e; ++r)
                if (use[r]) {
                  const Sums t = row(r);
                  s = add(s, Sums{weight[r] * t.first, weight[r] * t.second});
                }
            }
            return s;
          },
          add, kPassSequentialRows);
    };
    if (loss == Loss::squared) {
      const Sums s = reduce([&](std::size_t r) { return Sums{(scores[r] - labels[r]) * o[r], o[r] * o[r]}; });
      const double den = s.second + ridge.second;
      if (!(den > 1e-30)) return 1.0;
      const double a = -(s.first + ridge.first) / den;
      return std::isfinite(a) ? std::min(std::max(a, 0.0), 2.0) : 1.0;
    }
    double a = 1.0;
    for (int step = 0; step < 5; ++step) {
      const Sums s = reduce([&](std::size_t r) {
        const auto [gz, hz] = loss_grad_hess(loss, scores[r] + a * o[r], labels[r]);
        return Sums{o[r] * gz, hz * o[r] * o[r]};
      });
      const double ga = s.first + ridge.first + a * ridge.second, ha = s.second + ridge.second;
      if (!(std::fabs(ha) >= 1e-30)) break;
      const double next = a - ga / ha;
      if (!std::isfinite(next)) break;
      a = std::min(std::max(next, 0.0), 2.0);
    }
    return a;
  }

  // A re-solved plain leaf whose used rows' hessian sum rests flat for their weight (rests_flat
  // under the layout's ridge) takes no step, as a grown leaf: its value and terms become 0. Its
  // gradient over a vanishing hessian would push its rows on toward the flat side of the loss,
  // tree after tree. Squared error has the same curvature everywhere.
  void rest_flat_leaves(const DecisionTree& tree, std::span<const std::uint32_t> ids) {
    if (loss == Loss::squared || !flat_rule_in_force(layout.lambda)) return;
    std::vector<double> hs(tree.size(), 0.0), ws(tree.size(), 0.0);
    for (std::size_t r = 0; r < scores.size(); ++r) {
      if (!use[r]) continue;
      const std::uint32_t leaf = ids[r];
      hs[leaf] += h[r];
      ws[leaf] += weight.empty() ? 1.0 : weight[r];
    }
    for (std::size_t i = 0; i < tree.size() && i < fits.size(); ++i) {
      if (tree.split_features[i] != kLeafFeature || !plain_leaf(tree, i) || !(ws[i] > 0.0)) continue;
      if (!rests_flat(hs[i], ws[i], layout.lambda)) continue;
      LeafTermFit& f = fits[i];
      f.value = 0.0;
      std::fill(f.slopes.begin(), f.slopes.end(), 0.0);
      std::fill(f.quad.begin(), f.quad.end(), 0.0);
    }
  }

  // A re-solved plain leaf of a "poisson" score steps up no further than its rows' optimum, as a
  // grown leaf (bound_log_mean_resolved): that of its used rows and that of every row it moves.
  // A leaf fitted with terms is held by the mean of its rows' outputs, its constant moved as much
  // as that mean is held: the terms keep their shape.
  void hold_log_mean_leaves(const DecisionTree& tree, std::span<const std::uint32_t> ids) {
    if (loss != Loss::poisson) return;
    const std::size_t nodes = tree.size();
    std::vector<double> gs(nodes, 0.0), hs(nodes, 0.0), ss(nodes, 0.0);
    std::vector<double> ga(nodes, 0.0), ha(nodes, 0.0), sa(nodes, 0.0), oa(nodes, 0.0);
    for (std::size_t r = 0; r < scores.size(); ++r) {
      const std::uint32_t leaf = ids[r];
      ga[leaf] += g[r];
      ha[leaf] += h[r];
      sa[leaf] += h[r] * c0[r];
      if (!use[r]) continue;
      gs[leaf] += g[r];
      hs[leaf] += h[r];
      ss[leaf] += h[r] * c0[r];
    }
    std::vector<std::uint8_t> sloped(nodes, 0);
    for (std::size_t i = 0; i < nodes && i < fits.size(); ++i) {
      LeafTermFit& f = fits[i];
      if (tree.split_features[i] != kLeafFeature || !plain_leaf(tree, i)) continue;
      if (std::any_of(f.slopes.begin(), f.slopes.end(), [](double x) { return x != 0.0; }) ||
          std::any_of(f.quad.begin(), f.quad.end(), [](double x) { return x != 0.0; })) {
        sloped[i] = 1;
        continue;
      }
      if (f.value != f.mean) continue;
      f.value = f.mean = bound_log_mean_resolved(bound_log_mean_resolved(f.value, gs[i], hs[i], ss[i]), ga[i], ha[i], sa[i]);
    }
    if (std::none_of(sloped.begin(), sloped.end(), [](std::uint8_t b) { return b != 0; })) return;
    for (std::size_t r = 0; r < scores.size(); ++r)
      if (sloped[ids[r]]) oa[ids[r]] += h[r] * terms.output(tree, ids[r], fits[ids[r]], r);
    for (std::size_t i = 0; i < nodes && i < fits.size(); ++i) {
      if (!sloped[i] || !(ha[i] > 0.0)) continue;
      const double mean = oa[i] / ha[i];
      const double held = bound_log_mean_resolved(mean, ga[i], ha[i], sa[i]);
      if (held != mean && std::isfinite(mean)) fits[i].value -= mean - held;
    }
  }

  // A re-solve fits a leaf to its rows again, noise and all: where the fit's trees were shrunk,
  // each re-solved leaf is damped as a fresh tree's is, on the rows the re-solve used (n_refine on
  // noisy data otherwise undid the shrinkage: held-out "binary" 0.739 -> 0.908). Trees with
  // slopes keep their re-solve: the shrinkage reads plain leaf values.
  void shrink_resolved_leaves(const DecisionTree& tree, std::span<const std::uint32_t> ids) {
    if (!stein || fits.size() < tree.size()) return;
    DecisionTree solved = tree;
    for (std::size_t i = 0; i < tree.size(); ++i) {
      if (tree.split_features[i] != kLeafFeature) continue;
      const LeafTermFit& f = fits[i];
      if (!plain_leaf(tree, i) || std::any_of(f.slopes.begin(), f.slopes.end(), [](double x) { return x != 0.0; }) ||
          std::any_of(f.quad.begin(), f.quad.end(), [](double x) { return x != 0.0; }))
        return;
      solved.values[i] = f.value;
    }
    std::vector<std::uint32_t> rows;
    for (std::size_t r = 0; r < use.size(); ++r)
      if (use[r]) rows.push_back(static_cast<std::uint32_t>(r));
    if (!stein_shrink_tree(solved, data, g, h, rows, *stein, ids)) return;
    for (std::size_t i = 0; i < tree.size(); ++i)
      if (tree.split_features[i] == kLeafFeature) fits[i].value = fits[i].mean = solved.values[i];
  }

  void run(DecisionTree& tree, std::span<const std::uint32_t> ids, double st, std::size_t t,
           const InSampleMarks& marks, const std::vector<std::uint8_t>& mask) {
    const std::size_t n = scores.size();
    // Out of the scores goes the part of the tree the pass re-solves: each plain leaf's value and
    // the terms the layout owns. Lookup cells and the kept terms (a leaf-pair term, terms of
    // another layout) stay in, as they stay in the tree.
    parallel_chunks(
        n, kPassRowChunk,
        [&](std::size_t b, std::size_t e) {
          for (std::size_t r = b; r < e; ++r) {
            const std::uint32_t leaf = ids[r];
            // The gradient is that of the expansion at the scores that hold the tree (see
            // stored_per_contribution); a rank row's reads every row's score and comes below.
            const bool own = loss != Loss::rank;
            if (own) std::tie(g[r], h[r]) = loss_grad_hess(loss, scores[r], labels[r]);
            c0[r] = plain_leaf(tree, leaf)
                        ? st * (leaf_output_binned(tree, data, leaf, r) - kept_leaf_terms(tree, leaf, layout, data, r))
                        : 0.0;
            if (own) {
              g[r] -= h[r] * c0[r];
              if (!weight.empty()) {
                g[r] *= weight[r];
                h[r] *= weight[r];
              }
            }
            scores[r] -= c0[r];
            use[r] = (mask.empty() || mask[r] != 0) && !marks.marked(t, r);
          }
        },
        kPassSequentialRows);
    // A rank row's terms read the scores of the rows of the other class, once every chunk is done.
    // They are taken on every pair, as the rounds took them: against one partner a row they carry
    // the draw of the partner as noise, which the shrinkage read as the leaves' own and shrank the
    // re-solves toward their pooled value (n_refine raised the all-pairs training loss, 0.139 ->
    // 0.146 at lambda_reg 0 on 600 rows).
    if (loss == Loss::rank) rank_terms(scores, g, h);
    resolve_tree_leaves(tree, ids, use, g, h, layout, data, fits);
    shrink_resolved_leaves(tree, ids);
    rest_flat_leaves(tree, ids);
    hold_log_mean_leaves(tree, ids);
    order_constrained_leaves(tree, layout, fits);
    parallel_chunks(
        n, kPassRowChunk,
        [&](std::size_t b, std::size_t e) {
          for (std::size_t r = b; r < e; ++r) {
            const std::uint32_t leaf = ids[r];
            o[r] = plain_leaf(tree, leaf) ? terms.output(tree, leaf, fits[leaf], r) : 0.0;
          }
        },
        kPassSequentialRows);
    // The tree moves from its current contribution c0 toward the re-solved one: o becomes that move
    // and the scores take c0 back.
    parallel_chunks(
        n, kPassRowChunk,
        [&](std::size_t b, std::size_t e) {
          for (std::size_t r = b; r < e; ++r) {
            o[r] -= c0[r];
            scores[r] += c0[r];
          }
        },
        kPassSequentialRows);
    // The search weighs the ridge the re-solve weighs on each leaf's value: on the bare training
    // loss, rows that a deep tree's leaves nearly separate keep paying for ever larger values, and
    // the factor would run to its cap on every tree.
    Sums ridge{0.0, 0.0};
    for (std::size_t i = 0; i < tree.size(); ++i)
      if (tree.split_features[i] == kLeafFeature && plain_leaf(tree, i)) {
        const double v0 = st * tree.values[i], dv = fits[i].value - v0;
        ridge = add(ridge, Sums{layout.lambda * v0 * dv, layout.lambda * dv * dv});
      }
    // A damped move is scaled like a boosting round's step: the leaves were chosen on these rows,
    // and a full re-solve of every tree fits their noise (see refine_trees).
    // A member of a round of M trees carries 1 / M of the round's step and moves by that share.
    const double share = (damped ? damping * std::fabs(st) : 1.0) * member_share;
    const double w = st == 0.0 ? 0.0 : std::min(share * step_factor(ridge), 1.0);
    if (!(w > 0.0)) return;
    const double per = stored_per_contribution(st);
    const auto blend = [w, per](double old, double solved) { return (1.0 - w) * old + w * solved * per; };
    // A leaf the step cap holds back moves its rows' scores by that much less than o x w.
    clipped.clear();
    for (std::size_t i = 0; i < tree.size(); ++i) {
      if (tree.split_features[i] != kLeafFeature || !plain_leaf(tree, i)) continue;
      LeafTermFit& f = fits[i];
      f.value = blend(tree.values[i], f.value);
      if (std::fabs(f.value) > cap) {
        const double capped = capped_value(f.value, cap);
        clipped.resize(tree.size(), 0.0);
        clipped[i] = st * (capped - f.value);
        f.value = capped;
      }
      if (layout.owns_slots())
        for (std::size_t j = 0; j < f.slopes.size(); ++j) {
          const std::size_t slot = i * layout.k + j;
          f.slopes[j] = blend(slot < tree.ramp_slopes.size() ? tree.ramp_slopes[slot] : 0.0, f.slopes[j]);
        }
      for (std::size_t q = 0; q < f.quad.size(); ++q) {
        const std::size_t slot = i * layout.pairs.size() + q;
        f.quad[q] = blend(slot < tree.quad_slopes.size() ? tree.quad_slopes[slot] : 0.0, f.quad[q]);
      }
      store_leaf_terms(tree, i, f, 1.0, layout);
    }
    parallel_chunks(
        n, kPassRowChunk,
        [&](std::size_t b, std::size_t e) {
          for (std::size_t r = b; r < e; ++r) scores[r] += o[r] * w;
          if (!clipped.empty())
            for (std::size_t r = b; r < e; ++r) scores[r] += clipped[ids[r]];
        },
        kPassSequentialRows);
  }
};

}  // namespace

double pass_training_loss(const std::string& task, std::span<const double> labels, std::span<const double> scores,
                          std::span<const double> weights) {
  const std::size_t n = scores.size();
  check(labels.size() >= n && (weights.empty() || weights.size() >= n), "loss inputs shorter than the rows");
  Loss loss = refine_loss(task);
  std::vector<std::size_t> partner;
  if (loss == Loss::rank) {
    partner = rank_partners(labels.first(n), weights.empty() ? weights : weights.first(n));
    if (partner.empty()) loss = Loss::logistic;
  }
  const auto row_loss = [&](std::size_t r) {
    switch (loss) {
      case Loss::logistic:
      case Loss::rank: {
        const bool pair = loss == Loss::rank;
        const double z = pair ? scores[r] - scores[partner[r]] : scores[r];
        const double y = pair ? (labels[r] > 0.5 ? 1.0 : 0.0) : labels[r];
        return softplus(z) - y * z;
      }
      case Loss::poisson:
        return std::exp(scores[r]) - labels[r] * scores[r];
      case Loss::squared:
        break;
    }
    const double d = scores[r] - labels[r];
    return 0.5 * d * d;
  };
  const double total = parallel_reduce_ordered(
      n, kPassRowChunk, 0.0,
      [&](std::size_t b, std::size_t e) {
        double s = 0.0;
        for (std::size_t r = b; r < e; ++r) {
          const double w = weights.empty() ? 1.0 : weights[r];
          if (w != 0.0) s += w * row_loss(r);
        }
        return s;
      },
      [](double a, double b) { return a + b; }, kPassSequentialRows);
  return std::isnan(total) ? std::numeric_limits<double>::infinity() : total;
}

InSampleMarks::InSampleMarks(const QuorvelModel& model, std::size_t n_rows) : marks_(model.tree_in_sample) {
  const std::size_t words = (n_rows + 63) / 64;
  for (std::size_t t = 0; t < marks_.size() && t < model.trees.size(); ++t)
    check(marks_[t].size() >= words, "in-sample marks shorter than the training rows");
}

void refine_trees(QuorvelModel& model, const BinnedData& data, std::span<const double> labels,
                  std::span<const double> start, std::size_t n_rows, std::uint64_t n_passes,
                  const RefineOptions& options) {
  if (n_passes == 0 || model.trees.empty()) return;
  check(labels.size() >= n_rows && start.size() == n_rows, "refinement inputs shorter than the rows");
  check(options.weights.empty() || options.weights.size() >= n_rows, "row weights shorter than the rows");
  const bool damped = options.damped;
  const std::function<void()>& poll = options.poll;
  // Before the scores: bringing a tree to the layout can drop slopes of features it has no slot for.
  const LeafTermLayout layout = prepare_leaf_term_layout(model, data, n_rows);
  const LeafIdCache cache(model.trees, data, n_rows, poll);
  std::vector<std::uint32_t> scratch;
  std::vector<double> scores(start.begin(), start.end());
  for (std::size_t t = 0; t < model.trees.size(); ++t) {
    if (poll) poll();
    add_leaf_outputs(model.trees[t], data, cache.ids(t, scratch), scores, tree_step(model, t));
  }
  const InSampleMarks marks(model, n_rows);
  const std::span<const double> weights = options.weights.empty() ? options.weights : options.weights.first(n_rows);
  TreeTurn turn(refine_loss(model.task), data, layout, labels.first(n_rows), scores, weights);
  const bool mask_on = n_rows > 100 && n_passes > 1;
  // The passes of a call share one damped move: more passes settle the trees against each other
  // rather than fit the training rows further.
  turn.damped = damped;
  turn.member_share = options.member_share;
  turn.cap = step_cap(model.max_delta_step, options.member_share);
  turn.damping = std::min(std::max(model.refine_alpha, 0.0), 1.0) / static_cast<double>(n_passes);
  if (model.stein_leaves)
    turn.stein = SteinOptions{.lambda = layout.lambda, .clamp_noise = model.task != "regression",
                              .by_levels = model.stein_levels, .monotone = model.monotone_constraints};
  std::vector<std::uint8_t> mask;
  ChaChaRng rng(model.seed + 999);
  for (std::uint64_t p = 0; p < n_passes; ++p) {
    if (mask_on) {
      mask.resize(n_rows);
      for (std::size_t r = 0; r < n_rows; ++r) mask[r] = rng.next_double() < 0.8 ? 1 : 0;
    }
    for (std::size_t t = 0; t < model.trees.size(); ++t) {
      if (poll) poll();
      turn.run(model.trees[t], cache.ids(t, scratch), tree_step(model, t), t, marks, mask);
    }
  }
}

}  // namespace quorvel
