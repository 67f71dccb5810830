#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

#include "model/leaf_chain/leaf_steps.h"
#include "model/run/eval_metrics.h"
#include "tree/walks/batch_update.h"

namespace quorvel {

namespace {

// The evaluation scores of the first n rows after adding lr times the tree's outputs.
std::vector<double> scores_with(const DecisionTree& tree, const EvalSet& eval, std::span<const double> before,
                                std::size_t n, double lr) {
  std::vector<double> p(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(n));
  const CodeMatrix codes{eval.codes.data(), eval.codes.size()};
  const CodeMatrix cll{eval.cll_codes.data(), eval.cll_codes.size()};
  add_tree_predictions_bin_matrix(tree, codes, eval.n_rows, p, lr, cll);
  return p;
}

}  // namespace

// Leaf lookups fitted on the training rows can chase noise; the evaluation rows decide whether
// the tree keeps them, and a tie removes them.
void leaf_step_lookup_gate(const LeafChainOptions& o, LeafChainTree& t) {
  DecisionTree& tree = t.tree;
  std::size_t cells = 0;
  for (const auto& lookup : tree.cat_lookups)
    if (lookup) cells += lookup->bin_values.size();
  if (cells == 0 || t.eval == nullptr) return;
  const EvalSet& eval = *t.eval;
  const std::size_t n = eval.n_rows;
  if (n == 0 || t.eval_pred.size() < n || eval.labels.size() < n) return;
  const double lr = o.learning_rate * t.weight;
  const std::vector<double> with = scores_with(tree, eval, t.eval_pred, n, lr);
  const double l1 = eval_loss(o.task, o.eval_auc, eval.labels, with, n);
  DecisionTree plain = tree;
  for (auto& lookup : plain.cat_lookups) lookup.reset();
  const std::vector<double> without = scores_with(plain, eval, t.eval_pred, n, lr);
  const double l2 = eval_loss(o.task, o.eval_auc, eval.labels, without, n);
  if (!std::isfinite(l2)) return;
  const std::vector<double> before(t.eval_pred.begin(), t.eval_pred.begin() + static_cast<std::ptrdiff_t>(n));
  const double l0 = eval_loss(o.task, o.eval_auc, eval.labels, before, n);
  const double size = std::min(std::log1p(static_cast<double>(cells)), 20.0) / 20.0;
  const double margin = (1.0 + size) * std::max(std::fabs(l0), 1e-6) * 1e-4 + 1e-7;
  if (!std::isfinite(l1) || l1 + margin >= l2)
    for (auto& lookup : tree.cat_lookups) lookup.reset();
}

}  // namespace quorvel
