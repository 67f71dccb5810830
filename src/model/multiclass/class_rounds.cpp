// The per-class round and the pieces every class path shares: the class gradient rule, the
// probabilities and one class tree through the loop's stages.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "model/loop/early_stopping.h"
#include "model/model_record.h"
#include "model/multiclass/light_leaves.h"
#include "model/multiclass/multiclass_run.h"
#include "tree/walks/column_contributions.h"
#include "platform/failure.h"
#include "platform/parallel.h"
#include "tree/walks/traversal.h"

namespace quorvel {
namespace {

// Rows per parallel chunk, 16384. The chunked loops in this unit write only the entries of their
// own rows, so the chunks need no locking.
constexpr std::size_t kRowChunk = 1 << 14;

}  // namespace

// True when the variable is set and its value decodes fully. An unset variable and a malformed
// value both give false; an empty value gives true, since the loop is then not entered.
bool env_present(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return false;
  // Valid UTF-8: lead bytes with the right number of continuation bytes, no overlong forms,
  // no surrogates, nothing beyond U+10FFFF.
  const auto* s = reinterpret_cast<const unsigned char*>(v);
  while (*s) {
    const unsigned char c = *s;
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) { ++s; continue; }
    if ((c & 0xE0) == 0xC0) { extra = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { extra = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { extra = 3; cp = c & 0x07; }
    else return false;
    // The terminating zero is not a continuation byte, so a sequence cut short at the end of the
    // value returns here before anything past the terminator is read.
    for (std::size_t i = 1; i <= extra; ++i) {
      if ((s[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i] & 0x3F);
    }
    // The smallest code point that needs this many bytes. C0 80, for instance, decodes to 0, below
    // 0x80, and is rejected as overlong.
    const std::uint32_t min = extra == 1 ? 0x80 : extra == 2 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    s += extra + 1;
  }
  return true;
}

// Trees are stored round by round, class by class, with a class's members side by side. With 2
// trees per class and k = 3, trees 0 and 1 belong to class 0, 2 and 3 to class 1, 4 and 5 to class
// 2, and tree 6 starts class 0 again.
std::size_t MulticlassRun::class_of_tree(std::size_t t) const {
  const std::size_t per_class = std::max<std::size_t>(1, static_cast<std::size_t>(model.multiclass_trees_per_class));
  return (t / per_class) % k;
}

// Writes the softmax gradient and the diagonal hessian of class c alone. The probabilities are a
// parameter so that the same rule serves the training scores and the fold tracks. Longer g and h
// are allowed; entries past n_rows are left untouched.
void fill_class_gradient(const MulticlassRun& run, const std::vector<std::vector<double>>& prob, std::size_t c,
                         std::vector<double>& g, std::vector<double>& h) {
  const std::vector<double>& p = at(prob, c);
  check(g.size() >= run.n_rows && h.size() >= run.n_rows, "class gradient shorter than the rows");
  parallel_chunks(run.n_rows, kRowChunk, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const std::size_t y = run.row_class[i];
      const double w = class_weight(run, y);
      g[i] = w * (p[i] - class_target(run, y, c));
      const double hh = w * p[i] * (1.0 - p[i]);
      // A probability that rounds to 0 or 1 gives a zero hessian; the floor keeps it positive. The
      // comparison is false for NaN, so that case takes the floor as well.
      h[i] = hh > 1e-16 ? hh : 1e-16;
    }
  });
}

void fill_class_gradient(const MulticlassRun& run, std::size_t c, std::vector<double>& g, std::vector<double>& h) {
  fill_class_gradient(run, run.prob, c, g, h);
}

// Softmax of scores / t, row by row, into columns the caller has already sized to n_rows. With t =
// 2 and scores 1 and 3, the exponentials are exp(-1) = 0.368 and 1, which gives 0.269 and 0.731.
void class_probabilities(const MulticlassRun& run, const std::vector<std::vector<double>>& scores, double t,
                         std::vector<std::vector<double>>& prob) {
  const std::size_t k = run.k;
  check(prob.size() >= k && scores.size() >= k, "class scores or probabilities missing a class");
  const bool scaled = !(std::fabs(t - 1.0) < 1e-9);
  const double inv_t = 1.0 / t;
  parallel_chunks(run.n_rows, kRowChunk, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      // Subtracting the row's largest score keeps the exponents at or below 0 for a positive t.
      // With finite scores the largest term is exactly 1, so nothing overflows and the sum is
      // never 0.
      double m = -std::numeric_limits<double>::infinity();
      for (std::size_t c = 0; c < k; ++c) {
        const double x = scores[c][i];
        if (!std::isnan(x) && x > m) m = x;
      }
      double sum = 0.0;
      for (std::size_t c = 0; c < k; ++c) {
        const double x = scores[c][i];
        const double y = scaled ? std::exp((x - m) * inv_t) : std::exp(x - m);
        prob[c][i] = y;
        sum += y;
      }
      for (std::size_t c = 0; c < k; ++c) prob[c][i] /= sum;
    }
  });
}

void class_probabilities(MulticlassRun& run, const std::vector<std::vector<double>>& scores, double t) {
  class_probabilities(run, scores, t, run.prob);
}

// Grows one tree for the gradient in run.out, sets its leaves and adds its output to the running
// predictions, but does not store it. The caller fills out.grad and out.hess first, puts the
// scores to be moved in out.pred, and stores the tree afterwards.
DecisionTree grow_class_tree(MulticlassRun& run, std::size_t member, RowGroupSampler* groups,
                             std::optional<std::uint64_t> main_effect, bool anchored) {
  if (run.interrupt && *run.interrupt && (*run.interrupt)()) throw FitInterrupted{};
  TreeSlot slot;
  slot.member = member;
  slot.members = run.members;
  slot.groups = groups;
  slot.main_effect = main_effect;
  const bool drawn = draw_tree_sample(run.ctx, run.round, slot, run.data, run.rng, run.out.grad, run.out.hess,
                                      run.sample, run.model.tree_in_sample);
  check(drawn, "a class tree's sample was not drawn");
  // Drawn after the sample from the same generator: swapping the two would change both the sample
  // and the tree for a given seed.
  const std::uint64_t seed = run.rng.next_u64();
  const bool folded = run.folds.has_value();
  const bool shaped = !folded && !run.ncl_grad.empty();
  // Fold gradients take precedence over the negative-correlation ones, so ncl_grad has no effect
  // on a folded run. Only the folded case replaces the hessian too; a shaped gradient is paired
  // with the class hessian.
  const std::vector<double>& split_g = folded ? run.out.fold_grad : shaped ? run.ncl_grad : run.out.grad;
  GrownTree grown = grow_stage(run.ctx, run.round, run.data, run.sample, split_g,
                               folded ? run.out.fold_hess : run.out.hess, seed, run.ws,
                               anchored ? &run.out.anchors : nullptr);
  DecisionTree& tree = grown.tree;
  // The leaf sums use the class gradient even if the splits were chosen on another one, which is
  // why the chain is told below that the vectors differ.
  TreeLeafSums fit_sums(tree, run.data, run.sample.fit_rows(), run.out.grad, run.out.hess, run.ws.leaf_ids,
                        grown.groups);
  LeafChainTree chain{tree, fit_sums};
  chain.grown_on_other_vectors = folded || shaped;
  chain.other_split_vectors = folded || shaped;
  chain.lambda = run.round.lambda;
  chain.members = run.members;
  chain.round = run.round.r;
  // An honest tree's leaves come from its estimation rows; the empirical-Bayes step reads
  // every tree already in the model, of every class.
  chain.held_out = run.sample.roles.held_out;
  chain.ensemble = run.model.trees;
  chain.data = &run.data;
  chain.grad = run.out.grad;
  chain.hess = run.out.hess;
  // An oblivious level splits every node by one rule, also where a child is left with less than
  // the hessian floor: such a leaf keeps the grower's value of its nearest ancestor that holds it.
  if (run.sample.variant.policy == GrowPolicy::oblivious && !chain.grown_on_other_vectors)
    hold_light_leaves(tree, fit_sums.edit(), class_leaf_floor(run.model.min_child_weight), run.round.lambda,
                      [&tree](std::size_t a, double, double, std::uint32_t) { return tree.values[a]; });
  const double weight = run_leaf_chain(run.ctx.leaf_chain, chain);
  check(weight == 1.0, "class trees carry weight 1");
  run.sample.loo_scale = run.tree_scale;
  // The sums can stand in for the whole sample only when the roles are plain and the fit rows are
  // as many as the sampled rows; otherwise the stage gets a null pointer.
  const bool fit_is_sample = run.sample.plain_roles() && run.sample.fit_rows().size() == run.sample.rows.size();
  update_predictions_stage(run.ctx, run.round, run.data, tree, run.ctx.learning_rate * weight, run.sample, run.ws,
                           fit_is_sample ? &fit_sums : nullptr, run.labels, nullptr, run.eval, run.out);
  // The anchors handed to the grower are kept in step with the trees added so far, at the same
  // rate as the predictions. The confused-pair round passes anchored = false and leaves them
  // alone.
  if (anchored) add_column_contributions(tree, run.data, run.ctx.learning_rate * weight, run.out.anchors);
  // The tree is a member of a local object, which a plain return would copy; the move avoids that.
  return std::move(grown.tree);
}

// The two vectors grow together so that a weight and its tree share an index. That index also
// decides the tree's class in class_of_tree, so the order of calls matters.
void store_class_tree(MulticlassRun& run, DecisionTree tree) {
  run.model.dart_tree_weights.push_back(1.0);
  run.model.trees.push_back(std::move(tree));
}

void per_class_round(MulticlassRun& run) {
  // Under fold ordering the class trees choose their splits on the gradients at the fold tracks;
  // their leaf values come from the gradients at the training scores, as without it.
  const bool folded = run.folds.has_value();
  if (folded) {
    run.fold_prob.resize(run.k);
    for (auto& p : run.fold_prob) p.resize(run.n_rows);
    // Computed once, before any tree of the round advances the tracks, so that later classes do
    // not see the moves of earlier ones. run.prob is likewise only read here and must be filled
    // before the round.
    class_probabilities(run, run.folds->tracks(), run.temperature, run.fold_prob);
    run.out.fold_grad.resize(run.n_rows);
    run.out.fold_hess.resize(run.n_rows);
  }
  for (std::size_t c = 0; c < run.k; ++c) {
    fill_class_gradient(run, c, run.out.grad, run.out.hess);
    if (folded) fill_class_gradient(run, run.fold_prob, c, run.out.fold_grad, run.out.fold_hess);
    // Brings the scores of class c into out.pred for the stages; the matching call at the end of
    // the loop body puts them back.
    swap_class_scores(run, c);
    run.ncl_grad.clear();
    std::optional<RowGroupSampler> groups;
    if (run.members >= 2) groups.emplace(run.ctx.groups, run.rng, run.n_rows, run.members);
    // Chosen once per class, on the vectors the splits will use, and shared by all its members.
    const std::optional<std::uint64_t> main_effect =
        main_effect_feature(run.ctx, run.round, run.data, run.labels, nullptr,
                            folded ? run.out.fold_grad : run.out.grad, folded ? run.out.fold_hess : run.out.hess);
    for (std::size_t j = 0; j < run.members; ++j) {
      DecisionTree tree = grow_class_tree(run, j, groups ? &*groups : nullptr, main_effect, true);
      if (run.folds) {
        // The leaf ids left in the workspace are reused only if they cover every row and were
        // recorded for a tree of this node count. Otherwise an empty span is passed.
        const bool known = run.ws.leaf_ids.size() == run.n_rows && run.ws.leaf_ids_nodes == tree.size();
        const std::span<const std::uint32_t> recorded =
            known ? std::span<const std::uint32_t>(run.ws.leaf_ids) : std::span<const std::uint32_t>{};
        const double step = run.ctx.learning_rate * run.model.multiclass_tree_lr_scale * run.tree_scale;
        run.folds->advance(tree, run.data, recorded, run.out.grad, run.out.hess, c, run.round.lambda, step);
        if (c == 0 && run.round.r < 3 && env_present("QRV_DEBUG_FOB")) {
          // The training scores of class 0 are in out.pred while its trees are added.
          write_stderr("[fob-debug] round=" + std::to_string(run.round.r) +
                       " k=0 track-divergence=" + format_fixed6(run.folds->divergence(run.out.pred)) + "\n");
        }
      }
      // Negative correlation: the class's later members choose their splits on a gradient that
      // counts this member's output against them; their leaf values stay Newton steps on the
      // class gradient.
      const double ncl = run.model.ncl_lambda;
      // The last member has no successor to shape, so its output is not added.
      if (ncl > 0.0 && j + 1 < run.members) {
        if (run.ncl_grad.empty()) run.ncl_grad = run.out.grad;
        // With ncl_lambda 0.5 and a tree scale of 0.5, an output of 0.2 raises the row's gradient
        // by 0.05, which steers the next member towards a lower output there.
        const double f = ncl * run.tree_scale;
        parallel_chunks(run.n_rows, kRowChunk, [&](std::size_t b, std::size_t e) {
          for (std::size_t i = b; i < e; ++i) run.ncl_grad[i] += f * tree_output_binned(tree, run.data, i);
        });
      }
      // Stored last: the tree is moved from here, and the steps above still read it.
      store_class_tree(run, std::move(tree));
    }
    swap_class_scores(run, c);
  }
}

}  // namespace quorvel
