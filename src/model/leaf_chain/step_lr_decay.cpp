/*
 * Shrinks a tree linearly with its round: with lr_decay 0.5 and 5 rounds, round 2 scales by 0.75.
 */
#include "model/leaf_chain/leaf_steps.h"
#include "model/leaf_chain/tree_scaling.h"

namespace quorvel {

void leaf_step_lr_decay(const LeafChainOptions& o, LeafChainTree& t) {
  // A single round would make the divisor below zero.
  if (o.n_rounds < 2 || !(o.lr_decay < 1.0)) return;
  const double progress = static_cast<double>(t.round) / static_cast<double>(o.n_rounds - 1);
  scale_tree_outputs(t.tree, 1.0 - (1.0 - o.lr_decay) * progress);
}

}  // namespace quorvel
