// The ordered multi-output round of "multiclass": for every bucket and every member, one
// multi-output tree grown on the rows of the other buckets from gradients that no tree of those
// rows' own bucket shaped; each structure is stored as K class trees with their own leaves. The
// class leaves of bucket b's trees are fitted to the gradients of b's own copy over the member
// rows, so every copy is a boosting run on the other buckets' rows that corrects its own errors:
// leaves fitted to the other copies' gradients would feed each copy their errors instead, and the
// copies would drift apart round after round. The training, evaluation and bucket scores take
// every class tree only after its whole leaf chain, so early stopping and the next round's bucket
// gradients see the trees exactly as stored.
#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "model/leaf_chain/leaf_chain.h"
#include "model/loop/feature_masks.h"
#include "model/loop/sampling.h"
#include "model/model_record.h"
#include "model/multiclass/multi_output_parts.h"
#include "model/multiclass/multiclass_run.h"
#include "platform/failure.h"
#include "tree/growers/grow_multi_output.h"
#include "tree/walks/batch_update.h"

namespace quorvel {
namespace {

// The member row lists of one bucket, drawn from its training rows: windows of one shuffle for
// antithetic members sampled without replacement, else one subset per member.
std::vector<RowIds> member_rows(MulticlassRun& run, const std::vector<std::uint32_t>& rows) {
  const QuorvelModel& m = run.model;
  const std::size_t members = run.members, n = rows.size();
  const double rate = m.subsample_rate;
  std::vector<RowIds> out(members);
  if (members >= 2 && m.antithetic_subtrees && !m.use_bootstrap && rate > 0.0 && rate < 1.0) {
    RowIds perm = rows;
    if (n > 1) run.rng.partial_shuffle(std::span<std::uint32_t>(perm), n);
    const std::size_t floor_take = static_cast<std::size_t>(std::floor(rate * static_cast<double>(n)));
    const std::size_t take = std::min(std::max<std::size_t>(n - 1, 1), std::max<std::size_t>(floor_take, 1));
    for (std::size_t i = 0; i < members; ++i) {
      const std::size_t start = n * i / members;
      out[i].resize(take);
      for (std::size_t q = 0; q < take; ++q) out[i][q] = perm[(start + q) % n];
    }
    return out;
  }
  for (std::size_t i = 0; i < members; ++i) out[i] = sample_index_subset(m.use_bootstrap, run.rng, rows, rate);
  return out;
}

struct BucketTree {
  DecisionTree structure;
  TreeSample sample;  // the member's rows (all of them fit) and mask
  std::size_t bucket = 0;
  std::vector<std::uint32_t> leaves;  // every training row's leaf
};

}  // namespace

void ordered_multi_output_round(MulticlassRun& run) {
  check(run.buckets.has_value(), "an ordered round without buckets");
  OrderedBuckets& buckets = *run.buckets;
  const QuorvelModel& m = run.model;
  const std::size_t n = run.n_rows, k = run.k, members = run.members, nb = buckets.count();
  // The probabilities come from each row's own bucket (the driver computed them); the class
  // matrices are filled from them.
  run.class_grad.resize(k * n);
  run.class_hess.resize(k * n);
  for (std::size_t c = 0; c < k; ++c) {
    fill_class_gradient(run, c, run.out.grad, run.out.hess);
    std::copy_n(run.out.grad.begin(), n, run.class_grad.begin() + static_cast<std::ptrdiff_t>(c * n));
    std::copy_n(run.out.hess.begin(), n, run.class_hess.begin() + static_cast<std::ptrdiff_t>(c * n));
  }

  // The rows' ordered probabilities, row by row, for coupled structures.
  const std::vector<double> probs = coupled_probabilities(run, run.prob);

  // Buckets and members in order: they share the main generator.
  const std::optional<std::uint64_t> main_effect = dominant_feature(run);
  std::vector<BucketTree> grown;
  grown.reserve(nb * members);
  for (std::size_t b = 0; b < nb; ++b) {
    std::vector<RowIds> lists = member_rows(run, buckets.training_rows(b));
    for (std::size_t i = 0; i < members; ++i) {
      if (run.interrupt && *run.interrupt && (*run.interrupt)()) throw FitInterrupted{};
      BucketTree t;
      t.bucket = b;
      t.sample.rows = std::move(lists[i]);
      t.sample.roles.fit_is_sample = true;
      const bool main = b == 0 && i == 0 && main_effect.has_value();
      if (main) {
        t.sample.mask.assign(run.ctx.n_features, 0);
        at(t.sample.mask, static_cast<std::size_t>(*main_effect)) = 1;
        t.sample.variant.main_effect = true;
      } else {
        t.sample.mask = build_tree_feature_mask(run.round.masks, run.rng, run.ctx.n_features, run.round.r, i);
      }
      MultiOutputGrowParams p = member_params(run, t.sample, run.rng.next_u64(), 0, 1, probs);
      if (main) p.cat_pair.enabled = false;
      t.structure = grow_member_structure(run, t.sample, t.sample.rows, p, member_is_oblivious(run, t.sample, 0, 1));
      t.leaves = every_row_leaf(run, t.structure);
      grown.push_back(std::move(t));
    }
  }

  // Every copy's probabilities as the round starts, before any class tree of the round reaches it.
  std::vector<std::vector<std::vector<double>>> own_prob(nb, run.prob);
  for (std::size_t b = 0; b < nb; ++b) {
    std::swap(run.prob, own_prob[b]);
    class_probabilities(run, buckets.scores(b), run.temperature);
    std::swap(run.prob, own_prob[b]);
  }

  // Coupled values of every tree, from its own bucket's copy like its class leaves.
  std::vector<CoupledValues> coupled(grown.size());
  if (!probs.empty()) {
    const CoupledSettings settings = coupled_settings(m, k);
    for (std::size_t b = 0; b < nb; ++b) {
      const std::vector<double> own = coupled_probabilities(run, own_prob[b]);
      for (std::size_t i = 0; i < grown.size(); ++i)
        if (grown[i].bucket == b)
          coupled[i] = solve_coupled_node_values(grown[i].structure, run.data, run.labels, own, grown[i].sample.rows,
                                                 settings);
    }
  }

  // The bucket copies' leaves stay unshrunk: shrunk on each copy's quarter of the rows, the copies
  // learned too slowly to correct one another (held-out 1.24 after 30 rounds at a learning rate of
  // 0.5, where the unshrunk copies reach below the class shares' 1.39 by more than 0.2).
  LeafChainOptions chain_options = class_chain_options(run);
  chain_options.stein_leaves = false;
  const LeafChain class_chain = build_leaf_chain(chain_options);
  const double train_step = run.ctx.learning_rate * m.multiclass_tree_lr_scale;
  std::vector<double> out(n);
  for (std::size_t c = 0; c < k; ++c) {
    std::size_t filled = nb;  // the bucket whose class-c gradients out.grad / out.hess hold
    for (std::size_t i = 0; i < grown.size(); ++i) {
      BucketTree& t = grown[i];
      if (t.bucket != filled) {
        // Bucket b's leaves follow b's own copy: its class-c gradients over the rows outside b.
        filled = t.bucket;
        std::swap(run.prob, own_prob[filled]);
        fill_class_gradient(run, c, run.out.grad, run.out.hess);
        std::swap(run.prob, own_prob[filled]);
      }
      DecisionTree tree = clone_decision_tree(t.structure);
      refit_class_leaves(run, tree, t.sample, {}, t.leaves, run.round.lambda, coupled[i], c);
      TreeLeafSums sums(tree, run.data, t.sample.rows, run.out.grad, run.out.hess, t.leaves, {});
      LeafChainTree chain{tree, sums};
      chain.lambda = run.round.lambda;
      chain.members = members;
      chain.round = run.round.r;
      chain.ensemble = run.model.trees;
      const double weight = run_leaf_chain(class_chain, chain);
      check(weight == 1.0, "class trees carry weight 1");
      // The averaged scores take the tree at learning_rate / buckets, as prediction does; its own
      // bucket's copy takes it at the full rate.
      std::fill(out.begin(), out.end(), 0.0);
      add_tree_predictions_binned(tree, run.data, out, 1.0);
      std::vector<double>& scores = run.scores[c];
      for (std::size_t r = 0; r < n; ++r) scores[r] += train_step * out[r];
      buckets.add(t.bucket, c, out, run.ctx.learning_rate);
      if (run.eval) {
        const CodeMatrix codes{run.eval->codes.data(), run.eval->codes.size()};
        const CodeMatrix cll{run.eval->cll_codes.data(), run.eval->cll_codes.size()};
        add_tree_predictions_bin_matrix(tree, codes, run.eval->n_rows, run.eval_scores[c], train_step, cll);
      }
      store_class_tree(run, std::move(tree));
    }
  }
}

}  // namespace quorvel
