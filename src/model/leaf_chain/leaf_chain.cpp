#include "model/leaf_chain/leaf_chain.h"

#include "model/leaf_chain/leaf_steps.h"
#include "model/model_record.h"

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
    {[](const LeafChainOptions& o) { return o.true_gradient_refit; }, leaf_step_true_gradient_refit},
    {[](const LeafChainOptions& o) { return !o.class_tree; }, leaf_step_member_scale},
    {[](const LeafChainOptions& o) { return o.n_rounds >= 2 && o.lr_decay < 1.0; }, leaf_step_lr_decay},
    {[](const LeafChainOptions& o) { return o.n_rows >= 100; }, leaf_step_step_factor},
    {[](const LeafChainOptions& o) { return o.max_delta_step > 0.0; }, leaf_step_step_cap},
    {[](const LeafChainOptions& o) { return o.class_tree; }, leaf_step_member_scale},
    {always, leaf_step_tree_weight},
    {[](const LeafChainOptions& o) { return o.count_prior > 0.0; }, leaf_step_count_shrink},
};

}  // namespace

LeafChainOptions leaf_chain_options(const QuorvelModel& model, bool true_gradient_refit, double count_prior,
                                    std::uint64_t n_rounds, std::size_t n_rows) {
  LeafChainOptions o;
  o.lr_decay = model.lr_decay;
  o.max_delta_step = model.max_delta_step;
  o.l1_reg = model.l1_reg;
  o.count_prior = count_prior;
  o.true_gradient_refit = true_gradient_refit;
  o.n_rounds = n_rounds;
  o.n_rows = n_rows;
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
